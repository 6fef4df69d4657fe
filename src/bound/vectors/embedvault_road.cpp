/*
 * Routes an index object's calls either to the native ops, when `native()` gives a Vault for that
 * method, or to the object's own Python method by name. Searches given a MemorySource pass it
 * straight to the native source variants; only a Python method, or a native search without a
 * source, gets a list, which SearchMemories builds at most once. `join_appends` finds the agent's
 * vectors file and lock, joins that file's append group without the interpreter lock, and recovers
 * a pending append only when that join took the lock.
 */
#include "orlith/bound/vectors/embedvault_road.hpp"

#include <string>
#include <vector>

#include "orlith/bound/vectors/embedvault_ops.hpp"
#include "orlith/bound/vectors/embedvault_store.hpp"
#include "orlith/core/fileio.hpp"

namespace orlith::embedvault {

// A list given by the caller wins; otherwise the list is made from the source on the first call
// and reused by later ones.
PyObject* SearchMemories::list() {
  if (list_ != nullptr) return list_;
  if (!made_) made_ = source_list(*source_);
  return made_.ptr();
}

std::optional<VaultRoad::VectorsFile> VaultRoad::appended_file(PyObject* agent_id) const {
  // Only a native add and save append to the file this way; for any other index object there is
  // nothing to join.
  if (!native("add_vector") || !native("_save_vectors")) return std::nullopt;
  std::string root_fs, folder;
  root_and_folder(index_, agent_id, root_fs, folder);
  VectorsFile out;
  out.path = vectors_file_in(root_fs, folder);
  out.lock = vectors_lock_in(root_fs, folder);
  return out;
}

void VaultRoad::join_appends(PyObject* agent_id) const {
  const std::optional<VectorsFile> file = appended_file(agent_id);
  if (!file) return;
  std::vector<std::string> notices;
  py::guard_nogil([&] {
    // Read before the join, so the check below can tell whether this join itself took the lock.
    const bool held_before = io::ReentrantFileLock::held(file->lock);
    io::AppendGroup::join(file->path, file->lock);
    // (Not joined: the file is in another folder, and the index does all.)
    if (!held_before && io::ReentrantFileLock::held(file->lock) && io::append_pending(file->path))
      io::recover_append(file->path, &notices);
    return true;
  });
  for (const std::string& n : notices) kDiag.err(n);
}

nb::object VaultRoad::add_vector(PyObject* agent_id, PyObject* entry_id, PyObject* text) const {
  // The native op gets the index object and its Vault; otherwise the Python method is called with
  // the same arguments.
  if (Vault* own = native("add_vector")) return ops::add_vector(index_, own, agent_id, entry_id, text);
  return py::call_method(index_, "add_vector", agent_id, entry_id, text);
}

nb::object VaultRoad::add_vectors_batch(PyObject* agent_id, PyObject* entries) const {
  if (Vault* own = native("add_vectors_batch")) return ops::add_vectors_batch(index_, own, agent_id, entries);
  return py::call_method(index_, "add_vectors_batch", agent_id, entries);
}

nb::object VaultRoad::get_stats(PyObject* agent_id) const {
  if (Vault* own = native("get_stats")) return ops::get_stats(index_, own, agent_id);
  return py::call_method(index_, "get_stats", agent_id);
}

nb::object VaultRoad::semantic_search(PyObject* agent_id, PyObject* query, SearchMemories& memories,
                                      PyObject* top_k) const {
  if (Vault* own = native("semantic_search")) {
    // The source variant has no threshold argument; the list variant gets 0.0, the same threshold.
    if (memories.source() != nullptr)
      return semantic_search_source(index_, own, agent_id, query, *memories.source(), top_k);
    nb::object threshold = py::own(PyFloat_FromDouble(0.0));
    return embedvault::semantic_search(index_, own, agent_id, query, memories.list(), top_k, threshold.ptr());
  }
  // A Python method always gets a list, so a source is turned into one here.
  return py::call_method_kw(index_, "semantic_search", {agent_id, query, memories.list(), top_k},
                            {"agent_id", "query", "memories", "top_k"});
}

nb::object VaultRoad::keyword_search(PyObject* query, SearchMemories& memories, PyObject* top_k) const {
  if (native("keyword_search") != nullptr) {
    if (memories.source() != nullptr) return keyword_search_source(query, *memories.source(), top_k);
    return embedvault::keyword_search(index_, query, memories.list(), top_k);
  }
  return py::call_method_kw(index_, "keyword_search", {query, memories.list(), top_k},
                            {"query", "memories", "top_k"});
}

nb::object VaultRoad::hybrid_direct(Vault* own, PyObject* agent_id, PyObject* query, SearchMemories& memories,
                                    PyObject* top_k, PyObject* sw, PyObject* kw) const {
  if (memories.source() != nullptr)
    return hybrid_search_source(index_, own, agent_id, query, *memories.source(), top_k, sw, kw);
  // As in `semantic_search`, the threshold is fixed at 0.0.
  nb::object threshold = py::own(PyFloat_FromDouble(0.0));
  return embedvault::hybrid_search(index_, own, agent_id, query, memories.list(), top_k, sw, kw,
                                   threshold.ptr());
}

nb::object VaultRoad::hybrid_call(PyObject* fn, PyObject* agent_id, PyObject* query, SearchMemories& memories,
                                  PyObject* top_k, PyObject* sw, PyObject* kw) {
  // No positional arguments: all six go by keyword, and the order of `args` must match the names
  // in the tuple below.
  PyObject* args[] = {agent_id, query, memories.list(), top_k, sw, kw};
  nb::object names = py::own(PyTuple_Pack(6, py::interned("agent_id"), py::interned("query"),
                                          py::interned("memories"), py::interned("top_k"),
                                          py::interned("semantic_weight"), py::interned("keyword_weight")));
  return py::own(PyObject_Vectorcall(fn, args, 0, names.ptr()));
}

}  // namespace orlith::embedvault
