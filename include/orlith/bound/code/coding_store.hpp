// The code-context store (norvane_mcp.orlith_coding.coding_store's
// CodingContextStore, bound to code::ContextStore) over the interpreter's
// values: what its methods do once their arguments are checked. The module's
// bindings call these, and so does a sibling handed the package's own store
// with the method left as it is (through its road, ContextStoreRoad), so both
// give the same results. Module-code style: a Python error is thrown as
// nb::python_error; the core's work runs without the GIL.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/engine/code/context_store.hpp"
#include "orlith/kit/agent.hpp"
#include "orlith/kit/ref.hpp"

namespace ORLITH_API orlith {
namespace coding_store {

// The store's root (its attribute root_path) as a file-system path.
std::string root(PyObject* store);
// _load_agent_data(agent_id, kind) as C++ data (`replaced`: as
// code::load_list gives it).
code::ContextListRef list(PyObject* store, std::string_view agent_id, std::string_view kind,
                          code::ContextListRef* replaced = nullptr);
// The same for an agent made at a bound method's entry (its folder named once).
code::ContextListRef list(PyObject* store, const py::Agent& agent, std::string_view kind,
                          code::ContextListRef* replaced = nullptr);
// get_cached_chunk(hash_id).
nb::object cached_chunk(PyObject* store, std::string_view hash_id);
// cache_chunk(chunk) for a dict `chunk`: its "hash_id" must be a non-empty
// str (ValueError).
void cache_chunk(PyObject* store, PyObject* chunk);
// cache_chunk for each dict of `chunks` in order, with one write of the
// cache: a chunk that cannot be cached (its "hash_id" is not a non-empty
// str, or a value has no JSON form) raises after those before it are cached.
void cache_chunks(PyObject* store, const std::vector<PyObject*>& chunks);
// store_file_chunks(agent_id, file_path, chunks, language, session_id) for a
// list `chunks`.
nb::object store_file_chunks(PyObject* store, std::string_view agent_id, std::string_view file_path,
                             PyObject* chunks, std::string_view language, std::string_view session_id);

// The road to a code-context store: the package's own CodingContextStore,
// or a host's object in its place. The road is made with the methods its
// caller will call and decides once: when the object is the package's own
// store and none of them is replaced on it (py::engine), the functions above
// run directly; otherwise each method is called through Python with the
// same arguments, so both roads give the same results.
class ContextStoreRoad {
 public:
  ContextStoreRoad(PyObject* store, std::initializer_list<const char*> methods);
  PyObject* object() const { return store_; }
  // True when the named methods run directly.
  bool native() const { return native_; }

  // _load_agent_data(agent_id, kind): the store's C++ list on the direct
  // road (`records` null), else what the method returned (`list` null; the
  // method is handed the agent's own object).
  // `replaced`: on the direct road, as code::load_list gives it.
  struct AgentData {
    code::ContextListRef list;
    nb::object records;
  };
  AgentData load_agent_data(const py::Agent& agent, const char* kind,
                            code::ContextListRef* replaced = nullptr) const;
  // get_cached_chunk(hash_id)
  nb::object get_cached_chunk(PyObject* hash_id) const;
  // cache_chunk(chunk)
  void cache_chunk(PyObject* chunk) const;
  // cache_chunk(chunk) for each of `chunks` in order: one write of the
  // cache on the direct road, one call each on the other.
  void cache_chunks(const std::vector<PyObject*>& chunks) const;
  // store_file_chunks(agent_id=, file_path=, chunks=, language=, session_id=)
  nb::object store_file_chunks(PyObject* agent_id, PyObject* file_path, PyObject* chunks, PyObject* language,
                               PyObject* session_id) const;

 private:
  PyObject* store_;  // borrowed: the caller holds it
  bool native_;
};

}  // namespace coding_store
}  // namespace orlith
