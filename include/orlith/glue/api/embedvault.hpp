// The C++ roads of the vector index and the retriever for the memory store:
// searches over memories that the store holds as C++ data, with Python maps
// made only for the memories that need one (the results, a memory whose
// vector must be made now). Published by norvane_mcp.orlith.embedvault and
// norvane_mcp.orlith.blendseek (py::publish_capi).
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "orlith/core/keyword_score.hpp"

namespace orlith::api {

inline constexpr const char* kEmbedvaultModule = "norvane_mcp.orlith.embedvault";

// The memories of one search, in their order, as their owner holds them.
class MemorySource {
 public:
  virtual std::size_t size() const noexcept = 0;
  // The memory's "id" as WTF-8 when the memory is a map whose "id" is a
  // text; false when only the memory as an object can answer (object()).
  virtual bool id_text(std::size_t i, std::string_view& out) const noexcept = 0;
  // The memory as the map a list of them would hold (a new reference); null
  // with the Python error set.
  virtual PyObject* object(std::size_t i) const noexcept = 0;
  // The memory's lower-cased texts for keyword scoring (the core's rule),
  // or null when only the memory as an object can answer (its texts are
  // then read from object(i), which raises what the interpreter would).
  virtual const kw::Fields* fields(std::size_t i) const noexcept = 0;

 protected:
  ~MemorySource() = default;
};

// Every memory of the source as a map, in a new list (null: error set).
inline PyObject* source_list(const MemorySource& src) {
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(src.size()));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < src.size(); ++i) {
    PyObject* m = src.object(i);
    if (!m) {
      Py_DECREF(out);
      return nullptr;
    }
    PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), m);
  }
  return out;
}

struct EmbedvaultApi {
  // True when `index` is the package's own vector index with its own
  // semantic_search (exact type, not replaced on the instance).
  bool (*native_semantic)(PyObject* index);
  // index.semantic_search(agent_id=agent_id, query=query, memories=<the
  // memories as a list>, top_k=top_k), with the same results, calls and
  // errors; a new reference, or null with the Python error set.
  PyObject* (*semantic_search)(PyObject* index, PyObject* agent_id, PyObject* query,
                               const MemorySource* memories, PyObject* top_k);
  // index.hybrid_search(agent_id=, query=, memories=<the memories as a
  // list>, top_k=, semantic_weight=, keyword_weight=), when `index` is the
  // package's own with its own hybrid_search.
  bool (*native_hybrid)(PyObject* index);
  PyObject* (*hybrid_search)(PyObject* index, PyObject* agent_id, PyObject* query,
                             const MemorySource* memories, PyObject* top_k, PyObject* semantic_weight,
                             PyObject* keyword_weight);
};

// The retriever's road: retriever.retrieve(agent_id=, query=, memories=<the
// memories as a list>, top_k=), when `retriever` is the package's own with
// its own retrieve; published by norvane_mcp.orlith.blendseek.
inline constexpr const char* kBlendseekModule = "norvane_mcp.orlith.blendseek";
struct BlendseekApi {
  bool (*native_retrieve)(PyObject* retriever);
  PyObject* (*retrieve)(PyObject* retriever, PyObject* agent_id, PyObject* query,
                        const MemorySource* memories, PyObject* top_k);
};

}  // namespace orlith::api
