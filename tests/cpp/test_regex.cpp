// Regular expressions over code points: the interpreter's finditer rule for
// empty matches, lone surrogates as ordinary values, "$" before a final
// line break.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/regex.hpp"

namespace regex = orlith::regex;

namespace {

// Collects the start and end of group 0 for every match. The callback also receives the spans of
// groups 1 and 2, which are ignored here.
std::vector<std::pair<std::size_t, std::size_t>> spans(const regex::Pattern& p, std::u32string_view s) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  p.each(s, [&](const regex::Span& g0, const regex::Span&, const regex::Span&) {
    out.emplace_back(g0.begin, g0.end);
  });
  return out;
}

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

}  // namespace

TEST_CASE("matches run left to right as finditer finds them") {
  const regex::Pattern xs("x*");
  // An empty match is allowed right where a non-empty one ended, so "x*" over "axx" yields the
  // empty match at 3 after 1..3. The empty subject still gives one empty match.
  CHECK(spans(xs, U"axx") == Spans{{0, 0}, {1, 3}, {3, 3}});
  CHECK(spans(xs, U"") == Spans{{0, 0}});
  const regex::Pattern a_or_empty("a|");
  CHECK(spans(a_or_empty, U"ba") == Spans{{0, 0}, {1, 2}, {2, 2}});
  // Groups that take no part are reported as not found.
  const regex::Pattern groups("(a)|(b)");
  std::vector<std::string> seen;
  groups.each(U"ab", [&](const regex::Span&, const regex::Span& g1, const regex::Span& g2) {
    seen.push_back(std::string(g1.found ? "1" : "-") + (g2.found ? "2" : "-"));
  });
  CHECK(seen == std::vector<std::string>{"1-", "-2"});
}

TEST_CASE("subjects are code points, lone surrogates included") {
  // The bytes ED A0 80 decode to the lone surrogate 0xD800 instead of U+FFFD, and to_wtf8 turns
  // the code points back into the same bytes.
  const std::u32string s = regex::to_u32(
      "a\xed\xa0\x80"
      "b\xf0\x9f\x98\x80\xc3\xa9");
  CHECK(s == std::u32string{U'a', 0xD800, U'b', 0x1F600, 0xE9});
  CHECK(regex::to_wtf8(s) ==
        "a\xed\xa0\x80"
        "b\xf0\x9f\x98\x80\xc3\xa9");
  const regex::Pattern word(ORLITH_RE_W "+");
  // Neither the surrogate nor U+1F600 is a word character, so the word runs are the single points
  // at 0, 2 and 4.
  CHECK(spans(word, s) == Spans{{0, 1}, {2, 3}, {4, 5}});
  const regex::Pattern space(ORLITH_RE_S);
  // U+3000 and U+001C count as space, but U+200B does not.
  CHECK(spans(space, U"a\u3000b\u200bc\x1c") == Spans{{1, 2}, {5, 6}});
  // Damaged bytes become U+FFFD, one per byte.
  CHECK(regex::to_u32("\xe2\x82x") == std::u32string{0xFFFD, 0xFFFD, U'x'});
}

TEST_CASE("$ matches at the end and before a final line break only") {
  const regex::Pattern end("a$");
  CHECK(end.search(U"a"));
  CHECK(end.search(U"a\n"));
  CHECK_FALSE(end.search(U"a\nb"));
  // A carriage return is not a line break for "$".
  CHECK_FALSE(end.search(U"a\r"));
  // A malformed pattern throws std::invalid_argument when it is constructed.
  CHECK_THROWS_AS(regex::Pattern("(unclosed"), std::invalid_argument);
}
