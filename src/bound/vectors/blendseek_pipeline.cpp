// Person boost, time window, reflection rounds, single-mode searches and the
// retrieval road itself.
#include <cmath>
#include <string>

#include "orlith/bound/vectors/blendseek.hpp"
#include "orlith/bound/vectors/embedvault.hpp"
#include "orlith/core/numeric.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/internals.hpp"

namespace orlith::blendseek {

State& state() {
  static State s;
  return s;
}

bool is_native(PyObject* self, Hook hook) {
  State& s = state();
  if (!py::exactly(self, s.type, {kHookNames[hook]})) return false;
  // A method replaced on the class itself counts as overridden too.
  PyObject* name = s.n.hooks[hook];
  PyObject* current = py::found(PyDict_GetItemWithError(py::type_dict(s.type), name));
  return current == s.originals[hook];
}

Ref method(PyObject* self, Hook hook) { return py::getattr(self, state().n.hooks[hook]); }

namespace {

Ref score_of(PyObject* item) { return py::item(item, state().n.hybrid_score, state().zero); }

// a + b and a * b with a fast road for plain floats.
Ref add_float(PyObject* a, double b) {
  if (PyFloat_CheckExact(a)) return py::own(PyFloat_FromDouble(PyFloat_AS_DOUBLE(a) + b));
  Ref fb = py::own(PyFloat_FromDouble(b));
  return py::own(PyNumber_Add(a, fb.get()));
}
Ref mul_float(PyObject* a, double b) {
  if (PyFloat_CheckExact(a)) return py::own(PyFloat_FromDouble(PyFloat_AS_DOUBLE(a) * b));
  Ref fb = py::own(PyFloat_FromDouble(b));
  return py::own(PyNumber_Multiply(a, fb.get()));
}

// [p.lower() for p in persons]
std::vector<Ref> lowered(PyObject* persons) {
  std::vector<Ref> out;
  Ref it = py::own(PyObject_GetIter(persons));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref p = Ref::steal(raw);
    out.push_back(py::own(PyObject_CallMethodNoArgs(p.get(), state().n.lower)));
  }
  py::check_no_error();
  return out;
}

bool contains(const std::vector<Ref>& items, PyObject* x) {
  for (const Ref& r : items) {
    const int eq = py::check_int(PyObject_RichCompareBool(r.get(), x, Py_EQ));
    if (eq) return true;
  }
  return false;
}

std::vector<Ref> items_of(PyObject* list) {
  std::vector<Ref> out;
  const Py_ssize_t n = PyList_GET_SIZE(list);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) out.push_back(Ref::borrow(PyList_GET_ITEM(list, i)));
  return out;
}

// The memories of one retrieval: the caller's list, or memories the store
// holds, whose list is made only when a host's method must get one.
using Memories = embedvault::SearchMemories;

// self.embedvault.hybrid_search(agent_id=..., query=..., memories=...,
// top_k=..., semantic_weight=self.config.semantic_weight,
// keyword_weight=self.config.keyword_weight): the index, then the weights.
Ref hybrid_search(PyObject* self, PyObject* agent_id, PyObject* query, Memories& memories, PyObject* top_k) {
  const Names& n = state().n;
  Ref vault = py::getattr(self, n.embedvault);
  return embedvault::VaultRoad(vault.get()).hybrid_search(agent_id, query, memories, top_k, [&] {
    Ref sw = py::getattr(py::getattr(self, n.config).get(), n.semantic_weight);
    Ref kw = py::getattr(py::getattr(self, n.config).get(), n.keyword_weight);
    return std::pair{std::move(sw), std::move(kw)};
  });
}

Ref call_hook_args(PyObject* self, Hook hook, std::initializer_list<PyObject*> args) {
  Ref m = method(self, hook);
  return py::own(PyObject_Vectorcall(m.get(), args.begin(), args.size(), nullptr));
}

}  // namespace

