"""A process killed (SIGKILL) in the middle of adding, updating and deleting
memories, documents and vectors leaves every agent file whole: each record
list and the vector file hold exactly the content before or after the change
that was in flight, never a truncated or mixed file, once the next process
has put back what an append in place left unfinished; and that process
picks up from there. Every list is then byte for byte what a rewrite of its
content would write."""
import json
import os
import random
import re
import shutil

import pytest

from norvane_mcp.orlith.embedvault import LocalEmbedvault
from norvane_mcp.orlith.recallbook import LocalRecallbook

from reliability_support import (TinyClient, check_record_list, check_vector_file, crash_points, kill_at, run_code,
                                 sigkill_rounds, strace_usable, transcript)

AGENT = "crash/agent"        # sanitised to "crash_agent"
FOLDER = "crash_agent"
KILLS = int(os.environ.get("ORLITH_CRASH_KILLS", "300"))
FILES = {"memories.json", "documents.json", "checkpoints.json", "logs.json", "settings.json",
         "vectors.json"}
# What a write interrupted by the kill leaves beside its target.
TEMP_NAME = re.compile(r"^\.(memories|documents|logs|vectors)\.json\.tmp-[a-z0-9]{6}$")
# What an append in place that was cut short leaves until the next reader or
# writer puts the file back.
UNDO_NAME = re.compile(r"^\.(memories|documents|checkpoints|logs|vectors)\.json\.undo$")


def _worker(root, say, seed):
    """Runs in the forked child until it is killed: reports each change on
    the pipe before it starts ("begin ...") and after it returned ("end")."""
    store = LocalRecallbook(root)
    store._embedvault = vault = LocalEmbedvault(root, embedding_client=TinyClient())
    ids = {m["content"]: m["id"] for m in store.list_memories(AGENT, limit=10 ** 9)}
    rnd = random.Random(seed)
    say("ready")
    n = 0
    while True:
        n += 1
        r = rnd.random()
        if r < 0.4 or len(ids) < 4:
            content = f"memory {seed}-{n}"
            say(f"begin add {content}")
            mid = store.add_memory(AGENT, content, keywords=["crash"], persons=["Ann"],
                                   metadata={"n": n})
            ids[content] = mid
            say(f"end {mid}")
        elif r < 0.6:
            name = f"doc {seed}-{n}.txt"
            say(f"begin doc {name}")
            store.add_document(AGENT, name, "d" * rnd.randrange(4000), tags=["t"])
            say("end")
        elif r < 0.8 or len(ids) < 30:
            old = rnd.choice(sorted(ids))
            new = f"memory {seed}-{n}u"
            say(f"begin upd {old}|{new}")
            assert store.update_memory(AGENT, ids[old], {"content": new})
            ids[new] = ids.pop(old)
            say("end")
        else:
            content = rnd.choice(sorted(ids))
            mid = ids.pop(content)
            say(f"begin del {content}|{mid}")
            assert store.delete_memory(AGENT, mid)
            # A memory added by a worker killed before its vector was
            # stored has none.
            vault.delete_vector(AGENT, mid)
            say("end")


class Model:
    """What the agent's files must hold after the changes that completed."""

    def __init__(self):
        self.memories = []     # contents, in list order
        self.ids = {}          # content -> memory id
        self.documents = []    # file names, in list order
        self.vectors = set()   # memory ids with a vector
        self.logs = []         # activity record ids, in list order
        self.done = 0          # changes that completed before a kill
        self.undone = 0        # appends in place that a kill cut short

    @staticmethod
    def apply(op, mem, docs, vecs, new_id):
        kind, _, arg = op.partition(" ")
        mem, docs, vecs = list(mem), list(docs), set(vecs)
        if kind == "add":
            mem.append(arg)
            if new_id is not None:
                vecs.add(new_id)
        elif kind == "doc":
            docs.append(arg)
        elif kind == "upd":
            old, new = arg.split("|")
            mem[mem.index(old)] = new
        elif kind == "del":
            content, mid = arg.split("|")
            mem.remove(content)
            vecs.discard(mid)
        return mem, docs, vecs


