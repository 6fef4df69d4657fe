"""Hostile input: damaged or malicious record lists and vector files, agent ids
that try to leave the "agents" folder, and host values that cannot be written.
Every case ends in the error the store names (or a clean result), never in a
crash or a hang, and never changes a file it could not handle.

The file cases run in one child process with a time limit, so that a crash
or a runaway loop fails the cases instead of killing the test run."""
import errno
import json
import os
import subprocess
import sys
import unicodedata

import pytest

from norvane_mcp.orlith.embedding import create_vector
from norvane_mcp.orlith.embedvault import LocalEmbedvault
from norvane_mcp.orlith.recallbook import LocalRecallbook

from reliability_support import TinyClient, outcome as _outcome, snapshot

AGENT = "hostile"
RECORD = (b'{"id": "m1", "content": "cats", "created_at": "2024-01-01T00:00:00", '
          b'"memory_type": "episodic"}')
DEEP = 200_000

# name -> (content of memories.json, error that reading it raises, or None;
# or, for a file that parses, the error of each operation)
LIST_CASES = {
    "deep arrays": (b"[" * DEEP + b"]" * DEEP, "RecursionError"),
    "deep maps in a record": (b'[{"metadata": ' + b'{"a": ' * DEEP + b"1" + b"}" * DEEP + b"}]",
                              "RecursionError"),
    "deep but allowed": (b'[{"metadata": ' + b"[" * 500 + b"]" * 500 + b"}]", None),
    "integer of 5000 digits": (b'[{"importance": 1' + b"0" * 5000 + b"}]", "ValueError"),
    "integer of 4000 digits": (b'[{"importance": 1' + b"0" * 4000 + b"}]", None),
    "float beyond range": (b'[{"importance": 1e999, "x": -1e999, "y": 1e-999}]', None),
    "number of 100000 digits": (b'[{"importance": 0.' + b"1" * 100_000 + b"}]", None),
    "invalid UTF-8": (b'[{"content": "caf\xe9"}]', "UnicodeDecodeError"),
    "overlong UTF-8": (b'[{"content": "\xc0\xaf"}]', "UnicodeDecodeError"),
    "encoded surrogate": (b'[{"content": "\xed\xa0\x80"}]', "UnicodeDecodeError"),
    "cut UTF-8 sequence": (b'[{"content": "\xe2\x82', "UnicodeDecodeError"),
    "byte-order mark": (b"\xef\xbb\xbf[]", "JSONDecodeError"),
    "truncated": (b"[\n  " + RECORD[:40], "JSONDecodeError"),
    "truncated after a record": (b"[\n  " + RECORD + b",", "JSONDecodeError"),
    "empty file": (b"", "JSONDecodeError"),
    "NUL bytes": (b"\0" * 64, "JSONDecodeError"),
    "control character in text": (b'[{"content": "a\x01b"}]', "JSONDecodeError"),
    "extra data": (b"[] []", "JSONDecodeError"),
    "lone surrogate escape": (b'[{"content": "\\ud800\\udfff\\udc00", "created_at": "x"}]', None),
    "a map": (b'{"id": "m1"}', "TypeError"),
    "a text": (b'"[]"', "TypeError"),
    "a number": (b"12", "TypeError"),
    # Export hands the lists over as read; adding appends without looking
    # at the other elements; a null list cannot be appended to.
    "null": (b"null", {"list": "TypeError", "get": "TypeError", "export": None,
                       "add": "AttributeError"}),
    "a list of numbers": (b"[1, 2]", {"list": "AttributeError", "get": "AttributeError",
                                      "export": None, "add": None}),
    "created_at of mixed kinds": (b'[{"created_at": null}, {"created_at": "x"}]',
                                  {"list": "TypeError", "get": None, "export": None, "add": None}),
}

