"""The memory retriever: settings record, process-wide retriever, query
analysis, person boost and time window, reflection rounds and retrieve."""
import dataclasses
import os
import pickle
import random
import subprocess
import sys
import textwrap
import threading
import time
from datetime import datetime, timedelta

import pytest

from blendseek_support import (SPANS, STOPWORDS, ScriptedVault, load_blendseek,
                               reference_analysis, reference_complexity)

bs = load_blendseek()

DEFAULTS = (10, 10, 5, 0.6, 0.4, False, False, 2, 0.1)


pytestmark = pytest.mark.usefixtures("fresh_vector_objects")


@pytest.fixture
def vault():
    return ScriptedVault()


@pytest.fixture
def retriever(vault):
    return bs.Blendseek(embedvault=vault, config=bs.RetrievalConfig())


def r(id_, score, persons=(), **extra):
    return {"id": id_, "content": f"memory {id_}", "persons": list(persons),
            "hybrid_score": score, **extra}


# ----------------------------------------------------------------------------
# Settings record


def test_retrieval_config_is_a_plain_record():
    cfg = bs.RetrievalConfig()
    assert dataclasses.is_dataclass(cfg)
    assert [f.name for f in dataclasses.fields(cfg)] == [
        "semantic_top_k", "keyword_top_k", "final_top_k", "semantic_weight", "keyword_weight",
        "enable_query_expansion", "enable_reflection", "max_reflection_rounds",
        "min_score_threshold"]
    assert cfg == bs.RetrievalConfig(*DEFAULTS)
    assert cfg == bs.RetrievalConfig(semantic_weight=0.6, keyword_weight=0.4,
                                     enable_reflection=False)
    assert repr(cfg) == (
        "RetrievalConfig(semantic_top_k=10, keyword_top_k=10, final_top_k=5, "
        "semantic_weight=0.6, keyword_weight=0.4, enable_query_expansion=False, "
        "enable_reflection=False, max_reflection_rounds=2, min_score_threshold=0.1)")
    assert type(cfg).__hash__ is None
    assert type(cfg).__module__ == "norvane_mcp.orlith.blendseek"
    assert cfg != bs.RetrievalConfig(final_top_k=6)
    assert (cfg == DEFAULTS) is False
    assert pickle.loads(pickle.dumps(cfg)) == cfg
    assert dataclasses.replace(cfg, final_top_k=7).final_top_k == 7
    match cfg:
        case bs.RetrievalConfig(10, 10, final):
            assert final == 5
        case _:
            pytest.fail("positional pattern")
    # Kinds are declarations only.
    odd = bs.RetrievalConfig(final_top_k="x")
    odd.semantic_weight = None
    assert odd.final_top_k == "x" and odd.semantic_weight is None


# ----------------------------------------------------------------------------
# Construction and the process-wide retriever


@pytest.mark.parametrize("config", [None, {}, False, 0])
def test_constructor_fills_empty_arguments(monkeypatch, config):
    calls = []
    sentinel = object()
    monkeypatch.setattr(bs, "get_embedvault", lambda *a, **k: calls.append((a, k)) or sentinel)
    b = bs.Blendseek(config=config)
    assert b.embedvault is sentinel and calls == [((), {})]
    assert b.config == bs.RetrievalConfig()


def test_constructor_keeps_given_objects(vault):
    cfg = bs.RetrievalConfig(final_top_k=3)
    b = bs.Blendseek(vault, cfg)
    assert b.embedvault is vault and b.config is cfg
    assert vars(b) == {"embedvault": vault, "config": cfg}
    b.extra = 1  # hosts may hang their own attributes on it


def test_first_getter_call_decides(monkeypatch, vault):
    default_vault = ScriptedVault()
    monkeypatch.setattr(bs, "get_embedvault", lambda: default_vault)
    first = bs.get_retriever()
    second = bs.get_retriever(vault, bs.RetrievalConfig(final_top_k=1))
    assert second is first
    assert first.embedvault is default_vault and first.config == bs.RetrievalConfig()


