"""Saves of the code family and the folder views that fail because the disk is
full or the folder is read-only: the code-context store and the memory store
raise the platform's error to the caller (through ingestion and both folder
views), the chunk vector index writes its failure line and reports no
success, a snapshot that cannot be committed gives null, and every file on
disk keeps its previous bytes (no temporary file is left behind either)."""
import errno
import json
import logging
import os

import pytest

from norvane_mcp.orlith.embedding import RemoteEmbeddingClient
from norvane_mcp.orlith.folderview import LocalFolderview
from norvane_mcp.orlith.recallbook import LocalRecallbook
from norvane_mcp.orlith_coding.chunkforge import Chunkforge
from norvane_mcp.orlith_coding.chunkseek import Chunkseek
from norvane_mcp.orlith_coding.chunkvault import Chunkvault
from norvane_mcp.orlith_coding.coding_store import CodingContextStore
from norvane_mcp.orlith_coding.sourceshelf import Sourceshelf

from reliability_support import TinyClient, fill_disk, snapshot

AGENT = "agent-1"
BIG = "x = 1\n" * 60_000


class Family:
    """Everything of the code family and both folder views on one root."""

    def __init__(self, root):
        self.vault = Chunkvault(os.path.join(root, "code"), embedding_client=TinyClient())
        self.store = CodingContextStore(os.path.join(root, "code"))
        self.forge = Chunkforge(self.store, self.vault)
        self.shelf = Sourceshelf(self.store)
        self.memory = LocalRecallbook(os.path.join(root, "memory"), enable_vectors=False)
        self.memview = LocalFolderview(self.memory)

    def populate(self):
        self.forge.process_file_chunks(AGENT, "src/app.py", [
            {"name": "main", "type": "function", "content": "def main(): return db.query('users')"},
            {"name": "App", "type": "class", "content": "class App: pass"}], "python", "s1")
        self.shelf.write_file(AGENT, "files/python/notes.py", "print('notes')\n")
        self.memview.write_file(AGENT, "context/episodic", "first memory")
        self.memview.write_file(AGENT, "documents/knowledge/a.md", "first document")
        assert self.shelf.commit_snapshot(AGENT, "first") is not None
        self.contexts = self.store._load_agent_data(AGENT, "file_contexts")
        self.hids = list(self.vault._load_vectors(AGENT))
        self.memory_id = self.memory.list_memories(AGENT)[0]["id"]

    def raising_changes(self):
        """Changes whose failure reaches the caller as the platform's error."""
        ctx = self.contexts[0]
        listed = f"files/python/{ctx['id'][:8]}_{ctx['file_name']}"
        return [
            ("ingest", lambda: self.forge.process_file_chunks(
                AGENT, "src/big.py", [{"name": "big", "type": "function", "content": BIG}], "python", "s2")),
            ("store_file_chunks", lambda: self.store.store_file_chunks(
                agent_id=AGENT, file_path="src/app.py", chunks=[{"content": BIG}])),
            ("store_file_context", lambda: self.store.store_file_context(
                agent_id=AGENT, file_path="src/new.py", content=BIG, session_id="s3")),
            ("delete_context", lambda: self.store.delete_context(agent_id=AGENT, context_id=ctx["id"])),
            ("add_coding_session", lambda: self.store.add_coding_session(AGENT, "s4", note=BIG)),
            ("cache_chunk", lambda: self.store.cache_chunk({"hash_id": "f" * 64, "content": BIG})),
            ("code view write", lambda: self.shelf.write_file(AGENT, "files/python/big.py", BIG)),
            ("code view delete", lambda: self.shelf.delete_file(AGENT, listed)),
            ("memory view write", lambda: self.memview.write_file(AGENT, "context/episodic", BIG)),
            ("memory view document", lambda: self.memview.write_file(AGENT, "documents/knowledge/b.md", BIG)),
            ("memory view delete", lambda: self.memview.delete_file(AGENT, f"context/episodic/{self.memory_id}")),
        ]


