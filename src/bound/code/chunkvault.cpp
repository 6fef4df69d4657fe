// The chunk vector index over its Python state (see chunk_vault.hpp); the
// files themselves are orlith/engine/code/chunk_vectors.hpp's.
#include "orlith/bound/code/chunkvault.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "orlith/bound/vectors/embedding.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/text.hpp"
#include "orlith/core/vector_file.hpp"
#include "orlith/core/vector_store.hpp"
#include "orlith/kit/errors.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/paths.hpp"
#include "orlith/kit/pyjson.hpp"

namespace nb = nanobind;

namespace orlith::chunkvault {

using namespace orlith::py;
using orlith::py::text;
namespace {

constexpr Diag kDiag("Chunkvault", kChunkvaultModule);

std::string root_of(PyObject* self) {
  nb::object root = getattr(self, "root_path");
  return fs_path(root.ptr());
}

code::VectorPaths paths_of(PyObject* self, std::string_view agent_id) {
  return code::VectorPaths::of(root_of(self), agent_id);
}

code::VectorPaths paths_of(PyObject* self, PyObject* agent_id) { return paths_of(self, text(agent_id)); }

code::VectorPaths paths_of(PyObject* self, const Agent& agent) {
  return code::VectorPaths::in(root_of(self), agent.folder);
}

// ---- the held maps ----------------------------------------------------------

// cache[agent_id] or null (any mapping; a dict is read without a call).
nb::object cache_get(PyObject* cache, PyObject* agent_id) {
  if (PyDict_Check(cache)) {
    PyObject* hit = py::found(PyDict_GetItemWithError(cache, agent_id));
    return nb::borrow(hit);
  }
  if (!py::check_int(PySequence_Contains(cache, agent_id))) return nb::object();
  return py::own(PyObject_GetItem(cache, agent_id));
}

// The other str keys of the cache that name the same file as `agent_id`
// (their folder names coincide).
std::vector<nb::object> siblings(PyObject* cache, PyObject* agent_id) {
  std::vector<nb::object> out;
  if (!PyDict_Check(cache) || PyDict_GET_SIZE(cache) == 0) return out;
  const std::string safe = orlith::text::sanitize_id(py::text(agent_id));
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  std::vector<nb::object> keys;
  while (PyDict_Next(cache, &pos, &k, &v))
    if (PyUnicode_Check(k) && k != agent_id) keys.push_back(nb::borrow(k));
  for (const nb::object& k2 : keys) {
    const int same = py::check_int(PyObject_RichCompareBool(k2.ptr(), agent_id, Py_EQ));
    if (!same && orlith::text::sanitize_id(py::text(k2.ptr())) == safe) out.push_back(k2);
  }
  return out;
}

// Holds `map` under the agent id and under every other id of the same file.
void hold(PyObject* cache, PyObject* agent_id, PyObject* map) {
  py::check_int(PyObject_SetItem(cache, agent_id, map));
  for (const nb::object& k : siblings(cache, agent_id)) {
    nb::object cur = cache_get(cache, k.ptr());
    if (cur.ptr() != map) py::check_int(PyObject_SetItem(cache, k.ptr(), map));
  }
}

// ---- the agent's vectors lock -------------------------------------------------

// The agent's vectors lock under the index root (one lock file for every
// object, thread and process on that root), taken without the GIL; a thread
// that holds it already takes it again without waiting.
class VectorsLock {
 public:
  void take(const code::VectorPaths& p) {
    if (lock_) return;
    lock_ = guard_nogil([&] { return code::lock_vectors(p); });
  }

 private:
  std::unique_ptr<io::ReentrantFileLock> lock_;
};

// A reader's hold on the vectors lock while it reads the file's bytes.
class VectorsReadLock {
 public:
  explicit VectorsReadLock(const code::VectorPaths& p)
      : lock_(guard_nogil([&] { return code::read_lock_vectors(p); })) {}
  void release() { lock_.reset(); }

