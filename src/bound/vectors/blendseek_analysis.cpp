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

void append(PyObject* list, PyObject* item) { py::check_int(PyList_Append(list, item)); }

Ref time_filter_for(std::string_view query_wtf8) {
  const int found = vectors::find_time_phrase(query_wtf8);
  if (found < 0) return Ref::borrow(Py_None);
  const vectors::TimePhrase& phrase = vectors::time_phrases()[static_cast<std::size_t>(found)];
  const auto now = orlith::clock::LocalDateTime::now();
  std::string start, end;
  py::guard([&] {
    start = now.minus_days(phrase.span_days).isoformat();
    end = now.isoformat();
  });
  Ref d = py::own(PyDict_New());
  Ref type = py::str(phrase.type), s = py::str(start), e = py::str(end);
  py::check_int(PyDict_SetItemString(d.get(), "type", type.get()));
  py::check_int(PyDict_SetItem(d.get(), state().n.start, s.get()));
  py::check_int(PyDict_SetItem(d.get(), state().n.end, e.get()));
  return d;
}

PyObject* build_analysis(PyObject* keywords, PyObject* persons, PyObject* time_filter, PyObject* complexity,
                         PyObject* query) {
  const Names& n = state().n;
  Ref d = py::own(PyDict_New());
  Ref entities = py::own(PyList_New(0));
  py::check_int(PyDict_SetItem(d.get(), n.keywords, keywords));
  py::check_int(PyDict_SetItem(d.get(), n.persons, persons));
  py::check_int(PyDict_SetItem(d.get(), n.time_filter, time_filter));
  py::check_int(PyDict_SetItemString(d.get(), "entities", entities.get()));
  py::check_int(PyDict_SetItem(d.get(), n.complexity, complexity));
  py::check_int(PyDict_SetItemString(d.get(), "original_query", query));
  return d.release();
}

// Calls self.<hook>(args...) through the instance.
template <class... A>
Ref call_hook(PyObject* self, Hook hook, A... args) {
  Ref m = method(self, hook);
  return py::own(PyObject_CallFunctionObjArgs(m.get(), args..., nullptr));
}

}  // namespace

PyObject* get_stopwords() {
  Ref set = py::own(PySet_New(nullptr));
  for (std::string_view w : vectors::stopwords()) {
    Ref s = py::own(PyUnicode_FromStringAndSize(w.data(), static_cast<Py_ssize_t>(w.size())));
    py::check_int(PySet_Add(set.get(), s.get()));
  }
  return set.release();
}

PyObject* extract_time_filter(PyObject* query) {
  std::string s = py::str_arg(query, "_extract_time_filter", "query");
  return time_filter_for(s).release();
}

PyObject* estimate_complexity(PyObject* query, PyObject* keywords, PyObject* persons, PyObject* time_filter) {
  const char* f = "_estimate_complexity";
  const std::string s = py::str_arg(query, f, "query");
  py::kind_arg(keywords, py::Kind::List, f, "keywords");
  py::kind_arg(persons, py::Kind::List, f, "persons");
  py::kind_arg(time_filter, py::Kind::Dict, f, "time_filter", true);
  const bool has_window = time_filter != Py_None && PyDict_GET_SIZE(time_filter) > 0;
  const double c =
      vectors::estimate_complexity(s, text::lower(s), static_cast<std::size_t>(PyList_GET_SIZE(keywords)),
                                   static_cast<std::size_t>(PyList_GET_SIZE(persons)), has_window);
  return py::check(PyFloat_FromDouble(c));
}

PyObject* analyze_query(PyObject* self, PyObject* query) {
  std::string s = py::str_arg(query, "_analyze_query", "query");

  if (is_native(self, kGetStopwords) && is_native(self, kExtractTimeFilter) &&
      is_native(self, kEstimateComplexity)) {
    vectors::Analysis a;
    vectors::analyze(s, a);
    Ref keywords = py::own(PyList_New(0)), persons = py::own(PyList_New(0));
    for (std::string_view w : a.keywords) append(keywords.get(), py::str(w).get());
    for (std::string_view w : a.persons) append(persons.get(), py::str(w).get());
    Ref window = a.time_phrase < 0 ? Ref::borrow(Py_None) : time_filter_for(a.query_lower);
    Ref complexity = py::own(PyFloat_FromDouble(a.complexity));
    return build_analysis(keywords.get(), persons.get(), window.get(), complexity.get(), query);
  }

  // A replaced step: run the same road through the instance's own operations.
  Ref stop = is_native(self, kGetStopwords) ? py::own(get_stopwords()) : call_hook(self, kGetStopwords);
  const std::string lower = text::lower(s);
  auto is_stop = [&](std::string_view lowered_word) {
    Ref w = py::str(lowered_word);
    const int r = py::check_int(PySequence_Contains(stop.get(), w.get()));
    return r == 1;
  };
  Ref persons = py::own(PyList_New(0));
  for (std::string_view w : text::split(s)) {
    std::size_t pos = 0;
    if (!text::is_upper(text::decode(w, pos)) || pos >= w.size()) continue;
    if (is_stop(text::lower(w))) continue;
    append(persons.get(), py::str(w).get());
  }
  Ref lower_obj = py::str(lower);
  Ref window = is_native(self, kExtractTimeFilter) ? py::own(extract_time_filter(lower_obj.get()))
                                                   : call_hook(self, kExtractTimeFilter, lower_obj.get());
  Ref keywords = py::own(PyList_New(0));
  for (std::string_view w : text::split(lower))
    if (!is_stop(w) && text::length(w) > 2) append(keywords.get(), py::str(w).get());
  Ref complexity =
      is_native(self, kEstimateComplexity)
          ? py::own(estimate_complexity(query, keywords.get(), persons.get(), window.get()))
          : call_hook(self, kEstimateComplexity, query, keywords.get(), persons.get(), window.get());
  return build_analysis(keywords.get(), persons.get(), window.get(), complexity.get(), query);
}

PyObject* compute_dynamic_k(PyObject* query_analysis, PyObject* base_k) {
  const char* f = "_compute_dynamic_k";
  py::kind_arg(query_analysis, py::Kind::Dict, f, "query_analysis");
  Ref k = py::int_arg_object(base_k, f, "base_k");
  PyObject* c = py::found(PyDict_GetItemWithError(query_analysis, state().n.complexity));
  Ref complexity = c ? Ref::borrow(c) : py::own(PyFloat_FromDouble(0.5));

  // int(base_k * (1 + 1.0 * complexity)), with the interpreter's own number
  // rules so that any kind of value behaves (and fails) as it would there.
  Ref one_f = py::own(PyFloat_FromDouble(1.0));
  Ref one = py::own(PyLong_FromLong(1));
  Ref three = py::own(PyLong_FromLong(3));
  Ref scaled = py::own(PyNumber_Multiply(one_f.get(), complexity.get()));
  Ref factor = py::own(PyNumber_Add(one.get(), scaled.get()));
  Ref product = py::own(PyNumber_Multiply(k.get(), factor.get()));
  Ref k_dyn = py::own(PyNumber_Long(product.get()));
  Ref upper = py::own(PyNumber_Multiply(k.get(), three.get()));
  // min(k_dyn, upper) then max(base_k, that): the first argument wins ties.
  const int lt = py::check_int(PyObject_RichCompareBool(upper.get(), k_dyn.get(), Py_LT));
  PyObject* lo = lt ? upper.get() : k_dyn.get();
  const int gt = py::check_int(PyObject_RichCompareBool(lo, k.get(), Py_GT));
  return Ref::borrow(gt ? lo : k.get()).release();
}

}  // namespace orlith::blendseek
