"""Saves that fail because the disk is full or the folder is read-only: the
record lists raise the platform's error to the caller, the vector index
reports its failure line, and every file on disk keeps its previous bytes
(no temporary file is left behind either)."""
import errno
import os

import pytest

from norvane_mcp.orlith.embedvault import LocalEmbedvault
from norvane_mcp.orlith.recallbook import LocalRecallbook

from reliability_support import TinyClient, fill_disk as _fill, snapshot

AGENT = "agent-1"


def _populate(root):
    store = LocalRecallbook(root)
    store._embedvault = LocalEmbedvault(root, embedding_client=TinyClient())
    ids = [store.add_memory(AGENT, f"memory {i} about the garden", keywords=["garden"])
           for i in range(3)]
    store.add_document(AGENT, "notes.md", "some notes")
    return store, ids


def _changes(store, ids):
    """Every change of a record list, each of which must fail as a whole."""
    big = "x" * 300_000
    return [
        ("add_memory", lambda: store.add_memory(AGENT, big)),
        ("add_document", lambda: store.add_document(AGENT, "big.md", big)),
        ("update_memory", lambda: store.update_memory(AGENT, ids[0], {"content": big})),
        ("delete_memory", lambda: store.delete_memory(AGENT, ids[1])),
        ("import_replace", lambda: store.import_memories(AGENT, {"memories": []}, "replace")),
        ("import_append", lambda: store.import_memories(AGENT, {"memories": [{"content": big}]})),
    ]


def _check_saves_fail(root, store, ids, codes, capsys):
    before = snapshot(root)
    for name, change in _changes(store, ids):
        with pytest.raises(OSError) as info:
            change()
        assert info.value.errno in codes, name
        assert snapshot(root) == before, name

    vault = store._embedvault
    capsys.readouterr()
    # The vector index reports a failed save instead of raising it.
    assert vault.add_vector(AGENT, "new-entry", "text to embed " * 2000) is not None
    vault.delete_vector(AGENT, ids[2])
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 2 and all(ln.startswith("[Embedvault] Failed to save vectors: [Errno ")
                                 for ln in err), err
    assert snapshot(root) == before
    # Neither change reached the cache: later readers see the file's content.
    assert set(vault._load_vectors(AGENT)) == set(ids)
    # Everything still reads as before.
    assert [m["id"] for m in store.list_memories(AGENT)][::-1] == ids


def test_full_disk_fails_saves_and_keeps_previous_files(small_disk, capsys):
    root = str(small_disk / "root")
    store, ids = _populate(root)
    _fill(small_disk / "filler")
    _check_saves_fail(root, store, ids, {errno.ENOSPC}, capsys)
    # With room again, the same store saves normally.
    os.remove(small_disk / "filler")
    assert store.delete_memory(AGENT, ids[1]) is True
    assert store.count_memories(AGENT) == 2


def test_read_only_folder_fails_saves_and_keeps_previous_files(read_only, capsys):
    folder, freeze = read_only
    root = str(folder / "root")
    store, ids = _populate(root)
    codes = freeze()
    _check_saves_fail(root, store, ids, codes, capsys)
