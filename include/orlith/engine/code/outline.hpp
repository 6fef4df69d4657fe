// Text rules of the code outline tree, over WTF-8 strings: the one-line
// display form of a chunk's content, the base name of a file path and the
// language named by a file's extension.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace code {

// Position just past the first line boundary of `s` at or after `pos`, with
// `line_end` set to where the line stops; npos when no boundary follows.
// Boundaries are those of str.splitlines(): "\n", "\r", "\r\n" (one),
// "\v", "\f", "\x1c", "\x1d", "\x1e", U+0085, U+2028 and U+2029.
std::size_t next_line(std::string_view s, std::size_t pos, std::size_t& line_end) noexcept;

// The displayed form of a chunk's content: its first line, trimmed, joined
// with a trimmed second line that opens a docstring (holds three double
// quotes); cut to `max_length` code points (Python slice rules, so a
// negative limit counts from the end), with "..." added when content of
// more than one line was cut. An empty text gives "".
std::string truncate_content(std::string_view content, std::int64_t max_length);

// posixpath.basename: the text after the last "/" (all of it when there is
// none, empty when it ends with "/").
std::string_view base_name(std::string_view path) noexcept;

// posixpath.splitext(path)[1]: from the last "." of the last component to
// the end, when some character other than "." comes before that dot in the
// component; otherwise empty.
std::string_view extension(std::string_view path) noexcept;

// "python", "javascript", "typescript", "html" for ".py", ".js", ".ts",
// ".html" (extension compared after lower-casing), "other" for the rest.
const char* detect_language(std::string_view path);

}  // namespace code
}  // namespace orlith
