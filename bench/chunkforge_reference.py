"""Keyword enrichment, question hints and embedding text of code chunks,
written plainly in Python with the `re` module: the baseline of
bench_chunkforge.py and the oracle of the chunkforge tests. Sets keep
first-seen order (the order the extension module gives)."""
import re

CAMEL = re.compile(r"[a-z]+|[A-Z][a-z]*|[A-Z]+(?=[A-Z][a-z]|$)")
CAMEL_PIECE = re.compile(r"[a-z]+|[A-Z][a-z]*")
DECORATOR_NAME = re.compile(r"@(\w+[\.\w]*)")
DECORATOR_WHOLE = re.compile(r"@\w+[\.\w]*(?:\([^)]*\))?")
TABLE = re.compile(r"\.(?:query|insert|update|delete|select|from)\s*\(\s*['\"](\w+)['\"]")
ROUTE = re.compile(r"@\w+\.route\s*\(\s*['\"]([^'\"]+)['\"]")
METHODS = re.compile(r"methods\s*=\s*\[([^\]]+)\]")
QUOTED_WORD = re.compile(r"'(\w+)'")
IMPORT = re.compile(r"(?:from|import)\s+([\w.]+)")
EXCEPTION = re.compile(r"(?:raise|except)\s+(\w+)")
CALL = re.compile(r"(\w+)\.(\w+)\s*\(")
TABLE_CALL = re.compile(r"\.(?:query|insert|update|delete)\s*\(")
TABLE_HINT = re.compile(r"\.(?:query|insert|update|delete)\s*\(\s*['\"](\w+)['\"]")
CAPITALISED = re.compile(r"\b([A-Z][a-z]+(?:[A-Z][a-z]+)*)\b")
ACRONYM = re.compile(r"\b(?:JWT|API|SQL|HTTP|REST|OAuth|TTL|Redis|CORS)\b", re.IGNORECASE)
SECURITY = re.compile(r"\b(bcrypt|jwt|token|hash|encrypt|password)\b", re.IGNORECASE)
CACHING = re.compile(r"\b(cache|ttl|memoize|lru)\b", re.IGNORECASE)
LIMITS = re.compile(r"\b(rate|throttle|limit)\b", re.IGNORECASE)
EMAIL = re.compile(r"\b(email|send_email|smtp)\b", re.IGNORECASE)

STOP = {"self", "cls", "none", "true", "false"}


def fields(chunk):
    """name, type, content, summary ("" when absent)."""
    return tuple(chunk.get(k, "") for k in ("name", "type", "content", "summary"))


def enrich_keywords(chunk):
    kw = dict.fromkeys(chunk.get("keywords", []))
    add = lambda k: kw.setdefault(k)  # noqa: E731
    name, ctype, content, summary = fields(chunk)
    if name:
        add(name)
        for m in CAMEL.findall(name):
            if len(m) >= 2:
                add(m.lower())
        if "_" in name:
            for p in name.split("_"):
                if len(p) >= 2:
                    add(p.lower())
        if "." in name:
            for p in name.split("."):
                add(p.lower())
                for m in CAMEL_PIECE.findall(p):
                    if len(m) >= 2:
                        add(m.lower())
    if content:
        for m in DECORATOR_NAME.findall(content):
            add(m.lower())
        tables = TABLE.findall(content)
        for t in tables:
            add(t.lower())
        for t in tables:
            add(t.lower() + "_table")
        for r in ROUTE.findall(content):
            add(r.lower())
            for p in r.split("/"):
                if p:
                    add(p.lower())
        for block in METHODS.findall(content):
            for m in QUOTED_WORD.findall(block):
                add(m.lower())
        for m in IMPORT.findall(content):
            add(m.split(".")[-1].lower())
        for m in EXCEPTION.findall(content):
            add(m.lower())
        for obj, meth in CALL.findall(content):
            if len(obj) >= 2 and obj.lower() not in ("self", "cls"):
                add(obj.lower())
            if len(meth) >= 2:
                add(meth.lower())
    if summary:
        for m in CAPITALISED.findall(summary):
            add(m.lower())
        for m in ACRONYM.findall(summary):
            add(m.lower())
    if ctype:
        add(ctype.lower())
    chunk["keywords"] = [k for k in kw if len(k) >= 2 and k not in STOP]
    return chunk


def qa_hints(chunk):
    hints = []
    name, ctype, content, summary = fields(chunk)
    if ctype == "class":
        hints += [f"What does the {name} class do?", f"How does {name} work?"]
    elif ctype in ("function", "method"):
        base = name.split(".")[-1]
        hints += [f"What does {base} do?", f"How does {base} work?"]
        if "." in name:
            hints.append(f"How does {name.split('.')[0]} handle {base}?")
    if content:
        if TABLE_CALL.search(content):
            for t in dict.fromkeys(TABLE_HINT.findall(content)):
                hints += [f"Which functions interact with the {t} table?", f"How is the {t} table used?"]
        if SECURITY.search(content):
            hints += ["How is security implemented?", "What security measures are in place?"]
        if CACHING.search(content):
            hints += ["How is caching used?", "How to improve performance?"]
        if LIMITS.search(content):
            hints += ["How are API endpoints protected?", "What prevents too many requests?"]
        if EMAIL.search(content):
            hints.append("How are emails sent?")
    if summary:
        s = summary.lower()
        if "reset" in s and "password" in s:
            hints.append("What happens when a user forgets their password?")
        if "migration" in s:
            hints.append("How are database schema changes managed?")
        if "refresh" in s and "token" in s:
            hints.append("What happens when a token expires?")
    return hints[:5]


def embedding_text(chunk):
    parts = []
    name, ctype, content, summary = fields(chunk)
    keywords = chunk.get("keywords", [])
    if name or ctype:
        parts.append(f"{ctype} {name}".strip())
    if "." in name:
        parent, method = name.rsplit(".", 1)
        parts.append(f"Method {method} of class {parent}")
    if summary:
        parts.append(summary)
    if content:
        parts.append(content[:600])
        found = DECORATOR_WHOLE.findall(content)
        if found:
            parts.append("Decorators: " + ", ".join(found))
        found = METHODS.findall(content)
        if found:
            parts.append("HTTP methods: " + ", ".join(found))
        found = list(dict.fromkeys(TABLE.findall(content)))
        if found:
            parts.append("Database tables: " + ", ".join(found))
        found = list(dict.fromkeys(EXCEPTION.findall(content)))
        if found:
            parts.append("Exceptions: " + ", ".join(found))
    hints = qa_hints(chunk)
    if hints:
        parts.append("Related questions: " + " | ".join(hints))
    if keywords:
        parts.append("Keywords: " + ", ".join(keywords))
    start, end = chunk.get("start_line", 0), chunk.get("end_line", 0)
    if start or end:
        parts.append(f"Lines: {start}-{end}")
    return "\n".join(parts)
