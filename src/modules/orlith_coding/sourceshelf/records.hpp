// The code-context store's lists, read on the road that fits the store.
#pragma once

#include "shelf.hpp"

namespace orlith::sourceshelf {

// Calls f(road, records) with the agent's list of `kind` ("file_contexts"
// or "coding_sessions"): store._load_agent_data through Python.
template <class F>
auto with_records(PyObject* self, PyObject* agent_id, const char* kind, F&& f) {
  PyRecords recs = load_py(self, agent_id, kind);
  return f(PyRoad{}, recs);
}

}  // namespace orlith::sourceshelf
