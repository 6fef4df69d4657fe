"""Memory vector index: semantic, keyword and hybrid search over memories that
the caller supplies."""
import copy
import fractions
import json

import pytest

from norvane_mcp.orlith.embedding import RemoteEmbeddingClient
from norvane_mcp.orlith.embedvault import LocalEmbedvault


class ScriptedClient:
    """embed(text) gives [sim] where sim is the similarity scripted for that
    text; cosine_similarity(query, v) answers v[0]. So every memory's
    similarity is chosen by the test."""

    dimension = 1

    def __init__(self, sims=None, fail=()):
        self.sims = dict(sims or {})
        self.fail = set(fail)
        self._cache = {}
        self.embedded = []
        self.cosines = 0

    def embed(self, text):
        self.embedded.append(text)
        if text in self.fail:
            raise RuntimeError(f"cannot embed {text}")
        return [self.sims.get(text, 0.0)]

    def cosine_similarity(self, a, b):
        self.cosines += 1
        return list(b)[0]


def mem(mid, text, **extra):
    m = {
        "id": mid,
        "content": text,
        "lossless_restatement": text,
        "memory_type": "episodic",
        "keywords": [],
        "persons": [],
        "entities": [],
        "topic": "",
        "importance": 0.5,
        "metadata": {},
        "agent_id": "agent",
    }
    m.update(extra)
    return m


@pytest.fixture
def make(tmp_path):
    def build(sims=None, fail=(), **kw):
        client = ScriptedClient(sims, fail)
        return LocalEmbedvault(str(tmp_path / "root"), embedding_client=client, **kw), client

    return build


def vectors_file(vault, agent="agent"):
    return vault._get_vectors_path(agent)


# ------------------------------------------------------------------ semantic


def test_semantic_scores_threshold_and_result_maps(make):
    vault, client = make({"a": 0.8123456789, "b": 0.0, "c": -0.25, "d": 0.9})
    memories = [mem("a", "a"), mem("b", "b"), mem("c", "c"), mem("d", "d", semantic_score="old")]
    snapshot = copy.deepcopy(memories)
    results = vault.semantic_search("agent", "query", memories)
    assert [(r["id"], r["semantic_score"]) for r in results] == [("d", 0.9), ("a", 0.8123456789), ("b", 0.0)]
    assert memories == snapshot
    # The score key is appended, or overwritten where it stands.
    assert list(results[1]) == list(memories[0]) + ["semantic_score"]
    assert list(results[0]) == list(memories[3])
    assert results[1]["keywords"] is memories[0]["keywords"]
    assert results[1] is not memories[0]
    # Every memory was embedded and stored, one file in order of the list.
    assert list(json.loads(open(vectors_file(vault)).read())) == ["a", "b", "c", "d"]


def test_semantic_threshold_is_inclusive(make):
    vault, _ = make({"a": 0.5, "b": 0.4999})
    got = vault.semantic_search("agent", "q", [mem("a", "a"), mem("b", "b")], threshold=0.5)
    assert [r["id"] for r in got] == ["a"]


def test_semantic_equal_scores_keep_list_order_and_top_k_cuts(make):
    vault, _ = make({"x": 0.5, "y": 0.7})
    memories = [mem("1", "x"), mem("2", "y"), mem("3", "x"), mem("4", "x")]
    assert [r["id"] for r in vault.semantic_search("agent", "q", memories, top_k=10)] == ["2", "1", "3", "4"]
    assert [r["id"] for r in vault.semantic_search("agent", "q", memories, top_k=2.9)] == ["2", "1"]
    assert [r["id"] for r in vault.semantic_search("agent", "q", memories, top_k=-1)] == ["2", "1", "3"]
    assert vault.semantic_search("agent", "q", memories, top_k=-10) == []


