"""The code outline tree: flow nodes, the symbol index, the tree builder,
path retrieval and language detection."""
import gc
import math
import pathlib
import random
import re
import sys
import types

import pytest

from norvane_mcp.orlith_coding import outlinetree as ot
from norvane_mcp.orlith_coding.outlinetree import (BSTIndex, BSTNode, ContextTreeBuilder,
                                                    FlowNode, detect_language, retrieve_path)

ID = re.compile(r"^[0-9a-f]{8}$")


# The plain-Python model of the builder (bench/outline_model.py) is the oracle.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
from outline_model import PyBSTIndex, PyContextTreeBuilder  # noqa: E402

truncate_ref = PyContextTreeBuilder()._truncate_content


def preorder_ref(keys):
    """Keys of the model's index fed `keys` in order, in its flat order."""
    ix = PyBSTIndex()
    for k in keys:
        ix.insert(k, "n")
    return list(ix.to_dict())


def strip_ids(tree):
    """The serialised tree without its random ids."""
    return {k: (strip_ids_list(v) if k == "children" else v) for k, v in tree.items() if k != "id"}


def strip_ids_list(children):
    return [strip_ids(c) for c in children]


# ---------------------------------------------------------------- flow nodes

def test_flow_node_fields_and_serialisation():
    root = FlowNode("start", "File: a.py", 1)
    child = FlowNode("processing", "def f", 2.9)
    assert ID.match(root.id) and root.id != child.id
    assert (child.type, child.content, child.line_number, child.children, child.parent_id,
            child.scope_variables) == ("processing", "def f", 2, [], None, [])
    assert root.add_child(child) is None
    assert child.parent_id == root.id and root.children == [child]
    d = root.to_dict()
    assert list(d) == ["id", "type", "content", "line", "scope", "children"]
    assert list(d["children"][0]) == list(d)
    assert d["children"][0] == {"id": child.id, "type": "processing", "content": "def f",
                                "line": 2, "scope": [], "children": []}


def test_flow_node_scope_and_foreign_children():
    kept = ["x"]
    assert FlowNode("t", "c", 1, kept).scope_variables is kept
    empty = []
    assert FlowNode("t", "c", 1, empty).scope_variables is not empty
    node = FlowNode("t", "c", 1)
    foreign = types.SimpleNamespace(to_dict=lambda: {"foreign": True})
    node.add_child(foreign)
    assert foreign.parent_id == node.id
    assert node.to_dict()["children"] == [{"foreign": True}]


@pytest.mark.parametrize("args,kind", [
    ((1, "c", 1), TypeError), (("t", None, 1), TypeError), (("t", "c", "1"), TypeError),
    (("t", "c", float("nan")), ValueError), (("t", "c", math.inf), OverflowError),
    (("t", "c", 1, ("x",)), TypeError),
])
def test_flow_node_argument_kinds(args, kind):
    with pytest.raises(kind):
        FlowNode(*args)


def test_flow_node_cycle_is_collected():
    freed = []

    class Marker:
        def __del__(self):
            freed.append(True)

    node = FlowNode("t", "c", 1)
    node.marker = Marker()
    node.add_child(node)
    assert node.children in gc.get_referents(node)
    with pytest.raises(RecursionError):
        node.to_dict()
    del node
    gc.collect()
    assert freed == [True]


# ---------------------------------------------------------------- symbol index

def test_index_order_duplicates_and_search():
    ix = BSTIndex()
    assert ix.root is None and ix.to_dict() == {} and ix.search("m") == []
    for key, nid in [("m", "1"), ("c", "2"), ("x", "3"), ("a", "4"), ("c", "5"), ("c", "2")]:
        ix.insert(key, nid)
    assert list(ix.to_dict().items()) == [("m", ["1"]), ("c", ["2", "5"]), ("a", ["4"]), ("x", ["3"])]
    assert ix.search("c") is ix.root.left.value
    assert ix.search("b") == [] and ix.search("b") is not ix.search("b")
    assert (ix.root.key, ix.root.left.key, ix.root.right.key, ix.root.left.left.key) == ("m", "c", "x", "a")


def test_index_orders_by_code_point():
    # Upper case before lower, prefixes first, astral characters after the
    # private-use area (UTF-16 order would put them before U+E000).
    keys = ["b", "B", "a", "ab", "", "é", "\U0001F600", "\ue000", "\ud800", "Ω", "a\x00", "~"]
    rng = random.Random(7)
    for _ in range(30):
        rng.shuffle(keys)
        ix = BSTIndex()
        for k in keys:
            ix.insert(k, "n")
        assert list(ix.to_dict()) == preorder_ref(keys)


