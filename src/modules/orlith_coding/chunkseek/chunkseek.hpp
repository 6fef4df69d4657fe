// Shared declarations of the chunkseek module.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "orlith/core/code_contexts.hpp"
#include "orlith/core/code_score.hpp"
#include "orlith/glue/kit.hpp"

namespace orlith::chunkseek {

namespace nb = nanobind;
namespace code = orlith::code;
using orlith::py::Ref;

inline constexpr const char* kModule = "norvane_mcp.orlith_coding.chunkseek";

// Element addresses items[start, end) = base, base + stride, ... (start is
// the previous run's end).
struct AddressRun {
  std::uint32_t end;
  std::uint64_t base;
  std::uint64_t stride;
};

// A stored vector as doubles, valid while its list holds the same element
// objects it held when converted. The snapshot keeps those objects alive, so
// their addresses cannot be taken by other objects. The identity test reads
// only the list's element pointers when their addresses form a few runs of
// equal steps (`runs`, as when the objects were made one after another);
// otherwise `low` holds the low 32 bits of each address and `high` their
// common upper half (when they share one, `split`), or the snapshot itself
// is compared.
struct CachedVector {
  Ref list;
  Ref snapshot;           // tuple of the list's elements when converted
  std::size_t count = 0;  // its length
  std::vector<double> values;
  std::vector<AddressRun> runs;
  std::vector<std::uint32_t> low;
  std::uint64_t high = 0;
  bool split = false;   // `low`/`high` usable
  bool floats = false;  // every element an exact float (else: values unused)
  double norm = 0.0;
  std::uint64_t used = 0;  // the question that last used it
  std::uint64_t held = 0;  // the pruning that last found a kept corpus referring to it
};

// Where a chunk's vector was found last: the map's entry, valid while the
// map (same object, same version tag) has not changed, and its converted
// form, valid while no cached vector was dropped since.
struct VecSlot {
  PyObject* map = nullptr;
  std::uint64_t version = 0;
  PyObject* value = nullptr;  // borrowed from the map
  CachedVector* cached = nullptr;
  std::uint64_t epoch = 0;
};

// One agent's chunks as C++ data, kept while the store's list is unchanged.
struct AgentCorpus {
  explicit AgentCorpus(std::shared_ptr<code::Vocabulary> vocab = nullptr) : corpus(std::move(vocab)) {}
  code::ContextListRef list;
  code::Corpus corpus;
  std::vector<Ref> keys;  // per chunk: its vector key as a str (null: none)
  std::vector<VecSlot> slots;
};

struct Seeker {
  std::unordered_map<std::string, std::shared_ptr<AgentCorpus>> agents;
  std::unordered_map<PyObject*, CachedVector> vectors;
  std::uint64_t question = 0;
  std::uint64_t last_prune = 0;  // the question that last looked for old vectors
  std::uint64_t epoch = 1;       // changes whenever cached vectors that slots refer to are dropped
  // Vector passes running (another thread may start one while this one
  // waits for the host's code): while more than one runs, cached vectors are
  // neither converted again nor dropped, so the pointers each pass holds stay
  // valid.
  int busy = 0;
};

// Module-wide state, set when the module loads.
struct State {
  PyTypeObject* seeker_type = nullptr;  // the Chunkseek type
};
State& state();
inline PyTypeObject* seeker_type() { return state().seeker_type; }

// Reads a chunk record of the interpreter as the scoring reads it.
void fields_from_py(PyObject* chunk, code::ChunkFields& f);

// The operations behind the bindings (module code: they throw).
nb::object search(PyObject* self, Seeker& s, PyObject* agent_id, PyObject* query, PyObject* top_k,
                  PyObject* alpha, PyObject* file_paths_filter);
// The question as given, scored instead of the one without its file name
// when that file filter passes no file the search would gather.
struct WholeQuestion {
  PyObject* query;
  std::int64_t top_k;  // for the whole question's own breadth
  bool taken = false;  // set when it was scored
};
nb::object hybrid_search(PyObject* self, Seeker& s, PyObject* agent_id, PyObject* query, PyObject* top_k,
                         PyObject* alpha, PyObject* file_filter, PyObject* route_tokens,
                         PyObject* file_paths_filter, WholeQuestion* whole = nullptr);

// Raises a recorded scoring error as the interpreter's exception.
[[noreturn]] inline void raise_error(const code::Error& e) {
  orlith::py::set_gather_error(e);
  orlith::py::raise_pending();
}

}  // namespace orlith::chunkseek
