// Stamps and versions: what tells one version of a file from another, what
// a cache keeps of the version it parsed, and the one rule that tells an
// append in place (io_appends.hpp) from a replacement. Nothing here throws
// io::Error: a file that cannot be stamped or read counts as missing or
// changed. Only stamp_apart changes a file (its modification time).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "orlith/api.hpp"

struct stat;

namespace ORLITH_API orlith {
namespace io {

// What tells one version of a file from another: its identity (device and
// inode: a rewrite through write_atomic makes a new file) and its change
// time and size. `known` is false when there was no file.
struct FileStamp {
  bool known = false;
  unsigned long long dev = 0, ino = 0, size = 0;
  long long ctime_ns = 0, mtime_ns = 0;
  bool operator==(const FileStamp& o) const noexcept {
    return known == o.known && dev == o.dev && ino == o.ino && size == o.size && ctime_ns == o.ctime_ns &&
           mtime_ns == o.mtime_ns;
  }
  bool operator!=(const FileStamp& o) const noexcept { return !(*this == o); }
};
// The stamp of the file at `path` (following links); not known when missing.
// A stamp whose modification and change times differ was set apart by an
// append in place (or by an explicit time): a later write of data sets both
// to one reading of the coarse clock, so such a stamp is never racy.
FileStamp stamp_of(const std::string& path) noexcept;
// The stamp that fstat/stat gave.
FileStamp stamp_of(const struct ::stat& st) noexcept;
// When the file at `path` was made (ns), which tells a file from a later one
// that got its inode number back; 0 when the file system does not say.
long long birth_ns(const std::string& path) noexcept;

// A version of a file as a cache remembers it. A file rewritten within the
// time stamps' granularity can keep its size and times (and get its inode
// number back from the atomic rename), so a stamp taken less than
// kRacyWindowNs after the file's last change is "racy": such a version is
// confirmed by the file's bytes (their hash) until a check after the window
// finds the stamp unchanged.
constexpr long long kRacyWindowNs = 2'000'000'000LL;

// ---- following another writer's appends --------------------------------------
//
// A file whose format ends in a fixed tail grows by appends in place (see
// append_before_tail): everything before the tail stays, the tail is
// overwritten. Whoever keeps a parse of such a file can then take in another
// writer's append by reading only the bytes after what stayed. AppendMark is
// what the parse notes for that, and grown_by_append the one rule that tells
// an append from a replacement. A replacement can look like an append in its
// stamp alone: the inode number of a removed file goes to the next new one,
// and a rewrite can land on a kept file's old inode with any size. So a file
// counts as grown only when it is the same file (device, inode and birth
// time, where the file system gives one), its stamp is one an append leaves
// (modification and change times apart), it is longer, and the bytes the
// append kept are provably still there: the last kEdgeBytes of them hash as
// they did, and where the birth time cannot tell files apart (none given, or
// the file made less than kBirthTickNs before the mark, so that a file made
// later in the same tick of the coarse clock could share it) or the stamp
// is racy, all of them do.
constexpr std::size_t kEdgeBytes = 4096;
constexpr long long kBirthTickNs = 50'000'000LL;  // beyond any coarse clock's tick
struct AppendMark {
  unsigned long long keep = 0;  // bytes an append leaves in place; 0: not followed
  long long birth = 0;          // when the file was made (0: unknown)
  std::size_t edge = 0;         // hash of the (up to) kEdgeBytes bytes before `keep`
  bool whole = false;           // the check needs all the kept bytes: `prefix`
  std::size_t prefix = 0;       // hash of the bytes before `keep`, when `whole`
  bool followed() const noexcept { return keep != 0; }
};
// The mark of the file at `path` whose stamp is `st`, when an append
// overwrites its last `tail` bytes. `bytes` are the file's bytes at that
// stamp when the caller has them (else the few needed are read). Not
// followed when the file is not the one stamped, is no longer than its
// tail, or its bytes cannot be read.
AppendMark mark_of(const std::string& path, const FileStamp& st, std::size_t tail) noexcept;
AppendMark mark_of(const std::string& path, const FileStamp& st, std::size_t tail,
                   std::string_view bytes) noexcept;
// What an append added.
struct Appendix {
  unsigned long long from = 0;  // the old mark's `keep`: where `bytes` begin in the file
  std::string bytes;            // the file's bytes from `from` to its end
  AppendMark next;              // the mark of the file now (its tail `next_tail` bytes)
};
// Whether the file at `path`, stamped `was` when marked `m` and `now` now,
// holds what it held then followed by appended bytes (see above); fills
// `out` then. False when it changed in any other way or cannot be read: the
// caller reads it whole.
bool grown_by_append(const FileStamp& was, const AppendMark& m, const FileStamp& now, const std::string& path,
                     std::size_t next_tail, Appendix& out) noexcept;

struct FileVersion {
  FileStamp stamp;
  bool racy = false;
  std::size_t hash = 0;  // of the bytes, for a racy version
  AppendMark mark;       // for the kept parses that follow appends
};
// What became of a kept version: still the file, grown by an append (the
// Appendix says by what), or replaced.
enum class Change { Same, Grown, Replaced };
// The version of `bytes` read from a file whose stamp was `st`.
FileVersion version_of(const FileStamp& st, std::string_view bytes);
// Whether the file, whose stamp is now `now`, still holds version `v`: equal
// stamps (two missing files are alike), and for a racy version equal bytes as
// well (`read()` gives the file's bytes then; it is called at most once). A
// racy version that is confirmed after the window stops being racy.
template <class Read>
bool still_current(FileVersion& v, const FileStamp& now, Read&& read);
bool stamp_is_racy(const FileStamp& st) noexcept;
std::size_t hash_bytes(std::string_view bytes) noexcept;
// Sets the modification time of the file at `path` to a fine clock reading
// apart from its change time, as an append in place does, so that its stamp
// tells this version from any later write at once (never racy). Gives the
// stamp then; not known when the file cannot be stamped so (not its owner).
FileStamp stamp_apart(const std::string& path) noexcept;
// still_current, then grown_by_append (for a version with a mark): the
// version `v` becomes the file's now when it is the same or grown (its mark
// then ready for the next append, whose tail is `next_tail` bytes).
template <class Read>
Change change_of(FileVersion& v, const FileStamp& now, const std::string& path, std::size_t next_tail,
                 Appendix& added, Read&& read);

template <class Read>
Change change_of(FileVersion& v, const FileStamp& now, const std::string& path, std::size_t next_tail,
                 Appendix& added, Read&& read) {
  if (still_current(v, now, read)) return Change::Same;
  if (!v.mark.followed() || !grown_by_append(v.stamp, v.mark, now, path, next_tail, added))
    return Change::Replaced;
  v.stamp = now;
  v.racy = false;  // an append's stamp is never racy
  v.hash = 0;
  v.mark = added.next;
  return Change::Grown;
}

template <class Read>
bool still_current(FileVersion& v, const FileStamp& now, Read&& read) {
  if (now != v.stamp) return false;
  if (!v.racy) return true;
  const bool still_racy = stamp_is_racy(now);
  if (hash_bytes(read()) != v.hash) return false;
  v.racy = still_racy;
  return true;
}

}  // namespace io
}  // namespace orlith
