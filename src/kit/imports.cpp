// Imports at call time (see imports.hpp).
#include "orlith/kit/imports.hpp"

#include <string>

#include "orlith/kit/ref.hpp"

namespace orlith::py {
namespace {

// True when the module's spec says it is still being initialised.
bool initializing(PyObject* mod) {
  Ref spec = Ref::steal(PyObject_GetAttrString(mod, "__spec__"));
  if (!spec) {
    PyErr_Clear();
    return false;
  }
  Ref v = Ref::steal(PyObject_GetAttrString(spec.get(), "_initializing"));
  if (!v) {
    PyErr_Clear();
    return false;
  }
  int t = PyObject_IsTrue(v.get());
  if (t < 0) PyErr_Clear();
  return t > 0;
}

// The ImportError of `from module import name`, as the interpreter words it.
void cannot_import(PyObject* mod, const char* name) {
  Ref pkgname = Ref::steal(PyObject_GetAttrString(mod, "__name__"));
  if (!pkgname || !PyUnicode_Check(pkgname.get())) {
    PyErr_Clear();
    pkgname = Ref::steal(PyUnicode_FromString("<unknown module name>"));
  }
  Ref pyname = Ref::steal(PyUnicode_FromString(name));
  Ref path = Ref::steal(PyModule_GetFilenameObject(mod));
  if (!path) PyErr_Clear();
  Ref msg;
  if (!path || !PyUnicode_Check(path.get())) {
    msg = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", pyname.get(),
                                          pkgname.get()));
    if (msg) PyErr_SetImportError(msg.get(), pkgname.get(), nullptr);
    return;
  }
  if (initializing(mod))
    msg =
        Ref::steal(PyUnicode_FromFormat("cannot import name %R from partially initialized module %R "
                                        "(most likely due to a circular import) (%S)",
                                        pyname.get(), pkgname.get(), path.get()));
  else
    msg = Ref::steal(
        PyUnicode_FromFormat("cannot import name %R from %R (%S)", pyname.get(), pkgname.get(), path.get()));
  if (msg) PyErr_SetImportError(msg.get(), pkgname.get(), path.get());
}

}  // namespace

namespace capi {

PyObject* import_module(const char* name) { return PyImport_ImportModule(name); }

PyObject* import_attr(const char* module, const char* name) {
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  if (!mod) return nullptr;
  PyObject* attr = PyObject_GetAttrString(mod.get(), name);
  if (attr) return attr;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  PyErr_Clear();
  // A package's submodule that is not imported yet is imported, as the
  // statement does.
  if (PyObject_HasAttrString(mod.get(), "__path__")) {
    std::string full = std::string(module) + "." + name;
    Ref sub = Ref::steal(PyImport_ImportModule(full.c_str()));
    if (sub) {
      attr = PyObject_GetAttrString(mod.get(), name);
      if (attr) return attr;
      PyErr_Clear();
      return sub.release();
    }
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return nullptr;
    // Only "no such submodule" becomes "cannot import name".
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    bool same = false;
    if (value) {
      Ref n = Ref::steal(PyObject_GetAttrString(value, "name"));
      if (n && PyUnicode_Check(n.get()))
        same = PyUnicode_CompareWithASCIIString(n.get(), full.c_str()) == 0;
      else
        PyErr_Clear();
    }
    if (!same) {
      PyErr_Restore(type, value, tb);
      return nullptr;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  }
  cannot_import(mod.get(), name);
  return nullptr;
}

PyObject* module_attr(PyObject* module, const char* name) { return PyObject_GetAttrString(module, name); }

}  // namespace capi

}  // namespace orlith::py
