// Text rules over WTF-8: substring search at every length and offset,
// damaged bytes, and slice bounds at the ends of int64.
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/text.hpp"

#include "support.hpp"

namespace text = orlith::text;
using orlith::testing::ExactBytes;

namespace {
constexpr std::int64_t kMin = orlith::testing::kInt64Min;
constexpr std::int64_t kMax = orlith::testing::kInt64Max;
}  // namespace

TEST_CASE("contains agrees with a plain search at every length and offset") {
  // The search looks at sixteen places at a time; every needle length and
  // place around those blocks, each text in a block of its exact size.
  std::mt19937 rnd(3);
  for (std::size_t hay_len = 0; hay_len <= 70; ++hay_len) {
    std::string hay(hay_len, 'a');
    for (char& c : hay) c = "ab"[rnd() % 2];
    const ExactBytes h(hay);
    for (std::size_t m = 0; m <= hay_len + 1 && m <= 20; ++m) {
      for (std::size_t at = 0; at + m <= hay_len; at += (m == 0 ? hay_len + 1 : 1)) {
        // A needle taken from the text (found), and the same needle with its
        // last byte changed (found only when it occurs elsewhere).
        std::string needle = hay.substr(at, m);
        const ExactBytes n1(needle);
        CHECK(text::contains(h.view(), n1.view()));
        if (m > 0) {
          needle.back() = 'c';
          const ExactBytes n2(needle);
          CAPTURE(hay);
          CAPTURE(needle);
          CHECK(text::contains(h.view(), n2.view()) == (hay.find(needle) != std::string::npos));
        }
      }
    }
    const ExactBytes longer(hay + "a");
    CHECK_FALSE(text::contains(h.view(), longer.view()));
  }
  // Multi-byte text: a byte match is a code-point match.
  CHECK(text::contains("caf\xc3\xa9 \xf0\x9f\x98\x80 end", "\xf0\x9f\x98\x80"));
}

TEST_CASE("damaged bytes decode one at a time, never past the end") {
  struct Case {
    const char* bytes;
    std::vector<char32_t> points;
  };
  const Case cases[] = {
      {"a\xc3\xa9", {'a', 0xE9}},
      {"\xed\xa0\x80", {0xD800}},  // lone surrogate (WTF-8)
      {"\xf0\x9f\x98\x80", {0x1F600}},
      {"\xc3", {0xFFFD}},  // cut at the end
      {"\xe2\x82", {0xFFFD, 0xFFFD}},
      {"\xf0\x9f\x98", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"\xc0\xaf", {0xFFFD, 0xFFFD}},  // overlong
      {"\xe0\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"\x80x", {0xFFFD, 'x'}},
      {"\xc3(", {0xFFFD, '('}},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.bytes));
    const ExactBytes b(c.bytes);
    std::vector<char32_t> got;
    for (std::size_t pos = 0; pos < b.view().size();) got.push_back(text::decode(b.view(), pos));
    CHECK(got == c.points);
    // The other readers of code points stay inside the text as well.
    (void)text::length(b.view());
    (void)text::rstrip(b.view());
    (void)text::lstrip(b.view());
    (void)text::split(b.view());
    (void)text::lower(b.view());
    (void)text::slice(b.view(), -2, kMax);
  }
  // The agent folder name: one "_" per code point that is not a letter or
  // digit, and per damaged byte.
  CHECK(text::sanitize_id("a b/\xc3\xa9\xed\xa0\x80\xff-_\xe2\x82") == "a_b_\xc3\xa9__-___");
}

TEST_CASE("slices take any int64 bounds as the interpreter does") {
  const std::string s =
      "a\xf0\x9f\x98\x80"
      "b\xed\xa0\x80"
      "c";  // 5 code points
  struct Case {
    std::int64_t start, stop;
    const char* expected;
  };
  const Case cases[] = {
      {kMin, kMax,
       "a\xf0\x9f\x98\x80"
       "b\xed\xa0\x80"
       "c"},
      {kMax, kMin, ""},
      {kMax, kMax, ""},
      {kMin, kMin, ""},
      {-1, kMax, "c"},
      {1, -1,
       "\xf0\x9f\x98\x80"
       "b\xed\xa0\x80"},
      {-100, 100,
       "a\xf0\x9f\x98\x80"
       "b\xed\xa0\x80"
       "c"},
      {3, 2, ""},
      {kMax - 1, kMax, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.start);
    CAPTURE(c.stop);
    CHECK(text::slice(s, c.start, c.stop) == c.expected);
  }
  CHECK(text::head(s, kMin).empty());
  CHECK(text::head(s, kMax) == s);
  CHECK(text::head(s, 2) == "a\xf0\x9f\x98\x80");
}

TEST_CASE("lower-casing keeps lone surrogates and casing context") {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ABC", "abc"},
      {"\xc4\xb0", "i\xcc\x87"},  // İ grows to 3 bytes
      {"\xce\x91\xce\xa3 \xce\x91\xce\xa3\xce\x91",
       "\xce\xb1\xcf\x82 \xce\xb1\xcf\x83\xce\xb1"},  // final sigma
      {"\xc7\x85", "\xc7\x86"},
      {"A\xed\xa0\x80"
       "B",
       "a\xed\xa0\x80"
       "b"},
      {"\xed\xa0", "\xed\xa0"},  // cut surrogate at the end
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.in));
    const ExactBytes b(c.in);
    CHECK(text::lower(b.view()) == c.out);
  }
  // A long run of a letter that grows.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "\xc4\xb0";
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += "i\xcc\x87";
  CHECK(text::lower(many) == expected);
}

TEST_CASE("split and strip use the interpreter's whitespace") {
  const std::vector<std::string_view> parts = text::split(
      "  \x1c a\xe3\x80\x80"
      "b\xc2\x85 \xe2\x80\x8b");
  REQUIRE(parts.size() == 3);
  CHECK(parts[0] == "a");
  CHECK(parts[1] == "b");
  CHECK(parts[2] == "\xe2\x80\x8b");  // ZERO WIDTH SPACE is not whitespace
  CHECK(text::strip("\xc2\xa0x\xe2\x80\xa8") == "x");
  CHECK(text::rstrip("x\xc2\xa0\xc2") == "x\xc2\xa0\xc2");
}
