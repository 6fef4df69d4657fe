"""Ingesting a repository one file at a time: what one more file costs as the
agent grows, what it syncs, and the same repository in lancedb and SQLite.

  process_file_chunks of N files of 20 chunks each into one empty agent
  (384-dimensional vectors from a cheap deterministic client, so that the
  figures are the storage's), with
    the time of the 10th and of the Nth file (median of five files around
    each) and their ratio, in one run;
    the same two taking turns, so that the disk's moods weigh on both
    alike: TURNS times the 10th file of a fresh agent (on its own root,
    after nine files) and then the next file of the grown agent, medians
    and their ratio (target: the grown agent's within 1.2x of the 10th);
    the time of all N files (target: within 2x of lancedb's);
    the bytes handed to write calls for all N files (/proc/self/io wchar;
    target: under 1 GB for 1,000 files) and the files' size at the end;
    syncs (fsync, fdatasync) and renames per file, counted by strace -f
    over 5 files after 5 (target: at most 8 syncs).
  The same N files, each made durable before the next, with the same
  client, each file right after ours, in the same process: lancedb (one
  table of chunk rows with their vectors; one add per file) and SQLite (the
  stock journal, synchronous FULL; per file one transaction that looks the
  chunks' vectors up and stores vectors, chunks and the file's record). A
  peer is left out when the interpreter lacks its package (`pip install
  lancedb` for the first; it is no dependency of the package, and an
  earlier build's interpreter may not have it).

ORLITH_BEFORE_PYTHON=/path/to/python runs the package's lines under that
interpreter too (an earlier build) and prints both. N: ORLITH_BENCH_FILES
(default 1000); ORLITH_BENCH_DIR: where the temporary roots go (default:
the system's temporary folder).
"""
import hashlib
import json
import os
import pathlib
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_chunkforge import make_chunk  # noqa: E402
from common import written  # noqa: E402

AGENT = "repo"
CHUNKS = 20
DIM = 384
SYNC_FILES = 5
TURNS = 30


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


def repository(n):
    return [[make_chunk(CHUNKS * f + k) for k in range(CHUNKS)] for f in range(n)]


def tree_size(root):
    return sum(p.stat().st_size for p in pathlib.Path(root).rglob("*") if p.is_file())


def temp_root():
    return tempfile.TemporaryDirectory(dir=os.environ.get("ORLITH_BENCH_DIR"))


def forge_on(root):
    from norvane_mcp.orlith_coding.chunkforge import Chunkforge
    from norvane_mcp.orlith_coding.chunkvault import Chunkvault
    from norvane_mcp.orlith_coding.coding_store import CodingContextStore
    return Chunkforge(CodingContextStore(root), Chunkvault(root, embedding_client=HashClient()))


def timed_ingest(forge, f, chunks):
    t0 = time.perf_counter()
    forge.process_file_chunks(AGENT, f"src/module_{f}.py", chunks, "python", "bench-session")
    return time.perf_counter() - t0


def ingest_ours(n, mark=None, turns=0):
    """Times of each file's ingestion, bytes written, size at the end, and
    the times of `turns` turns (a fresh agent's 10th file, the grown
    agent's next). With `mark` (a range of file numbers), "MARK" goes to
    the standard output before each of them and once after."""
    files = repository(n + turns + 10)
    with temp_root() as tmp, temp_root() as theirs:
        forge = forge_on(tmp)
        peers = {} if mark else peers_on(theirs)
        peer_times = {name: 0.0 for name in peers}
        times = []
        w0 = 0
        for f in range(n):
            if mark and f in mark:
                os.write(1, b"MARK\n")
            w = written()
            times.append(timed_ingest(forge, f, files[f]))
            w0 += written() - w
            # The peers take the same file right after, so that the disk's
            # moods weigh on all alike (their writes are not counted).
            for name, peer in peers.items():
                t0 = time.perf_counter()
                peer.add(f, files[f])
                peer_times[name] += time.perf_counter() - t0
        if mark:
            os.write(1, b"MARK\n")
        total = w0
        size = tree_size(tmp)
        fresh, grown = [], []
        for t in range(turns):
            with temp_root() as other:
                small = forge_on(other)
                for f in range(9):
                    small.process_file_chunks(AGENT, f"src/module_{f}.py", files[n + turns + f], "python", "s")
                fresh.append(timed_ingest(small, 9, files[n + turns + 9]))
            grown.append(timed_ingest(forge, n + t, files[n + t]))
    return times, total, size, fresh, grown, peer_times


def child(kind, n):
    if kind == "time":
        times, total, size, fresh, grown, peers = ingest_ours(n, turns=TURNS)
        print(json.dumps({"times": times, "written": total, "size": size, "fresh": fresh, "grown": grown,
                          "peers": peers}))
    else:
        ingest_ours(2 * SYNC_FILES, mark=range(SYNC_FILES, 2 * SYNC_FILES))


