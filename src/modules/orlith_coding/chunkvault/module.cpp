// norvane_mcp.orlith_coding.chunkvault: the chunk vector index. Per agent one
// vectors.json of embedding vectors keyed by the chunk's hash id, held in
// memory as a plain dict of lists once read or written.
//
// Every operation that changes a map holds the index's lock from its load to
// the end of its save, and the agent's vectors lock under the root for the
// same span, so objects in other threads and processes take turns with it; a
// held map whose file another writer replaced since is brought up to that
// file first. A save that fails is undone in the held map, so the memory
// never claims what the file does not hold. Agent ids whose folder names
// coincide (a/b and a_b) share one held map, since they share a file.
#include <nanobind/nanobind.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "orlith/core/fileio.hpp"
#include "orlith/core/text.hpp"
#include "orlith/core/vector_file.hpp"
#include "orlith/core/vector_store.hpp"
#include "orlith/glue/api/chunkvault.hpp"
#include "orlith/glue/args.hpp"
#include "orlith/glue/errors.hpp"
#include "orlith/glue/imports.hpp"
#include "orlith/glue/kit.hpp"
#include "orlith/glue/paths.hpp"
#include "orlith/glue/pyjson.hpp"

namespace nb = nanobind;
namespace py = orlith::py;
using py::Ref;

namespace orlith::chunkvault {
namespace {

constexpr const char* kModule = "norvane_mcp.orlith_coding.chunkvault";
constexpr py::Diag kDiag("Chunkvault", kModule);

// The C++ side of one Chunkvault: the vector files whose last read failed (a
// save moves them aside before it writes).
struct Vault {
  std::set<std::string> unreadable;
  // Per file of a held map: the file's stamp and the map's keys when this
  // object last read or wrote it. A file with another stamp was changed by
  // another writer; keys held now but in neither the file nor this set were
  // put into the held map by the host. `canonical`: the file's bytes are
  // json.dumps of those `count` entries, so new ones can be appended in place.
  struct Seen {
    orlith::io::FileStamp stamp;
    long long birth = 0;
    Ref keys;  // a set
    std::size_t count = 0;
    bool canonical = false;
  };
  std::unordered_map<std::string, Seen> seen;
};

// Module-wide state, set when the module loads.
struct State {
  PyTypeObject* vault_type = nullptr;
  PyObject* module = nullptr;
  orlith::api::ChunkvaultApi api{};  // the C++ road published to the sibling modules
};
State& state() {
  static State s;
  return s;
}

using Self = nb::pointer_and_handle<Vault>;

// ---- paths ------------------------------------------------------------------

struct AgentPaths {
  std::string root;    // the index root
  std::string folder;  // the agent folder's name (empty: "agents" itself)
  std::string dir;
  std::string file;
};

AgentPaths paths_of(PyObject* self, std::string_view agent_id) {
  Ref root = py::getattr(self, "root_path");
  std::string root_fs;
  py::check(py::fs_path(root.get(), root_fs));
  AgentPaths p;
  p.root = root_fs;
  p.dir = orlith::io::join(root_fs, "agents");
  p.folder = orlith::text::sanitize_id(agent_id);
  if (!p.folder.empty()) p.dir = orlith::io::join(p.dir, p.folder);
  p.file = orlith::io::join(p.dir, "vectors.json");
  return p;
}

AgentPaths paths_of(PyObject* self, PyObject* agent_id) { return paths_of(self, py::text(agent_id)); }

// ---- the held maps ----------------------------------------------------------

// cache[agent_id] or null (any mapping; a dict is read without a call).
Ref cache_get(PyObject* cache, PyObject* agent_id) {
  if (PyDict_Check(cache)) {
    PyObject* hit = py::found(PyDict_GetItemWithError(cache, agent_id));
    return Ref::borrow(hit);
  }
  if (!py::check_int(PySequence_Contains(cache, agent_id))) return Ref();
  return py::own(PyObject_GetItem(cache, agent_id));
}

// The other str keys of the cache that name the same file as `agent_id`
// (their folder names coincide).
std::vector<Ref> siblings(PyObject* cache, PyObject* agent_id) {
  std::vector<Ref> out;
  if (!PyDict_Check(cache) || PyDict_GET_SIZE(cache) == 0) return out;
  const std::string safe = orlith::text::sanitize_id(py::text(agent_id));
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  std::vector<Ref> keys;
  while (PyDict_Next(cache, &pos, &k, &v))
    if (PyUnicode_Check(k) && k != agent_id) keys.push_back(Ref::borrow(k));
  for (const Ref& k2 : keys) {
    int same = PyObject_RichCompareBool(k2.get(), agent_id, Py_EQ);
    if (same < 0) py::raise_pending();
    if (!same && orlith::text::sanitize_id(py::text(k2.get())) == safe) out.push_back(k2);
  }
  return out;
}

// Holds `map` under the agent id and under every other id of the same file.
void hold(PyObject* cache, PyObject* agent_id, PyObject* map) {
  py::check_int(PyObject_SetItem(cache, agent_id, map));
  for (const Ref& k : siblings(cache, agent_id)) {
    Ref cur = cache_get(cache, k.get());
    if (cur.get() != map) py::check_int(PyObject_SetItem(cache, k.get(), map));
  }
}

// ---- the agent's vectors lock -------------------------------------------------

// The agent's vectors lock under the index root (one lock file for every
// object, thread and process on that root), taken without the GIL; a thread
// that holds it already takes it again without waiting.
class VectorsLock {
 public:
  void take(const AgentPaths& p) {
    if (lock_) return;
    const std::string path =
        py::guard([&] { return orlith::io::lock_path(p.root, orlith::io::kVectorsLock, p.folder); });
    const bool first = !orlith::io::ReentrantFileLock::held(path);
    lock_ = py::hold_lock(p.root, orlith::io::kVectorsLock, p.folder);
    // An append that a killed writer left is put back before anything else.
    if (first)
      py::guard([&] {
        py::GilRelease nogil;
        if (orlith::io::append_pending(p.file)) orlith::io::recover_append(p.file);
        return true;
      });
  }

