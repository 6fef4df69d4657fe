"""Vector files at scale: what one write costs as the store grows, what the
index keeps in memory after writes, and what a new process pays for its first
semantic question. One agent with N memories (384-float vectors from the
default embedding client, one thread).

  add_memory, vectors on                 ms per add and bytes written per add
                                         (/proc wchar) against the bytes the
                                         add put into the files
  add_vector (the index alone)           ms per add and bytes written
  chunk index add_vector_raw x 20        ms per file of 20 chunks and bytes written
  index memory after writes (fresh       RSS growth after load, searches and
  process)                               writes vs the float64 size of the vectors
  first semantic question (fresh         vs json.loads of memories.json and
  process)                               vectors.json (read and parsed)

Usage: bench_vector_files.py [N ...]   (default 1000 10000 100000); the
ratios between sizes are printed at the end.
"""
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_recallbook import make_memories  # noqa: E402
from common import embed_memories, index_child, quiet, remove_root, reset_shared, written  # noqa: E402

from norvane_mcp.orlith.embedding import get_embedding_client  # noqa: E402
from norvane_mcp.orlith.embedvault import LocalEmbedvault  # noqa: E402
from norvane_mcp.orlith.recallbook import LocalRecallbook  # noqa: E402
from norvane_mcp.orlith_coding.chunkvault import Chunkvault  # noqa: E402

AGENT = "bench"
QUERY = "coffee shop with alice downtown"
DIM = 384


def setup(root, n):
    rng = random.Random(1)
    memories = make_memories(n, rng)
    store = LocalRecallbook(root, enable_vectors=False)
    store._save_agent_data(AGENT, "memories", memories)
    client = get_embedding_client()
    vault = LocalEmbedvault(root, embedding_client=client)
    vecs = embed_memories(client, memories)
    vault._save_vectors(AGENT, vecs)
    # The same vectors as chunk vectors, keyed like hash ids.
    chunks = Chunkvault(os.path.join(root, "coding"), embedding_client=client)
    chunks._save_vectors(AGENT, {f"{i:064x}": v for i, v in enumerate(vecs.values())})
    chunks._vector_cache.clear()
    return memories


