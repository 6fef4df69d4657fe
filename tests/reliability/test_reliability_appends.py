"""Record lists that grow in place: readers in other processes while a writer
appends, a disk that fills up in the middle of an append, and the bytes of
every list after any mix of appends, rewrites and writers that do not know
each other's caches.

ORLITH_APPEND_SECONDS sets how long the readers hammer (default 3)."""
import json
import os
import random
import time

import pytest

from norvane_mcp.orlith.recallbook import LocalRecallbook

from reliability_support import check_record_list, fill_disk, snapshot, writer_against_readers

AGENT = "appends"
LISTS = ("memories.json", "documents.json", "checkpoints.json", "logs.json")
SECONDS = float(os.environ.get("ORLITH_APPEND_SECONDS", "3"))


def _assert_canonical(folder):
    """Each list holds exactly what a rewrite of its content would write."""
    for name in LISTS:
        with open(os.path.join(folder, name), "rb") as f:
            raw = f.read()
        assert raw == json.dumps(json.loads(raw), indent=2).encode(), name


def _writer(root, stop_at, done):
    store = LocalRecallbook(root, enable_vectors=False)
    n = 0
    while time.monotonic() < stop_at:
        store.add_memory(AGENT, f"appended memory {n} about the garden", keywords=["garden"])
        if n % 3 == 0:
            store.add_document(AGENT, f"doc-{n}.md", "x" * (n * 37 % 5000))
        if n % 7 == 0:
            store.create_checkpoint(AGENT, f"cp {n}")
        n += 1
    done.put(n)


def _reader(root, stop_at, results):
    store = LocalRecallbook(root, enable_vectors=False)
    reads, errors, seen = 0, [], 0
    while time.monotonic() < stop_at:
        try:
            hits = store.search_memory(AGENT, "garden memory", 3)
            count = store.count_memories(AGENT)
            listed = store.list_memories(AGENT, limit=5)
            assert count >= seen and (count == 0 or listed)
            seen = count
            if hits:
                assert store.get_memory_by_id(AGENT, hits[0]["id"]) is not None
            store.list_documents(AGENT, limit=3)
            store.count_checkpoints(AGENT)
            store.list_logs(AGENT, limit=2)
            exported = store.export_memories(AGENT)
            assert len(exported["memories"]) >= count
            reads += 1
        except Exception as e:  # noqa: BLE001 - every failure is the finding
            errors.append(repr(e))
    results.put((reads, errors[:3], len(errors)))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_readers_in_other_processes_never_meet_a_partial_append(tmp_path):
    root = str(tmp_path / "root")
    LocalRecallbook(root, enable_vectors=False).add_memory(AGENT, "first garden memory")
    adds = writer_against_readers(_writer, _reader, root, SECONDS)
    folder = os.path.join(root, "agents", AGENT)
    # Nothing moved aside, no undo record or temporary file left.
    assert sorted(os.listdir(folder)) == sorted(LISTS + ("settings.json",))
    assert len(check_record_list(os.path.join(folder, "memories.json"), "memories")) == adds + 1
    _assert_canonical(folder)


def test_any_mix_of_changes_keeps_lists_in_the_writers_form(tmp_path):
    root = str(tmp_path / "root")
    # Two stores on one root: each one's kept versions and scans must notice
    # the other's changes.
    stores = [LocalRecallbook(root, enable_vectors=False) for _ in range(2)]
    folder = os.path.join(root, "agents", AGENT)
    # The activity list starts just below its bound, so adds cross it.
    stores[0]._save_agent_data(AGENT, "logs", [
        {"id": f"old-{i}", "agent_id": AGENT, "log_type": "mutation", "action": "create",
         "resource_type": "memory", "resource_id": "x", "actor_type": "agent", "actor_id": AGENT,
         "details": {}, "created_at": "2024-01-01T00:00:00"} for i in range(990)])
    rnd = random.Random(5)
    ids, contents = [], {}
    for step in range(120):
        s = rnd.choice(stores)
        r = rnd.random()
        if r < 0.45 or len(ids) < 3:
            text = rnd.choice(["plain", "café ☕", "日本 \U0001F600", "quote \" and \\ slash"]) + f" w{step:03d}"
            mid = s.add_memory(AGENT, text, keywords=["mix"], importance=rnd.choice([1, 0.25, -3]),
                               metadata={"n": step, "f": 1e-05})
            ids.append(mid)
            contents[mid] = text
        elif r < 0.55:
            s.add_document(AGENT, f"d{step}.txt", "body", tags=["t"])
        elif r < 0.6:
            s.create_checkpoint(AGENT, f"c{step}")
        elif r < 0.75:
            mid = rnd.choice(ids)
            contents[mid] = f"updated w{step:03d}"
            assert s.update_memory(AGENT, mid, {"content": contents[mid], "extra": [1, 2.5]})
        elif r < 0.85:
            mid = ids.pop(rnd.randrange(len(ids)))
            del contents[mid]
            assert s.delete_memory(AGENT, mid)
        elif r < 0.9:
            s.import_memories(AGENT, {"memories": [{"content": f"imported w{step:03d}"}]})
            stored = s._load_agent_data(AGENT, "memories")
            ids = [m["id"] for m in stored]
            contents = {m["id"]: m["content"] for m in stored}
        else:
            # A search keeps a scan that the next append must carry over.
            assert all(h["id"] in contents for h in s.search_memory(AGENT, "updated plain café", 50))
        _assert_canonical(folder)
        stored = LocalRecallbook(root, enable_vectors=False)._load_agent_data(AGENT, "memories")
        assert [m["id"] for m in stored] == ids
        assert {m["id"]: m["content"] for m in stored} == contents
        # Both stores' searches see the file as it is.
        word = f"w{step:03d}"
        expected = {m["id"] for m in stored
                    if word in (m.get("lossless_restatement") or m["content"]) and m.get("importance", 0.5) > -0.5}
        for t in stores:
            assert {h["id"] for h in t.search_memory(AGENT, word, 1000)} == expected
    logs = check_record_list(os.path.join(folder, "logs.json"), "logs")
    assert len(logs) == 1000 and logs[0]["id"] != "old-0"


