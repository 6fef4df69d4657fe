/*
 * Scores a stored memory against a search query by word overlap. prepare_query lower-cases the
 * query, drops short words and stop words, and joins what is left into a phrase. gather (strict)
 * or gather_lenient (tolerant) read a JSON memory's text, keyword, topic, person and importance
 * fields into a reusable Fields. score then adds up the phrase, content, keyword, topic and person
 * hits, scales the sum by how many query words the content holds and by the importance factor, and
 * decides whether the memory is kept. gather fails on the first ill-typed field with a typed
 * message, while gather_lenient records each such field as a PassedOver, which passed_over_text
 * turns into one sentence.
 */
#include "orlith/core/keyword_score.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "orlith/core/text.hpp"

namespace orlith::kw {

// order_ keeps the words as given and set_ gives the lookups; reserving twice the count keeps the
// set from rehashing while it is filled.
StopWords::StopWords(std::initializer_list<std::string_view> words) : order_(words) {
  set_.reserve(order_.size() * 2);
  for (auto w : order_) set_.insert(w);
}

// A function-local static, so the list is built once on first call.
const StopWords& store_stopwords() {
  static const StopWords s{
      "a",          "an",     "the",     "is",     "are",       "was",   "were",   "be",         "been",
      "being",      "have",   "has",     "had",    "do",        "does",  "did",    "will",       "would",
      "could",      "should", "may",     "might",  "must",      "shall", "can",    "need",       "dare",
      "to",         "of",     "in",      "for",    "on",        "with",  "at",     "by",         "from",
      "as",         "into",   "through", "during", "before",    "after", "above",  "below",      "between",
      "under",      "again",  "further", "then",   "once",      "here",  "there",  "when",       "where",
      "why",        "how",    "all",     "each",   "few",       "more",  "most",   "other",      "some",
      "such",       "no",     "nor",     "not",    "only",      "own",   "same",   "so",         "than",
      "too",        "very",   "just",    "and",    "but",       "if",    "or",     "because",    "until",
      "while",      "about",  "against", "up",     "down",      "out",   "off",    "over",       "any",
      "both",       "this",   "that",    "these",  "those",     "am",    "i",      "me",         "my",
      "myself",     "we",     "our",     "ours",   "ourselves", "you",   "your",   "yours",      "yourself",
      "yourselves", "he",     "him",     "his",    "himself",   "she",   "her",    "hers",       "herself",
      "it",         "its",    "itself",  "they",   "them",      "their", "theirs", "themselves", "what",
      "which",      "who",    "whom",    "doing",  "having",    "loves", "like",   "likes",      "user",
      "agent"};
  return s;
}

// Differs from store_stopwords: "memory" is a stop word here, while words such as "again", "here",
// "there", "both" and the reflexive pronouns are not.
const StopWords& index_stopwords() {
  static const StopWords s{
      "a",     "an",    "the",   "is",    "are",   "was",     "were",  "be",      "been",   "being",
      "have",  "has",   "had",   "do",    "does",  "did",     "will",  "would",   "could",  "should",
      "may",   "might", "must",  "shall", "can",   "need",    "to",    "of",      "in",     "for",
      "on",    "with",  "at",    "by",    "from",  "as",      "into",  "through", "during", "before",
      "after", "and",   "but",   "if",    "or",    "because", "until", "while",   "about",  "against",
      "up",    "down",  "out",   "off",   "over",  "under",   "i",     "me",      "my",     "we",
      "our",   "you",   "your",  "he",    "him",   "his",     "she",   "her",     "it",     "its",
      "they",  "them",  "their", "what",  "which", "who",     "whom",  "this",    "that",   "these",
      "those", "am",    "how",   "when",  "where", "why",     "all",   "each",    "few",    "more",
      "most",  "other", "some",  "such",  "no",    "nor",     "not",   "only",    "own",    "same",
      "so",    "than",  "too",   "very",  "just",  "user",    "agent", "memory",  "loves",  "like",
      "likes"};
  return s;
}

Query prepare_query(std::string_view query, const StopWords& stops) {
  return prepare_query(query, [&](std::string_view w) { return stops.contains(w); });
}

// The returned words are views into q.lowered. lens caches each word's text::length so the two
// filtering passes do not measure twice.
Query prepare_query(std::string_view query, const std::function<bool(std::string_view)>& is_stop) {
  Query q;
  q.lowered = text::lower(query);
  // Splitting ignores whitespace at both ends, so no separate strip is needed.
  std::vector<std::string_view> all = text::split(q.lowered);
  std::vector<std::size_t> lens(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) lens[i] = text::length(all[i]);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // A word survives only if it is longer than 2 and not a stop word. For the query "the cat",
    // "the" is a stop word and "cat" is kept.
    if (lens[i] > 2 && !is_stop(all[i])) {
      q.words.push_back(all[i]);
      q.lengths.push_back(lens[i]);
    }
  }
  // If every word was filtered out, stop words longer than 2 are let back in. For the query "what
  // is this", the words become "what" and "this", so a query made only of stop words still has
  // something to match.
  if (q.words.empty()) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (lens[i] > 2) {
        q.words.push_back(all[i]);
        q.lengths.push_back(lens[i]);
      }
    }
  }
  // The phrase is only built for two or more words and joins them with single spaces, so runs of
  // spaces in the query do not stop a phrase hit.
  if (q.words.size() >= 2) {
    for (std::size_t i = 0; i < q.words.size(); ++i) {
      if (i) q.phrase.push_back(' ');
      q.phrase.append(q.words[i]);
    }
  }
  return q;
}

