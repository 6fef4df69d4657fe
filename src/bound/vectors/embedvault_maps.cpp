// Lookups by entry id in a cached state (its key table, else its position
// dict) and in the map a change loads, edits and saves (WorkMap), made from
// a state or from a mapping a host handed in. Needs the interpreter lock (a
// state is only touched with it held); a Python error of a key's hash or
// comparison, or of a host's vector, is raised as nb::python_error.
#include <memory>

#include "orlith/bound/vectors/embedvault_ops.hpp"
#include "orlith/bound/vectors/embedvault_store.hpp"

namespace orlith::embedvault {

// ------------------------------------------------------------ work maps

nb::object item_value(const Item& it) {
  if (it.slot.has_data()) return float_list(it.slot);
  return it.pyval;
}

// A dict of each of the n keys (key(i)) to its position.
template <class Key>
static nb::object position_index(std::size_t n, Key key) {
  nb::object idx = py::own(PyDict_New());
  for (std::size_t i = 0; i < n; ++i) {
    nb::object pos = py::own(PyLong_FromSize_t(i));
    py::check_int(PyDict_SetItem(idx.ptr(), key(i), pos.ptr()));
  }
  return idx;
}

static void build_index(WorkMap& wm) {
  wm.index = position_index(wm.items.size(), [&](std::size_t i) { return wm.items[i].key.ptr(); });
}

Py_ssize_t work_find(WorkMap& wm, PyObject* key) {
  if (!wm.index) build_index(wm);
  PyObject* hit = py::found(PyDict_GetItemWithError(wm.index.ptr(), key));
  if (!hit) return -1;
  const Py_ssize_t pos = PyLong_AsSsize_t(hit);
  // The index of a cached state takes in the state's appends, which a map
  // made from it earlier does not hold.
  if (pos < 0 || static_cast<std::size_t>(pos) >= wm.items.size()) return -1;
  PyObject* there = wm.items[static_cast<std::size_t>(pos)].key.ptr();
  if (there != key && !py::check_int(PyObject_RichCompareBool(there, key, Py_EQ))) return -1;
  return pos;
}

// The position index of a cached state (made once per state).
static void state_index(FileState& fs) {
  if (!fs.index) fs.index = position_index(fs.keys.size(), [&](std::size_t i) { return fs.keys[i].ptr(); });
}

std::shared_ptr<const KeyTable> key_table(FileState& fs) {
  if (fs.key_table) return fs.key_table;
  auto t = std::make_shared<KeyTable>();
  const std::size_t n = fs.keys.size();
  bool usable = n < 0x7fffffffu;
  for (std::size_t i = 0; usable && i < n; ++i) {
    PyObject* k = fs.keys[i].ptr();
    usable = k && PyUnicode_CheckExact(k) && PyUnicode_IS_READY(k);
  }
  if (usable) {
    t->size_for(n);
    for (std::size_t i = 0; usable && i < n; ++i) {
      PyObject* k = fs.keys[i].ptr();
      const Py_hash_t h = PyObject_Hash(k);  // a str's hash never fails
      if (h == -1) {
        PyErr_Clear();
        usable = false;
        break;
      }
      t->insert(h, static_cast<std::uint32_t>(i),
                [&](std::uint32_t slot) { return same_text(fs.keys[slot].ptr(), k); });
    }
  }
  if (!usable) t->buckets.clear();
  t->usable = usable;
  fs.key_table = std::move(t);
  return fs.key_table;
}

Py_ssize_t state_find(FileState& fs, PyObject* key) {
  if (PyUnicode_CheckExact(key) && PyUnicode_IS_READY(key)) {
    const std::shared_ptr<const KeyTable> t = key_table(fs);
    if (t->usable) {
      const Py_hash_t h = py::check_int(PyObject_Hash(key));
      return static_cast<Py_ssize_t>(
          t->find(h, [&](std::uint32_t slot) { return same_text(fs.keys[slot].ptr(), key); }));
    }
  }
  state_index(fs);
  PyObject* hit = py::found(PyDict_GetItemWithError(fs.index.ptr(), key));
  return hit ? PyLong_AsSsize_t(hit) : -1;
}

// The loaded map of a cached state: every vector as the cached floats, or,
// for an opaque vector object, as _to_list of it.
void work_from_state(PyObject* self, const FileRef& fs, WorkMap& wm) {
  wm = WorkMap{};
  wm.base = fs->snap;
  wm.from = fs;
  wm.cached = true;
  const Snapshot& s = *fs->snap;
  wm.items.resize(s.size());
  const bool plain_to_list = native_method(self, "_to_list");
  for (std::size_t i = 0; i < s.size(); ++i) {
    Item& it = wm.items[i];
    it.key = fs->keys[i];
    it.jkey = s.jkeys[i];
    it.has_jkey = true;
    it.key_ready = true;
    if (s.slots[i].has_data() && plain_to_list) {
      it.slot = s.slots[i];
    } else {
      PyObject* obj = fs->objs[i].ptr();
      if (!obj) {
        // A vector held only as floats while _to_list is replaced: hand it
        // the vector object the cache stands for.
        nb::object made = py::own(
            PyObject_CallFunctionObjArgs(state().create_vector, float_list(s.slots[i]).ptr(), nullptr));
        fs->objs[i] = made;
        obj = made.ptr();
      }
      it.pyval = to_list_any(self, obj);
    }
  }
  if (plain_to_list) {
    state_index(*fs);
    wm.index = fs->index;
  }
}

// A map handed in from Python (a host's cache entry or _load_vectors result).
void work_from_mapping(PyObject* mapping, bool values_are_objects, PyObject* self, WorkMap& wm) {
  wm = WorkMap{};
  nb::object items = py::own(PyMapping_Items(mapping));
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  wm.items.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    Item& it = wm.items[static_cast<std::size_t>(i)];
    it.key = nb::borrow(PyTuple_GET_ITEM(pair, 0));
    PyObject* val = PyTuple_GET_ITEM(pair, 1);
    it.pyval = values_are_objects ? to_list_any(self, val) : nb::borrow(val);
  }
}

nb::object work_to_dict(const WorkMap& wm) {
  nb::object d = py::own(PyDict_New());
  for (const Item& it : wm.items) {
    nb::object v = item_value(it);
    py::check(v);
    py::check_int(PyDict_SetItem(d.ptr(), it.key.ptr(), v.ptr()));
  }
  return d;
}

// ------------------------------------------------------------------- put

// Puts `item` under its key: in place when present, else at the end.
void work_put(WorkMap& wm, Item item) {
  const Py_ssize_t pos = work_find(wm, item.key.ptr());
  if (pos >= 0) {
    Item& old = wm.items[static_cast<std::size_t>(pos)];
    // The key object and its text stay those of the first insertion.
    old.slot = std::move(item.slot);
    old.pyval = std::move(item.pyval);
    return;
  }
  if (wm.index) {
    nb::object n = nb::steal(PyLong_FromSize_t(wm.items.size()));
    if (wm.from && wm.index.ptr() == wm.from->index.ptr()) {
      // Never change the cached state's own index.
      wm.index = py::own(PyDict_Copy(wm.index.ptr()));
    }
    py::check(n);
    py::check_int(PyDict_SetItem(wm.index.ptr(), item.key.ptr(), n.ptr()));
  }
  wm.items.push_back(std::move(item));
}

}  // namespace orlith::embedvault
