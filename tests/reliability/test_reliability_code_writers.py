"""Many writers on one agent: several processes, and several objects in one
process, ingest files into the same chunk vector index and code-context
store. Every chunk vector and every file context survives, and a map that
one object holds does not erase what another writer saved since."""
import hashlib
import multiprocessing
import os

import pytest

from norvane_mcp.orlith_coding.chunkforge import Chunkforge
from norvane_mcp.orlith_coding.chunkvault import Chunkvault
from norvane_mcp.orlith_coding.coding_store import CodingContextStore

from reliability_support import TESTS, TinyClient, check_vector_file, read_strict

FORK = multiprocessing.get_context("fork")
AGENT = "many writers"
FOLDER = "many_writers"
WRITERS = 4
FILES = 8


def hash_of(content):
    return hashlib.sha256(content.encode()).hexdigest()


def file_chunks(w, f):
    return [{"name": f"fn{k}", "type": "function", "content": f"def fn{k}(): return {w}*{f}+{k}"}
            for k in range(3)]


def expected(writers):
    hids = {hash_of(c["content"]) for w in writers for f in range(FILES) for c in file_chunks(w, f)}
    paths = {f"w{w}/file{f}.py" for w in writers for f in range(FILES)}
    return hids, paths


def forge_on(root):
    vault = Chunkvault(root, embedding_client=TinyClient())
    return Chunkforge(CodingContextStore(root), vault), vault


def ingest(root, w, f, forge=None):
    forge = forge or forge_on(root)[0]
    forge.process_file_chunks(AGENT, f"w{w}/file{f}.py", file_chunks(w, f), "python", f"session-{w}")


def _process_writer(root, w, barrier):
    forge, vault = forge_on(root)
    vault._load_vectors(AGENT)   # holds the agent's map from the start
    barrier.wait()
    for f in range(FILES):
        ingest(root, w, f, forge)
        if f % 3 == 2:
            vault.delete_vector(AGENT, hash_of(f"def fn0(): return {w}*{f}+0"))
            ingest(root, w, f, forge)


def check_agent(root, writers):
    hids, paths = expected(writers)
    folder = os.path.join(root, "agents", FOLDER)
    vectors = check_vector_file(os.path.join(folder, "vectors.json"), TinyClient.dimension)
    assert hids - set(vectors) == set(), f"{len(hids - set(vectors))} of {len(hids)} vectors lost"
    contexts = read_strict(os.path.join(folder, "file_contexts.json"))
    got = [c["file_path"] for c in contexts]
    assert sorted(got) == sorted(paths), f"{len(paths - set(got))} file contexts lost"
    sessions = [s["session_id"] for s in read_strict(os.path.join(folder, "coding_sessions.json"))]
    assert sorted(sessions) == sorted(f"session-{w}" for w in writers)
    # A fresh index reads all of them.
    assert set(Chunkvault(root, embedding_client=TinyClient())._load_vectors(AGENT)) == set(vectors)


def test_processes_ingesting_into_one_agent_lose_nothing(tmp_path):
    root = str(tmp_path)
    ctx = multiprocessing.get_context("fork")
    barrier = ctx.Barrier(WRITERS)
    procs = [ctx.Process(target=_process_writer, args=(root, w, barrier)) for w in range(WRITERS)]
    for p in procs:
        p.start()
    for p in procs:
        p.join(60)
    assert [p.exitcode for p in procs] == [0] * WRITERS
    check_agent(root, range(WRITERS))


def test_objects_of_one_process_take_turns_and_lose_nothing(tmp_path):
    root = str(tmp_path)
    forges = [forge_on(root) for _ in range(WRITERS)]
    for _, vault in forges:
        vault._load_vectors(AGENT)
    for f in range(FILES):
        for w, (forge, vault) in enumerate(forges):
            ingest(root, w, f, forge)
    check_agent(root, range(WRITERS))
    # Each object now holds a map that lacks what the others saved; a
    # deletion through one of them removes its vector only.
    forge, vault = forges[0]
    gone = hash_of(file_chunks(0, 0)[0]["content"])
    assert vault.delete_vector(AGENT, gone) is True
    vectors = read_strict(os.path.join(root, "agents", FOLDER, "vectors.json"))
    assert set(vectors) == expected(range(WRITERS))[0] - {gone}
    # ... and a later reader through another held map sees the file's content.
    assert set(forges[1][1]._load_vectors(AGENT)) <= set(vectors) | {gone}


