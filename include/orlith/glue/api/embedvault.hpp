// The vector index's C++ road for the memory store: a semantic search over
// memories that the store holds as C++ data, with Python maps made only for
// the memories that need one (the results, and a memory whose vector must be
// made now). Published by norvane_mcp.orlith.embedvault (py::publish_capi).
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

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

 protected:
  ~MemorySource() = default;
};

struct EmbedvaultApi {
  // True when `index` is the package's own vector index with its own
  // semantic_search (exact type, not replaced on the instance).
  bool (*native_semantic)(PyObject* index);
  // index.semantic_search(agent_id=agent_id, query=query, memories=<the
  // memories as a list>, top_k=top_k), with the same results, calls and
  // errors; a new reference, or null with the Python error set.
  PyObject* (*semantic_search)(PyObject* index, PyObject* agent_id, PyObject* query,
                               const MemorySource* memories, PyObject* top_k);
};

}  // namespace orlith::api
