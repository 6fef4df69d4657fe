"""Time-bounded, seeded fuzzing of the code family's text handling:

- keyword enrichment, question hints and the embedding text against the
  Python oracle built on re, on texts generated from the patterns' own
  syntax mixed with every whitespace kind, case-folding specials, combining
  marks, surrogates and digits of other scripts;
- line numbers, compound names and intent of a question against the same
  rules on re;
- the path rule of both folder views (ends trimmed, empty segments kept, the
  root word lower-cased), through what each view hands its store.

ORLITH_FUZZ_SECONDS sets the time of each target (default 2) and
ORLITH_FUZZ_SEED the seed; run longer by hand, for example
ORLITH_FUZZ_SECONDS=600 pytest reliability/test_reliability_code_fuzz.py."""
import os
import random
import re
import time

import pytest

from chunkforge_support import NOT_WHITESPACE, WHITESPACE, Chunkforge, Index, ref
from folderview_support import RecordingStore
from norvane_mcp.orlith.folderview import LocalFolderview
from norvane_mcp.orlith_coding.sourceshelf import Sourceshelf

SECONDS = float(os.environ.get("ORLITH_FUZZ_SECONDS", "2"))
SEED = int(os.environ.get("ORLITH_FUZZ_SEED", "20261214"))


def run_for(seconds, fn):
    """Calls fn(rnd) with a fresh seeded generator until the time is up;
    returns the number of rounds (every failure names its seed)."""
    end = time.monotonic() + seconds
    n = 0
    while n == 0 or time.monotonic() < end:
        seed = SEED + n
        try:
            fn(random.Random(seed))
        except AssertionError as e:
            raise AssertionError(f"ORLITH_FUZZ_SEED={SEED} round {n} (seed {seed}): {e}") from None
        n += 1
    return n


# ------------------------------------------------------------ enrichment

SYNTAX = ["@", ".", "(", ")", "'", '"', "/", "=", "[", "]", "_", ",", "\\", "<", ">", ":", "-", "*", "?"]
WORDS = ["app", "route", "methods", "query", "insert", "update", "delete", "select", "from", "import",
         "raise", "except", "self", "cls", "Self", "CLS", "db", "get", "GET", "post", "User", "Service",
         "XMLParser", "HTTPServer", "parse_HTTPResponse", "JWT", "API", "SQL", "HTTP", "REST", "OAuth",
         "TTL", "Redis", "CORS", "bcrypt", "token", "hash", "encrypt", "password", "cache", "memoize", "lru",
         "rate", "throttle", "limit", "email", "send_email", "smtp", "reset", "Refresh", "migration",
         "None", "True", "false", "x", "A", "aB", "7", "class", "function", "method"]
ODD = ["\u00e9", "\u00df", "\u1e9e", "\u4e2d", "\u0663", "\u00bd", "\u216b", "\u3007", "\u0301", "\u0130",
       "\u0131", "\u017f", "\u212a", "\u03a3", "\u03c2", "\U0001d518", "\U0001d7d9", "\ud800", "\udfff",
       "\x00", "\x7f", "\ufb01", "\u2126", "\u01c5", "\u02b0"]


def piece(rnd):
    k = rnd.randrange(10)
    if k < 4:
        w = rnd.choice(WORDS)
        r = rnd.randrange(4)
        return w.upper() if r == 0 else w.lower() if r == 1 else w
    if k < 6:
        return rnd.choice(SYNTAX)
    if k < 8:
        return rnd.choice(WHITESPACE + NOT_WHITESPACE)
    return rnd.choice(ODD)


def fuzz_text(rnd, limit=60):
    return "".join(piece(rnd) for _ in range(rnd.randrange(limit)))


E = Chunkforge._enrich_keywords
H = Chunkforge._generate_qa_hints
T = Chunkforge(None, Index())._prepare_embedding_text


def check_enrichment(rnd):
    chunk = {}
    for key in ("name", "content", "summary"):
        if rnd.random() < 0.8:
            chunk[key] = fuzz_text(rnd, 80 if key == "content" else 30)
    if rnd.random() < 0.7:
        chunk["type"] = rnd.choice(["class", "function", "method", "Function", "", fuzz_text(rnd, 5)])
    if rnd.random() < 0.3:
        chunk["keywords"] = [fuzz_text(rnd, 6) for _ in range(rnd.randrange(4))]
    if rnd.random() < 0.2:
        chunk["start_line"], chunk["end_line"] = rnd.randrange(3), rnd.randrange(3)
    enriched = ref.enrich_keywords(dict(chunk))
    assert sorted(E(dict(chunk))["keywords"]) == sorted(enriched["keywords"]), chunk
    assert H(dict(enriched)) == ref.qa_hints(dict(enriched)), chunk
    assert T(dict(enriched)) == ref.embedding_text(dict(enriched)), chunk


