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
#include "orlith/engine/vectors/vector_note.hpp"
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

Ref module_global(const char* name) {
  PyObject* d = PyModule_GetDict(state().module);
  PyObject* o = PyDict_GetItemString(d, name);
  if (!o) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    py::raise_pending();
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
  Ref lst = py::own(PyList_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i)
    PyList_SET_ITEM(lst.get(), static_cast<Py_ssize_t>(i), py::check(PyFloat_FromDouble(p[i])));
  return lst;
}

Ref float_list(const Chunk& c, std::uint32_t idx) {
  const std::size_t n = c.length[idx];
  Ref lst = py::own(PyList_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i)
    PyList_SET_ITEM(lst.get(), static_cast<Py_ssize_t>(i), py::check(PyFloat_FromDouble(c.at(idx, i))));
  return lst;
}

Ref embed_with(PyObject* client, PyObject* text) {
  return py::guard([&] { return orlith::embedding::ClientRoad(client, {"embed"}).embed(text); });
}

// ------------------------------------------------------------------- paths

// The index root (file-system bytes) and the agent's folder name.
static void root_and_folder(PyObject* self, PyObject* agent_id, std::string& root_fs, std::string& folder) {
  std::string id;
  py::check(py::to_wtf8(agent_id, id));
  Ref root = py::getattr(self, "root_path");
  py::check(py::fs_path(root.get(), root_fs));
  folder = orlith::text::sanitize_id(id);
}

void agent_paths(PyObject* self, PyObject* agent_id, std::string& dir, std::string& file) {
  std::string root_fs, folder;
  root_and_folder(self, agent_id, root_fs, folder);
  dir = orlith::io::join(orlith::io::join(root_fs, "agents"), folder);
  file = orlith::io::join(dir, "vectors.json");
}

// ------------------------------------------------------------------- cache

static bool is_map(PyObject* o) { return PyObject_TypeCheck(o, state().map_type); }
static FileRef map_state(PyObject* o) { return nb::inst_ptr<VectorMap>(nb::handle(o))->fs; }

// cache[agent_id], or null when absent.
static Ref cache_lookup(PyObject* cache, PyObject* agent_id) {
  if (PyDict_Check(cache)) return Ref::borrow(py::found(PyDict_GetItemWithError(cache, agent_id)));
  if (!py::check_int(PySequence_Contains(cache, agent_id))) return Ref();
  return py::own(PyObject_GetItem(cache, agent_id));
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
static void cache_store(PyObject* self, PyObject* agent_id, const FileRef& fs) {
  Ref cache = py::getattr(self, "_vector_cache");
  Ref entry = new_map(fs);
  py::check(entry);
  py::check_int(PyObject_SetItem(cache.get(), agent_id, entry.get()));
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
}

// ---------------------------------------------------------------- to_list

Ref to_list(PyObject* vector) {
  Ref tolist = Ref::steal(PyObject_GetAttrString(vector, "tolist"));
  Ref result;
  if (tolist) {
    result = py::own(PyObject_CallNoArgs(tolist.get()));
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::raise_pending();
    PyErr_Clear();
    Ref data = Ref::steal(PyObject_GetAttrString(vector, "data"));
    if (data) {
      result = data;
    } else {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::raise_pending();
      PyErr_Clear();
      return py::own(PySequence_List(vector));
    }
  }
  py::check(orlith::py::check_result(result.get(), orlith::py::Kind::List, "_to_list"));
  return result;
}

static Ref to_list_any(PyObject* self, PyObject* vector) {
  if (native_method(self, "_to_list")) return to_list(vector);
  return py::own(PyObject_CallMethod(self, "_to_list", "O", vector));
}

// ------------------------------------------------------------ work maps

Ref item_value(const Item& it) {
  if (it.slot.has_data()) return float_list(it.slot);
  return it.pyval;
}

// A dict of each of the n keys (key(i)) to its position.
template <class Key>
static Ref position_index(std::size_t n, Key key) {
  Ref idx = py::own(PyDict_New());
  for (std::size_t i = 0; i < n; ++i) {
    Ref pos = py::own(PyLong_FromSize_t(i));
    py::check_int(PyDict_SetItem(idx.get(), key(i), pos.get()));
  }
  return idx;
}

static void build_index(WorkMap& wm) {
  wm.index = position_index(wm.items.size(), [&](std::size_t i) { return wm.items[i].key.get(); });
}

Py_ssize_t work_find(WorkMap& wm, PyObject* key) {
  if (!wm.index) build_index(wm);
  PyObject* hit = py::found(PyDict_GetItemWithError(wm.index.get(), key));
  if (!hit) return -1;
  const Py_ssize_t pos = PyLong_AsSsize_t(hit);
  // The index of a cached state takes in the state's appends, which a map
  // made from it earlier does not hold.
  if (pos < 0 || static_cast<std::size_t>(pos) >= wm.items.size()) return -1;
  PyObject* there = wm.items[static_cast<std::size_t>(pos)].key.get();
  if (there != key && !py::check_int(PyObject_RichCompareBool(there, key, Py_EQ))) return -1;
  return pos;
}

// The position index of a cached state (made once per state).
static void state_index(FileState& fs) {
  if (!fs.index) fs.index = position_index(fs.keys.size(), [&](std::size_t i) { return fs.keys[i].get(); });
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
      const Py_hash_t h = py::check_int(PyObject_Hash(key));
      return static_cast<Py_ssize_t>(
          t->find(h, [&](std::uint32_t slot) { return same_text(fs.keys[slot].get(), key); }));
    }
  }
  state_index(fs);
  PyObject* hit = py::found(PyDict_GetItemWithError(fs.index.get(), key));
  return hit ? PyLong_AsSsize_t(hit) : -1;
}

