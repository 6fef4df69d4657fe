"""Shared helpers of the retriever tests: loading the module, a scripted vector
index and a plain-Python reading of the query rules to compare against."""
import importlib
import re
import sys
import types

EMBEDVAULT = "norvane_mcp.orlith.embedvault"
EMBEDDING = "norvane_mcp.orlith.embedding"


def load_blendseek():
    """Import the retriever; when the vector index or the embedding module is
    not importable in this tree, stand-ins are used only while it loads."""
    try:
        importlib.import_module(EMBEDVAULT)
        importlib.import_module(EMBEDDING)
    except ImportError:
        saved = {name: sys.modules.get(name) for name in (EMBEDVAULT, EMBEDDING)}
        vault = types.ModuleType(EMBEDVAULT)

        class LocalEmbedvault:
            pass

        def get_embedvault(root_path="./.orlith_data"):
            raise RuntimeError("no vector index in this tree")

        vault.LocalEmbedvault = LocalEmbedvault
        vault.get_embedvault = get_embedvault
        embedding = types.ModuleType(EMBEDDING)
        embedding.RemoteEmbeddingClient = type("RemoteEmbeddingClient", (), {})
        sys.modules[EMBEDVAULT] = vault
        sys.modules.setdefault(EMBEDDING, embedding)
        try:
            return importlib.import_module("norvane_mcp.orlith.blendseek")
        finally:
            for name, module in saved.items():
                if module is None:
                    sys.modules.pop(name, None)
                else:
                    sys.modules[name] = module
    return importlib.import_module("norvane_mcp.orlith.blendseek")


class ScriptedVault:
    """A vector index whose searches answer from a script: query -> results.
    Every answer is a list of new maps (as the real index's are), cut to top_k
    by the slice rule. Calls are recorded with their named arguments."""

    def __init__(self, script=None, semantic=None, keyword=None):
        self.script = script or {}
        self.semantic = semantic
        self.keyword = keyword
        self.calls = []

    def hybrid_search(self, agent_id, query, memories, top_k=5, semantic_weight=0.6,
                      keyword_weight=0.4, threshold=0.0):
        self.calls.append(dict(agent_id=agent_id, query=query, memories=memories, top_k=top_k,
                               semantic_weight=semantic_weight, keyword_weight=keyword_weight))
        return [dict(r) for r in self.script.get(query, [])][:top_k]

    def semantic_search(self, *args, **kwargs):
        self.calls.append(("semantic", args, kwargs))
        return self.semantic

    def keyword_search(self, *args, **kwargs):
        self.calls.append(("keyword", args, kwargs))
        return self.keyword


STOPWORDS = set("""a an the is are was were be been being have has had do does did will would
could should may might must shall can need to of in for on with at by from as what when where why
how who which that this these those and but or if because until while about against i me my we
our you your he him his she her it its they them their am all each few more most other some such
no nor not only own same so than too very just user agent tell know remember recall find search
get show""".split())

TIME_PATTERNS = [
    (r"\btoday\b", "today", 0),
    (r"\byesterday\b", "yesterday", 1),
    (r"\blast\s+week\b", "last_week", 7),
    (r"\blast\s+month\b", "last_month", 30),
    (r"\bthis\s+week\b", "this_week", 7),
    (r"\bthis\s+month\b", "this_month", 30),
    (r"\brecent(ly)?\b", "recent", 7),
]
SPANS = {name: days for _, name, days in TIME_PATTERNS}
QUESTION_WORDS = ["what", "when", "where", "why", "how", "who", "which"]


def reference_time_type(query):
    for pattern, name, _ in TIME_PATTERNS:
        if re.search(pattern, query, re.IGNORECASE):
            return name
    return None


def reference_complexity(query, keywords, persons, time_filter):
    complexity = 0.0
    complexity += min(len(query.split()) / 20, 0.3)
    complexity += min(len(keywords) / 10, 0.2)
    if persons:
        complexity += min(len(persons) / 5, 0.2)
    if time_filter:
        complexity += 0.1
    lower = query.lower()
    if any(w in lower for w in QUESTION_WORDS):
        complexity += 0.1
    if " and " in lower or "," in query:
        complexity += 0.1
    return min(complexity, 1.0)


def reference_analysis(query):
    """(keywords, persons, time type, complexity) as the query rules read them."""
    lower = query.lower()
    persons = [w for w in query.split()
               if w[0].isupper() and len(w) > 1 and w.lower() not in STOPWORDS]
    time_type = reference_time_type(lower)
    keywords = [w for w in lower.split() if w not in STOPWORDS and len(w) > 2]
    complexity = reference_complexity(query, keywords, persons, time_type)
    return keywords, persons, time_type, complexity