void sort_by_hybrid_score(std::vector<Ref>& items) {
  const std::size_t n = items.size();
  std::vector<Ref> keys;
  keys.reserve(n);
  std::vector<double> fast(n);
  bool all_fast = true;
  for (std::size_t i = 0; i < n; ++i) {
    keys.push_back(score_of(items[i].get()));
    PyObject* k = keys.back().get();
    if (all_fast && PyFloat_CheckExact(k)) {
      fast[i] = PyFloat_AS_DOUBLE(k);
    } else if (all_fast && (PyLong_CheckExact(k) || PyBool_Check(k))) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(k, &overflow);
      if (overflow || v > (1LL << 53) || v < -(1LL << 53))
        all_fast = false;
      else
        fast[i] = static_cast<double>(v);
    } else {
      all_fast = false;
    }
  }
  std::vector<std::size_t> order;
  if (all_fast && orlith::num::rank_descending(fast.data(), n, order)) {
    // order is the permutation
  } else {
    // NaN or keys of other kinds: let the interpreter's sort decide, over the
    // keys read above: sorted(range(n), key=keys.__getitem__, reverse=True).
    Ref key_list = py::own(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i)
      PyList_SET_ITEM(key_list.get(), static_cast<Py_ssize_t>(i), keys[i].new_ref());
    Ref idx = py::own(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i)
      PyList_SET_ITEM(idx.get(), static_cast<Py_ssize_t>(i), py::check(PyLong_FromSize_t(i)));
    Ref getitem = py::own(PyObject_GetAttrString(key_list.get(), "__getitem__"));
    Ref sort = py::own(PyObject_GetAttrString(idx.get(), "sort"));
    Ref kwargs = py::own(Py_BuildValue("{s:O,s:O}", "key", getitem.get(), "reverse", Py_True));
    Ref empty = py::own(PyTuple_New(0));
    py::own(PyObject_Call(sort.get(), empty.get(), kwargs.get()));
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Py_ssize_t v =
          py::check_int(PyLong_AsSsize_t(PyList_GET_ITEM(idx.get(), static_cast<Py_ssize_t>(i))));
      order[i] = static_cast<std::size_t>(v);
    }
  }
  std::vector<Ref> sorted;
  sorted.reserve(n);
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

PyObject* to_list(const std::vector<Ref>& items) {
  Ref list = py::own(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].new_ref());
  return list.release();
}

PyObject* apply_symbolic_filter(PyObject* results, PyObject* query_analysis) {
  const char* f = "_apply_symbolic_filter";
  py::kind_arg(results, py::Kind::List, f, "results");
  py::kind_arg(query_analysis, py::Kind::Dict, f, "query_analysis");
  const Names& n = state().n;
  std::vector<Ref> working = items_of(results);

  Ref empty = py::own(PyList_New(0));
  Ref query_persons = py::item(query_analysis, n.persons, empty.get());
  if (py::truth(query_persons.get())) {
    const std::vector<Ref> wanted = lowered(query_persons.get());
    std::vector<Ref> boosted;
    boosted.reserve(working.size());
    for (Ref& item : working) {
      Ref none_list = py::own(PyList_New(0));
      const std::vector<Ref> have = lowered(py::item(item.get(), n.persons, none_list.get()).get());
      long matches = 0;
      for (const Ref& p : wanted)
        if (contains(have, p.get())) ++matches;
      if (matches > 0) {
        Ref copy = py::own(PyDict_Check(item.get()) ? PyDict_Copy(item.get())
                                                    : PyObject_CallMethod(item.get(), "copy", nullptr));
        Ref score = add_float(score_of(item.get()).get(), 0.2 * static_cast<double>(matches));
        py::check_int(PyObject_SetItem(copy.get(), n.hybrid_score, score.get()));
        boosted.push_back(std::move(copy));
      } else {
        boosted.push_back(std::move(item));
      }
    }
    working = std::move(boosted);
  }

  Ref window = py::item(query_analysis, n.time_filter, nullptr);
  if (py::truth(window.get())) {
    // The window is read and checked; it keeps every result where it is.
    Ref start = py::own(PyObject_GetItem(window.get(), n.start));
    Ref end = py::own(PyObject_GetItem(window.get(), n.end));
    PyObject* parse = state().n.fromisoformat;
    py::own(PyObject_CallMethodOneArg(state().datetime_type, parse, start.get()));
    py::own(PyObject_CallMethodOneArg(state().datetime_type, parse, end.get()));
  }

  sort_by_hybrid_score(working);
  return to_list(working);
}