def test_index_random_against_oracle():
    rng = random.Random(3)
    alphabet = "abcAB_é\U0001F600"
    keys = ["".join(rng.choices(alphabet, k=rng.randint(1, 4))) for _ in range(400)]
    ix = BSTIndex()
    for i, k in enumerate(keys):
        ix.insert(k, str(i % 7))
    flat = ix.to_dict()
    assert list(flat) == preorder_ref(keys)
    for k in set(keys):
        want = list(dict.fromkeys(str(i % 7) for i, x in enumerate(keys) if x == k))
        assert flat[k] == want == ix.search(k)


@pytest.mark.parametrize("call", [
    lambda ix: ix.insert(1, "x"), lambda ix: ix.insert("k", None), lambda ix: ix.search(b"k"),
    lambda ix: BSTNode(3, []), lambda ix: ix._flatten(None, []),
])
def test_index_argument_kinds(call):
    with pytest.raises(TypeError, match="argument"):
        call(BSTIndex())


def test_index_nodes_a_host_assigned():
    ix = BSTIndex()
    ix.insert("m", "1")
    ix.root.left = types.SimpleNamespace(key="c", value=["2"], left=None, right=None)
    ix.insert("a", "3")
    ix.insert("c", "4")
    assert isinstance(ix.root.left.left, BSTNode)
    assert ix.to_dict() == {"m": ["1"], "c": ["2", "4"], "a": ["3"]}
    ix.root.right = BSTNode("z", None)
    with pytest.raises(TypeError):
        ix.insert("z", "5")   # `in None`
    ix.root.key = 5
    with pytest.raises(TypeError):
        ix.insert("q", "6")   # str < int


def test_index_overridden_steps_go_through_python():
    calls = []

    class Counting(BSTIndex):
        def _insert_recursive(self, node, key, node_id):
            calls.append(("insert", node.key))
            return super()._insert_recursive(node, key, node_id)

        def _flatten(self, node, flat_index):
            calls.append(("flatten", node and node.key))
            return super()._flatten(node, flat_index)

        def _search_recursive(self, node, key):
            calls.append(("search", node and node.key))
            return super()._search_recursive(node, key)

    ours, plain = Counting(), BSTIndex()
    for k in ["m", "c", "x", "a", "d"]:
        ours.insert(k, k)
        plain.insert(k, k)
    assert ("insert", "c") in calls          # one Python call per level
    assert list(ours.to_dict().items()) == list(plain.to_dict().items())
    assert ("flatten", None) in calls
    assert ours.search("d") == ["d"] and ("search", "c") in calls


# ---------------------------------------------------------------- builder

def chunk(name=None, keywords=(), **kw):
    c = {"content": kw.pop("content", "body"), "keywords": list(keywords), **kw}
    if name is not None:
        c["name"] = name
    return c


def test_build_empty_and_base_names():
    b = ContextTreeBuilder()
    r = b.build([])
    assert list(r) == ["tree", "index"] and r["index"] == {}
    assert strip_ids(r["tree"]) == {"type": "start", "content": "File: ", "line": 1, "scope": [],
                                    "children": [{"type": "end", "content": "End of File",
                                                  "line": 1, "scope": [], "children": []}]}
    assert list(b.node_map) == [r["tree"]["id"]]
    for path, title in [("src/app/main.py", "File: main.py"), ("dir/", "File: "),
                        ("plain.py", "File: plain.py"), ("a\\b.py", "File: a\\b.py")]:
        assert b.build([], path)["tree"]["content"] == title


def test_build_tree_index_and_node_map():
    b = ContextTreeBuilder()
    r = b.build([
        chunk("load", ["read", "load"], summary="Loads it", start_line=3, end_line=9),
        chunk("save", ["read"], content="def save():\n  pass", start_line=10.5),
    ], "m.py")
    root = r["tree"]
    one, two, end = root["children"]
    assert [(n["type"], n["content"], n["line"]) for n in root["children"]] == [
        ("processing", "Loads it", 3), ("processing", "def save():", 10), ("end", "End of File", 0)]
    assert all(ID.match(n["id"]) for n in (root, one, two, end))
    assert r["index"] == {"read": [one["id"], two["id"]], "load": [one["id"]], "save": [two["id"]]}
    assert list(b.node_map) == [root["id"], one["id"], two["id"]]
    assert b.node_map[one["id"]].parent_id == root["id"]
    # A second build adds to the same index and node map.
    r2 = b.build([chunk("zeta", ["read"], end_line=4)])
    assert r2["tree"]["children"][-1]["line"] == 4
    assert list(r2["index"]) == ["read", "load", "save", "zeta"]
    assert r2["index"]["read"][:2] == [one["id"], two["id"]] and len(r2["index"]["read"]) == 3
    assert len(b.node_map) == 5


