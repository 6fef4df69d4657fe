// File-system helpers. Paths are byte strings in the file-system encoding
// (what os.fsencode gives). Every failure throws io::Error with the errno and
// the path it concerns, so the kit can raise the matching OSError subclass
// with Python's text ("[Errno 2] No such file or directory: '/x/y'").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include "orlith/api.hpp"

struct stat;

namespace ORLITH_API orlith {
namespace io {

class Error : public std::runtime_error {
 public:
  // err == 0 means a failure without errno (what() is the whole message).
  Error(int err, std::string path);
  Error(std::string message);  // OSError(message), no errno, no path
  // OSError(err, reason, path): a failure the platform's text for `err`
  // would not explain ("[Errno 40] <reason>: '/x/y'").
  Error(int err, std::string path, std::string reason);
  int err = 0;
  std::string path;
  std::string reason;  // empty: the platform's text for `err`
};

// The whole file.
std::string read_file(const std::string& path);
// The whole file as read-only memory shared with the page cache (no copy),
// for large files read once; read into memory of its own where the file
// cannot be mapped. The caller must keep the file from shrinking while it
// reads (a shrink under a mapping faults): hold the lock that guards it.
// Throws io::Error.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view view() const noexcept {
    return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view(copy_);
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  std::string copy_;  // where it could not be mapped
};

// Asks for 2 MiB pages for the whole 2 MiB pages within [p, p + bytes) of
// fresh, not yet written memory (a large buffer about to be filled and then
// scanned many times: fewer page faults, far fewer TLB misses). Only a hint;
// does nothing for a buffer of less than a few such pages.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// The file's bytes from `from` up to `to`; a file that ends before `to`
// fails with EIO.
std::string read_range(const std::string& path, unsigned long long from, unsigned long long to);

// Replaces the file with `data` as a whole: the data goes to a new temporary
// file in the same folder, is flushed to disk, and renamed over the target;
// the folder is then flushed. On any failure the temporary file is removed and
// the target keeps its old content. A symbolic link is written through (its
// target is replaced); an existing file keeps its permission bits. Errors name
// the target path.
void write_atomic(const std::string& path, std::string_view data);

// Creates the file with `data` only when nothing exists under that name: the
// file appears complete or not at all (written beside it and linked into
// place without replacing), and an existing file is never touched, even one
// that another thread or process creates meanwhile. True when this call
// created it, false when something was there already.
bool create_new(const std::string& path, std::string_view data);

// ---- the library's own files --------------------------------------------------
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

// ---- folder syncs of one operation ----------------------------------------
//
// write_atomic makes its rename durable by syncing the folder. An operation
// that replaces several files of one folder opens a FolderSyncScope: while one
// is open on the thread, write_atomic leaves the folder's sync to the scope,
// and the outermost scope syncs each folder it was handed once, after the
// operation's renames, when it closes (also when the operation fails).
//
// The scopes are the thread's: every module of the process links this one
// library, so a file written by one module in the middle of another module's
// operation is synced by that operation's scope.
class FolderSyncScope {
 public:
  FolderSyncScope() noexcept;
  ~FolderSyncScope();
  FolderSyncScope(const FolderSyncScope&) = delete;
  FolderSyncScope& operator=(const FolderSyncScope&) = delete;
};

// ---- journals -------------------------------------------------------------------
//
// A journal is an own file (see open_own) of whole lines that only grows: each change appends
// its lines and syncs the file's data, one sync, whatever the file holds
// already. Its first line, the header, names the generation of the journal
// (what the files it completes expect); a journal whose header is another
// is stale and reads as empty, and the next append starts it afresh. A
// crash in the middle of an append leaves a last line without its newline:
// readers leave it out and the next append cuts it off.

// Appends `lines` (whole lines, each ending in "\n") to the journal at
// `path` whose header is `header` (one line, ending in "\n"); a missing,
// stale or empty journal is started with the header first. The lines are
// durable when this returns: the file's data is synced, and so is its
// folder when the file is new (now, or by an open FolderSyncScope). On a
// failure the journal holds its old lines (what was appended is cut off
// again where possible). `intact`, when given, checks the journal's last
// complete line (without its newline) first: one it refuses (a torn write
// whose newline reached the disk before its beginning) is cut off as a line
// without its newline is. Throws io::Error.
void journal_append(const std::string& path, std::string_view header, std::string_view lines,
                    bool (*intact)(std::string_view line) = nullptr);
// Keeps the journal at `path` also under the name `target` (a hard link:
// the same file, whose lines are durable already) and syncs `target`'s
// folder, so the name outlives a power cut. Once the journal is stale, the
// next journal_append starts a new file and leaves the kept one as it is.
// True when `target` names the journal (now, or since an earlier call that
// did not complete), false when another file holds that name. Throws
// io::Error.
bool journal_keep(const std::string& path, const std::string& target);
// The complete lines after the header of the journal at `path` when its
// header is `header`; empty when the file is missing or stale. Throws
// io::Error for any other failure to read.
std::string journal_read(const std::string& path, std::string_view header);

// Makes the folder's entries durable (fsync of the folder), for a file made
// or renamed in it.
void sync_folder(const std::string& dir) noexcept;

// os.path.exists (follows symbolic links) and os.path.lexists.
bool exists(const std::string& path) noexcept;
bool lexists(const std::string& path) noexcept;
// Path.is_dir() / is_file(); with follow_symlinks false a link is never a dir.
bool is_dir(const std::string& path, bool follow_symlinks = true) noexcept;
bool is_file(const std::string& path, bool follow_symlinks = true) noexcept;
bool is_symlink(const std::string& path) noexcept;

// Path.mkdir(parents=, exist_ok=): with exist_ok an existing folder is
// accepted, but anything else in the way (a file) raises EEXIST; without
// parents a missing parent raises ENOENT.
void mkdir(const std::string& path, bool parents, bool exist_ok);

// os.remove
void remove_file(const std::string& path);

// shutil.rmtree: removes the folder and everything below it; symbolic links
// inside are removed, never followed. A path that is itself a symbolic link
// raises Error("Cannot call rmtree on a symbolic link").
void remove_tree(const std::string& path);

// Names in the folder (no "." or ".."), in the order the system gives them.
std::vector<std::string> list_dir(const std::string& path);

// path + "/" + name (no doubled "/").
std::string join(std::string_view dir, std::string_view name);

// `path` made absolute against the current folder, as os.path.abspath
// would but without normalising ("" gives the current folder). Throws
// io::Error when the current folder cannot be read.
std::string absolute(const std::string& path);

// Lock on a lock file (made when missing, an own file: see open_own) for the
// lifetime of the object;
// waits for a holder it conflicts with. Exclusive by default; a shared lock
// (readers) excludes only exclusive holders. flock() locks belong to the
// open file description, so two threads of one process (each with its own
// descriptor) exclude each other as two processes do; a thread that holds
// a lock exclusively and asks for it again through another FileLock waits
// for itself. Throws io::Error.
class FileLock {
 public:
  enum class Mode { Exclusive, Shared };
  explicit FileLock(const std::string& path, Mode mode = Mode::Exclusive);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// What tells one version of a file from another: its identity (device and
// inode: a rewrite through write_atomic makes a new file) and its change
// time and size. `known` is false when there was no file.
struct FileStamp {
  bool known = false;
  unsigned long long dev = 0, ino = 0, size = 0;
  long long ctime_ns = 0, mtime_ns = 0;
  bool operator==(const FileStamp& o) const noexcept {
    return known == o.known && dev == o.dev && ino == o.ino && size == o.size && ctime_ns == o.ctime_ns &&
           mtime_ns == o.mtime_ns;
  }
  bool operator!=(const FileStamp& o) const noexcept { return !(*this == o); }
};
// The stamp of the file at `path` (following links); not known when missing.
// A stamp whose modification and change times differ was set apart by an
// append in place (or by an explicit time): a later write of data sets both
// to one reading of the coarse clock, so such a stamp is never racy.
FileStamp stamp_of(const std::string& path) noexcept;
// The stamp that fstat/stat gave.
FileStamp stamp_of(const struct ::stat& st) noexcept;
// When the file at `path` was made (ns), which tells a file from a later one
// that got its inode number back; 0 when the file system does not say.
long long birth_ns(const std::string& path) noexcept;

// A version of a file as a cache remembers it. A file rewritten within the
// time stamps' granularity can keep its size and times (and get its inode
// number back from the atomic rename), so a stamp taken less than
// kRacyWindowNs after the file's last change is "racy": such a version is
// confirmed by the file's bytes (their hash) until a check after the window
// finds the stamp unchanged.
constexpr long long kRacyWindowNs = 2'000'000'000LL;

// ---- following another writer's appends --------------------------------------
//
// A file whose format ends in a fixed tail grows by appends in place (see
// append_before_tail): everything before the tail stays, the tail is
// overwritten. Whoever keeps a parse of such a file can then take in another
// writer's append by reading only the bytes after what stayed. AppendMark is
// what the parse notes for that, and grown_by_append the one rule that tells
// an append from a replacement. A replacement can look like an append in its
// stamp alone: the inode number of a removed file goes to the next new one,
// and a rewrite can land on a kept file's old inode with any size. So a file
// counts as grown only when it is the same file (device, inode and birth
// time, where the file system gives one), its stamp is one an append leaves
// (modification and change times apart), it is longer, and the bytes the
// append kept are provably still there: the last kEdgeBytes of them hash as
// they did, and where the birth time cannot tell files apart (none given, or
// the file made less than kBirthTickNs before the mark, so that a file made
// later in the same tick of the coarse clock could share it) or the stamp
// is racy, all of them do.
constexpr std::size_t kEdgeBytes = 4096;
constexpr long long kBirthTickNs = 50'000'000LL;  // beyond any coarse clock's tick
struct AppendMark {
  unsigned long long keep = 0;  // bytes an append leaves in place; 0: not followed
  long long birth = 0;          // when the file was made (0: unknown)
  std::size_t edge = 0;         // hash of the (up to) kEdgeBytes bytes before `keep`
  bool whole = false;           // the check needs all the kept bytes: `prefix`
  std::size_t prefix = 0;       // hash of the bytes before `keep`, when `whole`
  bool followed() const noexcept { return keep != 0; }
};
// The mark of the file at `path` whose stamp is `st`, when an append
// overwrites its last `tail` bytes. `bytes` are the file's bytes at that
// stamp when the caller has them (else the few needed are read). Not
// followed when the file is not the one stamped, is no longer than its
// tail, or its bytes cannot be read.
AppendMark mark_of(const std::string& path, const FileStamp& st, std::size_t tail) noexcept;
AppendMark mark_of(const std::string& path, const FileStamp& st, std::size_t tail,
                   std::string_view bytes) noexcept;
// What an append added.
struct Appendix {
  unsigned long long from = 0;  // the old mark's `keep`: where `bytes` begin in the file
  std::string bytes;            // the file's bytes from `from` to its end
  AppendMark next;              // the mark of the file now (its tail `next_tail` bytes)
};
// Whether the file at `path`, stamped `was` when marked `m` and `now` now,
// holds what it held then followed by appended bytes (see above); fills
// `out` then. False when it changed in any other way or cannot be read: the
// caller reads it whole.
bool grown_by_append(const FileStamp& was, const AppendMark& m, const FileStamp& now, const std::string& path,
                     std::size_t next_tail, Appendix& out) noexcept;

struct FileVersion {
  FileStamp stamp;
  bool racy = false;
  std::size_t hash = 0;  // of the bytes, for a racy version
  AppendMark mark;       // for the kept parses that follow appends
};
// What became of a kept version: still the file, grown by an append (the
// Appendix says by what), or replaced.
enum class Change { Same, Grown, Replaced };
// The version of `bytes` read from a file whose stamp was `st`.
FileVersion version_of(const FileStamp& st, std::string_view bytes);
// Whether the file, whose stamp is now `now`, still holds version `v`: equal
// stamps (two missing files are alike), and for a racy version equal bytes as
// well (`read()` gives the file's bytes then; it is called at most once). A
// racy version that is confirmed after the window stops being racy.
template <class Read>
bool still_current(FileVersion& v, const FileStamp& now, Read&& read);
bool stamp_is_racy(const FileStamp& st) noexcept;
std::size_t hash_bytes(std::string_view bytes) noexcept;
// Sets the modification time of the file at `path` to a fine clock reading
// apart from its change time, as an append in place does, so that its stamp
// tells this version from any later write at once (never racy). Gives the
// stamp then; not known when the file cannot be stamped so (not its owner).
FileStamp stamp_apart(const std::string& path) noexcept;
// still_current, then grown_by_append (for a version with a mark): the
// version `v` becomes the file's now when it is the same or grown (its mark
// then ready for the next append, whose tail is `next_tail` bytes).
template <class Read>
Change change_of(FileVersion& v, const FileStamp& now, const std::string& path, std::size_t next_tail,
                 Appendix& added, Read&& read);

// Where the lock of one area of a root lives: root/".locks"/<kind>-<name>.lock
// (a name too long for a file name is replaced by its SHA-256). The folder is
// made when missing. Lock files sit apart from the folders they guard so that
// removing an agent's folder never removes a lock that another writer holds
// or is about to take; they are never removed.
std::string lock_path(const std::string& root, std::string_view kind, std::string_view name);
// The kinds of lock of an agent folder (named by the folder's name): the
// memory store's (its record lists, the folder's making and removal) and the
// vector index's (its vectors.json in that folder).
inline constexpr const char* kAgentLock = "agent";
inline constexpr const char* kVectorsLock = "vectors";

// A FileLock that one thread may take again while it holds it (nested
// operations of one module); other threads and processes wait as for a
// FileLock. The first holder on a thread opens and locks; the last releases.
class ReentrantFileLock {
 public:
  explicit ReentrantFileLock(const std::string& path);
  ~ReentrantFileLock();
  ReentrantFileLock(const ReentrantFileLock&) = delete;
  ReentrantFileLock& operator=(const ReentrantFileLock&) = delete;
  // True when the calling thread holds the lock of `path` already (taking
  // it again then never waits).
  static bool held(const std::string& path);

