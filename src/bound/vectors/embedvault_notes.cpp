// A large file's note (vector_note.hpp): kept by the thread that holds the
// agent's vectors lock after it read or wrote the file whole, and the first
// add of an index object that appends by the note alone without reading the
// file. The note is a hint: a write of it that fails is dropped; a failed
// append is reported as a failed save.
#include <optional>

#include "orlith/bound/vectors/embedvault_ops.hpp"
#include "orlith/bound/vectors/embedvault_store.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/vector_file.hpp"
#include "orlith/core/vector_note.hpp"

namespace orlith::embedvault {

// ------------------------------------------------------------------- notes

// The agent's vectors lock file (where the file's note is kept).
std::string vectors_lock_of(PyObject* self, PyObject* agent_id) {
  std::string root_fs, folder;
  root_and_folder(self, agent_id, root_fs, folder);
  return vectors_lock_in(root_fs, folder);
}

// Keeps the state's version as its file's note, for the index objects that
// open the file later (see vector_note.hpp): only for a canonical state of
// a large file, and only by a thread that holds the vectors lock (otherwise
// just the filter is made). The filter is made from every key when the
// state has none yet or it has no room left. Call with the interpreter lock
// held, or on a state no other thread sees yet.
void note_state(FileState& fs, const std::string& lock) noexcept {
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

// --------------------------------------------------------- a noted append

// The first add of an index object that has not read the agent's file yet:
// appends `items` in place when the file's note (vector_note.hpp) shows the
// file in the writer's form, at the noted version or grown from it by
// appends, and its filter proves that none of the new keys is in the file.
// Nothing else of the file is read and nothing is cached (a search reads
// the file as before). Call with the vectors lock and `_lock` held. True
// when done (appended, or the write failed and was reported with nothing
// changed); false when the file must be read whole first.
bool try_noted_append(PyObject* self, Vault* v, PyObject* agent_id, std::vector<Item>& items) {
  if (items.empty() || !native_method(self, "_load_vectors") || !native_method(self, "_save_vectors") ||
      !native_method(self, "_to_list") || !native_create_vector())
    return false;
  nb::object cache = py::getattr(self, "_vector_cache");
  if (cache_lookup(cache.ptr(), agent_id)) return false;
  std::string dir, path;
  agent_paths(self, agent_id, dir, path);
  if (v->unreadable.count(path) || live_state(cache.ptr(), path)) return false;
  orlith::vstore::FlatMap flat;
  nb::object seen = py::own(PySet_New(nullptr));
  std::vector<double> tmp;
  for (Item& it : items) {
    if (!PyUnicode_CheckExact(it.key.ptr()) || py::check_int(PySet_Contains(seen.ptr(), it.key.ptr())))
      return false;
    if (!it.slot.has_data()) {
      if (!it.pyval || !exact_float_list(it.pyval.ptr(), tmp)) return false;
      it.slot = Slot{vectors::make_chunk(tmp.data(), tmp.size()), 0};
    }
    py::check_int(PySet_Add(seen.ptr(), it.key.ptr()));
    std::string key;
    key = py::text(it.key.ptr());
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

}  // namespace orlith::embedvault
