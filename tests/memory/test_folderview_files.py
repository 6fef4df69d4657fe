"""Memory folder view: reading, writing and deleting files, and statistics."""
import json
import re

import pytest

from norvane_mcp.orlith.folderview import LocalFolderview

from folderview_support import RecordingStore

AGENT = "agent-1"


@pytest.fixture
def view(store):
    return LocalFolderview(store)


def listed(view, path):
    return {n["name"]: n for n in view.list_dir(AGENT, path)}


def memory(mid, mtype="episodic", **extra):
    entry = {"id": mid, "content": f"content of {mid}", "lossless_restatement": f"content of {mid}",
             "memory_type": mtype, "keywords": [], "persons": [], "entities": [], "topic": "",
             "importance": 0.5, "metadata": {"m": mid}, "agent_id": AGENT,
             "created_at": "2024-05-01T10:20:30.123456", "updated_at": "2024-05-01T10:20:30.123456"}
    entry.update(extra)
    return entry


# ------------------------------------------------------------- reading

def test_read_memory_checkpoint_document_and_log(store, view):
    mid = store.add_memory(AGENT, "café ☕ notes", memory_type="semantic", metadata={"z": 1, "a": [2]})
    did = store.add_document(AGENT, "notes.md", "# Notes", folder="references", content_type="text",
                             metadata={"src": "x"})
    store.create_checkpoint(AGENT, "cp", checkpoint_type="sessions", metadata={"b": 1, "a": 2})

    [mem_path] = [n["path"] for n in view.list_dir(AGENT, "context/semantic")]
    entry = store.get_memory_by_id(AGENT, mid)
    got = view.read_file(AGENT, mem_path)
    assert list(got) == ["content", "metadata", "type"]
    assert got == {"content": json.dumps(entry, indent=2, sort_keys=True), "metadata": {"z": 1, "a": [2]},
                   "type": "json"}
    assert "\\u00e9" in got["content"] and "\\u2615" in got["content"]
    # The folder segment is not looked at: the same file reads under another memory folder.
    assert view.read_file(AGENT, mem_path.replace("semantic", "working")) == got

    assert view.read_file(AGENT, "documents/references/notes.md") == {
        "content": "# Notes", "metadata": {"src": "x"}, "type": "text"}
    assert store.get_document_by_id(AGENT, did)["filename"] == "notes.md"

    [cp_node] = view.list_dir(AGENT, "checkpoints/sessions")
    cp = store.get_checkpoint_by_id(AGENT, cp_node["id"])
    assert view.read_file(AGENT, cp_node["path"]) == {
        "content": json.dumps(cp, indent=2), "metadata": {"b": 1, "a": 2}, "type": "json"}
    assert list(json.loads(view.read_file(AGENT, cp_node["path"])["content"])) == list(cp)

    log_node = view.list_dir(AGENT, "logs/mutation")[-1]
    log = store.get_log_by_id(AGENT, log_node["id"])
    got = view.read_file(AGENT, log_node["path"])
    assert got == {"content": f"{log['created_at']} - create\n\nDetails:\n"
                              + json.dumps(log["details"], indent=2),
                   "metadata": {}, "type": "text"}
    assert got["content"].splitlines()[1:3] == ["", "Details:"]


def test_read_defaults_for_missing_keys(store, view):
    store._save_agent_data(AGENT, "documents", [{"id": "d0c0d0c0-1"}])
    store._save_agent_data(AGENT, "logs", [{"id": "10901090-1", "details": {"b": [1], "a": "é"}}])
    store._save_agent_data(AGENT, "memories", [{"id": "3e3e3e3e-1", "content": "x", "b": 1, "a": None}])
    assert view.read_file(AGENT, "documents/knowledge/Doc_d0c0d0c0.md") == {
        "content": "", "metadata": {}, "type": "markdown"}
    assert view.read_file(AGENT, "logs/x/Log_unknown_10901090.txt") == {
        "content": " - \n\nDetails:\n{\n  \"b\": [\n    1\n  ],\n  \"a\": \"\\u00e9\"\n}", "metadata": {},
        "type": "text"}
    got = view.read_file(AGENT, "context/x/unknown_3e3e3e3e.json")
    assert got == {"content": '{\n  "a": null,\n  "b": 1,\n  "content": "x",\n  "id": "3e3e3e3e-1"\n}',
                   "metadata": {}, "type": "json"}


