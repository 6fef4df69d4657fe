"""Shared pieces of the chunkforge tests: the Python oracle, stand-in store,
index and client objects, and the module import."""
import pathlib
import sys
import types

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
import chunkforge_reference as ref  # noqa: E402,F401

try:
    import norvane_mcp.orlith_coding.coding_store  # noqa: F401
except ImportError:  # the store module is not built in this tree yet
    _m = types.ModuleType("norvane_mcp.orlith_coding.coding_store")
    _m.CodingContextStore = type("CodingContextStore", (), {})
    sys.modules[_m.__name__] = _m

from norvane_mcp.orlith_coding import chunkforge  # noqa: E402
from norvane_mcp.orlith_coding.chunkforge import Chunkforge  # noqa: E402,F401
from norvane_mcp.orlith_coding.chunkvault import Chunkvault  # noqa: E402,F401


# The 29 whitespace code points of str.isspace(), and near misses that are not.
WHITESPACE = "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + \
    "\u2028\u2029\u202f\u205f\u3000"
NOT_WHITESPACE = "\u200b\ufeff\u180e"


class Store:
    """The code-context store's four operations that ingestion calls, recorded."""

    def __init__(self, cache=None, result=None):
        self.cache = dict(cache or {})
        self.calls = []
        self.result = {"stored": True} if result is None else result

    def get_cached_chunk(self, hash_id):
        self.calls.append(("get_cached_chunk", hash_id))
        return self.cache.get(hash_id)

    def cache_chunk(self, chunk):
        self.calls.append(("cache_chunk", chunk["hash_id"]))
        assert "vector" not in chunk

    def store_file_chunks(self, **kw):
        self.calls.append(("store_file_chunks", kw))
        return self.result

    def handed(self):
        return [c[1] for c in self.calls if c[0] == "store_file_chunks"][-1]


class Client:
    """embed_batch gives [len(text), i, 1.0] per text (or what `answer` says)."""

    def __init__(self, answer=None):
        self.batches = []
        self.answer = answer

    def embed_batch(self, texts):
        self.batches.append(list(texts))
        if self.answer is not None:
            return self.answer(texts)
        return [[float(len(t)), float(i), 1.0] for i, t in enumerate(texts)]


class Index:
    """A duck-typed chunk vector index (the Python road), recorded."""

    def __init__(self, vectors=None, client=None):
        self.vectors = dict(vectors or {})
        self.calls = []
        self.embedding_client = client

    def get_vector(self, agent_id, hash_id):
        self.calls.append(("get_vector", agent_id, hash_id))
        return self.vectors.get(hash_id)

    def add_vector_raw(self, agent_id, hash_id, vector):
        if not isinstance(vector, list):
            raise TypeError(f"add_vector_raw() argument 'vector' must be list, not {type(vector).__name__}")
        self.calls.append(("add_vector_raw", agent_id, hash_id, list(vector)))
        self.vectors[hash_id] = list(vector)

    def _load_vectors(self, agent_id):
        return self.vectors


class PyRoadVault(Chunkvault):
    """Our own index, with add_vector_raw overridden: ingestion calls it per vector."""

    def add_vector_raw(self, agent_id, hash_id, vector):
        self.raw_calls = getattr(self, "raw_calls", 0) + 1
        return super().add_vector_raw(agent_id, hash_id, vector)


def chunk(content="", **kw):
    c = {"content": content} if content else {}
    c.update(kw)
    return c
