// The module kit (see kit.hpp).
#include "orlith/kit/kit.hpp"

#include <string>
#include <unordered_map>

#include "orlith/kit/args.hpp"
#include "orlith/kit/streams.hpp"

namespace orlith::py {

// If the message cannot be decoded, the decoding error is the one raised.
void raise(PyObject* type, std::string_view message) {
  nb::object m = nb::steal(capi::from_wtf8(message));
  if (m) PyErr_SetObject(type, m.ptr());
  raise_pending();
}

// Returns "" for nullptr. When str() or its conversion fails, the error is cleared and a
// placeholder is returned.
std::string exception_text(PyObject* exc) {
  std::string out;
  if (exc == nullptr) return out;
  nb::object s = nb::steal(PyObject_Str(exc));
  if (!s || !capi::to_wtf8(s.ptr(), out)) {
    PyErr_Clear();
    out = "<exception str() failed>";
  }
  return out;
}

// Clears the pending error and returns its text, or "" when none is pending. Normalising makes the
// value an instance.
std::string take_error_text() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return {};
  PyErr_NormalizeException(&type, &value, &tb);
  nb::object t = nb::steal(type), v = nb::steal(value), b = nb::steal(tb);
  return exception_text(v.ptr());
}

// Only Exception subclasses are turned into text; others, such as KeyboardInterrupt, are rethrown.
// "throw;" needs a handled exception, so this must be called from e's catch block.
std::string caught_exception_text(nanobind::python_error& e) {
  if (!e.matches(PyExc_Exception)) throw;
  return exception_text(e.value().ptr());
}

PyObject* interned(const char* name) {
  // Keyed by the literal's address: every call site passes a literal.
  static std::unordered_map<const char*, PyObject*>* table = new std::unordered_map<const char*, PyObject*>();
  auto it = table->find(name);
  if (it != table->end()) return it->second;
  PyObject* s = PyUnicode_InternFromString(name);
  // A failure raises before anything is stored, so no null entry is ever cached.
  if (s == nullptr) raise_pending();
  table->emplace(name, s);  // kept for the process
  return s;
}

// Gives a null object when the attribute is missing; any other error is raised as a C++ exception.
nb::object getattr_opt(PyObject* o, const char* name) {
  PyObject* v = PyObject_GetAttr(o, interned(name));
  if (v == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
    PyErr_Clear();
  }
  return nb::steal(v);
}

// Returns a new reference, with dflt defaulting to None. An exact dict is read directly; any other
// mapping is asked through m.get(key, dflt).
PyObject* mapping_get(PyObject* m, PyObject* key, PyObject* dflt) {
  if (dflt == nullptr) dflt = Py_None;
  if (PyDict_CheckExact(m)) {
    PyObject* hit = PyDict_GetItemWithError(m, key);
    if (hit == nullptr && PyErr_Occurred()) return nullptr;
    hit = hit ? hit : dflt;
    Py_INCREF(hit);
    return hit;
  }
  static PyObject* const get_name = PyUnicode_InternFromString("get");  // kept for the process
  // If interning failed once, every later call reports MemoryError.
  if (get_name == nullptr) return PyErr_NoMemory();
  return PyObject_CallMethodObjArgs(m, get_name, key, dflt, nullptr);
}

nb::object str(std::string_view wtf8) { return own(capi::from_wtf8(wtf8)); }

std::string text(PyObject* o) {
  std::string out;
  check(capi::to_wtf8(o, out));
  return out;
}

// Prefix "vec" and message "ok" give "[vec] ok".
std::string Diag::line(std::string_view message) const {
  std::string l = "[";
  l += prefix_;
  l += "] ";
  l.append(message);
  return l;
}

void Diag::err(std::string_view message) const { print_stderr(line(message)); }
void Diag::out(std::string_view message) const { print_stdout(line(message)); }
void Diag::log(int level, std::string_view message) const { orlith::py::log(logger_, level, line(message)); }

