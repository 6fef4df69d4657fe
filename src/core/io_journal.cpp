// Journals (see io_journal.hpp). An append writes its lines after the last
// complete one and syncs the file's data: a crash leaves the old lines and
// perhaps a last line cut short, which readers leave out and the next append
// cuts off. Failures throw io::Error.
#include "orlith/core/io_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "orlith/core/io_error.hpp"
#include "orlith/core/io_own.hpp"
#include "orlith/core/io_write.hpp"

#include "io_internal.hpp"

namespace orlith::io {

namespace {

// Where the last complete line of the open file `fd` (`size` bytes, the
// first `from` of which are its header) ends: the offset after its newline,
// or `from` when no line after the header is complete. -1 with errno set
// when the file cannot be read.
off_t end_of_lines(int fd, off_t size, off_t from) {
  constexpr std::size_t kStep = 65536;
  std::string chunk;
  // The usual case: the last line is whole.
  if (size > from && pread_all(fd, chunk, 1, size - 1) && chunk[0] == '\n') return size;
  off_t end = size;
  while (end > from) {
    const off_t start = std::max<off_t>(from, end - static_cast<off_t>(kStep));
    errno = 0;
    if (!pread_all(fd, chunk, static_cast<std::size_t>(end - start), start)) {
      if (errno == 0) errno = EIO;
      return -1;
    }
    const std::size_t nl = chunk.rfind('\n');
    if (nl != std::string::npos) return start + static_cast<off_t>(nl) + 1;
    end = start;
  }
  return from;
}

}  // namespace

void journal_append(const std::string& path, std::string_view header, std::string_view lines,
                    bool (*intact)(std::string_view line)) {
  int raw = -1;
  bool made = true;
  try {
    raw = open_own(path, O_RDWR | O_CREAT | O_EXCL, 0666);
  } catch (const Error& e) {
    if (e.err != EEXIST) throw;
    made = false;
    raw = open_own(path, O_RDWR);
  }
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(errno, path);
  const off_t head = static_cast<off_t>(header.size());
  std::string found;
  bool current = st.st_size >= head && pread_all(fd.get(), found, header.size(), 0) && found == header;
  if (!current && st.st_nlink > 1) {
    // Stale and kept under another name (journal_keep): that file stays as
    // it is; the journal starts afresh in a new one.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, path);
    fd.reset(open_own(path, O_RDWR | O_CREAT | O_EXCL, 0666));
    made = true;
  }
  off_t at = 0;
  if (current) {
    // A last line cut short by a crash goes before anything follows it.
    at = end_of_lines(fd.get(), st.st_size, head);
    if (at < 0) fail(errno, path);
    if (intact != nullptr && at > head) {
      const off_t start = end_of_lines(fd.get(), at - 1, head);
      std::string last;
      errno = 0;
      if (start < 0 || !pread_all(fd.get(), last, static_cast<std::size_t>(at - 1 - start), start))
        fail(errno ? errno : EIO, path);
      if (!intact(last)) at = start;
    }
    if (at != st.st_size && ::ftruncate(fd.get(), at) != 0) fail(errno, path);
  } else {
    // Missing, empty or stale: started afresh (the stale lines were taken
    // in by whatever wrote the header that replaced theirs).
    if (::ftruncate(fd.get(), 0) != 0) fail(errno, path);
  }
  std::string bytes;
  bytes.reserve(header.size() + lines.size());
  if (!current) bytes.append(header);
  bytes.append(lines);
  if (!pwrite_all(fd.get(), bytes, at) || ::fdatasync(fd.get()) != 0) {
    const int err = errno ? errno : EIO;
    (void)::ftruncate(fd.get(), at);
    fail(err, path);
  }
  if (made) {
    const std::string dir = dirname_of(path);
    if (!scope_defer(dir.c_str())) sync_folder(dir);
  }
}

bool journal_keep(const std::string& path, const std::string& target) {
  struct stat own;
  if (::lstat(path.c_str(), &own) != 0) fail(errno, path);
  if (!S_ISREG(own.st_mode)) refuse_kind(own.st_mode, path);  // link() would keep a link itself
  if (::link(path.c_str(), target.c_str()) != 0) {
    if (errno != EEXIST) fail(errno, target);
    // Kept before by a step that did not complete: the same file, or
    // another one under that name.
    struct stat a, b;
    if (::lstat(path.c_str(), &a) != 0) fail(errno, path);
    if (::lstat(target.c_str(), &b) != 0) fail(errno, target);
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
  }
  const std::string dir = dirname_of(target);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0 || ::fsync(dfd.get()) != 0) fail(errno, dir);
  return true;
}

std::string journal_read(const std::string& path, std::string_view header) {
  int raw = -1;
  try {
    raw = open_own(path, O_RDONLY);
  } catch (const Error& e) {
    if (e.err == ENOENT) return std::string();
    throw;
  }
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(errno, path);
  const off_t head = static_cast<off_t>(header.size());
  std::string found;
  if (st.st_size < head || !pread_all(fd.get(), found, header.size(), 0) || found != header)
    return std::string();
  std::string out;
  errno = 0;
  if (st.st_size > head && !pread_all(fd.get(), out, static_cast<std::size_t>(st.st_size - head), head))
    fail(errno ? errno : EIO, path);
  // A last line still being written, or cut short by a crash, is left out.
  const std::size_t nl = out.rfind('\n');
  out.resize(nl == std::string::npos ? 0 : nl + 1);
  return out;
}

}  // namespace orlith::io