# name -> content of vectors.json
VECTOR_CASES = {
    "deep arrays": b'{"a": ' + b"[" * DEEP + b"]" * DEEP + b"}",
    "integer of 5000 digits": b'{"a": [1' + b"0" * 5000 + b"]}",
    "integer beyond float": b'{"a": [1' + b"0" * 400 + b"]}",
    "float beyond range": b'{"a": [1e999, -1e999, 1e-999]}',
    "invalid UTF-8": b'{"\xff": [1.0]}',
    "byte-order mark": b'\xef\xbb\xbf{"a": [1.0]}',
    "truncated": b'{"a": [0.1, 0.2], "b": [0.',
    "empty file": b"",
    "null": b"null",
    "an array": b"[[1.0]]",
    "a text value": b'{"a": "1.0"}',
    "a nested vector": b'{"a": [[1.0]]}',
    "a map value": b'{"a": {"b": 1.0}}',
    "a number value": b'{"a": 1.0}',
    "texts in a vector": b'{"a": [1.0, "x"]}',
    "integers and booleans": b'{"a": [1, true, 2.5]}',
    "NaN and Infinity": b'{"a": [NaN, Infinity, -Infinity]}',
    "duplicate keys": b'{"a": [1.0], "b": [2.0], "a": [3.0]}',
    "bad value under a repeated key": b'{"a": [1.0, 1e+1.5], "b": [2.0], "a": [3.0]}',
    "lone surrogate key": b'{"\\ud800": [1.0]}',
    "empty map": b"{}",
}


def _run_list_case(root, name):
    data = LIST_CASES[name][0]
    store = LocalRecallbook(root, enable_vectors=False)
    agent = f"{AGENT}-{name}"
    path = os.path.join(store.agents_path, agent.replace(" ", "_"), "memories.json")
    store.count_memories(agent)
    with open(path, "wb") as f:
        f.write(data)
    got = {
        "list": _outcome(lambda: store.list_memories(agent)),
        "get": _outcome(lambda: store.get_memory_by_id(agent, "m1")),
        "export": _outcome(lambda: store.export_memories(agent)),
    }
    before = open(path, "rb").read()
    got["add"] = _outcome(lambda: store.add_memory(agent, "new memory"))
    after = open(path, "rb").read()
    got["unchanged"] = before == after
    if got["add"] is None:
        old = json.loads(data.decode("utf-8"))
        new = json.loads(after.decode("utf-8"))
        got["appended"] = json.dumps(new[:-1]) == json.dumps(old) and new[-1]["content"] == "new memory"
    return got


def _run_vector_case(root, name):
    data = VECTOR_CASES[name]
    agent = f"{AGENT}-{name}"
    vault = LocalEmbedvault(root, embedding_client=TinyClient())
    path = os.path.join(root, "agents", agent.replace(" ", "_"), "vectors.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    err = sys.stderr
    import io
    sys.stderr = buf = io.StringIO()
    try:
        loaded = vault._load_vectors(agent)
        got = {"loaded": json.dumps(loaded), "messages": buf.getvalue().splitlines()}
        got["add"] = _outcome(lambda: vault.add_vector(agent, "new", "some text"))
        got["messages_after_add"] = buf.getvalue().splitlines()[len(got["messages"]):]
    finally:
        sys.stderr = err
    folder = os.path.dirname(path)
    got["files"] = {n: open(os.path.join(folder, n), "rb").read().decode("latin-1")
                    for n in os.listdir(folder)}
    return got


def _child_main(root, kind, names):
    run = _run_list_case if kind == "list" else _run_vector_case
    for name in names:
        print(json.dumps({"start": name}), flush=True)
        print(json.dumps({"name": name, "result": run(root, name)}), flush=True)


def _in_child(tmp_path, kind, names):
    code = ("import sys, json; import test_reliability_hostile as t; "
            "t._child_main(sys.argv[1], sys.argv[2], json.loads(sys.argv[3]))")
    proc = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path / kind), kind, json.dumps(names)],
        cwd=os.path.dirname(__file__), capture_output=True, text=True, timeout=120,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    results, started = {}, None
    for line in proc.stdout.splitlines():
        msg = json.loads(line)
        if "start" in msg:
            started = msg["start"]
        else:
            results[msg["name"]] = msg["result"]
    assert proc.returncode == 0, (f"the child died (code {proc.returncode}) in case {started!r}:\n"
                                  + proc.stderr[-3000:])
    return results


