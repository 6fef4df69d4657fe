// norvane_mcp.orlith.blendseek: the memory retriever. Reads a query,
// widens the search depth with its complexity, runs the vector index's hybrid
// search, raises results that name the query's persons and, when asked,
// searches again with sub-queries. One retriever serves the process.
#include <nanobind/nanobind.h>

#include "orlith/bound/vectors/blendseek.hpp"
#include "orlith/kit/imports.hpp"
#include "orlith/kit/internals.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/nanobind_state.hpp"

namespace orlith::blendseek {

using namespace nb::literals;

namespace {

// Sets up the retriever module. Every attribute and key name is interned once into state().n, the
// vector-index and embedding names are imported as module globals, a RetrievalConfig dataclass is
// built, and the Blendseek class is registered with its hook functions kept in state().originals.
// The process-wide retriever lives in the module dict under _retriever_singleton, guarded by the
// lock stored under _retriever_lock. Both, like the imported names, are read by name at each use,
// so rebinding a module attribute changes what later calls see. Module init runs init_names before
// anything reads state().n.
nb::object names_tuple(std::initializer_list<const char*> names) {
  nb::object t = py::own(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  Py_ssize_t i = 0;
  for (const char* n : names) PyTuple_SET_ITEM(t.ptr(), i++, py::interned(n));
  return t;
}

void init_names() {
  Names& n = state().n;
  for (int i = 0; i < kHookCount; ++i) n.hooks[i] = py::interned(kHookNames[i]);
  n.get = py::interned("get");
  n.id = py::interned("id");
  n.hybrid_score = py::interned("hybrid_score");
  n.persons = py::interned("persons");
  n.keywords = py::interned("keywords");
  n.time_filter = py::interned("time_filter");
  n.start = py::interned("start");
  n.end = py::interned("end");
  n.complexity = py::interned("complexity");
  n.embedvault = py::interned("embedvault");
  n.config = py::interned("config");
  n.lower = py::interned("lower");
  n.semantic_weight = py::interned("semantic_weight");
  n.keyword_weight = py::interned("keyword_weight");
  n.final_top_k = py::interned("final_top_k");
  n.enable_reflection = py::interned("enable_reflection");
  n.max_reflection_rounds = py::interned("max_reflection_rounds");
  n.singleton = py::interned("_retriever_singleton");
  n.lock = py::interned("_retriever_lock");
  n.acquire = py::interned("acquire");
  n.release = py::interned("release");
  n.get_embedvault = py::interned("get_embedvault");
  n.retrieval_config = py::interned("RetrievalConfig");
  n.fromisoformat = py::interned("fromisoformat");
  // kw_construct is the keyword-names tuple of the vectorcall in get_retriever, which passes its
  // two arguments as embedvault= and config= in that order; State keeps its reference.
  n.kw_construct = names_tuple({"embedvault", "config"}).release().ptr();
}

// A module-level name, looked up when it is used (NameError when removed).
nb::object global(PyObject* name) {
  PyObject* v = py::found(PyDict_GetItemWithError(state().module_dict, name));
  if (v) return nb::borrow(v);
  py::raise(PyExc_NameError, "name '" + py::text(name) + "' is not defined");
}

// from <module> import <name>, bound as a module-level name.
void import_into(nb::module_& m, const char* module, const char* name) {
  nb::object value = py::import_attr(module, name);
  // Set as a module attribute so that global() finds it in the module dict.
  py::check_int(PyObject_SetAttrString(m.ptr(), name, value.ptr()));
}

// Builds RetrievalConfig with dataclasses.make_dataclass from (name, type, field(default=...))
// triples. Every default is an immutable int, float or bool, so a plain default serves every
// instance and no default_factory is needed.
void make_retrieval_config(nb::module_& m) {
  nb::object dataclasses = py::own(PyImport_ImportModule("dataclasses"));
  nb::object field = py::own(PyObject_GetAttrString(dataclasses.ptr(), "field"));
  nb::object make = py::own(PyObject_GetAttrString(dataclasses.ptr(), "make_dataclass"));
  PyObject* int_t = reinterpret_cast<PyObject*>(&PyLong_Type);
  PyObject* float_t = reinterpret_cast<PyObject*>(&PyFloat_Type);
  PyObject* bool_t = reinterpret_cast<PyObject*>(&PyBool_Type);
  struct Spec {
    const char* name;
    PyObject* kind;
    PyObject* dflt;
  };
  // The default objects are owned here and only borrowed by specs, so they must outlive the loop
  // that builds the fields.
  nb::object d10 = py::own(PyLong_FromLong(10)), d5 = py::own(PyLong_FromLong(5)),
             d2 = py::own(PyLong_FromLong(2));
  nb::object d06 = py::own(PyFloat_FromDouble(0.6)), d04 = py::own(PyFloat_FromDouble(0.4)),
             d01 = py::own(PyFloat_FromDouble(0.1));
  const Spec specs[] = {
      {"semantic_top_k", int_t, d10.ptr()},
      {"keyword_top_k", int_t, d10.ptr()},
      {"final_top_k", int_t, d5.ptr()},
      {"semantic_weight", float_t, d06.ptr()},
      {"keyword_weight", float_t, d04.ptr()},
      {"enable_query_expansion", bool_t, Py_False},
      {"enable_reflection", bool_t, Py_False},
      {"max_reflection_rounds", int_t, d2.ptr()},
      {"min_score_threshold", float_t, d01.ptr()},
  };
  nb::object fields = py::own(PyList_New(0));
  for (const Spec& s : specs) {
    // Py_BuildValue's O format takes its own reference to the default, so the field keeps it after
    // d10 and the others are gone.
    nb::object kwargs = py::own(Py_BuildValue("{s:O}", "default", s.dflt));
    nb::object empty = py::own(PyTuple_New(0));
    nb::object f = py::own(PyObject_Call(field.ptr(), empty.ptr(), kwargs.ptr()));
    nb::object entry = py::own(Py_BuildValue("(sOO)", s.name, s.kind, f.ptr()));
    py::check_int(PyList_Append(fields.ptr(), entry.ptr()));
  }
  nb::object cls = py::own(PyObject_CallFunction(make.ptr(), "sO", "RetrievalConfig", fields.ptr()));
  nb::object module_name = py::own(PyModule_GetNameObject(m.ptr()));
  // __module__ is set to this module's name, so the class names its home here instead of whatever
  // make_dataclass chose; repr and pickle's class lookup use this.
  py::check_int(PyObject_SetAttrString(cls.ptr(), "__module__", module_name.ptr()));
  py::check_int(PyObject_SetAttrString(m.ptr(), "RetrievalConfig", cls.ptr()));
}

// Releases the module lock, setting aside the pending error (if any) of the
// work done under it for the time of the call; an error of the release
// itself is raised instead.
void release_lock(const nb::object& lock) {
  py::KeepPendingError keep;
  py::own(PyObject_CallMethodNoArgs(lock.ptr(), state().n.release));
}

// Double-checked creation. A non-None singleton seen without the lock is returned at once.
// Otherwise the lock is taken and the dict is read again, since another thread may have stored one
// between the check and the acquire. Only the call that finds None creates the instance, so
// arguments given later are ignored.
nb::object get_retriever(nb::handle embedvault, nb::handle config) {
  State& s = state();
  {
    nb::object current = global(s.n.singleton);
    if (current.ptr() != Py_None) return current;
  }
  nb::object lock = global(s.n.lock);
  py::own(PyObject_CallMethodNoArgs(lock.ptr(), s.n.acquire));
  nb::object result;
  {
    // A lookup error leaves result empty with the error pending, and nothing is created.
    PyObject* current = PyDict_GetItemWithError(s.module_dict, s.n.singleton);
    if (current && current != Py_None) {
      result = nb::borrow(current);
    } else if (!PyErr_Occurred()) {
      PyObject* args[] = {embedvault.ptr(), config.ptr()};
      // Calls the registered Blendseek type itself, with nargsf 0 and kw_construct, which amounts
      // to Blendseek(embedvault=..., config=...).
      result = nb::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(s.type), args, 0, s.n.kw_construct));
      // If storing fails, the new instance is dropped, so the singleton stays unset and the next
      // call tries again.
      if (result && PyDict_SetItem(s.module_dict, s.n.singleton, result.ptr()) < 0) result.reset();
    }
  }
  // Release the lock whatever happened, keeping the error of the creation.
  release_lock(lock);
  // Any error left by the lookup, the construction or the store surfaces here, after the lock is
  // free.
  py::check(result);
  return result;
}

// Sets the singleton back to None under the lock; a store error is held in rc until the lock is
// released, then raised.
void reset_retriever() {
  State& s = state();
  nb::object lock = global(s.n.lock);
  py::own(PyObject_CallMethodNoArgs(lock.ptr(), s.n.acquire));
  const int rc = PyDict_SetItem(s.module_dict, s.n.singleton, Py_None);
  release_lock(lock);
  py::check_int(rc);
}

}  // namespace

