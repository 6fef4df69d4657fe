"""Memory vector index: the vector file, its cache, the vector operations and
the process-wide instance."""
import json
import math
import os
import pathlib
import threading

import pytest

from norvane_mcp.orlith import embedvault as ev_mod
from norvane_mcp.orlith.embedding import RemoteEmbeddingClient, create_vector
from norvane_mcp.orlith.embedvault import LocalEmbedvault, get_embedvault, reset_embedvault


class StubClient:
    """Deterministic client: a text's vector comes from a table (or from its
    length); texts in `fail` raise."""

    dimension = 3

    def __init__(self, table=None, fail=()):
        self._cache = {"x": 1, "y": 2}
        self.table = dict(table or {})
        self.fail = set(fail)
        self.calls = []

    def embed(self, text):
        self.calls.append(text)
        if text in self.fail:
            raise RuntimeError(f"cannot embed {text}")
        return list(self.table.get(text, [float(len(text)), 1.0, 0.5]))

    def cosine_similarity(self, a, b):
        a, b = list(a), list(b)
        dot = sum(x * y for x, y in zip(a, b))
        p = math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(x * x for x in b))
        return 0.0 if p == 0.0 else dot / p


@pytest.fixture
def root(tmp_path):
    return tmp_path / "vroot"


@pytest.fixture
def vault(root):
    return LocalEmbedvault(str(root), embedding_client=StubClient())


def vfile(root, folder):
    return root / "agents" / folder / "vectors.json"


def err_lines(capsys):
    out = capsys.readouterr()
    return out.out.splitlines(), out.err.splitlines()


# ---------------------------------------------------------------- the file


def test_file_is_json_dumps_of_the_map_with_every_float_form(vault, root):
    vectors = {
        "m1": [0.1, -0.0, 1e-05, 1e16, 123456789.125, 5e-324, 1.7976931348623157e308],
        "é😀\ud800": [float("nan"), float("inf"), -float("inf")],
        "ints": [1, 2.5, True],
        "empty": [],
    }
    vault._save_vectors("agent", vectors)
    data = vfile(root, "agent").read_bytes()
    assert data == json.dumps(vectors).encode("utf-8")
    assert data.isascii() and not data.endswith(b"\n")


def test_random_floats_are_written_in_repr_form(vault, root):
    import random

    rnd = random.Random(7)
    vals = [rnd.uniform(-1, 1) * 10 ** rnd.randint(-30, 30) for _ in range(3000)]
    vals += [rnd.random() for _ in range(1000)]
    vault._save_vectors("agent", {"r": vals})
    assert vfile(root, "agent").read_text() == json.dumps({"r": vals})
    fresh = LocalEmbedvault(str(root), embedding_client=StubClient())
    assert fresh._load_vectors("agent") == {"r": vals}


def test_floats_are_read_exactly_as_json_loads_reads_them(root):
    """The file reader's short road (digits below 2**53, a power of ten up to
    22) and its general one give the bits json.loads gives, for texts in the
    writer's form and for others a hand or another writer may leave."""
    import random
    import struct

    rnd = random.Random(11)
    texts = [repr(rnd.uniform(-1, 1) * 10 ** rnd.randint(-30, 30)) for _ in range(20000)]
    texts += [repr(struct.unpack("d", struct.pack("Q", rnd.getrandbits(64)))[0]) for _ in range(20000)]
    texts = [t for t in texts if t not in ("nan", "inf", "-inf")]
    texts += ["1.50", "1E5", "2.5e+3", "0.000", "-0.0", "1e-22", "1e22", "1e23", "0.1e-22", "12345.678e-20",
              "9007199254740991.0", "9007199254740993.0", "4.9e-324", "2.2250738585072014e-308",
              "1.7976931348623157e308", "123456789012345678901234567890.5", "1.000000000000000000001"]
    body = "[" + ", ".join(texts) + "]"
    vfile(root, "agent").parent.mkdir(parents=True)
    vfile(root, "agent").write_text('{"k": ' + body + "}")
    got = LocalEmbedvault(str(root), embedding_client=StubClient())._load_vectors("agent")["k"]
    want = json.loads(body)
    assert [struct.pack("d", x) for x in got] == [struct.pack("d", x) for x in want]


