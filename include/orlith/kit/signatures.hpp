// inspect.signature() for the modules' functions, methods and classes.
//
// nanobind's function objects describe themselves only through
// `__nb_signature__` (the text "def name(a: T, b: T = \0) -> R" of each
// overload, with its default values apart), which the inspect module does
// not read. enable_signatures gives nanobind's function, method, bound
// method and class types a `__signature__` that builds an inspect.Signature
// from it: the first overload's parameters with their kinds, defaults and
// annotations (the annotations of the builtin names str, int, float, bool,
// bytes, dict, list, tuple, set and object as those types, any other as its
// text), the bound instance left out of a bound method, and a class's
// signature that of its __init__ without `self`. It also gives the method
// and bound method types a `__doc__` of the docstring alone: nanobind's
// starts with the signature lines, which help() would print a second time
// after the one it takes from `__signature__`. A module-level function keeps
// them: pydoc lists it as data, with its docstring as the only text.
//
// The types are this package's own (its modules are built in their own
// nanobind domain), so no other extension of the host is touched.
#pragma once

#include <Python.h>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace py {

// Installs the `__signature__` attributes on the nanobind types found in
// `module` (its functions, its classes and their methods); a type that has
// one already is left as it is. Returns false with a Python error set.
namespace capi {
bool enable_signatures(PyObject* module);
}  // namespace capi

}  // namespace py
}  // namespace orlith