def test_fuzz_enrichment_against_python_re():
    rounds = run_for(SECONDS, check_enrichment)
    print(f"{rounds} chunks")


# ------------------------------------------------------------ path rule

ROOTS = ["files", "FILES", "Files", "context", "CONTEXT", "documents", "Documents", "sessions", "snapshots",
         "stats", "checkpoints", "logs", "F\u0130LES", "\ufb01les", "CONTE\u03a3T", "other", ""]
SEGMENTS = ["", ".", "..", "python", "episodic", "knowledge", "abcdef12_main.py", "abc_main.py", "_x", "x_",
            "a_b_c.d.e",
            "12345678", "\0", "\ud800", "\u00e9\u0301", "n" * 300, " ", "\\", "%2e%2e", "~"]


def fuzz_path(rnd):
    segs = [rnd.choice(ROOTS)] + [rnd.choice(SEGMENTS + [fuzz_text(rnd, 8)]) for _ in range(rnd.randrange(5))]
    path = "/".join(segs)
    return "/" * rnd.randrange(3) + path + "/" * rnd.randrange(3)


def split(path):
    """The path rule: ends trimmed of "/", empty segments kept, root word lower-cased."""
    path = path.strip("/")
    if not path:
        return []
    segs = path.split("/")
    return [segs[0].lower()] + segs[1:]


def id_part(name):
    tail = name.rsplit("_", 1)[-1]
    return tail.split(".", 1)[0]


class CodeStore:
    """The calls the code folder view makes, recorded; one context."""

    def __init__(self):
        self.calls = []
        self.contexts = [{"id": "abcdef12-0000", "file_path": "src/main.py", "file_name": "main.py",
                          "language": "python", "content": "x"}]

    def _load_agent_data(self, agent_id, kind):
        self.calls.append(("load", kind))
        return self.contexts if kind == "file_contexts" else [{"session_id": "s1"}]

    def store_file_context(self, **kw):
        self.calls.append(("store", kw))
        return {"context_id": "new"}

    def delete_context(self, **kw):
        self.calls.append(("delete", kw))
        return {"deleted_count": 1}


def code_view_expected(op, segs):
    """What the code folder view asks its store. A cached file's name is
    everything after "files/<language>/" (a deeper path names a deeper file,
    so two such files never share one context), and it names a context only
    as its listed name: an id prefix, "_" and the context's file name."""
    if len(segs) < 3 or segs[0] != "files":
        return []
    name = "/".join(segs[2:])
    if op == "write":
        return [("store", {"agent_id": "a", "file_path": f"virtual/{segs[1]}/{name}", "content": "c",
                           "language": segs[1], "session_id": "", "keywords": [], "content_summary": ""})]
    prefix = name.split("_", 1)[0] if "_" in name else ""
    if not prefix:
        return []
    calls = [("load", "file_contexts")]
    if op == "delete" and "abcdef12-0000".startswith(prefix) and name == prefix + "_main.py":
        calls.append(("delete", {"agent_id": "a", "context_id": "abcdef12-0000"}))
    return calls


def memory_view_expected(segs):
    """What writing through the memory folder view asks its store: a record
    folder, optionally with the new file's name, nothing deeper."""
    root = segs[0] if segs else ""
    if not 2 <= len(segs) <= 3:
        return []
    if root == "context":
        return [("add_memory", (), {"agent_id": "a", "content": "c", "memory_type": segs[1], "metadata": {}})]
    if root == "documents":
        name = segs[2] if len(segs) >= 3 else None
        return [("add_document", (), {"agent_id": "a", "filename": name, "content": "c", "folder": segs[1],
                                      "metadata": {}})]
    return []


