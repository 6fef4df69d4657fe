"""Chunk ingestion: copies, hash and embedding ids, vector reuse from the
index and the chunk cache, the one batch embedding and its failures, the
hand-over to the store, and the two roads to the vector index."""
import copy
import hashlib
import logging
import math

import pytest

from chunkforge_support import Chunkforge, Chunkvault, Client, Index, PyRoadVault, Store, chunk, ref

LOGGER = "norvane_mcp.orlith_coding.chunkforge"
AGENT = "agent-1"


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


@pytest.fixture(params=["native", "python-road", "duck"])
def rig(request, tmp_path):
    """A forge over a store, a client and one of three indexes: our Chunkvault
    (one write per call), a subclass overriding add_vector_raw, a duck type."""
    client = Client()
    if request.param == "duck":
        index = Index(client=client)
    else:
        cls = Chunkvault if request.param == "native" else PyRoadVault
        index = cls(str(tmp_path / "root"), client)
    store = Store()
    return Chunkforge(store, index), store, index, client


def stored(index):
    return dict(index.vectors) if isinstance(index, Index) else dict(index._load_vectors(AGENT))


def ingest(forge, chunks, **kw):
    return forge.process_file_chunks(AGENT, "src/app.py", chunks, **kw)


def test_chunks_are_completed_cached_and_handed_over(rig):
    forge, store, index, client = rig
    given = [chunk("def a():  pass", name="a", type="function", keywords=["k"], vector=[9.0]),
             chunk(name="nameless", embedding_id="given"),
             chunk("\n\tdef a(): pass \u3000", name="b", hash_id=0, embedding_id="old")]
    before = copy.deepcopy(given)
    result = ingest(forge, given, language="python", session_id="s1")
    assert given == before  # the caller's maps and lists are untouched
    assert result == {"stored": True}
    kw = store.handed()
    assert kw["agent_id"] == AGENT and kw["file_path"] == "src/app.py"
    assert (kw["language"], kw["session_id"]) == ("python", "s1")
    a, nameless, b = kw["chunks"]
    h = sha("def a(): pass")
    assert a["hash_id"] == a["embedding_id"] == b["hash_id"] == b["embedding_id"] == h
    assert "vector" not in a and a["keywords"] == ref.enrich_keywords(dict(given[0]))["keywords"]
    assert "hash_id" not in nameless and nameless["embedding_id"] == "given"
    assert [c for c in store.calls if c[0] == "cache_chunk"] == [("cache_chunk", h), ("cache_chunk", h)]
    # one batch for the file, chunk 3 included: its twin had no vector yet when it
    # was looked at; the nameless chunk is embedded too, but its vector has no key
    assert len(client.batches) == 1 and len(client.batches[0]) == 3
    assert stored(index)[h] == [float(len(client.batches[0][-1])), 2.0, 1.0]


def test_batch_texts_follow_chunk_order_and_skip_empty_texts(rig):
    forge, store, index, client = rig
    chunks = [chunk("x = 1", name="x"), {}, chunk("y = 2", summary="Why")]
    ingest(forge, chunks)
    expected = []
    for c in chunks:
        c = ref.enrich_keywords(dict(c))
        if c.get("content"):
            c["hash_id"] = sha(" ".join(c["content"].split()))
        text = ref.embedding_text(c)
        if text:
            expected.append(text)
    assert client.batches == [expected]
    assert list(stored(index)) == [sha("x = 1"), sha("y = 2")]


WS = "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + \
    "\u2028\u2029\u202f\u205f\u3000"


@pytest.mark.parametrize("content, normalised", [
    ("  \n\t ", ""),
    (WS + "a" + WS + "b" + WS, "a b"),
    ("a\u200bb \ufeff c", "a\u200bb \ufeff c"),
    ("caf\u00e9\n\n  \U0001f600", "caf\u00e9 \U0001f600"),
])
def test_hash_id_is_sha256_of_the_whitespace_normalised_content(content, normalised):
    store = Store()
    Chunkforge(store, Index(client=Client())).process_file_chunks(AGENT, "f", [{"content": content}])
    (record,) = store.handed()["chunks"]
    assert record["hash_id"] == record["embedding_id"] == hashlib.sha256(normalised.encode()).hexdigest()


