// Notes of vectors files for the index objects that open them later (see
// vector_note.hpp).
#include "orlith/core/vector_note.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "orlith/core/ids.hpp"
#include "orlith/core/vector_file.hpp"
#include "orlith/core/vector_store.hpp"

namespace orlith::vstore {

namespace {

constexpr unsigned kProbes = 6;
constexpr std::size_t kMinWords = 64;
// A filter larger than this is never written or read (some 64 million keys).
constexpr std::size_t kMaxWords = std::size_t{1} << 24;

std::uint64_t second_hash(std::uint64_t h) noexcept { return ids::mix64(h) | 1; }

// The record: eight-byte fields (see io::open_held_lock).
enum Field : std::size_t {
  kMagic,
  kPath,     // hash of the vectors file's path
  kVersion,  // io::kVersionFields fields
  kCount = kVersion + io::kVersionFields,
  kWords,      // the filter's 64-bit words
  kFilterSum,  // KeyFilter::checksum of the filter
  kChecksum,   // of the fields before it
  kFields
};
constexpr std::size_t kRecordBytes = kFields * 8;
static_assert(kRecordBytes <= kFilterAt);
constexpr std::uint64_t kMagicValue = 0x3274'6f6e'7463'6576ULL;  // "vectnot2"

std::uint64_t field(const char* rec, Field f) { return io::note_field(rec, f); }
void set_field(char* rec, Field f, std::uint64_t v) { io::set_note_field(rec, f, v); }
std::uint64_t checksum(const char* rec) { return io::note_checksum(rec, kChecksum); }

// One word's part of a filter's checksum: the word mixed with its place, so
// that words in the wrong place (a stale page of the lock file) tell.
constexpr std::uint64_t kPlace = 0x9e3779b97f4a7c15ULL;
inline std::uint64_t word_sum(std::uint64_t w, std::size_t at) noexcept {
  return w ^ (static_cast<std::uint64_t>(at) * kPlace);
}

std::uint64_t sum_of(const std::uint64_t* words, std::size_t n) noexcept {
  std::uint64_t s = 0, place = 0;
  for (std::size_t i = 0; i < n; ++i, place += kPlace) s += words[i] ^ place;
  return s;
}

bool read_all(int fd, char* buf, std::size_t n, off_t at) noexcept {
  while (n) {
    const ssize_t got = ::pread(fd, buf, n, at);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
    at += got;
  }
  return true;
}

bool write_all(int fd, const char* buf, std::size_t n, off_t at) noexcept {
  while (n) {
    const ssize_t put = ::pwrite(fd, buf, n, at);
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<std::size_t>(put);
    at += put;
  }
  return true;
}

}  // namespace

KeyFilter KeyFilter::sized_for(std::size_t keys) {
  std::size_t words = kMinWords;
  while (words < kMaxWords && words * 64 < 16 * keys) words <<= 1;
  KeyFilter f;
  f.words_.assign(words, 0);
  f.sum_ = sum_of(f.words_.data(), f.words_.size());
  return f;
}

KeyFilter KeyFilter::from_words(std::vector<std::uint64_t> words) {
  KeyFilter f;
  f.words_ = std::move(words);
  f.sum_ = sum_of(f.words_.data(), f.words_.size());
  return f;
}

void KeyFilter::add(std::string_view key, std::vector<std::size_t>* changed) {
  if (words_.empty()) return;
  const std::uint64_t h1 = io::hash_bytes(key), h2 = second_hash(h1);
  const std::uint64_t mask = words_.size() * 64 - 1;
  for (unsigned i = 0; i < kProbes; ++i) {
    const std::uint64_t bit = (h1 + i * h2) & mask;
    const std::size_t at = static_cast<std::size_t>(bit >> 6);
    const std::uint64_t was = words_[at], now = was | (std::uint64_t{1} << (bit & 63));
    if (now == was) continue;
    words_[at] = now;
    sum_ += word_sum(now, at) - word_sum(was, at);
    if (changed) changed->push_back(at);
  }
}

bool KeyFilter::may_hold(std::string_view key) const noexcept {
  if (words_.empty()) return true;
  const std::uint64_t h1 = io::hash_bytes(key), h2 = second_hash(h1);
  const std::uint64_t mask = words_.size() * 64 - 1;
  for (unsigned i = 0; i < kProbes; ++i) {
    const std::uint64_t bit = (h1 + i * h2) & mask;
    if (!(words_[bit >> 6] & (std::uint64_t{1} << (bit & 63)))) return false;
  }
  return true;
}

std::optional<VectorNote> read_note(const std::string& lock, const std::string& path) noexcept {
  try {
    const int fd = io::open_held_lock(lock, O_RDONLY);
    if (fd < 0) return std::nullopt;
    char rec[kRecordBytes];
    bool ok = read_all(fd, rec, kRecordBytes, 0) && field(rec, kMagic) == kMagicValue &&
              field(rec, kChecksum) == checksum(rec) && field(rec, kPath) == io::hash_bytes(path);
    const std::uint64_t words = ok ? field(rec, kWords) : 0;
    ok = ok && words >= kMinWords && words <= kMaxWords && (words & (words - 1)) == 0;
    // The filter is taken from a mapping of the lock file (one copy, no
    // clearing of a buffer first).
    std::vector<std::uint64_t> bits;
    struct stat st_lock;
    const std::size_t span = kFilterAt + words * sizeof(std::uint64_t);
    ok = ok && ::fstat(fd, &st_lock) == 0 && static_cast<unsigned long long>(st_lock.st_size) >= span;
    if (ok) {
      void* map = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, 0);
      ok = map != MAP_FAILED;
      if (ok) {
        const auto* w = reinterpret_cast<const std::uint64_t*>(static_cast<const char*>(map) + kFilterAt);
        try {
          bits.assign(w, w + words);
        } catch (...) {
          ok = false;
        }
        ::munmap(map, span);
      }
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    VectorNote n;
    n.version = io::note_version(rec, kVersion);
    const io::FileStamp& st = n.version.stamp;
    const io::AppendMark& m = n.version.mark;
    n.count = static_cast<std::size_t>(field(rec, kCount));
    n.filter = KeyFilter::from_words(std::move(bits));
    if (n.filter.checksum() != field(rec, kFilterSum)) return std::nullopt;
    // Only what a writer could have noted: a map ("{}" or longer) and a
    // mark that leaves its closing "}".
    if (st.size < 2 || !m.followed() || m.keep >= st.size || (n.count == 0) != (st.size == 2))
      return std::nullopt;
    return n;
  } catch (...) {
    return std::nullopt;
  }
}

bool write_note(const std::string& lock, const std::string& path, const io::FileVersion& v, std::size_t count,
                const KeyFilter& filter, const std::vector<std::size_t>* changed) noexcept {
  const std::vector<std::uint64_t>& words = filter.words();
  // A racy version needs the file's bytes to confirm it: not kept.
  if (!v.stamp.known || v.racy || !v.mark.followed() || words.size() < kMinWords || words.size() > kMaxWords)
    return false;
  char rec[kRecordBytes] = {};
  set_field(rec, kMagic, kMagicValue);
  set_field(rec, kPath, io::hash_bytes(path));
  io::set_note_version(rec, kVersion, v);
  set_field(rec, kCount, count);
  set_field(rec, kWords, words.size());
  set_field(rec, kFilterSum, filter.checksum());
  set_field(rec, kChecksum, checksum(rec));
  const int fd = io::open_held_lock(lock, O_WRONLY);
  if (fd < 0) return false;
  // The filter first: a record that names it is only written over a filter
  // that matches it (a kill in between leaves a record the filter fails).
  bool ok = true;
  if (changed && !changed->empty()) {
    for (std::size_t at : *changed)
      ok = ok && at < words.size() &&
           write_all(fd, reinterpret_cast<const char*>(&words[at]), sizeof(std::uint64_t),
                     static_cast<off_t>(kFilterAt + at * sizeof(std::uint64_t)));
  } else if (!changed) {
    ok = write_all(fd, reinterpret_cast<const char*>(words.data()), words.size() * sizeof(std::uint64_t),
                   kFilterAt);
  }
  ok = ok && write_all(fd, rec, kRecordBytes, 0);
  ::close(fd);
  return ok;
}

bool advance_note(const std::string& lock, const std::string& path, const io::FileStamp& was,
                  std::uint64_t was_sum, const io::FileVersion& now, std::size_t count,
                  const KeyFilter& filter, const std::vector<std::size_t>& changed) noexcept {
  const int fd = io::open_held_lock(lock, O_RDONLY);
  if (fd < 0) return false;
  char rec[kRecordBytes];
  const bool same = read_all(fd, rec, kRecordBytes, 0) && field(rec, kMagic) == kMagicValue &&
                    field(rec, kChecksum) == checksum(rec) && field(rec, kPath) == io::hash_bytes(path) &&
                    io::note_version(rec, kVersion).stamp == was && field(rec, kFilterSum) == was_sum &&
                    field(rec, kWords) == filter.words().size();
  ::close(fd);
  return same && write_note(lock, path, now, count, filter, &changed);
}

std::optional<VectorNote> current_note(const std::string& lock, const std::string& path,
                                       const io::FileStamp& now, std::size_t* appended,
                                       std::vector<std::size_t>* changed) noexcept {
  if (appended) *appended = 0;
  std::optional<VectorNote> note = read_note(lock, path);
  if (!note || !now.known) return std::nullopt;
  // Much appended since the note: reading it whole notes it again.
  if (now.size > note->version.stamp.size && now.size - note->version.stamp.size > kMaxGrown)
    return std::nullopt;
  const bool had_entries = note->count > 0;
  io::Appendix added;
  // A note's version is never racy: its stamp alone tells whether it holds.
  const io::Change change =
      io::change_of(note->version, now, path, kTail.size(), added, [] { return std::string_view(); });
  if (change == io::Change::Same) return note;
  if (change != io::Change::Grown) return std::nullopt;
  try {
    PlainFile pf;
    if (!read_tail(added.bytes, had_entries, pf) || !pf.canonical) return std::nullopt;
    for (const std::string& k : pf.keys) {
      // A key the note's file may hold already: the file may hold it twice.
      if (note->filter.may_hold(k)) return std::nullopt;
    }
    for (const std::string& k : pf.keys) note->filter.add(k, changed);
    note->count += pf.keys.size();
  } catch (...) {
    return std::nullopt;
  }
  if (appended) *appended = added.bytes.size();
  return note;
}

}  // namespace orlith::vstore
