"""Hostile input to the code family and the folder views: damaged vector,
file-context, session and chunk-cache files; chunks that hold lone
surrogates, NUL, 10 MB of text or a million lines; every path form the
folder views parse. Each case ends in a clean error or the documented answer,
never in a crash, a hang or a file outside the roots, and a file that could
not be handled is never overwritten.

The cases run in child processes with a time limit, so that a crash or a
runaway loop fails the case instead of the test run. (The outline tree's walk
of deep and cyclic host maps has its own child-process test.)"""
import hashlib
import importlib.util
import json
import os
import select
import subprocess
import sys
import tempfile
import time

import pytest

from reliability_support import TinyClient, outcome, snapshot

AGENT = "hostile"
DEEP = 200_000
CASE_SECONDS = 20


def family(root):
    from norvane_mcp.orlith.folderview import LocalFolderview
    from norvane_mcp.orlith.recallbook import LocalRecallbook
    from norvane_mcp.orlith_coding.chunkforge import Chunkforge
    from norvane_mcp.orlith_coding.chunkvault import Chunkvault
    from norvane_mcp.orlith_coding.coding_store import CodingContextStore
    from norvane_mcp.orlith_coding.sourceshelf import Sourceshelf
    vault = Chunkvault(os.path.join(root, "code"), embedding_client=TinyClient())
    store = CodingContextStore(os.path.join(root, "code"))
    memory = LocalRecallbook(os.path.join(root, "memory"), enable_vectors=False)
    return {"vault": vault, "store": store, "forge": Chunkforge(store, vault), "shelf": Sourceshelf(store),
            "memview": LocalFolderview(memory), "memory": memory}


# ---------------------------------------------------------------- damaged files

DAMAGED = {
    "deep arrays": b"[" * DEEP + b"]" * DEEP,
    "deep maps": b'{"a": ' * DEEP + b"1" + b"}" * DEEP,
    "integer of 5000 digits": b"[1" + b"0" * 5000 + b"]",
    "invalid UTF-8": b'[{"file_path": "caf\xe9"}]',
    "byte-order mark": b"\xef\xbb\xbf[]",
    "truncated": b'[{"file_path": "a.py", "chunks": [',
    "empty file": b"",
    "NUL bytes": b"\0" * 64,
    "a text": b'"[]"',
    "null": b"null",
}
# Files that parse but hold the wrong kinds in places.
WRONG_KINDS = {
    "records that are not maps": b'[1, "x", null, [], {"id": "abcdef12", "file_path": "a.py"}]',
    "fields of the wrong kinds": (b'[{"id": 5, "file_path": 7, "file_name": null, "language": [], '
                                  b'"chunks": "none", "keywords": {}, "content": 1, "size_bytes": "9"}]'),
    "chunks that are not maps": b'[{"id": "abcdef12", "file_path": "a.py", "chunks": [1, null, "x", [[]]]}]',
    "lone surrogate escapes": b'[{"id": "\\ud800x", "file_path": "\\udfff.py", "content": "\\ud800"}]',
    "huge numbers": b'[{"id": "abcdef12", "file_path": "a.py", "size_bytes": 1e999, "line_count": -1e999, '
                    b'"token_estimate": 123456789012345678901234567890, "access_count": NaN}]',
}
VECTOR_FILES = {
    **{name: data.replace(b"[", b"{\"k\": [", 1) if name == "deep arrays" else data
       for name, data in DAMAGED.items()},
    "mixed lengths": b'{"a": [1.0], "b": [1.0, 2.0], "c": []}',
    "a text value": b'{"a": "1.0"}',
    "a map value": b'{"a": {"b": 1.0}}',
    "a nested vector": b'{"a": [[1.0]]}',
    "huge numbers": b'{"a": [1e999, -1e999, 123456789012345678901234567890]}',
}


def lists_of(folder):
    """The agent's two record lists (the vectors an ingestion stored before
    its error stay, as they should)."""
    return {n: b for n, b in snapshot(folder).items() if n in ("file_contexts.json", "coding_sessions.json")}


