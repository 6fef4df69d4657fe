// The code-context store's record lists as C++ data: one agent's
// "file_contexts" or "coding_sessions" list, parsed once and shared by every
// reader until the file changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "orlith/core/json.hpp"

namespace orlith::code {

// One parsed record list. `records` is the JSON array of record maps exactly
// as the file holds it (an empty array when the file is missing);
// `generation` is a process-wide number that changes whenever the content
// may have changed, so readers can key derived caches on it.
struct ContextList {
  std::uint64_t generation = 0;
  json::Value records;
};

using ContextListRef = std::shared_ptr<const ContextList>;

}  // namespace orlith::code
