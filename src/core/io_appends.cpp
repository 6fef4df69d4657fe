// Appends in place and the groups of one operation (see io_appends.hpp).
// Each append is covered by an undo record (io_undo.cpp) that is synced
// before the file is touched and removed once the file is synced, so a crash
// at any point leaves every file before or after the operation. On a failure
// the old bytes come back before the io::Error is thrown.
#include "orlith/core/io_appends.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orlith/core/io_locks.hpp"
#include "orlith/core/io_read.hpp"
#include "orlith/core/io_write.hpp"

#include "io_internal.hpp"
#include "io_undo_record.hpp"

namespace orlith::io {

namespace {

// Whether the open file `fd` is the file `st` describes.
bool same_file(int fd, const struct stat& st) noexcept {
  struct stat own;
  return ::fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino;
}

// The operations' records open on this thread, innermost last.
thread_local std::vector<AppendGroup*> t_groups;

}  // namespace

bool live_record(const std::string& undo) noexcept {
  for (const AppendGroup* g : t_groups)
    if (g->record() == undo && g->started()) return true;
  return false;
}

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

}  // namespace orlith::io
