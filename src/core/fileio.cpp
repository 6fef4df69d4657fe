// File-system helpers (see fileio.hpp).
#include "orlith/core/fileio.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "orlith/core/ids.hpp"

namespace orlith::io {
namespace {

// The last bytes of a file that a FileBackup keeps for a change in place.
constexpr std::size_t kKeptTail = 64;

std::string describe(int err, const std::string& path, const std::string& reason = {}) {
  return "[Errno " + std::to_string(err) + "] " +
         (reason.empty() ? std::string(std::strerror(err)) : reason) + ": '" + path + "'";
}

[[noreturn]] void fail(int err, const std::string& path) { throw Error(err, path); }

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

std::string dirname_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Follows a chain of symbolic links to the path that open() would create or
// write (the final link target, which may not exist yet).
std::string resolve_links(const std::string& path) {
  std::string p = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n;
    while (true) {
      n = ::readlink(p.c_str(), target.data(), target.size());
      if (n < 0) fail(errno, path);
      if (static_cast<std::size_t>(n) < target.size()) break;
      target.resize(target.size() * 2);
    }
    target.resize(static_cast<std::size_t>(n));
    if (!target.empty() && target[0] == '/')
      p = target;
    else
      p = join(dirname_of(p), target);
  }
  fail(ELOOP, path);
}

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

// Entry names of an open folder, without "." and ".."; `err` is set when
// reading fails part-way.
std::vector<std::string> read_names(DIR* d, int& err) {
  std::vector<std::string> names;
  err = 0;
  while (true) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      err = errno;
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  return names;
}

void remove_tree_at(int dirfd, const std::string& path);

}  // namespace

Error::Error(int e, std::string p) : std::runtime_error(describe(e, p)), err(e), path(std::move(p)) {}
Error::Error(std::string message) : std::runtime_error(std::move(message)) {}
Error::Error(int e, std::string p, std::string r)
    : std::runtime_error(describe(e, p, r)), err(e), path(std::move(p)), reason(std::move(r)) {}

// ---- the library's own files ----------------------------------------------------

namespace {

constexpr const char* kLinkRefused = "Symbolic link at a file of the store's own; not followed";
constexpr const char* kKindRefused = "Not a regular file at a file of the store's own; not opened";
constexpr const char* kSizeRefused = "Larger than a file of the store's own of this kind can be; not read";

// The refusal for an own file that is there but not a regular file.
[[noreturn]] void refuse_kind(mode_t mode, const std::string& path) {
  if (S_ISLNK(mode)) throw Error(ELOOP, path, kLinkRefused);
  if (S_ISDIR(mode)) fail(EISDIR, path);
  throw Error(EINVAL, path, kKindRefused);
}

}  // namespace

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

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

MappedFile::MappedFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail(errno, path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(errno, path);
  if (S_ISDIR(st.st_mode)) fail(EISDIR, path);
  size_ = static_cast<std::size_t>(st.st_size);
  void* p = size_ == 0 || !S_ISREG(st.st_mode)
                ? MAP_FAILED
                : ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (p == MAP_FAILED) {
    size_ = 0;
    copy_ = read_file(path);
    return;
  }
  (void)::madvise(p, size_, MADV_SEQUENTIAL);
  data_ = p;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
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

}  // namespace

FolderSyncScope::FolderSyncScope() noexcept { scope_open(); }
FolderSyncScope::~FolderSyncScope() { scope_close(); }

namespace {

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

}  // namespace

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

void write_own(const std::string& path, std::string_view data) {
  if (path.empty()) fail(ENOENT, path);
  if (path.back() == '/') fail(EISDIR, path);
  replace_with(path, path, data);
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

bool exists(const std::string& path) noexcept {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool lexists(const std::string& path) noexcept {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path, bool follow_symlinks) noexcept {
  struct stat st;
  int r = follow_symlinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return r == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path, bool follow_symlinks) noexcept {
  struct stat st;
  int r = follow_symlinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return r == 0 && S_ISREG(st.st_mode);
}

bool is_symlink(const std::string& path) noexcept {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void mkdir(const std::string& path, bool parents, bool exist_ok) {
  if (::mkdir(path.c_str(), 0777) == 0) return;
  int err = errno;
  if (err == ENOENT) {
    // The parent as pathlib sees it: the text before the last "/".
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::string parent = dirname_of(p);
    if (!parents || parent == p) fail(err, path);
    mkdir(parent, true, true);
    mkdir(path, false, exist_ok);
    return;
  }
  if (!exist_ok || !is_dir(path)) fail(err, path);
}

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) fail(errno, path);
}

namespace {

void remove_tree_at(int dirfd, const std::string& path) {
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    int e = errno;
    ::close(dirfd);
    fail(e, path);
  }
  int e = 0;
  std::vector<std::string> names = read_names(d, e);
  // fdopendir took the descriptor; keep our own copy for the *at calls.
  int fd = e ? -1 : ::dup(::dirfd(d));
  if (!e && fd < 0) e = errno;
  ::closedir(d);
  if (e) fail(e, path);
  Fd own(fd);
  for (const auto& name : names) {
    std::string child = join(path, name);
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      fail(errno, child);
    }
    if (S_ISDIR(st.st_mode)) {
      int cfd = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) fail(errno, child);
      remove_tree_at(cfd, child);
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail(errno, child);
    } else {
      if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) fail(errno, child);
    }
  }
}

}  // namespace

void remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) fail(errno, path);
  if (S_ISLNK(st.st_mode)) throw Error("Cannot call rmtree on a symbolic link");
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(errno, path);
  remove_tree_at(fd, path);
  if (::rmdir(path.c_str()) != 0) fail(errno, path);
}

std::vector<std::string> list_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) fail(errno, path);
  int e = 0;
  std::vector<std::string> names = read_names(d, e);
  ::closedir(d);
  if (e != 0) fail(e, path);
  return names;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string base(4096, '\0');
  while (::getcwd(base.data(), base.size()) == nullptr) {
    if (errno != ERANGE) throw Error(errno, "");
    base.resize(base.size() * 2);
  }
  base.resize(std::strlen(base.c_str()));
  if (path.empty()) return base;
  return base == "/" ? "/" + path : base + "/" + path;
}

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

namespace {
void set_apart(int fd) noexcept;
}  // namespace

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

// ---- notes in lock files

int open_held_lock(const std::string& lock, int mode) noexcept {
  if (!ReentrantFileLock::held(lock)) return -1;
  try {
    return open_own(lock, mode);
  } catch (...) {
    return -1;
  }
}

std::uint64_t note_field(const char* rec, std::size_t field) noexcept {
  std::uint64_t v;
  std::memcpy(&v, rec + 8 * field, 8);
  return v;
}

void set_note_field(char* rec, std::size_t field, std::uint64_t v) noexcept {
  std::memcpy(rec + 8 * field, &v, 8);
}

std::uint64_t note_checksum(const char* rec, std::size_t fields) noexcept {
  return static_cast<std::uint64_t>(hash_bytes(std::string_view(rec, 8 * fields)));
}

namespace {
enum VersionField : std::size_t { kDev, kIno, kSize, kCtime, kMtime, kFlags, kKeep, kBirth, kEdge, kPrefix };
static_assert(kPrefix + 1 == kVersionFields);
constexpr std::uint64_t kWholeFlag = 1;
}  // namespace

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
  const ssize_t got = ::pread(fd, rec, kEditRecordBytes, static_cast<off_t>(slot.offset));
  return got == static_cast<ssize_t>(kEditRecordBytes) && note_field(rec, kEditMagic) == kEditRecordMagic &&
         note_field(rec, kEditChecksum) == note_checksum(rec, kEditChecksum) &&
         note_field(rec, kEditGeneration) != 0;
}

}  // namespace

std::uint64_t edit_generation(const EditSlot& slot) noexcept {
  const int fd = ::open(slot.lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  char rec[kEditRecordBytes];
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_edit_record(fd, slot, rec);
  ::close(fd);
  return ok ? note_field(rec, kEditGeneration) : 0;
}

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
    if (!left_so && ++gen == 0) gen = 1;
  } else {
    // No record (or a damaged one): a generation no reader can hold yet.
    if (getrandom(&gen, sizeof gen, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof gen)) {
      struct timespec ts;
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      gen = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
    }
    gen |= 1ULL << 63;
  }
  std::memset(rec, 0, sizeof rec);
  set_note_field(rec, kEditMagic, kEditRecordMagic);
  set_note_field(rec, kEditGeneration, gen);
  set_note_field(rec, kEditDev, after.dev);
  set_note_field(rec, kEditIno, after.ino);
  set_note_field(rec, kEditSize, after.size);
  set_note_field(rec, kEditCtime, static_cast<std::uint64_t>(after.ctime_ns));
  set_note_field(rec, kEditMtime, static_cast<std::uint64_t>(after.mtime_ns));
  set_note_field(rec, kEditChecksum, note_checksum(rec, kEditChecksum));
  const bool put =
      ::pwrite(fd, rec, sizeof rec, static_cast<off_t>(slot.offset)) == static_cast<ssize_t>(sizeof rec);
  ::close(fd);
  return put ? gen : 0;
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

// ---- appends in place --------------------------------------------------------

