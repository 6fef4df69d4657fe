// Sibling modules are reached through the import system at call time, so that
// a host can replace a module (sys.modules[name] = other) or hide it
// (sys.modules[name] = None gives ImportError).
#pragma once

#include <Python.h>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace py {
// The C API form (null with the error set); the throwing forms are in
// kit.hpp.
namespace capi {

// import name (new reference, or null with the import error set).
PyObject* import_module(const char* name);

// from module import name (new reference, or null): a missing name raises
// ImportError("cannot import name 'x' from 'm' (/path/m.py)") as the
// statement does; a package's submodule is imported when it is not yet an
// attribute.
PyObject* import_attr(const char* module, const char* name);

// Looks a module-level name up in an imported module's dict at call time
// (new reference, or null with AttributeError set).
PyObject* module_attr(PyObject* module, const char* name);

}  // namespace capi
}  // namespace py
}  // namespace orlith
