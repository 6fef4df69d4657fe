// The symbol index: an unbalanced binary search tree from symbol text to the
// ids of the flow nodes that carry it, ordered by code point. Never
// rebalanced: its shape, and so the order of the flat index, follows the
// order of insertion.
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orlith/bound/code/outlinetree.hpp"
#include "orlith/engine/code/outline_tree.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/internals.hpp"

namespace orlith::outlinetree {

namespace {

// The C++ node behind `o` when `o` is one of our nodes.
inline BSTNode* own_node(PyObject* o) {
  if (Py_TYPE(o) != types().bst_node || !nb::inst_ready(o)) return nullptr;
  return nb::inst_ptr<BSTNode>(o);
}

// Fields of any node object: ours are read directly, other objects by
// attribute as Python would.
Ref field(PyObject* o, Ref BSTNode::* member, const char* name) {
  if (BSTNode* n = own_node(o)) return n->*member;
  return py::getattr(o, name);
}
void set_link(PyObject* o, bool left_side, PyObject* v) {
  if (BSTNode* n = own_node(o)) {
    n->set_link(left_side, v);
    return;
  }
  py::setattr(o, left_side ? "left" : "right", v);
}

// The query of one walk, with its WTF-8 bytes when it is an exact str.
struct Query {
  PyObject* key;
  std::string bytes;
  bool exact;
  explicit Query(PyObject* k) : key(k), exact(PyUnicode_CheckExact(k)) {
    if (exact) bytes = py::text(k);
  }
};

// Stops a walk over host links tied into a loop (RecursionError, as a
// recursive walk would end).
class CycleGuard {
 public:
  explicit CycleGuard(PyObject* start) : guard_(start) {}
  void step(PyObject* next) {
    guard_.step(next, [] { raise_cycle(); });
  }

