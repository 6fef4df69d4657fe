// Query analysis and search depth of the retriever.
#include <string>

#include "blendseek.hpp"
#include "orlith/core/clock.hpp"
#include "orlith/core/query_analysis.hpp"
#include "orlith/core/text.hpp"
#include "orlith/glue/args.hpp"
#include "orlith/glue/errors.hpp"

namespace blendseek {

namespace q = orlith::query;
namespace py = orlith::py;
namespace text = orlith::text;

namespace {

// Turns a query string into the retriever's analysis dict (keywords, persons, time_filter, an
// empty entities list, complexity, original_query) and scales a search depth by that complexity.
// analyze_query makes one native pass through q::analyze when the instance keeps all three
// original hooks. If any hook is replaced, it walks the same steps one by one: each replaced hook
// is called through the instance and the native function is used for the rest, so a subclass hook
// gets the arguments the native step would get. The time window is read from the local clock on
// every call.
Ref str_of(std::string_view wtf8) { return own(py::from_wtf8(wtf8)); }

void append(PyObject* list, PyObject* item) {
  if (PyList_Append(list, item) < 0) raise();
}

// Returns None when the query holds no time phrase. Otherwise it returns a new dict {type, start,
// end} in ISO form whose window ends now and starts span_days days earlier: for span_days 7, start
// is the local time seven days before end.
Ref time_filter_for(std::string_view query_wtf8) {
  const int found = q::find_time_phrase(query_wtf8);
  if (found < 0) return Ref::borrow(Py_None);
  const q::TimePhrase& phrase = q::time_phrases()[static_cast<std::size_t>(found)];
  const auto now = orlith::clock::LocalDateTime::now();
  std::string start, end;
  // The date arithmetic runs under py::guarded; a false result means it failed, and raise()
  // reports it.
  if (!py::guarded([&] {
        start = now.minus_days(phrase.span_days).isoformat();
        end = now.isoformat();
        return true;
      }))
    raise();
  Ref d = own(PyDict_New());
  Ref type = str_of(phrase.type), s = str_of(start), e = str_of(end);
  if (PyDict_SetItemString(d.get(), "type", type.get()) < 0 ||
      PyDict_SetItem(d.get(), state().n.start, s.get()) < 0 ||
      PyDict_SetItem(d.get(), state().n.end, e.get()) < 0)
    raise();
  return d;
}

// Puts the six analysis keys into a new dict and hands the dict's reference to the caller;
// entities is always a fresh empty list.
PyObject* build_analysis(PyObject* keywords, PyObject* persons, PyObject* time_filter,
                         PyObject* complexity, PyObject* query) {
  const Names& n = state().n;
  Ref d = own(PyDict_New());
  Ref entities = own(PyList_New(0));
  if (PyDict_SetItem(d.get(), n.keywords, keywords) < 0 ||
      PyDict_SetItem(d.get(), n.persons, persons) < 0 ||
      PyDict_SetItem(d.get(), n.time_filter, time_filter) < 0 ||
      PyDict_SetItemString(d.get(), "entities", entities.get()) < 0 ||
      PyDict_SetItem(d.get(), n.complexity, complexity) < 0 ||
      PyDict_SetItemString(d.get(), "original_query", query) < 0)
    raise();
  return d.release();
}

// Calls self.<hook>(args...) through the instance.
template <class... A>
Ref call_hook(PyObject* self, Hook hook, A... args) {
  // The hook is looked up on self, so an override is the one called, with the arguments passed
  // positionally.
  Ref m = method(self, hook);
  return own(PyObject_CallFunctionObjArgs(m.get(), args..., nullptr));
}

}  // namespace

// Builds a new set from q::stopwords on each call, so a caller that changes the returned set
// leaves later calls unaffected.
PyObject* get_stopwords() {
  Ref set = own(PySet_New(nullptr));
  for (std::string_view w : q::stopwords()) {
    Ref s = own(PyUnicode_FromStringAndSize(w.data(), static_cast<Py_ssize_t>(w.size())));
    if (PySet_Add(set.get(), s.get()) < 0) raise();
  }
  return set.release();
}

PyObject* extract_time_filter(PyObject* query) {
  std::string s;
  if (!py::arg_str(query, "_extract_time_filter", "query", s)) raise();
  return time_filter_for(s).release();
}

// Checks the argument kinds first; time_filter may also be None. has_window is true only for a
// non-empty dict, so {} counts the same as None. The query goes to q::estimate_complexity both as
// given and lowercased.
PyObject* estimate_complexity(PyObject* query, PyObject* keywords, PyObject* persons,
                              PyObject* time_filter) {
  const char* f = "_estimate_complexity";
  std::string s;
  if (!py::arg_str(query, f, "query", s) || !py::check_arg(keywords, py::Kind::List, f, "keywords") ||
      !py::check_arg(persons, py::Kind::List, f, "persons") ||
      !py::check_arg(time_filter, py::Kind::Dict, f, "time_filter", true))
    raise();
  const bool has_window = time_filter != Py_None && PyDict_GET_SIZE(time_filter) > 0;
  const double c = q::estimate_complexity(
      s, text::lower(s), static_cast<std::size_t>(PyList_GET_SIZE(keywords)),
      static_cast<std::size_t>(PyList_GET_SIZE(persons)), has_window);
  return check(PyFloat_FromDouble(c));
}

PyObject* analyze_query(PyObject* self, PyObject* query) {
  std::string s;
  if (!py::arg_str(query, "_analyze_query", "query", s)) raise();

  if (is_native(self, kGetStopwords) && is_native(self, kExtractTimeFilter) &&
      is_native(self, kEstimateComplexity)) {
    q::Analysis a;
    q::analyze(s, a);
    Ref keywords = own(PyList_New(0)), persons = own(PyList_New(0));
    for (std::string_view w : a.keywords) append(keywords.get(), str_of(w).get());
    for (std::string_view w : a.persons) append(persons.get(), str_of(w).get());
    // The window is found again by time_filter_for on the lowered query; when q::analyze saw no
    // phrase, it is None without a second search.
    Ref window = a.time_phrase < 0 ? Ref::borrow(Py_None) : time_filter_for(a.query_lower);
    Ref complexity = own(PyFloat_FromDouble(a.complexity));
    return build_analysis(keywords.get(), persons.get(), window.get(), complexity.get(), query);
  }

  // A replaced step: run the same road through the instance's own operations.
  Ref stop = is_native(self, kGetStopwords) ? own(get_stopwords()) : call_hook(self, kGetStopwords);
  const std::string lower = text::lower(s);
  auto is_stop = [&](std::string_view lowered_word) {
    Ref w = str_of(lowered_word);
    const int r = PySequence_Contains(stop.get(), w.get());
    if (r < 0) raise();
    return r == 1;
  };
  Ref persons = own(PyList_New(0));
  // Persons come from the query in its original case. A word is kept when its first decoded
  // character is upper case, decode leaves characters after it, and its lowercase form is not a
  // stopword, so a lone capital like "I" is skipped.
  for (std::string_view w : text::split(s)) {
    std::size_t pos = 0;
    if (!text::is_upper(text::decode(w, pos)) || pos >= w.size()) continue;
    if (is_stop(text::lower(w))) continue;
    append(persons.get(), str_of(w).get());
  }
  Ref lower_obj = str_of(lower);
  // The time-filter step, native or hook, gets the lowered query as a str.
  Ref window = is_native(self, kExtractTimeFilter)
                   ? own(extract_time_filter(lower_obj.get()))
                   : call_hook(self, kExtractTimeFilter, lower_obj.get());
  Ref keywords = own(PyList_New(0));
  // Keywords are lowered words that are not stopwords and are longer than two characters: "ai" is
  // dropped, while "memory" is kept unless it is a stopword.
  for (std::string_view w : text::split(lower))
    if (!is_stop(w) && text::length(w) > 2) append(keywords.get(), str_of(w).get());
  // The complexity step gets the original query and the lists and window just built, in the order
  // the native function takes them.
  Ref complexity =
      is_native(self, kEstimateComplexity)
          ? own(estimate_complexity(query, keywords.get(), persons.get(), window.get()))
          : call_hook(self, kEstimateComplexity, query, keywords.get(), persons.get(),
                      window.get());
  return build_analysis(keywords.get(), persons.get(), window.get(), complexity.get(), query);
}

// Clamps int(base_k * (1 + complexity)) between base_k and 3 * base_k, and a missing complexity
// key counts as 0.5. For base_k 10 and complexity 0.5: factor 1.5, product 15.0, k_dyn 15, upper
// 30, result 15. Complexity 3 gives 40, capped at 30, and complexity -1 gives 0, raised back to
// 10.
PyObject* compute_dynamic_k(PyObject* query_analysis, PyObject* base_k) {
  const char* f = "_compute_dynamic_k";
  if (!py::check_arg(query_analysis, py::Kind::Dict, f, "query_analysis")) raise();
  Ref k = own(py::arg_int_object(base_k, f, "base_k"));
  // Null with no error set means the key is absent, and only then is 0.5 used; a stored None is
  // kept and fails in the multiply below.
  PyObject* c = PyDict_GetItemWithError(query_analysis, state().n.complexity);
  Ref complexity;
  if (c)
    complexity = Ref::borrow(c);
  else if (PyErr_Occurred())
    raise();
  else
    complexity = own(PyFloat_FromDouble(0.5));

  // int(base_k * (1 + 1.0 * complexity)), with the interpreter's own number
  // rules so that any kind of value behaves (and fails) as it would there.
  Ref one_f = own(PyFloat_FromDouble(1.0));
  Ref one = own(PyLong_FromLong(1));
  Ref three = own(PyLong_FromLong(3));
  Ref scaled = own(PyNumber_Multiply(one_f.get(), complexity.get()));
  Ref factor = own(PyNumber_Add(one.get(), scaled.get()));
  Ref product = own(PyNumber_Multiply(k.get(), factor.get()));
  Ref k_dyn = own(PyNumber_Long(product.get()));
  Ref upper = own(PyNumber_Multiply(k.get(), three.get()));
  // min(k_dyn, upper) then max(base_k, that): the first argument wins ties.
  int lt = PyObject_RichCompareBool(upper.get(), k_dyn.get(), Py_LT);
  if (lt < 0) raise();
  PyObject* lo = lt ? upper.get() : k_dyn.get();
  int gt = PyObject_RichCompareBool(lo, k.get(), Py_GT);
  if (gt < 0) raise();
  return Ref::borrow(gt ? lo : k.get()).release();
}

}  // namespace blendseek
