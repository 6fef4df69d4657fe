// The library's own files (see io_own.hpp): opened never through a link,
// never blocking, and only as regular files. Failures and refusals throw
// io::Error.
#include "orlith/core/io_own.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "orlith/core/io_error.hpp"

#include "io_internal.hpp"

namespace orlith::io {

namespace {

constexpr const char* kLinkRefused = "Symbolic link at a file of the store's own; not followed";
constexpr const char* kKindRefused = "Not a regular file at a file of the store's own; not opened";
constexpr const char* kSizeRefused = "Larger than a file of the store's own of this kind can be; not read";

}  // namespace

// The refusal for an own file that is there but not a regular file.
[[noreturn]] void refuse_kind(mode_t mode, const std::string& path) {
  if (S_ISLNK(mode)) throw Error(ELOOP, path, kLinkRefused);
  if (S_ISDIR(mode)) fail(EISDIR, path);
  throw Error(EINVAL, path, kKindRefused);
}

int open_own(const std::string& path, int flags, unsigned mode) {
  // A name that is already something else is refused without opening it
  // (opening some devices acts on them); the checks on the descriptor
  // below close the gap to a swap after this look.
  struct stat was;
  if (::lstat(path.c_str(), &was) == 0 && !S_ISREG(was.st_mode)) {
    if (!(flags & O_CREAT) || !(flags & O_EXCL)) refuse_kind(was.st_mode, path);
    fail(EEXIST, path);
  }
  // O_NONBLOCK: opening a named pipe (or a device) returns at once instead
  // of waiting for a peer; the descriptor is refused below anyway.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    // ELOOP is what O_NOFOLLOW answers for a link; a pipe without a reader
    // opened for writing answers ENXIO, a socket ENXIO too.
    if ((err == ELOOP || err == ENXIO || err == EISDIR || err == ENODEV || err == EOPNOTSUPP) &&
        ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      refuse_kind(st.st_mode, path);
    fail(err, path);
  }
  Fd own(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(errno, path);
  if (!S_ISREG(st.st_mode)) refuse_kind(st.st_mode, path);
  // Regular files never block; later reads and writes are the usual kind.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) fail(errno, path);
  return own.release();
}

std::string read_own(const std::string& path, std::size_t max) {
  Fd fd(open_own(path, O_RDONLY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(errno, path);
  if (static_cast<unsigned long long>(st.st_size) > max) throw Error(EFBIG, path, kSizeRefused);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    // Never more than `max` + 1 bytes, should the file grow meanwhile.
    const std::size_t room = max - std::min(max, out.size());
    const std::size_t want =
        std::min<std::size_t>(sizeof buf, room == static_cast<std::size_t>(-1) ? room : room + 1);
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max) throw Error(EFBIG, path, kSizeRefused);
  }
  return out;
}

std::string read_own_range(const std::string& path, unsigned long long from, unsigned long long to) {
  Fd fd(open_own(path, O_RDONLY));
  std::string out;
  if (to > from && !pread_all(fd.get(), out, static_cast<std::size_t>(to - from), static_cast<off_t>(from)))
    fail(errno ? errno : EIO, path);
  return out;
}

void write_own(const std::string& path, std::string_view data) {
  if (path.empty()) fail(ENOENT, path);
  if (path.back() == '/') fail(EISDIR, path);
  replace_with(path, path, data);
}

}  // namespace orlith::io
