// norvane_mcp.orlith.schemascout: console program that lists the message types
// of the Model Context Protocol SDK. Loading the module imports `pkgutil`, the
// SDK package `mcp` and `mcp.types`, then walks every module below `mcp` and
// prints, for each, its dotted name and every attribute name that contains
// "Message":
//
//   mcp.types
//     Found JSONRPCMessage in mcp.types
//     Error importing mcp.broken: <str(error)>
//
// The walk, the imports and the attribute listing are the interpreter's own
// (pkgutil.walk_packages, __import__ with fromlist ["*"], dir()), so which
// subpackages are entered, which errors are raised and the order of the lines
// are exactly Python's. Lines go through sys.stdout with print semantics.
//
// The module is built by hand rather than with NB_MODULE so that a missing SDK
// or an error of the walk reaches the importer unchanged. Like every load, a
// load as the host's main program ("__main__") runs the listing.
#include <Python.h>

#include <nanobind/nanobind.h>

#include "orlith/kit/kit.hpp"
#include "orlith/kit/streams.hpp"

namespace nb = nanobind;

namespace orlith::schemascout {
namespace {

using orlith::py::check;
using orlith::py::check_int;
using orlith::py::Handling;
using orlith::py::own;
using orlith::py::raise_pending;

// print(value) to sys.stdout, looked up at every call.
void say(PyObject* value) { orlith::py::print_object(value, "stdout"); }

// format(value, ""): what an f-string field shows.
nb::object shown(PyObject* value) {
  nb::object empty = own(PyUnicode_FromString(""));
  return own(PyObject_Format(value, empty.ptr()));
}

// The middle item of a walk entry, as `_, name, _ = entry` unpacks it.
nb::object dotted_name(PyObject* entry) {
  nb::object it = nb::steal(PyObject_GetIter(entry));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(entry)->tp_iter == nullptr &&
        !PySequence_Check(entry)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(entry)->tp_name);
    }
    raise_pending();
  }
  nb::object items[3];
  for (int i = 0; i < 3; ++i) {
    items[i] = nb::steal(PyIter_Next(it.ptr()));
    if (!items[i]) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
      raise_pending();
    }
  }
  if (nb::object extra = nb::steal(PyIter_Next(it.ptr()))) {
    orlith::py::raise_value("too many values to unpack (expected 3)");
  }
  orlith::py::check_no_error();
  return items[1];
}

// The found lines of one module: imports it asking for all of its public
// names (a package's __all__ submodules are imported too), then tests every
// name of dir(module) with `"Message" in name`.
void list_found(PyObject* modname) {
  nb::object fromlist = own(Py_BuildValue("[s]", "*"));
  nb::object mod = own(PyImport_ImportModuleLevelObject(modname, nullptr, nullptr, fromlist.ptr(), 0));
  nb::object names = own(PyObject_Dir(mod.ptr()));
  nb::object it = own(PyObject_GetIter(names.ptr()));
  nb::object word = own(PyUnicode_FromString("Message"));
  nb::object where = shown(modname);
  while (nb::object name = nb::steal(PyIter_Next(it.ptr()))) {
    if (!check_int(PySequence_Contains(name.ptr(), word.ptr()))) continue;
    nb::object shown_name = shown(name.ptr());
    say(own(PyUnicode_FromFormat("  Found %U in %U", shown_name.ptr(), where.ptr())).ptr());
  }
  orlith::py::check_no_error();
}

// pkgutil, as the module's own global at call time.
nb::object walker(PyObject* globals) {
  PyObject* p = orlith::py::found(orlith::py::dict_get(globals, "pkgutil"));  // borrowed
  if (p) return nb::borrow(p);
  orlith::py::raise(PyExc_NameError, "name 'pkgutil' is not defined");
}

