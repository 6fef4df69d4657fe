// A note of a vectors file's version for the index objects that open it
// later (in this process or another), so that their first add appends in
// place without reading the whole file.
//
// An append needs two things of the file: that it is in the writer's own
// form (json.dumps of its map), and that the key being added is not in it
// yet. The object that read the file whole or wrote it keeps both as a note:
// the file's version (stamp and io::AppendMark), its number of keys, and a
// filter of its keys (a Bloom filter: a key it does not hold is surely not in
// the file). The note lives in the agent's vectors lock file (a 128-byte
// checksummed record at its start, the filter from kFilterAt), read and
// written only by a thread that holds that lock, without a sync: a lost,
// torn or damaged note (the record's checksum covers the filter) costs one
// whole read, as without a note. Nothing is added to the agent folder.
//
// A later object takes the note when the file is still at the noted
// version, or grown from it by appends (io::change_of, the one rule that
// tells an append from a replacement): then only the appended bytes are
// read, and they must be entries in the writer's form whose keys the filter
// surely lacks. Anything else (another form, a replacement, a damaged note,
// a key the filter may hold) is read whole as without a note.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/fileio.hpp"

namespace ORLITH_API orlith {
namespace vstore {

// A file of at least this size is noted (a smaller one is read whole at
// little cost); a writer that follows its own appends notes again once the
// file has grown this much past the note.
inline constexpr unsigned long long kNoteFrom = 64 * 1024;
inline constexpr unsigned long long kNoteEvery = 64 * 1024;
// Where the filter starts in the lock file.
inline constexpr std::size_t kFilterAt = 4096;
// Appended bytes a later object reads past a note at most; beyond, it reads
// the file whole (and notes it again).
inline constexpr std::size_t kMaxGrown = 4 * 1024 * 1024;

// A Bloom filter of key texts (WTF-8): a power of two of bits, six probes a
// key from the key's hash (the same in every process of one build), with a
// checksum of its words kept as they change (a sum of each word mixed with
// its place), so that a note checks its filter at the cost of one pass and
// an add rewrites only the words it changed.
class KeyFilter {
 public:
  // At least 16 bits a key for `keys` keys (room for as many again).
  static KeyFilter sized_for(std::size_t keys);
  static KeyFilter from_words(std::vector<std::uint64_t> words);
  // Adds `key`; the places of the words it changed go to `changed` (the
  // only allocation: without it, nothing is thrown).
  void add(std::string_view key, std::vector<std::size_t>* changed = nullptr);
  // False only when `key` was never added.
  bool may_hold(std::string_view key) const noexcept;
  // Whether `keys` keys keep the false answers rare (eight bits a key).
  bool roomy(std::size_t keys) const noexcept { return keys * 8 <= words_.size() * 64; }
  bool empty() const noexcept { return words_.empty(); }
  const std::vector<std::uint64_t>& words() const noexcept { return words_; }
  std::uint64_t checksum() const noexcept { return sum_; }

 private:
  std::vector<std::uint64_t> words_;
  std::uint64_t sum_ = 0;
};

// What the note says of the file.
struct VectorNote {
  io::FileVersion version;  // stamp and mark at the note (never racy)
  std::size_t count = 0;    // keys in the file then
  KeyFilter filter;         // of those keys
};

// The note of `path` kept in the lock file `lock`; nothing when there is
// none, it is of another file, damaged, or the calling thread does not hold
// `lock`.
std::optional<VectorNote> read_note(const std::string& lock, const std::string& path) noexcept;
// Keeps the note of `path` (its version, `count` keys, their filter) in
// `lock` (held by the calling thread). `changed`: only the filter's words at
// those places differ from the filter in the lock file (read from it under
// the same hold), so only they are written; otherwise it is written whole.
// False when it could not be written (or the version is racy or unknown).
bool write_note(const std::string& lock, const std::string& path, const io::FileVersion& version,
                std::size_t count, const KeyFilter& filter,
                const std::vector<std::size_t>* changed = nullptr) noexcept;

// Moves the note of `path` on to `now` after an append by a writer that
// follows the file: only when the lock file still holds the note of the
// version before the append (`was`) with the filter the writer had then
// (checksum `was_sum`, the same size), so that only the words the append's
// keys changed (`changed`) are written. False otherwise (nothing written).
bool advance_note(const std::string& lock, const std::string& path, const io::FileStamp& was,
                  std::uint64_t was_sum, const io::FileVersion& now, std::size_t count,
                  const KeyFilter& filter, const std::vector<std::size_t>& changed) noexcept;

// The note of `path`, brought to the file as it is now (its stamp `now`):
// the same version, or grown by appends in the writer's form whose keys
// the note's filter surely lacks (they are added to it, the places of the
// filter's words that changed to `changed`, and `appended` holds how many
// bytes were read). Nothing when the file must be read whole.
std::optional<VectorNote> current_note(const std::string& lock, const std::string& path,
                                       const io::FileStamp& now, std::size_t* appended = nullptr,
                                       std::vector<std::size_t>* changed = nullptr) noexcept;

}  // namespace vstore
}  // namespace orlith
