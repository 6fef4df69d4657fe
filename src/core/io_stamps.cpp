// Stamps, versions and the rule that tells an append from a replacement
// (see io_stamps.hpp). Nothing here throws io::Error; a file that cannot be
// read counts as changed.
#include "orlith/core/io_stamps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>

#include "orlith/core/io_read.hpp"

#include "io_internal.hpp"

namespace orlith::io {

FileStamp stamp_of(const std::string& path) noexcept {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileStamp();
  return stamp_of(st);
}

FileStamp stamp_of(const struct ::stat& st) noexcept {
  FileStamp s;
  s.known = true;
  s.dev = static_cast<unsigned long long>(st.st_dev);
  s.ino = static_cast<unsigned long long>(st.st_ino);
  s.size = static_cast<unsigned long long>(st.st_size);
  s.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return s;
}

long long birth_ns(const std::string& path) noexcept {
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return 0;
  return static_cast<long long>(sx.stx_btime.tv_sec) * 1000000000LL + sx.stx_btime.tv_nsec;
}

bool stamp_is_racy(const FileStamp& st) noexcept {
  if (st.mtime_ns != st.ctime_ns) return false;
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const long long now = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  return st.known && now - std::max(st.mtime_ns, st.ctime_ns) < kRacyWindowNs;
}

std::size_t hash_bytes(std::string_view bytes) noexcept { return std::hash<std::string_view>{}(bytes); }

namespace {

// The file's device, inode, size and birth time (0 when not given) by one
// statx; false when there is no file.
bool identity_of(const std::string& path, unsigned long long& dev, unsigned long long& ino,
                 unsigned long long& size, long long& birth) noexcept {
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  dev = static_cast<unsigned long long>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  ino = static_cast<unsigned long long>(sx.stx_ino);
  size = static_cast<unsigned long long>(sx.stx_size);
  birth = (sx.stx_mask & STATX_BTIME)
              ? static_cast<long long>(sx.stx_btime.tv_sec) * 1000000000LL + sx.stx_btime.tv_nsec
              : 0;
  return true;
}

AppendMark mark_of_bytes(const std::string& path, const FileStamp& st, std::size_t tail,
                         const std::string_view* bytes) noexcept;

// Whether the birth time cannot tell the file from another: none given, or
// so recent that a file made later in the same tick of the coarse clock
// (which could get the same inode number back) would show the same one.
bool birth_unsure(long long birth) noexcept {
  if (birth == 0) return true;
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const long long now = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  return now - birth < kBirthTickNs;
}

// `keep` bytes stay; the edge is what comes just before.
unsigned long long edge_start(unsigned long long keep) noexcept {
  return keep > kEdgeBytes ? keep - kEdgeBytes : 0;
}

}  // namespace

AppendMark mark_of(const std::string& path, const FileStamp& st, std::size_t tail) noexcept {
  return mark_of_bytes(path, st, tail, nullptr);
}

AppendMark mark_of(const std::string& path, const FileStamp& st, std::size_t tail,
                   std::string_view bytes) noexcept {
  return mark_of_bytes(path, st, tail, &bytes);
}

namespace {

AppendMark mark_of_bytes(const std::string& path, const FileStamp& st, std::size_t tail,
                         const std::string_view* bytes) noexcept {
  AppendMark m;
  if (!st.known || st.size <= tail) return m;
  unsigned long long dev = 0, ino = 0, size = 0;
  long long birth = 0;
  if (!identity_of(path, dev, ino, size, birth) || dev != st.dev || ino != st.ino || size != st.size)
    return m;
  const unsigned long long keep = st.size - tail;
  // Without a birth time that tells files apart, or with a stamp that a
  // rewrite could still share, only all the kept bytes prove that the file
  // is the one noted.
  const bool whole = birth_unsure(birth) || stamp_is_racy(st);
  try {
    std::string read;
    std::string_view have;
    if (bytes && bytes->size() == st.size) {
      have = *bytes;
    } else if (whole) {
      return m;  // too costly to read here: a change reads the file whole
    } else {
      read = read_range(path, edge_start(keep), keep);
      have = read;
    }
    const std::size_t base = have.size() == st.size ? 0 : static_cast<std::size_t>(edge_start(keep));
    const std::string_view kept = have.substr(0, static_cast<std::size_t>(keep) - base);
    m.edge = hash_bytes(kept.substr(static_cast<std::size_t>(edge_start(keep)) - base));
    m.whole = whole;
    if (whole) m.prefix = hash_bytes(kept);
  } catch (...) {
    return AppendMark();
  }
  m.birth = birth;
  m.keep = keep;
  return m;
}

}  // namespace

bool grown_by_append(const FileStamp& was, const AppendMark& m, const FileStamp& now, const std::string& path,
                     std::size_t next_tail, Appendix& out) noexcept {
  // An append leaves the modification time apart from the change time; any
  // later write of data sets them alike.
  if (!m.followed() || !was.known || !now.known || now.dev != was.dev || now.ino != was.ino ||
      now.size <= was.size || now.mtime_ns == now.ctime_ns || now.size <= next_tail)
    return false;
  unsigned long long dev = 0, ino = 0, size = 0;
  long long birth = 0;
  if (!identity_of(path, dev, ino, size, birth) || dev != now.dev || ino != now.ino || size != now.size ||
      birth != m.birth)
    return false;
  try {
    const unsigned long long from = m.whole ? 0 : edge_start(m.keep);
    const std::string got = read_range(path, from, now.size);
    const std::string_view view(got);
    const std::size_t keep_at = static_cast<std::size_t>(m.keep - from);
    if (hash_bytes(view.substr(static_cast<std::size_t>(edge_start(m.keep) - from),
                               keep_at - static_cast<std::size_t>(edge_start(m.keep) - from))) != m.edge)
      return false;
    if (m.whole && hash_bytes(view.substr(0, keep_at)) != m.prefix) return false;
    // The mark of the file now (an append's stamp is never racy).
    AppendMark next;
    next.keep = now.size - next_tail;
    if (next.keep <= m.keep || edge_start(next.keep) < from) return false;
    next.birth = birth;
    next.whole = birth_unsure(birth);
    if (next.whole && from != 0) return false;  // the clock went back: read whole
    const std::size_t next_keep = static_cast<std::size_t>(next.keep - from);
    const std::size_t next_edge = static_cast<std::size_t>(edge_start(next.keep) - from);
    next.edge = hash_bytes(view.substr(next_edge, next_keep - next_edge));
    if (next.whole) next.prefix = hash_bytes(view.substr(0, next_keep));
    out.from = m.keep;
    out.bytes.assign(view.substr(keep_at));
    out.next = next;
  } catch (...) {
    return false;
  }
  return true;
}

FileVersion version_of(const FileStamp& st, std::string_view bytes) {
  FileVersion v;
  v.stamp = st;
  v.racy = stamp_is_racy(st);
  if (v.racy) v.hash = hash_bytes(bytes);
  return v;
}

// A modification time that no later write of data can give the file again:
// a fine clock reading, kept apart from the change time the call sets.
void set_apart(int fd) noexcept {
  struct timespec ts[2];
  ts[0].tv_nsec = UTIME_OMIT;
  ts[0].tv_sec = 0;
  ::clock_gettime(CLOCK_REALTIME, &ts[1]);
  struct stat st;
  if (::fstat(fd, &st) == 0 && ts[1].tv_sec == st.st_ctim.tv_sec && ts[1].tv_nsec == st.st_ctim.tv_nsec)
    ts[1].tv_nsec = ts[1].tv_nsec == 0 ? 1 : ts[1].tv_nsec - 1;
  (void)::futimens(fd, ts);
}

FileStamp stamp_apart(const std::string& path) noexcept {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileStamp();
  set_apart(fd);
  struct stat st;
  FileStamp out;
  if (::fstat(fd, &st) == 0) out = stamp_of(st);
  ::close(fd);
  if (!out.known || out.mtime_ns == out.ctime_ns) return FileStamp();
  return out;
}

}  // namespace orlith::io
