"""The memory store's files, records, agents, export/import and versions."""
import datetime
import json
import re
import os
import pathlib
import threading
import uuid

import pytest

from norvane_mcp.orlith.recallbook import LocalRecallbook


def dumps(x):
    return json.dumps(x, indent=2, ensure_ascii=True, default=str)


class FakeDag:
    """Records the calls the store makes on its versioned object store."""

    def __init__(self, index=None, commit=None, log=None, checkout=None):
        self.calls = []
        self.index = index if index is not None else []
        self._commit = commit
        self._log = log if log is not None else []
        self._checkout = checkout if checkout is not None else {"ok": True}

    def set_agent(self, agent_id):
        self.calls.append(("set_agent", agent_id))

    def add(self, **kw):
        self.calls.append(("add", kw))

    def commit(self, message):
        self.calls.append(("commit", message))
        if isinstance(self._commit, BaseException):
            raise self._commit
        return self._commit

    def log(self, limit):
        self.calls.append(("log", limit))
        return self._log

    def checkout(self, sha):
        self.calls.append(("checkout", sha))
        return self._checkout


def agent_file(store, agent, kind):
    return store.agents_path / agent / f"{kind}.json"


def read(store, agent, kind):
    return json.loads(agent_file(store, agent, kind).read_text())


# ---- construction and files -------------------------------------------------------


def test_construction_layout_and_config(tmp_path):
    s = LocalRecallbook(str(tmp_path / "a" / "b"), enable_vectors=None)
    assert s.root_path == tmp_path / "a" / "b" and isinstance(s.root_path, pathlib.PurePath)
    assert (s.agents_path, s.index_path, s.config_path) == (
        s.root_path / "agents", s.root_path / "index", s.root_path / "config.json")
    assert s.enable_vectors is False and s._embedvault is None and s._blendseek is None
    assert s.agents_path.is_dir() and s.index_path.is_dir() and list(s.index_path.iterdir()) == []
    cfg = json.loads(s.config_path.read_text())
    assert list(cfg) == ["version", "created_at", "default_agent"]
    assert s.config_path.read_text() == dumps(cfg) and s._config == cfg
    before = s.config_path.read_bytes()
    s2 = LocalRecallbook(str(tmp_path / "a" / "b"))
    assert s2.config_path.read_bytes() == before and s2.enable_vectors is True
    assert type(s2._lock).__name__ == "RLock"