def test_module_needs_its_four_imports():
    import subprocess
    import sys
    code = ("import sys; sys.modules['norvane_mcp.orlith_coding.models'] = None\n"
            "try:\n import norvane_mcp.orlith_coding.chunkforge\nexcept ImportError as e: print('ImportError')")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "ImportError"


def test_empty_file_touches_nothing_but_the_store(rig):
    forge, store, index, client = rig
    ingest(forge, [])
    assert client.batches == [] and store.calls == [("store_file_chunks", store.handed())]
    assert store.handed()["chunks"] == []


def test_reingesting_an_unchanged_file_embeds_and_writes_nothing(rig, tmp_path):
    forge, store, index, client = rig
    chunks = [chunk(f"def f{i}(): return {i}", name=f"f{i}", type="function") for i in range(5)]
    ingest(forge, chunks)
    assert len(client.batches) == 1
    path = None if isinstance(index, Index) else index._get_vectors_path(AGENT)
    before = path.read_bytes() if path else None
    stamp = path.stat().st_mtime_ns if path else None
    calls = len(getattr(index, "calls", []))
    raw = getattr(index, "raw_calls", 0)
    ingest(forge, [dict(c, content="  " + c["content"] + "\n") for c in chunks])
    assert len(client.batches) == 1
    if path:
        assert path.read_bytes() == before and path.stat().st_mtime_ns == stamp
        assert getattr(index, "raw_calls", 0) == raw
    else:
        assert all(c[0] == "get_vector" for c in index.calls[calls:])
    assert not any(c[0] == "get_cached_chunk" for c in store.calls[-12:])


def test_vector_from_the_chunk_cache_is_copied_not_embedded(rig):
    forge, store, index, client = rig
    h = sha("shared()")
    store.cache[h] = {"hash_id": h, "vector": [0.5, 1, -2.0]}
    ingest(forge, [chunk("shared()", name="shared")])
    assert client.batches == []
    assert stored(index) == {h: [0.5, 1, -2.0]}


@pytest.mark.parametrize("bad", [
    "not a list", (1.0, 2.0, 3.0), [1.0, 2.0], [1.0, math.nan, 3.0], [1.0, math.inf, 3.0], [1.0, True, 3.0],
    [1.0, "2", 3.0], [1.0, None, 3.0],
])
def test_unusable_cached_vector_is_embedded_instead(rig, bad):
    forge, store, index, client = rig
    first = chunk("first()", name="first")
    ingest(forge, [first])  # the agent now holds 3-number vectors
    h = sha("other()")
    store.cache[h] = {"vector": bad}
    ingest(forge, [chunk("other()", name="other")])
    assert len(client.batches) == 2
    assert stored(index)[h] == [float(len(client.batches[1][0])), 0.0, 1.0]


def test_cached_vector_of_any_length_for_an_agent_without_vectors(rig):
    forge, store, index, client = rig
    h1, h2 = sha("one()"), sha("two()")
    store.cache[h1] = {"vector": [1.0] * 5}
    store.cache[h2] = {"vector": [2.0] * 4}  # must match the 5 just taken
    ingest(forge, [chunk("one()"), chunk("two()")])
    assert stored(index)[h1] == [1.0] * 5
    assert stored(index)[h2] == [float(len(client.batches[0][0])), 0.0, 1.0]


def fail(texts):
    raise RuntimeError("service down")


@pytest.mark.parametrize("answer, line, kept", [
    (fail, "Batch embedding failed: service down", 0),
    (lambda texts: None, "Batch embedding failed: 'NoneType' object is not iterable", 0),
    (lambda texts: [[1.0, 2.0, 3.0], "abc", [4.0, 5.0, 6.0]],
     "Batch embedding failed: add_vector_raw() argument 'vector' must be list, not str", 1),
])
def test_batch_failure_is_logged_once_and_ingestion_goes_on(rig, caplog, answer, line, kept):
    forge, store, index, client = rig
    client.answer = answer
    chunks = [chunk(f"c{i}()") for i in range(3)]
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        ingest(forge, chunks)
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [(logging.ERROR, line)]
    assert [c[1] for c in store.calls if c[0] == "cache_chunk"] == [sha(f"c{i}()") for i in range(3)]
    assert len(store.handed()["chunks"]) == 3
    assert stored(index) == ({sha("c0()"): [1.0, 2.0, 3.0]} if kept else {})


