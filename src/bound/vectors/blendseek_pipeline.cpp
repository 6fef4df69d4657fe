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

// A function-local static, created on first use and shared by every function of the retriever.
State& state() {
  static State s;
  return s;
}

bool is_native(PyObject* self, Hook hook) {
  State& s = state();
  // The instance must pass py::exactly for the state's type and this hook's name before the class
  // dictionary is looked at.
  if (!py::exactly(self, s.type, {kHookNames[hook]})) return false;
  // A method replaced on the class itself counts as overridden too.
  PyObject* name = s.n.hooks[hook];
  PyObject* current = py::found(PyDict_GetItemWithError(py::type_dict(s.type), name));
  // A hook counts as native only while the class entry is the very object stored in originals;
  // identity is compared, not equality.
  return current == s.originals[hook];
}

// The bound method comes from the instance, so instance and subclass overrides win.
nb::object method(PyObject* self, Hook hook) { return py::getattr(self, state().n.hooks[hook]); }

namespace {

// A result without a hybrid_score key scores state().zero.
nb::object score_of(PyObject* item) { return py::item(item, state().n.hybrid_score, state().zero); }

// a + b and a * b with a fast road for plain floats.
nb::object add_float(PyObject* a, double b) {
  // Only exact floats take the fast road; ints and float subclasses go through PyNumber_Add, so
  // their own rules apply.
  if (PyFloat_CheckExact(a)) return py::own(PyFloat_FromDouble(PyFloat_AS_DOUBLE(a) + b));
  nb::object fb = py::own(PyFloat_FromDouble(b));
  return py::own(PyNumber_Add(a, fb.ptr()));
}
nb::object mul_float(PyObject* a, double b) {
  if (PyFloat_CheckExact(a)) return py::own(PyFloat_FromDouble(PyFloat_AS_DOUBLE(a) * b));
  nb::object fb = py::own(PyFloat_FromDouble(b));
  return py::own(PyNumber_Multiply(a, fb.ptr()));
}

// [p.lower() for p in persons]
std::vector<nb::object> lowered(PyObject* persons) {
  std::vector<nb::object> out;
  nb::object it = py::own(PyObject_GetIter(persons));
  // PyIter_Next returns null both at the end and on error; check_no_error after the loop tells the
  // two apart.
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    nb::object p = nb::steal(raw);
    out.push_back(py::own(PyObject_CallMethodNoArgs(p.ptr(), state().n.lower)));
  }
  py::check_no_error();
  return out;
}

bool contains(const std::vector<nb::object>& items, PyObject* x) {
  for (const nb::object& r : items) {
    // Equality uses ==, and an error raised by a comparison is passed on.
    const int eq = py::check_int(PyObject_RichCompareBool(r.ptr(), x, Py_EQ));
    if (eq) return true;
  }
  return false;
}

std::vector<nb::object> items_of(PyObject* list) {
  std::vector<nb::object> out;
  const Py_ssize_t n = PyList_GET_SIZE(list);
  out.reserve(static_cast<std::size_t>(n));
  // Each element gets its own reference, so the snapshot outlives later changes to the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) out.push_back(nb::borrow(PyList_GET_ITEM(list, i)));
  return out;
}

// The memories of one retrieval: the caller's list, or memories the store
// holds, whose list is made only when a host's method must get one.
using Memories = embedvault::SearchMemories;

// self.embedvault.hybrid_search(agent_id=..., query=..., memories=...,
// top_k=..., semantic_weight=self.config.semantic_weight,
// keyword_weight=self.config.keyword_weight): the index, then the weights.
nb::object hybrid_search(PyObject* self, PyObject* agent_id, PyObject* query, Memories& memories,
                         PyObject* top_k) {
  const Names& n = state().n;
  // Each weight is read from self.config on its own, and only when the callback is called.
  nb::object vault = py::getattr(self, n.embedvault);
  return embedvault::VaultRoad(vault.ptr()).hybrid_search(agent_id, query, memories, top_k, [&] {
    nb::object sw = py::getattr(py::getattr(self, n.config).ptr(), n.semantic_weight);
    nb::object kw = py::getattr(py::getattr(self, n.config).ptr(), n.keyword_weight);
    return std::pair{std::move(sw), std::move(kw)};
  });
}