 private:
  std::unique_ptr<io::SharedFileLock> lock_;
};

void note_seen(ChunkVault& v, const std::string& file, const io::FileStamp& st, const io::AppendMark& mark,
               PyObject* map, bool canonical) {
  nb::object keys = nb::steal(PyDict_Check(map) ? PySet_New(map) : nullptr);
  if (!keys) {
    PyErr_Clear();
    v.seen.erase(file);
    return;
  }
  ChunkVault::Seen& seen = v.seen[file];
  seen.stamp = st;
  seen.mark = mark;
  seen.count = static_cast<std::size_t>(PyDict_GET_SIZE(map));
  seen.canonical = canonical;
  seen.keys = std::move(keys);
}

// ---- _to_list ---------------------------------------------------------------

nb::object to_list_any(PyObject* self, PyObject* vector) {
  if (native(self, ChunkVault::type(), {"_to_list"})) return ChunkVault::to_list(vector);
  return call_method(self, "_to_list", vector);
}

// ---- load -------------------------------------------------------------------

std::string caught_error_text() {
  py::check(py::pending_is_exception());
  return py::take_error_text();
}

// A dict of float lists for a file in the plain form (null with a Python
// error set).
nb::object plain_to_dict(const std::vector<vstore::PlainFile>& parts) {
  py::GcPause pause;
  nb::object d = py::own(PyDict_New());
  for (const auto& pf : parts) {
    for (std::size_t i = 0; i < pf.keys.size(); ++i) {
      nb::object key = nb::steal(py::capi::from_wtf8(pf.keys[i]));
      if (!key) return nb::object();
      const double* p = pf.block.data() + pf.offset[i];
      const std::size_t n = pf.length[i];
      nb::object lst = nb::steal(PyList_New(static_cast<Py_ssize_t>(n)));
      if (!lst) return nb::object();
      for (std::size_t j = 0; j < n; ++j) {
        PyObject* f = PyFloat_FromDouble(p[j]);
        if (!f) return nb::object();
        PyList_SET_ITEM(lst.ptr(), static_cast<Py_ssize_t>(j), f);
      }
      // A list of floats can take part in no reference cycle: left out of
      // the cyclic collector, so neither this load nor any later full
      // collection of the host walks millions of floats. Should a host put
      // containers into such a list, the collector only keeps what they
      // reference alive (never frees anything early).
      PyObject_GC_UnTrack(lst.ptr());
      if (PyDict_SetItem(d.ptr(), key.ptr(), lst.ptr()) != 0) return nb::object();
    }
  }
  return d;
}

// The vector map of a file as json.loads gives it, or null with a Python
// error set (the caller reports it).
// `canonical` tells whether the bytes are json.dumps of the map.
nb::object read_vectors(const std::string& path, bool& canonical) {
  canonical = false;
  std::string bytes;
  std::vector<vstore::PlainFile> parts(1);
  bool plain = false;
  try {
    GilRelease nogil;
    plain = code::read_vector_file(path, parts[0], bytes);
  } catch (...) {
    set_error_from_current_exception();
    return nb::object();
  }
  if (plain) {
    canonical = parts[0].canonical;
    return plain_to_dict(parts);
  }
  nb::object v = nb::steal(py::capi::loads_bytes(bytes));
  if (!v) return v;
  if (v.ptr() == Py_None) return nb::steal(PyDict_New());
  if (!PyDict_Check(v.ptr())) {
    PyErr_Format(PyExc_TypeError, "vectors file holds %s, not an object or null", Py_TYPE(v.ptr())->tp_name);
    return nb::object();
  }
  return v;
}

// The map held for the agent id, or for another id of the same file (then
// held under this id too); null when none is.
nb::object held_map(PyObject* cache, PyObject* agent_id) {
  if (nb::object held = cache_get(cache, agent_id)) return held;
  for (const nb::object& k : siblings(cache, agent_id)) {
    if (nb::object m = cache_get(cache, k.ptr())) {
      py::check_int(PyObject_SetItem(cache, agent_id, m.ptr()));
      return m;
    }
  }
  return nb::object();
}

// The embedder of the index's client, as the vector files record it (empty:
// it names none). Never raises.
std::string client_embedder(PyObject* self) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  nb::object client = nb::steal(PyObject_GetAttrString(self, "embedding_client"));
  std::string name = client ? embedding::embedder_of(client.ptr()) : std::string();
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  return name;
}

// The embedder recorded for `file` when it is another than `embedder` (whose
// query vectors its vectors must then never meet), else empty. Read under
// the vectors lock, with the file.
std::string foreign_embedder(const std::string& file, const std::string& embedder) {
  if (embedder.empty()) return {};
  std::string made_by = vstore::read_embedder(file);
  return vstore::made_by_other(made_by, embedder) ? made_by : std::string();
}

// A file's vectors of another embedder count as missing: the map read from
// it is emptied (the question search and the next ingestion embed the
// agent's chunks again, and the next save replaces the file). One line says
// so.
void drop_foreign(PyObject* agent_id, PyObject* map, const std::string& made_by,
                  const std::string& embedder) {
  if (made_by.empty()) return;
  PyDict_Clear(map);
  kDiag.warning(vstore::other_embedder_line(py::text(agent_id), made_by, embedder));
}

// Records the embedder of the vectors just written (the vectors lock held).
// A record that cannot be written stays uncertain, which at worst has the
// vectors embedded once more.
void embedder_done(vstore::EmbedderChange& change) noexcept {
  try {
    change.done();
  } catch (...) {
  }
}

// `known`: the agent's paths when the caller has them.
nb::object load_map(PyObject* self, ChunkVault& v, PyObject* agent_id,
                    const code::VectorPaths* known = nullptr) {
  nb::object cache = py::getattr(self, "_vector_cache");
  if (nb::object held = cache_get(cache.ptr(), agent_id)) return held;
  const code::VectorPaths p = known != nullptr ? *known : paths_of(self, agent_id);
  if (nb::object held = held_map(cache.ptr(), agent_id)) return held;
  if (!io::exists(p.file)) return py::own(PyDict_New());
  // Stamped before the read: a writer that replaces the file meanwhile
  // leaves a stamp that no longer matches, never the other way round.
  const std::string embedder = client_embedder(self);
  VectorsReadLock read_lock(p);
  const io::FileStamp st = io::stamp_of(p.file);
  bool canonical = false;
  nb::object m = read_vectors(p.file, canonical);
  const io::AppendMark mark = canonical ? io::mark_of(p.file, st, vstore::kTail.size()) : io::AppendMark();
  const std::string made_by = m ? foreign_embedder(p.file, embedder) : std::string();
  read_lock.release();
  if (!m) {
    const std::string e = caught_error_text();
    v.files.unreadable.insert(p.file);
    kDiag.error("Failed to load vectors: " + e);
    return py::own(PyDict_New());
  }
  v.files.unreadable.erase(p.file);
  drop_foreign(agent_id, m.ptr(), made_by, embedder);
  if (!made_by.empty()) canonical = false;
  // The read ran without the GIL: a map held meanwhile (by a change under
  // the lock) is newer than what was read, and stays.
  if (nb::object held = held_map(cache.ptr(), agent_id)) return held;
  py::check_int(PyObject_SetItem(cache.ptr(), agent_id, m.ptr()));
  note_seen(v, p.file, st, mark, m.ptr(), canonical);
  return m;
}

nb::object load_any(PyObject* self, ChunkVault& v, PyObject* agent_id,
                    const code::VectorPaths* known = nullptr) {
  if (py::native(self, ChunkVault::type(), {"_load_vectors"})) return load_map(self, v, agent_id, known);
  return py::call_method(self, "_load_vectors", agent_id);
}

class Locked {
 public:
  explicit Locked(PyObject* self) : hold_(py::getattr(self, "_lock").ptr()) {}

