// The code-context store (norvane_mcp.orlith_coding.coding_store's
// CodingContextStore) as its siblings reach it: the object keeps its root in
// its attribute `root_path`; its record lists are read by that root
// (orlith/engine/code/code_contexts.hpp holds the lists and the operations).
#pragma once

#include <string_view>

#include "orlith/api.hpp"
#include "orlith/engine/code/code_contexts.hpp"

namespace ORLITH_API orlith {
namespace code {

// The C++ side of one store object: the type the module binds, so that a
// sibling handed the package's own store (py::engine) reads its lists in C++.
struct ContextStore {
  // The agent's list of `kind` ("file_contexts" / "coding_sessions") under
  // the store root `root` (a file-system path), exactly what the store's
  // _load_agent_data returns as Python objects; any other kind gives an
  // empty list. Throws as load_list does. The list is shared: never change it.
  // `replaced`: as load_list gives it.
  static ContextListRef load(std::string_view root, std::string_view agent_id, std::string_view kind,
                             ContextListRef* replaced = nullptr);
  // The same for the agent's files.
  static ContextListRef load(const AgentFiles& files, std::string_view kind,
                             ContextListRef* replaced = nullptr);
};

}  // namespace code
}  // namespace orlith
