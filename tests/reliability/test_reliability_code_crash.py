"""A process killed (SIGKILL) while it ingests files, adds and deletes chunk
vectors, stores and deletes file contexts and writes through both folder
views leaves every file whole: the vector file, the file-context and session
lists, every chunk-cache entry and the memory list each hold the content
before or after the change that was in flight once an append cut short is
put back (as the next writer or reader does), the lists stay byte for byte
what a whole rewrite of their content gives, and the next process reads
them all."""
import hashlib
import json
import os
import random
import re

import pytest

from norvane_mcp.orlith import _corekit as ck
from norvane_mcp.orlith.folderview import LocalFolderview
from norvane_mcp.orlith.recallbook import LocalRecallbook
from norvane_mcp.orlith_coding.chunkforge import Chunkforge
from norvane_mcp.orlith_coding.chunkvault import Chunkvault
from norvane_mcp.orlith_coding.coding_store import CodingContextStore
from norvane_mcp.orlith_coding.sourceshelf import Sourceshelf

from reliability_support import (TinyClient, check_record_list, check_vector_file, read_strict, sigkill_rounds,
                                 transcript)

AGENT = "code/agent"          # sanitised to "code_agent"
FOLDER = "code_agent"
KILLS = int(os.environ.get("ORLITH_CRASH_KILLS", "300"))
AGENT_FILES = {"vectors.json", "file_contexts.json", "coding_sessions.json", ".lock"}
TEMP_NAME = re.compile(r"^\.[0-9a-z_.]+\.json\.tmp-[a-z0-9]{6}$")


def hash_of(content):
    return hashlib.sha256(content.encode()).hexdigest()


def make_chunks(rnd, path):
    """Chunks of one file: some new each time, some shared with earlier files."""
    n = rnd.randrange(1, 6)
    return [{"name": f"f{rnd.randrange(40)}", "type": "function",
             "content": f"def f{rnd.randrange(40)}(): return {rnd.randrange(60)} # {path}",
             "summary": "Reads the users table", "start_line": i, "end_line": i + 1}
            for i in range(n)]


def _worker(root, say, seed):
    """Runs in the forked child until it is killed: "begin <json>" before
    each change, "end" after it returned."""
    vault = Chunkvault(os.path.join(root, "code"), embedding_client=TinyClient())
    store = CodingContextStore(os.path.join(root, "code"))
    forge = Chunkforge(store, vault)
    shelf = Sourceshelf(store)
    memview = LocalFolderview(LocalRecallbook(os.path.join(root, "memory"), enable_vectors=False))
    rnd = random.Random(seed)
    say("ready")
    n = 0
    while True:
        n += 1
        r = rnd.random()
        contexts = store._load_agent_data(AGENT, "file_contexts")
        vectors = vault._load_vectors(AGENT)
        path = f"src/m{rnd.randrange(12)}.py"
        session = f"s{rnd.randrange(5)}"
        if r < 0.35:
            chunks = make_chunks(rnd, path)
            hids = [hash_of(c["content"]) for c in chunks]
            say("begin " + json.dumps({"op": "ingest", "path": path, "session": session, "hids": hids,
                                       "content": "\n\n".join(c["content"] for c in chunks)}))
            forge.process_file_chunks(AGENT, path, chunks, "python", session)
        elif r < 0.45:
            hid = hash_of(f"raw {seed} {n}")
            say("begin " + json.dumps({"op": "addvec", "hid": hid}))
            vault.add_vector_raw(AGENT, hid, TinyClient().embed(hid))
        elif r < 0.6 and vectors:
            hids = rnd.sample(sorted(vectors), min(len(vectors), rnd.randrange(1, 4)))
            say("begin " + json.dumps({"op": "delvec", "hids": hids}))
            if len(hids) == 1:
                vault.delete_vector(AGENT, hids[0])
            else:
                vault.delete_vectors(AGENT, hids)
        elif r < 0.75:
            content = f"print({seed}, {n})\n" * rnd.randrange(1, 200)
            say("begin " + json.dumps({"op": "ctx", "path": path, "session": session, "content": content}))
            shelf.write_file(AGENT, "files/python/x.py", content,
                             {"file_path": path, "session_id": session})
        elif r < 0.85 and contexts:
            rec = rnd.choice(contexts)
            say("begin " + json.dumps({"op": "delctx", "path": rec["file_path"]}))
            assert shelf.delete_file(AGENT, f"files/python/{rec['id'][:8]}_{rec['file_name']}")
        else:
            content = f"memory {seed}-{n}"
            say("begin " + json.dumps({"op": "mem", "content": content}))
            assert memview.write_file(AGENT, "context/episodic", content) is not None
        say("end")