// Slots past n_keywords are reused instead of freed, so repeated gathers into the same Fields keep
// their string capacity. Each reused slot is cleared before it is handed out.
std::string& Fields::add_keyword() {
  if (n_keywords == keywords.size()) keywords.emplace_back();
  std::string& s = keywords[n_keywords++];
  s.clear();
  return s;
}

std::string& Fields::add_person() {
  if (n_persons == persons.size()) persons.emplace_back();
  std::string& s = persons[n_persons++];
  s.clear();
  return s;
}

namespace {

// text::contains, with the short texts of a memory (keywords, topics, names)
// tested in place: most tests end at the length check or after a few bytes.
inline bool has(std::string_view hay, std::string_view needle) noexcept {
  const std::size_t m = needle.size(), n = hay.size();
  if (m > n) return false;
  if (m == 0) return true;
  // Long haystacks go to the general search; this loop is for short ones.
  if (n >= 32) return text::contains(hay, needle);
  // A candidate position must match the first and last byte before the m-2 bytes between them are
  // compared. For m == 1, middle is 0, the memcmp compares nothing, and first == last decides
  // alone.
  const char first = needle[0], last = needle[m - 1];
  const std::size_t middle = m < 2 ? 0 : m - 2;
  for (std::size_t i = 0; i + m <= n; ++i)
    if (hay[i] == first && hay[i + m - 1] == last &&
        std::memcmp(hay.data() + i + 1, needle.data() + 1, middle) == 0)
      return true;
  return false;
}

}  // namespace

