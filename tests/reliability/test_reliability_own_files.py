"""The store's own files (undo records, the staging journal, packs, the
object store's index and head reference, lock files, embedder records) sit at
names known in advance in a root that others may write to. Whatever is
planted at one of those names (a link to an outside file, a link to a file
that does not exist yet, a named pipe) is never written through, created
through or waited on: the operation either refuses with an OSError that
names the file, or replaces the planted name with a file of its own. Once
the planted thing is gone the store works as before. A huge (sparse) file at
a name whose form is small costs no memory to reject.

Each case runs in a child process with a time limit, so that an operation
that blocks in open() fails its case instead of hanging the run."""
import contextlib
import hashlib
import io
import json
import os
import subprocess
import sys

import pytest

AGENT = "agent-1"
OUTSIDE = b"outside file: must stay as it is\n"


def _key(agent):
    return hashlib.sha256(agent.encode("utf-8")).hexdigest()


def _memory_store(root, vectors=False):
    from norvane_mcp.orlith.recallbook import LocalRecallbook
    from reliability_support import TinyClient

    store = LocalRecallbook(os.path.join(root, "mem"), enable_vectors=vectors)
    if vectors:
        from norvane_mcp.orlith.embedvault import LocalEmbedvault

        client = TinyClient()
        client.model = "tiny-model"
        store._embedvault = LocalEmbedvault(os.path.join(root, "mem"), embedding_client=client)
    return store


def _code_store(root):
    from norvane_mcp.orlith_coding.coding_store import CodingContextStore

    return CodingContextStore(os.path.join(root, "code"))


def _add(root):
    _memory_store(root).add_memory(AGENT, "a secret memory text")


def _commit(root):
    store = _memory_store(root)
    store.add_memory(AGENT, "a secret memory text")
    store.commit_state(AGENT, "a commit")


def _add_vector(root):
    store = _memory_store(root, vectors=True)
    n = len(store._embedvault._load_vectors(AGENT))
    store._embedvault.add_vector(AGENT, f"v{n}", f"a secret memory text {n}")


def _store_code(root):
    _code_store(root).store_file_chunks(AGENT, "a.py", [{"content": "def secret(): pass"}], "python", "s")


CHUNK_ID = "ab" * 32


def _cache_chunk(root):
    store = _code_store(root)
    store.cache_chunk({"hash_id": CHUNK_ID, "content": f"def secret(): pass  # {os.urandom(4).hex()}"})
    assert store.get_cached_chunk(CHUNK_ID)["hash_id"] == CHUNK_ID


OPS = {"add": _add, "commit": _commit, "vector": _add_vector, "code": _store_code, "cache": _cache_chunk}

# name -> (the own file's path under the case's root, the operation that
# opens it)
OWN_FILES = {
    "staging journal": (f"mem/.orlith/staging/{_key(AGENT)}.log", "add"),
    "undo record of memories.json": (f"mem/agents/{AGENT}/.memories.json.undo", "add"),
    "agent lock": (f"mem/.locks/agent-{AGENT}.lock", "add"),
    "staging lock": (f"mem/.orlith/locks/{_key(AGENT)}.lock", "add"),
    "object store lock": ("mem/.orlith/lock", "add"),
    "staging index": (f"mem/.orlith/index/{_key(AGENT)}.json", "commit"),
    "head reference": (f"mem/.orlith/refs/{_key(AGENT)}.json", "commit"),
    "embedder record": (f"mem/agents/{AGENT}/.vectors.json.embedder", "vector"),
    "vector lock": (f"mem/.locks/vectors-{AGENT}.lock", "vector"),
    "undo record of file_contexts.json": (f"code/agents/{AGENT}/.file_contexts.json.undo", "code"),
    "chunk cache log": ("code/chunk_cache/chunks.log", "cache"),
}

PLANTS = ["link to an outside file", "link to a missing file", "named pipe"]


def _what_is(path):
    if os.path.islink(path):
        return "link"
    if not os.path.lexists(path):
        return "missing"
    if os.path.isfile(path):
        return "file"
    return "special"


def _case(root, name, plant):
    """Runs one case; gives what happened, as plain values."""
    rel, op = OWN_FILES[name]
    OPS[op](root)  # every folder of the store is there now
    path = os.path.join(root, rel)
    outside = os.path.join(os.path.dirname(root), "outside")
    if os.path.lexists(path):
        os.remove(path)
    if plant == "named pipe":
        os.mkfifo(path)
    else:
        if plant == "link to an outside file":
            with open(outside, "wb") as f:
                f.write(OUTSIDE)
        os.symlink(outside, path)
    error = None
    with contextlib.redirect_stderr(io.StringIO()) as said:
        try:
            OPS[op](root)
        except OSError as e:
            error = {"text": str(e), "filename": e.filename}
    # The vector index tells its failures in a line each instead.
    lines = [line for line in said.getvalue().splitlines() if path in line]
    if error is None and lines:
        error = {"text": lines[0], "filename": path}
    got = {"error": error, "at name": _what_is(path),
           "outside": open(outside, "rb").read().decode("latin-1") if os.path.lexists(outside) else None}
    os.remove(path)
    OPS[op](root)  # the planted thing gone, the store works again
    return got