def test_key_order_kept_on_replace_and_delete(vault, root):
    for eid in ("m1", "m2", "m3"):
        vault.add_vector("agent", eid, eid * 2)
    vault.add_vector("agent", "m2", "replaced text")
    expected = {"m1": [4.0, 1.0, 0.5], "m2": [13.0, 1.0, 0.5], "m3": [4.0, 1.0, 0.5]}
    assert vfile(root, "agent").read_text() == json.dumps(expected)
    assert list(vault._vector_cache["agent"].keys()) == ["m1", "m2", "m3"]
    assert vault.delete_vector("agent", "m1") is True
    del expected["m1"]
    assert vfile(root, "agent").read_text() == json.dumps(expected)


def test_file_read_gives_the_parsed_map(vault, root):
    path = vfile(root, "agent")
    path.parent.mkdir(parents=True)
    text = '{ "a" : [1, 2.5e0] ,"b":[0.25],"a":[3.0, 4] , "c": [NaN, -Infinity]}\n'
    path.write_text(text)
    loaded = vault._load_vectors("agent")
    expected = json.loads(text)
    assert list(loaded) == ["a", "b", "c"]
    assert loaded["a"] == expected["a"] and type(loaded["a"][1]) is int
    assert loaded["b"] == [0.25] and math.isnan(loaded["c"][0])
    # The cache holds vector objects of the stored floats.
    cached = vault._vector_cache["agent"]
    assert isinstance(cached["a"], type(create_vector([]))) and list(cached["a"]) == [3.0, 4.0]
    # A save right after a file read keeps the ints; the next one, from the
    # cache of vector objects, writes floats.
    other = LocalEmbedvault(str(root), embedding_client=StubClient())
    other.add_vector("agent", "d", "dd")
    assert path.read_text().startswith('{"a": [3.0, 4], "b": [0.25], "c": [NaN, -Infinity], "d": [')
    other.add_vector("agent", "e", "ee")
    assert path.read_text().startswith('{"a": [3.0, 4.0], ')


def test_returned_maps_belong_to_the_caller(vault):
    vault.add_vector("agent", "m1", "one")
    got = vault._load_vectors("agent")
    got["m1"].append(99.0)
    got["zz"] = [1.0]
    assert vault._load_vectors("agent") == {"m1": [3.0, 1.0, 0.5]}


# ----------------------------------------------------------------- the cache


def test_load_without_file_caches_nothing_and_later_file_is_read(vault, root):
    assert vault._load_vectors("agent") == {}
    assert "agent" not in vault._vector_cache
    path = vfile(root, "agent")
    path.parent.mkdir(parents=True)
    path.write_text('{"m": [1.0]}')
    assert vault._load_vectors("agent") == {"m": [1.0]}
    assert "agent" in vault._vector_cache


