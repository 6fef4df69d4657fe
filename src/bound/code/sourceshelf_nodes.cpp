// Module state, helpers, node maps and the object store behind `dag`.
#include <string>

#include "orlith/bound/code/sourceshelf.hpp"
#include "orlith/core/vpath.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/imports.hpp"

namespace orlith::sourceshelf {

// A function-local static, created on first use and shared by every caller in the process.
State& state() {
  static State s;
  return s;
}

PyTypeObject* shelf_type() { return state().shelf_type; }
// Each setter takes a new reference to what it stores in the state.
void set_shelf_type(PyObject* type) {
  Py_INCREF(type);
  state().shelf_type = reinterpret_cast<PyTypeObject*>(type);
}
void set_module(PyObject* module) {
  Py_INCREF(module);
  state().module = module;
}
// Borrowed from the module stored by set_module, so that must have run first.
PyObject* module_dict() { return PyModule_GetDict(state().module); }
void set_node_class(PyObject* cls) {
  Py_INCREF(cls);
  state().node_class = cls;
}
PyObject* node_class() { return state().node_class; }

// `self` must wrap a Shelf; nb::cast raises otherwise. The reference lives as long as `self`.
Shelf& shelf_of(PyObject* self) { return nb::cast<Shelf&>(nb::handle(self)); }

// ---- helpers ---------------------------------------------------------------------

std::string_view str_view(PyObject* o, std::string& scratch) {
  // Views o's UTF-8 text without copying when it can. On failure only a UnicodeEncodeError is
  // cleared, and the text is then copied into `scratch` by py::text. The view points into
  // `scratch`, so `scratch` must outlive it.
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (p != nullptr) return {p, static_cast<std::size_t>(n)};
  py::check(PyErr_ExceptionMatches(PyExc_UnicodeEncodeError));
  PyErr_Clear();
  scratch = py::text(o);  // lone surrogates kept
  return scratch;
}

// The first n items of `o`. An exact str no longer than n is returned as it is, and a longer one
// is cut by code points, so cut("abcdefghij", 8) gives "abcdefgh". Any other object is sliced with
// o[:n].
nb::object cut(PyObject* o, Py_ssize_t n) {
  if (PyUnicode_CheckExact(o)) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(o);
    if (len <= n) return nb::borrow(o);
    return py::own(PyUnicode_Substring(o, 0, n));
  }
  nb::object stop = py::own(PyLong_FromSsize_t(n));
  nb::object sl = py::own(PySlice_New(nullptr, stop.ptr(), nullptr));
  return py::own(PyObject_GetItem(o, sl.ptr()));
}

// An exact str is taken as it is; anything else goes through format(o) with an empty spec, so the
// int 42 becomes "42".
std::string format_text(PyObject* o) {
  if (PyUnicode_CheckExact(o)) return py::text(o);
  nb::object f = py::own(PyObject_Format(o, nullptr));
  return py::text(f.ptr());
}

