"""Code question search: vocabulary, query analysis, the question's file name
and routes, chunk scoring with its signals, filters, results and both roads
(the package's own store and index, and a host's)."""
import json
import logging
import threading
import time
import math
import random

import pytest

from chunkseek_support import (DROPPED, FixedClient, HostIndex, HostStore, Seek, model_of,
                               model_search, names)
from norvane_mcp.orlith import _corekit
from norvane_mcp.orlith_coding import chunkseek
from norvane_mcp.orlith_coding.chunkvault import Chunkvault
from norvane_mcp.orlith_coding.coding_store import CodingContextStore


def chunk(name, content="", summary="", type_="function", keywords=(), start=0, end=0, **extra):
    c = {"name": name, "type": type_, "content": content, "summary": summary,
         "keywords": list(keywords), "start_line": start, "end_line": end}
    c.update(extra)
    return c


def host_seeker(contexts, vectors=None, client=None):
    return Seek(HostStore(contexts), HostIndex(vectors or {}), client or FixedClient())


# ---- vocabulary and analysis ---------------------------------------------------

def test_tables_and_word_sets():
    assert len(chunkseek._STOP_WORDS) == 81 and {"explain", "pull", "must"} <= chunkseek._STOP_WORDS
    assert chunkseek._BROAD_INTENT_SIGNALS == {"all", "every", "list", "show", "related", "overview",
                                               "relevant", "associated", "connected", "involved"}
    assert len(Seek.CONCEPT_MAP) == 25 and len(Seek.SYNONYM_MAP) == 17
    assert len(Seek.CONCEPT_MAP["security"]) == 26 and "authorization" in Seek.CONCEPT_MAP["security"]
    assert Seek.CONCEPT_MAP["throttle"] == {"rate_limit", "ratelimiter", "redis", "middleware", "api"}
    assert Seek.SYNONYM_MAP["forget"] == {"reset", "forgot", "recover", "lost"}
    assert not set(Seek.CONCEPT_MAP) & set(Seek.SYNONYM_MAP)
    assert chunkseek.logger.name == "norvane_mcp.orlith_coding.chunkseek"


@pytest.mark.parametrize("token,parts", [
    ("getUserByID", {"get", "user", "by", "getuserbyid"}),
    ("@app.route", {"app", "route", "app.route"}),
    ("MAX_SIZE", {"max", "size", "max_size"}),
    ("XMLParser", {"parser", "xmlparser"}),
    ("user.get_name", {"user.get", "name", "user", "get", "user.get_name"}),
    ("__init__", {"init"}),
    ("x", {"x"}), ("@@", set()), ("...", set()),
    ("ÉtéCafé_x", {"étécafé", "caf", "étécafé_x"}),     # only ASCII letters in the pattern
])
def test_decompose_compound(token, parts):
    assert Seek._decompose_compound(token) == parts


@pytest.mark.parametrize("query,numbers", [
    ("see lines: 120-130", [120, 120, 130]),
    ("Line 99999", [99999]),
    ("port 65535 since 2024", [2024]),
    ("inline 5", []),
    ("LINE\t7 and line:8", [7, 8]),
    ("line ١٢٣", [123, 123]),                       # Arabic-Indic digits, read by value
    ("line 123456789012345678901234567890", [123456789012345678901234567890]),
    ("abc123 123x 0042", [42]),
    ("ſine? no: lıne 12", [12]),                    # dotless i folds onto "i"
])
def test_extract_line_numbers(query, numbers):
    assert Seek._extract_line_numbers(query) == numbers


def test_expand_concepts_one_level():
    s = Seek(None, None, object())
    got = s._expand_concepts({"auth", "forget"})
    assert got == {"auth", "forget"} | Seek.CONCEPT_MAP["auth"] | Seek.SYNONYM_MAP["forget"]
    assert s._expand_concepts({"Cache"}) == {"Cache"}
    # "optimize" is a synonym key whose words include "performance", a concept
    # key: that row is not looked up in turn.
    assert "latency" not in s._expand_concepts({"optimize"})


@pytest.mark.parametrize("query,intent", [
    ("What does line 42 do?", "line"), ("show me every route", "broad"),
    ("Where is the cache used?", "usage"), ("lines 10 to 20", "concept"),
    ("which module uses redis", "concept"), ("how does login work", "symbol"),
    ("calls to save()", "symbol"), ("which table\nwe use", "symbol"), ("which one to use", "usage"),
    ("LİST users", "symbol"), ("call", "usage"),
])
def test_detect_query_intent(query, intent):
    assert Seek._detect_query_intent(query) == intent


# ---- search: the question's file name, routes and breadth ----------------------------

class Recorder(Seek):
    def _hybrid_search_chunks(self, agent_id, query, top_k, alpha, file_filter=None, route_tokens=None,
                              file_paths_filter=None):
        self.seen = (query, top_k, alpha, file_filter, route_tokens, file_paths_filter)
        return [{"x": 1}] * 2


