// JSON of Python objects (in progress).
#include "orlith/glue/pyjson.hpp"

namespace orlith::py {

// Each entry point below sets NotImplementedError and returns its failure value, false or nullptr,
// so callers take their usual error path.
static void not_ready() { PyErr_SetString(PyExc_NotImplementedError, "json glue not ready"); }
// Output arguments are left untouched.
bool dumps(PyObject*, json::Style, bool, std::string&) { not_ready(); return false; }
PyObject* dumps_str(PyObject*, json::Style, bool) { not_ready(); return nullptr; }
bool to_value(PyObject*, bool, json::Value&) { not_ready(); return false; }
PyObject* to_python(const json::Value&) { not_ready(); return nullptr; }
PyObject* loads_bytes(std::string_view) { not_ready(); return nullptr; }
bool parse_bytes(std::string_view, json::Value&) { not_ready(); return false; }
PyObject* raise_parse_error(const json::ParseError&, std::string_view) { not_ready(); return nullptr; }

}  // namespace orlith::py
