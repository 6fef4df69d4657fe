"""Code folder view over a stand-in code-context store and object store."""
import dataclasses
import datetime
import json
import sys
import threading
import time
import types

import pytest

from norvane_mcp.orlith_coding import sourceshelf
from norvane_mcp.orlith_coding.sourceshelf import CodingFileNode, LANGUAGE_EXTENSIONS, Sourceshelf
from sourceshelf_support import FakeDag, FakeStore, context

ROOT_NODES = [{"name": n, "path": n, "type": "directory"} for n in ("files", "sessions", "snapshots", "stats")]


@pytest.fixture
def store(tmp_path):
    return FakeStore(tmp_path)


@pytest.fixture
def shelf(store):
    return Sourceshelf(store)


@pytest.fixture
def dag(shelf):
    d = FakeDag()
    shelf._dag = d
    return d


@pytest.fixture
def no_object_store(monkeypatch):
    monkeypatch.setitem(sys.modules, "norvane_mcp.orlith.object_store", None)
    monkeypatch.setitem(sys.modules, "orlith.object_store", None)


# ---- node record, table, node factory ---------------------------------------------


def test_node_record_is_a_dataclass_with_three_key_map():
    fields = [(f.name, f.default) for f in dataclasses.fields(CodingFileNode)]
    assert [f[0] for f in fields] == ["name", "path", "type", "size", "last_modified", "content_type", "id",
                                      "language", "line_count", "token_estimate"]
    node = CodingFileNode("a", "/x/", "file", size=5, id="i", language="go")
    assert node.to_dict() == {"name": "a", "path": "x", "type": "file"}
    assert list(node.to_dict()) == ["name", "path", "type"]
    assert (node.size, node.content_type, node.line_count) == (5, "file", 0)
    datetime.datetime.fromisoformat(node.last_modified)
    assert node == CodingFileNode("a", "/x/", "file", 5, node.last_modified, id="i", language="go")
    with pytest.raises(TypeError):
        CodingFileNode("a", "x")


def test_language_table():
    assert len(LANGUAGE_EXTENSIONS) == 22
    assert list(LANGUAGE_EXTENSIONS)[:3] == ["python", "javascript", "typescript"]
    assert list(LANGUAGE_EXTENSIONS)[-1] == "xml"
    assert LANGUAGE_EXTENSIONS["cpp"] == [".cpp", ".cc", ".cxx", ".hpp", ".h"]
    assert ".h" in LANGUAGE_EXTENSIONS["c"]
    assert LANGUAGE_EXTENSIONS["shell"] == [".sh", ".bash", ".zsh", ".ps1", ".bat", ".cmd"]


@pytest.mark.parametrize("is_dir, kind", [(True, "directory"), (1, "directory"), (False, "file"), ([], "file")])
def test_node_factory(shelf, is_dir, kind):
    assert shelf._node("src", is_dir, "files/") == {"name": "src", "path": "files", "type": kind}


def test_node_factory_record_fields(shelf, monkeypatch):
    made = []

    def Recording(**kwargs):
        made.append(CodingFileNode(**kwargs))
        return made[-1]

    monkeypatch.setattr(sourceshelf, "CodingFileNode", Recording)
    shelf._node("a", False, "/p/", size=2.9, date="2020-01-01T00:00:00", content_type="json", id="x")
    shelf._node("b", False, "p", date="")
    shelf._node("c", False, "p", date=None)
    assert (made[0].path, made[0].size, made[0].last_modified, made[0].content_type, made[0].id) == \
        ("p", 2, "2020-01-01T00:00:00", "json", "x")
    for rec in made[1:]:
        stamp = datetime.datetime.fromisoformat(rec.last_modified)
        assert abs((datetime.datetime.now() - stamp).total_seconds()) < 60


@pytest.mark.parametrize("kwargs", [dict(name=None), dict(size="12"), dict(date=5), dict(content_type=None),
                                    dict(line_count=float("nan")), dict(path=b"p")])
def test_node_factory_rejects_values_that_do_not_fit(shelf, kwargs):
    args = dict(name="n", is_dir=False, path="p")
    args.update(kwargs)
    with pytest.raises((TypeError, ValueError)):
        shelf._node(**args)