 private:
  py::PyLockHold hold_;
};

// The file text of a map, as json.dumps writes it. A map of str keys and
// lists of floats (what the index itself stores) is laid out flat and
// formatted without the GIL; anything else goes through the general writer.
std::string file_text(PyObject* vectors) {
  vstore::FlatMap flat;
  bool plain = PyDict_CheckExact(vectors);
  if (plain) {
    const auto n = static_cast<std::size_t>(PyDict_GET_SIZE(vectors));
    flat.keys.reserve(n);
    flat.offset.reserve(n);
    flat.length.reserve(n);
    Py_ssize_t pos = 0;
    PyObject *k, *val;
    std::size_t floats = 0;
    while (PyDict_Next(vectors, &pos, &k, &val)) {
      if (!PyUnicode_CheckExact(k) || !PyList_CheckExact(val)) {
        plain = false;
        break;
      }
      floats += static_cast<std::size_t>(PyList_GET_SIZE(val));
    }
    if (plain) flat.block.resize(floats);
    pos = 0;
    std::size_t at = 0;
    while (plain && PyDict_Next(vectors, &pos, &k, &val)) {
      const Py_ssize_t len = PyList_GET_SIZE(val);
      if (at + static_cast<std::size_t>(len) > floats) {
        plain = false;  // changed under us: let the general writer see it
        break;
      }
      flat.offset.push_back(at);
      flat.length.push_back(static_cast<std::uint32_t>(len));
      PyObject** items = PySequence_Fast_ITEMS(val);
      for (Py_ssize_t j = 0; j < len; ++j) {
        if (!PyFloat_CheckExact(items[j])) {
          plain = false;
          break;
        }
        flat.block[at++] = PyFloat_AS_DOUBLE(items[j]);
      }
      flat.keys.push_back(py::text(k));
    }
  }
  if (plain) {
    return py::guard_nogil([&] { return vstore::write_map(flat); });
  }
  std::string text;
  py::append_json(vectors, orlith::json::Style::Compact, false, text);
  return text;
}

// true: written and held; false: the failure was reported on the logger.
// `locked`: the caller holds the index's lock already (a host's plain Lock
// in its place must not be taken twice).
bool save_map(PyObject* self, ChunkVault& v, PyObject* agent_id, PyObject* vectors, bool locked = false) {
  const code::VectorPaths p = paths_of(self, agent_id);
  py::guard([&] { io::mkdir(p.dir, true, true); });
  std::optional<Locked> lk;
  if (!locked) lk.emplace(self);
  VectorsLock vectors_lock;
  vectors_lock.take(p);
  const std::string embedder = client_embedder(self);
  try {
    std::string text = file_text(vectors);
    if (v.files.unreadable.count(p.file) && io::lexists(p.file)) {
      const std::string aside = guard([&] { return code::move_aside(p.file); });
      nb::object shown = py::fs_decode(aside);
      kDiag.error("Moved unreadable vectors file aside to " + py::text(shown.ptr()));
    }
    v.files.unreadable.erase(p.file);
    py::guard_nogil([&] {
      // The folder is synced once, after the record and the vectors.
      io::FolderSyncScope syncs;
      vstore::EmbedderChange change(p.file, embedder);
      io::write_atomic(p.file, text);
      embedder_done(change);
    });
    const io::FileStamp st = io::stamp_of(p.file);
    note_seen(v, p.file, st, io::mark_of(p.file, st, vstore::kTail.size(), text), vectors, true);
    nb::object cache = py::getattr(self, "_vector_cache");
    hold(cache.ptr(), agent_id, vectors);
    return true;
  } catch (nb::python_error& e) {
    e.restore();
    const std::string msg = caught_error_text();
    kDiag.error("Failed to save vectors: " + msg);
    return false;
  }
}

// true when saved (or saved by a host's own _save_vectors, which reports
// nothing back).
bool save_any(PyObject* self, ChunkVault& v, PyObject* agent_id, PyObject* vectors, bool locked) {
  if (py::native(self, ChunkVault::type(), {"_save_vectors"}))
    return save_map(self, v, agent_id, vectors, locked);
  py::call_method(self, "_save_vectors", agent_id, vectors);
  return true;
}

bool is_held(PyObject* self, PyObject* agent_id, PyObject* map) {
  nb::object cache = py::getattr(self, "_vector_cache");
  return cache_get(cache.ptr(), agent_id).ptr() == map;
}

// What a failed save must put back into a held map.
class Undo {
 public:
  // Keeps the whole map (deletions: order and values come back).
  void keep_all(PyObject* map) {
    if (!whole_) whole_ = py::own(PyDict_Copy(map));
  }
  // Keeps one entry before it is set (a new key is removed again).
  void keep_entry(PyObject* map, PyObject* key) {
    if (whole_) return;
    if (!seen_) seen_ = py::own(PySet_New(nullptr));
    if (py::check_int(PySet_Contains(seen_.ptr(), key))) return;  // its first state is kept
    py::check_int(PySet_Add(seen_.ptr(), key));
    PyObject* old = py::found(PyDict_GetItemWithError(map, key));
    entries_.emplace_back(nb::borrow(key), nb::borrow(old));
  }
  // The keys the change added (absent before it), in the order it added
  // them; empty when it did anything else.
  std::vector<PyObject*> added() const {
    std::vector<PyObject*> out;
    if (whole_) return out;
    for (const auto& e : entries_) {
      if (e.second) return {};
      out.push_back(e.first.ptr());
    }
    return out;
  }
  void apply(PyObject* map) {
    if (whole_) {
      PyDict_Clear(map);
      py::check_int(PyDict_Update(map, whole_.ptr()));
      return;
    }
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->second)
        py::check_int(PyDict_SetItem(map, it->first.ptr(), it->second.ptr()));
      else if (PyDict_DelItem(map, it->first.ptr()) != 0)
        PyErr_Clear();
    }
  }

 private:
  nb::object whole_;
  nb::object seen_;  // keys kept in entries_
  std::vector<std::pair<nb::object, nb::object>> entries_;
};