def check_failures(root, fam, codes, caplog):
    before = snapshot(root)
    for name, change in fam.raising_changes():
        with pytest.raises(OSError) as info:
            change()
        assert info.value.errno in codes, (name, info.value)
        assert snapshot(root) == before, name

    # The vector index writes its line and claims no success.
    caplog.clear()
    with caplog.at_level(logging.ERROR, logger="norvane_mcp.orlith_coding.chunkvault"):
        assert fam.vault.add_vector(AGENT, "new", "text " * 5000) is None
        fam.vault.add_vector_raw(AGENT, "raw", [0.5] * 5000)
        assert fam.vault.delete_vector(AGENT, fam.hids[0]) is False
        assert fam.vault.delete_vectors(AGENT, fam.hids) == 0
    lines = [r.getMessage() for r in caplog.records]
    assert len(lines) == 4 and all(x.startswith("[Chunkvault] Failed to save vectors: [Errno ") for x in lines)
    assert list(fam.vault._load_vectors(AGENT)) == fam.hids
    # A snapshot that cannot be committed is null.
    assert fam.shelf.commit_snapshot(AGENT, "second " + BIG) is None
    assert snapshot(root) == before

    # Everything still reads as before, in a fresh set of objects too.
    for f in (fam, Family(root)):
        assert f.store._load_agent_data(AGENT, "file_contexts") == fam.contexts
        assert list(f.vault._load_vectors(AGENT)) == fam.hids
        assert f.memory.count_memories(AGENT) == 1
        assert len(f.shelf.get_history(AGENT)) == 1


def test_full_disk_fails_code_saves_and_keeps_previous_files(small_disk, caplog):
    root = str(small_disk / "root")
    fam = Family(root)
    fam.populate()
    fill_disk(small_disk / "filler")
    check_failures(root, fam, {errno.ENOSPC}, caplog)
    # With room again, the same objects save normally.
    os.remove(small_disk / "filler")
    fam.vault.add_vector_raw(AGENT, "raw", [0.5])
    assert "raw" in Chunkvault(os.path.join(root, "code"), TinyClient())._load_vectors(AGENT)
    assert fam.shelf.write_file(AGENT, "files/python/later.py", "later") is not None


def test_read_only_folder_fails_code_saves_and_keeps_previous_files(read_only, caplog):  # noqa: F811
    folder, freeze = read_only
    root = str(folder / "root")
    fam = Family(root)
    fam.populate()
    codes = freeze()
    check_failures(root, fam, codes, caplog)


@pytest.mark.parametrize("change, names", [
    (lambda store: store.store_file_chunks(agent_id=AGENT, file_path="src/new.py",
                                           chunks=[{"content": "x = 1"}], session_id="s-new"), ["old.py", "new.py"]),
    (lambda store: store.store_file_context(agent_id=AGENT, file_path="src/new.py", content="x = 1",
                                            session_id="s-new"), ["old.py", "new.py"]),
    (lambda store: store.store_file_context(agent_id=AGENT, file_path="src/old.py", content="changed",
                                            session_id="s-new"), ["old.py"]),
    (lambda store: Sourceshelf(store).write_file(AGENT, "files/python/new.py", "x = 1",
                                                 {"session_id": "s-new"}), ["old.py", "new.py"]),
], ids=["store_file_chunks", "store_file_context", "store_file_context update", "code view write"])
def test_file_context_and_its_new_session_are_stored_together_or_not_at_all(small_disk, change, names):
    # The session list, written by hand in another layout, has to be
    # rewritten whole and is far larger than the context list: with the disk
    # full up to a small reserve, the context's write fits and the
    # session's does not.
    root = str(small_disk / "root")
    store = CodingContextStore(root)
    store.store_file_context(agent_id=AGENT, file_path="src/old.py", content="old = 1", session_id="s-old")
    with open(os.path.join(root, "agents", AGENT, "coding_sessions.json"), "w") as f:
        json.dump([{"session_id": "s-old", "started_at": "2024-01-01T00:00:00", "note": "n" * 300_000}], f)
    (small_disk / "reserve").write_bytes(b"\0" * 64 * 1024)
    fill_disk(small_disk / "filler")
    os.remove(small_disk / "reserve")
    # (Lock files carry their writers' unsynced notes, not data.)
    data = lambda: {k: v for k, v in snapshot(root).items() if not k.endswith(".lock")}  # noqa: E731
    before = data()
    with pytest.raises(OSError) as info:
        change(store)
    assert info.value.errno == errno.ENOSPC
    assert data() == before
    assert [c["content"] for c in store._load_agent_data(AGENT, "file_contexts")] == ["old = 1"]
    # With room again the same call stores both.
    os.remove(small_disk / "filler")
    change(store)
    assert [c["file_name"] for c in store._load_agent_data(AGENT, "file_contexts")] == names
    assert [s["session_id"] for s in store._load_agent_data(AGENT, "coding_sessions")] == ["s-old", "s-new"]


