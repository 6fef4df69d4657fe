"""What the memory vector index's reads and first writes cost now that every
read answers from what the file holds and a writer that changes the
embedder's record marks it first:

  get_vector     a cached index, one id (the file unchanged)
  get_stats      the same
  first add      add_vector to an agent without a file (its record is made)
  switch add     add_vector by a client of another embedder (the file's
                 vectors count as missing, so it is written whole)
  append add     add_vector of a new id to the cached file (same embedder)

ORLITH_BEFORE_PYTHON=/path/to/python runs the same under that interpreter (an
earlier build) and prints both side by side with the ratio after / before.

Usage: bench_vector_reads.py [N]   (N vectors in the cached file, default 1000)
"""
import os
import shutil
import subprocess
import sys
import tempfile

CHILD = r"""
import hashlib, os, statistics, sys, time
from norvane_mcp.orlith.embedvault import LocalEmbedvault
root, n = sys.argv[1], int(sys.argv[2])
sys.stderr = open(os.devnull, "w")

class Client:
    dimension = 16
    def __init__(self, model):
        self.model, self._cache = model, {}
    def embed(self, text):
        d = hashlib.sha256((self.model + text).encode()).digest()
        return [b / 255.0 - 0.5 for b in d[:16]]

a, b = Client("tiny-a"), Client("tiny-b")
vault = LocalEmbedvault(root, embedding_client=a)
vault.add_vectors_batch("agent", [{"id": f"m{i}", "content": f"text {i}"} for i in range(n)])

def per_call(fn, calls):
    best = None
    for _ in range(5):
        t0 = time.perf_counter()
        for i in range(calls):
            fn(i)
        t = (time.perf_counter() - t0) / calls
        best = t if best is None else min(best, t)
    return best * 1e6

gv = per_call(lambda i: vault.get_vector("agent", f"m{i % n}"), 20000)
gs = per_call(lambda i: vault.get_stats("agent"), 20000)
firsts = []
for i in range(40):
    t0 = time.perf_counter()
    vault.add_vector(f"new-{i}", "m", "text")
    firsts.append(time.perf_counter() - t0)
switches = []
for i in range(40):
    v = LocalEmbedvault(root, embedding_client=(b if i % 2 == 0 else a))
    t0 = time.perf_counter()
    v.add_vector("switch", f"m{i}", "text")
    switches.append(time.perf_counter() - t0)
appends = []
for i in range(40):
    t0 = time.perf_counter()
    vault.add_vector("agent", f"extra{i}", "text")
    appends.append(time.perf_counter() - t0)
print("US %.3f %.3f %.1f %.1f %.1f" % (gv, gs, statistics.median(firsts) * 1e6, statistics.median(switches) * 1e6,
                                       statistics.median(appends) * 1e6))
"""

NAMES = ["get_vector (us)", "get_stats (us)", "first add (us)", "switch add (us)", "append add (us)"]


def measure(python, n):
    tmp = tempfile.mkdtemp(prefix="bench_vreads_", dir=os.environ.get("ORLITH_BENCH_DIR"))
    try:
        args = [python, "-c", CHILD, os.path.join(tmp, "root"), str(n)]
        out = subprocess.run(args, check=True, capture_output=True, text=True, cwd=tmp).stdout
        return [float(x) for x in out.split("US")[1].split()]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    after = measure(sys.executable, n)
    before_python = os.environ.get("ORLITH_BEFORE_PYTHON")
    before = measure(before_python, n) if before_python else None
    for i, name in enumerate(NAMES):
        line = f"{name:18} after {after[i]:10.2f}"
        if before:
            line += f"   before {before[i]:10.2f}   after/before {after[i] / before[i]:.2f}"
        print(line)


if __name__ == "__main__":
    main()
