// Module state, helpers, node maps and the object store behind `dag`.
#include <string>

#include "orlith/bound/code/sourceshelf.hpp"
#include "orlith/core/vpath.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/imports.hpp"

namespace orlith::sourceshelf {

State& state() {
  static State s;
  return s;
}

PyTypeObject* shelf_type() { return state().shelf_type; }
void set_shelf_type(PyObject* type) {
  Py_INCREF(type);
  state().shelf_type = reinterpret_cast<PyTypeObject*>(type);
}
void set_module(PyObject* module) {
  Py_INCREF(module);
  state().module = module;
}
PyObject* module_dict() { return PyModule_GetDict(state().module); }
void set_node_class(PyObject* cls) {
  Py_INCREF(cls);
  state().node_class = cls;
}
PyObject* node_class() { return state().node_class; }

Shelf& shelf_of(PyObject* self) { return nb::cast<Shelf&>(nb::handle(self)); }

// ---- helpers ---------------------------------------------------------------------

std::string_view str_view(PyObject* o, std::string& scratch) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (p != nullptr) return {p, static_cast<std::size_t>(n)};
  py::check(PyErr_ExceptionMatches(PyExc_UnicodeEncodeError));
  PyErr_Clear();
  scratch = py::text(o);  // lone surrogates kept
  return scratch;
}

Ref cut(PyObject* o, Py_ssize_t n) {
  if (PyUnicode_CheckExact(o)) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(o);
    if (len <= n) return Ref::borrow(o);
    return py::own(PyUnicode_Substring(o, 0, n));
  }
  Ref stop = py::own(PyLong_FromSsize_t(n));
  Ref sl = py::own(PySlice_New(nullptr, stop.get(), nullptr));
  return py::own(PyObject_GetItem(o, sl.get()));
}

std::string format_text(PyObject* o) {
  if (PyUnicode_CheckExact(o)) return py::text(o);
  Ref f = py::own(PyObject_Format(o, nullptr));
  return py::text(f.get());
}

Ref dumps(PyObject* o, bool indented) {
  Ref json = py::own(PyImport_ImportModule("json"));
  Ref fn = py::getattr(json.get(), "dumps");
  Ref builtins = py::own(PyImport_ImportModule("builtins"));
  Ref str_fn = py::getattr(builtins.get(), "str");
  Ref kwargs = py::own(PyDict_New());
  if (indented) {
    Ref two = py::own(PyLong_FromLong(2));
    py::dict_set(kwargs.get(), "indent", two.get());
  }
  py::dict_set(kwargs.get(), "default", str_fn.get());
  Ref args = py::own(PyTuple_Pack(1, o));
  return py::own(PyObject_Call(fn.get(), args.get(), kwargs.get()));
}

Ref dict_of(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  Ref d = py::own(PyDict_New());
  for (const auto& [k, v] : items) py::dict_set(d.get(), k, v);
  return d;
}

