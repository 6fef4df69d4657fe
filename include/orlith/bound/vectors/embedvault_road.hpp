// The road to a vector index: the package's own LocalEmbedvault, or a host's
// object in its place. Each call checks the one method it makes: when the
// object is the package's own index and that method is not replaced on it
// (py::engine), the index's C++ runs directly; otherwise the method is
// called through Python with the same arguments, so both roads give the
// same results. Results are new references; a Python error raises.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "orlith/api.hpp"
#include "orlith/bound/vectors/embedvault.hpp"
#include "orlith/bound/vectors/embedvault_memory_source.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/ref.hpp"

namespace ORLITH_API orlith {
namespace embedvault {

// The memories handed to a search: a list of maps, or memories their owner
// holds (a MemorySource), whose list is made only when the Python road
// needs one.
class SearchMemories {
 public:
  explicit SearchMemories(PyObject* list) : list_(list) {}
  explicit SearchMemories(const MemorySource& source) : source_(&source) {}
  const MemorySource* source() const { return source_; }
  // The caller's list (null when the memories are a MemorySource).
  PyObject* given_list() const { return list_; }
  std::size_t size() const {
    return source_ != nullptr ? source_->size() : static_cast<std::size_t>(PyList_GET_SIZE(list_));
  }
  // The list of maps: the caller's, or one made from the source (once).
  PyObject* list();

 private:
  PyObject* list_ = nullptr;
  const MemorySource* source_ = nullptr;
  nb::object made_;
};

class VaultRoad {
 public:
  explicit VaultRoad(PyObject* index) : index_(index) {}
  PyObject* object() const { return index_; }
  // The index's C++ object when `method` may be called directly, else null.
  Vault* native(const char* method) const { return py::engine<Vault>(index_, {method}); }

  // Where the index keeps an agent's vectors (file-system bytes): the file
  // and the lock file that guards it (io::kVectorsLock under the index root).
  struct VectorsFile {
    std::string path;
    std::string lock;
  };
  // The agent's vectors file when add_vector appends to it on this thread:
  // the package's own index with add_vector and _save_vectors its own;
  // nothing for any other object (it writes where and when it will).
  std::optional<VectorsFile> appended_file(PyObject* agent_id) const;
  // Before an add_vector, the agent's vectors file (appended_file) joins the
  // caller's open append group (io::AppendGroup::join), so that one undo
  // record covers it with the caller's files. The group takes the vectors
  // lock here, so what that lock does when first taken is done here too: an
  // append that a killed writer left is put back, with the index's lines.
  // Nothing when appended_file gives nothing.
  void join_appends(PyObject* agent_id) const;

  // index.add_vector(agent_id, entry_id, text)
  nb::object add_vector(PyObject* agent_id, PyObject* entry_id, PyObject* text) const;
  // index.add_vectors_batch(agent_id, entries)
  nb::object add_vectors_batch(PyObject* agent_id, PyObject* entries) const;
  // index.get_stats(agent_id)
  nb::object get_stats(PyObject* agent_id) const;
  // index.semantic_search(agent_id=, query=, memories=, top_k=)
  nb::object semantic_search(PyObject* agent_id, PyObject* query, SearchMemories& memories,
                             PyObject* top_k) const;
  // index.keyword_search(query=, memories=, top_k=)
  nb::object keyword_search(PyObject* query, SearchMemories& memories, PyObject* top_k) const;
  // index.hybrid_search(agent_id=, query=, memories=, top_k=,
  // semantic_weight=, keyword_weight=); `weights()` gives the two weights,
  // read after the method on the Python road.
  template <class Weights>
  nb::object hybrid_search(PyObject* agent_id, PyObject* query, SearchMemories& memories, PyObject* top_k,
                           Weights&& weights) const {
    if (Vault* own = native("hybrid_search")) {
      auto [sw, kw] = weights();
      return hybrid_direct(own, agent_id, query, memories, top_k, sw.ptr(), kw.ptr());
    }
    nb::object fn = py::getattr(index_, "hybrid_search");
    auto [sw, kw] = weights();
    return hybrid_call(fn.ptr(), agent_id, query, memories, top_k, sw.ptr(), kw.ptr());
  }

 private:
  nb::object hybrid_direct(Vault* own, PyObject* agent_id, PyObject* query, SearchMemories& memories,
                           PyObject* top_k, PyObject* sw, PyObject* kw) const;
  static nb::object hybrid_call(PyObject* fn, PyObject* agent_id, PyObject* query, SearchMemories& memories,
                                PyObject* top_k, PyObject* sw, PyObject* kw);
  PyObject* index_;  // borrowed: the caller holds it
};

}  // namespace embedvault
}  // namespace orlith
