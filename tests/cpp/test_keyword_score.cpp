// Keyword scoring: which words a query keeps, each weight and its exact
// floating-point result, the keep rule, and the errors of badly typed fields.
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/json.hpp"
#include "orlith/core/keyword_score.hpp"

#include "support.hpp"

namespace json = orlith::json;
using orlith::testing::parsed;
namespace kw = orlith::kw;
using orlith::testing::bits_of;

namespace {

std::vector<std::string> words_of(const kw::Query& q) { return {q.words.begin(), q.words.end()}; }

}  // namespace

TEST_CASE("a query keeps its meaningful words") {
  struct Case {
    const char* query;
    std::vector<std::string> words;
    const char* phrase;
  };
  const Case cases[] = {
      {"The coffee shop", {"coffee", "shop"}, "coffee shop"},
      {"  What does the USER like?  ", {"like?"}, ""},        // "like?" is not the stop word "like"
      {"the and for", {"the", "and", "for"}, "the and for"},  // only stop words: all long words
      {"an of to", {}, ""},
      {"\xc3\x89t\xc3\xa9 \xc3\xa9\xc3\xa9 ab\xc3\xa9",
       {"\xc3\xa9t\xc3\xa9", "ab\xc3\xa9"},
       "\xc3\xa9t\xc3\xa9 ab\xc3\xa9"},
      {"tea tea\xe3\x80\x80TEA", {"tea", "tea", "tea"}, "tea tea tea"},  // repeats kept; U+3000 separates
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.query));
    const kw::Query q = kw::prepare_query(c.query, kw::store_stopwords());
    CHECK(words_of(q) == c.words);
    CHECK(q.phrase == c.phrase);
  }
  // The two stop-word sets differ ("memory" is one of the index's only).
  CHECK(words_of(kw::prepare_query("memory loss", kw::store_stopwords())) ==
        std::vector<std::string>{"memory", "loss"});
  CHECK(words_of(kw::prepare_query("memory loss", kw::index_stopwords())) ==
        std::vector<std::string>{"loss"});
  CHECK(kw::store_stopwords().size() == 136);
  CHECK(kw::index_stopwords().size() == 111);
}

TEST_CASE("scores add each weight in order and keep only matched memories above 0.3") {
  struct Case {
    const char* query;
    const char* memory;
    double score;
    std::int64_t matched;
    bool kept;
  };
  const Case cases[] = {
      // Phrase 2.0; coffee 0.6 + keyword 0.6; shop 0.5; x 1.5; x 1.5.
      {"The coffee shop",
       R"({"content": "The Coffee shop on Main Street", "keywords": ["coffee", "espresso"]})",
       8.325000000000001, 2, true},
      // Lengths count code points.
      {"caf\xc3\xa9", R"({"content": "Un CAF\u00c9 noir", "importance": 0})", 0.75, 1, true},
      // Only the first matching keyword and person count; the topic adds 0.4.
      {"tea", R"({"content": "green tea", "keywords": ["t", "tea"], "topic": "Drinks: tea",
                  "persons": ["Teacher Tom", "tea"], "importance": 0.25})",
       3.6562500000000004, 1, true},
      {"tea cake", R"({"content": "cake and tea", "importance": 0.0})", 1.4249999999999998, 2, true},
      // Weights without a match in the text: scored, not kept.
      {"xyz", R"({"content": "nothing", "keywords": ["xyz"], "topic": "xyz", "persons": ["xyz"]})", 1.125, 0,
       false},
      {"abc", R"({"content": "abc", "importance": -1.0})", 0.0, 1, false},
      {"abc abc", R"({"content": "abc abc"})", 6.525, 2, true},
      {"alpha beta", R"({"content": "alpha only", "importance": -0.9})", 0.05499999999999999, 1, false},
      // The restatement replaces the content when it is not empty.
      {"abc", R"({"lossless_restatement": "", "content": "abc"})", 1.0125000000000002, 1, true},
      {"abc", R"({"lossless_restatement": "xyz", "content": "abc"})", 0.0, 0, false},
      // Keywords given as one text are its characters; as a map, its keys.
      {"abc", R"({"content": "abc", "keywords": "bz"})", 2.3625000000000003, 1, true},
      {"abc", R"({"content": "abc", "keywords": {"ABC": 1}})", 2.3625000000000003, 1, true},
      // An int importance beyond int64 still converts.
      {"abc", R"({"content": "abc", "importance": 100000000000000000000})", 6.750000000000001e+19, 1, true},
  };
  kw::Fields fields;  // reused, as the scans reuse it
  for (const Case& c : cases) {
    CAPTURE(std::string(c.query));
    CAPTURE(std::string(c.memory));
    const kw::Query q = kw::prepare_query(c.query, kw::store_stopwords());
    kw::GatherError err;
    REQUIRE_MESSAGE(kw::gather(parsed(c.memory), fields, err), err.message);
    const kw::Score s = kw::score(q, fields);
    CHECK(bits_of(s.score) == bits_of(c.score));
    CHECK(s.matched == c.matched);
    CHECK(s.kept == c.kept);
  }
}