def test_getter_keeps_the_callers_record_and_reset_forgets(vault):
    cfg = bs.RetrievalConfig(semantic_weight=0.7)
    first = bs.get_retriever(embedvault=vault, config=cfg)
    assert first.embedvault is vault and first.config is cfg
    cfg.final_top_k = 9
    assert bs.get_retriever().config.final_top_k == 9
    assert bs._retriever_singleton is first

    assert bs.reset_retriever() is None
    assert bs._retriever_singleton is None
    cfg2 = bs.RetrievalConfig(final_top_k=2)
    second = bs.get_retriever(vault, cfg2)
    assert second is not first and second.config is cfg2
    assert first.config is cfg


def test_reset_without_retriever_is_harmless():
    assert bs.reset_retriever() is None
    assert bs.reset_retriever() is None
    assert bs._retriever_singleton is None


def test_failed_creation_reaches_caller_and_retries(monkeypatch):
    attempts = []

    def flaky():
        attempts.append(1)
        if len(attempts) == 1:
            raise OSError("index unavailable")
        return "vault"

    monkeypatch.setattr(bs, "get_embedvault", flaky)
    with pytest.raises(OSError, match="index unavailable"):
        bs.get_retriever()
    assert bs._retriever_singleton is None
    assert bs.get_retriever().embedvault == "vault"  # the lock was released
    assert len(attempts) == 2


