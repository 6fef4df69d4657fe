/*
 * Runs a fixed set of MemoryDag operations for one agent while holding a recursive mutex, which is
 * taken without the interpreter lock. When py::engine finds a native MemoryDag for the listed
 * calls, it uses that engine directly; otherwise it calls the object's Python methods. The
 * constructor sets the agent on whichever road is chosen and, when staging is asked for, keeps a
 * staging hold for as long as the road lives. Each operation then branches on whether native_ is
 * set.
 */
#include "orlith/bound/objstore/object_store_road.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace orlith::object_store {

namespace {

// obj.name(*args, **kwargs), called as getattr(obj, name)(...); `kwargs`
// may be null.
nb::object call(PyObject* obj, const char* name, std::initializer_list<PyObject*> args,
                PyObject* kwargs = nullptr) {
  // PyTuple_SET_ITEM steals a reference, so each argument gets a new one through Py_NewRef, and
  // the caller keeps its own.
  nb::object a = py::own(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t i = 0;
  for (PyObject* o : args) PyTuple_SET_ITEM(a.ptr(), i++, Py_NewRef(o));
  nb::object fn = py::getattr(obj, name);
  // A null kwargs makes this a positional-only call.
  return py::own(PyObject_Call(fn.ptr(), a.ptr(), kwargs));
}

}  // namespace

DagRoad::DagRoad(nb::object dag, std::recursive_mutex& mutex, PyObject* agent_id,
                 std::initializer_list<const char*> calls, bool staging)
    : dag_(std::move(dag)) {
  // The mutex is taken before the engine lookup and the set_agent call, so every step below runs
  // under it.
  hold_ = py::lock_without_gil(mutex);
  // native_ stays null when py::engine does not accept dag_ for these calls, and the Python
  // fallback below is used.
  native_ = py::engine<MemoryDag>(dag_.ptr(), calls);
  if (native_ != nullptr) {
    native_->set_agent(agent_id);
    if (staging) native_staging_ = hold_staging(native_->state.store(), native_->state.agent());
    return;
  }
  call(dag_.ptr(), "set_agent", {agent_id});
  if (staging) staging_hold_.emplace(dag_.ptr());
}

nb::object DagRoad::index() const {
  if (native_ != nullptr) return native_->index();
  // The fallback reads the index attribute and returns it without calling it.
  return py::getattr(dag_.ptr(), "index");
}

nb::object DagRoad::commit(PyObject* message) const {
  // The native road always passes None as the author.
  if (native_ != nullptr) return native_->commit(message, nb::none());
  return call(dag_.ptr(), "commit", {message});
}

nb::object DagRoad::log(PyObject* limit) const {
  if (native_ != nullptr) return native_->log(limit);
  // The Python road passes limit as a keyword argument, not positionally.
  nb::object kwargs = py::own(PyDict_New());
  py::check_int(PyDict_SetItemString(kwargs.ptr(), "limit", limit));
  return call(dag_.ptr(), "log", {}, kwargs.ptr());
}

nb::object DagRoad::checkout(PyObject* commit_id) const {
  if (native_ != nullptr) return native_->checkout(commit_id);
  return call(dag_.ptr(), "checkout", {commit_id});
}

}  // namespace orlith::object_store