// Entries that another writer appended to the file since this object last
// read or wrote it, read from where the file ended and put at the end of the
// held map (`now`: the file's stamp). False when the file changed in another
// way, or the held map is not the file's entries: the caller reads it whole.
bool take_appended(ChunkVault::Seen& seen, PyObject* map, const std::string& file, const io::FileStamp& now) {
  if (static_cast<std::size_t>(PyDict_GET_SIZE(map)) != seen.count) return false;
  std::vector<vstore::PlainFile> parts(1);
  io::AppendMark next;
  {
    GilRelease nogil;
    if (!code::read_appended(seen, file, now, parts[0], next)) return false;
  }
  nb::object add = plain_to_dict(parts);
  if (!add) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t pos = 0;
  PyObject *k, *val;
  while (PyDict_Next(add.ptr(), &pos, &k, &val))
    if (py::check_int(PyDict_Contains(map, k))) return false;
  py::check_int(PyDict_Update(map, add.ptr()));
  pos = 0;
  while (PyDict_Next(add.ptr(), &pos, &k, &val)) py::check_int(PySet_Add(seen.keys.ptr(), k));
  seen.count += static_cast<std::size_t>(PyDict_GET_SIZE(add.ptr()));
  seen.stamp = now;
  seen.mark = next;
  return true;
}

