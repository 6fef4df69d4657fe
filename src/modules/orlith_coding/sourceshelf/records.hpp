// The code-context store's lists, read on the road that fits the store.
#pragma once

#include <string>

#include "orlith/glue/api/coding_store.hpp"
#include "shelf.hpp"

namespace orlith::sourceshelf {

// Calls f(road, records) with the agent's list of `kind` ("file_contexts"
// or "coding_sessions"). The package's own store, with `_load_agent_data`
// left as it is, hands over its C++ list (no Python object is made for a
// record); any other store is asked through Python.
template <class F>
auto with_records(PyObject* self, PyObject* agent_id, const char* kind, F&& f) {
  Ref store = py::getattr(self, "store");
  const auto* api = py::capi<api::CodingStoreApi>(api::kCodingStoreModule);
  if (api != nullptr && py::exactly(store.get(), api->type, {"_load_agent_data"})) {
    std::string agent = py::text(agent_id);
    code::ContextListRef list = api->load(store.get(), agent, kind);
    py::check(list != nullptr);
    return f(JsonRoad{}, list->records);
  }
  PyRecords recs = load_py(store.get(), agent_id, kind);
  return f(PyRoad{}, recs);
}

}  // namespace orlith::sourceshelf