class State:
    """What the files hold: vector ids, contexts (path -> (content, chunk
    ids)), session ids, memory contents, cached chunk ids."""

    def __init__(self):
        self.vectors, self.contexts, self.sessions, self.memories, self.cache = [], {}, [], [], set()

    def parts(self):
        return {"vectors": self.vectors, "contexts": self.contexts, "sessions": self.sessions,
                "memories": self.memories}

    def after(self, op):
        """The parts an operation may leave: {part: [acceptable values]}."""
        kind = op["op"]
        out = {}
        if kind == "ingest":
            new = [h for h in dict.fromkeys(op["hids"]) if h not in self.vectors]
            # The agent's stored chunks whose vector was deleted ride in the
            # same batch, after the file's own.
            for _, stored in self.contexts.values():
                new += [h for h in dict.fromkeys(stored)
                        if h not in self.vectors and h not in op["hids"] and h not in new]
            # Vectors are stored one by one or all at once: any prefix.
            out["vectors"] = [self.vectors + new[:k] for k in range(len(new) + 1)]
            out["contexts"] = [{**self.contexts, op["path"]: (op["content"], tuple(op["hids"]))}]
        elif kind == "addvec":
            out["vectors"] = [self.vectors + [op["hid"]]]
        elif kind == "delvec":
            out["vectors"] = [[h for h in self.vectors if h not in op["hids"]]]
        elif kind == "ctx":
            old = self.contexts.get(op["path"])
            chunks = old[1] if old and old[0] == op["content"] else ()
            out["contexts"] = [{**self.contexts, op["path"]: (op["content"], chunks)}]
        elif kind == "delctx":
            out["contexts"] = [{p: c for p, c in self.contexts.items() if p != op["path"]}]
        elif kind == "mem":
            out["memories"] = [self.memories + [op["content"]]]
        if kind in ("ingest", "ctx") and op["session"] not in self.sessions:
            out["sessions"] = [self.sessions + [op["session"]]]
        return out


def recover(root):
    """What the next writer or reader does first: an append that a kill cut
    short gets the file's old bytes back."""
    for folder in (os.path.join(root, "code", "agents", FOLDER), os.path.join(root, "memory", "agents", FOLDER)):
        if os.path.isdir(folder):
            for name in os.listdir(folder):
                if name.endswith(".json"):
                    ck.recover_append(os.path.join(folder, name))


def read_list(path):
    """The list in `path`, after checking its bytes are those of a whole
    rewrite of its content."""
    value = read_strict(path)
    with open(path, "rb") as f:
        assert f.read() == json.dumps(value, indent=2).encode(), f"{path}: not in the writer's form"
    return value


