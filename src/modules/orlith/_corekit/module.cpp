// norvane_mcp.orlith._corekit: the shared core exposed to the test suite and
// the benchmarks (JSON, text rules, numbers, clock, ids, files, the code
// search's corpus). Not part of
// the public surface of any deliverable.
#include <nanobind/nanobind.h>

#include "orlith/kit/kit.hpp"
#include "orlith/kit/nanobind_state.hpp"

namespace nb = nanobind;

namespace orlith::_corekit {
void corekit_register_json(nb::module_& m);
void corekit_register_text(nb::module_& m);
void corekit_register_code(nb::module_& m);
}  // namespace orlith::_corekit

NB_MODULE(_corekit, m) {
  orlith::py::share_nanobind_state();
  orlith::_corekit::corekit_register_json(m);
  orlith::_corekit::corekit_register_text(m);
  orlith::_corekit::corekit_register_code(m);
  orlith::py::enable_signatures(m.ptr());
}
