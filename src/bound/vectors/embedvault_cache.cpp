// The index's `_vector_cache`: its entries (a read-only map over a
// FileState, also as the host sees it) and the states they stand for, made
// from what was just read or written. One state per file: entries under
// other agent ids of the same file follow it, and a stale one is dropped.
// Needs the interpreter lock (no file lock: callers hold the vectors lock
// where they change the file); a Python error is raised as nb::python_error.
#include <memory>

#include <nanobind/nanobind.h>

#include "orlith/bound/vectors/embedvault_ops.hpp"
#include "orlith/bound/vectors/embedvault_store.hpp"

namespace nb = nanobind;

namespace orlith::embedvault {

// ------------------------------------------------------------------- cache

bool is_map(PyObject* o) { return PyObject_TypeCheck(o, state().map_type); }
FileRef map_state(PyObject* o) { return nb::inst_ptr<VectorMap>(nb::handle(o))->fs; }

// cache[agent_id], or null when absent.
nb::object cache_lookup(PyObject* cache, PyObject* agent_id) {
  if (PyDict_Check(cache)) return nb::borrow(py::found(PyDict_GetItemWithError(cache, agent_id)));
  if (!py::check_int(PySequence_Contains(cache, agent_id))) return nb::object();
  return py::own(PyObject_GetItem(cache, agent_id));
}

// A cached state of the same file under another agent id.
FileRef live_state(PyObject* cache, const std::string& path) {
  if (!PyDict_Check(cache)) return nullptr;
  Py_ssize_t pos = 0;
  PyObject *k, *val;
  while (PyDict_Next(cache, &pos, &k, &val)) {
    if (is_map(val)) {
      FileRef fs = map_state(val);
      if (fs && fs->path == path) return fs;
    }
  }
  return nullptr;
}

static nb::object new_map(FileRef fs) {
  nb::object o = nb::cast(VectorMap{std::move(fs)}, nb::rv_policy::move);
  return nb::borrow(o);
}

// cache[agent_id] = a new entry over `fs`; other agent ids of the same file
// follow it, so no stale copy of that file stays in memory.
void cache_store(PyObject* self, PyObject* agent_id, const FileRef& fs) {
  nb::object cache = py::getattr(self, "_vector_cache");
  nb::object entry = new_map(fs);
  py::check(entry);
  py::check_int(PyObject_SetItem(cache.ptr(), agent_id, entry.ptr()));
  if (PyDict_Check(cache.ptr())) {
    Py_ssize_t pos = 0;
    PyObject *k, *val;
    while (PyDict_Next(cache.ptr(), &pos, &k, &val)) {
      if (val != entry.ptr() && is_map(val)) {
        VectorMap* m = nb::inst_ptr<VectorMap>(nb::handle(val));
        if (m->fs && m->fs != fs && m->fs->path == fs->path) m->fs = fs;
      }
    }
  }
}

// The state of cache[agent_id] when that entry is ours (null otherwise).
FileRef state_in(PyObject* cache, PyObject* agent_id) {
  nb::object entry = cache_lookup(cache, agent_id);
  if (entry && is_map(entry.ptr())) return map_state(entry.ptr());
  return nullptr;
}

FileRef cached_state(PyObject* self, PyObject* agent_id) {
  nb::object cache = py::getattr(self, "_vector_cache");
  return state_in(cache.ptr(), agent_id);
}

// ------------------------------------------------------------ stale entries

// Drops the cache entries of the file at `path` (under every agent id that
// maps to it), so that the next load reads the file.
void drop_file_entries(PyObject* cache, const std::string& path) {
  if (!PyDict_Check(cache)) return;
  std::vector<nb::object> stale;
  Py_ssize_t pos = 0;
  PyObject *k, *val;
  while (PyDict_Next(cache, &pos, &k, &val))
    if (is_map(val) && map_state(val) && map_state(val)->path == path) stale.push_back(nb::borrow(k));
  for (const nb::object& k2 : stale) py::check_int(PyDict_DelItem(cache, k2.ptr()));
}

// Drops cache[agent_id] and every other entry of the file at `path`.
static void drop_entries(PyObject* cache, PyObject* agent_id, const std::string& path) {
  py::check_int(PyObject_DelItem(cache, agent_id));
  drop_file_entries(cache, path);
}

// Drops the entries of `fs`'s file when cache[agent_id] still holds `fs`.
// The caller found `fs` stale after the interpreter lock was let go (a wait
// for the file's lock, a read of the file's end): other threads may have
// dropped the entry since, or put a newer state in its place, which stays.
void drop_stale(PyObject* cache, PyObject* agent_id, const FileRef& fs) {
  if (state_in(cache, agent_id) == fs) drop_entries(cache, agent_id, fs->path);
}

// --------------------------------------------------------- building states

// The cached state for what was just read or written: every value becomes
// the vector that create_vector makes of it (floats already known are shared
// as they are when create_vector is our own). With `take_keys` (a map just
// read, whose key texts are its own), the texts move into the state and the
// map's items point at them there.
FileRef build_state(const std::string& path, WorkMap& wm, bool take_keys) {
  const bool own_cv = native_create_vector();
  nb::object cv;
  if (!own_cv) cv = module_global("create_vector");
  auto fs = std::make_shared<FileState>();
  fs->path = path;
  auto snap = std::make_shared<Snapshot>();
  const std::size_t n = wm.items.size();
  std::size_t chars = 0;
  for (const Item& it : wm.items) chars += it.key_text().size();
  snap->jkeys.reserve(n, chars);
  snap->slots.resize(n);
  fs->keys.resize(n);
  fs->objs.resize(n);

  auto fresh = std::make_shared<Chunk>();
  std::vector<std::size_t> fresh_pos;  // slot positions that take a fresh vector
  std::vector<double> tmp;
  for (std::size_t i = 0; i < n; ++i) {
    Item& it = wm.items[i];
    fs->keys[i] = it.key;
    snap->jkeys.push_back(it.key_text());
    if (take_keys && !it.has_jkey) {
      std::string().swap(it.own_key);
      it.jkey = snap->jkeys[i];
      it.has_jkey = true;
    }
    if (own_cv && it.slot.has_data()) {
      snap->slots[i] = it.slot;
      continue;
    }
    bool have = false;
    if (own_cv) {
      if (exact_float_list(it.pyval.ptr(), tmp)) {
        have = true;
      } else {
        nb::object obj =
            py::own(PyObject_CallFunctionObjArgs(state().create_vector, it.pyval.ptr(), nullptr));
        have = float_buffer(obj.ptr(), tmp);
        fs->objs[i] = obj;
      }
    } else {
      nb::object arg = it.slot.has_data() ? float_list(it.slot) : it.pyval;
      py::check(arg);
      nb::object obj = py::own(PyObject_CallFunctionObjArgs(cv.ptr(), arg.ptr(), nullptr));
      have = float_buffer(obj.ptr(), tmp);
      fs->objs[i] = obj;
    }
    if (have) {
      fresh->offset.push_back(fresh->values.size());
      fresh->length.push_back(static_cast<std::uint32_t>(tmp.size()));
      fresh->values.insert(fresh->values.end(), tmp.begin(), tmp.end());
      fresh_pos.push_back(i);
    }
  }
  if (!fresh_pos.empty()) {
    fresh->finish();
    ChunkRef c = fresh;
    for (std::size_t k = 0; k < fresh_pos.size(); ++k)
      snap->slots[fresh_pos[k]] = Slot{c, static_cast<std::uint32_t>(k)};
  }
  fs->snap = std::move(snap);
  return fs;
}

// ------------------------------------------------------- cache entry views

namespace ops {

nb::object map_item(FileState& fs, std::size_t i) {
  if (!fs.objs[i]) {
    const Slot& s = fs.snap->slots[i];
    nb::object lst = float_list(s);
    fs.objs[i] = py::own(PyObject_CallFunctionObjArgs(state().create_vector, lst.ptr(), nullptr));
  }
  return fs.objs[i];
}

nb::object map_getitem(FileState& fs, PyObject* key) {
  const Py_ssize_t slot = state_find(fs, key);
  if (slot == -1) {
    PyErr_SetObject(PyExc_KeyError, key);
    py::raise_pending();
  }
  return map_item(fs, static_cast<std::size_t>(slot));
}

bool map_contains(FileState& fs, PyObject* key) { return state_find(fs, key) >= 0; }

nb::object map_keys(FileState& fs) {
  nb::object lst = py::own(PyList_New(static_cast<Py_ssize_t>(fs.keys.size())));
  for (std::size_t i = 0; i < fs.keys.size(); ++i)
    PyList_SET_ITEM(lst.ptr(), static_cast<Py_ssize_t>(i), fs.keys[i].inc_ref().ptr());
  return lst;
}

}  // namespace ops

}  // namespace orlith::embedvault
