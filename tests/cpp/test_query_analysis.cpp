// Query analysis of the memory retriever: keywords, persons, the time phrase
// and the complexity with its exact floating-point sum.
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/engine/vectors/query_analysis.hpp"

#include "support.hpp"

namespace vectors = orlith::vectors;
using orlith::testing::bits_of;
using orlith::testing::ExactBytes;

// Keywords are lower-cased words that keep their punctuation, such as "budget," and "yesterday?",
// and words such as "what", "the" and "about" are left out. Persons keep their case and
// punctuation, so "Berlin." appears in both lists. Complexity is compared by bits, so the sums
// must come out as exactly 0.9999999999999999 and 0.45000000000000007.
TEST_CASE("a query's keywords, persons, time phrase and complexity") {
  struct Case {
    const char* text;
    std::vector<std::string> keywords, persons;
    const char* time;  // nullptr: none
    double complexity;
  };
  const Case cases[] = {
      {"", {}, {}, nullptr, 0.0},
      {"What did Finance and Legal discuss about the budget, yesterday?",
       {"finance", "legal", "discuss", "budget,", "yesterday?"},
       {"Finance", "Legal"},
       "yesterday",
       0.9999999999999999},
      {"Show me the notes", {"notes"}, {}, nullptr, 0.4},
      {"I visited Berlin. Tell me about Recall", {"visited", "berlin."}, {"Berlin."}, nullptr, 0.7},
      {"Who?", {"who?"}, {"Who?"}, nullptr, 0.45000000000000007},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.text));
    const ExactBytes bytes(c.text);
    vectors::Analysis a;
    vectors::analyze(bytes.view(), a);
    CHECK(std::vector<std::string>(a.keywords.begin(), a.keywords.end()) == c.keywords);
    CHECK(std::vector<std::string>(a.persons.begin(), a.persons.end()) == c.persons);
    // time_phrase indexes time_phrases(), and -1 means no phrase was found.
    if (c.time) {
      REQUIRE(a.time_phrase >= 0);
      CHECK(vectors::time_phrases()[static_cast<std::size_t>(a.time_phrase)].type == c.time);
    } else {
      CHECK(a.time_phrase == -1);
    }
    CHECK(bits_of(a.complexity) == bits_of(c.complexity));
  }
}

TEST_CASE("time phrases match as a case-ignoring regex with word boundaries") {
  // Looks up the table index of the "yesterday" phrase, or -1 if the table has none, which the
  // REQUIRE below rejects.
  const int yesterday = [] {
    for (std::size_t i = 0; i < vectors::kTimePhraseCount; ++i)
      if (vectors::time_phrases()[i].type == "yesterday") return static_cast<int>(i);
    return -1;
  }();
  REQUIRE(yesterday >= 0);
  struct Case {
    const char* text;
    bool found;
  };
  // Only whole-word occurrences count; the empty text and a cut-off "yesterda" find nothing.
  const Case cases[] = {
      {"YESTERDAY", true},          {"what happened yesterday?", true},
      {"yesterdays", false},         // no boundary after it
      {"_yesterday", false},         // "_" is a word character
      {"\xc3\xa9yesterday", false},  // so is a letter beyond ASCII
      {"ye\xc5\xbfterday", true},    // long s folds to s
      {"yesterda", false},          {"", false},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.text));
    const ExactBytes b(c.text);
    CHECK(vectors::time_phrase_occurs(static_cast<std::size_t>(yesterday), b.view()) == c.found);
  }
}