def _check_round(root, model, lines):
    """Checks the agent's files against the model after one kill and moves the
    model on to what the files hold."""
    completed, inflight = transcript(lines, decode=str)
    mem, docs, vecs = model.memories, model.documents, model.vectors
    for op, end in completed:
        new_id = end or None
        if op.startswith("add "):
            model.ids[op[4:]] = new_id
        if op.startswith("upd "):
            old, new = op[4:].split("|")
            model.ids[new] = model.ids.pop(old)
        mem, docs, vecs = Model.apply(op, mem, docs, vecs, new_id)
        model.done += 1

    folder = os.path.join(root, "agents", FOLDER)
    if not os.path.isdir(folder):
        assert not mem and not docs and not vecs
        return
    model.undone += sum(1 for n in os.listdir(folder) if UNDO_NAME.match(n))
    # A reader in a new process puts back what a killed append left.
    LocalRecallbook(root, enable_vectors=False).count_documents(AGENT)
    LocalEmbedvault(root, embedding_client=TinyClient())._load_vectors(AGENT)
    names = set(os.listdir(folder))
    strays = {n for n in names - FILES if not TEMP_NAME.match(n)}
    assert not strays, f"unexpected files in the agent folder: {strays}"
    for name in ("memories.json", "documents.json", "logs.json"):
        with open(os.path.join(folder, name), "rb") as f:
            raw = f.read()
        assert raw == json.dumps(json.loads(raw), indent=2).encode(), name

    memories = check_record_list(os.path.join(folder, "memories.json"), "memories")
    documents = check_record_list(os.path.join(folder, "documents.json"), "documents")
    logs = check_record_list(os.path.join(folder, "logs.json"), "logs")
    vfile = os.path.join(folder, "vectors.json")
    vectors = check_vector_file(vfile, TinyClient.dimension) if os.path.exists(vfile) else {}

    got_mem = [m["content"] for m in memories]
    got_docs = [d["filename"] for d in documents]
    # The id of a memory whose adding was cut short is only in the file.
    file_ids = {m["content"]: m["id"] for m in memories}
    pending_id = file_ids.get(inflight[4:]) if inflight and inflight.startswith("add ") else None
    after = Model.apply(inflight, mem, docs, vecs, pending_id) if inflight else (mem, docs, vecs)

    assert got_mem in (mem, after[0]), f"memories after kill during {inflight!r}"
    assert got_docs in (docs, after[1]), f"documents after kill during {inflight!r}"
    assert set(vectors) in (vecs, after[2]), f"vectors after kill during {inflight!r}"
    for content, mid in file_ids.items():
        assert model.ids.get(content, mid) == mid
    model.ids.update(file_ids)

    # Activity records only grow at the end (the oldest may be dropped past
    # the list's bound): the earlier records are all still there, in order.
    log_ids = [rec["id"] for rec in logs]
    if model.logs:
        present = set(log_ids)
        keep = [x for x in model.logs if x in present]
        assert keep == log_ids[: len(keep)] and keep == model.logs[len(model.logs) - len(keep):]
        assert len(log_ids) >= min(len(model.logs), 1000)

    model.memories, model.documents, model.vectors, model.logs = got_mem, got_docs, set(vectors), log_ids

    # The product itself reads what the kill left.
    assert LocalRecallbook(root, enable_vectors=False).count_memories(AGENT) == len(got_mem)
    assert set(LocalEmbedvault(root, embedding_client=TinyClient())._load_vectors(AGENT)) == set(vectors)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_sigkill_during_changes_leaves_every_file_whole(tmp_path, capfd):
    root = str(tmp_path / "root")
    rnd = random.Random(7)
    model = Model()
    for lines in sigkill_rounds(_worker, root, KILLS, rnd):
        _check_round(root, model, lines)
    folder = os.path.join(root, "agents", FOLDER)
    temps = sum(1 for n in os.listdir(folder) if TEMP_NAME.match(n))
    capfd.readouterr()
    # Enough changes happened for the kills to have hit every kind of write
    # (fewer on a busy machine, where the worker gets less done between kills).
    assert model.done >= KILLS // 10 and model.documents and model.vectors
    print(f"{KILLS} kills, {model.done} completed changes, {temps} interrupted temporary files, "
          f"{model.undone} appends put back")


# ---- every crash state of one change ---------------------------------------------
#
# Every state a kill can leave one change in (reliability_support.crash_points).
# After each, a new store reads the agent: the change and its activity record are
# both there or both absent (for an import that replaces, both lists it
# replaces are as before or both as imported).