// Binds Blendseek's Python methods to the free functions. The wrappers hand over the instance's
// Python object, because functions such as analyze_query look up hooks and attributes on the
// instance.
void register_class(nb::module_& m) {
  m.doc() =
      "Memory retriever: query analysis, dynamic depth, hybrid search through the vector index, person "
      "boost, time window and optional reflection rounds.";
  // dynamic_attr gives each instance a __dict__, which __init__ needs to store embedvault and
  // config as plain attributes.
  nb::class_<Blendseek> cls(
      m, "Blendseek", nb::dynamic_attr(),
      "Hybrid memory retrieval over the memories a caller hands in: analyses the query "
      "(keywords, persons, time window), widens the depth, asks the vector index's hybrid "
      "search and boosts the memories that name the query's persons.");
  cls.def(
      "__init__",
      [](Self self, nb::handle embedvault, nb::handle config) {
        State& s = state();
        nb::object vault = nb::borrow(embedvault);
        // Any value py::truth judges false, not only None, is replaced by the result of the
        // module's get_embedvault.
        const bool has_vault = py::truth(vault.ptr());
        if (!has_vault) {
          nb::object getter = global(s.n.get_embedvault);
          vault = py::own(PyObject_CallNoArgs(getter.ptr()));
        }
        nb::object cfg = nb::borrow(config);
        const bool has_cfg = py::truth(cfg.ptr());
        if (!has_cfg) {
          nb::object factory = global(s.n.retrieval_config);
          cfg = py::own(PyObject_CallNoArgs(factory.ptr()));
        }
        // The C++ part is constructed only after both defaults are resolved, so a failing getter
        // or factory raises before construction.
        new (self.p) Blendseek();
        py::check_int(PyObject_SetAttr(self.h.ptr(), s.n.embedvault, vault.ptr()));
        py::check_int(PyObject_SetAttr(self.h.ptr(), s.n.config, cfg.ptr()));
      },
      "embedvault"_a.none() = nb::none(), "config"_a.none() = nb::none(),
      nb::sig("def __init__(self, embedvault: object | None = None, config: RetrievalConfig | None = None) "
              "-> None"),
      "A retriever over a memory vector index (the process-wide one when None) with its settings. Hosts "
      "normally take the process-wide one from get_retriever().");

  cls.def(
      "retrieve",
      [](Self self, nb::handle agent_id, nb::handle query, nb::handle memories, nb::handle top_k,
         nb::handle enable_reflection) {
        return retrieve(self.h.ptr(), agent_id.ptr(), query.ptr(), memories.ptr(), top_k.ptr(),
                        enable_reflection.ptr());
      },
      "agent_id"_a.none(), "query"_a.none(), "memories"_a.none(), "top_k"_a.none() = nb::none(),
      "enable_reflection"_a.none() = nb::none(),
      nb::sig("def retrieve(self, agent_id: str, query: str, memories: list[dict], top_k: int | None = None, "
              "enable_reflection: bool | None = None) -> list[dict]"),
      "Returns the best memories of the given list for the query: query analysis (keywords, persons, time "
      "window), depth widened by the query's complexity, the vector index's hybrid search, a boost for "
      "memories naming the query's persons, the time-window check and, when enabled, reflection rounds. "
      "Results are copies with \"hybrid_score\", best first.");
  // The underscore steps are ordinary instance methods, so a subclass can replace them;
  // analyze_query then routes through the replacement.
  cls.def(
      "_analyze_query", [](Self self, nb::handle query) { return analyze_query(self.h.ptr(), query.ptr()); },
      "query"_a.none());
  cls.def("_get_stopwords", [](Self) { return get_stopwords(); });
  cls.def(
      "_extract_time_filter", [](Self, nb::handle query) { return extract_time_filter(query.ptr()); },
      "query"_a.none());
  cls.def(
      "_estimate_complexity",
      [](Self, nb::handle query, nb::handle keywords, nb::handle persons, nb::handle time_filter) {
        return py::as_result(
            estimate_complexity(query.ptr(), keywords.ptr(), persons.ptr(), time_filter.ptr()));
      },
      "query"_a.none(), "keywords"_a.none(), "persons"_a.none(), "time_filter"_a.none());
  cls.def(
      "_compute_dynamic_k",
      [](Self, nb::handle query_analysis, nb::handle base_k) {
        return compute_dynamic_k(query_analysis.ptr(), base_k.ptr());
      },
      "query_analysis"_a.none(), "base_k"_a.none());
  cls.def(
      "_apply_symbolic_filter",
      [](Self, nb::handle results, nb::handle query_analysis) {
        return apply_symbolic_filter(results.ptr(), query_analysis.ptr());
      },
      "results"_a.none(), "query_analysis"_a.none());
  cls.def(
      "_retrieve_with_reflection",
      [](Self self, nb::handle agent_id, nb::handle original_query, nb::handle memories,
         nb::handle initial_results, nb::handle query_analysis, nb::handle target_k) {
        return retrieve_with_reflection(self.h.ptr(), agent_id.ptr(), original_query.ptr(), memories.ptr(),
                                        initial_results.ptr(), query_analysis.ptr(), target_k.ptr());
      },
      "agent_id"_a.none(), "original_query"_a.none(), "memories"_a.none(), "initial_results"_a.none(),
      "query_analysis"_a.none(), "target_k"_a.none());
  cls.def(
      "_generate_additional_queries",
      [](Self, nb::handle original_query, nb::handle query_analysis, nb::handle current_results) {
        return py::as_result(
            generate_additional_queries(original_query.ptr(), query_analysis.ptr(), current_results.ptr()));
      },
      "original_query"_a.none(), "query_analysis"_a.none(), "current_results"_a.none());
  cls.def(
      "search_semantic_only",
      [](Self self, nb::handle agent_id, nb::handle query, nb::handle memories, nb::handle top_k) {
        return py::as_result(
            search_semantic_only(self.h.ptr(), agent_id.ptr(), query.ptr(), memories.ptr(), top_k.ptr()));
      },
      "agent_id"_a.none(), "query"_a.none(), "memories"_a.none(), "top_k"_a.none() = 5,
      nb::sig("def search_semantic_only(self, agent_id: str, query: str, memories: list[dict], top_k: int = "
              "5) -> list[dict]"),
      "The vector index's semantic search over the given memories.");
  cls.def(
      "search_keyword_only",
      [](Self self, nb::handle query, nb::handle memories, nb::handle top_k) {
        return search_keyword_only(self.h.ptr(), query.ptr(), memories.ptr(), top_k.ptr());
      },
      "query"_a.none(), "memories"_a.none(), "top_k"_a.none() = 5,
      nb::sig(
          "def search_keyword_only(self, query: str, memories: list[dict], top_k: int = 5) -> list[dict]"),
      "The vector index's keyword search over the given memories.");

  // After all definitions, each hook's function is read from the class's own dict and given a
  // strong reference, so state().originals keeps the original even if the class attribute is
  // replaced later.
  State& s = state();
  s.type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  for (int i = 0; i < kHookCount; ++i) {
    PyObject* fn = PyDict_GetItemWithError(py::type_dict(s.type), s.n.hooks[i]);
    py::check(fn);
    Py_INCREF(fn);
    s.originals[i] = fn;
  }
}

}  // namespace orlith::blendseek

