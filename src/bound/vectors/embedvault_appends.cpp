// Appends to a vector file: taking in what another writer appended since a
// cached state was read (or dropping the state when the file changed in any
// other way), and writing new entries after a canonical file's last one. A
// writer holds the vectors lock and `_lock`; a reader the vectors lock as a
// reader. A failed write is reported as a failed save.
#include <cstdint>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "orlith/bound/vectors/embedvault_store.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/vector_file.hpp"
#include "orlith/core/vector_note.hpp"
#include "orlith/kit/args.hpp"

namespace nb = nanobind;

namespace orlith::embedvault {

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
  std::vector<nb::object> keys;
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
  vectors::append_entries(fs.snap, add.jkeys, add.slots);
  for (std::size_t i = 0; i < k; ++i) {
    fs.keys.push_back(add.keys[i]);
    fs.objs.emplace_back();
  }
  fs.stamp = stamp;
  fs.mark = mark;
  if (fs.index) {
    for (std::size_t i = 0; i < k; ++i) {
      nb::object n = nb::steal(PyLong_FromSize_t(n0 + i));
      if (!n || PyDict_SetItem(fs.index.ptr(), add.keys[i].ptr(), n.ptr()) != 0) {
        fs.index = nb::object();  // made again on demand
        py::raise_pending();
      }
    }
  }
  if (KeyTable* t = fs.key_table.get()) {
    bool room = t->room_for(n0 + k);
    for (std::size_t i = 0; room && i < k; ++i) {
      PyObject* key = add.keys[i].ptr();
      room = PyUnicode_CheckExact(key) && PyUnicode_IS_READY(key);
    }
    if (room) {
      for (std::size_t i = 0; i < k; ++i)
        t->add_new(py::check_int(PyObject_Hash(add.keys[i].ptr())), static_cast<std::uint32_t>(n0 + i));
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
    if (!vectors::read_appended(fs.path, from, fs.mark, now, fs.canonical, fs.keys.size() > 0, pf, next))
      return false;
  }
  // Another reader of the same state may have taken the same entries in
  // while this one read them.
  if (!(fs.stamp == from)) return fs.stamp == now;
  ChunkRef c = vectors::chunk_of(pf);
  Appended add;
  for (std::size_t i = 0; i < pf.keys.size(); ++i) {
    nb::object key = py::str(pf.keys[i]);
    // A key the state holds already (or one it cannot look up): not a plain
    // append, read whole.
    Py_ssize_t there = 0;
    if (dropped([&] { there = state_find(fs, key.ptr()); }) || there != -1) return false;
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
void drop_if_stale(PyObject* self, PyObject* agent_id) {
  nb::object cache = py::getattr(self, "_vector_cache");
  const FileRef fs = state_in(cache.ptr(), agent_id);
  if (!fs) return;
  const orlith::io::FileStamp now = orlith::io::stamp_of(fs->path);
  if (now == fs->stamp || take_appended(*fs, now)) return;
  drop_stale(cache.ptr(), agent_id, fs);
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
  nb::object cache = py::getattr(self, "_vector_cache");
  drop_stale(cache.ptr(), agent_id, out);
  return nullptr;
}

// ---------------------------------------------------------- a new append

// Puts `items` (new to the map) after the file's entries in place, when the
// index's own roads run and the cached state is the file's content in the
// form json.dumps gives it: only the new entries' bytes are written, and the
// file reads as a whole rewrite would have left it. Call with the vectors
// lock and `_lock` held, after drop_if_stale. True when done (appended, or
// the write failed and was reported with nothing changed); false when the
// map must be saved whole instead.
bool try_append(PyObject* self, Vault* v, PyObject* agent_id, std::vector<Item>& items) {
  if (items.empty() || !native_method(self, "_load_vectors") || !native_method(self, "_save_vectors") ||
      !native_method(self, "_to_list") || !native_create_vector())
    return false;
  const FileRef fs = cached_state(self, agent_id);
  if (!fs || !fs->canonical || v->unreadable.count(fs->path)) return false;
  orlith::vstore::FlatMap flat;
  Appended add;
  nb::object seen = py::own(PySet_New(nullptr));
  std::vector<double> tmp;
  for (Item& it : items) {
    if (!PyUnicode_CheckExact(it.key.ptr())) return false;
    if (!it.slot.has_data()) {
      // A list of floats from the client: the state keeps its floats.
      if (!it.pyval || !exact_float_list(it.pyval.ptr(), tmp)) return false;
      it.slot = Slot{vectors::make_chunk(tmp.data(), tmp.size()), 0};
    }
    const bool there = state_find(*fs, it.key.ptr()) >= 0;
    const bool twice = py::check_int(PySet_Contains(seen.ptr(), it.key.ptr()));
    if (there || twice) return false;  // replaces a vector in its place: a whole rewrite
    py::check_int(PySet_Add(seen.ptr(), it.key.ptr()));
    std::string key;
    key = py::text(it.key.ptr());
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
          orlith::io::AppendGroup::join(fs->path, vectors_lock_in(root_fs, folder));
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
  const std::string lock = vectors_lock_in(root_fs, folder);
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

}  // namespace orlith::embedvault