nb::object call_hook_args(PyObject* self, Hook hook, std::initializer_list<PyObject*> args) {
  nb::object m = method(self, hook);
  // The hook is called with positional arguments only; no keyword names are passed.
  return py::own(PyObject_Vectorcall(m.ptr(), args.begin(), args.size(), nullptr));
}

}  // namespace

// Each key is read once. The fast road needs every key to be an exact float, or an int or bool
// within ±2^53, which converts to a double exactly; 2^53 + 1 would not, so it sends the sort down
// the interpreter's road.
void sort_by_hybrid_score(std::vector<nb::object>& items) {
  const std::size_t n = items.size();
  std::vector<nb::object> keys;
  keys.reserve(n);
  std::vector<double> fast(n);
  bool all_fast = true;
  for (std::size_t i = 0; i < n; ++i) {
    keys.push_back(score_of(items[i].ptr()));
    PyObject* k = keys.back().ptr();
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
    nb::object key_list = py::own(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i)
      PyList_SET_ITEM(key_list.ptr(), static_cast<Py_ssize_t>(i), keys[i].inc_ref().ptr());
    nb::object idx = py::own(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i)
      PyList_SET_ITEM(idx.ptr(), static_cast<Py_ssize_t>(i), py::check(PyLong_FromSize_t(i)));
    nb::object getitem = py::own(PyObject_GetAttrString(key_list.ptr(), "__getitem__"));
    nb::object sort = py::own(PyObject_GetAttrString(idx.ptr(), "sort"));
    // Python's sort is stable even with reverse=True, so items with equal keys keep their original
    // order.
    nb::object kwargs = py::own(Py_BuildValue("{s:O,s:O}", "key", getitem.ptr(), "reverse", Py_True));
    nb::object empty = py::own(PyTuple_New(0));
    py::own(PyObject_Call(sort.ptr(), empty.ptr(), kwargs.ptr()));
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Py_ssize_t v =
          py::check_int(PyLong_AsSsize_t(PyList_GET_ITEM(idx.ptr(), static_cast<Py_ssize_t>(i))));
      order[i] = static_cast<std::size_t>(v);
    }
  }
  std::vector<nb::object> sorted;
  sorted.reserve(n);
  // Items are moved out by rank; the vector the caller passed is then replaced by the sorted one.
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

nb::object to_list(const std::vector<nb::object>& items) {
  nb::object list = py::own(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i)
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), items[i].inc_ref().ptr());
  return list;
}

