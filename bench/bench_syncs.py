"""Syncs per add_memory: one agent with a few hundred memories, vectors off
and on (a 384-float hashing client, so the figure is the store's own cost).

  add_memory time per add              median of ADDS adds, in its own process
  fsync calls per add                  fsync + fdatasync + syncfs + sync_file_range,
                                       counted by strace -f over ADDS adds
  staged growth                        add_memory time (vectors off) to agents of
                                       GROWN memories with N and with GROWN of them
                                       staged in the object store since its last
                                       commit (two roots, adds taking turns in one
                                       process, medians of 2 x ADDS adds), and their
                                       ratio

ORLITH_BEFORE_PYTHON=/path/to/python runs the same measurement under that
interpreter (an earlier build of the package) and prints both side by side.

Usage: bench_syncs.py [N]   (default N = 300 memories)
"""
import os
import shutil
import subprocess
import sys
import tempfile

ADDS = 20
GROWN = 2000

# Runs in a fresh interpreter (this one or the earlier build's): sets up the
# agent, warms the store, prints MARK, then makes the counted adds and prints
# the median time of one add in ms.
CHILD = r"""
import os, statistics, sys, time
from norvane_mcp.orlith.embedding import get_embedding_client
from norvane_mcp.orlith.recallbook import LocalRecallbook
root, vectors, n, adds = sys.argv[1], sys.argv[2] == "on", int(sys.argv[3]), int(sys.argv[4])
sys.stderr = open(os.devnull, "w")
store = LocalRecallbook(root, enable_vectors=vectors)
if vectors:
    store.embedvault.embedding_client = get_embedding_client(hashing=True)
for i in range(n):
    store.add_memory("bench", f"setup memory {i} about coffee and tea", keywords=["setup"])
store.add_memory("bench", "warm-up memory")
os.write(1, b"MARK\n")
times = []
for i in range(adds):
    t0 = time.perf_counter()
    store.add_memory("bench", f"counted memory {i} with alice", keywords=["coffee"])
    times.append(time.perf_counter() - t0)
os.write(1, ("MEDIAN %.4f\n" % (statistics.median(times) * 1e3)).encode())
"""

# Two roots whose agents hold GROWN memories each, N of them staged since
# the last commit in one and all GROWN in the other; adds take turns.
GROWTH_CHILD = r"""
import os, statistics, sys, time
from norvane_mcp.orlith.recallbook import LocalRecallbook
tmp, small, grown, adds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
sys.stderr = open(os.devnull, "w")
stores = {}
for name, staged in (("small", small), ("grown", grown)):
    store = stores[name] = LocalRecallbook(os.path.join(tmp, name))
    for i in range(grown):
        if i == grown - staged:
            store.commit_state("bench", "setup")
        store.add_memory("bench", f"setup memory {i} about coffee and tea", keywords=["setup"])
    store.add_memory("bench", "warm-up memory")
times = {"small": [], "grown": []}
for i in range(adds):
    for name in ("small", "grown") if i % 2 else ("grown", "small"):
        t0 = time.perf_counter()
        stores[name].add_memory("bench", f"counted memory {i} with alice", keywords=["coffee"])
        times[name].append(time.perf_counter() - t0)
print("MEDIANS %.4f %.4f" % tuple(statistics.median(times[a]) * 1e3 for a in ("small", "grown")))
"""

SYNC_CALLS = ("fsync(", "fdatasync(", "syncfs(", "sync_file_range(")


def growth(python, n):
    """(median ms per add with n staged, with GROWN staged)."""
    tmp = tempfile.mkdtemp(prefix="bench_syncs_")
    try:
        args = [python, "-c", GROWTH_CHILD, tmp, str(n), str(GROWN), str(2 * ADDS)]
        out = subprocess.run(args, check=True, capture_output=True, text=True, cwd=tmp).stdout
        small, grown = out.split("MEDIANS")[1].split()
        return float(small), float(grown)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def measure(python, vectors, n):
    """(median ms per add, syncs per add or None without strace)."""
    tmp = tempfile.mkdtemp(prefix="bench_syncs_")
    try:
        args = [python, "-c", CHILD, os.path.join(tmp, "timed"), "on" if vectors else "off", str(n), str(ADDS)]
        out = subprocess.run(args, check=True, capture_output=True, text=True, cwd=tmp).stdout
        median = float(out.split("MEDIAN")[1])
        if not shutil.which("strace"):
            return median, None
        trace = os.path.join(tmp, "trace")
        args[3] = os.path.join(tmp, "traced")
        subprocess.run(["strace", "-f", "-e", "trace=fsync,fdatasync,syncfs,sync_file_range,write", "-o", trace,
                        *args], check=True, capture_output=True, cwd=tmp)
        with open(trace) as f:
            lines = f.read().splitlines()
        mark = next(i for i, line in enumerate(lines) if "MARK" in line)
        syncs = sum(any(c in line for c in SYNC_CALLS) for line in lines[mark:])
        return median, syncs / ADDS
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    pythons = [("after", sys.executable)]
    before = os.environ.get("ORLITH_BEFORE_PYTHON")
    if before:
        pythons.insert(0, ("before", before))
    print(f"add_memory on an agent with {n} memories, {ADDS} adds per figure")
    for vectors in (False, True):
        figures = {label: measure(py, vectors, n) for label, py in pythons}
        cells = []
        for label, (ms, syncs) in figures.items():
            shown = "n/a (no strace)" if syncs is None else f"{syncs:.1f} syncs"
            cells.append(f"{label}: {ms:.2f} ms, {shown}")
        print(f"vectors {'on ' if vectors else 'off'}  " + "   ".join(cells), flush=True)
    cells = []
    for label, py in pythons:
        small, grown = growth(py, n)
        cells.append(f"{label}: {small:.2f} ms at {n} staged, {grown:.2f} ms at {GROWN} (x{grown / small:.2f})")
    print("staged growth  " + "   ".join(cells), flush=True)


if __name__ == "__main__":
    main()
