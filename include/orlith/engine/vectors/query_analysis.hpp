// Reading a memory query before it is searched: keywords, capitalised words
// taken as person names, a relative time phrase, a complexity score and the
// search depth that follows from it. Pure functions over WTF-8 text; the
// interpreter-facing records are built by the retriever module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace vectors {

// The relative time phrases, in the order they are tried.
struct TimePhrase {
  std::string_view type;  // "today", "yesterday", ...
  int span_days;          // how far the window reaches back from now
};
inline constexpr std::size_t kTimePhraseCount = 7;
const std::array<TimePhrase, kTimePhraseCount>& time_phrases() noexcept;

// True when phrase `i` occurs anywhere in `text`, matched as the regular
// expression would be with case ignored: word boundaries over alphanumeric
// characters and "_", runs of whitespace between the two words, and simple
// case folding (so "ſ", "ı", "İ" and the Kelvin sign match their ASCII
// letters).
bool time_phrase_occurs(std::size_t i, std::string_view text);

// Index of the first phrase (in table order, not text order) that occurs in
// `text`, or -1.
int find_time_phrase(std::string_view text);

// The 103 stop words of query analysis, in their listed order.
const std::array<std::string_view, 103>& stopwords() noexcept;
bool is_stopword(std::string_view lowered) noexcept;

// Everything that is derived from the query text alone.
struct Analysis {
  std::string query_lower;
  std::vector<std::string_view> keywords;  // views into query_lower
  std::vector<std::string_view> persons;   // views into the analysed query
  int time_phrase = -1;                    // index into time_phrases(), or -1
  double complexity = 0.0;

  Analysis() = default;
  Analysis(const Analysis&) = delete;  // the views point into this object
  Analysis& operator=(const Analysis&) = delete;
};

// Fills `out` from `query`; `query` must outlive `out` (persons view into it).
void analyze(std::string_view query, Analysis& out);

// A word is taken as a person name when its first character is upper-case,
// it is longer than one character and its lower-cased form is no stop word.
bool looks_like_person(std::string_view word);

// Complexity from 0 to 1, terms added in this order: word count / 20 (at most
// 0.3), keyword count / 10 (at most 0.2), person count / 5 (at most 0.2, only
// with persons), 0.1 for a time window, 0.1 for a question word anywhere in
// the lower-cased query, 0.1 for " and " in it or "," in the query.
// `query_lower` is `query` lower-cased.
double estimate_complexity(std::string_view query, std::string_view query_lower, std::size_t keyword_count,
                           std::size_t person_count, bool has_time_window);

}  // namespace vectors
}  // namespace orlith
