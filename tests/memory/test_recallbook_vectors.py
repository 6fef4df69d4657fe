"""The store's lazily bound vector index and retriever: the fallback road (the
modules cannot be imported) and the success road (small stand-in modules)."""
import pathlib
import sys
import types

import pytest

from norvane_mcp.orlith.recallbook import LocalRecallbook

EV = "norvane_mcp.orlith.embedvault"
BS = "norvane_mcp.orlith.blendseek"


class FakeIndex:
    def __init__(self, root_path):
        self.root_path = pathlib.Path(root_path)
        self.calls = []
        self.fail_add = None
        self.search_result = None
        self.batch_result = 2
        self.stats = {"agent_id": "a", "vector_count": 0, "dimension": 8, "cache_size": 0}

    def add_vector(self, agent_id, entry_id, text):
        self.calls.append(("add_vector", agent_id, entry_id, text))
        if self.fail_add:
            raise self.fail_add
        return [0.1]

    def semantic_search(self, **kw):
        self.calls.append(("semantic_search", list(kw), kw))
        if isinstance(self.search_result, BaseException):
            raise self.search_result
        return self.search_result if self.search_result is not None else [{"semantic_score": 1.0}]

    def add_vectors_batch(self, agent_id, entries):
        self.calls.append(("add_vectors_batch", agent_id, entries))
        return self.batch_result

    def get_stats(self, agent_id):
        self.calls.append(("get_stats", agent_id))
        return self.stats

    def clear_vectors(self, agent_id):
        self.calls.append(("clear_vectors", agent_id))


class FakeRetriever:
    def __init__(self, embedvault, config):
        self.embedvault = embedvault
        self.config = config
        self.calls = []
        self.result = None

    def retrieve(self, **kw):
        self.calls.append((list(kw), kw))
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result if self.result is not None else [{"hybrid_score": 0.5}]


class RetrievalConfig:
    def __init__(self, semantic_weight=0.6, keyword_weight=0.4, enable_reflection=True, top_k=5):
        self.semantic_weight = semantic_weight
        self.keyword_weight = keyword_weight
        self.enable_reflection = enable_reflection


@pytest.fixture
def fakes(monkeypatch):
    state = types.SimpleNamespace(index=None, retriever=None, ev_calls=[], bs_calls=[], ev_error=None)
    ev = types.ModuleType(EV)

    def get_embedvault(root_path="./.orlith_data"):
        state.ev_calls.append(root_path)
        if state.ev_error:
            raise state.ev_error
        if state.index is None:
            state.index = FakeIndex(root_path)
        return state.index
    ev.get_embedvault = get_embedvault
    bs = types.ModuleType(BS)

    def get_retriever(embedvault=None, config=None):
        state.bs_calls.append((embedvault, config))
        if state.retriever is None:
            state.retriever = FakeRetriever(embedvault, config)
        return state.retriever
    bs.get_retriever = get_retriever
    bs.RetrievalConfig = RetrievalConfig
    monkeypatch.setitem(sys.modules, EV, ev)
    monkeypatch.setitem(sys.modules, BS, bs)
    return state


@pytest.fixture
def missing(monkeypatch):
    monkeypatch.setitem(sys.modules, EV, None)
    monkeypatch.setitem(sys.modules, BS, None)


def make(tmp_path, name="root", vectors=True):
    s = LocalRecallbook(str(tmp_path / name), enable_vectors=vectors)
    s.dag = types.SimpleNamespace(set_agent=lambda a: None, add=lambda **kw: None)
    return s


def lines(capsys):
    out = capsys.readouterr()
    return out.err.splitlines(), out.out


# ---- vectors off ------------------------------------------------------------------------


def test_vectors_disabled_loads_nothing(tmp_path, fakes, capsys):
    s = make(tmp_path, vectors=False)
    s.add_memory("a", "coffee shop")
    assert s.embedvault is None and s.blendseek is None
    assert [r["matched_words"] for r in s.hybrid_search_memory("a", "coffee")] == [1]
    assert lines(capsys)[0] == []
    res = s.semantic_search_memory("a", "coffee")
    assert "score" in res[0]
    assert lines(capsys)[0] == ["[Recallbook] Vectors not enabled, using keyword search"]
    assert s.ensure_memory_vectors("a") == 0
    assert s.get_vector_stats("a") == {"error": "Vectors not enabled"}
    assert fakes.ev_calls == [] and fakes.bs_calls == []


# ---- fallback road ------------------------------------------------------------------------


