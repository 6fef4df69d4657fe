"""Record classes of both families: they import and behave as dataclasses."""
import dataclasses
import uuid

import pytest

from norvane_mcp.orlith.models import ActivityLog, Checkpoint, MemoryEntry
from norvane_mcp.orlith_coding.models import CodeChunk


@pytest.mark.parametrize("cls, fields", [
    (MemoryEntry, ["id", "content", "lossless_restatement", "memory_type", "keywords", "persons",
                   "entities", "topic", "importance", "metadata", "agent_id", "created_at",
                   "updated_at"]),
    (Checkpoint, ["id", "agent_id", "checkpoint_type", "name", "description", "commit_hash",
                  "memory_counts", "metadata", "created_at"]),
    (ActivityLog, ["id", "agent_id", "log_type", "action", "resource_type", "resource_id",
                   "actor_type", "actor_id", "details", "created_at"]),
    (CodeChunk, ["name", "type", "content", "summary", "keywords", "start_line", "end_line",
                 "hash_id", "embedding_id", "vector"]),
])
def test_fields_follow_record_keys(cls, fields):
    assert [f.name for f in dataclasses.fields(cls)] == fields
    a, b = cls(), cls()
    assert list(dataclasses.asdict(a)) == fields
    # Mutable defaults are fresh per record.
    for f in dataclasses.fields(cls):
        if isinstance(getattr(a, f.name), (list, dict)):
            assert getattr(a, f.name) is not getattr(b, f.name)


def test_module_names_and_defaults():
    assert MemoryEntry.__module__ == "norvane_mcp.orlith.models"
    assert CodeChunk.__module__ == "norvane_mcp.orlith_coding.models"
    m = MemoryEntry(content="hello")
    assert uuid.UUID(m.id).version == 4
    assert (m.memory_type, m.importance, m.keywords, m.metadata) == ("episodic", 0.5, [], {})
    assert m.created_at[4] == "-" and "T" in m.created_at
    assert Checkpoint().checkpoint_type == "snapshot" and Checkpoint().commit_hash is None
    c = CodeChunk(name="f", type="function", start_line=3, end_line=9)
    assert c == CodeChunk(name="f", type="function", start_line=3, end_line=9)
    assert "CodeChunk(name='f'" in repr(c)
