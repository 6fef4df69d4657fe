// The code outline tree: a flow tree of one file's chunks, a symbol index
// (an unbalanced binary search tree from symbol text to flow-node ids), path
// retrieval over serialised trees and language detection.
//
// Every walk is a loop: a symbol index built from sorted symbols is a chain
// as deep as the symbol count, and hosts may hand us maps nested beyond any
// stack. Walks over our own nodes have no depth limit (a cycle a host made
// by hand raises RecursionError); walks over host maps count each level
// against the interpreter's recursion limit, as a recursive walk would.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <string>

#include <nanobind/nanobind.h>

#include "orlith/api.hpp"
#include "orlith/engine/code/outline_tree.hpp"
#include "orlith/kit/kit.hpp"

namespace ORLITH_API orlith {
namespace outlinetree {

namespace nb = nanobind;
namespace py = orlith::py;

// One node of the flow tree. Every field holds whatever the host assigned.
struct FlowNode {
  nb::object id, type, content, line_number, children, parent_id, scope_variables;
  std::array<nb::object*, 7> fields() {
    return {&id, &type, &content, &line_number, &children, &parent_id, &scope_variables};
  }
  void clear() {
    for (nb::object* f : fields()) *f = nb::borrow(Py_None);
  }
};

// One node of the symbol index. `kb` mirrors `key` as WTF-8 bytes (whose
// byte order is code-point order) while `key` is an exact str.
struct BSTNode {
  nb::object key, value, left, right;
  std::string kb;
  bool kstr = false;
  // Our own initialised nodes behind `left` and `right` (null for anything
  // else), kept with the links so a walk follows them without asking
  // nanobind about each object.
  BSTNode* left_n = nullptr;
  BSTNode* right_n = nullptr;
  void set_key(PyObject* k);
  void set_link(bool left_side, PyObject* v);
  std::array<nb::object*, 4> fields() { return {&key, &value, &left, &right}; }
  // The collector's clear: every field becomes None.
  void clear();
  ~BSTNode();
  // Drops left and right without recursing down a chain.
  void release_children();
};

struct BSTIndex {
  nb::object root;
  std::array<nb::object*, 1> fields() { return {&root}; }
  void clear() { root = nb::borrow(Py_None); }
};

struct Builder {
  nb::object bst, node_map;
  std::array<nb::object*, 2> fields() { return {&bst, &node_map}; }
  void clear() { bst = node_map = nb::borrow(Py_None); }
};

// The keys and words the module uses over and over, interned once when the
// module loads.
struct Names {
#define OUTLINE_NAMES(X) \
  X(id)                  \
  X(type)                \
  X(content)             \
  X(line)                \
  X(scope)               \
  X(children)            \
  X(summary)             \
  X(start_line)          \
  X(end_line)            \
  X(keywords)            \
  X(name)                \
  X(key)                 \
  X(value)               \
  X(left)                \
  X(right)               \
  X(tree)                \
  X(index)               \
  X(error)               \
  X(start)               \
  X(processing)          \
  X(end)
#define OUTLINE_FIELD(n) PyObject* n = nullptr;
  OUTLINE_NAMES(OUTLINE_FIELD)
#undef OUTLINE_FIELD
};
void init_names();

// d[key] = value for a dict made here.
inline void put(PyObject* d, PyObject* key, PyObject* value) { py::check_int(PyDict_SetItem(d, key, value)); }

// The classes, set when the module loads.
struct Types {
  PyTypeObject* flow = nullptr;
  PyTypeObject* bst_node = nullptr;
  PyTypeObject* bst_index = nullptr;
  PyTypeObject* builder = nullptr;
};

// Module-wide state: the classes and the interned names.
struct State {
  Types types;
  Names names;
};
State& state();
inline Types& types() { return state().types; }
inline const Names& names() { return state().names; }

// Counts the levels of a walk against the interpreter's recursion limit;
// entering a level past the limit raises RecursionError.
class Depth {
 public:
  Depth() = default;
  Depth(const Depth&) = delete;
  Depth& operator=(const Depth&) = delete;
  ~Depth() {
    while (levels_ > 0) leave();
  }
  void enter() {
    py::check(Py_EnterRecursiveCall("") == 0);
    ++levels_;
  }
  void leave() {
    Py_LeaveRecursiveCall();
    --levels_;
  }

