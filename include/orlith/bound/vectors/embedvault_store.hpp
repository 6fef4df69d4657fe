// The memory vector index's file and cache store, as its parts share it
// (src/bound/vectors/embedvault_<part>.cpp):
//   attrs    the module's state, globals, paths and value conversions
//   cache    the `_vector_cache` entries and the states they stand for
//   maps     lookups in a state and the maps a change loads and saves
//   locks    the agent's vectors lock (writers, readers) and a change's locks
//   notes    a large file's note, and the first add that needs only the note
//   load     reading the file into a map and the cache
//   appends  what another writer appended, and adds written as an append
//   save     writing the map whole, and putting new vectors into it
//   embed    add_vector, add_vectors_batch and a search's missing vectors
//   ops      the rest of the Python surface (embedvault_ops.hpp)
// Siblings never include this header: they use embedvault.hpp,
// embedvault_ops.hpp or the road. Every function here needs the interpreter
// lock and raises a Python error as nb::python_error unless it says
// otherwise.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/bound/vectors/embedvault.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/vector_file.hpp"
#include "orlith/kit/kit.hpp"

namespace ORLITH_API orlith {
namespace embedvault {

// ---- attrs ------------------------------------------------------------------
// The index root (file-system bytes) and the agent's folder name.
void root_and_folder(PyObject* self, PyObject* agent_id, std::string& root_fs, std::string& folder);
// The agent's vectors file and its lock file, from the index root and the
// agent's folder name (root_and_folder): the one place that names them.
std::string vectors_file_in(const std::string& root_fs, const std::string& folder);
std::string vectors_lock_in(const std::string& root_fs, const std::string& folder);
// self._to_list(vector), by a direct call when it is not replaced.
nb::object to_list_any(PyObject* self, PyObject* vector);
// The embedder of the index's client, as the vector files record it (empty:
// it names none). An error of the client's attribute is not raised.
std::string client_embedder(PyObject* self);
// Records the embedder of the vectors just written (the vectors lock held);
// a record that cannot be written is left uncertain, nothing is raised.
void embedder_done(orlith::vstore::EmbedderChange& change) noexcept;

// ---- cache ------------------------------------------------------------------
// True when `o` is one of our cache entries; the state it stands for.
bool is_map(PyObject* o);
FileRef map_state(PyObject* o);
// cache[agent_id], or null when absent.
nb::object cache_lookup(PyObject* cache, PyObject* agent_id);
// A cached state of the same file under another agent id.
FileRef live_state(PyObject* cache, const std::string& path);
// cache[agent_id] = a new entry over `fs`; other agent ids of the same file
// follow it.
void cache_store(PyObject* self, PyObject* agent_id, const FileRef& fs);
// The state of cache[agent_id] when that entry is ours (null otherwise).
FileRef state_in(PyObject* cache, PyObject* agent_id);
// Drops the cache entries of the file at `path` (every agent id).
void drop_file_entries(PyObject* cache, const std::string& path);
// Drops the entries of `fs`'s file when cache[agent_id] still holds `fs`.
void drop_stale(PyObject* cache, PyObject* agent_id, const FileRef& fs);
// The cached state for what was just read or written.
FileRef build_state(const std::string& path, WorkMap& wm, bool take_keys = false);

// ---- maps -------------------------------------------------------------------
// The loaded map of a cached state.
void work_from_state(PyObject* self, const FileRef& fs, WorkMap& wm);
// A map handed in from Python (a host's cache entry or _load_vectors result).
void work_from_mapping(PyObject* mapping, bool values_are_objects, PyObject* self, WorkMap& wm);
// Puts `item` under its key: in place when present, else at the end.
void work_put(WorkMap& wm, Item item);

// ---- locks ------------------------------------------------------------------

// The agent's vectors lock under the index root (the same lock file for
// every index, store and process on that root): held around each
// load-change-save of vectors.json and the making of the agent folder.
// Taken before the index's own `_lock`, never after it. Whoever takes it
// first on its thread puts back an append that a killed writer left.
class VectorsLock {
 public:
  void acquire(PyObject* self, PyObject* agent_id);

 private:
  std::unique_ptr<orlith::io::ReentrantFileLock> lock_;
};

// A reader's hold on the agent's vectors lock: shared with other readers,
// never while a writer changes the file. An append that a killed writer
// left is put back first (under the lock taken as a writer).
class VectorsReadLock {
 public:
  void acquire(PyObject* self, PyObject* agent_id, const std::string& file);
  void release() { lock_.reset(); }

 private:
  std::unique_ptr<orlith::io::SharedFileLock> lock_;
};

// What a change to an agent's map holds while it reads the map again and
// saves it: the agent's vectors lock, then the index's `_lock`, with a cached
// map that is no longer the file's content dropped. Released in reverse order
// when it goes out of scope.
class ChangeLock {
 public:
  ChangeLock(PyObject* self, PyObject* agent_id);

 private:
  VectorsLock file_lock_;
  orlith::py::PyLockHold guard_;
};

// ---- notes ------------------------------------------------------------------
// The agent's vectors lock file (where the file's note is kept).
std::string vectors_lock_of(PyObject* self, PyObject* agent_id);
// Keeps the state's version as its file's note (a large canonical state,
// by the holder of the vectors lock). Raises nothing; call with the
// interpreter lock held, or on a state no other thread sees yet.
void note_state(FileState& fs, const std::string& lock) noexcept;
// The first add of an index object that has not read the agent's file yet,
// as an append the file's note allows; false: read the file whole first.
bool try_noted_append(PyObject* self, Vault* v, PyObject* agent_id, std::vector<Item>& items);

// ---- appends ----------------------------------------------------------------
// Before a change is saved (the vectors lock held): a cached map whose file
// changed other than by appends is dropped; appends are taken in.
void drop_if_stale(PyObject* self, PyObject* agent_id);
// Puts `items` after the file's entries in place when the cached state
// allows it; false: save the map whole.
bool try_append(PyObject* self, Vault* v, PyObject* agent_id, std::vector<Item>& items);

// ---- save -------------------------------------------------------------------
// self._save_vectors through the instance: true saved, false a failure
// reported (or a host's save that gave False).
bool save_any(PyObject* self, Vault* v, PyObject* agent_id, WorkMap& wm);
// Puts the items into the agent's map and saves it once.
void put_and_save(PyObject* self, Vault* v, PyObject* agent_id, std::vector<Item>& items);

}  // namespace embedvault
}  // namespace orlith
