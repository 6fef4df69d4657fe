// nanobind keeps a pointer to its state in each binary, set when a module of
// that binary loads. The shared library binds nothing itself, so its own code
// that makes or finds bound objects (nanobind::cast, nanobind::type,
// py::engine) works with the state a module hands it: every module calls
// share_nanobind_state() when it loads (all our modules share one state).
//
// The first call also registers the library's one exception translator with
// that state: a C++ exception that leaves a bound function reaches Python as
// py::set_error_from_current_exception maps it (io::Error as its OSError
// subclass, err::ValueError (objstore::StoreError) and std::out_of_range as ValueError, ...),
// the same as inside py::guard, so a bound body needs no guard of its own.
#pragma once

#include <nanobind/nanobind.h>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace py {

void adopt_nanobind_state(nanobind::detail::nb_internals* state) noexcept;
inline void share_nanobind_state() noexcept { adopt_nanobind_state(nanobind::detail::internals); }

}  // namespace py
}  // namespace orlith