// Brings a held map whose file another writer changed since this object
// last read or wrote it up to that file, in place (readers keep the same
// map): what was appended is read from the file's end; a file replaced in
// any other way is read whole, and the map becomes the file's entries in the
// file's order, then what the host put into the map itself. A file that
// cannot be read leaves the map as it is. The caller holds the vectors lock.
void catch_up(PyObject* self, ChunkVault& v, PyObject* agent_id, PyObject* map, const std::string& file) {
  auto it = v.seen.find(file);
  if (it == v.seen.end() || !PyDict_Check(map) || !is_held(self, agent_id, map)) return;
  const io::FileStamp st = io::stamp_of(file);
  if (st == it->second.stamp) return;
  if (take_appended(it->second, map, file, st)) return;
  bool canonical = false;
  nb::object fresh = st.known ? read_vectors(file, canonical) : py::own(PyDict_New());
  const io::AppendMark mark = canonical ? io::mark_of(file, st, vstore::kTail.size()) : io::AppendMark();
  if (!fresh) {
    // What cannot be read now is left to the save, as for any held map.
    py::check(py::pending_is_exception());
    PyErr_Clear();
    return;
  }
  const std::string embedder = client_embedder(self);
  const std::string made_by = st.known ? foreign_embedder(file, embedder) : std::string();
  drop_foreign(agent_id, fresh.ptr(), made_by, embedder);
  if (!made_by.empty()) canonical = false;
  nb::object keys = it->second.keys;
  nb::object own = py::own(PyDict_New());
  Py_ssize_t pos = 0;
  PyObject *k, *val;
  while (PyDict_Next(map, &pos, &k, &val)) {
    if (py::check_int(PyDict_Contains(fresh.ptr(), k)) || py::check_int(PySet_Contains(keys.ptr(), k)))
      continue;
    py::check_int(PyDict_SetItem(own.ptr(), k, val));
  }
  PyDict_Clear(map);
  py::check_int(PyDict_Update(map, fresh.ptr()));
  py::check_int(PyDict_Update(map, own.ptr()));
  note_seen(v, file, st, mark, fresh.ptr(), canonical);
}

