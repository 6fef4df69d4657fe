"""Several threads of one host ingesting files into one agent while others
search it: no search fails or sees a half-built map or record list, and no
vector or file context is lost."""
import hashlib
import os
import threading

from norvane_mcp.orlith_coding.chunkforge import Chunkforge
from norvane_mcp.orlith_coding.chunkvault import Chunkvault
from norvane_mcp.orlith_coding.coding_store import CodingContextStore

from reliability_support import TinyClient, check_vector_file, read_strict, run_threads as _run

try:
    from norvane_mcp.orlith_coding.chunkseek import Chunkseek
except ImportError:  # the question search is not built in this tree yet
    Chunkseek = None

AGENT = "threads"
WRITERS = 6
FILES = 10


def chunks_of(w, f):
    return [{"name": f"handler_{w}_{f}_{k}", "type": "function", "summary": f"Handles request {k}",
             "content": f"def handler_{w}_{f}_{k}(req): return db.query('users{k}') # {w} {f}"}
            for k in range(4)]


def test_ingestion_and_search_from_many_threads(tmp_path, capsys):
    root = str(tmp_path)
    vault = Chunkvault(root, embedding_client=TinyClient())
    store = CodingContextStore(root)
    forge = Chunkforge(store, vault)
    # A second set of objects on the same files, as a second component of
    # the host would have.
    vault2 = Chunkvault(root, embedding_client=TinyClient())
    forge2 = Chunkforge(CodingContextStore(root), vault2)
    seek = Chunkseek(store, vault) if Chunkseek else None
    done = threading.Event()
    searches = [0]

    def writer(w):
        def run():
            for f in range(FILES):
                (forge if w % 2 else forge2).process_file_chunks(AGENT, f"w{w}/f{f}.py", chunks_of(w, f),
                                                                  "python", f"s{w}")
        return run

    def reader():
        while not done.is_set():
            held = dict(vault._load_vectors(AGENT))
            for key, vec in held.items():
                assert len(key) == 64 and isinstance(vec, list) and len(vec) == TinyClient.dimension
            for ctx in store._load_agent_data(AGENT, "file_contexts"):
                assert len(ctx["chunks"]) == 4 and ctx["content"].count("def handler_") == 4
            if seek is not None:
                result = seek.search(AGENT, "which handler queries the users table?", top_k=5)
                assert result["status"] == "search_results" and result["count"] == len(result["results"])
                for item in result["results"]:
                    assert item["chunk"]["name"].startswith("handler_") and item["file_path"].startswith("w")
            searches[0] += 1

    writers = [writer(w) for w in range(WRITERS)]

    def all_writers():
        try:
            _run(writers)
        finally:
            done.set()

    _run([all_writers, reader, reader])
    capsys.readouterr()
    assert searches[0] >= 2

    folder = os.path.join(root, "agents", AGENT)
    hids = {hashlib.sha256(c["content"].encode()).hexdigest()
            for w in range(WRITERS) for f in range(FILES) for c in chunks_of(w, f)}
    vectors = check_vector_file(os.path.join(folder, "vectors.json"), TinyClient.dimension)
    assert hids - set(vectors) == set(), f"{len(hids - set(vectors))} vectors lost"
    paths = {c["file_path"] for c in read_strict(os.path.join(folder, "file_contexts.json"))}
    assert paths == {f"w{w}/f{f}.py" for w in range(WRITERS) for f in range(FILES)}
    # A fresh index reads every vector; a held map takes in what the other
    # object saved at its own next change.
    assert hids <= set(Chunkvault(root, embedding_client=TinyClient())._load_vectors(AGENT))
    for v in (vault, vault2):
        v.add_vector_raw(AGENT, "last", [0.0] * TinyClient.dimension)
        assert hids <= set(v._load_vectors(AGENT))
    print(f"{searches[0]} searches while {WRITERS} threads ingested {WRITERS * FILES} files")