 private:
  std::unique_ptr<orlith::io::ReentrantFileLock> lock_;
};

// A reader's hold on the vectors lock while it reads the file's bytes:
// shared with other readers, never while a writer changes the file. An
// append that a killed writer left is put back first, as a writer.
class VectorsReadLock {
 public:
  explicit VectorsReadLock(const AgentPaths& p) {
    for (;;) {
      const bool pending = py::guard([&] {
        py::GilRelease nogil;
        const std::string path = orlith::io::lock_path(p.root, orlith::io::kVectorsLock, p.folder);
        lock_ = std::make_unique<orlith::io::SharedFileLock>(path);
        return orlith::io::append_pending(p.file) && !orlith::io::ReentrantFileLock::held(path);
      });
      if (!pending) return;
      lock_.reset();
      VectorsLock writer;
      writer.take(p);
    }
  }
  void release() { lock_.reset(); }

 private:
  std::unique_ptr<orlith::io::SharedFileLock> lock_;
};

void note_seen(Vault* v, const std::string& file, const orlith::io::FileStamp& st, long long birth,
               PyObject* map, bool canonical) {
  Ref keys = Ref::steal(PyDict_Check(map) ? PySet_New(map) : nullptr);
  if (!keys) {
    PyErr_Clear();
    v->seen.erase(file);
    return;
  }
  v->seen[file] = {st, birth, std::move(keys), static_cast<std::size_t>(PyDict_GET_SIZE(map)), canonical};
}

// ---- _to_list ---------------------------------------------------------------

Ref to_list(PyObject* vector) {
  Ref tolist = py::getattr_opt(vector, "tolist");
  if (tolist) return py::own(PyObject_CallNoArgs(tolist.get()));
  return py::own(PySequence_List(vector));
}

Ref to_list_any(PyObject* self, PyObject* vector) {
  if (py::native(self, state().vault_type, {"_to_list"})) return to_list(vector);
  return py::call_method(self, "_to_list", vector);
}

// ---- load -------------------------------------------------------------------

std::string caught_error_text() {
  py::check(py::pending_is_exception());
  return py::take_error_text();
}

// A dict of float lists for a file in the plain form (null with a Python
// error set).
Ref plain_to_dict(const std::vector<orlith::vstore::PlainFile>& parts) {
  py::GcPause pause;
  Ref d = py::own(PyDict_New());
  for (const auto& pf : parts) {
    for (std::size_t i = 0; i < pf.keys.size(); ++i) {
      Ref key = Ref::steal(py::from_wtf8(pf.keys[i]));
      if (!key) return Ref();
      const double* p = pf.block.data() + pf.offset[i];
      const std::size_t n = pf.length[i];
      Ref lst = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
      if (!lst) return Ref();
      for (std::size_t j = 0; j < n; ++j) {
        PyObject* f = PyFloat_FromDouble(p[j]);
        if (!f) return Ref();
        PyList_SET_ITEM(lst.get(), static_cast<Py_ssize_t>(j), f);
      }
      // A list of floats can take part in no reference cycle: left out of
      // the cyclic collector, so neither this load nor any later full
      // collection of the host walks millions of floats. Should a host put
      // containers into such a list, the collector only keeps what they
      // reference alive (never frees anything early).
      PyObject_GC_UnTrack(lst.get());
      if (PyDict_SetItem(d.get(), key.get(), lst.get()) != 0) return Ref();
    }
  }
  return d;
}

// The vector map of a file as json.loads gives it, or null with a Python
// error set (the caller reports it).
// `canonical` tells whether the bytes are json.dumps of the map.
Ref read_vectors(const std::string& path, bool& canonical) {
  canonical = false;
  std::string bytes;
  std::vector<orlith::vstore::PlainFile> parts;
  bool plain = false;
  try {
    py::GilRelease nogil;
    // Parsed where it lies in the page cache (the caller holds the vectors
    // lock, which keeps the file from shrinking meanwhile); only a file that
    // is not in the plain form is copied, for the general reader.
    orlith::io::MappedFile mapped(path);
    parts.resize(1);
    plain = orlith::vstore::read_plain(mapped.view(), parts[0]);
    if (!plain) bytes.assign(mapped.view());
  } catch (...) {
    py::set_error_from_current_exception();
    return Ref();
  }
  if (plain) {
    canonical = parts[0].canonical;
    return plain_to_dict(parts);
  }
  Ref v = Ref::steal(py::loads_bytes(bytes));
  if (!v) return v;
  if (v.get() == Py_None) return Ref::steal(PyDict_New());
  if (!PyDict_Check(v.get())) {
    PyErr_Format(PyExc_TypeError, "vectors file holds %s, not an object or null", Py_TYPE(v.get())->tp_name);
    return Ref();
  }
  return v;
}

// The map held for the agent id, or for another id of the same file (then
// held under this id too); null when none is.
Ref held_map(PyObject* cache, PyObject* agent_id) {
  if (Ref held = cache_get(cache, agent_id)) return held;
  for (const Ref& k : siblings(cache, agent_id)) {
    if (Ref m = cache_get(cache, k.get())) {
      py::check_int(PyObject_SetItem(cache, agent_id, m.get()));
      return m;
    }
  }
  return Ref();
}

Ref load(PyObject* self, Vault* v, PyObject* agent_id) {
  Ref cache = py::getattr(self, "_vector_cache");
  if (Ref held = cache_get(cache.get(), agent_id)) return held;
  const AgentPaths p = paths_of(self, agent_id);
  if (Ref held = held_map(cache.get(), agent_id)) return held;
  if (!orlith::io::exists(p.file)) return py::own(PyDict_New());
  // Stamped before the read: a writer that replaces the file meanwhile
  // leaves a stamp that no longer matches, never the other way round.
  VectorsReadLock read_lock(p);
  const orlith::io::FileStamp st = orlith::io::stamp_of(p.file);
  const long long birth = orlith::io::birth_ns(p.file);
  bool canonical = false;
  Ref m = read_vectors(p.file, canonical);
  read_lock.release();
  if (!m) {
    const std::string e = caught_error_text();
    v->unreadable.insert(p.file);
    py::check(kDiag.error("Failed to load vectors: " + e));
    return py::own(PyDict_New());
  }
  v->unreadable.erase(p.file);
  // The read ran without the GIL: a map held meanwhile (by a change under
  // the lock) is newer than what was read, and stays.
  if (Ref held = held_map(cache.get(), agent_id)) return held;
  py::check_int(PyObject_SetItem(cache.get(), agent_id, m.get()));
  note_seen(v, p.file, st, birth, m.get(), canonical);
  return m;
}

Ref load_any(PyObject* self, Vault* v, PyObject* agent_id) {
  if (py::native(self, state().vault_type, {"_load_vectors"})) return load(self, v, agent_id);
  return py::call_method(self, "_load_vectors", agent_id);
}

// ---- save -------------------------------------------------------------------

// Moves an unreadable vectors file out of the way of the write, so what it
// held can still be recovered by hand.
void move_aside(const std::string& path) {
  std::string aside = path + ".unreadable";
  for (int k = 1; orlith::io::lexists(aside); ++k) aside = path + ".unreadable-" + std::to_string(k);
  if (std::rename(path.c_str(), aside.c_str()) != 0) throw orlith::io::Error(errno, path);
  Ref shown = Ref::steal(py::fs_decode(aside));
  py::check(static_cast<bool>(shown));
  py::check(kDiag.error("Moved unreadable vectors file aside to " + py::text(shown.get())));
}

// The index's lock, held for the lifetime of the object.
class Locked {
 public:
  explicit Locked(PyObject* self) : hold_(py::getattr(self, "_lock").get()) {}

