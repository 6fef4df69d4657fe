// Reading a question about cached code: the vocabulary (stop words, broad
// signals, concept and synonym tables), code-name decomposition, line
// numbers, one-level concept expansion, the query intent, and the file name
// and route-like paths a question names. Pure functions over WTF-8 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/keyword_score.hpp"

namespace ORLITH_API orlith {
namespace code {

// The 81 question words that never count as keywords.
const kw::StopWords& stop_words();
// The 10 words that mark a question as broad.
const kw::StopWords& broad_signals();
// The 37 lower-case file extensions (".py", ...), in their listed order.
const kw::StopWords& file_extensions();

// One row of the concept or synonym table: a key and its words, in the order
// the table lists them (each row's words are distinct).
struct VocabRow {
  std::string_view key;
  std::vector<std::string_view> words;
};
const std::vector<VocabRow>& concept_map();  // 25 rows
const std::vector<VocabRow>& synonym_map();  // 17 rows
// The row for `key` (exact, case-sensitive), or null.
const VocabRow* find_row(const std::vector<VocabRow>& table, std::string_view key) noexcept;

// Distinct texts in first-seen order (a set whose order callers may show).
class TermSet {
 public:
  bool add(std::string_view t);  // false when already held
  bool contains(std::string_view t) const noexcept;
  const std::vector<std::string>& items() const noexcept { return items_; }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  void remove(std::string_view t);

 private:
  std::vector<std::string> items_;
};

// A code name taken apart: "@app.route" -> app, route, app.route;
// "getUserByID" -> get, user, by, getuserbyid; "MAX_SIZE" -> max, size,
// max_size. Leading "@" and ASCII punctuation at both ends are dropped first.
TermSet decompose_compound(std::string_view token);
void decompose_into(std::string_view token, TermSet& out);

// A line number named in a question. `digits` holds its decimal digits (ASCII,
// as read from any Unicode decimal digits, leading zeros kept); `value` is its
// value, saturated at INT64_MAX.
struct LineNumber {
  std::string digits;
  std::int64_t value = 0;
};
// "line(s) N" (case ignored, any number) then every free-standing run of 3 or
// more digits below 50000, in that order; repeats kept.
std::vector<LineNumber> extract_line_numbers(std::string_view query);

// The keywords plus the words of their concept and synonym rows (one level).
TermSet expand_concepts(const TermSet& keywords);

enum class Intent : std::uint8_t { Line, Broad, Usage, Concept, Symbol };
const char* intent_name(Intent i) noexcept;
Intent detect_intent(std::string_view query);

// What the question search takes out of a question before scoring.
struct QuestionParts {
  std::string clean_query;
  bool has_filter = false;
  std::string file_filter;                // the file-name word, punctuation stripped, case kept
  std::vector<std::string> route_tokens;  // words holding "/" without an extension
  bool broad = false;
};
// The first word whose extension is a known file extension becomes the
// filter and is removed from the question (whole whitespace-separated
// occurrences only); earlier words holding "/" become route tokens.
QuestionParts split_question(std::string_view query);
// Some lower-cased whitespace word of the question is a broad signal.
bool broad_question(std::string_view query);

// The final component's extension: from the last "." to the end when some
// other character stands before that "." in the component; empty otherwise.
std::string_view extension_of(std::string_view path) noexcept;

// Strips ASCII punctuation from both ends.
std::string_view strip_punct(std::string_view s) noexcept;

// Lexical normalisation of a POSIX path: repeated "/" and "." parts dropped,
// "name/.." folded, one or three-plus leading "/" become one, two are kept;
// the empty path becomes ".".
std::string normpath(std::string_view path);

// The substring file filter: `filter` (separators unified to "/", lower-
// cased) occurs in the lower-cased path, or its base name in the path's.
class FileFilter {
 public:
  explicit FileFilter(std::string_view filter);
  bool passes(std::string_view file_path) const;

 private:
  std::string filter_;
  std::string base_;
};

}  // namespace code
}  // namespace orlith