CHANGE = r"""
import sys
from norvane_mcp.orlith.recallbook import LocalRecallbook
root, op, arg = sys.argv[1:4]
store = LocalRecallbook(root, enable_vectors=False)
if op == "update":
    store.update_memory("cut", arg, {"content": "changed by the update"})
elif op == "delete":
    store.delete_memory("cut", arg)
elif op == "import":
    memory = dict(store.list_memories("cut")[0], content="imported")
    store.import_memories("cut", {"memories": [memory]}, "replace")
else:
    store.add_memory("cut", "added at the bound")
"""


def _seed_root(root, logs_at_bound):
    store = LocalRecallbook(root, enable_vectors=False)
    ids = [store.add_memory("cut", f"memory {i}") for i in range(3)]
    store.add_document("cut", "kept.txt", "a document")
    if logs_at_bound:
        folder = os.path.join(root, "agents", "cut")
        records = store.list_logs("cut", limit=10) * 400
        records = [dict(r, id=f"old-{i}") for i, r in enumerate(records[:1000])]
        with open(os.path.join(folder, "logs.json"), "w") as f:
            f.write(json.dumps(records, indent=2))
    return ids


def _read_agent(root):
    store = LocalRecallbook(root, enable_vectors=False)
    store.count_memories("cut")  # puts back what the kill left
    folder = os.path.join(root, "agents", "cut")
    memories = check_record_list(os.path.join(folder, "memories.json"), "memories")
    logs = check_record_list(os.path.join(folder, "logs.json"), "logs")
    documents = check_record_list(os.path.join(folder, "documents.json"), "documents")
    left = sorted(n for n in os.listdir(folder) if n.endswith(".undo"))
    return memories, logs, documents, left


@pytest.mark.skipif(not strace_usable(), reason="needs strace with fault injection")
@pytest.mark.parametrize("op, at_bound", [("update", False), ("delete", False), ("add", True), ("import", False)])
def test_a_kill_at_any_step_leaves_a_change_and_its_activity_record_together(tmp_path, op, at_bound):
    seed = str(tmp_path / "seed")
    ids = _seed_root(seed, at_bound)
    target = ids[1]
    before_mem, before_logs, before_docs, _ = _read_agent(seed)
    calls = crash_points(seed, CHANGE, [op, target], tmp_path)
    assert len(calls) > 5
    outcomes = set()
    for name, nth in calls + [(None, 0)]:
        root = str(tmp_path / "state")
        shutil.rmtree(root, ignore_errors=True)
        shutil.copytree(seed, root)
        run = run_code(CHANGE, [root, op, target], kill_at(name, nth))
        assert (run.returncode == 0) == (name is None), (name, nth, run.stderr)
        memories, logs, documents, left = _read_agent(root)
        assert left == [], (name, nth)
        if [m["id"] for m in memories] == [m["id"] for m in before_mem] and memories == before_mem:
            assert logs == before_logs, f"the change is gone but not its record: kill at {name} #{nth}"
            assert documents == before_docs, f"one list replaced, not the other: kill at {name} #{nth}"
            outcomes.add("before")
            continue
        if op == "import":
            # Both lists replaced: the imported memory, no document.
            assert [m["content"] for m in memories] == ["imported"], (name, nth)
            assert documents == [], f"one list replaced, not the other: kill at {name} #{nth}"
            outcomes.add("after")
            continue
        assert documents == before_docs
        assert logs != before_logs, f"the change is there but not its record: kill at {name} #{nth}"
        new = logs[-1]
        assert logs[:-1] == before_logs[len(before_logs) - len(logs) + 1:], (name, nth)
        if op == "update":
            assert [m["id"] for m in memories] == [m["id"] for m in before_mem]
            assert memories[1]["content"] == "changed by the update"
            assert (new["action"], new["resource_id"]) == ("update", target), (name, nth)
        elif op == "delete":
            assert [m["id"] for m in memories] == [m["id"] for m in before_mem if m["id"] != target]
            assert (new["action"], new["resource_id"]) == ("delete", target), (name, nth)
        else:
            assert memories[:-1] == before_mem and memories[-1]["content"] == "added at the bound"
            assert (new["action"], new["resource_id"]) == ("create", memories[-1]["id"]), (name, nth)
            assert len(logs) == 1000
        outcomes.add("after")
    assert outcomes == {"before", "after"}
