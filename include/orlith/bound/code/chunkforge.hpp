// norvane_mcp.orlith_coding.chunkforge, shared between its files.
#pragma once

#include <Python.h>

#include "orlith/kit/kit.hpp"
#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace chunkforge {

inline constexpr const char* kModule = "norvane_mcp.orlith_coding.chunkforge";

// Module-wide state, set when the module loads.
struct State {
  PyTypeObject* forge_type = nullptr;  // the Chunkforge type
};
State& state();

// Class-level operations, run in C++ (`chunk` must be a dict: checked here).
// enrich_keywords replaces chunk["keywords"] and returns the chunk.
orlith::py::Ref enrich_keywords(PyObject* chunk);
orlith::py::Ref qa_hints(PyObject* chunk);
// _prepare_embedding_text; the hints come from self._generate_qa_hints when
// a host overrides it, else from C++.
orlith::py::Ref embedding_text(PyObject* self, PyObject* chunk);

// process_file_chunks with its arguments already checked.
orlith::py::Ref process_file_chunks(PyObject* self, PyObject* agent_id, PyObject* file_path, PyObject* chunks,
                                    PyObject* language, PyObject* session_id);

}  // namespace chunkforge
}  // namespace orlith
