// The memory vector index's vectors in C++: one state per vectors.json file,
// shared by every agent id whose folder name maps to that file.
//
// The floats live in chunks (a whole file's vectors in one contiguous block
// when it was read; one small chunk per vector added later), so a change of
// one vector shares every other vector with the previous state instead of
// copying it. The index's Python side (orlith/bound/vectors/embedvault*.hpp) keeps the key
// and vector objects beside these and makes them only when asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/vector_store.hpp"

namespace ORLITH_API orlith {
namespace vectors {

// ---- chunks -----------------------------------------------------------------

// Immutable once built. The first `tiled` vectors, all of length `width`,
// are held tiled (orlith/core/vectors.hpp: blocks of vec::kTile interleaved
// by element, for the scan of semantic search) in values[0, tiled * width);
// the rest lie one after another from offset[i]. Read a vector through
// at(), row() or append_row(), never from `values` directly.
struct Chunk {
  std::vector<double> values;
  std::vector<std::size_t> offset;
  std::vector<std::uint32_t> length;
  std::vector<double> norm;
  std::size_t tiled = 0;
  std::uint32_t width = 0;

  std::size_t count() const noexcept { return offset.size(); }
  bool is_tiled(std::uint32_t i) const noexcept { return i < tiled; }
  // Element j of vector i.
  double at(std::uint32_t i, std::size_t j) const noexcept;
  // Vector i's floats, one after another: in place when it is not tiled,
  // else copied to `buf`.
  const double* row(std::uint32_t i, std::vector<double>& buf) const;
  // Appends vector i's floats to `out`.
  void append_row(std::uint32_t i, std::vector<double>& out) const;
  // Computes the norms of every vector and tiles the leading whole blocks
  // when every vector has one length (call once, after filling; the floats
  // are rearranged in place, so the chunk needs no second copy of them).
  void finish();
};

using ChunkRef = std::shared_ptr<const Chunk>;

// A new one-vector chunk.
ChunkRef make_chunk(const double* p, std::size_t n);
// A finished chunk holding the vectors of a parsed file (moved out of `pf`,
// whose keys stay).
ChunkRef chunk_of(vstore::PlainFile& pf);

struct Slot {
  ChunkRef chunk;  // null: the vector is only a Python object (opaque)
  std::uint32_t idx = 0;
  bool has_data() const noexcept { return chunk != nullptr; }
  std::uint32_t length() const noexcept { return chunk->length[idx]; }
  double norm() const noexcept { return chunk->norm[idx]; }
  double at(std::size_t j) const noexcept { return chunk->at(idx, j); }
  const double* row(std::vector<double>& buf) const { return chunk->row(idx, buf); }
  void append_to(std::vector<double>& out) const { chunk->append_row(idx, out); }
};

// Key texts one after another in one buffer, with where each ends: a few
// bytes a key beside its text, where a string apiece costs its header and a
// heap block. Appending within the reserved room moves nothing that is there.
class KeyTexts {
 public:
  std::size_t size() const noexcept { return end_.size(); }
  std::string_view operator[](std::size_t i) const noexcept {
    const std::size_t b = i ? end_[i - 1] : 0;
    return std::string_view(chars_.data() + b, end_[i] - b);
  }
  std::size_t char_count() const noexcept { return chars_.size(); }
  void reserve(std::size_t keys, std::size_t chars) {
    end_.reserve(keys);
    chars_.reserve(chars);
  }
  // Whether `keys` more keys of `chars` bytes in all fit without moving.
  bool has_room(std::size_t keys, std::size_t chars) const noexcept {
    return end_.capacity() - end_.size() >= keys && chars_.capacity() - chars_.size() >= chars;
  }
  void push_back(std::string_view key) {
    chars_.append(key);
    end_.push_back(chars_.size());
  }

