"""Helpers of the chunkseek tests: a plain-Python model of the chunk scoring
(used as the oracle on generated corpora), host stand-ins for the store, the
index and the client, and a small corpus builder."""
import math
import os
import posixpath
import re
import string

from norvane_mcp.orlith_coding import chunkseek

STOP = chunkseek._STOP_WORDS
Seek = chunkseek.Chunkseek
PUNCT = string.punctuation
TYPE_WORDS = {"class", "function", "module", "block", "import", "classes", "functions", "modules",
              "blocks", "method", "methods"}
DROPPED = ("hash_id", "embedding_id", "vector", "token_count", "language")


def model_search(query, contexts, vectors, qvec, top_k, alpha, file_filter=None, route_tokens=None,
                 file_paths_filter=None):
    """The scoring as plain Python; returns [(file_path, chunk name, score)]."""
    intent = Seek._detect_query_intent(query)
    kws = set()
    for w in query.split():
        c = w.lower().strip(PUNCT)
        if c and c not in STOP:
            kws.add(c)
            kws |= Seek._decompose_compound(c)
    kws.discard("")
    own = set(kws)
    allk = Seek(None, None, object())._expand_concepts(own)
    lines = Seek._extract_line_numbers(query)
    routes = []
    for t in route_tokens or []:
        p = t.strip(PUNCT)
        routes.append(p)
        for seg in p.split("/"):
            if seg and seg not in STOP:
                allk.add(seg.lower())
    paths = {os.path.normpath(p) for p in file_paths_filter} if file_paths_filter else None
    flat = []
    for ctx in contexts:
        fp = ctx.get("file_path", "")
        if paths is not None and os.path.normpath(fp) not in paths:
            continue
        if file_filter:
            nf = file_filter.replace("/", os.sep).replace("\\", os.sep).lower()
            pl = fp.lower()
            if not (nf in pl or os.path.basename(nf) in os.path.basename(pl)):
                continue
        for ch in ctx.get("chunks", []):
            flat.append((ch, fp))
    total = len(flat) or 1
    df = {}
    for ch, _ in flat:
        bag = Seek._get_chunk_text_bag(ch)
        for k in own:
            if k in bag:
                df[k] = df.get(k, 0) + 1

    def idf(t):
        return math.log((total + 1) / (df.get(t, 0) + 1)) + 1.0

    qwords = [w for w in query.lower().split() if w not in STOP]
    out = []
    for ch, fp in flat:
        vec = 0.0
        key = ch.get("hash_id") or ch.get("embedding_id")
        cv = vectors.get(key) if key else None
        if qvec and cv:
            dot = sum(a * b for a, b in zip(qvec, cv))
            mq = math.sqrt(sum(a * a for a in qvec)) or 1.0
            mc = math.sqrt(sum(b * b for b in cv)) or 1.0
            vec = max(0.0, dot / (mq * mc))
        kw = 0.0
        if allk:
            ckws = set()
            for k in ch.get("keywords", []):
                ckws.add(k.lower())
                ckws |= Seek._decompose_compound(k)
            name = ch.get("name", "").lower()
            parts = Seek._decompose_compound(name)
            summ = ch.get("summary", "").lower()
            cont = ch.get("content", "").lower()
            ctype = ch.get("type", "").lower()
            sw = set(re.findall(r"[a-z0-9_]+", summ))
            cw = set(re.findall(r"[a-z0-9_]+", cont)) if cont else set()
            bag = ckws | sw | cw | parts | {name}
            overlap = allk & bag
            base = 0.0
            if overlap:
                s = sum(idf(t) for t in overlap if t in own)
                tot = sum(idf(t) for t in own) or 1.0
                base = min(s / tot * 0.7 + len(overlap - own) * 0.3 * 0.1, 1.0)
            nb = 0.0
            if any(k == name for k in allk):
                nb = 0.8
            elif any(k in parts for k in allk):
                nb = 0.5
            elif any(k in name for k in allk):
                nb = 0.4
            sh = sum(1 for k in own if k in sw)
            sb = sh / len(own) * 0.4 if sh else 0.0
            chits = sum(1 for k in own if k in cw)
            cb = min(chits / len(own) * 0.35, 0.35) if cont and chits else 0.0
            rb = 0.6 if any(r in cont or r in summ for r in routes) else 0.0
            tb = 0.2 if ctype and any(k in TYPE_WORDS and (k.rstrip("s") == ctype or k == ctype)
                                      for k in allk) else 0.0
            relb = 0.0
            if "." in name:
                pc = name.split(".")[0]
                if pc in allk or any(len(k) >= 4 and k in pc for k in allk):
                    relb = 0.3
            bg = 0.25 if any(f"{a} {b}" in summ for a, b in zip(qwords, qwords[1:])) else 0.0
            kw = min(1.0, base + nb + sb + cb + rb + tb + relb + bg)
        line = 0.0
        st, en = ch.get("start_line", 0), ch.get("end_line", 0)
        if lines and not (st == 0 and en == 0):
            span = max(en - st, 1)
            for ln in lines:
                if st <= ln <= en:
                    line = max(line, 0.5 + 0.4 * min(20.0 / span, 1.0))
                elif abs(ln - st) <= 10 or abs(ln - en) <= 10:
                    line = max(line, 0.3)
        ea = {"symbol": 0.35, "usage": 0.4, "broad": 0.45, "line": 0.3}.get(intent, alpha)
        final = vec * ea + kw * (1.0 - ea) + line
        if final > 0.01:
            out.append((fp, ch.get("name"), round(final, 3)))
    out.sort(key=lambda t: t[2], reverse=True)
    return out[:top_k]


class HostStore:
    """A host's own code-context store holding fixed records."""

    def __init__(self, contexts):
        self.contexts = contexts
        self.calls = []

    def _load_agent_data(self, agent_id, kind):
        self.calls.append((agent_id, kind))
        return self.contexts


class HostIndex:
    def __init__(self, vectors, client=None):
        self.vectors = vectors
        self.embedding_client = client

    def _load_vectors(self, agent_id):
        return self.vectors


class FixedClient:
    """Returns one fixed vector (or raises / returns `value`)."""

    def __init__(self, value=None, error=None):
        self.value = value
        self.error = error
        self.asked = []

    def embed(self, text):
        self.asked.append(text)
        if self.error:
            raise self.error
        return self.value


def names(result):
    return [(r["chunk"].get("name"), r["score"]) for r in result["results"]]


def model_of(result):
    return [(r["file_path"], r["chunk"].get("name"), r["score"]) for r in result]