@pytest.mark.parametrize("came, line", [
    (1, "Batch embedding returned 1 vector for 3 chunks: 2 chunks got no vector"),
    (2, "Batch embedding returned 2 vectors for 3 chunks: 1 chunk got no vector"),
    (0, "Batch embedding returned 0 vectors for 3 chunks: 3 chunks got no vector"),
])
def test_short_batch_stores_what_came_and_warns(rig, caplog, came, line):
    forge, store, index, client = rig
    client.answer = lambda texts: [[float(i), 1.0] for i in range(came)]
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        ingest(forge, [chunk("a()"), chunk("b()"), chunk("c()")])
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [(logging.WARNING, line)]
    assert stored(index) == {sha(f"{n}()"): [float(i), 1.0] for i, n in enumerate("abc"[:came])}
    assert len(store.handed()["chunks"]) == 3


def test_surplus_vectors_are_ignored_silently(rig, caplog):
    forge, store, index, client = rig
    client.answer = lambda texts: [[1.0], [2.0], [3.0]]
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        ingest(forge, [chunk("a()")])
    assert caplog.records == [] and stored(index) == {sha("a()"): [1.0]}


def test_vectors_with_tolist_are_converted(rig):
    forge, store, index, client = rig

    class Arr:
        def __init__(self, v):
            self.v = v

        def tolist(self):
            return list(self.v)

    client.answer = lambda texts: iter([Arr([0.25, 0.5])])
    ingest(forge, [chunk("a()")])
    assert stored(index) == {sha("a()"): [0.25, 0.5]}


def test_lone_surrogate_in_a_content_raises_before_any_effect(rig):
    forge, store, index, client = rig
    content = "\t x =\u3000'\ud800'  "
    with pytest.raises(UnicodeEncodeError) as ours:
        ingest(forge, [chunk("fine()"), chunk(content)])
    with pytest.raises(UnicodeEncodeError) as python:
        " ".join(content.split()).encode("utf-8")
    assert str(ours.value) == str(python.value)
    assert store.calls == [] and client.batches == [] and stored(index) == {}
    assert getattr(index, "calls", []) == []


@pytest.mark.parametrize("bad, error", [
    ([1], TypeError), ([chunk("a", keywords=None)], TypeError), ([chunk("a", hash_id=5)], TypeError),
    ([chunk(content=7)], TypeError),
])
def test_unreadable_chunks_raise_before_any_effect(rig, bad, error):
    forge, store, index, client = rig
    with pytest.raises(error):
        ingest(forge, [chunk("ok()")] + bad)
    assert store.calls == [] and client.batches == []


@pytest.mark.parametrize("args", [
    (1, "f", []), ("a", None, []), ("a", "f", ()), ("a", "f", [], None), ("a", "f", [], "auto", 0),
])
def test_argument_kinds(rig, args):
    forge, store, index, client = rig
    with pytest.raises(TypeError, match="process_file_chunks"):
        forge.process_file_chunks(*args)
    assert store.calls == []


@pytest.mark.parametrize("result, ok", [(None, True), ({}, True), ([], False), ("x", False)])
def test_store_result_must_be_a_map_or_none(rig, result, ok):
    forge, store, index, client = rig
    store.result = result
    if ok:
        assert ingest(forge, []) == result
    else:
        with pytest.raises(TypeError, match="process_file_chunks"):
            ingest(forge, [])


def test_client_defaults_to_the_index_client():
    client, other = Client(), Client()
    index = Index(client=client)
    assert Chunkforge(Store(), index).embedding_client is client
    assert Chunkforge(Store(), index, other).embedding_client is other
    with pytest.raises(AttributeError):
        Chunkforge(Store(), object())