@pytest.fixture(scope="module")
def list_results(tmp_path_factory):
    return _in_child(tmp_path_factory.mktemp("lists"), "list", list(LIST_CASES))


@pytest.fixture(scope="module")
def vector_results(tmp_path_factory):
    return _in_child(tmp_path_factory.mktemp("vectors"), "vector", list(VECTOR_CASES))


@pytest.mark.parametrize("name", list(LIST_CASES))
def test_hostile_record_list(list_results, name):
    data, error = LIST_CASES[name]
    got = list_results[name]
    expected = error if isinstance(error, dict) else dict.fromkeys(["list", "get", "export", "add"], error)
    assert {op: got[op] for op in expected} == expected
    if expected["add"] is None:
        assert got["appended"]
    else:
        # An append that fails changes nothing.
        assert got["unchanged"]


def _expected_vectors(data):
    """What the vector index must give for a file: its map when it is an
    object whose values all make vectors, else nothing."""
    try:
        value = json.loads(data.decode("utf-8"))
        if not isinstance(value, dict):
            return None
        for vec in value.values():
            create_vector(vec)
        return value
    except (ValueError, TypeError, OverflowError, RecursionError):
        return None


@pytest.mark.parametrize("name", list(VECTOR_CASES))
def test_hostile_vector_file(vector_results, name):
    data = VECTOR_CASES[name]
    got = vector_results[name]
    expected = _expected_vectors(data)
    assert got["add"] is None
    files = {n: v.encode("latin-1") for n, v in got["files"].items()}
    if expected is not None:
        assert got["loaded"] == json.dumps(expected) and got["messages"] == []
        assert set(json.loads(files["vectors.json"])) == set(expected) | {"new"}
        return
    assert got["loaded"] == "{}"
    assert len(got["messages"]) == 1
    assert got["messages"][0].startswith("[Embedvault] Failed to load vectors: ")
    # The unreadable file is never overwritten: it is kept beside the new one.
    kept = [n for n in files if n.startswith("vectors.json.unreadable")]
    assert len(kept) == 1 and files[kept[0]] == data
    assert json.loads(files["vectors.json"]).keys() == {"new"}


# ---------------------------------------------------------------- agent ids

def _category_samples():
    """One id per Unicode general category, of its first few code points."""
    samples = {}
    for cp in range(0x110000):
        cat = unicodedata.category(chr(cp))
        chars = samples.setdefault(cat, [])
        if len(chars) < 12:
            chars.append(chr(cp))
    return {f"category {cat}": "".join(chars) for cat, chars in sorted(samples.items())}


AGENT_IDS = {
    "dot": ".", "dots": "..", "dots up": "../..", "dots slash": "../../../../etc/passwd",
    "slash": "/", "absolute": "/etc", "backslash": "\\", "backslash up": "..\\..\\x",
    "NUL": "\0", "NUL inside": "a\0/../b", "controls": "\t\n\r\x1b\x7f", "empty": "",
    "tilde": "~", "dollar": "$HOME", "spaces": "   ", "mixed up": "a/./../b/",
    "long ASCII": "a" * 255, "too long ASCII": "a" * 256, "very long": "b" * 5000,
    "long Unicode": "\u00e9" * 200, "long astral": "\U0001d400" * 100,
    "lone surrogate": "\ud800", "bidi override": "\u202e..\u202d", "combining": "e\u0301",
    **_category_samples(),
}


def _reference_folder(agent_id):
    return "".join(c if c.isalnum() or c in "-_" else "_" for c in agent_id)


