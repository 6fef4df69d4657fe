"""Code folder view end to end over the package's own code-context store and
object store, on both the store's C++ road and the Python road."""
import json

import pytest

from norvane_mcp.orlith_coding.coding_store import CodingContextStore
from norvane_mcp.orlith_coding.sourceshelf import Sourceshelf


class PythonRoadStore(CodingContextStore):
    """The same store with `_load_agent_data` overridden: asked through Python."""

    def _load_agent_data(self, agent_id, kind):
        return super()._load_agent_data(agent_id, kind)


def fill(store):
    store.store_file_chunks(agent_id="dev", file_path="src/app/main.py", chunks=[
        {"name": "main", "type": "function", "content": "def main():\n    return 1", "summary": "entry",
         "keywords": ["main"], "start_line": 1, "end_line": 2}], language="python", session_id="s1")
    store.store_file_context(agent_id="dev", file_path="web/ui.ts", content="let a = 1;\nlet b = 2;\n",
                             language="typescript", session_id="s1", keywords=["ui"], content_summary="ui")
    store.store_file_context(agent_id="dev", file_path="web/ütil.ts", content="export {}\n",
                             language="typescript", session_id="", keywords=[], content_summary="")
    store.store_file_context(agent_id="other", file_path="x.go", content="package x\n", language="go",
                             session_id="", keywords=[], content_summary="")
    store.add_coding_session("dev", "session-0001-abcdef-long")


@pytest.fixture(params=["native", "python"])
def world(request, tmp_path):
    cls = CodingContextStore if request.param == "native" else PythonRoadStore
    store = cls(str(tmp_path / "store"))
    fill(store)
    return store, Sourceshelf(store)


def test_browse_read_and_stats(world):
    store, shelf = world
    assert shelf.list_dir("dev", "files") == [
        {"name": "python (1)", "path": "files/python", "type": "directory"},
        {"name": "typescript (2)", "path": "files/typescript", "type": "directory"}]
    ts = shelf.list_dir("dev", "files/typescript")
    assert [n["name"] for n in ts] == ["ui.ts", "ütil.ts"]
    contexts = store._load_agent_data("dev", "file_contexts")
    by_name = {c["file_name"]: c for c in contexts}
    assert ts[0]["path"] == "files/typescript/" + by_name["ui.ts"]["id"][:8] + "_ui.ts"
    got = shelf.read_file("dev", ts[1]["path"])
    assert got["content"] == "export {}\n" and got["type"] == "typescript"
    assert got["metadata"]["file_path"] == "web/ütil.ts"
    assert got["metadata"]["content_hash"] == by_name["ütil.ts"]["content_hash"]
    session = shelf.list_dir("dev", "sessions")[-1]
    assert session["name"] == "session_session-0001.json"
    assert json.loads(shelf.read_file("dev", session["path"])["content"])["session_id"] == "session-0001-abcdef-long"

    stats = shelf.get_stats("dev")
    assert stats["files"] == {"total": 3, "by_language": {
        "python": {"count": 1, "total_bytes": by_name["main.py"]["size_bytes"],
                   "total_tokens": by_name["main.py"]["token_estimate"]},
        "typescript": {"count": 2,
                       "total_bytes": by_name["ui.ts"]["size_bytes"] + by_name["ütil.ts"]["size_bytes"],
                       "total_tokens": by_name["ui.ts"]["token_estimate"] + by_name["ütil.ts"]["token_estimate"]}}}
    assert stats["sessions"] == {"total": len(store._load_agent_data("dev", "coding_sessions"))}
    assert stats["total_size_bytes"] == sum(c["size_bytes"] for c in contexts)
    overview = shelf.read_file("dev", "stats/overview.json")
    assert json.loads(overview["content"]) == json.loads(json.dumps(store.get_stats("dev"), default=str))


def test_write_delete_and_snapshots(world):
    store, shelf = world
    cid = shelf.write_file("dev", "files/go/cmd/tool.go", "package main\n", {"keywords": ["cli"]})
    record = next(c for c in store._load_agent_data("dev", "file_contexts") if c["id"] == cid)
    assert record["file_path"] == "virtual/go/cmd/tool.go" and record["language"] == "go"

    first = shelf.commit_snapshot("dev", "first")
    [node] = shelf.list_dir("dev", "files/go")
    assert shelf.delete_file("dev", node["path"]) is True
    assert shelf.list_dir("dev", "files/go") == []
    assert shelf.delete_file("dev", node["path"]) is False
    second = shelf.commit_snapshot("dev", "second")
    assert isinstance(first, str) and isinstance(second, str) and first != second

    history = shelf.get_history("dev")
    assert [h["message"] for h in history] == ["second", "first"]
    assert [n["name"] for n in shelf.list_dir("dev", "snapshots")] == [second[:8] + "_second.json",
                                                                       first[:8] + "_first.json"]
    state = shelf.get_snapshot("dev", first[:8])
    assert len(state["entries"]) == 4
    entry = next(e for e in state["entries"] if json.loads(e["content"])["file_path"] == "virtual/go/cmd/tool.go")
    assert entry["tags"] == ["cli"] and entry["metadata"] == {"file_path": "virtual/go/cmd/tool.go", "language": "go"}
    read = shelf.read_file("dev", f"snapshots/{first[:8]}.json")
    assert json.loads(read["content"]) == state and read["metadata"] == {"commit_sha": first[:8]}
    diff = shelf.get_diff("dev", first, second)
    assert isinstance(diff, dict) and diff
    assert shelf.get_stats("dev")["snapshots"] == {"total": 2, "orlith_available": True}
    # Another agent on the same shelf sees only its own history.
    assert shelf.get_history("other") == []
    assert str(shelf.dag.root_path) == str(store.root_path / ".orlith")


def test_roads_agree(tmp_path):
    native = CodingContextStore(str(tmp_path / "a"))
    python = PythonRoadStore(str(tmp_path / "a"))
    fill(native)
    a, b = Sourceshelf(native), Sourceshelf(python)
    for path in ("files", "files/python", "files/typescript", "files/other"):
        assert a.list_dir("dev", path) == b.list_dir("dev", path)
    for node in a.list_dir("dev", "files/typescript"):
        assert a.read_file("dev", node["path"]) == b.read_file("dev", node["path"])
    sa, sb = a.get_stats("dev"), b.get_stats("dev")
    assert sa == sb and json.dumps(sa) == json.dumps(sb)

    class Detailed(Sourceshelf):
        def _node(self, name, is_dir, path, **kwargs):
            return {"name": name, "path": path, "type": "file", **kwargs}

    for path in ("files/typescript", "files/python"):
        nodes = Detailed(native).list_dir("dev", path)
        assert nodes == Detailed(python).list_dir("dev", path)
        assert all(n["id"][:8] in n["path"] and isinstance(n["size"], int) for n in nodes)


def test_damaged_list_reaches_the_caller(tmp_path):
    store = CodingContextStore(str(tmp_path / "s"))
    fill(store)
    shelf = Sourceshelf(store)
    path = next((tmp_path / "s").rglob("file_contexts.json"))
    path.write_text("[1, ")
    with pytest.raises(ValueError):
        shelf.list_dir("dev", "files")
    path.write_text("[1]")
    with pytest.raises(AttributeError, match="'int' object has no attribute 'get'"):
        shelf.get_stats("dev")
