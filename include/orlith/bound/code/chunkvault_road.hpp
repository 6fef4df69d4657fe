// The road to a chunk vector index: the package's own Chunkvault, or a
// host's object in its place. The road is made with the methods its caller
// will call and decides once: when the object is the package's own index
// and none of them is replaced on it (py::engine), the index's C++ runs
// directly; otherwise each is called through Python with the same
// arguments. Results are new references; a Python error is thrown as
// nb::python_error.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "orlith/api.hpp"
#include "orlith/bound/code/chunkvault.hpp"
#include "orlith/kit/agent.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/ref.hpp"

namespace ORLITH_API orlith {
namespace chunkvault {

class ChunkVaultRoad {
 public:
  ChunkVaultRoad(PyObject* vault, std::initializer_list<const char*> methods)
      : vault_(vault), native_(py::engine<ChunkVault>(vault, methods)) {}
  PyObject* object() const { return vault_; }
  // The index's C++ object when the named methods run directly, else null.
  ChunkVault* native() const { return native_; }

  // vault._load_vectors(agent_id)
  nb::object load_vectors(const py::Agent& agent) const {
    if (native_ != nullptr) return native_->load(vault_, agent);
    return py::call_method(vault_, "_load_vectors", agent.obj.ptr());
  }
  // The same map, first brought up to the file when another writer changed
  // it (the package's own index; a host's object answers _load_vectors).
  nb::object current_vectors(const py::Agent& agent) const {
    if (native_ != nullptr) return native_->load_current(vault_, agent);
    return py::call_method(vault_, "_load_vectors", agent.obj.ptr());
  }

 private:
  PyObject* vault_;  // borrowed: the caller holds it
  ChunkVault* native_;
};

}  // namespace chunkvault
}  // namespace orlith
