"""Memory folder view: folder kinds, permissions, node records and listings."""
import dataclasses
import datetime
import enum
import re

import pytest

from norvane_mcp.orlith import folderview as fv
from norvane_mcp.orlith.folderview import (FOLDER_PERMISSIONS, AccessLevel, FileNode, FolderPermissions,
                                           FolderType, LocalFolderview)
from norvane_mcp.orlith.recallbook import LocalRecallbook

NOW_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$")
NODE_KEYS = ["name", "path", "type", "size", "last_modified", "content_type", "id"]


class ListStore:
    """A host store that hands out fixed record lists and records the calls."""

    def __init__(self, records=None, agents=()):
        self.records = records if records is not None else []
        self.agents = list(agents)
        self.calls = []

    def _list(self, name, agent_id, sub, **kw):
        self.calls.append((name, agent_id, sub, kw))
        return self.records

    def list_memories(self, *a, **kw):
        return self._list("list_memories", *a, **kw)

    def list_documents(self, *a, **kw):
        return self._list("list_documents", *a, **kw)

    def list_checkpoints(self, *a, **kw):
        return self._list("list_checkpoints", *a, **kw)

    def list_logs(self, *a, **kw):
        return self._list("list_logs", *a, **kw)

    def list_agents(self):
        self.calls.append(("list_agents",))
        return self.agents


def listing(records, path):
    store = ListStore(records)
    return LocalFolderview(store).list_dir("a", path)


def folder(name, path):
    return {"name": name, "path": path, "type": "directory", "size": 0, "content_type": "file", "id": None}


def strip_time(nodes):
    out = []
    for n in nodes:
        assert list(n) == NODE_KEYS
        assert NOW_RE.match(n["last_modified"])
        out.append({k: v for k, v in n.items() if k != "last_modified"})
    return out


# ------------------------------------------------------------- vocabulary

def test_enumerations_are_plain_enums_with_their_values():
    assert [(m.name, m.value) for m in FolderType] == [
        ("EPISODIC", "context/episodic"), ("SEMANTIC", "context/semantic"),
        ("PROCEDURAL", "context/procedural"), ("WORKING", "context/working"),
        ("KNOWLEDGE", "documents/knowledge"), ("REFERENCES", "documents/references"),
        ("SNAPSHOTS", "checkpoints/snapshots"), ("SESSIONS", "checkpoints/sessions"),
        ("ACTIVITY", "logs/activity"), ("ERRORS", "logs/errors")]
    assert [(m.name, m.value) for m in AccessLevel] == [
        ("READ", "read"), ("WRITE", "write"), ("APPEND", "append"), ("DELETE", "delete"),
        ("FULL", "full"), ("NONE", "none")]
    for cls in (FolderType, AccessLevel):
        assert issubclass(cls, enum.Enum) and not issubclass(cls, str)
        assert cls.__module__ == "norvane_mcp.orlith.folderview"
    assert FolderType("logs/errors") is FolderType.ERRORS
    assert AccessLevel["FULL"] is AccessLevel.FULL
    assert FolderType.EPISODIC != "context/episodic"


def test_folder_permissions_record():
    assert [f.name for f in dataclasses.fields(FolderPermissions)] == [
        "user_read", "user_write", "user_delete", "agent_read", "agent_write", "agent_delete"]
    assert dataclasses.astuple(FolderPermissions()) == (True, False, False, True, True, False)
    assert FolderPermissions(False, True) == FolderPermissions(user_read=False, user_write=True)
    assert FolderPermissions(agent_delete=True) != FolderPermissions()
    assert repr(FolderPermissions()).startswith("FolderPermissions(user_read=True, user_write=False")


T, F = True, False


