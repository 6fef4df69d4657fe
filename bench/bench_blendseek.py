"""Hybrid memory search through the retriever against the store's keyword
search, on one agent with 10,000 memories whose vectors are already stored;
and the retriever's own share (analysis, depth, person boost, cut) of the
hybrid search it runs."""
import json
import pathlib
import random
import sys
import tempfile
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import best_of, report  # noqa: E402

from norvane_mcp.orlith.embedding import RemoteEmbeddingClient  # noqa: E402
from norvane_mcp.orlith.recallbook import LocalRecallbook  # noqa: E402

N_MEMORIES = 10_000
AGENT = "bench-agent"
QUERIES = [
    "What did Dana say about the release budget last week?",
    "deployment cache failures",
    "Notes from Ravi and Kim on the quarterly plan",
    "recent incidents",
]


def make_memories(n, seed=11):
    rng = random.Random(seed)
    vocab = [f"{a}{b}{c}" for a in ("re", "de", "pro", "con", "tra", "in", "ex", "sub")
             for b in ("lea", "ploy", "ca", "bud", "get", "pla", "rev", "fix", "mer", "dat")
             for c in ("se", "ment", "che", "ing", "er", "ion", "al")]
    vocab += ["release", "budget", "deployment", "cache", "plan", "quarter", "incident", "review"]
    names = ["Dana", "Ravi", "Kim", "Lena", "Omar", "Yuki", "Priya", "Tom"]
    stamp = "2026-01-01T00:00:00"
    out = []
    for _ in range(n):
        words = rng.choices(vocab, k=rng.randint(6, 18))
        persons = rng.sample(names, k=rng.randint(0, 2))
        content = " ".join(persons + words)
        out.append({
            "id": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
            "content": content,
            "lossless_restatement": content,
            "memory_type": "episodic",
            "keywords": rng.sample(words, k=min(3, len(words))),
            "persons": persons,
            "entities": [],
            "topic": rng.choice(vocab),
            "importance": round(rng.random(), 2),
            "metadata": {},
            "agent_id": AGENT,
            "created_at": stamp,
            "updated_at": stamp,
        })
    return out


def main():
    with tempfile.TemporaryDirectory() as root:
        book = LocalRecallbook(root_path=root)
        # The engine's figures, on the fast hashing embedder.
        book.embedvault.embedding_client = RemoteEmbeddingClient(hashing=True)
        book._ensure_agent(AGENT)
        book._save_agent_data(AGENT, "memories", make_memories(N_MEMORIES))
        embedded = book.ensure_memory_vectors(AGENT)
        assert embedded == N_MEMORIES, embedded
        retriever = book.blendseek
        vault = book.embedvault
        memories = book._load_agent_data(AGENT, "memories")

        # Both store searches read the agent's list first; the hybrid one hands
        # it to the retriever as interpreter objects.
        path = pathlib.Path(root, "agents", AGENT, "memories.json")
        t_load = best_of(lambda: book._load_agent_data(AGENT, "memories"), repeat=5)
        t_json = best_of(lambda: json.loads(path.read_text(encoding="utf-8")), repeat=5)
        print(f"  loading the list of {N_MEMORIES} memories: store {t_load * 1e3:.3f} ms,"
              f" json.loads of the same file {t_json * 1e3:.3f} ms", flush=True)

        for q in QUERIES:
            book.hybrid_search_memory(AGENT, q)  # warm caches
            t_kw = best_of(lambda: book.search_memory(AGENT, q, 5), repeat=5)
            t_hy = best_of(lambda: book.hybrid_search_memory(AGENT, q, 5), repeat=5)
            report(f"hybrid vs keyword search, {q[:24]!r}", t_hy, t_kw, target=0.5)

            analysis = retriever._analyze_query(q)
            depth = retriever._compute_dynamic_k(analysis, 5)
            results = vault.hybrid_search(agent_id=AGENT, query=q, memories=memories,
                                          top_k=depth, semantic_weight=0.6, keyword_weight=0.4)
            t_search = best_of(lambda: vault.hybrid_search(
                agent_id=AGENT, query=q, memories=memories, top_k=depth,
                semantic_weight=0.6, keyword_weight=0.4), repeat=5)

            def own_work():
                a = retriever._analyze_query(q)
                retriever._compute_dynamic_k(a, 5)
                r = results
                if a["persons"] or a["time_filter"]:
                    r = retriever._apply_symbolic_filter(results, a)
                r[:5]

            t_own = best_of(own_work, repeat=5, number=200)
            t_retrieve = best_of(lambda: retriever.retrieve(AGENT, q, memories, top_k=5), repeat=5)
            share = t_own / t_search * 100
            print(f"  retrieve {t_retrieve * 1e3:8.3f} ms = hybrid search {t_search * 1e3:8.3f} ms"
                  f" + own work {t_own * 1e6:7.1f} us ({share:.3f}% of the search; target < 5%:"
                  f" {'ok' if share < 5 else 'MISSED'})", flush=True)


if __name__ == "__main__":
    main()
