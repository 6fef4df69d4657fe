// The memory vector index's file and cache: load, save, add, delete,
// statistics.
#include "orlith/bound/vectors/embedvault.hpp"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "orlith/bound/vectors/embedding_road.hpp"
#include "orlith/bound/vectors/embedvault_ops.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/text.hpp"
#include "orlith/engine/vectors/vector_file.hpp"
#include "orlith/engine/vectors/vector_store.hpp"
#include "orlith/core/vectors.hpp"
#include "orlith/engine/vectors/local_embedder.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/errors.hpp"
#include "orlith/kit/paths.hpp"
#include "orlith/kit/pyjson.hpp"
#include "orlith/kit/streams.hpp"

namespace nb = nanobind;

namespace orlith::embedvault {

State& state() {
  static State s;
  return s;
}

// -------------------------------------------------------------- attributes

Ref get_attr(PyObject* o, const char* name) {
  return Ref::steal(PyObject_GetAttr(o, orlith::py::interned(name)));
}

Ref mget(PyObject* m, const char* key, PyObject* dflt) {
  PyObject* k = orlith::py::interned(key);
  return Ref::steal(orlith::py::mapping_get(m, k, dflt));
}

Ref module_global(const char* name) {
  PyObject* d = PyModule_GetDict(state().module);
  PyObject* o = PyDict_GetItemString(d, name);
  if (!o) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    return Ref();
  }
  return Ref::borrow(o);
}

bool native_create_vector() {
  PyObject* d = PyModule_GetDict(state().module);
  return PyDict_GetItemString(d, "create_vector") == state().create_vector;
}

bool float_buffer(PyObject* o, std::vector<double>& out) {
  if (!PyObject_CheckBuffer(o)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return false;
  }
  const char* fmt = view.format ? view.format : "B";
  if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;
  const bool ok = view.ndim == 1 && view.itemsize == sizeof(double) && std::strcmp(fmt, "d") == 0;
  if (ok) {
    const std::size_t n = static_cast<std::size_t>(view.len) / sizeof(double);
    out.assign(static_cast<const double*>(view.buf), static_cast<const double*>(view.buf) + n);
  }
  PyBuffer_Release(&view);
  return ok;
}

bool exact_float_list(PyObject* o, std::vector<double>& out) {
  if (!PyList_CheckExact(o)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(o);
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* it = PyList_GET_ITEM(o, i);
    if (!PyFloat_CheckExact(it)) return false;
    out[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(it);
  }
  return true;
}

Ref float_list(const double* p, std::size_t n) {
  Ref lst = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!lst) return lst;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* f = PyFloat_FromDouble(p[i]);
    if (!f) return Ref();
    PyList_SET_ITEM(lst.get(), static_cast<Py_ssize_t>(i), f);
  }
  return lst;
}

// ------------------------------------------------------------------- paths

// The index root (file-system bytes) and the agent's folder name.
static bool root_and_folder(PyObject* self, PyObject* agent_id, std::string& root_fs, std::string& folder) {
  std::string id;
  if (!orlith::py::to_wtf8(agent_id, id)) return false;
  Ref root = get_attr(self, "root_path");
  if (!root) return false;
  if (!orlith::py::fs_path(root.get(), root_fs)) return false;
  folder = orlith::text::sanitize_id(id);
  return true;
}

bool agent_paths(PyObject* self, PyObject* agent_id, std::string& dir, std::string& file) {
  std::string root_fs, folder;
  if (!root_and_folder(self, agent_id, root_fs, folder)) return false;
  dir = orlith::io::join(orlith::io::join(root_fs, "agents"), folder);
  file = orlith::io::join(dir, "vectors.json");
  return true;
}

// ------------------------------------------------------------------- cache

static bool is_map(PyObject* o) { return PyObject_TypeCheck(o, state().map_type); }
static FileRef map_state(PyObject* o) { return nb::inst_ptr<VectorMap>(nb::handle(o))->fs; }

// cache[agent_id] (borrowed in `out`, null when absent). False on error.
static bool cache_lookup(PyObject* cache, PyObject* agent_id, Ref& out) {
  if (PyDict_Check(cache)) {
    PyObject* hit = PyDict_GetItemWithError(cache, agent_id);
    if (!hit) return !PyErr_Occurred();
    out = Ref::borrow(hit);
    return true;
  }
  int has = PySequence_Contains(cache, agent_id);
  if (has < 0) return false;
  if (!has) return true;
  out = Ref::steal(PyObject_GetItem(cache, agent_id));
  return static_cast<bool>(out);
}

