"""Many writers at the cost of one: two store objects (or two processes) on
one root, one agent of N memories, vectors off and on.

  search by B right after A's add     vs the same search on an unchanged file
      (keyword; semantic and hybrid with vectors on), B another object of
      this process and B another process
  adds taking turns between A and B   vs one writer's adds
      (two objects of this process, and two processes)
  code question by B after A ingests one file into an agent of 1,000 files
      (A another process)             vs the same question unchanged
  the first add of a store opened on the agent (the process having added
      to another agent, its vector index not having read this one; the
      median of a few openings)       vs one writer's adds

Each figure is the median of a few calls; the ratios come from one run.
With ORLITH_BEFORE_PYTHON naming another interpreter (an earlier build), the
same measurements run under it in a subprocess and both are printed side by
side.

Usage: bench_writers.py [N ...]   (default 30000; ORLITH_BENCH_LARGE=1 adds 100000)
  ORLITH_BENCH_VECTORS=0  leaves out the vectors-on figures.
  ORLITH_BENCH_ONLY=code  runs the code questions only (=memory: the memory figures only).
"""
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_recallbook import make_memories  # noqa: E402
from common import embed_memories, quiet, remove_root, reset_shared, timed  # noqa: E402
from norvane_mcp.orlith.embedding import get_embedding_client  # noqa: E402
from norvane_mcp.orlith.embedvault import LocalEmbedvault  # noqa: E402
from norvane_mcp.orlith.recallbook import LocalRecallbook  # noqa: E402

AGENT = "bench"
QUERY = "coffee shop with alice downtown"
ROUNDS = 5
SEARCHES = {"keyword": "search_memory", "semantic": "semantic_search_memory", "hybrid": "hybrid_search_memory"}

# The other process: reads commands from stdin, answers each with the time
# it took (seconds) on stdout.
CHILD = r"""
import sys, time
sys.stderr = open("/dev/null", "w")
from norvane_mcp.orlith.recallbook import LocalRecallbook
from norvane_mcp.orlith.embedding import get_embedding_client
root, vectors = sys.argv[1], sys.argv[2] == "on"
store = LocalRecallbook(root, enable_vectors=vectors)
if vectors:
    store.embedvault.embedding_client = get_embedding_client(hashing=True)
k = 0
for line in sys.stdin:
    k += 1
    t0 = time.perf_counter()
    store.add_memory("bench", f"memory from the other process {k}", keywords=["other"])
    print(time.perf_counter() - t0, flush=True)
"""

CODE_CHILD = r"""
import sys, time
sys.stderr = open("/dev/null", "w")
sys.path.insert(0, sys.argv[3])
from bench_writers import code_file
from norvane_mcp.orlith_coding.chunkvault import Chunkvault
from norvane_mcp.orlith_coding.coding_store import CodingContextStore
store, vault = CodingContextStore(sys.argv[1]), Chunkvault(sys.argv[2])
k = 0
for line in sys.stdin:
    k += 1
    t0 = time.perf_counter()
    chunks, vectors = code_file(100000 + k)
    for c, v in zip(chunks, vectors):
        vault.add_vector_raw("bench", c["hash_id"], v)
    store.store_file_chunks(agent_id="bench", file_path=f"src/new/extra{k}.py", chunks=chunks,
                            language="python", session_id="")
    print(time.perf_counter() - t0, flush=True)
"""


class Other:
    """A long-lived process that acts on cue."""

    def __init__(self, code, *args):
        self.p = subprocess.Popen([sys.executable, "-c", code, *args], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=os.environ)

    def act(self):
        self.p.stdin.write("go\n")
        self.p.stdin.flush()
        return float(self.p.stdout.readline())

    def close(self):
        self.p.stdin.close()
        self.p.wait(60)


def store_on(root, vectors):
    store = LocalRecallbook(root, enable_vectors=vectors)
    if vectors:
        quiet(lambda: store.embedvault).embedding_client = get_embedding_client(hashing=True)
    return store


def setup(root, n, vectors):
    memories = make_memories(n, random.Random(1))
    LocalRecallbook(root, enable_vectors=False)._save_agent_data(AGENT, "memories", memories)
    if vectors:
        client = get_embedding_client(hashing=True)
        LocalEmbedvault(root, embedding_client=client)._save_vectors(AGENT, embed_memories(client, memories))
    reset_shared()


def median(xs):
    return statistics.median(xs)


