"""Keyword search of the memory store, checked against a plain-Python model of
the scoring rules."""
import json
import random

import pytest

from norvane_mcp.orlith.recallbook import LocalRecallbook


def write_memories(store, agent, memories):
    store._save_agent_data(agent, "memories", memories)


EXPECTS = {"lossless_restatement": "str", "content": "str", "topic": "str", "keywords": "a list of str",
           "persons": "a list of str", "importance": "a number"}


def model_search(memories, query, top_k=5, memory_type=None, stopwords=None, said=None):
    """The scoring rules written out in Python, step by step. A value of the
    wrong kind costs only its key: the memory is scored without it, and the
    line the store writes for it is appended to `said`."""
    stop = LocalRecallbook.STOPWORDS if stopwords is None else stopwords
    words = query.lower().strip().split()
    meaningful = [w for w in words if w not in stop and len(w) > 2]
    if not meaningful:
        meaningful = [w for w in words if len(w) > 2]
    results = []
    for m in memories:
        if memory_type and m.get("memory_type") != memory_type:
            continue
        passed = []

        def wrong(key, found):
            passed.append(f'"{key}" should be {EXPECTS[key]}, not {found}')

        def words_of(key):
            value = m.get(key, [])
            try:
                return [k.lower() for k in value]
            except (TypeError, AttributeError):
                bad = [k for k in value if not isinstance(k, str)] if isinstance(value, list) else []
                wrong(key, f"a list holding {type(bad[0]).__name__}" if bad else type(value).__name__)
                return []

        restatement = m.get("lossless_restatement")
        if restatement and not isinstance(restatement, str):
            wrong("lossless_restatement", type(restatement).__name__)
            restatement = None
        content = restatement or m.get("content", "")
        if not isinstance(content, str):
            wrong("content", type(content).__name__)
            content = ""
        content = content.lower()
        keywords = words_of("keywords")
        topic = m.get("topic", "")
        if not isinstance(topic, str):
            wrong("topic", type(topic).__name__)
            topic = ""
        topic = topic.lower()
        persons = words_of("persons")
        score = 0.0
        matched = 0
        if len(meaningful) >= 2 and " ".join(meaningful) in content:
            score += 2.0
        for w in meaningful:
            ws = 0.0
            if w in content:
                ws += 0.3 + 0.05 * len(w)
                matched += 1
            for kw in keywords:
                if kw in w or w in kw:
                    ws += 0.6
                    break
            if w in topic:
                ws += 0.4
            for p in persons:
                if w in p:
                    ws += 0.5
                    break
            score += ws
        if meaningful:
            score *= 0.5 + matched / len(meaningful)
        importance = m.get("importance", 0.5)
        try:
            score *= 1 + importance
        except OverflowError:
            wrong("importance", "an int beyond a float's range")
        except TypeError:
            wrong("importance", type(importance).__name__)
        if passed and said is not None:
            said.append(f"[Recallbook] Memory {m['id']}: " + "; ".join(passed)
                        + ("; scored without it" if len(passed) == 1 else "; scored without them"))
        if score > 0.3 and matched > 0:
            r = dict(m)
            r["score"] = round(score, 3)
            r["matched_words"] = matched
            r["total_query_words"] = len(meaningful)
            results.append(r)
    results.sort(key=lambda r: r["score"], reverse=True)
    return results[:top_k]


def stderr_lines(capsys):
    return [line for line in capsys.readouterr().err.splitlines() if line]


def mem(content="", **kw):
    m = {"id": kw.pop("id", "m"), "content": content, "lossless_restatement": kw.pop("lr", content),
         "memory_type": kw.pop("memory_type", "episodic"), "keywords": kw.pop("keywords", []),
         "persons": kw.pop("persons", []), "entities": [], "topic": kw.pop("topic", ""),
         "importance": kw.pop("importance", 0.5), "metadata": {}}
    m.update(kw)
    return m


def test_worked_example(store):
    write_memories(store, "a", [mem("x", lr="I like the coffee shop downtown", keywords=["Coffee"])])
    [r] = store.search_memory("a", "The coffee shop")
    assert (r["score"], r["matched_words"], r["total_query_words"]) == (8.325, 2, 2)
    assert list(r)[-3:] == ["score", "matched_words", "total_query_words"]
    [r] = store.search_memory("a", "coffee shop?")
    assert (r["score"], r["matched_words"], r["total_query_words"]) == (1.8, 1, 2)


