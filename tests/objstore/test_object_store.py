"""The versioned object store: staging, commits, history, checkout, reset,
export, diff, per-agent separation, persistence and damaged files."""
import hashlib
import json
import os
import threading

import pytest

from norvane_mcp.orlith.object_store import MemoryBlob, MemoryDAG


@pytest.fixture
def root(tmp_path):
    return tmp_path / ".orlith"


@pytest.fixture
def dag(root):
    d = MemoryDAG(str(root))
    d.set_agent("agent-1")
    return d


def add_memory(dag, content, **kw):
    # The memory store's call.
    return dag.add(content=content, memory_type=kw.get("memory_type", "episodic"),
                   importance=kw.get("importance", 0.5), keywords=kw.get("keywords"),
                   persons=kw.get("persons"), metadata=kw.get("metadata", {"entry_id": content}))


def contents(state):
    return [e["content"] for e in state["entries"]]


def all_files(path):
    return sorted(os.path.relpath(os.path.join(d, f), path)
                  for d, _, fs in os.walk(path) for f in fs)


def test_construction_forms(tmp_path, monkeypatch):
    a = MemoryDAG(str(tmp_path / "a"))
    b = MemoryDAG(root_path=tmp_path / "b")
    monkeypatch.chdir(tmp_path)
    c = MemoryDAG("rel")
    assert a.root_path == str(tmp_path / "a")
    assert b.root_path == str(tmp_path / "b")
    assert c.root_path == str(tmp_path / "rel")
    for p in ("a", "b", "rel"):
        assert (tmp_path / p).is_dir()
    with pytest.raises(TypeError):
        MemoryDAG(None)
    (tmp_path / "file").write_text("x")
    with pytest.raises(FileExistsError):
        MemoryDAG(str(tmp_path / "file"))


def test_round_trip_add_commit_log_checkout(dag):
    assert not dag.index
    assert dag.commit("nothing yet") is None
    sha = add_memory(dag, "first memory", keywords=["k1"], persons=["Alice"],
                     metadata={"entry_id": "e1", "source": "chat"})
    assert len(sha) == 64
    staged = dag.index
    assert staged and staged[0]["sha"] == sha
    assert staged[0] == {"sha": sha, "content": "first memory", "memory_type": "episodic",
                         "importance": 0.5, "keywords": ["k1"], "persons": ["Alice"],
                         "tags": [], "metadata": {"entry_id": "e1", "source": "chat"}}
    c1 = dag.commit("Checkpoint: one")
    assert isinstance(c1, str) and len(c1) == 64
    assert not dag.index
    assert dag.commit("again") is None

    add_memory(dag, "second memory")
    c2 = dag.commit("two", author="agent:agent-1")
    add_memory(dag, "third memory")
    c3 = dag.commit("three")

    log = dag.log(limit=10)
    assert [e["sha"] for e in log] == [c3, c2, c1]
    assert [e["message"] for e in log] == ["three", "two", "Checkpoint: one"]
    assert set(log[0]) >= {"sha", "message", "timestamp"}
    assert log[1]["author"] == "agent:agent-1" and log[0]["author"] is None
    assert [e["parent"] for e in log] == [c2, c1, None]
    assert [e["sha"] for e in dag.log(limit=2)] == [c3, c2]
    assert dag.log(limit=0) == [] and dag.log(limit=-1) == []
    assert [e["sha"] for e in dag.log(limit=2.9)] == [c3, c2]
    assert len(dag.log(limit=None)) == 3
    assert len(dag.log()) == 3

    assert contents(dag.export_state(c3)) == ["first memory", "second memory", "third memory"]
    state = dag.checkout(c1)
    assert state["commit"] == c1 and state["message"] == "Checkpoint: one"
    assert contents(state) == ["first memory"]
    assert state["entries"][0]["persons"] == ["Alice"]
    # Checkout moves the head: history goes on from the checked-out commit.
    assert [e["sha"] for e in dag.log()] == [c1]
    add_memory(dag, "after rollback")
    c4 = dag.commit("four")
    assert [e["sha"] for e in dag.log()] == [c4, c1]
    assert contents(dag.export_state(c4)) == ["first memory", "after rollback"]
    # Newer commits stay reachable by id.
    assert contents(dag.checkout(c3)) == ["first memory", "second memory", "third memory"]


def test_none_and_empty_lists_and_same_content(dag):
    a = dag.add(content="x", memory_type="semantic", importance=1, keywords=None, persons=None,
                metadata=None)
    b = dag.add(content="x", memory_type="semantic", importance=1.0, keywords=[], persons=[],
                metadata={})
    assert a == b  # same content, same id: staged once
    assert len(dag.index) == 1
    assert dag.index[0]["importance"] == 1.0 and dag.index[0]["keywords"] == []
    c = dag.commit("one")
    # The same entry again changes nothing.
    dag.add(content="x", memory_type="semantic", importance=1.0)
    assert dag.index
    assert dag.commit("same") is None
    assert not dag.index
    assert [e["sha"] for e in dag.log()] == [c]


