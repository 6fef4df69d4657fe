// File-system paths between Python and C++. C++ keeps paths as bytes in the
// file-system encoding (os.fsencode: UTF-8 with surrogateescape).
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace py {
// The C API form (null / false with a Python error set); the throwing
// forms are in kit.hpp.
namespace capi {

// pathlib.Path(<fs path decoded with os.fsdecode>) (new reference or null).
PyObject* make_path(std::string_view fs_path);
// pathlib.Path(obj) for a str or path-like object.
PyObject* make_path_object(PyObject* obj);
// pathlib.Path(obj).absolute() (a relative path is taken from the cwd; ".."
// and links stay).
PyObject* make_absolute_path(PyObject* obj);

// os.fsencode(os.fspath(obj)) into bytes; false with TypeError when `obj` is
// not a str, bytes or path-like object.
bool fs_path(PyObject* obj, std::string& out);
// os.fsdecode(bytes) (new reference).
PyObject* fs_decode(std::string_view fs_path);

}  // namespace capi
}  // namespace py
}  // namespace orlith