def read_state(root):
    """The state the files hold (after recovery), after checking every file is whole."""
    recover(root)
    s = State()
    folder = os.path.join(root, "code", "agents", FOLDER)
    # As the next process would: a read of the vectors puts back an append
    # that the kill cut short (its undo record then goes).
    Chunkvault(os.path.join(root, "code"), embedding_client=TinyClient())._load_vectors(AGENT)
    if os.path.isdir(folder):
        names = set(os.listdir(folder))
        strays = {n for n in names - AGENT_FILES if not TEMP_NAME.match(n)}
        assert not strays, f"unexpected files in the agent folder: {strays}"
        vfile = os.path.join(folder, "vectors.json")
        if os.path.exists(vfile):
            s.vectors = list(check_vector_file(vfile, TinyClient.dimension))
        cfile = os.path.join(folder, "file_contexts.json")
        if os.path.exists(cfile):
            for rec in read_list(cfile):
                assert rec["content_hash"] == hashlib.sha256(rec["content"].encode()).hexdigest()
                s.contexts[rec["file_path"]] = (rec["content"], tuple(c["hash_id"] for c in rec["chunks"]))
        sfile = os.path.join(folder, "coding_sessions.json")
        if os.path.exists(sfile):
            s.sessions = [x["session_id"] for x in read_list(sfile)]
    cache = os.path.join(root, "code", "chunk_cache")
    if os.path.isdir(cache):
        # (A kill while the log is rewritten with its live lines may leave
        # the new log's temporary file.)
        assert {n for n in os.listdir(cache) if not re.match(r"^\.chunks\.log\.tmp-[a-z0-9]{6}$", n)} <= {
            ".lock", "chunks.log"}
        log = os.path.join(cache, "chunks.log")
        data = open(log, "rb").read() if os.path.exists(log) else b""
        # Whole lines, each with its checksum, but for a last one the kill
        # cut short (a miss, cut off by the next append).
        lines = data.split(b"\n")
        for line in lines[1:-1]:
            total, id_text, chunk_text = line.split(b"\t", 2)
            assert total == hashlib.sha256(id_text + b"\t" + chunk_text).hexdigest()[:16].encode()
            entry = json.loads(chunk_text)
            assert entry["hash_id"] == json.loads(id_text)
            assert "vector" not in entry and entry["embedding_id"] == entry["hash_id"]
            s.cache.add(entry["hash_id"])
    mfile = os.path.join(root, "memory", "agents", FOLDER, "memories.json")
    if os.path.exists(mfile):
        # A reader puts back a memory append that the kill cut short.
        LocalRecallbook(os.path.join(root, "memory"), enable_vectors=False).count_memories(AGENT)
        s.memories = [m["content"] for m in check_record_list(mfile, "memories")]
    return s


def _check_round(root, model, lines):
    completed, inflight = transcript(lines)
    for op, _ in completed:
        for part, values in model.after(op).items():
            setattr(model, part, values[-1])
        if op["op"] == "ingest":
            model.cache |= set(op["hids"])
    done = len(completed)
    got = read_state(root)
    allowed = model.after(inflight) if inflight else {}
    for part, value in model.parts().items():
        assert getattr(got, part) in [value] + allowed.get(part, []), f"{part} after a kill during {inflight}"
    # Cached chunks only grow, by the chunks of the ingestion in flight.
    pending = set(inflight["hids"]) if inflight and inflight["op"] == "ingest" else set()
    assert model.cache <= got.cache <= model.cache | pending
    model.__dict__.update(got.__dict__)
    return done


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_sigkill_during_code_changes_leaves_every_file_whole(tmp_path, capfd):
    root = str(tmp_path / "root")
    rnd = random.Random(11)
    model = State()
    done = 0
    for lines in sigkill_rounds(_worker, root, KILLS, rnd):
        done += _check_round(root, model, lines)
    capfd.readouterr()
    assert done >= KILLS // 10 and model.vectors and model.contexts and model.sessions and model.memories
    # The product reads what the last kill left, as the files say.
    vault = Chunkvault(os.path.join(root, "code"), embedding_client=TinyClient())
    assert list(vault._load_vectors(AGENT)) == model.vectors
    store = CodingContextStore(os.path.join(root, "code"))
    assert {c["file_path"] for c in store._load_agent_data(AGENT, "file_contexts")} == set(model.contexts)
    for hid in model.cache:
        assert store.get_cached_chunk(hid)["hash_id"] == hid
    print(f"{KILLS} kills, {done} completed changes")