def test_host_overrides_are_called():
    class Forge(Chunkforge):
        def _enrich_keywords(self, c):
            c["keywords"] = ["mine"]
            return c

        def _generate_qa_hints(self, c):
            return ["Why?"]

    store, client = Store(), Client()
    f = Forge(store, Index(client=client))
    f.process_file_chunks(AGENT, "f.py", [chunk("z()", name="z")])
    assert client.batches == [["z\nz()\nRelated questions: Why?\nKeywords: mine"]]
    f._prepare_embedding_text = lambda c: "instance text"
    f.process_file_chunks(AGENT, "f.py", [chunk("w()")])
    assert client.batches[-1] == ["instance text"]


def test_both_roads_write_the_same_file(tmp_path):
    """Our index written once per call and the per-vector road give one file."""
    files = []
    for cls in (Chunkvault, PyRoadVault):
        root = tmp_path / cls.__name__
        client = Client()
        index = cls(str(root), client)
        store = Store()
        forge = Chunkforge(store, index)
        ingest(forge, [chunk(f"v{i}()") for i in range(4)])
        store.cache[sha("cached()")] = {"vector": [7.0, 7.0, 7.0]}
        store.cache[sha("v1()")] = {"vector": [9.0, 9.0, 9.0]}
        ingest(forge, [chunk("new1()"), chunk("cached()"), chunk("v1()"), chunk("cached()"), chunk("new2()")])
        client.answer = lambda texts: [[1.5, 2.5, 3.5], "bad"]
        ingest(forge, [chunk("n3()"), chunk("n4()")])
        files.append((index._get_vectors_path(AGENT).read_bytes(), dict(index._load_vectors(AGENT))))
    assert files[0] == files[1]
    assert list(files[0][1])[-4:] == [sha("cached()"), sha("new1()"), sha("new2()"), sha("n3()")]


def test_end_to_end_with_the_package_store_and_client(tmp_path):
    from norvane_mcp.orlith.embedding import get_embedding_client
    from norvane_mcp.orlith_coding.coding_store import CodingContextStore

    vault = Chunkvault(str(tmp_path / "vectors"), get_embedding_client(cache_path=str(tmp_path / "cache")))
    store = CodingContextStore(str(tmp_path / "store"))
    forge = Chunkforge(store, vault)
    assert forge.embedding_client is vault.embedding_client
    chunks = [chunk("class A:\n    pass", name="A", type="class"), chunk("def b(): return 1", name="b")]
    result = forge.process_file_chunks(AGENT, "pkg/a.py", chunks, language="python")
    assert result is None or isinstance(result, dict)
    (record,) = [r for r in store._load_agent_data(AGENT, "file_contexts") if r["file_path"] == "pkg/a.py"]
    hashes = [c["hash_id"] for c in record["chunks"]]
    assert hashes == [sha("class A: pass"), sha("def b(): return 1")]
    assert list(vault._load_vectors(AGENT)) == hashes
    assert all(len(v) == vault.embedding_client.dimension for v in vault._load_vectors(AGENT).values())
    assert store.get_cached_chunk(hashes[1])["name"] == "b"
    # another agent ingesting the same file embeds it for itself
    forge.process_file_chunks("agent-2", "pkg/a.py", chunks)
    assert list(vault._load_vectors("agent-2")) == hashes


def test_an_index_with_add_vector_raw_replaced_on_the_instance_is_called_per_vector(tmp_path):
    vault = Chunkvault(str(tmp_path), Client())
    seen = []
    vault.add_vector_raw = lambda a, h, v: (seen.append(h), Chunkvault.add_vector_raw(vault, a, h, v))
    Chunkforge(Store(), vault).process_file_chunks(AGENT, "f.py", [chunk("a()"), chunk("b()")])
    assert seen == [sha("a()"), sha("b()")] and list(vault._load_vectors(AGENT)) == seen