// The loaded map of a cached state: every vector as the cached floats, or,
// for an opaque vector object, as _to_list of it.
static void work_from_state(PyObject* self, const FileRef& fs, WorkMap& wm) {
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
      if (!obj) {
        // A vector held only as floats while _to_list is replaced: hand it
        // the vector object the cache stands for.
        Ref made = py::own(
            PyObject_CallFunctionObjArgs(state().create_vector, float_list(s.slots[i]).get(), nullptr));
        fs->objs[i] = made;
        obj = made.get();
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
static void work_from_mapping(PyObject* mapping, bool values_are_objects, PyObject* self, WorkMap& wm) {
  wm = WorkMap{};
  Ref items = py::own(PyMapping_Items(mapping));
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  wm.items.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    Item& it = wm.items[static_cast<std::size_t>(i)];
    it.key = Ref::borrow(PyTuple_GET_ITEM(pair, 0));
    PyObject* val = PyTuple_GET_ITEM(pair, 1);
    it.pyval = values_are_objects ? to_list_any(self, val) : Ref::borrow(val);
  }
}

Ref work_to_dict(const WorkMap& wm) {
  Ref d = py::own(PyDict_New());
  for (const Item& it : wm.items) {
    Ref v = item_value(it);
    py::check(v);
    py::check_int(PyDict_SetItem(d.get(), it.key.get(), v.get()));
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
      if (exact_float_list(it.pyval.get(), tmp)) {
        have = true;
      } else {
        Ref obj = py::own(PyObject_CallFunctionObjArgs(state().create_vector, it.pyval.get(), nullptr));
        have = float_buffer(obj.get(), tmp);
        fs->objs[i] = obj;
      }
    } else {
      Ref arg = it.slot.has_data() ? float_list(it.slot) : it.pyval;
      py::check(arg);
      Ref obj = py::own(PyObject_CallFunctionObjArgs(cv.get(), arg.get(), nullptr));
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
// it names none). An error of the client's attribute is not raised.
static std::string client_embedder(PyObject* self) {
  Ref client = Ref::steal(PyObject_GetAttrString(self, "embedding_client"));
  std::string name = client ? orlith::embedding::embedder_of(client.get()) : std::string();
  PyErr_Clear();
  return name;
}

// Records the embedder of the vectors just written (the vectors lock held).
// A record that cannot be written stays uncertain, which at worst has the
// vectors embedded once more.
static void embedder_done(orlith::vstore::EmbedderChange& change) noexcept {
  try {
    change.done();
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
  void acquire(PyObject* self, PyObject* agent_id) {
    std::string root_fs, folder;
    root_and_folder(self, agent_id, root_fs, folder);
    std::string dir, file;
    agent_paths(self, agent_id, dir, file);
    py::guard([&] {
      const bool first = !orlith::io::ReentrantFileLock::held(
          orlith::io::lock_path(root_fs, orlith::io::kVectorsLock, folder));
      lock_ = orlith::py::hold_lock(root_fs, orlith::io::kVectorsLock, folder);
      if (!first) return;
      std::vector<std::string> notices;
      {
        orlith::py::GilRelease nogil;
        if (orlith::io::append_pending(file)) orlith::io::recover_append(file, &notices);
      }
      // A vector file in a state the append cannot have left is kept as it
      // is; one line says so.
      for (const std::string& n : notices) py::check(kDiag.err(n));
    });
  }

 private:
  std::unique_ptr<orlith::io::ReentrantFileLock> lock_;
};

// A reader's hold on the agent's vectors lock: shared with other readers,
// never while a writer changes the file. An append that a killed writer
// left is put back first (under the lock taken as a writer).
class VectorsReadLock {
 public:
  void acquire(PyObject* self, PyObject* agent_id, const std::string& file) {
    std::string root_fs, folder;
    root_and_folder(self, agent_id, root_fs, folder);
    for (;;) {
      const bool pending = py::guard_nogil([&] {
        const std::string path = orlith::io::lock_path(root_fs, orlith::io::kVectorsLock, folder);
        lock_ = std::make_unique<orlith::io::SharedFileLock>(path);
        return orlith::io::append_pending(file) && !orlith::io::ReentrantFileLock::held(path);
      });
      if (!pending) return;
      // Left by a writer that is gone (a live one holds the lock).
      lock_.reset();
      VectorsLock writer;
      writer.acquire(self, agent_id);
    }
  }
  void release() { lock_.reset(); }

 private:
  std::unique_ptr<orlith::io::SharedFileLock> lock_;
};

// ------------------------------------------------------------------- notes

// The agent's vectors lock file (where the file's note is kept).
static std::string vectors_lock_of(PyObject* self, PyObject* agent_id) {
  std::string root_fs, folder;
  root_and_folder(self, agent_id, root_fs, folder);
  return orlith::io::lock_path(root_fs, orlith::io::kVectorsLock, folder);
}

// Keeps the state's version as its file's note, for the index objects that
// open the file later (see vector_note.hpp): only for a canonical state of
// a large file, and only by a thread that holds the vectors lock (otherwise
// just the filter is made). The filter is made from every key when the
// state has none yet or it has no room left. Call with the interpreter lock
// held, or on a state no other thread sees yet.
static void note_state(FileState& fs, const std::string& lock) noexcept {
  if (!fs.canonical || fs.stamp.size < orlith::vstore::kNoteFrom || !fs.mark.followed() ||
      orlith::io::stamp_is_racy(fs.stamp))
    return;
  try {
    const Snapshot& s = *fs.snap;
    if (fs.filter.empty() || !fs.filter.roomy(s.size())) {
      fs.filter = orlith::vstore::KeyFilter::sized_for(s.size());
      for (std::size_t i = 0; i < s.size(); ++i) fs.filter.add(s.jkeys[i]);
    }
    orlith::io::FileVersion version;
    version.stamp = fs.stamp;
    version.mark = fs.mark;
    if (orlith::vstore::write_note(lock, fs.path, version, s.size(), fs.filter)) fs.noted = fs.stamp.size;
  } catch (...) {
    fs.filter = orlith::vstore::KeyFilter();  // no room for it: made again on demand
  }
}

// Reads and parses the file into `wm` and the cache. Raises what the read
// met (the caller reports it as a failed load).
static void read_file_into(PyObject* self, PyObject* agent_id, const std::string& path, WorkMap& wm) {
  FileRead read;
  const std::string embedder = client_embedder(self);
  std::string made_by;
  VectorsReadLock read_lock;
  read_lock.acquire(self, agent_id, path);
  py::guard_nogil([&] {
    read_vector_file(path, read);
    if (!embedder.empty()) made_by = orlith::vstore::read_embedder(path);
  });
  read_lock.release();  // read: writers may go on
  // Vectors of another embedder than the client's are never compared with
  // its query vectors: they count as missing, so the searches embed them
  // again and the next save replaces the file.
  const bool foreign = orlith::vstore::made_by_other(made_by, embedder);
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
      it.key =
          py::own(pf.key_ascii[i] ? PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size()))
                                  : orlith::py::from_wtf8(k));
      it.own_key = std::move(pf.keys[i]);
      it.key_ready = true;
      it.slot = Slot{c, static_cast<std::uint32_t>(i)};
    }
  } else {
    orlith::json::Value dom;
    py::check(orlith::py::parse_bytes(read.bytes, dom));
    if (!dom.is_object()) {
      static const char* names[] = {"NoneType", "bool", "int", "int", "float", "str", "list", "dict"};
      PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute 'items'",
                   names[static_cast<int>(dom.kind())]);
      py::raise_pending();
    }
    auto chunk = std::make_shared<Chunk>();
    std::vector<std::size_t> pos;
    auto& members = dom.object_items();
    wm.items.resize(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      Item& it = wm.items[i];
      it.key = py::own(orlith::py::from_wtf8(members[i].first));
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
        it.pyval = py::own(orlith::py::to_python(val));
      }
    }
    chunk->finish();
    ChunkRef c = chunk;
    for (std::size_t k = 0; k < pos.size(); ++k)
      wm.items[pos[k]].slot = Slot{c, static_cast<std::uint32_t>(k)};
  }
  if (foreign) {
    std::string shown;
    py::check(orlith::py::to_wtf8(agent_id, shown));
    wm.items.clear();
    py::check(kDiag.err(orlith::vstore::other_embedder_line(shown, made_by, embedder)));
  }
  FileRef fs = build_state(path, wm, true);
  wm.base = fs->snap;  // holds the key texts the items point at
  fs->stamp = read.stamp;
  fs->mark = read.mark;
  // A state that left the file's vectors out is written whole.
  fs->canonical = !foreign && read.plain && pf.canonical && native_create_vector();
  if (fs->canonical && fs->stamp.size >= orlith::vstore::kNoteFrom) {
    const std::string lock = vectors_lock_of(self, agent_id);
    orlith::py::GilRelease nogil;
    note_state(*fs, lock);
  }
  cache_store(self, agent_id, fs);
}

