// The code-context store (norvane_mcp.orlith_coding.coding_store's
// CodingContextStore, bound to code::ContextStore) over the interpreter's
// values: what its methods do once their arguments are checked. The module's
// bindings call these, and so does a sibling handed the package's own store
// with the method left as it is (py::engine<code::ContextStore>), so both
// give the same results. Module-code style: a Python error is thrown as
// nb::python_error; the core's work runs without the GIL.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "orlith/engine/code/context_store.hpp"
#include "orlith/kit/ref.hpp"
#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace py::context_store {

// The store's root (its attribute root_path) as a file-system path.
std::string root(PyObject* store);
// _load_agent_data(agent_id, kind) as C++ data.
code::ContextListRef list(PyObject* store, std::string_view agent_id, std::string_view kind);
// get_cached_chunk(hash_id).
Ref cached_chunk(PyObject* store, std::string_view hash_id);
// cache_chunk(chunk) for a dict `chunk`: its "hash_id" must be a non-empty
// str (ValueError).
void cache_chunk(PyObject* store, PyObject* chunk);
// store_file_chunks(agent_id, file_path, chunks, language, session_id) for a
// list `chunks`.
Ref store_file_chunks(PyObject* store, std::string_view agent_id, std::string_view file_path,
                      PyObject* chunks, std::string_view language, std::string_view session_id);

}  // namespace py::context_store
}  // namespace orlith
