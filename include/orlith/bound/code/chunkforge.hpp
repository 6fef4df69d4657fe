// norvane_mcp.orlith_coding.chunkforge, shared between its files.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/json.hpp"
#include "orlith/kit/kit.hpp"

namespace ORLITH_API orlith {
namespace chunkforge {

inline constexpr const char* kModule = "norvane_mcp.orlith_coding.chunkforge";

// How far an agent's stored chunks are known to hold their vectors: the
// first `records` file contexts of the list of `lineage` held no chunk that
// the look for chunks without a vector would give, against the held vector
// map `map` at its version `version` (what the map was then; a map changed
// since in any way is looked through again).
struct VectoredThrough {
  std::uint64_t lineage = 0;
  std::size_t records = 0;
  const void* map = nullptr;
  std::uint64_t version = 0;
  std::size_t held = 0;  // the map's size then
};

// Module-wide state, set when the module loads.
struct State {
  PyTypeObject* forge_type = nullptr;  // the Chunkforge type
  // By the agent's contexts file (the ingestion's own index and store only).
  std::unordered_map<std::string, VectoredThrough> vectored;
};
State& state();

// Class-level operations, run in C++ (`chunk` must be a dict: checked here).
// enrich_keywords replaces chunk["keywords"] and returns the chunk.
nb::object enrich_keywords(PyObject* chunk);
nb::object qa_hints(PyObject* chunk);
// _prepare_embedding_text; the hints come from self._generate_qa_hints when
// a host overrides it, else from C++.
nb::object embedding_text(PyObject* self, PyObject* chunk);

// A stored chunk that has a hash id but no vector in the index, with the
// text its vector is made from.
struct UnvectoredChunk {
  nb::object hash_id;
  nb::object record;  // the chunk as a new dict
  nb::object text;
};
// The chunks of an agent's file contexts (`contexts`: the store's list of
// them) that have a non-empty "hash_id" which `has_vector` denies, in the
// list's order, each hash id once (`seen`: hash ids taken already; it grows),
// with the embedding text _prepare_embedding_text makes (`forge`: the
// Chunkforge whose _generate_qa_hints serves, or null for the package's
// own). Chunks whose text is empty are left out. Both the ingestion and the
// question search give their agent's such chunks their vectors this way.
// `from`: the records before it are passed over.
void unvectored_chunks(const orlith::json::Value& contexts, PyObject* forge,
                       std::unordered_set<std::string>& seen,
                       const std::function<bool(PyObject*)>& has_vector, std::vector<UnvectoredChunk>& out,
                       std::size_t from = 0);

// process_file_chunks with its arguments already checked.
nb::object process_file_chunks(PyObject* self, PyObject* agent_id, PyObject* file_path, PyObject* chunks,
                               PyObject* language, PyObject* session_id);

}  // namespace chunkforge
}  // namespace orlith