@pytest.mark.parametrize("path", [
    "", "/", "context", "context/episodic", "agents/x/stats.json", "trash/a/b_1a2b3c4d.json",
    "agents/x/y_1a2b3c4d.json",
])
def test_read_of_paths_that_name_no_file(store, view, path):
    store._save_agent_data(AGENT, "memories", [memory("1a2b3c4d-0000")])
    assert view.read_file(AGENT, path) is None


# ------------------------------------------------------------- mended faults

def test_delete_reaches_every_listed_file(store, view):
    store.add_memory(AGENT, "m1")
    store.add_document(AGENT, "notes.md", "n")
    store.add_document(AGENT, "", "no name")  # listed under its own (empty) name, never resolvable
    store.create_checkpoint(AGENT, "cp")
    for path in ("context/episodic", "checkpoints/snapshot", "logs/mutation"):
        nodes = view.list_dir(AGENT, path)
        assert nodes
        for n in nodes:
            assert view.delete_file(AGENT, n["path"]) is True
        assert view.list_dir(AGENT, path) == []
    assert view.delete_file(AGENT, "documents/knowledge/notes.md") is True
    assert [n["name"] for n in view.list_dir(AGENT, "documents/knowledge")] == [""]
    # The store records the document's deletion (the earlier records were deleted with the logs).
    assert [(l["action"], l["resource_type"]) for l in store.list_logs(AGENT)] == [("delete", "document")]


def test_documents_are_found_by_exact_file_name_then_by_doc_id(store, view):
    store._save_agent_data(AGENT, "documents", [
        {"id": "a.md-0000-decoy", "filename": "decoy.md", "folder": "knowledge", "content": "decoy"},
        {"id": "11111111-a", "filename": "a.md", "folder": "knowledge", "content": "A"},
        {"id": "22222222-b", "folder": "knowledge", "content": "no name"},
        {"id": "33333333-c", "filename": "same.md", "folder": "knowledge", "content": "K"},
        {"id": "44444444-d", "filename": "same.md", "folder": "references", "content": "R"},
        {"id": "55555555-e", "filename": "twice.md", "folder": "knowledge", "content": "1"},
        {"id": "66666666-f", "filename": "twice.md", "folder": "knowledge", "content": "2"},
    ])
    read = lambda p: (view.read_file(AGENT, p) or {}).get("content")
    assert read("documents/knowledge/a.md") == "A"
    assert read("documents/knowledge/Doc_22222222.md") == "no name"
    assert read("documents/anything/Doc_11111111.md") == "A"
    assert read("documents/knowledge/same.md") == "K"
    assert read("documents/references/same.md") == "R"
    assert read("documents/other/same.md") is None
    assert read("documents/knowledge/twice.md") is None
    assert read("documents/knowledge/22222222-b") is None  # not a listed name
    assert read("documents/knowledge/missing.md") is None
    assert view.delete_file(AGENT, "documents/knowledge/twice.md") is False
    assert view.delete_file(AGENT, "documents/references/same.md") is True
    assert [d["content"] for d in store.list_documents(AGENT, "references")] == []
    assert read("documents/knowledge/same.md") == "K"


@pytest.mark.parametrize("name", [
    "x_.json", "x_1a2b.json", "1a2b3c4.json", "2024-05-01T10-20-30_.json", "nothing",
])
def test_short_id_parts_name_nothing(store, view, name):
    store._save_agent_data(AGENT, "memories", [memory("1a2b3c4d-0000")])
    assert view.read_file(AGENT, f"context/episodic/{name}") is None
    assert view.delete_file(AGENT, f"context/episodic/{name}") is False
    assert len(store.list_memories(AGENT)) == 1


