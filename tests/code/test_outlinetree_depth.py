"""The outline tree's walks on chains far deeper than any stack and on
cycles, in a child process that must end cleanly: our own structures are
walked to any depth, maps handed in by a host stop at the recursion limit,
and every cycle raises RecursionError instead of looping."""
import subprocess
import sys
import textwrap

DEPTH = 100_000

SCRIPT = textwrap.dedent(f"""
    import gc, sys
    from norvane_mcp.orlith_coding.outlinetree import (
        BSTIndex, BSTNode, ContextTreeBuilder, FlowNode, retrieve_path, _search_bst_dict,
        _find_path_to_node)
    N = {DEPTH}

    def raises_recursion(f, *a):
        try:
            f(*a)
        except RecursionError:
            return True
        return False

    # A symbol index shaped as a chain (what sorted symbols give), built by
    # hand so the test stays quick; then used by a builder.
    keys = [f"k{{i:06d}}" for i in range(N)]
    ix = BSTIndex()
    ix.insert(keys[0], "n0")
    node = ix.root
    for i, k in enumerate(keys[1:], 1):
        node.right = BSTNode(k, ["n%d" % i])
        node = node.right
    ix.insert("k999999", "last")
    ix.insert(keys[-1], "again")
    assert node.right.key == "k999999" and node.value == ["n%d" % (N - 1), "again"]
    assert ix.search(keys[-1]) == ["n%d" % (N - 1), "again"] and ix.search("k9999999") == []
    flat = ix.to_dict()
    assert list(flat) == keys + ["k999999"]
    b = ContextTreeBuilder()
    b.bst = ix
    r = b.build([{{"name": "zz", "keywords": ["k000000"]}}])
    assert "error" not in r and len(r["index"]) == N + 2 and list(r["index"])[-1] == "zz"

    # A flow tree of the same depth serialises fully.
    top = FlowNode("start", "root", 1)
    cur = top
    for i in range(N):
        nxt = FlowNode("processing", str(i), i)
        cur.add_child(nxt)
        cur = nxt
    d = top.to_dict()
    depth = 0
    while d["children"]:
        d = d["children"][0]
        depth += 1
    assert depth == N and d["content"] == str(N - 1)

    # Host maps deeper than the recursion limit, and cyclic ones.
    tree = {{"id": "leaf", "type": "t", "content": "c", "line": 0, "children": []}}
    for i in range(N):
        tree = {{"id": str(i), "type": "t", "content": "c", "line": i, "children": [tree]}}
    index = {{"key": "q", "value": ["leaf"], "left": None, "right": None}}
    for i in range(N):
        index = {{"key": "a", "value": [], "left": None, "right": index}}
    shallow = {{"key": "q", "value": ["leaf"], "left": None, "right": None}}
    loop_index = {{"key": "a", "value": []}}
    loop_index["left"] = loop_index["right"] = loop_index
    loop_tree = {{"id": "x", "type": "t", "content": "c", "line": 0}}
    loop_tree["children"] = [loop_tree]
    for _ in range(3):
        assert raises_recursion(retrieve_path, tree, shallow, "q")
        assert raises_recursion(retrieve_path, {{}}, index, "q")
        assert raises_recursion(_search_bst_dict, loop_index, "q")
        assert raises_recursion(retrieve_path, loop_tree, {{"key": "q", "value": ["y"]}}, "q")
        assert raises_recursion(_find_path_to_node, loop_tree, "y")
    # The interpreter's depth count is intact afterwards.
    small = {{"id": "r", "type": "t", "content": "c", "line": 1, "children": []}}
    assert retrieve_path(small, {{"key": "q", "value": ["r"]}}, "q") == [[{{"type": "t", "content": "c", "line": 1}}]]
    def down(n):
        return 0 if n == 0 else 1 + down(n - 1)
    assert down(sys.getrecursionlimit() - 50) == sys.getrecursionlimit() - 50

    # Cycles a host makes in our own structures.
    cyc = BSTIndex()
    for k in "mcx":
        cyc.insert(k, "1")
    cyc.root.left.right = cyc.root
    assert raises_recursion(cyc.insert, "d", "2")
    assert raises_recursion(cyc.search, "d")
    assert raises_recursion(cyc.to_dict)
    b2 = ContextTreeBuilder()
    b2.bst = cyc
    assert "maximum recursion depth" in b2.build([{{"name": "d"}}])["error"]
    shared = BSTNode("b", ["s"])
    dag = BSTIndex()
    dag.insert("m", "1")
    dag.root.left = shared
    dag.root.right = BSTNode("z", ["z"])
    dag.root.right.left = shared   # shared, not a cycle
    assert list(dag.to_dict()) == ["m", "b", "z"]
    f = FlowNode("a", "b", 1)
    g = FlowNode("a", "c", 2)
    f.add_child(g)
    g.add_child(f)
    assert raises_recursion(f.to_dict)

    # Letting go of the deep chains must not recurse either.
    del ix, b, node, top, cur, nxt, flat, r, tree, index
    gc.collect()
    print("clean", flush=True)
""")


def test_deep_chains_and_cycles_in_a_child_process():
    proc = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "clean"