// Worked example: the words "hiking" (6) and "mountains" (9), both in the content but not as a
// phrase, and no other hits. The word scores are 0.3+0.05*6 = 0.6 and 0.3+0.05*9 = 0.75, a sum of
// 1.35. With ratio 2/2 the sum becomes 1.35*1.5 = 2.025, which is then multiplied by
// importance_factor.
Score score(const Query& q, const Fields& f) noexcept {
  Score r;
  double score = 0.0;
  std::int64_t matched = 0;
  const std::size_t n = q.words.size();
  // A phrase hit adds a flat 2.0 on top of the per-word hits.
  if (n >= 2 && has(f.content, q.phrase)) score += 2.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view word = q.words[i];
    double word_score = 0.0;
    if (has(f.content, word)) {
      // Longer words weigh more: 0.3 plus 0.05 per unit of text::length.
      double weight = 0.05 * static_cast<double>(q.lengths[i]);
      weight = 0.3 + weight;
      word_score += weight;
      // Only content hits count toward matched; keyword, topic and person hits raise the score but
      // not the coverage ratio.
      ++matched;
    }
    for (std::size_t k = 0; k < f.n_keywords; ++k) {
      const std::string& kw = f.keywords[k];
      // Containment is tested both ways, so a keyword "run" matches the word "running" and a
      // keyword "running" matches the word "run". The break stops one word from collecting 0.6
      // more than once.
      if (has(kw, word) || has(word, kw)) {
        word_score += 0.6;
        break;
      }
    }
    if (has(f.topic, word)) word_score += 0.4;
    for (std::size_t p = 0; p < f.n_persons; ++p) {
      if (has(f.persons[p], word)) {
        word_score += 0.5;
        break;
      }
    }
    score += word_score;
  }
  if (n > 0) {
    double ratio = static_cast<double>(matched) / static_cast<double>(n);
    // The multiplier runs from 0.5, when no word is in the content, to 1.5, when every word is.
    score *= (0.5 + ratio);
  }
  score *= f.importance_factor;
  r.score = score;
  r.matched = matched;
  // A memory whose hits are only in keywords, topic or persons is never kept, because matched
  // stays 0.
  r.kept = score > 0.3 && matched > 0;
  return r;
}

// Maps a value kind to the type name that appears in the error messages below; both integer kinds
// read as "int".
const char* type_name(json::Kind k) noexcept {
  switch (k) {
    case json::Kind::Null:
      return "NoneType";
    case json::Kind::Bool:
      return "bool";
    case json::Kind::Int:
    case json::Kind::BigInt:
      return "int";
    case json::Kind::Float:
      return "float";
    case json::Kind::String:
      return "str";
    case json::Kind::Array:
      return "list";
    case json::Kind::Object:
      return "dict";
  }
  return "object";
}

// Gives the truth value used to decide whether "lossless_restatement" is usable before falling
// back to "content".
bool truthy(const json::Value& v) noexcept {
  switch (v.kind()) {
    case json::Kind::Null:
      return false;
    case json::Kind::Bool:
      return v.as_bool();
    case json::Kind::Int:
      return v.as_int() != 0;
    case json::Kind::BigInt:
      return true;  // never zero
    case json::Kind::Float:
      return v.as_double() != 0.0;  // NaN is true
    case json::Kind::String:
      return !v.as_string().empty();
    case json::Kind::Array:
      return !v.array_items().empty();
    case json::Kind::Object:
      return !v.object_items().empty();
  }
  return true;
}

namespace {

bool no_lower(const json::Value& v, GatherError& err) {
  err.type = GatherError::Type::Attribute;
  err.message = std::string("'") + type_name(v) + "' object has no attribute 'lower'";
  return false;
}

bool not_iterable(const json::Value& v, GatherError& err) {
  err.type = GatherError::Type::Type;
  err.message = std::string("'") + type_name(v) + "' object is not iterable";
  return false;
}

// Appends the lower-cased elements of an iterable value (a list of texts, or
// the characters of a text, or the keys of a map) through `add`.
template <class Add>
bool gather_list(const json::Value* v, Add add, GatherError& err) {
  if (v == nullptr) return true;  // absent: nothing
  switch (v->kind()) {
    case json::Kind::Array:
      for (const auto& el : v->array_items()) {
        if (!el.is_string()) return no_lower(el, err);
        text::lower_into(el.as_string(), add());
      }
      return true;
    case json::Kind::String: {
      const std::string& s = v->as_string();
      std::size_t pos = 0;
      // text::decode advances pos past one encoded character, so each character of the text
      // becomes its own element.
      while (pos < s.size()) {
        std::size_t start = pos;
        text::decode(s, pos);
        text::lower_into(std::string_view(s).substr(start, pos - start), add());
      }
      return true;
    }
    case json::Kind::Object:
      for (const auto& m : v->object_items()) text::lower_into(m.first, add());
      return true;
    default:
      return not_iterable(*v, err);
  }
}

// Decimal text of |n| + 1 or |n| - 1 for the digits of a big integer.
std::string big_plus_one(const std::string& digits) {
  // For a non-negative number, trailing 9s become 0 and the carry goes on. For example, "999"
  // becomes "1000" and "129" becomes "130".
  bool neg = !digits.empty() && digits[0] == '-';
  std::string mag = neg ? digits.substr(1) : digits;
  if (!neg) {
    int i = static_cast<int>(mag.size()) - 1;
    while (i >= 0 && mag[i] == '9') mag[i--] = '0';
    if (i < 0)
      mag.insert(mag.begin(), '1');
    else
      mag[i]++;
    return mag;
  }
  // Negative: magnitude - 1 (the magnitude is far above 1).
  int i = static_cast<int>(mag.size()) - 1;
  while (i >= 0 && mag[i] == '0') mag[i--] = '9';
  if (i >= 0) mag[i]--;
  std::size_t nz = mag.find_first_not_of('0');
  mag = nz == std::string::npos ? "0" : mag.substr(nz);
  return "-" + mag;
}

}  // namespace