def test_full_disk_in_the_middle_of_an_append_keeps_the_old_bytes(small_disk):
    root = str(small_disk / "root")
    store = LocalRecallbook(root, enable_vectors=False)
    for i in range(3):
        store.add_memory(AGENT, f"memory {i}")
    store.add_document(AGENT, "a.md", "text")
    filler = small_disk / "filler"
    fill_disk(filler)
    # Room for the undo record, not for the new record: the append starts,
    # runs out of space part-way and must put the old bytes back.
    with open(filler, "r+b") as f:
        f.truncate(os.path.getsize(filler) - 3 * 4096)
    before = snapshot(root)
    big = "y" * 200_000
    for change in (lambda: store.add_memory(AGENT, big), lambda: store.add_document(AGENT, "b.md", big)):
        with pytest.raises(OSError) as info:
            change()
        assert info.value.errno == 28  # ENOSPC
        assert snapshot(root) == before
    os.remove(filler)
    store.add_memory(AGENT, "with room again")
    assert store.count_memories(AGENT) == 4
    _assert_canonical(os.path.join(root, "agents", AGENT))


def _edit_other_whitespace(path):
    """Same content, rewritten in place by another tool without indentation."""
    with open(path, "r+", encoding="utf-8") as f:
        data = json.load(f)
        f.seek(0)
        f.truncate()
        json.dump(data, f)


def _edit_same_size(path):
    """Same content and size, other whitespace before the closing bracket."""
    with open(path, "r+b") as f:
        f.seek(-2, os.SEEK_END)
        f.write(b" ]")


def _edit_cut_short(path):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)


def _edit_damaged_same_size(path):
    with open(path, "r+b") as f:
        f.seek(10)
        f.write(b"#")


def _edit_appended_by_hand(path):
    """Another tool appends a record in the writer's own form, in place."""
    record = {"id": "by-hand", "content": "written by another tool"}
    entry = ",\n" + "\n".join("  " + line for line in json.dumps(record, indent=2).splitlines()) + "\n]"
    with open(path, "r+b") as f:
        f.seek(-2, os.SEEK_END)
        f.write(entry.encode())


def _first_add_outcome(root):
    """What the first add of a store opened on `root` gives: its error (and
    whether the file was left as it was), or the
    memories as stored (the records the store made without their generated
    fields) and whether the file is in the writer's own form."""
    path = os.path.join(root, "agents", AGENT, "memories.json")
    with open(path, "rb") as f:
        before = f.read()
    try:
        LocalRecallbook(root, enable_vectors=False).add_memory(AGENT, "the first add", keywords=["first"])
    except Exception as e:  # noqa: BLE001 - the error is the outcome
        with open(path, "rb") as f:
            return type(e), str(e), f.read() == before
    with open(path, "rb") as f:
        raw = f.read()
    stored = json.loads(raw)
    for record in stored:
        if "created_at" in record:  # made by the store: its generated fields differ
            for field in ("id", "created_at", "updated_at"):
                record.pop(field)
    return stored, raw == json.dumps(json.loads(raw), indent=2).encode()


@pytest.mark.parametrize("edit", [None, _edit_other_whitespace, _edit_same_size, _edit_cut_short,
                                  _edit_damaged_same_size, _edit_appended_by_hand],
                         ids=["untouched", "other-whitespace", "same-size", "cut-short", "damaged-same-size",
                              "appended-by-hand"])