def test_empty_root_is_cwd_and_relative_root_is_absolute(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = LocalRecallbook("", enable_vectors=False)
    assert s.root_path == tmp_path and (tmp_path / "config.json").exists()
    s = LocalRecallbook("x/../y", enable_vectors=False)
    assert str(s.root_path) == str(tmp_path / "x/../y")


# A pathlib.Path is taken as its text (test_api_docs.py); bytes are not.
@pytest.mark.parametrize("bad", [None, 5, b"x"])
def test_root_must_be_text(tmp_path, bad):
    with pytest.raises(TypeError):
        LocalRecallbook(bad)


def test_bad_config_stops_construction(tmp_path):
    (tmp_path / "config.json").write_text("{nope")
    with pytest.raises(json.JSONDecodeError):
        LocalRecallbook(str(tmp_path))
    assert (tmp_path / "config.json").read_text() == "{nope"


def python_folder(agent_id):
    return "".join(c if c.isalnum() or c in "-_" else "_" for c in agent_id)


@pytest.mark.parametrize("agent_id, folder", [
    ("a.b", "a_b"), ("a/b", "a_b"), ("a b", "a_b"), ("a_b", "a_b"), ("José", "José"),
    ("Ωmega", "Ωmega"), ("日本", "日本"), ("٣", "٣"), ("e\u0301", "e_"), (".", "_"), ("..", "__"),
    ("½Ⅻ〇²", "½Ⅻ〇²"), ("a\\b:c", "a_b_c"), ("x\u200by", "x_y"), ("😀", "_"),
])
def test_agent_folder_names(store, agent_id, folder):
    assert folder == python_folder(agent_id)
    assert store._get_agent_path(agent_id) == store.agents_path / folder
    store.count_memories(agent_id)
    assert (store.agents_path / folder / "settings.json").exists()


def test_empty_agent_id_uses_agents_folder(store):
    assert store._get_agent_path("") == store.agents_path
    store.count_logs("")
    assert sorted(p.name for p in store.agents_path.iterdir()) == [
        "checkpoints.json", "documents.json", "logs.json", "memories.json", "settings.json"]


def test_default_files(store):
    store._ensure_agent("a")
    for kind in ("memories", "documents", "checkpoints", "logs"):
        assert agent_file(store, "a", kind).read_text() == "[]"
    settings = json.loads((store.agents_path / "a" / "settings.json").read_text())
    assert list(settings) == ["created_at"]
    agent_file(store, "a", "memories").write_text("garbage")
    store._ensure_agent("a")
    assert agent_file(store, "a", "memories").read_text() == "garbage"


@pytest.mark.parametrize("content, outcome", [
    ("[]", []), ("null", None), ('[1, {"a": NaN}]', "nan"),
    ("{}", TypeError), ('"x"', TypeError), ("{nope", json.JSONDecodeError),
    (b"\xef\xbb\xbf[]", json.JSONDecodeError), (b"[\"\xff\"]", UnicodeDecodeError),
])
def test_load_agent_data(store, content, outcome):
    store._ensure_agent("a")
    f = agent_file(store, "a", "memories")
    f.write_bytes(content if isinstance(content, bytes) else content.encode())
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            store._load_agent_data("a", "memories")
    elif outcome == "nan":
        v = store._load_agent_data("a", "memories")
        assert v[0] == 1 and v[1]["a"] != v[1]["a"]
    else:
        assert store._load_agent_data("a", "memories") == outcome


@pytest.mark.parametrize("data_type", ["../x", "settings", "vectors", "Memories", "memories.json", ""])
def test_data_type_is_refused(store, data_type):
    with pytest.raises(ValueError):
        store._load_agent_data("a", data_type)
    with pytest.raises(ValueError):
        store._save_agent_data("a", data_type, [])
    assert not (store.agents_path / "x.json").exists()


def test_save_writes_python_json_bytes(store):
    data = [{"café": "naïve \u007f \ud800 😀", "d": datetime.date(2024, 1, 2), "s": {1},
             "f": [1.0, 1e-05, 1e16, float("inf"), -0.0, 2 ** 70], "t": (1, 2), 3: None, None: True}]
    store._save_agent_data("a", "documents", data)
    assert agent_file(store, "a", "documents").read_text() == dumps(data)
    back = store._load_agent_data("a", "documents")
    assert back[0]["d"] == "2024-01-02" and back[0]["s"] == "{1}" and back[0]["3"] is None


@pytest.mark.parametrize("bad, exc", [
    ("cycle", ValueError), ({(1, 2): "x"}, TypeError),
])
def test_failed_writes_leave_file_intact(store, bad, exc):
    store.add_memory("a", "keep me")
    f = agent_file(store, "a", "memories")
    before = f.read_bytes()
    if bad == "cycle":
        bad = {}
        bad["self"] = bad
    with pytest.raises(exc):
        store.add_memory("a", "x", metadata=bad)
    with pytest.raises(exc):
        store._save_agent_data("a", "memories", [bad])
    mid = read(store, "a", "memories")[0]["id"]
    with pytest.raises(exc):
        store.update_memory("a", mid, {"m": bad})
    with pytest.raises(exc):
        store._log_activity("a", "t", "a", "r", "i", "x", "y", bad)
    assert f.read_bytes() == before
    assert not [p for p in f.parent.iterdir() if p.name not in {
        "memories.json", "documents.json", "checkpoints.json", "logs.json", "settings.json"}]


# ---- activity records -----------------------------------------------------------------


@pytest.mark.parametrize("existing, expect_first", [(0, None), (999, "0"), (1000, "1"), (1500, "501")])
def test_activity_bound(store, existing, expect_first):
    store._save_agent_data("a", "logs", [{"id": str(i)} for i in range(existing)])
    store._log_activity("a", "t", "act", "res", "rid", "actor", "who", {})
    logs = read(store, "a", "logs")
    assert len(logs) == min(existing + 1, 1000)
    if expect_first is not None:
        assert logs[0]["id"] == expect_first
    rec = logs[-1]
    assert list(rec) == ["id", "agent_id", "log_type", "action", "resource_type", "resource_id",
                         "actor_type", "actor_id", "details", "created_at"]
    assert rec["details"] == {} and uuid.UUID(rec["id"]).version == 4


def test_activity_errors(store):
    with pytest.raises(TypeError):
        store._log_activity("a", "t", "act", "res", None, "actor", "who")
    store._ensure_agent("a")
    agent_file(store, "a", "logs").write_text("null")
    with pytest.raises(AttributeError):
        store._log_activity("a", "t", "act", "res", "x", "actor", "who")
    assert agent_file(store, "a", "logs").read_text() == "null"


# ---- adding memories -----------------------------------------------------------------


def test_add_memory_entry_and_mirror(store):
    store.dag = FakeDag()
    kw = ["k"]
    mid = store.add_memory("a.b", "café", "semantic", None, kw, None, [], "", 1,
                           {"entry_id": "mine", "when": datetime.datetime(2024, 1, 2, 3, 4, 5)})
    assert uuid.UUID(mid).version == 4 and str(uuid.UUID(mid)) == mid
    [entry] = read(store, "a_b", "memories")
    assert list(entry) == ["id", "content", "lossless_restatement", "memory_type", "keywords", "persons",
                           "entities", "topic", "importance", "metadata", "agent_id", "created_at",
                           "updated_at"]
    assert entry["lossless_restatement"] == "café" and entry["importance"] == 1.0
    assert entry["metadata"] == {"entry_id": "mine", "when": "2024-01-02 03:04:05"}
    assert entry["agent_id"] == "a.b" and entry["created_at"] <= entry["updated_at"]
    assert agent_file(store, "a_b", "memories").read_text() == dumps([entry])
    assert "caf\\u00e9" in agent_file(store, "a_b", "memories").read_text()
    assert store.dag.calls[0] == ("set_agent", "a.b")
    name, args = store.dag.calls[1]
    assert name == "add" and list(args) == ["content", "memory_type", "importance", "keywords", "persons",
                                            "metadata"]
    assert args["keywords"] is kw and args["persons"] is None and args["importance"] == 1.0
    assert list(args["metadata"]) == ["entry_id", "when"] and args["metadata"]["entry_id"] == "mine"
    [log] = read(store, "a_b", "logs")
    assert (log["log_type"], log["action"], log["resource_type"], log["resource_id"], log["actor_type"],
            log["actor_id"]) == ("mutation", "create", "memory", mid, "agent", "a.b")


def test_add_memory_defaults_and_edge_values(store):
    store.dag = FakeDag()
    a = store.add_memory("a", "", lossless_restatement="", importance=-3)
    b = store.add_memory(agent_id="a", content="c", lossless_restatement="r", importance=7.5, topic=None)
    e1, e2 = read(store, "a", "memories")
    assert (e1["id"], e2["id"]) == (a, b)
    assert (e1["content"], e1["lossless_restatement"], e1["importance"]) == ("", "", -3.0)
    assert (e2["lossless_restatement"], e2["importance"], e2["topic"], e2["memory_type"]) == ("r", 7.5, "", "episodic")
    assert store.dag.calls[1][1]["content"] == "" and store.dag.calls[3][1]["content"] == "r"
    assert store.dag.calls[1][1]["metadata"] == {"entry_id": a}


@pytest.mark.parametrize("kw", [
    {"agent_id": None}, {"content": 5}, {"memory_type": None}, {"keywords": ()}, {"persons": "x"},
    {"entities": {}}, {"topic": 1}, {"importance": "1"}, {"importance": None}, {"metadata": []},
    {"lossless_restatement": b"x"},
])
def test_add_memory_argument_kinds(store, kw):
    args = {"agent_id": "a", "content": "c", **kw}
    with pytest.raises(TypeError):
        store.add_memory(**args)
    assert not (store.agents_path / "a").exists()


def test_add_memory_dag_failure_takes_the_entry_back(store):
    # A retry after the error must not store the memory twice.
    store.add_memory("a", "kept")
    path = store.agents_path / "a" / "memories.json"
    before = path.read_bytes()

    class Broken(FakeDag):
        def add(self, **kw):
            raise RuntimeError("dag down")
    store.dag = Broken()
    with pytest.raises(RuntimeError):
        store.add_memory("a", "c")
    assert path.read_bytes() == before and len(read(store, "a", "logs")) == 1
    assert sorted(os.listdir(path.parent)) == ["checkpoints.json", "documents.json", "logs.json",
                                               "memories.json", "settings.json"]


def test_concurrent_adds_lose_nothing(store):
    store.dag = FakeDag()

    def work(i):
        for j in range(15):
            store.add_memory("a", f"{i}-{j}")
    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(read(store, "a", "memories")) == 60 and len(read(store, "a", "logs")) == 60


# ---- lookup, listing, counting, update, deletion --------------------------------------------


@pytest.fixture
def filled(store):
    store._save_agent_data("a", "memories", [
        {"id": "abc-1", "memory_type": "episodic", "created_at": "2024-01-02"},
        {"id": "abc-2", "memory_type": "semantic", "created_at": "2024-01-03"},
        {"id": "xyz-3", "created_at": "2024-01-01"},
        {"id": "xyz-4", "memory_type": "episodic"},
        {"id": "xyz-5", "memory_type": "episodic", "created_at": "2024-01-02"},
    ])
    return store


def test_prefix_lookup_against_exact_deletion(filled):
    s = filled
    assert s.get_memory_by_id("a", "abc")["id"] == "abc-1"
    assert s.get_memory_by_id("a", "abc-2")["id"] == "abc-2"
    assert s.get_memory_by_id("a", "")["id"] == "abc-1"
    assert s.get_memory_by_id("a", "ABC") is None
    before = agent_file(s, "a", "memories").read_bytes()
    assert s.delete_memory("a", "abc") is False
    assert agent_file(s, "a", "memories").read_bytes() == before and read(s, "a", "logs") == []
    assert s.delete_memory("a", "abc-2") is True
    assert [m["id"] for m in read(s, "a", "memories")] == ["abc-1", "xyz-3", "xyz-4", "xyz-5"]
    [log] = read(s, "a", "logs")
    assert (log["action"], log["resource_id"], log["actor_type"]) == ("delete", "abc-2", "agent")
    assert s.get_memory_by_id("b", "") is None


def test_lookup_of_non_text_ids(store):
    store._save_agent_data("a", "logs", [{"x": 1}, {"id": 12345}, {"id": None}])
    assert store.get_log_by_id("a", "123") == {"id": 12345}
    assert store.get_log_by_id("a", "") == {"x": 1}
    assert store.delete_log("a", "12345") is False


def test_listing_order_and_filters(filled):
    s = filled
    assert [m["id"] for m in s.list_memories("a")] == ["abc-2", "abc-1", "xyz-5", "xyz-3", "xyz-4"]
    assert [m["id"] for m in s.list_memories("a", "episodic")] == ["abc-1", "xyz-5", "xyz-4"]
    assert s.list_memories("a", "") == s.list_memories("a", None)
    assert s.list_memories("a", "nope") == [] and s.count_memories("a", "nope") == 0
    assert (s.count_memories("a"), s.count_memories("a", "episodic"), s.count_memories("a", "")) == (5, 3, 5)


@pytest.mark.parametrize("limit, offset", [
    (50, 0), (0, 0), (2, 1), (2, -3), (5, -3), (-1, 0), (2, 5), (2, 99), (10 ** 20, -(10 ** 20)),
    (-(10 ** 20), 10 ** 20), (10 ** 20, 10 ** 20), (2.9, 1.7), (True, False), (-2, -1),
])
def test_list_slice_rule(filled, limit, offset):
    full = filled.list_memories("a", limit=100)
    o, li = int(offset), int(limit)
    assert filled.list_memories("a", None, limit, offset) == full[o:o + li]
    assert filled.list_documents("b", None, limit) == []
    logs = [{"id": str(i), "created_at": f"2024-01-{i + 10}"} for i in range(5)]
    filled._save_agent_data("a", "logs", logs)
    assert [x["id"] for x in filled.list_logs("a", limit=limit)] == ["4", "3", "2", "1", "0"][:li]


@pytest.mark.parametrize("bad", [None, "1", [1]])
def test_list_refuses_non_numbers(filled, bad):
    with pytest.raises(TypeError):
        filled.list_memories("a", limit=bad)
    with pytest.raises(TypeError):
        filled.list_checkpoints("a", limit=bad)


def test_listing_mixed_created_at_kinds_raises(store):
    store._save_agent_data("a", "documents", [{"created_at": "x"}, {"created_at": None}])
    with pytest.raises(TypeError):
        store.list_documents("a")
    store._save_agent_data("a", "documents", [{"id": 1, "created_at": 1}, {"id": 2, "created_at": 2.5},
                                              {"id": 3, "created_at": True}])
    assert [d["id"] for d in store.list_documents("a")] == [2, 1, 3]


def test_update_memory(store):
    store.dag = FakeDag()
    mid = store.add_memory("a", "c")
    old = read(store, "a", "memories")[0]
    assert store.update_memory("a", mid[:8], {"x": 1}) is False
    assert store.update_memory("a", mid, {"id": "new", "updated_at": "never", "content": "d", "extra": {1, 2}})
    [e] = read(store, "a", "memories")
    assert e["id"] == mid and e["content"] == "d" and e["extra"] == "{1, 2}"
    assert list(e)[-1] == "extra" and e["updated_at"] not in ("never", old["updated_at"])
    assert store.update_memory("a", mid, {}) is True
    assert [l["action"] for l in read(store, "a", "logs")] == ["create", "update", "update"]
    with pytest.raises(TypeError):
        store.update_memory("a", mid, None)


def test_document_and_checkpoint_deletion_logs(store):
    did = store.add_document("a", "f.md", "body")
    store._save_agent_data("a", "checkpoints", [{"id": "cp"}])
    assert store.delete_document("a", did) is True
    assert store.delete_checkpoint("a", "cp") is True
    logs = read(store, "a", "logs")
    assert [(l["action"], l["resource_type"], l["actor_type"]) for l in logs] == [
        ("create", "document", "user"), ("delete", "document", "user")]
    assert store.delete_log("a", logs[0]["id"]) is True and len(read(store, "a", "logs")) == 1


# ---- documents and checkpoints ------------------------------------------------------------


def test_add_document(store):
    did = store.add_document("a", "f", "aé€", tags=[], metadata={})
    store.add_document("a", "f", "")
    d1, d2 = read(store, "a", "documents")
    assert list(d1) == ["id", "filename", "content", "folder", "content_type", "size_bytes", "description",
                        "tags", "metadata", "agent_id", "created_at", "updated_at"]
    assert (d1["id"], d1["size_bytes"], d1["folder"], d1["content_type"], d1["tags"]) == (did, 6, "knowledge",
                                                                                         "markdown", [])
    assert d2["size_bytes"] == 0 and d1["id"] != d2["id"]
    before = agent_file(store, "a", "documents").read_bytes()
    with pytest.raises(UnicodeEncodeError):
        store.add_document("a", "f", "x\ud800")
    assert agent_file(store, "a", "documents").read_bytes() == before


@pytest.mark.parametrize("index, commit, expect", [
    ([], "sha1", None), (["x"], "sha1", "sha1"), (["x"], ValueError("empty"), None), (["x"], 42, 42),
])
def test_checkpoint_commit_rules(store, index, commit, expect):
    store.dag = FakeDag(index=index, commit=commit)
    store._save_agent_data("a", "memories", [{"memory_type": t} for t in
                                             ["episodic", "episodic", "semantic", "working", "other"]])
    cid = store.create_checkpoint("a", "before", metadata={"k": 1})
    [cp] = read(store, "a", "checkpoints")
    assert list(cp) == ["id", "agent_id", "checkpoint_type", "name", "description", "commit_hash",
                        "memory_counts", "metadata", "created_at"]
    assert cp["id"] == cid and cp["commit_hash"] == expect and cp["checkpoint_type"] == "snapshot"
    assert cp["memory_counts"] == {"episodic": 2, "semantic": 1, "procedural": 0, "working": 1}
    assert ("commit", "Checkpoint: before") in store.dag.calls or not index
    assert read(store, "a", "logs")[-1]["resource_type"] == "checkpoint"


def test_checkpoint_other_commit_errors_store_nothing(store):
    store.dag = FakeDag(index=["x"], commit=RuntimeError("boom"))
    with pytest.raises(RuntimeError):
        store.create_checkpoint("a", "n")
    assert read(store, "a", "checkpoints") == []


# ---- agents, export, import ---------------------------------------------------------------


def test_agents_list_stats_delete(store):
    store.dag = FakeDag(log=[1, 2, 3])
    store.add_memory("a.b", "x", memory_type="semantic")
    store.add_document("a b", "f", "c")
    (store.agents_path / "file.txt").write_text("x")
    assert store.list_agents() == ["a_b"]
    stats = store.get_agent_stats("a.b")
    assert stats == {"agent_id": "a.b", "memories": {"total": 1, "episodic": 0, "semantic": 1, "procedural": 0,
                                                     "working": 0},
                     "documents": 1, "checkpoints": 0, "logs": 2, "dag_history": 3}
    assert ("log", 100) in store.dag.calls
    assert store.delete_agent("a b") is True and store.list_agents() == []
    assert store.delete_agent("a.b") is False
    assert store.count_memories("a.b") == 0


def test_delete_agent_refuses_the_agents_folder_and_links(store, tmp_path):
    store.add_document("keep", "f", "c")
    assert store.delete_agent("") is False
    assert (store.agents_path / "keep" / "documents.json").exists()
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious.txt").write_text("data")
    os.symlink(outside, store.agents_path / "linked")
    assert store.delete_agent("linked") is True
    assert (outside / "precious.txt").read_text() == "data"
    assert not os.path.lexists(store.agents_path / "linked")


def test_list_agents_without_agents_folder(store):
    store.agents_path.rmdir()
    assert store.list_agents() == []
    with pytest.raises(FileNotFoundError):
        store.count_memories("a")


def test_export_import_round_trip(store):
    store.dag = FakeDag()
    ids = [store.add_memory("a", f"m{i}") for i in range(3)]
    store.add_document("a", "f", "c")
    exp = store.export_memories("a")
    assert list(exp) == ["version", "agent_id", "exported_at", "memories", "documents", "checkpoints"]
    assert [m["id"] for m in exp["memories"]] == ids and len(exp["documents"]) == 1
    logs_before = read(store, "a", "logs")
    assert store.import_memories("a", exp) == {"status": "success", "imported": 3}
    mems = read(store, "a", "memories")
    assert len(mems) == 6 and [m["id"] for m in mems[3:]] == [m["id"] for m in exp["memories"]]
    assert not set(ids) & {m["id"] for m in mems[3:]} and all("imported_at" in m for m in mems[3:])
    assert list(mems[3])[-1] == "imported_at" and read(store, "a", "logs") == logs_before
    assert agent_file(store, "a", "memories").read_text() == dumps(mems)
    assert store.import_memories("b", exp, "replace") == {"status": "success", "imported": 3}
    assert store.import_memories("a", {"memories": []}, "Replace")["imported"] == 0
    assert len(read(store, "a", "memories")) == 6
    assert store.import_memories("a", {}, "replace") == {"status": "success", "imported": 0}
    assert read(store, "a", "memories") == [] and read(store, "a", "documents") == []


def test_replace_import_checks_everything_first(store):
    store.dag = FakeDag()
    store.add_memory("a", "keep")
    store.add_document("a", "f", "c")
    files = {k: agent_file(store, "a", k).read_bytes() for k in ("memories", "documents")}
    cyc = {}
    cyc["c"] = cyc
    for bad in ([{"ok": 1}, "text"], [{"ok": 1}, cyc], [{(1,): 2}], 5):
        with pytest.raises((TypeError, ValueError)):
            store.import_memories("a", {"memories": bad}, "replace")
        assert {k: agent_file(store, "a", k).read_bytes() for k in files} == files


def test_append_import_keeps_items_before_a_bad_one(store):
    items = [{"content": "one"}, {"content": "two"}, "bad", {"content": "never"}]
    with pytest.raises(TypeError):
        store.import_memories("a", {"memories": items})
    assert [m["content"] for m in read(store, "a", "memories")] == ["one", "two"]
    assert "id" in items[0] and "id" not in items[3]
    with pytest.raises(TypeError):
        store.import_memories("a", {"memories": None})


@pytest.mark.parametrize("text", [
    '[{"a": 1, "a": 2.5e-07, "big": 123456789012345678901234567890, "s": "\\ud800x\\u00e9"}]',
    '[1.0, -0.0, 1e400, NaN, [], {}]', "  []  ",
])
def test_export_reads_lists_as_json_loads_does(store, text):
    store._ensure_agent("a")
    agent_file(store, "a", "memories").write_text(text)
    got = store.export_memories("a")["memories"]
    assert repr(got) == repr(json.loads(text)) == repr(store._load_agent_data("a", "memories"))


@pytest.mark.parametrize("text, error", [
    ('{"a": 1}', "_load_agent_data() must return list or None, not dict"),
    ('"x"', "_load_agent_data() must return list or None, not str"),
    ("[1,]", None),
])
def test_export_refuses_what_is_not_a_list(store, text, error):
    store._ensure_agent("a")
    agent_file(store, "a", "checkpoints").write_text(text)
    if error is None:
        with pytest.raises(json.JSONDecodeError):
            store.export_memories("a")
    else:
        with pytest.raises(TypeError, match=re.escape(error)):
            store.export_memories("a")


def test_export_null_list(store):
    store._ensure_agent("a")
    agent_file(store, "a", "documents").write_text("null")
    assert store.export_memories("a")["documents"] is None


# ---- versions ---------------------------------------------------------------------------


def test_versions(store):
    store.dag = FakeDag(commit="c1", log=[{"sha": "c1"}], checkout={"restored": 1})
    assert store.commit_state("a", "msg") == "c1"
    assert store.get_history("a", 2.9) == [{"sha": "c1"}]
    assert store.rollback("a", "c1") == {"restored": 1}
    assert store.dag.calls == [("set_agent", "a"), ("commit", "msg"), ("set_agent", "a"), ("log", 2),
                               ("set_agent", "a"), ("checkout", "c1")]
    store.dag = FakeDag(commit=ValueError("nothing"))
    assert store.commit_state("a", "m") is None
    store.dag = FakeDag(commit=5, log={"x": 1}, checkout=[1])
    for call in (lambda: store.commit_state("a", "m"), lambda: store.get_history("a"),
                 lambda: store.rollback("a", "x")):
        with pytest.raises(TypeError):
            call()
    store.dag = FakeDag(commit=KeyError("x"))
    with pytest.raises(KeyError):
        store.commit_state("a", "m")


def test_real_object_store_round_trip(store):
    mid = store.add_memory("a", "the real object store", keywords=["real"])
    assert isinstance(mid, str)
    cid = store.create_checkpoint("a", "cp")
    assert store.get_checkpoint_by_id("a", cid)["id"] == cid
    assert isinstance(store.get_history("a"), list)
    assert store.get_agent_stats("a")["dag_history"] >= 0


# ---- appending gives exactly the full rewrite ----------------------------------------------


def random_value(rng, depth=0):
    kinds = ["int", "big", "float", "text", "bool", "null"] + (["list", "map"] if depth < 3 else [])
    k = rng.choice(kinds)
    if k == "int":
        return rng.randint(-10 ** 6, 10 ** 6)
    if k == "big":
        return rng.choice([2 ** 64, -(2 ** 70), 10 ** 30])
    if k == "float":
        return rng.choice([0.5, 1.0, -0.0, 1e-05, 1e16, 1.5e16, 123456789.125, 0.1 + 0.2, 1e300, 5e-324,
                           float("nan"), float("inf"), -float("inf"), rng.random()])
    if k == "text":
        return "".join(rng.choice(["a", "é", "\u007f", "\x01", "\n", '"', "\\", "/", "😀", "\ud800", "日", " "])
                       for _ in range(rng.randint(0, 6)))
    if k == "bool":
        return rng.random() < 0.5
    if k == "null":
        return None
    if k == "list":
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    return {f"k{i}{rng.choice(['', 'é'])}": random_value(rng, depth + 1) for i in range(rng.randint(0, 4))}


@pytest.mark.parametrize("text", [
    "[]", "[\n]", " []", "[]\n", '[{"a":1}]', '[\n  {\n    "a": 1,\n    "a": 2\n  }\n]',
    '[\n  1E5\n]', '[\n  1e5\n]', '[\n  -0\n]', '[\n  "\u00e9"\n]', '[\n  "\\/"\n]', '[\n  "\\u00E9"\n]',
    '[\n  "\\u0041"\n]', '[\n  "\\u000a"\n]', '[\n  1.10\n]', '[\n  1e400\n]', '[\n  {}\n]',
    '[\n  [],\n  {},\n  [\n    []\n  ]\n]', '[\n    1\n]', '[\n  1,\n  2\n]\n', "[\n  NaN,\n  -Infinity\n]",
    '[\n  {\n    "x": [\n      1\n    ]\n  }\n]', '[\n  "\\ud83d\\ude00",\n  "\\udc00\\ud800"\n]',
])
def test_append_to_any_list_text_equals_full_rewrite(store, text):
    store._ensure_agent("a")
    f = agent_file(store, "a", "logs")
    f.write_text(text)
    store._log_activity("a", "t", "act", "res", "rid", "actor", "who", {"d": 1.5})
    new = json.loads(f.read_text())[-1]
    assert f.read_text() == dumps(json.loads(text) + [new])


def test_append_equals_full_rewrite_on_random_lists(store):
    import random
    rng = random.Random(3)
    store._ensure_agent("a")
    f = agent_file(store, "a", "logs")
    for trial in range(200):
        data = [random_value(rng) for _ in range(rng.randint(0, 6))]
        text = rng.choice([dumps(data), json.dumps(data), json.dumps(data, indent=2, ensure_ascii=False),
                           dumps(data)])
        try:
            f.write_text(text, encoding="utf-8")
        except UnicodeEncodeError:  # a lone surrogate written raw: not UTF-8
            text = dumps(data)
            f.write_text(text, encoding="utf-8")
        before = json.loads(text)
        store._log_activity("a", "t", "act", "res", "rid", "actor", "who",
                            {"v": random_value(rng)} if rng.random() < 0.5 else None)
        after = f.read_text()
        new = json.loads(after)[-1]
        assert after == dumps(before + [new]), text


@pytest.mark.parametrize("existing", [999, 1000, 1001, 1500])
def test_bound_on_text_appends(store, existing):
    store._save_agent_data("a", "logs", [{"id": str(i), "v": [i, {"x": "é"}]} for i in range(existing)])
    f = agent_file(store, "a", "logs")
    before = json.loads(f.read_text())
    store._log_activity("a", "t", "act", "res", "rid", "actor", "who")
    after = f.read_text()
    assert after == dumps((before + [json.loads(after)[-1]])[-1000:])


def test_lone_surrogates_are_stored_as_text(store):
    store.dag = FakeDag()
    mid = store.add_memory("a", "x\ud800y", keywords=["\udc00"])
    assert '"x\\ud800y"' in agent_file(store, "a", "memories").read_text()
    m = store.get_memory_by_id("a", mid)
    assert m["content"] == "x\ud800y" and m["keywords"] == ["\udc00"]
    assert store.search_memory("a", "x\ud800y")[0]["id"] == mid


@pytest.mark.parametrize("op", ["count", "get", "list", "search", "add"])
def test_reading_limits_match_the_interpreter(store, op):
    import sys
    store.dag = FakeDag()
    store._ensure_agent("a")
    f = agent_file(store, "a", "memories")
    big = "1" * 5000
    f.write_text('[\n  {\n    "id": "x",\n    "content": "coffee",\n    "n": ' + big + '\n  }\n]')
    run = {"count": lambda: store.count_memories("a"), "get": lambda: store.get_memory_by_id("a", "x"),
           "list": lambda: store.list_memories("a"), "search": lambda: store.search_memory("a", "coffee"),
           "add": lambda: store.add_memory("a", "more")}[op]
    with pytest.raises(ValueError):
        run()
    sys.set_int_max_str_digits(0)
    try:
        run()
        assert store.get_memory_by_id("a", "x")["n"] == int(big)
    finally:
        sys.set_int_max_str_digits(4300)
    f.write_text("[" * 100000 + "]" * 100000)
    with pytest.raises(RecursionError):
        store.count_memories("a")


def test_repeated_keys_take_the_last_value(store):
    store._ensure_agent("a")
    agent_file(store, "a", "memories").write_text(
        '[{"id": "a", "memory_type": "x", "id": "b", "content": "coffee", "memory_type": "semantic"}]')
    assert store.get_memory_by_id("a", "a") is None
    assert store.get_memory_by_id("a", "b") == {"id": "b", "memory_type": "semantic", "content": "coffee"}
    assert store.count_memories("a", "semantic") == 1 and store.count_memories("a", "x") == 0
    assert [r["id"] for r in store.search_memory("a", "coffee", 5, "semantic")] == ["b"]


@pytest.mark.parametrize("call", [
    lambda s: s.add_memory("a", "c", keywords=[2024]),
    lambda s: s.add_memory("a", "c", persons=["Ann", None]),
    lambda s: s.add_memory("a", "c", entities=[["nested"]]),
    lambda s: s.update_memory("a", "m1", {"keywords": [1]}),
    lambda s: s.update_memory("a", "m1", {"persons": "Ann"}),
    lambda s: s.update_memory("a", "m1", {"entities": None}),
    lambda s: s.import_memories("a", {"memories": [{"content": "x"}, {"keywords": [7]}]}, "replace"),
])
def test_word_lists_that_are_not_texts_are_refused_before_any_effect(store, call):
    store._save_agent_data("a", "memories", [{"id": "m1", "content": "kept", "keywords": ["k"]}])
    before = {p.name: p.read_bytes() for p in (store.agents_path / "a").iterdir()}
    with pytest.raises(TypeError, match="must be a list of str"):
        call(store)
    assert {p.name: p.read_bytes() for p in (store.agents_path / "a").iterdir()} == before
    # Keyword searches keep working over what is stored.
    assert store.search_memory("a", "kept")[0]["id"] == "m1"


@pytest.mark.parametrize("key, value", [
    ("content", None), ("content", 5), ("memory_type", None), ("memory_type", ["semantic"]),
    ("lossless_restatement", 5), ("topic", ["t"]), ("metadata", []), ("metadata", "m"),
    ("importance", "very"), ("importance", None), ("importance", [0.5]), ("importance", b"1"),
])
def test_update_refuses_the_values_add_memory_refuses(store, key, value):
    mid = store.add_memory("a", "kept")
    before = {p.name: p.read_bytes() for p in (store.agents_path / "a").iterdir()}
    with pytest.raises(TypeError) as added:
        if key == "content":
            store.add_memory("a", value)
        else:
            store.add_memory("a", "c", **{key: value})
    with pytest.raises(TypeError) as updated:
        store.update_memory("a", mid, {key: value})
    assert str(updated.value) == str(added.value).replace("add_memory()", "update_memory()").replace(
        f"'{key}'", f"'updates[\"{key}\"]'")
    assert {p.name: p.read_bytes() for p in (store.agents_path / "a").iterdir()} == before


def test_update_takes_the_values_add_memory_takes(store):
    from decimal import Decimal
    mid = store.add_memory("a", "kept")
    assert store.update_memory("a", mid, {"topic": None, "lossless_restatement": None, "metadata": None,
                                          "importance": 2, "memory_type": "semantic", "content": "new"})
    assert store.update_memory("a", mid, {"importance": True}) and read(store, "a", "memories")[0]["importance"] is True
    # Another kind of number is stored as add_memory stores it: a float.
    updates = {"importance": Decimal("0.25")}
    assert store.update_memory("a", mid, updates) and updates == {"importance": Decimal("0.25")}
    assert read(store, "a", "memories")[0]["importance"] == 0.25
    assert store.search_memory("a", "new")[0]["id"] == mid


def test_append_import_stops_at_a_memory_with_bad_word_lists(store):
    data = {"memories": [{"content": "one"}, {"content": "two", "persons": [1]}, {"content": "three"}]}
    with pytest.raises(TypeError, match=r"export_data\["):
        store.import_memories("a", data)
    assert [m["content"] for m in read(store, "a", "memories")] == ["one"]
    assert "id" not in data["memories"][1]


def test_an_object_store_road_keeps_its_agent(tmp_path):
    # A metadata value whose text form runs Python code lets other threads in
    # between the selection of the agent and the staging of its entry.
    import threading
    import time
    from norvane_mcp.orlith.object_store import MemoryDAG

    store = LocalRecallbook(str(tmp_path / "root"), enable_vectors=False)

    class Yielding:
        def __str__(self):
            time.sleep(0.001)
            return "slow"

    added = {"alpha": [], "beta": []}

    def run(agent):
        for i in range(15):
            added[agent].append(store.add_memory(agent, f"{agent} {i}", metadata={"v": Yielding()}))
            store.get_agent_stats(agent)

    threads = [threading.Thread(target=run, args=(a,)) for a in added]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    dag = MemoryDAG(str(tmp_path / "root" / ".orlith"))
    for agent, ids in added.items():
        dag.set_agent(agent)
        assert [e["metadata"]["entry_id"] for e in dag.index] == ids


def test_a_replaced_object_store_method_is_called_and_every_road_agrees(tmp_path):
    # The package's own object store is called directly; one whose class or
    # instance replaces a method is called through Python, step by step.
    from norvane_mcp.orlith.object_store import MemoryDAG

    calls = []

    class Counting(MemoryDAG):
        def add(self, *args, **kwargs):
            calls.append("add")
            return super().add(*args, **kwargs)

    def instance_commit(store):
        plain = store.dag.commit

        def commit(*args, **kwargs):
            calls.append("commit")
            return plain(*args, **kwargs)
        store.dag.commit = commit

    def run(name, setup):
        root = tmp_path / name
        store = LocalRecallbook(str(root), enable_vectors=False)
        setup(store)
        for i, text in enumerate(["one", "two"]):
            store.add_memory("a", text, keywords=["k"], metadata={"n": i})
        first = store.commit_state("a", "first")
        assert store.commit_state("a", "again") is None
        store.add_memory("a", "three", lossless_restatement="three, restated")
        store.create_checkpoint("a", "cp")
        history = store.get_history("a", 5)
        back = store.rollback("a", first[:8])
        stats = store.get_agent_stats("a")
        objects = sorted(p.parent.name for p in (root / ".orlith" / "objects").rglob("*") if p.is_file())
        return ([h["message"] for h in history], [h["parent"] is None for h in history],
                [(e["content"], e["keywords"], e["metadata"]["n"]) for e in back["entries"]],
                stats["dag_history"], len(objects))

    plain = run("plain", lambda store: None)
    assert plain[0] == ["Checkpoint: cp", "first"]
    assert plain[2] == [("one", ["k"], 0), ("two", ["k"], 1)]
    subclass = run("subclass",
                   lambda store: setattr(store, "dag", Counting(str(tmp_path / "subclass" / ".orlith"))))
    assert calls == ["add", "add", "add"]
    calls.clear()
    instance = run("instance", instance_commit)
    assert calls == ["commit", "commit", "commit"]
    assert plain == subclass == instance