def test_shared_id_prefix_names_nothing(store, view):
    store._save_agent_data(AGENT, "memories", [memory("1a2b3c4d-aaaa"), memory("1a2b3c4d-bbbb"),
                                               memory("99999999-cccc")])
    store._save_agent_data(AGENT, "checkpoints", [{"id": "cccccccc-1"}, {"id": "cccccccc-2"}])
    assert view.read_file(AGENT, "context/episodic/t_1a2b3c4d.json") is None
    assert view.delete_file(AGENT, "context/episodic/t_1a2b3c4d.json") is False
    assert view.delete_file(AGENT, "checkpoints/snapshot/Checkpoint_t_cccccccc.json") is False
    # A longer prefix, or the whole id, still names one record.
    assert "1a2b3c4d-bbbb" in view.read_file(AGENT, "context/episodic/t_1a2b3c4d-b.json")["content"]
    assert view.delete_file(AGENT, "context/episodic/t_1a2b3c4d-aaaa.json") is True
    assert [m["id"] for m in store.list_memories(AGENT)] == ["1a2b3c4d-bbbb", "99999999-cccc"]
    assert view.read_file(AGENT, "context/episodic/t_1a2b3c4d.json")["metadata"] == {"m": "1a2b3c4d-bbbb"}


def test_paths_deeper_than_the_listing(store, view):
    mid = store.add_memory(AGENT, "keep me")
    [node] = view.list_dir(AGENT, "context/episodic")
    deep = node["path"].replace("context/episodic/", f"context/episodic/x_{mid[:8]}/")
    assert view.read_file(AGENT, deep) is None
    assert view.delete_file(AGENT, deep) is False
    assert view.delete_file(AGENT, node["path"] + "/more") is False
    assert view.write_file(AGENT, "documents/knowledge/a/b.md", "text") is None
    assert view.write_file(AGENT, "context/semantic/a/b", "text") is None
    assert store.list_documents(AGENT) == [] and len(store.list_memories(AGENT)) == 1


# ------------------------------------------------------------- writing

def test_write_hands_the_path_to_the_store():
    rec = RecordingStore()
    view = LocalFolderview(rec)
    assert view.write_file("a", "context/Episodic", "c", {"k": 1}) == "new-id"
    assert view.write_file("a", "/context/semantic/", "c2") == "new-id"
    assert view.write_file("a", "documents/knowledge/notes.md", "d", {}) == "new-id"
    assert view.write_file("a", "DOCUMENTS/references", "d2", metadata=None) == "new-id"
    calls = rec.calls
    assert calls[0] == ("add_memory", (), {"agent_id": "a", "content": "c", "memory_type": "Episodic",
                                           "metadata": {"k": 1}})
    assert calls[1] == ("add_memory", (), {"agent_id": "a", "content": "c2", "memory_type": "semantic",
                                           "metadata": {}})
    assert calls[2] == ("add_document", (), {"agent_id": "a", "filename": "notes.md", "content": "d",
                                             "folder": "knowledge", "metadata": {}})
    assert list(calls[3][2]) == ["agent_id", "filename", "content", "folder", "metadata"]
    assert re.fullmatch(r"doc_\d{8}_\d{6}\.md", calls[3][2]["filename"])
    assert calls[3][2]["folder"] == "references"


@pytest.mark.parametrize("path", ["", "context", "documents", "checkpoints/snapshots", "logs/activity/x",
                                  "agents/a", "trash/x"])
def test_write_elsewhere_writes_nothing(path):
    rec = RecordingStore()
    assert LocalFolderview(rec).write_file("a", path, "c") is None
    assert rec.calls == []