@pytest.mark.parametrize("question,top_k,clean,filt,routes,k", [
    ("auth.py", 5, "summary overview", "auth.py", [], 8),
    ("where is login handled in src/auth.py?", 5, "where is login handled in", "src/auth.py", [], 5),
    ("GET /api/users/ and /api/login", 5, "GET /api/users/ and /api/login", None,
     ["api/users", "api/login"], 5),
    ("/api/users in routes.py and /api/login", 5, "/api/users in  and /api/login", "routes.py",
     ["api/users"], 5),
    ("app.py:42", 5, "app.py:42", None, [], 5),
    ("AUTH.PY", 5, "summary overview", "AUTH.PY", [], 8),
    ("", 5, "summary overview", None, [], 8),
    ("   ", 5, "   ", None, [], 5),
    ("...", 5, "...", None, [], 5),
    ("  auth.py  ", 3, "summary overview", "auth.py", [], 3),
    ("list every handler", 3, "list every handler", None, [], 3),
    ("list every handler", 5, "list every handler", None, [], 8),
    ("list every handler", 10, "list every handler", None, [], 10),
    ("list every handler", -2, "list every handler", None, [], -2),
    ("docs.old/api and config/.env", 5, "docs.old/api and config/.env", None,
     ["docs.old/api", "config/.env"], 5),
    ("..py a..py", 5, "..py", "a..py", [], 5),
    # Only whole words are removed (the word also inside a longer word stays).
    ("config.py config.py.bak", 5, "config.py.bak", "config.py", [], 5),
    ("a.py data.py", 5, "data.py", "a.py", [], 5),
    ("fix auth.py, then auth.py again", 5, "fix  then auth.py again", "auth.py", [], 5),
])
def test_search_takes_file_name_and_routes(question, top_k, clean, filt, routes, k):
    held = ["src/auth.py", "routes.py", "a..py", "config.py", "data.py"]   # every filter passes one
    s = Recorder(HostStore([{"file_path": p} for p in held]), HostIndex({}), FixedClient())
    r = s.search("ag", question, top_k=top_k, hybrid_alpha=1, file_paths_filter=held)
    assert list(r) == ["status", "query", "filter", "results", "count"]
    assert r["status"] == "search_results" and r["count"] == 2
    assert (r["query"], r["filter"]) == (clean, filt)
    assert s.seen == (clean, k, 1.0, filt, routes, held) and type(s.seen[2]) is float


# A file name that names no file the search would gather (a trace's path, the
# reporter's own script) gives way to the whole question, with no filter.
CACHED_FILES = [{"file_path": "src/app.py", "chunks": [chunk("load_config", content="json decode config")]},
        {"file_path": "src/empty.py", "chunks": []}]
TRACE = "JSONDecodeError in /usr/lib/python3.10/json/decoder.py while loading config"


@pytest.mark.parametrize("question,paths,top_k,asked,filt,k", [
    (TRACE, None, 5, TRACE, None, 5),
    ("auth.py", None, 5, "auth.py", None, 5),              # no longer broad: 5 stays 5
    ("show me test.py", None, 5, "show me test.py", None, 8),  # broad in its own right
    ("what is in empty.py", None, 5, "what is in", "empty.py", 5),   # a held file without chunks
    ("what is in app.py", None, 5, "what is in", "app.py", 5),
    ("what is in app.py", ["src/empty.py"], 5, "what is in app.py", None, 5),  # outside the path list
    ("what is in app.py", ["src/app.py"], 5, "what is in", "app.py", 5),
])
def test_filter_that_passes_no_file_gives_way_to_the_whole_question(question, paths, top_k, asked, filt, k):
    for seeker in (Recorder, Seek):
        store = HostStore(CACHED_FILES)
        s = seeker(store, HostIndex({}), FixedClient())
        r = s.search("ag", question, top_k=top_k, file_paths_filter=paths)
        assert (r["query"], r["filter"]) == (asked, filt)
        assert len(store.calls) == 1         # the store is read once either way
        if seeker is Recorder:
            assert s.seen[:2] == (asked, k) and s.seen[3] == filt
        else:
            assert s.embedding_client.asked == [asked]
            assert r["results"] == s._hybrid_search_chunks("ag", asked, k, 0.55, file_filter=filt,
                                                           file_paths_filter=paths)


def test_whole_question_on_the_own_store_and_with_no_files(own_road):
    store, vault, contexts, _ = own_road
    s = Seek(store, vault, FixedClient([0.5] * 8))
    q = "TypeError raised from site-packages/requests/sessions.py in parse token"
    r = s.search("ag", q)
    assert (r["query"], r["filter"]) == (q, None) and r["count"] == 5
    assert r["results"] == s._hybrid_search_chunks("ag", q, 5, 0.55)
    assert s.search("ag", "parse token in mod3.py")["filter"] == "mod3.py"
    assert s.search("nobody", "parse token in mod3.py") == {
        "status": "search_results", "query": "parse token in mod3.py", "filter": None, "results": [], "count": 0}


def test_search_arguments_are_checked_before_anything_happens():
    store = HostStore([])
    s = Seek(store, HostIndex({}), FixedClient())
    for kwargs in ({"agent_id": 1, "query": "q"}, {"agent_id": "a", "query": b"q"},
                   {"agent_id": "a", "query": "q", "top_k": "5"},
                   {"agent_id": "a", "query": "q", "hybrid_alpha": "x"},
                   {"agent_id": "a", "query": "q", "file_paths_filter": ("a",)}):
        with pytest.raises(TypeError):
            s.search(**kwargs)
    assert store.calls == []
    assert s.search("a", "q", top_k=2.9)["count"] == 0          # numbers are truncated
    assert store.calls == [("a", "file_contexts")]


