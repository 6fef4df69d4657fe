"""Many writers on one root: processes and store objects adding to one agent
at the same time, an index whose held map another process outdated, agents
deleted while they are written to, an add that runs out of disk after its
record was written, and the bound of the embedding client's cache.

Sizes are small enough for CI; ORLITH_WRITERS_SCALE multiplies the number of
adds per writer (8 processes x 500 adds: ORLITH_WRITERS_SCALE=20 with
ORLITH_WRITERS=8)."""
import json
import multiprocessing
import os
import shutil
import threading
import time

import pytest

from norvane_mcp.orlith import embedvault, blendseek
from norvane_mcp.orlith.embedding import RemoteEmbeddingClient, get_embedding_client
from norvane_mcp.orlith.embedvault import LocalEmbedvault
from norvane_mcp.orlith.object_store import MemoryDAG
from norvane_mcp.orlith.recallbook import LocalRecallbook

from reliability_support import (TESTS, TinyClient, check_record_list, check_vector_file, fill_disk, mount,
                                 umount)

SCALE = int(os.environ.get("ORLITH_WRITERS_SCALE", "1"))
WRITERS = int(os.environ.get("ORLITH_WRITERS", "4"))
ADDS = 25 * SCALE
AGENT = "shared agent"
FOLDER = "shared_agent"
LOG_BOUND = 1000
FORK = multiprocessing.get_context("fork")


def _kept(root, dimension):
    """Memories, vector keys, activity records and object-store entries of
    the shared agent, each file checked for complete records."""
    folder = os.path.join(root, "agents", FOLDER)
    memories = [m["id"] for m in check_record_list(os.path.join(folder, "memories.json"), "memories")]
    vectors = check_vector_file(os.path.join(folder, "vectors.json"), dimension)
    logs = [r["resource_id"] for r in check_record_list(os.path.join(folder, "logs.json"), "logs")]
    dag = MemoryDAG(os.path.join(root, ".orlith"))
    dag.set_agent(AGENT)
    staged = [e["metadata"]["entry_id"] for e in dag.index]
    return memories, vectors, logs, staged


def _assert_all_kept(root, added, dimension):
    memories, vectors, logs, staged = _kept(root, dimension)
    assert len(memories) == len(added) and set(memories) == set(added)
    assert set(vectors) == set(added)
    assert len(logs) == min(len(added), LOG_BOUND) and set(logs) <= set(added)
    assert sorted(staged) == sorted(added)


# ---- processes -----------------------------------------------------------------

def _process_writer(root, tag, adds, barrier, results):
    # A forked process starts without the parent's process-wide index.
    embedvault.reset_embedvault()
    blendseek.reset_retriever()
    barrier.wait()
    store = LocalRecallbook(root)  # all on a new root at once: one config.json
    results.put((store._config["created_at"],
                 [store.add_memory(AGENT, f"process {tag} memory {i}", keywords=[f"p{tag}"])
                  for i in range(adds)]))


def _run_processes(target, args_of, count):
    results = FORK.Queue()
    barrier = FORK.Barrier(count)
    procs = [FORK.Process(target=target, args=(*args_of(k), barrier, results)) for k in range(count)]
    for p in procs:
        p.start()
    out = [results.get(timeout=300) for _ in procs]
    for p in procs:
        p.join(60)
        assert p.exitcode == 0
    return out


def test_processes_adding_to_one_agent_keep_everything(tmp_path, capfd):
    root = str(tmp_path)
    per_process = _run_processes(_process_writer, lambda k: (root, k, ADDS), WRITERS)
    with open(os.path.join(root, "config.json"), encoding="utf-8") as f:
        created = json.load(f)["created_at"]
    assert {c for c, _ in per_process} == {created}
    added = [mid for _, ids in per_process for mid in ids]
    assert len(added) == WRITERS * ADDS
    _assert_all_kept(root, added, get_embedding_client(cache_path=None).dimension)


# ---- store objects in one process ------------------------------------------------