// Puts the keys that a change added to a held map (new to it, so at its end)
// after the file's entries in place, when the file holds exactly the map's
// other entries in the form json.dumps gives them: only the new entries'
// bytes are written, and the file reads as a whole rewrite would have left
// it. Returns 1 when appended, 2 when the write failed (reported; the file
// is unchanged), 0 when the map must be saved whole. The caller holds the
// locks.
int try_append(ChunkVault& v, const code::VectorPaths& p, PyObject* map, const std::vector<PyObject*>& added,
               const std::string& embedder) {
  auto it = v.seen.find(p.file);
  if (added.empty() || it == v.seen.end() || !it->second.canonical || v.files.unreadable.count(p.file) ||
      static_cast<std::size_t>(PyDict_GET_SIZE(map)) != it->second.count + added.size())
    return 0;
  ChunkVault::Seen& seen = it->second;
  vstore::FlatMap flat;
  for (PyObject* key : added) {
    PyObject* val = py::found(PyDict_GetItemWithError(map, key));
    if (!val) return 0;
    if (!PyUnicode_CheckExact(key) || !PyList_CheckExact(val)) return 0;
    const Py_ssize_t len = PyList_GET_SIZE(val);
    flat.offset.push_back(flat.block.size());
    flat.length.push_back(static_cast<std::uint32_t>(len));
    for (Py_ssize_t j = 0; j < len; ++j) {
      PyObject* x = PyList_GET_ITEM(val, j);
      if (!PyFloat_CheckExact(x)) return 0;
      flat.block.push_back(PyFloat_AS_DOUBLE(x));
    }
    flat.keys.push_back(py::text(key));
  }
  try {
    const bool done = guard_nogil([&] {
      vstore::EmbedderChange change(p.file, embedder);
      if (!code::append_vectors(seen, p.file, flat)) return false;
      embedder_done(change);
      return true;
    });
    if (!done) return 0;
  } catch (nb::python_error& e) {
    e.restore();
    const std::string msg = caught_error_text();
    kDiag.error("Failed to save vectors: " + msg);
    return 2;
  }
  for (PyObject* key : added) py::check_int(PySet_Add(seen.keys.ptr(), key));
  return 1;
}

// Load, change and save under the lock; a failed save is undone in a held
// map. `change` gets the map and the undo record and returns whether it
// changed anything (nothing changed: no save). Returns whether the change
// stands (false also for "nothing changed").
// `creates`: the change always writes; a change that may not (a deletion)
// takes the vectors lock only when the agent has a folder, so that asking
// for nothing leaves nothing on disk. `known`: the agent's paths when the
// caller has them.
template <class F>
bool change_and_save(PyObject* self, ChunkVault& v, PyObject* agent_id, F&& change, bool creates = true,
                     const code::VectorPaths* known = nullptr) {
  Locked lk(self);
  const code::VectorPaths p = known != nullptr ? *known : paths_of(self, agent_id);
  VectorsLock vectors_lock;
  const bool locked = creates || io::is_dir(p.dir);
  if (locked) vectors_lock.take(p);
  const bool native_load = py::native(self, ChunkVault::type(), {"_load_vectors"});
  nb::object map = load_any(self, v, agent_id, &p);
  if (locked && native_load) catch_up(self, v, agent_id, map.ptr(), p.file);
  const bool dict = PyDict_Check(map.ptr());
  Undo undo;
  if (!change(map.ptr(), undo, dict)) return false;
  if (locked && native_load && dict && py::native(self, ChunkVault::type(), {"_save_vectors"}) &&
      is_held(self, agent_id, map.ptr())) {
    const int appended = try_append(v, p, map.ptr(), undo.added(), client_embedder(self));
    if (appended == 1) return true;
    if (appended == 2) {
      undo.apply(map.ptr());
      return false;
    }
  }
  if (save_any(self, v, agent_id, map.ptr(), true)) return true;
  if (dict && is_held(self, agent_id, map.ptr())) undo.apply(map.ptr());
  return false;
}

void put(PyObject* map, PyObject* key, PyObject* value, Undo& undo, bool dict) {
  if (dict) undo.keep_entry(map, key);
  py::check_int(PyObject_SetItem(map, key, value));
}

}  // namespace