Ref stand_in(code::Missing m, const Ref& empty, const Ref& zero) {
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

void raise_no_get(const char* type_name) {
  PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute 'get'", type_name);
  py::raise_pending();
}

Ref record_get(PyObject* rec, const char* key) {
  if (!PyDict_Check(rec)) raise_no_get(Py_TYPE(rec)->tp_name);
  return Ref::borrow(PyRoad::get(rec, key));
}

// ---- typed arguments ---------------------------------------------------------------

nb::object result(Ref r, py::Kind k, const char* func) {
  py::result_of_kind(r.get(), k, func);
  return py::as_result(std::move(r));
}

// ---- roads -------------------------------------------------------------------------

PyRecords load_list(PyObject* self, PyObject* agent_id, const char* kind) {
  Ref store = py::getattr(self, "store");
  return load_py(store.get(), agent_id, kind);
}

PyRecords load_py(PyObject* store, PyObject* agent_id, const char* kind) {
  Ref k = py::str(kind);
  Ref list = py::call_method(store, "_load_agent_data", agent_id, k.get());
  PyRecords out;
  if (PyList_Check(list.get())) {
    // A copy that holds every record: the store's own list may change while
    // host code runs during the walk.
    out.seq = py::own(PyList_GetSlice(list.get(), 0, PY_SSIZE_T_MAX));
  } else {
    std::string message = "'";
    message += py::type_name(list.get());
    message += "' object is not iterable";
    out.seq = py::own(PySequence_Fast(list.get(), message.c_str()));
  }
  out.items = PySequence_Fast_ITEMS(out.seq.get());
  out.n = PySequence_Fast_GET_SIZE(out.seq.get());
  return out;
}

bool PyRoad::int_ok(Val v) {
  if (PyLong_Check(v)) return true;
  if (PyFloat_Check(v)) return std::isfinite(PyFloat_AS_DOUBLE(v));
  return !py::caught([&] { Ref r = py::int_arg_object(v, "_node", "size"); });
}

void Sum::add_int(std::int64_t v) {
  std::int64_t next = 0;
  if (!obj_ && !__builtin_add_overflow(i_, v, &next)) {
    i_ = next;
    return;
  }
  Ref o = py::own(PyLong_FromLongLong(v));
  add_object(o.get());
}

void Sum::add_object(PyObject* v) {
  if (!obj_) obj_ = py::own(PyLong_FromLongLong(i_));
  obj_ = py::own(PyNumber_InPlaceAdd(obj_.get(), v));
}

void Sum::add(PyRoad::Val v) {
  if (PyLong_CheckExact(v) || PyBool_Check(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow) return add_int(x);
  }
  add_object(v);
}

void Sum::add(JsonRoad::Val v) {
  if (v->is_int()) return add_int(v->as_int());
  if (v->is_bool()) return add_int(v->as_bool() ? 1 : 0);
  Ref o = JsonRoad::py(v);
  add_object(o.get());
}

Ref Sum::value() const { return obj_ ? obj_ : py::own(PyLong_FromLongLong(i_)); }

// ---- nodes ----------------------------------------------------------------------------

Ref node_map(PyObject* name, std::string_view path, bool is_dir) {
  Ref p = py::str(vpath::trim_slashes(path));
  Ref type = py::str(is_dir ? "directory" : "file");
  return dict_of({{"name", name}, {"path", p.get()}, {"type", type.get()}});
}

Ref node_map(std::string_view name, std::string_view path, bool is_dir) {
  Ref n = py::str(name);
  return node_map(n.get(), path, is_dir);
}

namespace {

constexpr const char* kFn = "_node";

Ref checked_int(PyObject* v, const char* param) {
  if (v == nullptr) return py::own(PyLong_FromLong(0));
  return py::int_arg_object(v, kFn, param);
}

}  // namespace

Ref node_impl(const NodeArgs& a) {
  py::kind_arg(a.name, py::Kind::Str, kFn, "name", false);
  py::kind_arg(a.path, py::Kind::Str, kFn, "path", false);
  Ref size = checked_int(a.size, "size");
  if (a.date) py::kind_arg(a.date, py::Kind::Str, kFn, "date", true);
  if (a.content_type) py::kind_arg(a.content_type, py::Kind::Str, kFn, "content_type", false);
  if (a.id) py::kind_arg(a.id, py::Kind::Str, kFn, "id", true);
  if (a.language) py::kind_arg(a.language, py::Kind::Str, kFn, "language", true);
  Ref lines = checked_int(a.line_count, "line_count");
  Ref tokens = checked_int(a.token_estimate, "token_estimate");

  std::string scratch;
  std::string_view path = vpath::trim_slashes(str_view(a.path, scratch));
  PyObject* cls = py::found(PyDict_GetItemWithError(module_dict(), py::interned("CodingFileNode")));
  if (cls == nullptr) py::raise(PyExc_NameError, "name 'CodingFileNode' is not defined");
  if (cls == node_class()) return node_map(a.name, path, a.is_dir);

  // A class put in the module's place: make the record and ask it.
  Ref p = py::str(path);
  Ref type = py::str(a.is_dir ? "directory" : "file");
  bool has_date = a.date && a.date != Py_None && PyUnicode_GET_LENGTH(a.date) > 0;
  Ref file_type = py::str("file");
  Ref kwargs = dict_of({{"name", a.name}, {"path", p.get()}, {"type", type.get()}, {"size", size.get()}});
  if (has_date) py::dict_set(kwargs.get(), "last_modified", a.date);
  py::dict_set(kwargs.get(), "content_type", a.content_type ? a.content_type : file_type.get());
  py::dict_set(kwargs.get(), "id", a.id ? a.id : Py_None);
  py::dict_set(kwargs.get(), "language", a.language ? a.language : Py_None);
  py::dict_set(kwargs.get(), "line_count", lines.get());
  py::dict_set(kwargs.get(), "token_estimate", tokens.get());
  Ref empty = py::own(PyTuple_New(0));
  Ref record = py::own(PyObject_Call(cls, empty.get(), kwargs.get()));
  return py::call_method(record.get(), "to_dict");
}

NodeMaker::NodeMaker(PyObject* self)
    : self_(self), native_(py::native(self, shelf_type(), {"_node"})), direct_(false) {
  if (native_) {
    PyObject* cls = py::found(PyDict_GetItemWithError(module_dict(), py::interned("CodingFileNode")));
    direct_ = cls == node_class();
  }
}

Ref NodeMaker::operator()(const NodeArgs& a) const {
  if (native_) return node_impl(a);
  Ref fn = py::getattr(self_, "_node");
  Ref args = py::own(PyTuple_Pack(3, a.name, a.is_dir ? Py_True : Py_False, a.path));
  Ref kwargs = py::own(PyDict_New());
  auto put = [&](const char* key, PyObject* v) {
    if (v) py::dict_set(kwargs.get(), key, v);
  };
  put("size", a.size);
  put("date", a.date);
  put("content_type", a.content_type);
  put("id", a.id);
  put("language", a.language);
  put("line_count", a.line_count);
  put("token_estimate", a.token_estimate);
  Ref node = py::own(PyObject_Call(fn.get(), args.get(), kwargs.get()));
  py::result_of_kind(node.get(), py::Kind::Dict, "_node");
  return node;
}

// ---- the object store ------------------------------------------------------------

namespace {

// The object store's module beside this package: "<top>.orlith.object_store".
std::string sibling_store_module() {
  Ref name = py::getattr(state().module, "__name__");
  std::string n = py::text(name.get());
  std::size_t last = n.rfind('.');
  std::size_t pkg = last == std::string::npos ? std::string::npos : n.rfind('.', last - 1);
  std::string top = pkg == std::string::npos ? std::string() : n.substr(0, pkg + 1);
  return top + "orlith.object_store";
}

// MemoryDAG from `module`, opened on the store's root folder + ".orlith";
// null when the module, the class or a module it needs cannot be loaded.
Ref open_dag(PyObject* self, const char* module) {
  try {
    Ref cls = py::import_attr(module, "MemoryDAG");
    Ref store = py::getattr(self, "store");
    Ref root = py::getattr(store.get(), "root_path");
    Ref name = py::str(".orlith");
    Ref joined = py::own(PyNumber_TrueDivide(root.get(), name.get()));
    Ref text = py::own(PyObject_Str(joined.get()));
    Ref kwargs = dict_of({{"root_path", text.get()}});
    Ref empty = py::own(PyTuple_New(0));
    return py::own(PyObject_Call(cls.get(), empty.get(), kwargs.get()));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return Ref();
  }
}

}  // namespace

Ref dag_impl(PyObject* self) {
  Ref held = py::getattr(self, "_dag");
  if (held.get() != Py_None) return held;
  auto lk = py::lock_without_gil(shelf_of(self).dag_lock);
  held = py::getattr(self, "_dag");
  if (held.get() != Py_None) return held;
  static const std::string sibling = sibling_store_module();
  Ref dag = open_dag(self, sibling.c_str());
  if (!dag) dag = open_dag(self, "orlith.object_store");
  if (!dag) return Ref::borrow(Py_None);
  py::setattr(self, "_dag", dag.get());
  return dag;
}

Ref read_dag(PyObject* self) {
  if (py::native(self, shelf_type(), {"dag"})) return dag_impl(self);
  return py::getattr(self, "dag");
}

}  // namespace orlith::sourceshelf
