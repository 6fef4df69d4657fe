// Query analysis for memory retrieval (see query_analysis.hpp).
#include "orlith/engine/vectors/query_analysis.hpp"

#include <algorithm>
#include <unordered_set>

#include "orlith/core/text.hpp"

namespace orlith::vectors {
namespace {

// This array and kShapes line up by index: entry i here is found in text through kShapes[i].
constexpr std::array<TimePhrase, kTimePhraseCount> kPhrases{{
    {"today", 0},
    {"yesterday", 1},
    {"last_week", 7},
    {"last_month", 30},
    {"this_week", 7},
    {"this_month", 30},
    {"recent", 7},
}};

// Each phrase as the words it is made of: one or two words (whitespace runs
// between them) and an optional suffix that may follow the last word.
struct PhraseShape {
  std::string_view first;
  std::string_view second;  // empty: one word
  std::string_view optional_suffix;
};
// Order matters because find_time_phrase reports the first match, so "today" wins over "recent"
// when both occur.
constexpr std::array<PhraseShape, kTimePhraseCount> kShapes{{
    {"today", "", ""},
    {"yesterday", "", ""},
    {"last", "week", ""},
    {"last", "month", ""},
    {"this", "week", ""},
    {"this", "month", ""},
    {"recent", "", "ly"},
}};

// Every entry is lowercase ASCII and at most eight characters long, which is what is_stopword
// relies on.
constexpr std::array<std::string_view, 103> kStopwords{{
    "a",       "an",     "the",   "is",   "are",  "was",   "were",  "be",      "been",   "being",    "have",
    "has",     "had",    "do",    "does", "did",  "will",  "would", "could",   "should", "may",      "might",
    "must",    "shall",  "can",   "need", "to",   "of",    "in",    "for",     "on",     "with",     "at",
    "by",      "from",   "as",    "what", "when", "where", "why",   "how",     "who",    "which",    "that",
    "this",    "these",  "those", "and",  "but",  "or",    "if",    "because", "until",  "while",    "about",
    "against", "i",      "me",    "my",   "we",   "our",   "you",   "your",    "he",     "him",      "his",
    "she",     "her",    "it",    "its",  "they", "them",  "their", "am",      "all",    "each",     "few",
    "more",    "most",   "other", "some", "such", "no",    "nor",   "not",     "only",   "own",      "same",
    "so",      "than",   "too",   "very", "just", "user",  "agent", "tell",    "know",   "remember", "recall",
    "find",    "search", "get",   "show",
}};

constexpr std::array<std::string_view, 7> kQuestionWords{
    {"what", "when", "where", "why", "how", "who", "which"}};

// Simple case folding onto the lower-case ASCII letters of the phrases.
char32_t fold(char32_t c) noexcept { return text::fold_ascii(c); }

// Matches the ASCII `word` at s[pos...]; advances pos on success.
bool match_word(const std::u32string& s, std::size_t& pos, std::string_view word) noexcept {
  // Room is checked first so s[pos + j] never reads past the end; pos must not exceed s.size().
  if (s.size() - pos < word.size()) return false;
  for (std::size_t j = 0; j < word.size(); ++j)
    if (fold(s[pos + j]) != static_cast<char32_t>(word[j])) return false;
  pos += word.size();
  return true;
}

bool boundary_after(const std::u32string& s, std::size_t pos) noexcept {
  // The character before `pos` is a letter of the phrase, a word character.
  return pos == s.size() || !text::is_word(s[pos]);
}

bool match_at(const std::u32string& s, std::size_t start, const PhraseShape& shape) noexcept {
  // The phrase starts with a word character: a boundary needs a non-word
  // character (or nothing) before it.
  if (start > 0 && text::is_word(s[start - 1])) return false;
  std::size_t pos = start;
  if (!match_word(s, pos, shape.first)) return false;
  if (!shape.second.empty()) {
    std::size_t ws = pos;
    while (ws < s.size() && text::is_space(s[ws])) ++ws;
    // At least one whitespace character must separate the two words, so "lastweek" does not match.
    if (ws == pos) return false;
    pos = ws;
    if (!match_word(s, pos, shape.second)) return false;
  }
  if (!shape.optional_suffix.empty()) {
    // The suffixed form is tried first: "recently" matches only if a boundary follows "ly".
    // Otherwise the bare word must end at a boundary, so "recents" matches nothing.
    std::size_t longer = pos;
    if (match_word(s, longer, shape.optional_suffix) && boundary_after(s, longer)) return true;
  }
  return boundary_after(s, pos);
}

std::u32string decode_all(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  // Decoding the whole text once lets phrase matching index code points instead of bytes.
  for (std::size_t pos = 0; pos < text.size();) out.push_back(text::decode(text, pos));
  return out;
}

bool phrase_in(const std::u32string& s, const PhraseShape& shape) noexcept {
  // Every start position is tried in turn, so the cost grows with the text length times the phrase
  // length.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (match_at(s, i, shape)) return true;
  return false;
}

}  // namespace

const std::array<TimePhrase, kTimePhraseCount>& time_phrases() noexcept { return kPhrases; }

bool time_phrase_occurs(std::size_t i, std::string_view text) {
  // An index out of range reports false instead of reading past kShapes.
  if (i >= kTimePhraseCount) return false;
  return phrase_in(decode_all(text), kShapes[i]);
}

int find_time_phrase(std::string_view text) {
  const std::u32string s = decode_all(text);
  for (std::size_t i = 0; i < kTimePhraseCount; ++i)
    if (phrase_in(s, kShapes[i])) return static_cast<int>(i);
  return -1;
}

const std::array<std::string_view, 103>& stopwords() noexcept { return kStopwords; }

bool is_stopword(std::string_view lowered) noexcept {
  static const std::unordered_set<std::string_view> set(kStopwords.begin(), kStopwords.end());
  // Longer words skip the set lookup, since no stopword has more than eight bytes.
  if (lowered.size() > 8) return false;  // "remember" is the longest
  // The match is exact, so input must already be lowercased: "The" is only found as "the".
  return set.count(lowered) != 0;
}

bool looks_like_person(std::string_view word) {
  if (word.empty()) return false;
  std::size_t pos = 0;
  const char32_t first = text::decode(word, pos);
  if (!text::is_upper(first)) return false;
  // A word needs an uppercase first code point and at least one more character. "Alice" qualifies,
  // "I" does not, and "The" is rejected as a stopword once lowered.
  if (pos >= word.size()) return false;  // a single character
  return !is_stopword(text::lower(word));
}

double estimate_complexity(std::string_view query, std::string_view query_lower, std::size_t keyword_count,
                           std::size_t person_count, bool has_time_window) {
  double complexity = 0.0;
  // With 6 words, 2 keywords, 1 person, a time window and a question word, the score is 0.3 + 0.2
  // + 0.2 + 0.1 + 0.1 = 0.9.
  const double word_count = static_cast<double>(text::split(query).size());
  complexity += std::min(word_count / 20, 0.3);
  complexity += std::min(static_cast<double>(keyword_count) / 10, 0.2);
  if (person_count > 0) complexity += std::min(static_cast<double>(person_count) / 5, 0.2);
  if (has_time_window) complexity += 0.1;
  for (std::string_view w : kQuestionWords) {
    if (text::contains(query_lower, w)) {
      complexity += 0.1;
      break;
    }
  }
  // A single 0.1 is added for either mark of a list: " and " in the lowered query or a comma in
  // the original.
  if (text::contains(query_lower, " and ") || query.find(',') != std::string_view::npos) complexity += 0.1;
  return std::min(complexity, 1.0);
}

void analyze(std::string_view query, Analysis& out) {
  out.query_lower = text::lower(query);
  // Earlier contents are cleared so one Analysis can be reused across queries.
  out.keywords.clear();
  out.persons.clear();
  // Persons are taken from the original-case words, because looks_like_person needs the capital
  // letter.
  for (std::string_view w : text::split(query))
    if (looks_like_person(w)) out.persons.push_back(w);
  // The phrase search runs on the lowered text; a result of -1 means no phrase, which turns off
  // the time-window part of the score.
  out.time_phrase = find_time_phrase(out.query_lower);
  for (std::string_view w : text::split(out.query_lower))
    if (!is_stopword(w) && text::length(w) > 2) out.keywords.push_back(w);
  out.complexity = estimate_complexity(query, out.query_lower, out.keywords.size(), out.persons.size(),
                                       out.time_phrase >= 0);
}

}  // namespace orlith::vectors