void load(PyObject* self, Vault* v, PyObject* agent_id, WorkMap& wm) {
  wm = WorkMap{};
  Ref cache = py::getattr(self, "_vector_cache");
  if (Ref entry = cache_lookup(cache.get(), agent_id)) {
    if (is_map(entry.get())) {
      if (!map_state(entry.get())) return;
      // A cached state answers for the file as it is now: what another
      // writer appended is taken in, a file changed otherwise is read again.
      if (FileRef fs = current_state(self, agent_id)) return work_from_state(self, fs, wm);
    } else {
      // Set by the host: a mapping from entry id to vector object.
      return work_from_mapping(entry.get(), true, self, wm);
    }
  }
  std::string dir, path;
  agent_paths(self, agent_id, dir, path);
  // Another agent id of the same file is cached and still what the file
  // holds.
  if (FileRef live = live_state(cache.get(), path); live && orlith::io::stamp_of(path) == live->stamp) {
    cache_store(self, agent_id, live);
    return work_from_state(self, live, wm);
  }
  if (!orlith::io::exists(path)) return;
  if (reported(
          "Failed to load vectors", [&] { read_file_into(self, agent_id, path, wm); },
          [&] {
            wm = WorkMap{};
            v->unreadable.insert(path);
          }))
    v->unreadable.erase(path);
}

// The state of cache[agent_id] when that entry is ours (null otherwise).
static FileRef state_in(PyObject* cache, PyObject* agent_id) {
  Ref entry = cache_lookup(cache, agent_id);
  if (entry && is_map(entry.get())) return map_state(entry.get());
  return nullptr;
}

FileRef cached_state(PyObject* self, PyObject* agent_id) {
  Ref cache = py::getattr(self, "_vector_cache");
  return state_in(cache.get(), agent_id);
}

void load_any(PyObject* self, Vault* v, PyObject* agent_id, WorkMap& wm) {
  if (native_method(self, "_load_vectors")) return load(self, v, agent_id, wm);
  Ref d = py::own(PyObject_CallMethod(self, "_load_vectors", "O", agent_id));
  work_from_mapping(d.get(), false, self, wm);
}

// ------------------------------------------------------------------- save

// The text json.dumps gives for a key that is not a str.
static void json_key(PyObject* key, std::string& out) {
  out.clear();
  if (PyUnicode_Check(key)) {
    py::check(orlith::py::to_wtf8(key, out));
  } else if (PyFloat_Check(key)) {
    orlith::json::write_float_json(PyFloat_AS_DOUBLE(key), out);
  } else if (key == Py_True) {
    out = "true";
  } else if (key == Py_False) {
    out = "false";
  } else if (key == Py_None) {
    out = "null";
  } else if (PyLong_Check(key)) {
    Ref s = py::own(PyLong_Type.tp_repr(key));
    py::check(orlith::py::to_wtf8(s.get(), out));
  } else {
    PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.200s",
                 Py_TYPE(key)->tp_name);
    py::raise_pending();
  }
}

// json.dumps(vectors) of the map. Needs the interpreter lock unless every
// value is known as floats and every key text is ready.
static void serialize(WorkMap& wm, std::string& out) {
  out.clear();
  out.push_back('{');
  std::vector<double> tmp;
  for (std::size_t i = 0; i < wm.items.size(); ++i) {
    Item& it = wm.items[i];
    if (i) out.append(", ", 2);
    if (!it.key_ready) {
      json_key(it.key.get(), it.own_key);
      it.has_jkey = false;
      it.key_ready = true;
    }
    orlith::vstore::append_key(out, it.key_text());
    out.append(": ", 2);
    if (it.slot.has_data()) {
      const double* row = it.slot.row(tmp);
      orlith::vstore::append_array(out, row, it.slot.length());
    } else if (exact_float_list(it.pyval.get(), tmp)) {
      orlith::vstore::append_array(out, tmp.data(), tmp.size());
    } else {
      py::check(orlith::py::dumps(it.pyval.get(), orlith::json::Style::Compact, false, out));
    }
  }
  out.push_back('}');
}

static bool all_ready(const WorkMap& wm) {
  for (const Item& it : wm.items)
    if (!it.key_ready || !it.slot.has_data()) return false;
  return true;
}

// Before a save: str keys get their text, and every value that is a list of
// floats becomes floats of one new chunk (which the new cache state then
// shares).
static void prepare_items(WorkMap& wm) {
  auto chunk = std::make_shared<Chunk>();
  std::vector<std::size_t> pos;
  std::vector<double> tmp;
  std::size_t hint = 0;
  for (const Item& it : wm.items)
    if (!it.slot.has_data() && it.pyval && PyList_CheckExact(it.pyval.get()))
      hint += static_cast<std::size_t>(PyList_GET_SIZE(it.pyval.get()));
  chunk->values.reserve(hint);
  orlith::io::advise_huge_pages(chunk->values.data(), hint * sizeof(double));
  for (std::size_t i = 0; i < wm.items.size(); ++i) {
    Item& it = wm.items[i];
    if (!it.key_ready && PyUnicode_Check(it.key.get())) {
      py::check(orlith::py::to_wtf8(it.key.get(), it.own_key));
      it.has_jkey = false;
      it.key_ready = true;
    }
    if (it.slot.has_data() || !exact_float_list(it.pyval.get(), tmp)) continue;
    chunk->offset.push_back(chunk->values.size());
    chunk->length.push_back(static_cast<std::uint32_t>(tmp.size()));
    chunk->values.insert(chunk->values.end(), tmp.begin(), tmp.end());
    pos.push_back(i);
  }
  if (pos.empty()) return;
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
static void drop_file_entries(PyObject* cache, const std::string& path) {
  if (!PyDict_Check(cache)) return;
  std::vector<Ref> stale;
  Py_ssize_t pos = 0;
  PyObject *k, *val;
  while (PyDict_Next(cache, &pos, &k, &val))
    if (is_map(val) && map_state(val) && map_state(val)->path == path) stale.push_back(Ref::borrow(k));
  for (const Ref& k2 : stale) py::check_int(PyDict_DelItem(cache, k2.get()));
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
static void drop_stale(PyObject* cache, PyObject* agent_id, const FileRef& fs) {
  if (state_in(cache, agent_id) == fs) drop_entries(cache, agent_id, fs->path);
}

// ---------------------------------------------------------------- appends

// Runs f(); a Python error it raises (of any kind) is dropped and gives true.
template <class F>
static bool dropped(F&& f) {
  try {
    f();
    return false;
  } catch (nb::python_error&) {
    return true;
  }
}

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
static void extend_state(FileState& fs, Appended& add, const orlith::io::FileStamp& stamp,
                         const orlith::io::AppendMark& mark, std::vector<std::size_t>* changed = nullptr) {
  const std::size_t n0 = fs.keys.size(), k = add.keys.size();
  if (!fs.filter.empty())
    for (const std::string& key : add.jkeys) fs.filter.add(key, changed);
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
        py::raise_pending();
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
      for (std::size_t i = 0; i < k; ++i)
        t->add_new(py::check_int(PyObject_Hash(add.keys[i].get())), static_cast<std::uint32_t>(n0 + i));
    } else {
      fs.key_table.reset();
    }
  }
}