@pytest.mark.parametrize("cls", [Chunkvault, PyRoadVault])
def test_unwritable_index_folder(tmp_path, caplog, cls):
    """A batch vector that cannot be stored is logged like any batch failure; a
    cached vector that cannot be stored stops the call, on both roads."""
    (tmp_path / "agents").write_text("in the way")
    store = Store()
    forge = Chunkforge(store, cls(str(tmp_path), Client()))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        ingest(forge, [chunk("a()")])
    (line,) = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert line.startswith("Batch embedding failed: [Errno") and "agents" in line
    assert len(store.handed()["chunks"]) == 1
    store.cache[sha("b()")] = {"vector": [1.0, 2.0]}
    calls = len(store.calls)
    with pytest.raises(OSError):
        ingest(forge, [chunk("b()")])
    assert [c[0] for c in store.calls[calls:]] == ["get_cached_chunk"]


def test_an_index_made_by_new_alone_is_refused_not_read():
    vault = Chunkvault.__new__(Chunkvault)
    # nanobind refuses the call to the unmade object (and warns that it did).
    with pytest.raises(TypeError), pytest.warns(RuntimeWarning, match="uninitialized"):
        Chunkforge(Store(), vault, Client()).process_file_chunks(AGENT, "f.py", [chunk("a()")])


def _lose_by_failed_batch(forge, store, vault, client):
    def fail(texts):
        raise RuntimeError("model gone")
    client.answer = fail
    forge.process_file_chunks(AGENT, "src/failed.py", [chunk("def failed(): pass", name="failed")])
    client.answer = None
    return [sha("def failed(): pass")]


def _lose_by_host_store(forge, store, vault, client):
    store.store_file_chunks(agent_id=AGENT, file_path="src/host.py", language="python", session_id="",
                            chunks=[chunk("def host(): pass", name="host", hash_id=sha("def host(): pass"))])
    return [sha("def host(): pass")]


def _lose_by_delete(forge, store, vault, client):
    vault.delete_vector(AGENT, sha("def f0_1(): pass"))
    return [sha("def f0_1(): pass")]


def _lose_from_held_map(forge, store, vault, client):
    del vault._load_vectors(AGENT)[sha("def f1_0(): pass")]
    return [sha("def f1_0(): pass")]


def _lose_by_clear(forge, store, vault, client):
    vault.clear_vectors(AGENT)
    return [sha(f"def f{f}_{k}(): pass") for f in range(3) for k in range(2)]


@pytest.mark.parametrize("lose", [_lose_by_failed_batch, _lose_by_host_store, _lose_by_delete, _lose_from_held_map,
                                  _lose_by_clear])
def test_stored_chunks_without_a_vector_ride_in_the_next_batch(tmp_path, lose):
    """However a chunk of an earlier file came to lack its vector, the agent's
    next ingestion embeds it in its own batch, also after ingestions that
    found every stored chunk with its vector; once healed, an ingestion
    embeds only its own chunks again."""
    from norvane_mcp.orlith_coding.coding_store import CodingContextStore
    client = Client()
    vault = Chunkvault(str(tmp_path), client)
    store = CodingContextStore(str(tmp_path))
    forge = Chunkforge(store, vault)
    for f in range(3):
        forge.process_file_chunks(AGENT, f"src/f{f}.py",
                                  [chunk(f"def f{f}_{k}(): pass", name=f"f{f}_{k}") for k in range(2)])
    lost = lose(forge, store, vault, client)
    assert not set(lost) & set(vault._load_vectors(AGENT))
    client.batches.clear()
    forge.process_file_chunks(AGENT, "src/next.py", [chunk("def nxt(): pass", name="nxt")])
    assert len(client.batches) == 1 and len(client.batches[0]) == 1 + len(lost)
    held = vault._load_vectors(AGENT)
    stored_ids = {c["hash_id"] for ctx in store._load_agent_data(AGENT, "file_contexts") for c in ctx["chunks"]}
    assert stored_ids <= set(held)
    forge.process_file_chunks(AGENT, "src/last.py", [chunk("def last(): pass", name="last")])
    assert [len(b) for b in client.batches] == [1 + len(lost), 1]