 private:
  std::string chars_;
  std::vector<std::size_t> end_;
};

// The cached vectors of one file: keys in file order. An append to the file
// puts its entries at the end in place while there is room (nothing that is
// there moves, so a reader of the first entries is never disturbed), and
// otherwise into a new snapshot with twice the room.
struct Snapshot {
  KeyTexts jkeys;  // key text as written to the file (WTF-8)
  std::vector<Slot> slots;
  std::size_t size() const noexcept { return slots.size(); }
};

using SnapshotRef = std::shared_ptr<const Snapshot>;

// Puts the entries at the end of `snap`: in place while it has room, else
// into a copy with twice the room that takes its place (whoever holds the
// old one keeps it unchanged). `jkeys` are moved from.
void append_entries(std::shared_ptr<Snapshot>& snap, std::vector<std::string>& jkeys,
                    const std::vector<Slot>& slots);

// ---- the file ---------------------------------------------------------------

// One read of a vector file. The stamp and birth time are taken before the
// content, so a rewrite that comes between makes the stamp older than the
// content, which a later save takes as a change.
struct FileRead {
  io::FileStamp stamp;
  io::AppendMark mark;  // for following appends (io::grown_by_append)
  // The file is in the plain form (`pf`); otherwise `bytes` holds it for the
  // general JSON reader, which also gives the exact error.
  bool plain = false;
  vstore::PlainFile pf;
  std::string bytes;
};

// Reads the file at `path` (parsed where it lies in the page cache: the
// caller holds the vectors lock, which keeps the file from shrinking).
// Throws io::Error.
void read_vector_file(const std::string& path, FileRead& out);

// The entries another writer appended to the file since a state was read or
// written (`was`: the stamp then, `mark`: its mark then, `canonical`: the
// file was in json.dumps's own layout, `has_entries`: the state held any)
// now that its stamp is `now` (io::grown_by_append tells an append from a
// replacement); `next` becomes the file's mark now. False when the file
// changed in any other way, cannot be read or the new part is no plain
// append: the caller then reads the file whole, which reports what is wrong.
bool read_appended(const std::string& path, const io::FileStamp& was, const io::AppendMark& mark,
                   const io::FileStamp& now, bool canonical, bool has_entries, vstore::PlainFile& out,
                   io::AppendMark& next) noexcept;

// Gives the free pages of the C heap back to the system. Reading a large
// file or searching a large state leaves megabytes of freed scratch (the
// parse's, the loaded map's, the search's), which the allocator keeps once
// it has raised its thresholds for large blocks: called after such a call.
void release_free_heap() noexcept;

// ---- lookups and ranking ----------------------------------------------------

// A lookup table from key hash to slot (open addressing, power-of-two size,
// linear probing), made on the first lookup in a state. The keys themselves stay
// with the caller, which answers `same(slot)` (the key at `slot` equals the
// key looked up); the hashes are the caller's too (for str ids, the
// interpreter's), so that the table answers exactly as the caller's map.
struct KeyTable {
  // Eight bytes a bucket: the bucket's place holds the hash's low bits, the
  // tag 32 of its high bits, so that a probe compares keys only on a match.
  struct Bucket {
    std::uint32_t tag = 0;
    std::uint32_t slot_plus1 = 0;  // 0: empty
  };
  static std::uint32_t tag_of(std::int64_t h) noexcept {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(h) >> 32);
  }
  std::vector<Bucket> buckets;
  bool usable = false;  // false: some key cannot be hashed here
  bool unique = true;   // no two keys are equal

  // Room for `n` keys (at least twice as many buckets, 16 at least).
  void size_for(std::size_t n);
  // Adds `slot`; an equal key already there (`same(its slot)`) gives way to
  // it, as in a dict: the last one wins.
  template <class Same>
  void insert(std::int64_t h, std::uint32_t slot, Same&& same) {
    const std::size_t mask = buckets.size() - 1;
    const std::uint32_t tag = tag_of(h);
    for (std::size_t b = static_cast<std::size_t>(h) & mask;; b = (b + 1) & mask) {
      Bucket& bk = buckets[b];
      if (!bk.slot_plus1) {
        bk = Bucket{tag, slot + 1};
        return;
      }
      if (bk.tag == tag && same(bk.slot_plus1 - 1)) {
        bk.slot_plus1 = slot + 1;
        unique = false;
        return;
      }
    }
  }
  // The slot of the key with hash `h`, or -1.
  template <class Same>
  std::int64_t find(std::int64_t h, Same&& same) const {
    const std::size_t mask = buckets.size() - 1;
    const std::uint32_t tag = tag_of(h);
    for (std::size_t b = static_cast<std::size_t>(h) & mask;; b = (b + 1) & mask) {
      const Bucket& bk = buckets[b];
      if (!bk.slot_plus1) return -1;
      if (bk.tag == tag && same(bk.slot_plus1 - 1)) return bk.slot_plus1 - 1;
    }
  }
  // Whether `total` keys fit while every key stays unique, so new keys known
  // to be absent can be added with add_new().
  bool room_for(std::size_t total) const noexcept { return usable && unique && 2 * total <= buckets.size(); }
  // Adds a key known to be absent (room_for held).
  void add_new(std::int64_t h, std::uint32_t slot) noexcept;
};

// The positions of the first `end` entries of the stable descending order of
// `keys` (which hold no NaN: Python's order of NaN is its own).
std::vector<std::size_t> first_ranked(const std::vector<double>& keys, std::size_t end);
bool has_nan(const std::vector<double>& keys) noexcept;

}  // namespace vectors
}  // namespace orlith
