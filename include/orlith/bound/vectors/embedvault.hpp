// The memory vector index (LocalEmbedvault) in the shared library: the
// vector file and cache operations (src/bound/vectors/embedvault_<part>.cpp, their
// shared steps in embedvault_store.hpp) and the searches
// (src/bound/vectors/embedvault_search.cpp). The embedvault module binds
// them; a sibling reaches an index through its road (embedvault_road.hpp,
// VaultRoad), which calls them directly when the index is the package's own
// with the method left as it is, else calls the method through Python.
#pragma once

#include <Python.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "orlith/api.hpp"
#include "orlith/bound/vectors/embedding.hpp"
#include "orlith/bound/vectors/embedvault_memory_source.hpp"
#include "orlith/bound/vectors/embedvault_state.hpp"
#include "orlith/kit/kit.hpp"

namespace ORLITH_API orlith {
namespace embedvault {

// The C++ side of a LocalEmbedvault instance (everything else lives in its
// attributes, read at call time).
struct Vault {
  // vectors.json files whose last read failed: a later save moves them aside
  // instead of overwriting what could not be read.
  std::set<std::string> unreadable;
};

// Module-wide state: objects captured when the module loads.
struct State {
  PyObject* module = nullptr;           // this module (borrowed; lives as long as the process)
  PyObject* create_vector = nullptr;    // the embedding module's own create_vector
  PyObject* client_type = nullptr;      // RemoteEmbeddingClient
  PyTypeObject* vector_type = nullptr;  // the type create_vector returns
  PyTypeObject* vault_type = nullptr;   // LocalEmbedvault
  PyTypeObject* map_type = nullptr;     // the cache entry type
};
State& state();

// ---- messages ---------------------------------------------------------------
// The index's "[Embedvault] " lines (kDiag.err / kDiag.out; false on a
// Python error).
inline constexpr orlith::py::Diag kDiag{"Embedvault", "norvane_mcp.orlith.embedvault"};

// Runs step() as a step whose failure the index reports instead of raising:
// when it raises an error of the kind Exception, on_failure() runs and
// "[Embedvault] <what>: <error>" is written to sys.stderr, and the result is
// false. Any other error (KeyboardInterrupt, ...) and a failing write are
// raised.
template <class Step, class OnFailure>
bool reported(std::string_view what, Step&& step, OnFailure&& on_failure) {
  std::string error;
  try {
    step();
    return true;
  } catch (nanobind::python_error& e) {
    error = orlith::py::caught_exception_text(e);
  }
  on_failure();
  kDiag.err(std::string(what) + ": " + error);
  return false;
}
template <class Step>
bool reported(std::string_view what, Step&& step) {
  return reported(what, step, [] {});
}

// Everything below raises a Python error as nb::python_error.

// ---- attributes and overrides ---------------------------------------------
// True when `self` is exactly LocalEmbedvault and `name` is not replaced on
// the instance, so the C++ implementation can be used directly.
inline bool native_method(PyObject* self, const char* name) {
  return orlith::py::exactly(self, state().vault_type, {name});
}
// True when this module's create_vector is still the embedding module's own.
bool native_create_vector();
// This module's global `name`, looked up now (NameError when missing).
nb::object module_global(const char* name);
// client.embed(text): the package's own client by a direct call, any other
// (or one whose embed is replaced) through Python.
nb::object embed_with(PyObject* client, PyObject* text);
// A float64 buffer view of a vector object of our vector type (or any
// object exporting a one-dimensional "d" buffer); false when it has none.
bool float_buffer(PyObject* o, std::vector<double>& out);
// A list whose items are all exact floats, read into `out`.
bool exact_float_list(PyObject* o, std::vector<double>& out);
// A new list of the floats.
nb::object float_list(const double* p, std::size_t n);
// A new list of the floats of vector i of a chunk, or of a slot's vector
// (`s.has_data()`).
nb::object float_list(const Chunk& c, std::uint32_t i);
inline nb::object float_list(const Slot& s) { return float_list(*s.chunk, s.idx); }

// ---- the operations searches reuse ----------------------------------------
// Loads the agent's vectors (self._load_vectors when it is replaced).
void load_any(PyObject* self, Vault* v, PyObject* agent_id, WorkMap& out);
// The cached state of the agent when its cache entry is ours (null
// otherwise, also when not cached).
FileRef cached_state(PyObject* self, PyObject* agent_id);
// The same for a search: a state whose file another writer changed since
// takes in what was appended, or is dropped (null: the caller reads the
// file again), so that a search never scores a vector the file no longer
// holds.
FileRef current_state(PyObject* self, PyObject* agent_id);
// Looks `key` up in the map: its position, -1 when absent.
Py_ssize_t work_find(WorkMap& wm, PyObject* key);
// The value of item i as a Python list/object (the stored list).
nb::object item_value(const Item& it);
// A vector that a search makes for a memory without one: what add_vector
// would be given (entry id, text) and what it would give back (`list`: the
// stored list, None after a reported failure; null when `slot` holds the
// vector as floats).
struct NewVector {
  nb::object entry_id;
  nb::object text;
  nb::object list;
  Slot slot;
};
// The vectors of a search's memories without one, made as add_vector makes
// each (the same failure lines, the same stored vectors) but embedded in one
// embed_batch call when the client offers one (else one embed per text) and
// saved with one write. When add_vector is replaced, it is called for each.
void add_vectors_for_search(PyObject* self, Vault* v, PyObject* agent_id, std::vector<NewVector>& items);

// Searches (search.cpp); each gives its list of results.
nb::object semantic_search(PyObject* self, Vault* v, PyObject* agent_id, PyObject* query, PyObject* memories,
                           PyObject* top_k, PyObject* threshold);
// semantic_search over memories their owner holds (threshold 0.0).
nb::object semantic_search_source(PyObject* self, Vault* v, PyObject* agent_id, PyObject* query,
                                  const MemorySource& memories, PyObject* top_k);
// hybrid_search over memories their owner holds (threshold 0.0).
nb::object hybrid_search_source(PyObject* self, Vault* v, PyObject* agent_id, PyObject* query,
                                const MemorySource& memories, PyObject* top_k, PyObject* semantic_weight,
                                PyObject* keyword_weight);
// keyword_search over memories their owner holds.
nb::object keyword_search_source(PyObject* query, const MemorySource& memories, PyObject* top_k);
nb::object keyword_search(PyObject* self, PyObject* query, PyObject* memories, PyObject* top_k);
nb::object hybrid_search(PyObject* self, Vault* v, PyObject* agent_id, PyObject* query, PyObject* memories,
                         PyObject* top_k, PyObject* semantic_weight, PyObject* keyword_weight,
                         PyObject* threshold);

}  // namespace embedvault
}  // namespace orlith