// The vectors another writer appended to the state's file since it was read
// or written here (`now`: the file's stamp), read from where the file ended
// and put into the state. False when the file changed in any other way (or
// the new entries cannot be taken as an append): the caller reads it whole.
static bool take_appended(FileState& fs, const orlith::io::FileStamp& now) {
  orlith::vstore::PlainFile pf;
  orlith::io::AppendMark next;
  const orlith::io::FileStamp from = fs.stamp;
  {
    orlith::py::GilRelease nogil;
    if (!read_appended(fs.path, from, fs.mark, now, fs.canonical, fs.keys.size() > 0, pf, next)) return false;
  }
  // Another reader of the same state may have taken the same entries in
  // while this one read them.
  if (!(fs.stamp == from)) return fs.stamp == now;
  ChunkRef c = chunk_of(pf);
  Appended add;
  for (std::size_t i = 0; i < pf.keys.size(); ++i) {
    Ref key = py::own(orlith::py::from_wtf8(pf.keys[i]));
    // A key the state holds already (or one it cannot look up): not a plain
    // append, read whole.
    Py_ssize_t there = 0;
    if (dropped([&] { there = state_find(fs, key.get()); }) || there != -1) return false;
    add.keys.push_back(std::move(key));
    add.jkeys.push_back(std::move(pf.keys[i]));
    add.slots.push_back(Slot{c, static_cast<std::uint32_t>(i)});
  }
  return !dropped([&] { extend_state(fs, add, now, next); });
}

// Before a change is saved (the vectors lock held): a cached map whose file
// was rewritten or removed since it was read or written here (by another
// process or another index on the root) is dropped, so that the change is
// made to the file's current content instead of overwriting it; entries that
// another writer only appended are read from the file's end into the map.
// Searches check the same through current_state.
static void drop_if_stale(PyObject* self, PyObject* agent_id) {
  Ref cache = py::getattr(self, "_vector_cache");
  const FileRef fs = state_in(cache.get(), agent_id);
  if (!fs) return;
  const orlith::io::FileStamp now = orlith::io::stamp_of(fs->path);
  if (now == fs->stamp || take_appended(*fs, now)) return;
  drop_stale(cache.get(), agent_id, fs);
}

FileRef current_state(PyObject* self, PyObject* agent_id) {
  FileRef out = cached_state(self, agent_id);
  if (!out || orlith::io::stamp_of(out->path) == out->stamp) return out;
  // Another writer changed the file: what it appended is read from the
  // file's end (readers excluded only from a change in progress); a file
  // changed in any other way is read again whole by the caller.
  VectorsReadLock read_lock;
  read_lock.acquire(self, agent_id, out->path);
  // Other threads ran during the wait: the entry may have taken the change
  // in, been dropped, or been replaced by a state read since.
  out = cached_state(self, agent_id);
  if (!out) return nullptr;
  const orlith::io::FileStamp now = orlith::io::stamp_of(out->path);
  if (now == out->stamp || take_appended(*out, now)) return out;
  read_lock.release();
  Ref cache = py::getattr(self, "_vector_cache");
  drop_stale(cache.get(), agent_id, out);
  return nullptr;
}

// What a change to an agent's map holds while it reads the map again and
// saves it: the agent's vectors lock, then the index's `_lock`, with a cached
// map that is no longer the file's content dropped. Released in reverse order
// when it goes out of scope.
class ChangeLock {
 public:
  ChangeLock(PyObject* self, PyObject* agent_id) {
    file_lock_.acquire(self, agent_id);
    py::check(guard_.acquire(py::getattr(self, "_lock").get()));
    drop_if_stale(self, agent_id);
  }

 private:
  VectorsLock file_lock_;
  orlith::py::PyLockHold guard_;
};

// Moves a file that could not be read out of the way of the next write;
// gives where it went.
static std::string move_aside(const std::string& path) {
  std::string aside = path + ".unreadable";
  for (int k = 1; orlith::io::lexists(aside); ++k) aside = path + ".unreadable-" + std::to_string(k);
  try {
    orlith::io::AppendGroup::settle(path);
  } catch (const orlith::io::Error& e) {
    py::raise_os_error(e);
  }
  if (std::rename(path.c_str(), aside.c_str()) != 0) py::raise_os_error(orlith::io::Error(errno, path));
  return aside;
}

