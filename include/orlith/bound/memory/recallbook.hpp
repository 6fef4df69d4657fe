// The memory store: shared declarations of the module's pieces.
//
// The store keeps no state of its own in C++: everything a host may read or
// replace (paths, the lock, the object store, the vector index, ...) is an
// ordinary attribute of the instance and is read back at every call.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nanobind/nanobind.h>

#include "orlith/api.hpp"
#include "orlith/bound/vectors/embedvault_memory_source.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/json.hpp"
#include "orlith/engine/memory/memory_scan.hpp"
#include "orlith/engine/memory/record_lists.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/ref.hpp"

namespace ORLITH_API orlith {
namespace recallbook {

namespace nb = nanobind;

// The keyword search's scans of a memory list (the memory engine).
using memory::Flagged;
using memory::Hit;
using memory::MemoryScan;
using memory::PreparedMemory;

// The keyword search's scans of memory files, one per file path, each with
// the file version it was made from; checked against the file at every
// question, so a change by any writer (another store, another process, a
// hand edit) is read again. Touched only with the GIL held.
struct ScanCache {
  struct Entry {
    io::FileVersion version;
    std::shared_ptr<const MemoryScan> scan;
    std::uint64_t used = 0;
    // The list's edit generation when the scan was made (io::edit_generation):
    // appends are taken in only while it stays.
    std::uint64_t generation = 0;
  };
  // Files kept at most; a store serving more agents reads the others again.
  static constexpr std::size_t kMaxFiles = 32;
  std::unordered_map<std::string, Entry> entries;
  std::uint64_t clock = 0;
  void keep(const std::string& path, const io::FileVersion& v, std::shared_ptr<const MemoryScan> scan,
            std::uint64_t generation);
  // Marks `scan` used and stores its version as last confirmed (when it is
  // still the one kept for the file).
  void touch(const std::string& path, const std::shared_ptr<const MemoryScan>& scan,
             const io::FileVersion& v);
};

// What the store knows of record-list files it wrote or read whole (their
// version and number of records, so that a new record is appended in place
// without reading the file).
using memory::ListTails;

// The C++ side of a store instance; all other state lives in the instance
// dict. `dag_mutex` covers each road through the object store, from the
// set_agent that selects an agent to the last call that acts for it.
struct Recallbook {
  std::recursive_mutex dag_mutex;
  ScanCache scans;
  ListTails tails;
};

// ---- arguments ------------------------------------------------------------

// The word lists of a memory ("keywords", "persons", "entities") are read as
// texts by every search: each that the map (a dict) holds must be a list of
// str, else TypeError naming it as where["key"].
void check_word_lists(PyObject* map, const char* fn, const std::string& where);
// The values of an update (a dict) that add_memory would refuse are refused
// with its TypeError, naming the key as updates["key"]: "content" and
// "memory_type" must be str; "lossless_restatement" and "topic" str or
// None; "metadata" a dict or None; "importance" a number; the word lists as
// above. Gives the map to apply: `updates` itself, or a copy whose
// "importance" of another kind of number than int or float is its float.
nb::object check_memory_updates(PyObject* updates, const char* fn);

// ---- record lists ----------------------------------------------------------

using memory::list_file;
using memory::list_name;
using memory::ListKind;
// "memories" etc.; raises ValueError for anything else (it names a file).
ListKind parse_list_kind(std::string_view name);

// The agent's folder (file-system bytes): agents_path / sanitised id.
std::string agent_dir(PyObject* self, std::string_view agent_id);
// Makes the agent folder and its missing default files (under the agent's
// lock when anything is missing) and gives the folder.
std::string ensure_agent(PyObject* self, std::string_view agent_id);

// The lock of one agent folder, shared by every store and process on the
// root: held around each read-change-write of the agent's lists, the making
// of its folder and its deletion. Taken before the store's own `_lock`,
// never after it. Re-entrant on one thread, so an operation holds it across
// its steps while each step takes it again.
class AgentLock {
 public:
  AgentLock(PyObject* self, std::string_view agent_id);

 private:
  std::unique_ptr<io::ReentrantFileLock> lock_;
};

// A reader's hold on an agent's record lists: the agent's lock, shared, so
// that no append is under way while a list is read (nothing when this thread
// holds the lock as a writer). A list that an append left unfinished (its
// writer was killed) is put back first, under the lock taken exclusively;
// a reader that may not write there reads it as it was before the append.
// Taken before the store's own `_lock`, and never held across a write.
class ListReadLock {
 public:
  ListReadLock(PyObject* self, std::string_view agent_id);

