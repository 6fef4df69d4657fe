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
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_recallbook import make_memories  # noqa: E402

from norvane_mcp.orlith import blendseek, embedvault  # noqa: E402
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
    texts = [m["lossless_restatement"] for m in memories]
    vecs = {}
    for i in range(0, n, 5000):
        for m, v in zip(memories[i:i + 5000], client.embed_batch(texts[i:i + 5000])):
            vecs[m["id"]] = v.tolist()
    vault._save_vectors(AGENT, vecs)
    # The same vectors as chunk vectors, keyed like hash ids.
    chunks = Chunkvault(os.path.join(root, "coding"), embedding_client=client)
    chunks._save_vectors(AGENT, {f"{i:064x}": v for i, v in enumerate(vecs.values())})
    chunks._vector_cache.clear()
    return memories


def wchar():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def quiet(fn):
    saved = sys.stderr
    sys.stderr = open(os.devnull, "w")
    try:
        return fn()
    finally:
        sys.stderr.close()
        sys.stderr = saved


def per_op(fn, files, rounds=5):
    """Best time of one call, and the bytes written by the median call with
    the growth of `files` it caused."""
    times, written, grown = [], [], []
    for _ in range(rounds):
        sizes = [os.path.getsize(f) if os.path.exists(f) else 0 for f in files]
        w0 = wchar()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        written.append(wchar() - w0)
        grown.append(sum(os.path.getsize(f) - s for f, s in zip(files, sizes)))
    mid = sorted(range(rounds), key=lambda i: written[i])[rounds // 2]
    return min(times), written[mid], grown[mid]


INDEX_CHILD = r"""
import gc, os, sys
from norvane_mcp.orlith.embedding import get_embedding_client
from norvane_mcp.orlith.embedvault import LocalEmbedvault
root, n = sys.argv[1], int(sys.argv[2])
mems = [{"id": f"{i:08d}-0000-4000-8000-000000000000"} for i in range(n)]
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
gc.collect()
base = rss()
v = LocalEmbedvault(root, embedding_client=get_embedding_client())
for _ in range(3):
    v.semantic_search("bench", "coffee shop", mems, top_k=10)
searched = rss() - base
for i in range(20):
    v.add_vector("bench", f"written-{i}", f"a new text {i}")
v.semantic_search("bench", "coffee shop", mems, top_k=10)
print(searched, rss() - base)
"""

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


def child(code, *args):
    out = subprocess.run([sys.executable, "-c", code, *map(str, args)], check=True, capture_output=True,
                         text=True, env=os.environ).stdout.split()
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

        searched, written = child(INDEX_CHILD, root, n)
        floats = n * DIM * 8
        r["mem_ratio"] = written / floats
        print(f"index memory: after load + searches {searched / floats:.2f}x the float64 vectors, "
              f"after 20 writes {written / floats:.2f}x (target 1.3x)", flush=True)
        # The 20 written vectors are removed again for the next figures.
        v = LocalEmbedvault(root, embedding_client=get_embedding_client())
        for i in range(20):
            v.delete_vector(AGENT, f"written-{i}")

        first = min(child(FIRST_CHILD, root)[0] for _ in range(3))
        loads = min(child(LOADS_CHILD, mem_file, vec_file)[0] for _ in range(3))
        r["first_x"] = loads / first
        print(f"first semantic question {first * 1e3:.0f} ms, json.loads of both files {loads * 1e3:.0f} ms: "
              f"x{loads / first:.2f} (target x5)", flush=True)

        embedvault.reset_embedvault()
        blendseek.reset_retriever()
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

        chunks = Chunkvault(os.path.join(root, "coding"), embedding_client=get_embedding_client())
        chunks._load_vectors(AGENT)
        vec = [0.1 + i / 1000 for i in range(DIM)]
        chunk_file = pathlib.Path(root) / "coding" / "agents" / AGENT / "vectors.json"

        def add_file_of_chunks():
            for _ in range(20):
                count[0] += 1
                chunks.add_vector_raw(AGENT, f"{count[0]:064x}"[::-1], vec)

        t, w, g = per_op(add_file_of_chunks, [chunk_file])
        r["chunks"] = t
        print(f"chunk index, 20 x add_vector_raw: {t * 1e3:8.2f} ms, {w:,} bytes written for {g:,} new bytes "
              f"({w / g:.1f}x)", flush=True)
    finally:
        embedvault.reset_embedvault()
        blendseek.reset_retriever()
        shutil.rmtree(tmp, ignore_errors=True)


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
