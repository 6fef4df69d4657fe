// Typed-argument and result checks, and text conversion between Python str
// and WTF-8, in the C API form: every check that fails sets a Python
// exception and returns false (or null). These live in `orlith::py::capi`
// and are for the kit itself; bound and module code calls the throwing forms
// in kit.hpp (str_arg, int_arg, truth, text, str, result_of_kind, ...).
//
// Kinds: a parameter declared as text, list, set or map accepts an instance of
// str, list, set or dict. Subclasses pass (an OrderedDict is a map, a str enum
// member is text); other kinds never do (bytes, tuple, frozenset, Mapping
// types that are not dicts). None passes only where the caller says so.
//
// Messages: TypeError("<func>() argument '<param>' must be str, not int"),
// with " or None" added where None is accepted.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace py {

enum class Kind { Str, List, Dict, Set, Int, Float, Bool };

// "str", "list", "dict", "set", "int", "float", "bool".
const char* kind_name(Kind k) noexcept;
// type(o).__name__ as UTF-8.
std::string type_name(PyObject* o);
// isinstance(o, kind). Bool: exactly True/False; Int: int (bool included);
// Float: float.
bool is_kind(PyObject* o, Kind k) noexcept;

// The C API form: false / null with a Python error set.
namespace capi {

// Argument of kind `k` (or None when allow_none). TypeError otherwise.
bool check_arg(PyObject* o, Kind k, const char* func, const char* param, bool allow_none = false);

// A folder or file argument: a str, or an os.PathLike whose os.fspath is a
// str, as that str (new reference). Anything else, bytes and paths of bytes
// included, is refused with a TypeError that names what is taken ("...
// must be str or os.PathLike, not bytes").
PyObject* path_text(PyObject* o, const char* func, const char* param);

// Text argument into WTF-8 (lone surrogates kept). With allow_none, None sets
// *is_none (when given) and leaves out empty.
bool arg_str(PyObject* o, const char* func, const char* param, std::string& out, bool allow_none = false,
             bool* is_none = nullptr);

// A list whose items are all str (what the keyword searches read as words):
// TypeError("<func>() argument '<param>' must be a list of str, not ...")
// naming the list's kind or the first item of another kind.
bool check_text_list(PyObject* o, const char* func, const char* param);

// Integer argument: any number, truncated toward zero like int(x) (bool gives
// 0/1, 2.9 gives 2, -2.9 gives -2); NaN raises ValueError and inf
// OverflowError as int() does; a value outside int64 saturates (a slice bound
// beyond any length). str, bytes and other non-numbers raise TypeError.
bool arg_int(PyObject* o, const char* func, const char* param, std::int64_t& out);
// The same, keeping the exact Python int (new reference, or null on error).
PyObject* arg_int_object(PyObject* o, const char* func, const char* param);
// Exact int a + b, saturated to int64 (for offset + limit with huge values).
bool int_sum(PyObject* a, PyObject* b, std::int64_t& out);
// Float argument: any real number (float, int, bool, or an object with
// __float__ / __index__) as a double; ints too large raise OverflowError.
bool arg_float(PyObject* o, const char* func, const char* param, double& out);

// True/false argument whose default is true or false: any object by its truth
// value (errors of __bool__ / __len__ propagate).
bool arg_truth(PyObject* o, bool& out);

// True/false argument whose default is None: only True, False or None.
// out: 1 true, 0 false, -1 None.
bool arg_opt_bool(PyObject* o, const char* func, const char* param, int& out);

// Result of `func` declared as kind `k` (None passes). On a mismatch raises
// TypeError("<func>() must return dict or None, not int") and returns false.
bool check_result(PyObject* result, Kind k, const char* func);
// Integer result: any number, truncated like int(); returns a new int or null.
PyObject* int_result(PyObject* result, const char* func);

// str -> WTF-8 (surrogatepass). TypeError when `o` is not a str.
bool to_wtf8(PyObject* o, std::string& out);
// WTF-8 -> str (new reference; surrogatepass).
PyObject* from_wtf8(std::string_view s);

}  // namespace capi

// int object -> int64, saturating.
std::int64_t saturate_int(PyObject* pyint) noexcept;

}  // namespace py
}  // namespace orlith