PyObject* generate_additional_queries(PyObject* original_query, PyObject* query_analysis,
                                      PyObject* current_results) {
  const char* f = "_generate_additional_queries";
  py::kind_arg(original_query, py::Kind::Str, f, "original_query");
  py::kind_arg(query_analysis, py::Kind::Dict, f, "query_analysis");
  py::kind_arg(current_results, py::Kind::List, f, "current_results");
  const Names& n = state().n;
  Ref empty = py::own(PyList_New(0));
  Ref keywords = py::item(query_analysis, n.keywords, empty.get());
  Ref out = py::own(PyList_New(0));
  if (!py::truth(keywords.get())) return out.release();

  Ref first3 = py::own(PySequence_GetSlice(keywords.get(), 0, 3));
  Ref it = py::own(PyObject_GetIter(first3.get()));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref kw = Ref::steal(raw);
    const Py_ssize_t len = py::check_int(PyObject_Length(kw.get()));
    if (len > 3) py::check_int(PyList_Append(out.get(), kw.get()));
  }
  py::check_no_error();

  const Py_ssize_t count = py::check_int(PyObject_Length(keywords.get()));
  if (count >= 2) {
    Ref a = py::own(PySequence_GetItem(keywords.get(), 0));
    Ref b = py::own(PySequence_GetItem(keywords.get(), 1));
    Ref fmt = py::own(PyUnicode_FromString(""));
    Ref sa = py::own(PyObject_Format(a.get(), fmt.get()));
    Ref sb = py::own(PyObject_Format(b.get(), fmt.get()));
    Ref pair = py::own(PyUnicode_FromFormat("%U %U", sa.get(), sb.get()));
    py::check_int(PyList_Append(out.get(), pair.get()));
  }

  Ref persons = py::item(query_analysis, n.persons, empty.get());
  if (py::truth(persons.get())) {
    Ref first2 = py::own(PySequence_GetSlice(persons.get(), 0, 2));
    Ref pit = py::own(PyObject_GetIter(first2.get()));
    while (PyObject* raw = PyIter_Next(pit.get())) {
      Ref p = Ref::steal(raw);
      py::check_int(PyList_Append(out.get(), p.get()));
    }
    py::check_no_error();
  }
  return py::check(PyList_GetSlice(out.get(), 0, 3));
}

namespace {

PyObject* reflection_rounds(PyObject* self, PyObject* agent_id, PyObject* original_query, Memories& memories,
                            PyObject* initial_results, PyObject* query_analysis, PyObject* target_k) {
  const char* f = "_retrieve_with_reflection";
  py::kind_arg(agent_id, py::Kind::Str, f, "agent_id");
  py::kind_arg(original_query, py::Kind::Str, f, "original_query");
  if (memories.given_list()) py::kind_arg(memories.given_list(), py::Kind::List, f, "memories");
  py::kind_arg(initial_results, py::Kind::List, f, "initial_results");
  py::kind_arg(query_analysis, py::Kind::Dict, f, "query_analysis");
  Ref target = py::int_arg_object(target_k, f, "target_k");
  const Names& n = state().n;

  // All results: one list for the whole call, the same object that each round
  // hands to the sub-query generator.
  Ref all = py::own(PyList_GetSlice(initial_results, 0, PyList_GET_SIZE(initial_results)));
  Ref seen = py::own(PySet_New(nullptr));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
    Ref id = py::item(PyList_GET_ITEM(all.get(), i), n.id, nullptr);
    if (py::truth(id.get())) py::check_int(PySet_Add(seen.get(), id.get()));
  }

  // range(self.config.max_reflection_rounds)
  Ref rounds_obj = py::getattr(py::getattr(self, n.config).get(), n.max_reflection_rounds);
  Ref rounds_idx = py::own(PyNumber_Index(rounds_obj.get()));
  const Py_ssize_t rounds = PyNumber_AsSsize_t(rounds_idx.get(), nullptr);

