// Reading a record list without building every record: one pass keeps, for
// each top-level element, only the members an operation looks at; a second
// pass builds the few whole records that are handed back. Pure C++.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/json.hpp"

namespace ORLITH_API orlith {
namespace memory {

// Limits under which reading a list gives what the interpreter's reader
// gives: integers of at most `max_int_digits` digits (0: no limit) and
// nesting of at most `max_depth` levels (at most json::kMaxDepth).
struct ReadLimits {
  std::size_t max_int_digits = 0;
  std::size_t max_depth = json::kMaxDepth;
};

struct PartialList {
  // Kind of the top-level value; elements are filled only for an array.
  json::Kind top = json::Kind::Null;
  // Per element: an object holding only the wanted members (last value of a
  // repeated key), or a value of the element's own kind for non-objects.
  std::vector<json::Value> elements;
};

// False (and `out.elements` empty) when the text is not read here (invalid,
// too deep, an integer beyond the limit): the caller then reads it in full,
// which raises the interpreter's error.
bool scan_partial(std::string_view bytes, std::initializer_list<std::string_view> keys,
                  const ReadLimits& limits, PartialList& out);

// The whole elements at the given positions (ascending, no repeats) of a
// text that scan_partial accepted.
std::vector<json::Value> pick_elements(std::string_view bytes, const std::vector<std::size_t>& positions);

}  // namespace memory
}  // namespace orlith
