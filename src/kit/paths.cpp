// Paths between Python and C++ (see paths.hpp).
#include "orlith/kit/paths.hpp"

#include "orlith/kit/ref.hpp"

namespace orlith::py {
namespace capi {

// Returns a new str decoded with the filesystem encoding, or nullptr with the error set.
PyObject* fs_decode(std::string_view fs_path) {
  return PyUnicode_DecodeFSDefaultAndSize(fs_path.data(), static_cast<Py_ssize_t>(fs_path.size()));
}

// Imports pathlib on each call, then calls pathlib.Path(obj).
PyObject* make_path_object(PyObject* obj) {
  nb::object pathlib = nb::steal(PyImport_ImportModule("pathlib"));
  if (!pathlib) return nullptr;
  return PyObject_CallMethod(pathlib.ptr(), "Path", "O", obj);
}

PyObject* make_path(std::string_view fs_path) {
  nb::object s = nb::steal(fs_decode(fs_path));
  if (!s) return nullptr;
  return make_path_object(s.ptr());
}

PyObject* make_absolute_path(PyObject* obj) {
  nb::object p = nb::steal(make_path_object(obj));
  if (!p) return nullptr;
  // absolute() joins the path to the current directory without resolving links.
  return PyObject_CallMethod(p.ptr(), "absolute", nullptr);
}

// PyUnicode_FSConverter accepts str, bytes or a PathLike and encodes str with the filesystem
// encoding; embedded NULs raise ValueError.
bool fs_path(PyObject* obj, std::string& out) {
  PyObject* bytes = nullptr;
  if (!PyUnicode_FSConverter(obj, &bytes)) return false;
  nb::object b = nb::steal(bytes);
  out.assign(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  return true;
}

}  // namespace capi
}  // namespace orlith::py
