// The flow tree: one node per chunk under a root that stands for the file,
// closed by an "end" node; and the builder that makes the tree and feeds the
// symbol index.
#include <string>
#include <unordered_set>
#include <vector>

#include "orlith/bound/code/outlinetree.hpp"
#include "orlith/core/ids.hpp"
#include "orlith/engine/code/outline.hpp"
#include "orlith/engine/code/outline_tree.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/internals.hpp"

namespace orlith::outlinetree {

namespace {

// Returns the C++ node only for an instance of exactly the flow type whose C++ state is ready; a
// subclass or any other object gives nullptr.
inline FlowNode* own_flow(PyObject* o) {
  if (Py_TYPE(o) != types().flow || !nb::inst_ready(nb::handle(o))) return nullptr;
  return nb::inst_ptr<FlowNode>(nb::handle(o));
}

}  // namespace

// The next node id as a str (ASCII hexadecimal).
nb::object next_id(code::IdBatch& ids) {
  // The view from IdBatch is copied into a new str at once.
  const std::string_view id = ids.next();
  return py::own(PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size())));
}

// line_number: any number, truncated as int() does.
nb::object line_arg(PyObject* line) { return py::int_arg_object(line, "FlowNode", "line_number"); }

// Type and content are borrowed, children starts as a fresh list and parent_id as None. A scope
// that is None or falsy is replaced by a new empty list, so an empty list passed in is not shared
// with the node.
void init_flow(FlowNode& n, nb::object id, PyObject* type, PyObject* content, nb::object line,
               PyObject* scope) {
  n.id = std::move(id);
  n.type = nb::borrow(type);
  n.content = nb::borrow(content);
  n.line_number = std::move(line);
  n.children = py::own(PyList_New(0));
  n.parent_id = nb::borrow(Py_None);
  if (scope != Py_None && py::truth(scope))
    n.scope_variables = nb::borrow(scope);
  else
    n.scope_variables = py::own(PyList_New(0));
}

// Our own nodes get parent_id set directly; other objects get it through setattr. An exact list of
// children is appended to directly, anything else through its append method.
void add_child(FlowNode& parent, PyObject* child) {
  if (FlowNode* c = own_flow(child))
    c->parent_id = parent.id;
  else
    py::setattr(child, "parent_id", parent.id.ptr());
  nb::object children = parent.children;
  if (PyList_CheckExact(children.ptr()))
    py::check_int(PyList_Append(children.ptr(), child));
  else
    py::call_method(children.ptr(), "append", child);
}

// The serialised node without "children" (added once they are done).
static nb::object node_head(const FlowNode& n) {
  // Sized for six entries: these five plus "children", which flow_to_dict adds when the node's
  // children are finished.
  const Names& N = names();
  nb::object d = py::own(py::new_presized_dict(6));
  put(d.ptr(), N.id, n.id.ptr());
  put(d.ptr(), N.type, n.type.ptr());
  put(d.ptr(), N.content, n.content.ptr());
  put(d.ptr(), N.line, n.line_number.ptr());
  put(d.ptr(), N.scope, n.scope_variables.ptr());
  return d;
}

// Decides whether flow_to_dict walks `o` itself or calls o.to_dict(), checking the flow type and
// the listed names through py::native.
static bool native_flow(PyObject* o) {
  return py::native(o, types().flow,
                    {"to_dict", "id", "type", "content", "line_number", "scope_variables", "children"});
}

// ---- the builder -------------------------------------------------------

// chunk.get(key, dflt): exact dicts directly, anything else through .get.
static nb::object chunk_get(PyObject* chunk, PyObject* key, PyObject* dflt) {
  // PyDict_GetItemWithError returns a borrowed value or null. Null with an error set raises; null
  // alone gives the default. A key stored with None yields None, as dict.get does.
  if (PyDict_CheckExact(chunk)) {
    PyObject* v = PyDict_GetItemWithError(chunk, key);
    if (v) return nb::borrow(v);
    py::check_no_error();
    return nb::borrow(dflt);
  }
  return py::call_method(chunk, "get", key, dflt);
}

static void map_set(PyObject* map, PyObject* key, PyObject* value) {
  if (PyDict_CheckExact(map))
    py::check_int(PyDict_SetItem(map, key, value));
  else
    py::check_int(PyObject_SetItem(map, key, value));
}

nb::object truncate(PyObject* content, std::int64_t max_length) {
  std::string c = py::str_arg(content, "_truncate_content", "content");
  return py::str(orlith::code::truncate_content(c, max_length));
}

