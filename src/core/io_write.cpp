// Whole writes and folder syncs (see io_write.hpp). A file is replaced by a
// complete temporary file, synced and renamed over it; a crash leaves the
// old file or the new one, and at most a stray hidden temporary file.
// Failures throw io::Error.
#include "orlith/core/io_write.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orlith/core/io_paths.hpp"

#include "io_internal.hpp"

namespace orlith::io {

bool write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool pwrite_all(int fd, std::string_view data, off_t at) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::pwrite(fd, p, left, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string temp_name(const std::string& target) {
  unsigned char r[6];
  if (getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
    for (auto& b : r) b = static_cast<unsigned char>(std::rand());
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string dir = dirname_of(target);
  std::size_t slash = target.rfind('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Keep the name within NAME_MAX whatever the length of the target's name.
  if (base.size() > 200) base.resize(200);
  std::string name = "." + base + ".tmp-";
  for (unsigned char b : r) name.push_back(kChars[b % 36]);
  return slash == std::string::npos ? name : join(dir, name);
}

// Creates a new temporary file beside `target` (named as temp_name() gives)
// and opens it for writing; errors name `path`.
int open_temp(const std::string& target, const std::string& path, std::string& tmp) {
  int tmp_fd = -1;
  for (int attempt = 0; attempt < 100 && tmp_fd < 0; ++attempt) {
    tmp = temp_name(target);
    tmp_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (tmp_fd < 0 && errno != EEXIST) fail(errno, path);
  }
  if (tmp_fd < 0) fail(EEXIST, path);
  return tmp_fd;
}

// Removes the temporary file and fails with `err`.
[[noreturn]] void abandon(const std::string& tmp, int err, const std::string& path) {
  ::unlink(tmp.c_str());
  fail(err, path);
}

// Writes `data` to the temporary file, flushes it to disk and closes it.
void fill_temp(Fd& fd, const std::string& tmp, std::string_view data, const std::string& path) {
  if (!write_all(fd.get(), data)) abandon(tmp, errno, path);
  if (::fsync(fd.get()) != 0) abandon(tmp, errno, path);
  int f = fd.release();
  if (::close(f) != 0) abandon(tmp, errno, path);
}

// Some file systems refuse fsync on a folder; the content renamed into it
// is in place either way.
void sync_folder(const std::string& dir) noexcept {
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) (void)::fsync(dfd.get());
}

namespace {

// The open scopes of this thread and the folders handed to them, in the
// order they were first handed.
struct ThreadFolderSyncs {
  int depth = 0;
  std::vector<std::string> dirs;
};
thread_local ThreadFolderSyncs t_folder_syncs;

void scope_open() noexcept { ++t_folder_syncs.depth; }

void scope_close() noexcept {
  ThreadFolderSyncs& t = t_folder_syncs;
  if (--t.depth > 0) return;
  std::vector<std::string> dirs;
  dirs.swap(t.dirs);
  for (const std::string& d : dirs) sync_folder(d);
}

}  // namespace

bool scope_defer(const char* dir) noexcept {
  ThreadFolderSyncs& t = t_folder_syncs;
  if (t.depth == 0) return false;
  try {
    for (const std::string& d : t.dirs)
      if (d == dir) return true;
    t.dirs.emplace_back(dir);
    return true;
  } catch (...) {
    return false;  // no room to remember it: synced at once
  }
}

FolderSyncScope::FolderSyncScope() noexcept { scope_open(); }
FolderSyncScope::~FolderSyncScope() { scope_close(); }

// write_atomic's steps for the name `target` (a link there already resolved,
// or to be replaced); errors name `path`.
void replace_with(const std::string& target, const std::string& path, std::string_view data) {
  struct stat old{};
  bool had_old = ::lstat(target.c_str(), &old) == 0;
  if (had_old && !S_ISREG(old.st_mode)) {
    // An own file's name holding something else: a folder is refused, a
    // link or special file is replaced (never written through).
    if (S_ISDIR(old.st_mode)) fail(EISDIR, path);
    had_old = false;
  }
  if (had_old) {
    // Opening the file for writing would be refused: refuse likewise rather
    // than replace a file the caller may not change.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) fail(errno, path);
  }

  std::string tmp;
  Fd fd(open_temp(target, path, tmp));
  if (had_old) {
    // Keep the file's permission bits and, where allowed, its owner.
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) abandon(tmp, errno, path);
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) { /* not ours to change: keep ours */
    }
  }
  fill_temp(fd, tmp, data, path);
  if (::rename(tmp.c_str(), target.c_str()) != 0) abandon(tmp, errno, path);

  // Make the rename itself durable (now, or once for the operation's
  // folder when a scope is open).
  const std::string dir = dirname_of(target);
  if (!scope_defer(dir.c_str())) sync_folder(dir);
}

void write_atomic(const std::string& path, std::string_view data) {
  if (path.empty()) fail(ENOENT, path);
  if (path.back() == '/') fail(EISDIR, path);  // as open() answers for "name/"
  const std::string target = resolve_links(path);
  struct stat st;
  // A dangling link's target may not be there yet; whatever resolved is
  // then created, as open() would.
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fail(EISDIR, path);
  replace_with(target, path, data);
}

bool create_new(const std::string& path, std::string_view data) {
  if (path.empty()) fail(ENOENT, path);
  if (path.back() == '/') fail(EISDIR, path);
  if (lexists(path)) return false;

  std::string tmp;
  Fd fd(open_temp(path, path, tmp));
  fill_temp(fd, tmp, data, path);

  // Put it in place unless something is there: rename without replacing, or
  // a hard link where the file system has no such rename.
  bool created = true;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EEXIST) {
      created = false;
    } else if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      if (::link(tmp.c_str(), path.c_str()) != 0) {
        if (errno != EEXIST) abandon(tmp, errno, path);
        created = false;
      }
    } else {
      abandon(tmp, err, path);
    }
    ::unlink(tmp.c_str());
  }
  if (created) {
    const std::string dir = dirname_of(path);
    if (!scope_defer(dir.c_str())) sync_folder(dir);
  }
  return created;
}

}  // namespace orlith::io
