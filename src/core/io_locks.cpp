// Lock files and the thread's holds on them (see io_locks.hpp). A lock is
// a flock() on an own file, let go with the descriptor, so a crash never
// leaves one taken. Failures throw io::Error.
#include "orlith/core/io_locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>

#include "orlith/core/ids.hpp"
#include "orlith/core/io_error.hpp"
#include "orlith/core/io_own.hpp"
#include "orlith/core/io_paths.hpp"

#include "io_internal.hpp"

namespace orlith::io {

FileLock::FileLock(const std::string& path, Mode mode) {
  try {
    fd_ = open_own(path, O_RDWR | O_CREAT);
  } catch (const Error& e) {
    if (e.err != EROFS && e.err != EACCES && e.err != EPERM) throw;
    // A folder this process may not write to: a lock file that is there
    // locks as well when opened for reading; when there is none, nothing
    // can be changed here by this process either, and the change that asked
    // for the lock fails with the platform's own error.
    try {
      fd_ = open_own(path, O_RDONLY);
    } catch (const Error& again) {
      if (again.reason.empty()) return;
      throw;  // a link or special file: refused as ever
    }
  }
  while (::flock(fd_, mode == Mode::Shared ? LOCK_SH : LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd_);
    throw Error(err, path);
  }
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::string lock_path(const std::string& root, std::string_view kind, std::string_view name) {
  std::string dir = join(root, ".locks");
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    // Not writable here (FileLock answers that), or the root itself is
    // missing: made as the root would be.
    if (errno == ENOENT) mkdir(dir, /*parents=*/true, /*exist_ok=*/true);
  }
  std::string file(kind);
  file.push_back('-');
  if (name.size() > 200)
    file += ids::sha256_hex(name);
  else
    file.append(name);
  file += ".lock";
  return join(dir, file);
}

namespace {

struct Held {
  std::unique_ptr<FileLock> lock;
  int depth = 0;
};

std::map<std::string, Held>& held_locks() {
  thread_local std::map<std::string, Held> held;
  return held;
}

}  // namespace

ReentrantFileLock::ReentrantFileLock(const std::string& path) : path_(path) {
  auto& held = held_locks();
  auto it = held.find(path_);
  if (it != held.end()) {
    ++it->second.depth;
    return;
  }
  auto lock = std::make_unique<FileLock>(path_);
  Held h;
  h.lock = std::move(lock);
  h.depth = 1;
  held.emplace(path_, std::move(h));
}

ReentrantFileLock::~ReentrantFileLock() {
  auto& held = held_locks();
  auto it = held.find(path_);
  if (it == held.end()) return;
  if (--it->second.depth == 0) held.erase(it);
}

bool ReentrantFileLock::held(const std::string& path) { return held_locks().count(path) != 0; }

SharedFileLock::SharedFileLock(const std::string& path) {
  if (!ReentrantFileLock::held(path)) lock_ = std::make_unique<FileLock>(path, FileLock::Mode::Shared);
}

}  // namespace orlith::io