@pytest.mark.parametrize("member,flags", [
    ("EPISODIC", (T, F, F, T, T, F)), ("SEMANTIC", (T, T, F, T, T, F)),
    ("PROCEDURAL", (T, T, F, T, T, F)), ("WORKING", (T, F, F, T, T, F)),
    ("KNOWLEDGE", (T, T, T, T, F, F)), ("REFERENCES", (T, T, T, T, F, F)),
    ("SNAPSHOTS", (T, F, F, T, T, F)), ("SESSIONS", (T, F, F, T, T, F)),
    ("ACTIVITY", (T, F, F, T, T, F)), ("ERRORS", (T, F, F, T, T, F)),
])
def test_permission_table_rows(member, flags):
    assert FOLDER_PERMISSIONS[FolderType[member]] == FolderPermissions(*flags)


def test_permission_table_order():
    assert list(FOLDER_PERMISSIONS) == list(FolderType)
    assert all(type(v) is FolderPermissions for v in FOLDER_PERMISSIONS.values())


@pytest.mark.parametrize("kind,actor,action,expected", [
    (FolderType.KNOWLEDGE, "user", "delete", True),
    (FolderType.SEMANTIC, "user", "write", True),
    (FolderType.EPISODIC, "agent", "read", True),
    (FolderType.KNOWLEDGE, "agent", "write", False),
    (FolderType.WORKING, "user", "write", False),
    (FolderType.EPISODIC, "agent", "delete", False),
    (FolderType.KNOWLEDGE, "User", "read", False),
    (FolderType.KNOWLEDGE, "system", "read", False),
    (FolderType.KNOWLEDGE, "user", "Read", False),
    (FolderType.KNOWLEDGE, "user", "append", False),
    (FolderType.KNOWLEDGE, "agent", "full", False),
    ("context/episodic", "user", "read", False),
    (AccessLevel.READ, "user", "read", False),
    (None, "user", "read", False),
    ([], "user", "read", False),
])
def test_check_permission(kind, actor, action, expected):
    assert LocalFolderview(None).check_permission(kind, actor, action) is expected


def test_check_permission_reads_the_table_at_each_call_and_types_its_text_arguments(monkeypatch):
    view = LocalFolderview(None)
    monkeypatch.setitem(FOLDER_PERMISSIONS, FolderType.WORKING, FolderPermissions(user_write=True))
    assert view.check_permission(FolderType.WORKING, "user", "write") is True
    with pytest.raises(TypeError, match=r"check_permission\(\) argument 'actor' must be str, not int"):
        view.check_permission(FolderType.WORKING, 1, "read")
    with pytest.raises(TypeError, match=r"argument 'action' must be str, not NoneType"):
        view.check_permission(FolderType.WORKING, "user", None)


def test_file_node_record_and_map():
    assert [f.name for f in dataclasses.fields(FileNode)] == NODE_KEYS
    before = datetime.datetime.now().isoformat()
    node = FileNode("a", "/context/episodic/", "directory")
    assert before <= node.last_modified and NOW_RE.match(node.last_modified)
    assert (node.size, node.content_type, node.id) == (0, "file", None)
    d = node.to_dict()
    assert list(d) == NODE_KEYS and d["path"] == "context/episodic"
    assert d["last_modified"] == node.last_modified
    kept = FileNode(name="n", path="//", type="file", size=3, last_modified="2024-05-01T10:20:30.123456",
                    content_type="json", id="x")
    assert kept.to_dict() == {"name": "n", "path": "", "type": "file", "size": 3,
                              "last_modified": "2024-05-01T10:20:30.123456", "content_type": "json", "id": "x"}
    assert kept == FileNode("n", "//", "file", 3, "2024-05-01T10:20:30.123456", "json", "x")
    assert kept != FileNode("n", "//", "file", 3, "2024-05-01T10:20:30.123456", "json", "y")
    assert FileNode(1, 2, 3).name == 1  # nothing is validated


def test_create_node():
    view = LocalFolderview(None)
    node = view._create_node("f.json", 1, "/a/b/", 2.9, "", "json", "id1")
    assert strip_time([node]) == [{"name": "f.json", "path": "a/b", "type": "directory", "size": 2,
                                   "content_type": "json", "id": "id1"}]
    node = view._create_node(name="x", is_dir=[], path="x", date="2024-01-01T00:00:00")
    assert node["type"] == "file" and node["last_modified"] == "2024-01-01T00:00:00"
    assert node["content_type"] == "file" and node["size"] == 0 and node["id"] is None


