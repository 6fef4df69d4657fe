"""What history costs on disk and at the first read, as commits pile up.

  unchanged snapshot   bytes a code snapshot of FILES cached files adds to
                       the object store when nothing changed since the last
  first read           a fresh process's first read of an old blob (the
                       state of the first commit) after COMMITS commit_state
                       calls of one memory each, against the same store with
                       every pack merged into one (ratio: x of one pack)

ORLITH_BEFORE_PYTHON=/path/to/python runs the same measurements under that
interpreter (an earlier build of the package) and prints both side by side.

Usage: bench_history.py [COMMITS [FILES]]   (default 1000 1000)
"""
import os
import shutil
import subprocess
import sys
import tempfile

READS = 7

SNAPSHOT = r"""
import os, pathlib, sys
from norvane_mcp.orlith_coding.sourceshelf import Sourceshelf
root, files = sys.argv[1], int(sys.argv[2])

class Store:
    root_path = pathlib.Path(root)
    def _load_agent_data(self, agent_id, kind):
        return [{"file_path": f"src/module_{i}.py", "language": "python", "line_count": 40 + i,
                 "keywords": ["parse", "load", f"k{i}"], "summary": f"module {i} " + "text " * 40}
                for i in range(files)]

def disk():
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(root) for f in fs)

shelf = Sourceshelf(Store())
assert shelf.commit_snapshot("bench") is not None
first = disk()
shelf.commit_snapshot("bench")
print("GROWTH", disk() - first)
"""

COMMITS = r"""
import sys
from norvane_mcp.orlith.recallbook import LocalRecallbook
store = LocalRecallbook(sys.argv[1], enable_vectors=False)
for i in range(int(sys.argv[2])):
    store.add_memory("bench", f"memory {i} about coffee and tea", keywords=["coffee"])
    assert store.commit_state("bench", f"c{i}") is not None
print("FIRST", store.get_history("bench", limit=100000)[-1]["sha"])
"""

FIRST_READ = r"""
import sys, time
from norvane_mcp.orlith.object_store import MemoryDAG
dag = MemoryDAG(sys.argv[1])
dag.set_agent("bench")
t0 = time.perf_counter()
state = dag.export_state(sys.argv[2])
t = time.perf_counter() - t0
assert len(state["entries"]) == 1
print("READ", t)
"""


def run(python, code, *args):
    out = subprocess.run([python, "-c", code, *map(str, args)], check=True, capture_output=True,
                         text=True).stdout
    return out.split()[-1]


def merge_packs(dag_root):
    """The store's packs as one pack (each blob line once)."""
    folder = os.path.join(dag_root, "packs")
    lines, seen = [], set()
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            for line in f.read().split(b"\n"):
                if len(line) > 65 and line[64:65] == b" " and line[:64] not in seen:
                    seen.add(line[:64])
                    lines.append(line)
        os.unlink(os.path.join(folder, name))
    with open(os.path.join(folder, "f" * 64 + ".pack"), "wb") as f:
        f.write(b"merged\n" + b"".join(line + b"\n" for line in lines))


def pack_bytes(dag_root):
    folder = os.path.join(dag_root, "packs")
    names = os.listdir(folder)
    return len(names), sum(os.path.getsize(os.path.join(folder, n)) for n in names)


def measure(python, commits, files):
    tmp = tempfile.mkdtemp(prefix="bench_history_", dir=os.environ.get("ORLITH_BENCH_DIR"))
    try:
        growth = int(run(python, SNAPSHOT, os.path.join(tmp, "code"), files))
        root = os.path.join(tmp, "data")
        first = run(python, COMMITS, root, commits)
        dag_root = os.path.join(root, ".orlith")
        packs, size = pack_bytes(dag_root)

        def first_read(folder):
            return sorted(float(run(python, FIRST_READ, folder, first)) for _ in range(READS))[READS // 2]

        many = first_read(dag_root)
        one = os.path.join(tmp, "one")
        shutil.copytree(dag_root, one)
        merge_packs(one)
        single = first_read(one)
        return growth, packs, size, many, single
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    commits = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    pythons = [("after", sys.executable)]
    before = os.environ.get("ORLITH_BEFORE_PYTHON")
    if before:
        pythons.insert(0, ("before", before))
    print(f"history: unchanged snapshot of {files} files; first read after {commits} commits "
          f"(median of {READS} fresh processes)")
    for label, python in pythons:
        growth, packs, size, many, single = measure(python, commits, files)
        print(f"{label:<7} unchanged snapshot adds {growth / 1024:8.1f} KB   packs {packs:5d} "
              f"({size / 1024:7.1f} KB)   first read {many * 1e3:7.3f} ms, one pack {single * 1e3:7.3f} ms, "
              f"x{many / single:.2f} of one pack", flush=True)


if __name__ == "__main__":
    main()
