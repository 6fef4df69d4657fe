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
nb::object item(PyObject* node, PyObject* k) {
  if (PyDict_CheckExact(node)) {
    PyObject* v = PyDict_GetItemWithError(node, k);
    if (v) return nb::borrow(v);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, k);
    py::raise_pending();
  }
  return py::own(PyObject_GetItem(node, k));
}

}  // namespace

// The ids stored under `key` in the nested index node `node`.
nb::object search_bst_dict(PyObject* node, PyObject* key) {
  Depth depth;
  nb::object cur = nb::borrow(node);
  for (;;) {
    py::kind_arg(cur.ptr(), py::Kind::Dict, "_search_bst_dict", "node", true);
    if (cur.ptr() == Py_None ||
        (PyDict_CheckExact(cur.ptr()) ? PyDict_GET_SIZE(cur.ptr()) == 0 : !py::truth(cur.ptr())))
      return py::own(PyList_New(0));
    nb::object node_key = item(cur.ptr(), names().key);
    bool equal, before = false;
    if (PyUnicode_CheckExact(key) && PyUnicode_CheckExact(node_key.ptr())) {
      const int c = compare_str(key, node_key.ptr());
      equal = c == 0;
      before = c < 0;
    } else {
      equal = py::check_int(PyObject_RichCompareBool(key, node_key.ptr(), Py_EQ)) != 0;
      if (!equal) before = py::check_int(PyObject_RichCompareBool(key, node_key.ptr(), Py_LT)) != 0;
    }
    if (equal) {
      nb::object value = item(cur.ptr(), names().value);
      py::result_of_kind(value.ptr(), py::Kind::List, "_search_bst_dict");
      return value;
    }
    nb::object next = item(cur.ptr(), before ? names().left : names().right);
    depth.enter();
    cur = std::move(next);
  }
}

// One level of the chain search: the node, its summary values and the
// iterator over its children.
struct Level {
  nb::object node, type, content, line, children;
};

static nb::object summary(const Level& l) {
  nb::object d = py::own(PyDict_New());
  put(d.ptr(), names().type, l.type.ptr());
  put(d.ptr(), names().content, l.content.ptr());
  put(d.ptr(), names().line, l.line.ptr());
  return d;
}

// Reads the summary values of `node` and tells whether it is the target;
// the node's children iterator is opened when it is not.
static bool visit(Level& l, PyObject* target_id) {
  py::kind_arg(l.node.ptr(), py::Kind::Dict, "_find_path_to_node", "current_node");
  l.type = item(l.node.ptr(), names().type);
  l.content = item(l.node.ptr(), names().content);
  l.line = item(l.node.ptr(), names().line);
  nb::object id = item(l.node.ptr(), names().id);
  bool found;
  if (PyUnicode_CheckExact(id.ptr()) && PyUnicode_CheckExact(target_id))
    found = compare_str(id.ptr(), target_id) == 0;
  else
    found = py::check_int(PyObject_RichCompareBool(id.ptr(), target_id, Py_EQ)) != 0;
  if (found) return true;
  nb::object children;
  if (PyDict_CheckExact(l.node.ptr())) {
    PyObject* c = py::found(PyDict_GetItemWithError(l.node.ptr(), names().children));
    children = c ? nb::borrow(c) : py::own(PyList_New(0));
  } else {
    nb::object empty = py::own(PyList_New(0));
    children = py::call_method(l.node.ptr(), "get", names().children, empty.ptr());
  }
  l.children = py::own(PyObject_GetIter(children.ptr()));
  return false;
}

// The chain from `node` down to the first node (depth first, parents first)
// whose "id" equals `target_id`, after the items of `prefix`; None when no
// node has that id.
nb::object find_path_to_node(PyObject* node, PyObject* target_id, PyObject* prefix) {
  py::kind_arg(node, py::Kind::Dict, "_find_path_to_node", "current_node");
  py::kind_arg(target_id, py::Kind::Str, "_find_path_to_node", "target_id");
  py::kind_arg(prefix, py::Kind::List, "_find_path_to_node", "current_path", true);
  Depth depth;
  std::vector<Level> path;
  path.push_back(Level{nb::borrow(node), {}, {}, {}, {}});
  bool found = visit(path.back(), target_id);
  while (!found) {
    nb::object child = nb::steal(py::found(PyIter_Next(path.back().children.ptr())));
    if (!child) {
      path.pop_back();
      if (path.empty()) return nb::borrow(Py_None);
      depth.leave();
      continue;
    }
    depth.enter();
    path.push_back(Level{std::move(child), {}, {}, {}, {}});
    found = visit(path.back(), target_id);
  }
  const Py_ssize_t head = prefix == Py_None ? 0 : PyList_GET_SIZE(prefix);
  nb::object chain = py::own(PyList_New(head + static_cast<Py_ssize_t>(path.size())));
  for (Py_ssize_t i = 0; i < head; ++i) {
    PyObject* x = PyList_GET_ITEM(prefix, i);
    Py_INCREF(x);
    PyList_SET_ITEM(chain.ptr(), i, x);
  }
  for (std::size_t i = 0; i < path.size(); ++i)
    PyList_SET_ITEM(chain.ptr(), head + static_cast<Py_ssize_t>(i), summary(path[i]).release().ptr());
  return chain;
}

nb::object retrieve_path(PyObject* tree_data, PyObject* index_data, PyObject* query) {
  py::kind_arg(tree_data, py::Kind::Dict, "retrieve_path", "tree_data");
  py::kind_arg(index_data, py::Kind::Dict, "retrieve_path", "index_data");
  py::kind_arg(query, py::Kind::Str, "retrieve_path", "query");
  nb::object ids = search_bst_dict(index_data, query);
  nb::object paths = py::own(PyList_New(0));
  nb::object it = py::own(PyObject_GetIter(ids.ptr()));
  while (nb::object id = nb::steal(PyIter_Next(it.ptr()))) {
    nb::object chain = find_path_to_node(tree_data, id.ptr(), Py_None);
    if (py::truth(chain.ptr())) py::check_int(PyList_Append(paths.ptr(), chain.ptr()));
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