@pytest.mark.parametrize("kwargs,message", [
    ({"name": 1}, r"_create_node\(\) argument 'name' must be str, not int"),
    ({"size": "3"}, r"argument 'size'"),
    ({"date": 5}, r"argument 'date' must be str or None, not int"),
    ({"content_type": None}, r"argument 'content_type' must be str, not NoneType"),
])
def test_create_node_argument_types(kwargs, message):
    args = {"name": "n", "is_dir": False, "path": "p"}
    args.update(kwargs)
    with pytest.raises(TypeError, match=message):
        LocalFolderview(None)._create_node(**args)


# ------------------------------------------------------------- fixed tree

ROOT = [folder(w, w) for w in ("context", "documents", "checkpoints", "logs", "agents")]


@pytest.mark.parametrize("path,expected", [
    ("", ROOT), ("/", ROOT), ("///", ROOT),
    ("CONTEXT", [folder(w, "context/" + w) for w in ("episodic", "semantic", "procedural", "working")]),
    ("/context/", [folder(w, "context/" + w) for w in ("episodic", "semantic", "procedural", "working")]),
    ("documents", [folder(w, "documents/" + w) for w in ("knowledge", "references")]),
    ("Checkpoints", [folder(w, "checkpoints/" + w) for w in ("snapshots", "sessions")]),
    ("logs", [folder(w, "logs/" + w) for w in ("activity", "errors")]),
    ("agents/someone", [folder("context", "agents/someone/context"),
                        {"name": "stats", "path": "agents/someone/stats.json", "type": "file", "size": 0,
                         "content_type": "json", "id": None}]),
    ("agents/someone/context", [folder("context", "agents/someone/context"),
                                {"name": "stats", "path": "agents/someone/stats.json", "type": "file",
                                 "size": 0, "content_type": "json", "id": None}]),
    ("trash", []), ("agents2", []), ("trash/x/y", []),
])
def test_fixed_folders(path, expected):
    store = ListStore()
    assert strip_time(LocalFolderview(store).list_dir("a", path)) == expected
    assert store.calls == []


def test_agents_folder_lists_the_store_agents(tmp_path):
    store = LocalRecallbook(str(tmp_path / "r"), enable_vectors=False)
    view = LocalFolderview(store)
    assert view.list_dir("x", "agents") == []
    store.add_document("bob smith", "n.md", "c")
    assert strip_time(view.list_dir("x", "/AGENTS/")) == [folder("bob_smith", "agents/bob_smith")]
    host = ListStore(agents=("one", "two"))
    assert [n["path"] for n in LocalFolderview(host).list_dir("x", "agents")] == ["agents/one", "agents/two"]


# ------------------------------------------------------------- record files

@pytest.mark.parametrize("path,call,base", [
    ("context/episodic", ("list_memories", "a", "episodic", {"limit": 100}), "context/episodic"),
    ("context/Episodic/x/y", ("list_memories", "a", "Episodic", {"limit": 100}), "context/Episodic"),
    ("context//x", ("list_memories", "a", "", {"limit": 100}), "context/"),
    ("documents/references", ("list_documents", "a", "references", {"limit": 100}), "documents/references"),
    ("checkpoints/snapshot", ("list_checkpoints", "a", "snapshot", {"limit": 50}), "checkpoints/snapshot"),
    ("LOGS/mutation", ("list_logs", "a", "mutation", {"limit": 100}), "logs/mutation"),
])
def test_sub_folders_ask_the_store(path, call, base):
    store = ListStore([{"id": "1a2b3c4d-e", "created_at": "2024-05-01T10:20:30.123456", "filename": "f.md"}])
    nodes = LocalFolderview(store).list_dir("a", path)
    assert store.calls == [call]
    assert len(nodes) == 1 and nodes[0]["path"].startswith(base.strip("/") + "/")


