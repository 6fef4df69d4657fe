// Saves an agent's map whole (json.dumps of it, written atomically under
// the vectors lock and `_lock`, a file that could not be read moved aside
// first), and puts new vectors into the map: as an append when the file
// allows it, else by a whole save. A failed save is reported, not raised.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "orlith/bound/vectors/embedvault_ops.hpp"
#include "orlith/bound/vectors/embedvault_store.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/vector_file.hpp"
#include "orlith/core/vector_note.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/paths.hpp"
#include "orlith/kit/pyjson.hpp"

namespace orlith::embedvault {

// ------------------------------------------------------------------- save

// The text json.dumps gives for a key that is not a str.
static void json_key(PyObject* key, std::string& out) {
  out.clear();
  if (PyUnicode_Check(key)) {
    out = py::text(key);
  } else if (PyFloat_Check(key)) {
    orlith::json::write_float_json(PyFloat_AS_DOUBLE(key), out);
  } else if (key == Py_True) {
    out = "true";
  } else if (key == Py_False) {
    out = "false";
  } else if (key == Py_None) {
    out = "null";
  } else if (PyLong_Check(key)) {
    nb::object s = py::own(PyLong_Type.tp_repr(key));
    out = py::text(s.ptr());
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
      json_key(it.key.ptr(), it.own_key);
      it.has_jkey = false;
      it.key_ready = true;
    }
    orlith::vstore::append_key(out, it.key_text());
    out.append(": ", 2);
    if (it.slot.has_data()) {
      const double* row = it.slot.row(tmp);
      orlith::vstore::append_array(out, row, it.slot.length());
    } else if (exact_float_list(it.pyval.ptr(), tmp)) {
      orlith::vstore::append_array(out, tmp.data(), tmp.size());
    } else {
      orlith::py::append_json(it.pyval.ptr(), orlith::json::Style::Compact, false, out);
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
    if (!it.slot.has_data() && it.pyval && PyList_CheckExact(it.pyval.ptr()))
      hint += static_cast<std::size_t>(PyList_GET_SIZE(it.pyval.ptr()));
  chunk->values.reserve(hint);
  orlith::io::advise_huge_pages(chunk->values.data(), hint * sizeof(double));
  for (std::size_t i = 0; i < wm.items.size(); ++i) {
    Item& it = wm.items[i];
    if (!it.key_ready && PyUnicode_Check(it.key.ptr())) {
      it.own_key = py::text(it.key.ptr());
      it.has_jkey = false;
      it.key_ready = true;
    }
    if (it.slot.has_data() || !exact_float_list(it.pyval.ptr(), tmp)) continue;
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
    it.pyval = nb::object();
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
  py::check(guard.acquire(py::getattr(self, "_lock").ptr()));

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
    nb::object p = orlith::py::fs_decode(aside);
    shown = py::text(p.ptr());
    kDiag.err("Moved unreadable vectors file aside to " + shown);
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

// self._save_vectors through the instance: true saved, false a failure
// reported (or a host's save that gave False).
bool save_any(PyObject* self, Vault* v, PyObject* agent_id, WorkMap& wm) {
  if (native_method(self, "_save_vectors")) return save(self, v, agent_id, wm);
  nb::object d = work_to_dict(wm);
  nb::object r = py::own(PyObject_CallMethod(self, "_save_vectors", "OO", agent_id, d.ptr()));
  return r.ptr() != Py_False;
}

// Puts `item` under its key: in place when present, else at the end.

// Puts the items into the agent's map and saves it once. The map is read
// again under the agent's vectors lock and the index's `_lock`, so what other
// threads and processes saved meanwhile stays. A failed save has reported
// itself and counts as done.
void put_and_save(PyObject* self, Vault* v, PyObject* agent_id, std::vector<Item>& items) {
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

}  // namespace orlith::embedvault