bool save(PyObject* self, Vault* v, PyObject* agent_id, WorkMap& wm) {
  std::string dir, path;
  agent_paths(self, agent_id, dir, path);
  VectorsLock file_lock;
  file_lock.acquire(self, agent_id);
  try {
    orlith::io::mkdir(dir, true, true);
  } catch (const orlith::io::Error& e) {
    py::raise_os_error(e);
  }
  orlith::py::PyLockHold guard;
  py::check(guard.acquire(py::getattr(self, "_lock").get()));

  const char* failed = "Failed to save vectors";
  std::string text;
  const std::string embedder = client_embedder(self);
  const std::string lock = vectors_lock_of(self, agent_id);
  bool canonical = false;
  FileRef fs;
  std::string aside;
  // Every value must make a vector before anything is written: a file
  // holding one that cannot would fail to load as a whole next time.
  if (!reported(failed, [&] {
        prepare_items(wm);
        // Every value written as the floats the new state holds: the file is
        // then json.dumps of that state and can take appends.
        canonical = all_ready(wm) && native_create_vector();
        py::guard([&] {
          if (canonical) {
            orlith::py::GilRelease nogil;
            text.reserve(text_size_hint(wm));
            serialize(wm, text);
          } else {
            serialize(wm, text);
          }
          fs = build_state(path, wm);
          // What could not be read is kept beside the new file, never replaced.
          if (v->unreadable.count(path) && orlith::io::lexists(path)) {
            aside = move_aside(path);
            v->unreadable.erase(path);
          }
        });
      }))
    return false;
  if (!aside.empty()) {
    std::string shown;
    Ref p = py::own(orlith::py::fs_decode(aside));
    py::check(orlith::py::to_wtf8(p.get(), shown));
    py::check(kDiag.err("Moved unreadable vectors file aside to " + shown));
  }
  if (!reported(failed, [&] {
        py::guard_nogil([&] {
          orlith::io::AppendGroup::settle(path);
          // The folder is synced once, after the record and the vectors.
          orlith::io::FolderSyncScope syncs;
          orlith::vstore::EmbedderChange change(path, embedder);
          orlith::io::write_atomic(path, text);
          // A large file that can take appends is noted by a stamp that
          // needs no bytes to confirm (one of the clock's tick could be
          // shared by a rewrite in that tick).
          const bool noted = canonical && text.size() >= orlith::vstore::kNoteFrom;
          if (noted) orlith::io::stamp_apart(path);
          fs->stamp = orlith::io::stamp_of(path);
          fs->mark = orlith::io::mark_of(path, fs->stamp, orlith::vstore::kTail.size(), text);
          fs->canonical = canonical;
          if (noted) note_state(*fs, lock);
          embedder_done(change);
        });
      }))
    return false;
  v->unreadable.erase(path);
  return reported(failed, [&] { cache_store(self, agent_id, fs); });
}

// Puts `items` (new to the map) after the file's entries in place, when the
// index's own roads run and the cached state is the file's content in the
// form json.dumps gives it: only the new entries' bytes are written, and the
// file reads as a whole rewrite would have left it. Call with the vectors
// lock and `_lock` held, after drop_if_stale. True when done (appended, or
// the write failed and was reported with nothing changed); false when the
// map must be saved whole instead.
static bool try_append(PyObject* self, Vault* v, PyObject* agent_id, std::vector<Item>& items) {
  if (items.empty() || !native_method(self, "_load_vectors") || !native_method(self, "_save_vectors") ||
      !native_method(self, "_to_list") || !native_create_vector())
    return false;
  const FileRef fs = cached_state(self, agent_id);
  if (!fs || !fs->canonical || v->unreadable.count(fs->path)) return false;
  orlith::vstore::FlatMap flat;
  Appended add;
  Ref seen = py::own(PySet_New(nullptr));
  std::vector<double> tmp;
  for (Item& it : items) {
    if (!PyUnicode_CheckExact(it.key.get())) return false;
    if (!it.slot.has_data()) {
      // A list of floats from the client: the state keeps its floats.
      if (!it.pyval || !exact_float_list(it.pyval.get(), tmp)) return false;
      it.slot = Slot{make_chunk(tmp.data(), tmp.size()), 0};
    }
    const bool there = state_find(*fs, it.key.get()) >= 0;
    const bool twice = py::check_int(PySet_Contains(seen.get(), it.key.get()));
    if (there || twice) return false;  // replaces a vector in its place: a whole rewrite
    py::check_int(PySet_Add(seen.get(), it.key.get()));
    std::string key;
    py::check(orlith::py::to_wtf8(it.key.get(), key));
    flat.keys.push_back(key);
    flat.offset.push_back(flat.block.size());
    flat.length.push_back(it.slot.length());
    it.slot.append_to(flat.block);
    add.keys.push_back(it.key);
    add.jkeys.push_back(std::move(key));
    add.slots.push_back(it.slot);
  }
  orlith::io::FileStamp stamp;
  orlith::io::AppendMark mark;
  bool ok = true;
  std::string root_fs, folder;
  root_and_folder(self, agent_id, root_fs, folder);
  const std::string embedder = client_embedder(self);
  if (!reported("Failed to save vectors", [&] {
        py::guard_nogil([&] {
          if (orlith::io::stamp_of(fs->path) != fs->stamp) {
            ok = false;
            return;
          }
          // Inside a change of the memory store's lists (add_memory), the
          // new vector is undone or kept with the memory it belongs to.
          orlith::io::AppendGroup::join(fs->path,
                                        orlith::io::lock_path(root_fs, orlith::io::kVectorsLock, folder));
          const std::string entry = orlith::vstore::append_text(flat, fs->keys.size() > 0);
          orlith::vstore::EmbedderChange change(fs->path, embedder);
          ok = orlith::io::append_before_tail(fs->path, orlith::vstore::kTail, entry);
          if (ok) {
            stamp = orlith::io::stamp_of(fs->path);
            mark = orlith::io::mark_of(fs->path, stamp, orlith::vstore::kTail.size());
            embedder_done(change);
          }
        });
      }))
    return true;
  if (!ok) return false;
  // The file's note follows the append: only the filter's words that
  // changed when the note is this state's own, else the whole note once the
  // file has grown kNoteEvery past it.
  const orlith::io::FileStamp was = fs->stamp;
  const std::uint64_t was_sum = fs->filter.checksum();
  std::vector<std::size_t> changed;
  extend_state(*fs, add, stamp, mark, fs->filter.empty() ? nullptr : &changed);
  const std::string lock = orlith::io::lock_path(root_fs, orlith::io::kVectorsLock, folder);
  orlith::io::FileVersion now;
  now.stamp = stamp;
  now.mark = mark;
  if (!fs->filter.empty() && fs->filter.roomy(fs->keys.size()) &&
      orlith::vstore::advance_note(lock, fs->path, was, was_sum, now, fs->keys.size(), fs->filter, changed)) {
    fs->noted = stamp.size;
  } else if (fs->noted > stamp.size || stamp.size - fs->noted >= orlith::vstore::kNoteEvery) {
    note_state(*fs, lock);
  }
  return true;
}

