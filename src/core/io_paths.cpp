// Paths and folders (see io_paths.hpp), and the path helpers the other
// parts share: a path's folder and last name, and a chain of links
// followed to the name a write lands on. Nothing here syncs; failures throw
// io::Error.
#include "orlith/core/io_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "orlith/core/io_error.hpp"

#include "io_internal.hpp"

namespace orlith::io {

// No slash gives "." and a slash only at the start gives "/"; otherwise it returns the text before
// the last slash, so "a/b/" gives "a/b" and "/x" gives "/".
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
  // Only the final name is followed, one link per pass, and a relative target counts from the
  // link's folder: "d/l" pointing at "f" becomes "d/f". After 40 hops the loop gives up with
  // ELOOP.
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    // The buffer is one byte more than the size lstat reports, or 256 when that size is 0, so that
    // a target which fills it whole can be seen as possibly cut short.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n;
    while (true) {
      n = ::readlink(p.c_str(), target.data(), target.size());
      if (n < 0) fail(errno, path);
      // readlink cuts a long target short without saying so, so a result that fills the buffer is
      // read again into one twice the size.
      if (static_cast<std::size_t>(n) < target.size()) break;
      target.resize(target.size() * 2);
    }
    // readlink adds no terminating NUL, so n is the exact length of the target.
    target.resize(static_cast<std::size_t>(n));
    if (!target.empty() && target[0] == '/')
      p = target;
    else
      p = join(dirname_of(p), target);
  }
  fail(ELOOP, path);
}

// "a/b" gives "b", a path with no slash is returned whole, and a trailing slash gives an empty
// name.
std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The slash is added only between a non-empty folder and the name: join("", "x") is "x" and
// join("/", "x") is "/x".
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Follows links, so a dangling link reads as absent here but present to lexists. Any stat failure,
// such as EACCES, also reads as false.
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
  // The 0777 mode is narrowed by the process umask.
  if (::mkdir(path.c_str(), 0777) == 0) return;
  int err = errno;
  if (err == ENOENT) {
    // The parent as pathlib sees it: the text before the last "/".
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::string parent = dirname_of(p);
    // The parent equals the path only when no shorter parent exists. In that case, or without
    // `parents`, the first ENOENT is thrown.
    if (!parents || parent == p) fail(err, path);
    // The missing ancestors are created first, each with exist_ok, and then this folder is tried
    // once more without `parents`.
    mkdir(parent, true, true);
    mkdir(path, false, exist_ok);
    return;
  }
  // EEXIST is accepted only with exist_ok and only when the path is a folder or a link to one.
  if (!exist_ok || !is_dir(path)) fail(err, path);
}

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) fail(errno, path);
}

namespace {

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

// Takes ownership of `dirfd`, which is closed on every path, including when fdopendir fails.
void remove_tree_at(int dirfd, const std::string& path) {
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    int e = errno;
    ::close(dirfd);
    fail(e, path);
  }
  int e = 0;
  // All names are read before anything is removed, so unlinking entries cannot disturb the readdir
  // walk.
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
    // With AT_SYMLINK_NOFOLLOW, a link to a folder is unlinked as a link and never descended into.
    // An entry that vanished meanwhile is skipped.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      fail(errno, child);
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW refuses a folder that was swapped for a link between fstatat and openat.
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
  // Only the top path is checked for a link here; links below it are handled by remove_tree_at.
  if (S_ISLNK(st.st_mode)) throw Error("Cannot call rmtree on a symbolic link");
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(errno, path);
  remove_tree_at(fd, path);
  // The folder itself goes last, once remove_tree_at has emptied it.
  if (::rmdir(path.c_str()) != 0) fail(errno, path);
}

// Names come back in readdir order, unsorted.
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
  // ".", ".." and repeated slashes are kept as given; only a relative path is prefixed.
  if (!path.empty() && path[0] == '/') return path;
  std::string base(4096, '\0');
  // The buffer starts at 4096 bytes and doubles while getcwd reports ERANGE.
  while (::getcwd(base.data(), base.size()) == nullptr) {
    if (errno != ERANGE) throw Error(errno, "");
    base.resize(base.size() * 2);
  }
  base.resize(std::strlen(base.c_str()));
  if (path.empty()) return base;
  // When the working folder is "/", this avoids a leading "//".
  return base == "/" ? "/" + path : base + "/" + path;
}

}  // namespace orlith::io
