"""The memory store's hybrid search through the retriever, end to end. Each
scenario runs in a fresh interpreter: the vector index and the retriever are
process-wide, and the store's first use decides them."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("norvane_mcp.orlith.recallbook")
pytest.importorskip("norvane_mcp.orlith.embedvault")

PRELUDE = """
import json, sys
from norvane_mcp.orlith.recallbook import LocalRecallbook

def seed(root):
    book = LocalRecallbook(root_path=root)
    for content, persons in [
        ("Dana reviewed the release budget with finance", ["Dana"]),
        ("Ravi fixed the deployment cache bug", ["Ravi"]),
        ("Team lunch on Friday at the harbour", []),
        ("Kim drafted the budget plan for next quarter", ["Kim"]),
    ]:
        book.add_memory("agent-1", content, persons=persons)
    return book

def keys(results):
    return [sorted(set(r) & {"hybrid_score", "semantic_score", "keyword_score", "score",
                             "matched_words", "total_query_words"}) for r in results]
"""


def run(tmp_path, body):
    code = PRELUDE + textwrap.dedent(body)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         cwd=str(tmp_path), env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    return out


def test_first_hybrid_search_binds_both_services_in_order(tmp_path):
    out = run(tmp_path, f"""
        root = {str(tmp_path / "store")!r}
        seed(root)
        sys.stderr.write("--- fresh store\\n")
        book = LocalRecallbook(root_path=root)
        results = book.hybrid_search_memory("agent-1", "budget plans with Dana", top_k=3)
        again = book.hybrid_search_memory("agent-1", "deployment cache", top_k=2)
        print(json.dumps({{"first": [r["content"] for r in results], "keys": keys(results),
                          "again": len(again), "retriever": type(book.blendseek).__name__}}))
    """)
    tail = out.stderr.split("--- fresh store\n", 1)[1]
    assert tail.splitlines() == [
        "[Recallbook] Vector store initialized (singleton)",
        "[Recallbook] Hybrid retriever initialized (singleton)",
    ]
    got = json.loads(out.stdout)
    assert got["retriever"] == "Blendseek"
    assert 1 <= len(got["first"]) <= 3 and got["again"] <= 2
    assert all(k == ["hybrid_score", "keyword_score", "semantic_score"] for k in got["keys"])
    # Dana is named by the query and by the memory: the person boost puts it first.
    assert got["first"][0] == "Dana reviewed the release budget with finance"


def test_hybrid_results_carry_the_person_boost(tmp_path):
    out = run(tmp_path, f"""
        from norvane_mcp.orlith.blendseek import get_retriever
        book = seed({str(tmp_path / "store")!r})
        memories = book._load_agent_data("agent-1", "memories")
        query = "budget notes from Kim"
        plain = book.embedvault.hybrid_search(agent_id="agent-1", query=query, memories=memories,
                                              top_k=10)
        boosted = book.hybrid_search_memory("agent-1", query, top_k=10)
        zero = book.hybrid_search_memory("agent-1", query, top_k=0)
        print(json.dumps({{"plain": {{r["id"]: r["hybrid_score"] for r in plain}},
                          "zero": [r["id"] for r in zero],
                          "boosted": [(r["id"], r["hybrid_score"], r["persons"]) for r in boosted],
                          "same": book.blendseek is get_retriever()}}))
    """)
    got = json.loads(out.stdout)
    assert got["same"]
    for id_, score, persons in got["boosted"]:
        expected = got["plain"][id_] + (0.2 if "Kim" in persons else 0)
        assert score == expected
    scores = [s for _, s, _ in got["boosted"]]
    assert scores == sorted(scores, reverse=True)
    # top_k 0 reaches the retriever, which answers with its configured count (5).
    assert got["zero"] == [id_ for id_, _, _ in got["boosted"]][:5]


def test_failing_retriever_falls_back_to_keywords(tmp_path):
    out = run(tmp_path, f"""
        from norvane_mcp.orlith import blendseek

        class BrokenIndex:
            def hybrid_search(self, **kwargs):
                raise RuntimeError("index offline")

        book = seed({str(tmp_path / "store")!r})
        blendseek.reset_retriever()
        blendseek.get_retriever(embedvault=BrokenIndex(), config=blendseek.RetrievalConfig())
        sys.stderr.write("--- search\\n")
        fresh = LocalRecallbook(root_path={str(tmp_path / "store")!r})
        results = fresh.hybrid_search_memory("agent-1", "budget", top_k=5)
        print(json.dumps({{"keys": keys(results), "n": len(results)}}))
    """)
    tail = out.stderr.split("--- search\n", 1)[1].splitlines()
    assert tail[-1] == "[Recallbook] Hybrid search failed, falling back to keyword: index offline"
    got = json.loads(out.stdout)
    assert got["n"] == 2
    assert all(k == ["matched_words", "score", "total_query_words"] for k in got["keys"])


def test_unloadable_retriever_answers_with_keywords_each_time(tmp_path):
    out = run(tmp_path, f"""
        book = seed({str(tmp_path / "store")!r})
        sys.modules["norvane_mcp.orlith.blendseek"] = None
        sys.stderr.write("--- search\\n")
        first = book.hybrid_search_memory("agent-1", "budget", top_k=5)
        second = book.hybrid_search_memory("agent-1", "budget", top_k=5)
        print(json.dumps({{"keys": keys(first + second), "n": [len(first), len(second)]}}))
    """)
    tail = out.stderr.split("--- search\n", 1)[1].splitlines()
    assert len(tail) == 2
    assert all(line.startswith("[Recallbook] Hybrid retriever not available: ") for line in tail)
    got = json.loads(out.stdout)
    assert got["n"] == [2, 2]
    assert all(k == ["matched_words", "score", "total_query_words"] for k in got["keys"])


def test_hybrid_search_leaves_the_collector_as_it_found_it(tmp_path):
    # A search never changes the collector's on/off state of its host.
    out = run(tmp_path, f"""
        import gc
        book = seed({str(tmp_path / "store")!r})
        first = book.hybrid_search_memory("agent-1", "budget plan", 3)
        assert gc.isenabled()
        assert book.hybrid_search_memory("agent-1", "budget plan", 3) == first
        assert gc.isenabled()
        gc.disable()
        assert book.hybrid_search_memory("agent-1", "budget plan", 3) == first
        assert not gc.isenabled()
        gc.enable()
        print(len(first))
    """)
    assert out.stdout.strip() == "3"