// The first add of an index object that has not read the agent's file yet:
// appends `items` in place when the file's note (vector_note.hpp) shows the
// file in the writer's form, at the noted version or grown from it by
// appends, and its filter proves that none of the new keys is in the file.
// Nothing else of the file is read and nothing is cached (a search reads
// the file as before). Call with the vectors lock and `_lock` held. True
// when done (appended, or the write failed and was reported with nothing
// changed); false when the file must be read whole first.
static bool try_noted_append(PyObject* self, Vault* v, PyObject* agent_id, std::vector<Item>& items) {
  if (items.empty() || !native_method(self, "_load_vectors") || !native_method(self, "_save_vectors") ||
      !native_method(self, "_to_list") || !native_create_vector())
    return false;
  Ref cache = py::getattr(self, "_vector_cache");
  if (cache_lookup(cache.get(), agent_id)) return false;
  std::string dir, path;
  agent_paths(self, agent_id, dir, path);
  if (v->unreadable.count(path) || live_state(cache.get(), path)) return false;
  orlith::vstore::FlatMap flat;
  Ref seen = py::own(PySet_New(nullptr));
  std::vector<double> tmp;
  for (Item& it : items) {
    if (!PyUnicode_CheckExact(it.key.get()) || py::check_int(PySet_Contains(seen.get(), it.key.get())))
      return false;
    if (!it.slot.has_data()) {
      if (!it.pyval || !exact_float_list(it.pyval.get(), tmp)) return false;
      it.slot = Slot{make_chunk(tmp.data(), tmp.size()), 0};
    }
    py::check_int(PySet_Add(seen.get(), it.key.get()));
    std::string key;
    py::check(orlith::py::to_wtf8(it.key.get(), key));
    flat.keys.push_back(std::move(key));
    flat.offset.push_back(flat.block.size());
    flat.length.push_back(it.slot.length());
    it.slot.append_to(flat.block);
  }
  const std::string lock = vectors_lock_of(self, agent_id);
  const std::string embedder = client_embedder(self);
  bool ok = false;
  if (!reported("Failed to save vectors", [&] {
        py::guard_nogil([&] {
          // Vectors of another embedder are embedded again by a whole read.
          if (!embedder.empty() &&
              orlith::vstore::made_by_other(orlith::vstore::read_embedder(path), embedder))
            return;
          // The filter's words that change: only they are written again.
          std::vector<std::size_t> changed;
          std::optional<orlith::vstore::VectorNote> note =
              orlith::vstore::current_note(lock, path, orlith::io::stamp_of(path), nullptr, &changed);
          if (!note) return;
          for (const std::string& key : flat.keys)
            if (note->filter.may_hold(key)) return;           // perhaps there: read whole
          changed.reserve(changed.size() + 8 * flat.size());  // nothing is allocated past the append
          orlith::io::AppendGroup::join(path, lock);
          const std::string entry = orlith::vstore::append_text(flat, note->count > 0);
          orlith::vstore::EmbedderChange change(path, embedder);
          if (!orlith::io::append_before_tail(path, orlith::vstore::kTail, entry)) return;
          ok = true;
          orlith::io::FileVersion after;
          after.stamp = orlith::io::stamp_of(path);
          after.mark = orlith::io::mark_of(path, after.stamp, orlith::vstore::kTail.size());
          // A filter without room (or a version that needs bytes to confirm)
          // leaves the note behind: the next whole read notes the file again.
          if (!orlith::io::stamp_is_racy(after.stamp)) {
            for (const std::string& key : flat.keys) note->filter.add(key, &changed);
            note->count += flat.size();
            if (note->filter.roomy(note->count))
              orlith::vstore::write_note(lock, path, after, note->count, note->filter, &changed);
          }
          embedder_done(change);
        });
      }))
    return true;
  return ok;
}

// self._save_vectors through the instance: true saved, false a failure
// reported (or a host's save that gave False).
static bool save_any(PyObject* self, Vault* v, PyObject* agent_id, WorkMap& wm) {
  if (native_method(self, "_save_vectors")) return save(self, v, agent_id, wm);
  Ref d = work_to_dict(wm);
  Ref r = py::own(PyObject_CallMethod(self, "_save_vectors", "OO", agent_id, d.get()));
  return r.get() != Py_False;
}

// Puts `item` under its key: in place when present, else at the end.
static void work_put(WorkMap& wm, Item item) {
  const Py_ssize_t pos = work_find(wm, item.key.get());
  if (pos >= 0) {
    Item& old = wm.items[static_cast<std::size_t>(pos)];
    // The key object and its text stay those of the first insertion.
    old.slot = std::move(item.slot);
    old.pyval = std::move(item.pyval);
    return;
  }
  if (wm.index) {
    Ref n = Ref::steal(PyLong_FromSize_t(wm.items.size()));
    if (wm.from && wm.index.get() == wm.from->index.get()) {
      // Never change the cached state's own index.
      wm.index = py::own(PyDict_Copy(wm.index.get()));
    }
    py::check(n);
    py::check_int(PyDict_SetItem(wm.index.get(), item.key.get(), n.get()));
  }
  wm.items.push_back(std::move(item));
}

// Puts the items into the agent's map and saves it once. The map is read
// again under the agent's vectors lock and the index's `_lock`, so what other
// threads and processes saved meanwhile stays. A failed save has reported
// itself and counts as done.
static void put_and_save(PyObject* self, Vault* v, PyObject* agent_id, std::vector<Item>& items) {
  const ChangeLock lock(self, agent_id);
  // A cached state takes new vectors as an append without a loaded map (a
  // copy of every entry); otherwise the load caches the file first.
  const FileRef held = cached_state(self, agent_id);
  if (held && try_append(self, v, agent_id, items)) return;
  if (!held && try_noted_append(self, v, agent_id, items)) return;
  WorkMap wm;
  load_any(self, v, agent_id, wm);
  if (!held && try_append(self, v, agent_id, items)) return;
  for (Item& it : items) work_put(wm, std::move(it));
  save_any(self, v, agent_id, wm);
}

// --------------------------------------------------------------- embedding

// An embedded vector turned into the stored list; with our vector type the
// floats are read straight from the vector object.
static void vector_to_item(PyObject* self, PyObject* vec, Item& item) {
  if (Py_TYPE(vec) == state().vector_type && native_method(self, "_to_list")) {
    if (const orlith::embedding::Vector* ours = orlith::embedding::as_vector(vec)) {
      item.slot = Slot{make_chunk(ours->data(), ours->values.size()), 0};
      return;
    }
    std::vector<double> tmp;
    if (float_buffer(vec, tmp)) {
      item.slot = Slot{make_chunk(tmp.data(), tmp.size()), 0};
      return;
    }
  }
  item.pyval = to_list_any(self, vec);
}

// embed(text) turned into the stored list.
static void embed_to_item(PyObject* self, PyObject* client, PyObject* text, Item& item) {
  Ref vec = embed_with(client, text);
  vector_to_item(self, vec.get(), item);
}

// Runs add_vector's step for one memory; a failure (an Exception) is
// reported as add_vector reports it and the memory's result becomes None.
template <class Step>
static bool add_step(NewVector& nv, Step&& step) {
  return reported("Failed to add vector", step, [&] { nv.list = Ref::borrow(Py_None); });
}