def test_concurrent_first_calls_create_one_retriever(monkeypatch):
    created = []

    def slow_vault():
        created.append(1)
        time.sleep(0.05)
        return ScriptedVault()

    monkeypatch.setattr(bs, "get_embedvault", slow_vault)
    got = []
    threads = [threading.Thread(target=lambda: got.append(bs.get_retriever())) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(created) == 1
    assert len({id(x) for x in got}) == 1


def test_getter_arguments():
    with pytest.raises(TypeError):
        bs.get_retriever(1, 2, 3)
    with pytest.raises(TypeError):
        bs.get_retriever(vault=1)
    with pytest.raises(TypeError):
        bs.reset_retriever(1)


# ----------------------------------------------------------------------------
# Query analysis

EXAMPLES = [
    # query, keywords, persons, time type, complexity
    ("", [], [], None, 0.0),
    ("What did Finance and Legal discuss about the budget, yesterday?",
     ["finance", "legal", "discuss", "budget,", "yesterday?"], ["Finance", "Legal"],
     "yesterday", 0.9999999999999999),
    ("Show me the notes", ["notes"], [], None, 0.4),
    ("I visited Berlin. Tell me about Recall", ["visited", "berlin."], ["Berlin."], None, 0.7),
    ("Who?", ["who?"], ["Who?"], None, 0.45000000000000007),
    ("LAST   WEEK notes", ["last", "week", "notes"], ["LAST", "WEEK"], "last_week", 0.65),
    ("Cats And Dogs", ["cats", "dogs"], ["Cats", "Dogs"], None, 0.65),
    ("Notes, plans", ["notes,", "plans"], ["Notes,"], None, 0.6),
    ("this week or last month", ["week", "last", "month"], [], "last_month", 0.55),
    ("recents", ["recents"], [], None, 0.15000000000000002),
    ("Recently we spoke", ["recently", "spoke"], ["Recently"], "recent", 0.65),
    ("Berlin's budget", ["berlin's", "budget"], ["Berlin's"], None, 0.5),
]


@pytest.mark.parametrize("query,keywords,persons,time_type,complexity", EXAMPLES)
def test_analysis_values(retriever, query, keywords, persons, time_type, complexity):
    a = retriever._analyze_query(query)
    assert list(a) == ["keywords", "persons", "time_filter", "entities", "complexity",
                       "original_query"]
    assert a["keywords"] == keywords
    assert a["persons"] == persons
    assert (a["time_filter"] or {}).get("type") == time_type
    assert a["entities"] == []
    assert a["complexity"] == complexity  # to the last bit
    assert a["original_query"] is query
    assert (reference_analysis(query)) == (keywords, persons, time_type, complexity)


def _random_queries(n, seed=7):
    pool = ["today", "Today", "TODAY", "yesterday", "last", "Last", "week", "WEEK", "month",
            "this", "This", "recent", "recently", "Recently", "recents", "la\u017ft", "th\u0131s",
            "wee\u212a", "TH\u0130S", "\u0301", "_", "and", "And", ",", "Dana", "dana", "Who?",
            "What", "show", "\u24b6bc", "\u01c5x", "\u00e9t\u00e9", "\u03a3\u0391\u03a3", "x",
            "ab", "abc", "R\u00e9sum\u00e9", "2024", "\u0663\u0664", "budget.", "O'Neil", "me",
            "\U0001d400bc", "-", "today-ish", "\u00bd"]
    seps = [" ", "", "\t", "\u3000", "  ", "\u200b", "\x1c", "\u00a0", "\n"]
    rng = random.Random(seed)
    for _ in range(n):
        parts = [rng.choice(pool) for _ in range(rng.randint(0, 9))]
        yield "".join(p + rng.choice(seps) for p in parts)


def test_analysis_matches_the_interpreters_reading(retriever):
    for query in _random_queries(3000):
        a = retriever._analyze_query(query)
        got = (a["keywords"], a["persons"], (a["time_filter"] or {}).get("type"),
               a["complexity"])
        assert got == reference_analysis(query), repr(query)


@pytest.mark.parametrize("query,expected", [
    ("today", "today"), ("TODAY!", "today"), ("\u0301today", "today"), ("_today", None),
    ("today_", None), ("today\u00e9", None), ("to-day", None), ("todays", None),
    ("la\u017ft week", "last_week"), ("th\u0131s month", "this_month"),
    ("TH\u0130S week", "this_week"), ("last wee\u212a", "last_week"),
    ("last\u3000\u2028week", "last_week"), ("last\u200bweek", None), ("lastweek", None),
    ("last\x1cweek", "last_week"), ("recently", "recent"), ("recentlyx", None),
    ("recentl", None), ("recent.", "recent"), ("yesterday's", "yesterday"),
    ("1today", None), ("\u0663today", None), ("Dana\ud800 today", "today"),
])
def test_time_patterns(retriever, query, expected):
    tf = retriever._extract_time_filter(query)
    assert (tf or {}).get("type") == expected
    assert expected == (None if expected is None else expected)


@pytest.mark.parametrize("phrase", ["today", "yesterday", "last week", "last month",
                                    "this week", "this month", "recently"])
def test_time_window_spans(retriever, phrase):
    tf = retriever._extract_time_filter(phrase)
    assert list(tf) == ["type", "start", "end"]
    start = datetime.fromisoformat(tf["start"])
    end = datetime.fromisoformat(tf["end"])
    assert end - start == timedelta(days=SPANS[tf["type"]])
    assert abs(datetime.now() - end) < timedelta(seconds=5)
    assert tf["end"] == end.isoformat() and tf["start"] == start.isoformat()
    if phrase == "today":
        assert tf["start"] == tf["end"]


def test_time_window_is_wall_clock_across_a_daylight_saving_change(tmp_path):
    # A zone whose summer time began two days ago: a window of a week or a
    # month reaches back across the change and still spans whole days.
    yday = datetime.now().timetuple().tm_yday
    start_day = (yday - 3) % 365 + 1
    end_day = (yday + 150) % 365 + 1
    tz = f"XST3XDT,J{start_day}/0,J{end_day}/0"
    code = textwrap.dedent(f"""
        import sys; sys.path[:0] = {sys.path!r}
        from blendseek_support import load_blendseek
        from datetime import datetime, timedelta
        import time
        bs = load_blendseek()
        b = bs.Blendseek(embedvault=object())
        for phrase, days in (("last week", 7), ("last month", 30)):
            tf = b._extract_time_filter(phrase)
            start, end = datetime.fromisoformat(tf["start"]), datetime.fromisoformat(tf["end"])
            assert end - start == timedelta(days=days), (tf, days)
            assert abs(datetime.now() - end) < timedelta(seconds=5)
        print(time.daylight, time.localtime().tm_isdst)
    """)
    env = dict(os.environ, TZ=tz)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         cwd=str(tmp_path))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", "1"]


