// C++ road into norvane_mcp.orlith_coding.coding_store (CodingContextStore).
// Fetch with py::capi<orlith::api::CodingStoreApi>(kCodingStoreModule); null
// means "call the store through Python". Every function follows the glue
// convention (null / false with a Python error set; no C++ exception leaves
// it); wrap calls with py::check. The GIL must be held.
// The table only ever grows at its end.
#pragma once

#include <Python.h>

#include <memory>
#include <string_view>

#include "orlith/core/code_contexts.hpp"

namespace orlith::api {

inline constexpr const char* kCodingStoreModule = "norvane_mcp.orlith_coding.coding_store";

struct CodingStoreApi {
  // CodingContextStore, for py::exactly(store, type, {"_load_agent_data", ...}):
  // only an object of exactly this type, with nothing of that name replaced
  // on the instance, may take the C++ road.
  PyTypeObject* type;

  // The agent's list of the given kind ("file_contexts" / "coding_sessions")
  // as the store holds it, checked against the file (identity and change
  // time) before it is handed out; an unknown kind gives an empty list.
  // What the list holds is exactly what store._load_agent_data(agent_id,
  // kind) would return. Null with a Python error on failure (a damaged file
  // raises as _load_agent_data does). The list is immutable: share it, never
  // change it.
  std::shared_ptr<const orlith::code::ContextList> (*load)(PyObject* store, std::string_view agent_id,
                                                           std::string_view kind);

  // A new Python list of new dicts for the records (what _load_agent_data
  // returns); null with a Python error set.
  PyObject* (*to_python)(const orlith::code::ContextList& list);
};

}  // namespace orlith::api