def test_stopwords_set():
    sw = LocalRecallbook.STOPWORDS
    assert isinstance(sw, set) and len(sw) == 136
    assert {"dare", "loves", "user", "agent", "themselves"} <= sw and "memory" not in sw


@pytest.mark.parametrize("query, expect_ids", [
    ("", []),
    ("   ", []),
    ("AI", []),                       # words of one or two characters never count
    ("what about those", ["stop"]),   # only stop words: searched with them
    ("coffee?", []),                  # punctuation stays part of the word
    ("art", ["start"]),               # substring matching
    ("category", ["cat"]),            # the keyword is contained in the word (content must match)
    ("words", []),                    # keyword/topic alone never keeps a memory
])
def test_query_words(store, query, expect_ids):
    write_memories(store, "a", [
        mem("what about those days", id="stop"),
        mem("coffee. again", id="cof"),
        mem("the start of it", id="start"),
        mem("a category list", id="cat", keywords=["cat"]),
        mem("nothing", id="kwonly", keywords=["words"], topic="words"),
    ])
    got = [r["id"] for r in store.search_memory("a", query, top_k=10)]
    assert got == expect_ids
    if query == "category":
        assert store.search_memory("a", query)[0]["score"] == round((0.3 + 0.05 * 8 + 0.6) * 1.5 * 1.5, 3)


def test_matches_model_on_random_corpus(store):
    rng = random.Random(7)
    vocab = ["coffee", "shop", "Café", "ΣΑΣ", "İstanbul", "the", "about", "art", "start", "tea",
             "Ωmega", "日本語", "x", "ok", "memory", "Alice", "bob", "shop?", "DOWNTOWN", "ǅemal"]
    memories = []
    for i in range(300):
        words = rng.choices(vocab, k=rng.randint(0, 8))
        memories.append(mem(
            " ".join(rng.choices(vocab, k=3)), id=f"m{i}", lr=" ".join(words) if rng.random() < .8 else "",
            keywords=rng.sample(vocab, rng.randint(0, 3)), persons=rng.sample(vocab, rng.randint(0, 2)),
            topic=rng.choice(vocab + [""]), importance=rng.choice([0.5, 0, 1, 0.33, -1, 7.5, 2, True]),
            memory_type=rng.choice(["episodic", "semantic"])))
    write_memories(store, "a", memories)
    loaded = json.loads(json.dumps(memories, default=str))
    for _ in range(150):
        q = " ".join(rng.choices(vocab, k=rng.randint(0, 4)))
        k = rng.choice([5, 0, -2, 50, 10**20])
        mt = rng.choice([None, "", "semantic"])
        assert store.search_memory("a", q, k, mt) == model_search(loaded, q, k, mt), (q, k, mt)


@pytest.mark.parametrize("top_k", [0, 1, 3, -1, -3, -10, 10**20, -(10**20), 2.9, True])
def test_top_k_slice(store, top_k):
    write_memories(store, "a", [mem(f"coffee {'shop ' * i}", id=str(i)) for i in range(4)])
    expect = model_search(json.loads(json.dumps([mem(f"coffee {'shop ' * i}", id=str(i)) for i in range(4)])),
                          "coffee shop", 10)[:int(top_k)]
    assert store.search_memory("a", "coffee shop", top_k) == expect


def test_top_k_refuses_none_and_text(store):
    with pytest.raises(TypeError):
        store.search_memory("a", "x", None)
    with pytest.raises(TypeError):
        store.search_memory("a", "x", "5")


def test_ties_keep_file_order_and_score_key_is_overwritten(store):
    write_memories(store, "a", [mem("coffee", id="1", score=99), mem("coffee", id="2"), mem("coffee", id="3")])
    res = store.search_memory("a", "coffee")
    assert [r["id"] for r in res] == ["1", "2", "3"]
    assert res[0]["score"] == res[1]["score"]
    assert list(res[0]) == list(mem("coffee", id="1", score=99)) + ["matched_words", "total_query_words"]
    assert store.get_memory_by_id("a", "1")["score"] == 99