 private:
  py::PyLockHold hold_;
};

// The file text of a map, as json.dumps writes it. A map of str keys and
// lists of floats (what the index itself stores) is laid out flat and
// formatted without the GIL; anything else goes through the general writer.
std::string file_text(PyObject* vectors) {
  orlith::vstore::FlatMap flat;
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
    return py::guard([&] {
      py::GilRelease nogil;
      return orlith::vstore::write_map(flat);
    });
  }
  std::string text;
  py::check(py::dumps(vectors, orlith::json::Style::Compact, false, text));
  return text;
}

// true: written and held; false: the failure was reported on the logger.
// `locked`: the caller holds the index's lock already (a host's plain Lock
// in its place must not be taken twice).
bool save(PyObject* self, Vault* v, PyObject* agent_id, PyObject* vectors, bool locked = false) {
  const AgentPaths p = paths_of(self, agent_id);
  py::guard([&] { orlith::io::mkdir(p.dir, true, true); });
  std::optional<Locked> lk;
  if (!locked) lk.emplace(self);
  VectorsLock vectors_lock;
  vectors_lock.take(p);
  try {
    std::string text = file_text(vectors);
    if (v->unreadable.count(p.file) && orlith::io::lexists(p.file)) py::guard([&] { move_aside(p.file); });
    v->unreadable.erase(p.file);
    py::guard([&] {
      py::GilRelease nogil;
      orlith::io::write_atomic(p.file, text);
    });
    note_seen(v, p.file, orlith::io::stamp_of(p.file), orlith::io::birth_ns(p.file), vectors, true);
    Ref cache = py::getattr(self, "_vector_cache");
    hold(cache.get(), agent_id, vectors);
    return true;
  } catch (nb::python_error& e) {
    e.restore();
    const std::string msg = caught_error_text();
    py::check(kDiag.error("Failed to save vectors: " + msg));
    return false;
  }
}

// true when saved (or saved by a host's own _save_vectors, which reports
// nothing back).
bool save_any(PyObject* self, Vault* v, PyObject* agent_id, PyObject* vectors, bool locked) {
  if (py::native(self, state().vault_type, {"_save_vectors"}))
    return save(self, v, agent_id, vectors, locked);
  py::call_method(self, "_save_vectors", agent_id, vectors);
  return true;
}

bool is_held(PyObject* self, PyObject* agent_id, PyObject* map) {
  Ref cache = py::getattr(self, "_vector_cache");
  return cache_get(cache.get(), agent_id).get() == map;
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
    if (py::check_int(PySet_Contains(seen_.get(), key))) return;  // its first state is kept
    py::check_int(PySet_Add(seen_.get(), key));
    PyObject* old = py::found(PyDict_GetItemWithError(map, key));
    entries_.emplace_back(Ref::borrow(key), Ref::borrow(old));
  }
  // The keys the change added (absent before it), in the order it added
  // them; empty when it did anything else.
  std::vector<PyObject*> added() const {
    std::vector<PyObject*> out;
    if (whole_) return out;
    for (const auto& e : entries_) {
      if (e.second) return {};
      out.push_back(e.first.get());
    }
    return out;
  }
  void apply(PyObject* map) {
    if (whole_) {
      PyDict_Clear(map);
      py::check_int(PyDict_Update(map, whole_.get()));
      return;
    }
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->second)
        py::check_int(PyDict_SetItem(map, it->first.get(), it->second.get()));
      else if (PyDict_DelItem(map, it->first.get()) != 0)
        PyErr_Clear();
    }
  }

 private:
  Ref whole_;
  Ref seen_;  // keys kept in entries_
  std::vector<std::pair<Ref, Ref>> entries_;
};

