// Owning references, the GIL and locks. CPython C API only.
#pragma once

#include <Python.h>

#include <mutex>
#include <utility>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace py {

// An owning PyObject* (one strong reference, or null).
class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* p) noexcept { return Ref(p); }  // takes a new reference
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }  // hands the reference over
  PyObject* new_ref() const noexcept {
    Py_XINCREF(p_);
    return p_;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset(PyObject* stolen = nullptr) noexcept { Py_XDECREF(std::exchange(p_, stolen)); }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Releases the GIL for the lifetime of the object (heavy pure-C++ work only:
// no Python object may be touched meanwhile). The calling thread must hold the
// GIL when it is made; it holds it again once the object is gone, also when
// an exception leaves the scope.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Locks `m` for a thread that holds the GIL, without ever blocking with the
// GIL held: when the mutex is busy the GIL is released for the wait and taken
// back once the mutex is ours. Works for std::mutex, std::recursive_mutex and
// anything with lock/try_lock. Unlocking (the unique_lock going away) needs
// no GIL.
template <class Mutex>
std::unique_lock<Mutex> lock_without_gil(Mutex& m) {
  std::unique_lock<Mutex> lk(m, std::try_to_lock);
  if (!lk.owns_lock()) {
    GilRelease nogil;
    lk.lock();
  }
  return lk;
}

}  // namespace py
}  // namespace orlith
