// `__signature__` of nanobind's function, method, bound method and class
// types, built from `__nb_signature__` (see signatures.hpp).
#include "orlith/kit/signatures.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/kit/internals.hpp"
#include "orlith/kit/ref.hpp"

namespace orlith::py {
namespace {

// The parts of "def name(p1, p2, ...) -> R" at bracket depth 0 (quotes
// respected): the parameter texts and the return annotation text.
struct SignatureText {
  std::vector<std::string_view> params;
  std::string_view result;
};

bool split_signature(std::string_view text, SignatureText& out) {
  size_t def = text.find("def ");
  if (def == std::string_view::npos) return false;
  size_t open = text.find('(', def);
  if (open == std::string_view::npos) return false;
  int depth = 0;
  char quote = 0;
  size_t start = open + 1;
  for (size_t i = open + 1; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
      continue;
    }
    if (c == '\'' || c == '"')
      quote = c;
    else if (c == '(' || c == '[' || c == '{')
      ++depth;
    else if ((c == ']' || c == '}') && depth > 0)
      --depth;
    else if (c == ')') {
      if (depth > 0) {
        --depth;
        continue;
      }
      std::string_view last = text.substr(start, i - start);
      if (last.find_first_not_of(' ') != std::string_view::npos) out.params.push_back(last);
      size_t arrow = text.find("->", i);
      if (arrow != std::string_view::npos) {
        std::string_view r = text.substr(arrow + 2);
        size_t b = r.find_first_not_of(' ');
        size_t e = r.find_first_of(":\n", b);
        out.result = b == std::string_view::npos ? std::string_view()
                                                 : r.substr(b, e == std::string_view::npos ? e : e - b);
        while (!out.result.empty() && out.result.back() == ' ') out.result.remove_suffix(1);
      }
      return true;
    } else if (c == ',' && depth == 0) {
      out.params.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \n");
  return s.substr(b, e - b + 1);
}

// The first position of `c` at bracket depth 0 (quotes respected).
size_t find_top(std::string_view s, std::string_view token) {
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
      continue;
    }
    if (c == '\'' || c == '"')
      quote = c;
    else if (c == '(' || c == '[' || c == '{')
      ++depth;
    else if (c == ')' || c == ']' || c == '}')
      --depth;
    else if (depth == 0 && s.compare(i, token.size(), token) == 0)
      return i;
  }
  return std::string_view::npos;
}

PyObject* text_object(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// An annotation: the builtin type for a plain builtin name, else the text.
PyObject* annotation(std::string_view s) {
  static constexpr const char* kBuiltins[] = {"str",  "int",  "float", "bool", "bytes",
                                              "dict", "list", "tuple", "set",  "object"};
  for (const char* name : kBuiltins)
    if (s == name) {
      PyObject* builtins = PyEval_GetBuiltins();  // borrowed
      PyObject* t = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
      if (t) return Py_NewRef(t);
    }
  if (s == "None") return Py_NewRef(Py_None);
  return text_object(s);
}

// A default: "\N" is the N-th value of the overload's defaults; any other
// text is read as a Python literal, or kept as text.
PyObject* default_value(std::string_view s, PyObject* defaults, PyObject* ast) {
  if (s.size() >= 2 && s[0] == '\\' && s.find_first_not_of("0123456789", 1) == std::string_view::npos) {
    long n = std::stol(std::string(s.substr(1)));
    if (!PyTuple_Check(defaults) || n >= PyTuple_GET_SIZE(defaults)) {
      PyErr_SetString(PyExc_ValueError, "default value out of range");
      return nullptr;
    }
    return Py_NewRef(PyTuple_GET_ITEM(defaults, n));
  }
  nb::object text = nb::steal(text_object(s));
  if (!text) return nullptr;
  PyObject* v = PyObject_CallMethod(ast, "literal_eval", "O", text.ptr());
  if (v) return v;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  PyErr_Clear();
  return text.release().ptr();
}

// inspect.Signature of the first overload of a nanobind function; without
// its first parameter when drop_first (a bound method, a class's __init__).
PyObject* build_signature(PyObject* func, bool drop_first) {
  nb::object overloads = nb::steal(PyObject_GetAttrString(func, "__nb_signature__"));
  if (!overloads) return nullptr;
  if (!PyTuple_Check(overloads.ptr()) || PyTuple_GET_SIZE(overloads.ptr()) == 0 ||
      !PyTuple_Check(PyTuple_GET_ITEM(overloads.ptr(), 0)) ||
      PyTuple_GET_SIZE(PyTuple_GET_ITEM(overloads.ptr(), 0)) < 3)
    return Py_NewRef(Py_None);
  PyObject* first = PyTuple_GET_ITEM(overloads.ptr(), 0);
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(first, 0), &len);
  if (!utf8) return nullptr;
  PyObject* defaults = PyTuple_GET_ITEM(first, 2);
  SignatureText sig;
  if (!split_signature(std::string_view(utf8, static_cast<size_t>(len)), sig)) return Py_NewRef(Py_None);

  nb::object inspect = nb::steal(PyImport_ImportModule("inspect"));
  nb::object ast = inspect ? nb::steal(PyImport_ImportModule("ast")) : nb::object();
  if (!ast) return nullptr;
  nb::object parameter = nb::steal(PyObject_GetAttrString(inspect.ptr(), "Parameter"));
  nb::object signature =
      parameter ? nb::steal(PyObject_GetAttrString(inspect.ptr(), "Signature")) : nb::object();
  nb::object params = signature ? nb::steal(PyList_New(0)) : nb::object();
  if (!params) return nullptr;
  auto kind = [&](const char* name) { return nb::steal(PyObject_GetAttrString(parameter.ptr(), name)); };
  nb::object positional = kind("POSITIONAL_OR_KEYWORD");
  nb::object keyword_only = kind("KEYWORD_ONLY");
  nb::object var_positional = kind("VAR_POSITIONAL");
  nb::object var_keyword = kind("VAR_KEYWORD");
  nb::object positional_only = kind("POSITIONAL_ONLY");
  if (!positional || !keyword_only || !var_positional || !var_keyword || !positional_only) return nullptr;

  PyObject* current = positional.ptr();
  bool skipped = !drop_first;
  for (std::string_view raw : sig.params) {
    std::string_view p = trim(raw);
    if (p == "*") {
      current = keyword_only.ptr();
      continue;
    }
    if (p == "/") {
      // Everything so far is positional-only.
      nb::object kw = nb::steal(Py_BuildValue("{s:O}", "kind", positional_only.ptr()));
      nb::object noargs = kw ? nb::steal(PyTuple_New(0)) : nb::object();
      if (!noargs) return nullptr;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(params.ptr()); ++i) {
        nb::object replace = nb::steal(PyObject_GetAttrString(PyList_GET_ITEM(params.ptr(), i), "replace"));
        PyObject* r = replace ? PyObject_Call(replace.ptr(), noargs.ptr(), kw.ptr()) : nullptr;
        if (!r) return nullptr;
        PyList_SetItem(params.ptr(), i, r);
      }
      continue;
    }
    PyObject* this_kind = current;
    if (p.substr(0, 2) == "**") {
      this_kind = var_keyword.ptr();
      p.remove_prefix(2);
    } else if (p.substr(0, 1) == "*") {
      this_kind = var_positional.ptr();
      current = keyword_only.ptr();
      p.remove_prefix(1);
    }
    std::string_view dflt;
    size_t eq = find_top(p, "=");
    if (eq != std::string_view::npos) {
      dflt = trim(p.substr(eq + 1));
      p = trim(p.substr(0, eq));
    }
    std::string_view ann;
    size_t colon = find_top(p, ":");
    if (colon != std::string_view::npos) {
      ann = trim(p.substr(colon + 1));
      p = trim(p.substr(0, colon));
    }
    if (!skipped) {
      skipped = true;
      continue;
    }
    nb::object name = nb::steal(text_object(p));
    nb::object kw = name ? nb::steal(PyDict_New()) : nb::object();
    if (!kw) return nullptr;
    if (!ann.empty()) {
      nb::object a = nb::steal(annotation(ann));
      if (!a || PyDict_SetItemString(kw.ptr(), "annotation", a.ptr()) < 0) return nullptr;
    }
    if (!dflt.empty()) {
      nb::object d = nb::steal(default_value(dflt, defaults, ast.ptr()));
      if (!d || PyDict_SetItemString(kw.ptr(), "default", d.ptr()) < 0) return nullptr;
    }
    nb::object args = nb::steal(PyTuple_Pack(2, name.ptr(), this_kind));
    nb::object param = args ? nb::steal(PyObject_Call(parameter.ptr(), args.ptr(), kw.ptr())) : nb::object();
    if (!param || PyList_Append(params.ptr(), param.ptr()) < 0) return nullptr;
  }
  nb::object kw = nb::steal(PyDict_New());
  if (!kw) return nullptr;
  if (!sig.result.empty()) {
    nb::object r = nb::steal(annotation(sig.result));
    if (!r || PyDict_SetItemString(kw.ptr(), "return_annotation", r.ptr()) < 0) return nullptr;
  }
  nb::object args = nb::steal(PyTuple_Pack(1, params.ptr()));
  if (!args) return nullptr;
  return PyObject_Call(signature.ptr(), args.ptr(), kw.ptr());
}

