"""Code question search, quality: the standard library's own modules ingested
as chunks (one per top-level function, class and method; the docstring cut
out of the content and kept as the summary of every other chunk), each of
200 chunks asked for by its docstring's first line. Reports recall@5 and MRR
of Chunkseek beside a plain BM25 over name and content, and of the same
questions naming a script the agent does not hold, as pasted bug reports do;
once with the client's sentence model and once with its hashing embedder (or
only the one named: `model` or `hashing`).

Run with PYTHONPATH pointing at a staged build.
"""
import ast
import math
import pathlib
import random
import re
import sys
import sysconfig
import tempfile
import time
from collections import Counter

from norvane_mcp.orlith.embedding import RemoteEmbeddingClient
from norvane_mcp.orlith_coding.chunkforge import Chunkforge
from norvane_mcp.orlith_coding.chunkseek import Chunkseek
from norvane_mcp.orlith_coding.chunkvault import Chunkvault
from norvane_mcp.orlith_coding.coding_store import CodingContextStore

AGENT = "stdlib"
QUESTIONS = 200
TOKEN = re.compile(r"[a-z0-9]+")


def without_docstring(lines, node, first):
    """The node's source lines with its docstring statement removed."""
    doc = node.body[0] if node.body and isinstance(node.body[0], ast.Expr) and \
        isinstance(getattr(node.body[0], "value", None), ast.Constant) and \
        isinstance(node.body[0].value.value, str) else None
    out = []
    for no in range(node.lineno, node.end_lineno + 1):
        if doc is not None and doc.lineno <= no <= doc.end_lineno:
            continue
        out.append(lines[no - 1])
    return "\n".join(out)


