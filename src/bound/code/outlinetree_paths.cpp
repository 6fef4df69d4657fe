// Path retrieval over a serialised flow tree and a nested symbol index, and
// language detection by file extension.
#include <string>
#include <vector>

#include "orlith/bound/code/outlinetree.hpp"
#include "orlith/engine/code/outline.hpp"
#include "orlith/kit/args.hpp"

namespace orlith::outlinetree {

namespace {

// node[key] for a map: KeyError naming the key when it is missing.
Ref item(PyObject* node, PyObject* k) {
  if (PyDict_CheckExact(node)) {
    PyObject* v = PyDict_GetItemWithError(node, k);
    if (v) return Ref::borrow(v);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, k);
    py::raise_pending();
  }
  return py::own(PyObject_GetItem(node, k));
}

}  // namespace

// The ids stored under `key` in the nested index node `node`.
Ref search_bst_dict(PyObject* node, PyObject* key) {
  Depth depth;
  Ref cur = Ref::borrow(node);
  for (;;) {
    py::kind_arg(cur.get(), py::Kind::Dict, "_search_bst_dict", "node", true);
    if (cur.get() == Py_None ||
        (PyDict_CheckExact(cur.get()) ? PyDict_GET_SIZE(cur.get()) == 0 : !py::truth(cur.get())))
      return py::own(PyList_New(0));
    Ref node_key = item(cur.get(), names().key);
    bool equal, before = false;
    if (PyUnicode_CheckExact(key) && PyUnicode_CheckExact(node_key.get())) {
      const int c = compare_str(key, node_key.get());
      equal = c == 0;
      before = c < 0;
    } else {
      equal = py::check_int(PyObject_RichCompareBool(key, node_key.get(), Py_EQ)) != 0;
      if (!equal) before = py::check_int(PyObject_RichCompareBool(key, node_key.get(), Py_LT)) != 0;
    }
    if (equal) {
      Ref value = item(cur.get(), names().value);
      py::result_of_kind(value.get(), py::Kind::List, "_search_bst_dict");
      return value;
    }
    Ref next = item(cur.get(), before ? names().left : names().right);
    depth.enter();
    cur = std::move(next);
  }
}

// One level of the chain search: the node, its summary values and the
// iterator over its children.
struct Level {
  Ref node, type, content, line, children;
};

static Ref summary(const Level& l) {
  Ref d = py::own(PyDict_New());
  put(d.get(), names().type, l.type.get());
  put(d.get(), names().content, l.content.get());
  put(d.get(), names().line, l.line.get());
  return d;
}

// Reads the summary values of `node` and tells whether it is the target;
// the node's children iterator is opened when it is not.
static bool visit(Level& l, PyObject* target_id) {
  py::kind_arg(l.node.get(), py::Kind::Dict, "_find_path_to_node", "current_node");
  l.type = item(l.node.get(), names().type);
  l.content = item(l.node.get(), names().content);
  l.line = item(l.node.get(), names().line);
  Ref id = item(l.node.get(), names().id);
  bool found;
  if (PyUnicode_CheckExact(id.get()) && PyUnicode_CheckExact(target_id))
    found = compare_str(id.get(), target_id) == 0;
  else
    found = py::check_int(PyObject_RichCompareBool(id.get(), target_id, Py_EQ)) != 0;
  if (found) return true;
  Ref children;
  if (PyDict_CheckExact(l.node.get())) {
    PyObject* c = py::found(PyDict_GetItemWithError(l.node.get(), names().children));
    children = c ? Ref::borrow(c) : py::own(PyList_New(0));
  } else {
    Ref empty = py::own(PyList_New(0));
    children = py::call_method(l.node.get(), "get", names().children, empty.get());
  }
  l.children = py::own(PyObject_GetIter(children.get()));
  return false;
}

// The chain from `node` down to the first node (depth first, parents first)
// whose "id" equals `target_id`, after the items of `prefix`; None when no
// node has that id.
Ref find_path_to_node(PyObject* node, PyObject* target_id, PyObject* prefix) {
  py::kind_arg(node, py::Kind::Dict, "_find_path_to_node", "current_node");
  py::kind_arg(target_id, py::Kind::Str, "_find_path_to_node", "target_id");
  py::kind_arg(prefix, py::Kind::List, "_find_path_to_node", "current_path", true);
  Depth depth;
  std::vector<Level> path;
  path.push_back(Level{Ref::borrow(node), {}, {}, {}, {}});
  bool found = visit(path.back(), target_id);
  while (!found) {
    Ref child = Ref::steal(py::found(PyIter_Next(path.back().children.get())));
    if (!child) {
      path.pop_back();
      if (path.empty()) return Ref::borrow(Py_None);
      depth.leave();
      continue;
    }
    depth.enter();
    path.push_back(Level{std::move(child), {}, {}, {}, {}});
    found = visit(path.back(), target_id);
  }
  const Py_ssize_t head = prefix == Py_None ? 0 : PyList_GET_SIZE(prefix);
  Ref chain = py::own(PyList_New(head + static_cast<Py_ssize_t>(path.size())));
  for (Py_ssize_t i = 0; i < head; ++i) {
    PyObject* x = PyList_GET_ITEM(prefix, i);
    Py_INCREF(x);
    PyList_SET_ITEM(chain.get(), i, x);
  }
  for (std::size_t i = 0; i < path.size(); ++i)
    PyList_SET_ITEM(chain.get(), head + static_cast<Py_ssize_t>(i), summary(path[i]).release());
  return chain;
}

Ref retrieve_path(PyObject* tree_data, PyObject* index_data, PyObject* query) {
  py::kind_arg(tree_data, py::Kind::Dict, "retrieve_path", "tree_data");
  py::kind_arg(index_data, py::Kind::Dict, "retrieve_path", "index_data");
  py::kind_arg(query, py::Kind::Str, "retrieve_path", "query");
  Ref ids = search_bst_dict(index_data, query);
  Ref paths = py::own(PyList_New(0));
  Ref it = py::own(PyObject_GetIter(ids.get()));
  while (Ref id = Ref::steal(PyIter_Next(it.get()))) {
    Ref chain = find_path_to_node(tree_data, id.get(), Py_None);
    if (py::truth(chain.get())) py::check_int(PyList_Append(paths.get(), chain.get()));
  }
  py::check_no_error();
  return paths;
}

int compare_str(PyObject* a, PyObject* b) {
  if (a == b) return 0;
  const int c = py::check_int(PyUnicode_Compare(a, b));
  return c;
}

}  // namespace orlith::outlinetree