def test_stopwords_are_a_new_set_each_time(retriever):
    a, b = retriever._get_stopwords(), retriever._get_stopwords()
    assert a == b == STOPWORDS and len(a) == 103
    assert a is not b and isinstance(a, set)
    a.add("budget")
    assert "budget" not in retriever._get_stopwords()


def test_lone_surrogates_survive_analysis(retriever):
    q = "Dana\ud800x met \udfff\udfffzz today"
    a = retriever._analyze_query(q)
    assert a["persons"] == ["Dana\ud800x"]
    assert a["keywords"] == ["dana\ud800x", "met", "\udfff\udfffzz", "today"]


@pytest.mark.parametrize("args", [
    ("q", ["a", "b"], [], None),
    ("q", [1] * 30, ["P"] * 9, {"x": 1}),
    ("Why, and how", [], [], {}),
    ("a b c d e f g h", ["x"], ["P", "Q"], {"type": "today"}),
])
def test_estimate_complexity_directly(retriever, args):
    assert retriever._estimate_complexity(*args) == reference_complexity(*args)


@pytest.mark.parametrize("args", [
    (1, [], [], None), ("q", (), [], None), ("q", [], None, None), ("q", [], [], []),
    ("q", [], [], "today"),
])
def test_estimate_complexity_argument_kinds(retriever, args):
    with pytest.raises(TypeError):
        retriever._estimate_complexity(*args)


@pytest.mark.parametrize("analysis,base_k,expected", [
    ({}, 5, 7), ({"complexity": 0.0}, 5, 5), ({"complexity": 0.7}, 5, 8),
    ({"complexity": 1.0}, 5, 10), ({"complexity": 0.3}, 3, 3), ({"complexity": 5}, 4, 12),
    ({"complexity": -1}, 4, 4), ({"complexity": 0.5}, 5.9, 7), ({"complexity": True}, 2, 4),
    ({"complexity": 0.5}, -2, -2), ({"complexity": 0.5}, 10**20, 15 * 10**19),
    ({"complexity": 0.9999999999999999}, 5, 10),
])
def test_dynamic_depth(retriever, analysis, base_k, expected):
    got = retriever._compute_dynamic_k(analysis, base_k)
    assert got == expected and type(got) is int
    c = analysis.get("complexity", 0.5)
    k = int(base_k)
    assert got == max(k, min(int(k * (1 + 1.0 * c)), k * 3))


@pytest.mark.parametrize("analysis,base_k,error", [
    ({"complexity": None}, 5, TypeError), ({"complexity": "x"}, 5, TypeError),
    ({}, None, TypeError), ({}, "5", TypeError), ([], 5, TypeError),
    ({"complexity": float("nan")}, 5, ValueError), ({"complexity": float("inf")}, 5, OverflowError),
])
def test_dynamic_depth_errors(retriever, analysis, base_k, error):
    with pytest.raises(error):
        retriever._compute_dynamic_k(analysis, base_k)


def test_analysis_steps_can_be_replaced():
    class Narrow(bs.Blendseek):
        def _get_stopwords(self):
            return {"notes"}

    b = Narrow(embedvault=object())
    a = b._analyze_query("Show me the notes")
    assert a["keywords"] == ["show", "the"] and a["persons"] == ["Show"]
    assert a["complexity"] == reference_complexity("Show me the notes", ["show", "the"],
                                                   ["Show"], None)

    plain = bs.Blendseek(embedvault=object())
    plain._extract_time_filter = lambda q: {"type": "custom", "seen": q}
    assert plain._analyze_query("Hello World")["time_filter"] == {"type": "custom",
                                                                  "seen": "hello world"}


# ----------------------------------------------------------------------------
# Person boost and time window


