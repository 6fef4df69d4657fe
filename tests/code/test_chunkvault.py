"""Chunk vector index: the vectors file byte for byte, the held maps, the
log lines, typed arguments, and the mended faults (failed saves undone,
unreadable files moved aside, whole operations under the lock, agent ids
that share a file sharing one map)."""
import json
import logging
import os
import pathlib
import threading

import pytest

from norvane_mcp.orlith_coding import chunkvault as cv_mod
from norvane_mcp.orlith_coding.chunkvault import Chunkvault

LOGGER = "norvane_mcp.orlith_coding.chunkvault"


class Client:
    def __init__(self, vec=(0.25, -1.0), fail=False):
        self.vec, self.fail, self.calls = list(vec), fail, []

    def embed(self, text):
        self.calls.append(text)
        if self.fail:
            raise RuntimeError("embedding service down")
        return list(self.vec)


@pytest.fixture
def vault(tmp_path):
    return Chunkvault(str(tmp_path / "root"), Client())


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    return lambda: [r.getMessage() for r in caplog.records if r.name == LOGGER]


def vfile(vault, agent="agent"):
    return vault._get_vectors_path(agent)


# ---- construction and paths ----------------------------------------------------


def test_constructor_defaults_and_client_lookup(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    seen = []
    monkeypatch.setattr(cv_mod, "get_embedding_client", lambda **kw: seen.append(kw) or "client")
    v = Chunkvault()
    assert v.root_path == tmp_path / ".orlith_coding" and isinstance(v.root_path, pathlib.Path)
    assert seen == [{"cache_path": str(tmp_path / ".orlith_coding" / ".embedding_cache")}]
    assert v.embedding_client == "client" and v._vector_cache == {}
    assert type(v._lock) is type(threading.RLock())
    assert os.listdir(tmp_path) == []
    given = Client()
    assert Chunkvault("r", given).embedding_client is given and len(seen) == 1
    assert Chunkvault("./x/../y", False).root_path == tmp_path / "x" / ".." / "y"
    assert len(seen) == 2  # false client: looked up


@pytest.mark.parametrize("agent, folder", [("a/b.c d", "a_b_c_d"), ("Agent-ü_7", "Agent-ü_7"), ("", None)])
def test_agent_folder_names(vault, agent, folder):
    agents = vault.root_path / "agents"
    expect = agents / folder if folder else agents
    assert vault._get_agent_path(agent) == expect
    assert vault._get_vectors_path(agent) == expect / "vectors.json"
    vault.add_vector_raw(agent, "h", [1.0])
    assert json.loads((expect / "vectors.json").read_text()) == {"h": [1.0]}


# ---- the file form and the held map ---------------------------------------------


def test_file_is_json_dumps_of_the_map_byte_for_byte(vault):
    values = [0.0, -0.0, 1e-05, 0.0001, 1e16, 2.5e16, 1234567890123456.7, float("nan"), float("inf"),
              -float("inf"), 5e-324, 0.1]
    vault.add_vector_raw("agent", "k\"\\\n\x7fü😀\ud800", values)
    vault.add_vector_raw("agent", "plain", [])
    vault.add_vector_raw("agent", "ints", [1, 2.5, True])
    held = vault._load_vectors("agent")
    assert vfile(vault).read_bytes() == json.dumps(held).encode()
    assert vfile(vault).read_bytes().isascii()
    assert list(held) == ["k\"\\\n\x7fü😀\ud800", "plain", "ints"]
    # A new object reads the same map back (NaN compares by text).
    again = Chunkvault(str(vault.root_path), Client())._load_vectors("agent")
    assert json.dumps(again) == json.dumps(held)


def test_replacing_keeps_place_and_new_keys_go_last(vault):
    for h in ("a", "b", "c"):
        vault.add_vector_raw("agent", h, [1.0])
    vault.add_vector_raw("agent", "a", [2.0])
    vault.add_vector_raw("agent", "d", [3.0])
    assert vfile(vault).read_text() == '{"a": [2.0], "b": [1.0], "c": [1.0], "d": [3.0]}'


def test_held_map_identity_and_copies(vault):
    arg = [0.5, 0.25]
    vault.add_vector_raw("agent", "h", arg)
    held = vault._load_vectors("agent")
    assert held is vault._vector_cache["agent"] and held is vault._load_vectors("agent")
    assert held["h"] == arg and held["h"] is not arg
    assert vault.get_vector("agent", "h") is held["h"]
    batch = vault.get_vectors_batch("agent", ["x", "h", "h"])
    assert batch == {"h": [0.5, 0.25]} and batch["h"] is held["h"]
    # Once held, the file is not read again.
    vfile(vault).write_text("{}")
    assert vault.get_vector("agent", "h") == [0.5, 0.25]


def test_loaded_float_lists_stay_out_of_the_cyclic_collector(tmp_path):
    import gc
    import weakref
    path = tmp_path / "root" / "agents" / "agent" / "vectors.json"
    path.parent.mkdir(parents=True)
    path.write_text(json.dumps({"h": [0.5, 1.0], "k": [2.0]}))
    held = Chunkvault(str(tmp_path / "root"), Client())._load_vectors("agent")
    assert not any(gc.is_tracked(v) for v in held.values())
    # A container a host puts into such a list stays alive through
    # collections, cycle or not, for as long as the list holds it.
    class Box:
        pass
    box = Box()
    box.me = box
    ref = weakref.ref(box)
    held["h"].append(box)
    del box
    gc.collect()
    assert ref() is not None and held["h"][2] is ref()
    held["h"].pop()
    gc.collect()
    assert ref() is None


def test_missing_file_is_an_empty_map_neither_held_nor_created(vault):
    assert vault.get_stats("nobody") == {"agent_id": "nobody", "vector_count": 0, "dimension": 0}
    m = vault._load_vectors("nobody")
    assert m == {} and m is not vault._load_vectors("nobody")
    assert vault._vector_cache == {} and not vault.root_path.exists()
    assert vault.get_vector("nobody", "h") is None


def test_stats_use_the_first_vector(vault):
    vault.add_vector_raw("agent", "first", [])
    vault.add_vector_raw("agent", "second", [1.0, 2.0])
    assert vault.get_stats("agent") == {"agent_id": "agent", "vector_count": 2, "dimension": 0}


def test_add_vector_embeds_and_returns_the_stored_list(vault):
    out = vault.add_vector("agent", "h", "some text")
    assert out == [0.25, -1.0] and out is vault._load_vectors("agent")["h"]
    assert vault.embedding_client.calls == ["some text"]


class ArrayLike:
    def tolist(self):
        return [7.0]


@pytest.mark.parametrize("value, expect", [(ArrayLike(), [7.0]), ((1.0, 2.0), [1.0, 2.0]), ([3.0], [3.0])])
def test_to_list(value, expect):
    assert Chunkvault._to_list(value) == expect
    with pytest.raises(TypeError):
        Chunkvault._to_list(5)


def test_add_vector_with_a_failing_client(vault, logs):
    vault.add_vector_raw("agent", "a", [1.0])
    before = vfile(vault).read_bytes()
    vault.embedding_client.fail = True
    assert vault.add_vector("agent", "h1", "t") is None
    assert logs() == ["[Chunkvault] Failed to add vector for h1: embedding service down"]
    assert vfile(vault).read_bytes() == before and "h1" not in vault._load_vectors("agent")


def test_deletions(vault):
    for h in ("a", "b", "c"):
        vault.add_vector_raw("agent", h, [1.0])
    assert vault.delete_vector("agent", "zz") is False
    assert vault.delete_vector("agent", "b") is True
    mtime = vfile(vault).stat().st_mtime_ns
    assert vault.delete_vectors("agent", ["zz", "yy"]) == 0
    assert vfile(vault).stat().st_mtime_ns == mtime
    assert vault.delete_vectors("agent", ["a", "a", "zz"]) == 1
    assert vault.delete_vectors("agent", ["c"]) == 1
    assert vfile(vault).read_text() == "{}"


def test_delete_vectors_with_an_empty_list_reads_nothing(vault, logs):
    vfile(vault).parent.mkdir(parents=True)
    vfile(vault).write_text("not json")
    assert vault.delete_vectors("agent", []) == 0
    assert logs() == []


def test_clear_vectors(vault):
    vault.clear_vectors("nobody")
    vault.add_vector_raw("agent", "h", [1.0])
    vault.clear_vectors("agent")
    assert not vfile(vault).exists() and "agent" not in vault._vector_cache
    assert vault._load_vectors("agent") == {}


@pytest.mark.parametrize("text, held", [("null", True), ("[]", False), ("{oops", False), (b"\xff", False)])
def test_file_contents_on_load(vault, logs, text, held):
    vfile(vault).parent.mkdir(parents=True)
    (vfile(vault).write_bytes if isinstance(text, bytes) else vfile(vault).write_text)(text)
    assert vault._load_vectors("agent") == {}
    assert vault._load_vectors("agent") == {}
    assert ("agent" in vault._vector_cache) is held
    lines = logs()
    if held:
        assert lines == []
    else:
        assert len(lines) == 2 and all(x.startswith("[Chunkvault] Failed to load vectors: ") for x in lines)


@pytest.mark.parametrize("call, message", [
    (lambda v: v.add_vector_raw(1, "h", []), "add_vector_raw() argument 'agent_id' must be str, not int"),
    (lambda v: v.add_vector_raw("a", "h", (1.0,)), "add_vector_raw() argument 'vector' must be list, not tuple"),
    (lambda v: v.add_vector("a", None, "t"), "add_vector() argument 'hash_id' must be str, not NoneType"),
    (lambda v: v.get_vectors_batch("a", "h"), "get_vectors_batch() argument 'hash_ids' must be list, not str"),
    (lambda v: v.delete_vectors("a", {"h"}), "delete_vectors() argument 'hash_ids' must be list, not set"),
    (lambda v: v._save_vectors("a", []), "_save_vectors() argument 'vectors' must be dict, not list"),
    (lambda v: v.get_stats(b"a"), "get_stats() argument 'agent_id' must be str, not bytes"),
    (lambda v: Chunkvault(5), "Chunkvault() argument 'root_path' must be str or os.PathLike, not int"),
])
def test_typed_arguments(vault, call, message):
    with pytest.raises(TypeError) as e:
        call(vault)
    assert str(e.value) == message


# ---- mended faults ------------------------------------------------------------------


def test_failed_save_is_undone_and_reported(vault, logs):
    vault.add_vector_raw("agent", "a", [1.0])
    vault.add_vector_raw("agent", "b", [2.0])
    held = vault._load_vectors("agent")
    path = vfile(vault)
    path.unlink()
    path.mkdir()  # the write cannot replace a folder
    assert vault.delete_vector("agent", "a") is False
    assert vault.delete_vectors("agent", ["b", "a"]) == 0
    assert vault.add_vector("agent", "c", "text") is None
    vault.add_vector_raw("agent", "a", [9.0])
    assert held == {"a": [1.0], "b": [2.0]} and list(held) == ["a", "b"]
    assert vault._load_vectors("agent") is held
    lines = logs()
    assert len(lines) == 4 and all(x.startswith("[Chunkvault] Failed to save vectors: [Errno 21]") for x in lines)


def test_unserialisable_vector_is_not_kept(vault, logs):
    vault.add_vector_raw("agent", "a", [1.0])
    vault.add_vector_raw("agent", "bad", [object()])
    assert vault._load_vectors("agent") == {"a": [1.0]}
    assert logs() == ["[Chunkvault] Failed to save vectors: Object of type object is not JSON serializable"]


def test_unreadable_file_is_moved_aside_before_a_write(vault, logs):
    path = vfile(vault)
    path.parent.mkdir(parents=True)
    path.write_text('{"old": [1.0], broken')
    vault.add_vector_raw("agent", "new", [2.0])
    aside = path.with_name("vectors.json.unreadable")
    assert aside.read_text() == '{"old": [1.0], broken'
    assert path.read_text() == '{"new": [2.0]}'
    lines = logs()
    assert lines[0].startswith("[Chunkvault] Failed to load vectors: ")
    assert lines[1] == f"[Chunkvault] Moved unreadable vectors file aside to {aside}"
    # A second unreadable file does not replace the first one kept aside.
    vault.clear_vectors("agent")
    path.write_text("[]")
    vault.add_vector_raw("agent", "x", [3.0])
    assert aside.read_text() == '{"old": [1.0], broken'
    assert path.with_name("vectors.json.unreadable-1").read_text() == "[]"


def test_writes_leave_no_temporary_files(vault):
    for i in range(5):
        vault.add_vector_raw("agent", f"h{i}", [float(i)])
    assert sorted(os.listdir(vfile(vault).parent)) == ["vectors.json"]


def test_threads_lose_no_vector(vault):
    # A file big enough that its first reading overlaps the writers.
    vault._save_vectors("agent", {f"old{i}": [0.5] * 32 for i in range(1000)})
    fresh = Chunkvault(str(vault.root_path), Client())
    start = threading.Barrier(9)

    def write(t):
        start.wait()
        for i in range(10):
            fresh.add_vector_raw("agent", f"{t}-{i}", [float(i)])

    def read(t):
        start.wait()
        for _ in range(25):
            fresh.get_vector("agent", "old0")

    threads = [threading.Thread(target=write, args=(t,)) for t in range(6)]
    threads += [threading.Thread(target=read, args=(t,)) for t in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(json.loads(vfile(vault).read_text())) == 1060
    assert len(fresh._load_vectors("agent")) == 1060


def test_ids_sharing_a_file_share_one_map(vault):
    vault.add_vector_raw("a/b", "one", [1.0])
    vault.add_vector_raw("a_b", "two", [2.0])
    assert json.loads(vfile(vault, "a/b").read_text()) == {"one": [1.0], "two": [2.0]}
    assert vault._vector_cache["a/b"] is vault._vector_cache["a_b"]
    assert list(vault._vector_cache) == ["a/b", "a_b"]
    vault.clear_vectors("a_b")
    assert vault._vector_cache == {}
    vault.add_vector_raw("a/b", "three", [3.0])
    assert json.loads(vfile(vault, "a_b").read_text()) == {"three": [3.0]}


def test_overridden_steps_are_called_through_python(tmp_path):
    calls = []

    class Mine(Chunkvault):
        def _load_vectors(self, agent_id):
            calls.append(("load", agent_id))
            return super()._load_vectors(agent_id)

        def _save_vectors(self, agent_id, vectors):
            calls.append(("save", agent_id, dict(vectors)))
            return super()._save_vectors(agent_id, vectors)

    mine, plain = Mine(str(tmp_path / "m"), Client()), Chunkvault(str(tmp_path / "p"), Client())
    for v in (mine, plain):
        v.add_vector_raw("agent", "h", [1.0])
        assert v.add_vector("agent", "g", "t") == [0.25, -1.0]
        assert v.delete_vectors("agent", ["h"]) == 1
    assert calls[:2] == [("load", "agent"), ("save", "agent", {"h": [1.0]})]
    assert vfile(mine).read_bytes() == vfile(plain).read_bytes()
    # A replacement on the instance is honoured too.
    plain._to_list = lambda v: [42.0]
    plain.add_vector_raw("agent", "x", [1.0])
    assert plain.get_vector("agent", "x") == [42.0]


def test_a_plain_lock_in_place_of_the_rlock(vault):
    vault._lock = threading.Lock()
    vault.add_vector_raw("agent", "h", [1.0])
    assert vault.delete_vector("agent", "h") is True and not vault._lock.locked()


def test_a_host_mapping_as_the_cache(vault):
    import collections
    vault._vector_cache = collections.UserDict()
    vault.add_vector_raw("agent", "h", [1.0])
    assert vault._vector_cache["agent"] is vault._load_vectors("agent") == {"h": [1.0]}
    assert vault.delete_vector("agent", "h") is True
    vault.clear_vectors("agent")
    assert "agent" not in vault._vector_cache


def test_large_files_read_and_written_again(vault):
    """A large map: the same bytes and values as the json module, also when a
    save reuses the texts of the vectors that did not change, for a key
    repeated far apart and for an awkward key."""
    import random
    rnd = random.Random(5)
    big = {f"k{i}": [rnd.gauss(0.0, 1.0) for _ in range(128)] for i in range(2500)}
    big['x], "y'] = [1e-05, -0.0, float("inf")]
    vault._save_vectors("agent", big)
    assert vfile(vault).read_bytes() == json.dumps(big).encode()
    big["k1"] = [2.0]
    vault._save_vectors("agent", big)  # the remembered texts of the others serve again
    text = vfile(vault).read_text()
    assert text == json.dumps(big)
    again = Chunkvault(str(vault.root_path), Client())._load_vectors("agent")
    assert json.dumps(again) == text
    vfile(vault).write_text(text[:-1] + ', "k1": [3.0]}')
    repeated = Chunkvault(str(vault.root_path), Client())._load_vectors("agent")
    assert list(repeated) == list(big) and repeated["k1"] == [3.0]