def test_semantic_skips_and_embeds_only_what_it_must(make):
    vault, client = make({"known": 0.3})
    vault.add_vector("agent", "stored", "known")
    client.embedded.clear()
    memories = [
        {"content": "no id"},
        mem("", "empty id"),
        mem("stored", "text that is not embedded again"),
        mem("blank", "", content=""),
        mem("fallback", "", content="from content"),
    ]
    results = vault.semantic_search("agent", "q", memories)
    assert client.embedded == ["q", "from content"]
    assert [r["id"] for r in results] == ["stored", "fallback"]
    assert list(json.loads(open(vectors_file(vault)).read())) == ["stored", "fallback"]


def test_semantic_with_auto_embed_off_leaves_unvectored_memories_out(make):
    vault, client = make({"a": 0.2}, auto_embed=False)
    assert vault.semantic_search("agent", "q", [mem("a", "a")]) == []
    assert client.embedded == ["q"] and not vectors_file(vault).exists()
    vault.auto_embed = True  # read at call time
    assert [r["id"] for r in vault.semantic_search("agent", "q", [mem("a", "a")])] == ["a"]


def test_semantic_query_not_embeddable(make, capsys):
    vault, client = make(fail={"bad query"})
    assert vault.semantic_search("agent", "bad query", [mem("a", "a")]) == []
    captured = capsys.readouterr()
    assert captured.err.splitlines() == ["[Embedvault] Failed to embed query: cannot embed bad query"]
    assert captured.out == "" and not vectors_file(vault).exists()


def test_semantic_empty_list_and_top_k_zero(make):
    vault, client = make({"a": 0.2})
    assert vault.semantic_search("agent", "q", []) == []
    assert client.embedded == []
    assert vault.semantic_search("agent", "q", [mem("a", "a")], top_k=0) == []
    assert client.embedded == ["q", "a"] and vectors_file(vault).exists()


def test_semantic_failed_memory_embedding_is_left_out(make, capsys):
    vault, client = make({"a": 0.2}, fail={"bad"})
    got = vault.semantic_search("agent", "q", [mem("x", "bad"), mem("a", "a")])
    assert [r["id"] for r in got] == ["a"]
    assert capsys.readouterr().err.splitlines() == ["[Embedvault] Failed to add vector: cannot embed bad"]


def test_semantic_repeated_id_without_vector_is_embedded_twice(make):
    vault, client = make({"first": 0.1, "second": 0.2})
    got = vault.semantic_search("agent", "q", [mem("m", "first"), mem("m", "second")])
    assert [r["semantic_score"] for r in got] == [0.2, 0.1]
    assert json.loads(open(vectors_file(vault)).read()) == {"m": [0.2]}


def test_semantic_memory_not_a_map_fails_after_storing_the_earlier_vectors(make):
    vault, _ = make()
    with pytest.raises(AttributeError, match="'str' object has no attribute 'get'"):
        vault.semantic_search("agent", "q", [mem("a", "a"), "not a map"])
    assert list(json.loads(open(vectors_file(vault)).read())) == ["a"]


def test_our_client_scores_match_its_cosine_similarity_bit_for_bit(tmp_path):
    # The hashing embedder: its vectors give negative similarities.
    client = RemoteEmbeddingClient(hashing=True)
    vault = LocalEmbedvault(str(tmp_path / "r"), embedding_client=client)
    texts = ["coffee shop downtown", "the cat sat on the mat", "quarterly revenue report",
             "coffee with Alice", "", "shop opening hours", "zebra"]
    memories = [mem(f"m{i}", t) for i, t in enumerate(texts)]
    first = vault.semantic_search("agent", "coffee shop", memories, top_k=100)
    # A fresh index reads the file instead of using what it just embedded.
    again = LocalEmbedvault(str(tmp_path / "r"), embedding_client=RemoteEmbeddingClient(hashing=True)
                            ).semantic_search("agent", "coffee shop", memories, top_k=100)
    q = client.embed("coffee shop")
    expected = {m["id"]: client.cosine_similarity(q, vault.get_vector("agent", m["id"]))
                for m in memories if m["content"]}
    assert min(expected.values()) < 0.0  # negative similarities are left out
    expected = {k: v for k, v in expected.items() if v >= 0.0}
    assert {r["id"]: r["semantic_score"] for r in first} == expected
    assert [(r["id"], r["semantic_score"]) for r in again] == [(r["id"], r["semantic_score"]) for r in first]
    assert [r["semantic_score"] for r in first] == sorted(expected.values(), reverse=True)


