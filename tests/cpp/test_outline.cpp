// The outline tree's one-line display of a chunk: line boundaries of
// str.splitlines(), docstring joining, and cuts at any int64 limit.
#include <cstdint>
#include <limits>
#include <string>

#include <doctest/doctest.h>

#include "orlith/engine/code/outline.hpp"

#include "support.hpp"

namespace code = orlith::code;
using orlith::testing::ExactBytes;

TEST_CASE("the display line of a chunk's content") {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* content;
    std::int64_t max;
    const char* shown;
  };
  const Case cases[] = {
      {"", 10, ""},
      {"  def f():  \n    \"\"\"Doc.\"\"\"\n  x", 100, "def f(): \"\"\"Doc.\"\"\""},
      {"def f():\n  return 1", 5, "def f..."},
      {"one line only", 3, "one"},  // one line: cut without "..."
      {"x\n", kMin, ""},            // a final break adds no line
      {"xy\nz", kMin, "..."},
      {"xy\nz", kMax, "xy"},
      {"abc\ndef", -1, "ab..."},  // a negative limit counts from the end
      {"a\r\nb", 10, "a"},
      {"a\r\"\"\"b", 10, "a \"\"\"b"},
      {"a\xe2\x80\xa8\"\"\"b\xc2\x85"
       "c",
       10, "a \"\"\"b"},  // U+2028 and U+0085 end lines
      {"a\x1c"
       "b",
       10, "a"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\n\xc3\xa9", 2, "\xc3\xa9\xc3\xa9..."},
      {"\xc3", 5, "\xc3"},  // a cut sequence at the end
      {"\xe2\x80", 5, "\xe2\x80"},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.content));
    CAPTURE(c.max);
    const ExactBytes b(c.content);
    CHECK(code::truncate_content(b.view(), c.max) == c.shown);
  }
  CHECK(std::string(code::detect_language("/a/B.PY")) == "python");
  CHECK(std::string(code::detect_language("/a/.ts")) == "other");
  CHECK(code::base_name("/a/b/") == "");
}