// One build; every failure leaves as a thrown python_error.
static nb::object build_tree(PyObject* self, PyObject* chunks, PyObject* file_path) {
  // Node ids come from one IdBatch; root and chunk nodes go into node_map, but the end node does
  // not. Keywords and names feed the index.
  const Names& N = names();
  Builder& b = inst<Builder>(self);
  const Types& t = types();
  nb::object bst = b.bst, node_map = b.node_map;
  // When _truncate_content is overridden, the override is called for each chunk without a summary.
  const bool own_truncate = py::native(self, t.builder, {"_truncate_content"});
  // The index is driven directly only when it is our type, with none of these methods overridden,
  // and its C++ state is ready. Otherwise bst.insert and bst.to_dict are called.
  const bool own_index =
      py::native(bst.ptr(), t.bst_index, {"insert", "_insert_recursive", "to_dict", "_flatten"}) &&
      nb::inst_ready(nb::handle(bst.ptr()));
  BSTIndex* index = own_index ? nb::inst_ptr<BSTIndex>(nb::handle(bst.ptr())) : nullptr;
  auto insert = [&](PyObject* key, PyObject* node_id) {
    if (index) {
      // The str check that insert applies to its key is made here too before the direct insert.
      py::kind_arg(key, py::Kind::Str, "insert", "key");
      index_insert(*index, key, node_id);
    } else {
      py::call_method(bst.ptr(), "insert", key, node_id);
    }
  };

  std::string path = py::text(file_path);
  nb::object title = py::str(code::file_title(path));
  nb::object one = py::own(PyLong_FromLong(1));
  // One id per chunk plus root and end: three chunks need five ids. The size is read from the list
  // storage, which build has already checked is a list.
  code::IdBatch ids(static_cast<std::size_t>(PyList_GET_SIZE(chunks)) + 2);
  nb::object root = new_flow_node(next_id(ids), N.start, title.ptr(), one.ptr());
  FlowNode& r = *nb::inst_ptr<FlowNode>(nb::handle(root.ptr()));
  map_set(node_map.ptr(), r.id.ptr(), root.ptr());

  nb::object empty_text = py::str(""), zero = py::own(PyLong_FromLong(0));
  // A list subclass is walked through its own __iter__, as a for loop would.
  const bool plain = PyList_CheckExact(chunks);
  nb::object walk = plain ? nb::object() : py::own(PyObject_GetIter(chunks));
  for (Py_ssize_t i = 0;; ++i) {
    nb::object chunk;
    if (plain) {
      if (i >= PyList_GET_SIZE(chunks)) break;
      chunk = nb::borrow(PyList_GET_ITEM(chunks, i));
    } else if (!(chunk = nb::steal(PyIter_Next(walk.ptr())))) {
      py::check_no_error();
      break;
    }
    nb::object content = chunk_get(chunk.ptr(), N.content, empty_text.ptr());
    nb::object summary = chunk_get(chunk.ptr(), N.summary, empty_text.ptr());
    nb::object shown;
    // A truthy summary is shown as is; otherwise the content is truncated to code::kShownLength.
    if (py::truth(summary.ptr()))
      shown = summary;
    else if (own_truncate)
      shown = truncate(content.ptr(), code::kShownLength);
    else
      shown = py::call_method(self, "_truncate_content", content.ptr());
    nb::object line = chunk_get(chunk.ptr(), N.start_line, zero.ptr());
    nb::object node = new_flow_node(next_id(ids), N.processing, shown.ptr(), line.ptr());
    // id_ref holds a reference to the id, so `id` stays valid while keyword inserts run Python
    // code.
    const nb::object id_ref = nb::inst_ptr<FlowNode>(nb::handle(node.ptr()))->id;
    PyObject* id = id_ref.ptr();
    map_set(node_map.ptr(), id, node.ptr());
    add_child(r, node.ptr());

    nb::object no_keywords = py::own(PyList_New(0));
    // Keywords may be any iterable; each one and then a truthy name is inserted with this node's
    // id.
    nb::object keywords = chunk_get(chunk.ptr(), N.keywords, no_keywords.ptr());
    nb::object it = py::own(PyObject_GetIter(keywords.ptr()));
    while (nb::object kw = nb::steal(PyIter_Next(it.ptr()))) insert(kw.ptr(), id);
    py::check_no_error();
    nb::object name = chunk_get(chunk.ptr(), N.name, Py_None);
    if (py::truth(name.ptr())) insert(name.ptr(), id);
  }

  nb::object end_line = one;
  if (py::truth(chunks)) {
    nb::object minus_one = py::own(PyLong_FromLong(-1));
    nb::object last = py::own(PyObject_GetItem(chunks, minus_one.ptr()));
    end_line = chunk_get(last.ptr(), N.end_line, zero.ptr());
  }
  nb::object end_text = py::str(code::kEndTitle);
  nb::object end = new_flow_node(next_id(ids), N.end, end_text.ptr(), end_line.ptr());
  add_child(r, end.ptr());

  nb::object tree = flow_to_dict(root.ptr());
  nb::object flat = index ? index_flatten(index->root.ptr()) : py::call_method(bst.ptr(), "to_dict");
  nb::object result = py::own(PyDict_New());
  put(result.ptr(), N.tree, tree.ptr());
  put(result.ptr(), N.index, flat.ptr());
  return result;
}