def test_chunks_stored_without_their_vector_get_it_at_the_next_ingestion(small_disk, tmp_path, caplog):
    # The vector file lives on a full disk, the file contexts do not: the
    # first call stores its chunks but cannot save their vectors.
    vec_root, store_root = str(small_disk / "vectors"), str(tmp_path / "store")
    first = [{"name": "send_mail", "type": "function", "content": "def send_mail(to): smtp.send(to)"},
             {"name": "parse", "type": "function", "content": "def parse(s): return json.loads(s)"}]
    forge = Chunkforge(CodingContextStore(store_root), Chunkvault(vec_root, embedding_client=TinyClient()))
    fill_disk(small_disk / "filler")
    with caplog.at_level(logging.ERROR):
        assert forge.process_file_chunks(AGENT, "src/mail.py", first, "python", "s")["status"] == "stored"
    assert "[Chunkvault] Failed to save vectors" in caplog.text
    hids = [c["hash_id"] for c in CodingContextStore(store_root)._load_agent_data(AGENT, "file_contexts")[0]["chunks"]]
    assert len(hids) == 2 and not Chunkvault(vec_root, TinyClient())._load_vectors(AGENT)

    # With room again, the agent's next ingestion, in a fresh process's
    # objects, embeds them in its own batch.
    os.remove(small_disk / "filler")
    client = TinyClient()
    forge = Chunkforge(CodingContextStore(store_root), Chunkvault(vec_root, embedding_client=client))
    forge.process_file_chunks(AGENT, "src/other.py", [{"name": "other", "content": "y = 2"}], "python", "s")
    on_disk = Chunkvault(vec_root, TinyClient())._load_vectors(AGENT)
    assert set(hids) <= set(on_disk)
    assert on_disk[hids[0]] == list(TinyClient().embed(forge._prepare_embedding_text(
        CodingContextStore(store_root)._load_agent_data(AGENT, "file_contexts")[0]["chunks"][0])))
    # Healed once: a further ingestion embeds only its own chunk.
    texts = []
    client.embed_batch = lambda batch: texts.extend(batch) or [client.embed(t) for t in batch]
    forge.process_file_chunks(AGENT, "src/last.py", [{"name": "last", "content": "z = 3"}], "python", "s")
    assert len(texts) == 1


def test_chunks_stored_without_their_vector_get_it_at_the_next_question(small_disk, tmp_path, caplog):
    # As above, the first call's chunks are stored without their vectors;
    # the agent's next question, in a fresh process's objects with room
    # again, embeds them in one batch, saves them and ranks by them: the
    # answer is the one a store that never lacked them gives.
    chunks = [{"name": "send_mail", "type": "function", "content": "def send_mail(to): smtp.send(to)"},
              {"name": "parse", "type": "function", "content": "def parse(s): return json.loads(s)"}]
    roots = {"healed": (str(small_disk / "vectors"), str(tmp_path / "store")),
             "whole": (str(tmp_path / "vectors-whole"), str(tmp_path / "store-whole"))}
    fill_disk(small_disk / "filler")
    for vec_root, store_root in roots.values():
        client = RemoteEmbeddingClient(hashing=True)
        Chunkforge(CodingContextStore(store_root), Chunkvault(vec_root, client)).process_file_chunks(
            AGENT, "src/mail.py", [dict(c) for c in chunks], "python", "s")
    assert not Chunkvault(roots["healed"][0], TinyClient())._load_vectors(AGENT)
    os.remove(small_disk / "filler")

    answers = {}
    for name, (vec_root, store_root) in roots.items():
        client = RemoteEmbeddingClient(hashing=True)
        seek = Chunkseek(CodingContextStore(store_root), Chunkvault(vec_root, client), client)
        answers[name] = [seek.search(AGENT, q) for q in ("deliver an email", "read json text")]
    assert answers["healed"] == answers["whole"]
    assert (open(os.path.join(roots["healed"][0], "agents", AGENT, "vectors.json"), "rb").read()
            == open(os.path.join(roots["whole"][0], "agents", AGENT, "vectors.json"), "rb").read())

    # Healed once: a later question embeds nothing but itself.
    client = RemoteEmbeddingClient(hashing=True)
    vault = Chunkvault(roots["healed"][0], client)
    Chunkseek(CodingContextStore(roots["healed"][1]), vault, client).search(AGENT, "parse json")
    assert list(client._cache) == ["parse json"]
