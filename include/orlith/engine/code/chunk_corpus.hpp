// What the question search keeps between questions: each agent's chunks as
// the scoring reads them (built from the store's list, kept while the list is
// unchanged), and the converted forms of stored vectors with the element
// addresses that tell whether a vector list still holds the same objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/json.hpp"
#include "orlith/engine/code/code_contexts.hpp"
#include "orlith/engine/code/code_score.hpp"

namespace ORLITH_API orlith {
namespace code {

// One agent's chunks: the corpus of a store list. It keeps what the list
// was (its generation, lineage and length), not the list itself, so that
// appends grow the store's kept list where it is; a question reads the JSON
// chunks from the list it loaded, which the corpus was built from.
struct ChunkCorpus {
  explicit ChunkCorpus(std::shared_ptr<Vocabulary> vocab = nullptr) : corpus(std::move(vocab)) {}
  std::uint64_t generation = 0;  // the list's, when built (0: none)
  std::uint64_t lineage = 0;     // the list's, when built
  std::size_t records = 0;       // how many records the list held
  Corpus corpus;

  // A corpus with the vector key of each chunk it added: the chunk's
  // "hash_id" when true, else its "embedding_id" when true, else null
  // (pointers into the list built from). Chunks [0, kept) were taken over
  // from the old corpus as they were, and `keys` holds those from `kept` on.
  struct Built {
    std::shared_ptr<ChunkCorpus> chunks;
    std::size_t kept = 0;
    std::vector<const json::Value*> keys;
  };
  // The corpus of `list`. When `list` only grew since `old` was built, only
  // the added records are read and the old corpus's postings are extended:
  // taken over when `old` is held by nobody else, else copied. Otherwise
  // records equal to those of `earlier` (the list `old` was built from, or
  // that list grown) keep their built chunks; the vocabulary goes on.
  static Built build(const ContextList& list, std::shared_ptr<ChunkCorpus> old,
                     const ContextList* earlier = nullptr);
  // The JSON chunk at corpus position `pos`, of context `ctx`, in `list`
  // (the list this corpus was built from).
  const json::Value& chunk(const ContextList& list, std::uint32_t ctx, std::uint32_t pos) const;
  // How many records of `l` this corpus holds as they are, when `l` is its
  // list grown by records added at the end (the same lineage); else kNotGrown.
  static constexpr std::size_t kNotGrown = static_cast<std::size_t>(-1);
  std::size_t grown_into(const ContextList& l) const noexcept;
  // True while `l` is the list this corpus was built from, unchanged.
  bool built_from(const ContextList& l) const noexcept {
    return generation != 0 && l.generation == generation;
  }
};

// The addresses of a list's elements when it was converted, compared with
// the elements it holds now. When the addresses fall into a few runs of
// equal steps (objects made one after another), each run is kept as its
// base and step and the addresses are computed, not read; otherwise the low
// 32 bits of each are kept when they share their upper half; otherwise
// nothing is kept and the caller compares with a copy of the elements.
class ElementPrint {
 public:
  void record(const void* const* items, std::size_t n);
  enum class Same { Yes, No, Unknown };
  Same same(const void* const* items, std::size_t n) const;

 private:
  struct Run {
    std::uint32_t end;  // items[start, end): the previous run's end is the start
    std::uint64_t base;
    std::uint64_t stride;
  };
  static bool find_runs(const void* const* items, std::size_t n, std::vector<Run>& runs);
  std::size_t count_ = 0;
  std::vector<Run> runs_;
  std::vector<std::uint32_t> low_;
  std::uint64_t high_ = 0;
  bool split_ = false;
};

// A stored vector's values as doubles, with its use by the questions.
struct CachedValues {
  ElementPrint print;
  std::vector<double> values;
  bool floats = false;  // every element an exact float (else `values` is empty)
  double norm = 0.0;
  std::uint64_t used = 0;  // the question that last used it
  std::uint64_t held = 0;  // the pruning that last found a kept corpus referring to it
};

// When converted vectors are dropped: looked at, at most once every kLoose
// questions, when they outnumber the chunks of the kept corpora by more than
// kAllowance; then those that no kept corpus refers to go once kLoose
// questions did not use them, and any that kAge questions did not use.
struct PrunePolicy {
  static constexpr std::uint64_t kAge = 256, kLoose = 16;
  static constexpr std::size_t kAllowance = 256;
  static bool due(std::uint64_t question, std::uint64_t last_prune, std::size_t cached,
                  std::size_t held) noexcept {
    return question >= last_prune + kLoose && cached > held + kAllowance;
  }
  static bool drop(const CachedValues& v, bool kept, std::uint64_t question) noexcept {
    return v.used + (kept ? kAge : kLoose) < question;
  }
};

}  // namespace code
}  // namespace orlith
