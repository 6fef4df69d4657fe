// The library's own files.
//
// The files that only this library writes and reads (undo records, staging
// journals, packs, objects, the staging index and head reference, lock
// files, embedder records, temporary files) sit at names known in advance in
// a root that others may be able to write to. They are opened through
// open_own only: a symbolic link at the file's own name is never followed
// (nor created through), and only a regular file is used, so a planted link,
// named pipe, socket or device is refused at once rather than written
// through or waited on. Folders on the way are followed, as for every other
// path of a root (a root or agent folder may be a link on purpose). The
// record lists and vector files that callers name keep following links.
//
// Reads and whole writes as in io_read.hpp and io_write.hpp (the same crash
// guarantees); every refusal and failure throws io::Error.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace io {

// An open descriptor, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  void reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() noexcept {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// The own file at `path` opened with `flags` (O_RDONLY, O_RDWR, O_WRONLY, with
// O_CREAT, O_EXCL, O_TRUNC, O_APPEND as needed; `mode` for a new file): never
// through a link, never blocking in open, and only a regular file. Refusals
// throw io::Error: ELOOP for a link ("Symbolic link at a file of the
// store's own; not followed"), EISDIR for a folder, EINVAL for any other
// kind ("Not a regular file at a file of the store's own; not opened");
// other failures carry their errno (ENOENT when missing).
int open_own(const std::string& path, int flags, unsigned mode = 0644);
// The whole own file at `path`, which may be at most `max` bytes long; a
// longer one is damaged and refused (EFBIG, "Larger than a file of the
// store's own of this kind can be; not read") without reading it. Throws
// io::Error as open_own.
std::string read_own(const std::string& path, std::size_t max = static_cast<std::size_t>(-1));
// read_range for an own file.
std::string read_own_range(const std::string& path, unsigned long long from, unsigned long long to);
// write_atomic for an own file: the new file replaces whatever is at
// `path` (a link there is replaced, never written through; a folder is
// refused with EISDIR), and keeps the permission bits of a regular file it
// replaces.
void write_own(const std::string& path, std::string_view data);

}  // namespace io
}  // namespace orlith
