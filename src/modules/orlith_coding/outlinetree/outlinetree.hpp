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
#include <nanobind/nanobind.h>

#include <string>

#include "orlith/glue/kit.hpp"

namespace outlinetree {

namespace nb = nanobind;
namespace py = orlith::py;
using py::Ref;

// One node of the flow tree. Every field holds whatever the host assigned.
struct FlowNode {
  Ref id, type, content, line_number, children, parent_id, scope_variables;
};

// One node of the symbol index. `kb` mirrors `key` as WTF-8 bytes (whose
// byte order is code-point order) while `key` is an exact str.
struct BSTNode {
  Ref key, value, left, right;
  std::string kb;
  bool kstr = false;
  void set_key(PyObject* k);
  ~BSTNode();
  // Drops left and right without recursing down a chain.
  void release_children();
};

struct BSTIndex {
  Ref root;
};

struct Builder {
  Ref bst, node_map;
};

// The classes, set when the module loads.
struct Types {
  PyTypeObject* flow = nullptr;
  PyTypeObject* bst_node = nullptr;
  PyTypeObject* bst_index = nullptr;
  PyTypeObject* builder = nullptr;
};
Types& types();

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
    if (Py_EnterRecursiveCall("") != 0) py::raise_pending();
    ++levels_;
  }
  void leave() {
    Py_LeaveRecursiveCall();
    --levels_;
  }

 private:
  long levels_ = 0;
};

// RecursionError for a walk that came back to a node it already passed.
[[noreturn]] void raise_cycle();

// New instances, made without going through __init__.
Ref new_flow_node(PyObject* type, PyObject* content, PyObject* line);
Ref new_bst_node(PyObject* key, PyObject* value);

// Bindings, one per source file.
void bind_paths(nb::module_& m);
void bind_index(nb::module_& m);
void bind_flow(nb::module_& m);
void bind_builder(nb::module_& m);

// Shared steps.
// a < b, a == b, a > b as -1, 0, 1 for two exact str (code-point order).
int compare_str(PyObject* a, PyObject* b);
// The symbol index's own operations (C++ walks; the Python road is chosen
// by the callers).
void index_insert(BSTIndex& index, PyObject* key, PyObject* node_id);
Ref index_flatten(PyObject* root);

// A new list [item].
Ref list_of(PyObject* item);

}  // namespace outlinetree