def test_agent_ids_stay_inside_the_agents_folder(tmp_path, capsys):
    root = tmp_path / "root"
    store = LocalRecallbook(str(root))
    store._embedvault = vault = LocalEmbedvault(str(root), embedding_client=TinyClient())
    agents = root / "agents"
    outcomes = {}
    for name, agent_id in AGENT_IDS.items():
        try:
            mid = store.add_memory(agent_id, f"memory of {name}")
            vault.add_vector(agent_id, "extra", "extra vector")
            assert store.get_memory_by_id(agent_id, mid)["agent_id"] == agent_id
            outcomes[name] = "stored"
        except OSError as e:
            # A folder name beyond the file system's limit is refused.
            assert e.errno == errno.ENAMETOOLONG, (name, e)
            assert len(_reference_folder(agent_id).encode("utf-8", "surrogateescape")) > 255
            outcomes[name] = "refused"
    capsys.readouterr()
    assert outcomes["too long ASCII"] == outcomes["very long"] == "refused"
    assert outcomes["long ASCII"] == outcomes["dots up"] == "stored"

    # Nothing was made outside the store's own folders, and below "agents"
    # only agent folders named by the sanitising rule.
    assert sorted(os.listdir(tmp_path)) == ["root"]
    assert sorted(os.listdir(root)) == [".locks", ".orlith", "agents", "config.json", "index"]
    expected = {_reference_folder(i) for n, i in AGENT_IDS.items() if outcomes[n] == "stored"}
    entries = set(os.listdir(agents))
    folders = {e for e in entries if (agents / e).is_dir()}
    assert folders == expected - {""}
    assert entries - folders <= {"memories.json", "documents.json", "checkpoints.json",
                                 "logs.json", "settings.json", "vectors.json"}
    for f in folders:
        assert not (agents / f).is_symlink()
        assert all((agents / f / n).is_file() for n in os.listdir(agents / f))
    # Deleting an agent removes its own folder only.
    assert store.delete_agent("..") is True
    assert store.delete_agent("") is False
    assert set(os.listdir(agents)) == entries - {"__"}


# ---------------------------------------------------------------- host values

class RaisingStr:
    def __str__(self):
        raise RuntimeError("no text for this object")

    __repr__ = __str__


class RaisingStrKey(RaisingStr):
    def __hash__(self):
        return 1


def _cyclic_map():
    d = {"a": 1}
    d["self"] = d
    return d


def _cyclic_list():
    lst = [1]
    lst.append(lst)
    return lst


HOST_CASES = [
    ("cyclic metadata", lambda s, m: s.add_memory(AGENT, "x", metadata=_cyclic_map()), ValueError),
    ("cyclic keywords", lambda s, m: s.add_memory(AGENT, "x", keywords=_cyclic_list()), TypeError),
    ("cyclic list in metadata", lambda s, m: s.add_memory(AGENT, "x", metadata={"l": _cyclic_list()}),
     ValueError),
    ("value that fails str()", lambda s, m: s.add_memory(AGENT, "x", metadata={"k": RaisingStr()}),
     RuntimeError),
    ("key that fails str()", lambda s, m: s.add_memory(AGENT, "x", metadata={RaisingStrKey(): 1}),
     TypeError),
    ("tuple key", lambda s, m: s.add_memory(AGENT, "x", metadata={(1, 2): 1}), TypeError),
    ("cyclic update", lambda s, m: s.update_memory(AGENT, m, {"x": _cyclic_map()}), ValueError),
    ("update that fails str()", lambda s, m: s.update_memory(AGENT, m, {"x": [RaisingStr()]}),
     RuntimeError),
    ("cyclic activity details", lambda s, m: s.add_document(AGENT, "f", "c", metadata=_cyclic_map()),
     ValueError),
    ("lone surrogate in a document", lambda s, m: s.add_document(AGENT, "f", "\ud800"),
     UnicodeEncodeError),
    ("cyclic import", lambda s, m: s.import_memories(AGENT, {"memories": [_cyclic_map()]}),
     ValueError),
    ("import of a non-map", lambda s, m: s.import_memories(AGENT, {"memories": ["text"]}), TypeError),
    ("agent id that is not text", lambda s, m: s.add_memory(b"agent", "x"), TypeError),
    ("content that is not text", lambda s, m: s.add_memory(AGENT, RaisingStr()), TypeError),
    ("importance that is no number", lambda s, m: s.add_memory(AGENT, "x", importance="1"), TypeError),
]