def run_child(python, kind, n):
    out = subprocess.run([python, __file__, "--child", kind, str(n)], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def syncs_per_file(python):
    """(syncs, renames) per file over SYNC_FILES files, or None without strace."""
    if not shutil.which("strace"):
        return None
    with tempfile.TemporaryDirectory() as tmp:
        trace = os.path.join(tmp, "trace")
        subprocess.run(["strace", "-f", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,write", "-o", trace,
                        python, __file__, "--child", "syncs", "0"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        lines = open(trace).read().splitlines()
        marks = [i for i, line in enumerate(lines) if "MARK" in line]
        calls = [0, 0]
        for line in lines[marks[0]:marks[-1]]:
            if re.search(r"\b(fsync|fdatasync)\(", line):
                calls[0] += 1
            elif re.search(r"\brename(at2?)?\(", line):
                calls[1] += 1
    return calls[0] / SYNC_FILES, calls[1] / SYNC_FILES


class LanceDB:
    """One table of chunk rows with their vectors; one add per file."""

    def __init__(self, root):
        import lancedb
        import pyarrow as pa
        schema = pa.schema([("hash_id", pa.string()), ("file_path", pa.string()), ("chunk", pa.string()),
                            ("vector", pa.list_(pa.float32(), DIM))])
        self.client = HashClient()
        self.table = lancedb.connect(root).create_table("chunks", schema=schema)

    def add(self, f, chunks):
        vectors = self.client.embed_batch([c["content"] for c in chunks])
        self.table.add([{"hash_id": hashlib.sha256(c["content"].encode()).hexdigest(),
                         "file_path": f"src/module_{f}.py", "chunk": json.dumps(c), "vector": v}
                        for c, v in zip(chunks, vectors)])


class SQLite:
    """The stock journal, synchronous FULL; per file one transaction that
    looks the chunks' vectors up and stores vectors, chunks and the file's
    record."""

    def __init__(self, root):
        self.client = HashClient()
        self.db = sqlite3.connect(os.path.join(root, "code.db"))
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.executescript("""
            CREATE TABLE vectors (agent TEXT, hash_id TEXT, vector BLOB, PRIMARY KEY (agent, hash_id));
            CREATE TABLE chunk_cache (hash_id TEXT PRIMARY KEY, chunk TEXT);
            CREATE TABLE file_contexts (agent TEXT, file_path TEXT, record TEXT, PRIMARY KEY (agent, file_path));
        """)

    def add(self, f, chunks):
        db = self.db
        hashes = [hashlib.sha256(c["content"].encode()).hexdigest() for c in chunks]
        with db:
            have = {h for (h,) in db.execute(
                f"SELECT hash_id FROM vectors WHERE agent = ? AND hash_id IN ({','.join('?' * len(hashes))})",
                [AGENT, *hashes])}
            todo = [(h, c) for h, c in zip(hashes, chunks) if h not in have]
            vectors = self.client.embed_batch([c["content"] for _, c in todo])
            db.executemany("INSERT OR REPLACE INTO vectors VALUES (?, ?, ?)",
                           [(AGENT, h, json.dumps(v)) for (h, _), v in zip(todo, vectors)])
            db.executemany("INSERT OR REPLACE INTO chunk_cache VALUES (?, ?)",
                           [(h, json.dumps(c)) for h, c in zip(hashes, chunks)])
            db.execute("INSERT OR REPLACE INTO file_contexts VALUES (?, ?, ?)",
                       (AGENT, f"src/module_{f}.py", json.dumps({"chunks": chunks})))


def peers_on(root):
    """The peers whose packages this interpreter has, each on its own folder."""
    out = {}
    for name, cls in (("lancedb", LanceDB), ("SQLite", SQLite)):
        try:
            folder = os.path.join(root, name)
            os.mkdir(folder)
            out[name] = cls(folder)
        except ImportError:
            pass
    return out


def main(n):
    builds = [("after", sys.executable)]
    if os.environ.get("ORLITH_BEFORE_PYTHON"):
        builds.insert(0, ("before", os.environ["ORLITH_BEFORE_PYTHON"]))
    for label, python in builds:
        got = run_child(python, "time", n)
        times = got["times"]
        early = statistics.median(times[7:12])
        late = statistics.median(times[n - 5:])
        ratio = late / early
        total_s = sum(times)
        print(f"{label:<7}{'repository ingest, 20-chunk files':<33} file 10 {early * 1e3:8.2f} ms   file {n} "
              f"{late * 1e3:8.2f} ms   ratio {ratio:5.2f}   (one run)", flush=True)
        fresh, grown = statistics.median(got["fresh"]), statistics.median(got["grown"])
        r = grown / fresh
        print(f"{'':<40} taking turns: file 10 {fresh * 1e3:8.2f} ms   file {n + 1}+ {grown * 1e3:8.2f} ms   "
              f"ratio {r:5.2f}   (target <= 1.2: {'ok' if r <= 1.2 else 'MISSED'})", flush=True)
        line = f"{'':<40} all {n} files {total_s:8.2f} s"
        for name, took in got["peers"].items():
            r = total_s / took
            line += f"   {name} {took:6.2f} s: x{r:5.2f}"
            if name == "lancedb":
                line += f" (target <= 2: {'ok' if r <= 2 else 'MISSED'})"
        if not got["peers"]:
            line += "   (no peer package in this interpreter)"
        print(line, flush=True)
        limit = n / 1000 * 1e9
        total = got["written"]
        print(f"{'':<40} written {total / 1e9:8.3f} GB for {n} files ({total / n / 1e3:9.1f} kB per file; "
              f"files at the end {got['size'] / 1e6:.1f} MB)   (target < {limit / 1e9:.1f} GB: "
              f"{'ok' if total < limit else 'MISSED'})", flush=True)
        syncs = syncs_per_file(python)
        if syncs:
            print(f"{'':<40} per file {syncs[0]:5.1f} syncs, {syncs[1]:5.1f} renames   (target <= 8 syncs: "
                  f"{'ok' if syncs[0] <= 8 else 'MISSED'})", flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
    else:
        main(int(os.environ.get("ORLITH_BENCH_FILES", "1000")))
