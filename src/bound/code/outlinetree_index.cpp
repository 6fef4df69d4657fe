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
nb::object field(PyObject* o, nb::object BSTNode::* member, const char* name) {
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
      nb::object hold = nb::borrow(x);
      if (py::check_int(PyObject_RichCompareBool(hold.ptr(), node_id, Py_EQ))) return;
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
  nb::object k = field(node, &BSTNode::key, "key");
  if (q.exact && PyUnicode_CheckExact(k.ptr())) {
    const int c = compare_str(q.key, k.ptr());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (insertion) {
    if (py::check_int(PyObject_RichCompareBool(q.key, k.ptr(), Py_LT))) return -1;
    return py::check_int(PyObject_RichCompareBool(q.key, k.ptr(), Py_GT)) ? 1 : 0;
  }
  if (py::check_int(PyObject_RichCompareBool(q.key, k.ptr(), Py_EQ))) return 0;
  return py::check_int(PyObject_RichCompareBool(q.key, k.ptr(), Py_LT)) ? -1 : 1;
}

}  // namespace

// Insertion from `node` down. With `self` set (an index whose
// _insert_recursive is overridden), one level is done here and the rest is
// handed to self._insert_recursive.
void insert_from(PyObject* self, PyObject* node, PyObject* key, PyObject* node_id) {
  const Query q(key);
  nb::object cur = nb::borrow(node);
  CycleGuard guard(node);
  for (;;) {
    if (q.exact && !self) {
      // A stretch over our own nodes runs no Python code, so the links can
      // be followed without taking references.
      PyObject* o = cur.ptr();
      for (BSTNode* n = own_node(o); n && n->kstr;) {
        const int c = std::string_view(q.bytes).compare(n->kb);
        BSTNode* next = c < 0 ? n->left_n : c > 0 ? n->right_n : nullptr;
        if (!next) break;
        o = c < 0 ? n->left.ptr() : n->right.ptr();
        guard.step(o);
        n = next;
      }
      if (o != cur.ptr()) cur = nb::borrow(o);
    }
    const int where = place(q, cur.ptr(), true);
    if (where == 0) {
      nb::object value = field(cur.ptr(), &BSTNode::value, "value");
      append_unique(value.ptr(), node_id);
      return;
    }
    const bool left_side = where < 0;
    nb::object next =
        left_side ? field(cur.ptr(), &BSTNode::left, "left") : field(cur.ptr(), &BSTNode::right, "right");
    if (next.ptr() == Py_None) {
      nb::object fresh = new_bst_node(key, list_of(node_id).ptr());
      set_link(cur.ptr(), left_side, fresh.ptr());
      return;
    }
    if (self) {
      py::call_method(self, "_insert_recursive", next.ptr(), key, node_id);
      return;
    }
    guard.step(next.ptr());
    cur = std::move(next);
  }
}

// The ids under `key` from `node` down (the node's own list), or a new
// empty list; `self` as in insert_from.
nb::object search_from(PyObject* self, PyObject* node, PyObject* key) {
  const Query q(key);
  nb::object cur = nb::borrow(node);
  CycleGuard guard(node);
  for (;;) {
    if (cur.ptr() == Py_None) return py::own(PyList_New(0));
    const int where = place(q, cur.ptr(), false);
    if (where == 0) {
      nb::object value = field(cur.ptr(), &BSTNode::value, "value");
      py::result_of_kind(value.ptr(), py::Kind::List, "_search_recursive");
      return value;
    }
    nb::object next =
        where < 0 ? field(cur.ptr(), &BSTNode::left, "left") : field(cur.ptr(), &BSTNode::right, "right");
    if (self) {
      nb::object r = py::call_method(self, "_search_recursive", next.ptr(), key);
      py::result_of_kind(r.ptr(), py::Kind::List, "_search_recursive");
      return r;
    }
    guard.step(next.ptr());
    cur = std::move(next);
  }
}

static void flat_set(PyObject* flat, PyObject* node) {
  nb::object k = field(node, &BSTNode::key, "key");
  nb::object v = field(node, &BSTNode::value, "value");
  if (PyDict_CheckExact(flat))
    py::check_int(PyDict_SetItem(flat, k.ptr(), v.ptr()));
  else
    py::check_int(PyObject_SetItem(flat, k.ptr(), v.ptr()));
}