// Calls json.dumps(o, default=str), adding indent=2 when `indented`, so values JSON cannot encode
// are written as their str(). The modules are looked up on each call.
nb::object dumps(PyObject* o, bool indented) {
  nb::object json = py::own(PyImport_ImportModule("json"));
  nb::object fn = py::getattr(json.ptr(), "dumps");
  nb::object builtins = py::own(PyImport_ImportModule("builtins"));
  nb::object str_fn = py::getattr(builtins.ptr(), "str");
  nb::object kwargs = py::own(PyDict_New());
  if (indented) {
    nb::object two = py::own(PyLong_FromLong(2));
    py::dict_set(kwargs.ptr(), "indent", two.ptr());
  }
  py::dict_set(kwargs.ptr(), "default", str_fn.ptr());
  nb::object args = py::own(PyTuple_Pack(1, o));
  return py::own(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

nb::object dict_of(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  nb::object d = py::own(PyDict_New());
  for (const auto& [k, v] : items) py::dict_set(d.ptr(), k, v);
  return d;
}

// EmptyList falls out of the switch so each use gets its own new list, rather than a list shared
// like `empty` and `zero`.
nb::object stand_in(code::Missing m, const nb::object& empty, const nb::object& zero) {
  switch (m) {
    case code::Missing::EmptyText:
      return empty;
    case code::Missing::Zero:
      return zero;
    case code::Missing::EmptyList:
      break;
  }
  return py::own(PyList_New(0));
}

// Raises the AttributeError text Python gives for a missing .get, with the type name cut at 50
// characters.
void raise_no_get(const char* type_name) {
  PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute 'get'", type_name);
  py::raise_pending();
}

// Only dicts, subclasses included, are read, and anything else raises as rec.get would. An absent
// key gives an empty object.
nb::object record_get(PyObject* rec, const char* key) {
  if (!PyDict_Check(rec)) raise_no_get(Py_TYPE(rec)->tp_name);
  return nb::borrow(PyRoad::get(rec, key));
}

// ---- typed arguments ---------------------------------------------------------------

nb::object result(nb::object r, py::Kind k, const char* func) {
  py::result_of_kind(r.ptr(), k, func);
  return py::as_result(std::move(r));
}

// ---- roads -------------------------------------------------------------------------

PyRecords load_list(PyObject* self, PyObject* agent_id, const char* kind) {
  nb::object store = py::getattr(self, "store");
  return load_py(store.ptr(), agent_id, kind);
}

// Calls store._load_agent_data(agent_id, kind) and gives indexed access to its result. A list is
// copied whole; any other iterable goes through PySequence_Fast, with the TypeError text Python
// uses for a non-iterable. `items` and `n` point into `seq`, which keeps them alive.
PyRecords load_py(PyObject* store, PyObject* agent_id, const char* kind) {
  nb::object k = py::str(kind);
  nb::object list = py::call_method(store, "_load_agent_data", agent_id, k.ptr());
  PyRecords out;
  if (PyList_Check(list.ptr())) {
    // A copy that holds every record: the store's own list may change while
    // host code runs during the walk.
    out.seq = py::own(PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX));
  } else {
    std::string message = "'";
    message += py::type_name(list.ptr());
    message += "' object is not iterable";
    out.seq = py::own(PySequence_Fast(list.ptr(), message.c_str()));
  }
  out.items = PySequence_Fast_ITEMS(out.seq.ptr());
  out.n = PySequence_Fast_GET_SIZE(out.seq.ptr());
  return out;
}

// Accepts ints (bool included), finite floats, and any value _node's integer check for size would
// accept; float infinities and NaN are refused.
bool PyRoad::int_ok(Val v) {
  if (PyLong_Check(v)) return true;
  if (PyFloat_Check(v)) return std::isfinite(PyFloat_AS_DOUBLE(v));
  return !py::caught([&] { nb::object r = py::int_arg_object(v, "_node", "size"); });
}

// Sums in int64 until an add would overflow, then switches to a Python int and stays there. Adding
// 1 to INT64_MAX, for example, gives the exact 9223372036854775808 as an object.
void Sum::add_int(std::int64_t v) {
  std::int64_t next = 0;
  if (!obj_ && !__builtin_add_overflow(i_, v, &next)) {
    i_ = next;
    return;
  }
  nb::object o = py::own(PyLong_FromLongLong(v));
  add_object(o.ptr());
}

void Sum::add_object(PyObject* v) {
  if (!obj_) obj_ = py::own(PyLong_FromLongLong(i_));
  obj_ = py::own(PyNumber_InPlaceAdd(obj_.ptr(), v));
}

// Exact ints and bools that fit in long long take the int64 path. Larger ints, int subclasses and
// other numbers are added as Python objects with +=.
void Sum::add(PyRoad::Val v) {
  if (PyLong_CheckExact(v) || PyBool_Check(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow) return add_int(x);
  }
  add_object(v);
}

// JSON ints stay native and JSON bools count as 1 or 0. Any other value is converted to Python and
// added as an object.
void Sum::add(JsonRoad::Val v) {
  if (v->is_int()) return add_int(v->as_int());
  if (v->is_bool()) return add_int(v->as_bool() ? 1 : 0);
  nb::object o = JsonRoad::py(v);
  add_object(o.ptr());
}

nb::object Sum::value() const { return obj_ ? obj_ : py::own(PyLong_FromLongLong(i_)); }

// ---- nodes ----------------------------------------------------------------------------

nb::object node_map(PyObject* name, std::string_view path, bool is_dir) {
  // The plain {name, path, type} node; the path goes through vpath::trim_slashes, and type is
  // "directory" or "file".
  nb::object p = py::str(vpath::trim_slashes(path));
  nb::object type = py::str(is_dir ? "directory" : "file");
  return dict_of({{"name", name}, {"path", p.ptr()}, {"type", type.ptr()}});
}

nb::object node_map(std::string_view name, std::string_view path, bool is_dir) {
  nb::object n = py::str(name);
  return node_map(n.ptr(), path, is_dir);
}

namespace {

constexpr const char* kFn = "_node";

// An absent value counts as 0; a present one must pass _node's integer check for `param`.
nb::object checked_int(PyObject* v, const char* param) {
  if (v == nullptr) return py::own(PyLong_FromLong(0));
  return py::int_arg_object(v, kFn, param);
}

}  // namespace

// Checks each argument as _node would, then looks up CodingFileNode in the module's globals at
// call time, and a missing name raises NameError. If it is still the module's own class, the plain
// map is returned and size, date and the other extras are dropped. If another class was put in its
// place, it is built with keyword arguments and its to_dict() result is returned.
nb::object node_impl(const NodeArgs& a) {
  py::kind_arg(a.name, py::Kind::Str, kFn, "name", false);
  py::kind_arg(a.path, py::Kind::Str, kFn, "path", false);
  nb::object size = checked_int(a.size, "size");
  if (a.date) py::kind_arg(a.date, py::Kind::Str, kFn, "date", true);
  if (a.content_type) py::kind_arg(a.content_type, py::Kind::Str, kFn, "content_type", false);
  if (a.id) py::kind_arg(a.id, py::Kind::Str, kFn, "id", true);
  if (a.language) py::kind_arg(a.language, py::Kind::Str, kFn, "language", true);
  nb::object lines = checked_int(a.line_count, "line_count");
  nb::object tokens = checked_int(a.token_estimate, "token_estimate");

  std::string scratch;
  std::string_view path = vpath::trim_slashes(str_view(a.path, scratch));
  PyObject* cls = py::found(PyDict_GetItemWithError(module_dict(), py::interned("CodingFileNode")));
  if (cls == nullptr) py::raise(PyExc_NameError, "name 'CodingFileNode' is not defined");
  if (cls == node_class()) return node_map(a.name, path, a.is_dir);

  // A class put in the module's place: make the record and ask it.
  nb::object p = py::str(path);
  nb::object type = py::str(a.is_dir ? "directory" : "file");
  // last_modified is passed only for a non-empty date string.
  bool has_date = a.date && a.date != Py_None && PyUnicode_GET_LENGTH(a.date) > 0;
  nb::object file_type = py::str("file");
  nb::object kwargs =
      dict_of({{"name", a.name}, {"path", p.ptr()}, {"type", type.ptr()}, {"size", size.ptr()}});
  if (has_date) py::dict_set(kwargs.ptr(), "last_modified", a.date);
  py::dict_set(kwargs.ptr(), "content_type", a.content_type ? a.content_type : file_type.ptr());
  py::dict_set(kwargs.ptr(), "id", a.id ? a.id : Py_None);
  py::dict_set(kwargs.ptr(), "language", a.language ? a.language : Py_None);
  py::dict_set(kwargs.ptr(), "line_count", lines.ptr());
  py::dict_set(kwargs.ptr(), "token_estimate", tokens.ptr());
  nb::object empty = py::own(PyTuple_New(0));
  nb::object record = py::own(PyObject_Call(cls, empty.ptr(), kwargs.ptr()));
  return py::call_method(record.ptr(), "to_dict");
}

// Decides once per maker. native_ is set when the class of `self` does not override _node, and
// direct_ only when CodingFileNode is also the module's own class. A class put in place after
// construction is not seen through direct_.
NodeMaker::NodeMaker(PyObject* self)
    : self_(self), native_(py::native(self, shelf_type(), {"_node"})), direct_(false) {
  if (native_) {
    PyObject* cls = py::found(PyDict_GetItemWithError(module_dict(), py::interned("CodingFileNode")));
    direct_ = cls == node_class();
  }
}

// An overriding _node gets name, is_dir and path by position, and only the extra fields that are
// set as keywords. Its result must be a dict.
nb::object NodeMaker::operator()(const NodeArgs& a) const {
  if (native_) return node_impl(a);
  nb::object fn = py::getattr(self_, "_node");
  nb::object args = py::own(PyTuple_Pack(3, a.name, a.is_dir ? Py_True : Py_False, a.path));
  nb::object kwargs = py::own(PyDict_New());
  auto put = [&](const char* key, PyObject* v) {
    if (v) py::dict_set(kwargs.ptr(), key, v);
  };
  put("size", a.size);
  put("date", a.date);
  put("content_type", a.content_type);
  put("id", a.id);
  put("language", a.language);
  put("line_count", a.line_count);
  put("token_estimate", a.token_estimate);
  nb::object node = py::own(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
  py::result_of_kind(node.ptr(), py::Kind::Dict, "_node");
  return node;
}

// ---- the object store ------------------------------------------------------------

namespace {

// The object store's module beside this package: "<top>.orlith.object_store".
std::string sibling_store_module() {
  // Drops the last two dotted parts of the module name and appends "orlith.object_store". So
  // "a.b.c" gives "a.orlith.object_store", while "b.c" or "c" gives "orlith.object_store".
  nb::object name = py::getattr(state().module, "__name__");
  std::string n = py::text(name.ptr());
  std::size_t last = n.rfind('.');
  std::size_t pkg = last == std::string::npos ? std::string::npos : n.rfind('.', last - 1);
  std::string top = pkg == std::string::npos ? std::string() : n.substr(0, pkg + 1);
  return top + "orlith.object_store";
}

// MemoryDAG from `module`, opened on the store's root folder + ".orlith";
// null when the module, the class or a module it needs cannot be loaded.
nb::object open_dag(PyObject* self, const char* module) {
  // root_path / ".orlith" needs the store's root_path to support `/`, and the joined path is
  // passed on as str. Only ImportError and its subclasses turn into a null result; other errors
  // propagate.
  try {
    nb::object cls = py::import_attr(module, "MemoryDAG");
    nb::object store = py::getattr(self, "store");
    nb::object root = py::getattr(store.ptr(), "root_path");
    nb::object name = py::str(".orlith");
    nb::object joined = py::own(PyNumber_TrueDivide(root.ptr(), name.ptr()));
    nb::object text = py::own(PyObject_Str(joined.ptr()));
    nb::object kwargs = dict_of({{"root_path", text.ptr()}});
    nb::object empty = py::own(PyTuple_New(0));
    return py::own(PyObject_Call(cls.ptr(), empty.ptr(), kwargs.ptr()));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return nb::object();
  }
}

}  // namespace

// A set _dag is returned without locking, and it is checked again under dag_lock so two threads
// cannot both open one. The sibling module name is worked out once per process, and the top-level
// orlith.object_store is tried when that import fails. When neither loads, None is returned and
// _dag stays None, so the next call tries again.
nb::object dag_impl(PyObject* self) {
  nb::object held = py::getattr(self, "_dag");
  if (held.ptr() != Py_None) return held;
  auto lk = py::lock_without_gil(shelf_of(self).dag_lock);
  held = py::getattr(self, "_dag");
  if (held.ptr() != Py_None) return held;
  static const std::string sibling = sibling_store_module();
  nb::object dag = open_dag(self, sibling.c_str());
  if (!dag) dag = open_dag(self, "orlith.object_store");
  if (!dag) return nb::borrow(Py_None);
  py::setattr(self, "_dag", dag.ptr());
  return dag;
}

// Uses the native dag unless the class overrides it, in which case the attribute is read from
// `self`.
nb::object read_dag(PyObject* self) {
  if (py::native(self, shelf_type(), {"dag"})) return dag_impl(self);
  return py::getattr(self, "dag");
}

}  // namespace orlith::sourceshelf
