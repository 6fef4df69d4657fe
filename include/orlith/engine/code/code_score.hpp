// Ranking cached code chunks for a question: the chunks of an agent's file
// contexts as C++ data (a Corpus, built once and kept while its source is
// unchanged), the question's prepared keywords, and the three signals
// (vector, keyword with its seven boosts, line) mixed by the query intent.
//
// Values that the interpreter would reject (a chunk that is no map, a name
// that is no text, line values that cannot be subtracted) are recorded when
// the corpus is built and raised only where the scoring would meet them, as
// a kw::GatherError with the interpreter's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/json.hpp"
#include "orlith/core/keyword_score.hpp"
#include "orlith/engine/code/code_query.hpp"

namespace ORLITH_API orlith {
namespace code {

// A recorded error; the scoring throws it as it is where it meets it.
using Error = kw::GatherError;

// A "start_line" / "end_line" value.
struct LineValue {
  bool ok = true;  // a number (absent counts as 0)
  double value = 0.0;
  const char* type = "int";  // the interpreter's type name when !ok
};

// The raw fields of one chunk record, as its reader found them.
struct ChunkFields {
  Error text_error;  // the record is no map, or keywords/summary/content/name unusable
  Error type_error;  // "type" is no text
  std::string name, summary, content, type;  // as stored (not lower-cased)
  std::vector<std::string> keywords;
  LineValue start, end;
};

// The byte pairs of a text, hashed into a bit set: a text can hold another
// as a substring only when it holds every pair of the other (a quick "no"
// before the substring search).
struct PairMask {
  std::uint64_t bits[4] = {0, 0, 0, 0};
  static PairMask of(std::string_view s) noexcept;
  // Every pair of `needle` is in this mask (texts of one byte always pass).
  bool may_hold(const PairMask& needle) const noexcept {
    return ((needle.bits[0] & ~bits[0]) | (needle.bits[1] & ~bits[1]) | (needle.bits[2] & ~bits[2]) |
            (needle.bits[3] & ~bits[3])) == 0;
  }
};

// One chunk as the signals see it.
struct ChunkView {
  Error text_error, type_error;
  std::string name, summary, content, type;  // lower-cased
  std::size_t parent_len = 0;                // name before its first "." (when has_dot)
  bool has_dot = false;
  PairMask name_pairs, summary_pairs;
  LineValue start, end;
  std::string_view parent() const noexcept { return std::string_view(name).substr(0, parent_len); }
};

// One file context.
struct ContextView {
  enum class Path : std::uint8_t { Text, Other };
  Path path_kind = Path::Text;
  std::string path;  // "file_path" (the empty text when absent)
  const char* path_type = "str";
  Error chunks_error;                // "chunks" cannot be walked
  std::size_t first = 0, count = 0;  // its chunks in the corpus (set when the corpus is finished)
};

// Term flags of one chunk.
enum : std::uint8_t {
  kInBag = 1,        // the scoring bag
  kInStats = 2,      // the statistics bag
  kInSummary = 4,    // a word run of the summary
  kInContent = 8,    // a word run of the content
  kIsNamePart = 16,  // a part of the lower-cased name
  kIsName = 32,      // the lower-cased name itself
};

// Term ids, shared by the corpora built one after another for one agent so
// that unchanged contexts keep their terms. A question may rank over an
// older corpus on another thread while a newer one adds terms: find() may
// be called from any thread at any time; intern() and size() from one
// thread at a time (the corpora of one vocabulary are built one after
// another). Only adding a term excludes the readers, for as long as it takes.
class Vocabulary {
 public:
  std::uint32_t intern(std::string_view t);
  // The id of a term, or -1 when no chunk ever held it.
  std::int64_t find(std::string_view t) const;
  std::size_t size() const noexcept { return ids_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> ids_;
  mutable std::shared_mutex adding_;  // held exclusively while a term is added
};

// One context with its chunks and their terms, built once and shared by
// later corpora while the record stays the same.
struct Segment {
  ContextView ctx;
  std::vector<ChunkView> chunks;
  std::vector<std::uint32_t> term_start;  // per chunk, into `terms` (one extra at the end)
  std::vector<std::pair<std::uint32_t, std::uint8_t>> terms;
};

class Corpus {
 public:
  explicit Corpus(std::shared_ptr<Vocabulary> vocab = nullptr);

  // Starts a context; chunks are added to the last one.
  void add_context(ContextView ctx);
  void add_chunk(const ChunkFields& f);
  // Appends a context built before (with the same vocabulary).
  void add_segment(std::shared_ptr<const Segment> seg);
  // Lays out the contexts added since the last finish (the flat views and
  // the posting lists); call after the last add. Adding more contexts and
  // finishing again gives what building all of them at once gives.
  void finish();

  const std::vector<ContextView>& contexts() const noexcept { return contexts_; }
  const ChunkView& chunk(std::size_t i) const noexcept { return *flat_[i]; }
  std::size_t size() const noexcept { return flat_.size(); }
  const std::shared_ptr<const Segment>& segment(std::size_t ci) const noexcept { return segments_[ci]; }
  const std::shared_ptr<Vocabulary>& vocabulary() const noexcept { return vocab_; }
  // How many distinct terms the chunks hold (set by finish).
  std::size_t terms() const noexcept { return terms_; }

