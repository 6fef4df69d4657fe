"""Code memory builder: keyword enrichment and embedding text against the
same patterns run with Python's re in a plain loop, and the cost of
ingesting a file into an agent that holds many vectors against one save of
its vector file.

Run with PYTHONPATH pointing at a staged build. The embedding client, the
vector index and the code-context store are the package's own (the store
keeps each agent's file contexts in a JSON file that a new file grows in
place; bench_ingest_growth.py follows a whole repository).
"""
import pathlib
import random
import sys
import tempfile
import time
import types

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import chunkforge_reference as ref  # noqa: E402
from common import best_of, report  # noqa: E402

from norvane_mcp.orlith.embedding import get_embedding_client  # noqa: E402
from norvane_mcp.orlith_coding.chunkforge import Chunkforge  # noqa: E402
from norvane_mcp.orlith_coding.chunkvault import Chunkvault  # noqa: E402
from norvane_mcp.orlith_coding.coding_store import CodingContextStore  # noqa: E402

rnd = random.Random(7)
WORDS = ["user", "order", "payment", "session", "token", "cache", "invoice", "report", "email", "account"]


def make_chunk(i):
    w, v = rnd.choice(WORDS), rnd.choice(WORDS)
    cls = w.capitalize() + "Service"
    body = [
        f"@app.route('/api/{w}s/<id>', methods=['GET', 'POST'])",
        f"@login_required",
        f"def handle_{v}_{i}(id, request):",
        f'    """Loads the {w} and updates its {v}."""',
        f"    from services.{w} import {cls}",
        f"    record = db.query('{w}s').filter(id=id).first()",
        f"    if record is None:",
        f"        raise NotFoundError('{w} %s' % id)",
        f"    try:",
        f"        self.{v}_cache.set(id, record.to_dict(), ttl=300)",
        f"    except CacheError as exc:",
        f"        logger.warning('cache failed: %s', exc)",
        f"    db.update('{v}s', id=id, data=request.json)",
        f"    return jsonify(record.serialize())",
    ]
    return {
        "name": f"{cls}.handle_{v}_{i}",
        "type": "method",
        "content": "\n".join(body),
        "summary": f"Handles the {cls} {v} update with JWT checks and Redis caching",
        "keywords": [w, v],
        "start_line": 10 * i + 1,
        "end_line": 10 * i + len(body),
    }


def bench_texts():
    chunks = [make_chunk(i) for i in range(10_000)]
    forge = Chunkforge(None, types.SimpleNamespace(embedding_client=None))
    enrich, prepare = Chunkforge._enrich_keywords, forge._prepare_embedding_text

    def ours():
        for c in chunks:
            prepare(enrich(dict(c)))

    def theirs():
        for c in chunks:
            ref.embedding_text(ref.enrich_keywords(dict(c)))

    report("enrichment + embedding text, 10,000 chunks", best_of(ours, 5), best_of(theirs, 3), target=5)


def bench_ingest():
    with tempfile.TemporaryDirectory() as tmp:
        client = get_embedding_client(cache_path=str(pathlib.Path(tmp) / ".embedding_cache"), hashing=True)
        vault = Chunkvault(tmp, client)
        agent = "big"
        held = {f"{i:064x}": [rnd.gauss(0.0, 1.0) for _ in range(384)] for i in range(20_000)}
        vault._save_vectors(agent, held)
        held = vault._load_vectors(agent)
        save = best_of(lambda: vault._save_vectors(agent, held), 5)
        forge = Chunkforge(CodingContextStore(str(pathlib.Path(tmp) / "store")), vault)
        counter = iter(range(10**9))

        def one_file():
            n = next(counter)
            forge.process_file_chunks(agent, f"f{n}.py", [make_chunk(1000 * n + k) for k in range(20)])

        ingest = best_of(one_file, 5)
        ratio = ingest / save
        print(f"{'20-chunk file into 20,000 x 384 vectors':<48} ingest {ingest * 1e3:9.3f} ms   one save "
              f"{save * 1e3:9.3f} ms   ingest/save {ratio:5.2f}   (target <= 1.5: {'ok' if ratio <= 1.5 else 'MISSED'})",
              flush=True)

        vault2 = Chunkvault(tmp, client)
        forge2 = Chunkforge(CodingContextStore(str(pathlib.Path(tmp) / "store2")), vault2)
        files = [[make_chunk(100_000 + 20 * f + k) for k in range(20)] for f in range(200)]
        t0 = time.perf_counter()
        for f, chunks in enumerate(files):
            forge2.process_file_chunks("fresh", f"g{f}.py", chunks)
        per = (time.perf_counter() - t0) / len(files)
        print(f"{'200 files of 20 chunks into an empty agent':<48} {per * 1e3:9.3f} ms per file "
              f"({len(vault2._load_vectors('fresh'))} vectors at the end)", flush=True)


if __name__ == "__main__":
    bench_texts()
    bench_ingest()