// A getter never fails the attribute lookup on a text it cannot read: the
// inspect module then goes on as without the attribute.
PyObject* or_none(PyObject* r) {
  if (r || !PyErr_ExceptionMatches(PyExc_Exception)) return r;
  PyErr_Clear();
  return Py_NewRef(Py_None);
}

PyObject* function_signature(PyObject* self, void*) { return or_none(build_signature(self, false)); }

PyObject* bound_signature(PyObject* self, void*) {
  nb::object func = nb::steal(PyObject_GetAttrString(self, "__func__"));
  if (!func) return or_none(nullptr);
  return or_none(build_signature(func.ptr(), true));
}

PyObject* class_signature(PyObject* cls, void*) {
  nb::object init = nb::steal(PyObject_GetAttrString(cls, "__init__"));
  if (!init) return or_none(nullptr);
  if (!PyObject_HasAttrString(init.ptr(), "__nb_signature__")) return Py_NewRef(Py_None);
  return or_none(build_signature(init.ptr(), true));
}

PyGetSetDef kFunctionSignature = {"__signature__", function_signature, nullptr, nullptr, nullptr};
PyGetSetDef kBoundSignature = {"__signature__", bound_signature, nullptr, nullptr, nullptr};
PyGetSetDef kClassSignature = {"__signature__", class_signature, nullptr, nullptr, nullptr};

