// norvane_mcp.orlith.models: record classes of the memory family (memory
// entry, checkpoint, activity record). Plain dataclasses whose fields follow
// the keys of the records that the memory store writes, in the same order
// (orlith/engine/memory/record_schemas.hpp).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "orlith/core/clock.hpp"
#include "orlith/core/ids.hpp"
#include "orlith/engine/memory/record_schemas.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/nanobind_state.hpp"
#include "orlith/kit/records.hpp"

NB_MODULE(models, m) {
  orlith::py::share_nanobind_state();
  namespace py = orlith::py;
  namespace records = orlith::records;
  m.doc() = "Record classes of the agent memory family.";
  m.def("_new_id", [] { return orlith::ids::uuid4(); }, "A new random UUID4 text.");
  m.def("_now", [] { return orlith::clock::now_iso(); }, "The local time as ISO 8601 text.");
  for (const records::Schema* s :
       {&orlith::memory::memory_entry(), &orlith::memory::checkpoint(), &orlith::memory::activity_log()})
    py::make_record_class(m.ptr(), *s);
  py::enable_signatures(m.ptr());
}