# ---- appends in place ---------------------------------------------------------------------

APPEND_KILLS = int(os.environ.get("ORLITH_APPEND_KILLS", "100"))


def _appender(root, say, seed):
    """Mostly new file contexts and sessions (appended in place), with some
    updates and deletions (whole rewrites) in between."""
    store = CodingContextStore(root)
    rnd = random.Random(seed)
    say("ready")
    n = 0
    while True:
        n += 1
        r = rnd.random()
        paths = [c["file_path"] for c in store._load_agent_data(AGENT, "file_contexts")]
        if r < 0.55 or not paths:
            op = {"op": "new", "path": f"p{seed}-{n}.py", "session": f"s{seed}-{n}" if r < 0.2 else ""}
            say("begin " + json.dumps(op))
            store.store_file_context(agent_id=AGENT, file_path=op["path"], content=f"x = {n}\n" * rnd.randrange(1, 50),
                                     session_id=op["session"])
        elif r < 0.7:
            op = {"op": "update", "path": rnd.choice(paths)}
            say("begin " + json.dumps(op))
            store.store_file_context(agent_id=AGENT, file_path=op["path"], content=f"changed {n}")
        elif r < 0.8:
            rec = rnd.choice(store._load_agent_data(AGENT, "file_contexts"))
            op = {"op": "delete", "path": rec["file_path"]}
            say("begin " + json.dumps(op))
            store.delete_context(agent_id=AGENT, context_id=rec["id"])
        else:
            op = {"op": "session", "session": f"t{seed}-{n}"}
            say("begin " + json.dumps(op))
            store.add_coding_session(AGENT, op["session"])
        say("end")


def _after(paths, sessions, op):
    if op["op"] == "new":
        return paths + [op["path"]], sessions + ([op["session"]] if op["session"] else [])
    if op["op"] == "delete":
        return [p for p in paths if p != op["path"]], sessions
    if op["op"] == "session":
        return paths, sessions + [op["session"]]
    return paths, sessions


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_sigkill_during_appends_leaves_old_or_new_lists(tmp_path, capfd):
    root = str(tmp_path)
    folder = os.path.join(root, "agents", FOLDER)
    paths, sessions = [], []
    rnd = random.Random(5)
    for lines in sigkill_rounds(_appender, root, APPEND_KILLS, rnd):
        completed, inflight = transcript(lines)
        for op, _ in completed:
            paths, sessions = _after(paths, sessions, op)
        # A reader in a new process puts back what the kill cut short.
        store = CodingContextStore(root)
        got_paths = [c["file_path"] for c in store._load_agent_data(AGENT, "file_contexts")]
        got_sessions = [s["session_id"] for s in store._load_agent_data(AGENT, "coding_sessions")]
        assert not os.path.isdir(folder) or not [n for n in os.listdir(folder) if n.endswith(".undo")]
        if os.path.exists(os.path.join(folder, "file_contexts.json")):
            assert [c["file_path"] for c in read_list(os.path.join(folder, "file_contexts.json"))] == got_paths
        if os.path.exists(os.path.join(folder, "coding_sessions.json")):
            assert [s["session_id"] for s in read_list(os.path.join(folder, "coding_sessions.json"))] == got_sessions
        # Each list holds its content from before or after the change in flight.
        new_paths, new_sessions = _after(paths, sessions, inflight) if inflight else (paths, sessions)
        assert got_paths in (paths, new_paths), f"file contexts after a kill during {inflight}"
        assert got_sessions in (sessions, new_sessions), f"sessions after a kill during {inflight}"
        paths, sessions = got_paths, got_sessions
    capfd.readouterr()
    assert len(paths) > 20 and sessions
