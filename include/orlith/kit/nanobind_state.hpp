// nanobind keeps a pointer to its state in each binary, set when a module of
// that binary loads. The shared library binds nothing itself, so its own code
// that makes or finds bound objects (nanobind::cast, nanobind::type,
// py::engine) works with the state a module hands it: every module whose
// types the library's code makes or finds calls share_nanobind_state() when
// it loads (all our modules share one state).
#pragma once

#include <nanobind/nanobind.h>
#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace py {

void adopt_nanobind_state(nanobind::detail::nb_internals* state) noexcept;
inline void share_nanobind_state() noexcept { adopt_nanobind_state(nanobind::detail::internals); }

}  // namespace py
}  // namespace orlith