// The factor is importance + 1. Widening to 128 bits keeps INT64_MAX + 1 from overflowing before
// the conversion to double.
double importance_factor(std::int64_t importance) noexcept {
  __int128 s = static_cast<__int128>(importance) + 1;
  return static_cast<double>(s);
}

// Integers too big for 64 bits are incremented as decimal text and then read by strtod. A value
// whose double is infinite is reported as an overflow, not returned.
bool importance_factor(std::string_view int_digits, double& out, GatherError& err) {
  std::string t = big_plus_one(std::string(int_digits));
  double d = std::strtod(t.c_str(), nullptr);
  if (std::isinf(d)) {
    err.type = GatherError::Type::Overflow;
    err.message = "int too large to convert to float";
    return false;
  }
  out = d;
  return true;
}

bool importance_factor(const json::Value* imp, double& out, GatherError& err) {
  if (imp == nullptr) {
    // A missing "importance" falls back to this default without error.
    out = importance_factor(0.5);
    return true;
  }
  switch (imp->kind()) {
    case json::Kind::Float:
      out = importance_factor(imp->as_double());
      return true;
    case json::Kind::Bool:
      // A Bool is read as 0 or 1, so true gives a factor of 2.
      out = importance_factor(std::int64_t{imp->as_bool() ? 1 : 0});
      return true;
    case json::Kind::Int:
      out = importance_factor(imp->as_int());
      return true;
    case json::Kind::BigInt:
      return importance_factor(std::string_view(imp->as_string()), out, err);
    default:
      err.type = GatherError::Type::Type;
      err.message = std::string("unsupported operand type(s) for +: 'int' and '") + type_name(*imp) + "'";
      return false;
  }
}

namespace {

// The JSON tree's reader of the scoring fields.
class TreeReader {
 public:
  TreeReader(const json::Value& m, GatherError& err) : m_(m), err_(err) {}
  bool content(std::string& out) {
    const json::Value* c = m_.find("lossless_restatement");
    // The restatement is used only when present and truthy; otherwise "content" is read, and a
    // non-string there fails in lowered_text.
    if (c == nullptr || !truthy(*c)) c = m_.find("content");
    return lowered_text(c, out);
  }
  template <class Add>
  bool keywords(Add add) {
    return gather_list(m_.find("keywords"), add, err_);
  }
  bool topic(std::string& out) { return lowered_text(m_.find("topic"), out); }
  template <class Add>
  bool persons(Add add) {
    return gather_list(m_.find("persons"), add, err_);
  }
  bool importance(double& factor) { return importance_factor(m_.find("importance"), factor, err_); }

 private:
  // An absent key leaves out untouched and succeeds; a present non-string fails with an attribute
  // error.
  bool lowered_text(const json::Value* v, std::string& out) {
    if (v == nullptr) return true;  // the default ""
    if (!v->is_string()) return no_lower(*v, err_);
    text::lower_into(v->as_string(), out);
    return true;
  }
  const json::Value& m_;
  GatherError& err_;
};

}  // namespace

const char* key_name(MemoryKey k) noexcept {
  switch (k) {
    case MemoryKey::Restatement:
      return "lossless_restatement";
    case MemoryKey::Content:
      return "content";
    case MemoryKey::Keywords:
      return "keywords";
    case MemoryKey::Topic:
      return "topic";
    case MemoryKey::Persons:
      return "persons";
    case MemoryKey::Importance:
      return "importance";
  }
  return "";
}

