// The memory retriever (Blendseek) in the shared library: its query
// analysis (src/bound/vectors/blendseek_analysis.cpp) and retrieval road
// (src/bound/vectors/blendseek_pipeline.cpp). The blendseek module binds them; the
// memory store reaches a retriever by its road (RetrieverRoad).
#pragma once

#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "orlith/api.hpp"
#include "orlith/bound/vectors/embedvault_memory_source.hpp"
#include "orlith/bound/vectors/embedvault_road.hpp"
#include "orlith/kit/kit.hpp"

namespace ORLITH_API orlith {
namespace blendseek {

namespace nb = nanobind;

// The retriever keeps nothing in C++: its `embedvault` and `config` live in the
// instance dict like any attribute, so hosts may read, replace and extend them.
struct Blendseek {};
using Self = nb::pointer_and_handle<Blendseek>;

// Operations that the retriever calls on itself. They are looked up on the
// instance like any method, so a subclass or an instance attribute may replace
// one; the plain class runs its own code directly.
enum Hook {
  kAnalyzeQuery,
  kGetStopwords,
  kExtractTimeFilter,
  kEstimateComplexity,
  kComputeDynamicK,
  kApplySymbolicFilter,
  kRetrieveWithReflection,
  kGenerateAdditionalQueries,
  kHookCount
};
inline constexpr const char* kHookNames[kHookCount] = {"_analyze_query",
                                                       "_get_stopwords",
                                                       "_extract_time_filter",
                                                       "_estimate_complexity",
                                                       "_compute_dynamic_k",
                                                       "_apply_symbolic_filter",
                                                       "_retrieve_with_reflection",
                                                       "_generate_additional_queries"};

struct Names {
  PyObject* hooks[kHookCount];
  PyObject* get;
  PyObject* id;
  PyObject* hybrid_score;
  PyObject* persons;
  PyObject* keywords;
  PyObject* time_filter;
  PyObject* start;
  PyObject* end;
  PyObject* complexity;
  PyObject* embedvault;
  PyObject* config;
  PyObject* lower;
  PyObject* semantic_weight;
  PyObject* keyword_weight;
  PyObject* final_top_k;
  PyObject* enable_reflection;
  PyObject* max_reflection_rounds;
  PyObject* singleton;
  PyObject* lock;
  PyObject* acquire;
  PyObject* release;
  PyObject* get_embedvault;
  PyObject* retrieval_config;
  PyObject* fromisoformat;
  // Keyword-name tuple of the retriever's construction.
  PyObject* kw_construct;  // embedvault, config
};

struct State {
  PyObject* module_dict = nullptr;  // strong; the module lives for the process
  PyTypeObject* type = nullptr;     // Blendseek
  PyObject* originals[kHookCount] = {};
  PyObject* datetime_type = nullptr;
  PyObject* zero = nullptr;  // 0 as the default score
  Names n{};
};
State& state();

// True when `self` runs the class's own code for `hook`: its type is exactly
// Blendseek, no instance attribute shadows the method and the class's method
// is the one defined here.
bool is_native(PyObject* self, Hook hook);
// Bound method `hook` of `self` (new reference).
nb::object method(PyObject* self, Hook hook);

// Stable sort of `items` by their "hybrid_score" (0 when absent), highest
// first; the key of each item is read once, in order, as list.sort does.
void sort_by_hybrid_score(std::vector<nb::object>& items);

nb::object to_list(const std::vector<nb::object>& items);

// The operations, each checking its own arguments (new reference or throws).
nb::object analyze_query(PyObject* self, PyObject* query);
nb::object get_stopwords();
nb::object extract_time_filter(PyObject* query);
nb::object estimate_complexity(PyObject* query, PyObject* keywords, PyObject* persons, PyObject* time_filter);
nb::object compute_dynamic_k(PyObject* query_analysis, PyObject* base_k);
nb::object apply_symbolic_filter(PyObject* results, PyObject* query_analysis);
nb::object retrieve_with_reflection(PyObject* self, PyObject* agent_id, PyObject* original_query,
                                    PyObject* memories, PyObject* initial_results, PyObject* query_analysis,
                                    PyObject* target_k);
nb::object generate_additional_queries(PyObject* original_query, PyObject* query_analysis,
                                       PyObject* current_results);
nb::object retrieve(PyObject* self, PyObject* agent_id, PyObject* query, PyObject* memories, PyObject* top_k,
                    PyObject* enable_reflection);
// retrieve over memories the store holds: the package's own vector index
// takes them as they are; a host's index or hook gets them as a list.
nb::object retrieve_source(PyObject* self, PyObject* agent_id, PyObject* query,
                           const embedvault::MemorySource& memories, PyObject* top_k);
// The road to a retriever: the package's own Blendseek, or a host's object
// in its place. Memories their owner holds go to the package's own
// retriever directly when its `retrieve` is not replaced (py::engine); any
// other call is retriever.retrieve(agent_id=, query=, memories=, top_k=)
// through Python. A new reference; a Python error raises.
class RetrieverRoad {
 public:
  explicit RetrieverRoad(PyObject* retriever) : retriever_(retriever) {}
  nb::object retrieve(PyObject* agent_id, PyObject* query, embedvault::SearchMemories& memories,
                      PyObject* top_k) const;

 private:
  PyObject* retriever_;  // borrowed: the caller holds it
};

nb::object search_semantic_only(PyObject* self, PyObject* agent_id, PyObject* query, PyObject* memories,
                                PyObject* top_k);
nb::object search_keyword_only(PyObject* self, PyObject* query, PyObject* memories, PyObject* top_k);

void register_class(nb::module_& m);

}  // namespace blendseek
}  // namespace orlith