  for (Py_ssize_t round = 0; round < rounds; ++round) {
    Ref have = py::own(PyLong_FromSsize_t(PyList_GET_SIZE(all.get())));
    const int enough = py::check_int(PyObject_RichCompareBool(have.get(), target.get(), Py_GE));
    if (enough) break;

    Ref subs =
        is_native(self, kGenerateAdditionalQueries)
            ? py::own(generate_additional_queries(original_query, query_analysis, all.get()))
            : call_hook_args(self, kGenerateAdditionalQueries, {original_query, query_analysis, all.get()});
    if (!py::truth(subs.get())) break;

    Ref sit = py::own(PyObject_GetIter(subs.get()));
    while (PyObject* raw = PyIter_Next(sit.get())) {
      Ref sub = Ref::steal(raw);
      Ref found = hybrid_search(self, agent_id, sub.get(), memories, target.get());
      Ref fit = py::own(PyObject_GetIter(found.get()));
      while (PyObject* fraw = PyIter_Next(fit.get())) {
        Ref r = Ref::steal(fraw);
        Ref id = py::item(r.get(), n.id, nullptr);
        if (!py::truth(id.get())) continue;
        const int known = py::check_int(PySet_Contains(seen.get(), id.get()));
        if (known) continue;
        Ref score = mul_float(score_of(r.get()).get(), 0.9);
        py::check_int(PyObject_SetItem(r.get(), n.hybrid_score, score.get()));
        py::check_int(PyList_Append(all.get(), r.get()));
        py::check_int(PySet_Add(seen.get(), id.get()));
      }
      py::check_no_error();
    }
    py::check_no_error();
    // all_results.sort(key=hybrid_score, reverse=True), in place.
    std::vector<Ref> items = items_of(all.get());
    sort_by_hybrid_score(items);
    for (std::size_t i = 0; i < items.size() && i < static_cast<std::size_t>(PyList_GET_SIZE(all.get())); ++i)
      py::check_int(PyList_SetItem(all.get(), static_cast<Py_ssize_t>(i), items[i].new_ref()));
  }
  return all.release();
}

PyObject* retrieve_core(PyObject* self, PyObject* agent_id, PyObject* query, Memories& memories,
                        PyObject* top_k, PyObject* enable_reflection) {
  const char* f = "retrieve";
  py::kind_arg(agent_id, py::Kind::Str, f, "agent_id");
  py::kind_arg(query, py::Kind::Str, f, "query");
  if (memories.given_list()) py::kind_arg(memories.given_list(), py::Kind::List, f, "memories");
  Ref k = top_k == Py_None ? Ref::borrow(Py_None) : py::int_arg_object(top_k, f, "top_k");
  const int reflect_arg = py::opt_bool_arg(enable_reflection, f, "enable_reflection");
  const Names& n = state().n;

  // 1. The count: top_k, or the configured count when top_k is empty.
  if (!py::truth(k.get())) {
    Ref configured = py::getattr(py::getattr(self, n.config).get(), n.final_top_k);
    k = configured.get() == Py_None ? std::move(configured)
                                    : py::int_arg_object(configured.get(), f, "final_top_k");
  }
  // 2. Nothing to search.
  if (memories.size() == 0) return py::check(PyList_New(0));

  // 3-4. Analysis and depth.
  Ref analysis = is_native(self, kAnalyzeQuery) ? py::own(analyze_query(self, query))
                                                : call_hook_args(self, kAnalyzeQuery, {query});
  Ref depth = is_native(self, kComputeDynamicK)
                  ? py::own(compute_dynamic_k(analysis.get(), k.get()))
                  : call_hook_args(self, kComputeDynamicK, {analysis.get(), k.get()});

  // 5. Hybrid search, widened to the depth.
  Ref results = hybrid_search(self, agent_id, query, memories, depth.get());

  // 6. Person boost and time window.
  const bool symbolic = py::truth(py::item(analysis.get(), n.persons, nullptr).get()) ||
                        py::truth(py::item(analysis.get(), n.time_filter, nullptr).get());
  if (symbolic)
    results = is_native(self, kApplySymbolicFilter)
                  ? py::own(apply_symbolic_filter(results.get(), analysis.get()))
                  : call_hook_args(self, kApplySymbolicFilter, {results.get(), analysis.get()});

  // 7. Reflection.
  bool reflect;
  if (reflect_arg >= 0)
    reflect = reflect_arg == 1;
  else
    reflect = py::truth(py::getattr(py::getattr(self, n.config).get(), n.enable_reflection).get());
  if (reflect) {
    const Py_ssize_t have = py::check_int(PyObject_Length(results.get()));
    Ref have_obj = py::own(PyLong_FromSsize_t(have));
    const int short_of = py::check_int(PyObject_RichCompareBool(have_obj.get(), k.get(), Py_LT));
    if (short_of)
      results =
          is_native(self, kRetrieveWithReflection)
              ? py::own(reflection_rounds(self, agent_id, query, memories, results.get(), analysis.get(),
                                          k.get()))
              : call_hook_args(self, kRetrieveWithReflection,
                               {agent_id, query, memories.list(), results.get(), analysis.get(), k.get()});
  }

  // 8. The first k.
  Ref cut = py::own(PySlice_New(nullptr, k.get(), nullptr));
  return py::check(PyObject_GetItem(results.get(), cut.get()));
}

}  // namespace