def test_constructor_takes_the_index_client_when_none_is_given():
    client = FixedClient()
    idx = HostIndex({}, client)
    assert Seek(HostStore([]), idx).embedding_client is client
    other = FixedClient()
    assert Seek(HostStore([]), idx, other).embedding_client is other
    assert Seek("s", idx, 0).embedding_client is client            # a false client counts as none
    with pytest.raises(AttributeError):
        Seek("s", object())


# ---- scoring: keyword signal and its boosts ----------------------------------------------

def only_score(contexts, question, intent_alpha=None, **kw):
    s = host_seeker(contexts)
    return s._hybrid_search_chunks("a", question, 50, 0.55 if intent_alpha is None else intent_alpha, **kw)


def test_idf_weighted_base_score():
    # 10 chunks: "token" in 2, "cache" in 5; the scored chunk holds only "token".
    chunks = [chunk(f"n{i}", content=("token " if i < 2 else "") + ("cache" if 2 <= i < 7 else ""),
                    type_="") for i in range(10)]
    res = only_score([{"file_path": "f.py", "chunks": chunks}], "token cache")
    t = math.log(11 / 3) + 1.0
    c = math.log(11 / 6) + 1.0
    base = t / (t + c) * 0.7
    assert abs(base - 0.4121) < 1e-4
    by_name = {r["chunk"]["name"]: r["score"] for r in res}
    content_boost = 1 / 2 * 0.35
    assert by_name["n0"] == round((base + content_boost) * 0.65, 3)   # intent "symbol"


FILLER = " zqa zqb zqc zqd zqe"            # five own keywords that no chunk holds
HELD = 1 / (1 + 5 * (math.log(2) + 1)) * 0.7  # base score of one held own keyword


@pytest.mark.parametrize("name,word,signal", [
    ("Auth", "auth", HELD + 0.8),              # the name itself
    ("auth_service", "auth", HELD + 0.5),      # a part of the name
    ("authservice", "auth", 0.4),              # inside the name only
    ("UserService.login", "userservice", HELD + 0.5 + 0.3),
    ("x.y", "zzz", 0.0),
])
def test_name_and_parent_class_boosts(name, word, signal):
    res = only_score([{"file_path": "f", "chunks": [chunk(name, type_="")]}], word + FILLER)
    assert (res[0]["score"] if res else 0.0) == round(signal * 0.45, 3)   # a "concept" question


def test_relationship_boost_needs_four_characters():
    c = chunk("UserService.login", type_="")
    assert only_score([{"chunks": [c]}], "user")[0]["score"] == round(min(1.0, 0.4 + 0.3) * 0.65, 3)
    assert only_score([{"chunks": [c]}], "ser")[0]["score"] == round(0.4 * 0.65, 3)


@pytest.mark.parametrize("word,type_,boost", [
    ("functions", "function", 0.2), ("function", "function", 0.2), ("classes", "class", 0.0),
    ("class", "Class", 0.2), ("methods", "", 0.0),
])
def test_type_boost(word, type_, boost):
    res = only_score([{"chunks": [chunk("zz", type_=type_)]}], f"{word}")
    assert (res[0]["score"] if res else 0.0) == round(boost * 0.65, 3)


def test_expanded_only_matches_summary_bigram_route_and_content_cap():
    # Only three words brought by expansion ("auth" -> login, token, session).
    res = only_score([{"chunks": [chunk("q", content="login token session", type_="")]}], "auth")
    assert res[0]["score"] == round(0.09 * 0.65, 3)
    summary = chunk("m", summary="Sends a password token by mail", type_="")
    res = only_score([{"chunks": [summary]}], "reset password token")
    # own: reset, password, token (a "concept" question: keyword weight 0.45);
    # the summary holds 2 of 3 and the pair "password token".
    held = math.log(2 / 2) + 1.0
    missing = math.log(2 / 1) + 1.0
    base = (held + held) / (missing + held + held) * 0.7
    assert res[0]["score"] == round(min(1.0, base + 2 / 3 * 0.4 + 0.25) * 0.45, 3)
    route = chunk("r", content="router.add('/API/Users/', h)", type_="")
    assert only_score([{"chunks": [route]}], "q", route_tokens=["/api/users/"])[0]["score"] == \
        round(min(1.0, 0.03 * 2 + 0.6) * 0.65, 3)       # segments "api", "users": expanded only
    # The pattern keeps its case and never meets the lower-cased content.
    assert only_score([{"chunks": [route]}], "q", route_tokens=["api/Users"])[0]["score"] == \
        round(0.03 * 2 * 0.65, 3)
    many = chunk("c", content="alpha beta gamma delta", type_="")
    res = only_score([{"chunks": [many]}], "alpha beta gamma delta")
    assert res[0]["score"] <= 1.0 * 0.55 + 1e-9


def test_keyword_signal_never_exceeds_one():
    c = chunk("auth", content="auth", summary="auth token", type_="function",
              keywords=["auth"], start=1, end=2)
    res = only_score([{"chunks": [c]}], "auth token functions")
    assert res[0]["score"] <= 1.0