def test_full_scans_match_the_client_cosine_bit_for_bit(tmp_path):
    # Searches that compare (nearly) every cached vector switch to a scan of
    # the whole cache after the first one: every score must stay the same.
    import random
    rnd = random.Random(7)
    vault = LocalEmbedvault(str(tmp_path / "r"), auto_embed=False)
    client = vault.embedding_client
    dim = client.dimension
    vectors = {}
    for i in range(16 * 5 + 3):
        scale = rnd.choice([1.0, 1e-150, 1e150, 3.0])
        vectors[f"k{i}"] = [rnd.uniform(-1.0, 1.0) * scale for _ in range(dim)]
    vectors["k5"] = [0.0] * dim
    vectors["k6"] = [-0.0] * dim
    vault._save_vectors("agent", vectors)
    ids = list(vectors)
    rnd.shuffle(ids)
    memories = [mem(k, "text") for k in ids] + [mem(ids[3], "again"), mem("absent", "x"), mem("", "y")]
    q = client.embed("coffee shop")
    expected = [(m["id"], client.cosine_similarity(q, vault.get_vector("agent", m["id"])))
                for m in memories if m["id"] in vectors]
    expected = sorted(expected, key=lambda e: e[1], reverse=True)
    expected = [e for e in expected if e[1] >= -1.0]
    runs = [vault.semantic_search("agent", "coffee shop", memories, top_k=1000, threshold=-1.0)
            for _ in range(3)]
    for got in runs:
        assert [(r["id"], r["semantic_score"]) for r in got] == expected
    # In file order too (the slot after the previous one is tried first).
    in_order = [mem(k, "t") for k in vectors]
    a = vault.semantic_search("agent", "coffee shop", in_order, top_k=5)
    b = vault.semantic_search("agent", "coffee shop", list(reversed(in_order)), top_k=5)
    assert [r["semantic_score"] for r in a] == [r["semantic_score"] for r in b]


APPEND_IN_ANOTHER_PROCESS = """
import sys
from norvane_mcp.orlith.embedvault import LocalEmbedvault
v = LocalEmbedvault(sys.argv[1], auto_embed=False)
n = v.add_vectors_batch("agent", [{"id": f"new{i}", "content": f"appended memory {i}"} for i in range(21)])
assert n == 21, n
"""


def test_scores_stay_the_client_cosine_over_every_layout_of_the_cache(tmp_path):
    # Vectors read from the file, vectors another process appended to it
    # since, and one vector this process added: whole blocks of sixteen and
    # the rest, memories in any order, all of them or a scattered few.
    import random
    import subprocess
    import sys
    rnd = random.Random(11)
    root = str(tmp_path / "r")
    vault = LocalEmbedvault(root, auto_embed=False)
    client = vault.embedding_client
    dim = client.dimension
    vectors = {f"k{i}": [rnd.uniform(-1.0, 1.0) * rnd.choice([1.0, 1e-200, 1e200]) for _ in range(dim)]
               for i in range(16 * 3 + 7)}
    vectors["k17"] = [0.0] * dim
    vault._save_vectors("agent", vectors)
    keys = list(vectors)
    assert vault.semantic_search("agent", "coffee", [mem(k, "t") for k in keys], top_k=3)  # cached now
    subprocess.run([sys.executable, "-c", APPEND_IN_ANOTHER_PROCESS, root], check=True)
    vault.add_vector("agent", "own", "a vector of this process")
    keys += [f"new{i}" for i in range(21)] + ["own"]
    q = client.embed("coffee shop")

    def expected(ids):
        got = [(k, client.cosine_similarity(q, vault.get_vector("agent", k))) for k in ids]
        return sorted(got, key=lambda e: e[1], reverse=True)

    shuffled = keys[:]
    rnd.shuffle(shuffled)
    subsets = [keys, shuffled, keys[::-7], [keys[3], keys[60], keys[-1]]]
    for ids in subsets:
        got = vault.semantic_search("agent", "coffee shop", [mem(k, "t") for k in ids], top_k=1000,
                                    threshold=-2.0)
        assert [(r["id"], r["semantic_score"]) for r in got] == expected(ids)
    assert len(json.loads(open(vectors_file(vault)).read())) == len(keys)


