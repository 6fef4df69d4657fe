// The module kit: the helpers every extension module uses to talk to the
// interpreter, and the one error bridge between the layers.
//
// Error convention, one per layer:
//   core and engines (include/orlith/core, include/orlith/engine) return
//         values; failures throw types
//         derived from std::exception (io::Error for files,
//         err::ValueError for rejected data, objstore::StoreError among them,
//         std::invalid_argument /
//         std::out_of_range / std::overflow_error for bad values,
//         kw::GatherError for a value the interpreter would reject,
//         bad_alloc). A parse or scan that reports its error later keeps it
//         as a value of such a type (json::ParseError, kw::GatherError).
//   kit   (the other headers in include/orlith/kit) returns false or null
//         with a Python error set; never throws. Where a function of that
//         C API form has a throwing twin here, the C API form lives in
//         `orlith::py::capi` (capi::arg_str beside str_arg), so the two
//         cannot be taken for each other; bound and module code call only
//         the throwing form.
//   bound and module code (src/bound, src/modules) throws: a Python
//         error travels as nb::python_error, which nanobind hands to the
//         caller unchanged. `check` turns a kit failure into that throw
//         (and `str_arg`, `kind_arg`, `truth`, `text`, `str`, ... are the
//         typed checks and conversions in that form). A C++ exception
//         leaving a bound function is mapped by the one translator the
//         library registers (nanobind_state.hpp) exactly as `guard` maps it:
//         io::Error -> OSError subclass with Python's text, bad_alloc ->
//         MemoryError, invalid_argument -> ValueError, ... `guard` is
//         written only where that mapping must happen earlier: where the
//         interpreter lock is let go (`guard_nogil`), outside nanobind's
//         dispatch (a C API slot, a hand-built module, a destructor), or
//         where a caller on the C++ stack catches the Python error to
//         report it or recover.
// Everything here needs the GIL unless it says otherwise.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

#include "orlith/api.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/errors.hpp"
#include "orlith/kit/imports.hpp"
#include "orlith/kit/paths.hpp"
#include "orlith/kit/pyjson.hpp"
#include "orlith/kit/ref.hpp"
#include "orlith/kit/signatures.hpp"
#include "orlith/kit/streams.hpp"