namespace {

// True when the instance's own __dict__ holds any of the names, so it shadows the type's
// attribute. A missing or empty dict answers at once.
bool instance_overrides(PyObject* self, std::initializer_list<const char*> names) {
  PyObject** dp = _PyObject_GetDictPtr(self);
  if (dp == nullptr || *dp == nullptr || PyDict_GET_SIZE(*dp) == 0) return false;
  for (const char* n : names) {
    if (PyDict_GetItemWithError(*dp, interned(n)) != nullptr) return true;
    if (PyErr_Occurred()) raise_pending();
  }
  return false;
}

}  // namespace

// True only when self is type, or a subtype resolving each name to the same object as type, and
// the instance shadows none of the names.
bool native(PyObject* self, PyTypeObject* type, std::initializer_list<const char*> names) {
  PyTypeObject* t = Py_TYPE(self);
  if (t != type) {
    if (!PyType_IsSubtype(t, type)) return false;
    for (const char* n : names) {
      if (_PyType_Lookup(t, interned(n)) != _PyType_Lookup(type, interned(n))) return false;
    }
  }
  return !instance_overrides(self, names);
}

// Unlike native, any subclass gives false.
bool exactly(PyObject* obj, PyTypeObject* type, std::initializer_list<const char*> names) {
  return Py_TYPE(obj) == type && !instance_overrides(obj, names);
}

// The scope is released with the GIL released.
FolderSyncs::~FolderSyncs() {
  GilRelease nogil;
  scope_.reset();
}

std::unique_ptr<io::ReentrantFileLock> hold_lock(const std::string& root, std::string_view kind,
                                                 std::string_view name) {
  // The lock is made with the GIL released, as making it may wait on the file.
  return guard_nogil([&] {
    std::string path = io::lock_path(root, kind, name);
    return std::make_unique<io::ReentrantFileLock>(path);
  });
}

// The last kwnames.size() entries of args are keyword values, in order: args {a, b, c} with
// kwnames {"x"} calls f(a, b, x=c). The references are borrowed.
nb::object call_method_kw(PyObject* o, const char* name, std::initializer_list<PyObject*> args,
                          std::initializer_list<const char*> kwnames) {
  nb::object fn = getattr(o, name);
  const Py_ssize_t named = static_cast<Py_ssize_t>(kwnames.size());
  nb::object names;
  if (named > 0) {
    names = own(PyTuple_New(named));
    Py_ssize_t i = 0;
    for (const char* k : kwnames) PyTuple_SET_ITEM(names.ptr(), i++, Py_NewRef(interned(k)));
  }
  const Py_ssize_t positional = static_cast<Py_ssize_t>(args.size()) - named;
  return own(PyObject_Vectorcall(fn.ptr(), args.begin(), static_cast<size_t>(positional), names.ptr()));
}

// Keeps the lock only after acquire() succeeds; the destructor releases it.
bool PyLockHold::acquire(PyObject* lock) {
  if (lock == nullptr) return false;
  nb::object r = nb::steal(PyObject_CallMethodNoArgs(lock, interned("acquire")));
  if (!r) return false;
  lock_ = nb::borrow(lock);
  return true;
}

// An object without staging_lock leaves nothing held; a failed acquire raises.
StagingLockHold::StagingLockHold(PyObject* dag) {
  nb::object make = getattr_opt(dag, "staging_lock");
  if (!make) return;
  nb::object lock = own(PyObject_CallNoArgs(make.ptr()));
  check(hold_.acquire(lock.ptr()));
}

// The pending error is saved around release() so it survives. A failing release is reported as
// unraisable instead of replacing that error.
PyLockHold::~PyLockHold() {
  if (!lock_) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), interned("release"));
  if (r)
    Py_DECREF(r);
  else
    PyErr_WriteUnraisable(lock_.ptr());
  PyErr_Restore(t, v, tb);
}

}  // namespace orlith::py