def test_held_map_takes_in_other_writers_changes_at_its_next_change(tmp_path, caplog):
    root = str(tmp_path)
    a = Chunkvault(root, embedding_client=TinyClient())
    b = Chunkvault(root, embedding_client=TinyClient())
    a.add_vector_raw(AGENT, "one", [1.0])
    a.add_vector_raw(AGENT, "two", [2.0])
    held = a._load_vectors(AGENT)
    assert b.delete_vector(AGENT, "two") is True
    b.add_vector_raw(AGENT, "three", [3.0])
    b.add_vector_raw(AGENT, "one", [1.5])
    held["host"] = [9.0]            # put into the held map by the host itself
    assert held == {"one": [1.0], "two": [2.0], "host": [9.0]}   # reads stay in memory
    a.add_vector_raw(AGENT, "four", [4.0])
    # The other writer's deletion, addition and new value stand; the host's
    # own entry and this change are added; the map is still the same object.
    assert a._load_vectors(AGENT) is held
    assert held == {"one": [1.5], "three": [3.0], "host": [9.0], "four": [4.0]}
    assert list(read_strict(os.path.join(root, "agents", FOLDER, "vectors.json"))) == list(held)
    # A file another writer cleared is taken in as empty (the host's entry
    # was saved, so it went with the rest); a file damaged by hand does not
    # replace the held map, which is written as before.
    b.clear_vectors(AGENT)
    assert a.delete_vector(AGENT, "one") is False and held == {}
    path = os.path.join(root, "agents", FOLDER, "vectors.json")
    a.add_vector_raw(AGENT, "five", [5.0])
    with open(path, "w") as f:
        f.write("{damaged")
    a.add_vector_raw(AGENT, "six", [6.0])
    assert list(read_strict(path)) == ["five", "six"] == list(held) and not caplog.records
    # No lock file or other trace is left in the agent folder.
    assert os.listdir(os.path.dirname(path)) == ["vectors.json"]


# ---- snapshots of one agent from many writers ----------------------------------------

SNAP_AGENT = "snapshots"
SNAP_FILES = 12
SNAPS = 6


# ---- a replacement that gets the kept list's inode number back ---------------------

def _replace_until_inode_then_add(root, path, inode):
    store = CodingContextStore(root)
    # Whole rewrites of the same length until one's new file gets the kept
    # file's inode number back (ext4 hands a freed one to the next new file),
    # then an append.
    for k in range(1, 9):
        store.store_file_context(AGENT, "x.py", f"new-{k}")
        if os.stat(path).st_ino == inode:
            break
    store.store_file_context(AGENT, "y.py", "added")


def test_a_replacement_on_a_reused_inode_is_no_append(tmp_path):
    root = str(tmp_path)
    store = CodingContextStore(root)
    for k in range(2):  # a rewrite: its inode number is the one that comes back
        store.store_file_context(AGENT, "x.py", f"old-{k}")
    path = os.path.join(root, "agents", FOLDER, "file_contexts.json")
    # Times set apart, as an append leaves them: the kept list is known by
    # its stamp alone.
    os.utime(path, (1_000_000_000, 1_000_000_000))
    kept = store._load_agent_data(AGENT, "file_contexts")
    inode = os.stat(path).st_ino
    p = FORK.Process(target=_replace_until_inode_then_add, args=(root, path, inode))
    p.start()
    p.join(60)
    assert p.exitcode == 0
    if os.stat(path).st_ino != inode:
        pytest.skip("the file system gave the inode number to another file")
    # A change that rewrites the list starts from the file's records.
    written = read_strict(path)[0]["content"]
    assert written != kept[0]["content"]
    store.store_file_context(AGENT, "y.py", "mine!")
    contents = {r["file_path"]: r["content"] for r in read_strict(path)}
    assert contents == {"x.py": written, "y.py": "mine!"}
    assert [r["content"] for r in store._load_agent_data(AGENT, "file_contexts")] == [written, "mine!"]