def per_op(fn, files, rounds=5):
    """Best time of one call, and the bytes written by the median call with
    the growth of `files` it caused."""
    times, wrote, grown = [], [], []
    for _ in range(rounds):
        sizes = [os.path.getsize(f) if os.path.exists(f) else 0 for f in files]
        w0 = written()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        wrote.append(written() - w0)
        grown.append(sum(os.path.getsize(f) - s for f, s in zip(files, sizes)))
    mid = sorted(range(rounds), key=lambda i: wrote[i])[rounds // 2]
    return min(times), wrote[mid], grown[mid]


INDEX_CHILD = index_child("", r"""
for i in range(20):
    v.add_vector("bench", f"written-{i}", f"a new text {i}")
v.semantic_search("bench", "coffee shop", mems, top_k=10)
print(searched, rss() - base)
""")

FIRST_CHILD = r"""
import os, sys, time
from norvane_mcp.orlith.recallbook import LocalRecallbook
store = LocalRecallbook(sys.argv[1])
sys.stderr = open(os.devnull, "w")
t0 = time.perf_counter()
store.semantic_search_memory("bench", "coffee shop with alice downtown", 10)
print(time.perf_counter() - t0)
"""

LOADS_CHILD = r"""
import json, sys, time
t0 = time.perf_counter()
for p in sys.argv[1:]:
    with open(p, "rb") as f:
        json.loads(f.read().decode("utf-8"))
print(time.perf_counter() - t0)
"""


CHUNK_CHILD = r"""
import os, sys
sys.path.insert(0, os.environ["BENCH_DIR"])
from bench_vector_files import AGENT, DIM, per_op
from norvane_mcp.orlith_coding.chunkvault import Chunkvault
root = sys.argv[1]
chunks = Chunkvault(os.path.join(root, "coding"), embedding_client=object())
chunks._load_vectors(AGENT)
vec = [0.1 + i / 1000 for i in range(DIM)]
path = os.path.join(root, "coding", "agents", AGENT, "vectors.json")
count = [0]
def add_file_of_chunks():
    for _ in range(20):
        count[0] += 1
        chunks.add_vector_raw(AGENT, f"{os.getpid()}-{count[0]:058x}", vec)
print(*per_op(add_file_of_chunks, [path]))
"""


def child(code, *args):
    env = dict(os.environ, BENCH_DIR=str(pathlib.Path(__file__).resolve().parent))
    out = subprocess.run([sys.executable, "-c", code, *map(str, args)], check=True, capture_output=True,
                         text=True, env=env).stdout.split()
    return [float(x) for x in out]


def run(n, results):
    print(f"---- {n:,} memories", flush=True)
    tmp = tempfile.mkdtemp(prefix="bench_vector_files_")
    r = results.setdefault(n, {})
    try:
        root = os.path.join(tmp, "root")
        t0 = time.perf_counter()
        setup(root, n)
        print(f"setup {time.perf_counter() - t0:.1f} s", flush=True)
        agent_dir = pathlib.Path(root) / "agents" / AGENT
        mem_file, vec_file = agent_dir / "memories.json", agent_dir / "vectors.json"

        searched, after_writes = child(INDEX_CHILD, root, n)
        floats = n * DIM * 8
        r["mem_ratio"] = after_writes / floats
        print(f"index memory: after load + searches {searched / floats:.2f}x the float64 vectors, "
              f"after 20 writes {after_writes / floats:.2f}x (target 1.3x)", flush=True)
        # The 20 written vectors are removed again for the next figures.
        v = LocalEmbedvault(root, embedding_client=get_embedding_client())
        for i in range(20):
            v.delete_vector(AGENT, f"written-{i}")

        first = min(child(FIRST_CHILD, root)[0] for _ in range(3))
        loads = min(child(LOADS_CHILD, mem_file, vec_file)[0] for _ in range(3))
        r["first_x"] = loads / first
        print(f"first semantic question {first * 1e3:.0f} ms, json.loads of both files {loads * 1e3:.0f} ms: "
              f"x{loads / first:.2f} (target x5)", flush=True)

        reset_shared()
        store = LocalRecallbook(root)
        quiet(lambda: store.add_memory(AGENT, "warm-up"))
        files = [mem_file, vec_file, agent_dir / "logs.json"]
        count = [0]

        def add_memory():
            count[0] += 1
            quiet(lambda: store.add_memory(AGENT, f"coffee with alice {count[0]}", keywords=["coffee"]))

        t, w, g = per_op(add_memory, files)
        r["add_memory"] = t
        print(f"add_memory vectors on: {t * 1e3:8.2f} ms per add, {w:,} bytes written for {g:,} new bytes "
              f"({w / g:.1f}x)", flush=True)

        index = LocalEmbedvault(root, embedding_client=get_embedding_client())
        index._load_vectors(AGENT)

        def add_vector():
            count[0] += 1
            index.add_vector(AGENT, f"extra-{count[0]}", f"a new text {count[0]}")

        t, w, g = per_op(add_vector, [vec_file])
        r["add_vector"] = t
        print(f"add_vector (index alone): {t * 1e3:8.2f} ms per add, {w:,} bytes written for {g:,} new bytes "
              f"({w / g:.1f}x)", flush=True)

        # In a process of its own, as ingestion runs: this one holds every
        # other figure's data, whose collections would be timed as well.
        t, w, g = child(CHUNK_CHILD, root)
        w, g = int(w), int(g)
        r["chunks"] = t
        print(f"chunk index, 20 x add_vector_raw: {t * 1e3:8.2f} ms, {w:,} bytes written for {g:,} new bytes "
              f"({w / g:.1f}x)", flush=True)
    finally:
        remove_root(tmp)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1000, 10000, 100000]
    results = {}
    for n in sizes:
        run(n, results)
    small, big = min(sizes), max(sizes)
    if small != big:
        print(f"---- ratios {big:,} / {small:,} (targets: within 2x)")
        for key in ("add_memory", "add_vector", "chunks"):
            print(f"{key:<12} x{results[big][key] / results[small][key]:.2f}")


if __name__ == "__main__":
    main()
