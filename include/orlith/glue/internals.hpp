// The interpreter's private internals that the glue reaches, all in one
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
//
// The attribute lookups of the override test (_PyType_Lookup and
// _PyObject_GetDictPtr) live in kit.cpp, the one place that needs them.
#pragma once

#include <Python.h>

namespace orlith::py {

inline PyObject* new_presized_dict(Py_ssize_t n) { return _PyDict_NewPresized(n); }

inline void prefetch_dict_keys(PyObject* dict) {
  if (!PyDict_CheckExact(dict)) return;
  const char* keys = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
  __builtin_prefetch(keys);
  __builtin_prefetch(keys + 64);
}

}  // namespace orlith::py