def _in_other_process(fn):
    """Runs fn() in a forked child (an index there shares nothing with this
    process's) and waits for it; fails when fn failed."""
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child never returns
        code = 1
        try:
            fn()
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("change", [
    lambda v, path: v.delete_vector("agent", "m1"),
    lambda v, path: v.add_vector("agent", "m3", "three"),           # an append in place
    lambda v, path: v.add_vector("agent", "m2", "two, replaced"),   # a rewrite
    lambda v, path: v.clear_vectors("agent"),
    lambda v, path: path.write_text('{"other": [1.0]}'),            # written by hand
], ids=["delete", "append", "replace", "clear", "outside"])
def test_a_long_lived_index_answers_from_what_the_file_holds_now(vault, root, change):
    vault.add_vector("agent", "m1", "one")
    vault.add_vector("agent", "m2", "two")
    assert vault.get_stats("agent")["vector_count"] == 2 and vault.get_vector("agent", "m1") is not None
    _in_other_process(lambda: change(LocalEmbedvault(str(root), embedding_client=StubClient()),
                                     vfile(root, "agent")))
    fresh = LocalEmbedvault(str(root), embedding_client=StubClient())
    for entry_id in ("m1", "m2", "m3", "other"):
        got, want = vault.get_vector("agent", entry_id), fresh.get_vector("agent", entry_id)
        assert (got is None, got and list(got)) == (want is None, want and list(want)), entry_id
    assert vault.get_stats("agent") == fresh.get_stats("agent")
    assert vault._load_vectors("agent") == fresh._load_vectors("agent")


def test_ids_sharing_a_file_keep_separate_entries_but_lose_nothing(vault, root):
    vault.add_vector("a_b", "x1", "x1")
    vault.add_vector("a/b", "y1", "y1")
    assert set(vault._vector_cache) == {"a_b", "a/b"}
    # A stale per-id entry would write {x1, x2} and drop y1.
    vault.add_vector("a_b", "x2", "x2")
    assert list(json.loads(vfile(root, "a_b").read_text())) == ["x1", "y1", "x2"]
    assert list(vault._load_vectors("a/b")) == ["x1", "y1", "x2"]
    # Clearing one id drops every cached copy of the file.
    vault.clear_vectors("a/b")
    assert vault._vector_cache == {}
    assert vault._load_vectors("a_b") == {}


def test_only_ids_that_read_or_wrote_are_cached(vault):
    vault.add_vector("a/b", "y1", "y1")
    assert "a/b" in vault._vector_cache and "a_b" not in vault._vector_cache


@pytest.mark.parametrize(
    "content, error",
    [
        (b"null", "'NoneType' object has no attribute 'items'"),
        (b"[1, 2]", "'list' object has no attribute 'items'"),
        (b"{bad", None),
        (b'{"a": [1.0]} x', None),
        (b'{"a": [1.0, "x"]}', None),
        (b'\xff{"a": [1.0]}', None),
    ],
)
def test_unreadable_file_is_reported_then_moved_aside(vault, root, capsys, content, error):
    path = vfile(root, "agent")
    path.parent.mkdir(parents=True)
    path.write_bytes(content)
    if error is None:
        try:
            value = json.loads(content.decode("utf-8"))
            {k: create_vector(v) for k, v in value.items()}
        except Exception as exc:  # the text Python itself gives
            error = str(exc)
    assert vault._load_vectors("agent") == {}
    assert "agent" not in vault._vector_cache
    assert err_lines(capsys) == ([], [f"[Embedvault] Failed to load vectors: {error}"])
    # The next save must not destroy what could not be read.
    assert vault.add_vector("agent", "m1", "one") == [3.0, 1.0, 0.5]
    out, err = err_lines(capsys)
    aside = path.parent / "vectors.json.unreadable"
    assert err == [f"[Embedvault] Failed to load vectors: {error}",
                   f"[Embedvault] Moved unreadable vectors file aside to {aside}"]
    assert aside.read_bytes() == content
    assert json.loads(path.read_text()) == {"m1": [3.0, 1.0, 0.5]}


# ------------------------------------------------------------ vector operations


def test_add_vector_failure_returns_none_and_writes_nothing(root, capsys):
    vault = LocalEmbedvault(str(root), embedding_client=StubClient(fail={"bad"}))
    vault.add_vector("agent", "m1", "one")
    before = vfile(root, "agent").read_bytes()
    capsys.readouterr()
    assert vault.add_vector("agent", "m2", "bad") is None
    assert err_lines(capsys) == ([], ["[Embedvault] Failed to add vector: cannot embed bad"])
    assert vfile(root, "agent").read_bytes() == before