# ---- scoring: line signal, weights, threshold, order, cut ---------------------------------

@pytest.mark.parametrize("start,end,signal", [
    (100, 150, 0.66), (115, 130, 0.9), (130, 180, 0.3), (131, 180, 0.0), (0, 0, 0.0), (50, 40, 0.0),
])
def test_line_signal(start, end, signal):
    res = only_score([{"chunks": [chunk("zz", start=start, end=end, type_="")]}], "line 120")
    assert (res[0]["score"] if res else 0.0) == signal   # intent "line": nothing else scores


def test_line_signal_near_reversed_chunk():
    c = chunk("zz", start=50, end=40, type_="")
    assert only_score([{"chunks": [c]}], "line 30")[0]["score"] == 0.3
    assert only_score([{"chunks": [chunk("zz", type_="")]}], "line 5") == []


def test_alpha_applies_to_concept_questions_only():
    vec = {"h1": [1.0, 0.0]}
    c = [{"chunks": [chunk("zz", type_="", hash_id="h1")]}]
    s = Seek(HostStore(c), HostIndex(vec), FixedClient([1.0, 0.0]))
    assert s._hybrid_search_chunks("a", "line 999", 5, 0.9)[0]["score"] == 0.3
    assert s._hybrid_search_chunks("a", "alpha beta gamma", 5, 0.9)[0]["score"] == 0.9
    assert s._hybrid_search_chunks("a", "zq", 5, 0.9)[0]["score"] == 0.35
    assert s._hybrid_search_chunks("a", "where is it", 5, 0.9)[0]["score"] == 0.4
    assert s._hybrid_search_chunks("a", "list", 5, 0.9)[0]["score"] == 0.45


@pytest.mark.parametrize("alpha,kept", [(0.01, []), (0.0104, [0.01]), (0.0105, [0.011])])
def test_threshold_on_the_unrounded_score(alpha, kept):
    # A "concept" question without keyword matches: the score is alpha x 1.0.
    c = [{"chunks": [chunk("zz", type_="", hash_id="h")]}]
    s = Seek(HostStore(c), HostIndex({"h": [2.0, 0.0]}), FixedClient([1.0, 0.0]))
    assert [r["score"] for r in s._hybrid_search_chunks("a", "zq zr zs", 5, alpha)] == kept


def test_rank_on_rounded_score_stable_and_slice_rule():
    # Vector signals 0.35 and 0.3502 (scores 0.175 and 0.1751 at weight 0.5),
    # gathered lower first: equal after rounding, so gathering order stays.
    def towards(c):
        return [c, math.sqrt(1 - c * c)]
    vecs = {"low": towards(0.35), "high": towards(0.3502), "top": [1.0, 0.0], "mid": towards(0.5)}
    chunks = [chunk(k, type_="", hash_id=k) for k in ["low", "mid", "high", "top"]]
    s = Seek(HostStore([{"chunks": chunks}]), HostIndex(vecs), FixedClient([1.0, 0.0]))
    got = s._hybrid_search_chunks("a", "zq zr zs", 10, 0.5)
    assert [(r["chunk"]["name"], r["score"]) for r in got] == [
        ("top", 0.5), ("mid", 0.25), ("low", 0.175), ("high", 0.175)]
    order = [r["chunk"]["name"] for r in got]
    for k in (0, 1, -1, -3, -4, -10, 2.7, 10 ** 20, -(10 ** 20)):
        assert [r["chunk"]["name"] for r in s._hybrid_search_chunks("a", "zq zr zs", k, 0.5)] == \
            order[:int(k)]


def test_result_items_drop_internal_keys():
    c = chunk("auth", content="auth", type_="", hash_id="h", embedding_id="h", vector=[1],
              token_count=3, language="py", extra={"k": 1})
    res = only_score([{"file_path": "p.py", "chunks": [c]}, {"chunks": [dict(c, name="auth2")]}], "auth")
    assert [list(r) for r in res] == [["file_path", "chunk", "score"]] * 2
    assert list(res[0]["chunk"]) == [k for k in c if k not in DROPPED]
    assert res[0]["chunk"]["extra"] is c["extra"]           # values shared with the record
    assert "hash_id" in c and res[1]["file_path"] == ""


# ---- question vector ---------------------------------------------------------------------------

class Arr:
    def __init__(self, v):
        self.v = v

    def tolist(self):
        return list(self.v)


@pytest.mark.parametrize("value,error,warned", [
    (None, None, False), ([], None, False), (Arr([1.0, 0.0]), None, False),
    ((1.0, 0.0), None, True), ("x", None, True), (None, RuntimeError("down"), True),
])
def test_question_vector_and_warning(caplog, value, error, warned):
    c = [{"chunks": [chunk("zz", type_="", hash_id="h1")]}]
    client = FixedClient(value, error)
    s = Seek(HostStore(c), HostIndex({"h1": [1.0, 0.0]}), client)
    with caplog.at_level(logging.WARNING, logger="norvane_mcp.orlith_coding.chunkseek"):
        res = s._hybrid_search_chunks("a", "zq", 5, 0.5)
    assert client.asked == ["zq"]
    msgs = [r.getMessage() for r in caplog.records if r.name == "norvane_mcp.orlith_coding.chunkseek"]
    if warned:
        assert len(msgs) == 1 and msgs[0].startswith("Embedding generation failed for query 'zq': ")
        if error:
            assert msgs[0].endswith("': down")
        assert caplog.records[0].levelno == logging.WARNING
    else:
        assert msgs == []
    expect = [("zz", 0.35)] if isinstance(value, Arr) else []
    assert [(r["chunk"]["name"], r["score"]) for r in res] == expect


