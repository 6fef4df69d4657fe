"""A commit's cost after many adds: an agent of the memory store (vectors
off), N memories added since the last commit, then commit_state.

  add_memory time     median of the N adds of each round
  commit_state time   median over ROUNDS rounds (N adds, one commit each)

ORLITH_BEFORE_PYTHON=/path/to/python runs the same measurement under that
interpreter (an earlier build of the package) and prints both side by side,
with the commit's ratio after / before.

Usage: bench_commit.py [N ...]   (default 300 1000)
"""
import os
import shutil
import subprocess
import sys
import tempfile

ROUNDS = 5

# Runs in a fresh interpreter (this one or the earlier build's); prints the
# medians in ms.
CHILD = r"""
import os, statistics, sys, time
from norvane_mcp.orlith.recallbook import LocalRecallbook
root, n, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sys.stderr = open(os.devnull, "w")
store = LocalRecallbook(root, enable_vectors=False)
store.add_memory("bench", "warm-up memory")
store.commit_state("bench", "warm-up")
adds, commits = [], []
for r in range(rounds):
    for i in range(n):
        t0 = time.perf_counter()
        store.add_memory("bench", f"memory {r}-{i} about coffee and tea", keywords=["coffee"])
        adds.append(time.perf_counter() - t0)
    t0 = time.perf_counter()
    assert store.commit_state("bench", f"round {r}") is not None
    commits.append(time.perf_counter() - t0)
print("MEDIANS %.4f %.4f" % (statistics.median(adds) * 1e3, statistics.median(commits) * 1e3))
"""


def measure(python, n):
    """(median ms per add, median ms per commit)."""
    tmp = tempfile.mkdtemp(prefix="bench_commit_", dir=os.environ.get("ORLITH_BENCH_DIR"))
    try:
        args = [python, "-c", CHILD, os.path.join(tmp, "root"), str(n), str(ROUNDS)]
        out = subprocess.run(args, check=True, capture_output=True, text=True, cwd=tmp).stdout
        add, commit = out.split("MEDIANS")[1].split()
        return float(add), float(commit)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    counts = [int(a) for a in sys.argv[1:]] or [300, 1000]
    pythons = [("after", sys.executable)]
    before = os.environ.get("ORLITH_BEFORE_PYTHON")
    if before:
        pythons.insert(0, ("before", before))
    print(f"commit_state after N adds (vectors off), medians of {ROUNDS} rounds")
    for n in counts:
        figures = {label: measure(py, n) for label, py in pythons}
        cells = [f"{label}: add {add:.2f} ms, commit {commit:.2f} ms" for label, (add, commit) in figures.items()]
        line = f"N={n:<5} " + "   ".join(cells)
        if before:
            line += f"   commit x{figures['after'][1] / figures['before'][1]:.2f} of before"
        print(line, flush=True)


if __name__ == "__main__":
    main()
