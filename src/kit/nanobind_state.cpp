#include "orlith/kit/nanobind_state.hpp"

namespace orlith::py {

void adopt_nanobind_state(nanobind::detail::nb_internals* state) noexcept {
  if (nanobind::detail::internals == nullptr) nanobind::detail::internals = state;
}

}  // namespace orlith::py
