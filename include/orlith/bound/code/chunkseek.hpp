// Shared declarations of the chunkseek module.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nanobind/nanobind.h>

#include "orlith/api.hpp"
#include "orlith/engine/code/chunk_corpus.hpp"
#include "orlith/engine/code/code_contexts.hpp"
#include "orlith/engine/code/code_score.hpp"
#include "orlith/kit/agent.hpp"
#include "orlith/kit/kit.hpp"

namespace ORLITH_API orlith {
namespace chunkseek {

namespace nb = nanobind;
namespace code = orlith::code;

inline constexpr const char* kModule = "norvane_mcp.orlith_coding.chunkseek";

// A stored vector as doubles, valid while its list holds the same element
// objects it held when converted. The snapshot keeps those objects alive, so
// their addresses cannot be taken by other objects: the print of their
// addresses tells (or, when it cannot, the snapshot itself is compared).
struct CachedVector : code::CachedValues {
  nb::object list;
  nb::object snapshot;  // tuple of the list's elements when converted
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

// One agent's chunks as C++ data (kept while the store's list is unchanged)
// and, per chunk, its vector key as a str and where its vector was found.
struct AgentCorpus {
  std::shared_ptr<code::ChunkCorpus> chunks = std::make_shared<code::ChunkCorpus>();
  std::vector<nb::object> keys;  // per chunk: its vector key as a str (null: none)
  std::vector<VecSlot> slots;
  // The vector map, at its version, in which every chunk with a vector key
  // last had a vector, or whose chunks without one were last given theirs:
  // a question over the same map looks for such chunks no more.
  PyObject* checked_map = nullptr;
  std::uint64_t checked_version = 0;
  code::Corpus& corpus() { return chunks->corpus; }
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
// _hybrid_search_chunks as bound: its arguments checked, then the search.
nb::object hybrid_search(PyObject* self, Seeker& s, PyObject* agent_id, PyObject* query, PyObject* top_k,
                         PyObject* alpha, PyObject* file_filter, PyObject* route_tokens,
                         PyObject* file_paths_filter);

// What _hybrid_search_chunks takes, each value read from the interpreter
// once (search hands over its own C++ values).
struct Question {
  PyObject* query_obj;  // the question's str, handed to a host's methods and client
  std::string query;
  std::int64_t top_k = 0;
  double alpha = 0.0;
  std::optional<std::string> file_filter;
  // The route tokens: `routes` when given, else read from `route_tokens` (a
  // list or None) when the question's analysis needs them.
  const std::vector<std::string>* routes = nullptr;
  PyObject* route_tokens = Py_None;
  PyObject* file_paths_filter = Py_None;  // a list or None
};
// The question as given, scored instead of the one without its file name
// when that file filter passes no file the search would gather.
struct WholeQuestion {
  PyObject* query;
  const std::string* text;  // the text of `query`
  std::int64_t top_k;       // for the whole question's own breadth
  bool taken = false;       // set when it was scored
};
nb::object hybrid_search(PyObject* self, Seeker& s, const py::Agent& agent, Question q,
                         WholeQuestion* whole = nullptr);

}  // namespace chunkseek
}  // namespace orlith
