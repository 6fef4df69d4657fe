// The code-context store's lists by root (see context_store.hpp).
#include "orlith/engine/code/context_store.hpp"

#include <memory>
#include <string>

namespace orlith::code {

// The root-and-agent form resolves an AgentFiles and defers to the overload below, so both forms
// share the empty-path fallback and the replaced out-parameter.
ContextListRef ContextStore::load(std::string_view root, std::string_view agent_id, std::string_view kind,
                                  ContextListRef* replaced) {
  return load(AgentFiles::of(root, agent_id), kind, replaced);
}

ContextListRef ContextStore::load(const AgentFiles& files, std::string_view kind, ContextListRef* replaced) {
  const std::string path = files.list_path(kind);
  if (path.empty()) {
    // With no list path, every caller gets one shared empty list holding a JSON array, built once
    // on first use.
    static const ContextListRef kEmpty = [] {
      auto l = std::make_shared<ContextList>();
      l->records = json::Value::make_array();
      return l;
    }();
    return kEmpty;
  }
  return load_list(path, replaced);
}

}  // namespace orlith::code