 private:
  std::unique_ptr<io::SharedFileLock> lock_;
  std::unique_ptr<memory::ReadAsBefore> before_;  // a reader that cannot put a list back
};

// One change of several files of an agent, under the agent's lock: `write`
// changes the agent's list of kind `k` and tells whether it changed it;
// when it did, `rest` runs the steps that follow (mirror, vector, activity
// record). Each folder they replace files in is synced once, at the end. Should `rest` fail, the list file
// gets back its bytes from before the call and then the error is raised, so that a retry never stores a
// record twice. Gives what `write` gave.
template <class Write, class Rest>
bool change_then(PyObject* self, std::string_view agent_id, ListKind k, Write&& write, Rest&& rest);
// The same, with `join(dir)` run first, once the change's undo record is
// open and before anything is written (the agent's folder is `dir`): there
// the files that `rest` will append to in that folder join the record
// (io::AppendGroup::join), which is then written once for all of them.
template <class Join, class Write, class Rest>
bool change_then(PyObject* self, std::string_view agent_id, ListKind k, Join&& join, Write&& write,
                 Rest&& rest);

// Keeps a list file as it was before a change (memory::ListBackup), so that
// an operation that fails after writing it can put it back before raising.
class ListUndo {
 public:
  explicit ListUndo(const std::string& path);
  // Puts the file back; a failure to do so is written as unraisable and the
  // caller's error stays the one raised.
  void restore() noexcept;

 private:
  std::unique_ptr<memory::ListBackup> backup_;
};

// One undo record for the appends in place of a change (io::AppendGroup over
// memory::change_files, or over `files` of one folder), which also keeps the
// files the change replaces whole; commit() raises the syncing errors.
class AppendUndo {
 public:
  AppendUndo(const std::string& dir, ListKind k);
  explicit AppendUndo(const std::vector<std::string>& files);
  ~AppendUndo();
  void commit();

 private:
  std::unique_ptr<io::AppendGroup> group_;
};

// Holds the store's lock (the `_lock` attribute, a re-entrant lock).
struct StoreLock : py::PyLockHold {
  explicit StoreLock(PyObject* self) : py::PyLockHold(py::getattr(self, "_lock").ptr()) {}
};

template <class Write, class Rest>
bool change_then(PyObject* self, std::string_view agent_id, ListKind k, Write&& write, Rest&& rest) {
  return change_then(
      self, agent_id, k, [](const std::string&) {}, std::forward<Write>(write), std::forward<Rest>(rest));
}

template <class Join, class Write, class Rest>
bool change_then(PyObject* self, std::string_view agent_id, ListKind k, Join&& join, Write&& write,
                 Rest&& rest) {
  AgentLock lock(self, agent_id);
  // The files replaced in the agent's folder are made durable by one sync
  // of the folder, after the last of them.
  py::FolderSyncs syncs;
  const std::string dir = ensure_agent(self, agent_id);
  ListUndo undo(list_file(dir, k));
  // One undo record for the appends of the change (the list and the
  // activity list): a kill anywhere leaves both before or both after.
  AppendUndo group(dir, k);
  join(dir);
  if (!write()) return false;
  try {
    rest();
    group.commit();
  } catch (...) {
    undo.restore();
    throw;
  }
  return true;
}

// A record list as read from its file: an array, or null when the file holds
// JSON null (a missing file reads as an empty array).
struct LoadedList {
  json::Value value;
  std::string path;
  bool is_null() const { return value.is_null(); }
};

// Reads the file at `path` whole into `bytes` with the GIL released; false
// (bytes untouched) when there is no such file. Raises the reading errors.
bool read_if_present(const std::string& path, std::string& bytes);
// Reads the list file (the caller holds the lock and made the agent folder).
// Releases the GIL for reading and parsing. Raises the reading, decoding and
// parse errors; a value that is neither an array nor null raises TypeError.
void read_list(const std::string& path, LoadedList& out);
// Appends records to the list file (the caller holds the agent's lock and
// the store's), then keeps only the last `bound` records (0: all). A list
// that reads as null raises as appending to None does. When the store knows
// the file's version (ListTails, or the note in the agent's lock file that
// another store left, see memory::read_note) and no record has to go, only
// the new records are written, in place; otherwise the file is read and
// rewritten. `path` is the agent's list of kind `k`.
void append_items(PyObject* self, std::string_view agent_id, ListKind k, const std::string& path,
                  json::Array items, std::size_t bound);
// Rewrites the agent's list file of kind `k` at `path` whole (atomically),
// GIL released (the caller holds the agent's lock).
void write_list(PyObject* self, std::string_view agent_id, ListKind k, const std::string& path,
                const json::Value& list);

// After an append in place to the memory file at `path`: the keyword
// search's kept scan, when it was made from the version `before`, takes in
// the new records (`items`: their text at depth one, now at offset `at` of
// the file) and stands for the new version `after`, at the list's edit
// generation `generation` (memory::Appended); any other kept scan of the
// file is dropped. Needs the GIL.
void scan_appended(PyObject* self, const std::string& path, const io::FileStamp& before,
                   const io::FileVersion& after, std::size_t at, std::string_view items,
                   std::uint64_t generation);
// The agent's lock file (io::lock_path of its folder's name).
std::string agent_lock_path(PyObject* self, std::string_view agent_id);

// A record list read for an operation that looks at a few members only.
using memory::ListView;
// list.pick(positions) with the GIL released.
std::vector<json::Value> pick(const ListView& list, const std::vector<std::size_t>& positions);
// Ensures the agent folder, reads the list under the agent's lock (shared)
// and the store lock and keeps
// the members named by `keys`. Raises as load_list does.
void load_view(PyObject* self, std::string_view agent_id, ListKind k,
               std::initializer_list<std::string_view> keys, ListView& out);

// What the interpreter raises when a record list that is null is used.
[[noreturn]] void raise_null_append();
[[noreturn]] void raise_null_iter();
// An element that is not a map, used as one ("'int' object has no attribute 'get'").
[[noreturn]] void raise_not_map(const json::Value& v);

// Python value -> DOM for a record list (non-JSON values as their text).
json::Value to_record_value(PyObject* o);
nb::object to_py(const json::Value& v);

// Appends one activity record (the store's own writer).
void log_activity(PyObject* self, std::string_view agent_id, std::string_view log_type,
                  std::string_view action, std::string_view resource_type, std::string_view resource_id,
                  std::string_view actor_type, std::string_view actor_id, PyObject* details);

// Number of records of the list that pass the filter (empty: all).
std::int64_t count_records(PyObject* self, std::string_view agent_id, ListKind k, const char* key,
                           const std::optional<std::string>& filter);

// Lazily bound vector index and retriever (new references; None when off).
nb::object embedvault_prop(PyObject* self);
nb::object blendseek_prop(PyObject* self);
// The vector index (the retriever) while vectors are on and it is there,
// made on first use: the switch, the member and its truth read once. Null
// otherwise.
nb::object embedvault_if_on(PyObject* self);
nb::object blendseek_if_on(PyObject* self);

// The vector index as one operation sees it (an add: the join of its file,
// then the embedding): embedvault_if_on, read when first asked for and kept
// for the rest of the operation.
class VectorIndex {
 public:
  explicit VectorIndex(PyObject* self) : self_(self) {}
  // Borrowed from this object; null when vectors are off or there is no index.
  PyObject* get() {
    if (!read_) {
      index_ = embedvault_if_on(self_);
      read_ = true;
    }
    return index_.ptr();
  }