# ---- listing ---------------------------------------------------------------------------


@pytest.mark.parametrize("path", ["", "/", "///"])
def test_root_listing(shelf, store, path):
    assert shelf.list_dir("a", path) == ROOT_NODES
    assert store.calls == []


def test_language_folders(shelf, store):
    assert shelf.list_dir("a", "files") == [{"name": "(empty)", "path": "files", "type": "directory"}]
    store.lists["file_contexts"] = [context("1", "a.rb", "ruby"), context("2", "b.rb", "ruby"),
                                    context("3", "c.go", "go"), context("4", "x", None),
                                    context("5", "z.zig", "Zig"), context("6", "n", 5), context("7", "m", None)]
    expected = [("Zig (1)", "files/Zig"), ("go (1)", "files/go"), ("other (2)", "files/other"),
                ("ruby (2)", "files/ruby")]
    for path in ("files", "FILES", "/files/", "Files/"):
        assert shelf.list_dir("a", path) == [{"name": n, "path": p, "type": "directory"} for n, p in expected]


def test_language_files(shelf, store):
    store.lists["file_contexts"] = [
        context("0123456789abcdef", "main.go", "go"),
        context("fedcba98", "b.go", "go", size_bytes="12"),          # counted, not listed
        context("11111111", "c.go", "go", id=None),                   # id must be text
        context("22222222", "d.go", "go", line_count=1.5, token_estimate=True),
        context("33333333", "x", "go", file_name=7),
        context("44444444", "e.go", "go", last_accessed_at="", created_at=3),
        context("55555555", "f.go", "go", last_accessed_at=0, created_at=None),
        context("66666666", "g.go", "Go"),
        context("77777777", "h.go", "go", last_accessed_at=["x"]),
    ]
    del store.lists["file_contexts"][0]["id"]
    nodes = shelf.list_dir("a", "files/go")
    assert nodes == [
        {"name": "main.go", "path": "files/go/unknown_main.go", "type": "file"},
        {"name": "d.go", "path": "files/go/22222222_d.go", "type": "file"},
        {"name": "f.go", "path": "files/go/55555555_f.go", "type": "file"},
    ]
    assert shelf.list_dir("a", "files")[1] == {"name": "go (8)", "path": "files/go", "type": "directory"}
    assert shelf.list_dir("a", "files/Go") == [{"name": "g.go", "path": "files/Go/66666666_g.go", "type": "file"}]
    assert shelf.list_dir("a", "files/go/x") == []


def test_listing_errors_reach_the_caller(shelf, store):
    store.lists["file_contexts"] = [context("1", "a.py"), 5]
    with pytest.raises(AttributeError, match="'int' object has no attribute 'get'"):
        shelf.list_dir("a", "files")
    with pytest.raises(AttributeError):
        shelf.list_dir("a", "files/python")


def test_sessions_listing(shelf, store):
    store.lists["coding_sessions"] = [{"session_id": f"s{i:02d}-" + "x" * 20, "started_at": "2024"} for i in range(25)]
    store.lists["coding_sessions"] += [{}, {"started_at": None}]
    nodes = shelf.list_dir("a", "sessions")
    assert len(nodes) == 20
    assert nodes[0] == {"name": "session_s07-xxxxxxxx.json", "path": "sessions/s07-xxxxxxxx.json", "type": "file"}
    assert nodes[-1] == nodes[-2] == {"name": "session_unknown.json", "path": "sessions/unknown.json", "type": "file"}
    store.calls.clear()
    assert shelf.list_dir("a", "sessions/x") == []
    assert store.calls == [("load", "a", "coding_sessions")]
    store.lists["coding_sessions"] = [{"session_id": "s", "started_at": 5}]
    with pytest.raises(TypeError):
        shelf.list_dir("a", "sessions")


