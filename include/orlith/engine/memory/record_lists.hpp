// The memory store's files: an agent's folder with its four record lists
// (memories, documents, checkpoints, logs: JSON arrays written with two-space
// indentation) and settings, the appends to a list, and the undo of a change.
// Pure C++ (no interpreter); file errors are io::Error.
//
// Appends. A list in the writer's own form ("[]", or "[\n" + records +
// "\n]") grows in place (io::append_before_tail): only the new records are
// written. ListTails remembers, per file, the version the store last wrote
// or read and its number of records; while the file still holds that version
// no read is needed. Otherwise the file is read: in the writer's form, the
// records are appended in place (or spliced into a rewrite when some must
// go for the bound); in any other form the caller reads it in full and
// rewrites it (write_list).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/json.hpp"
#include "orlith/engine/memory/partial_list.hpp"

namespace ORLITH_API orlith {
namespace memory {

// ---- the agent folder --------------------------------------------------------

enum class ListKind { Memories, Documents, Checkpoints, Logs };
// "memories", "documents", "checkpoints", "logs".
const char* list_name(ListKind k);
// The kind a name stands for; nothing for any other name.
std::optional<ListKind> list_kind(std::string_view name);
// dir/<name>.json
std::string list_file(const std::string& dir, ListKind k);

// The folder exists with its four lists and settings.json.
bool agent_complete(const std::string& dir);
// Makes the folder (its parent must exist) and each missing default file:
// "[]" for a list, {"created_at": created_at} for the settings. A file is
// only ever created, never replaced: another writer may have made it and
// stored records in it since.
void make_agent(const std::string& dir, const std::string& created_at);
// An append to one of the folder's lists was left unfinished (io::append_pending).
bool lists_pending(const std::string& dir);
// Puts back each list of the folder that an append left unfinished (the
// caller holds the agent's lock). Gives a line for each file that was left
// as it is because it is not in a state the append can have left.
std::vector<std::string> recover_lists(const std::string& dir);
// The files one change of the list of kind `k` appends to: that list and
// the activity list (the first names the change's undo record).
std::vector<std::string> change_files(const std::string& dir, ListKind k);
// The longest tail an append to a list overwrites ("\n]").
inline constexpr std::size_t kListTail = 2;

// While one is alive, read_present on this thread gives the lists of the
// folder as they were before an append that a killed writer left unfinished
// (for a reader that cannot put them back: a read-only mount). Nothing is
// changed on disk.
class ReadAsBefore {
 public:
  explicit ReadAsBefore(std::string dir);
  ~ReadAsBefore();
  ReadAsBefore(const ReadAsBefore&) = delete;
  ReadAsBefore& operator=(const ReadAsBefore&) = delete;

 private:
  std::string dir_;
  const std::string* outer_;
};

// The file's bytes, or false when there is none (also when it goes between
// the test and the read: a deleted agent reads as a new one).
bool read_present(const std::string& path, std::string& bytes);

// ---- reading for a few members ------------------------------------------------

// A record list read for an operation that looks at a few members only:
// `elements` hold those members of each element (or whole records when
// `full`); whole records are built on demand by pick().
struct ListView {
  json::Kind top = json::Kind::Array;
  std::vector<json::Value> elements;
  bool full = true;
  std::string bytes;  // the file's text
  bool is_null() const { return top == json::Kind::Null; }
  // Whole records at the given ascending positions.
  std::vector<json::Value> pick(const std::vector<std::size_t>& positions) const;
};
// Reads the list file at `path` keeping the members named by `keys` (a
// missing file is an empty list). False when the quick pass cannot read the
// text (see scan_partial): `out.bytes` holds it for the full reader.
bool read_view(const std::string& path, std::initializer_list<std::string_view> keys,
               const ReadLimits& limits, ListView& out);

// ---- appends -----------------------------------------------------------------

// Where the version of a large list is kept for the stores that open it
// later, in this process or another (see "Notes" below): a slot of a small
// file whose lock guards the list (the agent's lock file). Notes are read
// and written only by a thread that holds that lock (io::ReentrantFileLock).
struct NoteSlot {
  std::string file;
  unsigned slot = 0;
};
// The slot of the list of kind `k` in the lock file `lock` of its agent.
NoteSlot note_slot(std::string lock, ListKind k);
// Where the list's edit record is (see io::EditSlot): the writers note each
// of their writes there, and whoever follows the list's appends (ListTails,
// the memory store's scans) reads the list whole when its generation moved.
io::EditSlot edit_slot(const NoteSlot& slot);

// What the store knows of list files it wrote or read whole: the file's
// version then and its number of records. Safe to use from several threads.
class ListTails {
 public:
  struct Entry {
    io::FileVersion version;
    std::size_t count = 0;
    // The file's size at the version last noted in its NoteSlot (0: none).
    unsigned long long noted = 0;
    // The edit generation (io::edit_generation) the version was known at.
    std::uint64_t generation = 0;
  };
  // Files remembered at most; beyond, all are forgotten at once.
  static constexpr std::size_t kMaxFiles = 256;