def memory_figures(n, vectors):
    tmp = tempfile.mkdtemp(prefix="bench_writers_")
    out = {}
    try:
        root = os.path.join(tmp, "root")
        setup(root, n, vectors)
        time.sleep(2.1)  # past the time stamps' granularity window
        # The first add after opening a store on the large agent, in a
        # process whose vector index has not read it: the median of a few
        # openings (one is too noisy on a shared machine). What any process
        # pays once (the object store's and the embedding client's start) is
        # paid on another agent first, so that the first add measures what
        # opening this agent's files costs.
        firsts = []
        for i in range(ROUNDS):
            reset_shared()
            quiet(lambda: store_on(root, vectors).add_memory("warm-up", f"another agent's memory {i}"))
            fresh = store_on(root, vectors)
            firsts.append(timed(lambda: quiet(lambda: fresh.add_memory(AGENT, f"the first add {i}",
                                                                        keywords=["first"]))))
        out["first add"] = median(firsts)
        a, b = store_on(root, vectors), store_on(root, vectors)
        kinds = list(SEARCHES) if vectors else ["keyword"]
        for kind in kinds:
            search = getattr(b, SEARCHES[kind])
            quiet(lambda: search(AGENT, QUERY, 10))
            time.sleep(2.1)
            out[f"{kind} unchanged"] = median([timed(lambda: quiet(lambda: search(AGENT, QUERY, 10)))
                                               for _ in range(ROUNDS)])
            after = []
            for i in range(ROUNDS):
                quiet(lambda: a.add_memory(AGENT, f"coffee probe {kind} {i}", keywords=["probe"]))
                after.append(timed(lambda: quiet(lambda: search(AGENT, QUERY, 10))))
            out[f"{kind} after other object's add"] = median(after)
        # One writer, then two objects taking turns.
        one = [timed(lambda: quiet(lambda: a.add_memory(AGENT, f"one writer {i}", keywords=["one"])))
               for i in range(2 * ROUNDS)]
        out["add, one writer"] = median(one)
        turns = []
        for i in range(ROUNDS):
            for s in (a, b):
                turns.append(timed(lambda: quiet(lambda: s.add_memory(AGENT, f"turns {i}", keywords=["turn"]))))
        out["add, two objects in turn"] = median(turns)
        # Another process.
        other = Other(CHILD, root, "on" if vectors else "off")
        try:
            other.act()  # its first add (the store opened)
            turns = []
            for i in range(ROUNDS):
                turns.append(timed(lambda: quiet(lambda: a.add_memory(AGENT, f"proc {i}", keywords=["proc"]))))
                turns.append(other.act())
            out["add, two processes in turn"] = median(turns)
            for kind in kinds:
                search = getattr(b, SEARCHES[kind])
                after = []
                for i in range(ROUNDS):
                    other.act()
                    after.append(timed(lambda: quiet(lambda: search(AGENT, QUERY, 10))))
                out[f"{kind} after other process's add"] = median(after)
        finally:
            other.close()
    finally:
        remove_root(tmp)
    return out


# ---- code questions ------------------------------------------------------------

FILES, PER, DIM = 1000, 20, 384
VOCAB = ["auth", "token", "cache", "user", "login", "session", "redis", "route", "api", "save", "load",
         "parse", "config", "data", "query", "table", "render", "server", "ttl", "reset", "request",
         "response", "handler", "manager", "client", "schema", "validate", "encode", "stream", "lock"]


def code_file(f):
    """The chunks of file `f` and their vectors (deterministic)."""
    rnd = random.Random(f)
    chunks, vectors = [], []
    for i in range(PER):
        body = " ".join(rnd.choice(VOCAB) for _ in range(30))
        content = f"def {rnd.choice(VOCAB)}_{i}(self):\n    # {body}\n    return {rnd.choice(VOCAB)}"
        hid = f"{f:06d}{i:04d}" + "0" * 54
        chunks.append({"name": f"mod{f}.{rnd.choice(VOCAB)}_{i}", "type": "function", "content": content,
                       "start_line": 10 * i + 1, "end_line": 10 * i + 9, "hash_id": hid})
        v = [rnd.gauss(0.0, 1.0) for _ in range(DIM)]
        norm = sum(x * x for x in v) ** 0.5
        vectors.append([x / norm for x in v])
    return chunks, vectors