PyObject* retrieve_with_reflection(PyObject* self, PyObject* agent_id, PyObject* original_query,
                                   PyObject* memories, PyObject* initial_results, PyObject* query_analysis,
                                   PyObject* target_k) {
  Memories m(memories);
  return reflection_rounds(self, agent_id, original_query, m, initial_results, query_analysis, target_k);
}

PyObject* retrieve(PyObject* self, PyObject* agent_id, PyObject* query, PyObject* memories, PyObject* top_k,
                   PyObject* enable_reflection) {
  Memories m(memories);
  return retrieve_core(self, agent_id, query, m, top_k, enable_reflection);
}

PyObject* retrieve_source(PyObject* self, PyObject* agent_id, PyObject* query,
                          const embedvault::MemorySource& memories, PyObject* top_k) {
  Memories m(memories);
  return retrieve_core(self, agent_id, query, m, top_k, Py_None);
}

Ref RetrieverRoad::retrieve(PyObject* agent_id, PyObject* query, embedvault::SearchMemories& memories,
                            PyObject* top_k) const {
  if (memories.source() != nullptr && py::engine<Blendseek>(retriever_, {"retrieve"}))
    return py::own(retrieve_source(retriever_, agent_id, query, *memories.source(), top_k));
  return py::call_method_kw(retriever_, "retrieve", {agent_id, query, memories.list(), top_k},
                            {"agent_id", "query", "memories", "top_k"});
}

PyObject* search_semantic_only(PyObject* self, PyObject* agent_id, PyObject* query, PyObject* memories,
                               PyObject* top_k) {
  const char* f = "search_semantic_only";
  py::kind_arg(agent_id, py::Kind::Str, f, "agent_id");
  py::kind_arg(query, py::Kind::Str, f, "query");
  py::kind_arg(memories, py::Kind::List, f, "memories");
  Ref k = py::int_arg_object(top_k, f, "top_k");
  const Names& n = state().n;
  Ref vault = py::getattr(self, n.embedvault);
  embedvault::SearchMemories handed(memories);
  Ref result = embedvault::VaultRoad(vault.get()).semantic_search(agent_id, query, handed, k.get());
  py::result_of_kind(result.get(), py::Kind::List, f);
  return result.release();
}

PyObject* search_keyword_only(PyObject* self, PyObject* query, PyObject* memories, PyObject* top_k) {
  const char* f = "search_keyword_only";
  py::kind_arg(query, py::Kind::Str, f, "query");
  py::kind_arg(memories, py::Kind::List, f, "memories");
  Ref k = py::int_arg_object(top_k, f, "top_k");
  const Names& n = state().n;
  Ref vault = py::getattr(self, n.embedvault);
  embedvault::SearchMemories handed(memories);
  Ref result = embedvault::VaultRoad(vault.get()).keyword_search(query, handed, k.get());
  py::result_of_kind(result.get(), py::Kind::List, f);
  return result.release();
}

}  // namespace orlith::blendseek