namespace {

// An undo record: the magic, then entries, each `u64 length, body, u64
// checksum (FNV-1a, 64 bits) of the body`. A body names one file (its name
// in the record's folder) with its device and inode, its length before the
// operation, the length an append makes of it (0: not known), and its last
// bytes before the operation, of which the first `fixed` are bytes no append
// overwrites. Entries are added one after another, each synced before its
// file is touched: an entry cut short by a crash fails its checksum, and its
// file was never written. An entry for a file that the operation replaces
// whole names instead the hidden file that keeps the old one (`kept_as`, a
// hard link or a copy, whose device and inode the entry gives): undoing
// renames it back. The first format ("ORLUNDO1") held one file, named by the
// record, with its old length and tail; the second ("ORLUNDO2") had no kept
// files.
constexpr char kUndoMagicV1[8] = {'O', 'R', 'L', 'U', 'N', 'D', 'O', '1'};
constexpr char kUndoMagicV2[8] = {'O', 'R', 'L', 'U', 'N', 'D', 'O', '2'};
constexpr char kUndoMagic[8] = {'O', 'R', 'L', 'U', 'N', 'D', 'O', '3'};
constexpr std::size_t kUndoMaxTail = 4096;
// The bytes before the tail that a record keeps, to tell that the file it
// puts back still holds what it held before the append.
constexpr std::size_t kUndoContext = 256;

std::uint64_t fnv1a(std::string_view bytes) noexcept {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t get_u64(const char* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

struct UndoEntry {
  std::string name;  // in the record's folder
  std::string lock;  // the lock file that guards it, when not the record's
  std::uint64_t dev = 0, ino = 0, old_len = 0, new_len = 0, fixed = 0;
  std::string kept;  // the file's last bytes before the change
  // A replaced file: the hidden name (in the record's folder) of the file
  // that keeps its old content; dev and ino are that file's.
  std::string kept_as;
};

std::string encode_entry(const UndoEntry& e) {
  std::string body;
  put_u64(body, e.name.size());
  body += e.name;
  put_u64(body, e.lock.size());
  body += e.lock;
  put_u64(body, e.kept_as.size());
  body += e.kept_as;
  put_u64(body, e.dev);
  put_u64(body, e.ino);
  put_u64(body, e.old_len);
  put_u64(body, e.new_len);
  put_u64(body, e.fixed);
  put_u64(body, e.kept.size());
  body += e.kept;
  std::string out;
  put_u64(out, body.size());
  out += body;
  put_u64(out, fnv1a(body));
  return out;
}

// One entry from `b` at `at` (of the second format when `v2`); false when
// it is cut short or damaged.
bool decode_entry(std::string_view b, std::size_t& at, UndoEntry& e, bool v2) {
  auto take = [&](std::uint64_t& v, std::string_view body, std::size_t& p) {
    if (body.size() - p < 8) return false;
    v = get_u64(body.data() + p);
    p += 8;
    return true;
  };
  if (b.size() - at < 16) return false;
  const std::uint64_t len = get_u64(b.data() + at);
  if (len > b.size() - at - 16) return false;
  const std::string_view body = b.substr(at + 8, static_cast<std::size_t>(len));
  if (get_u64(b.data() + at + 8 + len) != fnv1a(body)) return false;
  std::size_t p = 0;
  std::uint64_t n = 0;
  if (!take(n, body, p) || n > body.size() - p) return false;
  e.name.assign(body.data() + p, static_cast<std::size_t>(n));
  p += static_cast<std::size_t>(n);
  if (!take(n, body, p) || n > body.size() - p) return false;
  e.lock.assign(body.data() + p, static_cast<std::size_t>(n));
  p += static_cast<std::size_t>(n);
  e.kept_as.clear();
  if (!v2) {
    if (!take(n, body, p) || n > body.size() - p) return false;
    e.kept_as.assign(body.data() + p, static_cast<std::size_t>(n));
    p += static_cast<std::size_t>(n);
  }
  std::uint64_t kept = 0;
  if (!take(e.dev, body, p) || !take(e.ino, body, p) || !take(e.old_len, body, p) ||
      !take(e.new_len, body, p) || !take(e.fixed, body, p) || !take(kept, body, p) || kept != body.size() - p)
    return false;
  e.kept.assign(body.data() + p, static_cast<std::size_t>(kept));
  if (e.kept.size() > e.old_len || e.fixed > e.kept.size() || e.name.empty() ||
      e.name.find('/') != std::string::npos || e.kept_as.find('/') != std::string::npos || e.kept_as == "." ||
      e.kept_as == "..")
    return false;
  at += 16 + static_cast<std::size_t>(len);
  return true;
}

// The intact entries of a record (those before the first damaged one); a
// record of the first format names `own` (the file whose record it is).
std::vector<UndoEntry> decode_record(std::string_view b, const std::string& own) {
  std::vector<UndoEntry> out;
  const bool v2 = b.size() >= 8 && b.compare(0, 8, std::string_view(kUndoMagicV2, 8)) == 0;
  if (v2 || (b.size() >= 8 && b.compare(0, 8, std::string_view(kUndoMagic, 8)) == 0)) {
    std::size_t at = 8;
    UndoEntry e;
    while (decode_entry(b, at, e, v2)) out.push_back(std::move(e));
    return out;
  }
  // The first format: magic, device, inode, old length, tail length, tail,
  // checksum of all before.
  constexpr std::size_t head = 8 + 4 * 8;
  if (b.size() < head + 8 || b.compare(0, 8, std::string_view(kUndoMagicV1, 8)) != 0) return out;
  const std::uint64_t tail_len = get_u64(b.data() + 8 + 24);
  if (tail_len > kUndoMaxTail || b.size() != head + tail_len + 8) return out;
  if (get_u64(b.data() + head + tail_len) != fnv1a(b.substr(0, head + tail_len))) return out;
  UndoEntry e;
  e.name = own;
  e.dev = get_u64(b.data() + 8);
  e.ino = get_u64(b.data() + 16);
  e.old_len = get_u64(b.data() + 24);
  e.kept.assign(b.data() + head, static_cast<std::size_t>(tail_len));
  if (e.old_len >= e.kept.size()) out.push_back(std::move(e));
  return out;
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

// The largest body an entry can have: a file name, a lock path and the name
// of a kept file (each within PATH_MAX), eight fields and the kept bytes.
constexpr std::size_t kUndoMaxBody = 3 * (8 + 4096) + 6 * 8 + kUndoContext + kUndoMaxTail;
// The first format: magic, four fields, the tail, a checksum.
constexpr std::size_t kUndoMaxV1 = 8 + 4 * 8 + kUndoMaxTail + 8;

// The bytes of the undo record `undo` as far as they can be a record: its
// magic and then each entry whose length its form allows and whose checksum
// holds, up to the first that does not (a longer or damaged rest is not
// read). Throws io::Error as read_own (ENOENT when there is none).
std::string read_undo(const std::string& undo) {
  Fd fd(open_own(undo, O_RDONLY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(errno, undo);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string out;
  if (size < 8 || !pread_all(fd.get(), out, 8, 0)) return std::string();
  if (out.compare(0, 8, std::string_view(kUndoMagicV1, 8)) == 0) {
    if (size > kUndoMaxV1 || !pread_all(fd.get(), out, static_cast<std::size_t>(size), 0))
      return std::string();
    return out;
  }
  if (out.compare(0, 8, std::string_view(kUndoMagic, 8)) != 0 &&
      out.compare(0, 8, std::string_view(kUndoMagicV2, 8)) != 0)
    return std::string();
  std::uint64_t at = 8;
  std::string frame;
  while (size - at >= 16) {
    if (!pread_all(fd.get(), frame, 8, static_cast<off_t>(at))) break;
    const std::uint64_t len = get_u64(frame.data());
    if (len > kUndoMaxBody || len > size - at - 16) break;
    if (!pread_all(fd.get(), frame, static_cast<std::size_t>(len) + 16, static_cast<off_t>(at))) break;
    if (get_u64(frame.data() + 8 + len) != fnv1a(std::string_view(frame).substr(8, len))) break;
    out += frame;
    at += 16 + len;
  }
  return out;
}

// Puts the open file back to `old_len` bytes ending in `tail`, and syncs it.
// 0 or the errno of the failing step. Rewriting bytes the file already has
// needs no new space, so this works on a full disk.
int put_back(int fd, std::uint64_t old_len, std::string_view tail) {
  const off_t at = static_cast<off_t>(old_len - tail.size());
  if (!pwrite_all(fd, tail, at)) return errno;
  if (::ftruncate(fd, static_cast<off_t>(old_len)) != 0) return errno;
  if (::fdatasync(fd) != 0) return errno;
  return 0;
}

// Where an entry's file stands.
enum class State {
  Gone,         // no such file, or another file under its name
  Before,       // exactly as before the change: nothing to undo
  Interrupted,  // what the change can have left: undone from the entry
  Other,        // the same file, in a state no append of the entry leaves
};

State state_of(int fd, const struct stat& st, const UndoEntry& e) {
  if (static_cast<std::uint64_t>(st.st_dev) != e.dev || static_cast<std::uint64_t>(st.st_ino) != e.ino)
    return State::Gone;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < e.old_len || (e.new_len != 0 && size > e.new_len)) return State::Other;
  const off_t from = static_cast<off_t>(e.old_len - e.kept.size());
  std::string now;
  const std::size_t check = size == e.old_len ? e.kept.size() : static_cast<std::size_t>(e.fixed);
  if (!pread_all(fd, now, check, from)) return State::Other;
  if (now.compare(0, static_cast<std::size_t>(e.fixed), e.kept, 0, static_cast<std::size_t>(e.fixed)) != 0)
    return State::Other;
  return size == e.old_len && now == e.kept ? State::Before : State::Interrupted;
}

// Removes the undo record and makes that durable (now, or through the open
// folder-sync scope before the operation returns).
void drop_undo(const std::string& undo) {
  if (::unlink(undo.c_str()) != 0 && errno != ENOENT) fail(errno, undo);
  const std::string dir = dirname_of(undo);
  if (!scope_defer(dir.c_str())) sync_folder(dir);
}

// Adds `bytes` (entries, after the magic when the record is new) to the undo
// record and syncs it; a new record's folder entry is synced too. On
// failure a new record is removed and the error names `path`.
void write_undo(const std::string& undo, std::string_view bytes, bool fresh, const std::string& path) {
  Fd fd(open_own(undo, fresh ? (O_WRONLY | O_CREAT | O_TRUNC) : (O_WRONLY | O_APPEND)));
  std::string all;
  if (fresh) all.assign(kUndoMagic, sizeof kUndoMagic);
  all.append(bytes);
  if (!write_all(fd.get(), all) || ::fdatasync(fd.get()) != 0) {
    const int err = errno;
    if (fresh) ::unlink(undo.c_str());
    fail(err, path);
  }
  if (fresh) sync_folder(dirname_of(undo));
}

// The entry that undoes a change of the open file `fd` (stat `st`, named
// `name`): its length and last bytes, of which all but the last
// `tail_len` must be unchanged when it is undone.
UndoEntry entry_for(int fd, const struct stat& st, const std::string& name, std::size_t tail_len,
                    std::uint64_t new_len, const std::string& path) {
  UndoEntry e;
  e.name = name;
  e.dev = static_cast<std::uint64_t>(st.st_dev);
  e.ino = static_cast<std::uint64_t>(st.st_ino);
  e.old_len = static_cast<std::uint64_t>(st.st_size);
  e.new_len = new_len;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(e.old_len, kUndoContext + tail_len));
  if (!pread_all(fd, e.kept, n, static_cast<off_t>(e.old_len - n))) fail(errno ? errno : EIO, path);
  e.fixed = n - std::min(n, tail_len);
  return e;
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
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

// Whether the open file `fd` is the file `st` describes.
bool same_file(int fd, const struct stat& st) noexcept {
  struct stat own;
  return ::fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino;
}

// The operations' records open on this thread, innermost last.
thread_local std::vector<AppendGroup*> t_groups;

bool live_record(const std::string& undo) noexcept {
  for (const AppendGroup* g : t_groups)
    if (g->record() == undo && g->started()) return true;
  return false;
}

// Puts back the old content of the replaced file `file` that the entry `e`
// kept: its kept file is renamed back over it (and the folder synced), or
// removed when the file was never replaced. A kept file that is gone was put
// back already.
void put_back_kept(const std::string& dir, const std::string& file, const UndoEntry& e) {
  const std::string kept = join(dir, e.kept_as);
  struct stat ks;
  if (::lstat(kept.c_str(), &ks) != 0) {
    if (errno == ENOENT) return;
    fail(errno, kept);
  }
  if (!S_ISREG(ks.st_mode) || static_cast<std::uint64_t>(ks.st_dev) != e.dev ||
      static_cast<std::uint64_t>(ks.st_ino) != e.ino)
    return;  // not what the record kept: left alone
  struct stat fs;
  if (::lstat(file.c_str(), &fs) == 0 && fs.st_dev == ks.st_dev && fs.st_ino == ks.st_ino) {
    if (::unlink(kept.c_str()) != 0 && errno != ENOENT) fail(errno, kept);
    return;
  }
  if (::rename(kept.c_str(), file.c_str()) != 0) fail(errno, file);
  sync_folder(dir);
}

// Puts back each file of the record `undo` (in folder `dir`) that is in a
// state its change can have left, leaves every other file alone (a line in
// `notices` for a file that is there but not as the record says), and
// removes the record. Throws io::Error when a file cannot be put back (the
// record then stays).
void undo_record(const std::string& undo, const std::string& own, std::vector<std::string>* notices) {
  std::string bytes;
  try {
    bytes = read_undo(undo);
  } catch (const Error& e) {
    if (e.err == ENOENT) return;
    throw;
  }
  const std::string dir = dirname_of(undo);
  const std::vector<UndoEntry> entries = decode_record(bytes, own);
  // Last change first: a file appended to and then replaced gets its old
  // file back before that file's append is undone.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const UndoEntry& e = *it;
    const std::string file = join(dir, e.name);
    if (!e.kept_as.empty()) {
      std::unique_ptr<FileLock> guard;
      if (!e.lock.empty() && !ReentrantFileLock::held(e.lock)) guard = std::make_unique<FileLock>(e.lock);
      put_back_kept(dir, file, e);
      continue;
    }
    Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      fail(errno, file);
    }
    // A file guarded by another lock than the record's is put back under
    // that lock too (taken after the record's, as its writer took them).
    std::unique_ptr<FileLock> guard;
    if (!e.lock.empty() && !ReentrantFileLock::held(e.lock)) guard = std::make_unique<FileLock>(e.lock);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) fail(errno, file);
    switch (state_of(fd.get(), st, e)) {
      case State::Gone:
      case State::Before:
        break;
      case State::Interrupted:
        if (int err = put_back(fd.get(), e.old_len, e.kept)) fail(err, file);
        break;
      case State::Other:
        if (notices)
          notices->push_back("Left " + file +
                             " as it is: it no longer holds what the record of an unfinished"
                             " append to it expects; the record was discarded");
        break;
    }
  }
  drop_undo(undo);
}

}  // namespace

std::string undo_path(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.size() > 200) base = ids::sha256_hex(base);
  std::string name = "." + base + ".undo";
  return slash == std::string::npos ? name : join(path.substr(0, slash == 0 ? 1 : slash), name);
}

