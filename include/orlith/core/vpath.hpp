// Paths of the virtual folder trees that the folder views show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace vpath {

// Every "/" at the beginning and at the end of `s` removed (a view into `s`).
std::string_view trim_slashes(std::string_view s) noexcept;

// A virtual path as the folder views read it: "/" at both ends removed; when
// nothing is left it is the root; otherwise the text split at every "/" with
// empty segments kept. `word` is the first segment lower-cased (full Unicode
// lower-casing, as str.lower()); the segments keep their case. The segments
// are views into the text given to parse(), which must outlive the Path.
struct Path {
  std::vector<std::string_view> segments;
  std::string word;

  bool is_root() const noexcept { return segments.empty(); }
  std::size_t size() const noexcept { return segments.size(); }
};

Path parse(std::string_view text);

// The id part of a listed file name: the text after the last "_" (all of it
// when there is none), up to the first "." in that text. A view into `name`.
std::string_view id_part(std::string_view name) noexcept;

// The segments from `first` on, joined with "/" (empty when there are none).
std::string join_from(const std::vector<std::string_view>& segments, std::size_t first);

// Whether `name` is the listed name of a cached file: some non-empty text P,
// "_" and `file_name`, where `id` begins with P.
bool is_listed_name(std::string_view name, std::string_view id, std::string_view file_name) noexcept;

// Every occurrence of `what` in `s` removed (s.replace(what, "")).
std::string remove_all(std::string_view s, std::string_view what);

}  // namespace vpath
}  // namespace orlith