// A cached state of the same file under another agent id.
static FileRef live_state(PyObject* cache, const std::string& path) {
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

static Ref new_map(FileRef fs) {
  nb::object o = nb::cast(VectorMap{std::move(fs)}, nb::rv_policy::move);
  return Ref::borrow(o.ptr());
}

// cache[agent_id] = a new entry over `fs`; other agent ids of the same file
// follow it, so no stale copy of that file stays in memory.
static bool cache_store(PyObject* self, PyObject* agent_id, const FileRef& fs) {
  Ref cache = get_attr(self, "_vector_cache");
  if (!cache) return false;
  Ref entry = new_map(fs);
  if (!entry) return false;
  if (PyObject_SetItem(cache.get(), agent_id, entry.get()) != 0) return false;
  if (PyDict_Check(cache.get())) {
    Py_ssize_t pos = 0;
    PyObject *k, *val;
    while (PyDict_Next(cache.get(), &pos, &k, &val)) {
      if (val != entry.get() && is_map(val)) {
        VectorMap* m = nb::inst_ptr<VectorMap>(nb::handle(val));
        if (m->fs && m->fs != fs && m->fs->path == fs->path) m->fs = fs;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------- to_list

Ref to_list(PyObject* vector) {
  Ref tolist = Ref::steal(PyObject_GetAttrString(vector, "tolist"));
  Ref result;
  if (tolist) {
    result = Ref::steal(PyObject_CallNoArgs(tolist.get()));
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
    PyErr_Clear();
    Ref data = Ref::steal(PyObject_GetAttrString(vector, "data"));
    if (data) {
      result = data;
    } else {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
      PyErr_Clear();
      return Ref::steal(PySequence_List(vector));
    }
  }
  if (!result) return result;
  if (!orlith::py::check_result(result.get(), orlith::py::Kind::List, "_to_list")) return Ref();
  return result;
}

static Ref to_list_any(PyObject* self, PyObject* vector) {
  if (native_method(self, "_to_list")) return to_list(vector);
  return Ref::steal(PyObject_CallMethod(self, "_to_list", "O", vector));
}

// ------------------------------------------------------------ work maps

Ref item_value(const Item& it) {
  if (it.slot.has_data()) return float_list(it.slot.data(), it.slot.length());
  return it.pyval;
}

static bool build_index(WorkMap& wm) {
  Ref idx = Ref::steal(PyDict_New());
  if (!idx) return false;
  for (std::size_t i = 0; i < wm.items.size(); ++i) {
    Ref n = Ref::steal(PyLong_FromSize_t(i));
    if (!n || PyDict_SetItem(idx.get(), wm.items[i].key.get(), n.get()) != 0) return false;
  }
  wm.index = idx;
  return true;
}

Py_ssize_t work_find(WorkMap& wm, PyObject* key) {
  if (!wm.index && !build_index(wm)) return -2;
  PyObject* hit = PyDict_GetItemWithError(wm.index.get(), key);
  if (!hit) return PyErr_Occurred() ? -2 : -1;
  const Py_ssize_t pos = PyLong_AsSsize_t(hit);
  // The index of a cached state takes in the state's appends, which a map
  // made from it earlier does not hold.
  if (pos < 0 || static_cast<std::size_t>(pos) >= wm.items.size()) return -1;
  PyObject* there = wm.items[static_cast<std::size_t>(pos)].key.get();
  if (there != key) {
    const int same = PyObject_RichCompareBool(there, key, Py_EQ);
    if (same < 0) return -2;
    if (!same) return -1;
  }
  return pos;
}

// The position index of a cached state (made once per state).
static bool state_index(FileState& fs) {
  if (fs.index) return true;
  Ref idx = Ref::steal(PyDict_New());
  if (!idx) return false;
  for (std::size_t i = 0; i < fs.keys.size(); ++i) {
    Ref n = Ref::steal(PyLong_FromSize_t(i));
    if (!n || PyDict_SetItem(idx.get(), fs.keys[i].get(), n.get()) != 0) return false;
  }
  fs.index = idx;
  return true;
}

std::shared_ptr<const KeyTable> key_table(FileState& fs) {
  if (fs.key_table) return fs.key_table;
  auto t = std::make_shared<KeyTable>();
  const std::size_t n = fs.keys.size();
  bool usable = n < 0x7fffffffu;
  for (std::size_t i = 0; usable && i < n; ++i) {
    PyObject* k = fs.keys[i].get();
    usable = k && PyUnicode_CheckExact(k) && PyUnicode_IS_READY(k);
  }
  if (usable) {
    t->size_for(n);
    for (std::size_t i = 0; usable && i < n; ++i) {
      PyObject* k = fs.keys[i].get();
      const Py_hash_t h = PyObject_Hash(k);  // a str's hash never fails
      if (h == -1) {
        PyErr_Clear();
        usable = false;
        break;
      }
      t->insert(h, static_cast<std::uint32_t>(i),
                [&](std::uint32_t slot) { return same_text(fs.keys[slot].get(), k); });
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
      const Py_hash_t h = PyObject_Hash(key);
      if (h == -1) return -2;
      return static_cast<Py_ssize_t>(
          t->find(h, [&](std::uint32_t slot) { return same_text(fs.keys[slot].get(), key); }));
    }
  }
  if (!state_index(fs)) return -2;
  PyObject* hit = PyDict_GetItemWithError(fs.index.get(), key);
  if (!hit) return PyErr_Occurred() ? -2 : -1;
  return PyLong_AsSsize_t(hit);
}

// The loaded map of a cached state: every vector as the cached floats, or,
// for an opaque vector object, as _to_list of it.
static bool work_from_state(PyObject* self, const FileRef& fs, WorkMap& wm) {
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
      PyObject* obj = fs->objs[i].get();
      Ref made;
      if (!obj) {
        // A vector held only as floats while _to_list is replaced: hand it
        // the vector object the cache stands for.
        made = Ref::steal(PyObject_CallFunctionObjArgs(
            state().create_vector, float_list(s.slots[i].data(), s.slots[i].length()).get(), nullptr));
        if (!made) return false;
        fs->objs[i] = made;
        obj = made.get();
      }
      it.pyval = to_list_any(self, obj);
      if (!it.pyval) return false;
    }
  }
  if (plain_to_list) {
    if (!state_index(*fs)) return false;
    wm.index = fs->index;
  }
  return true;
}

// A map handed in from Python (a host's cache entry or _load_vectors result).
static bool work_from_mapping(PyObject* mapping, bool values_are_objects, PyObject* self, WorkMap& wm) {
  wm = WorkMap{};
  Ref items = Ref::steal(PyMapping_Items(mapping));
  if (!items) return false;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  wm.items.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    Item& it = wm.items[static_cast<std::size_t>(i)];
    it.key = Ref::borrow(PyTuple_GET_ITEM(pair, 0));
    PyObject* val = PyTuple_GET_ITEM(pair, 1);
    it.pyval = values_are_objects ? to_list_any(self, val) : Ref::borrow(val);
    if (!it.pyval) return false;
  }
  return true;
}

Ref work_to_dict(const WorkMap& wm) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return d;
  for (const Item& it : wm.items) {
    Ref v = item_value(it);
    if (!v || PyDict_SetItem(d.get(), it.key.get(), v.get()) != 0) return Ref();
  }
  return d;
}

// --------------------------------------------------------- building states

// The cached state for what was just read or written: every value becomes
// the vector that create_vector makes of it (floats already known are shared
// as they are when create_vector is our own). With `take_keys` (a map just
// read, whose key texts are its own), the texts move into the state and the
// map's items point at them there.
static FileRef build_state(const std::string& path, WorkMap& wm, bool take_keys = false) {
  const bool own_cv = native_create_vector();
  Ref cv;
  if (!own_cv) {
    cv = module_global("create_vector");
    if (!cv) return nullptr;
  }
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
      if (exact_float_list(it.pyval.get(), tmp)) {
        have = true;
      } else {
        Ref obj = Ref::steal(PyObject_CallFunctionObjArgs(state().create_vector, it.pyval.get(), nullptr));
        if (!obj) return nullptr;
        have = float_buffer(obj.get(), tmp);
        fs->objs[i] = obj;
      }
    } else {
      Ref arg = it.slot.has_data() ? float_list(it.slot.data(), it.slot.length()) : it.pyval;
      if (!arg) return nullptr;
      Ref obj = Ref::steal(PyObject_CallFunctionObjArgs(cv.get(), arg.get(), nullptr));
      if (!obj) return nullptr;
      have = float_buffer(obj.get(), tmp);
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

// ------------------------------------------------------------------- load

// The embedder of the index's client, as the vector files record it (empty:
// it names none). Never raises.
static std::string client_embedder(PyObject* self) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Ref client = Ref::steal(PyObject_GetAttrString(self, "embedding_client"));
  std::string name = client ? orlith::embedding::embedder_of(client.get()) : std::string();
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  return name;
}

// Records the embedder of the vectors just written to `path` (the vectors
// lock held). A record that cannot be written leaves the old one, which at
// worst has the vectors embedded once more.
static void note_embedder(const std::string& path, const std::string& embedder) noexcept {
  try {
    orlith::vstore::note_embedder(path, embedder);
  } catch (...) {
  }
}

// The agent's vectors lock under the index root (the same lock file for
// every index, store and process on that root): held around each
// load-change-save of vectors.json and the making of the agent folder.
// Taken before the index's own `_lock`, never after it. Whoever takes it
// first on its thread puts back an append that a killed writer left.
class VectorsLock {
 public:
  bool acquire(PyObject* self, PyObject* agent_id) {
    std::string root_fs, folder;
    if (!root_and_folder(self, agent_id, root_fs, folder)) return false;
    std::string dir, file;
    if (!agent_paths(self, agent_id, dir, file)) return false;
    try {
      const bool first = !orlith::io::ReentrantFileLock::held(
          orlith::io::lock_path(root_fs, orlith::io::kVectorsLock, folder));
      lock_ = orlith::py::hold_lock(root_fs, orlith::io::kVectorsLock, folder);
      if (first) {
        std::vector<std::string> notices;
        {
          orlith::py::GilRelease nogil;
          if (orlith::io::append_pending(file)) orlith::io::recover_append(file, &notices);
        }
        // A vector file in a state the append cannot have left is kept as
        // it is; one line says so.
        for (const std::string& n : notices)
          if (!kDiag.err(n)) return false;
      }
    } catch (nb::python_error& e) {
      e.restore();
      return false;
    } catch (...) {
      orlith::py::set_error_from_current_exception();
      return false;
    }
    return true;
  }

 private:
  std::unique_ptr<orlith::io::ReentrantFileLock> lock_;
};

// A reader's hold on the agent's vectors lock: shared with other readers,
// never while a writer changes the file. An append that a killed writer
// left is put back first (under the lock taken as a writer).
class VectorsReadLock {
 public:
  bool acquire(PyObject* self, PyObject* agent_id, const std::string& file) {
    std::string root_fs, folder;
    if (!root_and_folder(self, agent_id, root_fs, folder)) return false;
    for (;;) {
      bool pending = false;
      try {
        orlith::py::GilRelease nogil;
        const std::string path = orlith::io::lock_path(root_fs, orlith::io::kVectorsLock, folder);
        lock_ = std::make_unique<orlith::io::SharedFileLock>(path);
        pending = orlith::io::append_pending(file) && !orlith::io::ReentrantFileLock::held(path);
      } catch (...) {
        orlith::py::set_error_from_current_exception();
        return false;
      }
      if (!pending) return true;
      // Left by a writer that is gone (a live one holds the lock).
      lock_.reset();
      VectorsLock writer;
      if (!writer.acquire(self, agent_id)) return false;
    }
  }
  void release() { lock_.reset(); }

 private:
  std::unique_ptr<orlith::io::SharedFileLock> lock_;
};

// Reads and parses the file into `wm` and the cache. False with a Python
// error set (the caller reports it as a failed load).
static bool read_file_into(PyObject* self, PyObject* agent_id, const std::string& path, WorkMap& wm) {
  FileRead read;
  const std::string embedder = client_embedder(self);
  std::string made_by;
  VectorsReadLock read_lock;
  if (!read_lock.acquire(self, agent_id, path)) return false;
  try {
    orlith::py::GilRelease nogil;
    read_vector_file(path, read);
    if (!embedder.empty()) made_by = orlith::vstore::read_embedder(path);
  } catch (...) {
    orlith::py::set_error_from_current_exception();
    return false;
  }
  read_lock.release();  // read: writers may go on
  // Vectors of another embedder than the client's are never compared with
  // its query vectors: they count as missing, so the searches embed them
  // again and the next save replaces the file.
  const bool foreign = !made_by.empty() && made_by != embedder;
  wm = WorkMap{};
  vstore::PlainFile& pf = read.pf;
  if (read.plain) {
    ChunkRef c;
    {
      orlith::py::GilRelease nogil;
      c = chunk_of(pf);
    }
    wm.items.resize(pf.keys.size());
    for (std::size_t i = 0; i < pf.keys.size(); ++i) {
      Item& it = wm.items[i];
      const std::string& k = pf.keys[i];
      it.key = Ref::steal(pf.key_ascii[i]
                              ? PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size()))
                              : orlith::py::from_wtf8(k));
      if (!it.key) return false;
      it.own_key = std::move(pf.keys[i]);
      it.key_ready = true;
      it.slot = Slot{c, static_cast<std::uint32_t>(i)};
    }
  } else {
    orlith::json::Value dom;
    if (!orlith::py::parse_bytes(read.bytes, dom)) return false;
    if (!dom.is_object()) {
      static const char* names[] = {"NoneType", "bool", "int", "int", "float", "str", "list", "dict"};
      PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute 'items'",
                   names[static_cast<int>(dom.kind())]);
      return false;
    }
    auto chunk = std::make_shared<Chunk>();
    std::vector<std::size_t> pos;
    auto& members = dom.object_items();
    wm.items.resize(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      Item& it = wm.items[i];
      it.key = Ref::steal(orlith::py::from_wtf8(members[i].first));
      if (!it.key) return false;
      it.own_key = members[i].first;
      it.key_ready = true;
      const orlith::json::Value& val = members[i].second;
      bool floats = val.is_array();
      if (floats)
        for (const auto& x : val.array_items())
          if (!x.is_float()) {
            floats = false;
            break;
          }
      if (floats) {
        chunk->offset.push_back(chunk->values.size());
        chunk->length.push_back(static_cast<std::uint32_t>(val.size()));
        for (const auto& x : val.array_items()) chunk->values.push_back(x.as_double());
        pos.push_back(i);
      } else {
        it.pyval = Ref::steal(orlith::py::to_python(val));
        if (!it.pyval) return false;
      }
    }
    chunk->finish();
    ChunkRef c = chunk;
    for (std::size_t k = 0; k < pos.size(); ++k)
      wm.items[pos[k]].slot = Slot{c, static_cast<std::uint32_t>(k)};
  }
  if (foreign) {
    std::string shown;
    if (!orlith::py::to_wtf8(agent_id, shown)) return false;
    wm.items.clear();
    if (!kDiag.err("Vectors for " + shown + " were made by " + made_by + ", not " + embedder +
                   ": they count as missing and are embedded again"))
      return false;
  }
  FileRef fs = build_state(path, wm, true);
  if (!fs) return false;
  wm.base = fs->snap;  // holds the key texts the items point at
  fs->stamp = read.stamp;
  fs->mark = read.mark;
  // A state that left the file's vectors out is written whole.
  fs->canonical = !foreign && read.plain && pf.canonical && native_create_vector();
  if (!cache_store(self, agent_id, fs)) return false;
  return true;
}

