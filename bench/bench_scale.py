"""The memory family at scale, as a new user meets it: one agent with N
memories (384-float vectors, the default embedding client, one thread).

  search_memory on an unchanged file        vs json.loads of that file
  semantic_search_memory                    vs the index's semantic_search on a list in memory
  hybrid_search_memory                      vs the index's hybrid_search on a list in memory
  add_memory per add, vectors on and off    with its fsync count (strace, when installed)
  the index alone (fresh process)           RSS growth after load and search vs the float64
                                            size of its vectors; after writes; write times

Usage: bench_scale.py [N ...]   (default 1000 10000 100000). The setup of each
size is built once per run.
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
from common import best_of, embed_memories, index_child, quiet, remove_root, report, reset_shared  # noqa: E402

from bench_recallbook import make_memories  # noqa: E402
from norvane_mcp.orlith.embedding import get_embedding_client  # noqa: E402
from norvane_mcp.orlith.embedvault import LocalEmbedvault  # noqa: E402
from norvane_mcp.orlith.recallbook import LocalRecallbook  # noqa: E402

AGENT = "bench"
QUERY = "coffee shop with alice downtown"
DIM = 384


def setup(root, n):
    """memories.json and vectors.json of one agent, vectors from the default
    client (written once through the index, as ensure_memory_vectors would)."""
    rng = random.Random(1)
    memories = make_memories(n, rng)
    store = LocalRecallbook(root, enable_vectors=False)
    store._save_agent_data(AGENT, "memories", memories)
    client = get_embedding_client(hashing=True)
    vault = LocalEmbedvault(root, embedding_client=client)
    vecs = embed_memories(client, memories)
    vault._save_vectors(AGENT, vecs)
    return memories


FSYNC_CHILD = r"""
import os, sys
from norvane_mcp.orlith.recallbook import LocalRecallbook
store = LocalRecallbook(sys.argv[1], enable_vectors=sys.argv[2] == "on")
sys.stderr = open(os.devnull, "w")
store.add_memory("bench", "warm-up memory")
os.write(1, b"MARK\n")
for i in range(3):
    store.add_memory("bench", f"counted memory {i}")
"""


def fsyncs_per_add(root, vectors):
    if not shutil.which("strace"):
        return None
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        subprocess.run(["strace", "-f", "-e", "trace=fsync,fdatasync,write", "-o", out.name, sys.executable,
                        "-c", FSYNC_CHILD, root, "on" if vectors else "off"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=os.environ)
        lines = out.read().splitlines()
    mark = next(i for i, line in enumerate(lines) if "MARK" in line)
    return sum(("fsync(" in line or "fdatasync(" in line) for line in lines[mark:]) / 3


INDEX_CHILD = index_child("hashing=True", r"""
t0 = time.perf_counter(); v.add_vector("bench", "new-1", "a new text"); first = time.perf_counter() - t0
t0 = time.perf_counter(); v.add_vector("bench", "new-2", "another text"); second = time.perf_counter() - t0
print(searched, rss() - base, first, second)
""")


def index_memory(root, n):
    """The vector index alone, in a fresh process: RSS growth after loading
    and searching, after writes, and the times of the first two writes."""
    out = subprocess.run([sys.executable, "-c", INDEX_CHILD, root, str(n)], check=True, capture_output=True,
                         text=True, env=os.environ).stdout.split()
    searched, written, first, second = int(out[0]), int(out[1]), float(out[2]), float(out[3])
    floats = n * DIM * 8
    print(f"index alone {n:,} x {DIM}: RSS growth after load + 3 searches {searched / 1e6:.0f} MB = "
          f"{searched / floats:.2f}x the float64 vectors (target 1.2x); after writes {written / 1e6:.0f} MB = "
          f"{written / floats:.2f}x; first add_vector {first * 1e3:.0f} ms, "
          f"next {second * 1e3:.0f} ms", flush=True)


def run(n):
    print(f"---- {n:,} memories", flush=True)
    tmp = tempfile.mkdtemp(prefix="bench_scale_")
    try:
        root = os.path.join(tmp, "root")
        t0 = time.perf_counter()
        memories = setup(root, n)
        print(f"setup {time.perf_counter() - t0:.1f} s", flush=True)
        path = pathlib.Path(root) / "agents" / AGENT / "memories.json"
        raw = path.read_bytes()
        # Past the time stamps' granularity window: an unchanged file is
        # then known by its stamp alone.
        time.sleep(2.1)

        index_memory(root, n)
        store = LocalRecallbook(root, enable_vectors=False)
        loads = best_of(lambda: json.loads(raw.decode("utf-8")), repeat=3)
        store.search_memory(AGENT, QUERY, 10)
        search = best_of(lambda: store.search_memory(AGENT, QUERY, 10), repeat=5)
        report(f"search_memory {n:,} vs json.loads (unchanged file)", search, loads, target=5)

        reset_shared()
        vstore = LocalRecallbook(root)
        index = quiet(lambda: vstore.embedvault)
        index.embedding_client = get_embedding_client(hashing=True)
        quiet(lambda: vstore.semantic_search_memory(AGENT, QUERY, 10))
        sem = best_of(lambda: vstore.semantic_search_memory(AGENT, QUERY, 10), repeat=5)
        own_sem = best_of(lambda: index.semantic_search(agent_id=AGENT, query=QUERY, memories=memories, top_k=10),
                          repeat=5)
        report(f"semantic_search_memory {n:,} vs index on a list", sem, own_sem, target=1 / 1.5)
        quiet(lambda: vstore.hybrid_search_memory(AGENT, QUERY, 10))
        hyb = best_of(lambda: quiet(lambda: vstore.hybrid_search_memory(AGENT, QUERY, 10)), repeat=5)
        own_hyb = best_of(lambda: index.hybrid_search(agent_id=AGENT, query=QUERY, memories=memories, top_k=30),
                          repeat=5)
        report(f"hybrid_search_memory {n:,} vs index hybrid on a list", hyb, own_hyb, target=1 / 1.5)

        for vectors in (False, True):
            s = vstore if vectors else store
            quiet(lambda: s.add_memory(AGENT, "warm-up"))
            per = best_of(lambda: quiet(lambda: s.add_memory(AGENT, "coffee with alice", keywords=["coffee"])),
                          repeat=3)
            count = fsyncs_per_add(root, vectors)
            print(f"add_memory {n:,} vectors {'on ' if vectors else 'off'}: {per * 1e3:8.2f} ms per add, "
                  f"fsync per add: {count if count is not None else 'n/a (no strace)'}", flush=True)
    finally:
        remove_root(tmp)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1000, 10000, 100000]
    for n in sizes:
        run(n)


if __name__ == "__main__":
    main()
