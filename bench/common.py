"""Shared timing helpers for the benchmarks."""
import os
import shutil
import sys
import time


def best_of(fn, repeat=5, number=1):
    """Best wall time of `number` calls, over `repeat` rounds, in seconds per call."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def report(name, ours, theirs, target=None):
    ratio = theirs / ours if ours else float("inf")
    line = f"{name:<48} ours {ours * 1e3:9.3f} ms   reference {theirs * 1e3:9.3f} ms   x{ratio:6.2f}"
    if target is not None:
        line += f"   (target x{target}: {'ok' if ratio >= target else 'MISSED'})"
    print(line, flush=True)
    return ratio


def written():
    """Bytes this process has handed to write calls so far (/proc/self/io wchar)."""
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def timed(fn):
    """Wall time of one call, in seconds."""
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def quiet(fn):
    """fn() with stderr sent to /dev/null (the stores' diagnostics)."""
    saved = sys.stderr
    sys.stderr = open(os.devnull, "w")
    try:
        return fn()
    finally:
        sys.stderr.close()
        sys.stderr = saved


def embed_memories(client, memories, batch=5000):
    """id -> vector (a list of floats) of each memory's restatement, embedded
    in batches."""
    texts = [m["lossless_restatement"] for m in memories]
    vecs = {}
    for i in range(0, len(memories), batch):
        for m, v in zip(memories[i:i + batch], client.embed_batch(texts[i:i + batch])):
            vecs[m["id"]] = v.tolist()
    return vecs


def reset_shared():
    """Drops the process-wide vector index and retriever, so that the next
    store starts from the files."""
    from norvane_mcp.orlith import blendseek, embedvault

    embedvault.reset_embedvault()
    blendseek.reset_retriever()


def remove_root(tmp):
    """reset_shared(), then the temporary folder `tmp` is removed."""
    reset_shared()
    shutil.rmtree(tmp, ignore_errors=True)


_INDEX_CHILD_HEAD = r"""
import gc, os, sys, time
from norvane_mcp.orlith.embedding import get_embedding_client
from norvane_mcp.orlith.embedvault import LocalEmbedvault
root, n = sys.argv[1], int(sys.argv[2])
mems = [{"id": f"{i:08d}-0000-4000-8000-000000000000"} for i in range(n)]
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
gc.collect()
base = rss()
v = LocalEmbedvault(root, embedding_client=get_embedding_client(CLIENT_ARGS))
for _ in range(3):
    v.semantic_search("bench", "coffee shop", mems, top_k=10)
searched = rss() - base
"""


def index_child(client_args, rest):
    """A script for a fresh process (argv: root, N) that loads the vector
    index of agent "bench" with get_embedding_client(client_args), searches it
    three times and keeps the RSS growth in `searched`; `rest` goes on from
    there (with `v`, `mems`, `rss()` and `base`)."""
    return _INDEX_CHILD_HEAD.replace("CLIENT_ARGS", client_args) + rest.lstrip("\n")