MEM = {"id": "1a2b3c4d-0000-4000-8000-000000000000", "created_at": "2024-05-01T10:20:30.123456",
       "content": "héllo wörld", "lossless_restatement": "restated text"}


def test_memory_file_node():
    [node] = listing([MEM], "context/episodic")
    assert node == {"name": "2024-05-01T10-20-30_1a2b3c4d.json",
                    "path": "context/episodic/2024-05-01T10-20-30_1a2b3c4d.json", "type": "file",
                    "size": 11, "last_modified": "2024-05-01T10:20:30.123456", "content_type": "json",
                    "id": MEM["id"]}


@pytest.mark.parametrize("changes,name,size", [
    ({"content": ""}, "2024-05-01T10-20-30_1a2b3c4d.json", 13),
    ({"content": None}, "2024-05-01T10-20-30_1a2b3c4d.json", 13),
    ({"content": None, "lossless_restatement": None}, "2024-05-01T10-20-30_1a2b3c4d.json", 4),
    ({"content": 12345}, "2024-05-01T10-20-30_1a2b3c4d.json", 5),
    ({"content": "x\U0001F600"}, "2024-05-01T10-20-30_1a2b3c4d.json", 2),
    ({"id": 123456789012}, "2024-05-01T10-20-30_12345678.json", 11),
    ({"created_at": "2024:05"}, "2024-05_1a2b3c4d.json", 11),
])
def test_memory_names_and_sizes(changes, name, size):
    [node] = listing([dict(MEM, **changes)], "context/x")
    assert (node["name"], node["size"]) == (name, size)


def test_memory_without_time_or_id_and_records_left_out():
    no_time = {k: v for k, v in MEM.items() if k not in ("created_at", "content")}
    null_time = dict(MEM, created_at=None)
    no_id = {k: v for k, v in MEM.items() if k != "id"}
    nodes = listing([no_time, {"created_at": 5, "id": "x"}, "not a map", null_time, None, no_id],
                    "context/episodic")
    assert [(n["name"], n["size"]) for n in nodes] == [
        ("unknown_1a2b3c4d.json", 13), ("None_1a2b3c4d.json", 11),
        ("2024-05-01T10-20-30_unknown.json", 11)]
    assert NOW_RE.match(nodes[0]["last_modified"]) and nodes[0]["last_modified"] != MEM["created_at"]
    assert NOW_RE.match(nodes[1]["last_modified"])
    assert nodes[2]["id"] == "unknown"


def test_document_file_nodes():
    base = {"id": "abcdef12-3456", "created_at": "2024-05-01T10:20:30", "size_bytes": 40,
            "content_type": "text"}
    docs = [dict(base, filename="notes.md"),
            base,
            dict(base, filename=None),
            dict(base, filename="f.md", size_bytes=7.9, content_type="markdown"),
            dict(base, filename="bad.md", size_bytes="12"),
            dict(base, filename="bad2.md", content_type=None),
            {"filename": "bare.md"}]
    nodes = listing(docs, "documents/knowledge")
    assert [(n["name"], n["path"], n["size"], n["content_type"]) for n in nodes] == [
        ("notes.md", "documents/knowledge/notes.md", 40, "text"),
        ("Doc_abcdef12.md", "documents/knowledge/Doc_abcdef12.md", 40, "text"),
        ("f.md", "documents/knowledge/f.md", 7, "markdown"),
        ("bare.md", "documents/knowledge/bare.md", 0, "markdown")]
    assert nodes[0]["last_modified"] == "2024-05-01T10:20:30" and nodes[0]["id"] == "abcdef12-3456"