 private:
  long levels_ = 0;
};

// The C++ state of one of our instances; TypeError when its __init__ never
// ran (a subclass that skipped it).
template <class T>
T& inst(PyObject* self) {
  if (!nb::inst_ready(nb::handle(self)))
    py::raise_type(std::string(Py_TYPE(self)->tp_name) + " object is not initialized");
  return *nb::inst_ptr<T>(nb::handle(self));
}

// RecursionError for a walk that came back to a node it already passed.
[[noreturn]] void raise_cycle();

// Collector support of our classes: their nb::object fields and instance dict are
// visited; clearing sets the fields to None (so an object reached late still
// reads as one of ours) and drops the dict.
int visit_instance_dict(PyObject* self, visitproc visit, void* arg);
void clear_instance_dict(PyObject* self);

template <class T>
int gc_traverse(PyObject* self, visitproc visit, void* arg) {
  if (nb::inst_ready(nb::handle(self)))
    for (nb::object* f : nb::inst_ptr<T>(nb::handle(self))->fields()) Py_VISIT(f->ptr());
  return visit_instance_dict(self, visit, arg);
}
template <class T>
int gc_clear(PyObject* self) {
  if (nb::inst_ready(nb::handle(self))) nb::inst_ptr<T>(nb::handle(self))->clear();
  clear_instance_dict(self);
  return 0;
}
template <class T>
PyType_Slot gc_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(gc_traverse<T>)},
                          {Py_tp_clear, reinterpret_cast<void*>(gc_clear<T>)},
                          {0, nullptr}};

// A property over one nb::object member: any value may be assigned.
template <class T>
void ref_property(nb::class_<T>& cls, const char* name, nb::object T::* member) {
  cls.def_prop_rw(
      name, [member](nb::handle self) { return nb::borrow((inst<T>(self.ptr()).*member).ptr()); },
      [member](nb::handle self, nb::handle v) { inst<T>(self.ptr()).*member = nb::borrow(v); },
      nb::arg("value").none());
}

// New instances, made without going through __init__.
nb::object new_flow_node(nb::object id, PyObject* type, PyObject* content, PyObject* line);
nb::object new_bst_node(PyObject* key, PyObject* value);
nb::object new_bst_index();

// What the module's methods run (outlinetree_flow.cpp).
// The next node id of a batch, as a str.
nb::object next_id(code::IdBatch& ids);
// FlowNode's line_number argument: any number, truncated as int() does.
nb::object line_arg(PyObject* line);
// A new node's fields: no children, no parent.
void init_flow(FlowNode& n, nb::object id, PyObject* type, PyObject* content, nb::object line,
               PyObject* scope);
// FlowNode.add_child.
void add_child(FlowNode& parent, PyObject* child);
// content cut to max_length characters and "..." when longer.
nb::object truncate(PyObject* content, std::int64_t max_length);
// ContextTreeBuilder.build.
nb::object build(PyObject* self, PyObject* chunks, PyObject* file_path);

// The symbol index's methods (outlinetree_index.cpp). `self` null: our own
// walk; else the host's _insert_recursive, _search_recursive or _flatten is
// called for each level.
void insert_from(PyObject* self, PyObject* node, PyObject* key, PyObject* node_id);
nb::object search_from(PyObject* self, PyObject* node, PyObject* key);
void flatten_into(PyObject* node, PyObject* flat);
void flatten_step(PyObject* self, PyObject* node, PyObject* flat);
BSTIndex& index_of(PyObject* self);
// True when `method` is the index's own on `self`.
bool native_index(PyObject* self, const char* method);

// Path retrieval (outlinetree_paths.cpp).
nb::object search_bst_dict(PyObject* node, PyObject* key);
nb::object find_path_to_node(PyObject* node, PyObject* target_id, PyObject* prefix);
nb::object retrieve_path(PyObject* tree_data, PyObject* index_data, PyObject* query);

// Shared steps.
// a < b, a == b, a > b as -1, 0, 1 for two exact str (code-point order).
int compare_str(PyObject* a, PyObject* b);
// The symbol index's own operations (C++ walks; the Python road is chosen
// by the callers).
void index_insert(BSTIndex& index, PyObject* key, PyObject* node_id);
nb::object index_flatten(PyObject* root);
// FlowNode.to_dict of `node` (one of ours), children walked in a loop.
nb::object flow_to_dict(PyObject* node);

// A new list [item].
nb::object list_of(PyObject* item);

}  // namespace outlinetree
}  // namespace orlith