def case_damaged_lists(root, name, data, kind):
    """A damaged list file: the operations that read it raise or answer, and
    the ones that would rewrite it raise and leave it as it was."""
    f = family(root)
    store, shelf, forge = f["store"], f["shelf"], f["forge"]
    agent = f"{AGENT}-{kind}"
    folder = os.path.join(root, "code", "agents", agent)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"{kind}.json")
    with open(path, "wb") as fh:
        fh.write(data)
    got, changed = {}, []
    for op, call in [
        ("load", lambda: store._load_agent_data(agent, kind)),
        ("stats", lambda: store.get_stats(agent)),
        ("savings", lambda: store.get_token_savings_report(agent)),
        ("list files", lambda: shelf.list_dir(agent, "files")),
        ("list sessions", lambda: shelf.list_dir(agent, "sessions")),
        ("read", lambda: shelf.read_file(agent, "files/python/abcdef12_a.py")),
        ("read session", lambda: shelf.read_file(agent, "sessions/x.json")),
        ("stats file", lambda: shelf.read_file(agent, "stats/overview.json")),
        ("code stats", lambda: shelf.get_stats(agent)),
        ("snapshot", lambda: shelf.commit_snapshot(agent, "m")),
        ("write", lambda: shelf.write_file(agent, "files/python/b.py", "b", {"session_id": "s"})),
        ("delete", lambda: shelf.delete_file(agent, "files/python/abcdef12_a.py")),
        ("ingest", lambda: forge.process_file_chunks(agent, "c.py", [{"content": "def c(): pass"}],
                                                     "python", "s")),
        ("session", lambda: store.add_coding_session(agent, "s9")),
    ]:
        before = lists_of(folder)
        got[op] = outcome(call)
        if got[op] is not None and lists_of(folder) != before:
            changed.append(op)
    got["changed by a failed operation"] = changed
    return got


def case_damaged_vectors(root, name, data):
    import logging
    f = family(root)
    vault, forge = f["vault"], f["forge"]
    agent = f"{AGENT}-vectors"
    path = str(vault._get_vectors_path(agent))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(data)
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    logging.getLogger("norvane_mcp.orlith_coding.chunkvault").addHandler(handler)
    try:
        got = {"load": outcome(lambda: vault._load_vectors(agent)),
               "stats": outcome(lambda: vault.get_stats(agent)),
               "ingest": outcome(lambda: forge.process_file_chunks(agent, "a.py", [{"content": "x = 1"}])),
               "add": outcome(lambda: vault.add_vector_raw(agent, "new", [1.0]))}
    finally:
        logging.getLogger("norvane_mcp.orlith_coding.chunkvault").removeHandler(handler)
    got["messages"] = [r.getMessage()[:60] for r in records]
    folder = os.path.dirname(path)
    # What the file held is never lost: it is either still the vector file
    # or kept beside it.
    contents = [open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder)
                if n.startswith("vectors.json")]
    got["kept"] = data in contents
    stored = json.loads(open(path, "rb").read())
    got["stored"] = sorted(stored)
    try:
        old = json.loads(data)
    except (ValueError, RecursionError):
        old = None
    if isinstance(old, dict):
        # A file that loaded is written back with all it held.
        got["kept"] = all(json.dumps(stored[k]) == json.dumps(v) for k, v in old.items())
    return got


def case_damaged_cache_entry(root, name, data):
    """A chunk-cache entry that is damaged, or whose vector is not a list."""
    f = family(root)
    store, forge, vault = f["store"], f["forge"], f["vault"]
    content = "def cached(): pass"
    hid = hashlib.sha256(content.encode()).hexdigest()
    folder = os.path.join(root, "code", "chunk_cache")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, hashlib.sha256(hid.encode()).hexdigest() + ".json"), "wb") as fh:
        fh.write(data.replace(b"HID", hid.encode()))
    got = {"get": outcome(lambda: store.get_cached_chunk(hid)),
           "ingest": outcome(lambda: forge.process_file_chunks(AGENT, "a.py", [{"content": content}]))}
    got["vector"] = vault.get_vector(AGENT, hid) is not None
    return got


def case_cache_log_in_the_way(root, name, kind):
    """Something other than a file where the chunk cache's log goes: every
    use of the cache fails at once with a clean error, nothing waits."""
    f = family(root)
    store, forge = f["store"], f["forge"]
    folder = os.path.join(root, "code", "chunk_cache")
    os.makedirs(folder, exist_ok=True)
    log = os.path.join(folder, "chunks.log")
    if kind == "pipe":
        os.mkfifo(log)
    else:
        os.mkdir(log)
    return {"get": outcome(lambda: store.get_cached_chunk("h")),
            "cache": outcome(lambda: store.cache_chunk({"hash_id": "h"})),
            "ingest": outcome(lambda: forge.process_file_chunks(AGENT, "a.py", [{"content": "x = 1"}]))}


