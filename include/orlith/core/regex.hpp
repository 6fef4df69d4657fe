// Regular expressions over code points, with Python's `re` semantics for the
// patterns the system uses. Subjects are UTF-32 arrays (lone surrogates are
// ordinary values), so match offsets are code-point offsets and no text is
// ever rejected as invalid. Patterns are PCRE2 sources compiled for 32-bit
// code units without UTF checking, JIT-compiled once; callers spell out the
// Unicode classes they need (see the W / S / B pieces below), so nothing
// depends on PCRE2's own notion of \w, \s, \b or case folding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace regex {

// Python's "\w" on str: a letter or number character, or "_".
#define ORLITH_RE_W "[\\p{L}\\p{N}_]"
// Python's "\s" on str: exactly the 29 whitespace code points.
#define ORLITH_RE_S                                                                                         \
  "[\\t\\n\\x0B\\f\\r\\x1C-\\x20\\x85\\xA0\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}" \
  "\\x{3000}]"

// WTF-8 -> UTF-32 (surrogates kept) and back.
std::u32string to_u32(std::string_view wtf8);
void append_wtf8(std::string& out, std::u32string_view s);
inline std::string to_wtf8(std::u32string_view s) {
  std::string out;
  append_wtf8(out, s);
  return out;
}

// Offsets of one group of a match; `found` is false for a group that did not
// take part (Python gives "" for it in findall).
struct Span {
  std::size_t begin = 0, end = 0;
  bool found = false;
  std::u32string_view of(std::u32string_view subject) const {
    return found ? subject.substr(begin, end - begin) : std::u32string_view();
  }
};

class Pattern {
 public:
  // `source` is ASCII PCRE2 syntax. `$` matches at the end and before a final
  // "\n" (Python's default); newline is LF only. Throws std::invalid_argument
  // when the source does not compile.
  explicit Pattern(const char* source);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // True when the pattern matches anywhere in `subject` (re.search).
  bool search(std::u32string_view subject) const;

  // Every match from left to right without overlap (re.finditer): calls
  // fn(group0, group1, group2) for each; groups the pattern lacks are not
  // found. An empty match moves the scan on by one code point. A match that
  // hits the engine's (very high) backtracking limit ends the scan.
  template <class F>
  void each(std::u32string_view subject, F&& fn) const {
    std::size_t start = 0;
    Span g[3];
    while (start <= subject.size() && next(subject, start, g)) {
      fn(g[0], g[1], g[2]);
      start = g[0].end > g[0].begin ? g[0].end : g[0].end + 1;
    }
  }

 private:
  bool next(std::u32string_view subject, std::size_t start, Span (&g)[3]) const;
  void* code_;
};

}  // namespace regex
}  // namespace orlith
