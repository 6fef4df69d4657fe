"""Writes that should not grow with the store: one agent with N memories.

  add_memory per add at N, vectors off and on (ratio to the smallest N)
  bytes written per add (the process's write() bytes, /proc/self/io wchar)
      against the bytes the add put into the files (their growth)
  search_memory right after an add    vs a search on an unchanged file

The activity list stays below its bound of 1000 records here (a fresh
setup has none); once it is full, each add rewrites it whole (about 0.3 MB).

Usage: bench_appends.py [N ...]   (default 1000 10000 100000)
  ORLITH_BENCH_VECTORS=0  leaves out the vectors-on figures.
"""
import os
import pathlib
import random
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_recallbook import make_memories  # noqa: E402
from bench_scale import AGENT, QUERY, setup as setup_with_vectors  # noqa: E402
from common import quiet, remove_root, reset_shared, timed, written  # noqa: E402
from norvane_mcp.orlith.recallbook import LocalRecallbook  # noqa: E402

ADDS = 7


def setup(root, n, vectors):
    if vectors:
        setup_with_vectors(root, n)
    else:
        LocalRecallbook(root, enable_vectors=False)._save_agent_data(AGENT, "memories",
                                                                      make_memories(n, random.Random(1)))


def files_size(root):
    folder = pathlib.Path(root) / "agents" / AGENT
    return sum(p.stat().st_size for p in folder.iterdir() if p.is_file())


def measure_adds(store, root):
    """Median time per add, and write() bytes and file growth per add."""
    quiet(lambda: store.add_memory(AGENT, "warm-up memory", keywords=["warm"]))
    times = []
    size0, w0 = files_size(root), written()
    for i in range(ADDS):
        t0 = time.perf_counter()
        quiet(lambda: store.add_memory(AGENT, f"coffee with alice number {i}", keywords=["coffee"]))
        times.append(time.perf_counter() - t0)
    w1, size1 = written(), files_size(root)
    return statistics.median(times), (w1 - w0) / ADDS, (size1 - size0) / ADDS


def measure_search_after_add(store):
    store.search_memory(AGENT, QUERY, 10)
    time.sleep(2.1)  # past the time stamps' granularity window
    unchanged = min(timed(lambda: store.search_memory(AGENT, QUERY, 10)) for _ in range(5))
    after = []
    for i in range(5):
        quiet(lambda: store.add_memory(AGENT, f"search probe {i}"))
        after.append(timed(lambda: store.search_memory(AGENT, QUERY, 10)))
    return unchanged, statistics.median(after)


def run(n, vectors):
    tmp = tempfile.mkdtemp(prefix="bench_appends_")
    try:
        root = os.path.join(tmp, "root")
        setup(root, n, vectors)
        reset_shared()
        store = LocalRecallbook(root, enable_vectors=vectors)
        if vectors:
            quiet(lambda: store.embedvault)
        per, wbytes, grown = measure_adds(store, root)
        out = {"add": per, "written": wbytes, "grown": grown}
        if not vectors:
            out["search_unchanged"], out["search_after_add"] = measure_search_after_add(store)
        return out
    finally:
        remove_root(tmp)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1000, 10000, 100000]
    modes = [False] + ([True] if os.environ.get("ORLITH_BENCH_VECTORS", "1") != "0" else [])
    for vectors in modes:
        base = None
        for n in sizes:
            r = run(n, vectors)
            base = base or r["add"]
            line = (f"add_memory {n:>7,} vectors {'on ' if vectors else 'off'}: {r['add'] * 1e3:8.2f} ms per add "
                    f"(x{r['add'] / base:5.2f} of {sizes[0]:,}; target x2), written {r['written'] / 1e3:10.1f} kB "
                    f"per add for {r['grown'] / 1e3:.1f} kB of new entries (x{r['written'] / max(r['grown'], 1):.1f})")
            print(line, flush=True)
            if not vectors:
                u, a = r["search_unchanged"], r["search_after_add"]
                print(f"search_memory {n:>7,} right after an add {a * 1e3:8.2f} ms vs unchanged file "
                      f"{u * 1e3:8.2f} ms (x{a / u:5.2f}; target x2)", flush=True)


if __name__ == "__main__":
    main()
