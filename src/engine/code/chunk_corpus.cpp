// What the question search keeps between questions (see chunk_corpus.hpp).
#include "orlith/engine/code/chunk_corpus.hpp"

#include <cstring>

#include "orlith/core/keyword_score.hpp"

namespace orlith::code {

namespace {

// Returns the first of "hash_id" then "embedding_id" that is present and truthy, so a chunk with
// both gives "hash_id"; a non-object chunk, or one with neither key truthy, gives null.
const json::Value* vector_key(const json::Value& chunk) {
  if (!chunk.is_object()) return nullptr;
  for (const char* k : {"hash_id", "embedding_id"}) {
    const json::Value* v = chunk.find(k);
    if (v != nullptr && kw::truthy(*v)) return v;
  }
  return nullptr;
}

// The pointer as a 64-bit integer, so ElementPrint can take strides and XOR differences of
// addresses.
std::uint64_t addr(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

}  // namespace

ChunkCorpus::Built ChunkCorpus::build(const ContextList& list, std::shared_ptr<ChunkCorpus> old,
                                      const ContextList* earlier) {
  Built out;
  const json::Value& records = list.records;
  // Count of leading records `old` already covers, or kNotGrown when `list` is not a growth of
  // what `old` was built from.
  std::size_t kept = old != nullptr ? old->grown_into(list) : kNotGrown;
  std::shared_ptr<ChunkCorpus> fresh;
  // `kept` is not recomputed after this catch-up, so control still goes to the full build below,
  // now with an `old` that matches `earlier`.
  if (kept == kNotGrown && earlier != nullptr && old != nullptr && old->grown_into(*earlier) != kNotGrown &&
      !old->built_from(*earlier)) {
    // `old` is behind the earlier list it is compared with: brought up to
    // it first, so that it holds a segment per record of that list.
    old = build(*earlier, std::move(old)).chunks;
  }
  if (kept != kNotGrown) {
    // The list only grew: its first `kept` records are those `old` was built
    // from, so their chunks, terms and postings stay as they are and only
    // the added records are read. A corpus nobody else holds is taken over.
    if (old.use_count() == 1) {
      fresh = std::move(old);
    } else {
      // Another holder still reads `old`, so records are added to a copy and that holder's corpus
      // stays unchanged.
      fresh = std::make_shared<ChunkCorpus>(*old);
      old.reset();
    }
    // Counted in chunks, not records. Example: `old` from 3 records of 2, 0 and 5 chunks gives
    // kept 3 and out.kept 7, so keys are made only for chunks 7 onward.
    out.kept = fresh->corpus.size();
    const auto& recs = records.array();
    for (std::size_t i = kept; i < recs.size(); ++i) add_context_from_json(fresh->corpus, recs[i]);
    fresh->corpus.finish();
  } else {
    const bool of_old = old != nullptr && earlier != nullptr && old->built_from(*earlier);
    // The fresh corpus starts from `old`'s vocabulary when there is an `old`.
    fresh = std::make_shared<ChunkCorpus>(old ? old->corpus.vocabulary() : nullptr);
    build_from_json(fresh->corpus, records, old ? &old->corpus : nullptr,
                    of_old ? &earlier->records : nullptr);
  }
  fresh->generation = list.generation;
  fresh->lineage = list.lineage;
  // grown_into compares this count with the number of contexts, so a later call can tell whether
  // the next list only grew.
  fresh->records = records.is_array() ? records.array().size() : 0;
  const auto& ctxs = fresh->corpus.contexts();
  // After a full build out.kept is 0, so every chunk gets a key.
  out.keys.reserve(fresh->corpus.size() - out.kept);
  for (std::size_t ci = 0; ci < ctxs.size(); ++ci) {
    // Context ci is read from record ci; contexts whose chunks all lie below out.kept got no keys.
    if (ctxs[ci].first + ctxs[ci].count <= out.kept) continue;
    const json::Value& rec = records.array()[ci];
    const json::Value* chunks = rec.is_object() ? rec.find("chunks") : nullptr;
    // If the record's "chunks" length differs from the context's count, every key of that context
    // is null, which keeps keys aligned one per chunk.
    const bool walkable = chunks != nullptr && chunks->is_array() && chunks->array().size() == ctxs[ci].count;
    for (std::size_t k = 0; k < ctxs[ci].count; ++k)
      out.keys.push_back(walkable ? vector_key(chunks->array()[k]) : nullptr);
  }
  out.chunks = std::move(fresh);
  return out;
}

// Lineage 0 never matches. The corpus must hold exactly one context per record it was built from,
// and `l` must have at least that many records.
std::size_t ChunkCorpus::grown_into(const ContextList& l) const noexcept {
  if (lineage == 0 || l.lineage != lineage || !l.records.is_array()) return kNotGrown;
  const std::size_t n = corpus.contexts().size();
  if (n != records || l.records.array().size() < n) return kNotGrown;
  return n;
}

const json::Value& ChunkCorpus::chunk(const ContextList& list, std::uint32_t ctx, std::uint32_t pos) const {
  const json::Value& rec = list.records.array()[ctx];
  const json::Value* chunks = rec.find("chunks");
  // `pos` is a corpus-wide chunk position. Example: a context with first 7 and pos 9 gives that
  // record's chunks[2].
  return chunks->array()[pos - corpus.contexts()[ctx].first];
}

// Splits the addresses into runs of constant stride, each stored as its end index, base and
// stride. It gives up once more than n/16+1 runs are needed: for n = 32, at most 3. Ends are
// 32-bit, so n must fit.
bool ElementPrint::find_runs(const void* const* items, std::size_t n, std::vector<Run>& runs) {
  runs.clear();
  if (n > UINT32_MAX) return false;
  const std::size_t limit = n / 16 + 1;
  std::size_t i = 0;
  while (i < n) {
    const std::uint64_t base = addr(items[i]);
    std::uint64_t stride = 0;
    std::size_t j = i + 1;
    if (j < n) {
      // Unsigned subtraction wraps for descending addresses, and the wrapped stride wraps back
      // when added. A lone last item gets stride 0.
      stride = addr(items[j]) - base;
      std::uint64_t a = base + stride;
      while (j < n && addr(items[j]) == a) {
        ++j;
        a += stride;
      }
    }
    if (runs.size() == limit) {
      runs.clear();
      return false;
    }
    runs.push_back({static_cast<std::uint32_t>(j), base, stride});
    i = j;
  }
  return true;
}

// Keeps the cheapest fingerprint that fits. Runs are used when few are needed. Otherwise the
// shared upper 32 bits are stored once with each item's low 32 bits. If neither fits, nothing is
// kept and same answers Unknown.
void ElementPrint::record(const void* const* items, std::size_t n) {
  count_ = n;
  low_.clear();
  split_ = false;
  if (find_runs(items, n, runs_)) return;
  constexpr std::uint64_t kHigh = ~std::uint64_t{0xFFFFFFFFu};
  high_ = n > 0 ? addr(items[0]) & kHigh : 0;
  split_ = true;
  low_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t a = addr(items[i]);
    // Addresses spanning two upper halves cannot be split, so the partial low list is dropped.
    if ((a & kHigh) != high_) {
      split_ = false;
      low_.clear();
      return;
    }
    low_.push_back(static_cast<std::uint32_t>(a));
  }
}

ElementPrint::Same ElementPrint::same(const void* const* items, std::size_t n) const {
  if (n != count_) return Same::No;
  std::uint64_t diff = 0;
  if (!runs_.empty()) {
    std::size_t i = 0;
    for (const Run& r : runs_) {
      std::uint64_t a = r.base;
      for (; i < r.end; ++i, a += r.stride) diff |= addr(items[i]) ^ a;
    }
    return diff == 0 ? Same::Yes : Same::No;
  }
  // An empty array leaves no runs and no split, so n == 0 is answered Yes here.
  if (!split_) return n == 0 ? Same::Yes : Same::Unknown;
  const std::uint32_t* low = low_.data();
  // ORing every XOR means a single differing bit anywhere makes diff nonzero.
  for (std::size_t i = 0; i < n; ++i) diff |= addr(items[i]) ^ (high_ | low[i]);
  return diff == 0 ? Same::Yes : Same::No;
}

}  // namespace orlith::code