def test_snapshot_calls_with_reset_tags_and_prefixes(dag):
    # The code folder view's sequence: reset, one add per file, commit with an author.
    def snapshot(files):
        dag.reset()
        for path, lang in files:
            dag.add(content=json.dumps({"file_path": path}), memory_type="coding_context",
                    importance=0.7, tags=["kw"], metadata={"file_path": path, "language": lang})
        return dag.commit(message="Coding context snapshot", author="agent:agent-1")

    s1 = snapshot([("a.py", "python"), ("b.go", "go")])
    s2 = snapshot([("a.py", "python"), ("c.rs", "rust")])
    assert s1 and s2 and s1 != s2
    st = dag.export_state(s2[:8])
    assert [e["metadata"]["file_path"] for e in st["entries"]] == ["a.py", "c.rs"]
    assert st["entries"][0]["tags"] == ["kw"] and st["entries"][0]["memory_type"] == "coding_context"
    json.dumps(st, indent=2)  # a value JSON can hold

    d = dag.diff(s1[:8], s2)
    assert d["from"] == s1 and d["to"] == s2
    assert [e["metadata"]["file_path"] for e in d["added"]] == ["c.rs"]
    assert [e["metadata"]["file_path"] for e in d["removed"]] == ["b.go"]
    assert d["unchanged"] == 1
    assert dag.diff(s2, s2)["added"] == [] and dag.diff(s2, s2)["unchanged"] == 2

    # The same files again: nothing to commit. No files at all: an empty snapshot.
    assert snapshot([("a.py", "python"), ("c.rs", "rust")]) is None
    s3 = snapshot([])
    assert s3 and dag.export_state(s3)["entries"] == []
    assert snapshot([]) is None
    assert [e["sha"] for e in dag.log(limit=20)] == [s3, s2, s1]
    assert dag.export_state(s1.upper()[:10])["commit"] == s1


def test_reset_without_adds_on_new_agent_commits_nothing(dag):
    dag.reset()
    assert not dag.index
    assert dag.commit(message="Coding context snapshot", author="agent:x") is None
    assert dag.log(limit=100) == []


@pytest.mark.parametrize("bad", ["", "abc", "zzzzzzzz", "0" * 65, "g" * 64, "../../etc", "é" * 8])
def test_bad_or_unknown_commit_ids_raise_value_error(dag, bad):
    add_memory(dag, "m")
    dag.commit("c")
    for call in (dag.checkout, dag.export_state, lambda x: dag.diff(x, x)):
        with pytest.raises(ValueError):
            call(bad)


def test_unknown_full_and_prefix_ids(dag):
    blob = add_memory(dag, "m")
    c = dag.commit("c")
    missing = "0" * 64 if not c.startswith("0000") else "f" * 64
    with pytest.raises(ValueError, match="unknown commit"):
        dag.checkout(missing)
    with pytest.raises(ValueError, match="unknown commit"):
        dag.export_state(blob)  # a blob id is not a commit
    with pytest.raises(ValueError, match="unknown commit"):
        dag.export_state(blob[:8])


def test_agents_are_separate(root):
    d = MemoryDAG(str(root))
    d.set_agent("alice")
    add_memory(d, "alice's memory")
    ca = d.commit("a")
    d.set_agent("bob")
    assert not d.index
    assert d.log() == []
    with pytest.raises(ValueError):
        d.checkout(ca)
    with pytest.raises(ValueError):
        d.export_state(ca[:8])
    add_memory(d, "bob's memory")
    cb = d.commit("b")
    assert contents(d.export_state(cb)) == ["bob's memory"]
    d.set_agent("alice")
    assert [e["sha"] for e in d.log()] == [ca]
    assert d.agent_id == "alice"


def test_persistence_across_instances(root):
    d1 = MemoryDAG(str(root))
    d1.set_agent("a")
    add_memory(d1, "one")
    c1 = d1.commit("first")
    add_memory(d1, "staged but not committed")
    d2 = MemoryDAG(root_path=str(root))
    d2.set_agent("a")
    assert [e["content"] for e in d2.index] == ["staged but not committed"]
    assert [e["sha"] for e in d2.log()] == [c1]
    c2 = d2.commit("second")
    assert contents(d1.export_state(c2)) == ["one", "staged but not committed"]
    assert [e["sha"] for e in d1.log()] == [c2, c1]