def test_checkpoint_and_log_file_nodes():
    cps = [{"id": "c1c1c1c1-x", "created_at": "2024-05-01T10:20:30.5", "metadata": {}},
           {"id": "c2c2c2c2-x", "created_at": "2024-05-02T00:00:00", "metadata": {"a": 1}},
           {"id": "c3c3c3c3-x", "created_at": "2024-05-03T00:00:00", "metadata": {"k": "it's é"}},
           {"id": "c4c4c4c4-x", "created_at": "2024-05-04T00:00:00"}]
    nodes = listing(cps, "checkpoints/sessions")
    assert [(n["name"], n["size"], n["content_type"]) for n in nodes] == [
        ("Checkpoint_2024-05-01T10-20-30_c1c1c1c1.json", 2, "json"),
        ("Checkpoint_2024-05-02T00-00-00_c2c2c2c2.json", 8, "json"),
        ("Checkpoint_2024-05-03T00-00-00_c3c3c3c3.json", len(repr({"k": "it's é"})), "json"),
        ("Checkpoint_2024-05-04T00-00-00_c4c4c4c4.json", 2, "json")]
    logs = [{"id": "1111111122", "created_at": "2024-05-01T10:20:30", "details": {"n": [1, True, None]}},
            {"id": "22222222"}]
    nodes = listing(logs, "logs/activity")
    assert [(n["name"], n["path"], n["size"], n["content_type"]) for n in nodes] == [
        ("Log_2024-05-01T10-20-30_11111111.txt", "logs/activity/Log_2024-05-01T10-20-30_11111111.txt",
         len("{'n': [1, True, None]}"), "text"),
        ("Log_unknown_22222222.txt", "logs/activity/Log_unknown_22222222.txt", 2, "text")]


def test_store_result_that_is_not_a_list_raises():
    with pytest.raises(TypeError, match=r"_memories_to_nodes\(\) argument 'memories' must be list, not tuple"):
        listing((MEM,), "context/episodic")


def test_store_errors_reach_the_caller(tmp_path):
    store = LocalRecallbook(str(tmp_path / "r"), enable_vectors=False)
    store.add_memory("a", "x")
    (store.agents_path / "a" / "memories.json").write_text("{broken")
    with pytest.raises(ValueError):
        LocalFolderview(store).list_dir("a", "context/episodic")


def test_host_overrides_are_called_and_give_the_same_nodes():
    records = [MEM, dict(MEM, id="99999999-z", created_at=3)]
    made = []

    class Counting(LocalFolderview):
        def _create_node(self, *args):
            made.append(args)
            return super()._create_node(*args)

    class Converting(LocalFolderview):
        def _memories_to_nodes(self, memories, base_path):
            return [{"custom": base_path, "n": len(memories)}]

    assert Counting(ListStore(records)).list_dir("a", "context/working") == listing(records, "context/working")
    assert made[0] == ("2024-05-01T10-20-30_1a2b3c4d.json", False,
                       "context/working/2024-05-01T10-20-30_1a2b3c4d.json", 11, MEM["created_at"], "json", MEM["id"])
    assert len(made) == 2  # the second record is offered too, and left out when it fails
    assert strip_time(Counting(ListStore()).list_dir("a", "logs")) == [
        folder(w, "logs/" + w) for w in ("activity", "errors")]
    assert Converting(ListStore(records)).list_dir("a", "context/w") == [{"custom": "context/w", "n": 2}]
    view = LocalFolderview(ListStore(records))
    view._create_node = lambda *a: {"instance": a[0]}
    assert view._memories_to_nodes([MEM], "b") == [{"instance": "2024-05-01T10-20-30_1a2b3c4d.json"}]


def test_hostile_records_are_left_out_without_harm():
    class Failing:
        def __repr__(self):
            raise RuntimeError("no repr")

    records = []

    class Clearing:
        def __str__(self):
            records.clear()
            return "cleared"

    records.extend([{"id": "aaaaaaaa-1", "metadata": Failing()}, {"id": "bbbbbbbb-2"}])
    assert [n["name"] for n in listing(records, "checkpoints/x")] == ["Checkpoint_unknown_bbbbbbbb.json"]
    records[:] = [{"id": Clearing()}, {"id": "never-reached"}]
    assert [n["id"] for n in listing(records, "context/\ud800")] == ["cleared"]