class Stop(BaseException):
    """An error outside Exception (as KeyboardInterrupt is)."""


class StoppingClient(StubClient):
    def embed(self, text):
        if text == "stop":
            raise Stop(text)
        return super().embed(text)


@pytest.mark.parametrize("call", [
    lambda v: v.add_vector("agent", "m2", "stop"),
    lambda v: v.add_vectors_batch("agent", [{"id": "m2", "content": "stop"}]),
    lambda v: v.semantic_search("agent", "stop", [mem_map("m1", "one")]),
    lambda v: v.semantic_search("agent", "q", [mem_map("m1", "one"), mem_map("m2", "stop")]),
], ids=["add_vector", "add_vectors_batch", "query", "memory"])
def test_error_outside_exception_is_never_reported(root, capsys, call):
    vault = LocalEmbedvault(str(root), embedding_client=StoppingClient())
    vault.add_vector("agent", "m1", "one")
    before = vfile(root, "agent").read_bytes()
    capsys.readouterr()
    with pytest.raises(Stop):
        call(vault)
    assert err_lines(capsys) == ([], [])
    assert vfile(root, "agent").read_bytes() == before


def mem_map(mid, text):
    return {"id": mid, "content": text}


def test_add_vectors_batch_skips_counts_and_writes_once(root, capsys):
    client = StubClient(fail={"boom"})
    vault = LocalEmbedvault(str(root), embedding_client=client)
    vault.add_vector("agent", "old", "old")
    saves = []
    real_save = LocalEmbedvault._save_vectors

    def spy(agent_id, vectors):
        saves.append(list(vectors))
        return real_save(vault, agent_id, vectors)

    vault._save_vectors = spy
    capsys.readouterr()
    client.calls.clear()
    entries = [
        {"content": "no id"},
        {"id": "", "content": "empty id"},
        {"id": "old", "content": "stored already"},
        {"id": "n1", "lossless_restatement": "", "content": "from content"},
        {"id": "n1", "content": "same id again"},
        {"id": "n2", "lossless_restatement": "", "content": ""},
        {"id": "n3", "content": "boom"},
        {"id": "n4", "lossless_restatement": "restated", "content": "ignored"},
    ]
    assert vault.add_vectors_batch("agent", entries) == 2
    assert client.calls == ["from content", "boom", "restated"]
    out, err = err_lines(capsys)
    assert out == ["[Embedvault] Failed to embed n3: cannot embed boom"]
    assert err == ["[Embedvault] Added 2 vectors for agent"]
    assert saves == [["old", "n1", "n4"]]
    assert list(json.loads(vfile(root, "agent").read_text())) == ["old", "n1", "n4"]


def test_add_vectors_batch_with_nothing_to_add(vault, root, capsys):
    path = vfile(root, "agent")
    path.parent.mkdir(parents=True)
    path.write_text("not json")
    assert vault.add_vectors_batch("agent", []) == 0
    assert err_lines(capsys) == ([], [])  # nothing was read
    path.write_text('{"m": [1.0]}')
    assert vault.add_vectors_batch("agent", [{"id": "m", "content": "x"}, {"content": "y"}]) == 0
    assert err_lines(capsys) == ([], []) and path.read_text() == '{"m": [1.0]}'


def test_add_vectors_batch_entry_not_a_map_stops_before_saving(vault, root):
    with pytest.raises(AttributeError, match="'list' object has no attribute 'get'"):
        vault.add_vectors_batch("agent", [{"id": "a", "content": "x"}, ["not", "a", "map"]])
    assert not vfile(root, "agent").exists()


def test_get_vector_identity_rules(vault, root):
    vault.add_vector("agent", "m1", "one")
    fresh = LocalEmbedvault(str(root), embedding_client=StubClient())
    first = fresh.get_vector("agent", "m1")
    assert isinstance(first, type(create_vector([]))) and list(first) == [3.0, 1.0, 0.5]
    assert "agent" in fresh._vector_cache
    second = fresh.get_vector("agent", "m1")
    assert second is fresh._vector_cache["agent"]["m1"] is fresh.get_vector("agent", "m1")
    assert fresh.get_vector("agent", "nope") is None
    assert fresh.get_vector("other", "m1") is None