def test_restatement_falls_back_to_content_and_importance(store):
    write_memories(store, "a", [mem("coffee here", id="c", lr=""), mem("coffee", id="neg", importance=-1),
                                mem("coffee", id="zero", importance=0)])
    res = store.search_memory("a", "coffee")
    assert [r["id"] for r in res] == ["c", "zero"]
    assert res[1]["score"] == round((0.3 + 0.05 * 6) * 1.5, 3)


def test_memory_type_filter(store):
    write_memories(store, "a", [mem("coffee", id="e"), mem("coffee", id="s", memory_type="semantic"),
                                {"id": "no-type", "content": "coffee"}])
    assert [r["id"] for r in store.search_memory("a", "coffee", 5, "semantic")] == ["s"]
    assert len(store.search_memory("a", "coffee", 5, "")) == 3
    assert store.search_memory("a", "coffee", 5, "working") == []


@pytest.mark.parametrize("bad, said", [
    ({"keywords": None}, '"keywords" should be a list of str, not NoneType'),
    ({"keywords": 5}, '"keywords" should be a list of str, not int'),
    ({"keywords": [1]}, '"keywords" should be a list of str, not a list holding int'),
    ({"persons": None}, '"persons" should be a list of str, not NoneType'),
    ({"topic": None}, '"topic" should be str, not NoneType'),
    ({"lossless_restatement": 5}, '"lossless_restatement" should be str, not int'),
    ({"importance": "high"}, '"importance" should be a number, not str'),
    ({"importance": None}, '"importance" should be a number, not NoneType'),
    ({"importance": 10**400}, '"importance" should be a number, not an int beyond a float\'s range'),
])
def test_a_wrong_value_kind_costs_only_its_key(store, capsys, bad, said):
    m = mem("coffee", id="x")
    m.update(bad)
    memories = [mem("coffee beans", id="ok"), m]
    write_memories(store, "a", memories)
    capsys.readouterr()
    res = store.search_memory("a", "coffee")
    assert res == model_search(json.loads(json.dumps(memories)), "coffee")
    assert sorted(r["id"] for r in res) == ["ok", "x"]  # the bad memory is still found
    assert stderr_lines(capsys) == [f"[Recallbook] Memory x: {said}; scored without it"]


def test_importance_of_the_wrong_kind_counts_as_zero(store, capsys):
    write_memories(store, "a", [mem("coffee", id="x", importance="very"), mem("coffee", id="y", importance=0)])
    capsys.readouterr()
    [x, y] = store.search_memory("a", "coffee")
    assert (x["id"], x["importance"], y["id"]) == ("x", "very", "y")
    assert x["score"] == y["score"] == round((0.3 + 0.05 * 6) * 1.5, 3)
    assert stderr_lines(capsys) == [
        '[Recallbook] Memory x: "importance" should be a number, not str; scored without it']


def test_non_map_and_null_lists(store):
    write_memories(store, "a", [5])
    with pytest.raises(AttributeError):
        store.search_memory("a", "coffee")
    store._ensure_agent("b")
    (store.agents_path / "b" / "memories.json").write_text("null")
    with pytest.raises(TypeError):
        store.search_memory("b", "coffee")


def test_search_creates_agent_folder(store):
    assert store.search_memory("new", "") == []
    assert (store.agents_path / "new" / "memories.json").read_text() == "[]"


def test_big_and_unusual_values_pass_through(store):
    memories = [mem("coffee", id="x", importance=2 ** 70, metadata={"n": 2 ** 80}),
                mem("coffee", id="y", importance=2 ** 64 - 1), mem("coffee", id="z", importance=-(2 ** 65))]
    write_memories(store, "a", memories)
    res = store.search_memory("a", "coffee")
    assert res == model_search(memories, "coffee")
    assert res[0]["metadata"]["n"] == 2 ** 80


def test_stopwords_are_read_at_every_search(store, monkeypatch):
    write_memories(store, "a", [mem("coffee shop", id="1")])
    assert store.search_memory("a", "coffee shop")[0]["total_query_words"] == 2
    monkeypatch.setattr(LocalRecallbook, "STOPWORDS", LocalRecallbook.STOPWORDS | {"shop"})
    assert store.search_memory("a", "coffee shop")[0]["total_query_words"] == 1


