// The interpreter's private internals that the library reaches, all in one
// place. CPython 3.10 only (the host this package is built for); each one
// is used because the public API has no way to do the same thing without a
// measurable cost on a hot path, and each has a public fallback in mind
// should a later interpreter drop it.
//
//   new_presized_dict   _PyDict_NewPresized: a dict whose table already
//                       holds n keys, so that building a JSON object of n
//                       members does not resize it log(n) times (the JSON
//                       reader builds one per record). Public form:
//                       PyDict_New().
//   prefetch_dict_keys  the dict object's key table pointer (ma_keys), only
//                       handed to __builtin_prefetch so that the cache
//                       misses of a walk over a list of memory dicts overlap;
//                       never dereferenced. Public form: nothing (no
//                       prefetch).
//   cached_str_hash     a str's cached hash (-1 until first hashed), read
//                       so that long lists of ids compare hashes before
//                       texts. Public form: PyObject_Hash (computes it).
//   str_equal           _PyUnicode_EQ: equality of two exact str without
//                       the rich-comparison dispatch. Public form:
//                       PyUnicode_Compare(a, b) == 0.
//   instance_dict_slot  _PyObject_GetDictPtr: the instance dict of an
//                       object with a __dict__, for the garbage collector's
//                       traverse and clear of our own node types. Public
//                       form: none for the slot itself.
//   dict_version        the dict object's version tag (ma_version_tag), which
//                       the interpreter changes on every change of the dict:
//                       the question search keeps each chunk's vector entry
//                       while the tag is unchanged instead of looking up
//                       20,000 keys per question. Public form: a
//                       PyDict_GetItemWithError per key on every question.
//   add_type_attribute  an entry in the dict of an immutable type (tp_dict)
//                       followed by PyType_Modified: the `__signature__`
//                       descriptors of nanobind's function and class types
//                       (signatures.hpp), which refuse setattr. Public form:
//                       none for an immutable type. type_dict and type_name
//                       read the same type's dict and C-level name.
//   replace_getattro    the attribute lookup slot (tp_getattro) of the same
//                       function types, which answer `__doc__` there rather
//                       than from their dict: the docstring without the
//                       signature line that `__signature__` already gives
//                       (signatures.hpp). Public form: none (PyType_GetSlot
//                       reads a slot, nothing sets one).
//
// The attribute lookups of the override test (_PyType_Lookup and
// _PyObject_GetDictPtr) live in kit.cpp, the one place that needs them.
#pragma once

#include <Python.h>

#include <cstdint>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace py {

inline PyObject* new_presized_dict(Py_ssize_t n) { return _PyDict_NewPresized(n); }

inline void prefetch_dict_keys(PyObject* dict) {
  if (!PyDict_CheckExact(dict)) return;
  const char* keys = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
  __builtin_prefetch(keys);
  __builtin_prefetch(keys + 64);
}

inline Py_hash_t cached_str_hash(PyObject* s) { return reinterpret_cast<PyASCIIObject*>(s)->hash; }

inline bool str_equal(PyObject* a, PyObject* b) { return _PyUnicode_EQ(a, b) != 0; }

inline PyObject** instance_dict_slot(PyObject* o) { return _PyObject_GetDictPtr(o); }

inline PyObject* type_dict(PyTypeObject* type) { return type->tp_dict; }

inline const char* type_name(PyTypeObject* type) { return type->tp_name; }

inline bool add_type_attribute(PyTypeObject* type, const char* name, PyObject* value) {
  if (PyDict_SetItemString(type->tp_dict, name, value) < 0) return false;
  PyType_Modified(type);
  return true;
}

// Sets the type's tp_getattro and returns the one it replaces.
inline getattrofunc replace_getattro(PyTypeObject* type, getattrofunc f) {
  getattrofunc old = type->tp_getattro;
  type->tp_getattro = f;
  PyType_Modified(type);
  return old;
}

inline std::uint64_t dict_version(PyObject* dict) {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

}  // namespace py
}  // namespace orlith