def test_fallback_when_modules_are_missing(tmp_path, missing, capsys):
    s = make(tmp_path)
    s.add_memory("a", "coffee shop")
    err, _ = lines(capsys)
    assert len(err) == 1 and err[0].startswith("[Recallbook] Vector store not available: ")
    assert "norvane_mcp.orlith.embedvault" in err[0]
    assert s.enable_vectors is False and s.embedvault is None
    assert lines(capsys)[0] == []
    assert [r["matched_words"] for r in s.hybrid_search_memory("a", "coffee")] == [1]
    assert s.get_vector_stats("a") == {"error": "Vectors not enabled"}


def test_retriever_missing_is_reported_at_every_use(tmp_path, fakes, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, BS, None)
    s = make(tmp_path)
    s._save_agent_data("a", "memories", [{"id": "1", "content": "coffee", "memory_type": "x"}])
    capsys.readouterr()
    for _ in range(2):
        res = s.hybrid_search_memory("a", "coffee")
        assert res[0]["id"] == "1" and "score" in res[0]
        err, _ = lines(capsys)
        assert err == [err[0]] and err[0].startswith("[Recallbook] Hybrid retriever not available: ")
    assert s.enable_vectors is True and s.blendseek is None


def test_missing_name_is_an_import_error(tmp_path, fakes, capsys):
    del sys.modules[EV].get_embedvault
    s = make(tmp_path)
    assert s.embedvault is None
    err, _ = lines(capsys)
    assert len(err) == 1 and err[0].startswith(
        "[Recallbook] Vector store not available: cannot import name 'get_embedvault'")


def test_other_errors_reach_the_caller_and_retry(tmp_path, fakes, capsys):
    s = make(tmp_path)
    fakes.ev_error = RuntimeError("no client")
    with pytest.raises(RuntimeError):
        s.embedvault
    with pytest.raises(RuntimeError):
        s.add_memory("a", "text")
    assert s.enable_vectors is True and s._embedvault is None
    fakes.ev_error = ImportError("late import failure")
    assert s.embedvault is None and s.enable_vectors is False
    assert lines(capsys)[0] == ["[Recallbook] Vector store not available: late import failure"]


# ---- success road -------------------------------------------------------------------------


def test_properties_bind_once_in_order(tmp_path, fakes, capsys):
    s = make(tmp_path)
    r = s.blendseek
    assert lines(capsys)[0] == ["[Recallbook] Vector store initialized (singleton)",
                                "[Recallbook] Hybrid retriever initialized (singleton)"]
    assert s.blendseek is r and s.embedvault is fakes.index and s._blendseek is r
    assert lines(capsys)[0] == []
    assert fakes.ev_calls == [str(s.root_path)]
    emb, cfg = fakes.bs_calls[0]
    assert emb is fakes.index and (cfg.semantic_weight, cfg.keyword_weight, cfg.enable_reflection) == (0.6, 0.4, False)
    s.enable_vectors = False
    assert s.embedvault is fakes.index
    s2 = make(tmp_path, "other")
    assert s2.embedvault is fakes.index and fakes.index.root_path == s.root_path


def test_add_memory_embeds_the_restatement(tmp_path, fakes, capsys):
    s = make(tmp_path)
    a = s.add_memory("a", "content", lossless_restatement="restated")
    s.add_memory("a", "")
    assert [c for c in fakes.index.calls if c[0] == "add_vector"] == [("add_vector", "a", a, "restated")]
    fakes.index.fail_add = ValueError("boom")
    b = s.add_memory("a", "again")
    err, _ = lines(capsys)
    assert err[-1] == f"[Recallbook] Failed to generate vector for {b}: boom"
    assert len(s._load_agent_data("a", "memories")) == 3 and s.count_logs("a") == 3


@pytest.mark.parametrize("updates, text", [
    ({"lossless_restatement": "new words"}, "new words"),
    ({"lossless_restatement": None}, "content"),
    ({"content": "other", "lossless_restatement": ""}, "other"),
    ({"content": "other"}, None),
    ({"lossless_restatement": "restated", "topic": "t"}, None),
    ({"lossless_restatement": "", "content": ""}, None),
])
def test_update_memory_embeds_a_changed_text_again(tmp_path, fakes, updates, text):
    s = make(tmp_path)
    mid = s.add_memory("a", "content", lossless_restatement="restated")
    fakes.index.calls.clear()
    assert s.update_memory("a", mid, updates) is True
    assert fakes.index.calls == ([("add_vector", "a", mid, text)] if text else [])
    assert s.count_logs("a") == 2