# --------------------------------------------- vectors a search makes itself


class BatchClient(ScriptedClient):
    """A ScriptedClient that also embeds a list of texts in one call."""

    def __init__(self, sims=None, fail=()):
        super().__init__(sims, fail)
        self.batches = []

    def embed_batch(self, texts):
        self.batches.append(list(texts))
        if self.fail & set(texts):
            raise RuntimeError("batch refused")
        return [[self.sims.get(t, 0.0)] for t in texts]


class CountedSaves(LocalEmbedvault):
    """The host's own _save_vectors (the Python road of the save)."""

    def _save_vectors(self, agent_id, vectors):
        self.saves = getattr(self, "saves", 0) + 1
        return super()._save_vectors(agent_id, vectors)


def missing_vectors_case(tmp_path, name, vault_cls, client):
    """Memory "s" has a vector; "a" and "c" have none; the last two never get one."""
    vault = vault_cls(str(tmp_path / name), embedding_client=client)
    vault.add_vector("agent", "s", "b")
    client.embedded.clear()
    vault.saves = 0
    memories = [mem("a", "a"), mem("s", "b"), mem("c", "c"), mem("", "no id"), mem("e", "", content="")]
    return vault, memories


@pytest.mark.parametrize("vault_cls", [LocalEmbedvault, CountedSaves])
@pytest.mark.parametrize("client_cls", [ScriptedClient, BatchClient])
def test_search_embeds_missing_vectors_together_and_saves_once(tmp_path, vault_cls, client_cls):
    sims = {"a": 0.1, "b": 0.9, "c": 0.5}
    vault, memories = missing_vectors_case(tmp_path, "r", vault_cls, client_cls(sims))
    got = vault.semantic_search("agent", "q", memories)
    assert [(r["id"], r["semantic_score"]) for r in got] == [("s", 0.9), ("c", 0.5), ("a", 0.1)]
    client = vault.embedding_client
    if client_cls is BatchClient:
        assert client.embedded == ["q"] and client.batches == [["a", "c"]]
    else:
        assert client.embedded == ["q", "a", "c"]
    if vault_cls is CountedSaves:
        assert vault.saves == 1
    # The file the batch road leaves.
    batch_road, _ = missing_vectors_case(tmp_path, "batch", LocalEmbedvault, ScriptedClient(sims))
    assert batch_road.add_vectors_batch("agent", memories) == 2
    assert open(vectors_file(vault)).read() == open(vectors_file(batch_road)).read()