def test_snapshot_listing(shelf, dag):
    dag.log_entries = [{"sha": "abcdef0123456789", "message": "Coding context snapshot", "timestamp": "2024"},
                       {}, {"sha": "12", "message": "m" * 50 + "/x"}]
    assert shelf.list_dir("a", "snapshots") == [
        {"name": "abcdef01_Coding context snapshot.json", "path": "snapshots/abcdef01.json", "type": "file"},
        {"name": "unknown_snapshot.json", "path": "snapshots/unknown.json", "type": "file"},
        {"name": "12_" + "m" * 40 + ".json", "path": "snapshots/12.json", "type": "file"},
    ]
    assert dag.calls[:2] == [("set_agent", ("a",), {}), ("log", (), {"limit": 20})]
    assert shelf.list_dir("a", "snapshots/x") == []
    dag.log_entries = [{"sha": "1", "timestamp": 5}]
    assert shelf.list_dir("a", "snapshots") == []
    dag.fail = {"log"}
    assert shelf.list_dir("a", "snapshots") == []


def test_snapshot_listing_without_object_store(shelf, no_object_store):
    placeholder = [{"name": "(no .orlith initialized)", "path": "snapshots", "type": "file"}]
    assert shelf.list_dir("a", "snapshots") == placeholder
    assert shelf.list_dir("a", "snapshots/anything") == placeholder


def test_stats_listing_and_other_paths(shelf, store):
    assert shelf.list_dir("a", "stats") == [
        {"name": "overview.json", "path": "stats/overview.json", "type": "file"},
        {"name": "token_savings.json", "path": "stats/token_savings.json", "type": "file"}]
    assert shelf.list_dir("a", "stats/overview.json") == []
    assert shelf.list_dir("a", "notes") == []
    assert store.calls == []


def test_overridden_steps_are_called(store):
    store.lists["file_contexts"] = [context("0123456789", "a.py")]

    class Custom(Sourceshelf):
        def _node(self, name, is_dir, path, **kwargs):
            return {"name": name.upper(), "path": path, "type": "d" if is_dir else "f", "extra": kwargs.get("size")}

    custom = Custom(store)
    assert custom.list_dir("a", "files/python") == [
        {"name": "A.PY", "path": "files/python/01234567_a.py", "type": "f", "extra": 9}]
    assert custom.list_dir("a")[0] == {"name": "FILES", "path": "files", "type": "d", "extra": None}
    custom._list_stats = lambda agent_id, parts: ["mine", agent_id, parts]
    assert custom.list_dir("a", "STATS/x") == ["mine", "a", ["STATS", "x"]]
    custom._contexts_to_nodes = lambda contexts, base: [base, [c["id"] for c in contexts]]
    assert custom.list_dir("a", "files/python") == ["files/python", ["0123456789"]]


# ---- reading, writing, deleting --------------------------------------------------------


@pytest.mark.parametrize("path", ["files/typescript/abcd1234_main.ts", "/files/typescript/abcd1234_main.ts/",
                                  "FILES/typescript/abcd1234_main.ts", "files/other/abcd1234_main.ts"])
def test_read_cached_file(shelf, store, path):
    store.lists["file_contexts"] = [context("ffff0000", "main.ts", "typescript"),
                                    context("abcd1234-rest", "main.ts", "typescript", content="let x")]
    got = shelf.read_file("a", path)
    assert got["content"] == "let x" and got["type"] == "typescript"
    assert list(got) == ["content", "metadata", "type"]
    assert list(got["metadata"]) == ["file_path", "language", "line_count", "size_bytes", "content_hash",
                                     "token_estimate", "access_count", "created_at", "last_accessed_at", "keywords"]
    assert got["metadata"]["content_hash"] == "habcd1234-rest"


def test_read_file_defaults(shelf, store):
    store.lists["file_contexts"] = [{"id": "abcd1234", "file_name": "x"}, {"id": "bbbb0000", "file_name": "y",
                                                                           "language": "", "keywords": None}]
    got = shelf.read_file("a", "files/q/abcd1234_x")
    assert got == {"content": "", "type": "text", "metadata": {
        "file_path": "", "language": "", "line_count": 0, "size_bytes": 0, "content_hash": "", "token_estimate": 0,
        "access_count": 0, "created_at": "", "last_accessed_at": "", "keywords": []}}
    got = shelf.read_file("a", "files/q/bbbb0000_y")
    assert got["type"] == "" and got["metadata"]["keywords"] is None


