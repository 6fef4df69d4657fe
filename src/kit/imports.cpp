// Imports at call time (see imports.hpp).
#include "orlith/kit/imports.hpp"

#include <string>

#include "orlith/kit/ref.hpp"

namespace orlith::py {
namespace {

// True when the module's spec says it is still being initialised.
bool initializing(PyObject* mod) {
  // Any failure reading __spec__._initializing counts as not initialising, with the error cleared.
  nb::object spec = nb::steal(PyObject_GetAttrString(mod, "__spec__"));
  if (!spec) {
    PyErr_Clear();
    return false;
  }
  nb::object v = nb::steal(PyObject_GetAttrString(spec.ptr(), "_initializing"));
  if (!v) {
    PyErr_Clear();
    return false;
  }
  int t = PyObject_IsTrue(v.ptr());
  if (t < 0) PyErr_Clear();
  return t > 0;
}

// The ImportError of `from module import name`, as the interpreter words it.
void cannot_import(PyObject* mod, const char* name) {
  // %R quotes the names; a missing or non-str __name__ falls back to a placeholder.
  nb::object pkgname = nb::steal(PyObject_GetAttrString(mod, "__name__"));
  if (!pkgname || !PyUnicode_Check(pkgname.ptr())) {
    PyErr_Clear();
    pkgname = nb::steal(PyUnicode_FromString("<unknown module name>"));
  }
  nb::object pyname = nb::steal(PyUnicode_FromString(name));
  nb::object path = nb::steal(PyModule_GetFilenameObject(mod));
  if (!path) PyErr_Clear();
  nb::object msg;
  // A module with no file gets the "unknown location" wording and no path in the ImportError.
  if (!path || !PyUnicode_Check(path.ptr())) {
    msg = nb::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", pyname.ptr(),
                                         pkgname.ptr()));
    if (msg) PyErr_SetImportError(msg.ptr(), pkgname.ptr(), nullptr);
    return;
  }
  // A module still initialising gets the circular-import wording.
  if (initializing(mod))
    msg =
        nb::steal(PyUnicode_FromFormat("cannot import name %R from partially initialized module %R "
                                       "(most likely due to a circular import) (%S)",
                                       pyname.ptr(), pkgname.ptr(), path.ptr()));
  else
    msg = nb::steal(
        PyUnicode_FromFormat("cannot import name %R from %R (%S)", pyname.ptr(), pkgname.ptr(), path.ptr()));
  if (msg) PyErr_SetImportError(msg.ptr(), pkgname.ptr(), path.ptr());
}

}  // namespace

namespace capi {

// New reference, or nullptr with the import error set.
PyObject* import_module(const char* name) { return PyImport_ImportModule(name); }

// Acts as "from module import name": the attribute first, then, for a package only, a submodule of
// that name. Errors other than AttributeError propagate.
PyObject* import_attr(const char* module, const char* name) {
  nb::object mod = nb::steal(PyImport_ImportModule(module));
  if (!mod) return nullptr;
  PyObject* attr = PyObject_GetAttrString(mod.ptr(), name);
  if (attr) return attr;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  PyErr_Clear();
  // A package's submodule that is not imported yet is imported, as the
  // statement does.
  if (PyObject_HasAttrString(mod.ptr(), "__path__")) {
    std::string full = std::string(module) + "." + name;
    nb::object sub = nb::steal(PyImport_ImportModule(full.c_str()));
    if (sub) {
      // When the package has no such attribute after the import, the submodule object itself is
      // returned.
      attr = PyObject_GetAttrString(mod.ptr(), name);
      if (attr) return attr;
      PyErr_Clear();
      return sub.release().ptr();
    }
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return nullptr;
    // Only "no such submodule" becomes "cannot import name".
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Only a missing submodule itself becomes "cannot import name". If pkg.sub imports a missing
    // module, name holds that module's name instead, and the original error is restored.
    bool same = false;
    if (value) {
      nb::object n = nb::steal(PyObject_GetAttrString(value, "name"));
      if (n && PyUnicode_Check(n.ptr()))
        same = PyUnicode_CompareWithASCIIString(n.ptr(), full.c_str()) == 0;
      else
        PyErr_Clear();
    }
    if (!same) {
      PyErr_Restore(type, value, tb);
      return nullptr;
    }
    // The fetched error is dropped, since the ImportError below replaces it.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  }
  cannot_import(mod.ptr(), name);
  return nullptr;
}

PyObject* module_attr(PyObject* module, const char* name) { return PyObject_GetAttrString(module, name); }

}  // namespace capi

}  // namespace orlith::py
