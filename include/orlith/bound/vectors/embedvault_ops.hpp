// The operations of LocalEmbedvault as the bindings call them: each checks
// its arguments and gives its result; a Python error is raised as
// nb::python_error.
#pragma once

#include <Python.h>

#include "orlith/api.hpp"
#include "orlith/bound/vectors/embedvault.hpp"

namespace ORLITH_API orlith {
namespace embedvault {

nb::object to_list(PyObject* vector);
nb::object work_to_dict(const WorkMap& wm);
void load(PyObject* self, Vault* v, PyObject* agent_id, WorkMap& wm);
// True saved; false when the failure was reported.
bool save(PyObject* self, Vault* v, PyObject* agent_id, WorkMap& wm);
void agent_paths(PyObject* self, PyObject* agent_id, std::string& dir, std::string& file);

namespace ops {

nb::object get_agent_path(PyObject* self, PyObject* agent_id);
nb::object get_vectors_path(PyObject* self, PyObject* agent_id);
nb::object load_vectors(PyObject* self, Vault* v, PyObject* agent_id);
void save_vectors(PyObject* self, Vault* v, PyObject* agent_id, PyObject* vectors);
nb::object add_vector(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entry_id, PyObject* text);
nb::object add_vectors_batch(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entries);
nb::object get_vector(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entry_id);
bool delete_vector(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entry_id);
nb::object get_stats(PyObject* self, Vault* v, PyObject* agent_id);
void clear_vectors(PyObject* self, Vault* v, PyObject* agent_id);

// The cache entry mapping.
nb::object map_item(FileState& fs, std::size_t i);
nb::object map_getitem(FileState& fs, PyObject* key);
bool map_contains(FileState& fs, PyObject* key);
nb::object map_keys(FileState& fs);

}  // namespace ops
}  // namespace embedvault
}  // namespace orlith
