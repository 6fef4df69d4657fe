"""Memory vector index: vectors.json reading and writing against the json
module, semantic search against one numpy matrix-vector product, and the cost
of the vector file in add_memory.

Run with PYTHONPATH pointing at a staged build; the numpy figure is skipped
(with a note) when numpy is not installed.
"""
import json
import os
import pathlib
import random
import sys
import tempfile
import time
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import best_of, report  # noqa: E402

from norvane_mcp.orlith.embedding import RemoteEmbeddingClient  # noqa: E402
from norvane_mcp.orlith.embedvault import LocalEmbedvault  # noqa: E402

N, DIM = 10_000, 384
rnd = random.Random(42)


def make_vectors():
    out = {}
    for _ in range(N):
        v = [rnd.gauss(0.0, 1.0) for _ in range(DIM)]
        norm = sum(x * x for x in v) ** 0.5
        out[str(uuid.UUID(int=rnd.getrandbits(128), version=4))] = [x / norm for x in v]
    return out


def memory_entry(mid, text, agent):
    return {
        "id": mid, "content": text, "lossless_restatement": text, "memory_type": "episodic",
        "keywords": [], "persons": [], "entities": [], "topic": "", "importance": 0.5,
        "metadata": {}, "agent_id": agent, "created_at": "2026-01-01T00:00:00",
        "updated_at": "2026-01-01T00:00:00",
    }


def main():
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="bench_embedvault_"))
    client = RemoteEmbeddingClient(cache_path=None, hashing=True)
    vectors = make_vectors()
    ids = list(vectors)
    ref_text = json.dumps(vectors)
    print(f"{N} vectors of {DIM} floats, vectors.json {len(ref_text) / 1e6:.1f} MB", flush=True)

    # ---- saving: the map of lists -> vectors.json, byte-identical to json.dumps
    vault = LocalEmbedvault(str(tmp / "root"), embedding_client=client)
    path = vault._get_vectors_path("agent")

    def save_ours():
        vault._save_vectors("agent", vectors)

    ref_path = tmp / "ref.json"

    def save_ref():
        with open(ref_path, "w", encoding="utf-8") as f:
            f.write(json.dumps(vectors))

    save_ours()
    assert path.read_text() == ref_text, "vectors.json differs from json.dumps"
    report("save 10k x 384 (_save_vectors vs json.dumps+write)", best_of(save_ours, 3), best_of(save_ref, 3), 5)

    # A rewrite from the cache (what add_vector and delete_vector do): the
    # text of unchanged vectors is kept between saves.
    text_iter = iter(range(10**9))

    def rewrite_ours():
        vault.add_vector("agent", ids[0], f"replacement text {next(text_iter)}")

    rewrite_ours()
    assert list(json.loads(path.read_text())) == ids
    report("rewrite 10k x 384 from the cache (add_vector)", best_of(rewrite_ours, 5), best_of(save_ref, 3), 5)
    vault._save_vectors("agent", vectors)
    assert path.read_text() == ref_text

    # ---- loading: vectors.json -> the index (floats stay in C++)
    def load_ours():
        vault._vector_cache.clear()
        vault.get_stats("agent")

    def load_ref():
        with open(path, encoding="utf-8") as f:
            json.load(f)

    report("load 10k x 384 (index load vs json.load)", best_of(load_ours, 5), best_of(load_ref, 3), 5)

    def load_lists():
        vault._vector_cache.clear()
        vault._load_vectors("agent")

    assert vault._load_vectors("agent") == vectors
    report("load 10k x 384 as Python lists (_load_vectors)", best_of(load_lists, 3), best_of(load_ref, 3))

    # ---- semantic search over cached vectors vs one numpy matrix-vector product
    memories = [memory_entry(mid, f"memory {i}", "agent") for i, mid in enumerate(ids)]
    vault.get_stats("agent")  # cached
    query = "coffee shop downtown"
    client.embed(query)

    def search_ours():
        vault.semantic_search("agent", query, memories, top_k=10)

    ours = best_of(search_ours, 10)
    try:
        import numpy as np
    except ImportError:
        print(f"{'semantic_search 10k x 384 (cached)':<48} ours {ours * 1e3:9.3f} ms   "
              "(numpy not installed: matrix-vector figure skipped)")
    else:
        mat = np.array([vectors[k] for k in ids], dtype=np.float64)
        qv = np.array(client.embed(query).tolist(), dtype=np.float64)

        def matvec():
            mat @ qv

        ref = best_of(matvec, 20)
        ratio = ours / ref
        print(f"{'semantic_search 10k x 384 vs numpy mat @ q':<48} ours {ours * 1e3:9.3f} ms   "
              f"numpy {ref * 1e3:9.3f} ms   ours/numpy {ratio:5.2f}   "
              f"(target <= 2: {'ok' if ratio <= 2 else 'MISSED'})", flush=True)
        # The same product with numpy's BLAS held to one thread.
        import subprocess
        code = ("import numpy as np, sys; sys.path.insert(0, %r); from common import best_of; "
                "m = np.random.rand(%d, %d); q = np.random.rand(%d); "
                "print(best_of(lambda: m @ q, 20))" % (str(pathlib.Path(__file__).parent), N, DIM, DIM))
        # OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE pin an older kernel on some
        # machines: numpy's command alone runs without them.
        env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
        env.update(OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
        try:
            one = float(subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                                       text=True, timeout=120).stdout.strip())
            print(f"{'  numpy on one thread':<48} numpy {one * 1e3:9.3f} ms   ours/numpy {ours / one:5.2f}",
                  flush=True)
        except (ValueError, subprocess.SubprocessError):
            pass

    # ---- add_memory into an agent with 10k memories and vectors
    try:
        from norvane_mcp.orlith import embedvault as ev_mod  # noqa: F401
        from norvane_mcp.orlith.recallbook import LocalRecallbook  # noqa: F401
    except ImportError as exc:
        print(f"add_memory figure skipped: {exc}")
        return
    bench_add_memory(tmp / "dense", memories, ref_text, "dense random vectors")
    texts = [f"memory {i} about topic {i % 97} and project {i % 13} with note {i * 7919 % 10007}"
             for i in range(N)]
    own = [memory_entry(mid, texts[i], "agent") for i, mid in enumerate(ids)]
    embedded = client.embed_batch(texts)
    own_vectors = {mid: embedded[i].tolist() for i, mid in enumerate(ids)}
    bench_add_memory(tmp / "own", own, json.dumps(own_vectors), "the hashing embedder's vectors")


