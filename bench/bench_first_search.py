"""The first vector search after an import: 3,000 imported memories have no
vectors yet, and the first hybrid (or semantic) search embeds them all. The
reference is the batch road: ensure_memory_vectors, then the same search.

Each figure is one cold run (new root, new index, new client cache), the best
of BENCH_REPEAT runs (default 3). Run with PYTHONPATH pointing at a staged
build.
"""
import contextlib
import io
import json
import os
import pathlib
import random
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import report  # noqa: E402

from norvane_mcp.orlith.blendseek import reset_retriever  # noqa: E402
from norvane_mcp.orlith.embedvault import reset_embedvault  # noqa: E402
from norvane_mcp.orlith.recallbook import LocalRecallbook  # noqa: E402

N = 3_000
REPEAT = int(os.environ.get("BENCH_REPEAT", "3"))
QUERY = "coffee with alice downtown before the project review"
WORDS = ("coffee shop downtown meeting project deadline alice bob travel paris budget review "
         "python code deploy server morning evening weekend family dinner book music").split()


def export_map(n):
    rng = random.Random(3)
    memories = []
    for i in range(n):
        text = " ".join(rng.choices(WORDS, k=rng.randint(8, 20)))
        memories.append({"id": f"old-{i}", "content": text, "lossless_restatement": f"{text} (note {i})",
                         "memory_type": "episodic", "keywords": rng.sample(WORDS, 3), "persons": [],
                         "entities": [], "topic": rng.choice(WORDS), "importance": 0.5, "metadata": {},
                         "agent_id": "src", "created_at": "2026-01-01T00:00:00",
                         "updated_at": "2026-01-01T00:00:00"})
    return {"memories": memories}


def cold_run(base, k, data, search, ensure_first):
    """Seconds from the first vector call to the search's answer on a fresh
    store holding the imported memories, and the vector file it leaves."""
    reset_retriever()  # the retriever keeps the index it was made over
    reset_embedvault()
    root = base / f"run-{k}"
    with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
        store = LocalRecallbook(str(root))
        store.import_memories("agent", data)
        assert store.embedvault is not None and store.blendseek is not None  # bound before timing
        t0 = time.perf_counter()
        if ensure_first:
            assert store.ensure_memory_vectors("agent") == N
        results = getattr(store, search)("agent", QUERY, top_k=5)
        elapsed = time.perf_counter() - t0
    reset_retriever()
    reset_embedvault()
    assert results and ("hybrid_score" in results[0] or "semantic_score" in results[0])
    return elapsed, (root / "agents" / "agent" / "vectors.json").read_bytes()


def main():
    data = export_map(N)
    with tempfile.TemporaryDirectory() as tmp:
        base = pathlib.Path(tmp)
        runs = iter(range(10**6))
        for search in ("hybrid_search_memory", "semantic_search_memory"):
            first = [cold_run(base, next(runs), data, search, False) for _ in range(REPEAT)]
            batch = [cold_run(base, next(runs), data, search, True) for _ in range(REPEAT)]
            # Import gives new ids: the same vectors in the same order.
            same = list(json.loads(first[0][1]).values()) == list(json.loads(batch[0][1]).values())
            assert same, "the search left other vectors than the batch road"
            ours = min(t for t, _ in first)
            ref = min(t for t, _ in batch)
            # Within 3x of the batch road: ours / ref <= 3, i.e. ref / ours >= 1/3.
            ratio = report(f"first {search.split('_')[0]} search, {N:,} imported", ours, ref)
            print(f"{'':<48} first search / (ensure + search) = {1 / ratio:5.2f}   "
                  f"(target <= 3: {'ok' if 1 / ratio <= 3 else 'MISSED'})", flush=True)


if __name__ == "__main__":
    main()
