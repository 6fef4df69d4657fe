// Paths of the virtual folder trees: "/"-separated texts whose first segment
// names a root folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orlith::vpath {

// Every "/" at either end removed.
std::string_view trim_slashes(std::string_view path) noexcept;

// A path taken apart: every "/" at either end removed; nothing left is the
// root (no segments); otherwise the rest split at every "/" with empty
// segments kept. `root` is the first segment lower-cased (empty for the root
// path); the segments are views into the caller's text, the first one
// unchanged.
struct Parts {
  std::string root;
  std::vector<std::string_view> segments;
  bool is_root() const noexcept { return segments.empty(); }
};
Parts split(std::string_view path);

// The segments from `first` on, joined with "/" (empty when there are none).
std::string join_from(const std::vector<std::string_view>& segments, std::size_t first);

// Whether `name` is the listed name of a cached file: some non-empty text P,
// "_" and `file_name`, where `id` begins with P.
bool is_listed_name(std::string_view name, std::string_view id, std::string_view file_name) noexcept;

// Every occurrence of `what` in `s` removed (s.replace(what, "")).
std::string remove_all(std::string_view s, std::string_view what);

}  // namespace orlith::vpath