@pytest.mark.parametrize("path", ["", "files", "files/typescript", "files/typescript/main.ts",
                                  "files/typescript/_main.ts", "stats", "nowhere/x"])
def test_read_nothing_without_reading_the_store(shelf, store, path):
    assert shelf.read_file("a", path) is None
    assert store.calls == []


def test_read_session(shelf, store):
    store.lists["coding_sessions"] = [{"session_id": "abc123", "started_at": "t", "note": "é"},
                                      {"session_id": "abd", "started_at": "t"}]
    got = shelf.read_file("a", "sessions/abd.json")
    assert got == {"content": json.dumps(store.lists["coding_sessions"][1], indent=2), "metadata": {}, "type": "json"}
    assert json.loads(shelf.read_file("a", "sessions/.json")["content"])["session_id"] == "abc123"
    assert "\\u00e9" in shelf.read_file("a", "sessions/ab")["content"]
    assert shelf.read_file("a", "sessions/zzz") is None


def test_read_snapshot(shelf, dag):
    for path in ("snapshots/1a2b3c4d_fix_parser.json", "snapshots/1a2b3c4d.json"):
        got = shelf.read_file("a", path)
        assert got == {"content": json.dumps({"commit": "1a2b3c4d", "agent": "a"}, indent=2),
                       "metadata": {"commit_sha": "1a2b3c4d"}, "type": "json"}
    dag.fail = {"export_state"}
    assert shelf.read_file("a", "snapshots/1a2b3c4d.json") is None


def test_read_snapshot_without_object_store(shelf, no_object_store):
    assert shelf.read_file("a", "snapshots/1a2b3c4d.json") is None


@pytest.mark.parametrize("name, report", [("overview.json", "stats"), ("my_overview", "stats"),
                                          ("token_savings.json", "savings"), ("overview_token_savings", "stats"),
                                          ("summary.json", None)])
def test_read_reports(shelf, store, name, report):
    got = shelf.read_file("a", "stats/" + name)
    if report is None:
        assert got is None
        return
    value = store.get_stats("a") if report == "stats" else store.get_token_savings_report("a")
    assert got == {"content": json.dumps(value, indent=2), "metadata": {}, "type": "json"}


def test_write_file(shelf, store):
    assert shelf.write_file("a", "files/typescript/util.ts", "x") == "ctx1"
    assert store.stored[-1] == {"agent_id": "a", "file_path": "virtual/typescript/util.ts", "content": "x",
                                "language": "typescript", "session_id": "", "keywords": [], "content_summary": ""}
    assert list(store.stored[-1]) == ["agent_id", "file_path", "content", "language", "session_id", "keywords",
                                      "content_summary"]
    shelf.write_file("a", "Files/TypeScript/util.ts", "x", {})
    assert store.stored[-1]["language"] == "TypeScript"
    shelf.write_file("a", "files/py/u.py", "x", {"file_path": "src/u.py", "keywords": ["k"], "session_id": "s",
                                                 "content_summary": "sum", "other": 1})
    assert store.stored[-1] == {"agent_id": "a", "file_path": "src/u.py", "content": "x", "language": "py",
                                "session_id": "s", "keywords": ["k"], "content_summary": "sum"}
    for path in ("files/typescript", "sessions/a/b", ""):
        assert shelf.write_file("a", path, "x") is None
    assert len(store.stored) == 3


def test_write_deeper_path_stores_the_path_it_names(shelf, store):
    shelf.write_file("a", "files/typescript/pkg/util.ts", "x")
    assert store.stored[-1]["file_path"] == "virtual/typescript/pkg/util.ts"


def test_write_file_store_answers(shelf, store):
    store.store_file_context = lambda **kw: {}
    assert shelf.write_file("a", "files/go/m.go", "x") is None
    store.store_file_context = lambda **kw: {"context_id": 5}
    with pytest.raises(TypeError):
        shelf.write_file("a", "files/go/m.go", "x")
    store.store_file_context = lambda **kw: None
    with pytest.raises(AttributeError):
        shelf.write_file("a", "files/go/m.go", "x")


