// The operations of LocalEmbedvault as the bindings call them: each checks
// its arguments, returns a new reference, or null with a Python error set.
#pragma once

#include <Python.h>

#include "orlith/bound/vectors/embedvault.hpp"
#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace embedvault {

Ref to_list(PyObject* vector);
Ref work_to_dict(const WorkMap& wm);
bool load(PyObject* self, Vault* v, PyObject* agent_id, WorkMap& wm);
// 1 saved, 0 failure reported, -1 Python error.
int save(PyObject* self, Vault* v, PyObject* agent_id, WorkMap& wm);
bool agent_paths(PyObject* self, PyObject* agent_id, std::string& dir, std::string& file);

namespace ops {

PyObject* get_agent_path(PyObject* self, PyObject* agent_id);
PyObject* get_vectors_path(PyObject* self, PyObject* agent_id);
PyObject* to_list_op(PyObject* vector);
PyObject* load_vectors(PyObject* self, Vault* v, PyObject* agent_id);
PyObject* save_vectors(PyObject* self, Vault* v, PyObject* agent_id, PyObject* vectors);
PyObject* add_vector(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entry_id, PyObject* text);
PyObject* add_vectors_batch(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entries);
PyObject* get_vector(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entry_id);
PyObject* delete_vector(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entry_id);
PyObject* get_stats(PyObject* self, Vault* v, PyObject* agent_id);
PyObject* clear_vectors(PyObject* self, Vault* v, PyObject* agent_id);

// The cache entry mapping.
PyObject* map_item(FileState& fs, std::size_t i);
PyObject* map_getitem(FileState& fs, PyObject* key);
int map_contains(FileState& fs, PyObject* key);
PyObject* map_keys(FileState& fs);

}  // namespace ops
}  // namespace embedvault
}  // namespace orlith
