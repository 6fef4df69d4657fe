// The road to an object store: the package's own MemoryDAG, or a host's
// object in its place, set to one agent. The road is made with the methods
// its caller will call (set_agent, staging_lock when it stages, and the
// rest) and decides once: when the object is the package's own store and
// none of them is replaced on it (py::engine), the store's C++ runs
// directly; otherwise every step is called through Python. Both take the
// same steps in the same order. Results are new references; a Python error
// is thrown as nb::python_error.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

#include "orlith/api.hpp"
#include "orlith/bound/objstore/object_store.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/ref.hpp"

namespace ORLITH_API orlith {
namespace object_store {

// The selected agent is state of the one store object, so the selection and
// every call that relies on it run under its owner's lock of that object
// (`mutex`, taken with the interpreter lock released): another thread's
// road (or code run while a value is converted) cannot select another agent
// in between. A road that stages, commits or moves the head (`staging`)
// also holds the agent's staging lock of the object store, shared with
// every other writer of that agent's index (other stores, the code folder
// view's snapshots, other processes).
class DagRoad {
 public:
  DagRoad(nb::object dag, std::recursive_mutex& mutex, PyObject* agent_id,
          std::initializer_list<const char*> calls, bool staging = false);
  DagRoad(const DagRoad&) = delete;
  DagRoad& operator=(const DagRoad&) = delete;

  PyObject* object() const { return dag_.ptr(); }
  // The store's C++ object when the named methods run directly, else null.
  MemoryDag* native() const { return native_; }

  // dag.index
  nb::object index() const;
  // dag.commit(message)
  nb::object commit(PyObject* message) const;
  // dag.log(limit=limit)
  nb::object log(PyObject* limit) const;
  // dag.checkout(commit_id)
  nb::object checkout(PyObject* commit_id) const;

 private:
  nb::object dag_;
  MemoryDag* native_ = nullptr;
  std::unique_lock<std::recursive_mutex> hold_;
  std::optional<py::StagingLockHold> staging_hold_;
  std::unique_ptr<objstore::StagingHold> native_staging_;
};

}  // namespace object_store
}  // namespace orlith
