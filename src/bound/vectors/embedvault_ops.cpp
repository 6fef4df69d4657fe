// The rest of LocalEmbedvault's Python surface: paths, load and save,
// get_vector, delete_vector, get_stats and clear_vectors, each checking its
// arguments first. A change takes the vectors lock, then `_lock`; a Python
// error is raised as nb::python_error.
#include "orlith/bound/vectors/embedvault_ops.hpp"

#include <string>

#include "orlith/bound/vectors/embedding_road.hpp"
#include "orlith/bound/vectors/embedvault_store.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/vector_file.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/paths.hpp"

namespace orlith::embedvault {

// ------------------------------------------------------ the Python surface

namespace ops {

using orlith::py::Kind;

// `agent_paths` fills both the folder and the file; only the folder is returned.
nb::object get_agent_path(PyObject* self, PyObject* agent_id) {
  py::kind_arg(agent_id, Kind::Str, "_get_agent_path", "agent_id");
  std::string dir, file;
  agent_paths(self, agent_id, dir, file);
  return orlith::py::make_path(dir);
}

nb::object get_vectors_path(PyObject* self, PyObject* agent_id) {
  py::kind_arg(agent_id, Kind::Str, "_get_vectors_path", "agent_id");
  std::string dir, file;
  agent_paths(self, agent_id, dir, file);
  return orlith::py::make_path(file);
}

nb::object load_vectors(PyObject* self, Vault* v, PyObject* agent_id) {
  py::kind_arg(agent_id, Kind::Str, "_load_vectors", "agent_id");
  WorkMap wm;
  load(self, v, agent_id, wm);
  return work_to_dict(wm);
}

// `save` reports a failure instead of raising and returns false, which is dropped here, so the
// Python call returns normally even when nothing was written.
void save_vectors(PyObject* self, Vault* v, PyObject* agent_id, PyObject* vectors) {
  py::kind_arg(agent_id, Kind::Str, "_save_vectors", "agent_id");
  py::kind_arg(vectors, Kind::Dict, "_save_vectors", "vectors");
  WorkMap wm;
  work_from_mapping(vectors, false, self, wm);
  save(self, v, agent_id, wm);
}

nb::object get_vector(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entry_id) {
  py::kind_arg(agent_id, Kind::Str, "get_vector", "agent_id");
  py::kind_arg(entry_id, Kind::Str, "get_vector", "entry_id");
  nb::object cache = py::getattr(self, "_vector_cache");
  // A map entry answers only through the current state of its file, and a plain entry only by
  // holding the id; every other case, including a miss in the state, falls through to a load.
  if (nb::object entry = cache_lookup(cache.ptr(), agent_id)) {
    if (is_map(entry.ptr())) {
      // The cached state as the file holds it now (null: dropped, read below).
      if (FileRef fs = map_state(entry.ptr()) ? current_state(self, agent_id) : nullptr) {
        const Py_ssize_t slot = state_find(*fs, entry_id);
        if (slot >= 0) return map_item(*fs, static_cast<std::size_t>(slot));
      }
    } else if (py::check_int(PySequence_Contains(entry.ptr(), entry_id))) {
      return py::own(PyObject_GetItem(entry.ptr(), entry_id));
    }
  }
  // A stored value goes through the module's `create_vector`, the same maker for every stored
  // entry; an absent id gives None.
  WorkMap wm;
  load_any(self, v, agent_id, wm);
  const Py_ssize_t pos = work_find(wm, entry_id);
  if (pos == -1) return nb::borrow(Py_None);
  nb::object stored = item_value(wm.items[static_cast<std::size_t>(pos)]);
  py::check(stored);
  nb::object cv = module_global("create_vector");
  return py::own(PyObject_CallFunctionObjArgs(cv.ptr(), stored.ptr(), nullptr));
}

bool delete_vector(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entry_id) {
  py::kind_arg(agent_id, Kind::Str, "delete_vector", "agent_id");
  py::kind_arg(entry_id, Kind::Str, "delete_vector", "entry_id");
  // Held across the load, the erase and the save, so a change made meanwhile by another thread
  // cannot be lost between the read and the write.
  const ChangeLock lock(self, agent_id);
  WorkMap wm;
  load_any(self, v, agent_id, wm);
  const Py_ssize_t pos = work_find(wm, entry_id);
  if (pos == -1) return false;
  wm.items.erase(wm.items.begin() + pos);
  // The erase moves every later item down by one; the map's index object is reset with it.
  wm.index = nb::object();
  // A failed save leaves the vector in the file: not deleted.
  return save_any(self, v, agent_id, wm);
}

nb::object get_stats(PyObject* self, Vault* v, PyObject* agent_id) {
  py::kind_arg(agent_id, Kind::Str, "get_stats", "agent_id");
  WorkMap wm;
  load_any(self, v, agent_id, wm);
  nb::object client = py::getattr(self, "embedding_client");
  // `dimension` and `cache_size` come from the embedding client, and `cache_size` is the length of
  // the client's `_cache`, not of the vault's vector cache.
  const orlith::embedding::ClientRoad road(client.ptr(), {"dimension", "_cache"});
  nb::object dim = road.dimension();
  nb::object cache = road.cache();
  const Py_ssize_t n = py::check_int(PyObject_Length(cache.ptr()));
  nb::object out = py::own(PyDict_New());
  nb::object count = py::own(PyLong_FromSize_t(wm.items.size()));
  nb::object size = py::own(PyLong_FromSsize_t(n));
  py::check_int(PyDict_SetItemString(out.ptr(), "agent_id", agent_id));
  py::check_int(PyDict_SetItemString(out.ptr(), "vector_count", count.ptr()));
  py::check_int(PyDict_SetItemString(out.ptr(), "dimension", dim.ptr()));
  py::check_int(PyDict_SetItemString(out.ptr(), "cache_size", size.ptr()));
  return out;
}

void clear_vectors(PyObject* self, Vault* v, PyObject* agent_id) {
  py::kind_arg(agent_id, Kind::Str, "clear_vectors", "agent_id");
  std::string dir, path;
  agent_paths(self, agent_id, dir, path);
  // Only the vectors lock is taken here, not `_lock`.
  VectorsLock file_lock;
  file_lock.acquire(self, agent_id);
  if (orlith::io::exists(path)) {
    try {
      // Pending appends are settled before the remove, as `move_aside` does before it renames.
      orlith::io::AppendGroup::settle(path);
      orlith::io::remove_file(path);
      orlith::vstore::note_embedder(path, std::string());
    } catch (const orlith::io::Error& e) {
      py::raise_os_error(e);
    }
  }
  // Cleared even when no file existed, so a later save does not move a new file aside as
  // unreadable.
  v->unreadable.erase(path);
  nb::object cache = py::getattr(self, "_vector_cache");
  if (cache_lookup(cache.ptr(), agent_id)) py::check_int(PyObject_DelItem(cache.ptr(), agent_id));
  // Other agent ids of the same file would write the removed vectors back.
  drop_file_entries(cache.ptr(), path);
  std::string shown;
  shown = py::text(agent_id);
  kDiag.err("Cleared vectors for " + shown);
}

}  // namespace ops

}  // namespace orlith::embedvault
