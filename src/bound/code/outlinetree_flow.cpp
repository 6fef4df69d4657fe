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

inline FlowNode* own_flow(PyObject* o) {
  if (Py_TYPE(o) != types().flow || !nb::inst_ready(nb::handle(o))) return nullptr;
  return nb::inst_ptr<FlowNode>(nb::handle(o));
}

}  // namespace

// The next node id as a str (ASCII hexadecimal).
Ref next_id(code::IdBatch& ids) {
  const std::string_view id = ids.next();
  return py::own(PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size())));
}

// line_number: any number, truncated as int() does.
Ref line_arg(PyObject* line) { return py::int_arg_object(line, "FlowNode", "line_number"); }

void init_flow(FlowNode& n, Ref id, PyObject* type, PyObject* content, Ref line, PyObject* scope) {
  n.id = std::move(id);
  n.type = Ref::borrow(type);
  n.content = Ref::borrow(content);
  n.line_number = std::move(line);
  n.children = py::own(PyList_New(0));
  n.parent_id = Ref::borrow(Py_None);
  if (scope != Py_None && py::truth(scope))
    n.scope_variables = Ref::borrow(scope);
  else
    n.scope_variables = py::own(PyList_New(0));
}

void add_child(FlowNode& parent, PyObject* child) {
  if (FlowNode* c = own_flow(child))
    c->parent_id = parent.id;
  else
    py::setattr(child, "parent_id", parent.id.get());
  Ref children = parent.children;
  if (PyList_CheckExact(children.get()))
    py::check_int(PyList_Append(children.get(), child));
  else
    py::call_method(children.get(), "append", child);
}

// The serialised node without "children" (added once they are done).
static Ref node_head(const FlowNode& n) {
  const Names& N = names();
  Ref d = py::own(py::new_presized_dict(6));
  put(d.get(), N.id, n.id.get());
  put(d.get(), N.type, n.type.get());
  put(d.get(), N.content, n.content.get());
  put(d.get(), N.line, n.line_number.get());
  put(d.get(), N.scope, n.scope_variables.get());
  return d;
}

static bool native_flow(PyObject* o) {
  return py::native(o, types().flow,
                    {"to_dict", "id", "type", "content", "line_number", "scope_variables", "children"});
}

// ---- the builder -------------------------------------------------------

// chunk.get(key, dflt): exact dicts directly, anything else through .get.
static Ref chunk_get(PyObject* chunk, PyObject* key, PyObject* dflt) {
  if (PyDict_CheckExact(chunk)) {
    PyObject* v = PyDict_GetItemWithError(chunk, key);
    if (v) return Ref::borrow(v);
    py::check_no_error();
    return Ref::borrow(dflt);
  }
  return py::call_method(chunk, "get", key, dflt);
}

static void map_set(PyObject* map, PyObject* key, PyObject* value) {
  if (PyDict_CheckExact(map))
    py::check_int(PyDict_SetItem(map, key, value));
  else
    py::check_int(PyObject_SetItem(map, key, value));
}

Ref truncate(PyObject* content, std::int64_t max_length) {
  std::string c = py::str_arg(content, "_truncate_content", "content");
  return py::str(orlith::code::truncate_content(c, max_length));
}

