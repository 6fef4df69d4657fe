"""Semantic search over one agent's N cached vectors of 384 floats (default
100,000) against numpy's float64 matrix-vector product on one thread, in
one run.

Each figure comes from a fresh process over the same vectors.json: the
index's search (best of several after the first, which reads the file), and
numpy's `M @ q` with BLAS held to one thread. numpy's command alone runs
without OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE (which pin an older kernel
on some machines); the kernel it then runs is printed when threadpoolctl is
installed. Every score of a search over all N memories is hashed, so that
the same vectors searched by another build (ORLITH_BEFORE_PYTHON, run on the
same file in the same run) must give the same hash: the scores stay the
same to the last bit.

Usage: bench_semantic_scan.py [N]
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

DIM = 384
AGENT = "bench"
ROUNDS = 5

SEARCH = r"""
import hashlib, sys, time
from norvane_mcp.orlith.embedding import get_embedding_client
from norvane_mcp.orlith.embedvault import LocalEmbedvault
root, n = sys.argv[1], int(sys.argv[2])
mems = [{"id": f"{i:08d}-0000-4000-8000-000000000000"} for i in range(n)]
v = LocalEmbedvault(root, embedding_client=get_embedding_client(hashing=True))
every = v.semantic_search("bench", "coffee shop", mems, top_k=n, threshold=-2.0)
digest = hashlib.sha256(repr([(r["id"], r["semantic_score"].hex()) for r in every]).encode()).hexdigest()
best = float("inf")
for _ in range(10):
    t0 = time.perf_counter()
    v.semantic_search("bench", "coffee shop", mems, top_k=10)
    best = min(best, time.perf_counter() - t0)
print(best, len(every), digest[:16])
"""

NUMPY = r"""
import sys, time
import numpy as np
n, dim = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(1)
m = rng.uniform(-1.0, 1.0, (n, dim))
q = rng.uniform(-1.0, 1.0, dim)
try:
    from threadpoolctl import threadpool_info, threadpool_limits
except ImportError:
    threadpool_limits, kernel = None, "threadpoolctl not installed"
else:
    info = [i for i in threadpool_info() if i.get("user_api") == "blas"]
    kernel = ", ".join(f"{i.get('internal_api')} {i.get('architecture')}" for i in info) or "unknown"
def run():
    best = float("inf")
    for _ in range(20):
        t0 = time.perf_counter()
        m @ q
        best = min(best, time.perf_counter() - t0)
    return best
if threadpool_limits is not None:
    with threadpool_limits(limits=1):
        best = run()
else:
    best = run()
print(best, kernel)
"""


def setup(root, n):
    from norvane_mcp.orlith.embedding import get_embedding_client
    from norvane_mcp.orlith.embedvault import LocalEmbedvault
    rng = random.Random(1)
    vault = LocalEmbedvault(root, embedding_client=get_embedding_client(hashing=True))
    vecs = {f"{i:08d}-0000-4000-8000-000000000000": [rng.uniform(-1.0, 1.0) for _ in range(DIM)]
            for i in range(n)}
    vecs[f"{0:08d}-0000-4000-8000-000000000000"] = [0.0] * DIM  # a zero vector scores 0.0
    vault._save_vectors(AGENT, vecs)


def search(python, root, n, env):
    out = subprocess.run([python, "-c", SEARCH, root, str(n)], check=True, capture_output=True, text=True,
                         env=env).stdout.split()
    return float(out[0]), int(out[1]), out[2]


def numpy_one_thread(n):
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    env.update(OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", NUMPY, str(n), str(DIM)], check=True, capture_output=True,
                         text=True, env=env).stdout.strip().split(" ", 1)
    return float(out[0]), out[1]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    tmp = tempfile.mkdtemp(prefix="bench_semantic_scan_")
    try:
        import numpy  # noqa: F401
    except ImportError:
        print("numpy not installed: semantic scan figure skipped")
        return
    try:
        root = os.path.join(tmp, "root")
        setup(root, n)
        runs = [("after", sys.executable, dict(os.environ))]
        before = os.environ.get("ORLITH_BEFORE_PYTHON")
        if before:
            # The earlier build's own package, not this one's staged folder.
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            runs.insert(0, ("before", before, env))
        print(f"semantic search, {n:,} x {DIM} floats ({n * DIM * 8 / 1e6:.0f} MB as float64), "
              f"best of {ROUNDS} rounds, each a fresh process", flush=True)
        best = {name: float("inf") for name, _, _ in runs}
        best["numpy"] = float("inf")
        digests = {}
        kernel = ""
        # The rounds alternate, so that a busy machine weighs on every figure alike.
        for _ in range(ROUNDS):
            for name, python, env in runs:
                t, count, digest = search(python, root, n, env)
                best[name] = min(best[name], t)
                digests[name] = (count, digest)
            t, kernel = numpy_one_thread(n)
            best["numpy"] = min(best["numpy"], t)
        np_t = best["numpy"]
        print(f"  numpy float64 M @ q, one thread ({kernel}): {np_t * 1e3:7.2f} ms")
        for name, _, _ in runs:
            ratio = best[name] / np_t
            count, digest = digests[name]
            print(f"  {name:<7} semantic_search {best[name] * 1e3:7.2f} ms = x{ratio:.2f} numpy "
                  f"(target x1.5: {'ok' if ratio <= 1.5 else 'MISSED'}); {count:,} scores, hash {digest}",
                  flush=True)
        if len(runs) == 2:
            same = digests["before"] == digests["after"]
            print(f"  after / before: x{best['after'] / best['before']:.2f}; scores "
                  f"{'bit for bit the same' if same else 'DIFFER'}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