@pytest.mark.parametrize("name,call,error", HOST_CASES, ids=[c[0] for c in HOST_CASES])
def test_hostile_host_values_change_nothing(tmp_path, capsys, name, call, error):
    store = LocalRecallbook(str(tmp_path))
    store._embedvault = LocalEmbedvault(str(tmp_path), embedding_client=TinyClient())
    mid = store.add_memory(AGENT, "first memory")
    before = snapshot(tmp_path)
    with pytest.raises(error):
        call(store, mid)
    assert snapshot(tmp_path) == before
    capsys.readouterr()


def test_lone_surrogates_are_stored_and_read_back(tmp_path, capsys):
    store = LocalRecallbook(str(tmp_path))
    store._embedvault = LocalEmbedvault(str(tmp_path), embedding_client=TinyClient())
    text = "half \ud800 pair \udfff end"
    mid = store.add_memory("\udc80agent", text, keywords=[text], metadata={text: text})
    entry = store.get_memory_by_id("\udc80agent", mid)
    assert entry["content"] == entry["keywords"][0] == entry["metadata"][text] == text
    assert store.search_memory("\udc80agent", "pair end")[0]["id"] == mid
    with open(tmp_path / "agents" / "_agent" / "memories.json", "rb") as f:
        assert b'"half \\ud800 pair \\udfff end"' in f.read()
    capsys.readouterr()


class HostileClient(TinyClient):
    def __init__(self, result):
        super().__init__()
        self.result = result

    def embed(self, text):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


@pytest.mark.parametrize("result", [
    _cyclic_list(), [RaisingStr()], ["1.0"], None, 42, RuntimeError("embedding service down"),
    [float("nan")] * 4, iter([1.0, RaisingStr()]),
], ids=["cyclic", "bad element", "texts", "None", "number", "raises", "nan", "iterator"])
def test_hostile_embedding_results(tmp_path, capsys, result):
    """Whatever the embedding client hands back, adding a memory still works
    and the vector file stays a valid vector map."""
    store = LocalRecallbook(str(tmp_path))
    vault = LocalEmbedvault(str(tmp_path), embedding_client=TinyClient())
    vault.add_vector(AGENT, "good", "good text")
    store._embedvault = vault
    vault.embedding_client = HostileClient(result)
    mid = store.add_memory(AGENT, "memory with a strange vector")
    assert store.get_memory_by_id(AGENT, mid) is not None
    path = tmp_path / "agents" / AGENT / "vectors.json"
    stored = json.loads(path.read_bytes().decode("utf-8"))
    assert isinstance(stored, dict) and "good" in stored
    assert all(isinstance(v, list) for v in stored.values())
    assert json.loads(path.read_bytes().decode("utf-8")) == json.loads(
        json.dumps(vault._load_vectors(AGENT)))
    capsys.readouterr()
    # The next process reads the file whole.
    fresh = LocalEmbedvault(str(tmp_path), embedding_client=TinyClient())
    assert "good" in fresh._load_vectors(AGENT)
    assert "Failed to load" not in capsys.readouterr().err


def test_values_that_change_while_they_are_written(tmp_path):
    """A host value whose str() empties the list or map being written: the
    list is written as far as it still goes, as json.dumps does, and a map
    that changes size fails as it does there, before the file is touched."""
    store = LocalRecallbook(str(tmp_path), enable_vectors=False)
    keywords, metadata = [], {}

    class Emptying:
        def __str__(self):
            keywords.clear()
            metadata.clear()
            return "gone"

    keywords.extend([Emptying(), [1, 2], "x" * 50, Emptying()])
    mid = store.add_memory(AGENT, "content", metadata={"list": keywords})
    assert store.get_memory_by_id(AGENT, mid)["metadata"] == {"list": ["gone"]}

    before = snapshot(tmp_path)
    metadata.update({"a": Emptying(), "b": [Emptying()], "c": "y"})
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        store.add_memory(AGENT, "content", metadata=metadata)
    assert snapshot(tmp_path) == before