def code_figures():
    from norvane_mcp.orlith_coding.chunkseek import Chunkseek
    from norvane_mcp.orlith_coding.chunkvault import Chunkvault
    from norvane_mcp.orlith_coding.coding_store import CodingContextStore

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="bench_writers_code_"))
    out = {}
    try:
        store_root, vec_root = str(tmp / "store"), str(tmp / "vec")
        store = CodingContextStore(store_root)
        store.store_file_chunks(agent_id=AGENT, file_path="seed.py", chunks=[], language="python", session_id="")
        contexts, vectors = [], {}
        for f in range(FILES):
            chunks, vecs = code_file(f)
            vectors.update((c["hash_id"], v) for c, v in zip(chunks, vecs))
            contexts.append({"id": f"ctx-{f}", "file_name": f"mod{f}.py", "file_path": f"src/pkg{f // 100}/mod{f}.py",
                             "language": "python", "content": "", "content_hash": "", "line_count": 200,
                             "size_bytes": 0, "token_estimate": 0, "access_count": 0,
                             "created_at": "2026-01-01T00:00:00", "last_accessed_at": "2026-01-01T00:00:00",
                             "keywords": [], "chunks": chunks})
        ctx_file = next((tmp / "store").rglob("file_contexts.json"))
        ctx_file.write_text(json.dumps(contexts, indent=2))
        vec_dir = tmp / "vec" / "agents" / AGENT
        vec_dir.mkdir(parents=True)
        (vec_dir / "vectors.json").write_text(json.dumps(vectors))
        seek = Chunkseek(CodingContextStore(store_root), Chunkvault(vec_root))
        question = "how does the session cache validate the user token"
        time.sleep(2.1)
        seek.search(AGENT, question)
        out["code question unchanged"] = median([timed(lambda: seek.search(AGENT, question))
                                                 for _ in range(ROUNDS)])
        other = Other(CODE_CHILD, store_root, vec_root, str(pathlib.Path(__file__).resolve().parent))
        try:
            after = []
            for _ in range(ROUNDS):
                other.act()
                after.append(timed(lambda: seek.search(AGENT, question)))
            out["code question after other process's ingest"] = median(after)
        finally:
            other.close()
        # A and B two objects of this process.
        a_store, a_vault = CodingContextStore(store_root), Chunkvault(vec_root)
        after = []
        for k in range(ROUNDS):
            chunks, vecs = code_file(200000 + k)
            for c, v in zip(chunks, vecs):
                a_vault.add_vector_raw(AGENT, c["hash_id"], v)
            a_store.store_file_chunks(agent_id=AGENT, file_path=f"src/new/same{k}.py", chunks=chunks,
                                      language="python", session_id="")
            after.append(timed(lambda: seek.search(AGENT, question)))
        out["code question after other object's ingest"] = median(after)
    finally:
        remove_root(str(tmp))
    return out


def measure(sizes, modes):
    results = {}
    only = os.environ.get("ORLITH_BENCH_ONLY", "")
    if only != "code":
        for n in sizes:
            for vectors in modes:
                results[f"{n} {'on' if vectors else 'off'}"] = memory_figures(n, vectors)
    if only != "memory":
        results["code"] = code_figures()
    return results


PAIRS = [("keyword after other object's add", "keyword unchanged"),
         ("semantic after other object's add", "semantic unchanged"),
         ("hybrid after other object's add", "hybrid unchanged"),
         ("keyword after other process's add", "keyword unchanged"),
         ("semantic after other process's add", "semantic unchanged"),
         ("hybrid after other process's add", "hybrid unchanged"),
         ("add, two objects in turn", "add, one writer"),
         ("add, two processes in turn", "add, one writer"),
         ("first add", "add, one writer"),
         ("code question after other process's ingest", "code question unchanged"),
         ("code question after other object's ingest", "code question unchanged")]


def lines(results):
    out = {}
    for group, figs in results.items():
        for what, base in PAIRS:
            if what in figs and base in figs:
                out[f"{group:>9} {what}"] = (figs[what], figs[what] / figs[base])
    return out


def main():
    args = [a for a in sys.argv[1:] if a != "--json"]
    sizes = [int(a) for a in args] or [30000] + ([100000] if os.environ.get("ORLITH_BENCH_LARGE") == "1" else [])
    modes = [False] + ([True] if os.environ.get("ORLITH_BENCH_VECTORS", "1") != "0" else [])
    if "--json" in sys.argv:
        print(json.dumps(measure(sizes, modes)))
        return
    before = None
    other = os.environ.get("ORLITH_BEFORE_PYTHON")
    if other:
        env = dict(os.environ)
        env.pop("ORLITH_BEFORE_PYTHON")
        run = subprocess.run([other, __file__, "--json", *map(str, sizes)], env=env, check=True,
                             stdout=subprocess.PIPE, text=True)
        before = lines(json.loads(run.stdout.strip().splitlines()[-1]))
    after = lines(measure(sizes, modes))
    print("ratio: the figure over its base (an unchanged file, or one writer's add); target x1.5")
    for key, (t, r) in after.items():
        line = f"{key:<58} {t * 1e3:9.2f} ms  x{r:5.2f}"
        if before and key in before:
            bt, br = before[key]
            line = f"{key:<58} before {bt * 1e3:9.2f} ms  x{br:5.2f}   after {t * 1e3:9.2f} ms  x{r:5.2f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
