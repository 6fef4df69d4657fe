// Recognises record-list files that are exactly in the writer's own form
// (two-space indentation, ASCII escapes, shortest floats, no repeated keys),
// so that appending to them can splice the new records' text in place of
// re-reading and re-writing every record: the result is byte for byte what
// reading, appending and writing the whole list would give.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/json.hpp"

namespace ORLITH_API orlith {
namespace json {

// True when `text` is a JSON array written by json::write(..., Indent2) of the
// value it parses to. `starts` receives the offset of each top-level element.
// Integers longer than `max_int_digits` (0: no limit) and nesting deeper than
// `max_depth` are not accepted (the full reader decides about them).
bool canonical_array(std::string_view text, std::vector<std::size_t>& starts, std::size_t max_int_digits,
                     std::size_t max_depth);

// The text of the list `text` (canonical, see above) with `items` appended
// and then all but the last `bound` elements dropped (bound 0: no bound).
std::string spliced_append(std::string_view text, const std::vector<std::size_t>& starts, json::Array items,
                           std::size_t bound);

}  // namespace json
}  // namespace orlith