def test_search_honours_a_host_embed_and_a_host_add(tmp_path):
    calls = []

    class OwnEmbed(RemoteEmbeddingClient):
        def embed(self, text):
            calls.append(("embed", text))
            return super().embed(text)

    class OwnBatch(RemoteEmbeddingClient):
        def embed_batch(self, texts):
            calls.append(("embed_batch", list(texts)))
            return super().embed_batch(texts)

    class OwnAdd(LocalEmbedvault):
        def add_vector(self, agent_id, entry_id, text):
            calls.append(("add_vector", entry_id))
            return super().add_vector(agent_id, entry_id, text)

    memories = [mem("m1", "coffee shop downtown"), mem("m2", "revenue report"), mem("m3", "coffee")]
    roads = [
        (LocalEmbedvault, RemoteEmbeddingClient, []),
        # Our embed_batch would go around the host's embed: one embed per text.
        (LocalEmbedvault, OwnEmbed, [("embed", "coffee")] + [("embed", m["content"]) for m in memories]),
        (LocalEmbedvault, OwnBatch, [("embed_batch", [m["content"] for m in memories])]),
        # The host's add makes each vector.
        (OwnAdd, RemoteEmbeddingClient, [("add_vector", m["id"]) for m in memories]),
    ]
    answers = []
    for k, (vault_cls, client_cls, expected) in enumerate(roads):
        calls.clear()
        vault = vault_cls(str(tmp_path / f"r{k}"), embedding_client=client_cls(cache_path=None))
        got = vault.semantic_search("agent", "coffee", memories, top_k=10)
        assert calls == expected
        answers.append(([(r["id"], r["semantic_score"]) for r in got], open(vectors_file(vault)).read()))
    assert answers == [answers[0]] * len(roads)


def test_failed_batch_falls_back_to_one_embed_per_text(make, capsys):
    vault, _ = make()
    vault.embedding_client = client = BatchClient({"a": 0.2}, fail={"bad"})
    got = vault.semantic_search("agent", "q", [mem("x", "bad"), mem("a", "a")])
    assert [r["id"] for r in got] == ["a"]
    assert client.batches == [["bad", "a"]] and client.embedded == ["q", "bad", "a"]
    assert capsys.readouterr().err.splitlines() == ["[Embedvault] Failed to add vector: cannot embed bad"]
    assert json.loads(open(vectors_file(vault)).read()) == {"a": [0.2]}


# ------------------------------------------------------------------- keyword


def coffee():
    return mem("c1", "I like the coffee shop downtown", keywords=["Coffee"])


@pytest.mark.parametrize("query, score", [("The coffee shop", 8.325), ("coffee shop?", 1.8)])
def test_keyword_worked_example(make, query, score):
    vault, client = make()
    got = vault.keyword_search(query, [coffee()])
    assert [r["keyword_score"] for r in got] == [score]
    assert list(got[0]) == list(coffee()) + ["keyword_score"]
    assert client.embedded == []


def test_keyword_stop_words_are_the_index_own(make):
    vault, _ = make()
    only_memory = mem("m", "a memory of things")
    leak = mem("l", "found a leak")
    above = mem("a", "look above")
    assert [r["id"] for r in vault.keyword_search("memory leak", [only_memory, leak])] == ["l"]
    assert [r["id"] for r in vault.keyword_search("the file above", [above])] == ["a"]


@pytest.mark.parametrize("query", ["AI", "", "   ", "an it"])
def test_keyword_query_without_words_answers_at_once(make, query):
    vault, _ = make()
    assert vault.keyword_search(query, [{"content": 5}, "not even a map"]) == []


def test_keyword_ties_missing_ids_and_existing_score_key(make):
    vault, _ = make()
    memories = [{"content": "apple pie"}, mem("b", "apple pie", keyword_score=-1), mem("c", "apple tart")]
    snapshot = copy.deepcopy(memories)
    got = vault.keyword_search("apple pie", memories, top_k=10)
    assert [r.get("id") for r in got] == [None, "b", "c"]
    assert got[0]["keyword_score"] == got[1]["keyword_score"]
    assert list(got[1]) == list(memories[1])
    assert memories == snapshot
    assert vault.keyword_search("apple pie", memories, top_k=-2) == got[:1]