 private:
  PyObject* self_;
  bool read_ = false;
  nb::object index_;
};

// The keyword search, as a Python list of result maps.
nb::object keyword_search(PyObject* self, std::string_view agent_id, std::string_view query,
                          std::int64_t top_k, const std::optional<std::string>& memory_type);

// One "[Recallbook] " line per memory that a search scored without keys of
// the wrong kind: `Memory <id>: "importance" should be a number, not str;
// scored without it`.
void report_passed_over(const std::vector<Flagged>& flagged);

// The agent's memories of the type (all when the type is empty), as the
// vector index's C++ road takes them: from the keyword search's kept scan,
// whole maps made only when asked for. Null when the scan cannot stand for
// the list as objects (the file holds null or no list, an element is not a
// map, the quick reader cannot read it): memories_for_vectors answers then.
class MemoryView final : public embedvault::MemorySource {
 public:
  MemoryView(std::shared_ptr<const MemoryScan> scan, std::vector<std::size_t> positions);
  ~MemoryView();
  std::size_t size() const noexcept override { return positions_.size(); }
  bool id_text(std::size_t i, std::string_view& out) const noexcept override;
  nb::object object(std::size_t i) const override;
  const kw::Fields* fields(std::size_t i) const noexcept override;
  // One "[Recallbook] " line per memory of the view that was scored
  // without a key of the wrong kind (report_passed_over below).
  void report_passed_over() const;

 private:
  std::shared_ptr<const MemoryScan> scan_;
  std::vector<std::size_t> positions_;
};
std::unique_ptr<MemoryView> memory_view(PyObject* self, std::string_view agent_id,
                                        const std::optional<std::string>& memory_type);

// The module's "[Recallbook] " lines.
inline constexpr py::Diag kDiag{"Recallbook", "norvane_mcp.orlith.recallbook"};

}  // namespace recallbook
}  // namespace orlith