def test_delete_file(shelf, store):
    store.lists["file_contexts"] = [context("abcd1234-1", "a.py"), context("bbbb0000-2", "b.py")]
    assert shelf.delete_file("a", "/FILES/x/abcd1234_a.py") is True
    assert store.deleted == [{"agent_id": "a", "context_id": "abcd1234-1"}]
    assert shelf.delete_file("a", "files/x/abcd1234_a.py") is False
    for answer in ({"deleted_count": 0}, {}):
        store.delete_answer = answer
        assert shelf.delete_file("a", "files/x/bbbb0000_b.py") is False
    store.calls.clear()
    for path in ("files/x", "files/x/b.py", "files/x/_b.py", "stats/x/y_z"):
        assert shelf.delete_file("a", path) is False
    assert store.calls == []


def test_listed_names_select_exactly_their_own_context(shelf, store):
    # A short or crafted id part never reads or deletes someone else's file.
    store.lists["file_contexts"] = [context("a1b2c3d4-0", "b"), context("abcd1234-1", "secret.py"),
                                    context("abcd1234-2", "secret.py"), context("abcd1234-3", "other.py"),
                                    context("ee_ff000-4", "my_file.py"), context("dddd0000-5", "pkg/m.py")]
    for path in ("files/x/a_secret.py", "files/x/abcd1234_secret.py", "files/x/z_b", "files/x/a_nothing",
                 "files/x/a1b2c3d4-0_", "files/x/a1b2c3d4-0x_b"):
        assert shelf.read_file("a", path) is None
        assert shelf.delete_file("a", path) is False
    assert store.deleted == []
    assert shelf.read_file("a", "files/x/a_b")["metadata"]["file_path"] == "src/b"
    for node in shelf.list_dir("a", "files/python"):
        if node["name"] != "secret.py":
            assert shelf.read_file("a", node["path"])["metadata"]["file_path"] == "src/" + node["name"]
    assert shelf.read_file("a", "files/python/abcd1234-3_other.py")["metadata"]["file_path"] == "src/other.py"
    assert shelf.delete_file("a", "files/python/ee_ff000_my_file.py") is True
    assert shelf.delete_file("a", "files/python/dddd0000_pkg/m.py") is True
    assert [d["context_id"] for d in store.deleted] == ["ee_ff000-4", "dddd0000-5"]


# ---- snapshots and statistics ----------------------------------------------------------


def test_commit_snapshot(shelf, store, dag):
    store.lists["file_contexts"] = [context("1", "a.py"), {"id": "2"}]
    assert shelf.commit_snapshot("a", "msg") == dag.commit_answer
    names = [c[0] for c in dag.calls]
    assert names == ["set_agent", "reset", "add", "add", "commit"]
    first, second = dag.calls[2][2], dag.calls[3][2]
    assert list(first) == ["content", "memory_type", "importance", "tags", "metadata"]
    assert first["content"] == json.dumps({"file_path": "src/a.py", "file_name": "a.py", "content_hash": "h1",
                                           "language": "python", "line_count": 1, "size_bytes": 9,
                                           "token_estimate": 2})
    assert (first["memory_type"], first["importance"], first["tags"]) == ("coding_context", 0.7, ["k"])
    assert first["metadata"] == {"file_path": "src/a.py", "language": "python"}
    assert json.loads(second["content"])["line_count"] == 0 and second["tags"] == []
    assert second["metadata"] == {"file_path": "", "language": ""}
    assert dag.calls[-1][2] == {"message": "msg", "author": "agent:a"}


@pytest.mark.parametrize("answer, failing, expected", [(None, (), None), (5, (), None), ("id", ("add",), None),
                                                       ("id", (), "id")])
def test_commit_snapshot_answers(shelf, store, dag, answer, failing, expected):
    store.lists["file_contexts"] = [context("1", "a.py")]
    dag.commit_answer, dag.fail = answer, set(failing)
    assert shelf.commit_snapshot("a") == expected


def test_commit_snapshot_of_empty_agent_still_commits(shelf, dag):
    shelf.commit_snapshot("a")
    assert [c[0] for c in dag.calls] == ["set_agent", "reset", "commit"]
    assert dag.calls[-1][2]["message"] == "Coding context snapshot"