@pytest.mark.parametrize(
    "memory, exc, text",
    [
        ({"content": 5}, AttributeError, "'int' object has no attribute 'lower'"),
        ({"content": "x", "keywords": None}, TypeError, "'NoneType' object is not iterable"),
        ({"content": "x", "topic": None}, AttributeError, "'NoneType' object has no attribute 'lower'"),
        ({"content": "x", "importance": "high"}, TypeError, "unsupported operand type(s) for +: 'int' and 'str'"),
    ],
)
def test_keyword_values_of_the_wrong_kind_fail(make, memory, exc, text):
    vault, _ = make()
    with pytest.raises(exc) as info:
        vault.keyword_search("something", [memory])
    assert str(info.value) == text


@pytest.mark.parametrize("importance", [0.25, -1.0, 0, 3, True, False, 2 ** 63 - 1, -(2 ** 63), 2 ** 70,
                                        -(2 ** 65), fractions.Fraction(1, 3), 10 ** 400])
def test_keyword_importance_factor_as_the_interpreter_computes_it(make, importance):
    vault, _ = make()
    memory = {"id": "a", "content": "apple", "importance": importance}
    base = (0.3 + 0.05 * 5) * (0.5 + 1 / 1)
    try:
        expected = base * (1 + importance)
    except OverflowError as e:
        with pytest.raises(OverflowError, match=str(e)):
            vault.keyword_search("apple", [memory])
        return
    got = vault.keyword_search("apple", [memory])
    assert [r["keyword_score"] for r in got] == ([round(expected, 3)] if expected > 0.3 else [])


# -------------------------------------------------------------------- hybrid


def test_hybrid_scores_normalisation_and_key_order(make):
    vault, _ = make({"alpha beta": 0.8, "gamma": 0.4, "alpha only": -0.1})
    a = mem("A", "alpha beta", importance=1.0)
    b = mem("B", "gamma")
    c = mem("C", "alpha only")
    got = vault.hybrid_search("agent", "alpha beta", [a, b, c])
    kw = {r["id"]: r["keyword_score"] for r in vault.keyword_search("alpha beta", [a, b, c])}
    max_kw = max(kw.values())
    expected = {
        "A": (0.6 * 1.0 + 0.4 * (kw["A"] / max_kw), 1.0, kw["A"] / max_kw),
        "B": (0.6 * 0.5 + 0.4 * 0.0, 0.5, 0.0),
        "C": (0.6 * 0.0 + 0.4 * (kw["C"] / max_kw), 0.0, kw["C"] / max_kw),
    }
    # Ranked by the rounded fused score; ties keep the semantic-first order.
    assert [r["id"] for r in got] == sorted("ABC", key=lambda i: -round(expected[i][0], 3))
    for r in got:
        h, s, k = expected[r["id"]]
        assert (r["hybrid_score"], r["semantic_score"], r["keyword_score"]) == (round(h, 3), round(s, 3), round(k, 3))
    by_id = {r["id"]: r for r in got}
    assert list(by_id["A"])[-3:] == ["semantic_score", "hybrid_score", "keyword_score"]
    assert list(by_id["C"])[-3:] == ["keyword_score", "hybrid_score", "semantic_score"]
    assert list(by_id["A"])[:-3] == list(a)


def test_hybrid_depth_and_named_calls(make):
    vault, _ = make({f"t{i}": i / 10 for i in range(10)})
    seen = []
    real_sem, real_kw = vault.semantic_search, vault.keyword_search

    def sem(*args, **kw):
        seen.append(("semantic", args, dict(kw)))
        return real_sem(*args, **kw)

    def kws(*args, **kw):
        seen.append(("keyword", args, dict(kw)))
        return real_kw(*args, **kw)

    vault.semantic_search, vault.keyword_search = sem, kws
    memories = [mem(f"m{i}", f"t{i}") for i in range(10)]
    vault.hybrid_search("agent", "t1 words", memories, top_k=2)
    vault.hybrid_search("agent", "t1 words", memories, top_k=5)
    assert [(k, a, kw["top_k"]) for k, a, kw in seen] == [
        ("semantic", (), 6), ("keyword", (), 6), ("semantic", (), 10), ("keyword", (), 10)]
    assert list(seen[0][2]) == ["agent_id", "query", "memories", "top_k", "threshold"]
    assert seen[0][2]["threshold"] == 0.0 and list(seen[1][2]) == ["query", "memories", "top_k"]