bool load(PyObject* self, Vault* v, PyObject* agent_id, WorkMap& wm) {
  wm = WorkMap{};
  Ref cache = get_attr(self, "_vector_cache");
  if (!cache) return false;
  Ref entry;
  if (!cache_lookup(cache.get(), agent_id, entry)) return false;
  if (entry) {
    if (is_map(entry.get())) {
      FileRef fs = map_state(entry.get());
      if (fs) return work_from_state(self, fs, wm);
      return true;
    }
    // Set by the host: a mapping from entry id to vector object.
    return work_from_mapping(entry.get(), true, self, wm);
  }
  std::string dir, path;
  if (!agent_paths(self, agent_id, dir, path)) return false;
  // Another agent id of the same file is cached: that is what the file holds.
  if (FileRef live = live_state(cache.get(), path)) {
    if (!cache_store(self, agent_id, live)) return false;
    return work_from_state(self, live, wm);
  }
  if (!orlith::io::exists(path)) return true;
  if (read_file_into(self, agent_id, path, wm)) {
    v->unreadable.erase(path);
    return true;
  }
  if (!orlith::py::pending_is_exception()) return false;
  std::string e = orlith::py::take_error_text();
  wm = WorkMap{};
  v->unreadable.insert(path);
  return kDiag.err("Failed to load vectors: " + e);
}

bool cached_state(PyObject* self, PyObject* agent_id, FileRef& out) {
  out = nullptr;
  Ref cache = get_attr(self, "_vector_cache");
  if (!cache) return false;
  Ref entry;
  if (!cache_lookup(cache.get(), agent_id, entry)) return false;
  if (entry && is_map(entry.get())) {
    out = map_state(entry.get());
  }
  return true;
}

bool load_any(PyObject* self, Vault* v, PyObject* agent_id, WorkMap& wm) {
  if (native_method(self, "_load_vectors")) return load(self, v, agent_id, wm);
  Ref d = Ref::steal(PyObject_CallMethod(self, "_load_vectors", "O", agent_id));
  if (!d) return false;
  return work_from_mapping(d.get(), false, self, wm);
}

// ------------------------------------------------------------------- save

// The text json.dumps gives for a key that is not a str.
static bool json_key(PyObject* key, std::string& out) {
  out.clear();
  if (PyUnicode_Check(key)) return orlith::py::to_wtf8(key, out);
  if (PyFloat_Check(key)) {
    orlith::json::write_float_json(PyFloat_AS_DOUBLE(key), out);
    return true;
  }
  if (key == Py_True) {
    out = "true";
    return true;
  }
  if (key == Py_False) {
    out = "false";
    return true;
  }
  if (key == Py_None) {
    out = "null";
    return true;
  }
  if (PyLong_Check(key)) {
    Ref s = Ref::steal(PyLong_Type.tp_repr(key));
    return s && orlith::py::to_wtf8(s.get(), out);
  }
  PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.200s",
               Py_TYPE(key)->tp_name);
  return false;
}