def test_delete_vector(vault, root):
    vault.add_vector("agent", "m1", "one")
    path = vfile(root, "agent")
    before = path.read_bytes()
    stamp = path.stat().st_mtime_ns
    assert vault.delete_vector("agent", "nope") is False
    assert path.read_bytes() == before and path.stat().st_mtime_ns == stamp
    assert vault.delete_vector("agent", "m1") is True
    assert path.read_text() == "{}"


def test_delete_vector_starts_from_the_file_another_writer_replaced(vault, root, capsys):
    # The held map is not saved over a file that changed since: the change
    # starts from what is there now (here nothing readable, so nothing to delete).
    vault.add_vector("agent", "m1", "one")
    path = vfile(root, "agent")
    path.unlink()
    path.mkdir()
    (path / "keep").write_text("x")
    capsys.readouterr()
    assert vault.delete_vector("agent", "m1") is False
    out, err = err_lines(capsys)
    assert len(err) == 1 and err[0].startswith("[Embedvault] Failed to load vectors: [Errno 21]")
    assert (path / "keep").read_text() == "x"


def test_get_stats(vault):
    assert vault.get_stats("nobody") == {"agent_id": "nobody", "vector_count": 0, "dimension": 3, "cache_size": 2}
    vault.add_vector("agent", "m1", "one")
    assert list(vault.get_stats("agent").items()) == [
        ("agent_id", "agent"), ("vector_count", 1), ("dimension", 3), ("cache_size", 2)]


def test_clear_vectors_prints_every_time(vault, capsys):
    vault.clear_vectors("ghost")
    vault.clear_vectors("ghost")
    assert err_lines(capsys) == ([], ["[Embedvault] Cleared vectors for ghost"] * 2)


def test_concurrent_adds_lose_no_vector(vault, root):
    def worker(k):
        for i in range(15):
            vault.add_vector("agent", f"t{k}-{i}", f"text {k} {i}")

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(json.loads(vfile(root, "agent").read_text())) == 60
    assert len(vault._load_vectors("agent")) == 60


# --------------------------------------------------------------- to_list


class WithData:
    def __init__(self, data):
        self.data = data


class WithToList:
    def tolist(self):
        return (1.0,)


def test_to_list_rules(vault):
    vec = create_vector([1.5, 2.0])
    assert vault._to_list(vec) == [1.5, 2.0]
    data = [0.5]
    assert vault._to_list(WithData(data)) is data
    assert vault._to_list((1.0, 2.0)) == [1.0, 2.0]
    assert vault._to_list("ab") == ["a", "b"]
    with pytest.raises(TypeError):
        vault._to_list(WithToList())
    with pytest.raises(TypeError):
        vault._to_list(WithData((1.0,)))
    with pytest.raises(TypeError):
        vault._to_list(5)


# ----------------------------------------------------------- construction


def test_constructor_sets_attributes_and_creates_only_the_root(tmp_path, monkeypatch):
    seen = {}

    def fake_client(**kw):
        seen.update(kw)
        return StubClient()

    monkeypatch.setattr(ev_mod, "get_embedding_client", fake_client)
    monkeypatch.chdir(tmp_path)
    vault = LocalEmbedvault("rel/root", auto_embed=0)
    root = tmp_path / "rel" / "root"
    assert list(vars(vault)) == ["root_path", "auto_embed", "_lock", "_vector_cache", "embedding_client"]
    assert vault.root_path == root and isinstance(vault.root_path, pathlib.Path)
    assert vault.auto_embed is False and vault._vector_cache == {}
    assert seen == {"cache_path": str(root / ".embedding_cache")}
    assert root.is_dir() and list(root.iterdir()) == []
    assert vault._get_agent_path("a/b") == root / "agents" / "a_b"
    assert vault._get_vectors_path("a b") == root / "agents" / "a_b" / "vectors.json"


