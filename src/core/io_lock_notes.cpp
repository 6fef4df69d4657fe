// Notes and edit records in lock files (see io_lock_notes.hpp): read and
// written under the lock, never synced, each checked by its checksum, so a
// crash costs at most one whole read. Nothing here throws.
#include "orlith/core/io_lock_notes.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "orlith/core/io_locks.hpp"
#include "orlith/core/io_own.hpp"

namespace orlith::io {

// Returns -1 unless this thread already holds the lock through a ReentrantFileLock; it also
// returns -1 when open_own throws (a link, a file that is not regular, or a failed open), which
// lets callers stay noexcept.
int open_held_lock(const std::string& lock, int mode) noexcept {
  if (!ReentrantFileLock::held(lock)) return -1;
  try {
    return open_own(lock, mode);
  } catch (...) {
    return -1;
  }
}

// A record is an array of 8-byte fields in host byte order; field n sits at byte 8*n, so field 3
// takes bytes 24 to 31. memcpy avoids unaligned loads.
std::uint64_t note_field(const char* rec, std::size_t field) noexcept {
  std::uint64_t v;
  std::memcpy(&v, rec + 8 * field, 8);
  return v;
}

void set_note_field(char* rec, std::size_t field, std::uint64_t v) noexcept {
  std::memcpy(rec + 8 * field, &v, 8);
}

// Hashes only the first `fields` fields, so a checksum stored right after them is not part of its
// own input; kEditChecksum (7) covers bytes 0 to 55.
std::uint64_t note_checksum(const char* rec, std::size_t fields) noexcept {
  return static_cast<std::uint64_t>(hash_bytes(std::string_view(rec, 8 * fields)));
}

namespace {
// The layout of one FileVersion, starting at field `at`; the static_assert ties its length to
// kVersionFields.
enum VersionField : std::size_t { kDev, kIno, kSize, kCtime, kMtime, kFlags, kKeep, kBirth, kEdge, kPrefix };
static_assert(kPrefix + 1 == kVersionFields);
constexpr std::uint64_t kWholeFlag = 1;
}  // namespace

// Signed times and the birth value are stored as their unsigned bit pattern, and note_version
// casts them back, so negative values round-trip.
void set_note_version(char* rec, std::size_t at, const FileVersion& v) noexcept {
  set_note_field(rec, at + kDev, v.stamp.dev);
  set_note_field(rec, at + kIno, v.stamp.ino);
  set_note_field(rec, at + kSize, v.stamp.size);
  set_note_field(rec, at + kCtime, static_cast<std::uint64_t>(v.stamp.ctime_ns));
  set_note_field(rec, at + kMtime, static_cast<std::uint64_t>(v.stamp.mtime_ns));
  set_note_field(rec, at + kFlags, v.mark.whole ? kWholeFlag : 0);
  set_note_field(rec, at + kKeep, v.mark.keep);
  set_note_field(rec, at + kBirth, static_cast<std::uint64_t>(v.mark.birth));
  set_note_field(rec, at + kEdge, v.mark.edge);
  set_note_field(rec, at + kPrefix, v.mark.prefix);
}

// Only the whole bit of kFlags is read back; any other bits are ignored.
FileVersion note_version(const char* rec, std::size_t at) noexcept {
  FileVersion v;
  FileStamp& st = v.stamp;
  st.known = true;
  st.dev = note_field(rec, at + kDev);
  st.ino = note_field(rec, at + kIno);
  st.size = note_field(rec, at + kSize);
  st.ctime_ns = static_cast<long long>(note_field(rec, at + kCtime));
  st.mtime_ns = static_cast<long long>(note_field(rec, at + kMtime));
  AppendMark& m = v.mark;
  m.keep = note_field(rec, at + kKeep);
  m.birth = static_cast<long long>(note_field(rec, at + kBirth));
  m.edge = static_cast<std::size_t>(note_field(rec, at + kEdge));
  m.whole = (note_field(rec, at + kFlags) & kWholeFlag) != 0;
  m.prefix = static_cast<std::size_t>(note_field(rec, at + kPrefix));
  return v;
}

// ---- edits by other tools

namespace {

// Magic, generation, the file's stamp after the last own write, then a checksum over the seven
// fields before it.
enum EditField : std::size_t {
  kEditMagic,
  kEditGeneration,
  kEditDev,
  kEditIno,
  kEditSize,
  kEditCtime,
  kEditMtime,
  kEditChecksum,
  kEditFields
};
static_assert(kEditFields * 8 == kEditRecordBytes);
constexpr std::uint64_t kEditRecordMagic = 0x3174'6964'656e'776fULL;  // "ownedit1"

// The intact record at `slot` of the open lock file `fd`; false when none.
bool read_edit_record(int fd, const EditSlot& slot, char* rec) noexcept {
  // A short read, a wrong magic, a bad checksum or generation 0 all count as no record; 0 is kept
  // to mean none.
  const ssize_t got = ::pread(fd, rec, kEditRecordBytes, static_cast<off_t>(slot.offset));
  return got == static_cast<ssize_t>(kEditRecordBytes) && note_field(rec, kEditMagic) == kEditRecordMagic &&
         note_field(rec, kEditChecksum) == note_checksum(rec, kEditChecksum) &&
         note_field(rec, kEditGeneration) != 0;
}

}  // namespace

std::uint64_t edit_generation(const EditSlot& slot) noexcept {
  // Reads without taking the lock; O_NOFOLLOW and the S_ISREG check refuse links and other kinds,
  // and any failure returns 0.
  const int fd = ::open(slot.lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  char rec[kEditRecordBytes];
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_edit_record(fd, slot, rec);
  ::close(fd);
  return ok ? note_field(rec, kEditGeneration) : 0;
}

// Keeps the stored generation when the record's stamp equals `before` (the file is as our last
// write left it) and otherwise raises it; returns the generation written, or 0 when the lock is
// not held or the write fails.
std::uint64_t note_own_write(const EditSlot& slot, const FileStamp& before, const FileStamp& after) noexcept {
  const int fd = open_held_lock(slot.lock, O_RDWR);
  if (fd < 0) return 0;
  char rec[kEditRecordBytes] = {};
  std::uint64_t gen = 0;
  if (read_edit_record(fd, slot, rec)) {
    gen = note_field(rec, kEditGeneration);
    const bool left_so = before.known && note_field(rec, kEditDev) == before.dev &&
                         note_field(rec, kEditIno) == before.ino &&
                         note_field(rec, kEditSize) == before.size &&
                         note_field(rec, kEditCtime) == static_cast<std::uint64_t>(before.ctime_ns) &&
                         note_field(rec, kEditMtime) == static_cast<std::uint64_t>(before.mtime_ns);
    // For example, 5 with a different stamp becomes 6, and the largest value wraps to 0, which is
    // then bumped to 1 because 0 means none.
    if (!left_so && ++gen == 0) gen = 1;
  } else {
    // No record (or a damaged one): a generation no reader can hold yet.
    if (getrandom(&gen, sizeof gen, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof gen)) {
      // When getrandom fails or returns too few bytes, the monotonic clock in nanoseconds is used
      // instead.
      struct timespec ts;
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      gen = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
    }
    // Setting the top bit keeps the value nonzero even if the random or clock value was 0.
    gen |= 1ULL << 63;
  }
  // Clears the fields read above before the new record is built.
  std::memset(rec, 0, sizeof rec);
  set_note_field(rec, kEditMagic, kEditRecordMagic);
  set_note_field(rec, kEditGeneration, gen);
  set_note_field(rec, kEditDev, after.dev);
  set_note_field(rec, kEditIno, after.ino);
  set_note_field(rec, kEditSize, after.size);
  set_note_field(rec, kEditCtime, static_cast<std::uint64_t>(after.ctime_ns));
  set_note_field(rec, kEditMtime, static_cast<std::uint64_t>(after.mtime_ns));
  // Computed last, so it covers every field set before it.
  set_note_field(rec, kEditChecksum, note_checksum(rec, kEditChecksum));
  const bool put =
      ::pwrite(fd, rec, sizeof rec, static_cast<off_t>(slot.offset)) == static_cast<ssize_t>(sizeof rec);
  ::close(fd);
  return put ? gen : 0;
}

}  // namespace orlith::io