def test_update_memory_vector_off_and_failure(tmp_path, fakes, capsys):
    off = make(tmp_path, vectors=False)
    mid = off.add_memory("a", "x")
    assert off.update_memory("a", mid, {"lossless_restatement": "y"}) is True
    assert fakes.ev_calls == [] and lines(capsys) == ([], "")
    s = make(tmp_path, "on")
    mid = s.add_memory("a", "x")
    fakes.index.fail_add = ValueError("boom")
    assert s.update_memory("a", mid, {"lossless_restatement": "y"}) is True
    assert lines(capsys)[0][-1] == f"[Recallbook] Failed to generate vector for {mid}: boom"
    assert s.get_memory_by_id("a", mid)["lossless_restatement"] == "y" and s.count_logs("a") == 2


def test_hybrid_search_hands_memories_to_the_retriever(tmp_path, fakes, capsys):
    s = make(tmp_path)
    assert s.hybrid_search_memory("a", "q") == [] and fakes.bs_calls == []
    s._save_agent_data("a", "memories", [{"id": "1", "memory_type": "x", "content": "coffee"},
                                         {"id": "2", "memory_type": "y", "content": "coffee"}])
    assert s.hybrid_search_memory("a", "coffee", 5, "nope") == [] and fakes.bs_calls == []
    expected = [{"hybrid_score": 0.5}]
    res = s.hybrid_search_memory("a", "coffee", 2.9, "y", semantic_weight=1, keyword_weight=0)
    assert res == expected
    keys, kw = fakes.retriever.calls[-1]
    assert keys == ["agent_id", "query", "memories", "top_k"]
    assert kw["memories"] == [{"id": "2", "memory_type": "y", "content": "coffee"}] and kw["top_k"] == 2
    with pytest.raises(TypeError):
        s.hybrid_search_memory("a", "coffee", semantic_weight="high")
    capsys.readouterr()
    for bad in (RuntimeError("retrieval broke"), {"not": "a list"}):
        fakes.retriever.result = bad
        res = s.hybrid_search_memory("a", "coffee", 5)
        assert [r["id"] for r in res] == ["1", "2"] and "score" in res[0]
        err, _ = lines(capsys)
        assert len(err) == 1 and err[0].startswith("[Recallbook] Hybrid search failed, falling back to keyword: ")


def test_semantic_search_road(tmp_path, fakes, capsys):
    s = make(tmp_path)
    assert s.semantic_search_memory("a", "q") == []
    assert lines(capsys)[0] == ["[Recallbook] Vector store initialized (singleton)"]
    s._save_agent_data("a", "memories", [{"id": "1", "content": "coffee"}])
    assert s.semantic_search_memory("a", "coffee", 3) == [{"semantic_score": 1.0}]
    name, keys, kw = fakes.index.calls[-1]
    assert keys == ["agent_id", "query", "memories", "top_k"] and kw["top_k"] == 3
    fakes.index.search_result = []
    assert s.semantic_search_memory("a", "coffee") == []
    fakes.index.search_result = KeyError("k")
    assert s.semantic_search_memory("a", "coffee")[0]["id"] == "1"
    assert lines(capsys)[0] == ["[Recallbook] Semantic search failed: 'k'"]


@pytest.mark.parametrize("result, expect", [(2, 2), (3.7, 3), (None, None), (True, 1), ("3", TypeError)])
def test_ensure_memory_vectors_result(tmp_path, fakes, result, expect):
    s = make(tmp_path)
    s._save_agent_data("a", "memories", [{"id": "1"}])
    s.embedvault.batch_result = result
    if isinstance(expect, type):
        with pytest.raises(expect):
            s.ensure_memory_vectors("a")
    else:
        assert s.ensure_memory_vectors("a") == expect
        assert fakes.index.calls[-1] == ("add_vectors_batch", "a", [{"id": "1"}])


def test_vector_stats_result(tmp_path, fakes):
    s = make(tmp_path)
    assert s.get_vector_stats("a") is fakes.index.stats
    fakes.index.stats = [1]
    with pytest.raises(TypeError):
        s.get_vector_stats("a")


def test_delete_agent_drops_cached_vectors_of_this_root(tmp_path, fakes, capsys):
    s = make(tmp_path)
    s.add_memory("a", "x")
    assert s.delete_agent("a") is True
    assert fakes.index.calls[-1] == ("clear_vectors", "a")
    other = make(tmp_path, "other")
    other.add_memory("b", "x")
    assert other.delete_agent("b") is True
    assert fakes.index.calls[-1] != ("clear_vectors", "b")

    def broken(agent_id):
        raise OSError("cannot clear")
    fakes.index.clear_vectors = broken
    s.add_memory("c", "x")
    assert s.delete_agent("c") is True