namespace ORLITH_API orlith {
namespace py {

// ---- the error bridge -----------------------------------------------------

// Throws the Python error that is set, as nb::python_error (a SystemError
// when a failed call left none set, so that nothing is thrown empty).
[[noreturn]] inline void raise_pending() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  throw nanobind::python_error();
}

// Kit results (the C API form): null / false / -1 mean "a Python error is set".
inline PyObject* check(PyObject* p) {
  if (p == nullptr) raise_pending();
  return p;
}
inline void check(bool ok) {
  if (!ok) raise_pending();
}
inline void check(const nb::object& r) {
  if (!r) raise_pending();
}
// A C API integer result (int, Py_ssize_t, long long ...): negative with an
// error set raises; otherwise the value is given back.
template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
inline I check_int(I r) {
  if (r < 0 && PyErr_Occurred()) raise_pending();
  return r;
}
// The end of a PyIter_Next loop (a step that reports failure only by the error set): raises it.
inline void check_no_error() {
  if (PyErr_Occurred()) raise_pending();
}
// A lookup's borrowed result (PyDict_GetItemWithError and the like): null
// means absent, unless an error is set, which is raised.
inline PyObject* found(PyObject* p) {
  if (p == nullptr && PyErr_Occurred()) raise_pending();
  return p;
}
// A new reference from the C API, owned; null raises.
inline nb::object own(PyObject* p) { return nb::steal(check(p)); }

// A core error raised as its Python exception: an io::Error as its OSError
// subclass (set_os_error), a recorded kw::GatherError as set_gather_error.
[[noreturn]] inline void raise_os_error(const io::Error& e) {
  set_os_error(e);
  raise_pending();
}
[[noreturn]] inline void raise_gather_error(const kw::GatherError& e) {
  set_gather_error(e);
  raise_pending();
}

// Sets `type` with the WTF-8 message and throws it.
[[noreturn]] void raise(PyObject* type, std::string_view message);
[[noreturn]] inline void raise_type(std::string_view m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_value(std::string_view m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_attr(std::string_view m) { raise(PyExc_AttributeError, m); }

// Runs f() (core code) and turns a C++ exception into the matching Python
// exception, thrown as nb::python_error; a python_error passes unchanged.
template <class F>
auto guard(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const nanobind::python_error&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    raise_pending();
  }
}

// guard() for core work that touches no Python object: runs f() without the
// interpreter lock, which is taken back before an error is raised.
template <class F>
auto guard_nogil(F&& f) -> decltype(f()) {
  return guard([&]() -> decltype(f()) {
    GilRelease nogil;
    return f();
  });
}

// The text of an exception object, str(exc), as WTF-8. Never fails: a str()
// that raises gives "<exception str() failed>".
std::string exception_text(PyObject* exc);
// Fetches and clears the pending error and returns its text (empty when
// none was set).
std::string take_error_text();
// The pending error is an Exception (not KeyboardInterrupt, SystemExit or
// another BaseException a guarded block must let through).
inline bool pending_is_exception() noexcept { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

// In a `catch (nanobind::python_error& e)` block that handles only errors
// of the kind Exception: anything else (KeyboardInterrupt, SystemExit, ...)
// is thrown on; otherwise gives str(e) as exception_text does.
std::string caught_exception_text(nanobind::python_error& e);

// Holds the pending error aside for a cleanup call (a lock's release, a
// file's close) and puts it back when the object goes away, unless the
// cleanup set an error of its own, which then wins.
class KeepPendingError {
 public:
  KeepPendingError() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
  ~KeepPendingError() {
    if (PyErr_Occurred()) {
      Py_XDECREF(type_);
      Py_XDECREF(value_);
      Py_XDECREF(tb_);
    } else {
      PyErr_Restore(type_, value_, tb_);
    }
  }
  KeepPendingError(const KeepPendingError&) = delete;
  KeepPendingError& operator=(const KeepPendingError&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
};

// ---- typed arguments: the throwing forms ------------------------------------

// The checks of args.hpp as module code uses them: each gives the value or
// throws the error the check sets (the same type and message), as
// nb::python_error. Module code never writes `if (!check) raise_pending()`
// nor its own wrapper of these.

// A str argument as WTF-8: TypeError("<func>() argument '<param>' must be
// str, not int").
inline std::string str_arg(PyObject* o, const char* func, const char* param) {
  std::string s;
  check(capi::arg_str(o, func, param, s));
  return s;
}
inline std::string str_arg(nanobind::handle o, const char* func, const char* param) {
  return str_arg(o.ptr(), func, param);
}
// A str argument or None (nullopt); the message ends "must be str or None, ...".
inline std::optional<std::string> opt_str_arg(PyObject* o, const char* func, const char* param) {
  std::string s;
  bool none = false;
  check(capi::arg_str(o, func, param, s, true, &none));
  if (none) return std::nullopt;
  return s;
}
inline std::optional<std::string> opt_str_arg(nanobind::handle o, const char* func, const char* param) {
  return opt_str_arg(o.ptr(), func, param);
}
// A path argument as its text (str, or an os.PathLike's os.fspath str), as
// path_text.
inline nanobind::object path_arg(nanobind::handle o, const char* func, const char* param) {
  return nanobind::steal(check(capi::path_text(o.ptr(), func, param)));
}
// An argument of kind `k` (or None when allow_none), as check_arg.
inline void kind_arg(PyObject* o, Kind k, const char* func, const char* param, bool allow_none = false) {
  check(capi::check_arg(o, k, func, param, allow_none));
}
inline void kind_arg(nanobind::handle o, Kind k, const char* func, const char* param,
                     bool allow_none = false) {
  kind_arg(o.ptr(), k, func, param, allow_none);
}
// An integer argument as arg_int reads it (truncated like int(), saturated).
inline std::int64_t int_arg(PyObject* o, const char* func, const char* param) {
  std::int64_t v = 0;
  check(capi::arg_int(o, func, param, v));
  return v;
}
inline std::int64_t int_arg(nanobind::handle o, const char* func, const char* param) {
  return int_arg(o.ptr(), func, param);
}
// The same, keeping the exact Python int.
inline nb::object int_arg_object(PyObject* o, const char* func, const char* param) {
  return own(capi::arg_int_object(o, func, param));
}
inline nb::object int_arg_object(nanobind::handle o, const char* func, const char* param) {
  return int_arg_object(o.ptr(), func, param);
}
// A real-number argument as arg_float reads it.
inline double float_arg(PyObject* o, const char* func, const char* param) {
  double v = 0.0;
  check(capi::arg_float(o, func, param, v));
  return v;
}
inline double float_arg(nanobind::handle o, const char* func, const char* param) {
  return float_arg(o.ptr(), func, param);
}
// True/None/False argument as arg_opt_bool: 1 true, 0 false, -1 None.
inline int opt_bool_arg(PyObject* o, const char* func, const char* param) {
  int v = -1;
  check(capi::arg_opt_bool(o, func, param, v));
  return v;
}
inline int opt_bool_arg(nanobind::handle o, const char* func, const char* param) {
  return opt_bool_arg(o.ptr(), func, param);
}
// A list whose items are all str, as check_text_list.
inline void text_list_arg(PyObject* o, const char* func, const char* param) {
  check(capi::check_text_list(o, func, param));
}
// The exact sum of two Python ints, saturated to int64, as int_sum.
inline std::int64_t int_sum_of(PyObject* a, PyObject* b) {
  std::int64_t v = 0;
  check(capi::int_sum(a, b, v));
  return v;
}
// The result of `func` declared as kind `k` (None passes), as check_result.
inline void result_of_kind(PyObject* result, Kind k, const char* func) {
  check(capi::check_result(result, k, func));
}
// An integer result as int_result reads it: a new int.
inline nb::object int_result_of(PyObject* result, const char* func) {
  return own(capi::int_result(result, func));
}

// ---- paths, JSON and imports: the throwing forms -----------------------------

// The functions of paths.hpp, pyjson.hpp and imports.hpp as bound and module
// code uses them: the value, or the error the C API form sets, thrown.

// pathlib.Path(os.fsdecode(fs_path)).
inline nb::object make_path(std::string_view fs_path) { return own(capi::make_path(fs_path)); }
// pathlib.Path(obj).absolute().
inline nb::object make_absolute_path(PyObject* obj) { return own(capi::make_absolute_path(obj)); }
// os.fsencode(os.fspath(obj)); TypeError for anything but str, bytes or a
// path-like object.
inline std::string fs_path(PyObject* obj) {
  std::string out;
  check(capi::fs_path(obj, out));
  return out;
}
// os.fsdecode(fs_path).
inline nb::object fs_decode(std::string_view fs_path) { return own(capi::fs_decode(fs_path)); }

// Appends json.dumps(obj) in `style` to `out` (`default_str`: str() of what
// json cannot hold).
inline void append_json(PyObject* obj, json::Style style, bool default_str, std::string& out) {
  check(capi::dumps(obj, style, default_str, out));
}
// The same as a str.
inline nb::object dumps_str(PyObject* obj, json::Style style, bool default_str) {
  return own(capi::dumps_str(obj, style, default_str));
}
// Python value -> DOM, with the conversions and errors of dumps.
inline json::Value to_value(PyObject* obj, bool default_str) {
  json::Value v;
  check(capi::to_value(obj, default_str, v));
  return v;
}
// DOM -> Python value.
inline nb::object to_python(const json::Value& v) { return own(capi::to_python(v)); }
// json.loads of UTF-8 bytes.
inline nb::object loads_bytes(std::string_view bytes) { return own(capi::loads_bytes(bytes)); }
// The same reading, into `out` (the DOM).
inline void parse_into(std::string_view bytes, json::Value& out) { check(capi::parse_bytes(bytes, out)); }

// import name / from module import name.
inline nb::object import_module(const char* name) { return own(capi::import_module(name)); }
inline nb::object import_attr(const char* module, const char* name) {
  return own(capi::import_attr(module, name));
}

// ---- streams, logging and signatures: the throwing forms -------------------

// print(line, file=sys.stderr / sys.stdout), print(obj, file=<sys.name>);
// the write's error (UnicodeEncodeError on an ASCII stream, ...) raised.
inline void print_stderr(std::string_view line) { check(capi::print_stderr(line)); }
inline void print_stdout(std::string_view line) { check(capi::print_stdout(line)); }
inline void print_object(PyObject* obj, const char* stream_name) {
  check(capi::print_object(obj, stream_name));
}
// logging.getLogger(logger_name).log(level, msg).
inline void log(const char* logger_name, int level, std::string_view msg) {
  check(capi::log(logger_name, level, msg));
}
inline void log_error(const char* logger_name, std::string_view msg) { log(logger_name, ERROR, msg); }
inline void log_warning(const char* logger_name, std::string_view msg) { log(logger_name, WARNING, msg); }
// The `__signature__` attributes of a module's nanobind functions and
// classes (signatures.hpp).
inline void enable_signatures(PyObject* module) { check(capi::enable_signatures(module)); }

// ---- one folder sync per operation ----------------------------------------

// An io::FolderSyncScope for a module operation: the folders handed to it
// are synced when it goes away, with the GIL released.
class FolderSyncs {
 public:
  FolderSyncs() : scope_(std::make_unique<io::FolderSyncScope>()) {}
  ~FolderSyncs();
  FolderSyncs(const FolderSyncs&) = delete;
  FolderSyncs& operator=(const FolderSyncs&) = delete;

 private:
  std::unique_ptr<io::FolderSyncScope> scope_;
};

// ---- values ---------------------------------------------------------------

// bool(o); an error of __bool__ / __len__ is raised.
inline bool truth(PyObject* o) { return check_int(PyObject_IsTrue(o)) != 0; }

// An interned str for a C string literal, made once and kept for the
// process (the key and attribute names the modules use over and over).
PyObject* interned(const char* name);

// getattr(o, name); raises AttributeError as Python does.
inline nb::object getattr(PyObject* o, const char* name) { return own(PyObject_GetAttr(o, interned(name))); }
// The same with an attribute name already held as a str.
inline nb::object getattr(PyObject* o, PyObject* name) { return own(PyObject_GetAttr(o, name)); }
// getattr(o, name, None) without the None: null nb::object when missing (only
// AttributeError is swallowed).
nb::object getattr_opt(PyObject* o, const char* name);
inline void setattr(PyObject* o, const char* name, PyObject* v) {
  check_int(PyObject_SetAttr(o, interned(name), v));
}
// d.get(key) for a dict (subclasses' __missing__ is not called): borrowed
// reference or null; never raises for str keys.
inline PyObject* dict_get(PyObject* d, const char* key) { return PyDict_GetItemWithError(d, interned(key)); }
inline void dict_set(PyObject* d, const char* key, PyObject* v) {
  check_int(PyDict_SetItem(d, interned(key), v));
}
// m.get(key, dflt) for a memory entry or any mapping: an exact dict is read
// directly (no call), anything else through its own get(). `dflt` null
// stands for None. New reference, or null with the error set (the C API form,
// for callers that catch); `item` is the throwing form.
PyObject* mapping_get(PyObject* m, PyObject* key, PyObject* dflt);
inline nb::object item(PyObject* m, PyObject* key, PyObject* dflt = nullptr) {
  return own(mapping_get(m, key, dflt));
}
inline nb::object item(PyObject* m, const char* key, PyObject* dflt = nullptr) {
  return own(mapping_get(m, interned(key), dflt));
}
// Calls a method by name: o.name(*args) (new reference; raises).
template <class... A>
nb::object call_method(PyObject* o, const char* name, A... args) {
  return own(PyObject_CallMethodObjArgs(o, interned(name), static_cast<PyObject*>(args)..., nullptr));
}

// str from WTF-8 (lone surrogates kept), owned; raises MemoryError only.
nb::object str(std::string_view wtf8);
// str -> WTF-8; TypeError when `o` is not a str.
std::string text(PyObject* o);

// ---- diagnostics -----------------------------------------------------------

// Writes the "[Prefix] " lines of one module. `prefix` is the bracketed word
// without brackets ("Chunkvault"); `logger` the module's logger name (its
// dotted path). Each call writes one line "[Prefix] " + message:
//   err / out   print(line, file=sys.stderr / sys.stdout)
//   log         logging.getLogger(logger).log(level, line)
// They raise the error of the stream write or the handler.
class Diag {
 public:
  constexpr Diag(const char* prefix, const char* logger) : prefix_(prefix), logger_(logger) {}
  void err(std::string_view message) const;
  void out(std::string_view message) const;
  void log(int level, std::string_view message) const;
  void error(std::string_view message) const { log(40, message); }
  void warning(std::string_view message) const { log(30, message); }
  void info(std::string_view message) const { log(20, message); }
  std::string line(std::string_view message) const;

 private:
  const char* prefix_;
  const char* logger_;
};

// ---- overridable methods: one dispatch rule --------------------------------

// A module offers Python methods a host may override (in a subclass or on
// the instance) while running C++ directly when nothing is overridden.
// native(self, type, {"_load", "_save"}) is true when every named attribute
// that `self` would find is the one `type` itself defines: type(self) is
// `type` or a subclass that does not redefine any of them, and the instance
// dict holds none of them. Otherwise the caller goes through Python
// (call_method) for every step, so both roads give the same results.
// Reads type(self).__mro__ through _PyType_Lookup (the interpreter's own
// attribute cache: no allocation, no call into Python) and the instance
// dict through _PyObject_GetDictPtr; both are the documented-private API of
// 3.10 and are used nowhere else.
bool native(PyObject* self, PyTypeObject* type, std::initializer_list<const char*> names);
// The same test for a single object that is not ours by type: true when
// type(obj) is exactly `type` (no subclass) and nothing named is on the
// instance (for host objects handed in as arguments: a store, an index, a
// client).
bool exactly(PyObject* obj, PyTypeObject* type, std::initializer_list<const char*> names);

// A sibling's object reached by a direct C++ call. The package's classes
// whose C++ type a sibling needs are declared in the library's headers
// (include/orlith/<family>/), so every module of the process shares one
// nanobind type for them. engine<T>(obj, {"add_vector", ...}) gives the C++
// object when `obj` passes exactly() for the class bound to T (its module
// loaded, type(obj) exactly that class, nothing named on the instance, its
// C++ object made), else null: the caller then goes through Python (call_method), so both roads give
// the same results.
template <class T>
T* engine(PyObject* obj, std::initializer_list<const char*> names) {
  nanobind::handle t = nanobind::type<T>();
  if (!t.is_valid() || !exactly(obj, reinterpret_cast<PyTypeObject*>(t.ptr()), names)) return nullptr;
  // An object made by __new__ alone holds no C++ object yet: the Python road
  // raises what the interpreter would.
  if (!nanobind::inst_ready(nanobind::handle(obj))) return nullptr;
  return nanobind::inst_ptr<T>(nanobind::handle(obj));
}

// ---- except clauses ----------------------------------------------------------

// The exception being handled, as seen by sys.exc_info() and by the implicit
// chaining of errors raised meanwhile: set for the lifetime of the object,
// like the body of an except or finally clause (code that reports a caught
// error keeps Python's traceback "During handling of the above exception").
class Handling {
 public:
  explicit Handling(PyObject* exc) {
    PyErr_GetExcInfo(&type_, &value_, &tb_);
    PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                     PyException_GetTraceback(exc));
  }
  ~Handling() { PyErr_SetExcInfo(type_, value_, tb_); }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
};

// ---- modules whose load runs work -------------------------------------------

// The body of the Py_mod_exec slot of a hand-built module (one whose load
// runs a program, so that its errors reach the importer unchanged):
// registers the module with nanobind, runs load(module) and returns 0, or -1
// with the error set (a Python error unchanged, a C++ one mapped as guard()
// maps it).
template <class F>
int exec_slot(PyObject* module, F&& load) noexcept {
  if (!nanobind::register_module(nanobind::handle(module))) return -1;
  try {
    load(nanobind::borrow<nanobind::module_>(module));
    return capi::enable_signatures(module) ? 0 : -1;
  } catch (nanobind::python_error& e) {
    e.restore();
  } catch (...) {
    set_error_from_current_exception();
  }
  return -1;
}

// ---- calls with named arguments ---------------------------------------------

// o.name(*pos, **named): `args` holds the positional values followed by the
// named ones, `kwnames` the names of the last kwnames.size() values (string
// literals). New reference; raises.
nb::object call_method_kw(PyObject* o, const char* name, std::initializer_list<PyObject*> args,
                          std::initializer_list<const char*> kwnames);

// An owned reference handed to nanobind as the result of a binding (a null
// one raises the pending error).
inline nanobind::object as_result(nb::object r) {
  if (!r) raise_pending();
  return r;
}
// The same for a new reference straight from the C API.
inline nanobind::object as_result(PyObject* new_ref) { return nanobind::steal(check(new_ref)); }

// ---- guarded steps ---------------------------------------------------------

// Runs f() as a step whose failures are answered with an empty value (a
// Python `except Exception`): an error of kind Exception thrown by f is
// cleared and gives true; KeyboardInterrupt, SystemExit and the like pass.
template <class F>
bool caught(F&& f) {
  try {
    f();
    return false;
  } catch (nanobind::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return true;
  }
}

// ---- building many objects; Python locks -----------------------------------

// Pauses the cyclic garbage collector while a large result is built (every
// object made stays reachable, so collections meanwhile would only walk the
// growing result again and again); the previous state comes back at the end.
class GcPause {
 public:
  GcPause() noexcept : was_(PyGC_Disable()) {}
  ~GcPause() {
    if (was_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_;
};

// Holds a Python lock object (threading.Lock / RLock, or anything with
// acquire() and release()) for its lifetime: acquire() in the constructor
// (raises), release() at the end, keeping any pending error; a failing
// release() is reported as unraisable.
class PyLockHold {
 public:
  explicit PyLockHold(PyObject* lock) : lock_(nb::borrow(lock)) { call_method(lock, "acquire"); }
  // Nothing held yet; acquire() takes the lock in the C API form (false with
  // the error set, also for a null `lock`, and nothing held then).
  PyLockHold() noexcept = default;
  bool acquire(PyObject* lock);
  ~PyLockHold();
  PyLockHold(const PyLockHold&) = delete;
  PyLockHold& operator=(const PyLockHold&) = delete;

 private:
  nb::object lock_;
};

// Holds an object store's staging lock for the agent it has selected while
// this lives, when the store offers one (`staging_lock()`, a lock object
// shared by every object and process on its folder); a store without one is
// used as it is. Roads that stage, reset or commit for an agent take it
// after set_agent, so that their calls form one step.
class StagingLockHold {
 public:
  explicit StagingLockHold(PyObject* dag);

 private:
  PyLockHold hold_;
};

// Takes the file lock <kind>-<name> of a root (io::lock_path), re-entrant on
// the calling thread, waiting with the GIL released; released when the
// result goes away. File errors are raised as OSError.
std::unique_ptr<io::ReentrantFileLock> hold_lock(const std::string& root, std::string_view kind,
                                                 std::string_view name);

}  // namespace py
}  // namespace orlith

// Defines, at file scope, the entry points of a hand-built module `name`
// whose load runs `load` (a function taking the nanobind::module_) through
// exec_slot: PyInit_<name>, and PyInit___main__ for a host that loads the
// shared library as its main program.
#define ORLITH_RUNNING_MODULE(name, doc, load)                                                          \
  namespace {                                                                                           \
  int orlith_exec_##name(PyObject* m) { return ::orlith::py::exec_slot(m, load); }                      \
  PyModuleDef_Slot orlith_slots_##name[] = {{Py_mod_exec, reinterpret_cast<void*>(orlith_exec_##name)}, \
                                            {0, nullptr}};                                              \
  PyModuleDef orlith_def_##name = {PyModuleDef_HEAD_INIT, #name,   doc,     0,      nullptr,            \
                                   orlith_slots_##name,   nullptr, nullptr, nullptr};                   \
  }                                                                                                     \
  extern "C" NB_EXPORT PyObject* PyInit_##name(void) { return PyModuleDef_Init(&orlith_def_##name); }   \
  extern "C" NB_EXPORT PyObject* PyInit___main__(void) { return PyModuleDef_Init(&orlith_def_##name); }