// json.dumps(vectors) of the map. Needs the interpreter lock unless every
// value is known as floats and every key text is ready.
static bool serialize(WorkMap& wm, std::string& out) {
  out.clear();
  out.push_back('{');
  std::vector<double> tmp;
  for (std::size_t i = 0; i < wm.items.size(); ++i) {
    Item& it = wm.items[i];
    if (i) out.append(", ", 2);
    if (!it.key_ready) {
      if (!json_key(it.key.get(), it.own_key)) return false;
      it.has_jkey = false;
      it.key_ready = true;
    }
    orlith::vstore::append_key(out, it.key_text());
    out.append(": ", 2);
    if (it.slot.has_data()) {
      orlith::vstore::append_array(out, it.slot.data(), it.slot.length());
    } else if (exact_float_list(it.pyval.get(), tmp)) {
      orlith::vstore::append_array(out, tmp.data(), tmp.size());
    } else if (!orlith::py::dumps(it.pyval.get(), orlith::json::Style::Compact, false, out)) {
      return false;
    }
  }
  out.push_back('}');
  return true;
}

static bool all_ready(const WorkMap& wm) {
  for (const Item& it : wm.items)
    if (!it.key_ready || !it.slot.has_data()) return false;
  return true;
}

// Before a save: str keys get their text, and every value that is a list of
// floats becomes floats of one new chunk (which the new cache state then
// shares).
static bool prepare_items(WorkMap& wm) {
  auto chunk = std::make_shared<Chunk>();
  std::vector<std::size_t> pos;
  std::vector<double> tmp;
  std::size_t hint = 0;
  for (const Item& it : wm.items)
    if (!it.slot.has_data() && it.pyval && PyList_CheckExact(it.pyval.get()))
      hint += static_cast<std::size_t>(PyList_GET_SIZE(it.pyval.get()));
  chunk->values.reserve(hint);
  for (std::size_t i = 0; i < wm.items.size(); ++i) {
    Item& it = wm.items[i];
    if (!it.key_ready && PyUnicode_Check(it.key.get())) {
      if (!orlith::py::to_wtf8(it.key.get(), it.own_key)) return false;
      it.has_jkey = false;
      it.key_ready = true;
    }
    if (it.slot.has_data() || !exact_float_list(it.pyval.get(), tmp)) continue;
    chunk->offset.push_back(chunk->values.size());
    chunk->length.push_back(static_cast<std::uint32_t>(tmp.size()));
    chunk->values.insert(chunk->values.end(), tmp.begin(), tmp.end());
    pos.push_back(i);
  }
  if (pos.empty()) return true;
  {
    orlith::py::GilRelease nogil;
    chunk->finish();
  }
  ChunkRef c = chunk;
  for (std::size_t k = 0; k < pos.size(); ++k) {
    Item& it = wm.items[pos[k]];
    it.slot = Slot{c, static_cast<std::uint32_t>(k)};
    it.pyval = Ref();
  }
  return true;
}

static std::size_t text_size_hint(const WorkMap& wm) {
  std::size_t n = 2;
  for (const Item& it : wm.items) {
    n += 6 + it.key_text().size();
    if (it.slot.has_data()) n += static_cast<std::size_t>(it.slot.length()) * 22 + 2;
  }
  return n;
}

// Drops the cache entries of the file at `path` (under every agent id that
// maps to it), so that the next load reads the file.
static bool drop_file_entries(PyObject* cache, const std::string& path) {
  if (!PyDict_Check(cache)) return true;
  std::vector<Ref> stale;
  Py_ssize_t pos = 0;
  PyObject *k, *val;
  while (PyDict_Next(cache, &pos, &k, &val))
    if (is_map(val) && map_state(val) && map_state(val)->path == path) stale.push_back(Ref::borrow(k));
  for (const Ref& k2 : stale)
    if (PyDict_DelItem(cache, k2.get()) != 0) return false;
  return true;
}

// ---------------------------------------------------------------- appends

// Entries put after a state's last one (new keys, floats known).
struct Appended {
  std::vector<Ref> keys;
  std::vector<std::string> jkeys;
  std::vector<Slot> slots;
};

// Puts `add` at the end of the state in place, as the file now holds it
// (`stamp`). Nothing already in the state moves: the snapshot grows in place
// while it has room, else a copy with twice the room takes its place (whoever
// holds the old one keeps it). The index and the key table take the new keys
// (a table without room is dropped and made again on demand).
static bool extend_state(FileState& fs, Appended& add, const orlith::io::FileStamp& stamp,
                         const orlith::io::AppendMark& mark) {
  const std::size_t n0 = fs.keys.size(), k = add.keys.size();
  append_entries(fs.snap, add.jkeys, add.slots);
  for (std::size_t i = 0; i < k; ++i) {
    fs.keys.push_back(add.keys[i]);
    fs.objs.emplace_back();
  }
  fs.stamp = stamp;
  fs.mark = mark;
  if (fs.index) {
    for (std::size_t i = 0; i < k; ++i) {
      Ref n = Ref::steal(PyLong_FromSize_t(n0 + i));
      if (!n || PyDict_SetItem(fs.index.get(), add.keys[i].get(), n.get()) != 0) {
        fs.index = Ref();  // made again on demand
        return false;
      }
    }
  }
  if (KeyTable* t = fs.key_table.get()) {
    bool room = t->room_for(n0 + k);
    for (std::size_t i = 0; room && i < k; ++i) {
      PyObject* key = add.keys[i].get();
      room = PyUnicode_CheckExact(key) && PyUnicode_IS_READY(key);
    }
    if (room) {
      for (std::size_t i = 0; i < k; ++i) {
        const Py_hash_t h = PyObject_Hash(add.keys[i].get());
        if (h == -1) return false;
        t->add_new(h, static_cast<std::uint32_t>(n0 + i));
      }
    } else {
      fs.key_table.reset();
    }
  }
  return true;
}

