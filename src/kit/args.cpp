// Typed-argument and result checks (see args.hpp).
#include "orlith/kit/args.hpp"

#include <cmath>
#include <limits>

#include "orlith/kit/ref.hpp"

namespace orlith::py {
namespace {

// Saturation bounds shared by float_to_int64 and saturate_int.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Gives e.g. "f() argument 'x' must be str or None, not int".
void wrong_kind(PyObject* o, const char* expected, const char* func, const char* param, bool allow_none) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s%s, not %s", func, param, expected,
               allow_none ? " or None" : "", Py_TYPE(o)->tp_name);
}

// Text kinds are refused as numbers before any slot is looked at.
bool is_text_like(PyObject* o) { return PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o); }

// A type counts as a number when it fills any of the index, int or float number slots.
bool has_real_number_slots(PyObject* o) {
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  return nb != nullptr && (nb->nb_index != nullptr || nb->nb_int != nullptr || nb->nb_float != nullptr);
}

// int(x) of a float, saturated; false with ValueError/OverflowError for NaN/inf.
bool float_to_int64(double d, std::int64_t& out) {
  if (std::isnan(d)) {
    PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
    return false;
  }
  if (std::isinf(d)) {
    PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
    return false;
  }
  // Truncates toward zero, as int() does: -2.7 becomes -2. The bound 2^63 is exact in a double, so
  // 2^63 and above saturate to kMax, values below -2^63 to kMin, and -2^63 itself converts
  // exactly.
  d = std::trunc(d);
  if (d >= 9223372036854775808.0)
    out = kMax;
  else if (d < -9223372036854775808.0)
    out = kMin;
  else
    out = static_cast<std::int64_t>(d);
  return true;
}

}  // namespace

const char* kind_name(Kind k) noexcept {
  switch (k) {
    case Kind::Str:
      return "str";
    case Kind::List:
      return "list";
    case Kind::Dict:
      return "dict";
    case Kind::Set:
      return "set";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::Bool:
      return "bool";
  }
  // Reached only for a value outside the listed enumerators.
  return "object";
}

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// Kind::Int also accepts bool, since bool is a subclass of int.
bool is_kind(PyObject* o, Kind k) noexcept {
  switch (k) {
    case Kind::Str:
      return PyUnicode_Check(o);
    case Kind::List:
      return PyList_Check(o);
    case Kind::Dict:
      return PyDict_Check(o);
    case Kind::Set:
      return PySet_Check(o);
    case Kind::Int:
      return PyLong_Check(o);
    case Kind::Float:
      return PyFloat_Check(o);
    case Kind::Bool:
      return PyBool_Check(o);
  }
  return false;
}

namespace capi {

// None passes only when allow_none is set.
bool check_arg(PyObject* o, Kind k, const char* func, const char* param, bool allow_none) {
  if (is_kind(o, k) || (allow_none && o == Py_None)) return true;
  wrong_kind(o, kind_name(k), func, param, allow_none);
  return false;
}

// Returns a new str reference. Other objects go through __fspath__, and an error raised there is
// kept; bytes are refused, and so is a PathLike whose __fspath__ gives bytes.
PyObject* path_text(PyObject* o, const char* func, const char* param) {
  if (PyUnicode_Check(o)) return Py_NewRef(o);
  if (!PyBytes_Check(o) && PyObject_HasAttrString(o, "__fspath__")) {
    PyObject* fs = PyOS_FSPath(o);
    if (!fs || PyUnicode_Check(fs)) return fs;
    Py_DECREF(fs);  // a path of bytes: refused as bytes are
  }
  wrong_kind(o, "str or os.PathLike", func, param, false);
  return nullptr;
}

// is_none, when given, tells whether None was taken, in which case out is emptied. A str is stored
// as WTF-8 so lone surrogates survive.
bool arg_str(PyObject* o, const char* func, const char* param, std::string& out, bool allow_none,
             bool* is_none) {
  if (is_none) *is_none = false;
  if (allow_none && o == Py_None) {
    if (is_none) *is_none = true;
    out.clear();
    return true;
  }
  if (!PyUnicode_Check(o)) {
    wrong_kind(o, "str", func, param, allow_none);
    return false;
  }
  return to_wtf8(o, out);
}

}  // namespace capi

// Out-of-range ints saturate (2**70 gives kMax). Any other conversion error is cleared and gives
// 0.
std::int64_t saturate_int(PyObject* pyint) noexcept {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(pyint, &overflow);
  if (overflow > 0) return kMax;
  if (overflow < 0) return kMin;
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  return v;
}

namespace capi {

// Only checks: items are not converted. The first non-str item is named in the error.
bool check_text_list(PyObject* o, const char* func, const char* param) {
  if (!PyList_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a list of str, not %s", func, param,
                 Py_TYPE(o)->tp_name);
    return false;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
    PyObject* item = PyList_GET_ITEM(o, i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a list of str, not a list holding %s", func,
                   param, Py_TYPE(item)->tp_name);
      return false;
    }
  }
  return true;
}