def test_history_snapshot_and_diff(shelf, dag):
    dag.log_entries = [{"sha": "1"}]
    assert shelf.get_history("a") == [{"sha": "1"}]
    assert shelf.get_history("a", -3.7) == [{"sha": "1"}]
    assert [c[2]["limit"] for c in dag.calls if c[0] == "log"] == [10, -3]
    assert shelf.get_snapshot("a", "1a2b") == {"commit": "1a2b", "agent": "a"}
    assert shelf.get_diff("a", "x", "y") == {"from": "x", "to": "y"}
    dag.log_entries = "not a list"
    assert shelf.get_history("a") == []
    dag.fail = {"set_agent"}
    assert (shelf.get_history("a"), shelf.get_snapshot("a", "x"), shelf.get_diff("a", "x", "y")) == ([], None, None)


def test_snapshot_operations_without_object_store(shelf, store, no_object_store):
    store.lists["file_contexts"] = [context("1", "a.py")]
    store.lists["coding_sessions"] = [{"session_id": "s"}]
    assert shelf.commit_snapshot("a") is None
    assert store.calls == []
    assert (shelf.get_history("a"), shelf.get_snapshot("a", "x"), shelf.get_diff("a", "x", "y")) == ([], None, None)
    stats = shelf.get_stats("a")
    assert stats["snapshots"] == {"total": 0, "orlith_available": False}
    assert (stats["files"]["total"], stats["sessions"]["total"]) == (1, 1)


def test_stats(shelf, store, dag):
    store.lists["file_contexts"] = [context("1", "a", "a", size_bytes=10, token_estimate=1),
                                    context("2", "b", "b", size_bytes=2.5),
                                    context("3", "c", "a", size_bytes=2 ** 70, token_estimate=True),
                                    {"id": "4"}, context("5", "n", None, size_bytes=1)]
    dag.log_entries = [{}] * 3
    stats = shelf.get_stats("a")
    assert list(stats) == ["agent_id", "files", "sessions", "snapshots", "total_size_bytes", "total_token_estimate"]
    assert list(stats["files"]["by_language"]) == ["a", "b", "other"]
    assert stats["files"]["by_language"]["a"] == {"count": 2, "total_bytes": 10 + 2 ** 70, "total_tokens": 2}
    assert stats["files"]["by_language"]["b"] == {"count": 1, "total_bytes": 2.5, "total_tokens": 2}
    assert stats["files"]["by_language"]["other"] == {"count": 2, "total_bytes": 1, "total_tokens": 2}
    assert stats["total_size_bytes"] == 10 + 2.5 + 2 ** 70 + 1
    assert stats["total_token_estimate"] == 6
    assert stats["snapshots"] == {"total": 3, "orlith_available": True}
    assert ("log", (), {"limit": 100}) in dag.calls
    dag.fail = {"log"}
    assert shelf.get_stats("a")["snapshots"] == {"total": 0, "orlith_available": True}
    store.lists["file_contexts"] = [context("1", "a", size_bytes="12")]
    with pytest.raises(TypeError, match="unsupported operand"):
        shelf.get_stats("a")


def test_stats_of_empty_agent(shelf, dag):
    assert shelf.get_stats("a") == {"agent_id": "a", "files": {"total": 0, "by_language": {}},
                                    "sessions": {"total": 0}, "snapshots": {"total": 0, "orlith_available": True},
                                    "total_size_bytes": 0, "total_token_estimate": 0}


# ---- the object store --------------------------------------------------------------------


def test_dag_opens_once_on_the_store_root(shelf, store):
    assert shelf._dag is None
    dag = shelf.dag
    assert type(dag).__name__ == "MemoryDAG"
    assert str(dag.root_path) == str(store.root_path / ".orlith")
    assert shelf.dag is dag and shelf._dag is dag