nb::object apply_symbolic_filter(PyObject* results, PyObject* query_analysis) {
  const char* f = "_apply_symbolic_filter";
  py::kind_arg(results, py::Kind::List, f, "results");
  py::kind_arg(query_analysis, py::Kind::Dict, f, "query_analysis");
  const Names& n = state().n;
  // Working holds references to the caller's items; boosted items are copies, so the list passed
  // in and its dicts are left unchanged.
  std::vector<nb::object> working = items_of(results);

  nb::object empty = py::own(PyList_New(0));
  nb::object query_persons = py::item(query_analysis, n.persons, empty.ptr());
  if (py::truth(query_persons.ptr())) {
    const std::vector<nb::object> wanted = lowered(query_persons.ptr());
    std::vector<nb::object> boosted;
    boosted.reserve(working.size());
    for (nb::object& item : working) {
      nb::object none_list = py::own(PyList_New(0));
      // An item without a persons key counts as having none.
      const std::vector<nb::object> have = lowered(py::item(item.ptr(), n.persons, none_list.ptr()).ptr());
      long matches = 0;
      for (const nb::object& p : wanted)
        if (contains(have, p.ptr())) ++matches;
      if (matches > 0) {
        nb::object copy =
            py::own(PyDict_Check(item.ptr()) ? PyDict_Copy(item.ptr())
                                             : PyObject_CallMethod(item.ptr(), "copy", nullptr));
        nb::object score = add_float(score_of(item.ptr()).ptr(), 0.2 * static_cast<double>(matches));
        py::check_int(PyObject_SetItem(copy.ptr(), n.hybrid_score, score.ptr()));
        boosted.push_back(std::move(copy));
      } else {
        boosted.push_back(std::move(item));
      }
    }
    working = std::move(boosted);
  }

  nb::object window = py::item(query_analysis, n.time_filter, nullptr);
  if (py::truth(window.ptr())) {
    // The window is read and checked; it keeps every result where it is.
    nb::object start = py::own(PyObject_GetItem(window.ptr(), n.start));
    nb::object end = py::own(PyObject_GetItem(window.ptr(), n.end));
    PyObject* parse = state().n.fromisoformat;
    // The parsed values are discarded; only a start or end that fails to parse has any effect, by
    // raising.
    py::own(PyObject_CallMethodOneArg(state().datetime_type, parse, start.ptr()));
    py::own(PyObject_CallMethodOneArg(state().datetime_type, parse, end.ptr()));
  }

  // The results are sorted by hybrid_score even when no person boost took place.
  sort_by_hybrid_score(working);
  return to_list(working);
}