  struct Posting {
    std::uint32_t chunk;
    std::uint8_t flags;
  };
  // Postings of a term (empty when no chunk holds it).
  const std::vector<Posting>& postings(std::string_view term) const;

 private:
  void add_term(std::string_view t, std::uint8_t flags);
  void seal();

  std::shared_ptr<Vocabulary> vocab_;
  std::vector<std::shared_ptr<const Segment>> segments_;
  std::shared_ptr<Segment> open_;  // the segment being built
  std::vector<ContextView> contexts_;
  std::vector<const ChunkView*> flat_;
  std::vector<std::vector<Posting>> postings_;
  std::vector<std::uint32_t> seen_;  // per term: 1 + the open chunk's number while it holds the term
  std::uint32_t chunk_no_ = 0;
  std::size_t terms_ = 0;
};

// Reads a chunk record parsed from JSON as the interpreter would read the
// same map.
void fields_from_json(const json::Value& chunk, ChunkFields& out);
// The view of a file-context record parsed from JSON, without its chunks.
ContextView context_from_json(const json::Value& context);
// Reads a file-context record parsed from JSON into the corpus (its chunks
// included).
void add_context_from_json(Corpus& corpus, const json::Value& context);
// Builds the corpus of a record list, reusing the segments of `old` (built
// from `old_records`) for records that are unchanged. The vocabulary shared
// with `old` keeps the terms of records no longer held; once they outnumber
// the held ones (beyond a small allowance), the corpus is built afresh on a
// vocabulary of its own, so what a kept corpus holds follows the list it was
// built from.
void build_from_json(Corpus& corpus, const json::Value& records, const Corpus* old,
                     const json::Value* old_records);

// The question, prepared once per search.
struct PreparedQuery {
  Intent intent = Intent::Symbol;
  TermSet own;                      // keywords before expansion
  TermSet all;                      // after expansion, with route segments
  std::vector<std::string> routes;  // route patterns, case kept
  std::vector<std::string> pairs;   // neighbouring non-stop words, "a b"
  std::vector<LineNumber> lines;
  std::vector<std::string> type_targets;  // chunk types that earn the type boost
};

// The own keywords of a question: each whitespace word lower-cased, stripped
// of ASCII punctuation, when it is no stop word, with its decomposition.
TermSet question_keywords(std::string_view query);
// Adds the route patterns and their segments; fills pairs and type targets.
// `own` and `all` (after expansion) must be set.
void finish_prepare(PreparedQuery& q, std::string_view query, const std::vector<std::string>& route_tokens);
// The whole preparation with the built-in analysis.
PreparedQuery prepare(std::string_view query, const std::vector<std::string>& route_tokens);

// Which chunks a search gathers, in gathering order.
struct Selection {
  std::vector<std::uint32_t> chunks;
  std::vector<std::uint32_t> context_of;  // parallel: context index of each chunk
  std::size_t files = 0;                  // contexts that passed (also those without chunks)
};
// `paths`: the normalised paths of file_paths_filter, or null for none;
// `filter`: the file filter, or null. Throws the recorded Error for a context whose
// path cannot be normalised or lower-cased, or whose chunks cannot be walked.
Selection select(const Corpus& corpus, const std::vector<std::string>* paths, const FileFilter* filter);

// The vector signal: cosine of the two vectors over the shorter length, each
// norm over its own vector (0 counted as 1), never below 0; 0.0 when the
// product of the norms is 0.
double vector_signal(const double* q, std::size_t nq, double norm_q, const double* c, std::size_t nc,
                     double norm_c) noexcept;
// sqrt of the sum of squares, left to right.
double plain_norm(const double* v, std::size_t n) noexcept;

// One stored vector with its norm.
struct VecRef {
  const double* data;
  std::size_t n;
  double norm;
};
// vector_signal of each item against `q`, into out[k]; several items are
// summed side by side (each sum still runs left to right on its own).
void vector_signals(const double* q, std::size_t nq, double norm_q, const VecRef* items, std::size_t count,
                    double* out) noexcept;

// The vector weight for an intent.
double effective_alpha(Intent intent, double alpha) noexcept;

struct Scored {
  std::uint32_t pos;  // position in the selection
  double score;       // rounded to 3 places
};

// Scores the selected chunks: `vec` holds each selected chunk's vector
// signal (parallel to the selection). Returns the kept chunks ranked (stable,
// highest rounded score first), cut to top_k by the slice rule. Throws
// the first recorded Error the scoring meets.
std::vector<Scored> rank(const Corpus& corpus, const Selection& sel, const PreparedQuery& q,
                         const std::vector<double>& vec, double alpha, std::int64_t top_k);

// The two lexical signals of one chunk, for tests and diagnostics.
struct Signals {
  double kw = 0.0;
  double line = 0.0;
};
std::vector<Signals> signals(const Corpus& corpus, const Selection& sel, const PreparedQuery& q);

// The statistics bag of one chunk (keywords lower-cased, word runs of the
// lower-cased summary and content, the name and its parts when not empty).
TermSet stats_bag(const ChunkFields& f);

// Word runs "[a-z0-9_]+" of a lower-cased text, distinct, first-seen order.
void word_runs(std::string_view lowered, TermSet& out);

}  // namespace code
}  // namespace orlith