@pytest.mark.parametrize("query_persons,memory_persons,score,expected", [
    (["Dana"], ["dana", "Ravi"], 0.5, 0.7),
    (["Dan"], ["Dana"], 0.5, 0.5),
    (["Dana", "Dana"], ["dana"], 0.5, 0.9),
    (["Dana"], ["dana", "DANA"], 0.5, 0.7),
    (["Dana", "Ravi"], ["ravi", "dana"], 0.5, 0.9),
    (["Dana"], ["dana"], 0.523, 0.7230000000000001),
])
def test_person_boost(retriever, query_persons, memory_persons, score, expected):
    original = r("m1", score, memory_persons)
    results = [original]
    out = retriever._apply_symbolic_filter(results, {"persons": query_persons})
    assert out[0]["hybrid_score"] == expected
    assert out is not results and results == [original]
    assert original["hybrid_score"] == score
    if expected == score:
        assert out[0] is original
    else:
        assert out[0] is not original
        assert list(out[0]) == list(original)
        assert out[0]["persons"] is original["persons"]  # shallow copy


def test_boost_reranks_stably(retriever):
    a, b = r("A", 0.8), r("B", 0.6, ["Kim"])
    out = retriever._apply_symbolic_filter([a, b], {"persons": ["Kim"]})
    assert [x["id"] for x in out] == ["A", "B"] and out[1]["hybrid_score"] == 0.8
    b = r("B", 0.75, ["Kim"])
    out = retriever._apply_symbolic_filter([a, b], {"persons": ["Kim"]})
    assert [x["id"] for x in out] == ["B", "A"] and out[0]["hybrid_score"] == 0.95


def test_boost_without_scores(retriever):
    plain = {"id": "x"}
    match = {"id": "y", "persons": ["kim"]}
    out = retriever._apply_symbolic_filter([plain, match], {"persons": ["Kim"]})
    assert out[0]["hybrid_score"] == 0.2 and out[1] is plain


def test_time_window_keeps_every_result_in_place(retriever):
    tf = retriever._extract_time_filter("today")
    results = [r("a", 0.9, created_at="2000-01-01T00:00:00"), r("b", 0.5),
               r("c", 0.3, created_at=datetime.now().isoformat())]
    out = retriever._apply_symbolic_filter(results, {"persons": [], "time_filter": tf})
    assert len(out) == 3 and all(x is y for x, y in zip(out, results))


def test_sort_with_odd_scores_follows_the_interpreter(retriever):
    nan = float("nan")
    results = [r("a", 1.0), r("b", nan), r("c", 2.0), r("d", 0.5), {"id": "e"}, r("f", 2)]
    out = retriever._apply_symbolic_filter(results, {"time_filter": {"start": "2024-01-01",
                                                                     "end": "2024-01-02"}})
    expected = sorted(results, key=lambda x: x.get("hybrid_score", 0), reverse=True)
    assert [x["id"] for x in out] == [x["id"] for x in expected]


@pytest.mark.parametrize("time_filter,error", [
    ({"end": "2024-01-01T00:00:00"}, KeyError),
    ({"start": "2024-01-01T00:00:00Z", "end": "2024-01-01T00:00:00"}, ValueError),
    ({"start": "2024-01-01T00:00:00.1234", "end": "2024-01-01"}, ValueError),
    ({"start": 5, "end": "2024-01-01"}, TypeError),
    (["start"], TypeError),
])
def test_time_window_must_parse(retriever, time_filter, error):
    with pytest.raises(error):
        retriever._apply_symbolic_filter([], {"time_filter": time_filter})


@pytest.mark.parametrize("results,analysis,error", [
    ([{"persons": None}], {"persons": ["Kim"]}, TypeError),
    ([{"persons": [3]}], {"persons": ["Kim"]}, AttributeError),
    ([{"persons": ["kim"]}], {"persons": [3]}, AttributeError),
    ((), {}, TypeError),
    ([], [], TypeError),
])
def test_symbolic_step_errors(retriever, results, analysis, error):
    with pytest.raises(error):
        retriever._apply_symbolic_filter(results, analysis)


def test_null_persons_in_analysis_mean_no_boost(retriever):
    m = r("a", 0.5, ["kim"])
    assert retriever._apply_symbolic_filter([m], {"persons": None})[0] is m


# ----------------------------------------------------------------------------
# Reflection