// add_vector: returns the stored list, or None after a reported failure.
static Ref add_vector_impl(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entry_id, PyObject* text) {
  Ref result;
  if (!reported("Failed to add vector", [&] {
        Ref client = py::getattr(self, "embedding_client");
        Item item;
        item.key = Ref::borrow(entry_id);
        embed_to_item(self, client.get(), text, item);
        result = item_value(item);
        py::check(result);
        std::vector<Item> one;
        one.push_back(std::move(item));
        put_and_save(self, v, agent_id, one);
      }))
    return Ref::borrow(Py_None);
  return result;
}

// Whether the client embeds a list of texts in one call: any client with an
// embed_batch, except ours when a host replaced embed alone (our embed_batch
// would go around the host's embed). False also when the lookup fails with
// an Exception.
static bool offers_batch(PyObject* client) {
  PyObject* type = state().client_type;
  PyTypeObject* ours = type && PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type) : nullptr;
  if (ours && PyObject_TypeCheck(client, ours))
    return orlith::py::native(client, ours, {"embed"}) || !orlith::py::native(client, ours, {"embed_batch"});
  return !py::caught([&] { py::getattr(client, "embed_batch"); });
}

// The client's embed_batch(texts), one vector per text, each turned into the
// stored list in `made` (`ok` says which). False when the batch call itself
// failed with an Exception (the caller embeds one by one).
static bool embed_batch_items(PyObject* self, PyObject* client, std::vector<NewVector>& items,
                              std::vector<Item>& made, std::vector<char>& ok) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(items.size());
  Ref texts = py::own(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    PyList_SET_ITEM(texts.get(), i, items[static_cast<std::size_t>(i)].text.new_ref());
  Ref seq;
  if (py::caught([&] {
        Ref vecs = py::guard([&] {
          return orlith::embedding::ClientRoad(client, {"embed", "embed_batch"}).embed_batch(texts.get());
        });
        seq = py::own(PySequence_Fast(vecs.get(), "embed_batch() must return a sequence"));
        if (PySequence_Fast_GET_SIZE(seq.get()) != n) {
          PyErr_Format(PyExc_ValueError, "embed_batch() gave %zd vectors for %zd texts",
                       PySequence_Fast_GET_SIZE(seq.get()), n);
          py::raise_pending();
        }
      }))
    return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    made[k].key = items[k].entry_id;
    if (add_step(items[k], [&] { vector_to_item(self, PySequence_Fast_GET_ITEM(seq.get(), i), made[k]); }))
      ok[k] = 1;
  }
  return true;
}

