"""The memory vector index's resident memory: one agent's vectors.json of N
vectors of 384 floats (default 30,000), loaded and searched three times in a
fresh process. Reported: the RSS growth against the float64 size of the
vectors (N * 384 * 8 bytes; target at most 1.1x), the first search (which
reads and parses the file) and a later search.

With ORLITH_BEFORE_PYTHON naming another interpreter (an earlier build
installed beside it), the same measurement runs under it too, on the same
file, and both are printed side by side. Each process is run three times and
its best figures kept.

Usage: bench_index_memory.py [N]
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

DIM = 384
AGENT = "bench"

CHILD = r"""
import gc, os, sys, time
from norvane_mcp.orlith.embedding import get_embedding_client
from norvane_mcp.orlith.embedvault import LocalEmbedvault
root, n = sys.argv[1], int(sys.argv[2])
mems = [{"id": f"{i:08d}-0000-4000-8000-000000000000"} for i in range(n)]
client = get_embedding_client(hashing=True)
client.embed("coffee shop")
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
gc.collect()
base = rss()
v = LocalEmbedvault(root, embedding_client=client)
t0 = time.perf_counter()
v.semantic_search("bench", "coffee shop", mems, top_k=10)
first = time.perf_counter() - t0
later = float("inf")
for _ in range(2):
    t0 = time.perf_counter()
    v.semantic_search("bench", "coffee shop", mems, top_k=10)
    later = min(later, time.perf_counter() - t0)
print(rss() - base, first, later)
"""


def setup(root, n):
    from norvane_mcp.orlith.embedding import get_embedding_client
    from norvane_mcp.orlith.embedvault import LocalEmbedvault
    rng = random.Random(1)
    vault = LocalEmbedvault(root, embedding_client=get_embedding_client(hashing=True))
    vecs = {f"{i:08d}-0000-4000-8000-000000000000": [rng.uniform(-1.0, 1.0) for _ in range(DIM)]
            for i in range(n)}
    vault._save_vectors(AGENT, vecs)


def measure(python, root, n, env):
    best = None
    for _ in range(3):
        out = subprocess.run([python, "-c", CHILD, root, str(n)], check=True, capture_output=True, text=True,
                             env=env).stdout.split()
        got = (int(out[0]), float(out[1]), float(out[2]))
        best = got if best is None else tuple(min(a, b) for a, b in zip(best, got))
    return best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 30000
    tmp = tempfile.mkdtemp(prefix="bench_index_memory_")
    try:
        root = os.path.join(tmp, "root")
        setup(root, n)
        floats = n * DIM * 8
        runs = [("after", sys.executable, dict(os.environ))]
        before = os.environ.get("ORLITH_BEFORE_PYTHON")
        if before:
            # The earlier build's own package, not this one's staged folder.
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            runs.insert(0, ("before", before, env))
        print(f"memory vector index, {n:,} x {DIM} floats ({floats / 1e6:.0f} MB as float64), "
              f"load + 3 searches in a fresh process (best of 3)")
        results = {}
        for name, python, env in runs:
            grown, first, later = measure(python, root, n, env)
            results[name] = (grown, first, later)
            print(f"  {name:<7} RSS growth {grown / 1e6:6.1f} MB = {grown / floats:.3f}x the float64 vectors "
                  f"(target 1.1x: {'ok' if grown / floats <= 1.1 else 'MISSED'}); first search (reads the "
                  f"file) {first * 1e3:7.1f} ms; later search {later * 1e3:6.2f} ms", flush=True)
        if len(results) == 2:
            (g0, f0, l0), (g1, f1, l1) = results["before"], results["after"]
            print(f"  after / before: RSS growth x{g1 / g0:.3f}, first search x{f1 / f0:.2f}, "
                  f"later search x{l1 / l0:.2f}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