def test_a_list_changed_after_its_note_gives_the_first_add_of_a_later_store_what_a_whole_read_gives(
        tmp_path, edit):
    # Two roots alike, one keeping the note that the writer left for a large
    # list (in the agent's lock file), the other without it: the first add of
    # a store opened later gives the same on both.
    memories = [{"id": f"m{i}", "content": f"memory {i} " + "x" * 300, "keywords": ["k"]} for i in range(300)]
    outcomes = []
    for name in ("noted", "unnoted"):
        root = str(tmp_path / name)
        writer = LocalRecallbook(root, enable_vectors=False)
        writer._save_agent_data(AGENT, "memories", memories)
        writer.add_memory(AGENT, "added after the note")
        lock = os.path.join(root, ".locks", f"agent-{AGENT}.lock")
        assert os.path.getsize(lock) > 0
        if name == "unnoted":
            os.truncate(lock, 0)
        if edit is not None:
            edit(os.path.join(root, "agents", AGENT, "memories.json"))
        outcomes.append(_first_add_outcome(root))
    assert outcomes[0] == outcomes[1]
    if edit in (None, _edit_other_whitespace, _edit_same_size, _edit_appended_by_hand):
        stored, canonical = outcomes[0]
        assert canonical and len(stored) == 302 + (edit is _edit_appended_by_hand)


# ---- long-lived readers and another tool's edit in place ---------------------------

def _append_elsewhere(code):
    """Runs `code` in a new interpreter (another process of the library)."""
    import subprocess
    import sys
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr


def _edit_in_place(path, old, new):
    """Another tool's edit at the same length of each `old`, early in the file
    (far from its last bytes), made where the file lies."""
    assert len(old) == len(new)
    with open(path, "r+b") as f:
        raw = f.read()
        at = raw.index(old.encode())
        while at >= 0:
            assert len(raw) - at > 3 * 4096
            f.seek(at)
            f.write(new.encode())
            at = raw.find(old.encode(), at + 1)


@pytest.mark.parametrize("large, appended", [(False, True), (True, True), (False, False)],
                         ids=["small-list", "noted-list", "edit-alone"])
def test_a_long_lived_search_reads_an_edit_in_place_that_another_process_appended_after(tmp_path, large,
                                                                                      appended):
    root = str(tmp_path)
    store = LocalRecallbook(root, enable_vectors=False)
    pad = "y" * (700 if large else 60)
    for i in range(120):
        store.add_memory(AGENT, f"memory {i:03d} about gardens {pad}", memory_type="episodic")
    assert {m["content"][:10] for m in store.search_memory(AGENT, "gardens", 200)} >= {"memory 000"}
    _edit_in_place(os.path.join(root, "agents", AGENT, "memories.json"), "memory 000 about gardens",
                   "memory 000 about meadows")
    if appended:
        _append_elsewhere(f"from norvane_mcp.orlith.recallbook import LocalRecallbook\n"
                          f"LocalRecallbook({root!r}, enable_vectors=False).add_memory({AGENT!r}, 'added')")
    found = [m["content"][:24] for m in store.search_memory(AGENT, "meadows", 10)]
    assert found == ["memory 000 about meadows"]
    assert "memory 000 about gardens" not in [m["content"][:24] for m in store.search_memory(AGENT, "gardens", 200)]
    # A store opened now reads the same.
    fresh = LocalRecallbook(root, enable_vectors=False)
    assert [m["content"][:24] for m in fresh.search_memory(AGENT, "meadows", 10)] == found


def test_a_long_lived_context_list_reads_an_edit_in_place_that_another_process_appended_after(tmp_path):
    from norvane_mcp.orlith_coding.coding_store import CodingContextStore
    root = str(tmp_path)
    store = CodingContextStore(root)
    for i in range(60):
        store.store_file_context(agent_id=AGENT, file_path=f"src/p{i:03d}.py", content=f"x = {i}\n" * 30)
    assert store._load_agent_data(AGENT, "file_contexts")[0]["file_path"] == "src/p000.py"
    _edit_in_place(os.path.join(root, "agents", AGENT, "file_contexts.json"), '"src/p000.py"', '"src/q000.py"')
    _append_elsewhere(f"from norvane_mcp.orlith_coding.coding_store import CodingContextStore\n"
                      f"CodingContextStore({root!r}).store_file_context(agent_id={AGENT!r}, "
                      f"file_path='src/new.py', content='y = 1\\n')")
    paths = [c["file_path"] for c in store._load_agent_data(AGENT, "file_contexts")]
    assert paths[0] == "src/q000.py" and paths[-1] == "src/new.py" and "src/p000.py" not in paths