// Entries that another writer appended to the file since this object last
// read or wrote it, read from where the file ended and put at the end of the
// held map (`now`: the file's stamp). False when the file changed in another
// way, or the held map is not the file's entries: the caller reads it whole.
bool take_appended(Vault::Seen& seen, PyObject* map, const std::string& file,
                   const orlith::io::FileStamp& now) {
  const orlith::io::FileStamp& was = seen.stamp;
  // The same file (an inode number can come back with a new file: its
  // birth time tells them apart), grown.
  if (!seen.canonical || !now.known || !was.known || now.dev != was.dev || now.ino != was.ino ||
      now.size <= was.size || was.size < orlith::vstore::kTail.size() + 1 || seen.birth == 0 ||
      static_cast<std::size_t>(PyDict_GET_SIZE(map)) != seen.count ||
      orlith::io::birth_ns(file) != seen.birth)
    return false;
  std::vector<orlith::vstore::PlainFile> parts(1);
  try {
    py::GilRelease nogil;
    const std::string tail = orlith::io::read_range(file, was.size - orlith::vstore::kTail.size(), now.size);
    if (!orlith::vstore::read_tail(tail, seen.count > 0, parts[0]) || !parts[0].canonical) return false;
  } catch (...) {
    return false;  // read whole, which reports what is wrong
  }
  Ref add = plain_to_dict(parts);
  if (!add) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t pos = 0;
  PyObject *k, *val;
  while (PyDict_Next(add.get(), &pos, &k, &val))
    if (py::check_int(PyDict_Contains(map, k))) return false;
  py::check_int(PyDict_Update(map, add.get()));
  pos = 0;
  while (PyDict_Next(add.get(), &pos, &k, &val)) py::check_int(PySet_Add(seen.keys.get(), k));
  seen.count += static_cast<std::size_t>(PyDict_GET_SIZE(add.get()));
  seen.stamp = now;
  return true;
}