bool append_pending(const std::string& path) noexcept {
  try {
    const std::string undo = undo_path(resolve_links(path));
    return lexists(undo) && !live_record(undo);
  } catch (...) {
    return false;
  }
}

bool recover_append(const std::string& path, std::vector<std::string>* notices) {
  const std::string target = resolve_links(path);
  const std::string undo = undo_path(target);
  if (!lexists(undo) || live_record(undo)) return false;
  undo_record(undo, base_name(target), notices);
  return true;
}

std::optional<std::string> bytes_before_append(const std::string& path, const std::string& record_of) {
  const std::string target = resolve_links(path);
  const std::string owner = resolve_links(record_of);
  std::string bytes;
  try {
    bytes = read_undo(undo_path(owner));
  } catch (const Error&) {
    return std::nullopt;
  }
  if (dirname_of(owner) != dirname_of(target)) return std::nullopt;
  const std::string name = base_name(target);
  const std::string dir = dirname_of(target);
  const std::vector<UndoEntry> entries = decode_record(bytes, base_name(owner));
  // As recovery would, last change first: a replaced file reads as the file
  // that kept its old content, and then as that file before its append.
  std::string source = target;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const UndoEntry& e = *it;
    if (e.name != name) continue;
    if (!e.kept_as.empty()) {
      const std::string kept = join(dir, e.kept_as);
      struct stat ks, fs;
      if (::lstat(kept.c_str(), &ks) != 0 || !S_ISREG(ks.st_mode) ||
          static_cast<std::uint64_t>(ks.st_dev) != e.dev || static_cast<std::uint64_t>(ks.st_ino) != e.ino)
        continue;
      if (::stat(target.c_str(), &fs) == 0 && fs.st_dev == ks.st_dev && fs.st_ino == ks.st_ino) continue;
      source = kept;
      continue;
    }
    Fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || state_of(fd.get(), st, e) != State::Interrupted) continue;
    std::string out;
    const std::size_t keep = static_cast<std::size_t>(e.old_len - e.kept.size());
    if (!pread_all(fd.get(), out, keep, 0)) return std::nullopt;
    out += e.kept;
    return out;
  }
  if (source != target) {
    try {
      return read_file(source);
    } catch (const Error&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string read_own_range(const std::string& path, unsigned long long from, unsigned long long to) {
  Fd fd(open_own(path, O_RDONLY));
  std::string out;
  if (to > from && !pread_all(fd.get(), out, static_cast<std::size_t>(to - from), static_cast<off_t>(from)))
    fail(errno ? errno : EIO, path);
  return out;
}

std::string read_range(const std::string& path, unsigned long long from, unsigned long long to) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail(errno, path);
  std::string out;
  if (to > from && !pread_all(fd.get(), out, static_cast<std::size_t>(to - from), static_cast<off_t>(from)))
    fail(errno ? errno : EIO, path);
  return out;
}

// ---- journals -------------------------------------------------------------------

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

// ---- one record for an operation ----------------------------------------------

struct AppendGroup::Impl {
  std::vector<std::string> files;  // resolved, one folder
  std::string dir;
  std::string record;
  bool started = false;  // the record is written
  bool done = false;
  // The files appended to, open, synced when the operation completes.
  std::vector<std::pair<std::string, std::unique_ptr<Fd>>> dirty;
  std::vector<UndoEntry> entries;  // as written
  std::size_t max_tail = 0;
  // Files of the folder that joined the group, with the locks that guard
  // them, held until the group ends.
  std::vector<std::pair<std::string, std::string>> joined;
  std::vector<std::unique_ptr<ReentrantFileLock>> holds;
  // The files that keep the old content of files the operation replaced
  // (full paths), removed once the record is.
  std::vector<std::string> kept;

  // Writes the record (fresh) with an entry for each of the group's files
  // and those that joined it, as they are now (`target`, when `st` is
  // given, from the open `fd`), followed by `extra`.
  void start(const std::string& target, int fd, const struct stat* st, const std::vector<UndoEntry>& extra,
             const std::string& path);
  // Makes the changes so far durable and removes the record, then the kept
  // files: the operation's changes stay.
  void keep_changes();
  const std::string* lock_of(const std::string& target) const noexcept {
    for (const auto& j : joined)
      if (j.first == target) return &j.second;
    return nullptr;
  }
};

void AppendGroup::Impl::start(const std::string& target, int fd, const struct stat* st,
                              const std::vector<UndoEntry>& extra, const std::string& path) {
  std::string bytes;
  // The group's files and those that joined it before its first change
  // (their writers hold their locks already), as they are now.
  std::vector<std::pair<std::string, std::string>> all;
  for (const std::string& f : files) all.emplace_back(f, std::string());
  for (const auto& j : joined) all.push_back(j);
  for (const auto& [f, lock] : all) {
    if (f == target && st != nullptr) {
      entries.push_back(entry_for(fd, *st, base_name(f), max_tail, 0, path));
    } else {
      Fd other(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat ost;
      if (other.get() < 0 || ::fstat(other.get(), &ost) != 0 || !S_ISREG(ost.st_mode)) continue;
      entries.push_back(entry_for(other.get(), ost, base_name(f), max_tail, 0, f));
    }
    entries.back().lock = lock;
  }
  for (const UndoEntry& e : extra) entries.push_back(e);
  for (const UndoEntry& e : entries) bytes += encode_entry(e);
  write_undo(record, bytes, /*fresh=*/true, path);
  started = true;
}

void AppendGroup::Impl::keep_changes() {
  for (auto& [file, fd] : dirty)
    if (::fdatasync(fd->get()) != 0) fail(errno, file);
  dirty.clear();
  // A replacement's rename is durable before the record that could undo it
  // goes.
  if (!kept.empty()) sync_folder(dir);
  drop_undo(record);
  for (const std::string& k : kept) ::unlink(k.c_str());
  kept.clear();
}

AppendGroup::AppendGroup(const std::vector<std::string>& files, std::size_t max_tail)
    : impl_(std::make_unique<Impl>()) {
  impl_->max_tail = max_tail;
  for (const std::string& f : files) {
    std::string t = resolve_links(f);
    if (impl_->files.empty()) {
      impl_->dir = dirname_of(t);
      impl_->record = undo_path(t);
    } else if (dirname_of(t) != impl_->dir) {
      continue;  // another folder: its appends keep records of their own
    }
    if (std::find(impl_->files.begin(), impl_->files.end(), t) == impl_->files.end())
      impl_->files.push_back(std::move(t));
  }
  t_groups.push_back(this);
}

AppendGroup::~AppendGroup() {
  auto it = std::find(t_groups.begin(), t_groups.end(), this);
  if (it != t_groups.end()) t_groups.erase(it);
  if (!impl_->started || impl_->done) return;
  // (The joined files' locks are released after the files are put back.)
  // Not completed: the files get back what they held before the operation.
  try {
    impl_->dirty.clear();
    undo_record(impl_->record, base_name(impl_->files.front()), nullptr);
  } catch (...) {
    // The record stays: the next writer puts the files back.
  }
}

const std::string& AppendGroup::record() const noexcept { return impl_->record; }
bool AppendGroup::started() const noexcept { return impl_->started && !impl_->done; }

bool AppendGroup::covers(const std::string& target) const noexcept {
  if (impl_->done) return false;
  if (std::find(impl_->files.begin(), impl_->files.end(), target) != impl_->files.end()) return true;
  for (const auto& j : impl_->joined)
    if (j.first == target) return true;
  return false;
}

void AppendGroup::settle(const std::string& path) {
  const std::string dir = dirname_of(resolve_links(path));
  for (AppendGroup* group : t_groups) {
    Impl& g = *group->impl_;
    if (g.done || !g.started || g.dir != dir) continue;
    g.keep_changes();
    // Later appends start a record of their own.
    g.started = false;
    g.entries.clear();
  }
}

void AppendGroup::join(const std::string& path, const std::string& lock) {
  for (auto it = t_groups.rbegin(); it != t_groups.rend(); ++it) {
    Impl& g = *(*it)->impl_;
    if (g.done) continue;
    const std::string target = resolve_links(path);
    if (dirname_of(target) != g.dir) continue;
    const bool covered = (*it)->covers(target);
    if (covered) {
      for (const auto& j : g.joined)
        if (j.first == target && j.second == lock) return;  // joined before, under that lock
      if (std::find(g.files.begin(), g.files.end(), target) != g.files.end()) return;
    }
    g.holds.push_back(std::make_unique<ReentrantFileLock>(lock));
    // A file that joined already under another lock is held under this one
    // too; its entry keeps the first.
    if (!covered) g.joined.emplace_back(target, lock);
    return;
  }
}

void AppendGroup::commit() {
  Impl& g = *impl_;
  if (!g.started || g.done) {
    g.done = true;
    return;
  }
  g.keep_changes();
  g.done = true;
}

void AppendGroup::keep_old(const std::string& path) {
  const std::string target = resolve_links(path);
  AppendGroup* group = nullptr;
  for (auto it = t_groups.rbegin(); it != t_groups.rend() && !group; ++it)
    if ((*it)->covers(target)) group = *it;
  if (!group) return;
  Impl& g = *group->impl_;
  const std::string name = base_name(target);
  // Kept once per operation: what it replaces again is its own making.
  for (const UndoEntry& e : g.entries)
    if (e.name == name && !e.kept_as.empty()) return;
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return;  // nothing to keep: the file is new
    fail(errno, path);
  }
  if (!S_ISREG(st.st_mode)) return;
  // The old file under a hidden name: a hard link (no copy, so undoing needs
  // no free space), or a copy where the file system has none.
  std::string kept;
  for (int attempt = 0; attempt < 100 && kept.empty(); ++attempt) {
    std::string candidate = temp_name(target);
    if (::link(target.c_str(), candidate.c_str()) == 0)
      kept = std::move(candidate);
    else if (errno != EEXIST)
      break;
  }
  struct stat ks = st;
  if (kept.empty()) {
    std::string bytes = read_file(target);
    Fd out(open_temp(target, path, kept));
    fill_temp(out, kept, bytes, path);
    if (::stat(kept.c_str(), &ks) != 0) abandon(kept, errno, path);
  }
  UndoEntry e;
  e.name = name;
  if (const std::string* lock = g.lock_of(target)) e.lock = *lock;
  e.dev = static_cast<std::uint64_t>(ks.st_dev);
  e.ino = static_cast<std::uint64_t>(ks.st_ino);
  e.old_len = static_cast<std::uint64_t>(ks.st_size);
  e.kept_as = base_name(kept);
  try {
    if (!g.started) {
      // The fresh record's folder sync makes the kept file's name durable too.
      g.start(target, -1, nullptr, {e}, path);
    } else {
      write_undo(g.record, encode_entry(e), /*fresh=*/false, path);
      g.entries.push_back(e);
      sync_folder(g.dir);
    }
  } catch (...) {
    ::unlink(kept.c_str());
    throw;
  }
  g.kept.push_back(std::move(kept));
}

// Makes the record hold an entry for the open file `fd` (the group's file
// `target`) that undoes an append of `tail_len` bytes of tail: at the
// group's first append, entries for all its files as they are; later, an
// entry of its own for a file that changed otherwise since.
void AppendGroup::cover(const std::string& target, int fd, const struct stat& st, std::size_t tail_len,
                        unsigned long long new_len, const std::string& path) {
  Impl& g = *impl_;
  for (const auto& d : g.dirty)
    if (d.first == target && same_file(d.second->get(), st))
      return;  // appended before: its entry undoes both
  const std::string name = base_name(target);
  if (!g.started) g.start(target, fd, &st, {}, path);
  for (const UndoEntry& e : g.entries)
    if (e.name == name && e.kept_as.empty() && tail_len <= g.max_tail &&
        e.dev == static_cast<std::uint64_t>(st.st_dev) && e.ino == static_cast<std::uint64_t>(st.st_ino) &&
        e.old_len == static_cast<std::uint64_t>(st.st_size))
      return;
  UndoEntry e = entry_for(fd, st, name, tail_len, new_len, path);
  for (const auto& j : g.joined)
    if (j.first == target) e.lock = j.second;
  write_undo(g.record, encode_entry(e), /*fresh=*/false, path);
  g.entries.push_back(std::move(e));
}

void AppendGroup::appended(const std::string& target, int fd) {
  // The group owns the descriptor from here on, and syncs it when it commits.
  auto owned = std::make_unique<Fd>(fd);
  struct stat st;
  if (::fstat(fd, &st) == 0)
    for (const auto& d : impl_->dirty)
      if (d.first == target && same_file(d.second->get(), st)) return;  // synced through the first descriptor
  impl_->dirty.emplace_back(target, std::move(owned));
}

bool append_before_tail(const std::string& path, std::string_view tail, std::string_view entry) {
  if (tail.size() > kUndoMaxTail) throw std::invalid_argument("append_before_tail: tail too long");
  const std::string target = resolve_links(path);
  AppendGroup* group = nullptr;
  for (auto it = t_groups.rbegin(); it != t_groups.rend() && !group; ++it)
    if ((*it)->covers(target)) group = *it;
  recover_append(target);
  Fd fd(::open(target.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    fail(errno, path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(errno, path);
  if (!S_ISREG(st.st_mode)) fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path);
  const std::uint64_t old_len = static_cast<std::uint64_t>(st.st_size);
  if (old_len < tail.size()) return false;
  const off_t at = static_cast<off_t>(old_len - tail.size());
  std::string found;
  if (!pread_all(fd.get(), found, tail.size(), at)) fail(errno ? errno : EIO, path);
  if (found != tail) return false;

  const std::uint64_t new_len = old_len + entry.size();
  std::string undo;
  UndoEntry mine;
  if (group) {
    group->cover(target, fd.get(), st, tail.size(), new_len, path);
  } else {
    mine = entry_for(fd.get(), st, base_name(target), tail.size(), new_len, path);
    undo = undo_path(target);
    write_undo(undo, encode_entry(mine), /*fresh=*/true, path);
  }

  std::string bytes;
  bytes.reserve(entry.size() + tail.size());
  bytes.append(entry);
  bytes.append(tail);
  int err = 0;
  if (!pwrite_all(fd.get(), bytes, at)) err = errno ? errno : EIO;
  if (err == 0) set_apart(fd.get());
  if (err == 0 && !group && ::fdatasync(fd.get()) != 0) err = errno;
  if (err != 0) {
    // The old bytes come back before the error is told; should that fail
    // too, the undo record stays and the next writer restores them.
    if (put_back(fd.get(), old_len, tail) == 0 && !group) drop_undo(undo);
    fail(err, path);
  }
  if (group)
    group->appended(target, fd.release());
  else
    drop_undo(undo);
  return true;
}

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
