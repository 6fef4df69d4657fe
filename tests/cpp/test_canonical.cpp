// The record-list quick append: it takes only texts in the writer's own
// form, and splicing gives the bytes that a whole rewrite gives.
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/canonical.hpp"
#include "orlith/core/json.hpp"

#include "support.hpp"

namespace json = orlith::json;
using orlith::testing::ExactBytes;
using orlith::testing::parsed;

TEST_CASE("only the writer's own form is taken, and splicing equals rewriting") {
  struct Case {
    const char* text;
    bool canonical;
  };
  const Case cases[] = {
      {"[]", true},
      {"[\n  1\n]", true},
      {"[\n  {\n    \"id\": \"a\",\n    \"v\": [\n      0.5,\n      NaN,\n      -Infinity\n    ],\n    "
       "\"m\": {}\n  },\n  "
       "\"caf\\u00e9 \\ud83d\\ude00\",\n  12345678901234567890,\n  -0.0,\n  null\n]",
       true},
      {"[1, 2]", false},       // the compact form
      {"[\n  1\n]\n", false},  // a trailing line break
      {"[\n]", false},
      {"[\n  1.0e5\n]", false},  // written 100000.0
      {"[\n  1E2\n]", false},
      {"[\n  -0\n]", false},                                   // written 0
      {"[\n  \"\\u00E9\"\n]", false},                          // upper-case hex
      {"[\n  \"\xc3\xa9\"\n]", false},                         // not ASCII-escaped
      {"[\n  \"\\/\"\n]", false},                              // "/" is not escaped
      {"[\n  {\"a\": 1}\n]", false},                           // an object on one line
      {"[\n  {\n    \"a\": 1,\n    \"a\": 2\n  }\n]", false},  // a repeated key
      {"[\n   1\n]", false},
      {"[\n  1,\n  2,\n]", false},
      {"{}", false},
      {"[\n  1\n", false},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.text));
    const ExactBytes bytes(c.text);
    std::vector<std::size_t> starts;
    const bool canonical = json::canonical_array(bytes.view(), starts, 4300, 1000);
    CHECK(canonical == c.canonical);
    if (!canonical) continue;
    const json::Value v = parsed(c.text);
    REQUIRE(json::write(v, json::Style::Indent2) == c.text);
    REQUIRE(starts.size() == v.size());
    for (std::size_t bound : {std::size_t{0}, std::size_t{1}, std::size_t{2}, v.size() + 3}) {
      CAPTURE(bound);
      json::Array items;
      items.push_back(parsed(R"({"id": "new", "k": ["\u00e9", 1e-05, 1e+16]})"));
      items.push_back(json::Value::string("\xed\xa0\x80"));
      json::Value all = v;
      for (const json::Value& it : items) all.push_back(it);
      json::Array& arr = all.array();
      if (bound != 0 && arr.size() > bound)
        arr.erase(arr.begin(), arr.end() - static_cast<std::ptrdiff_t>(bound));
      CHECK(json::spliced_append(bytes.view(), starts, std::move(items), bound) ==
            json::write(all, json::Style::Indent2));
    }
  }
  // Integers and nesting beyond the limits go to the full reader.
  std::vector<std::size_t> starts;
  CHECK_FALSE(json::canonical_array("[\n  " + std::string(12, '9') + "\n]", starts, 10, 1000));
  CHECK(json::canonical_array("[\n  " + std::string(10, '9') + "\n]", starts, 10, 1000));
  CHECK_FALSE(json::canonical_array("[\n  [\n    []\n  ]\n]", starts, 0, 2));
  CHECK(json::canonical_array("[\n  [\n    []\n  ]\n]", starts, 0, 1000));
}