// Brings a held map whose file another writer changed since this object
// last read or wrote it up to that file, in place (readers keep the same
// map): what was appended is read from the file's end; a file replaced in
// any other way is read whole, and the map becomes the file's entries in the
// file's order, then what the host put into the map itself. A file that
// cannot be read leaves the map as it is. The caller holds the vectors lock.
void catch_up(PyObject* self, Vault* v, PyObject* agent_id, PyObject* map, const std::string& file) {
  auto it = v->seen.find(file);
  if (it == v->seen.end() || !PyDict_Check(map) || !is_held(self, agent_id, map)) return;
  const orlith::io::FileStamp st = orlith::io::stamp_of(file);
  if (st == it->second.stamp) return;
  if (take_appended(it->second, map, file, st)) return;
  const long long birth = orlith::io::birth_ns(file);
  bool canonical = false;
  Ref fresh = st.known ? read_vectors(file, canonical) : py::own(PyDict_New());
  if (!fresh) {
    // What cannot be read now is left to the save, as for any held map.
    py::check(py::pending_is_exception());
    PyErr_Clear();
    return;
  }
  Ref keys = it->second.keys;
  Ref own = py::own(PyDict_New());
  Py_ssize_t pos = 0;
  PyObject *k, *val;
  while (PyDict_Next(map, &pos, &k, &val)) {
    if (py::check_int(PyDict_Contains(fresh.get(), k)) || py::check_int(PySet_Contains(keys.get(), k)))
      continue;
    py::check_int(PyDict_SetItem(own.get(), k, val));
  }
  PyDict_Clear(map);
  py::check_int(PyDict_Update(map, fresh.get()));
  py::check_int(PyDict_Update(map, own.get()));
  note_seen(v, file, st, birth, fresh.get(), canonical);
}

// Puts the keys that a change added to a held map (new to it, so at its end)
// after the file's entries in place, when the file holds exactly the map's
// other entries in the form json.dumps gives them: only the new entries'
// bytes are written, and the file reads as a whole rewrite would have left
// it. Returns 1 when appended, 2 when the write failed (reported; the file
// is unchanged), 0 when the map must be saved whole. The caller holds the
// locks.
int try_append(Vault* v, const AgentPaths& p, PyObject* map, const std::vector<PyObject*>& added) {
  auto it = v->seen.find(p.file);
  if (added.empty() || it == v->seen.end() || !it->second.canonical || v->unreadable.count(p.file) ||
      static_cast<std::size_t>(PyDict_GET_SIZE(map)) != it->second.count + added.size())
    return 0;
  Vault::Seen& seen = it->second;
  orlith::vstore::FlatMap flat;
  for (PyObject* key : added) {
    PyObject* val = PyDict_GetItemWithError(map, key);
    if (!val) {
      if (PyErr_Occurred()) py::raise_pending();
      return 0;
    }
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
    const bool done = py::guard([&] {
      py::GilRelease nogil;
      if (orlith::io::stamp_of(p.file) != seen.stamp) return false;
      const std::string entry = orlith::vstore::append_text(flat, seen.count > 0);
      return orlith::io::append_before_tail(p.file, orlith::vstore::kTail, entry);
    });
    if (!done) return 0;
  } catch (nb::python_error& e) {
    e.restore();
    const std::string msg = caught_error_text();
    py::check(kDiag.error("Failed to save vectors: " + msg));
    return 2;
  }
  seen.stamp = orlith::io::stamp_of(p.file);
  seen.count += added.size();
  for (PyObject* key : added) py::check_int(PySet_Add(seen.keys.get(), key));
  return 1;
}

// Load, change and save under the lock; a failed save is undone in a held
// map. `change` gets the map and the undo record and returns whether it
// changed anything (nothing changed: no save). Returns whether the change
// stands (false also for "nothing changed").
// `creates`: the change always writes; a change that may not (a deletion)
// takes the vectors lock only when the agent has a folder, so that asking
// for nothing leaves nothing on disk.
template <class F>
bool change_and_save(PyObject* self, Vault* v, PyObject* agent_id, F&& change, bool creates = true) {
  Locked lk(self);
  const AgentPaths p = paths_of(self, agent_id);
  VectorsLock vectors_lock;
  const bool locked = creates || orlith::io::is_dir(p.dir);
  if (locked) vectors_lock.take(p);
  const bool native_load = py::native(self, state().vault_type, {"_load_vectors"});
  Ref map = load_any(self, v, agent_id);
  if (locked && native_load) catch_up(self, v, agent_id, map.get(), p.file);
  const bool dict = PyDict_Check(map.get());
  Undo undo;
  if (!change(map.get(), undo, dict)) return false;
  if (locked && native_load && dict && py::native(self, state().vault_type, {"_save_vectors"}) &&
      is_held(self, agent_id, map.get())) {
    const int appended = try_append(v, p, map.get(), undo.added());
    if (appended == 1) return true;
    if (appended == 2) {
      undo.apply(map.get());
      return false;
    }
  }
  if (save_any(self, v, agent_id, map.get(), true)) return true;
  if (dict && is_held(self, agent_id, map.get())) undo.apply(map.get());
  return false;
}

void put(PyObject* map, PyObject* key, PyObject* value, Undo& undo, bool dict) {
  if (dict) undo.keep_entry(map, key);
  py::check_int(PyObject_SetItem(map, key, value));
}

// ---- operations ---------------------------------------------------------------

void add_raw_many(PyObject* self, Vault* v, PyObject* agent_id,
                  const std::vector<std::pair<Ref, Ref>>& items) {
  std::vector<Ref> lists;
  lists.reserve(items.size());
  for (const auto& it : items) lists.push_back(to_list_any(self, it.second.get()));
  change_and_save(self, v, agent_id, [&](PyObject* map, Undo& undo, bool dict) {
    for (std::size_t i = 0; i < items.size(); ++i) put(map, items[i].first.get(), lists[i].get(), undo, dict);
    return true;
  });
}