// The vectors another writer appended to the state's file since it was read
// or written here (`now`: the file's stamp), read from where the file ended
// and put into the state. False when the file changed in any other way (or
// the new entries cannot be taken as an append): the caller reads it whole.
static bool take_appended(FileState& fs, const orlith::io::FileStamp& now) {
  orlith::vstore::PlainFile pf;
  orlith::io::AppendMark next;
  {
    orlith::py::GilRelease nogil;
    if (!read_appended(fs.path, fs.stamp, fs.mark, now, fs.canonical, fs.keys.size() > 0, pf, next))
      return false;
  }
  ChunkRef c = chunk_of(pf);
  Appended add;
  for (std::size_t i = 0; i < pf.keys.size(); ++i) {
    Ref key = Ref::steal(orlith::py::from_wtf8(pf.keys[i]));
    if (!key) return false;
    if (state_find(fs, key.get()) != -1) {
      PyErr_Clear();
      return false;  // not a plain append: read whole
    }
    add.keys.push_back(std::move(key));
    add.jkeys.push_back(std::move(pf.keys[i]));
    add.slots.push_back(Slot{c, static_cast<std::uint32_t>(i)});
  }
  if (!extend_state(fs, add, now, next)) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// Before a change is saved (the vectors lock held): a cached map whose file
// was rewritten or removed since it was read or written here (by another
// process or another index on the root) is dropped, so that the change is
// made to the file's current content instead of overwriting it; entries that
// another writer only appended are read from the file's end into the map.
// Searches check the same through current_state.
static bool drop_if_stale(PyObject* self, PyObject* agent_id) {
  Ref cache = get_attr(self, "_vector_cache");
  if (!cache) return false;
  Ref entry;
  if (!cache_lookup(cache.get(), agent_id, entry)) return false;
  if (!entry || !is_map(entry.get())) return true;
  FileRef fs = map_state(entry.get());
  if (!fs) return true;
  const orlith::io::FileStamp now = orlith::io::stamp_of(fs->path);
  if (now == fs->stamp) return true;
  if (take_appended(*fs, now)) return true;
  if (PyObject_DelItem(cache.get(), agent_id) != 0) return false;
  return drop_file_entries(cache.get(), fs->path);
}

bool current_state(PyObject* self, PyObject* agent_id, FileRef& out) {
  if (!cached_state(self, agent_id, out)) return false;
  if (!out) return true;
  if (orlith::io::stamp_of(out->path) == out->stamp) return true;
  // Another writer changed the file: what it appended is read from the
  // file's end (readers excluded only from a change in progress); a file
  // changed in any other way is read again whole by the caller.
  VectorsReadLock read_lock;
  if (!read_lock.acquire(self, agent_id, out->path)) return false;
  const orlith::io::FileStamp now = orlith::io::stamp_of(out->path);
  if (now == out->stamp || take_appended(*out, now)) return true;
  read_lock.release();
  const std::string path = out->path;
  out = nullptr;
  Ref cache = get_attr(self, "_vector_cache");
  if (!cache) return false;
  if (PyObject_DelItem(cache.get(), agent_id) != 0) return false;
  return drop_file_entries(cache.get(), path);
}

// What a change to an agent's map holds while it reads the map again and
// saves it: the agent's vectors lock, then the index's `_lock`, with a cached
// map that is no longer the file's content dropped. Released in reverse order
// when it goes out of scope. acquire is false on a Python error.
class ChangeLock {
 public:
  bool acquire(PyObject* self, PyObject* agent_id) {
    if (!file_lock_.acquire(self, agent_id)) return false;
    if (!guard_.acquire(get_attr(self, "_lock").get())) return false;
    return drop_if_stale(self, agent_id);
  }

 private:
  VectorsLock file_lock_;
  orlith::py::PyLockHold guard_;
};

// Moves a file that could not be read out of the way of the next write.
static bool move_aside(const std::string& path, std::string& aside) {
  aside = path + ".unreadable";
  for (int k = 1; orlith::io::lexists(aside); ++k) aside = path + ".unreadable-" + std::to_string(k);
  try {
    orlith::io::AppendGroup::settle(path);
  } catch (const orlith::io::Error& e) {
    orlith::py::set_os_error(e);
    return false;
  }
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    orlith::py::set_os_error(orlith::io::Error(errno, path));
    return false;
  }
  return true;
}

int save(PyObject* self, Vault* v, PyObject* agent_id, WorkMap& wm) {
  std::string dir, path;
  if (!agent_paths(self, agent_id, dir, path)) return -1;
  VectorsLock file_lock;
  if (!file_lock.acquire(self, agent_id)) return -1;
  try {
    orlith::io::mkdir(dir, true, true);
  } catch (const orlith::io::Error& e) {
    orlith::py::set_os_error(e);
    return -1;
  }
  orlith::py::PyLockHold guard;
  if (!guard.acquire(get_attr(self, "_lock").get())) return -1;

  auto fail = [&]() -> int {
    if (!orlith::py::pending_is_exception()) return -1;
    std::string e = orlith::py::take_error_text();
    return kDiag.err("Failed to save vectors: " + e) ? 0 : -1;
  };

  std::string text;
  const std::string embedder = client_embedder(self);
  bool ok = prepare_items(wm);
  // Every value written as the floats the new state holds: the file is then
  // json.dumps of that state and can take appends.
  const bool canonical = ok && all_ready(wm) && native_create_vector();
  FileRef fs;
  try {
    if (!ok) {
      // reported below
    } else if (canonical) {
      orlith::py::GilRelease nogil;
      text.reserve(text_size_hint(wm));
      serialize(wm, text);
    } else {
      ok = serialize(wm, text);
    }
    // Every value must make a vector before anything is written: a file
    // holding one that cannot would fail to load as a whole next time.
    if (ok) {
      fs = build_state(path, wm);
      ok = static_cast<bool>(fs);
    }
    if (ok && v->unreadable.count(path) && orlith::io::lexists(path)) {
      // What could not be read is kept beside the new file, never replaced.
      std::string aside;
      ok = move_aside(path, aside);
      if (ok) {
        v->unreadable.erase(path);
        std::string shown;
        Ref p = Ref::steal(orlith::py::fs_decode(aside));
        if (!p || !orlith::py::to_wtf8(p.get(), shown) ||
            !kDiag.err("Moved unreadable vectors file aside to " + shown))
          return -1;
      }
    }
    if (ok) {
      orlith::py::GilRelease nogil;
      orlith::io::AppendGroup::settle(path);
      orlith::io::write_atomic(path, text);
      fs->stamp = orlith::io::stamp_of(path);
      fs->mark = orlith::io::mark_of(path, fs->stamp, orlith::vstore::kTail.size(), text);
      fs->canonical = canonical;
      note_embedder(path, embedder);
    }
  } catch (...) {
    orlith::py::set_error_from_current_exception();
    ok = false;
  }
  if (!ok) return fail();
  v->unreadable.erase(path);

  if (!cache_store(self, agent_id, fs)) return fail();
  return 1;
}

// Puts `items` (new to the map) after the file's entries in place, when the
// index's own roads run and the cached state is the file's content in the
// form json.dumps gives it: only the new entries' bytes are written, and the
// file reads as a whole rewrite would have left it. Call with the vectors
// lock and `_lock` held, after drop_if_stale. Returns 2 when appended, 1
// when the write failed (reported; nothing changed), 0 when the map must be
// saved whole instead, -1 on a Python error.
static int try_append(PyObject* self, Vault* v, PyObject* agent_id, std::vector<Item>& items) {
  if (items.empty() || !native_method(self, "_load_vectors") || !native_method(self, "_save_vectors") ||
      !native_method(self, "_to_list") || !native_create_vector())
    return 0;
  FileRef fs;
  if (!cached_state(self, agent_id, fs)) return -1;
  if (!fs || !fs->canonical || v->unreadable.count(fs->path)) return 0;
  orlith::vstore::FlatMap flat;
  Appended add;
  Ref seen = Ref::steal(PySet_New(nullptr));
  if (!seen) return -1;
  std::vector<double> tmp;
  for (Item& it : items) {
    if (!PyUnicode_CheckExact(it.key.get())) return 0;
    if (!it.slot.has_data()) {
      // A list of floats from the client: the state keeps its floats.
      if (!it.pyval || !exact_float_list(it.pyval.get(), tmp)) return 0;
      it.slot = Slot{make_chunk(tmp.data(), tmp.size()), 0};
    }
    const Py_ssize_t slot = state_find(*fs, it.key.get());
    if (slot == -2) return -1;
    const bool there = slot >= 0;
    const int twice = PySet_Contains(seen.get(), it.key.get());
    if (twice < 0) return -1;
    if (there || twice) return 0;  // replaces a vector in its place: a whole rewrite
    if (PySet_Add(seen.get(), it.key.get()) != 0) return -1;
    std::string key;
    if (!orlith::py::to_wtf8(it.key.get(), key)) return -1;
    flat.keys.push_back(key);
    flat.offset.push_back(flat.block.size());
    flat.length.push_back(it.slot.length());
    flat.block.insert(flat.block.end(), it.slot.data(), it.slot.data() + it.slot.length());
    add.keys.push_back(it.key);
    add.jkeys.push_back(std::move(key));
    add.slots.push_back(it.slot);
  }
  orlith::io::FileStamp stamp;
  orlith::io::AppendMark mark;
  bool ok = true;
  std::string root_fs, folder;
  if (!root_and_folder(self, agent_id, root_fs, folder)) return -1;
  const std::string embedder = client_embedder(self);
  try {
    orlith::py::GilRelease nogil;
    if (orlith::io::stamp_of(fs->path) != fs->stamp) {
      ok = false;
    } else {
      // Inside a change of the memory store's lists (add_memory), the new
      // vector is undone or kept with the memory it belongs to.
      orlith::io::AppendGroup::join(fs->path,
                                    orlith::io::lock_path(root_fs, orlith::io::kVectorsLock, folder));
      const std::string entry = orlith::vstore::append_text(flat, fs->keys.size() > 0);
      ok = orlith::io::append_before_tail(fs->path, orlith::vstore::kTail, entry);
      if (ok) {
        stamp = orlith::io::stamp_of(fs->path);
        mark = orlith::io::mark_of(fs->path, stamp, orlith::vstore::kTail.size());
        note_embedder(fs->path, embedder);
      }
    }
  } catch (const orlith::io::Error& e) {
    orlith::py::set_os_error(e);
    std::string msg = orlith::py::take_error_text();
    return kDiag.err("Failed to save vectors: " + msg) ? 1 : -1;
  } catch (...) {
    orlith::py::set_error_from_current_exception();
    if (!orlith::py::pending_is_exception()) return -1;
    std::string msg = orlith::py::take_error_text();
    return kDiag.err("Failed to save vectors: " + msg) ? 1 : -1;
  }
  if (!ok) return 0;
  if (!extend_state(*fs, add, stamp, mark)) return -1;
  return 2;
}