// Pre-order from `node` into `flat`. A node met again while it is still
// being walked (a cycle) raises RecursionError; a subtree shared without a
// cycle is walked again, as a recursive walk would.
void flatten_into(PyObject* node, PyObject* flat) {
  struct Frame {
    nb::object node;
    bool right_taken;
  };
  std::vector<Frame> stack;
  std::unordered_set<PyObject*> on_path;
  nb::object next = nb::borrow(node);
  for (;;) {
    while (next.ptr() != Py_None) {
      if (!on_path.insert(next.ptr()).second) raise_cycle();
      flat_set(flat, next.ptr());
      nb::object left = field(next.ptr(), &BSTNode::left, "left");
      stack.push_back(Frame{std::move(next), false});
      next = std::move(left);
    }
    while (!stack.empty() && stack.back().right_taken) {
      on_path.erase(stack.back().node.ptr());
      stack.pop_back();
    }
    if (stack.empty()) return;
    stack.back().right_taken = true;
    next = field(stack.back().node.ptr(), &BSTNode::right, "right");
  }
}

// One level of _flatten for an index whose _flatten is overridden.
void flatten_step(PyObject* self, PyObject* node, PyObject* flat) {
  if (node == Py_None) return;
  flat_set(flat, node);
  nb::object left = field(node, &BSTNode::left, "left");
  py::call_method(self, "_flatten", left.ptr(), flat);
  nb::object right = field(node, &BSTNode::right, "right");
  py::call_method(self, "_flatten", right.ptr(), flat);
}

BSTIndex& index_of(PyObject* self) { return inst<BSTIndex>(self); }

bool native_index(PyObject* self, const char* method) {
  return py::native(self, types().bst_index, {method});
}

void BSTNode::set_key(PyObject* k) {
  key = nb::borrow(k);
  kstr = PyUnicode_CheckExact(k);
  kb.clear();
  if (kstr) kb = py::text(k);
}

void BSTNode::release_children() {
  // Dropping a chain link by link: a node whose last reference is ours hands
  // its children over before it goes, so no destructor recurses.
  std::vector<PyObject*> pending;
  left_n = right_n = nullptr;
  if (left) pending.push_back(left.release().ptr());
  if (right) pending.push_back(right.release().ptr());
  while (!pending.empty()) {
    PyObject* o = pending.back();
    pending.pop_back();
    if (Py_REFCNT(o) == 1) {
      if (BSTNode* n = own_node(o)) {
        n->left_n = n->right_n = nullptr;
        if (n->left) pending.push_back(n->left.release().ptr());
        if (n->right) pending.push_back(n->right.release().ptr());
      }
    }
    Py_DECREF(o);
  }
}

void BSTNode::set_link(bool left_side, PyObject* v) {
  // The old link goes only after the new one is in place.
  nb::object old = left_side ? std::exchange(left, nb::borrow(v)) : std::exchange(right, nb::borrow(v));
  (left_side ? left_n : right_n) = own_node(v);
}

BSTNode::~BSTNode() { release_children(); }

void BSTNode::clear() {
  release_children();
  set_link(true, Py_None);
  set_link(false, Py_None);
  set_key(Py_None);
  value = nb::borrow(Py_None);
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

nb::object list_of(PyObject* item) {
  nb::object l = py::own(PyList_New(1));
  Py_INCREF(item);
  PyList_SET_ITEM(l.ptr(), 0, item);
  return l;
}

nb::object new_bst_node(PyObject* key, PyObject* value) {
  nb::object o = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(types().bst_node)));
  BSTNode* n = new (nb::inst_ptr<BSTNode>(o)) BSTNode();
  nb::inst_mark_ready(o);
  n->set_key(key);
  n->value = nb::borrow(value);
  n->set_link(true, Py_None);
  n->set_link(false, Py_None);
  return o;
}

nb::object new_bst_index() {
  nb::object o = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(types().bst_index)));
  new (nb::inst_ptr<BSTIndex>(o)) BSTIndex{nb::borrow(Py_None)};
  nb::inst_mark_ready(o);
  return o;
}

void index_insert(BSTIndex& index, PyObject* key, PyObject* node_id) {
  if (index.root.ptr() == Py_None) {
    index.root = new_bst_node(key, list_of(node_id).ptr());
    return;
  }
  nb::object root = index.root;
  insert_from(nullptr, root.ptr(), key, node_id);
}

nb::object index_flatten(PyObject* root) {
  nb::object flat = py::own(PyDict_New());
  flatten_into(root, flat.ptr());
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