bool named(PyTypeObject* t, const char* name) { return std::strcmp(type_name(t), name) == 0; }

// nanobind's `__doc__` of a function is its signature lines, a blank line and
// the docstring; help() prints the signature from `__signature__` and then
// the docstring, so the lines before the first blank line are left out.
// Without a docstring (no blank line) the text stays as it is.
PyObject* docstring_only(PyObject* doc) {
  if (!doc || !PyUnicode_Check(doc)) return doc;
  nb::object owned = nb::steal(doc);
  nb::object blank = nb::steal(PyUnicode_FromString("\n\n"));
  if (!blank) return nullptr;
  Py_ssize_t n = PyUnicode_GET_LENGTH(doc);
  Py_ssize_t at = PyUnicode_Find(doc, blank.ptr(), 0, n, 1);
  if (at == -2) return nullptr;
  if (at < 0) return owned.release().ptr();
  return PyUnicode_Substring(doc, at + 2, n);
}

// One replaced `__doc__` per method type (method, bound method). The types
// answer it in two places: their attribute lookup (an object's `.__doc__`)
// and a descriptor in their dict (what object.__getattribute__ and so pydoc
// find); both now give the docstring alone, taken from the type's own lookup.
template <int Kind>
struct DocLookup {
  static inline getattrofunc original = nullptr;
  static PyObject* get(PyObject* self, PyObject* name) {
    PyObject* r = original(self, name);
    if (r && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__doc__") == 0)
      return docstring_only(r);
    return r;
  }
  static PyObject* doc_get(PyObject* self, void*) {
    nb::object name = nb::steal(PyUnicode_InternFromString("__doc__"));
    if (!name) return nullptr;
    return docstring_only(original(self, name.ptr()));
  }
  static inline PyGetSetDef def = {"__doc__", &doc_get, nullptr, nullptr, nullptr};
  static bool install(PyTypeObject* type) {
    if (original) return true;
    original = replace_getattro(type, &get);
    nb::object descr = nb::steal(PyDescr_NewGetSet(type, &def));
    return descr && add_type_attribute(type, "__doc__", descr.ptr());
  }
};

bool install(PyTypeObject* type, PyGetSetDef* def) {
  PyObject* present = PyDict_GetItemString(type_dict(type), "__signature__");  // borrowed
  if (present) return true;
  nb::object descr = nb::steal(PyDescr_NewGetSet(type, def));
  return descr && add_type_attribute(type, "__signature__", descr.ptr());
}

}  // namespace

namespace capi {

bool enable_signatures(PyObject* module) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  if (!dict) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    PyTypeObject* t = Py_TYPE(value);
    if (named(t, "nanobind.nb_func")) {
      // A function keeps its signature line in `__doc__`: pydoc shows a
      // module's functions as data, by their docstring alone.
      if (!install(t, &kFunctionSignature)) return false;
    } else if (PyType_Check(value) && (std::strncmp(type_name(t), "nb_type", 7) == 0 ||
                                       std::strncmp(type_name(t), "nanobind.nb_type", 16) == 0)) {
      if (!install(t, &kClassSignature)) return false;
      PyObject* members = type_dict(reinterpret_cast<PyTypeObject*>(value));
      Py_ssize_t mpos = 0;
      PyObject *mkey, *member;
      while (PyDict_Next(members, &mpos, &mkey, &member)) {
        PyTypeObject* mt = Py_TYPE(member);
        if (!named(mt, "nanobind.nb_method")) continue;
        if (!install(mt, &kFunctionSignature)) return false;
        if (!DocLookup<0>::install(mt)) return false;
        // The bound form: the method bound to any object.
        nb::object bound = nb::steal(PyObject_CallMethod(member, "__get__", "O", value));
        if (!bound) return false;
        if (named(Py_TYPE(bound.ptr()), "nanobind.nb_bound_method")) {
          if (!install(Py_TYPE(bound.ptr()), &kBoundSignature)) return false;
          if (!DocLookup<1>::install(Py_TYPE(bound.ptr()))) return false;
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace capi

}  // namespace orlith::py