def test_vector_lookup_lengths_and_direction():
    chunks = [chunk("by_hash", type_="", hash_id="h", embedding_id="zz"),
              chunk("by_emb", type_="", embedding_id="e"),
              chunk("none", type_=""),
              chunk("short", type_="", hash_id="s"),
              chunk("away", type_="", hash_id="neg"),
              chunk("ints", type_="", hash_id="i"),
              chunk("bad", type_="", hash_id="bad")]
    vecs = {"h": [3.0, 4.0], "e": [1.0, 0.0], "s": [1.0], "neg": [-1.0, 0.0], "zz": [0.0, 1.0],
            "i": [1, 0], "bad": [1.0, "x"]}
    s = Seek(HostStore([{"chunks": chunks}]), HostIndex(vecs), FixedClient([1.0, 0.0]))
    got = dict((r["chunk"]["name"], r["score"]) for r in s._hybrid_search_chunks("a", "zq", 9, 0.5))
    assert got == {"by_hash": round(0.6 * 0.35, 3), "by_emb": 0.35, "short": 0.35, "ints": 0.35}


# ---- gathering and filters ---------------------------------------------------------------------

CTXS = [{"file_path": p, "chunks": [chunk("auth_" + str(i), type_="")]}
        for i, p in enumerate(["src/auth.py", "src/app/auth.py", "src/data.py", "lib/other.js"])]


@pytest.mark.parametrize("kwargs,files", [
    ({"file_filter": "Auth.PY"}, ["src/auth.py", "src/app/auth.py"]),
    ({"file_filter": "lib/auth.py"}, ["src/auth.py", "src/app/auth.py"]),
    ({"file_filter": "a.py"}, ["src/data.py"]),
    ({"file_filter": "src\\APP"}, ["src/app/auth.py"]),
    ({"file_filter": ""}, ["src/auth.py", "src/app/auth.py", "src/data.py", "lib/other.js"]),
    ({"file_paths_filter": []}, ["src/auth.py", "src/app/auth.py", "src/data.py", "lib/other.js"]),
    ({"file_paths_filter": ["./src//auth.py", "lib/x/../other.js"]}, ["src/auth.py", "lib/other.js"]),
    ({"file_paths_filter": ["src/auth.py"], "file_filter": "js"}, []),
])
def test_filters(kwargs, files):
    res = only_score(CTXS, "auth", **kwargs)
    assert [r["file_path"] for r in res] == files


def test_no_files_still_embeds_once_and_count_is_zero():
    client = FixedClient([1.0])
    s = Seek(HostStore([]), HostIndex(None), client)
    assert s.search("a", "anything at all") == {"status": "search_results", "query": "anything at all",
                                                "filter": None, "results": [], "count": 0}
    assert client.asked == ["anything at all"]


def test_stop_word_question_ranks_by_vector_and_lines():
    c = [{"chunks": [chunk("zz", type_="", content="what is it", start=1, end=5, hash_id="h")]}]
    s = Seek(HostStore(c), HostIndex({"h": [1.0]}), FixedClient([1.0]))
    assert s._hybrid_search_chunks("a", "what is it", 5, 0.5)[0]["score"] == 0.35


@pytest.mark.parametrize("contexts,error", [
    ([{"chunks": ["x"]}], AttributeError),
    ([{"chunks": None}], TypeError),
    ([{"chunks": [{"name": 3}]}], AttributeError),
    ([{"chunks": [{"keywords": [1]}]}], AttributeError),
    ([{"chunks": [{"start_line": "1", "end_line": 2}]}], None),   # only with line numbers
    ([{"file_path": 5, "chunks": []}], None),
])
def test_bad_records_raise_where_used(contexts, error):
    s = host_seeker(contexts)
    if error:
        with pytest.raises(error):
            s._hybrid_search_chunks("a", "word", 5, 0.5)
    else:
        s._hybrid_search_chunks("a", "word", 5, 0.5)
    if contexts[0].get("chunks") and "start_line" in contexts[0]["chunks"][0]:
        with pytest.raises(TypeError, match="unsupported operand"):
            s._hybrid_search_chunks("a", "line 4", 5, 0.5)
    if contexts[0].get("file_path") == 5:
        with pytest.raises(AttributeError):
            s._hybrid_search_chunks("a", "w", 5, 0.5, file_filter="x")


def test_chunk_text_bag():
    c = chunk("UserService.get_name", content="x = Foo()", summary="Ünï the_thing",
              keywords=["getUser"])
    assert Seek._get_chunk_text_bag(c) == {"getuser", "x", "foo", "n", "the_thing",
                                           "userservice.get_name", "userservice.get", "name",
                                           "userservice", "get"}
    assert Seek._get_chunk_text_bag({}) == set()
    with pytest.raises(TypeError):
        Seek._get_chunk_text_bag(["x"])


# ---- both roads, and the model ---------------------------------------------------------------