CACHE_ENTRIES = {
    "not JSON": b'{"hash_id": "HID", "vector": [1.0',
    "another hash": b'{"hash_id": "0000", "vector": [1.0]}',
    "a list": b'[{"hash_id": "HID"}]',
    "vector is text": b'{"hash_id": "HID", "vector": "0.5"}',
    "vector is a map": b'{"hash_id": "HID", "vector": {"a": 1}}',
    "vector is a number": b'{"hash_id": "HID", "vector": 5}',
    "vector of texts": b'{"hash_id": "HID", "vector": ["a", "b"]}',
    "deep vector": b'{"hash_id": "HID", "vector": ' + b"[" * DEEP + b"]" * DEEP + b"}",
}


# ---------------------------------------------------------------- hostile chunks

CHUNKS = {
    "lone surrogates": [{"name": "f\ud800", "content": "def f(): return '\ud800\udfff'", "summary": "\udc80"}],
    "lone surrogate in a given hash": [{"hash_id": "h\ud800", "content": "x"}],
    "NUL": [{"name": "a\0b", "content": "x = '\0'\0\0", "summary": "\0", "keywords": ["\0k"]}],
    "10 MB of text": [{"name": "big", "content": "word " * 2_000_000, "summary": "Big " * 1000}],
    "a million lines": [{"name": "lines", "content": "x = 1\n" * 1_000_000}],
    "a million whitespace kinds": [{"content": "\u2028\u3000\x1c\x85" * 250_000 + "tail"}],
    "regex-hostile": [{"name": "A" * 50_000 + "a", "content": ("@a" + ".b" * 20_000 + "(" + "\\" * 5000) * 5
                       + ".query(" + " " * 100_000 + "'t'" + "methods=[" * 20_000,
                       "summary": "OAuth" * 50_000}],
    "many chunks": [{"name": f"f{i}", "content": f"def f{i}(): pass"} for i in range(500)],
}


def case_chunks(root, name):
    f = family(root)
    forge, store, vault = f["forge"], f["store"], f["vault"]
    chunks = CHUNKS[name]
    got = {"ingest": outcome(lambda: forge.process_file_chunks(AGENT, f"{name}.py", chunks, "python", "s"))}
    if got["ingest"] is None:
        ctx = [c for c in store._load_agent_data(AGENT, "file_contexts") if c["file_path"] == f"{name}.py"]
        got["stored chunks"] = len(ctx[0]["chunks"]) if ctx else None
        got["vectors"] = len(vault._load_vectors(AGENT))
        # Another process reads what was stored.
        got["fresh"] = len(family(root)["store"]._load_agent_data(AGENT, "file_contexts"))
        got["listed"] = outcome(lambda: f["shelf"].list_dir(AGENT, "files/python"))
    return got


# ---------------------------------------------------------------- paths

def path_forms():
    long_name = "n" * 300
    forms = ["", "/", "//", "///", "..", "../..", "files/..", "files/../..", "files/python/..",
             "files/python/../../../../etc/passwd", "files//", "files//x", "files/python//",
             "files/python/_x", "files/python/abc_", "context/../../x", "context/episodic/..",
             "documents/../../../x.md", "documents/knowledge/../../y.md", "documents//z.md",
             "context//", "logs/../..", "checkpoints/x/..", "sessions/..", "sessions/.json",
             "snapshots/..", "snapshots/../../x_y.json", "stats/../overview",
             "files/python/\0", "files/\0/x_a.py", "context/episodic/\0", "documents/\0/\0.md",
             "files/python/" + long_name, "documents/knowledge/" + long_name + ".md",
             "files/" + long_name + "/abc_" + long_name, "/".join(["files"] + [".."] * 10_000),
             "/".join(["documents"] + [""] * 10_000), "/".join(["x"] * 10_000),
             "/" * 10_000, "files" + "/a" * 10_000, "\ud800/\udfff", "FILES/PYTHON/..",
             "Context/Episodic", "DOCUMENTS/Knowledge/\u00e9.md", "files/python/\u202e.py"]
    return forms


def case_paths(root, name):
    f = family(root)
    shelf, memview, forge = f["shelf"], f["memview"], f["forge"]
    forge.process_file_chunks(AGENT, "src/a.py", [{"content": "def a(): pass"}], "python", "s1")
    memview.write_file(AGENT, "context/episodic", "a memory")
    counts = {}
    start = time.monotonic()
    for path in path_forms():
        for view in (shelf, memview):
            for op in ("list_dir", "read_file", "delete_file"):
                r = outcome(lambda: getattr(view, op)(AGENT, path)) or "ok"
                counts[r] = counts.get(r, 0) + 1
            r = outcome(lambda: view.write_file(AGENT, path, "content of " + path[:20])) or "ok"
            counts[r] = counts.get(r, 0) + 1
    counts["seconds"] = round(time.monotonic() - start)
    return counts