def _snapshot_root(root):
    store = CodingContextStore(root)
    for f in range(SNAP_FILES):
        store.store_file_context(agent_id=SNAP_AGENT, file_path=f"src/f{f}.py", content=f"x = {f}\n")
    return store


def _snapshotter(root, barrier, recall_root=None):
    from norvane_mcp.orlith_coding.sourceshelf import Sourceshelf
    shelf = Sourceshelf(CodingContextStore(root))
    barrier.wait()
    return [shelf.commit_snapshot(SNAP_AGENT, "snap") for _ in range(SNAPS)]


def _memory_stager(root, barrier):
    # The memory family's road stages into the same object store and agent.
    from norvane_mcp.orlith.recallbook import LocalRecallbook
    memory = LocalRecallbook(root, enable_vectors=False)
    barrier.wait()
    for i in range(SNAPS):
        memory.add_memory(SNAP_AGENT, f"memory {i}")
        memory.commit_state(SNAP_AGENT, f"memories {i}")


def check_snapshots(root, memories=0):
    """Every commit holds the agent's whole set of files (and the memories
    staged before it): none lost a file to another writer's reset."""
    from norvane_mcp.orlith.object_store import MemoryDAG
    dag = MemoryDAG(os.path.join(root, ".orlith"))
    dag.set_agent(SNAP_AGENT)
    log = dag.log(limit=None)
    assert log
    for entry in log:
        entries = dag.export_state(entry["sha"])["entries"]
        files = [e for e in entries if e["memory_type"] == "coding_context"]
        assert len(files) in (0, SNAP_FILES), f"a commit holds {len(files)} of {SNAP_FILES} files"
        assert len(files) == SNAP_FILES or entry["message"].startswith("memories")
        assert len(entries) - len(files) <= memories


def test_processes_snapshotting_one_agent_commit_whole_trees(tmp_path):
    root = str(tmp_path)
    _snapshot_root(root)
    ctx = multiprocessing.get_context("fork")
    barrier = ctx.Barrier(4)
    procs = [ctx.Process(target=_snapshotter, args=(root, barrier)) for _ in range(3)]
    procs.append(ctx.Process(target=_memory_stager, args=(root, barrier)))
    for p in procs:
        p.start()
    for p in procs:
        p.join(60)
    assert [p.exitcode for p in procs] == [0] * 4
    check_snapshots(root, memories=SNAPS)