WORDS = ["auth", "token", "cache", "user", "login", "session", "redis", "route", "api", "save",
         "load", "parse", "config", "data", "query", "table", "render", "server", "ttl", "reset"]


def random_corpus(rng, files=12, per=6):
    contexts, vectors = [], {}
    for f in range(files):
        chunks = []
        for i in range(per):
            words = rng.sample(WORDS, 5)
            h = f"{f:02d}{i:02d}" + "0" * 60
            chunks.append(chunk(
                rng.choice(["", "Cls."]) + "_".join(words[:2]) + rng.choice(["", "Handler"]),
                content=" ".join(rng.sample(WORDS, 6)) + f" /api/{words[0]}/",
                summary=" ".join(words[2:]).capitalize(), type_=rng.choice(["function", "method", "class"]),
                keywords=rng.sample(WORDS, 2), start=rng.randint(0, 300), end=rng.randint(0, 400),
                hash_id=h))
            vectors[h] = [rng.uniform(-1, 1) for _ in range(8)]
        contexts.append({"file_path": f"pkg/mod{f}.py", "chunks": chunks})
    return contexts, vectors


QUESTIONS = ["how is the auth token cached", "where is redis used", "line 120 of config",
             "list every route", "reset password token expire", "save user session to database",
             "GET /api/user handler", "cache_result memoize", "mod3.py parse"]


@pytest.fixture
def own_road(tmp_path):
    rng = random.Random(7)
    contexts, vectors = random_corpus(rng)
    store = CodingContextStore(str(tmp_path / "store"))
    vault = Chunkvault(str(tmp_path / "vec"), FixedClient())
    for ctx in contexts:
        store.store_file_chunks(agent_id="ag", file_path=ctx["file_path"], chunks=ctx["chunks"],
                                language="python", session_id="")
    for h, v in vectors.items():
        vault.add_vector_raw("ag", h, v)
    return store, vault, contexts, vectors


def test_roads_agree_with_each_other_and_the_model(own_road):
    store, vault, contexts, vectors = own_road
    rng = random.Random(3)
    qvec = [rng.uniform(-1, 1) for _ in range(8)]
    ours = Seek(store, vault, FixedClient(qvec))
    host = Seek(HostStore(store._load_agent_data("ag", "file_contexts")),
                HostIndex(dict(vault._load_vectors("ag"))), FixedClient(qvec))
    for q in QUESTIONS:
        for kwargs in ({}, {"top_k": 3}, {"file_paths_filter": ["pkg/mod1.py", "pkg/./mod2.py"]},
                       {"hybrid_alpha": 0.9}):
            a, b = ours.search("ag", q, **kwargs), host.search("ag", q, **kwargs)
            assert a == b
            top_k = kwargs.get("top_k", 5)
            if any(w in a["query"].lower().split() for w in chunkseek._BROAD_INTENT_SIGNALS) and top_k >= 5:
                top_k = max(top_k, 8)
            want = model_search(a["query"], contexts, vectors, qvec, top_k, kwargs.get("hybrid_alpha", 0.55),
                                file_filter=a["filter"], route_tokens=[w.strip("/") for w in q.split()
                                                                      if "/" in w],
                                file_paths_filter=kwargs.get("file_paths_filter"))
            assert model_of(a["results"]) == want, (q, kwargs)


class AgentTag(str):
    """An agent id of the host's own str type."""


def test_agent_id_reaches_every_road_as_given(own_road):
    """The host's store and index are handed the very agent object the host
    gave, on search and on _hybrid_search_chunks; the package's own store and
    index find the agent's files by its text and folder name."""
    store, vault, contexts, vectors = own_road
    asked = []

    class Index(HostIndex):
        def _load_vectors(self, agent_id):
            asked.append(agent_id)
            return super()._load_vectors(agent_id)

    host_store = HostStore(store._load_agent_data("ag", "file_contexts"))
    host = Seek(host_store, Index(dict(vault._load_vectors("ag"))), FixedClient([0.5] * 8))
    ours = Seek(store, vault, FixedClient([0.5] * 8))
    agent = AgentTag("ag")
    for q in ("parse token", "parse token in mod3.py", "parse token in nowhere.py"):
        host_store.calls.clear()
        asked.clear()
        answer = host.search(agent, q)
        assert answer["count"] > 0
        assert host_store.calls and all(a is agent for a, _ in host_store.calls)
        assert asked and all(a is agent for a in asked)
        assert ours.search(agent, q) == ours.search("ag", q) == answer
        k = host._hybrid_search_chunks(agent, q, 3, 0.5)
        assert host_store.calls[-1][0] is agent and asked[-1] is agent
        assert ours._hybrid_search_chunks(agent, q, 3, 0.5) == k
    # Ids whose folder names coincide read the same files.
    for ctx in contexts[:3]:
        store.store_file_chunks(agent_id="team/ag", file_path=ctx["file_path"], chunks=ctx["chunks"],
                                language="python", session_id="")
        for c in ctx["chunks"]:
            vault.add_vector_raw("team/ag", c["hash_id"], vectors[c["hash_id"]])
    answers = [Seek(store, vault, FixedClient([0.5] * 8)).search(a, "parse token")
               for a in ("team/ag", AgentTag("team ag"), "team_ag")]
    assert answers[0]["count"] > 0 and answers[0] == answers[1] == answers[2]


