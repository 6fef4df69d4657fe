// The code-context store's lists, read on the road that fits the store.
#pragma once

#include <string>

#include "orlith/api.hpp"
#include "orlith/bound/code/coding_store.hpp"
#include "orlith/bound/code/sourceshelf.hpp"

namespace ORLITH_API orlith {
namespace sourceshelf {

// Calls f(road, records) with the agent's list of `kind` ("file_contexts"
// or "coding_sessions"). The package's own store, with `_load_agent_data`
// left as it is, hands over its C++ list (no Python object is made for a
// record); any other store is asked through Python.
template <class F>
auto with_records(PyObject* self, PyObject* agent_id, const char* kind, F&& f) {
  nb::object store = py::getattr(self, "store");
  if (coding_store::ContextStoreRoad(store.ptr(), {"_load_agent_data"}).native()) {
    code::ContextListRef list = coding_store::list(store.ptr(), py::text(agent_id), kind);
    return f(JsonRoad{}, list->records);
  }
  PyRecords recs = load_py(store.ptr(), agent_id, kind);
  return f(PyRoad{}, recs);
}

}  // namespace sourceshelf
}  // namespace orlith
