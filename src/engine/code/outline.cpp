// Text rules of the code outline tree (see outline.hpp).
#include "orlith/engine/code/outline.hpp"

#include "orlith/core/text.hpp"

namespace orlith::code {

// Looks for a break at or after pos: CR, CRLF (taken as one break), LF, VT, FF, bytes 0x1C to
// 0x1E, and the decoded characters U+0085, U+2028 and U+2029. line_end gets the break's start, and
// the return value is the index just past it; with no break, line_end is s.size() and npos is
// returned.
std::size_t next_line(std::string_view s, std::size_t pos, std::size_t& line_end) noexcept {
  while (pos < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      if (b == '\r') {
        line_end = pos;
        return (pos + 1 < s.size() && s[pos + 1] == '\n') ? pos + 2 : pos + 1;
      }
      if (b == '\n' || b == 0x0B || b == 0x0C || (b >= 0x1C && b <= 0x1E)) {
        line_end = pos;
        return pos + 1;
      }
      ++pos;
      continue;
    }
    // A byte of 0x80 or more starts a multi-byte character, so it is decoded whole; decode moves p
    // past it, and the scan resumes there.
    std::size_t p = pos;
    const char32_t c = text::decode(s, p);
    if (c == 0x85 || c == 0x2028 || c == 0x2029) {
      line_end = pos;
      return p;
    }
    pos = p;
  }
  line_end = s.size();
  return std::string_view::npos;
}

// Keeps the stripped first line, and appends the stripped second line only when it holds triple
// quotes: "def f():\n  \"\"\"Doc.\"\"\"" gives "def f(): \"\"\"Doc.\"\"\"". Text longer than
// max_length characters is cut to max_length and ends in "...", but a lone first line is cut with
// no marker.
std::string truncate_content(std::string_view content, std::int64_t max_length) {
  if (content.empty()) return {};
  std::size_t end1 = 0;
  const std::size_t next = next_line(content, 0, end1);
  const std::string_view first = text::strip(content.substr(0, end1));
  // A boundary at the very end adds no line.
  if (next == std::string_view::npos || next == content.size())
    return std::string(text::head(first, max_length));
  std::string result(first);
  std::size_t end2 = 0;
  next_line(content, next, end2);
  const std::string_view second = content.substr(next, end2 - next);
  if (second.find("\"\"\"") != std::string_view::npos) {
    result += ' ';
    result.append(text::strip(second));
  }
  if (static_cast<std::int64_t>(text::length(result)) > max_length) {
    std::string cut(text::head(result, max_length));
    cut += "...";
    return cut;
  }
  return result;
}

std::string_view base_name(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view extension(std::string_view path) noexcept {
  const std::string_view name = base_name(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // A name whose only dots come before the last one and start it, such as ".bashrc" or "..", has
  // no extension; "a.tar.gz" gives ".gz".
  for (std::size_t i = 0; i < dot; ++i)
    if (name[i] != '.') return name.substr(dot);
  return {};
}

const char* detect_language(std::string_view path) {
  // The extension is lower-cased first, so "X.PY" is also python.
  const std::string ext = text::lower(extension(path));
  if (ext == ".py") return "python";
  if (ext == ".js") return "javascript";
  if (ext == ".ts") return "typescript";
  if (ext == ".html") return "html";
  return "other";
}

}  // namespace orlith::code