def test_own_road_sees_changes(own_road):
    store, vault, contexts, vectors = own_road
    s = Seek(store, vault, FixedClient([1.0] + [0.0] * 7))
    first = s._hybrid_search_chunks("ag", "zq", 3, 0.5)
    # A host changes a held vector in place: the next question sees it.
    held = vault._load_vectors("ag")
    loser = contexts[5]["chunks"][5]["hash_id"]
    held[loser][:] = [100.0] + [0.0] * 7
    assert s._hybrid_search_chunks("ag", "zq", 1, 0.5)[0]["chunk"]["name"] == contexts[5]["chunks"][5]["name"]
    held[loser][0] = -1.0
    assert s._hybrid_search_chunks("ag", "zq", 3, 0.5) == first
    # One more file ingested: found at once.
    store.store_file_chunks(agent_id="ag", file_path="new/zeta.py",
                            chunks=[chunk("zetafunction", content="zeta", hash_id="z" * 64)],
                            language="python", session_id="")
    got = s._hybrid_search_chunks("ag", "zetafunction", 1, 0.5)
    assert got[0]["file_path"] == "new/zeta.py"
    # A file ingested again with other chunks: the old ones are gone, the
    # untouched files answer as before.
    store.store_file_chunks(agent_id="ag", file_path="pkg/mod3.py",
                            chunks=[chunk("omegafunction", content="omega", hash_id="o" * 64)],
                            language="python", session_id="")
    assert s._hybrid_search_chunks("ag", "omegafunction", 1, 0.5)[0]["file_path"] == "pkg/mod3.py"
    fresh = Seek(store, vault, FixedClient([1.0] + [0.0] * 7))
    for q in QUESTIONS:
        assert s.search("ag", q) == fresh.search("ag", q)


def edited_versions(rounds, words=150):
    """One file edited again and again (new identifiers each time) beside a
    file that stays."""
    stable = {"file_path": "src/keep.py", "chunks": [chunk("keep_me", content="stable words here")]}
    return [[stable, {"file_path": "src/app.py",
                      "chunks": [chunk(f"edit_{r}", content=" ".join(f"v{r}_{i}" for i in range(words)))]}]
            for r in range(rounds)]


def test_kept_vocabulary_follows_the_held_records():
    # Corpora built one after another, each reusing the one before (as the
    # search keeps an agent's): the vocabulary stays within twice the terms
    # held plus a fixed allowance, instead of holding every term ever seen.
    sizes = _corekit.code_corpus_terms([json.dumps(v) for v in edited_versions(80)])
    assert max(held for _, held in sizes) < 170
    assert all(vocab <= 2 * held + 4096 for vocab, held in sizes), sizes
    assert sizes[-1][0] < 80 * 150 / 2


def test_answers_stay_right_across_vocabulary_rebuilds(tmp_path):
    store = CodingContextStore(str(tmp_path / "store"))
    s = Seek(store, Chunkvault(str(tmp_path / "vec"), FixedClient()), FixedClient())
    for r, version in enumerate(edited_versions(40, words=200)):
        store.store_file_chunks(agent_id="ag", file_path="src/app.py", chunks=version[1]["chunks"],
                                language="python", session_id="")
        if r == 0:
            store.store_file_chunks(agent_id="ag", file_path="src/keep.py", chunks=version[0]["chunks"],
                                    language="python", session_id="")
        fresh = Seek(store, s.embedvault, FixedClient())
        for q in (f"v{r}_7 edit", f"v{max(r - 1, 0)}_3", "stable words"):
            assert s.search("ag", q) == fresh.search("ag", q), (r, q)


class Overrides(Seek):
    @staticmethod
    def _decompose_compound(token):
        return {token, "extra"}

    def _expand_concepts(self, keywords):
        return set(keywords) | {"login"}

    @staticmethod
    def _extract_line_numbers(query):
        return [7]

    @staticmethod
    def _detect_query_intent(query):
        return "line"


def test_overridden_analysis_steps_are_used():
    c = [{"chunks": [chunk("extra", type_=""), chunk("login_x", type_="", start=5, end=9)]}]
    s = Overrides(HostStore(c), HostIndex({}), FixedClient())
    got = {r["chunk"]["name"]: r["score"] for r in s._hybrid_search_chunks("a", "zq", 5, 0.5)}
    # "extra" is an own keyword (idf over 2 chunks, held by 1) and the name.
    assert got["extra"] == round(min(1.0, 0.7 * (math.log(3 / 2) + 1) / (math.log(3 / 2) + 1 + math.log(3 / 1) + 1)
                                     + 0.8) * 0.7, 3)
    assert got["login_x"] == round(min(1.0, 0.03 + 0.5) * 0.7 + 0.9, 3)


