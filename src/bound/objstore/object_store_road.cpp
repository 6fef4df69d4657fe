#include "orlith/bound/objstore/object_store_road.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace orlith::object_store {

using py::Ref;

namespace {

// A result of a direct call, owned as the Python road's results are.
Ref take(nb::object o) { return Ref::steal(o.release().ptr()); }

// obj.name(*args, **kwargs), called as getattr(obj, name)(...); `kwargs`
// may be null.
Ref call(PyObject* obj, const char* name, std::initializer_list<PyObject*> args, PyObject* kwargs = nullptr) {
  Ref a = py::own(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t i = 0;
  for (PyObject* o : args) PyTuple_SET_ITEM(a.get(), i++, Py_NewRef(o));
  Ref fn = py::getattr(obj, name);
  return py::own(PyObject_Call(fn.get(), a.get(), kwargs));
}

}  // namespace

DagRoad::DagRoad(Ref dag, std::recursive_mutex& mutex, PyObject* agent_id,
                 std::initializer_list<const char*> calls, bool staging)
    : dag_(std::move(dag)) {
  hold_ = py::lock_without_gil(mutex);
  native_ = py::engine<MemoryDag>(dag_.get(), calls);
  if (native_ != nullptr) {
    native_->set_agent(agent_id);
    if (staging) native_staging_ = hold_staging(native_->state.store(), native_->state.agent());
    return;
  }
  call(dag_.get(), "set_agent", {agent_id});
  if (staging) staging_hold_.emplace(dag_.get());
}

Ref DagRoad::index() const {
  if (native_ != nullptr) return take(native_->index());
  return py::getattr(dag_.get(), "index");
}

Ref DagRoad::commit(PyObject* message) const {
  if (native_ != nullptr) return take(native_->commit(message, nb::none()));
  return call(dag_.get(), "commit", {message});
}

Ref DagRoad::log(PyObject* limit) const {
  if (native_ != nullptr) return take(native_->log(limit));
  Ref kwargs = py::own(PyDict_New());
  py::check_int(PyDict_SetItemString(kwargs.get(), "limit", limit));
  return call(dag_.get(), "log", {}, kwargs.get());
}

Ref DagRoad::checkout(PyObject* commit_id) const {
  if (native_ != nullptr) return take(native_->checkout(commit_id));
  return call(dag_.get(), "checkout", {commit_id});
}

}  // namespace orlith::object_store