// ---- operations ---------------------------------------------------------------

namespace {
PyTypeObject*& bound_type() {
  static PyTypeObject* t = nullptr;
  return t;
}
}  // namespace

PyTypeObject* ChunkVault::type() { return bound_type(); }
void ChunkVault::set_type(PyTypeObject* t) { bound_type() = t; }

code::VectorPaths ChunkVault::paths(PyObject* self, PyObject* agent_id) const {
  return paths_of(self, agent_id);
}

nb::object ChunkVault::load(PyObject* self, PyObject* agent_id) { return load_map(self, *this, agent_id); }

nb::object ChunkVault::load(PyObject* self, const Agent& agent) {
  nb::object cache = py::getattr(self, "_vector_cache");
  if (nb::object held = cache_get(cache.ptr(), agent.obj.ptr())) return held;
  const code::VectorPaths p = paths_of(self, agent);
  return load_map(self, *this, agent.obj.ptr(), &p);
}

nb::object ChunkVault::load_current(PyObject* self, const Agent& agent) {
  PyObject* agent_id = agent.obj.ptr();
  const code::VectorPaths p = paths_of(self, agent);
  nb::object map = load_map(self, *this, agent_id, &p);
  auto it = seen.find(p.file);
  if (it == seen.end() || !PyDict_Check(map.ptr()) || io::stamp_of(p.file) == it->second.stamp) return map;
  // Under the object's lock and the vectors lock taken shared: no writer
  // changes the map or the file meanwhile.
  Locked lk(self);
  VectorsReadLock read_lock(p);
  catch_up(self, *this, agent_id, map.ptr(), p.file);
  return map;
}

bool ChunkVault::save(PyObject* self, PyObject* agent_id, PyObject* vectors, bool locked) {
  return save_map(self, *this, agent_id, vectors, locked);
}

nb::object ChunkVault::to_list(PyObject* vector) {
  nb::object tolist = getattr_opt(vector, "tolist");
  if (tolist) return own(PyObject_CallNoArgs(tolist.ptr()));
  return own(PySequence_List(vector));
}

namespace {

// `agent`: the agent as made at a bound method's entry, when the caller has it.
void add_items(ChunkVault& v, PyObject* self, PyObject* agent_id, const Agent* agent,
               const std::vector<std::pair<nb::object, nb::object>>& items) {
  std::vector<nb::object> lists;
  lists.reserve(items.size());
  for (const auto& it : items) lists.push_back(to_list_any(self, it.second.ptr()));
  std::optional<code::VectorPaths> known;
  if (agent != nullptr) known = paths_of(self, *agent);
  change_and_save(
      self, v, agent_id,
      [&](PyObject* map, Undo& undo, bool dict) {
        for (std::size_t i = 0; i < items.size(); ++i)
          put(map, items[i].first.ptr(), lists[i].ptr(), undo, dict);
        return true;
      },
      true, known ? &*known : nullptr);
}

}  // namespace

void ChunkVault::add_raw(PyObject* self, PyObject* agent_id,
                         const std::vector<std::pair<nb::object, nb::object>>& items) {
  add_items(*this, self, agent_id, nullptr, items);
}

void ChunkVault::add_raw(PyObject* self, const Agent& agent,
                         const std::vector<std::pair<nb::object, nb::object>>& items) {
  add_items(*this, self, agent.obj.ptr(), &agent, items);
}

nb::object ChunkVault::add_vector(PyObject* self, PyObject* agent_id, PyObject* hash_id, PyObject* text_obj) {
  try {
    nb::object client = getattr(self, "embedding_client");
    nb::object vec = call_method(client.ptr(), "embed", text_obj);
    nb::object lst = to_list_any(self, vec.ptr());
    bool stands = change_and_save(self, *this, agent_id, [&](PyObject* map, Undo& undo, bool dict) {
      put(map, hash_id, lst.ptr(), undo, dict);
      return true;
    });
    if (!stands) return nb::borrow(Py_None);
    return lst;
  } catch (nb::python_error& e) {
    e.restore();
    const std::string msg = caught_error_text();
    kDiag.error("Failed to add vector for " + text(hash_id) + ": " + msg);
    return nb::borrow(Py_None);
  }
}

