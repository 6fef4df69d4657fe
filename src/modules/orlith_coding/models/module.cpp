// norvane_mcp.orlith_coding.models: the code chunk record class, a plain
// dataclass whose fields follow the keys of a code chunk record
// (orlith/engine/code/record_schemas.hpp).
#include <nanobind/nanobind.h>

#include "orlith/engine/code/record_schemas.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/nanobind_state.hpp"
#include "orlith/kit/records.hpp"

NB_MODULE(models, m) {
  orlith::py::share_nanobind_state();
  m.doc() = "Record classes of the code-context family.";
  orlith::py::make_record_class(m.ptr(), orlith::code::code_chunk());
  orlith::py::enable_signatures(m.ptr());
}
