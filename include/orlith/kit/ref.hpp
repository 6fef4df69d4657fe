// The GIL and locks. CPython C API only. Owned references are nanobind's
// nb::object (borrowed ones nb::handle), made from the C API's results by
// nb::steal and nb::borrow.
#pragma once

#include <Python.h>

#include <mutex>
#include <utility>

#include <nanobind/nanobind.h>

#include "orlith/api.hpp"

namespace nb = nanobind;

namespace ORLITH_API orlith {
namespace py {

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