def test_hybrid_threshold_is_tested_unrounded(make):
    vault, _ = make({"a": 0.7})
    memories = [mem("a", "a")]
    kwargs = dict(top_k=5, semantic_weight=0.49996, keyword_weight=0.0)
    assert vault.hybrid_search("agent", "zz", memories, threshold=0.5, **kwargs) == []
    got = vault.hybrid_search("agent", "zz", memories, threshold=0.4999, **kwargs)
    assert [r["hybrid_score"] for r in got] == [0.5]


def test_hybrid_ranks_by_the_rounded_score(make):
    # S is found by the semantic pass only, K by the keyword pass only; K's
    # fused score is higher but equal once rounded, so S (first) stays first.
    vault, _ = make({"plain text": 0.9, "kiwi fruit": -0.5})
    s = mem("S", "plain text")
    k = mem("K", "kiwi fruit")
    got = vault.hybrid_search("agent", "kiwi", [k, s], semantic_weight=0.6, keyword_weight=0.6001)
    assert [(r["id"], r["hybrid_score"]) for r in got] == [("S", 0.6), ("K", 0.6)]


def test_hybrid_query_not_embeddable_uses_keywords_alone(make, capsys):
    vault, _ = make(fail={"apple pie"})
    got = vault.hybrid_search("agent", "apple pie", [mem("a", "apple pie"), mem("b", "apple tart")])
    assert [(r["id"], r["hybrid_score"], r["semantic_score"]) for r in got][0] == ("a", 0.4, 0.0)
    assert "[Embedvault] Failed to embed query: cannot embed apple pie" in capsys.readouterr().err


def test_hybrid_short_query_uses_the_semantic_pass_alone(make):
    vault, _ = make({"x": 0.5, "y": 0.25})
    got = vault.hybrid_search("agent", "AI", [mem("x", "x"), mem("y", "y")])
    assert [(r["id"], r["hybrid_score"], r["keyword_score"]) for r in got] == [("x", 0.6, 0.0), ("y", 0.3, 0.0)]


def test_hybrid_empty_list_and_zero_top_k(make):
    vault, client = make({"a": 0.5})
    assert vault.hybrid_search("agent", "q", []) == []
    assert client.embedded == []
    assert vault.hybrid_search("agent", "q", [mem("a", "a")], top_k=0) == []
    assert vectors_file(vault).exists()


def test_hybrid_memory_found_by_both_passes_comes_once(make):
    vault, _ = make({"apple pie": 0.5})
    m = mem("a", "apple pie")
    got = vault.hybrid_search("agent", "apple pie", [m])
    assert len(got) == 1 and got[0]["hybrid_score"] == 1.0
    assert list(got[0]) == list(m) + ["semantic_score", "hybrid_score", "keyword_score"]


def test_subclass_overrides_are_used_by_name(tmp_path):
    class Tuned(LocalEmbedvault):
        def keyword_search(self, query, memories, top_k=5):
            return [dict(m, keyword_score=2.0) for m in memories[:1]]

        def _load_vectors(self, agent_id):
            return {"b": [0.5]}

    vault = Tuned(str(tmp_path / "r"), embedding_client=ScriptedClient({"a": 0.25}))
    got = vault.hybrid_search("agent", "q", [mem("a", "a"), mem("b", "b")])
    # b's vector comes from the overriding _load_vectors, a is embedded; the
    # keyword pass is the subclass's.
    assert [(r["id"], r["hybrid_score"], r["semantic_score"], r["keyword_score"]) for r in got] == [
        ("a", 0.7, 0.5, 1.0), ("b", 0.6, 1.0, 0.0)]