// self._save_vectors through the instance: 1 saved, 0 reported failure,
// -1 Python error.
static int save_any(PyObject* self, Vault* v, PyObject* agent_id, WorkMap& wm) {
  if (native_method(self, "_save_vectors")) return save(self, v, agent_id, wm);
  Ref d = work_to_dict(wm);
  if (!d) return -1;
  Ref r = Ref::steal(PyObject_CallMethod(self, "_save_vectors", "OO", agent_id, d.get()));
  if (!r) return -1;
  return r.get() == Py_False ? 0 : 1;
}

// Puts `item` under its key: in place when present, else at the end.
static bool work_put(WorkMap& wm, Item item) {
  Py_ssize_t pos = work_find(wm, item.key.get());
  if (pos == -2) return false;
  if (pos >= 0) {
    Item& old = wm.items[static_cast<std::size_t>(pos)];
    // The key object and its text stay those of the first insertion.
    old.slot = std::move(item.slot);
    old.pyval = std::move(item.pyval);
    return true;
  }
  if (wm.index) {
    Ref n = Ref::steal(PyLong_FromSize_t(wm.items.size()));
    if (wm.from && wm.index.get() == wm.from->index.get()) {
      // Never change the cached state's own index.
      Ref copy = Ref::steal(PyDict_Copy(wm.index.get()));
      if (!copy) return false;
      wm.index = copy;
    }
    if (!n || PyDict_SetItem(wm.index.get(), item.key.get(), n.get()) != 0) return false;
  }
  wm.items.push_back(std::move(item));
  return true;
}

// Puts the items into the agent's map and saves it once. The map is read
// again under the agent's vectors lock and the index's `_lock`, so what other
// threads and processes saved meanwhile stays. False on a Python error; a
// failed save has reported itself and counts as done.
static bool put_and_save(PyObject* self, Vault* v, PyObject* agent_id, std::vector<Item>& items) {
  ChangeLock lock;
  if (!lock.acquire(self, agent_id)) return false;
  // A cached state takes new vectors as an append without a loaded map (a
  // copy of every entry); otherwise the load caches the file first.
  FileRef held;
  if (!cached_state(self, agent_id, held)) return false;
  int appended = held ? try_append(self, v, agent_id, items) : 0;
  if (appended < 0) return false;
  if (appended > 0) return true;
  WorkMap wm;
  if (!load_any(self, v, agent_id, wm)) return false;
  if (!held) {
    appended = try_append(self, v, agent_id, items);
    if (appended < 0) return false;
    if (appended > 0) return true;
  }
  for (Item& it : items)
    if (!work_put(wm, std::move(it))) return false;
  return save_any(self, v, agent_id, wm) >= 0;
}

// --------------------------------------------------------------- embedding

// An embedded vector turned into the stored list; with our vector type the
// floats are read straight from the vector object.
static bool vector_to_item(PyObject* self, PyObject* vec, Item& item) {
  if (Py_TYPE(vec) == state().vector_type && native_method(self, "_to_list")) {
    if (const orlith::embedding::Vector* ours = orlith::embedding::as_vector(vec)) {
      item.slot = Slot{make_chunk(ours->data(), ours->values.size()), 0};
      return true;
    }
    std::vector<double> tmp;
    if (float_buffer(vec, tmp)) {
      item.slot = Slot{make_chunk(tmp.data(), tmp.size()), 0};
      return true;
    }
  }
  item.pyval = to_list_any(self, vec);
  return static_cast<bool>(item.pyval);
}

Ref embed_with(PyObject* client, PyObject* text) {
  try {
    return orlith::embedding::ClientRoad(client, {"embed"}).embed(text);
  } catch (nb::python_error& e) {
    e.restore();
  } catch (...) {
    orlith::py::set_error_from_current_exception();
  }
  return Ref();
}

// embed(text) turned into the stored list.
static bool embed_to_item(PyObject* self, PyObject* client, PyObject* text, Item& item) {
  Ref vec = embed_with(client, text);
  return vec && vector_to_item(self, vec.get(), item);
}

// add_vector's report of a failed vector (the pending Exception) for one
// memory, whose result becomes None. False when the error is no Exception or
// the line cannot be written.
static bool report_add_failure(NewVector& nv) {
  if (!orlith::py::pending_is_exception()) return false;
  std::string e = orlith::py::take_error_text();
  nv.list = Ref::borrow(Py_None);
  return kDiag.err("Failed to add vector: " + e);
}

// add_vector: returns the stored list (new reference), None after a
// reported failure, or null on an error that escapes.
static Ref add_vector_impl(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entry_id, PyObject* text) {
  auto guarded = [&]() -> Ref {
    Ref client = get_attr(self, "embedding_client");
    if (!client) return Ref();
    Item item;
    item.key = Ref::borrow(entry_id);
    if (!embed_to_item(self, client.get(), text, item)) return Ref();
    Ref result = item_value(item);
    if (!result) return Ref();
    std::vector<Item> one;
    one.push_back(std::move(item));
    if (!put_and_save(self, v, agent_id, one)) return Ref();
    return result;
  };
  Ref r = guarded();
  if (r) return r;
  if (!orlith::py::pending_is_exception()) return Ref();
  std::string e = orlith::py::take_error_text();
  if (!kDiag.err("Failed to add vector: " + e)) return Ref();
  return Ref::borrow(Py_None);
}

// Whether the client embeds a list of texts in one call: any client with an
// embed_batch, except ours when a host replaced embed alone (our embed_batch
// would go around the host's embed). False with no error set when the
// lookup fails with an Exception; false with the error set otherwise.
static bool offers_batch(PyObject* client, bool& out) {
  out = false;
  PyObject* type = state().client_type;
  PyTypeObject* ours = type && PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type) : nullptr;
  if (ours && PyObject_TypeCheck(client, ours)) {
    out = orlith::py::native(client, ours, {"embed"}) || !orlith::py::native(client, ours, {"embed_batch"});
    return true;
  }
  Ref fn = get_attr(client, "embed_batch");
  if (fn) {
    out = true;
    return true;
  }
  if (!orlith::py::pending_is_exception()) return false;
  PyErr_Clear();
  return true;
}

