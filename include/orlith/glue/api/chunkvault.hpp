// C++ road into norvane_mcp.orlith_coding.chunkvault (Chunkvault).
// Fetch with py::capi<orlith::api::ChunkvaultApi>(kChunkvaultModule); null
// means "call the index through Python". Every function follows the glue
// convention (null / false with a Python error set; no C++ exception leaves
// it); wrap calls with py::check. The GIL must be held.
// The table only ever grows at its end.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orlith::api {

inline constexpr const char* kChunkvaultModule = "norvane_mcp.orlith_coding.chunkvault";

struct ChunkvaultApi {
  // Chunkvault, for py::native(vault, type, {"add_vector_raw", "_load_vectors",
  // "_save_vectors", "_to_list"}): only then may the C++ road be taken.
  PyTypeObject* type;

  // add_vector_raw(agent_id, hash_id, vector) for each (hash_id, vector) pair
  // in order (`vector` borrowed: a list, an array-like with tolist, or any
  // iterable of numbers), with exactly the effects of those calls on the
  // held map, its key order and the file bytes, but one save at the end.
  // An empty list does nothing. False with a Python error on failure (a
  // folder that cannot be created, a vector that cannot be converted); a
  // failed write is reported by the index itself and is not an error here.
  bool (*add_vectors_raw)(PyObject* vault, std::string_view agent_id,
                          const std::vector<std::pair<std::string, PyObject*>>& items);
};

}  // namespace orlith::api