@pytest.mark.parametrize("keywords,persons,expected", [
    (["project", "deadline", "budget", "release"], ["Dana"], ["project", "deadline", "budget"]),
    (["api", "log", "deployment", "cache"], ["Dana"], ["deployment", "api log", "Dana"]),
    (["api", "log"], ["Dana", "Ravi", "Kim"], ["api log", "Dana", "Ravi"]),
    (["deployment"], [], ["deployment"]),
    ([], ["Dana"], []),
    (["dup", "dup"], ["dup dup"], ["dup dup", "dup dup"]),
])
def test_sub_queries(retriever, keywords, persons, expected):
    analysis = {"keywords": keywords, "persons": persons}
    assert retriever._generate_additional_queries("q", analysis, []) == expected


def test_sub_queries_need_lengths(retriever):
    assert retriever._generate_additional_queries("q", {}, []) == []
    with pytest.raises(TypeError):
        retriever._generate_additional_queries("q", {"keywords": [5, "abcd"]}, [])
    assert retriever._generate_additional_queries("q", {"keywords": ["ab", "cd", "ef", 5]},
                                                  []) == ["ab cd"]


def _reflect(retriever, initial, analysis, target_k, agent="agent"):
    return retriever._retrieve_with_reflection(agent, "orig", [{"id": "m"}], initial, analysis,
                                               target_k)


def test_reflection_discounts_and_merges(retriever, vault):
    vault.script = {
        "deployment": [r("new1", 0.8), r("init", 0.99), {"content": "no id", "hybrid_score": 1.0},
                       r("", 1.0)],
        "api log": [r("new1", 0.9), r("new2", 0.7)],
    }
    initial = [r("init", 0.5), r("other", 0.6)]
    analysis = {"keywords": ["api", "log", "deployment"], "persons": []}
    out = _reflect(retriever, list(initial), analysis, 5)
    assert [x["id"] for x in out] == ["new1", "new2", "other", "init"]
    assert out[0]["hybrid_score"] == 0.7200000000000001  # discounted once, from its first find
    assert out[1]["hybrid_score"] == 0.63
    assert out[3] is initial[0] and initial[0]["hybrid_score"] == 0.5
    # Two rounds allowed; the first round stays short of 5, so the second runs the same subs.
    queries = [c["query"] for c in vault.calls]
    assert queries == ["deployment", "api log"] * 2
    assert all(c["top_k"] == 5 and c["semantic_weight"] == 0.6 and c["keyword_weight"] == 0.4
               and c["agent_id"] == "agent" for c in vault.calls)


def test_reflection_stops_when_enough(retriever, vault):
    vault.script = {"deployment": [r(f"n{i}", 0.5) for i in range(4)]}
    initial = [r("a", 0.9), r("b", 0.8)]
    out = _reflect(retriever, initial, {"keywords": ["deployment"]}, 5)
    assert len(out) == 6 and len(vault.calls) == 1  # the second round stops at once


@pytest.mark.parametrize("rounds,initial_n,target", [(0, 1, 5), (2, 3, 3), (-1, 0, 2)])
def test_reflection_without_search_keeps_order(retriever, vault, rounds, initial_n, target):
    retriever.config.max_reflection_rounds = rounds
    initial = [r(str(i), 0.1 * i) for i in range(initial_n)]  # ascending: not sorted again
    out = _reflect(retriever, initial, {"keywords": ["deployment"]}, target)
    assert out == initial and out is not initial and all(x is y for x, y in zip(out, initial))
    assert vault.calls == []


def test_reflection_without_keywords_makes_no_search(retriever, vault):
    out = _reflect(retriever, [], {"keywords": [], "persons": ["Dana"]}, 5)
    assert out == [] and vault.calls == []


@pytest.mark.parametrize("rounds", [2.0, None, "2"])
def test_reflection_rounds_must_be_an_integer(retriever, rounds):
    retriever.config.max_reflection_rounds = rounds
    with pytest.raises(TypeError):
        _reflect(retriever, [], {"keywords": ["deployment"]}, 5)


