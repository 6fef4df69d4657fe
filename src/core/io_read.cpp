// Reading plain files (see io_read.hpp). Nothing here writes; failures
// throw io::Error.
#include "orlith/core/io_read.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "io_internal.hpp"

namespace orlith::io {

// Retries EINTR. It returns false on an error, or when end of file comes before `n` bytes are
// read; `out` is always resized to `n` first.
bool pread_all(int fd, std::string& out, std::size_t n, off_t at) {
  out.assign(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, at + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

MappedFile::MappedFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail(errno, path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(errno, path);
  if (S_ISDIR(st.st_mode)) fail(EISDIR, path);
  size_ = static_cast<std::size_t>(st.st_size);
  // Empty files and non-regular files, whose st_size need not match what a read yields, are never
  // mapped. Like a failed mmap, they fall back to a full read into copy_ with size_ set to 0.
  void* p = size_ == 0 || !S_ISREG(st.st_mode)
                ? MAP_FAILED
                : ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (p == MAP_FAILED) {
    size_ = 0;
    // read_file opens the path again, so the copy comes from a second open.
    copy_ = read_file(path);
    return;
  }
  (void)::madvise(p, size_, MADV_SEQUENTIAL);
  data_ = p;
}

// Only a mapping is released, since the copy is owned by its string.
MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  // The start is rounded up and the end down to 2 MiB. For p = 0x100000 and 5 MiB, lo = 0x200000
  // and hi = 0x600000, so 4 MiB are advised. At least two whole huge pages are required.
  const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t hi = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (hi > lo && hi - lo >= 2 * kHuge) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

std::string read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail(errno, path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(errno, path);
  if (S_ISDIR(st.st_mode)) fail(EISDIR, path);
  std::string out;
  // The size is only a reserve hint. Reading runs to end of file, so a file that grows or reports
  // size 0 is still read whole.
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string read_range(const std::string& path, unsigned long long from, unsigned long long to) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail(errno, path);
  std::string out;
  // The range is [from, to). When `to` is not above `from`, nothing is read; a file that ends
  // early fails.
  if (to > from && !pread_all(fd.get(), out, static_cast<std::size_t>(to - from), static_cast<off_t>(from)))
    fail(errno ? errno : EIO, path);
  return out;
}

}  // namespace orlith::io