nb::object build(PyObject* self, PyObject* chunks, PyObject* file_path) {
  // These checks run outside the try, so their errors propagate instead of becoming an error dict.
  py::kind_arg(chunks, py::Kind::List, "build", "chunks");
  py::kind_arg(file_path, py::Kind::Str, "build", "file_path");
  try {
    return py::guard([&] { return build_tree(self, chunks, file_path); });
  } catch (nb::python_error& e) {
    // Only subclasses of Exception are caught; KeyboardInterrupt or SystemExit propagate. Others
    // become {error: message, tree: None, index: None}.
    if (!e.matches(PyExc_Exception)) throw;
    const Names& N = names();
    nb::object result = py::own(PyDict_New());
    nb::object message = py::str(py::exception_text(e.value().ptr()));
    put(result.ptr(), N.error, message.ptr());
    put(result.ptr(), N.tree, Py_None);
    put(result.ptr(), N.index, Py_None);
    return result;
  }
}

// Content must be a str and line is normalised before allocation. The instance is marked ready
// before init_flow fills its fields.
nb::object new_flow_node(nb::object id, PyObject* type, PyObject* content, PyObject* line) {
  py::kind_arg(content, py::Kind::Str, "FlowNode", "content");
  nb::object l = line_arg(line);
  nb::object o = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(types().flow)));
  FlowNode* n = new (nb::inst_ptr<FlowNode>(o)) FlowNode();
  nb::inst_mark_ready(o);
  init_flow(*n, std::move(id), type, content, std::move(l), Py_None);
  return o;
}

// Serialises iteratively with an explicit stack, so deep trees do not recurse in C++. on_path
// holds the nodes currently being walked: meeting one again raises RecursionError. A subtree
// shared without a cycle is serialised once per occurrence.
nb::object flow_to_dict(PyObject* node) {
  // One frame per node being serialised: its map, its list of serialised
  // children so far and the iterator over its children.
  struct Frame {
    nb::object node, dict, list, it;
  };
  auto open = [](PyObject* o) {
    FlowNode& n = inst<FlowNode>(o);
    nb::object children = n.children;
    Frame f{nb::borrow(o), node_head(n), py::own(PyList_New(0)), {}};
    f.it = py::own(PyObject_GetIter(children.ptr()));
    return f;
  };
  const Names& N = names();
  std::vector<Frame> stack;
  std::unordered_set<PyObject*> on_path{node};
  stack.push_back(open(node));
  for (;;) {
    // `top` is taken afresh each pass because push_back may reallocate the stack.
    Frame& top = stack.back();
    nb::object child = nb::steal(PyIter_Next(top.it.ptr()));
    if (child) {
      if (native_flow(child.ptr())) {
        if (!on_path.insert(child.ptr()).second) raise_cycle();
        stack.push_back(open(child.ptr()));
      } else {
        nb::object d = py::call_method(child.ptr(), "to_dict");
        py::check_int(PyList_Append(top.list.ptr(), d.ptr()));
      }
      continue;
    }
    py::check_no_error();
    put(top.dict.ptr(), N.children, top.list.ptr());
    // The dict is moved out before pop_back, since `top` refers into the popped frame.
    nb::object done = std::move(top.dict);
    on_path.erase(top.node.ptr());
    stack.pop_back();
    if (stack.empty()) return done;
    py::check_int(PyList_Append(stack.back().list.ptr(), done.ptr()));
  }
}

}  // namespace orlith::outlinetree