@pytest.mark.parametrize("given, expected", [(None, False), ("", False), ([], False), ("yes", True), ([0], True)])
def test_auto_embed_takes_any_value_by_its_truth(tmp_path, given, expected):
    vault = LocalEmbedvault(str(tmp_path / "r"), embedding_client=StubClient(), auto_embed=given)
    assert vault.auto_embed is expected


def test_default_client_is_our_embedding_client(root):
    class Empty:
        def __len__(self):
            return 0

    vault = LocalEmbedvault(str(root), embedding_client=Empty())
    assert type(vault.embedding_client) is RemoteEmbeddingClient


@pytest.mark.parametrize(
    "call",
    [
        lambda v: v.add_vector("a", 1, "t"),
        lambda v: v.add_vector(b"a", "1", "t"),
        lambda v: v.add_vectors_batch("a", ({"id": "x"},)),
        lambda v: v._save_vectors("a", [("x", [1.0])]),
        lambda v: v.get_vector("a", None),
        lambda v: v.semantic_search("a", "q", [{"id": "x"}], top_k=None),
        lambda v: v.keyword_search("q", [], top_k="3"),
        lambda v: v.hybrid_search("a", "q", [{"id": "x"}], semantic_weight=None),
        lambda v: LocalEmbedvault(5),
    ],
)
def test_wrong_argument_kinds_raise_before_any_effect(vault, root, call):
    with pytest.raises(TypeError):
        call(vault)
    assert not (root / "agents").exists()


def test_save_of_a_value_json_cannot_hold_is_reported(vault, root, capsys):
    vault._save_vectors("agent", {"m": [1.0, object()]})
    out, err = err_lines(capsys)
    assert err == ["[Embedvault] Failed to save vectors: Object of type object is not JSON serializable"]
    assert "agent" not in vault._vector_cache


# ------------------------------------------------------------ process-wide


def test_get_embedvault_is_process_wide(tmp_path, fresh_vector_objects, monkeypatch):
    monkeypatch.setattr(ev_mod, "get_embedding_client", lambda **kw: StubClient())
    first = get_embedvault(str(tmp_path / "one"))
    assert get_embedvault(str(tmp_path / "two")) is first
    assert first.root_path == tmp_path / "one"
    assert ev_mod._embedvault_singleton is first
    reset_embedvault()
    assert ev_mod._embedvault_singleton is None
    second = get_embedvault(str(tmp_path / "two"))
    assert second is not first and second.root_path == tmp_path / "two"
    assert first.add_vector("agent", "m", "still works") == [11.0, 1.0, 0.5]


def test_get_embedvault_default_root_and_retry_after_failure(tmp_path, fresh_vector_objects, monkeypatch):
    monkeypatch.chdir(tmp_path)
    attempts = []

    def flaky(**kw):
        attempts.append(kw)
        if len(attempts) == 1:
            raise RuntimeError("no client yet")
        return StubClient()

    monkeypatch.setattr(ev_mod, "get_embedding_client", flaky)
    with pytest.raises(RuntimeError, match="no client yet"):
        get_embedvault()
    assert ev_mod._embedvault_singleton is None
    inst = get_embedvault()
    assert inst.root_path == tmp_path / ".orlith_data"
    assert get_embedvault() is inst and len(attempts) == 2


