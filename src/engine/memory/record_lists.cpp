#include "orlith/engine/memory/record_lists.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "orlith/core/canonical.hpp"

namespace orlith::memory {

// ---- the agent folder --------------------------------------------------------

namespace {

constexpr const char* kDefaultLists[] = {"memories.json", "documents.json", "checkpoints.json", "logs.json"};

}  // namespace

const char* list_name(ListKind k) {
  switch (k) {
    case ListKind::Memories:
      return "memories";
    case ListKind::Documents:
      return "documents";
    case ListKind::Checkpoints:
      return "checkpoints";
    case ListKind::Logs:
      return "logs";
  }
  return "memories";
}

std::optional<ListKind> list_kind(std::string_view name) {
  for (ListKind k : {ListKind::Memories, ListKind::Documents, ListKind::Checkpoints, ListKind::Logs})
    if (name == list_name(k)) return k;
  return std::nullopt;
}

std::string list_file(const std::string& dir, ListKind k) {
  std::string name = list_name(k);
  name += ".json";
  return io::join(dir, name);
}

bool agent_complete(const std::string& dir) {
  if (!io::is_dir(dir)) return false;
  for (const char* name : kDefaultLists)
    if (!io::exists(io::join(dir, name))) return false;
  return io::exists(io::join(dir, "settings.json"));
}

void make_agent(const std::string& dir, const std::string& created_at) {
  io::mkdir(dir, /*parents=*/false, /*exist_ok=*/true);
  for (const char* name : kDefaultLists) {
    std::string p = io::join(dir, name);
    if (!io::exists(p)) (void)io::create_new(p, "[]");
  }
  std::string settings = io::join(dir, "settings.json");
  if (!io::exists(settings)) {
    json::Value m = json::Value::make_object();
    m.set("created_at", json::Value::string(created_at));
    (void)io::create_new(settings, json::write(m, json::Style::Indent2));
  }
}

bool lists_pending(const std::string& dir) {
  for (const char* name : kDefaultLists)
    if (io::append_pending(io::join(dir, name))) return true;
  return false;
}

std::vector<std::string> recover_lists(const std::string& dir) {
  std::vector<std::string> notices;
  for (const char* name : kDefaultLists) {
    std::string p = io::join(dir, name);
    if (io::append_pending(p)) io::recover_append(p, &notices);
  }
  return notices;
}

std::vector<std::string> change_files(const std::string& dir, ListKind k) {
  std::vector<std::string> files{list_file(dir, k)};
  if (k != ListKind::Logs) files.push_back(list_file(dir, ListKind::Logs));
  return files;
}

namespace {

// The folder whose lists this thread reads as they were before an
// unfinished append (ReadAsBefore), or null.
thread_local const std::string* t_as_before = nullptr;

}  // namespace

ReadAsBefore::ReadAsBefore(std::string dir) : dir_(std::move(dir)), outer_(t_as_before) {
  t_as_before = &dir_;
}

ReadAsBefore::~ReadAsBefore() { t_as_before = outer_; }

bool read_present(const std::string& path, std::string& bytes) {
  if (t_as_before != nullptr && path.size() > t_as_before->size() &&
      path.compare(0, t_as_before->size(), *t_as_before) == 0 && path[t_as_before->size()] == '/') {
    for (const char* name : kDefaultLists) {
      if (std::optional<std::string> before = io::bytes_before_append(path, io::join(*t_as_before, name))) {
        bytes = std::move(*before);
        return true;
      }
    }
  }
  if (!io::exists(path)) return false;
  try {
    bytes = io::read_file(path);
  } catch (const io::Error& e) {
    if (e.err == ENOENT) return false;
    throw;
  }
  return true;
}

// ---- reading for a few members ------------------------------------------------

std::vector<json::Value> ListView::pick(const std::vector<std::size_t>& positions) const {
  if (!full) return pick_elements(bytes, positions);
  std::vector<json::Value> out;
  out.reserve(positions.size());
  for (std::size_t p : positions) out.push_back(elements[p]);
  return out;
}

bool read_view(const std::string& path, std::initializer_list<std::string_view> keys,
               const ReadLimits& limits, ListView& out) {
  if (!read_present(path, out.bytes)) {
    out.top = json::Kind::Array;
    out.full = true;
    return true;
  }
  PartialList pl;
  if (!scan_partial(out.bytes, keys, limits, pl)) return false;
  out.top = pl.top;
  out.elements = std::move(pl.elements);
  out.full = false;
  return true;
}

// ---- appends -----------------------------------------------------------------

NoteSlot note_slot(std::string lock, ListKind k) {
  NoteSlot s;
  s.file = std::move(lock);
  s.slot = static_cast<unsigned>(k);
  return s;
}

void ListTails::note(const std::string& path, const io::FileVersion& v, std::size_t count,
                     std::optional<unsigned long long> noted, std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.size() >= kMaxFiles && entries_.find(path) == entries_.end()) entries_.clear();
  Entry& e = entries_[path];
  e.version = v;
  e.count = count;
  e.generation = generation;
  if (noted) e.noted = *noted;
}