// Gathers sub-queries in order: each of the first three keywords longer than 3, then "kw0 kw1"
// when there are two or more keywords, then the first two persons. Only the first three are kept.
// For keywords ["cat", "report"], the result is ["report", "cat report"] plus at most one person.
nb::object generate_additional_queries(PyObject* original_query, PyObject* query_analysis,
                                       PyObject* current_results) {
  const char* f = "_generate_additional_queries";
  py::kind_arg(original_query, py::Kind::Str, f, "original_query");
  py::kind_arg(query_analysis, py::Kind::Dict, f, "query_analysis");
  py::kind_arg(current_results, py::Kind::List, f, "current_results");
  const Names& n = state().n;
  nb::object empty = py::own(PyList_New(0));
  nb::object keywords = py::item(query_analysis, n.keywords, empty.ptr());
  nb::object out = py::own(PyList_New(0));
  // With no keywords, the result is empty even when persons are present.
  if (!py::truth(keywords.ptr())) return out;

  nb::object first3 = py::own(PySequence_GetSlice(keywords.ptr(), 0, 3));
  nb::object it = py::own(PyObject_GetIter(first3.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    nb::object kw = nb::steal(raw);
    const Py_ssize_t len = py::check_int(PyObject_Length(kw.ptr()));
    if (len > 3) py::check_int(PyList_Append(out.ptr(), kw.ptr()));
  }
  py::check_no_error();

  const Py_ssize_t count = py::check_int(PyObject_Length(keywords.ptr()));
  if (count >= 2) {
    nb::object a = py::own(PySequence_GetItem(keywords.ptr(), 0));
    nb::object b = py::own(PySequence_GetItem(keywords.ptr(), 1));
    nb::object fmt = py::own(PyUnicode_FromString(""));
    // Formatting with an empty spec is format(x, ""), which is the str form for plain strings and
    // numbers.
    nb::object sa = py::own(PyObject_Format(a.ptr(), fmt.ptr()));
    nb::object sb = py::own(PyObject_Format(b.ptr(), fmt.ptr()));
    nb::object pair = py::own(PyUnicode_FromFormat("%U %U", sa.ptr(), sb.ptr()));
    py::check_int(PyList_Append(out.ptr(), pair.ptr()));
  }

  nb::object persons = py::item(query_analysis, n.persons, empty.ptr());
  if (py::truth(persons.ptr())) {
    nb::object first2 = py::own(PySequence_GetSlice(persons.ptr(), 0, 2));
    nb::object pit = py::own(PyObject_GetIter(first2.ptr()));
    while (PyObject* raw = PyIter_Next(pit.ptr())) {
      nb::object p = nb::steal(raw);
      py::check_int(PyList_Append(out.ptr(), p.ptr()));
    }
    py::check_no_error();
  }
  return py::own(PyList_GetSlice(out.ptr(), 0, 3));
}

namespace {

nb::object reflection_rounds(PyObject* self, PyObject* agent_id, PyObject* original_query, Memories& memories,
                             PyObject* initial_results, PyObject* query_analysis, PyObject* target_k) {
  const char* f = "_retrieve_with_reflection";
  py::kind_arg(agent_id, py::Kind::Str, f, "agent_id");
  py::kind_arg(original_query, py::Kind::Str, f, "original_query");
  if (memories.given_list()) py::kind_arg(memories.given_list(), py::Kind::List, f, "memories");
  py::kind_arg(initial_results, py::Kind::List, f, "initial_results");
  py::kind_arg(query_analysis, py::Kind::Dict, f, "query_analysis");
  nb::object target = py::int_arg_object(target_k, f, "target_k");
  const Names& n = state().n;

  // All results: one list for the whole call, the same object that each round
  // hands to the sub-query generator.
  nb::object all = py::own(PyList_GetSlice(initial_results, 0, PyList_GET_SIZE(initial_results)));
  nb::object seen = py::own(PySet_New(nullptr));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.ptr()); ++i) {
    nb::object id = py::item(PyList_GET_ITEM(all.ptr(), i), n.id, nullptr);
    // Results with a missing or falsy id are not added to seen.
    if (py::truth(id.ptr())) py::check_int(PySet_Add(seen.ptr(), id.ptr()));
  }

  // range(self.config.max_reflection_rounds)
  nb::object rounds_obj = py::getattr(py::getattr(self, n.config).ptr(), n.max_reflection_rounds);
  nb::object rounds_idx = py::own(PyNumber_Index(rounds_obj.ptr()));
  // PyNumber_AsSsize_t with a null exception type clamps an oversized count instead of raising.
  const Py_ssize_t rounds = PyNumber_AsSsize_t(rounds_idx.ptr(), nullptr);

  for (Py_ssize_t round = 0; round < rounds; ++round) {
    nb::object have = py::own(PyLong_FromSsize_t(PyList_GET_SIZE(all.ptr())));
    const int enough = py::check_int(PyObject_RichCompareBool(have.ptr(), target.ptr(), Py_GE));
    // Stops as soon as the collected count reaches target_k; a target already met runs no round.
    if (enough) break;

    nb::object subs =
        is_native(self, kGenerateAdditionalQueries)
            ? generate_additional_queries(original_query, query_analysis, all.ptr())
            : call_hook_args(self, kGenerateAdditionalQueries, {original_query, query_analysis, all.ptr()});
    // An empty list of sub-queries ends every remaining round.
    if (!py::truth(subs.ptr())) break;

    nb::object sit = py::own(PyObject_GetIter(subs.ptr()));
    while (PyObject* raw = PyIter_Next(sit.ptr())) {
      nb::object sub = nb::steal(raw);
      // Each sub-query is searched with target_k as its count.
      nb::object found = hybrid_search(self, agent_id, sub.ptr(), memories, target.ptr());
      nb::object fit = py::own(PyObject_GetIter(found.ptr()));
      while (PyObject* fraw = PyIter_Next(fit.ptr())) {
        nb::object r = nb::steal(fraw);
        nb::object id = py::item(r.ptr(), n.id, nullptr);
        if (!py::truth(id.ptr())) continue;
        const int known = py::check_int(PySet_Contains(seen.ptr(), id.ptr()));
        if (known) continue;
        // New results score 0.9 times their own score, which is written into the result object
        // itself.
        nb::object score = mul_float(score_of(r.ptr()).ptr(), 0.9);
        py::check_int(PyObject_SetItem(r.ptr(), n.hybrid_score, score.ptr()));
        py::check_int(PyList_Append(all.ptr(), r.ptr()));
        py::check_int(PySet_Add(seen.ptr(), id.ptr()));
      }
      py::check_no_error();
    }
    py::check_no_error();
    // all_results.sort(key=hybrid_score, reverse=True), in place.
    std::vector<nb::object> items = items_of(all.ptr());
    sort_by_hybrid_score(items);
    // The sorted items are written back over the same list object that later rounds hand to the
    // sub-query generator.
    for (std::size_t i = 0; i < items.size() && i < static_cast<std::size_t>(PyList_GET_SIZE(all.ptr())); ++i)
      py::check_int(PyList_SetItem(all.ptr(), static_cast<Py_ssize_t>(i), items[i].inc_ref().ptr()));
  }
  return all;
}