@pytest.mark.parametrize("extra", [
    {"keywords": {"Coffee": 1, "x": [1, {"y": 2}]}},     # a map: its keys are the keywords
    {"keywords": "coffee"},                              # a text: its characters
    {"persons": {"Coffee Lover": None}},
    {"lossless_restatement": 0}, {"lossless_restatement": []}, {"lossless_restatement": {}},
    {"lossless_restatement": None}, {"lossless_restatement": False}, {"lossless_restatement": 0.0},
    {"lossless_restatement": ""},
    {"importance": True}, {"importance": 3}, {"importance": -2 ** 63}, {"importance": 1e308},
    {"topic": "COFFEE"}, {"memory_type": None}, {"memory_type": ["semantic"]},
    {"nested": {"keywords": None, "content": 5}},        # members of inner maps are not the memory's
])
def test_unusual_member_values_match_the_model(store, extra):
    m = mem("coffee shop today", id="x", keywords=["shop"])
    m.update(extra)
    write_memories(store, "a", [m, mem("coffee", id="y")])
    loaded = json.loads(json.dumps([m, mem("coffee", id="y")]))
    for q, mt in (("coffee", None), ("coffee shop", None), ("coffee", "episodic")):
        assert store.search_memory("a", q, 5, mt) == model_search(loaded, q, 5, mt)


@pytest.mark.parametrize("bad", [
    {"keywords": [["x"]]},
    {"keywords": [{"x": 1}]},
    {"persons": [None]},
    {"lossless_restatement": [1]},
    {"lossless_restatement": {"a": 1}},
    {"content": 5, "lossless_restatement": ""},
    {"importance": [0.5]},
    {"importance": {}},
    {"topic": 1.5},
    {"content": None, "lossless_restatement": None, "topic": [], "importance": "x"},
])
def test_more_wrong_kinds(store, capsys, bad):
    m = mem("coffee", id="x")
    m.update(bad)
    write_memories(store, "a", [mem("coffee", id="ok"), m])
    capsys.readouterr()
    said = []
    assert store.search_memory("a", "coffee") == model_search(
        json.loads(json.dumps([mem("coffee", id="ok"), m])), "coffee", said=said)
    assert stderr_lines(capsys) == said and len(said) == 1
    # a type filter that skips the bad memory says nothing of it
    m["memory_type"] = "other"
    write_memories(store, "a", [mem("coffee", id="ok"), m])
    capsys.readouterr()
    assert [r["id"] for r in store.search_memory("a", "coffee", 5, "episodic")] == ["ok"]
    assert stderr_lines(capsys) == []


def test_parse_errors_come_before_memory_errors(store):
    store._ensure_agent("a")
    f = store.agents_path / "a" / "memories.json"
    f.write_text('[5, {"content": "coffee"}')
    with pytest.raises(json.JSONDecodeError):
        store.search_memory("a", "coffee")
    f.write_text('[5, {"content": "coffee"}]')
    with pytest.raises(AttributeError, match="'int' object has no attribute 'get'"):
        store.search_memory("a", "coffee")
    f.write_text('{"content": "coffee"}')
    with pytest.raises(TypeError):
        store.search_memory("a", "coffee")


def test_random_member_kinds_match_the_model_results_and_lines(store, capsys):
    rng = random.Random(11)
    kinds = [None, True, False, 0, 3, 0.0, 2.5, "", "Coffee", "shop", [], ["coffee"], ["x", 1], [["y"]],
             {}, {"coffee": 1}, {"a": [1]}, 2 ** 70]
    keys = ["lossless_restatement", "content", "keywords", "topic", "persons", "importance", "memory_type"]
    for trial in range(300):
        memories = []
        for i in range(rng.randint(1, 4)):
            m = {"id": str(i)}
            for k in rng.sample(keys, rng.randint(0, len(keys))):
                m[k] = rng.choice(kinds)
            memories.append(m)
        write_memories(store, "a", memories)
        loaded = json.loads(json.dumps(memories))
        q = rng.choice(["coffee", "coffee shop", "the", "xy"])
        mt = rng.choice([None, "Coffee"])
        said = []
        expected = model_search(loaded, q, 5, mt, said=said)
        capsys.readouterr()
        assert store.search_memory("a", q, 5, mt) == expected, memories
        assert stderr_lines(capsys) == said, memories
