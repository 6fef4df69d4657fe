"""What a huge file at one of the store's own small files costs: a 1 GiB
sparse file (no disk blocks) at an agent's embedder record or at the undo
record of its memories.json, then one call that reads it (a vector add, a
memory add). Reported: the growth of the process's peak resident memory over
that call (MiB) and its wall time (ms), each in a fresh interpreter.

ORLITH_BEFORE_PYTHON=/path/to/python runs the same measurement under that
interpreter (an earlier build of the package) and prints both side by side.

Usage: bench_own_files.py
"""
import os
import shutil
import subprocess
import sys
import tempfile

# Runs in a fresh interpreter; prints the peak growth (KiB) and the time (s).
CHILD = r"""
import os, resource, sys, time
from norvane_mcp.orlith.embedvault import LocalEmbedvault
from norvane_mcp.orlith.recallbook import LocalRecallbook
root, case = sys.argv[1], sys.argv[2]
sys.stderr = open(os.devnull, "w")


class Client:
    model = "bench-model"

    def embed(self, text):
        return [float(len(text) % 7), 1.0, 0.5, 0.25]

    def embed_batch(self, texts):
        return [self.embed(t) for t in texts]


store = LocalRecallbook(root, enable_vectors=False)
vault = LocalEmbedvault(root, embedding_client=Client())
folder = os.path.join(root, "agents", "bench")
if case == "embedder record":
    vault.add_vector("bench", "warm-up", "warm-up text")
    path, call = os.path.join(folder, ".vectors.json.embedder"), lambda: vault.add_vector("bench", "v", "text")
else:
    store.add_memory("bench", "warm-up memory")
    path, call = os.path.join(folder, ".memories.json.undo"), lambda: store.add_memory("bench", "memory")
with open(path, "wb") as f:
    f.write(b"ORLUNDO2" if case != "embedder record" else b"bench-model")
    f.truncate(1 << 30)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
call()
took = time.perf_counter() - t0
print("GROWTH %d %.6f" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, took))
"""

CASES = ["embedder record", "undo record of memories.json"]


def measure(python, case):
    """(peak growth in MiB, wall time in ms) of the call."""
    tmp = tempfile.mkdtemp(prefix="bench_own_files_", dir=os.environ.get("ORLITH_BENCH_DIR"))
    try:
        args = [python, "-c", CHILD, os.path.join(tmp, "root"), case]
        out = subprocess.run(args, check=True, capture_output=True, text=True, cwd=tmp).stdout
        kib, secs = out.split("GROWTH")[1].split()
        return int(kib) / 1024, float(secs) * 1e3
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    pythons = [("after", sys.executable)]
    before = os.environ.get("ORLITH_BEFORE_PYTHON")
    if before:
        pythons.insert(0, ("before", before))
    print("one call with a 1 GiB sparse file at an own file's name: peak memory growth, time")
    for case in CASES:
        figures = {label: measure(py, case) for label, py in pythons}
        cells = [f"{label}: +{mib:7.1f} MiB {ms:8.1f} ms" for label, (mib, ms) in figures.items()]
        print(f"{case:<30} " + "   ".join(cells), flush=True)


if __name__ == "__main__":
    main()