// An int saturates and a float truncates (3.9 gives 3, NaN and inf raise). Anything else goes
// through int() via arg_int_object, and the result is saturated.
bool arg_int(PyObject* o, const char* func, const char* param, std::int64_t& out) {
  if (PyLong_Check(o)) {
    out = saturate_int(o);
    return true;
  }
  if (PyFloat_Check(o)) return float_to_int64(PyFloat_AS_DOUBLE(o), out);
  nb::object r = nb::steal(arg_int_object(o, func, param));
  if (!r) return false;
  out = saturate_int(r.ptr());
  return true;
}

PyObject* arg_int_object(PyObject* o, const char* func, const char* param) {
  if (PyLong_Check(o)) {
    // An exact int comes back as a new reference to itself.
    if (PyLong_CheckExact(o)) return Py_NewRef(o);
    return PyNumber_Long(o);  // bool and int subclasses become plain ints
  }
  if (PyFloat_Check(o)) return PyNumber_Long(o);  // NaN/inf raise as int() does
  // Text, or an object with no number slot, is a TypeError; otherwise int(o) runs, and its own
  // errors propagate.
  if (is_text_like(o) || !has_real_number_slots(o)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a number, not %s", func, param,
                 Py_TYPE(o)->tp_name);
    return nullptr;
  }
  return PyNumber_Long(o);
}

// Adds with Python rules, then turns a non-int sum into an int: 1.5 + 1.5 gives 3.0, which becomes
// 3. The result is then saturated.
bool int_sum(PyObject* a, PyObject* b, std::int64_t& out) {
  nb::object s = nb::steal(PyNumber_Add(a, b));
  if (!s) return false;
  if (!PyLong_Check(s.ptr())) {
    nb::object i = nb::steal(PyNumber_Long(s.ptr()));
    if (!i) return false;
    s = i;
  }
  out = saturate_int(s.ptr());
  return true;
}

// The -1.0 test with PyErr_Occurred tells a real -1.0 from a failure, such as an int too large for
// a double.
bool arg_float(PyObject* o, const char* func, const char* param, double& out) {
  if (PyFloat_Check(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (PyLong_Check(o)) {
    out = PyLong_AsDouble(o);
    return !(out == -1.0 && PyErr_Occurred());
  }
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  // A float slot or an index slot is needed; an int slot alone is not enough here, unlike arg_int.
  if (is_text_like(o) || nb == nullptr || (nb->nb_float == nullptr && nb->nb_index == nullptr)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a number, not %s", func, param,
                 Py_TYPE(o)->tp_name);
    return false;
  }
  out = PyFloat_AsDouble(o);
  return !(out == -1.0 && PyErr_Occurred());
}

// Takes any object's truth; it fails only when its __bool__ or __len__ raises.
bool arg_truth(PyObject* o, bool& out) {
  int t = PyObject_IsTrue(o);
  if (t < 0) return false;
  out = t != 0;
  return true;
}

// Tri-state: True gives 1, False 0 and None -1. Only the singletons pass, so an int such as 1 is
// refused.
bool arg_opt_bool(PyObject* o, const char* func, const char* param, int& out) {
  if (o == Py_True) {
    out = 1;
  } else if (o == Py_False) {
    out = 0;
  } else if (o == Py_None) {
    out = -1;
  } else {
    wrong_kind(o, "bool", func, param, true);
    return false;
  }
  return true;
}

// Checks a callback's return value; None is always allowed.
bool check_result(PyObject* result, Kind k, const char* func) {
  if (result == Py_None || is_kind(result, k)) return true;
  PyErr_Format(PyExc_TypeError, "%s() must return %s or None, not %s", func, kind_name(k),
               Py_TYPE(result)->tp_name);
  return false;
}

PyObject* int_result(PyObject* result, const char* func) {
  if (result == Py_None) return Py_NewRef(result);
  if (PyLong_CheckExact(result)) return Py_NewRef(result);
  if (PyLong_Check(result) || PyFloat_Check(result) ||
      (!is_text_like(result) && has_real_number_slots(result)))
    return PyNumber_Long(result);
  PyErr_Format(PyExc_TypeError, "%s() must return int or None, not %s", func, Py_TYPE(result)->tp_name);
  return nullptr;
}

// The fast path uses the str's UTF-8 form. Errors other than UnicodeEncodeError propagate
// unchanged.
bool to_wtf8(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "expected str, not %s", Py_TYPE(o)->tp_name);
    return false;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (p) {
    out.assign(p, static_cast<std::size_t>(n));
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  PyErr_Clear();
  // Lone surrogates: keep them in their 3-byte form.
  nb::object b = nb::steal(PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass"));
  if (!b) return false;
  out.assign(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
  return true;
}

// Reverses to_wtf8; bytes that are not WTF-8 raise UnicodeDecodeError.
PyObject* from_wtf8(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
}

}  // namespace capi

}  // namespace orlith::py