def check_paths(rnd):
    path = fuzz_path(rnd)
    segs = split(path)
    for op in ("read", "write", "delete"):
        store = CodeStore()
        view = Sourceshelf(store)
        if op == "read" and segs[:1] in (["sessions"], ["snapshots"], ["stats"]):
            # Reports and the object store: read by other tests; here only
            # the parse is exercised (this store has no folder for snapshots).
            try:
                view.read_file("a", path)
            except AttributeError:
                assert segs[0] == "snapshots" and len(segs) >= 2
        elif op == "write":
            view.write_file("a", path, "c")
        else:
            getattr(view, op + "_file")("a", path)
        if not (op == "read" and segs[:1] in (["sessions"], ["snapshots"], ["stats"])):
            assert store.calls == code_view_expected(op, segs), (op, path)

        mem = RecordingStore(answer=False if op != "write" else "id")
        mview = LocalFolderview(mem)
        if op != "write":
            # Reading and deleting resolve the name against the listed
            # records first; whatever the path, only lookups are made.
            getattr(mview, op + "_file")("a", path)
            assert all(c[0].startswith(("list_", "get_")) and c[1][:1] == ("a",) for c in mem.calls), path
            continue
        mview.write_file("a", path, "c")
        want = memory_view_expected(segs)
        got = mem.calls
        if want and want[0][0] == "add_document" and want[0][2]["filename"] is None:
            # The made-up name holds the local time.
            assert re.fullmatch(r"doc_\d{8}_\d{6}\.md", got[0][2]["filename"]), got
            got = [(got[0][0], got[0][1], {**got[0][2], "filename": None})]
        assert got == want, (op, path)


def test_fuzz_folder_view_paths():
    rounds = run_for(SECONDS, check_paths)
    print(f"{rounds} paths")


# ------------------------------------------------------------ query analysis

LINES = re.compile(r"\blines?\s*:?\s*(\d+)", re.IGNORECASE)
NUMBER = re.compile(r"\b(\d{3,})\b")
CAMEL = re.compile(r"[a-z]+|[A-Z][a-z]*|[A-Z]+(?=[A-Z][a-z]|$)")
PUNCT = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"


def ref_decompose(token):
    clean = token.lstrip("@").strip(PUNCT)
    if not clean:
        return set()
    out = set()
    if "_" in clean:
        out |= {p.lower().strip() for p in clean.split("_") if len(p.lower().strip()) >= 2}
    out |= {m.lower().strip() for m in CAMEL.findall(clean) if len(m.lower().strip()) >= 2}
    return out | {clean.lower()}


def ref_line_numbers(query):
    return [int(d) for d in LINES.findall(query)] + [int(d) for d in NUMBER.findall(query) if int(d) < 50000]


def ref_intent(query, stop):
    q = query.lower()
    if re.search(r"\bline\s*\d+", q):
        return "line"
    if re.search(r"\b(all|every|list|show me|overview)\b", q):
        return "broad"
    if re.search(r"\b(how is|where is|which.*use|interact|call)\b", q):
        return "usage"
    return "concept" if sum(w not in stop for w in q.split()) > 2 else "symbol"


QUESTION_WORDS = ["line", "lines", "Line", "LINES", "inline", ":", "42", "120", "99999", "50000", "007",
                  "\u0661\u0662\u0663", "\U0001d7d9\U0001d7da\U0001d7db", "all", "every", "list", "show me",
                  "show", "me", "overview", "how is", "where is", "which", "use", "uses", "interact", "call",
                  "calls", "getUserByID", "@app.route", "MAX_SIZE", "__init__", "user.get_name", "@@", "...",
                  "the", "what", "does", "is", "a", "\u0130", "\u017f", "\u212a", "\n", "x"]


def fuzz_question(rnd):
    parts = []
    for _ in range(rnd.randrange(12)):
        k = rnd.randrange(10)
        parts.append(rnd.choice(QUESTION_WORDS) if k < 6 else rnd.choice(WHITESPACE + NOT_WHITESPACE)
                     if k < 8 else piece(rnd))
    return "".join(parts)


def check_query_analysis(rnd):
    from norvane_mcp.orlith_coding import chunkseek
    seek = chunkseek.Chunkseek
    q = fuzz_question(rnd)
    assert seek._extract_line_numbers(q) == ref_line_numbers(q), q
    assert seek._detect_query_intent(q) == ref_intent(q, chunkseek._STOP_WORDS), q
    for token in q.split() + [q]:
        assert seek._decompose_compound(token) == ref_decompose(token), token


def test_fuzz_query_analysis_against_python_re():
    pytest.importorskip("norvane_mcp.orlith_coding.chunkseek")
    rounds = run_for(SECONDS, check_query_analysis)
    print(f"{rounds} questions")
