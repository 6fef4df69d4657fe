// norvane_mcp.orlith.embedding: the module-wide state, shared between its
// files.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>
#include <string>

namespace orlith::embedding {

class SentenceModel;

// Module-wide state: the Vector type and the module, set when the module
// loads, and the process's one sentence model (SentenceModel::shared).
struct State {
  PyTypeObject* vector_type = nullptr;
  PyObject* module = nullptr;
  std::string vocab_path;  // the word pieces beside this module, once known

  enum class Load { kNotTried, kLoaded, kFailed };
  std::mutex load_mutex;
  std::atomic<Load> load{Load::kNotTried};
  SentenceModel* model = nullptr;
  std::string why;  // why the model cannot be used, after a failed load
};
State& state();

}  // namespace orlith::embedding
