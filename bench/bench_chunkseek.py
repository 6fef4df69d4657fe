"""Code question search: one question over 20,000 chunks (1,000 files of 20
chunks, 384-float vectors, the default client) against json.loads of the
agent's file-context file, beside one numpy matrix-vector product over the
same vectors; the same with a file filter and with file_paths_filter naming
10 files; and the first question after one more file is ingested.

Run with PYTHONPATH pointing at a staged build.
"""
import hashlib
import json
import pathlib
import random
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import best_of, report  # noqa: E402

from norvane_mcp.orlith_coding.chunkseek import Chunkseek  # noqa: E402
from norvane_mcp.orlith_coding.chunkvault import Chunkvault  # noqa: E402
from norvane_mcp.orlith_coding.coding_store import CodingContextStore  # noqa: E402

FILES, PER, DIM = 1000, 20, 384
AGENT = "bench"
rnd = random.Random(11)
VOCAB = ["auth", "token", "cache", "user", "login", "session", "redis", "route", "api", "save", "load",
         "parse", "config", "data", "query", "table", "render", "server", "ttl", "reset", "request",
         "response", "handler", "manager", "client", "schema", "migration", "password", "email",
         "validate", "encode", "decode", "stream", "buffer", "socket", "thread", "lock", "queue",
         "event", "timer", "retry", "limit", "page", "template", "form", "field", "model", "view"]


def words(n):
    return " ".join(rnd.choice(VOCAB) for _ in range(n))


def make_chunk(f, i):
    name = f"{rnd.choice(VOCAB)}_{rnd.choice(VOCAB)}"
    if i % 3 == 0:
        name = f"{rnd.choice(VOCAB).capitalize()}Service.{name}"
    body = "\n".join(f"    {words(4)} = {rnd.choice(VOCAB)}({words(2).replace(' ', ', ')})" for _ in range(8))
    content = f"def {name.split('.')[-1]}(self, {rnd.choice(VOCAB)}):\n{body}\n    return {rnd.choice(VOCAB)}"
    h = hashlib.sha256(f"{f}:{i}".encode()).hexdigest()
    return {"name": name, "type": rnd.choice(["function", "method", "class"]), "content": content,
            "summary": words(8).capitalize(), "keywords": [rnd.choice(VOCAB) for _ in range(4)],
            "start_line": i * 12 + 1, "end_line": i * 12 + 11, "hash_id": h, "embedding_id": h}


def context(f, chunks):
    path = f"src/pkg{f // 100}/mod{f}.py"
    return {"id": f"ctx-{f}", "file_name": f"mod{f}.py", "file_path": path, "language": "python",
            "content": "", "content_hash": "", "line_count": 240, "size_bytes": 0, "token_estimate": 0,
            "access_count": 0, "created_at": "2026-01-01T00:00:00", "last_accessed_at": "2026-01-01T00:00:00",
            "keywords": [], "chunks": chunks}


def unit_vector():
    v = [rnd.gauss(0.0, 1.0) for _ in range(DIM)]
    n = sum(x * x for x in v) ** 0.5
    return [x / n for x in v]


def main():
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="bench_chunkseek_"))
    contexts, vectors = [], {}
    for f in range(FILES):
        chunks = [make_chunk(f, i) for i in range(PER)]
        for c in chunks:
            vectors[c["hash_id"]] = unit_vector()
        contexts.append(context(f, chunks))
    # Lay the files out as the store and the index keep them.
    store = CodingContextStore(str(tmp / "store"))
    store.store_file_chunks(agent_id=AGENT, file_path="seed.py", chunks=[], language="python", session_id="")
    ctx_file = next((tmp / "store").rglob("file_contexts.json"))
    ctx_file.write_text(json.dumps(contexts, indent=2))
    vec_dir = tmp / "vec" / "agents" / AGENT
    vec_dir.mkdir(parents=True)
    (vec_dir / "vectors.json").write_text(json.dumps(vectors))
    vault = Chunkvault(str(tmp / "vec"))
    seek = Chunkseek(store, vault)
    raw = ctx_file.read_text()
    print(f"file-context file: {len(raw) / 1e6:.1f} MB, {FILES * PER} chunks, vectors of {DIM}")

    # The store confirms a list by its bytes while its file is younger than
    # the file times' granularity (2 s): let the files age, as they do
    # between ingests.
    time.sleep(2.1)
    question = "how does the session cache validate the user token"
    t0 = time.perf_counter()
    first = seek.search(AGENT, question)
    cold = time.perf_counter() - t0
    assert first["count"] == 5, first["count"]
    loads = best_of(lambda: json.loads(raw), repeat=3)
    warm = best_of(lambda: seek.search(AGENT, question), repeat=5)
    print(f"first question (store read, index read, C++ corpus built): {cold * 1e3:.1f} ms")
    report("question over 20,000 chunks vs json.loads", warm, loads, target=10)
    try:
        import numpy as np
        order = [c["hash_id"] for ctx in contexts for c in ctx["chunks"]]
        m = np.array([vectors[h] for h in order])
        q = np.array(unit_vector())
        mv = best_of(lambda: m @ q, repeat=20)
        print(f"{'numpy matrix-vector product 20,000 x 384':<48} {mv * 1e3:9.3f} ms   "
              f"(question / product: x{warm / mv:.1f})")
    except ImportError:
        print("numpy not installed: matrix-vector figure skipped")

    filt = best_of(lambda: seek.search(AGENT, "where is the token checked in mod17.py"), repeat=5)
    report("  with file filter mod17.py (11 files)", filt, loads)
    ten = [f"src/pkg{f // 100}/mod{f}.py" for f in range(0, 1000, 100)]
    paths = best_of(lambda: seek.search(AGENT, question, file_paths_filter=ten), repeat=5)
    report("  with file_paths_filter of 10 files", paths, loads)

    # One more file ingested, then the next question.
    extra = [make_chunk(FILES, i) for i in range(PER)]
    for c in extra:
        vault.add_vector_raw(AGENT, c["hash_id"], unit_vector())
    store.store_file_chunks(agent_id=AGENT, file_path="src/new/extra.py", chunks=extra, language="python",
                            session_id="")
    t0 = time.perf_counter()
    seek.search(AGENT, question)
    after = time.perf_counter() - t0
    report("first question after one more file", after, loads)
    again = best_of(lambda: seek.search(AGENT, question), repeat=3)
    report("  questions within 2 s of the write", again, loads)
    time.sleep(2.1)
    again = best_of(lambda: seek.search(AGENT, question), repeat=3)
    report("  questions once the file has aged", again, loads)

    # The look for chunks stored without a vector runs when the held vector
    # map changed since the last question: a question after each added
    # vector, with the look and without it (a vault whose add_vector_raw is
    # the host's skips it), in one run.
    def after_add(v, s, n=[0]):
        n[0] += 1
        v.add_vector_raw(AGENT, f"x{n[0]}", unit_vector())
        t0 = time.perf_counter()
        s.search(AGENT, question)
        return time.perf_counter() - t0

    plain = Chunkvault(str(tmp / "vec"))
    plain.add_vector_raw = plain.add_vector_raw
    looked = min(after_add(vault, seek) for _ in range(5))
    seek_plain = Chunkseek(store, plain)
    seek_plain.search(AGENT, question)
    skipped = min(after_add(plain, seek_plain) for _ in range(5))
    report("question after a vector is added, with the look", looked, skipped)


if __name__ == "__main__":
    main()