 private:
  std::string path_;
};

// A reader's hold on the lock of `path`: shared, so that readers run side
// by side while no writer (a ReentrantFileLock holder) is changing the
// files it guards; nothing when the calling thread holds that lock already
// (its own writes are complete whenever it reads).
class SharedFileLock {
 public:
  explicit SharedFileLock(const std::string& path);
  SharedFileLock(const SharedFileLock&) = delete;
  SharedFileLock& operator=(const SharedFileLock&) = delete;

 private:
  std::unique_ptr<FileLock> lock_;
};

// ---- notes in lock files ------------------------------------------------------
//
// A lock file may carry notes for whoever takes the lock later: records of
// eight-byte fields in the machine's own order, ending in a checksum
// (another machine's or another build's record fails it and is ignored),
// read and written only under the lock and never synced (a lost note costs
// one whole read).

// The lock file `lock` opened with `mode` (O_RDONLY, O_WRONLY): a regular
// file, not a link, and only for a thread that holds its lock; -1 otherwise.
int open_held_lock(const std::string& lock, int mode) noexcept;
std::uint64_t note_field(const char* rec, std::size_t field) noexcept;
void set_note_field(char* rec, std::size_t field, std::uint64_t v) noexcept;
// hash_bytes of the first `fields` fields.
std::uint64_t note_checksum(const char* rec, std::size_t fields) noexcept;
// A file version in kVersionFields fields from `at`: its stamp and its mark
// (a noted version is never racy).
inline constexpr std::size_t kVersionFields = 10;
void set_note_version(char* rec, std::size_t at, const FileVersion& v) noexcept;
FileVersion note_version(const char* rec, std::size_t at) noexcept;

// ---- edits by other tools ------------------------------------------------------
//
// grown_by_append proves that the bytes before an append are still there only
// as far as its edge hash reaches: another tool's edit in place earlier in
// the file that keeps its length, followed by one of our appends, looks like
// the append alone. So our writers keep, in a record of the lock file that
// guards the file (an EditSlot), the stamp they left the file with and a
// generation that moves on whenever a writer finds the file otherwise: changed
// by someone else since (the writer reads it whole then anyway). A reader
// that follows appends keeps the generation it read with its version, and
// reads the file whole when it moved. Records are never synced; a lost or
// damaged one moves the generation on (it costs one whole read).
struct EditSlot {
  std::string lock;          // the lock file
  std::uint64_t offset = 0;  // where the record is in it (kEditRecordBytes)
};
inline constexpr std::size_t kEditRecordBytes = 64;
// The generation noted in `slot` (the caller holds the lock, shared or not);
// 0 when there is no intact record.
std::uint64_t edit_generation(const EditSlot& slot) noexcept;
// For a writer that holds the lock (io::ReentrantFileLock) and changed the
// file from stamp `before` to `after`: the generation moves on when `before`
// is not the stamp our writers left the file with; the record then notes
// `after`. Gives the generation now (0 when the record cannot be written).
std::uint64_t note_own_write(const EditSlot& slot, const FileStamp& before, const FileStamp& after) noexcept;

// ---- appends in place --------------------------------------------------------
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

// Where the undo record of `path` lives: "." + name + ".undo" in its folder
// (also the record of an AppendGroup whose first file is `path`).
std::string undo_path(const std::string& path);

// True when `path` has an undo record (an append in progress or cut short),
// other than the record of an operation open on the calling thread.
bool append_pending(const std::string& path) noexcept;

// Puts back the files of the undo record of `path` as they were before an
// append that never finished, and removes the record durably. Idempotent;
// safe after a crash at any point, also one inside an earlier recovery. A
// record whose checksum fails is removed without touching any file; a file
// that is not in a state the append can have left is not touched either,
// and a line saying so is added to `notices`. The record of an operation
// open on the calling thread is left alone. True when a record was found.
// Throws io::Error when a file cannot be restored (the record then stays,
// for the next attempt).
bool recover_append(const std::string& path, std::vector<std::string>* notices = nullptr);

// For a reader that may not repair (a read-only mount): the bytes `path`
// held before the unfinished append that the undo record of `record_of`
// describes, built from the file and the record; nothing when that record
// has no entry for `path` in a state the append can have left (the file
// then reads as it is).
std::optional<std::string> bytes_before_append(const std::string& path, const std::string& record_of);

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

// Keeps what is needed to undo the change of a file that follows. Made
// before the change, it notes the file's length, stamp and last bytes,
// which undo a change in place (an append before the tail); a change that
// replaces the file calls keep_old() first, which keeps the old file under a
// hidden hard link beside it (no copy, so undoing needs no free space), or
// as bytes in memory where the file system has no hard links. restore()
// puts the old content back (or removes the file when there was none);
// otherwise what was kept is dropped on destruction.
class FileBackup {
 public:
  explicit FileBackup(const std::string& path);
  ~FileBackup();
  FileBackup(const FileBackup&) = delete;
  FileBackup& operator=(const FileBackup&) = delete;
  void keep_old();
  void restore();

 private:
  std::string target_;
  std::string link_;
  std::string bytes_;
  std::string last_;  // the file's last bytes, for a change in place
  FileStamp before_;
  bool existed_ = false;
  bool kept_ = false;
  bool done_ = false;
};

template <class Read>
Change change_of(FileVersion& v, const FileStamp& now, const std::string& path, std::size_t next_tail,
                 Appendix& added, Read&& read) {
  if (still_current(v, now, read)) return Change::Same;
  if (!v.mark.followed() || !grown_by_append(v.stamp, v.mark, now, path, next_tail, added))
    return Change::Replaced;
  v.stamp = now;
  v.racy = false;  // an append's stamp is never racy
  v.hash = 0;
  v.mark = added.next;
  return Change::Grown;
}

template <class Read>
bool still_current(FileVersion& v, const FileStamp& now, Read&& read) {
  if (now != v.stamp) return false;
  if (!v.racy) return true;
  const bool still_racy = stamp_is_racy(now);
  if (hash_bytes(read()) != v.hash) return false;
  v.racy = still_racy;
  return true;
}

}  // namespace io
}  // namespace orlith
