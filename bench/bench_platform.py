"""Embedding client, vector arithmetic and the versioned object store.

The references are the same computations written in plain Python (the
hashed-feature embedder and the fixed-order cosine), so the ratio shows what
the C++ layers save per call.
"""
import math
import random
import shutil
import tempfile

from common import best_of, report
from norvane_mcp.orlith.embedding import create_vector, get_embedding_client, vector_dot
from norvane_mcp.orlith.object_store import MemoryDAG

rng = random.Random(3)
vocab = ["memory", "agent", "vector", "index", "parser", "Alice", "café", "commit", "search",
         "retrieval", "file", "chunk", "function", "class", "question", "answer"]
texts = [" ".join(rng.choice(vocab) for _ in range(rng.randint(5, 40))) for _ in range(2000)]

FNV_OFF, FNV_PRIME, MASK = 0xcbf29ce484222325, 0x100000001b3, (1 << 64) - 1


def fnv(data, h=FNV_OFF):
    for c in data:
        h = ((h ^ c) * FNV_PRIME) & MASK
    return h


def mix(z):
    z ^= z >> 30
    z = (z * 0xbf58476d1ce4e5b9) & MASK
    z ^= z >> 27
    z = (z * 0x94d049bb133111eb) & MASK
    return z ^ (z >> 31)


def py_embed(text):
    acc = [0.0] * 384

    def feat(tag, a, b, w):
        h = fnv(tag.encode() + b":" + a.encode() + ((b" " + b.encode()) if b else b""))
        h = mix(h)
        acc[h % 384] += (-w if h >> 63 else w)

    words = "".join(ch if ch.isalnum() else " " for ch in text.lower()).split()
    prev = None
    for w in words:
        feat("w", w, "", 1.0)
        p = "<" + w + ">"
        for i in range(len(p) - 2):
            feat("c", p[i:i + 3], "", 0.5)
        if prev is not None:
            feat("b", prev, w, 0.7)
        prev = w
    n = math.sqrt(sum(x * x for x in acc))
    return [x / n for x in acc] if n else acc


def py_cos(a, b):
    d = 0.0
    for x, y in zip(a, b):
        d = d + x * y
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    return 0.0 if na * nb == 0 else d / (na * nb)


def fresh():
    return get_embedding_client(cache_path=None, hashing=True)


report("embed_batch 2000 texts (uncached)",
       best_of(lambda: fresh().embed_batch(texts), repeat=3),
       best_of(lambda: [py_embed(t) for t in texts], repeat=1))

client = fresh()
vecs = client.embed_batch(texts)
lists = [v.tolist() for v in vecs]
q = vecs[0]
report("cosine_similarity x 2000 (384 dims, Vector)",
       best_of(lambda: [client.cosine_similarity(q, v) for v in vecs]),
       best_of(lambda: [py_cos(lists[0], v) for v in lists]))
report("cosine_similarity x 2000 (384 dims, lists)",
       best_of(lambda: [client.cosine_similarity(lists[0], v) for v in lists]),
       best_of(lambda: [py_cos(lists[0], v) for v in lists]))
report("create_vector x 2000 (384 floats)",
       best_of(lambda: [create_vector(v) for v in lists]),
       best_of(lambda: [list(map(float, v)) for v in lists]))
report("vector_dot x 2000", best_of(lambda: [vector_dot(q, v) for v in vecs]),
       best_of(lambda: [sum(x * y for x, y in zip(lists[0], v)) for v in lists]))

# Object store: per-call cost of staging and committing (every file is
# flushed to disk, so this measures the disk as much as the code).
tmp = tempfile.mkdtemp(prefix="orlith-bench-")
try:
    dag = MemoryDAG(tmp)
    dag.set_agent("bench")
    i = [0]

    def add_one():
        i[0] += 1
        dag.add(content=f"memory {i[0]}", memory_type="episodic", importance=0.5,
                keywords=["k"], persons=None, metadata={"entry_id": str(i[0])})

    t_add = best_of(add_one, repeat=3, number=200)
    t_commit = best_of(lambda: (add_one(), dag.commit("c")), repeat=3, number=20)
    t_log = best_of(lambda: dag.log(limit=20), repeat=3, number=20)
    print(f"{'object store add':<48} {t_add * 1e3:9.3f} ms/call")
    print(f"{'object store add + commit':<48} {t_commit * 1e3:9.3f} ms/call")
    print(f"{'object store log(limit=20)':<48} {t_log * 1e3:9.3f} ms/call")
finally:
    shutil.rmtree(tmp)