nb::object retrieve_core(PyObject* self, PyObject* agent_id, PyObject* query, Memories& memories,
                         PyObject* top_k, PyObject* enable_reflection) {
  const char* f = "retrieve";
  py::kind_arg(agent_id, py::Kind::Str, f, "agent_id");
  py::kind_arg(query, py::Kind::Str, f, "query");
  if (memories.given_list()) py::kind_arg(memories.given_list(), py::Kind::List, f, "memories");
  // None is kept as None; any other value must be an integer.
  nb::object k = top_k == Py_None ? nb::borrow(Py_None) : py::int_arg_object(top_k, f, "top_k");
  // The value is negative when enable_reflection was not given, and step 7 then reads the config.
  const int reflect_arg = py::opt_bool_arg(enable_reflection, f, "enable_reflection");
  const Names& n = state().n;

  // 1. The count: top_k, or the configured count when top_k is empty.
  if (!py::truth(k.ptr())) {
    nb::object configured = py::getattr(py::getattr(self, n.config).ptr(), n.final_top_k);
    k = configured.ptr() == Py_None ? std::move(configured)
                                    : py::int_arg_object(configured.ptr(), f, "final_top_k");
  }
  // 2. Nothing to search.
  if (memories.size() == 0) return py::own(PyList_New(0));

  // 3-4. Analysis and depth.
  nb::object analysis = is_native(self, kAnalyzeQuery) ? analyze_query(self, query)
                                                       : call_hook_args(self, kAnalyzeQuery, {query});
  nb::object depth = is_native(self, kComputeDynamicK)
                         ? compute_dynamic_k(analysis.ptr(), k.ptr())
                         : call_hook_args(self, kComputeDynamicK, {analysis.ptr(), k.ptr()});

  // 5. Hybrid search, widened to the depth.
  nb::object results = hybrid_search(self, agent_id, query, memories, depth.ptr());

  // 6. Person boost and time window.
  const bool symbolic = py::truth(py::item(analysis.ptr(), n.persons, nullptr).ptr()) ||
                        py::truth(py::item(analysis.ptr(), n.time_filter, nullptr).ptr());
  if (symbolic)
    results = is_native(self, kApplySymbolicFilter)
                  ? apply_symbolic_filter(results.ptr(), analysis.ptr())
                  : call_hook_args(self, kApplySymbolicFilter, {results.ptr(), analysis.ptr()});

  // 7. Reflection.
  bool reflect;
  if (reflect_arg >= 0)
    reflect = reflect_arg == 1;
  else
    reflect = py::truth(py::getattr(py::getattr(self, n.config).ptr(), n.enable_reflection).ptr());
  if (reflect) {
    const Py_ssize_t have = py::check_int(PyObject_Length(results.ptr()));
    nb::object have_obj = py::own(PyLong_FromSsize_t(have));
    // Reflection runs only when the results fall short of k.
    const int short_of = py::check_int(PyObject_RichCompareBool(have_obj.ptr(), k.ptr(), Py_LT));
    if (short_of)
      results =
          is_native(self, kRetrieveWithReflection)
              ? reflection_rounds(self, agent_id, query, memories, results.ptr(), analysis.ptr(), k.ptr())
              : call_hook_args(self, kRetrieveWithReflection,
                               {agent_id, query, memories.list(), results.ptr(), analysis.ptr(), k.ptr()});
  }

  // 8. The first k.
  nb::object cut = py::own(PySlice_New(nullptr, k.ptr(), nullptr));
  // Slicing with k as the stop; a None k returns every result.
  return py::own(PyObject_GetItem(results.ptr(), cut.ptr()));
}

}  // namespace

