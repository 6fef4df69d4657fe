"""Ingesting a repository one file at a time: what one more file costs as the
agent grows.

  process_file_chunks of N files of 20 chunks each into one empty agent
  (384-dimensional vectors from a cheap deterministic client, so that the
  figures are the storage's), with
    the time of the 10th and of the Nth file (median of five files around
    each) and their ratio (target: the Nth within 2x of the 10th);
    the bytes handed to write calls for all N files (/proc/self/io wchar;
    target: under 1 GB for 1,000 files) and the files' size at the end.

N: ORLITH_BENCH_FILES (default 1000); ORLITH_BENCH_DIR: where the
temporary root goes (default: the system's temporary folder).
"""
import hashlib
import os
import pathlib
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_chunkforge import make_chunk  # noqa: E402
from common import written  # noqa: E402
from norvane_mcp.orlith_coding.chunkforge import Chunkforge  # noqa: E402
from norvane_mcp.orlith_coding.chunkvault import Chunkvault  # noqa: E402
from norvane_mcp.orlith_coding.coding_store import CodingContextStore  # noqa: E402

AGENT = "repo"
CHUNKS = 20
DIM = 384


class HashClient:
    """384 floats from the text's SHA-256, repeated; no model involved."""

    dimension = DIM

    def __init__(self):
        self._cache = {}

    def embed(self, text):
        seed = hashlib.sha256(text.encode("utf-8", "surrogatepass")).digest()
        raw = (seed * (DIM // len(seed) + 1))[:DIM]
        return [b / 255.0 - 0.5 for b in raw]

    def embed_batch(self, texts):
        return [self.embed(t) for t in texts]


def tree_size(root):
    return sum(p.stat().st_size for p in pathlib.Path(root).rglob("*") if p.is_file())


def main(n):
    files = [[make_chunk(CHUNKS * f + k) for k in range(CHUNKS)] for f in range(n)]
    with tempfile.TemporaryDirectory(dir=os.environ.get("ORLITH_BENCH_DIR")) as tmp:
        vault = Chunkvault(tmp, embedding_client=HashClient())
        forge = Chunkforge(CodingContextStore(tmp), vault)
        times = []
        w0 = written()
        for f, chunks in enumerate(files):
            t0 = time.perf_counter()
            forge.process_file_chunks(AGENT, f"src/module_{f}.py", chunks, "python", "bench-session")
            times.append(time.perf_counter() - t0)
        total = written() - w0
        size = tree_size(tmp)
    early = statistics.median(times[7:12])
    late = statistics.median(times[n - 5:])
    ratio = late / early
    print(f"{'repository ingest, 20-chunk files':<40} file 10 {early * 1e3:8.2f} ms   file {n} "
          f"{late * 1e3:8.2f} ms   ratio {ratio:5.2f}   (target <= 2: {'ok' if ratio <= 2 else 'MISSED'})",
          flush=True)
    limit = n / 1000 * 1e9
    print(f"{'':<40} written {total / 1e9:8.3f} GB for {n} files ({total / n / 1e3:9.1f} kB per file; "
          f"files at the end {size / 1e6:.1f} MB)   (target < {limit / 1e9:.1f} GB: "
          f"{'ok' if total < limit else 'MISSED'})", flush=True)


if __name__ == "__main__":
    main(int(os.environ.get("ORLITH_BENCH_FILES", "1000")))