def test_dag_falls_back_to_the_top_level_package_and_retries(shelf, monkeypatch):
    monkeypatch.setitem(sys.modules, "norvane_mcp.orlith.object_store", None)
    monkeypatch.setitem(sys.modules, "orlith.object_store", None)
    assert shelf.dag is None and shelf.dag is None

    made = []

    class TopDag:
        def __init__(self, root_path):
            made.append(root_path)

    top = types.ModuleType("orlith.object_store")
    top.MemoryDAG = TopDag
    monkeypatch.setitem(sys.modules, "orlith.object_store", top)
    monkeypatch.setitem(sys.modules, "orlith", types.ModuleType("orlith"))
    assert isinstance(shelf.dag, TopDag)
    assert shelf.dag is shelf._dag and len(made) == 1 and made[0].endswith(".orlith")


def test_dag_construction_failing_for_a_module_counts_as_absent(shelf, monkeypatch):
    broken = types.ModuleType("norvane_mcp.orlith.object_store")

    def missing_dependency(root_path):
        raise ModuleNotFoundError("no module named 'dep'")

    broken.MemoryDAG = missing_dependency
    monkeypatch.setitem(sys.modules, "norvane_mcp.orlith.object_store", broken)
    monkeypatch.setitem(sys.modules, "orlith.object_store", None)
    assert shelf.dag is None


def test_dag_needs_a_root_path_while_loadable(tmp_path, monkeypatch):
    class NoRoot:
        def _load_agent_data(self, agent_id, kind):
            return []

    shelf = Sourceshelf(NoRoot())
    with pytest.raises(AttributeError):
        shelf.dag
    with pytest.raises(AttributeError):
        shelf.list_dir("a", "snapshots")
    assert shelf._dag is None
    monkeypatch.setitem(sys.modules, "norvane_mcp.orlith.object_store", None)
    monkeypatch.setitem(sys.modules, "orlith.object_store", None)
    assert shelf.dag is None


def test_agents_never_share_an_object_store_call(shelf):
    # set_agent and the calls after it run as one step per shelf.
    class SlowDag(FakeDag):
        def log(self, limit=10):
            selected = self.agent
            time.sleep(0.002)
            return [{"sha": selected}]

    shelf._dag = SlowDag()
    mixed = []

    def worker(agent):
        for _ in range(15):
            if shelf.get_history(agent) != [{"sha": agent}]:
                mixed.append(agent)

    threads = [threading.Thread(target=worker, args=(f"agent{i}",)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert mixed == []


# ---- typed arguments -----------------------------------------------------------------------


@pytest.mark.parametrize("call", [
    lambda s: s.list_dir(1),
    lambda s: s.list_dir("a", None),
    lambda s: s.read_file("a", b"files"),
    lambda s: s.write_file("a", "files/a/b", None),
    lambda s: s.write_file("a", "files/a/b", "x", []),
    lambda s: s.delete_file(None, "files/a/b"),
    lambda s: s.get_history("a", "3"),
    lambda s: s.get_snapshot("a", None),
    lambda s: s.commit_snapshot("a", None),
    lambda s: s._list_files("a", ("files",)),
])
def test_wrong_arguments_raise_before_any_effect(shelf, store, call):
    with pytest.raises(TypeError):
        call(shelf)
    assert store.calls == [] and store.stored == []


def test_host_code_changing_the_records_mid_walk(store):
    # Values whose truth test or node factory empties the store's list and
    # records while they are walked: the walk keeps what it holds.
    class Clearing:
        def __bool__(self):
            for rec in store.lists["file_contexts"]:
                rec.clear()
            store.lists["file_contexts"].clear()
            return True

    store.lists["file_contexts"] = [context(f"{i:08d}", f"f{i}.py", last_accessed_at=Clearing()) for i in range(3)]
    unknown = {"name": "unknown", "path": "files/python/unknown_unknown", "type": "file"}
    assert Sourceshelf(store).list_dir("a", "files/python") == [unknown, unknown]

    class Mutating(Sourceshelf):
        def _node(self, name, is_dir, path, **kwargs):
            store.lists["file_contexts"].clear()
            return {"name": name, "path": path, "type": "file"}

    store.lists["file_contexts"] = [context(f"{i:08d}", f"f{i}.py") for i in range(3)]
    assert [n["name"] for n in Mutating(store).list_dir("a", "files/python")] == ["f0.py", "f1.py", "f2.py"]