def test_concurrent_first_calls_build_one_instance(tmp_path, fresh_vector_objects, monkeypatch):
    made = []

    def slow_client(**kw):
        made.append(1)
        return StubClient()

    monkeypatch.setattr(ev_mod, "get_embedding_client", slow_client)
    got = []
    threads = [threading.Thread(target=lambda: got.append(get_embedvault(str(tmp_path)))) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(made) == 1 and all(g is got[0] for g in got)


def test_module_needs_every_embedding_name():
    for name in ("RemoteEmbeddingClient", "create_vector", "zeros_vector", "vector_norm",
                 "vector_dot", "HAS_NUMPY", "get_embedding_client"):
        assert hasattr(ev_mod, name)


@pytest.mark.parametrize(
    "text",
    [
        '{}',
        ' \n{ }\r\n',
        '{"k\\u00e9\\ud83d\\ude00\\ud800x\\n\\"": [1.5e3, -0.0, 1E-7, 1e400, -1e400, 2.5e-400]}',
        '{"\xe9\u6f22": [ 0.5 ,\t0.25\n], "b": []}',
        '{"a": [0.1], "b": [0.2], "a": [0.3, 0.4]}',
        '{"a": [NaN, Infinity, -Infinity, 0.0]}',
        '{"a": [1, 2], "b": [1.5, 2]}',
        '{"a": [12345678901234567890123, 0.5]}',
    ],
)
def test_reader_agrees_with_json_loads(vault, root, text):
    path = vfile(root, "agent")
    path.parent.mkdir(parents=True)
    path.write_bytes(text.encode("utf-8", "surrogatepass"))
    expected = json.loads(text)
    got = vault._load_vectors("agent")
    assert list(got) == list(expected)
    assert json.dumps(got) == json.dumps(expected)
    assert [[type(x) for x in v] for v in got.values()] == [[type(x) for x in v] for v in expected.values()]


def test_large_file_round_trip(vault, root):
    import random

    rnd = random.Random(3)
    vectors = {f"id-{i}": [rnd.gauss(0.0, 1.0) for _ in range(384)] for i in range(1500)}
    vault._save_vectors("agent", vectors)
    text = vfile(root, "agent").read_text()
    assert text == json.dumps(vectors) and len(text) > 8_000_000
    fresh = LocalEmbedvault(str(root), embedding_client=StubClient())
    assert fresh._load_vectors("agent") == vectors
    fresh.add_vector("agent", "id-3", "replace one")
    vectors["id-3"] = [11.0, 1.0, 0.5]
    assert vfile(root, "agent").read_text() == json.dumps(vectors)


def test_cache_entry_reads_as_a_mapping_of_vector_objects(vault):
    import collections.abc

    vault.add_vector("agent", "m1", "one")
    vault.add_vector("agent", "m2", "two")
    entry = vault._vector_cache["agent"]
    assert isinstance(entry, collections.abc.Mapping) and len(entry) == 2
    assert list(entry) == ["m1", "m2"] and "m2" in entry and "zz" not in entry
    assert entry == {"m1": create_vector([3.0, 1.0, 0.5]), "m2": create_vector([3.0, 1.0, 0.5])}
    assert entry.get("zz") is None and entry["m1"] is entry["m1"]
    with pytest.raises(KeyError):
        entry["zz"]
    # A host may put its own map in the cache: it is served as it stands.
    vault._vector_cache["other"] = {"v": create_vector([0.5, 0.5])}
    assert vault._load_vectors("other") == {"v": [0.5, 0.5]}
    assert vault.get_vector("other", "v") is vault._vector_cache["other"]["v"]


def test_value_that_makes_no_vector_is_never_written(vault, root, capsys):
    vault.add_vector("agent", "good", "good")
    before = vfile(root, "agent").read_bytes()
    vault.embedding_client = StubClient(table={"texts": ["1.0"]})
    capsys.readouterr()
    # The embedding worked, so the call answers with it; the save refuses it.
    assert vault.add_vector("agent", "bad", "texts") == ["1.0"]
    assert err_lines(capsys) == ([], ["[Embedvault] Failed to save vectors: vector elements must be numbers, not str"])
    assert vfile(root, "agent").read_bytes() == before
    assert list(vault._load_vectors("agent")) == ["good"]