nb::object retrieve_with_reflection(PyObject* self, PyObject* agent_id, PyObject* original_query,
                                    PyObject* memories, PyObject* initial_results, PyObject* query_analysis,
                                    PyObject* target_k) {
  Memories m(memories);
  return reflection_rounds(self, agent_id, original_query, m, initial_results, query_analysis, target_k);
}

nb::object retrieve(PyObject* self, PyObject* agent_id, PyObject* query, PyObject* memories, PyObject* top_k,
                    PyObject* enable_reflection) {
  Memories m(memories);
  return retrieve_core(self, agent_id, query, m, top_k, enable_reflection);
}

nb::object retrieve_source(PyObject* self, PyObject* agent_id, PyObject* query,
                           const embedvault::MemorySource& memories, PyObject* top_k) {
  Memories m(memories);
  // Passes None for enable_reflection, so self.config decides whether reflection runs.
  return retrieve_core(self, agent_id, query, m, top_k, Py_None);
}

nb::object RetrieverRoad::retrieve(PyObject* agent_id, PyObject* query, embedvault::SearchMemories& memories,
                                   PyObject* top_k) const {
  // The native road is taken only when the memories come from a source and the retriever is
  // accepted as a native Blendseek for retrieve.
  if (memories.source() != nullptr && py::engine<Blendseek>(retriever_, {"retrieve"}))
    return retrieve_source(retriever_, agent_id, query, *memories.source(), top_k);
  // Otherwise the retriever's own retrieve is called with keyword arguments, and a memories list
  // is built to pass to it.
  return py::call_method_kw(retriever_, "retrieve", {agent_id, query, memories.list(), top_k},
                            {"agent_id", "query", "memories", "top_k"});
}

nb::object search_semantic_only(PyObject* self, PyObject* agent_id, PyObject* query, PyObject* memories,
                                PyObject* top_k) {
  const char* f = "search_semantic_only";
  py::kind_arg(agent_id, py::Kind::Str, f, "agent_id");
  py::kind_arg(query, py::Kind::Str, f, "query");
  py::kind_arg(memories, py::Kind::List, f, "memories");
  nb::object k = py::int_arg_object(top_k, f, "top_k");
  const Names& n = state().n;
  nb::object vault = py::getattr(self, n.embedvault);
  embedvault::SearchMemories handed(memories);
  nb::object result = embedvault::VaultRoad(vault.ptr()).semantic_search(agent_id, query, handed, k.ptr());
  // The vault's answer must be a list; anything else raises, naming this function.
  py::result_of_kind(result.ptr(), py::Kind::List, f);
  return result;
}

nb::object search_keyword_only(PyObject* self, PyObject* query, PyObject* memories, PyObject* top_k) {
  const char* f = "search_keyword_only";
  py::kind_arg(query, py::Kind::Str, f, "query");
  py::kind_arg(memories, py::Kind::List, f, "memories");
  nb::object k = py::int_arg_object(top_k, f, "top_k");
  const Names& n = state().n;
  nb::object vault = py::getattr(self, n.embedvault);
  embedvault::SearchMemories handed(memories);
  nb::object result = embedvault::VaultRoad(vault.ptr()).keyword_search(query, handed, k.ptr());
  // Same result check as for the semantic search.
  py::result_of_kind(result.ptr(), py::Kind::List, f);
  return result;
}

}  // namespace orlith::blendseek