 private:
  code::CycleGuard<PyObject*> guard_;
};

// `node_id not in value`, then value.append(node_id).
void append_unique(PyObject* value, PyObject* node_id) {
  if (PyList_CheckExact(value) && PyUnicode_CheckExact(node_id)) {
    const Py_hash_t hid = PyObject_Hash(node_id);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      PyObject* x = PyList_GET_ITEM(value, i);
      if (x == node_id) return;
      if (PyUnicode_CheckExact(x)) {
        // Lists of ids grow with every chunk that carries the symbol: test
        // the cached hashes first, the text only when they agree.
        const Py_hash_t hx = py::cached_str_hash(x);
        if (hx != -1 && hid != -1 && hx != hid) continue;
        if (py::str_equal(x, node_id)) return;
        continue;
      }
      Ref hold = Ref::borrow(x);
      if (py::check_int(PyObject_RichCompareBool(hold.get(), node_id, Py_EQ))) return;
    }
    py::check_int(PyList_Append(value, node_id));
    return;
  }
  if (py::check_int(PySequence_Contains(value, node_id))) return;
  py::call_method(value, "append", node_id);
}

// Where `q` goes at a node: -1 left, 0 here, 1 right. `insertion` follows
// the insertion's tests (<, then >), otherwise the search's (==, then <).
int place(const Query& q, PyObject* node, bool insertion) {
  if (BSTNode* n = own_node(node); n && n->kstr && q.exact) {
    const int c = std::string_view(q.bytes).compare(n->kb);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  Ref k = field(node, &BSTNode::key, "key");
  if (q.exact && PyUnicode_CheckExact(k.get())) {
    const int c = compare_str(q.key, k.get());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (insertion) {
    if (py::check_int(PyObject_RichCompareBool(q.key, k.get(), Py_LT))) return -1;
    return py::check_int(PyObject_RichCompareBool(q.key, k.get(), Py_GT)) ? 1 : 0;
  }
  if (py::check_int(PyObject_RichCompareBool(q.key, k.get(), Py_EQ))) return 0;
  return py::check_int(PyObject_RichCompareBool(q.key, k.get(), Py_LT)) ? -1 : 1;
}

}  // namespace

// Insertion from `node` down. With `self` set (an index whose
// _insert_recursive is overridden), one level is done here and the rest is
// handed to self._insert_recursive.
void insert_from(PyObject* self, PyObject* node, PyObject* key, PyObject* node_id) {
  const Query q(key);
  Ref cur = Ref::borrow(node);
  CycleGuard guard(node);
  for (;;) {
    if (q.exact && !self) {
      // A stretch over our own nodes runs no Python code, so the links can
      // be followed without taking references.
      PyObject* o = cur.get();
      for (BSTNode* n = own_node(o); n && n->kstr;) {
        const int c = std::string_view(q.bytes).compare(n->kb);
        BSTNode* next = c < 0 ? n->left_n : c > 0 ? n->right_n : nullptr;
        if (!next) break;
        o = c < 0 ? n->left.get() : n->right.get();
        guard.step(o);
        n = next;
      }
      if (o != cur.get()) cur = Ref::borrow(o);
    }
    const int where = place(q, cur.get(), true);
    if (where == 0) {
      Ref value = field(cur.get(), &BSTNode::value, "value");
      append_unique(value.get(), node_id);
      return;
    }
    const bool left_side = where < 0;
    Ref next =
        left_side ? field(cur.get(), &BSTNode::left, "left") : field(cur.get(), &BSTNode::right, "right");
    if (next.get() == Py_None) {
      Ref fresh = new_bst_node(key, list_of(node_id).get());
      set_link(cur.get(), left_side, fresh.get());
      return;
    }
    if (self) {
      py::call_method(self, "_insert_recursive", next.get(), key, node_id);
      return;
    }
    guard.step(next.get());
    cur = std::move(next);
  }
}

// The ids under `key` from `node` down (the node's own list), or a new
// empty list; `self` as in insert_from.
Ref search_from(PyObject* self, PyObject* node, PyObject* key) {
  const Query q(key);
  Ref cur = Ref::borrow(node);
  CycleGuard guard(node);
  for (;;) {
    if (cur.get() == Py_None) return py::own(PyList_New(0));
    const int where = place(q, cur.get(), false);
    if (where == 0) {
      Ref value = field(cur.get(), &BSTNode::value, "value");
      py::result_of_kind(value.get(), py::Kind::List, "_search_recursive");
      return value;
    }
    Ref next =
        where < 0 ? field(cur.get(), &BSTNode::left, "left") : field(cur.get(), &BSTNode::right, "right");
    if (self) {
      Ref r = py::call_method(self, "_search_recursive", next.get(), key);
      py::result_of_kind(r.get(), py::Kind::List, "_search_recursive");
      return r;
    }
    guard.step(next.get());
    cur = std::move(next);
  }
}

static void flat_set(PyObject* flat, PyObject* node) {
  Ref k = field(node, &BSTNode::key, "key");
  Ref v = field(node, &BSTNode::value, "value");
  if (PyDict_CheckExact(flat))
    py::check_int(PyDict_SetItem(flat, k.get(), v.get()));
  else
    py::check_int(PyObject_SetItem(flat, k.get(), v.get()));
}

// Pre-order from `node` into `flat`. A node met again while it is still
// being walked (a cycle) raises RecursionError; a subtree shared without a
// cycle is walked again, as a recursive walk would.
void flatten_into(PyObject* node, PyObject* flat) {
  struct Frame {
    Ref node;
    bool right_taken;
  };
  std::vector<Frame> stack;
  std::unordered_set<PyObject*> on_path;
  Ref next = Ref::borrow(node);
  for (;;) {
    while (next.get() != Py_None) {
      if (!on_path.insert(next.get()).second) raise_cycle();
      flat_set(flat, next.get());
      Ref left = field(next.get(), &BSTNode::left, "left");
      stack.push_back(Frame{std::move(next), false});
      next = std::move(left);
    }
    while (!stack.empty() && stack.back().right_taken) {
      on_path.erase(stack.back().node.get());
      stack.pop_back();
    }
    if (stack.empty()) return;
    stack.back().right_taken = true;
    next = field(stack.back().node.get(), &BSTNode::right, "right");
  }
}

// One level of _flatten for an index whose _flatten is overridden.
void flatten_step(PyObject* self, PyObject* node, PyObject* flat) {
  if (node == Py_None) return;
  flat_set(flat, node);
  Ref left = field(node, &BSTNode::left, "left");
  py::call_method(self, "_flatten", left.get(), flat);
  Ref right = field(node, &BSTNode::right, "right");
  py::call_method(self, "_flatten", right.get(), flat);
}

BSTIndex& index_of(PyObject* self) { return inst<BSTIndex>(self); }

bool native_index(PyObject* self, const char* method) {
  return py::native(self, types().bst_index, {method});
}

void BSTNode::set_key(PyObject* k) {
  key = Ref::borrow(k);
  kstr = PyUnicode_CheckExact(k);
  kb.clear();
  if (kstr) kb = py::text(k);
}

void BSTNode::release_children() {
  // Dropping a chain link by link: a node whose last reference is ours hands
  // its children over before it goes, so no destructor recurses.
  std::vector<PyObject*> pending;
  left_n = right_n = nullptr;
  if (left) pending.push_back(left.release());
  if (right) pending.push_back(right.release());
  while (!pending.empty()) {
    PyObject* o = pending.back();
    pending.pop_back();
    if (Py_REFCNT(o) == 1) {
      if (BSTNode* n = own_node(o)) {
        n->left_n = n->right_n = nullptr;
        if (n->left) pending.push_back(n->left.release());
        if (n->right) pending.push_back(n->right.release());
      }
    }
    Py_DECREF(o);
  }
}

void BSTNode::set_link(bool left_side, PyObject* v) {
  // The old link goes only after the new one is in place.
  Ref old = left_side ? std::exchange(left, Ref::borrow(v)) : std::exchange(right, Ref::borrow(v));
  (left_side ? left_n : right_n) = own_node(v);
}

BSTNode::~BSTNode() { release_children(); }

void BSTNode::clear() {
  release_children();
  set_link(true, Py_None);
  set_link(false, Py_None);
  set_key(Py_None);
  value = Ref::borrow(Py_None);
}

int visit_instance_dict(PyObject* self, visitproc visit, void* arg) {
  if (PyObject** d = py::instance_dict_slot(self)) Py_VISIT(*d);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

void clear_instance_dict(PyObject* self) {
  if (PyObject** d = py::instance_dict_slot(self)) Py_CLEAR(*d);
}

void raise_cycle() { py::raise(PyExc_RecursionError, "maximum recursion depth exceeded"); }

Ref list_of(PyObject* item) {
  Ref l = py::own(PyList_New(1));
  Py_INCREF(item);
  PyList_SET_ITEM(l.get(), 0, item);
  return l;
}

Ref new_bst_node(PyObject* key, PyObject* value) {
  nb::object o = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(types().bst_node)));
  BSTNode* n = new (nb::inst_ptr<BSTNode>(o)) BSTNode();
  nb::inst_mark_ready(o);
  n->set_key(key);
  n->value = Ref::borrow(value);
  n->set_link(true, Py_None);
  n->set_link(false, Py_None);
  return Ref::steal(o.release().ptr());
}

Ref new_bst_index() {
  nb::object o = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(types().bst_index)));
  new (nb::inst_ptr<BSTIndex>(o)) BSTIndex{Ref::borrow(Py_None)};
  nb::inst_mark_ready(o);
  return Ref::steal(o.release().ptr());
}

void index_insert(BSTIndex& index, PyObject* key, PyObject* node_id) {
  if (index.root.get() == Py_None) {
    index.root = new_bst_node(key, list_of(node_id).get());
    return;
  }
  Ref root = index.root;
  insert_from(nullptr, root.get(), key, node_id);
}

Ref index_flatten(PyObject* root) {
  Ref flat = py::own(PyDict_New());
  flatten_into(root, flat.get());
  return flat;
}

void init_names() {
#define OUTLINE_INTERN(n) state().names.n = py::interned(#n);
  OUTLINE_NAMES(OUTLINE_INTERN)
#undef OUTLINE_INTERN
}

State& state() {
  static State s;
  return s;
}

}  // namespace orlith::outlinetree