nb::object add_vector_raw(Self s, nb::handle agent_id, nb::handle hash_id, nb::handle vector) {
  py::kind_arg(agent_id.ptr(), py::Kind::Str, "add_vector_raw", "agent_id");
  py::kind_arg(hash_id.ptr(), py::Kind::Str, "add_vector_raw", "hash_id");
  py::kind_arg(vector.ptr(), py::Kind::List, "add_vector_raw", "vector");
  add_raw_many(s.h.ptr(), s.p, agent_id.ptr(), {{Ref::borrow(hash_id.ptr()), Ref::borrow(vector.ptr())}});
  return nb::none();
}

nb::object add_vector(Self s, nb::handle agent_id, nb::handle hash_id, nb::handle text) {
  py::kind_arg(agent_id.ptr(), py::Kind::Str, "add_vector", "agent_id");
  py::kind_arg(hash_id.ptr(), py::Kind::Str, "add_vector", "hash_id");
  py::kind_arg(text.ptr(), py::Kind::Str, "add_vector", "text");
  PyObject* self = s.h.ptr();
  try {
    Ref client = py::getattr(self, "embedding_client");
    Ref vec = py::call_method(client.get(), "embed", text.ptr());
    Ref lst = to_list_any(self, vec.get());
    bool stands = change_and_save(self, s.p, agent_id.ptr(), [&](PyObject* map, Undo& undo, bool dict) {
      put(map, hash_id.ptr(), lst.get(), undo, dict);
      return true;
    });
    if (!stands) return nb::none();
    return nb::steal(lst.release());
  } catch (nb::python_error& e) {
    e.restore();
    const std::string msg = caught_error_text();
    py::check(kDiag.error("Failed to add vector for " + py::text(hash_id.ptr()) + ": " + msg));
    return nb::none();
  }
}

nb::object get_vector(Self s, nb::handle agent_id, nb::handle hash_id) {
  py::kind_arg(agent_id.ptr(), py::Kind::Str, "get_vector", "agent_id");
  py::kind_arg(hash_id.ptr(), py::Kind::Str, "get_vector", "hash_id");
  Ref map = load_any(s.h.ptr(), s.p, agent_id.ptr());
  if (PyDict_Check(map.get())) {
    PyObject* hit = py::found(PyDict_GetItemWithError(map.get(), hash_id.ptr()));
    return hit ? nb::borrow(hit) : nb::none();
  }
  Ref got = py::call_method(map.get(), "get", hash_id.ptr());
  return nb::steal(got.release());
}

nb::object get_vectors_batch(Self s, nb::handle agent_id, nb::handle hash_ids) {
  py::kind_arg(agent_id.ptr(), py::Kind::Str, "get_vectors_batch", "agent_id");
  py::kind_arg(hash_ids.ptr(), py::Kind::List, "get_vectors_batch", "hash_ids");
  Ref map = load_any(s.h.ptr(), s.p, agent_id.ptr());
  Ref out = py::own(PyDict_New());
  Ref ids = py::own(PySequence_List(hash_ids.ptr()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.get()); ++i) {
    PyObject* id = PyList_GET_ITEM(ids.get(), i);
    if (py::check_int(PyDict_Contains(out.get(), id))) continue;
    if (!py::check_int(PySequence_Contains(map.get(), id))) continue;
    Ref val = py::own(PyObject_GetItem(map.get(), id));
    py::check_int(PyDict_SetItem(out.get(), id, val.get()));
  }
  return nb::steal(out.release());
}

bool delete_vector(Self s, nb::handle agent_id, nb::handle hash_id) {
  py::kind_arg(agent_id.ptr(), py::Kind::Str, "delete_vector", "agent_id");
  py::kind_arg(hash_id.ptr(), py::Kind::Str, "delete_vector", "hash_id");
  return change_and_save(
      s.h.ptr(), s.p, agent_id.ptr(),
      [&](PyObject* map, Undo& undo, bool dict) {
        if (!py::check_int(PySequence_Contains(map, hash_id.ptr()))) return false;
        if (dict) undo.keep_all(map);
        py::check_int(PyObject_DelItem(map, hash_id.ptr()));
        return true;
      },
      false);
}

Py_ssize_t delete_vectors(Self s, nb::handle agent_id, nb::handle hash_ids) {
  py::kind_arg(agent_id.ptr(), py::Kind::Str, "delete_vectors", "agent_id");
  py::kind_arg(hash_ids.ptr(), py::Kind::List, "delete_vectors", "hash_ids");
  if (PyList_GET_SIZE(hash_ids.ptr()) == 0) return 0;
  Ref ids = py::own(PySequence_List(hash_ids.ptr()));
  Py_ssize_t removed = 0;
  const bool stands = change_and_save(
      s.h.ptr(), s.p, agent_id.ptr(),
      [&](PyObject* map, Undo& undo, bool dict) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.get()); ++i) {
          PyObject* id = PyList_GET_ITEM(ids.get(), i);
          if (!py::check_int(PySequence_Contains(map, id))) continue;
          if (dict) undo.keep_all(map);
          py::check_int(PyObject_DelItem(map, id));
          ++removed;
        }
        return removed > 0;
      },
      false);
  return stands ? removed : 0;
}