void ListTails::forget(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(path);
}

std::optional<ListTails::Entry> ListTails::find(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ListTails::note_written(const std::string& path, std::string_view data, std::size_t count,
                             const NoteSlot* slot, const io::FileStamp& before) {
  // A large list is kept in its slot for the stores that open it later, by
  // a stamp that needs no bytes to confirm (the file was just made, so a
  // stamp of the clock's tick could be shared by a rewrite in that tick).
  const bool keep = slot != nullptr && data.size() >= kNoteFrom;
  io::FileStamp st = keep ? io::stamp_apart(path) : io::FileStamp();
  if (!st.known) st = io::stamp_of(path);
  if (!st.known) return;
  io::FileVersion v = io::version_of(st, data);
  v.mark = io::mark_of(path, st, list_tail(count), data);
  Entry e;
  e.version = v;
  e.count = count;
  if (slot != nullptr) e.generation = io::note_own_write(edit_slot(*slot), before, st);
  if (keep && write_note(*slot, path, e)) e.noted = st.size;
  note(path, v, count, e.noted, e.generation);
}

std::string items_text(json::Array items) {
  json::Value arr = json::Value::make_array();
  arr.array_items() = std::move(items);
  std::string out;
  json::write(arr, json::Style::Indent2, out);
  return out.substr(2, out.size() - 4);
}

bool count_appended(std::string_view added, bool was_empty, const ReadLimits& limits, std::size_t& count) {
  // "[]" grew into "[\n" + records + "\n]", "...\n]" into "...,\n" + records + "\n]":
  // with "[" in front, the added bytes are a list in the writer's form.
  const std::string_view lead = was_empty ? "\n" : ",\n";
  if (added.substr(0, lead.size()) != lead) return false;
  std::string text = "[";
  text.append(added.substr(was_empty ? 0 : 1));
  std::vector<std::size_t> starts;
  if (!json::canonical_array(text, starts, limits.max_int_digits, limits.max_depth) || starts.empty())
    return false;
  count = starts.size();
  return true;
}

namespace {

// Appends the records' text in place to a list file in the writer's own
// form that holds `count` records and whose stamp is `before`; notes the new
// version. False when the file does not end as such a list does (nothing
// was written then).
bool append_known(ListTails& tails, const std::string& path, std::string_view text, std::size_t n,
                  std::size_t count, unsigned long long noted, const NoteSlot* slot,
                  const io::FileStamp& before, Appended& out) {
  // "[]" becomes "[\n" + records + "\n]"; "...\n]" becomes "...,\n" + records + "\n]".
  const bool empty = count == 0;
  const std::string_view tail = empty ? std::string_view("]") : std::string_view("\n]");
  std::string entry;
  entry.reserve(text.size() + 2);
  entry.append(empty ? "\n" : ",\n");
  entry.append(text);
  if (empty) entry.push_back('\n');
  if (!io::append_before_tail(path, tail, entry)) {
    tails.forget(path);
    return false;
  }
  out.how = Appended::How::InPlace;
  out.before = before;
  out.at = before.size - tail.size() + (empty ? 1 : 2);
  out.after = io::FileVersion();
  out.after.stamp = io::stamp_of(path);
  out.after.mark = io::mark_of(path, out.after.stamp, 2);
  if (slot != nullptr) out.generation = io::note_own_write(edit_slot(*slot), before, out.after.stamp);
  if (io::stamp_is_racy(out.after.stamp)) {
    // A file system that keeps no fine times: the next change reads it whole.
    tails.forget(path);
    out.after = io::FileVersion();
  } else {
    ListTails::Entry e;
    e.version = out.after;
    e.count = count + n;
    e.noted = noted;
    e.generation = out.generation;
    const unsigned long long size = out.after.stamp.size;
    if (slot != nullptr && size >= kNoteFrom && (noted > size || size - noted >= kNoteEvery) &&
        write_note(*slot, path, e))
      e.noted = size;
    tails.note(path, out.after, e.count, e.noted, e.generation);
  }
  return true;
}

// Appends in place when the store knows the file's version (as it wrote or
// read it, or grown since by another writer's appends, whose records are
// then only counted) and no record has to go; false when it cannot (nothing
// was written then).
bool append_in_place(ListTails& tails, const std::string& path, std::string_view text, std::size_t n,
                     std::size_t bound, const ReadLimits& limits, const NoteSlot* slot, Appended& out) {
  std::optional<ListTails::Entry> known = tails.find(path);
  // A version this store does not know may have been noted by another.
  if (!known && slot != nullptr) known = read_note(*slot, path);
  if (!known) return false;
  const io::FileStamp before = io::stamp_of(path);
  std::string bytes;
  io::Appendix added;
  const io::Change change = io::change_of(known->version, before, path, 2, added, [&]() -> std::string_view {
    if (!read_present(path, bytes)) bytes.clear();
    return bytes;
  });
  if (change == io::Change::Replaced) {
    tails.forget(path);
    return false;
  }
  if (change == io::Change::Grown) {
    // Grown by appends alone, unless a writer found another tool's change
    // before its append (the edit generation moved on).
    std::size_t more = 0;
    if ((slot != nullptr && io::edit_generation(edit_slot(*slot)) != known->generation) ||
        !count_appended(added.bytes, known->count == 0, limits, more)) {
      tails.forget(path);
      return false;
    }
    known->count += more;
  }
  tails.note(path, known->version, known->count, known->noted, known->generation);
  if (bound != 0 && known->count + n > bound) return false;
  return append_known(tails, path, text, n, known->count, known->noted, slot, before, out);
}

}  // namespace

Appended append_records(ListTails& tails, const std::string& path, std::string_view text, json::Array& items,
                        std::size_t bound, const ReadLimits& limits, const NoteSlot* slot) {
  Appended out;
  const std::size_t n = items.size();
  if (append_in_place(tails, path, text, n, bound, limits, slot, out)) return out;
  const io::FileStamp before = io::stamp_of(path);
  const bool missing = !io::exists(path);
  if (!missing) out.bytes = io::read_file(path);
  out.read_whole = !missing;
  const std::string_view view = missing ? std::string_view("[]") : std::string_view(out.bytes);
  std::vector<std::size_t> starts;
  if (!json::canonical_array(view, starts, limits.max_int_digits, limits.max_depth)) {
    out.how = Appended::How::Unread;
    return out;
  }
  const std::size_t total = starts.size() + n;
  // In the writer's own form and nothing to drop: only the new records are
  // written, in place.
  if (!missing && (bound == 0 || total <= bound) &&
      append_known(tails, path, text, n, starts.size(), 0, slot, before, out)) {
    out.bytes.clear();
    return out;
  }
  // Otherwise the new records are spliced into a rewrite of the file.
  std::string data = json::spliced_append(view, starts, std::move(items), bound);
  keep_before_replace(path);
  io::write_atomic(path, data);
  tails.note_written(path, data, bound != 0 && total > bound ? bound : total, slot, before);
  out.how = Appended::How::Rewritten;
  out.bytes.clear();
  return out;
}

void write_list(ListTails& tails, const std::string& path, const json::Value& list, const NoteSlot* slot) {
  std::string data;
  json::write(list, json::Style::Indent2, data);
  const io::FileStamp before = io::stamp_of(path);
  keep_before_replace(path);
  io::write_atomic(path, data);
  if (list.is_array()) {
    tails.note_written(path, data, list.array_items().size(), slot, before);
  } else {
    tails.forget(path);
    if (slot != nullptr) (void)io::note_own_write(edit_slot(*slot), before, io::stamp_of(path));
  }
}

// ---- notes ---------------------------------------------------------------------

namespace {

// A note: eight-byte fields (see io::open_held_lock), one slot of
// kSlotBytes per list kind.
enum NoteField : std::size_t {
  kMagic,
  kPath,     // hash of the list's path
  kVersion,  // io::kVersionFields fields
  kCount = kVersion + io::kVersionFields,
  kGeneration,  // the edit generation of the version (io::edit_generation)
  kChecksum,    // of the fields before it
  kFields
};
constexpr std::size_t kNoteBytes = kFields * 8;
constexpr std::size_t kSlotBytes = 128;
static_assert(kNoteBytes <= kSlotBytes);
constexpr std::uint64_t kNoteMagic = 0x3374'6f6e'7473'696cULL;  // "listnot3"
// The edit records (io::EditSlot) of the lists follow their notes.
constexpr std::uint64_t kEditBase = 4 * kSlotBytes;

}  // namespace

std::optional<ListTails::Entry> read_note(const NoteSlot& slot, const std::string& path) noexcept {
  const int fd = io::open_held_lock(slot.file, O_RDONLY);
  if (fd < 0) return std::nullopt;
  char rec[kNoteBytes];
  const ssize_t got = ::pread(fd, rec, kNoteBytes, static_cast<off_t>(slot.slot * kSlotBytes));
  ::close(fd);
  if (got != static_cast<ssize_t>(kNoteBytes) || io::note_field(rec, kMagic) != kNoteMagic ||
      io::note_field(rec, kChecksum) != io::note_checksum(rec, kChecksum) ||
      io::note_field(rec, kPath) != io::hash_bytes(path))
    return std::nullopt;
  ListTails::Entry e;
  e.version = io::note_version(rec, kVersion);
  const io::FileStamp& st = e.version.stamp;
  const io::AppendMark& m = e.version.mark;
  e.count = static_cast<std::size_t>(io::note_field(rec, kCount));
  e.generation = io::note_field(rec, kGeneration);
  e.noted = st.size;
  // Only what a writer could have noted: the list in the writer's form ("[]"
  // or longer), and a mark that leaves its tail.
  if (st.size < 2 || (m.followed() && m.keep >= st.size) || (e.count == 0) != (st.size == 2))
    return std::nullopt;
  return e;
}

io::EditSlot edit_slot(const NoteSlot& slot) {
  io::EditSlot s;
  s.lock = slot.file;
  s.offset = kEditBase + slot.slot * io::kEditRecordBytes;
  return s;
}

bool write_note(const NoteSlot& slot, const std::string& path, const ListTails::Entry& e) noexcept {
  const io::FileVersion& v = e.version;
  // A racy version needs the file's bytes to confirm it: not kept.
  if (!v.stamp.known || v.racy) return false;
  char rec[kSlotBytes] = {};
  io::set_note_field(rec, kMagic, kNoteMagic);
  io::set_note_field(rec, kPath, io::hash_bytes(path));
  io::set_note_version(rec, kVersion, v);
  io::set_note_field(rec, kCount, e.count);
  io::set_note_field(rec, kGeneration, e.generation);
  io::set_note_field(rec, kChecksum, io::note_checksum(rec, kChecksum));
  const int fd = io::open_held_lock(slot.file, O_WRONLY);
  if (fd < 0) return false;
  const ssize_t put = ::pwrite(fd, rec, kSlotBytes, static_cast<off_t>(slot.slot * kSlotBytes));
  ::close(fd);
  return put == static_cast<ssize_t>(kSlotBytes);
}

// ---- undo --------------------------------------------------------------------

namespace {

// The ListBackup objects open on this thread, innermost last.
thread_local std::vector<ListBackup*> t_backups;

}  // namespace

ListBackup::ListBackup(const std::string& path) : path_(path), backup_(path) { t_backups.push_back(this); }

ListBackup::~ListBackup() {
  auto it = std::find(t_backups.begin(), t_backups.end(), this);
  if (it != t_backups.end()) t_backups.erase(it);
}

void keep_before_replace(const std::string& path) {
  // The change's undo record keeps it too, so that a crash never leaves the
  // replacement without the rest of the change, or the reverse.
  io::AppendGroup::keep_old(path);
  for (ListBackup* b : t_backups)
    if (b->path() == path) b->keep_old();
}

}  // namespace orlith::memory