void add_vectors_for_search(PyObject* self, Vault* v, PyObject* agent_id, std::vector<NewVector>& items) {
  if (items.empty()) return;
  if (!orlith::py::native(self, state().vault_type, {"add_vector"})) {
    // The host's own add decides how each vector is made and stored.
    for (NewVector& nv : items)
      nv.list =
          py::own(PyObject_CallMethod(self, "add_vector", "OOO", agent_id, nv.entry_id.get(), nv.text.get()));
    return;
  }
  Ref client;
  std::string failure;
  try {
    client = py::getattr(self, "embedding_client");
  } catch (nb::python_error& e) {
    failure = py::caught_exception_text(e);
  }
  if (!client) {
    for (NewVector& nv : items) {
      nv.list = Ref::borrow(Py_None);
      py::check(kDiag.err("Failed to add vector: " + failure));
    }
    return;
  }
  std::vector<Item> made(items.size());
  std::vector<char> ok(items.size(), 0);
  if (!offers_batch(client.get()) || !embed_batch_items(self, client.get(), items, made, ok)) {
    for (std::size_t k = 0; k < items.size(); ++k) {
      made[k].key = items[k].entry_id;
      if (add_step(items[k], [&] { embed_to_item(self, client.get(), items[k].text.get(), made[k]); }))
        ok[k] = 1;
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
  if (stored.empty()) return;
  try {
    put_and_save(self, v, agent_id, stored);
  } catch (nb::python_error& e) {
    failure = py::caught_exception_text(e);
    for (std::size_t k : where) {
      items[k] = NewVector{items[k].entry_id, items[k].text, Ref::borrow(Py_None), Slot{}};
      py::check(kDiag.err("Failed to add vector: " + failure));
    }
  }
}

// ------------------------------------------------------ the Python surface

namespace ops {

using orlith::py::Kind;

Ref get_agent_path(PyObject* self, PyObject* agent_id) {
  py::kind_arg(agent_id, Kind::Str, "_get_agent_path", "agent_id");
  std::string dir, file;
  agent_paths(self, agent_id, dir, file);
  return py::own(orlith::py::make_path(dir));
}

Ref get_vectors_path(PyObject* self, PyObject* agent_id) {
  py::kind_arg(agent_id, Kind::Str, "_get_vectors_path", "agent_id");
  std::string dir, file;
  agent_paths(self, agent_id, dir, file);
  return py::own(orlith::py::make_path(file));
}

Ref load_vectors(PyObject* self, Vault* v, PyObject* agent_id) {
  py::kind_arg(agent_id, Kind::Str, "_load_vectors", "agent_id");
  WorkMap wm;
  load(self, v, agent_id, wm);
  return work_to_dict(wm);
}

void save_vectors(PyObject* self, Vault* v, PyObject* agent_id, PyObject* vectors) {
  py::kind_arg(agent_id, Kind::Str, "_save_vectors", "agent_id");
  py::kind_arg(vectors, Kind::Dict, "_save_vectors", "vectors");
  WorkMap wm;
  work_from_mapping(vectors, false, self, wm);
  save(self, v, agent_id, wm);
}

Ref add_vector(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entry_id, PyObject* text) {
  py::kind_arg(agent_id, Kind::Str, "add_vector", "agent_id");
  py::kind_arg(entry_id, Kind::Str, "add_vector", "entry_id");
  py::kind_arg(text, Kind::Str, "add_vector", "text");
  return add_vector_impl(self, v, agent_id, entry_id, text);
}

// The text of an entry as add_vectors_batch embeds it: its
// "lossless_restatement", else its "content"; null when it has none.
static Ref batch_text(PyObject* entry, PyObject* empty) {
  bool has = false;
  Ref text = py::item(entry, "lossless_restatement", Py_None);
  py::check(orlith::py::arg_truth(text.get(), has));
  if (!has) {
    text = py::item(entry, "content", empty);
    py::check(orlith::py::arg_truth(text.get(), has));
  }
  return has ? text : Ref();
}

Ref add_vectors_batch(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entries) {
  py::kind_arg(agent_id, Kind::Str, "add_vectors_batch", "agent_id");
  py::kind_arg(entries, Kind::List, "add_vectors_batch", "entries");
  if (PyList_GET_SIZE(entries) == 0) return py::own(PyLong_FromLong(0));
  WorkMap wm;
  load_any(self, v, agent_id, wm);
  Ref client = py::getattr(self, "embedding_client");

  Ref added_keys = py::own(PyDict_New());
  std::vector<Item> added;
  Ref empty = Ref::steal(PyUnicode_FromString(""));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); ++i) {
    Ref entry = Ref::borrow(PyList_GET_ITEM(entries, i));
    Ref id = py::item(entry.get(), "id", Py_None);
    bool has;
    py::check(orlith::py::arg_truth(id.get(), has));
    if (!has || work_find(wm, id.get()) >= 0 || py::check_int(PyDict_Contains(added_keys.get(), id.get())))
      continue;
    Ref text = batch_text(entry.get(), empty.get());
    if (!text) continue;
    Item item;
    item.key = id;
    std::string failure;
    bool embedded = false;
    try {
      embed_to_item(self, client.get(), text.get(), item);
      embedded = true;
    } catch (nb::python_error& e) {
      failure = py::caught_exception_text(e);
    }
    if (embedded) {
      py::check_int(PyDict_SetItem(added_keys.get(), id.get(), Py_None));
      added.push_back(std::move(item));
      continue;
    }
    std::string shown;
    Ref s = py::own(PyObject_Str(id.get()));
    py::check(orlith::py::to_wtf8(s.get(), shown));
    py::check(kDiag.out("Failed to embed " + shown + ": " + failure));
  }
  const std::size_t count = added.size();
  if (count != 0) {
    put_and_save(self, v, agent_id, added);
    std::string shown;
    py::check(orlith::py::to_wtf8(agent_id, shown));
    py::check(kDiag.err("Added " + std::to_string(count) + " vectors for " + shown));
  }
  return py::own(PyLong_FromSize_t(count));
}

Ref get_vector(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entry_id) {
  py::kind_arg(agent_id, Kind::Str, "get_vector", "agent_id");
  py::kind_arg(entry_id, Kind::Str, "get_vector", "entry_id");
  Ref cache = py::getattr(self, "_vector_cache");
  if (Ref entry = cache_lookup(cache.get(), agent_id)) {
    if (is_map(entry.get())) {
      // The cached state as the file holds it now (null: dropped, read below).
      if (FileRef fs = map_state(entry.get()) ? current_state(self, agent_id) : nullptr) {
        const Py_ssize_t slot = state_find(*fs, entry_id);
        if (slot >= 0) return map_item(*fs, static_cast<std::size_t>(slot));
      }
    } else if (py::check_int(PySequence_Contains(entry.get(), entry_id))) {
      return py::own(PyObject_GetItem(entry.get(), entry_id));
    }
  }
  WorkMap wm;
  load_any(self, v, agent_id, wm);
  const Py_ssize_t pos = work_find(wm, entry_id);
  if (pos == -1) return Ref::borrow(Py_None);
  Ref stored = item_value(wm.items[static_cast<std::size_t>(pos)]);
  py::check(stored);
  Ref cv = module_global("create_vector");
  return py::own(PyObject_CallFunctionObjArgs(cv.get(), stored.get(), nullptr));
}

bool delete_vector(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entry_id) {
  py::kind_arg(agent_id, Kind::Str, "delete_vector", "agent_id");
  py::kind_arg(entry_id, Kind::Str, "delete_vector", "entry_id");
  const ChangeLock lock(self, agent_id);
  WorkMap wm;
  load_any(self, v, agent_id, wm);
  const Py_ssize_t pos = work_find(wm, entry_id);
  if (pos == -1) return false;
  wm.items.erase(wm.items.begin() + pos);
  wm.index = Ref();
  // A failed save leaves the vector in the file: not deleted.
  return save_any(self, v, agent_id, wm);
}

Ref get_stats(PyObject* self, Vault* v, PyObject* agent_id) {
  py::kind_arg(agent_id, Kind::Str, "get_stats", "agent_id");
  WorkMap wm;
  load_any(self, v, agent_id, wm);
  Ref client = py::getattr(self, "embedding_client");
  const orlith::embedding::ClientRoad road(client.get(), {"dimension", "_cache"});
  Ref dim = road.dimension();
  Ref cache = road.cache();
  const Py_ssize_t n = py::check_int(PyObject_Length(cache.get()));
  Ref out = py::own(PyDict_New());
  Ref count = py::own(PyLong_FromSize_t(wm.items.size()));
  Ref size = py::own(PyLong_FromSsize_t(n));
  py::check_int(PyDict_SetItemString(out.get(), "agent_id", agent_id));
  py::check_int(PyDict_SetItemString(out.get(), "vector_count", count.get()));
  py::check_int(PyDict_SetItemString(out.get(), "dimension", dim.get()));
  py::check_int(PyDict_SetItemString(out.get(), "cache_size", size.get()));
  return out;
}

void clear_vectors(PyObject* self, Vault* v, PyObject* agent_id) {
  py::kind_arg(agent_id, Kind::Str, "clear_vectors", "agent_id");
  std::string dir, path;
  agent_paths(self, agent_id, dir, path);
  VectorsLock file_lock;
  file_lock.acquire(self, agent_id);
  if (orlith::io::exists(path)) {
    try {
      orlith::io::AppendGroup::settle(path);
      orlith::io::remove_file(path);
      orlith::vstore::note_embedder(path, std::string());
    } catch (const orlith::io::Error& e) {
      py::raise_os_error(e);
    }
  }
  v->unreadable.erase(path);
  Ref cache = py::getattr(self, "_vector_cache");
  if (cache_lookup(cache.get(), agent_id)) py::check_int(PyObject_DelItem(cache.get(), agent_id));
  // Other agent ids of the same file would write the removed vectors back.
  drop_file_entries(cache.get(), path);
  std::string shown;
  py::check(orlith::py::to_wtf8(agent_id, shown));
  py::check(kDiag.err("Cleared vectors for " + shown));
}

// ------------------------------------------------------- cache entry views

Ref map_item(FileState& fs, std::size_t i) {
  if (!fs.objs[i]) {
    const Slot& s = fs.snap->slots[i];
    Ref lst = float_list(s);
    fs.objs[i] = py::own(PyObject_CallFunctionObjArgs(state().create_vector, lst.get(), nullptr));
  }
  return fs.objs[i];
}

Ref map_getitem(FileState& fs, PyObject* key) {
  const Py_ssize_t slot = state_find(fs, key);
  if (slot == -1) {
    PyErr_SetObject(PyExc_KeyError, key);
    py::raise_pending();
  }
  return map_item(fs, static_cast<std::size_t>(slot));
}

bool map_contains(FileState& fs, PyObject* key) { return state_find(fs, key) >= 0; }

Ref map_keys(FileState& fs) {
  Ref lst = py::own(PyList_New(static_cast<Py_ssize_t>(fs.keys.size())));
  for (std::size_t i = 0; i < fs.keys.size(); ++i)
    PyList_SET_ITEM(lst.get(), static_cast<Py_ssize_t>(i), fs.keys[i].new_ref());
  return lst;
}

}  // namespace ops

}  // namespace orlith::embedvault