// One build; every failure leaves as a thrown python_error.
static Ref build_tree(PyObject* self, PyObject* chunks, PyObject* file_path) {
  const Names& N = names();
  Builder& b = inst<Builder>(self);
  const Types& t = types();
  Ref bst = b.bst, node_map = b.node_map;
  const bool own_truncate = py::native(self, t.builder, {"_truncate_content"});
  const bool own_index =
      py::native(bst.get(), t.bst_index, {"insert", "_insert_recursive", "to_dict", "_flatten"}) &&
      nb::inst_ready(nb::handle(bst.get()));
  BSTIndex* index = own_index ? nb::inst_ptr<BSTIndex>(nb::handle(bst.get())) : nullptr;
  auto insert = [&](PyObject* key, PyObject* node_id) {
    if (index) {
      py::kind_arg(key, py::Kind::Str, "insert", "key");
      index_insert(*index, key, node_id);
    } else {
      py::call_method(bst.get(), "insert", key, node_id);
    }
  };

  std::string path = py::text(file_path);
  Ref title = py::str(code::file_title(path));
  Ref one = py::own(PyLong_FromLong(1));
  code::IdBatch ids(static_cast<std::size_t>(PyList_GET_SIZE(chunks)) + 2);
  Ref root = new_flow_node(next_id(ids), N.start, title.get(), one.get());
  FlowNode& r = *nb::inst_ptr<FlowNode>(nb::handle(root.get()));
  map_set(node_map.get(), r.id.get(), root.get());

  Ref empty_text = py::str(""), zero = py::own(PyLong_FromLong(0));
  // A list subclass is walked through its own __iter__, as a for loop would.
  const bool plain = PyList_CheckExact(chunks);
  Ref walk = plain ? Ref() : py::own(PyObject_GetIter(chunks));
  for (Py_ssize_t i = 0;; ++i) {
    Ref chunk;
    if (plain) {
      if (i >= PyList_GET_SIZE(chunks)) break;
      chunk = Ref::borrow(PyList_GET_ITEM(chunks, i));
    } else if (!(chunk = Ref::steal(PyIter_Next(walk.get())))) {
      py::check_no_error();
      break;
    }
    Ref content = chunk_get(chunk.get(), N.content, empty_text.get());
    Ref summary = chunk_get(chunk.get(), N.summary, empty_text.get());
    Ref shown;
    if (py::truth(summary.get()))
      shown = summary;
    else if (own_truncate)
      shown = truncate(content.get(), code::kShownLength);
    else
      shown = py::call_method(self, "_truncate_content", content.get());
    Ref line = chunk_get(chunk.get(), N.start_line, zero.get());
    Ref node = new_flow_node(next_id(ids), N.processing, shown.get(), line.get());
    const Ref id_ref = nb::inst_ptr<FlowNode>(nb::handle(node.get()))->id;
    PyObject* id = id_ref.get();
    map_set(node_map.get(), id, node.get());
    add_child(r, node.get());

    Ref no_keywords = py::own(PyList_New(0));
    Ref keywords = chunk_get(chunk.get(), N.keywords, no_keywords.get());
    Ref it = py::own(PyObject_GetIter(keywords.get()));
    while (Ref kw = Ref::steal(PyIter_Next(it.get()))) insert(kw.get(), id);
    py::check_no_error();
    Ref name = chunk_get(chunk.get(), N.name, Py_None);
    if (py::truth(name.get())) insert(name.get(), id);
  }

  Ref end_line = one;
  if (py::truth(chunks)) {
    Ref minus_one = py::own(PyLong_FromLong(-1));
    Ref last = py::own(PyObject_GetItem(chunks, minus_one.get()));
    end_line = chunk_get(last.get(), N.end_line, zero.get());
  }
  Ref end_text = py::str(code::kEndTitle);
  Ref end = new_flow_node(next_id(ids), N.end, end_text.get(), end_line.get());
  add_child(r, end.get());

  Ref tree = flow_to_dict(root.get());
  Ref flat = index ? index_flatten(index->root.get()) : py::call_method(bst.get(), "to_dict");
  Ref result = py::own(PyDict_New());
  put(result.get(), N.tree, tree.get());
  put(result.get(), N.index, flat.get());
  return result;
}

Ref build(PyObject* self, PyObject* chunks, PyObject* file_path) {
  py::kind_arg(chunks, py::Kind::List, "build", "chunks");
  py::kind_arg(file_path, py::Kind::Str, "build", "file_path");
  try {
    return py::guard([&] { return build_tree(self, chunks, file_path); });
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    const Names& N = names();
    Ref result = py::own(PyDict_New());
    Ref message = py::str(py::exception_text(e.value().ptr()));
    put(result.get(), N.error, message.get());
    put(result.get(), N.tree, Py_None);
    put(result.get(), N.index, Py_None);
    return result;
  }
}

Ref new_flow_node(Ref id, PyObject* type, PyObject* content, PyObject* line) {
  py::kind_arg(content, py::Kind::Str, "FlowNode", "content");
  Ref l = line_arg(line);
  nb::object o = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(types().flow)));
  FlowNode* n = new (nb::inst_ptr<FlowNode>(o)) FlowNode();
  nb::inst_mark_ready(o);
  init_flow(*n, std::move(id), type, content, std::move(l), Py_None);
  return Ref::steal(o.release().ptr());
}

Ref flow_to_dict(PyObject* node) {
  // One frame per node being serialised: its map, its list of serialised
  // children so far and the iterator over its children.
  struct Frame {
    Ref node, dict, list, it;
  };
  auto open = [](PyObject* o) {
    FlowNode& n = inst<FlowNode>(o);
    Ref children = n.children;
    Frame f{Ref::borrow(o), node_head(n), py::own(PyList_New(0)), {}};
    f.it = py::own(PyObject_GetIter(children.get()));
    return f;
  };
  const Names& N = names();
  std::vector<Frame> stack;
  std::unordered_set<PyObject*> on_path{node};
  stack.push_back(open(node));
  for (;;) {
    Frame& top = stack.back();
    Ref child = Ref::steal(PyIter_Next(top.it.get()));
    if (child) {
      if (native_flow(child.get())) {
        if (!on_path.insert(child.get()).second) raise_cycle();
        stack.push_back(open(child.get()));
      } else {
        Ref d = py::call_method(child.get(), "to_dict");
        py::check_int(PyList_Append(top.list.get(), d.get()));
      }
      continue;
    }
    py::check_no_error();
    put(top.dict.get(), N.children, top.list.get());
    Ref done = std::move(top.dict);
    on_path.erase(top.node.get());
    stack.pop_back();
    if (stack.empty()) return done;
    py::check_int(PyList_Append(stack.back().list.get(), done.get()));
  }
}

}  // namespace orlith::outlinetree