// Names are interned before anything reads State. module_dict gets an extra reference because
// State keeps the pointer after this function returns.
NB_MODULE(blendseek, m) {
  orlith::py::share_nanobind_state();
  using namespace orlith::blendseek;
  namespace py = orlith::py;
  State& s = state();
  init_names();
  s.module_dict = m.attr("__dict__").ptr();
  Py_INCREF(s.module_dict);
  s.zero = py::check(PyLong_FromLong(0));

  // The vector index names the kind of the retriever's index and supplies the
  // process-wide one; the embedding module must be present for it.
  import_into(m, "norvane_mcp.orlith.embedvault", "LocalEmbedvault");
  import_into(m, "norvane_mcp.orlith.embedvault", "get_embedvault");
  import_into(m, "norvane_mcp.orlith.embedding", "RemoteEmbeddingClient");

  // The datetime class is cached in State; its fromisoformat name is interned in init_names.
  nb::object datetime = py::own(PyImport_ImportModule("datetime"));
  s.datetime_type = py::own(PyObject_GetAttrString(datetime.ptr(), "datetime")).release().ptr();
  nb::object thread = py::own(PyImport_ImportModule("_thread"));
  // _thread.allocate_lock makes a plain, non-reentrant lock. Code that runs while get_retriever
  // holds it, such as Blendseek's construction, must not call get_retriever or reset_retriever
  // again.
  nb::object lock = py::own(PyObject_CallMethod(thread.ptr(), "allocate_lock", nullptr));

  make_retrieval_config(m);
  // None is the value that get_retriever and reset_retriever treat as no retriever yet.
  m.attr("_retriever_singleton") = nb::none();
  m.attr("_retriever_lock") = nb::handle(lock.ptr());
  register_class(m);

  m.def(
      "get_retriever",
      [](nb::handle embedvault, nb::handle config) { return get_retriever(embedvault, config); },
      "embedvault"_a.none() = nb::none(), "config"_a.none() = nb::none(),
      nb::sig("def get_retriever(embedvault: object | None = None, config: RetrievalConfig | None = None) -> "
              "Blendseek"),
      "Returns the process-wide retriever, created on the first call over the index and settings given then "
      "(later arguments are ignored).");
  m.def(
      "reset_retriever", [] { reset_retriever(); }, nb::sig("def reset_retriever() -> None"),
      "Forgets the process-wide retriever; the next get_retriever() creates a new one.");
  orlith::py::enable_signatures(m.ptr());
}
