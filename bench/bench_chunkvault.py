"""Chunk vector index and code-context store.

- Chunkvault: the first _load_vectors of a 20,000 x 384 vectors.json against
  json.loads of the same file (target x3), and a save against json.dumps of
  the same map (target x5, the files byte-identical).
- CodingContextStore: _load_agent_data("file_contexts") for an agent with
  1,000 files of 20 chunks, uncached (new file) and cached, against
  json.loads of that file.

Run with PYTHONPATH pointing at a staged build.
"""
import hashlib
import json
import os
import pathlib
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import best_of, report  # noqa: E402

from norvane_mcp.orlith_coding.chunkvault import Chunkvault  # noqa: E402
from norvane_mcp.orlith_coding.coding_store import CodingContextStore  # noqa: E402

N, DIM = 20_000, 384
FILES, CHUNKS = 1_000, 20
rnd = random.Random(7)


class NoClient:
    def embed(self, text):
        raise RuntimeError("not used")


def bench_vectors(tmp):
    vectors = {hashlib.sha256(str(i).encode()).hexdigest(): [rnd.gauss(0.0, 1.0) for _ in range(DIM)]
               for i in range(N)}
    ref_text = json.dumps(vectors)
    print(f"{N} vectors of {DIM} floats, vectors.json {len(ref_text) / 1e6:.1f} MB", flush=True)
    root = tmp / "cv"
    vault = Chunkvault(str(root), NoClient())
    vault._save_vectors("agent", vectors)
    path = vault._get_vectors_path("agent")
    assert path.read_bytes() == ref_text.encode(), "vectors.json differs from json.dumps"

    def load_ours():
        v = Chunkvault(str(root), NoClient())
        m = v._load_vectors("agent")
        assert len(m) == N

    def load_ref():
        with open(path, encoding="utf-8") as f:
            json.loads(f.read())

    report("Chunkvault first _load_vectors vs json.loads", best_of(load_ours, 3), best_of(load_ref, 3), 3)

    held = vault._load_vectors("agent")
    ref_dumps = best_of(lambda: json.dumps(held), 3)

    def first_save():
        # A new object formats every vector once; later saves only the changed.
        v = Chunkvault(str(root), NoClient())
        m = v._load_vectors("agent")
        t0 = time.perf_counter()
        v._save_vectors("agent", m)
        return time.perf_counter() - t0

    report("Chunkvault first _save_vectors vs json.dumps", min(first_save() for _ in range(3)), ref_dumps, 5)
    report("Chunkvault _save_vectors vs json.dumps", best_of(lambda: vault._save_vectors("agent", held), 3),
           ref_dumps, 5)
    assert path.read_bytes() == ref_text.encode()


def make_chunk(i, j):
    body = "\n".join(f"    line_{k} = compute_{k}(value_{j})" for k in range(12))
    content = f"def function_{i}_{j}(value):\n{body}\n    return value"
    return {
        "name": f"function_{i}_{j}", "type": "function", "content": content,
        "summary": f"Computes things for file {i}, part {j}", "keywords": [f"function_{i}_{j}", "compute", "value"],
        "start_line": j * 14 + 1, "end_line": j * 14 + 14,
        "hash_id": hashlib.sha256(content.encode()).hexdigest(),
        "embedding_id": hashlib.sha256(content.encode()).hexdigest(),
    }


def bench_store(tmp):
    root = tmp / "store"
    store = CodingContextStore(root)
    for i in range(FILES):
        store.store_file_chunks(agent_id="agent", file_path=f"src/pkg/module_{i}.py",
                                chunks=[make_chunk(i, j) for j in range(CHUNKS)])
    path = root / "agents" / "agent" / "file_contexts.json"
    print(f"{FILES} files of {CHUNKS} chunks, file_contexts.json {path.stat().st_size / 1e6:.1f} MB", flush=True)

    def load_ref():
        with open(path, encoding="utf-8") as f:
            json.loads(f.read())

    ref = best_of(load_ref, 5)

    chunks = [make_chunk(FILES, j) for j in range(CHUNKS)]

    def store_one():
        store.store_file_chunks(agent_id="agent", file_path="src/pkg/extra.py", chunks=chunks)

    def dumps_ref():
        with open(path, encoding="utf-8") as f:
            json.dumps(json.loads(f.read()), indent=2)

    report("store store_file_chunks (1,001st file) vs loads+dumps", best_of(store_one, 3), best_of(dumps_ref, 3))

    def load_uncached():
        # A rewritten file (new identity) is parsed again.
        tmp_path = path.with_suffix(".tmp")
        shutil.copyfile(path, tmp_path)
        os.replace(tmp_path, path)
        store._load_agent_data("agent", "file_contexts")

    def load_cached():
        store._load_agent_data("agent", "file_contexts")

    copy_only = best_of(lambda: (shutil.copyfile(path, path.with_suffix(".tmp")),
                                 os.replace(path.with_suffix(".tmp"), path)), 5)
    uncached = max(best_of(load_uncached, 5) - copy_only, 1e-9)
    report("store _load_agent_data uncached vs json.loads", uncached, ref)
    # Within two seconds of a change the cached list is confirmed by the bytes.
    report("store _load_agent_data cached, just written", best_of(load_cached, 5), ref)
    time.sleep(2.1)
    load_cached()
    report("store _load_agent_data cached vs json.loads", best_of(load_cached, 5), ref)


def main():
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="bench_chunkvault_"))
    try:
        bench_vectors(tmp)
        bench_store(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