void clear_vectors(Self s, nb::handle agent_id) {
  py::kind_arg(agent_id.ptr(), py::Kind::Str, "clear_vectors", "agent_id");
  PyObject* self = s.h.ptr();
  Locked lk(self);
  const AgentPaths p = paths_of(self, agent_id.ptr());
  VectorsLock vectors_lock;
  if (orlith::io::is_dir(p.dir)) vectors_lock.take(p);
  if (orlith::io::exists(p.file)) py::guard([&] { orlith::io::remove_file(p.file); });
  s.p->unreadable.erase(p.file);
  s.p->seen.erase(p.file);
  Ref cache = py::getattr(self, "_vector_cache");
  // Every id of that file lets go, or one would write the vectors back.
  std::vector<Ref> drop = siblings(cache.get(), agent_id.ptr());
  drop.push_back(Ref::borrow(agent_id.ptr()));
  for (const Ref& k : drop) {
    if (!py::check_int(PySequence_Contains(cache.get(), k.get()))) continue;
    py::check_int(PyObject_DelItem(cache.get(), k.get()));
  }
}

nb::object get_stats(Self s, nb::handle agent_id) {
  py::kind_arg(agent_id.ptr(), py::Kind::Str, "get_stats", "agent_id");
  Ref map = load_any(s.h.ptr(), s.p, agent_id.ptr());
  const Py_ssize_t n = PyObject_Length(map.get());
  if (n < 0) py::raise_pending();
  Py_ssize_t dim = 0;
  if (n > 0) {
    Ref it = py::own(PyObject_GetIter(map.get()));
    Ref first = Ref::steal(PyIter_Next(it.get()));
    py::check(first);
    Ref vec = py::own(PyObject_GetItem(map.get(), first.get()));
    dim = PyObject_Length(vec.get());
    if (dim < 0) py::raise_pending();
  }
  Ref out = py::own(PyDict_New());
  py::dict_set(out.get(), "agent_id", agent_id.ptr());
  py::dict_set(out.get(), "vector_count", py::own(PyLong_FromSsize_t(n)).get());
  py::dict_set(out.get(), "dimension", py::own(PyLong_FromSsize_t(dim)).get());
  return nb::steal(out.release());
}

void init_vault(Self s, nb::handle root_path, nb::handle embedding_client) {
  py::kind_arg(root_path.ptr(), py::Kind::Str, "Chunkvault", "root_path");
  PyObject* self = s.h.ptr();
  Ref root = py::own(py::make_absolute_path(root_path.ptr()));
  py::setattr(self, "root_path", root.get());
  Ref threading = py::own(PyImport_ImportModule("threading"));
  py::setattr(self, "_lock", py::call_method(threading.get(), "RLock").get());
  py::setattr(self, "_vector_cache", py::own(PyDict_New()).get());
  Ref client;
  if (py::truth(embedding_client.ptr())) {
    client = Ref::borrow(embedding_client.ptr());
  } else {
    PyObject* getter =
        PyDict_GetItemWithError(PyModule_GetDict(state().module), py::interned("get_embedding_client"));
    if (!getter) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'get_embedding_client' is not defined");
      py::raise_pending();
    }
    Ref cache_path = py::call_method(root.get(), "joinpath", py::interned(".embedding_cache"));
    Ref text = py::own(PyObject_Str(cache_path.get()));
    Ref args = py::own(PyTuple_New(0));
    Ref kwargs = py::own(PyDict_New());
    py::dict_set(kwargs.get(), "cache_path", text.get());
    client = py::own(PyObject_Call(getter, args.get(), kwargs.get()));
  }
  py::setattr(self, "embedding_client", client.get());
  new (s.p) Vault();  // last: a failed construction leaves nothing to destroy
}

// ---- the C++ road for other modules ------------------------------------------

bool capi_add_vectors_raw(PyObject* vault, std::string_view agent_id,
                          const std::vector<std::pair<std::string, PyObject*>>& items) {
  try {
    if (items.empty()) return true;
    Vault* v = nb::inst_ptr<Vault>(nb::handle(vault));
    Ref agent = py::str(agent_id);
    std::vector<std::pair<Ref, Ref>> owned;
    owned.reserve(items.size());
    for (const auto& it : items) owned.emplace_back(py::str(it.first), Ref::borrow(it.second));
    add_raw_many(vault, v, agent.get(), owned);
    return true;
  } catch (nb::python_error& e) {
    e.restore();
    return false;
  } catch (...) {
    py::set_error_from_current_exception();
    return false;
  }
}

}  // namespace
}  // namespace orlith::chunkvault

using namespace orlith::chunkvault;

