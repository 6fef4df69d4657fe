// Appends in place, and the groups of one operation. Failures throw
// io::Error; the files of a failed append or group are put back (at once,
// or by the next writer from the undo record).
//
// A file whose format ends in a fixed tail ("\n]" closes a record list, "}"
// a vector file) grows by overwriting that tail with the new entry and the
// tail again: only the new bytes are written, and the file holds exactly
// what a rewrite of the whole content would have written.
//
// An append is made crash-safe by an undo record beside the file (a hidden
// name, see undo_path): per file, its identity, its old length and its last
// bytes (the tail about to be overwritten and some bytes before it), with a
// checksum. The steps:
//   1. the undo record is written, synced, and its folder synced;
//   2. entry + tail overwrite the old tail, and the file is synced;
//   3. the undo record is removed, and the removal made durable (the folder
//      sync is left to an open FolderSyncScope, which runs it before the
//      operation returns).
// An operation that appends to several files of one folder opens an
// AppendGroup: one record covers all of them, written once before the first
// append; the files are synced and the record removed when the operation
// completes, so a crash leaves every file before or every file after it.
// A file of the group that the operation replaces whole instead is kept
// under a hidden name that the record names (AppendGroup::keep_old), so the
// same holds for it: recovery renames the old file back.
//
// Whoever finds an undo record (recover_append) puts each file it names back
// to its old length and bytes, but only a file in a state the append can
// have left: the same file, at least as long as before and no longer than
// after, its bytes before the overwritten tail unchanged. Any other file
// (put back by hand since, say) is left as it is. An undo record that is
// incomplete or damaged fails its checksum: it was being written when the
// crash came, the file was never touched, and it is simply removed. The
// caller holds the lock that guards the files (appends and recoveries are
// writes); readers must not read while an append runs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/io_undo.hpp"

struct stat;

namespace ORLITH_API orlith {
namespace io {

// Appends `entry` before the tail of the file at `path`: when the file ends
// with `tail`, the bytes from the tail's start become entry + tail, under the
// undo protocol above; gives true. Gives false and changes nothing when the
// file is missing or does not end with `tail` (the caller rewrites it
// whole). A pending undo record is recovered first. On any failure (a full
// disk, an I/O error) the file is put back to its old bytes before the
// error is thrown, so the file is never left half-written. The file's
// modification time is set to a fine clock reading unlike its change time,
// so its stamp tells this version from any later write (see
// stamp_is_racy). Symbolic links are followed. Inside an AppendGroup that
// covers the file, the group's record undoes it and the file is synced when
// the group commits.
bool append_before_tail(const std::string& path, std::string_view tail, std::string_view entry);

// One undo record for the appends in place of an operation to the given
// files (those in the folder of the first; the caller holds the lock that
// guards them all), whose tails are at most `max_tail` bytes long. Written
// at the operation's first append, with each file's state then; commit() syncs the files appended to and
// removes the record. Destroyed without commit (the operation failed), it puts the files back as they were
// before the operation. Open groups are the thread's.
class AppendGroup {
 public:
  AppendGroup(const std::vector<std::string>& files, std::size_t max_tail);
  ~AppendGroup();
  AppendGroup(const AppendGroup&) = delete;
  AppendGroup& operator=(const AppendGroup&) = delete;
  // Throws io::Error when a file cannot be synced (the destructor then
  // puts the files back).
  void commit();
  // The file at `path`, guarded by the lock file `lock` (the caller holds
  // it through a ReentrantFileLock), joins the innermost open group of its
  // folder on this thread, if any: its appends are undone or kept with the
  // group's, and `lock` is held until the group ends (so no other writer
  // appends after an append the group may still undo). Recovery takes
  // `lock` before putting the file back. A file that an operation will
  // append to can join before the group's first append (the group takes
  // `lock` then, when the calling thread does not hold it): its entry is
  // written with the others, so the record is written and synced once.
  static void join(const std::string& path, const std::string& lock);
  // Before a change of the file at `path` that no group can undo (a
  // rewrite, a removal): the open groups of its folder on this thread keep
  // what they appended so far (the files are synced and the record
  // removed), so that a crash never undoes them while the change stays.
  static void settle(const std::string& path);
  // Before the file at `path`, which an open group of this thread covers,
  // is replaced whole (write_atomic): the group keeps the old file under a
  // hidden name in the folder (a hard link, or a copy where the file system
  // has none) and names it in its record, so that undoing the group (now,
  // or by recover_append after a crash) renames it back, and committing
  // removes it. Once per file and operation; nothing when no group covers
  // the file or there is none yet.
  static void keep_old(const std::string& path);

  // For append_before_tail.
  const std::string& record() const noexcept;
  bool started() const noexcept;
  bool covers(const std::string& target) const noexcept;
  void cover(const std::string& target, int fd, const struct ::stat& st, std::size_t tail_len,
             unsigned long long new_len, const std::string& path);
  void appended(const std::string& target, int fd);  // takes `fd`

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace io
}  // namespace orlith