nb::object ChunkVault::get_vector(PyObject* self, PyObject* agent_id, PyObject* hash_id) {
  nb::object map = load_any(self, *this, agent_id);
  if (PyDict_Check(map.ptr())) {
    PyObject* hit = found(PyDict_GetItemWithError(map.ptr(), hash_id));
    return nb::borrow(hit ? hit : Py_None);
  }
  return call_method(map.ptr(), "get", hash_id);
}

nb::object ChunkVault::get_vectors_batch(PyObject* self, PyObject* agent_id, PyObject* hash_ids) {
  nb::object map = load_any(self, *this, agent_id);
  nb::object out = own(PyDict_New());
  nb::object ids = own(PySequence_List(hash_ids));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()); ++i) {
    PyObject* id = PyList_GET_ITEM(ids.ptr(), i);
    if (check_int(PyDict_Contains(out.ptr(), id))) continue;
    if (!check_int(PySequence_Contains(map.ptr(), id))) continue;
    nb::object val = own(PyObject_GetItem(map.ptr(), id));
    check_int(PyDict_SetItem(out.ptr(), id, val.ptr()));
  }
  return out;
}

bool ChunkVault::delete_vector(PyObject* self, PyObject* agent_id, PyObject* hash_id) {
  return change_and_save(
      self, *this, agent_id,
      [&](PyObject* map, Undo& undo, bool dict) {
        if (!check_int(PySequence_Contains(map, hash_id))) return false;
        if (dict) undo.keep_all(map);
        check_int(PyObject_DelItem(map, hash_id));
        return true;
      },
      false);
}

Py_ssize_t ChunkVault::delete_vectors(PyObject* self, PyObject* agent_id, PyObject* hash_ids) {
  if (PyList_GET_SIZE(hash_ids) == 0) return 0;
  nb::object ids = own(PySequence_List(hash_ids));
  Py_ssize_t removed = 0;
  const bool stands = change_and_save(
      self, *this, agent_id,
      [&](PyObject* map, Undo& undo, bool dict) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()); ++i) {
          PyObject* id = PyList_GET_ITEM(ids.ptr(), i);
          if (!check_int(PySequence_Contains(map, id))) continue;
          if (dict) undo.keep_all(map);
          check_int(PyObject_DelItem(map, id));
          ++removed;
        }
        return removed > 0;
      },
      false);
  return stands ? removed : 0;
}

void ChunkVault::clear(PyObject* self, PyObject* agent_id) {
  Locked lk(self);
  const code::VectorPaths p = paths_of(self, agent_id);
  VectorsLock vectors_lock;
  if (io::is_dir(p.dir)) vectors_lock.take(p);
  if (io::exists(p.file))
    guard([&] {
      io::remove_file(p.file);
      vstore::note_embedder(p.file, std::string());
    });
  files.unreadable.erase(p.file);
  seen.erase(p.file);
  nb::object cache = getattr(self, "_vector_cache");
  // Every id of that file lets go, or one would write the vectors back.
  std::vector<nb::object> drop = siblings(cache.ptr(), agent_id);
  drop.push_back(nb::borrow(agent_id));
  for (const nb::object& k : drop) {
    if (!check_int(PySequence_Contains(cache.ptr(), k.ptr()))) continue;
    check_int(PyObject_DelItem(cache.ptr(), k.ptr()));
  }
}

nb::object ChunkVault::stats(PyObject* self, PyObject* agent_id) {
  nb::object map = load_any(self, *this, agent_id);
  const Py_ssize_t n = check_int(PyObject_Length(map.ptr()));
  Py_ssize_t dim = 0;
  if (n > 0) {
    nb::object it = own(PyObject_GetIter(map.ptr()));
    nb::object first = own(PyIter_Next(it.ptr()));
    nb::object vec = own(PyObject_GetItem(map.ptr(), first.ptr()));
    dim = check_int(PyObject_Length(vec.ptr()));
  }
  nb::object out = own(PyDict_New());
  dict_set(out.ptr(), "agent_id", agent_id);
  dict_set(out.ptr(), "vector_count", own(PyLong_FromSsize_t(n)).ptr());
  dict_set(out.ptr(), "dimension", own(PyLong_FromSsize_t(dim)).ptr());
  return out;
}

}  // namespace orlith::chunkvault
