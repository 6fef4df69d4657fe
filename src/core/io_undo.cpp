// Undo records and their recovery (see io_undo.hpp and, for the protocol,
// io_appends.hpp): the record's format, writing and removing a record, and
// putting back the files a record names. Recovery is idempotent and safe
// after a crash at any point, also one inside an earlier recovery; failures
// throw io::Error (the record then stays for the next attempt).
#include "orlith/core/io_undo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orlith/core/ids.hpp"
#include "orlith/core/io_error.hpp"
#include "orlith/core/io_locks.hpp"
#include "orlith/core/io_own.hpp"
#include "orlith/core/io_paths.hpp"
#include "orlith/core/io_read.hpp"
#include "orlith/core/io_write.hpp"

#include "io_internal.hpp"
#include "io_undo_record.hpp"

namespace orlith::io {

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

}  // namespace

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

namespace {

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

}  // namespace

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace orlith::io
