"""The outline tree's builder and symbol index in plain Python, written from
the rules: the baseline of bench_outlinetree.py and the oracle of the
outline tree tests. The index is walked in loops (a recursive walk stops
with RecursionError once sorted symbols make a chain deeper than the
recursion limit); the order of its flat form is the same pre-order."""
import uuid


class PyFlowNode:
    def __init__(self, node_type, content, line_number, scope_variables=None):
        self.id = str(uuid.uuid4())[:8]
        self.type = node_type
        self.content = content
        self.line_number = int(line_number)
        self.children = []
        self.parent_id = None
        self.scope_variables = scope_variables or []

    def add_child(self, child):
        child.parent_id = self.id
        self.children.append(child)

    def to_dict(self):
        return {"id": self.id, "type": self.type, "content": self.content,
                "line": self.line_number, "scope": self.scope_variables,
                "children": [c.to_dict() for c in self.children]}


class PyBSTNode:
    def __init__(self, key, value):
        self.key = key
        self.value = value
        self.left = None
        self.right = None


class PyBSTIndex:
    def __init__(self):
        self.root = None

    def insert(self, key, node_id):
        if self.root is None:
            self.root = PyBSTNode(key, [node_id])
            return
        node = self.root
        while True:
            if key < node.key:
                if node.left is None:
                    node.left = PyBSTNode(key, [node_id])
                    return
                node = node.left
            elif key > node.key:
                if node.right is None:
                    node.right = PyBSTNode(key, [node_id])
                    return
                node = node.right
            else:
                if node_id not in node.value:
                    node.value.append(node_id)
                return

    def to_dict(self):
        flat, stack = {}, [self.root] if self.root else []
        while stack:
            node = stack.pop()
            flat[node.key] = node.value
            if node.right:
                stack.append(node.right)
            if node.left:
                stack.append(node.left)
        return flat


class PyContextTreeBuilder:
    def __init__(self):
        self.bst = PyBSTIndex()
        self.node_map = {}

    def build(self, chunks, file_path=""):
        try:
            root = PyFlowNode("start", f"File: {file_path.rsplit('/', 1)[-1]}", 1)
            self.node_map[root.id] = root
            for chunk in chunks:
                content = chunk.get("content", "")
                summary = chunk.get("summary", "")
                shown = summary if summary else self._truncate_content(content)
                node = PyFlowNode("processing", shown, chunk.get("start_line", 0))
                self.node_map[node.id] = node
                root.add_child(node)
                for kw in chunk.get("keywords", []):
                    self.bst.insert(kw, node.id)
                name = chunk.get("name")
                if name:
                    self.bst.insert(name, node.id)
            end = PyFlowNode("end", "End of File", chunks[-1].get("end_line", 0) if chunks else 1)
            root.add_child(end)
            return {"tree": root.to_dict(), "index": self.bst.to_dict()}
        except Exception as e:
            return {"error": str(e), "tree": None, "index": None}

    def _truncate_content(self, content, max_length=500):
        if not content:
            return ""
        lines = content.splitlines()
        first = lines[0].strip()
        if len(lines) == 1:
            return first[:max_length]
        if '"""' in lines[1]:
            first = first + " " + lines[1].strip()
        return first[:max_length] + "..." if len(first) > max_length else first