@pytest.mark.parametrize("keywords,name,symbols", [
    ("ab", None, ["a", "b"]),                  # text goes in character by character
    ({"k1": 0, "k2": 1}, None, ["k1", "k2"]),  # a map key by key
    (("t",), 0, ["t"]),                        # empty names are skipped
    ([], [], []), ([], False, []), ([], "", []),
])
def test_build_keyword_sequences_and_empty_names(keywords, name, symbols):
    r = ContextTreeBuilder().build([{"keywords": keywords, "name": name}])
    assert sorted(r["index"]) == symbols


@pytest.mark.parametrize("bad", [
    5, {"summary": 3}, {"summary": "", "content": 7}, {"content": None}, {"start_line": "3"},
    {"keywords": None}, {"keywords": 4}, {"keywords": ["ok", 3]}, {"name": 12}, {"name": ["n"]},
    {"end_line": "x"},
])
def test_build_error_result(bad):
    b = ContextTreeBuilder()
    r = b.build([{"name": "first"}, bad])
    assert list(r) == ["error", "tree", "index"]
    assert r["tree"] is None and r["index"] is None and isinstance(r["error"], str) and r["error"]
    assert "first" in b.bst.to_dict()   # what came before the failure stays


def test_build_error_keeps_the_failing_chunks_node():
    b = ContextTreeBuilder()
    r = b.build([{"keywords": None}])
    assert r["error"] == "'NoneType' object is not iterable"
    assert [n.type for n in b.node_map.values()] == ["start", "processing"]


@pytest.mark.parametrize("args", [(None,), ((),), ([], None), ([], 3)])
def test_build_argument_kinds_raise(args):
    with pytest.raises(TypeError):
        ContextTreeBuilder().build(*args)


def test_build_matches_the_model():
    rng = random.Random(11)
    words = ["get", "Set", "load", "é", "\U0001F600", "a", "A", "", "ab"]
    for _ in range(40):
        chunks = []
        for i in range(rng.randint(0, 25)):
            c = {"keywords": rng.sample(words, rng.randint(0, 4)), "start_line": rng.choice([i, i + 0.5])}
            if rng.random() < 0.8:
                c["name"] = rng.choice(words + [None, 0, f"f{i}"])
            if rng.random() < 0.5:
                c["summary"] = rng.choice(["", "Does things", None])
            c["content"] = rng.choice(["", "def f():\n    \"\"\"Doc.\"\"\"", "x" * 520 + "\ny", "one"])
            if rng.random() < 0.7:
                c["end_line"] = i + 3
            chunks.append(c)
        ours, model = ContextTreeBuilder(), PyContextTreeBuilder()
        for path in ("src/a.py", "b.py"):   # two builds: the index carries over
            r, m = ours.build(chunks, path), model.build(chunks, path)
            assert strip_ids(r["tree"]) == strip_ids(m["tree"])
            assert [(k, len(v)) for k, v in r["index"].items()] == [(k, len(v)) for k, v in m["index"].items()]
            pos = {n["id"]: i for i, n in enumerate(r["tree"]["children"])}
            mpos = {n["id"]: i for i, n in enumerate(m["tree"]["children"])}
            for k in r["index"]:
                assert [pos.get(x) for x in r["index"][k]] == [mpos.get(x) for x in m["index"][k]]


def test_build_sorted_names_beyond_the_recursion_limit():
    names = [f"sym{i:05d}" for i in range(3000)]
    r = ContextTreeBuilder().build([{"name": n} for n in names])
    assert list(r["index"]) == names