// The client's embed_batch(texts), one vector per text, each turned into the
// stored list in `made` (`ok` says which). False when the batch call itself
// failed with an Exception (error cleared: the caller embeds one by one) or
// with another error (left set, `fatal`).
static bool embed_batch_items(PyObject* self, PyObject* client, std::vector<NewVector>& items,
                              std::vector<Item>& made, std::vector<char>& ok, bool& fatal) {
  fatal = false;
  const Py_ssize_t n = static_cast<Py_ssize_t>(items.size());
  Ref texts = Ref::steal(PyList_New(n));
  if (!texts) return !(fatal = true);
  for (Py_ssize_t i = 0; i < n; ++i)
    PyList_SET_ITEM(texts.get(), i, items[static_cast<std::size_t>(i)].text.new_ref());
  Ref vecs;
  try {
    vecs = orlith::embedding::ClientRoad(client, {"embed", "embed_batch"}).embed_batch(texts.get());
  } catch (nb::python_error& e) {
    e.restore();
  } catch (...) {
    orlith::py::set_error_from_current_exception();
  }
  Ref seq;
  if (vecs) seq = Ref::steal(PySequence_Fast(vecs.get(), "embed_batch() must return a sequence"));
  if (seq && PySequence_Fast_GET_SIZE(seq.get()) != n)
    PyErr_Format(PyExc_ValueError, "embed_batch() gave %zd vectors for %zd texts",
                 PySequence_Fast_GET_SIZE(seq.get()), n);
  if (PyErr_Occurred()) {
    if (!orlith::py::pending_is_exception()) return !(fatal = true);
    PyErr_Clear();
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    made[k].key = items[k].entry_id;
    if (vector_to_item(self, PySequence_Fast_GET_ITEM(seq.get(), i), made[k])) {
      ok[k] = 1;
    } else if (!report_add_failure(items[k])) {
      return !(fatal = true);
    }
  }
  return true;
}

bool add_vectors_for_search(PyObject* self, Vault* v, PyObject* agent_id, std::vector<NewVector>& items) {
  if (items.empty()) return true;
  if (!orlith::py::native(self, state().vault_type, {"add_vector"})) {
    // The host's own add decides how each vector is made and stored.
    for (NewVector& nv : items) {
      nv.list = Ref::steal(
          PyObject_CallMethod(self, "add_vector", "OOO", agent_id, nv.entry_id.get(), nv.text.get()));
      if (!nv.list) return false;
    }
    return true;
  }
  Ref client = get_attr(self, "embedding_client");
  if (!client) {
    if (!orlith::py::pending_is_exception()) return false;
    const std::string e = orlith::py::take_error_text();
    for (NewVector& nv : items) {
      nv.list = Ref::borrow(Py_None);
      if (!kDiag.err("Failed to add vector: " + e)) return false;
    }
    return true;
  }
  std::vector<Item> made(items.size());
  std::vector<char> ok(items.size(), 0);
  bool batch = false, fatal = false;
  if (!offers_batch(client.get(), batch)) return false;
  if (!batch || !embed_batch_items(self, client.get(), items, made, ok, fatal)) {
    if (fatal) return false;
    for (std::size_t k = 0; k < items.size(); ++k) {
      made[k].key = items[k].entry_id;
      if (embed_to_item(self, client.get(), items[k].text.get(), made[k])) {
        ok[k] = 1;
      } else if (!report_add_failure(items[k])) {
        return false;
      }
    }
  }
  // The results as add_vector gives them; then every new vector in one save.
  std::vector<Item> stored;
  std::vector<std::size_t> where;
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (!ok[k]) continue;
    items[k].slot = made[k].slot;
    items[k].list = made[k].slot.has_data() ? Ref() : made[k].pyval;
    stored.push_back(std::move(made[k]));
    where.push_back(k);
  }
  if (stored.empty() || put_and_save(self, v, agent_id, stored)) return true;
  if (!orlith::py::pending_is_exception()) return false;
  const std::string e = orlith::py::take_error_text();
  for (std::size_t k : where) {
    items[k] = NewVector{items[k].entry_id, items[k].text, Ref::borrow(Py_None), Slot{}};
    if (!kDiag.err("Failed to add vector: " + e)) return false;
  }
  return true;
}

// ------------------------------------------------------ the Python surface