def test_objects_are_named_by_the_hash_of_their_content(root, dag):
    blob = add_memory(dag, "m")
    dag.commit("c")
    objects = root / "objects"
    n = 0
    for sub in objects.iterdir():
        for f in sub.iterdir():
            assert hashlib.sha256(f.read_bytes()).hexdigest() == sub.name + f.name
            n += 1
    assert n == 2  # tree, commit; the blob stays in the pack its commit kept
    pack, start, end = packed_copy(root, blob)
    assert hashlib.sha256(pack.read_bytes()[start:end]).hexdigest() == blob
    assert not any(name.startswith(".") or "tmp" in name for name in all_files(root))


@pytest.mark.parametrize("agent", [
    "../../escape", "/abs/path", "a/b", "..", ".", "", "\x00nul", "con", "a" * 5000,
    "émoji 😀", "\ud800lone",
])
def test_hostile_agent_ids_stay_inside_the_folder(tmp_path, agent):
    root = tmp_path / "store" / ".orlith"
    d = MemoryDAG(str(root))
    d.set_agent(agent)
    add_memory(d, "m")
    c = d.commit("c")
    assert d.export_state(c)["agent_id"] == agent
    assert [e["sha"] for e in d.log()] == [c]
    d.reset()
    outside = [p for p in tmp_path.rglob("*") if root not in p.parents and p != root]
    assert outside == [tmp_path / "store"]


@pytest.mark.parametrize("call, exc", [
    (lambda d: d.set_agent(None), TypeError),
    (lambda d: d.set_agent(1), TypeError),
    (lambda d: d.add(content=None), TypeError),
    (lambda d: d.add(content="x", memory_type=None), TypeError),
    (lambda d: d.add(content="x", importance="high"), TypeError),
    (lambda d: d.add(content="x", keywords="not a list"), TypeError),
    (lambda d: d.add(content="x", persons={"a"}), TypeError),
    (lambda d: d.add(content="x", metadata=[1]), TypeError),
    (lambda d: d.add(content="x", metadata={(1, 2): "tuple key"}), TypeError),
    (lambda d: d.commit(None), TypeError),
    (lambda d: d.commit("m", author=3), TypeError),
    (lambda d: d.log(limit="5"), TypeError),
    (lambda d: d.log(limit=float("nan")), ValueError),
    (lambda d: d.checkout(None), TypeError),
    (lambda d: d.diff("abcd", None), TypeError),
])
def test_bad_arguments_change_nothing(dag, root, call, exc):
    before = all_files(root)
    with pytest.raises(exc):
        call(dag)
    assert all_files(root) == before
    assert not dag.index


def test_values_json_cannot_hold_are_kept_as_text(dag):
    import datetime
    dag.add(content="x", keywords=[datetime.date(2024, 1, 2), 3, None],
            metadata={"when": {1, 2} and "set", 1: "int key", "nested": {"a": [1.5]}})
    e = dag.index[0]
    assert e["keywords"] == ["2024-01-02", 3, None]
    assert e["metadata"] == {"when": "set", "1": "int key", "nested": {"a": [1.5]}}


def test_memory_blob(dag):
    b = MemoryBlob("text", memory_type="semantic", importance=0.25, keywords=["k"],
                   metadata={"entry_id": "e"})
    assert b.content == "text" and b.memory_type == "semantic" and b.importance == 0.25
    assert b.keywords == ["k"] and b.persons == [] and b.tags == [] and b.metadata == {"entry_id": "e"}
    sha = dag.add(content="text", memory_type="semantic", importance=0.25, keywords=["k"],
                  metadata={"entry_id": "e"})
    assert b.sha == sha
    assert b.to_dict() == dag.index[0]


# --- damaged and missing files ---------------------------------------------------

def committed(root):
    d = MemoryDAG(str(root))
    d.set_agent("a")
    blob = add_memory(d, "m")
    c = d.commit("c")
    return d, blob, c


def obj_path(root, sha):
    return root / "objects" / sha[:2] / sha[2:]


def packed_copy(root, sha):
    """The pack that keeps a committed blob, and where its bytes start and end."""
    for pack in (root / "packs").iterdir():
        data = pack.read_bytes()
        at = data.find(b"\n" + sha.encode() + b" ")
        if at >= 0:
            return pack, at + 66, data.index(b"\n", at + 66)
    raise AssertionError("no pack keeps " + sha)


def damage(root, sha, how):
    """Damages a committed object: a commit's file, a blob's pack line."""
    p = obj_path(root, sha)
    if not p.exists():
        p, start, end = packed_copy(root, sha)
        data = p.read_bytes()
        if how == "truncate":
            p.write_bytes(data[:start + 10])
        elif how == "garbage":
            p.write_bytes(data[:start] + b"\xff\xfe not json" + data[end:])
        else:
            p.unlink()
    elif how == "truncate":
        p.write_bytes(p.read_bytes()[:10])
    elif how == "garbage":
        p.write_bytes(b"\xff\xfe not json")
    else:
        p.unlink()


