// Reading a question about code: name decomposition, line numbers (any
// digits, any length), path normalisation and the file filter.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/engine/code/code_query.hpp"

#include "support.hpp"

namespace code = orlith::code;
using orlith::testing::ExactBytes;

// Each case lists the words in lowercase, followed by the whole token lowercased with its
// punctuation kept. For example, "@app.route" loses the "@" and gives app, route and app.route.
TEST_CASE("code names come apart into their words") {
  struct Case {
    const char* token;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"@app.route", {"app", "route", "app.route"}},
      {"getUserByID", {"get", "user", "by", "getuserbyid"}},
      {"MAX_SIZE", {"max", "size", "max_size"}},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.token));
    CHECK(code::decompose_compound(c.token).items() == c.parts);
  }
  // Odd tokens decompose without reading outside them.
  for (const char* odd : {"", "@", "...", "_", "a",
                          "\xc3\x89t\xc3\xa9"
                          "Caf\xc3\xa9",
                          "x\xed\xa0\x80y", "\xff\xfe"}) {
    // The odd tokens include empty, punctuation-only, non-ASCII and non-UTF-8 bytes. Each is
    // passed as its exact bytes; only that decomposing it returns is checked, not what it returns.
    const ExactBytes b(odd);
    (void)code::decompose_compound(b.view());
  }
}

TEST_CASE("line numbers: after \"line\", then free runs of three or more digits") {
  struct Case {
    const char* query;
    std::vector<std::string> digits;
    std::vector<std::int64_t> values;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Per the cases: "0007" is reported twice (after "Lines" and again as a free run), while 50000
  // is not reported. Digits too long for int64 keep their text but their value is capped at kMax.
  // Non-ASCII digits come back as ASCII. A run followed by letters or "_" ("123abc", "456_") is
  // not a number. "1e5" gives 1.
  const Case cases[] = {
      {"what is on line 42?", {"42"}, {42}},
      {"Lines: 0007 and 12345 and 50000 and 49999", {"0007", "0007", "12345", "49999"}, {7, 7, 12345, 49999}},
      {"LINE99999999999999999999999 x", {"99999999999999999999999"}, {kMax}},
      {"line\xd9\xa3\xd9\xa4\xd9\xa5 and \xd9\xa1\xd9\xa2\xd9\xa3", {"345", "123"}, {345, 123}},
      {"see 123abc 456_ 789", {"789"}, {789}},
      {"lines 12, line:13, line 1e5", {"12", "13", "1"}, {12, 13, 1}},
      {"inline 300", {"300"}, {300}},
      {"a line", {}, {}},
      {"line", {}, {}},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.query));
    const ExactBytes b(c.query);
    std::vector<std::string> digits;
    std::vector<std::int64_t> values;
    // Results are compared in the order extract_line_numbers returns them, so order matters as
    // much as content.
    for (const code::LineNumber& n : code::extract_line_numbers(b.view())) {
      digits.push_back(n.digits);
      values.push_back(n.value);
    }
    CHECK(digits == c.digits);
    CHECK(values == c.values);
  }
}

TEST_CASE("paths normalise as posixpath.normpath, extensions as splitext") {
  struct Case {
    const char* path;
    const char* normal;
  };
  // As in Python's posixpath.normpath: exactly two leading slashes stay, three or more become one.
  // ".." above the root is dropped but kept above a relative start, and an empty path becomes ".".
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "//"},
      {"///", "/"},
      {"////a", "/a"},
      {"//a//b/", "//a/b"},
      {"a/./b/../../..", ".."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/b/..", "a"},
      {"./", "."},
      {"a//b/./c/", "a/b/c"},
      {"../../x", "../../x"},
      {"/a/b/../../../c", "/c"},
      {"\xc3\xa9/./\xc3\xbc/..", "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.path));
    CHECK(code::normpath(c.path) == c.normal);
  }
  struct Ext {
    const char* path;
    const char* ext;
  };
  // As in os.path.splitext, the dots that lead a base name never start an extension, so ".bashrc",
  // ".." and "..." have none. A trailing dot alone gives ".", and only the last dot counts.
  const Ext exts[] = {
      {"a.tar.gz", ".gz"}, {".bashrc", ""},          {"dir.d/file", ""}, {"..", ""}, {"a/..b", ""},
      {"x.", "."},         {"/p/.hidden.py", ".py"}, {"a..b", ".b"},     {"", ""},   {"...", ""}};
  for (const Ext& e : exts) {
    CAPTURE(std::string(e.path));
    CHECK(code::extension_of(e.path) == e.ext);
  }
}

TEST_CASE("the file filter matches the path or its base name, separators unified") {
  // The filter's backslash matches a slash, and case is ignored on both sides of the match.
  const code::FileFilter by_path("Src\\Utils.PY");
  CHECK(by_path.passes("/repo/src/utils.py"));
  CHECK(by_path.passes("/repo/SRC/UTILS.py"));
  // "utils.py" appears here only as a folder name, which does not match.
  CHECK_FALSE(by_path.passes("/repo/lib/utils.py.bak/x"));
  const code::FileFilter by_name("lib/utils.py");
  CHECK(by_name.passes("/other/utils.py"));   // the base names agree
  CHECK(by_name.passes("/other/utils.pyc"));  // a substring of the base name
  // The base name here is "other", which neither equals nor contains "utils.py".
  CHECK_FALSE(by_name.passes("/utils.py/other"));
}
