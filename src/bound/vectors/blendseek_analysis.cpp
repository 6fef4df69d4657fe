// Query analysis and search depth of the retriever.
#include <string>

#include "orlith/bound/vectors/blendseek.hpp"
#include "orlith/core/clock.hpp"
#include "orlith/core/text.hpp"
#include "orlith/engine/vectors/query_analysis.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/errors.hpp"

namespace orlith::blendseek {

namespace text = orlith::text;

namespace {

// PyList_Append does not steal item; check_int turns its -1 failure into a raised error.
void append(PyObject* list, PyObject* item) { py::check_int(PyList_Append(list, item)); }

// find_time_phrase gives an index into time_phrases or a negative number. The window runs from
// span_days before now up to now, both in ISO format; with span_days 7 it starts seven days back.
nb::object time_filter_for(std::string_view query_wtf8) {
  const int found = vectors::find_time_phrase(query_wtf8);
  if (found < 0) return nb::borrow(Py_None);
  const vectors::TimePhrase& phrase = vectors::time_phrases()[static_cast<std::size_t>(found)];
  const auto now = orlith::clock::LocalDateTime::now();
  std::string start, end;
  py::guard([&] {
    start = now.minus_days(phrase.span_days).isoformat();
    end = now.isoformat();
  });
  nb::object d = py::own(PyDict_New());
  nb::object type = py::str(phrase.type), s = py::str(start), e = py::str(end);
  py::check_int(PyDict_SetItemString(d.ptr(), "type", type.ptr()));
  // start and end use the shared key objects in state().n, while "type" is given as a C string.
  py::check_int(PyDict_SetItem(d.ptr(), state().n.start, s.ptr()));
  py::check_int(PyDict_SetItem(d.ptr(), state().n.end, e.ptr()));
  return d;
}

// Builds the six-key analysis dict. PyDict_SetItem takes its own references, so the caller keeps
// its objects, and entities is always a new empty list.
nb::object build_analysis(PyObject* keywords, PyObject* persons, PyObject* time_filter, PyObject* complexity,
                          PyObject* query) {
  const Names& n = state().n;
  nb::object d = py::own(PyDict_New());
  nb::object entities = py::own(PyList_New(0));
  py::check_int(PyDict_SetItem(d.ptr(), n.keywords, keywords));
  py::check_int(PyDict_SetItem(d.ptr(), n.persons, persons));
  py::check_int(PyDict_SetItem(d.ptr(), n.time_filter, time_filter));
  py::check_int(PyDict_SetItemString(d.ptr(), "entities", entities.ptr()));
  py::check_int(PyDict_SetItem(d.ptr(), n.complexity, complexity));
  py::check_int(PyDict_SetItemString(d.ptr(), "original_query", query));
  return d;
}

// Calls self.<hook>(args...) through the instance.
template <class... A>
nb::object call_hook(PyObject* self, Hook hook, A... args) {
  // The method is read from the instance, so an override on the instance or a subclass is the one
  // called; the null ends the argument list.
  nb::object m = method(self, hook);
  return py::own(PyObject_CallFunctionObjArgs(m.ptr(), args..., nullptr));
}

}  // namespace

// Builds a new set on every call, so a caller may change it without touching the shared word list.
nb::object get_stopwords() {
  nb::object set = py::own(PySet_New(nullptr));
  for (std::string_view w : vectors::stopwords()) {
    nb::object s = py::own(PyUnicode_FromStringAndSize(w.data(), static_cast<Py_ssize_t>(w.size())));
    py::check_int(PySet_Add(set.ptr(), s.ptr()));
  }
  return set;
}

nb::object extract_time_filter(PyObject* query) {
  std::string s = py::str_arg(query, "_extract_time_filter", "query");
  // Returns None when no time phrase is found.
  return time_filter_for(s);
}

nb::object estimate_complexity(PyObject* query, PyObject* keywords, PyObject* persons,
                               PyObject* time_filter) {
  const char* f = "_estimate_complexity";
  const std::string s = py::str_arg(query, f, "query");
  py::kind_arg(keywords, py::Kind::List, f, "keywords");
  py::kind_arg(persons, py::Kind::List, f, "persons");
  // The final true lets time_filter be None as well as a dict.
  py::kind_arg(time_filter, py::Kind::Dict, f, "time_filter", true);
  // Only a non-empty dict counts as a time window; only the list sizes, not their contents, go to
  // the estimate.
  const bool has_window = time_filter != Py_None && PyDict_GET_SIZE(time_filter) > 0;
  const double c =
      vectors::estimate_complexity(s, text::lower(s), static_cast<std::size_t>(PyList_GET_SIZE(keywords)),
                                   static_cast<std::size_t>(PyList_GET_SIZE(persons)), has_window);
  return py::own(PyFloat_FromDouble(c));
}

nb::object analyze_query(PyObject* self, PyObject* query) {
  std::string s = py::str_arg(query, "_analyze_query", "query");

  // The single native analysis runs only when all three hooks are native; if any is replaced, the
  // step-by-step road below runs.
  if (is_native(self, kGetStopwords) && is_native(self, kExtractTimeFilter) &&
      is_native(self, kEstimateComplexity)) {
    vectors::Analysis a;
    vectors::analyze(s, a);
    nb::object keywords = py::own(PyList_New(0)), persons = py::own(PyList_New(0));
    for (std::string_view w : a.keywords) append(keywords.ptr(), py::str(w).ptr());
    for (std::string_view w : a.persons) append(persons.ptr(), py::str(w).ptr());
    // The window is looked up on the lowered query, as the Python road below also does.
    nb::object window = a.time_phrase < 0 ? nb::borrow(Py_None) : time_filter_for(a.query_lower);
    nb::object complexity = py::own(PyFloat_FromDouble(a.complexity));
    return build_analysis(keywords.ptr(), persons.ptr(), window.ptr(), complexity.ptr(), query);
  }

  // A replaced step: run the same road through the instance's own operations.
  nb::object stop = is_native(self, kGetStopwords) ? get_stopwords() : call_hook(self, kGetStopwords);
  const std::string lower = text::lower(s);
  auto is_stop = [&](std::string_view lowered_word) {
    nb::object w = py::str(lowered_word);
    const int r = py::check_int(PySequence_Contains(stop.ptr(), w.ptr()));
    return r == 1;
  };
  nb::object persons = py::own(PyList_New(0));
  for (std::string_view w : text::split(s)) {
    std::size_t pos = 0;
    // A word counts as a person only if its first character is upper case and more characters
    // follow; "Alice" passes, while "I" and "A" are skipped.
    if (!text::is_upper(text::decode(w, pos)) || pos >= w.size()) continue;
    // The stop-word check uses the lowered form, so "The" is dropped even though it is
    // capitalised.
    if (is_stop(text::lower(w))) continue;
    append(persons.ptr(), py::str(w).ptr());
  }
  nb::object lower_obj = py::str(lower);
  nb::object window = is_native(self, kExtractTimeFilter)
                          ? extract_time_filter(lower_obj.ptr())
                          : call_hook(self, kExtractTimeFilter, lower_obj.ptr());
  nb::object keywords = py::own(PyList_New(0));
  for (std::string_view w : text::split(lower))
    if (!is_stop(w) && text::length(w) > 2) append(keywords.ptr(), py::str(w).ptr());
  nb::object complexity =
      is_native(self, kEstimateComplexity)
          ? estimate_complexity(query, keywords.ptr(), persons.ptr(), window.ptr())
          : call_hook(self, kEstimateComplexity, query, keywords.ptr(), persons.ptr(), window.ptr());
  return build_analysis(keywords.ptr(), persons.ptr(), window.ptr(), complexity.ptr(), query);
}

nb::object compute_dynamic_k(PyObject* query_analysis, PyObject* base_k) {
  const char* f = "_compute_dynamic_k";
  py::kind_arg(query_analysis, py::Kind::Dict, f, "query_analysis");
  nb::object k = py::int_arg_object(base_k, f, "base_k");
  // A missing complexity key falls back to 0.5; lookup errors are raised by py::found.
  PyObject* c = py::found(PyDict_GetItemWithError(query_analysis, state().n.complexity));
  nb::object complexity = c ? nb::borrow(c) : py::own(PyFloat_FromDouble(0.5));

  // int(base_k * (1 + 1.0 * complexity)), with the interpreter's own number
  // rules so that any kind of value behaves (and fails) as it would there.
  nb::object one_f = py::own(PyFloat_FromDouble(1.0));
  nb::object one = py::own(PyLong_FromLong(1));
  nb::object three = py::own(PyLong_FromLong(3));
  nb::object scaled = py::own(PyNumber_Multiply(one_f.ptr(), complexity.ptr()));
  nb::object factor = py::own(PyNumber_Add(one.ptr(), scaled.ptr()));
  nb::object product = py::own(PyNumber_Multiply(k.ptr(), factor.ptr()));
  // For base_k 10 and complexity 0.5: 1 + 0.5 = 1.5, 10 * 1.5 = 15.0, and int gives 15; the cap
  // below is 30.
  nb::object k_dyn = py::own(PyNumber_Long(product.ptr()));
  nb::object upper = py::own(PyNumber_Multiply(k.ptr(), three.ptr()));
  // min(k_dyn, upper) then max(base_k, that): the first argument wins ties.
  const int lt = py::check_int(PyObject_RichCompareBool(upper.ptr(), k_dyn.ptr(), Py_LT));
  // Ties keep k_dyn. With complexity 3, k_dyn is 40, so upper (30) is chosen.
  PyObject* lo = lt ? upper.ptr() : k_dyn.ptr();
  const int gt = py::check_int(PyObject_RichCompareBool(lo, k.ptr(), Py_GT));
  // A negative complexity, e.g. -0.5, gives 5, which is not above base_k 10, so 10 is returned.
  return nb::borrow(gt ? lo : k.ptr());
}

}  // namespace orlith::blendseek