TEST_CASE("badly typed fields give the interpreter's errors") {
  struct Case {
    const char* memory;
    kw::GatherError::Type type;
    const char* message;
  };
  const Case cases[] = {
      {R"([1])", kw::GatherError::Type::Attribute, "'list' object has no attribute 'get'"},
      {R"({"content": null})", kw::GatherError::Type::Attribute,
       "'NoneType' object has no attribute 'lower'"},
      {R"({"content": "x", "keywords": 5})", kw::GatherError::Type::Type, "'int' object is not iterable"},
      {R"({"content": "x", "keywords": ["a", 2.5]})", kw::GatherError::Type::Attribute,
       "'float' object has no attribute 'lower'"},
      {R"({"content": "x", "topic": true})", kw::GatherError::Type::Attribute,
       "'bool' object has no attribute 'lower'"},
      {R"({"content": "x", "persons": null})", kw::GatherError::Type::Type,
       "'NoneType' object is not iterable"},
      {R"({"content": "x", "importance": "high"})", kw::GatherError::Type::Type,
       "unsupported operand type(s) for +: 'int' and 'str'"},
      {R"({"content": "x", "importance": null})", kw::GatherError::Type::Type,
       "unsupported operand type(s) for +: 'int' and 'NoneType'"},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.memory));
    kw::Fields fields;
    kw::GatherError err;
    CHECK_FALSE(kw::gather(parsed(c.memory), fields, err));
    CHECK(err.type == c.type);
    CHECK(err.message == c.message);
  }
  // An int importance too large for a float, either sign.
  std::string digits(400, '9');
  for (const std::string& d : {digits, "-" + digits}) {
    double factor = 0;
    kw::GatherError err;
    CHECK_FALSE(kw::importance_factor(d, factor, err));
    CHECK(err.type == kw::GatherError::Type::Overflow);
    CHECK(err.message == "int too large to convert to float");
  }
  // 1 + importance exactly, at the ends of int64 and around a rounding step.
  CHECK(kw::importance_factor(std::int64_t{9223372036854775807}) == 9223372036854775808.0);
  CHECK(kw::importance_factor(std::int64_t{-9223372036854775807 - 1}) == -9223372036854775807.0);
  double f = 0;
  kw::GatherError err;
  REQUIRE(kw::importance_factor(std::string_view("9007199254740992"), f, err));
  CHECK(f == 9007199254740992.0);  // 2**53 + 1 rounds to even
  REQUIRE(kw::importance_factor(std::string_view("-10000000000000000000000"), f, err));
  CHECK(f == -1e22);
}

TEST_CASE("a memory read from a file is scored without its keys of the wrong kind") {
  struct Case {
    const char* memory;
    const char* content;
    std::size_t keywords;
    const char* topic;
    std::size_t persons;
    double factor;
    const char* said;  // passed_over_text, "" when nothing is passed over
  };
  const Case cases[] = {
      {R"({"content": "Tea", "keywords": ["a"], "topic": "T", "persons": ["p"], "importance": 1})", "tea", 1,
       "t", 1, 2.0, ""},
      {R"({"content": "Tea", "importance": "very"})", "tea", 0, "", 0, 1.0,
       "\"importance\" should be a number, not str; scored without it"},
      {R"({"content": "Tea", "importance": null})", "tea", 0, "", 0, 1.0,
       "\"importance\" should be a number, not NoneType; scored without it"},
      // A restatement of the wrong kind gives way to the content; a falsy one says nothing.
      {R"({"lossless_restatement": [1], "content": "Tea"})", "tea", 0, "", 0, 1.5,
       "\"lossless_restatement\" should be str, not list; scored without it"},
      {R"({"lossless_restatement": 0, "content": "Tea"})", "tea", 0, "", 0, 1.5, ""},
      {R"({"content": 5, "topic": 2.5})", "", 0, "", 0, 1.5,
       "\"content\" should be str, not int; \"topic\" should be str, not float; scored without them"},
      // A word list with one item that is no text counts as no words at all.
      {R"({"content": "x", "keywords": ["a", "b", 3], "persons": ["Ann"]})", "x", 0, "", 1, 1.5,
       "\"keywords\" should be a list of str, not a list holding int; scored without it"},
      {R"({"content": "x", "keywords": ["a"], "persons": null})", "x", 1, "", 0, 1.5,
       "\"persons\" should be a list of str, not NoneType; scored without it"},
      // What iterates without error keeps its reading.
      {R"({"content": "x", "keywords": "ab", "persons": {"Ann": 1}})", "x", 2, "", 1, 1.5, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.memory));
    kw::Fields f;
    std::vector<kw::PassedOver> passed;
    kw::gather_lenient(parsed(c.memory), f, passed);
    CHECK(f.content == c.content);
    CHECK(f.n_keywords == c.keywords);
    CHECK(f.topic == c.topic);
    CHECK(f.n_persons == c.persons);
    CHECK(f.importance_factor == c.factor);
    CHECK((passed.empty() ? std::string() : kw::passed_over_text(passed)) == c.said);
  }
  // An int importance beyond a float's range counts as 0.
  kw::Fields f;
  std::vector<kw::PassedOver> passed;
  kw::gather_lenient(parsed(R"({"content": "x", "importance": )" + std::string(400, '9') + "}"), f, passed);
  CHECK(f.importance_factor == 1.0);
  REQUIRE(passed.size() == 1);
  CHECK(kw::passed_over_text(passed) ==
        "\"importance\" should be a number, not an int beyond a float's range; scored without it");
}
