#include "orlith/kit/nanobind_state.hpp"

#include <exception>

#include "orlith/kit/errors.hpp"

namespace orlith::py {

namespace {

// nanobind hands a python_error or one of its own builtin exceptions to the
// caller before it asks any translator; everything else derived from
// std::exception is mapped here, and what is not a std::exception goes on to
// nanobind's own translator.
void translate_error(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (const nanobind::python_error&) {
    throw;
  } catch (const nanobind::builtin_exception&) {
    throw;
  } catch (const std::exception&) {
    set_error_from_current_exception();
  }
}

}  // namespace

void adopt_nanobind_state(nanobind::detail::nb_internals* state) noexcept {
  if (nanobind::detail::internals != nullptr) return;
  nanobind::detail::internals = state;
  nanobind::register_exception_translator(translate_error);
}

}  // namespace orlith::py