// This is the expected type quoted in passed_over_text; Restatement, Content and Topic fall to the
// "str" default.
const char* key_expects(MemoryKey k) noexcept {
  switch (k) {
    case MemoryKey::Keywords:
    case MemoryKey::Persons:
      return "a list of str";
    case MemoryKey::Importance:
      return "a number";
    default:
      return "str";
  }
}

// For one skipped keywords entry found as "int", the result is: "keywords" should be a list of
// str, not int; scored without it.
std::string passed_over_text(const std::vector<PassedOver>& passed) {
  std::string out;
  for (const PassedOver& p : passed) {
    out.append("\"").append(key_name(p.key)).append("\" should be ").append(key_expects(p.key));
    out.append(", not ").append(p.found).append("; ");
  }
  out.append(passed.size() == 1 ? "scored without it" : "scored without them");
  return out;
}

namespace {

// What a word list holds when it cannot be read as words: its own kind, or
// the first item that is no text.
std::string list_found(const json::Value& v) {
  // For an array, this names the first non-string element, which is the same one on which
  // gather_list stopped.
  if (v.is_array())
    for (const auto& el : v.array_items())
      if (!el.is_string()) return std::string("a list holding ") + type_name(el);
  return type_name(v);
}

}  // namespace

void gather_lenient(const json::Value& m, Fields& f, std::vector<PassedOver>& passed) {
  f.clear();
  const json::Value* c = m.find("lossless_restatement");
  // A truthy restatement that is not a string is recorded and dropped, so content is used instead.
  // A falsy one, such as 0 or an empty list, falls through to content silently.
  if (c != nullptr && truthy(*c) && !c->is_string()) {
    passed.push_back({MemoryKey::Restatement, type_name(*c)});
    c = nullptr;
  }
  if (c == nullptr || !truthy(*c)) c = m.find("content");
  if (c != nullptr) {
    if (c->is_string())
      text::lower_into(c->as_string(), f.content);
    else
      passed.push_back({MemoryKey::Content, type_name(*c)});
  }
  GatherError err;
  const json::Value* kws = m.find("keywords");
  if (!gather_list(kws, [&]() -> std::string& { return f.add_keyword(); }, err)) {
    // Resetting the count discards any strings gathered before the bad element, so a list is used
    // whole or not at all.
    f.n_keywords = 0;
    passed.push_back({MemoryKey::Keywords, list_found(*kws)});
  }
  if (const json::Value* t = m.find("topic")) {
    if (t->is_string())
      text::lower_into(t->as_string(), f.topic);
    else
      passed.push_back({MemoryKey::Topic, type_name(*t)});
  }
  const json::Value* ps = m.find("persons");
  if (!gather_list(ps, [&]() -> std::string& { return f.add_person(); }, err)) {
    f.n_persons = 0;
    passed.push_back({MemoryKey::Persons, list_found(*ps)});
  }
  const json::Value* imp = m.find("importance");
  if (!importance_factor(imp, f.importance_factor, err)) {
    // A failed importance scores as if the factor were 1.0, leaving the score unscaled.
    f.importance_factor = 1.0;
    // err is reused from the list gathers, but importance_factor sets err.type on every failing
    // path, so this test sees the current failure.
    passed.push_back({MemoryKey::Importance, err.type == GatherError::Type::Overflow
                                                 ? std::string("an int beyond a float's range")
                                                 : std::string(type_name(*imp))});
  }
}

bool gather(const json::Value& m, Fields& f, GatherError& err) {
  // A non-object memory is reported with an attribute error on 'get', and f is cleared first so no
  // stale fields remain.
  if (!m.is_object()) {
    f.clear();
    err.type = GatherError::Type::Attribute;
    err.message = std::string("'") + type_name(m) + "' object has no attribute 'get'";
    return false;
  }
  TreeReader r(m, err);
  return gather_fields(r, f);
}

}  // namespace orlith::kw