def bench_add_memory(store_root, memories, vectors_text, label):
    from norvane_mcp.orlith import embedvault as ev_mod
    from norvane_mcp.orlith.recallbook import LocalRecallbook

    agent_dir = store_root / "agents" / "agent"
    agent_dir.mkdir(parents=True)
    (agent_dir / "memories.json").write_text(json.dumps(memories, indent=2))
    (agent_dir / "vectors.json").write_text(vectors_text)
    ev_mod.reset_embedvault()
    store = LocalRecallbook(str(store_root))
    devnull = open(os.devnull, "w")
    saved = sys.stderr
    sys.stderr = devnull
    try:
        store.embedvault.embedding_client = RemoteEmbeddingClient(hashing=True)
        store.add_memory("agent", "warm-up memory")  # loads vectors, binds the index
        count = 5
        t0 = time.perf_counter()
        for i in range(count):
            store.add_memory("agent", f"a new memory number {i} about coffee")
        with_vectors = (time.perf_counter() - t0) / count
        index = store.embedvault
        t0 = time.perf_counter()
        for i in range(count):
            index.add_vector("agent", f"extra-{i}", f"another text {i}")
        vector_part = (time.perf_counter() - t0) / count
    finally:
        sys.stderr = saved
        ev_mod.reset_embedvault()
    print(f"add_memory, 10k memories, {label} ({len(vectors_text) / 1e6:.1f} MB vectors.json): "
          f"{with_vectors * 1e3:.1f} ms per add; the vector file (add_vector alone) "
          f"{vector_part * 1e3:.1f} ms = {100 * min(vector_part / with_vectors, 1.0):.0f}% of it",
          flush=True)


if __name__ == "__main__":
    main()