def test_ingest_then_ask_with_the_default_client(tmp_path):
    from norvane_mcp.orlith_coding.chunkforge import Chunkforge
    store = CodingContextStore(str(tmp_path / "store"))
    vault = Chunkvault(str(tmp_path / "vec"))
    forge = Chunkforge(store, vault)
    forge.process_file_chunks("ag", "src/auth.py", [
        chunk("AuthService.login", content="def login(self, user, password):\n    return check(user, password)",
              summary="Logs a user in with a password", type_="method", start=10, end=20),
        chunk("reset_password", content="def reset_password(email):\n    send_token(email)",
              summary="Sends a password reset token by mail", start=30, end=40)], "python")
    forge.process_file_chunks("ag", "src/cache.py", [
        chunk("memoize", content="def memoize(fn, ttl=60):\n    ...", summary="Caches results for a while",
              start=1, end=9)], "python")
    seek = Seek(store, vault)
    assert seek.embedding_client is vault.embedding_client
    r = seek.search("ag", "how do I reset a forgotten password")
    assert r["results"][0]["chunk"]["name"] == "reset_password"
    assert not set(r["results"][0]["chunk"]) & set(DROPPED)
    assert seek.search("ag", "where is the cache ttl handled")["results"][0]["file_path"] == "src/cache.py"
    assert [x["chunk"]["name"] for x in seek.search("ag", "what is at line 35")["results"]][:1] == ["reset_password"]
    host = Seek(HostStore(store._load_agent_data("ag", "file_contexts")),
                HostIndex(vault._load_vectors("ag"), vault.embedding_client))
    for q in ("how do I reset a forgotten password", "login user", "auth.py token", "list every function"):
        assert seek.search("ag", q) == host.search("ag", q)


class SlowMap:
    """A host's vector map that is no dict: each lookup lets other threads run."""

    def __init__(self, d):
        self.d = d

    def __bool__(self):
        return True

    def get(self, key, default=None):
        time.sleep(0)
        return self.d.get(key, default)


def test_concurrent_questions_while_vectors_change():
    rng = random.Random(1)
    contexts, vectors = random_corpus(rng, files=6, per=5)
    seek = Seek(HostStore(contexts), HostIndex(SlowMap(vectors)), FixedClient([1.0] * 8))
    want = seek.search("ag", "cache token")
    errors, stop = [], threading.Event()

    def ask():
        try:
            for _ in range(40):
                seek.search("ag", "cache token")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def change():
        keys = list(vectors)
        while not stop.is_set():
            k = rng.choice(keys)
            old = vectors[k][:]
            vectors[k][:] = [rng.uniform(-1, 1) for _ in range(8)]
            time.sleep(0)
            vectors[k][:] = old

    threads = [threading.Thread(target=ask) for _ in range(3)]
    changer = threading.Thread(target=change)
    changer.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    changer.join()
    assert errors == []
    assert seek.search("ag", "cache token") == want


def test_large_selections_scored_on_several_threads_agree():
    # Above a few thousand chunks the scoring lets other threads run.
    rng = random.Random(9)
    contexts, vectors = random_corpus(rng, files=60, per=40)
    seek = Seek(HostStore(contexts), HostIndex(vectors), FixedClient([0.5] * 8))
    want = {q: seek.search("ag", q) for q in QUESTIONS[:4]}
    got, errors = [], []

    def ask(q):
        try:
            got.append((q, seek.search("ag", q)))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=ask, args=(q,)) for q in QUESTIONS[:4] * 2]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(got) == 8
    assert all(r == want[q] for q, r in got)


def test_the_package_objects_reached_in_cpp_agree_with_their_python_roads(tmp_path):
    """Ingestion and questions over the package's own store, index and client
    (reached by direct calls) give what the same classes give when reached
    through Python (subclasses that override nothing)."""
    from norvane_mcp.orlith.embedding import RemoteEmbeddingClient
    from norvane_mcp.orlith_coding.chunkforge import Chunkforge

    class Client(RemoteEmbeddingClient):
        pass

    class Store(CodingContextStore):
        pass

    class Vault(Chunkvault):
        pass

    files = {f"pkg/m{i}.py": [chunk(f"load_{i}_{k}", content=f"def load_{i}_{k}(cache):\n    return cache[{k}]",
                                    summary="reads the auth token cache" if k == 1 else "")
                              for k in range(4)] for i in range(3)}
    seen = []
    for classes in ((RemoteEmbeddingClient, CodingContextStore, Chunkvault), (Client, Store, Vault)):
        root = tmp_path / classes[2].__name__
        client, store = classes[0](hashing=True), classes[1](str(root / "store"))
        vault = classes[2](str(root / "vectors"), client)
        forge = Chunkforge(store, vault)
        for path, chunks in files.items():
            forge.process_file_chunks("ag", path, [dict(c) for c in chunks], language="python")
        forge.process_file_chunks("ag", "pkg/m0.py", [dict(c) for c in files["pkg/m0.py"]], language="python")
        seek = chunkseek.Chunkseek(store, vault)
        answers = [seek.search("ag", q, **kw) for q in QUESTIONS + ["load_1_2 in m1.py"]
                   for kw in ({}, {"file_paths_filter": ["pkg/m2.py"]})]
        contexts = [(r["file_path"], r["chunks"]) for r in store._load_agent_data("ag", "file_contexts")]
        seen.append((contexts, (root / "vectors" / "agents" / "ag" / "vectors.json").read_bytes(),
                     store.get_cached_chunk(contexts[0][1][0]["hash_id"]), answers))
    assert seen[0] == seen[1]
    assert any(a["results"] and a["results"][0]["score"] > 0 for a in seen[0][3])
