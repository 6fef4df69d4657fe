"""Code-context store: the record lists and their file form, what ingestion,
question search and the code folder view rely on, the chunk cache, and
writers in several objects, threads and processes."""
import hashlib
import json
import multiprocessing
import os
import pathlib
import threading
import uuid

import pytest

from norvane_mcp.orlith_coding.coding_store import CodingContextStore

RECORD_KEYS = ["id", "file_name", "file_path", "language", "content", "content_hash", "line_count", "size_bytes",
               "token_estimate", "access_count", "created_at", "last_accessed_at", "keywords", "chunks"]


def chunk(name, content, keywords=(), **more):
    return {"name": name, "type": "function", "content": content, "summary": f"does {name}",
            "keywords": list(keywords), "start_line": 1, "end_line": 2, **more}


@pytest.fixture
def store(tmp_path):
    return CodingContextStore(tmp_path / "store")


def contexts(store, agent="agent"):
    return store._load_agent_data(agent, "file_contexts")


def test_root_and_empty_agent(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = CodingContextStore()
    assert s.root_path == tmp_path / ".orlith_coding_store" and isinstance(s.root_path, pathlib.Path)
    assert CodingContextStore(tmp_path / "p").root_path == tmp_path / "p"
    assert s._load_agent_data("agent", "file_contexts") == []
    assert s._load_agent_data("agent", "coding_sessions") == []
    assert s._load_agent_data("agent", "other") == []
    assert os.listdir(tmp_path) == []


def test_store_file_chunks_builds_the_record(store):
    chunks = [chunk("f", "def f():\n    return 1", ["f", "ret"], hash_id="h1", note="ü😀\ud800", n=2**70),
              chunk("g", "def g(): pass", ["ret", "g"], vector=[0.5, 1.0])]
    out = store.store_file_chunks(agent_id="a/b", file_path="src/pkg/Mod.PY", chunks=chunks,
                                  language="auto", session_id="")
    assert list(out) == ["status", "context_id", "chunk_count"]
    assert out["status"] == "stored" and out["chunk_count"] == 2
    [rec] = contexts(store, "a/b")
    assert list(rec) == RECORD_KEYS
    assert rec["id"] == out["context_id"] and uuid.UUID(rec["id"]).version == 4 and "_" not in rec["id"]
    content = "def f():\n    return 1\n\ndef g(): pass"
    assert rec["file_name"] == "Mod.PY" and rec["file_path"] == "src/pkg/Mod.PY" and rec["language"] == "python"
    assert rec["content"] == content and rec["content_hash"] == hashlib.sha256(content.encode()).hexdigest()
    assert (rec["line_count"], rec["size_bytes"], rec["token_estimate"]) == (4, len(content), len(content) // 4)
    assert rec["access_count"] == 0 and rec["created_at"] == rec["last_accessed_at"]
    assert rec["keywords"] == ["f", "ret", "g"] and rec["chunks"] == chunks
    # The file is the record-list form: indent 2, ASCII.
    path = store.root_path / "agents" / "a_b" / "file_contexts.json"
    assert path.read_text() == json.dumps([rec], indent=2, ensure_ascii=True)


def test_restoring_a_path_replaces_it_in_place(store):
    first = store.store_file_chunks(agent_id="agent", file_path="a.py", chunks=[chunk("a", "x = 1")])
    store.store_file_chunks(agent_id="agent", file_path="b.py", chunks=[chunk("b", "y = 2")])
    again = store.store_file_chunks(agent_id="agent", file_path="a.py", chunks=[chunk("a2", "x = 3", ["k"])],
                                    language="cython")
    assert again["context_id"] == first["context_id"]
    recs = contexts(store)
    assert [r["file_path"] for r in recs] == ["a.py", "b.py"] and list(recs[0]) == RECORD_KEYS
    assert recs[0]["content"] == "x = 3" and recs[0]["language"] == "cython" and recs[0]["keywords"] == ["k"]


@pytest.mark.parametrize("path, language", [("x.ts", "typescript"), ("dir.v2/Makefile", "text"),
                                            ("a/b.RS", "rust"), ("c.hpp", "cpp"), (".bashrc", "text")])
def test_language_from_the_extension(store, path, language):
    store.store_file_chunks(agent_id="agent", file_path=path, chunks=[])
    assert contexts(store)[0]["language"] == language


def test_sessions_are_added_once(store):
    for path in ("a.py", "b.py"):
        store.store_file_chunks(agent_id="agent", file_path=path, chunks=[], session_id="s1")
    store.store_file_context(agent_id="agent", file_path="c.py", content="", session_id="s2")
    sessions = store._load_agent_data("agent", "coding_sessions")
    assert [s["session_id"] for s in sessions] == ["s1", "s2"]
    assert all(list(s)[:2] == ["session_id", "started_at"] for s in sessions)
    made = store.add_coding_session("agent", tool="editor", files=2)
    assert list(made) == ["session_id", "started_at", "tool", "files"] and uuid.UUID(made["session_id"])
    assert store.add_coding_session("agent", session_id="s1", started_at="x", note="n") == {
        "session_id": "s1", "started_at": sessions[0]["started_at"], "note": "n"}
    assert len(store._load_agent_data("agent", "coding_sessions")) == 3


def test_folder_view_calls(store):
    """store_file_context, delete_context, get_stats and the token report as
    the code folder view calls them."""
    out = store.store_file_context(agent_id="agent", file_path="virtual/go/x.go", content="package x\n",
                                   language="go", session_id="", keywords=["k"], content_summary="sum")
    assert list(out) == ["context_id"]
    [rec] = contexts(store)
    assert rec["id"] == out["context_id"] and rec["language"] == "go" and rec["keywords"] == ["k"]
    assert rec["content_summary"] == "sum" and rec["chunks"] == [] and rec["line_count"] == 1
    got = store.get_file_context("agent", "virtual/go/x.go")
    assert got["access_count"] == 1 and store.get_file_context("agent", "nope") is None
    stats, report = store.get_stats("agent"), store.get_token_savings_report("agent")
    json.dumps(stats), json.dumps(report)
    assert stats["total_files"] == 1 and stats["languages"]["go"]["files"] == 1
    assert report["tokens_cached"] == rec["token_estimate"] and report["total_accesses"] == 1
    assert store.delete_context(agent_id="agent", context_id="nope") == {"deleted_count": 0}
    assert store.delete_context(agent_id="agent", context_id=rec["id"]) == {"deleted_count": 1}
    assert contexts(store) == []


def test_loaded_lists_are_the_callers(store):
    store.store_file_chunks(agent_id="agent", file_path="a.py", chunks=[chunk("a", "x")])
    first = contexts(store)
    first[0]["chunks"].clear()
    first.append({})
    assert len(contexts(store)) == 1 and contexts(store)[0]["chunks"] != []


def test_changes_by_other_writers_are_seen(store, tmp_path):
    store.store_file_chunks(agent_id="agent", file_path="a.py", chunks=[])
    other = CodingContextStore(store.root_path)
    other.store_file_chunks(agent_id="agent", file_path="b.py", chunks=[])
    assert [r["file_path"] for r in contexts(store)] == ["a.py", "b.py"]
    path = store.root_path / "agents" / "agent" / "file_contexts.json"
    with open(path, "w") as f:  # by hand, in place
        json.dump([{"file_path": "hand.py", "chunks": [1]}], f)
    assert contexts(store) == [{"file_path": "hand.py", "chunks": [1]}]


@pytest.mark.parametrize("text", ["[{", "{}", ""])
def test_damaged_list_raises_and_is_kept(store, text):
    path = store.root_path / "agents" / "agent" / "file_contexts.json"
    path.parent.mkdir(parents=True)
    path.write_text(text)
    with pytest.raises(ValueError, match="damaged list file .*file_contexts.json"):
        contexts(store)
    with pytest.raises(ValueError):
        store.store_file_chunks(agent_id="agent", file_path="a.py", chunks=[])
    assert path.read_text() == text


def test_file_path_is_data(store):
    store.store_file_chunks(agent_id="agent", file_path="../../../etc/evil.py", chunks=[])
    assert contexts(store)[0]["file_name"] == "evil.py"
    assert sorted(p.name for p in store.root_path.rglob("*")) == [".lock", "agent", "agents", "file_contexts.json"]


def test_chunk_cache_across_agents(store):
    c = chunk("f", "x", hash_id="../../escape")
    assert store.get_cached_chunk("../../escape") is None
    store.cache_chunk(c)
    assert store.get_cached_chunk("../../escape") == c
    # One log under the cache's folder; no id names a path.
    assert sorted(p.name for p in store.root_path.rglob("*") if p.is_file()) == [".lock", "chunks.log"]
    # A seeded vector stays when the chunk is cached again without one.
    store.cache_chunk({**c, "vector": [0.5]})
    store.cache_chunk(c)
    assert store.get_cached_chunk("../../escape")["vector"] == [0.5]
    # Caching the same chunk again writes nothing.
    log = store.root_path / "chunk_cache" / "chunks.log"
    size = log.stat().st_size
    store.cache_chunk({**c, "vector": [0.5]})
    assert log.stat().st_size == size
    with pytest.raises(ValueError):
        store.cache_chunk({"name": "no id"})


def _cache_lines(store):
    """The log's header and its entry lines (checksum, id text, chunk text)."""
    data = (store.root_path / "chunk_cache" / "chunks.log").read_bytes()
    head, *lines = data.split(b"\n")
    return head, [ln.split(b"\t", 2) for ln in lines if ln]


def _checksum(id_text, chunk_text):
    return hashlib.sha256(id_text + b"\t" + chunk_text).hexdigest()[:16].encode()


def test_chunk_cache_log_lines_carry_their_id_and_checksum(store):
    store.cache_chunk(chunk("a", "x", hash_id="h1"))
    store.cache_chunk(chunk("b", "y", hash_id="h\u00e9\t2"))
    head, lines = _cache_lines(store)
    assert [json.loads(i) for _, i, _ in lines] == ["h1", "h\u00e9\t2"]
    for total, id_text, chunk_text in lines:
        assert total == _checksum(id_text, chunk_text)
        assert json.loads(chunk_text)["hash_id"] == json.loads(id_text)
    # A later entry of an id replaces the earlier one, also for a new store
    # object and after the log was read.
    store.cache_chunk(chunk("a2", "x", hash_id="h1"))
    assert CodingContextStore(store.root_path).get_cached_chunk("h1")["name"] == "a2"
    assert store.get_cached_chunk("h\u00e9\t2")["name"] == "b"


def _spoil(line, how):
    total, id_text, chunk_text = line
    if how == "cut short":
        return None
    if how == "a byte changed":
        return b"\t".join([total, id_text, chunk_text.replace(b"0.5", b"0.6")])
    if how == "another id":
        other = json.dumps("other").encode()
        return b"\t".join([_checksum(other, chunk_text), other, chunk_text])
    if how == "the chunk of another id":
        spoilt = chunk_text.replace(b'"hash_id": "h1"', b'"hash_id": "h9"')
        return b"\t".join([_checksum(id_text, spoilt), id_text, spoilt])
    if how == "zeros":
        return b"\0" * len(b"\t".join(line))
    if how == "no tabs":
        return total + id_text + chunk_text


@pytest.mark.parametrize("how", ["cut short", "a byte changed", "another id", "the chunk of another id", "zeros",
                                 "no tabs"])
def test_a_spoilt_cache_entry_is_a_miss(tmp_path, how):
    """An entry that a crash cut short or whose bytes went wrong reads as a
    miss, never as another chunk or another vector; the entries around it,
    and what is cached after it, still read."""
    store = CodingContextStore(tmp_path / "store")
    store.cache_chunk(chunk("before", "b", hash_id="h0"))
    store.cache_chunk(chunk("f", "x", hash_id="h1", vector=[0.5]))
    log = store.root_path / "chunk_cache" / "chunks.log"
    data = log.read_bytes()
    head, lines = _cache_lines(store)
    last = b"\t".join(lines[-1])
    spoilt = _spoil(lines[-1], how)
    data = data[:-len(last) - 1] + (last[:len(last) // 2] if spoilt is None else spoilt + b"\n")
    log.write_bytes(data)
    fresh = CodingContextStore(store.root_path)
    for s in (fresh, store):
        assert s.get_cached_chunk("h1") is None
        assert s.get_cached_chunk("h0")["name"] == "before"
    fresh.cache_chunk(chunk("after", "z", hash_id="h2"))
    for s in (CodingContextStore(store.root_path), store):
        assert s.get_cached_chunk("h2")["name"] == "after" and s.get_cached_chunk("h1") is None


def test_chunk_cache_reads_entries_of_the_earlier_form(store):
    """Entries of one file per id (named by the id's SHA-256) still read
    while the log has none for the id; a damaged one is a miss."""
    folder = store.root_path / "chunk_cache"
    folder.mkdir(parents=True)
    def entry(hid):
        return folder / (hashlib.sha256(hid.encode()).hexdigest() + ".json")
    entry("old").write_text(json.dumps(chunk("o", "x", hash_id="old", vector=[1.0]), indent=2))
    entry("bad").write_text("{broken")
    assert store.get_cached_chunk("old")["vector"] == [1.0]
    assert store.get_cached_chunk("bad") is None
    # Cached again without a vector, it keeps the one it had, now in the log.
    store.cache_chunk(chunk("o2", "x", hash_id="old"))
    entry("old").unlink()
    assert store.get_cached_chunk("old") == chunk("o2", "x", hash_id="old", vector=[1.0])


@pytest.mark.parametrize("call, message", [
    (lambda s: s._load_agent_data(1, "file_contexts"), "_load_agent_data() argument 'agent_id' must be str, not int"),
    (lambda s: s.store_file_chunks(agent_id="a", file_path="p", chunks=(1,)),
     "store_file_chunks() argument 'chunks' must be list, not tuple"),
    (lambda s: s.store_file_context(agent_id="a", file_path="p", content=None),
     "store_file_context() argument 'content' must be str, not NoneType"),
    (lambda s: s.store_file_context(agent_id="a", file_path="p", content="", keywords="k"),
     "store_file_context() argument 'keywords' must be list or None, not str"),
    (lambda s: s.cache_chunk([]), "cache_chunk() argument 'chunk' must be dict, not list"),
    (lambda s: s.delete_context(agent_id="a", context_id=5), "delete_context() argument 'context_id' must be str, not int"),
    (lambda s: CodingContextStore(5), "CodingContextStore() argument 'root_path' must be str or os.PathLike, not int"),
])
def test_typed_arguments(store, call, message):
    with pytest.raises(TypeError) as e:
        call(store)
    assert str(e.value) == message


def _write_many(root, tag, n):
    s = CodingContextStore(root)
    for i in range(n):
        s.store_file_chunks(agent_id="agent", file_path=f"{tag}/{i}.py", chunks=[chunk("f", str(i))],
                            session_id=f"{tag}-{i % 2}")


def test_writers_in_threads_and_processes_lose_nothing(store):
    root = str(store.root_path)
    ctx = multiprocessing.get_context("fork")
    procs = [ctx.Process(target=_write_many, args=(root, f"p{k}", 15)) for k in range(2)]
    threads = [threading.Thread(target=_write_many, args=(root, f"t{k}", 15)) for k in range(2)]
    for w in procs + threads:
        w.start()
    for w in procs + threads:
        w.join()
    assert all(p.exitcode == 0 for p in procs)
    assert len(contexts(store)) == 60
    assert len({s["session_id"] for s in store._load_agent_data("agent", "coding_sessions")}) == 8


def test_quick_rewrites_of_the_same_size_are_seen(store):
    """Rewrites within one tick of the file times keep size and times; the
    content still decides."""
    path = store.root_path / "agents" / "agent" / "file_contexts.json"
    path.parent.mkdir(parents=True)
    for i in range(30):
        with open(path, "w") as f:
            f.write(f'[{{"n": {i % 10}}}]')
        assert contexts(store) == [{"n": i % 10}]


# ---- new records are appended in place ------------------------------------------------------


def list_files(store, agent="agent"):
    folder = store.root_path / "agents" / agent
    return folder / "file_contexts.json", folder / "coding_sessions.json"


def in_writers_form(path):
    data = path.read_bytes()
    assert data == json.dumps(json.loads(data), indent=2).encode(), f"{path.name} is not what a rewrite gives"
    return data


def test_new_records_are_appended_in_place_in_the_writers_form(store):
    ctx_file, ses_file = list_files(store)
    store.store_file_chunks(agent_id="agent", file_path="a.py", chunks=[chunk("a", "x = 'é'")], session_id="s1")
    before, ino = in_writers_form(ctx_file), ctx_file.stat().st_ino
    ses_before, ses_ino = in_writers_form(ses_file), ses_file.stat().st_ino
    store.store_file_context(agent_id="agent", file_path="b.py", content="y = 2", session_id="s2")
    # Only the new record's bytes were added: the file is the same one, and
    # what it held stays up to its closing bracket.
    after = in_writers_form(ctx_file)
    assert ctx_file.stat().st_ino == ino and after.startswith(before[:-2] + b",\n")
    assert ses_file.stat().st_ino == ses_ino and in_writers_form(ses_file).startswith(ses_before[:-2] + b",\n")
    # A change in the middle rewrites the list; both stay in the writer's form.
    store.store_file_context(agent_id="agent", file_path="a.py", content="changed")
    assert ctx_file.stat().st_ino != ino and [r["content"] for r in contexts(store)] == ["changed", "y = 2"]
    rnd = __import__("random").Random(3)
    for i in range(60):
        r = rnd.random()
        paths = [c["file_path"] for c in contexts(store)]
        if r < 0.5:
            store.store_file_chunks(agent_id="agent", file_path=f"n{i}.py", chunks=[chunk("n", f"v = {i}")],
                                    session_id=f"s{i % 7}")
        elif r < 0.7:
            store.store_file_context(agent_id="agent", file_path=rnd.choice(paths), content=f"c{i}")
        elif r < 0.8:
            store.delete_context(agent_id="agent", context_id=rnd.choice(contexts(store))["id"])
        elif r < 0.9:
            store.get_file_context("agent", rnd.choice(paths))
        else:
            store.add_coding_session("agent", f"s{i % 9}", note=i)
        assert json.loads(in_writers_form(ctx_file)) == contexts(store)
        assert json.loads(in_writers_form(ses_file)) == store._load_agent_data("agent", "coding_sessions")
    # A list written by hand in another layout is rewritten whole, in the writer's form.
    ctx_file.write_text(json.dumps(contexts(store)))
    store.store_file_context(agent_id="agent", file_path="last.py", content="z")
    assert json.loads(in_writers_form(ctx_file))[-1]["file_path"] == "last.py"


def _rchar():
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))


def _append_elsewhere(root, path, content):
    CodingContextStore(root).store_file_context(agent_id="agent", file_path=path, content=content)


def test_kept_list_takes_in_appends_of_other_processes(store):
    root = str(store.root_path)
    for i in range(40):
        store.store_file_context(agent_id="agent", file_path=f"big{i}.py", content="x = 1\n" * 10_000)
    assert len(contexts(store)) == 40
    ctx = multiprocessing.get_context("fork")
    p = ctx.Process(target=_append_elsewhere, args=(root, "new.py", "y = 2"))
    p.start()
    p.join()
    start = _rchar()
    got = contexts(store)
    assert _rchar() - start < 64 * 1024, "the whole list was read again"
    assert [r["file_path"] for r in got][-2:] == ["big39.py", "new.py"] and got[-1]["content"] == "y = 2"
    # A list another writer replaced is read again.
    p = ctx.Process(target=_append_elsewhere, args=(root, "big0.py", "rewritten"))
    p.start()
    p.join()
    assert contexts(store)[0]["content"] == "rewritten" and len(contexts(store)) == 41


def test_readers_wait_while_a_writer_holds_the_agent(store):
    import fcntl
    import time

    store.store_file_context(agent_id="agent", file_path="a.py", content="x")
    lock = store.root_path / "agents" / "agent" / ".lock"
    read = threading.Event()
    with open(lock, "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        t = threading.Thread(target=lambda: (contexts(store), read.set()))
        t.start()
        time.sleep(0.2)
        assert not read.is_set()
        fcntl.flock(held, fcntl.LOCK_UN)
    t.join(10)
    assert read.is_set()