def _sparse_case(root, where, head):
    """Peak memory growth of one operation with a 1 GiB sparse file (its
    first bytes `head`) at an own file's name."""
    import resource

    rel, op = where
    OPS[op](root)
    path = os.path.join(root, rel)
    with open(path, "wb") as f:
        f.write(head.encode("latin-1"))
        f.truncate(1 << 30)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    OPS[op](root)
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    return {"grown_kib": grown}


def _in_child(tmp_path, fn, *args):
    root = tmp_path / "root"
    root.mkdir()
    code = ("import sys, json; import test_reliability_own_files as t; "
            "print(json.dumps(getattr(t, sys.argv[1])(sys.argv[2], *json.loads(sys.argv[3]))))")
    proc = subprocess.run([sys.executable, "-c", code, fn, str(root), json.dumps(args)],
                          cwd=os.path.dirname(__file__), capture_output=True, text=True, timeout=30,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("plant", PLANTS)
@pytest.mark.parametrize("name", list(OWN_FILES))
def test_planted_own_file_is_never_followed_or_waited_on(tmp_path, name, plant):
    try:
        got = _in_child(tmp_path, "_case", name, plant)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the operation waited on the {plant} at the {name}")
    # Nothing was written through the link or created at its target.
    assert got["outside"] == (OUTSIDE.decode("latin-1") if plant == "link to an outside file" else None)
    error = got["error"]
    if error is None:
        # Replaced by a file of the store's own.
        assert got["at name"] == "file", got
    else:
        # Refused, saying what and where.
        path = str(tmp_path / "root" / OWN_FILES[name][0])
        assert error["filename"] == path, got
        assert "store's own" in error["text"], got
        assert got["at name"] == ("link" if plant != "named pipe" else "special")


SPARSE = {
    "embedder record": (OWN_FILES["embedder record"], b"tiny-model"),
    "undo record, damaged from the start": (OWN_FILES["undo record of memories.json"], b"\0"),
    "undo record, a record's magic then nothing": (OWN_FILES["undo record of memories.json"], b"ORLUNDO2"),
    "undo record of the first format": (OWN_FILES["undo record of memories.json"], b"ORLUNDO1"),
    "undo record of file_contexts.json": (OWN_FILES["undo record of file_contexts.json"], b"ORLUNDO2"),
}


@pytest.mark.parametrize("name", list(SPARSE))
def test_huge_own_file_is_damaged_without_being_read(tmp_path, name):
    where, head = SPARSE[name]
    got = _in_child(tmp_path, "_sparse_case", where, head.decode("latin-1"))
    assert got["grown_kib"] < 64 * 1024, got


def _pack_case(root, plant):
    """A commit's blobs are read back from its pack; the pack is then
    replaced by `plant` and read again by the same store (which knows where
    each blob sits in it)."""
    from norvane_mcp.orlith.object_store import MemoryDAG

    dag = MemoryDAG(os.path.join(root, "dag"))
    dag.set_agent(AGENT)
    dag.add(content="a secret memory text", memory_type="episodic", importance=0.5, keywords=[],
            persons=[], metadata={})
    sha = dag.commit("first")
    assert [e["content"] for e in dag.export_state(sha)["entries"]] == ["a secret memory text"]
    folder = os.path.join(root, "dag", "packs")
    (name,) = os.listdir(folder)
    path = os.path.join(folder, name)
    outside = os.path.join(os.path.dirname(root), "outside")
    os.rename(path, outside)
    if plant == "named pipe":
        os.mkfifo(path)
    else:
        os.symlink(outside, path)
    with contextlib.redirect_stderr(io.StringIO()):
        try:
            dag.export_state(sha)
            error = None
        except (OSError, ValueError) as e:
            error = str(e)
    os.remove(path)
    os.rename(outside, path)
    return {"error": error, "again": [e["content"] for e in dag.export_state(sha)["entries"]]}


@pytest.mark.parametrize("plant", ["named pipe", "link to the pack moved outside"])
def test_pack_replaced_by_a_planted_name_is_not_read(tmp_path, plant):
    try:
        got = _in_child(tmp_path, "_pack_case", plant)
    except subprocess.TimeoutExpired:
        pytest.fail(f"reading a blob waited on the {plant} at its pack")
    # The blob is not found where only a pack of the store's own may hold it.
    assert got["error"] is not None and "damaged object" in got["error"], got
    assert got["again"] == ["a secret memory text"]
