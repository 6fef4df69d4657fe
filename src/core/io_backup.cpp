// FileBackup (see io_backup.hpp). Failures throw io::Error.
#include "orlith/core/io_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "orlith/core/io_error.hpp"
#include "orlith/core/io_read.hpp"
#include "orlith/core/io_write.hpp"

#include "io_internal.hpp"
#include "io_undo_record.hpp"

namespace orlith::io {

namespace {

// The last bytes of a file that a FileBackup keeps for a change in place.
constexpr std::size_t kKeptTail = 64;

}  // namespace

FileBackup::FileBackup(const std::string& path) {
  target_ = resolve_links(path);
  Fd fd(::open(target_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT) fail(errno, path);
    existed_ = false;
    return;
  }
  existed_ = true;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(errno, path);
  before_ = stamp_of(st);
  // The last bytes, for a change in place (an append before the tail).
  if (S_ISREG(st.st_mode)) {
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(st.st_size, kKeptTail));
    if (!pread_all(fd.get(), last_, n, st.st_size - static_cast<off_t>(n))) last_.clear();
  }
}

void FileBackup::keep_old() {
  if (!existed_ || kept_) return;
  kept_ = true;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temp_name(target_);
    if (::link(target_.c_str(), name.c_str()) == 0) {
      link_ = std::move(name);
      break;
    }
    if (errno != EEXIST) break;
  }
  // No hard link here: keep the bytes instead.
  if (link_.empty()) bytes_ = read_file(target_);
}

FileBackup::~FileBackup() {
  if (!link_.empty()) ::unlink(link_.c_str());
}

void FileBackup::restore() {
  if (done_) return;
  const FileStamp now = stamp_of(target_);
  if (!existed_ && !now.known) {
    done_ = true;
    return;
  }
  if (existed_ && now.known && now.dev == before_.dev && now.ino == before_.ino && now.size == before_.size &&
      now.mtime_ns == before_.mtime_ns) {
    // Nothing was changed (the write that failed left the file as it was;
    // keeping it may have changed its change time).
    done_ = true;
    return;
  }
  if (!existed_) {
    if (::unlink(target_.c_str()) != 0 && errno != ENOENT) fail(errno, target_);
  } else if (now.known && now.dev == before_.dev && now.ino == before_.ino && now.size >= before_.size &&
             last_.size() == std::min<unsigned long long>(before_.size, kKeptTail)) {
    // Changed in place (the hard link shares the change): the old length and
    // last bytes come back.
    Fd fd(::open(target_.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) fail(errno, target_);
    if (int err = put_back(fd.get(), before_.size, last_)) fail(err, target_);
  } else if (!link_.empty()) {
    if (::rename(link_.c_str(), target_.c_str()) != 0) fail(errno, target_);
    link_.clear();
    Fd dfd(::open(dirname_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) (void)::fsync(dfd.get());
  } else if (kept_) {
    write_atomic(target_, bytes_);
  } else {
    throw Error("the file was replaced and its old content was not kept: '" + target_ + "'");
  }
  done_ = true;
}

}  // namespace orlith::io