def test_store_objects_adding_from_threads_keep_everything(tmp_path, capsys):
    root = str(tmp_path)
    stores = []
    for _ in range(WRITERS):
        s = LocalRecallbook(root)
        s._embedvault = LocalEmbedvault(root, embedding_client=TinyClient())
        stores.append(s)
    added = []
    barrier = threading.Barrier(WRITERS)
    errors = []

    def run(k):
        try:
            barrier.wait()
            for i in range(ADDS):
                added.append(stores[k].add_memory(AGENT, f"object {k} memory {i}"))
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(WRITERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert not errors, errors
    _assert_all_kept(root, added, TinyClient.dimension)


# ---- a held vector map outdated by another process --------------------------------

def _one_add(root, barrier, results):
    barrier.wait()
    store = LocalRecallbook(root)
    store._embedvault = LocalEmbedvault(root, embedding_client=TinyClient())
    results.put([store.add_memory(AGENT, "added by the other process")])


def test_a_held_vector_map_does_not_erase_another_process_vector(tmp_path, capsys):
    root = str(tmp_path)
    store = LocalRecallbook(root)
    vault = store._embedvault = LocalEmbedvault(root, embedding_client=TinyClient())
    first = store.add_memory(AGENT, "first, held in this index")
    [[other]] = _run_processes(_one_add, lambda k: (root,), 1)
    # Reads answer from the file as it is now ...
    assert set(vault._load_vectors(AGENT)) == {first, other}
    # ... and so does the next save.
    third = store.add_memory(AGENT, "third")
    assert set(check_vector_file(os.path.join(root, "agents", FOLDER, "vectors.json"),
                                 TinyClient.dimension)) == {first, other, third}
    assert set(vault._load_vectors(AGENT)) == {first, other, third}


# ---- a search after another process re-embeds a memory ------------------------------

def _update_text(root, memory_id, text, barrier, results):
    barrier.wait()
    store = LocalRecallbook(root)
    store._embedvault = LocalEmbedvault(root, embedding_client=TinyClient())
    results.put(store.update_memory(AGENT, memory_id, {"content": text, "lossless_restatement": text}))


def _tiny_store(root):
    store = LocalRecallbook(root)
    store._embedvault = LocalEmbedvault(root, embedding_client=TinyClient())
    return store


@pytest.mark.parametrize("search", ["semantic_search_memory", "hybrid_search_memory"])
def test_a_search_scores_by_the_vector_the_file_holds_now(tmp_path, capsys, search):
    root = str(tmp_path)
    store = _tiny_store(root)
    changed = store.add_memory(AGENT, "the first text")
    query = "the new text"
    store.add_memory(AGENT, query)  # the best score, whatever the scale
    def score(results):
        return next(r["semantic_score"] for r in results if r["id"] == changed)

    before = score(getattr(store, search)(AGENT, query, 5))  # the vectors are kept from here on
    # Another process changes the text: its vector is made again and the
    # vector file rewritten.
    assert _run_processes(_update_text, lambda k: (root, changed, query), 1) == [True]
    got = getattr(store, search)(AGENT, query, 5)
    assert got == getattr(_tiny_store(root), search)(AGENT, query, 5)
    assert before < 0.5 and score(got) == pytest.approx(1.0)


# ---- delete_agent racing adds -----------------------------------------------------

def test_delete_agent_racing_adds_leaves_whole_agents(tmp_path, capsys):
    root = str(tmp_path)
    vault = LocalEmbedvault(root, embedding_client=TinyClient())
    stores = [LocalRecallbook(root) for _ in range(3)]
    for s in stores:
        s._embedvault = vault
    deleter = LocalRecallbook(root)
    deleter._embedvault = vault
    stop = threading.Event()
    errors, deleted = [], []
    last = {}

    def add(k):
        try:
            i = 0
            while not stop.is_set():
                stores[k].add_memory(AGENT, f"adder {k} memory {i}")
                i += 1
            last[k] = stores[k].add_memory(AGENT, f"adder {k} after the deletes")
        except BaseException as e:
            errors.append(e)

    def delete():
        try:
            for _ in range(10 * SCALE):
                deleted.append(deleter.delete_agent(AGENT))
                time.sleep(0.005)
        except BaseException as e:
            errors.append(e)
        finally:
            stop.set()

    threads = [threading.Thread(target=add, args=(k,)) for k in range(3)]
    threads.append(threading.Thread(target=delete))
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert not errors, errors
    assert True in deleted
    # What is left is one whole agent: every memory with its vector, its
    # activity record and its object-store entry; nothing half-deleted.
    assert os.listdir(os.path.join(root, "agents")) == [FOLDER]
    memories, vectors, logs, _ = _kept(root, TinyClient.dimension)
    assert set(last.values()) <= set(memories)
    assert set(memories) == set(vectors) and logs == memories
    assert [n for n in os.listdir(os.path.join(root, ".locks")) if not n.endswith(".lock")] == []


# ---- an add that runs out of disk after its record was written ---------------------

@pytest.fixture
def full_object_store(tmp_path):
    """A root whose object-store folder is a small file system of its own,
    with a function that fills it and one that frees it."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    root = tmp_path / "root"
    dag = root / ".orlith"
    dag.mkdir(parents=True)
    if not mount("-t", "tmpfs", "-o", "size=256k", "tmpfs", str(dag)):
        pytest.skip("tmpfs cannot be mounted here")
    filler = dag / "filler"
    try:
        yield root, (lambda: fill_disk(filler)), (lambda: os.remove(filler))
    finally:
        umount(dag)


def test_add_memory_that_fails_for_space_takes_its_record_back(full_object_store, capsys):
    root, fill, free = full_object_store
    store = LocalRecallbook(str(root))
    store._embedvault = LocalEmbedvault(str(root), embedding_client=TinyClient())
    store.add_memory(AGENT, "stored before the disk filled up")
    folder = root / "agents" / FOLDER
    before = {p.name: p.read_bytes() for p in folder.iterdir()}
    fill()
    # (The object store's part of an add is one line of its staging journal:
    # a line longer than a block needs new room whatever the journal holds.)
    note = {"note": "n" * 8192}
    with pytest.raises(OSError) as info:
        store.add_memory(AGENT, "the retried memory", metadata=note)
    assert info.value.errno == 28
    assert (folder / "memories.json").read_bytes() == before["memories.json"]
    assert (folder / "logs.json").read_bytes() == before["logs.json"]
    assert sorted(p.name for p in folder.iterdir()) == sorted(before)
    # The caller retries once there is room again: stored once.
    free()
    store.add_memory(AGENT, "the retried memory", metadata=note)
    contents = [m["content"] for m in store.list_memories(AGENT)]
    assert sorted(contents) == ["stored before the disk filled up", "the retried memory"]


# ---- the embedding client's cache -------------------------------------------------

def test_embedding_cache_keeps_the_recently_used_texts_within_its_bound(tmp_path, capsys):
    # The hashing embedder: the bound is the client's, whatever embeds.
    vault = LocalEmbedvault(str(tmp_path), embedding_client=RemoteEmbeddingClient(hashing=True))
    client = vault.embedding_client
    kept = client.embed("asked again and again")
    for i in range(6000):
        client.embed(f"question number {i}")
        if i % 1000 == 0:
            assert client.embed("asked again and again") is kept
    size = len(client._cache)
    assert 1000 <= size <= 5000
    assert vault.get_stats("a")["cache_size"] == size
    assert client.embed("asked again and again") is kept
    assert "question number 0" not in client._cache and "question number 5999" in client._cache
    # A batch larger than the cache still gives one vector per text.
    texts = [f"batch text {i}" for i in range(size + 10)]
    vectors = client.embed_batch(texts)
    assert len(vectors) == len(texts) and len(client._cache) == size
    assert list(vectors[0].tolist()) == list(client.embed("batch text 0").tolist())


# ---- folder syncs ------------------------------------------------------------------

_SYNC_CHILD = r"""
import os, sys
from norvane_mcp.orlith.recallbook import LocalRecallbook
from norvane_mcp.orlith.embedvault import LocalEmbedvault
sys.path.insert(0, sys.argv[3])
from reliability_support import TinyClient
store = LocalRecallbook(sys.argv[1], enable_vectors=sys.argv[2] == "on")
if sys.argv[2] == "on":
    store._embedvault = LocalEmbedvault(sys.argv[1], embedding_client=TinyClient())
store.add_memory("a", "warm-up")
os.write(1, b"MARK\n")
for i in range(3):
    store.add_memory("a", f"memory {i}")
"""


@pytest.mark.skipif(not shutil.which("strace"), reason="needs strace")
@pytest.mark.parametrize("vectors", ["on", "off"])
def test_an_add_syncs_the_agent_folder_once_after_its_renames(tmp_path, vectors):
    """memories.json, vectors.json and logs.json change in one folder, each
    replaced (a synced new file renamed over it) or appended in place (the
    add's one undo record synced, with the folder, before any file is
    touched; each file synced; the undo record removed). The folder is
    synced once more, after the last rename or removal."""
    import subprocess
    import sys
    root = str(tmp_path / "root")
    trace = tmp_path / "trace"
    subprocess.run(["strace", "-f", "-e", "trace=fsync,fdatasync,openat,rename,write,pwrite64,unlink", "-o",
                    str(trace), sys.executable, "-c", _SYNC_CHILD, root, vectors, TESTS],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    lines = trace.read_text().splitlines()
    lines = lines[next(i for i, line in enumerate(lines) if "MARK" in line):]
    folder = os.path.join(root, "agents", "a")
    fds, events = {}, []
    for line in lines:
        if "openat(" in line and "= " in line and '"' in line:
            fds[line.rsplit("= ", 1)[1].split()[0]] = line.split('"')[1]
        elif "fsync(" in line or "fdatasync(" in line:
            fd = line.split("sync(", 1)[1].split(")", 1)[0]
            events.append(("sync", fds.get(fd)))
        elif "pwrite64(" in line:
            fd = line.split("pwrite64(", 1)[1].split(",", 1)[0]
            if os.path.dirname(fds.get(fd, "")) == folder:
                events.append(("append", fds[fd]))
        elif "unlink(" in line and folder in line and line.split('"')[1].endswith(".undo"):
            events.append(("unlink", line.split('"')[1]))
        elif "rename(" in line and folder in line:
            events.append(("rename", line.split('"')[3]))
    names = ["memories.json", "logs.json"] + (["vectors.json"] if vectors == "on" else [])
    per_add = len(events) // 3
    assert len(events) == 3 * per_add
    for add in range(3):
        ev = events[add * per_add:(add + 1) * per_add]
        changed = [os.path.basename(e[1]) for e in ev if e[0] in ("rename", "append")]
        assert sorted(changed) == sorted(names)
        # One undo record covers the add's appends: written, synced and its
        # folder synced once, before the first append.
        undo = os.path.join(folder, ".memories.json.undo")
        # ... the vector file's entry among them (it joins before the first
        # append), so the record is synced once per add.
        assert ev.count(("sync", undo)) == 1
        first = ev.index(("sync", undo))
        assert ev[first + 1] == ("sync", folder)
        undo_syncs = {first + 1}
        for i, (kind, path) in enumerate(ev):
            if kind != "append":
                continue
            assert first + 1 < i
            assert ev.index(("sync", path), i) < ev.index(("unlink", undo), i)
        assert ev.count(("unlink", undo)) == 1
        closing = [i for i, e in enumerate(ev) if e == ("sync", folder) and i not in undo_syncs]
        last_change = max(i for i, e in enumerate(ev) if e[0] in ("rename", "unlink"))
        assert len(closing) == 1 and closing[0] > last_change