NB_MODULE(chunkvault, m) {
  m.doc() = "Chunk vector index: per-agent embedding vectors of code chunks, keyed by hash id.";
  state().module = m.ptr();
  for (const char* name : {"RemoteEmbeddingClient", "get_embedding_client", "create_vector"}) {
    m.attr(name) = nb::steal(py::check(py::import_attr("norvane_mcp.orlith.embedding", name)));
  }
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")(kModule);

  nb::class_<Vault> cls(m, "Chunkvault", nb::dynamic_attr(),
                        "Per-agent embedding vectors of code chunks, keyed by the chunk's hash id.");
  cls.def("__init__", &init_vault, nb::arg("root_path").none() = "./.orlith_coding",
          nb::arg("embedding_client").none() = nb::none(),
          nb::sig("def __init__(self, root_path: str = './.orlith_coding', embedding_client: object | None = "
                  "None) -> None"),
          "A chunk vector index under root_path (per agent agents/<agent>/vectors.json); without "
          "embedding_client it uses the package's default client.")
      .def(
          "_get_agent_path",
          [](Self s, nb::handle a) {
            py::kind_arg(a.ptr(), py::Kind::Str, "_get_agent_path", "agent_id");
            return nb::steal(py::check(py::make_path(paths_of(s.h.ptr(), a.ptr()).dir)));
          },
          nb::arg("agent_id").none())
      .def(
          "_get_vectors_path",
          [](Self s, nb::handle a) {
            py::kind_arg(a.ptr(), py::Kind::Str, "_get_vectors_path", "agent_id");
            return nb::steal(py::check(py::make_path(paths_of(s.h.ptr(), a.ptr()).file)));
          },
          nb::arg("agent_id").none())
      .def_static(
          "_to_list", [](nb::handle v) { return nb::steal(to_list(v.ptr()).release()); },
          nb::arg("vector").none())
      .def(
          "_load_vectors",
          [](Self s, nb::handle a) {
            py::kind_arg(a.ptr(), py::Kind::Str, "_load_vectors", "agent_id");
            return nb::steal(load(s.h.ptr(), s.p, a.ptr()).release());
          },
          nb::arg("agent_id").none())
      .def(
          "_save_vectors",
          [](Self s, nb::handle a, nb::handle vectors) {
            py::kind_arg(a.ptr(), py::Kind::Str, "_save_vectors", "agent_id");
            py::kind_arg(vectors.ptr(), py::Kind::Dict, "_save_vectors", "vectors");
            save(s.h.ptr(), s.p, a.ptr(), vectors.ptr());
          },
          nb::arg("agent_id").none(), nb::arg("vectors").none())
      .def("add_vector", &add_vector, nb::arg("agent_id").none(), nb::arg("hash_id").none(),
           nb::arg("text").none(),
           nb::sig("def add_vector(self, agent_id: str, hash_id: str, text: str) -> list[float]"),
           "Embeds text, stores the vector under hash_id and returns it.")
      .def("add_vector_raw", &add_vector_raw, nb::arg("agent_id").none(), nb::arg("hash_id").none(),
           nb::arg("vector").none(),
           nb::sig("def add_vector_raw(self, agent_id: str, hash_id: str, vector: list[float]) -> None"),
           "Stores a ready vector under hash_id.")
      .def("get_vector", &get_vector, nb::arg("agent_id").none(), nb::arg("hash_id").none(),
           nb::sig("def get_vector(self, agent_id: str, hash_id: str) -> list[float] | None"),
           "Returns the vector stored under hash_id, or None.")
      .def("get_vectors_batch", &get_vectors_batch, nb::arg("agent_id").none(), nb::arg("hash_ids").none(),
           nb::sig(
               "def get_vectors_batch(self, agent_id: str, hash_ids: list[str]) -> dict[str, list[float]]"),
           "Returns the stored vectors of the given hash ids (missing ones left out).")
      .def("delete_vector", &delete_vector, nb::arg("agent_id").none(), nb::arg("hash_id").none(),
           nb::sig("def delete_vector(self, agent_id: str, hash_id: str) -> bool"),
           "Deletes the vector under hash_id; returns whether it existed.")
      .def("delete_vectors", &delete_vectors, nb::arg("agent_id").none(), nb::arg("hash_ids").none(),
           nb::sig("def delete_vectors(self, agent_id: str, hash_ids: list[str]) -> int"),
           "Deletes the vectors of the given hash ids; returns how many existed.")
      .def("clear_vectors", &clear_vectors, nb::arg("agent_id").none(),
           nb::sig("def clear_vectors(self, agent_id: str) -> None"), "Deletes all of the agent's vectors.")
      .def("get_stats", &get_stats, nb::arg("agent_id").none(),
           nb::sig("def get_stats(self, agent_id: str) -> dict"),
           "Returns {\"agent_id\", \"vector_count\", \"dimension\"} of the agent's vectors.");
  state().vault_type = reinterpret_cast<PyTypeObject*>(cls.ptr());

  state().api.type = state().vault_type;
  state().api.add_vectors_raw = &capi_add_vectors_raw;
  py::publish_capi(m, kModule, &state().api);
  orlith::py::check(orlith::py::enable_signatures(m.ptr()));
}