def file_chunks(path, counter):
    src = path.read_text(encoding="utf-8")
    tree = ast.parse(src)
    lines = src.splitlines()
    chunks = []

    def add(node, name, kind):
        doc = ast.get_docstring(node) or ""
        n = counter[0]
        counter[0] += 1
        chunks.append({"name": name, "type": kind, "content": without_docstring(lines, node, n),
                       "summary": doc if n % 2 == 0 else "", "keywords": [],
                       "start_line": node.lineno, "end_line": node.end_lineno, "_doc": doc})

    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            add(node, node.name, "function")
        elif isinstance(node, ast.ClassDef):
            add(node, node.name, "class")
            for sub in node.body:
                if isinstance(sub, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    add(sub, f"{node.name}.{sub.name}", "method")
    return chunks


def bm25_index(docs):
    toks = [TOKEN.findall(d.lower()) for d in docs]
    df = Counter(t for ts in toks for t in set(ts))
    avg = sum(len(t) for t in toks) / max(len(toks), 1)
    n = len(docs)
    idf = {t: math.log(1 + (n - c + 0.5) / (c + 0.5)) for t, c in df.items()}
    tfs = [Counter(t) for t in toks]
    lens = [len(t) for t in toks]

    def search(query, k=5, k1=1.5, b=0.75):
        q = set(TOKEN.findall(query.lower()))
        scores = []
        for i, tf in enumerate(tfs):
            s = 0.0
            for t in q:
                f = tf.get(t)
                if f:
                    s += idf[t] * f * (k1 + 1) / (f + k1 * (1 - b + b * lens[i] / avg))
            if s > 0:
                scores.append((s, -i))
        scores.sort(reverse=True)
        return [-i for _, i in scores[:k]]
    return search


def main(embedder):
    print(f"-- embedder: {embedder}")
    stdlib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    files = sorted(p for p in stdlib.glob("*.py") if not p.name.startswith("_"))
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="bench_chunkseek_quality_"))
    store = CodingContextStore(str(tmp / "store"))
    vault = Chunkvault(str(tmp / "vec"), RemoteEmbeddingClient(hashing=embedder == "hashing"))
    forge = Chunkforge(store, vault)
    counter = [0]
    all_chunks = []  # (file, chunk)
    t0 = time.perf_counter()
    for path in files:
        try:
            chunks = file_chunks(path, counter)
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        if not chunks:
            continue
        rel = path.name
        forge.process_file_chunks(AGENT, rel, [{k: v for k, v in c.items() if k != "_doc"} for c in chunks],
                                  "python")
        all_chunks.extend((rel, c) for c in chunks)
    print(f"ingested {len(all_chunks)} chunks of {len(files)} modules in {time.perf_counter() - t0:.1f} s")

    rnd = random.Random(5)
    askable = [i for i, (_, c) in enumerate(all_chunks) if c["_doc"].strip().splitlines()
               and len(c["_doc"].strip().splitlines()[0].split()) >= 3]
    picked = rnd.sample(askable, QUESTIONS)
    bm25 = bm25_index([c["name"] + " " + c["content"] for _, c in all_chunks])
    seek = Chunkseek(store, vault)
    key = {(f, c["name"], c["start_line"]): i for i, (f, c) in enumerate(all_chunks)}

    def measure(rank_of):
        hits, rr, by_half = 0, 0.0, {0: [0, 0], 1: [0, 0]}
        for i in picked:
            r = rank_of(i)
            half = 0 if all_chunks[i][1]["summary"] else 1
            by_half[half][1] += 1
            if r is not None and r < 5:
                hits += 1
                by_half[half][0] += 1
                rr += 1.0 / (r + 1)
        return hits / len(picked), rr / len(picked), by_half

    def ours(i):
        q = all_chunks[i][1]["_doc"].strip().splitlines()[0]
        res = seek.search(AGENT, q, top_k=5)["results"]
        ids = [key.get((r["file_path"], r["chunk"]["name"], r["chunk"]["start_line"])) for r in res]
        return ids.index(i) if i in ids else None

    def ours_pasted(i):
        # The question as a bug report pastes it: naming the reporter's own
        # script, a file the agent does not hold.
        q = all_chunks[i][1]["_doc"].strip().splitlines()[0] + " (run from my_repro.py)"
        res = seek.search(AGENT, q, top_k=5)["results"]
        ids = [key.get((r["file_path"], r["chunk"]["name"], r["chunk"]["start_line"])) for r in res]
        return ids.index(i) if i in ids else None

    class NoVectors:
        def embed(self, text):
            return None

    lexical = Chunkseek(store, vault, NoVectors())

    def ours_lexical(i):
        q = all_chunks[i][1]["_doc"].strip().splitlines()[0]
        res = lexical.search(AGENT, q, top_k=5)["results"]
        ids = [key.get((r["file_path"], r["chunk"]["name"], r["chunk"]["start_line"])) for r in res]
        return ids.index(i) if i in ids else None

    def plain(i):
        q = all_chunks[i][1]["_doc"].strip().splitlines()[0]
        ids = bm25(q)
        return ids.index(i) if i in ids else None

    t0 = time.perf_counter()
    r_ours, m_ours, h_ours = measure(ours)
    dt = (time.perf_counter() - t0) / len(picked)
    r_bm, m_bm, h_bm = measure(plain)
    r_lex, m_lex, h_lex = measure(ours_lexical)
    r_pas, m_pas, _ = measure(ours_pasted)
    print(f"{'Chunkseek (' + embedder + ')':<28} recall@5 {r_ours:.3f}   MRR {m_ours:.3f}   "
          f"({dt * 1e3:.1f} ms per question)")
    print(f"{'Chunkseek without vectors':<28} recall@5 {r_lex:.3f}   MRR {m_lex:.3f}")
    print(f"{'BM25 over name and content':<28} recall@5 {r_bm:.3f}   MRR {m_bm:.3f}")
    print(f"{'Chunkseek, naming a file':<28} recall@5 {r_pas:.3f}   MRR {m_pas:.3f}   "
          "(the question + \" (run from my_repro.py)\", a file the agent does not hold)")
    for label, h in (("Chunkseek", h_ours), ("without vectors", h_lex), ("BM25", h_bm)):
        print(f"  {label}: with summary {h[0][0]}/{h[0][1]}, without summary {h[1][0]}/{h[1][1]} in the top 5")


if __name__ == "__main__":
    for name in [a for a in sys.argv[1:] if a in ("model", "hashing")] or ["model", "hashing"]:
        main(name)
