// norvane_mcp.orlith.folderview: one agent's records in the memory store shown
// as a virtual folder tree. Shared declarations of the module's files.
#pragma once

#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "orlith/api.hpp"
#include "orlith/engine/memory/folder_layout.hpp"
#include "orlith/kit/kit.hpp"

namespace ORLITH_API orlith {
namespace folderview {

namespace nb = nanobind;
namespace py = orlith::py;

// The C++ side of LocalFolderview: everything lives in the instance dict.
struct Folderview {};

// LocalFolderview's type (set when the module loads).
// Module-wide state, set when the module loads.
struct State {
  PyTypeObject* view_type = nullptr;
  PyObject* module = nullptr;  // lives as long as the process
};
State& state();
inline PyTypeObject* view_type() { return state().view_type; }

// ---- nodes (nodes.cpp) --------------------------------------------------------

// The four record lists of the store (their roots, names and operations:
// orlith/engine/memory/folder_layout.hpp).
using memory::Records;

// _create_node: checks the arguments as the method declares them (TypeError
// otherwise) and builds the node map.
nb::object node_map(PyObject* name, PyObject* is_dir, PyObject* path, PyObject* size, PyObject* date,
                    PyObject* content_type, PyObject* id);

// _memories_to_nodes and its siblings: `records` checked as a list, `base_path`
// as text. Goes through self._create_node when a host replaced it.
nb::object records_to_nodes(PyObject* self, Records kind, PyObject* records, PyObject* base_path);

// list_dir(agent_id, path)
nb::object list_dir(PyObject* self, PyObject* agent_id, PyObject* path);

// The text form of a value: a str as it is, anything else str(value).
nb::object text_form(PyObject* value);

// ---- files (files.cpp) --------------------------------------------------------

nb::object read_file(PyObject* self, PyObject* agent_id, PyObject* virtual_path);
nb::object write_file(PyObject* self, PyObject* agent_id, PyObject* virtual_path, PyObject* content,
                      PyObject* metadata);
nb::object delete_file(PyObject* self, PyObject* agent_id, PyObject* virtual_path);
nb::object get_stats(PyObject* self, PyObject* agent_id);

}  // namespace folderview
}  // namespace orlith