def test_builder_hooks_go_through_python():
    seen = []

    class Custom(ContextTreeBuilder):
        def _truncate_content(self, content, max_length=500):
            seen.append(content)
            return content.upper()

    b = Custom()
    assert b.build([{"content": "abc"}])["tree"]["children"][0]["content"] == "ABC"
    assert seen == ["abc"]

    class HostIndex:
        def __init__(self):
            self.pairs = []

        def insert(self, key, node_id):
            self.pairs.append(key)

        def to_dict(self):
            return {"pairs": self.pairs}

    b = ContextTreeBuilder()
    b.bst = HostIndex()
    assert b.build([{"keywords": ["x", 1], "name": "n"}])["index"] == {"pairs": ["x", 1, "n"]}


# ---------------------------------------------------------------- truncation

@pytest.mark.parametrize("content,limit,want", [
    ("", 500, ""), ("\n", 500, ""), ("first\nsecond", 500, "first"),
    ("x" * 600, 500, "x" * 500), ("x" * 600 + "\n", 500, "x" * 500),
    ("x" * 600 + "\ny", 500, "x" * 500 + "..."), ("abc\ndef", 3, "abc"), ("abcd\ne", 3, "abc..."),
    ('\n  """Doc."""  \nmore', 500, ' """Doc."""'), ('def f():\n    """Say hi."""', 500, 'def f(): """Say hi."""'),
    ("a\r\n\"\"\"", 500, 'a """'), ("a\x1f\"\"\"", 500, 'a\x1f"""'), ("a\x1e\"\"\"", 500, 'a """'),
    ("abcdef\nx", -2, "abcd..."), ("abcdef", -2, "abcd"), ("ab\nc", 0, "..."), ("\U0001F600" * 3 + "\nx", 2, "\U0001F600" * 2 + "..."),
])
def test_truncate_content_rules(content, limit, want):
    assert ContextTreeBuilder()._truncate_content(content, limit) == want == truncate_ref(content, limit)


def test_truncate_content_against_splitlines():
    pieces = ["\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x1f", "\x85", "\u2028",
              "\u2029", " ", "\t", "\u3000", "\u200b", '"""', '"', "a", "é", "\U0001F600", "\ud800"]
    rng = random.Random(5)
    b = ContextTreeBuilder()
    for _ in range(3000):
        text = "".join(rng.choices(pieces, k=rng.randint(0, 9)))
        limit = rng.choice([-3, 0, 1, 2, 5, 500, 2 ** 70])
        assert b._truncate_content(text, limit) == truncate_ref(text, limit), (text, limit)
    assert b._truncate_content("ab\ncd", 1.9) == "a..."
    with pytest.raises(TypeError):
        b._truncate_content(None)


# ---------------------------------------------------------------- path retrieval

def node(id_, content, children=(), line=1, type_="processing"):
    return {"id": id_, "type": type_, "content": content, "line": line, "scope": [],
            "children": list(children)}


TREE = node("r", "File: m.py", [
    node("a", "class A", [node("a1", "def A.f", line=3), node("dup", "first dup", line=4)], line=2),
    node("b", "def b", [node("dup", "second dup", line=9)], line=8),
    node("e", "End of File", type_="end", line=12),
], type_="start")
INDEX = {"key": "m", "value": ["r"],
         "left": {"key": "f", "value": ["a1", "missing", "b"], "left": {}, "right": None},
         "right": {"key": "x", "value": ["dup"], "left": None, "right": {}}}
S_ROOT = {"type": "start", "content": "File: m.py", "line": 1}


def test_retrieve_path_worked_tree():
    assert retrieve_path(TREE, INDEX, "m") == [[S_ROOT]]
    f = retrieve_path(TREE, INDEX, "f")
    assert f == [[S_ROOT, {"type": "processing", "content": "class A", "line": 2},
                  {"type": "processing", "content": "def A.f", "line": 3}],
                 [S_ROOT, {"type": "processing", "content": "def b", "line": 8}]]
    assert all(list(s) == ["type", "content", "line"] for chain in f for s in chain)
    assert retrieve_path(TREE, INDEX, "x")[0][-1]["content"] == "first dup"
    assert retrieve_path(TREE, INDEX, "g") == [] and retrieve_path(TREE, INDEX, "M") == []
    assert retrieve_path({"no": "tree"}, {}, "m") == []   # the tree is not read


def test_find_path_to_node_keeps_the_callers_list():
    prefix = [{"seen": 1}]
    chain = ot._find_path_to_node(TREE, "a1", prefix)
    assert prefix == [{"seen": 1}] and chain[0] is prefix[0] and len(chain) == 4
    assert ot._find_path_to_node(TREE, "nowhere") is None
    assert ot._search_bst_dict(INDEX, "f") is INDEX["left"]["value"]
    assert ot._search_bst_dict(None, "f") == []


