// Keyword scoring of memory entries against a free-text query.
//
// One scorer serves the memory store's keyword search and the vector index's
// keyword search; they differ only in their stop-word sets and in what they do
// with a query that keeps no word (the store still walks its memories, the
// index answers at once), which the callers decide.
//
// Score of one memory for the meaningful query words w1..wn (all texts lower-
// cased, every test a code-point substring test):
//   phrase bonus 2.0 when n >= 2 and "w1 ... wn" occurs in the content;
//   per word: (0.3 + 0.05 * len(w)) when it occurs in the content (counted as
//   a match), 0.6 for the first keyword k with w in k or k in w, 0.4 when it
//   occurs in the topic, 0.5 for the first person containing it;
//   then times (0.5 + matches / n), then times (1 + importance);
//   kept when the score is above 0.3 and at least one word matched.
// The floating-point operations run in exactly that order.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/json.hpp"

namespace ORLITH_API orlith {
namespace kw {

class StopWords {
 public:
  StopWords(std::initializer_list<std::string_view> words);
  bool contains(std::string_view w) const { return set_.count(w) != 0; }
  // The words in their defining order.
  const std::vector<std::string_view>& words() const noexcept { return order_; }
  std::size_t size() const noexcept { return order_.size(); }

 private:
  std::vector<std::string_view> order_;
  std::unordered_set<std::string_view> set_;
};

// The memory store's 136 stop words.
const StopWords& store_stopwords();
// The vector index's 111 stop words.
const StopWords& index_stopwords();

struct Query {
  std::string lowered;                  // the query lower-cased (owns the words)
  std::vector<std::string_view> words;  // meaningful words, in order, repeats kept
  std::vector<std::size_t> lengths;     // code points of each word
  std::string phrase;                   // words joined by " " (only when >= 2 words)
  bool empty() const noexcept { return words.empty(); }
};

// Lower-cases and splits the query on whitespace; keeps the words longer than
// two code points that are not stop words, or, when none is left, every word
// longer than two code points.
Query prepare_query(std::string_view query, const StopWords& stops);
// The same with any stop-word test (for a set that callers may change).
Query prepare_query(std::string_view query, const std::function<bool(std::string_view)>& is_stop);

// The lower-cased texts of one memory. Reused between memories to keep their
// buffers.
struct Fields {
  std::string content;
  std::vector<std::string> keywords;
  std::size_t n_keywords = 0;  // valid entries of `keywords`
  std::string topic;
  std::vector<std::string> persons;
  std::size_t n_persons = 0;
  // The factor (1 + importance) as the interpreter computes it.
  double importance_factor = 1.5;

  void clear() noexcept {
    content.clear();
    topic.clear();
    n_keywords = 0;
    n_persons = 0;
    importance_factor = 1.5;
  }
  std::string& add_keyword();
  std::string& add_person();
};

struct Score {
  double score = 0.0;
  std::int64_t matched = 0;
  bool kept = false;
};

Score score(const Query& q, const Fields& f) noexcept;

// An error that the interpreter would raise while gathering a memory's or a
// chunk's texts: AttributeError, TypeError or OverflowError with the
// interpreter's message. A scan that meets it keeps it as a value (type None:
// no error) and throws it where the interpreter would have raised it; the
// kit raises it as that Python error.
struct GatherError : std::exception {
  enum class Type : std::uint8_t { None, Attribute, Type, Overflow };
  Type type = Type::None;
  std::string message;  // the interpreter's text, e.g. "'int' object has no attribute 'lower'"
  const char* what() const noexcept override { return message.c_str(); }
};

// Python type name of a JSON value as loaded ("NoneType", "bool", "int",
// "float", "str", "list", "dict"), from the value or from its kind.
const char* type_name(json::Kind k) noexcept;
inline const char* type_name(const json::Value& v) noexcept { return type_name(v.kind()); }

// Python truth value of a loaded JSON value.
bool truthy(const json::Value& v) noexcept;

// ---- what scoring reads from one memory: one rule for every form --------
//
// The fields, in the order they are read: the content is the
// "lossless_restatement" when it is true, else "content" (default ""); then
// "keywords" and "persons" (each element lower-cased; default: none),
// "topic" (default "") and the factor 1 + "importance" (default 0.5). A
// form of memory (the JSON tree, the interpreter's objects) supplies a
// reader with
//   bool content(std::string& out)           the lower-cased content text
//   template <class Add> bool keywords(Add)  Add() gives the next slot
//   bool topic(std::string& out)
//   template <class Add> bool persons(Add)
//   bool importance(double& factor)
// each false on an error the reader keeps (the one the interpreter would
// raise for that form).
template <class Reader>
bool gather_fields(Reader& r, Fields& f) {
  f.clear();
  return r.content(f.content) && r.keywords([&]() -> std::string& { return f.add_keyword(); }) &&
         r.topic(f.topic) && r.persons([&]() -> std::string& { return f.add_person(); }) &&
         r.importance(f.importance_factor);
}

// The factor 1 + importance as the interpreter computes it, for a float, an
// int (bools are ints) and the decimal digits of an int beyond int64 (false
// with an Overflow error when the sum does not fit a float).
inline double importance_factor(double importance) noexcept { return 1 + importance; }
double importance_factor(std::int64_t importance) noexcept;
bool importance_factor(std::string_view int_digits, double& out, GatherError& err);

// Gathers the texts of one loaded memory entry (the JSON tree's reader of the
// rule above), raising what the interpreter would for values of the wrong kind.
bool gather(const json::Value& memory, Fields& out, GatherError& err);

// 1 + importance for a loaded "importance" value (or its absence).
bool importance_factor(const json::Value* importance, double& out, GatherError& err);

// ---- memories read from a file: a value of the wrong kind costs its key only
//
// A record list read from a file may hold a value that no writer of the
// store makes (a hand edit, an older writer). The store's searches score
// such a memory without that key and say so once: a text of the wrong kind
// counts as "" (a "lossless_restatement" of the wrong kind gives way to
// "content", as an empty one does), a word list of the wrong kind (or one
// holding anything but texts) counts as no words, and an "importance" of
// the wrong kind (or an int beyond a float's range) counts as 0: factor 1.
// The texts that the interpreter iterates without error (a text or a map
// as a word list) keep their reading.
enum class MemoryKey : std::uint8_t { Restatement, Content, Keywords, Topic, Persons, Importance };
// The key's name ("lossless_restatement", ...) and what it should hold
// ("str", "a list of str", "a number").
const char* key_name(MemoryKey k) noexcept;
const char* key_expects(MemoryKey k) noexcept;

// One key passed over, with what it held ("int", "a list holding float", ...).
struct PassedOver {
  MemoryKey key;
  std::string found;
};

// The diagnostic text for a memory scored without the keys in `passed`:
// `"importance" should be a number, not str; scored without it`.
std::string passed_over_text(const std::vector<PassedOver>& passed);

// gather() of a loaded memory entry (a map) by the rule above: never fails;
// each key passed over is appended to `passed`.
void gather_lenient(const json::Value& memory, Fields& out, std::vector<PassedOver>& passed);

}  // namespace kw
}  // namespace orlith