def test_reflection_reads_weights_per_search(retriever, vault):
    retriever.config = bs.RetrievalConfig(semantic_weight=1, keyword_weight=0.25,
                                          max_reflection_rounds=1)
    _reflect(retriever, [], {"keywords": ["alpha", "beta"]}, 3)
    assert [(c["query"], c["semantic_weight"], c["keyword_weight"]) for c in vault.calls] == [
        ("alpha", 1, 0.25), ("beta", 1, 0.25), ("alpha beta", 1, 0.25)]


# ----------------------------------------------------------------------------
# retrieve

MEMS = [{"id": "m1", "content": "x"}]


def scored(n, start=0.9, step=0.1):
    return [r(f"m{i}", round(start - i * step, 3)) for i in range(n)]


@pytest.mark.parametrize("top_k,k", [
    (None, 5), (0, 5), (0.5, 5), (2.7, 2), (3, 3), (True, 1), (-2, -2), (10**30, 10**30),
])
def test_retrieve_counts(retriever, vault, top_k, k):
    query = "plain words here"
    results = scored(12)
    vault.script = {query: results}
    out = retriever.retrieve("agent", query, MEMS, top_k=top_k)
    c = reference_analysis(query)[3]
    depth = max(k, min(int(k * (1 + 1.0 * c)), k * 3))
    assert vault.calls[0]["top_k"] == depth
    assert [x["id"] for x in out] == [x["id"] for x in results[:depth][:k]]
    assert type(out) is list


def test_retrieve_empty_memories_calls_nothing(retriever, vault):
    retriever.config.final_top_k = None
    assert retriever.retrieve("agent", "anything", [], enable_reflection=True) == []
    assert vault.calls == []


def test_retrieve_passes_named_arguments_and_weights(retriever, vault):
    retriever.config.semantic_weight = 1
    retriever.config.keyword_weight = 0
    mems = [{"id": "a"}]
    retriever.retrieve("agent-7", "notes", mems, 2)
    (call,) = vault.calls
    assert call == dict(agent_id="agent-7", query="notes", memories=mems, top_k=2,
                        semantic_weight=1, keyword_weight=0)
    assert call["memories"] is mems


def test_retrieve_person_rises_from_beyond_the_cut(retriever, vault):
    query = "what notes from Kim"
    results = [r("a", 0.9), r("b", 0.8), r("c", 0.75), r("d", 0.6, ["kim"]), r("e", 0.5)]
    vault.script = {query: results}
    assert retriever._compute_dynamic_k(retriever._analyze_query(query), 3) == 5
    out = retriever.retrieve("agent", query, MEMS, top_k=3)
    assert [x["id"] for x in out] == ["a", "b", "d"]
    assert out[2]["hybrid_score"] == 0.8


def test_retrieve_without_persons_keeps_the_order(retriever, vault):
    unsorted = [r("a", 0.1), r("b", 0.9), r("c", 0.5)]
    vault.script = {"plain notes": unsorted}
    out = retriever.retrieve("agent", "plain notes", MEMS, top_k=2)
    assert [x["id"] for x in out] == ["a", "b"]


@pytest.mark.parametrize("arg,setting,reflects", [
    (True, False, True), (False, True, False), (None, True, True), (None, False, False),
])
def test_retrieve_reflection_switch(retriever, vault, arg, setting, reflects):
    retriever.config.enable_reflection = setting
    vault.script = {"deployment notes": [r("a", 0.9)], "deployment": [r("b", 0.8)]}
    out = retriever.retrieve("agent", "deployment notes", MEMS, top_k=3, enable_reflection=arg)
    assert [x["id"] for x in out] == (["a", "b"] if reflects else ["a"])


def test_retrieve_cuts_reflection_to_k(retriever, vault):
    vault.script = {"deployment notes": [r("a", 0.9)],
                    "deployment": [r(f"d{i}", 0.5) for i in range(6)]}
    out = retriever.retrieve("agent", "deployment notes", MEMS, top_k=3, enable_reflection=True)
    assert [x["id"] for x in out] == ["a", "d0", "d1"]


