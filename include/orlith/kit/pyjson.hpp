// JSON of Python objects, byte-compatible with the json module.
//   dumps(obj, Style::Indent2, true)  == json.dumps(obj, indent=2, ensure_ascii=True, default=str)
//   dumps(obj, Style::Compact, false) == json.dumps(obj)
//   loads_bytes(b)                    == json.loads(b.decode("utf-8"))
// Errors are raised as the json module raises them (TypeError, ValueError,
// RecursionError, json.JSONDecodeError, UnicodeDecodeError). Every function
// here needs the GIL.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "orlith/api.hpp"
#include "orlith/core/json.hpp"

namespace ORLITH_API orlith {
namespace py {

// sys.get_int_max_str_digits(), 0 when unlimited or unknown.
std::size_t int_max_str_digits();
// How many more levels of nesting json.loads could enter from here before
// the interpreter's recursion limit.
std::size_t remaining_recursion();

// The C API form (false / null with a Python error set); the throwing
// forms are in kit.hpp.
namespace capi {

// Appends the JSON text of `obj` to `out`. `default_str`: objects json cannot
// hold are written as str(obj); otherwise they raise TypeError("Object of
// type X is not JSON serializable"). Returns false with a Python error set.
bool dumps(PyObject* obj, json::Style style, bool default_str, std::string& out);
// The same, as a new str object (nullptr with a Python error set).
PyObject* dumps_str(PyObject* obj, json::Style style, bool default_str);

// Python value -> DOM, with the same conversions and errors as dumps (keys
// converted to text, tuples to arrays, str() of other objects when
// `default_str`). Returns false with a Python error set.
bool to_value(PyObject* obj, bool default_str, json::Value& out);

// DOM -> Python value (new reference; nullptr with a Python error set).
// Objects become dicts, arrays lists, BigInt exact ints.
PyObject* to_python(const json::Value& v);

// json.loads of the UTF-8 text in `bytes`: new reference, or nullptr with
// the exact error json.loads / bytes.decode would raise.
PyObject* loads_bytes(std::string_view bytes);

// The same reading, into the DOM (the GIL is released while parsing large
// inputs). Returns false with a Python error set.
bool parse_bytes(std::string_view bytes, json::Value& out);

// Raises the Python exception that matches a parse error of `bytes`
// (JSONDecodeError, UnicodeDecodeError or RecursionError). Always returns
// nullptr.
PyObject* raise_parse_error(const json::ParseError& err, std::string_view bytes);

}  // namespace capi

}  // namespace py
}  // namespace orlith