def test_write_result_and_argument_types():
    with pytest.raises(TypeError, match=r"write_file\(\) must return str or None, not int"):
        LocalFolderview(RecordingStore(answer=5)).write_file("a", "context/x", "c")
    assert LocalFolderview(RecordingStore(answer=None)).write_file("a", "context/x", "c") is None
    rec = RecordingStore()
    with pytest.raises(TypeError, match=r"write_file\(\) argument 'metadata' must be dict or None, not list"):
        LocalFolderview(rec).write_file("a", "context/x", "c", [])
    with pytest.raises(TypeError, match=r"read_file\(\) argument 'virtual_path' must be str, not bytes"):
        LocalFolderview(rec).read_file("a", b"context/x/y")
    with pytest.raises(TypeError, match=r"delete_file\(\) argument 'agent_id' must be str, not NoneType"):
        LocalFolderview(rec).delete_file(None, "context/x/y")
    assert rec.calls == []


# ------------------------------------------------------------- statistics

def test_stats_counts_through_the_store():
    rec = RecordingStore()
    stats = LocalFolderview(rec).get_stats("a")
    assert stats == {"agent_id": "a",
                     "context": {"episodic": 3, "semantic": 1, "procedural": 0, "working": 0},
                     "documents": {"knowledge": 2, "references": 5},
                     "checkpoints": {"snapshots": 0, "sessions": 0},
                     "logs": {"activity": 0, "errors": 0},
                     "total_memories": 4, "total_documents": 7}
    assert list(stats) == ["agent_id", "context", "documents", "checkpoints", "logs", "total_memories",
                           "total_documents"]
    assert [(c[0], c[1]) for c in rec.calls] == [
        ("count_memories", ("a", w)) for w in ("episodic", "semantic", "procedural", "working")] + [
        ("count_documents", ("a", w)) for w in ("knowledge", "references")] + [
        ("count_checkpoints", ("a", w)) for w in ("snapshots", "sessions")] + [
        ("count_logs", ("a", w)) for w in ("activity", "errors")]


def test_stats_of_real_records(store, view):
    zeros = view.get_stats(AGENT)
    assert zeros["total_memories"] == zeros["total_documents"] == 0
    assert all(v == 0 for k in ("context", "documents", "checkpoints", "logs") for v in zeros[k].values())
    store.add_memory(AGENT, "x")
    store.add_memory(AGENT, "y", memory_type="Episodic")
    store.create_checkpoint(AGENT, "cp")
    stats = view.get_stats(AGENT)
    assert stats["context"]["episodic"] == 1 and stats["total_memories"] == 1
    assert stats["checkpoints"] == {"snapshots": 0, "sessions": 0}
    assert stats["logs"] == {"activity": 0, "errors": 0}


# ------------------------------------------------------------- end to end

def test_end_to_end_through_the_package_store(store, view):
    assert view.list_dir(AGENT, "context/procedural") == []
    mid = view.write_file(AGENT, "context/procedural", "how to brew", {"step": 1})
    did = view.write_file(AGENT, "documents/knowledge/brew.md", "# Brew")
    assert store.get_memory_by_id(AGENT, mid)["memory_type"] == "procedural"

    [mem] = view.list_dir(AGENT, "context/procedural")
    assert mem["id"] == mid and mem["name"].endswith(f"_{mid[:8]}.json") and mem["size"] == 11
    [doc] = view.list_dir(AGENT, "documents/knowledge")
    assert (doc["name"], doc["id"], doc["size"], doc["content_type"]) == ("brew.md", did, 6, "markdown")
    assert json.loads(view.read_file(AGENT, mem["path"])["content"])["content"] == "how to brew"
    assert view.read_file(AGENT, doc["path"])["content"] == "# Brew"
    assert view.get_stats(AGENT)["context"]["procedural"] == 1
    assert view.get_stats(AGENT)["total_documents"] == 1

    assert view.delete_file(AGENT, mem["path"]) is True
    assert view.delete_file(AGENT, doc["path"]) is True
    assert view.delete_file(AGENT, doc["path"]) is False
    assert view.read_file(AGENT, mem["path"]) is None
    assert view.list_dir(AGENT, "context/procedural") == view.list_dir(AGENT, "documents/knowledge") == []
    stats = view.get_stats(AGENT)
    assert stats["total_memories"] == stats["total_documents"] == 0
    assert [a["name"] for a in view.list_dir(AGENT, "agents")] == [AGENT]