def test_retrieve_no_reflection_when_enough(retriever, vault):
    vault.script = {"deployment notes": scored(5)}
    retriever.retrieve("agent", "deployment notes", MEMS, top_k=3, enable_reflection=True)
    assert len(vault.calls) == 1


@pytest.mark.parametrize("kwargs", [
    dict(agent_id=1, query="q", memories=[]), dict(agent_id="a", query=None, memories=[]),
    dict(agent_id="a", query="q", memories=()), dict(agent_id="a", query="q", memories=[],
                                                      top_k="3"),
    dict(agent_id="a", query="q", memories=[], enable_reflection=1),
    dict(agent_id="a", query="q", memories=[], enable_reflection="yes"),
])
def test_retrieve_argument_kinds(retriever, vault, kwargs):
    with pytest.raises(TypeError):
        retriever.retrieve(**kwargs)
    assert vault.calls == []


def test_retrieve_configured_count_kinds(retriever, vault):
    retriever.config.final_top_k = 2.9
    vault.script = {"q words": scored(5)}
    assert len(retriever.retrieve("a", "q words", MEMS)) == 2
    retriever.config.final_top_k = "5"
    with pytest.raises(TypeError):
        retriever.retrieve("a", "q words", [])
    retriever.config.final_top_k = None
    assert retriever.retrieve("a", "q words", []) == []
    with pytest.raises(TypeError):
        retriever.retrieve("a", "q words", MEMS)


def test_retrieve_errors_reach_the_caller(retriever):
    class Broken:
        def hybrid_search(self, **kwargs):
            raise RuntimeError("index broke")

    retriever.embedvault = Broken()
    with pytest.raises(RuntimeError, match="index broke"):
        retriever.retrieve("a", "q", MEMS)


def test_retrieve_uses_replaced_steps(retriever, vault):
    seen = []
    retriever._compute_dynamic_k = lambda analysis, k: seen.append(k) or 1
    vault.script = {"q": scored(4)}
    out = retriever.retrieve("a", "q", MEMS, top_k=2)
    assert seen == [2] and vault.calls[0]["top_k"] == 1 and len(out) == 1


def test_retriever_leaves_the_callers_data_alone(retriever, vault):
    mems = [{"id": "m1", "persons": ["Kim"], "content": "c"}]
    snapshot = [dict(m) for m in mems]
    vault.script = {"Kim notes": [dict(mems[0], hybrid_score=0.4)]}
    out = retriever.retrieve("a", "Kim notes", mems, enable_reflection=True)
    assert out[0]["hybrid_score"] == 0.6000000000000001
    assert mems == snapshot


# ----------------------------------------------------------------------------
# Single-mode searches


def test_single_mode_searches_pass_through(retriever, vault):
    answer = [{"id": "x"}]
    vault.semantic = answer
    vault.keyword = answer
    mems = [{"id": "m"}]
    assert retriever.search_semantic_only("a", "q", mems) is answer
    assert retriever.search_keyword_only("q", mems, top_k=2.5) is answer
    assert vault.calls == [
        ("semantic", (), dict(agent_id="a", query="q", memories=mems, top_k=5)),
        ("keyword", (), dict(query="q", memories=mems, top_k=2)),
    ]
    vault.semantic = None
    assert retriever.search_semantic_only("a", "q", mems, 1) is None
    vault.keyword = ("not", "a", "list")
    with pytest.raises(TypeError):
        retriever.search_keyword_only("q", mems)
    with pytest.raises(TypeError):
        retriever.search_semantic_only("a", "q", mems, None)


def test_concurrent_retrieves_share_nothing(retriever, vault):
    queries = ["what notes from Kim", "deployment notes last week", "Dana and Ravi, today"]
    vault.script = {q: [r("a", 0.9), r("b", 0.7, ["kim", "dana"]), r("c", 0.6, ["ravi"])]
                    for q in queries}
    expected = {q: retriever.retrieve("agent", q, MEMS, top_k=2) for q in queries}
    failures = []

    def worker():
        for _ in range(50):
            for q in queries:
                if retriever.retrieve("agent", q, MEMS, top_k=2) != expected[q]:
                    failures.append(q)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