namespace ops {

using orlith::py::Kind;

PyObject* get_agent_path(PyObject* self, PyObject* agent_id) {
  if (!orlith::py::check_arg(agent_id, Kind::Str, "_get_agent_path", "agent_id")) return nullptr;
  std::string dir, file;
  if (!agent_paths(self, agent_id, dir, file)) return nullptr;
  return orlith::py::make_path(dir);
}

PyObject* get_vectors_path(PyObject* self, PyObject* agent_id) {
  if (!orlith::py::check_arg(agent_id, Kind::Str, "_get_vectors_path", "agent_id")) return nullptr;
  std::string dir, file;
  if (!agent_paths(self, agent_id, dir, file)) return nullptr;
  return orlith::py::make_path(file);
}

PyObject* to_list_op(PyObject* vector) { return to_list(vector).release(); }

PyObject* load_vectors(PyObject* self, Vault* v, PyObject* agent_id) {
  if (!orlith::py::check_arg(agent_id, Kind::Str, "_load_vectors", "agent_id")) return nullptr;
  WorkMap wm;
  if (!load(self, v, agent_id, wm)) return nullptr;
  return work_to_dict(wm).release();
}

PyObject* save_vectors(PyObject* self, Vault* v, PyObject* agent_id, PyObject* vectors) {
  if (!orlith::py::check_arg(agent_id, Kind::Str, "_save_vectors", "agent_id") ||
      !orlith::py::check_arg(vectors, Kind::Dict, "_save_vectors", "vectors"))
    return nullptr;
  WorkMap wm;
  if (!work_from_mapping(vectors, false, self, wm)) return nullptr;
  if (save(self, v, agent_id, wm) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* add_vector(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entry_id, PyObject* text) {
  if (!orlith::py::check_arg(agent_id, Kind::Str, "add_vector", "agent_id") ||
      !orlith::py::check_arg(entry_id, Kind::Str, "add_vector", "entry_id") ||
      !orlith::py::check_arg(text, Kind::Str, "add_vector", "text"))
    return nullptr;
  return add_vector_impl(self, v, agent_id, entry_id, text).release();
}

PyObject* add_vectors_batch(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entries) {
  if (!orlith::py::check_arg(agent_id, Kind::Str, "add_vectors_batch", "agent_id") ||
      !orlith::py::check_arg(entries, Kind::List, "add_vectors_batch", "entries"))
    return nullptr;
  if (PyList_GET_SIZE(entries) == 0) return PyLong_FromLong(0);
  WorkMap wm;
  if (!load_any(self, v, agent_id, wm)) return nullptr;
  Ref client = get_attr(self, "embedding_client");
  if (!client) return nullptr;

  Ref added_keys = Ref::steal(PyDict_New());
  if (!added_keys) return nullptr;
  std::vector<Item> added;
  Ref empty = Ref::steal(PyUnicode_FromString(""));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); ++i) {
    Ref entry = Ref::borrow(PyList_GET_ITEM(entries, i));
    Ref id = mget(entry.get(), "id", Py_None);
    if (!id) return nullptr;
    bool has;
    if (!orlith::py::arg_truth(id.get(), has)) return nullptr;
    if (!has) continue;
    Py_ssize_t pos = work_find(wm, id.get());
    if (pos == -2) return nullptr;
    if (pos >= 0) continue;
    int dup = PyDict_Contains(added_keys.get(), id.get());
    if (dup < 0) return nullptr;
    if (dup) continue;
    Ref text = mget(entry.get(), "lossless_restatement", Py_None);
    if (!text) return nullptr;
    if (!orlith::py::arg_truth(text.get(), has)) return nullptr;
    if (!has) {
      text = mget(entry.get(), "content", empty.get());
      if (!text) return nullptr;
      if (!orlith::py::arg_truth(text.get(), has)) return nullptr;
    }
    if (!has) continue;
    Item item;
    item.key = id;
    if (embed_to_item(self, client.get(), text.get(), item)) {
      if (PyDict_SetItem(added_keys.get(), id.get(), Py_None) != 0) return nullptr;
      added.push_back(std::move(item));
      continue;
    }
    if (!orlith::py::pending_is_exception()) return nullptr;
    std::string e = orlith::py::take_error_text();
    std::string shown;
    Ref s = Ref::steal(PyObject_Str(id.get()));
    if (!s || !orlith::py::to_wtf8(s.get(), shown)) return nullptr;
    if (!kDiag.out("Failed to embed " + shown + ": " + e)) return nullptr;
  }
  const std::size_t count = added.size();
  if (count != 0) {
    if (!put_and_save(self, v, agent_id, added)) return nullptr;
    std::string shown;
    if (!orlith::py::to_wtf8(agent_id, shown)) return nullptr;
    if (!kDiag.err("Added " + std::to_string(count) + " vectors for " + shown)) return nullptr;
  }
  return PyLong_FromSize_t(count);
}

PyObject* get_vector(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entry_id) {
  if (!orlith::py::check_arg(agent_id, Kind::Str, "get_vector", "agent_id") ||
      !orlith::py::check_arg(entry_id, Kind::Str, "get_vector", "entry_id"))
    return nullptr;
  Ref cache = get_attr(self, "_vector_cache");
  if (!cache) return nullptr;
  Ref entry;
  if (!cache_lookup(cache.get(), agent_id, entry)) return nullptr;
  if (entry) {
    if (is_map(entry.get())) {
      FileRef fs = map_state(entry.get());
      if (fs) {
        const Py_ssize_t slot = state_find(*fs, entry_id);
        if (slot >= 0) return map_item(*fs, static_cast<std::size_t>(slot));
        if (slot == -2) return nullptr;
      }
    } else {
      int has = PySequence_Contains(entry.get(), entry_id);
      if (has < 0) return nullptr;
      if (has) return PyObject_GetItem(entry.get(), entry_id);
    }
  }
  WorkMap wm;
  if (!load_any(self, v, agent_id, wm)) return nullptr;
  Py_ssize_t pos = work_find(wm, entry_id);
  if (pos == -2) return nullptr;
  if (pos == -1) Py_RETURN_NONE;
  Ref stored = item_value(wm.items[static_cast<std::size_t>(pos)]);
  if (!stored) return nullptr;
  Ref cv = module_global("create_vector");
  if (!cv) return nullptr;
  return PyObject_CallFunctionObjArgs(cv.get(), stored.get(), nullptr);
}

PyObject* delete_vector(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entry_id) {
  if (!orlith::py::check_arg(agent_id, Kind::Str, "delete_vector", "agent_id") ||
      !orlith::py::check_arg(entry_id, Kind::Str, "delete_vector", "entry_id"))
    return nullptr;
  ChangeLock lock;
  if (!lock.acquire(self, agent_id)) return nullptr;
  WorkMap wm;
  if (!load_any(self, v, agent_id, wm)) return nullptr;
  Py_ssize_t pos = work_find(wm, entry_id);
  if (pos == -2) return nullptr;
  if (pos == -1) Py_RETURN_FALSE;
  wm.items.erase(wm.items.begin() + pos);
  wm.index = Ref();
  int r = save_any(self, v, agent_id, wm);
  if (r < 0) return nullptr;
  // A failed save leaves the vector in the file: not deleted.
  return PyBool_FromLong(r == 1);
}

PyObject* get_stats(PyObject* self, Vault* v, PyObject* agent_id) {
  if (!orlith::py::check_arg(agent_id, Kind::Str, "get_stats", "agent_id")) return nullptr;
  WorkMap wm;
  if (!load_any(self, v, agent_id, wm)) return nullptr;
  Ref client = get_attr(self, "embedding_client");
  if (!client) return nullptr;
  Ref dim, cache;
  try {
    const orlith::embedding::ClientRoad road(client.get(), {"dimension", "_cache"});
    dim = road.dimension();
    cache = road.cache();
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
  Py_ssize_t n = PyObject_Length(cache.get());
  if (n < 0) return nullptr;
  Ref out = Ref::steal(PyDict_New());
  Ref count = Ref::steal(PyLong_FromSize_t(wm.items.size()));
  Ref size = Ref::steal(PyLong_FromSsize_t(n));
  if (!out || !count || !size || PyDict_SetItemString(out.get(), "agent_id", agent_id) ||
      PyDict_SetItemString(out.get(), "vector_count", count.get()) ||
      PyDict_SetItemString(out.get(), "dimension", dim.get()) ||
      PyDict_SetItemString(out.get(), "cache_size", size.get()))
    return nullptr;
  return out.release();
}

PyObject* clear_vectors(PyObject* self, Vault* v, PyObject* agent_id) {
  if (!orlith::py::check_arg(agent_id, Kind::Str, "clear_vectors", "agent_id")) return nullptr;
  std::string dir, path;
  if (!agent_paths(self, agent_id, dir, path)) return nullptr;
  VectorsLock file_lock;
  if (!file_lock.acquire(self, agent_id)) return nullptr;
  if (orlith::io::exists(path)) {
    try {
      orlith::io::AppendGroup::settle(path);
      orlith::io::remove_file(path);
      note_embedder(path, std::string());
    } catch (const orlith::io::Error& e) {
      orlith::py::set_os_error(e);
      return nullptr;
    }
  }
  v->unreadable.erase(path);
  Ref cache = get_attr(self, "_vector_cache");
  if (!cache) return nullptr;
  Ref entry;
  if (!cache_lookup(cache.get(), agent_id, entry)) return nullptr;
  if (entry && PyObject_DelItem(cache.get(), agent_id) != 0) return nullptr;
  // Other agent ids of the same file would write the removed vectors back.
  if (!drop_file_entries(cache.get(), path)) return nullptr;
  std::string shown;
  if (!orlith::py::to_wtf8(agent_id, shown)) return nullptr;
  if (!kDiag.err("Cleared vectors for " + shown)) return nullptr;
  Py_RETURN_NONE;
}

// ------------------------------------------------------- cache entry views

PyObject* map_item(FileState& fs, std::size_t i) {
  if (!fs.objs[i]) {
    const Slot& s = fs.snap->slots[i];
    Ref lst = float_list(s.data(), s.length());
    if (!lst) return nullptr;
    Ref obj = Ref::steal(PyObject_CallFunctionObjArgs(state().create_vector, lst.get(), nullptr));
    if (!obj) return nullptr;
    fs.objs[i] = obj;
  }
  return fs.objs[i].new_ref();
}

PyObject* map_getitem(FileState& fs, PyObject* key) {
  const Py_ssize_t slot = state_find(fs, key);
  if (slot < 0) {
    if (slot == -1) PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }
  return map_item(fs, static_cast<std::size_t>(slot));
}

int map_contains(FileState& fs, PyObject* key) {
  const Py_ssize_t slot = state_find(fs, key);
  return slot == -2 ? -1 : slot >= 0;
}

PyObject* map_keys(FileState& fs) {
  Ref lst = Ref::steal(PyList_New(static_cast<Py_ssize_t>(fs.keys.size())));
  if (!lst) return nullptr;
  for (std::size_t i = 0; i < fs.keys.size(); ++i)
    PyList_SET_ITEM(lst.get(), static_cast<Py_ssize_t>(i), fs.keys[i].new_ref());
  return lst.release();
}

}  // namespace ops

}  // namespace orlith::embedvault