# ---------------------------------------------------------------- questions

QUESTIONS = {
    "100,000 words": " ".join(f"word{i % 977} handler users" for i in range(33_334)),
    "one word of a megabyte": "a" * 1_000_000,
    "regex-hostile": ("line " * 20_000 + "\\" * 5000 + "(" * 5000 + "which" + " " * 50_000 + "use" * 20_000
                      + "1" * 5000 + " lines:" + "9" * 5000 + "@" * 10_000 + "a_" * 20_000 + "aB" * 20_000),
    "paths and file names": " ".join(["src/a.py", "/api/users/<id>", "..\\..\\x.py", "\0.py"] * 5000),
    "lone surrogates and NUL": "which \ud800 handler \0 uses \udfff users.py line 12",
    "empty": "",
    "only punctuation": "?!.,;:" * 10_000,
}


def case_question(root, name):
    from norvane_mcp.orlith_coding.chunkseek import Chunkseek
    f = family(root)
    f["forge"].process_file_chunks(AGENT, "users.py", [
        {"name": f"handler_{k}", "type": "function", "summary": "Reads the users table",
         "content": f"def handler_{k}(req): return db.query('users')"} for k in range(20)], "python", "s")
    seek = Chunkseek(f["store"], f["vault"])
    result = seek.search(AGENT, QUESTIONS[name], top_k=5)
    return {"keys": list(result), "count": result["count"], "results": len(result["results"])}


# ---------------------------------------------------------------- the child

CASES = {}
for _n, _d in DAMAGED.items():
    CASES[f"file contexts: {_n}"] = (case_damaged_lists, (_n, _d, "file_contexts"))
    CASES[f"sessions: {_n}"] = (case_damaged_lists, (_n, _d, "coding_sessions"))
for _n, _d in WRONG_KINDS.items():
    CASES[f"file contexts: {_n}"] = (case_damaged_lists, (_n, _d, "file_contexts"))
for _n, _d in VECTOR_FILES.items():
    CASES[f"vectors: {_n}"] = (case_damaged_vectors, (_n, _d))
for _n, _d in CACHE_ENTRIES.items():
    CASES[f"cache: {_n}"] = (case_damaged_cache_entry, (_n, _d))
for _n in ("pipe", "folder"):
    CASES[f"chunk cache log: a {_n}"] = (case_cache_log_in_the_way, (_n, _n))
for _n in CHUNKS:
    CASES[f"chunks: {_n}"] = (case_chunks, (_n,))
CASES["paths"] = (case_paths, ("paths",))
if importlib.util.find_spec("norvane_mcp.orlith_coding.chunkseek") is not None:
    for _n in QUESTIONS:
        CASES[f"question: {_n}"] = (case_question, (_n,))


def _child_main(base, names):
    for i, name in enumerate(names):
        fn, args = CASES[name]
        root = os.path.join(base, str(i))
        print(json.dumps({"start": name}), flush=True)
        t = time.monotonic()
        result = fn(root, *args)
        print(json.dumps({"name": name, "result": result, "seconds": time.monotonic() - t}), flush=True)


