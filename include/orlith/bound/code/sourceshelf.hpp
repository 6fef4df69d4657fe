// The code folder view `Sourceshelf`: shared pieces of the module.
//
// Every operation works on Python objects through the kit (module code
// throws nb::python_error). Methods a host may override (the listing steps,
// `_node`, the `dag` property) are called through Python whenever the object
// overrides one of them; otherwise the C++ of the step runs directly.
#pragma once

#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "orlith/api.hpp"
#include "orlith/core/json.hpp"
#include "orlith/core/keyword_score.hpp"
#include "orlith/engine/code/shelf_listing.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/pyjson.hpp"

namespace ORLITH_API orlith {
namespace sourceshelf {

namespace nb = nanobind;

// The C++ part of a Sourceshelf instance ("store" and "_dag" live in its
// attribute dict, where a host may replace them).
struct Shelf {
  // Held around set_agent and the object-store calls that follow it, so that
  // calls for different agents on one shelf never interleave; also around
  // the first opening of the object store.
  std::recursive_mutex dag_lock;
};

// ---- module state (set once at import) ----------------------------------------

struct State {
  PyTypeObject* shelf_type = nullptr;
  PyObject* module = nullptr;      // CodingFileNode is looked up in its namespace at call time
  PyObject* node_class = nullptr;  // the CodingFileNode class made at import
};
State& state();

PyTypeObject* shelf_type();
void set_shelf_type(PyObject* type);
// The module's namespace: CodingFileNode is looked up here at call time.
void set_module(PyObject* module);
PyObject* module_dict();
// The CodingFileNode class made at import (the node fast road applies while
// the module still names this class).
void set_node_class(PyObject* cls);
PyObject* node_class();

Shelf& shelf_of(PyObject* self);

// ---- small Python helpers -------------------------------------------------------

// The text of a str (WTF-8 view, valid while `o` lives); `scratch` holds it
// when the str carries lone surrogates.
std::string_view str_view(PyObject* o, std::string& scratch);
// o[:n] with Python's subscription (str cut in code points).
nb::object cut(PyObject* o, Py_ssize_t n);
// format(o, "") as an f-string field does.
std::string format_text(PyObject* o);
// json.dumps(o, indent=2, default=str) (indent < 0: one line) through the
// interpreter's json module.
nb::object dumps(PyObject* o, bool indented);
// A dict from pairs, in order (values borrowed).
nb::object dict_of(std::initializer_list<std::pair<const char*, PyObject*>> items);
// o.get(key) on a record: a dict lookup for dicts (null when absent); any
// other object raises AttributeError as `.get` would.
nb::object record_get(PyObject* rec, const char* key);
// AttributeError("'<type>' object has no attribute 'get'").
[[noreturn]] void raise_no_get(const char* type_name);

// What stands in for a field a record lacks (`empty` and `zero` shared).
nb::object stand_in(code::Missing m, const nb::object& empty, const nb::object& zero);

// ---- typed arguments ---------------------------------------------------------------

// A declared result: kind `k` or None, else TypeError.
nb::object result(nb::object r, py::Kind k, const char* func);

// ---- the code-context store's lists ----------------------------------------------

// A list of records as the store hands it over (a list, or any iterable made
// into one).
struct PyRecords {
  nb::object seq;
  PyObject** items = nullptr;
  Py_ssize_t n = 0;
};
// store._load_agent_data(agent_id, kind), called through Python.
PyRecords load_py(PyObject* store, PyObject* agent_id, const char* kind);
// The same from the shelf's current store.
PyRecords load_list(PyObject* self, PyObject* agent_id, const char* kind);

// How record fields are read, one road per representation (the walks in
// orlith/engine/code/shelf_listing.hpp take either): Python objects handed out by the
// store, or the store's own C++ list.
struct PyRoad {
  using Val = PyObject*;  // borrowed; null: the key is absent
  static std::size_t size(const PyRecords& r) { return static_cast<std::size_t>(r.n); }
  static PyObject* at(const PyRecords& r, std::size_t i) { return r.items[i]; }
  static bool is_map(PyObject* rec) { return PyDict_Check(rec); }
  static const char* type_name(PyObject* rec) { return Py_TYPE(rec)->tp_name; }
  [[noreturn]] static void reject(PyObject* rec) { raise_no_get(type_name(rec)); }
  static Val get(PyObject* rec, const char* key) {
    PyObject* v = py::found(py::dict_get(rec, key));
    return v;
  }
  static bool is_str(Val v) { return PyUnicode_Check(v); }
  static bool is_null(Val v) { return v == Py_None; }
  static std::string_view text(Val v, std::string& scratch) { return str_view(v, scratch); }
  static bool truthy(Val v) { return py::truth(v); }
  // Fits an integer parameter (any number, truncated as int() does).
  static bool int_ok(Val v);
  static nb::object py(Val v) { return nb::borrow(v); }
  static nb::object record(PyObject* rec) { return nb::borrow(rec); }
};

struct JsonRoad : code::JsonRecords {
  [[noreturn]] static void reject(const json::Value* rec) { raise_no_get(type_name(rec)); }
  static nb::object py(Val v) { return py::to_python(*v); }
  static nb::object record(const json::Value* rec) { return py(rec); }
};

// A running Python sum (start 0, `total += value`), exact ints kept in C++
// while they fit.
class Sum {
 public:
  void add(PyRoad::Val v);
  void add(JsonRoad::Val v);
  void add_int(std::int64_t v);
  nb::object value() const;