void list_submodules(PyObject* globals, PyObject* module) {
  nb::object walk_packages = orlith::py::getattr(walker(globals).ptr(), "walk_packages");
  nb::object path = orlith::py::getattr(module, "__path__");
  nb::object name = orlith::py::getattr(module, "__name__");
  nb::object dot = own(PyUnicode_FromString("."));
  nb::object prefix = own(PyNumber_Add(name.ptr(), dot.ptr()));
  nb::object walk = own(PyObject_CallFunctionObjArgs(walk_packages.ptr(), path.ptr(), prefix.ptr(), nullptr));
  nb::object entries = own(PyObject_GetIter(walk.ptr()));
  while (nb::object entry = nb::steal(PyIter_Next(entries.ptr()))) {
    nb::object modname = dotted_name(entry.ptr());
    say(modname.ptr());
    try {
      orlith::py::guard([&] { list_found(modname.ptr()); });
    } catch (nb::python_error& e) {
      // Only the ordinary error family is reported; an interruption or an
      // exit request ends the listing.
      if (!e.matches(PyExc_Exception)) throw;
      Handling handling(e.value().ptr());
      nb::object where = shown(modname.ptr());
      nb::object text = shown(e.value().ptr());
      say(own(PyUnicode_FromFormat("  Error importing %U: %U", where.ptr(), text.ptr())).ptr());
    }
  }
  orlith::py::check_no_error();
}

// The command that installs the protocol SDK with the package (its extra).
constexpr const char* kInstall = "pip install 'norvane-mcp[lister]'";

// The import of the SDK failed (the error is set): a missing SDK ("mcp" or
// "mcp.types" not found) is raised again as a ModuleNotFoundError of the
// same name that says which extra to install, from the import's error, as
// `raise ModuleNotFoundError(...) from e` would; any other error as it is.
[[noreturn]] void raise_sdk_missing() {
  if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) raise_pending();
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  nb::object name = nb::steal(PyObject_GetAttrString(value, "name"));
  PyErr_Clear();
  auto is = [&](const char* n) { return PyUnicode_CompareWithASCIIString(name.ptr(), n) == 0; };
  if (!name || !PyUnicode_Check(name.ptr()) || !(is("mcp") || is("mcp.types"))) {
    PyErr_Restore(type, value, tb);
    raise_pending();
  }
  if (tb != nullptr) PyException_SetTraceback(value, tb);
  nb::object cause = nb::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  nb::object msg = own(PyUnicode_FromFormat(
      "No module named %R: the protocol-types lister needs the protocol SDK; install it with: %s", name.ptr(),
      kInstall));
  nb::object args = own(PyTuple_Pack(1, msg.ptr()));
  nb::object kwargs = own(Py_BuildValue("{s:O}", "name", name.ptr()));
  nb::object err = own(PyObject_Call(PyExc_ModuleNotFoundError, args.ptr(), kwargs.ptr()));
  PyException_SetCause(err.ptr(), Py_NewRef(cause.ptr()));
  PyException_SetContext(err.ptr(), Py_NewRef(cause.ptr()));
  PyErr_SetObject(PyExc_ModuleNotFoundError, err.ptr());
  raise_pending();
}

// Loading the module: import pkgutil, mcp and mcp.types, define the
// functions, then list_submodules(mcp).
void load(nb::module_ mod) {
  PyObject* g = PyModule_GetDict(mod.ptr());  // borrowed
  nb::object globals = nb::borrow(g);

  orlith::py::dict_set(g, "pkgutil", own(PyImport_ImportModule("pkgutil")).ptr());
  nb::object sdk = nb::steal(PyImport_ImportModule("mcp"));
  if (!sdk || !nb::steal(PyImport_ImportModule("mcp.types"))) raise_sdk_missing();
  orlith::py::dict_set(g, "mcp", sdk.ptr());

  mod.def(
      "list_submodules", [globals](nb::handle module) { list_submodules(globals.ptr(), module.ptr()); },
      nb::arg("module"),
      "Walks every module below the package `module` and prints its dotted name, the names in it "
      "that contain \"Message\", or the error that its import raised.");
  mod.def(
      "main", []() {},
      "Console entry. The listing runs while the module loads, so nothing is left to do here.");

  orlith::py::guard([&] { list_submodules(g, sdk.ptr()); });
}

}  // namespace
}  // namespace orlith::schemascout

using namespace orlith::schemascout;

// Loaded as the host's main program ("__main__") too, the module lists the
// SDK like any other load.
ORLITH_RUNNING_MODULE(schemascout,
                      "Console program that lists the message types of the Model Context Protocol "
                      "SDK while it loads.",
                      load)