  // Remembers the version (`noted` as it was, unless given).
  void note(const std::string& path, const io::FileVersion& v, std::size_t count,
            std::optional<unsigned long long> noted = std::nullopt, std::uint64_t generation = 0);
  void forget(const std::string& path);
  std::optional<Entry> find(const std::string& path) const;
  // Notes the version of a list file just written whole with `data`
  // (`count` records) over the file stamped `before`, and keeps it in
  // `slot` when the list is large (the write is noted in its edit record).
  void note_written(const std::string& path, std::string_view data, std::size_t count,
                    const NoteSlot* slot = nullptr, const io::FileStamp& before = io::FileStamp());

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The records' text at depth one, as a whole write of a list holding them
// puts it between "[\n" and "\n]". Throws for a value that cannot be written.
std::string items_text(json::Array items);

// The bytes an append overwrites at the end of a list in the writer's own
// form holding `count` records: "]" of "[]", "\n]" of any other.
inline std::size_t list_tail(std::size_t count) noexcept { return count == 0 ? 1 : 2; }

// The number of records another writer's appends added to a list in the
// writer's own form (`added`: the file's bytes from where the appends began,
// see io::grown_by_append; `was_empty`: the list held "[]"). False when they
// are not whole records in that form.
bool count_appended(std::string_view added, bool was_empty, const ReadLimits& limits, std::size_t& count);

// How append_records went.
struct Appended {
  enum class How {
    InPlace,    // the records' text was appended in place
    Rewritten,  // the file was rewritten with the records (some dropped for the bound)
    Unread,     // not in the writer's form: nothing written; `bytes` holds the file
  };
  How how = How::Unread;
  // InPlace: the file's stamp before, its version after (unknown when its
  // times cannot tell versions apart) and where the records' text begins.
  io::FileStamp before;
  io::FileVersion after;
  std::size_t at = 0;
  // The list's edit generation after the append (0: not known).
  std::uint64_t generation = 0;
  std::string bytes;
  // The file was read whole to learn its form and count.
  bool read_whole = false;
};

// Appends n records (`text`: items_text of `items`) to the list file at
// `path`, keeping only the last `bound` records (0: all); a missing file is
// an empty list. `items` is taken only when the file is rewritten. The
// caller holds the agent's lock. Undo (ListBackup) and durability
// (io::FolderSyncScope) are the caller's. With a `slot`, a version of the
// list that `tails` does not know is looked up there first, and the new
// version is kept there when the list is large (see "Notes").
Appended append_records(ListTails& tails, const std::string& path, std::string_view text, json::Array& items,
                        std::size_t bound, const ReadLimits& limits, const NoteSlot* slot = nullptr);

// Writes the list whole (atomically) and notes its version (in `slot` too,
// when the list is large).
void write_list(ListTails& tails, const std::string& path, const json::Value& list,
                const NoteSlot* slot = nullptr);

// ---- notes ---------------------------------------------------------------------
//
// Appending in place needs the list's record count and proof that the file
// is in the writer's own form, which a store that has just opened the list
// would have to read it whole for. A store that wrote the list, or read it
// whole, knows both: for a list of at least kNoteFrom bytes it keeps them,
// with the file's version and its io::AppendMark, in the list's NoteSlot. A
// store that opens the list later takes the note as if it had read that
// version itself: the file is that version, or grew from it by appends
// (io::grown_by_append, whose appended bytes alone are then checked and
// counted), or else it is read whole as without a note. A note is written
// without a sync (a lost one costs one whole read), as one checksummed
// record (a torn or damaged one is ignored), and again only once the list
// has grown kNoteEvery bytes past it, so that adds seldom pay for it.
inline constexpr unsigned long long kNoteFrom = 64 * 1024;
inline constexpr unsigned long long kNoteEvery = 64 * 1024;
// The note kept in `slot` for the list at `path`; nothing when there is none
// or it does not check out (damaged, of another list, of another build's
// hash). Whether the file is still that version is the caller's to judge.
std::optional<ListTails::Entry> read_note(const NoteSlot& slot, const std::string& path) noexcept;
// Keeps `e` (whose version is not racy, see io::FileVersion) in `slot` for
// the list at `path`; false when it cannot (nothing is raised).
bool write_note(const NoteSlot& slot, const std::string& path, const ListTails::Entry& e) noexcept;

// ---- undo --------------------------------------------------------------------

// Keeps a list file as it was before a change, so that an operation that
// fails after writing it can put it back. An append in place is undone from
// the old length and last bytes; a write that replaces the file (write_list,
// a rewrite while appending) first has the old file kept, through
// keep_before_replace, while the ListBackup of that file is open on the
// thread.
class ListBackup {
 public:
  explicit ListBackup(const std::string& path);
  ~ListBackup();
  ListBackup(const ListBackup&) = delete;
  ListBackup& operator=(const ListBackup&) = delete;
  const std::string& path() const noexcept { return path_; }
  void keep_old() { backup_.keep_old(); }
  // Puts the file back; throws io::Error when it cannot.
  void restore() { backup_.restore(); }

 private:
  std::string path_;
  io::FileBackup backup_;
};
// Called before a list file is replaced: the ListBackups of that file open
// on the calling thread keep the old file, and so does the open
// io::AppendGroup that covers it (io::AppendGroup::keep_old).
void keep_before_replace(const std::string& path);

}  // namespace memory
}  // namespace orlith