def run_cases(tmp_path, names):
    code = ("import sys, json; import test_reliability_code_hostile as t; "
            "t._child_main(sys.argv[1], json.loads(sys.argv[2]))")
    errfile = tempfile.TemporaryFile(mode="w+")
    proc = subprocess.Popen(
        [sys.executable, "-c", code, str(tmp_path), json.dumps(names)], cwd=os.path.dirname(__file__),
        stdout=subprocess.PIPE, stderr=errfile, text=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    # Each case has its own time: a case that runs past it is killed there.
    results, started, hung = {}, None, False
    limit = time.monotonic() + CASE_SECONDS * 2
    while True:
        ready, _, _ = select.select([proc.stdout], [], [], max(0.0, limit - time.monotonic()))
        if not ready:
            hung = True
            proc.kill()
            break
        line = proc.stdout.readline()
        if not line:
            break
        msg = json.loads(line)
        if "start" in msg:
            started = msg["start"]
            limit = time.monotonic() + CASE_SECONDS
        else:
            results[msg["name"]] = msg
    proc.wait()
    errfile.seek(0)
    err = errfile.read()
    assert not hung, f"case {started!r} ran past {CASE_SECONDS} s"
    assert proc.returncode == 0, (f"the child died (code {proc.returncode}) in case {started!r}:\n"
                                  + err[-3000:])
    # Nothing was made outside the roots.
    assert sorted(os.listdir(tmp_path)) == [str(i) for i in sorted(range(len(names)), key=str)]
    for i in range(len(names)):
        assert set(os.listdir(tmp_path / str(i))) <= {"code", "memory"}
    slow = {n: round(m["seconds"], 1) for n, m in results.items() if m["seconds"] > CASE_SECONDS / 2}
    assert not slow, f"cases near the time limit: {slow}"
    return {n: m["result"] for n, m in results.items()}


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    return run_cases(tmp_path_factory.mktemp("hostile"), list(CASES))


LIST_READERS = ["load", "stats", "savings", "list files", "list sessions", "read", "read session",
                "stats file", "code stats"]


@pytest.mark.parametrize("name", [n for n in CASES if n.startswith(("file contexts", "sessions"))])
def test_damaged_list_files(results, name):
    got = results[name]
    data = CASES[name][1][1]
    kind = CASES[name][1][2]
    try:
        value = json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError):
        value = None
    if name.endswith("integer of 5000 digits"):
        # The store keeps such a number (and writes it back); only the
        # interpreter refuses to make it an int.
        assert got["load"] == "ValueError" and got["write"] is None and got["ingest"] is None
    elif not isinstance(value, list):
        # The list cannot be read: every reader of it raises a clean error,
        # and nothing is written over it (the writers raise before).
        readers = ["load", "stats", "stats file", "code stats"] + (
            ["savings", "list files", "read", "write", "delete", "ingest"] if kind == "file_contexts"
            else ["list sessions", "read session", "session"])
        for op in readers:
            assert got[op] in ("ValueError", "UnicodeDecodeError", "RecursionError", "TypeError"), (op, got[op])
    else:
        # A list whose records hold the wrong kinds reads; what cannot use a
        # record raises a clean error.
        assert got["load"] is None
        assert all(v in (None, "TypeError", "ValueError", "AttributeError", "KeyError")
                   for op, v in got.items() if op != "changed by a failed operation"), got


@pytest.mark.parametrize("name", [n for n in CASES if n.startswith("vectors")])
def test_damaged_vector_files(results, name):
    got = results[name]
    assert got["load"] is None and got["stats"] is None and got["add"] is None and got["ingest"] is None
    if name != "vectors: null":
        assert got["kept"], "the file's content was lost"
    assert "new" in got["stored"]


@pytest.mark.parametrize("name", [n for n in CASES if n.startswith("cache")])
def test_damaged_cache_entries(results, name):
    got = results[name]
    # An entry that is no entry for this chunk, or whose vector is not a
    # list of numbers, is passed over: the chunk is embedded instead (a
    # vector from the shared cache never enters a vector file unchecked).
    assert got == {"get": None, "ingest": None, "vector": True}, got


@pytest.mark.parametrize("name", [n for n in CASES if n.startswith("chunk cache log")])
def test_cache_log_in_the_way(results, name):
    got = results[name]
    assert got["get"] in ("OSError", "IsADirectoryError"), got
    assert got["cache"] == got["get"] and got["ingest"] == got["get"], got


@pytest.mark.parametrize("name", [n for n in CASES if n.startswith("chunks")])
def test_hostile_chunks(results, name):
    got = results[name]
    chunks = CHUNKS[name[len("chunks: "):]]
    if name == "chunks: lone surrogates":
        # The content hash needs UTF-8, which a lone surrogate has not.
        assert got["ingest"] == "UnicodeEncodeError", got
        return
    assert got["ingest"] is None, got
    assert got["stored chunks"] == len(chunks) and got["vectors"] >= 1 and got["fresh"] >= 1
    assert got["listed"] is None


def test_every_path_form_of_both_folder_views(results):
    got = results["paths"]
    assert set(got) <= {"ok", "seconds", "UnicodeEncodeError", "ValueError", "OSError"}, got


LISTS = [n for n in CASES if n.startswith(("file contexts", "sessions"))]


@pytest.mark.parametrize("name", LISTS)
def test_failed_operation_changes_no_file(results, name):
    assert results[name]["changed by a failed operation"] == []


@pytest.mark.parametrize("name", list(QUESTIONS))
def test_hostile_questions(results, name):
    if f"question: {name}" not in results:
        pytest.skip("the question search is not built in this tree")
    got = results[f"question: {name}"]
    assert got["keys"] == ["status", "query", "filter", "results", "count"]
    assert got["count"] == got["results"] <= 8