 private:
  void add_object(PyObject* v);
  std::int64_t i_ = 0;
  nb::object obj_;  // set once the sum left int64 or met another kind
};

// ---- operations (one file each: nodes.cpp, listing.cpp, files.cpp, snapshots.cpp)

// The node factory's arguments (borrowed; null: the default).
struct NodeArgs {
  PyObject* name = nullptr;
  bool is_dir = false;
  PyObject* path = nullptr;
  PyObject* size = nullptr;
  PyObject* date = nullptr;
  PyObject* content_type = nullptr;
  PyObject* id = nullptr;
  PyObject* language = nullptr;
  PyObject* line_count = nullptr;
  PyObject* token_estimate = nullptr;
};
// `_node` itself (arguments checked here).
nb::object node_impl(const NodeArgs& a);
// `_node` as the object would run it (an override is called through Python).
class NodeMaker {
 public:
  explicit NodeMaker(PyObject* self);
  nb::object operator()(const NodeArgs& a) const;
  // The node map of a plain node, when `_node` and CodingFileNode are the
  // module's own (no record needs making).
  bool direct() const noexcept { return direct_; }

 private:
  PyObject* self_;
  bool native_;
  bool direct_;
};
// A three-key node map built directly.
nb::object node_map(PyObject* name, std::string_view path, bool is_dir);
nb::object node_map(std::string_view name, std::string_view path, bool is_dir);

// The object store through the `dag` property (an override is read through
// Python); None when it cannot be loaded.
nb::object read_dag(PyObject* self);
nb::object dag_impl(PyObject* self);
// dag.set_agent(agent_id), then f(), with the shelf's object-store lock
// held throughout.
template <class F>
auto for_agent(PyObject* self, PyObject* dag, PyObject* agent_id, F&& f) {
  auto lk = py::lock_without_gil(shelf_of(self).dag_lock);
  py::call_method(dag, "set_agent", agent_id);
  return f();
}

nb::object list_dir(PyObject* self, PyObject* agent_id, std::string_view path);
nb::object list_files(PyObject* self, PyObject* agent_id, const std::vector<std::string>& parts);
nb::object list_sessions(PyObject* self, PyObject* agent_id, const std::vector<std::string>& parts);
nb::object list_snapshots(PyObject* self, PyObject* agent_id, const std::vector<std::string>& parts);
nb::object list_stats(PyObject* self, PyObject* agent_id, const std::vector<std::string>& parts);
nb::object contexts_to_nodes(PyObject* self, PyObject* contexts, std::string_view base_path);

nb::object read_file(PyObject* self, PyObject* agent_id, std::string_view path);
nb::object write_file(PyObject* self, PyObject* agent_id, std::string_view path, PyObject* content,
                      PyObject* metadata);
bool delete_file(PyObject* self, PyObject* agent_id, std::string_view path);

nb::object commit_snapshot(PyObject* self, PyObject* agent_id, PyObject* message);
nb::object get_history(PyObject* self, PyObject* agent_id, PyObject* limit);
nb::object get_snapshot(PyObject* self, PyObject* agent_id, PyObject* commit_sha);
nb::object get_diff(PyObject* self, PyObject* agent_id, PyObject* sha_a, PyObject* sha_b);
nb::object get_stats(PyObject* self, PyObject* agent_id);

}  // namespace sourceshelf
}  // namespace orlith