@pytest.mark.parametrize("how", ["truncate", "garbage", "remove"])
@pytest.mark.parametrize("which", ["blob", "commit"])
def test_damaged_or_missing_objects_raise_value_error(root, how, which):
    d, blob, c = committed(root)
    damage(root, blob if which == "blob" else c, how)
    with pytest.raises(ValueError, match="object store"):
        d.export_state(c)
    if which == "commit":
        with pytest.raises(ValueError, match="object store"):
            d.log()
        # A commit on top of a damaged head is refused, and the head stays.
        add_memory(d, "more")
        ref = next((root / "refs").iterdir()).read_bytes()
        with pytest.raises(ValueError):
            d.commit("on damage")
        assert next((root / "refs").iterdir()).read_bytes() == ref
        assert d.index
    else:
        # History does not read entries.
        assert [e["sha"] for e in d.log()] == [c]


def test_valid_json_under_the_wrong_name_is_refused(root):
    d, blob, c = committed(root)
    p = obj_path(root, c)
    obj = json.loads(p.read_text())
    obj["message"] = "tampered"
    p.write_text(json.dumps(obj))
    with pytest.raises(ValueError, match="does not match"):
        d.export_state(c)


@pytest.mark.parametrize("content", [b"", b"{", b"[]", b'{"head": "xyz"}', b"\xff"])
def test_damaged_ref_raises_value_error_and_a_damaged_index_is_set_aside(root, capfd, content):
    d, blob, c = committed(root)
    refs = list((root / "refs").iterdir())
    assert len(refs) == 1
    refs[0].write_bytes(content)
    with pytest.raises(ValueError):
        d.log()
    add_memory(d, "staged")
    idx = list((root / "index").iterdir())
    assert len(idx) == 1
    idx[0].write_bytes(content)
    capfd.readouterr()
    # The next add sets the index aside whole, reported once; what the
    # journal staged still counts.
    add_memory(d, "another")
    assert [e["content"] for e in d.index] == ["staged", "another"]
    err = capfd.readouterr().err
    assert err.count("\n") == 1 and "(1 damaged staging index)" in err
    (aside,) = (root / "set-aside").iterdir()
    assert aside.read_bytes().endswith(b"staging index " + content + b"\n")


def test_damaged_object_is_rewritten_when_added_again(root):
    d, blob, c = committed(root)
    damage(root, blob, "garbage")
    with pytest.raises(ValueError, match="damaged object"):
        d.export_state(c)
    assert add_memory(d, "m") == blob
    assert d.commit("again") is None   # in the head already; its new copy is kept
    assert contents(d.export_state(c)) == ["m"]
    other = MemoryDAG(str(root))
    other.set_agent("a")
    assert contents(other.export_state(c)) == ["m"]


def test_concurrent_adds_from_two_instances_lose_nothing(root):
    a = MemoryDAG(str(root))
    b = MemoryDAG(str(root))
    for d in (a, b):
        d.set_agent("shared")

    def work(d, tag):
        for i in range(40):
            add_memory(d, f"{tag}-{i}")

    ts = [threading.Thread(target=work, args=(a, "a")), threading.Thread(target=work, args=(b, "b"))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert len(a.index) == 80
    c = a.commit("all")
    assert len(b.export_state(c)["entries"]) == 80


def test_staging_lock_makes_reset_adds_and_commit_one_step(root):
    a, b, other = MemoryDAG(str(root)), MemoryDAG(str(root)), MemoryDAG(str(root))
    a.set_agent("shared")
    b.set_agent("shared")
    other.set_agent("another agent")
    add_memory(a, "kept")
    a.commit("first")
    entered = threading.Event()
    order = []

    def intruder():
        entered.wait()
        add_memory(b, "late")      # waits for the holder's commit
        order.append("late staged")

    t = threading.Thread(target=intruder)
    t.start()
    with a.staging_lock() as lock:
        entered.set()
        a.reset()
        add_memory(a, "only")
        add_memory(other, "another agent is not held up")
        lock.acquire()             # re-entrant on the holder's thread
        lock.release()
        c = a.commit("snapshot")
        order.append("committed")
    t.join()
    assert order == ["committed", "late staged"]
    assert contents(a.export_state(c)) == ["only"]
    assert [e["content"] for e in b.index] == ["late"]
    with pytest.raises(RuntimeError):
        a.staging_lock().release()
    assert not any(name.startswith(".") or "tmp" in name for name in all_files(root))