def test_objects_snapshotting_one_agent_commit_whole_trees(tmp_path):
    import threading
    root = str(tmp_path)
    _snapshot_root(root)
    barrier = threading.Barrier(3)
    results = []
    threads = [threading.Thread(target=lambda: results.extend(_snapshotter(root, barrier)))
               for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 3 * SNAPS and any(isinstance(r, str) for r in results)
    check_snapshots(root)


@pytest.mark.parametrize("road", ["commit_state", "create_checkpoint"])
def test_snapshot_leaves_memories_staged_by_the_memory_store(tmp_path, road):
    """A snapshot records only its files; the memories the memory store staged
    on the same root and agent stay staged for its next commit or checkpoint."""
    from norvane_mcp.orlith.recallbook import LocalRecallbook
    from norvane_mcp.orlith_coding.sourceshelf import Sourceshelf
    root = str(tmp_path)
    _snapshot_root(root)
    memory = LocalRecallbook(root, enable_vectors=False)
    for i in range(3):
        memory.add_memory(SNAP_AGENT, f"memory {i}")
    shelf = Sourceshelf(CodingContextStore(root))
    snap = shelf.commit_snapshot(SNAP_AGENT, "snap")
    snapped = shelf.get_snapshot(SNAP_AGENT, snap)["entries"]
    assert [e["memory_type"] for e in snapped] == ["coding_context"] * SNAP_FILES
    assert shelf.commit_snapshot(SNAP_AGENT, "same files") is None  # still only its own files

    if road == "commit_state":
        cid = memory.commit_state(SNAP_AGENT, "memories")
    else:
        cp = memory.create_checkpoint(SNAP_AGENT, "memories")
        cid = memory.get_checkpoint_by_id(SNAP_AGENT, cp)["commit_hash"]
    assert cid is not None
    contents = [e["content"] for e in shelf.get_snapshot(SNAP_AGENT, cid)["entries"]]
    assert [c for c in contents if c.startswith("memory")] == [f"memory {i}" for i in range(3)]
    assert len(contents) == SNAP_FILES + 3
    # Committed once: nothing is staged any more.
    assert memory.commit_state(SNAP_AGENT, "again") is None


# ---- folder syncs --------------------------------------------------------------------------

_INGEST_CHILD = r"""
import os, sys
sys.path.insert(0, sys.argv[2])
from norvane_mcp.orlith_coding.chunkforge import Chunkforge
from norvane_mcp.orlith_coding.chunkvault import Chunkvault
from norvane_mcp.orlith_coding.coding_store import CodingContextStore
from reliability_support import TinyClient
forge = Chunkforge(CodingContextStore(sys.argv[1]), Chunkvault(sys.argv[1], embedding_client=TinyClient()))
for f in range(4):
    os.write(1, b"MARK\n")
    forge.process_file_chunks("a", f"f{f}.py", [{"name": f"n{k}", "type": "function",
                              "content": f"def n{k}(): return {f}"} for k in range(6)], "python", "s")
"""


def test_an_ingestion_syncs_the_chunk_cache_once(tmp_path):
    """All chunks of an ingestion go into the chunk cache with one append and
    one sync of its log, no file renamed into place; with the vectors and the
    file context, an ingestion syncs at most 8 times."""
    import shutil
    import subprocess
    import sys
    if not shutil.which("strace"):
        pytest.skip("needs strace")
    root = str(tmp_path / "root")
    trace = tmp_path / "trace"
    subprocess.run(["strace", "-f", "-e", "trace=fsync,fdatasync,openat,rename,renameat,renameat2,write", "-o",
                    str(trace), sys.executable, "-c", _INGEST_CHILD, root, TESTS],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cache = os.path.join(root, "chunk_cache")
    log = os.path.join(cache, "chunks.log")
    fds, calls = {}, []
    for line in trace.read_text().splitlines():
        if "MARK" in line:
            calls.append([])
        elif "openat(" in line and "= " in line and '"' in line:
            fds[line.rsplit("= ", 1)[1].split()[0]] = line.split('"')[1]
        elif calls and ("fsync(" in line or "fdatasync(" in line):
            calls[-1].append(("sync", fds.get(line.split("sync(", 1)[1].split(")", 1)[0])))
        elif calls and "rename" in line and "(" in line:
            calls[-1].append(("rename", line))
    assert len(calls) == 4
    for ev in calls[1:]:   # the first call also makes the folders
        assert [e for e in ev if e[0] == "rename"] == []
        assert [e for e in ev if e[0] == "sync" and e[1].startswith(cache)] == [("sync", log)]
        assert len(ev) <= 8, ev
    # Each file's six chunks are cached.
    store = CodingContextStore(root)
    for f in range(4):
        for k in range(6):
            hid = hashlib.sha256(f"def n{k}(): return {f}".encode()).hexdigest()
            assert store.get_cached_chunk(hid)["name"] == f"n{k}"


# ---- a question follows another process's vectors ----------------------------------

def _other_writes(root, change):
    forge, vault = forge_on(root)
    if change == "ingest":
        ingest(root, 9, 0, forge)
    else:  # a deletion rewrites the vectors file whole
        vault.delete_vector(AGENT, hash_of("def fn1(): return 0*0+1"))


def seeker_on(root):
    from norvane_mcp.orlith_coding.chunkseek import Chunkseek
    return Chunkseek(CodingContextStore(root), Chunkvault(root, embedding_client=TinyClient()))


def answers(seek):
    return [(r["file_path"], r["chunk"]["name"], r["score"])
            for r in seek.search(AGENT, "fn1 return", top_k=50)["results"]]


@pytest.mark.parametrize("change", ["ingest", "delete"])
def test_question_scores_by_the_vectors_another_process_wrote(tmp_path, change):
    root = str(tmp_path)
    ingest(root, 0, 0)
    ingest(root, 1, 0)
    seek = seeker_on(root)
    before = answers(seek)   # holds the agent's vector map and its corpus
    p = FORK.Process(target=_other_writes, args=(root, change))
    p.start()
    p.join(60)
    assert p.exitcode == 0
    got = answers(seek)
    assert got == answers(seeker_on(root))
    held = seek.embedvault._load_vectors(AGENT)
    if change == "ingest":
        assert got != before
        assert {hash_of(c["content"]) for c in file_chunks(9, 0)} <= set(held)
    else:
        assert hash_of("def fn1(): return 0*0+1") not in held


# ---- a question after another writer's ingest ------------------------------------------

QA_AGENT = "questions"
QUESTIONS = ["where is the session token validated", "how does the cache reset its ttl",
             "load the user config", "fn7 in src/m3.py"]
WORDS = ["session", "token", "validate", "cache", "reset", "ttl", "user", "config", "load", "parse"]


def qa_chunks(f, salt=""):
    return [{"name": f"fn{k}", "type": "function", "start_line": 10 * k + 1, "end_line": 10 * k + 8,
             "content": f"def fn{k}():  # {WORDS[(f + k) % 10]} {WORDS[(f * k + 3) % 10]} {salt}\n"
                        f"    return {f} * {k}"} for k in range(4)]


def qa_forge(root):
    from norvane_mcp.orlith.embedding import get_embedding_client
    client = get_embedding_client(hashing=True)
    vault = Chunkvault(root, embedding_client=client)
    return Chunkforge(CodingContextStore(root), vault, client), vault, client


def qa_ingest(root, changes, forge=None):
    forge = forge or qa_forge(root)[0]
    for path, f, salt in changes:
        forge.process_file_chunks(QA_AGENT, path, qa_chunks(f, salt), "python", "s")


def qa_answers(seek):
    return [seek.search(QA_AGENT, q, top_k=6) for q in QUESTIONS]


# Each round is one writer's change: new files are appended to the kept
# lists, a changed file's context replaces the list.
ROUNDS_OF_CHANGES = {
    "one new file": [[("src/new0.py", 40, "")]],
    "new files, round after round": [[("src/new0.py", 40, "")], [("src/new1.py", 41, ""), ("src/new2.py", 42, "")],
                                     [("src/new3.py", 43, "")]],
    "a changed file": [[("src/m3.py", 3, "changed token")]],
    "new, changed, new": [[("src/new0.py", 40, "")], [("src/m1.py", 1, "changed")], [("src/new1.py", 41, "")]],
}


@pytest.mark.parametrize("writer", ["process", "object"])
@pytest.mark.parametrize("case", list(ROUNDS_OF_CHANGES))
def test_question_after_other_writers_ingest_equals_a_fresh_objects(tmp_path, writer, case):
    from norvane_mcp.orlith_coding.chunkseek import Chunkseek
    root = str(tmp_path)
    qa_ingest(root, [(f"src/m{f}.py", f, "") for f in range(12)])
    _, vault, client = qa_forge(root)
    seek = Chunkseek(CodingContextStore(root), vault, client)
    qa_answers(seek)  # the kept corpus and vectors of the agent as it was
    other = qa_forge(root)[0] if writer == "object" else None
    for changes in ROUNDS_OF_CHANGES[case]:
        if writer == "process":
            p = FORK.Process(target=qa_ingest, args=(root, changes))
            p.start()
            p.join(60)
            assert p.exitcode == 0
        else:
            qa_ingest(root, changes, other)
        got = qa_answers(seek)
        _, fresh_vault, fresh_client = qa_forge(root)
        assert got == qa_answers(Chunkseek(CodingContextStore(root), fresh_vault, fresh_client))
    assert any(r["file_path"].startswith("src/new") or "changed" in r["chunk"]["content"]
               for answer in got for r in answer["results"])