@pytest.mark.parametrize("tree,index,query,kind,text", [
    (TREE, {"value": []}, "m", KeyError, "'key'"),
    (TREE, {"key": "m"}, "m", KeyError, "'value'"),
    (TREE, {"key": "m", "value": []}, "a", KeyError, "'left'"),
    (TREE, {"key": 3, "value": []}, "a", TypeError, "<"),
    (TREE, {"key": "m", "value": "r"}, "m", TypeError, "must return list"),
    (TREE, {"key": "m", "value": None}, "m", TypeError, "not iterable"),
    (TREE, {"key": "m", "value": [], "left": [1]}, "a", TypeError, "must be dict"),
    (TREE, {"key": "m", "value": [5]}, "m", TypeError, "must be str"),
    ({"id": "q", "type": "t", "content": "c", "line": 1, "children": [3]}, INDEX, "m", TypeError, "must be dict"),
    ({"id": "q", "type": "t", "content": "c", "line": 1, "children": 7}, INDEX, "m", TypeError, "not iterable"),
    ({"id": "r", "content": "c", "line": 1}, INDEX, "m", KeyError, "'type'"),
    ({"type": "t", "content": "c", "line": 1}, INDEX, "m", KeyError, "'id'"),
    # The flat index of a build is not the nested form.
    (TREE, {"read": ["r"]}, "read", KeyError, "'key'"),
    (TREE, {"key": ["r"]}, "key", TypeError, "<"),
])
def test_retrieve_path_errors(tree, index, query, kind, text):
    with pytest.raises(kind) as e:
        retrieve_path(tree, index, query)
    assert text in str(e.value)


@pytest.mark.parametrize("args", [([], {}, "q"), ({}, [], "q"), ({}, {}, 1)])
def test_retrieve_path_argument_kinds(args):
    with pytest.raises(TypeError, match="retrieve_path"):
        retrieve_path(*args)


# ---------------------------------------------------------------- languages

@pytest.mark.parametrize("path,lang", [
    ("main.py", "python"), ("main.PY", "python"), ("app.js", "javascript"), ("x.Ts", "typescript"),
    ("index.html", "html"), ("INDEX.HTML", "html"), ("a.tar.py", "python"), ("a.py.txt", "other"),
    ("noext", "other"), ("a.", "other"), ("", "other"), (".py", "other"), ("..py", "other"),
    ("a..py", "python"), ("dir.js/file", "other"), ("src/.js", "other"), ("src/x.js", "javascript"),
    ("x.htm", "other"), ("x.jsx", "other"), ("x.py ", "other"),
])
def test_detect_language(path, lang):
    assert detect_language(path) == lang


def test_detect_language_takes_text_only():
    with pytest.raises(TypeError, match="detect_language"):
        detect_language(b"main.py")


# ---------------------------------------------------------------- hostile hosts

def test_instances_whose_init_never_ran():
    bare = BSTNode.__new__(BSTNode)
    with pytest.raises(TypeError, match="not initialized"):
        bare.key
    ix = BSTIndex()
    ix.insert("m", "1")
    ix.root.left = bare
    with pytest.raises(TypeError, match="not initialized"):
        ix.insert("a", "2")
    assert "not initialized" in ContextTreeBuilder.__new__(ContextTreeBuilder).build([])["error"]
    root = FlowNode("start", "r", 1)
    with pytest.raises(TypeError, match="not initialized"):
        root.add_child(FlowNode.__new__(FlowNode))
    root.children.append(FlowNode.__new__(FlowNode))
    with pytest.raises(TypeError, match="not initialized"):
        root.to_dict()


def test_build_walks_a_list_subclass_through_its_iterator():
    class Reversed(list):
        def __iter__(self):
            return reversed(self)

    r = ContextTreeBuilder().build(Reversed([{"name": "a", "end_line": 5}, {"name": "b", "end_line": 7}]))
    assert list(r["index"]) == ["b", "a"] and r["tree"]["children"][-1]["line"] == 7


def test_keyword_iterator_that_rewires_the_builder():
    b = ContextTreeBuilder()

    def keywords():
        yield "a"
        b.bst = BSTIndex()       # the build keeps the index it started with
        b.node_map = {}
        yield "b"

    r = b.build([{"keywords": keywords(), "name": "c"}])
    assert list(r["index"]) == ["a", "b", "c"] and b.node_map == {}
