// The code-context store's record lists (see code_contexts.hpp).
#include "orlith/engine/code/code_contexts.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "orlith/core/canonical.hpp"
#include "orlith/core/clock.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/ids.hpp"
#include "orlith/core/text.hpp"

namespace orlith::code {
namespace {

using json::Value;

std::atomic<std::uint64_t> g_next_generation{1};

// A list as read from one version of its file; a version taken within the
// time stamps' granularity is confirmed by the file's bytes (io::FileVersion).
struct Cached {
  io::FileVersion version;
  ContextListRef list;
  // The file's bytes are exactly what json::write(records, Indent2) gives,
  // so a record can be appended in place (see add_record).
  bool canonical = false;
  // The list's edit generation (io::edit_generation) when this version was
  // read or written: appends are taken in only while it stays.
  std::uint64_t edits = 0;
  std::uint64_t used = 0;  // last use, for dropping the least recent
  // Once a reader asked for them (load_list's `replaced`), the first list
  // replaced since its last ask, kept until its next.
  bool keep_replaced = false;
  ContextListRef replaced;
};

// Lists kept at most; a host serving many agents reads the rest again.
constexpr std::size_t kMaxCached = 256;
std::uint64_t g_clock = 0;  // guarded by g_cache_mu

std::mutex g_cache_mu;
std::unordered_map<std::string, Cached>& cache() {
  static auto* c = new std::unordered_map<std::string, Cached>();  // lives for the process
  return *c;
}

// A fork while another thread holds the cache's mutex would leave the child
// a mutex nobody releases: the fork waits for it instead.
const int g_fork_guard =
    ::pthread_atfork([] { g_cache_mu.lock(); }, [] { g_cache_mu.unlock(); }, [] { g_cache_mu.unlock(); });

ContextListRef make_list(Value records) {
  auto l = std::make_shared<ContextList>();
  l->generation = g_next_generation.fetch_add(1);
  l->lineage = l->generation;
  l->records = std::move(records);
  return l;
}

// The cache's slot for `path` (made, dropping the least recent when full);
// the caller holds g_cache_mu.
Cached& slot_for(const std::string& path) {
  auto& c = cache();
  if (c.size() >= kMaxCached && c.find(path) == c.end()) {
    auto oldest = std::min_element(
        c.begin(), c.end(), [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    c.erase(oldest);
  }
  auto& slot = c[path];
  slot.used = ++g_clock;
  return slot;
}

// Where the writers of the list at `path` note their writes (io::EditSlot):
// a record of its folder's lock file, one per list.
io::EditSlot edit_slot_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  io::EditSlot s;
  s.lock = io::join(dir, ".lock");
  s.offset =
      1024 +
      (path.compare(slash + 1, std::string::npos, "coding_sessions.json") == 0 ? io::kEditRecordBytes : 0);
  return s;
}

// The bytes an append overwrites at the end of a list in the writer's own
// form: "]" of "[]", "\n]" of any other.
std::size_t tail_of(const Value& records) { return records.array().empty() ? 1 : 2; }

// Keeps `records` as the content of `path` at `st` (`bytes`: what they were
// read from or written as; `canonical`: they are the writer's own form).
ContextListRef remember(const std::string& path, const io::FileStamp& st, Value records,
                        std::string_view bytes, bool canonical, std::uint64_t edits) {
  std::lock_guard<std::mutex> lk(g_cache_mu);
  Cached& slot = slot_for(path);
  slot.edits = edits;
  slot.version = io::version_of(st, bytes);
  if (canonical) slot.version.mark = io::mark_of(path, st, tail_of(records), bytes);
  if (slot.keep_replaced && slot.list && !slot.replaced) slot.replaced = std::move(slot.list);
  slot.list = make_list(std::move(records));
  slot.canonical = canonical;
  return slot.list;
}

void forget(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_cache_mu);
  cache().erase(path);
}

// The kept list of `path` with `items` added at its end, now standing for the
// file at `st`, when the kept list is still `old` (the caller's reference is
// dropped here, so a list that nobody else holds grows where it is; one that
// a reader still holds is copied, outside the cache's mutex). Null when the
// slot moved on meanwhile or the new stamp cannot tell this version from a
// later one (the slot is dropped then).
ContextListRef extend(const std::string& path, ContextListRef old, const io::FileStamp& st, json::Array items,
                      std::uint64_t edits, const io::AppendMark* mark = nullptr) {
  const ContextList* was = old.get();
  old.reset();
  io::FileVersion version = io::version_of(st, {});
  version.mark = mark ? *mark : io::mark_of(path, st, 2);
  auto grow = [&](std::shared_ptr<ContextList> list, Cached& slot) {
    auto& a = list->records.array();
    a.reserve(a.size() + items.size());
    for (Value& v : items) a.push_back(std::move(v));
    list->generation = g_next_generation.fetch_add(1);
    slot.list = std::move(list);
    slot.version = version;
    slot.edits = edits;
    slot.used = ++g_clock;
    return slot.list;
  };
  ContextListRef shared;
  {
    std::lock_guard<std::mutex> lk(g_cache_mu);
    auto it = cache().find(path);
    if (it == cache().end() || it->second.list.get() != was) return nullptr;
    if (!st.known || version.racy) {
      cache().erase(it);
      return nullptr;
    }
    if (it->second.list.use_count() == 1)
      return grow(std::const_pointer_cast<ContextList>(it->second.list), it->second);
    shared = it->second.list;
  }
  auto copy = std::make_shared<ContextList>(*shared);
  std::lock_guard<std::mutex> lk(g_cache_mu);
  auto it = cache().find(path);
  if (it == cache().end() || it->second.list != shared) return nullptr;
  return grow(std::move(copy), it->second);
}

// The cached list for `path` at `st` when it is known to be current; for a
// racy entry `read_bytes` gives the file's bytes to compare (read without
// the cache's mutex).
template <class Read>
ContextListRef cached(const std::string& path, const io::FileStamp& st, Read&& read_bytes) {
  io::FileVersion version;
  ContextListRef list;
  {
    std::lock_guard<std::mutex> lk(g_cache_mu);
    auto it = cache().find(path);
    if (it == cache().end() || !it->second.list || it->second.version.stamp != st) return nullptr;
    it->second.used = ++g_clock;
    if (!it->second.version.racy) return it->second.list;
    version = it->second.version;
    list = it->second.list;
  }
  if (!io::still_current(version, st, read_bytes)) return nullptr;
  std::lock_guard<std::mutex> lk(g_cache_mu);
  auto it = cache().find(path);
  if (it == cache().end() || it->second.list != list) return nullptr;  // replaced meanwhile
  it->second.version = version;
  return list;
}

using io::Fd;

std::string read_fd(int fd, const std::string& path, std::size_t hint) {
  std::string out;
  out.resize(hint + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2 + 4096);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io::Error(errno, path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

Value parse_list(const std::string& path, std::string_view bytes) {
  Value v;
  json::ParseError err;
  if (!json::parse(bytes, v, err))
    throw std::invalid_argument("damaged list file " + path + ": " + err.message);
  if (!v.is_array()) throw std::invalid_argument("damaged list file " + path + ": it holds no JSON list");
  return v;
}

std::string_view str_of(const Value* v) {
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

std::int64_t int_of(const Value* v) {
  if (!v) return 0;
  if (v->is_int()) return v->as_int();
  if (v->is_float() || v->is_big_int()) {
    double d = v->as_double();
    if (!std::isfinite(d)) return 0;
    if (d > 9.2e18) return INT64_MAX;
    if (d < -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

void write_list(const std::string& path, Value records) {
  const std::string text = json::write(records, json::Style::Indent2);
  const io::FileStamp before = io::stamp_of(path);
  // The undo record of a change of both lists keeps the old file too.
  io::AppendGroup::keep_old(path);
  io::write_atomic(path, text);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    const io::FileStamp now = io::stamp_of(st);
    remember(path, now, std::move(records), text, true, io::note_own_write(edit_slot_of(path), before, now));
  }
}

// A private copy of the current list for a writer (who holds the lock).
Value records_for_change(const std::string& path) { return load_list(path)->records; }

// The records' text at depth one, as a whole write of a list holding them
// puts it between "[\n" and "\n]".
std::string items_text(const json::Array& items) {
  Value arr = Value::make_array(items);
  std::string out = json::write(arr, json::Style::Indent2);
  return out.substr(2, out.size() - 4);
}

// Adds `rec` at the end of the list file `path`, whose current list (kept,
// just loaded under the agent's lock) is `cur`: in place, writing only the
// new record's bytes, when the file is known to be in the writer's own form
// (the result is byte for byte what rewriting the whole list gives); else
// by rewriting the whole list.
// `keep`: the undo of the operation, told to keep the old file before a
// rewrite replaces it.
void add_record(const std::string& path, ContextListRef cur, Value rec, io::FileBackup* keep = nullptr) {
  bool canonical = false;
  io::FileStamp before;
  {
    std::lock_guard<std::mutex> lk(g_cache_mu);
    auto it = cache().find(path);
    if (it != cache().end() && it->second.list == cur) {
      canonical = it->second.canonical;
      before = it->second.version.stamp;
    }
  }
  if (canonical && before.known) {
    json::Array items;
    items.push_back(std::move(rec));
    // "[]" becomes "[\n" + record + "\n]"; "...\n]" becomes "...,\n" + record + "\n]".
    const bool empty = cur->records.array().empty();
    const std::string text = items_text(items);
    std::string entry;
    entry.reserve(text.size() + 2);
    entry.append(empty ? "\n" : ",\n").append(text);
    if (empty) entry.push_back('\n');
    if (io::append_before_tail(path, empty ? "]" : "\n]", entry)) {
      const io::FileStamp now = io::stamp_of(path);
      extend(path, std::move(cur), now, std::move(items),
             io::note_own_write(edit_slot_of(path), before, now));
      return;
    }
    forget(path);
    rec = std::move(items.front());
  }
  Value records = cur->records;
  cur.reset();
  records.push_back(std::move(rec));
  if (keep) keep->keep_old();
  write_list(path, std::move(records));
}

template <class V>
V* find_by(V& records, std::string_view key, std::string_view wanted) {
  for (V& r : records.array()) {
    if (!r.is_object()) continue;
    const Value* k = r.find(key);
    if (k && k->is_string() && k->as_string() == wanted) return &r;
  }
  return nullptr;
}

// Where each file path is in the file-context lists, so that a writer
// tells a new file from a stored one without reading every record: per list
// file, the places of the paths in its first `scanned` records, for the
// list's lineage (which keeps those records as they were; a list with
// another lineage is looked through again). The first record of a path is
// the one found, as a walk through the list finds it.
struct PathPlaces {
  std::uint64_t lineage = 0;
  std::size_t scanned = 0;
  std::unordered_map<std::string, std::size_t> at;
};
std::mutex g_places_mu;
std::unordered_map<std::string, PathPlaces>& path_places() {
  static auto* m = new std::unordered_map<std::string, PathPlaces>();  // lives for the process
  return *m;
}
constexpr std::size_t kMaxPlaces = 256;

// True when `list` (the list of the file `path`) holds a record whose
// "file_path" is `file_path`.
bool holds_path(const std::string& path, const ContextList& list, std::string_view file_path) {
  const auto& records = list.records.array();
  if (list.lineage == 0) return find_by(list.records, "file_path", file_path) != nullptr;
  std::lock_guard<std::mutex> lk(g_places_mu);
  auto& all = path_places();
  if (all.size() >= kMaxPlaces && all.find(path) == all.end()) all.clear();
  PathPlaces& p = all[path];
  if (p.lineage != list.lineage || p.scanned > records.size()) p = PathPlaces{list.lineage, 0, {}};
  for (; p.scanned < records.size(); ++p.scanned) {
    const Value& r = records[p.scanned];
    const Value* k = r.is_object() ? r.find("file_path") : nullptr;
    if (k && k->is_string()) p.at.emplace(k->as_string(), p.scanned);
  }
  return p.at.find(std::string(file_path)) != p.at.end();
}

std::string file_name_of(std::string_view file_path) {
  while (file_path.size() > 1 && file_path.back() == '/') file_path.remove_suffix(1);
  const std::size_t slash = file_path.rfind('/');
  return std::string(slash == std::string_view::npos ? file_path : file_path.substr(slash + 1));
}

std::int64_t line_count_of(std::string_view content) {
  if (content.empty()) return 0;
  std::int64_t n = 0;
  for (char c : content) n += c == '\n';
  return content.back() == '\n' ? n : n + 1;
}

std::string resolve_language(std::string_view language, std::string_view file_path) {
  return language == "auto" ? detect_language(file_path) : std::string(language);
}

// Sets the content and the figures derived from it.
void set_content(Value& rec, std::string_view content) {
  const auto size = static_cast<std::int64_t>(content.size());
  rec.set("content", Value::string(std::string(content)));
  rec.set("content_hash", Value::string(ids::sha256_hex(content)));
  rec.set("line_count", Value::integer(line_count_of(content)));
  rec.set("size_bytes", Value::integer(size));
  rec.set("token_estimate", Value::integer(size / 4));
}

Value new_record(std::string_view file_path, std::string_view language, std::string_view content,
                 const std::string& now, Value keywords, Value chunks) {
  Value rec = Value::make_object();
  rec.set("id", Value::string(ids::uuid4()));
  rec.set("file_name", Value::string(file_name_of(file_path)));
  rec.set("file_path", Value::string(std::string(file_path)));
  rec.set("language", Value::string(std::string(language)));
  set_content(rec, content);
  rec.set("access_count", Value::integer(0));
  rec.set("created_at", Value::string(now));
  rec.set("last_accessed_at", Value::string(now));
  rec.set("keywords", std::move(keywords));
  rec.set("chunks", std::move(chunks));
  return rec;
}

// The agent's lock held for a change of its lists: exclusive, re-entrant on
// the thread. A list that an append left unfinished (its writer was killed)
// gets its old bytes back first.
class ChangeLock {
 public:
  explicit ChangeLock(const AgentFiles& f) : lock_(f.dir) {
    for (const std::string* p : {&f.contexts, &f.sessions})
      if (io::append_pending(*p)) io::recover_append(*p);
  }

 private:
  FolderLock lock_;
};

// Stores a file context: `update` changes the record of `file_path` when the
// agent has one (the list is then rewritten whole), else `make` gives the
// new record, which is added at the end (in place when it can be). A
// session id the agent has no session for adds a session record. The two
// files change as one: should the session's write fail, the contexts file
// gets its bytes back before the error is raised, so a retry finds nothing
// half done. Returns the context's id.
template <class Update, class Make>
std::string put_context(const AgentFiles& f, std::string_view file_path, std::string_view session_id,
                        const std::string& now, Update&& update, Make&& make) {
  ChangeLock lock(f);
  ContextListRef cur = load_list(f.contexts);
  // The sessions are read before anything is written, so a session list
  // that cannot be read fails the whole change.
  ContextListRef sessions = session_id.empty() ? nullptr : load_list(f.sessions);
  const bool new_session = sessions && !find_by(sessions->records, "session_id", session_id);
  std::optional<io::FileBackup> undo;
  // The two lists change as one: one undo record covers both appends, so
  // that a kill anywhere leaves both before or both after.
  std::optional<io::AppendGroup> both;
  if (new_session) {
    undo.emplace(f.contexts);
    both.emplace(std::vector<std::string>{f.contexts, f.sessions}, 2);  // "]" or "\n]"
  }
  std::string id;
  if (holds_path(f.contexts, *cur, file_path)) {
    Value records = cur->records;
    cur.reset();
    Value* rec = find_by(records, "file_path", file_path);
    update(*rec);
    id = std::string(str_of(rec->find("id")));
    if (undo) undo->keep_old();
    write_list(f.contexts, std::move(records));
  } else {
    Value rec = make();
    id = rec.find("id")->as_string();
    add_record(f.contexts, std::move(cur), std::move(rec), undo ? &*undo : nullptr);
  }
  if (!new_session) return id;
  try {
    Value s = Value::make_object();
    s.set("session_id", Value::string(std::string(session_id)));
    s.set("started_at", Value::string(now));
    add_record(f.sessions, std::move(sessions), std::move(s));
    both->commit();
  } catch (...) {
    forget(f.contexts);
    try {
      undo->restore();
    } catch (...) {
      // The session's error is the one the caller needs.
    }
    throw;
  }
  return id;
}

}  // namespace

AgentFiles AgentFiles::of(std::string_view root, std::string_view agent_id) {
  return in(root, text::sanitize_id(agent_id));
}

AgentFiles AgentFiles::in(std::string_view root, std::string_view folder) {
  AgentFiles f;
  f.dir = io::join(root, "agents");
  if (!folder.empty()) f.dir = io::join(f.dir, folder);
  f.contexts = io::join(f.dir, "file_contexts.json");
  f.sessions = io::join(f.dir, "coding_sessions.json");
  return f;
}

std::string AgentFiles::list_path(std::string_view kind) const {
  if (kind == "file_contexts") return contexts;
  if (kind == "coding_sessions") return sessions;
  return {};
}

namespace {

// What another writer's appends in place added to the file at `st` since
// the kept list was read, taken in without reading the rest: only when the
// kept list is in the writer's own form and the file grew by appends
// (io::grown_by_append tells them from a replacement, also one that got
// the kept file's inode number back); the added bytes must be whole records
// in the writer's own form. Null otherwise: the caller reads the file whole.
ContextListRef take_in_appends(const std::string& path, const io::FileStamp& st) {
  ContextListRef old;
  io::FileVersion was;
  std::uint64_t edits = 0;
  {
    std::lock_guard<std::mutex> lk(g_cache_mu);
    auto it = cache().find(path);
    if (it == cache().end()) return nullptr;
    const Cached& c = it->second;
    if (!c.list || !c.canonical || !c.version.mark.followed()) return nullptr;
    was = c.version;
    old = c.list;
    edits = c.edits;
  }
  io::Appendix added;
  if (!io::grown_by_append(was.stamp, was.mark, st, path, 2, added)) return nullptr;
  // Grown by appends alone, unless a writer found another tool's edit
  // before its append.
  if (io::edit_generation(edit_slot_of(path)) != edits) return nullptr;
  // "[]" grew into "[\n" + records + "\n]", "...\n]" into "...,\n" + records + "\n]".
  const bool empty = old->records.array().empty();
  const std::string& b = added.bytes;
  if (b.compare(0, empty ? 1 : 2, empty ? "\n" : ",\n") != 0) return nullptr;
  std::string text = "[";
  text.append(b, empty ? 0 : 1, std::string::npos);
  std::vector<std::size_t> starts;
  if (!json::canonical_array(text, starts, 0, json::kMaxDepth)) return nullptr;
  Value v;
  json::ParseError err;
  if (!json::parse(text, v, err) || !v.is_array()) return nullptr;
  return extend(path, std::move(old), st, std::move(v.array()), edits, &added.next);
}

// The list of `path`; the caller holds the agent's lock (shared or not).
ContextListRef load_held(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  io::FileStamp st;
  struct stat sb{};
  if (fd.get() < 0) {
    if (errno != ENOENT && errno != ENOTDIR) throw io::Error(errno, path);
  } else {
    if (::fstat(fd.get(), &sb) != 0) throw io::Error(errno, path);
    if (S_ISDIR(sb.st_mode)) throw io::Error(EISDIR, path);
    st = io::stamp_of(sb);
  }
  if (!st.known) {
    if (ContextListRef hit = cached(path, st, [] { return std::string(); })) return hit;
    return remember(path, st, Value::make_array(), {}, false, io::edit_generation(edit_slot_of(path)));
  }
  std::string bytes;
  bool have = false;
  auto read = [&]() -> const std::string& {
    if (!have) {
      bytes = read_fd(fd.get(), path, static_cast<std::size_t>(sb.st_size));
      have = true;
    }
    return bytes;
  };
  if (ContextListRef hit = cached(path, st, read)) return hit;
  if (ContextListRef grown = take_in_appends(path, st)) return grown;
  const std::uint64_t edits = io::edit_generation(edit_slot_of(path));
  read();
  Value records = parse_list(path, bytes);
  std::vector<std::size_t> starts;
  const bool canonical = json::canonical_array(bytes, starts, 0, json::kMaxDepth);
  return remember(path, st, std::move(records), bytes, canonical, edits);
}

// The lock file of an agent folder.
std::string folder_lock_file(const std::string& dir) { return io::join(dir, ".lock"); }

// The same, made with the folder when missing (a writer's).
std::string made_lock_file(const std::string& dir) {
  io::mkdir(dir, true, true);
  return folder_lock_file(dir);
}

// The list of `path` as it is now (see load_list).
ContextListRef load_current(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  const std::string lock = folder_lock_file(dir);
  if (io::ReentrantFileLock::held(lock)) return load_held(path);
  for (;;) {
    std::unique_ptr<io::SharedFileLock> reading;
    try {
      reading = std::make_unique<io::SharedFileLock>(lock);
    } catch (const io::Error& e) {
      // No folder, so no list either: nothing to wait for.
      if (e.err != ENOENT && e.err != ENOTDIR) throw;
    }
    // The undo record of a change of both lists is named after the
    // contexts file: a reader of either list looks for both.
    const std::string contexts = io::join(dir, "file_contexts.json");
    if (!reading || (!io::append_pending(path) && !io::append_pending(contexts))) return load_held(path);
    // Left by a writer that is gone (a live one would hold the lock): put
    // back under the lock taken as a writer, then read as a reader again.
    reading.reset();
    FolderLock writer(dir);
    for (const std::string* p : {&path, &contexts})
      if (io::append_pending(*p)) io::recover_append(*p);
  }
}

}  // namespace

ContextListRef load_list(const std::string& path, ContextListRef* replaced) {
  ContextListRef list = load_current(path);
  if (replaced != nullptr) {
    std::lock_guard<std::mutex> lk(g_cache_mu);
    auto it = cache().find(path);
    if (it != cache().end()) {
      it->second.keep_replaced = true;
      *replaced = std::move(it->second.replaced);
      it->second.replaced.reset();
    }
  }
  return list;
}

FolderLock::FolderLock(const std::string& dir) : lock_(made_lock_file(dir)) {}

FolderLock::~FolderLock() = default;

std::string detect_language(std::string_view file_path) {
  static const std::unordered_map<std::string, std::string> kByExtension = {{"py", "python"},
                                                                            {"pyi", "python"},
                                                                            {"js", "javascript"},
                                                                            {"jsx", "javascript"},
                                                                            {"mjs", "javascript"},
                                                                            {"cjs", "javascript"},
                                                                            {"ts", "typescript"},
                                                                            {"tsx", "typescript"},
                                                                            {"java", "java"},
                                                                            {"go", "go"},
                                                                            {"rs", "rust"},
                                                                            {"rb", "ruby"},
                                                                            {"php", "php"},
                                                                            {"c", "c"},
                                                                            {"h", "c"},
                                                                            {"cpp", "cpp"},
                                                                            {"cc", "cpp"},
                                                                            {"cxx", "cpp"},
                                                                            {"hpp", "cpp"},
                                                                            {"hh", "cpp"},
                                                                            {"cs", "csharp"},
                                                                            {"swift", "swift"},
                                                                            {"kt", "kotlin"},
                                                                            {"kts", "kotlin"},
                                                                            {"scala", "scala"},
                                                                            {"sh", "shell"},
                                                                            {"bash", "shell"},
                                                                            {"sql", "sql"},
                                                                            {"html", "html"},
                                                                            {"htm", "html"},
                                                                            {"css", "css"},
                                                                            {"scss", "css"},
                                                                            {"json", "json"},
                                                                            {"yaml", "yaml"},
                                                                            {"yml", "yaml"},
                                                                            {"toml", "toml"},
                                                                            {"md", "markdown"},
                                                                            {"lua", "lua"},
                                                                            {"r", "r"},
                                                                            {"dart", "dart"},
                                                                            {"vue", "vue"},
                                                                            {"svelte", "svelte"},
                                                                            {"ex", "elixir"},
                                                                            {"exs", "elixir"},
                                                                            {"hs", "haskell"},
                                                                            {"clj", "clojure"},
                                                                            {"m", "objective-c"},
                                                                            {"pl", "perl"}};
  const std::string name = file_name_of(file_path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "text";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto it = kByExtension.find(ext);
  return it == kByExtension.end() ? "text" : it->second;
}

Value store_file_chunks(const AgentFiles& f, std::string_view file_path, Value chunks,
                        std::string_view language, std::string_view session_id) {
  std::string content;
  Value keywords = Value::make_array();
  std::unordered_set<std::string> seen;
  bool first = true;
  for (const Value& c : chunks.array()) {
    if (!c.is_object()) continue;
    if (const Value* body = c.find("content"); body && body->is_string()) {
      if (!first) content += "\n\n";
      content += body->as_string();
      first = false;
    }
    if (const Value* kw = c.find("keywords"); kw && kw->is_array()) {
      for (const Value& k : kw->array())
        if (k.is_string() && seen.insert(k.as_string()).second) keywords.push_back(k);
    }
  }
  const auto chunk_count = static_cast<std::int64_t>(chunks.size());
  const std::string lang = resolve_language(language, file_path);
  const std::string now = clock::now_iso();

  const std::string id = put_context(
      f, file_path, session_id, now,
      [&](Value& rec) {
        rec.set("language", Value::string(lang));
        set_content(rec, content);
        rec.set("last_accessed_at", Value::string(now));
        rec.set("keywords", std::move(keywords));
        rec.set("chunks", std::move(chunks));
      },
      [&] { return new_record(file_path, lang, content, now, std::move(keywords), std::move(chunks)); });

  Value out = Value::make_object();
  out.set("status", Value::string("stored"));
  out.set("context_id", Value::string(id));
  out.set("chunk_count", Value::integer(chunk_count));
  return out;
}

Value store_file_context(const AgentFiles& f, std::string_view file_path, std::string_view content,
                         std::string_view language, std::string_view session_id, Value keywords,
                         std::string_view content_summary) {
  const std::string lang = resolve_language(language, file_path);
  const std::string now = clock::now_iso();
  const std::string id = put_context(
      f, file_path, session_id, now,
      [&](Value& rec) {
        // Chunks cut from other content would no longer match it.
        if (str_of(rec.find("content")) != content) rec.set("chunks", Value::make_array());
        rec.set("language", Value::string(lang));
        set_content(rec, content);
        rec.set("last_accessed_at", Value::string(now));
        rec.set("keywords", std::move(keywords));
        if (!content_summary.empty()) rec.set("content_summary", Value::string(std::string(content_summary)));
      },
      [&] {
        Value r = new_record(file_path, lang, content, now, std::move(keywords), Value::make_array());
        if (!content_summary.empty()) r.set("content_summary", Value::string(std::string(content_summary)));
        return r;
      });
  Value out = Value::make_object();
  out.set("context_id", Value::string(id));
  return out;
}

Value get_file_context(const AgentFiles& f, std::string_view file_path) {
  {
    // A lookup of an unknown path takes no lock and writes nothing.
    ContextListRef l = load_list(f.contexts);
    if (!find_by(l->records, "file_path", file_path)) return Value::null();
  }
  ChangeLock lock(f);
  Value records = records_for_change(f.contexts);
  Value* rec = find_by(records, "file_path", file_path);
  if (!rec) return Value::null();
  rec->set("access_count", Value::integer(int_of(rec->find("access_count")) + 1));
  rec->set("last_accessed_at", Value::string(clock::now_iso()));
  Value out = *rec;
  write_list(f.contexts, std::move(records));
  return out;
}

std::int64_t delete_context(const AgentFiles& f, std::string_view context_id) {
  if (load_list(f.contexts)->records.size() == 0) return 0;
  ChangeLock lock(f);
  Value records = records_for_change(f.contexts);
  Value kept = Value::make_array();
  std::int64_t removed = 0;
  for (Value& r : records.array()) {
    const Value* id = r.is_object() ? r.find("id") : nullptr;
    if (id && id->is_string() && id->as_string() == context_id) {
      ++removed;
      continue;
    }
    kept.push_back(std::move(r));
  }
  if (removed > 0) write_list(f.contexts, std::move(kept));
  return removed;
}

Value add_session(const AgentFiles& f, Value session) {
  ChangeLock lock(f);
  ContextListRef cur = load_list(f.sessions);
  const Value* sid = session.find("session_id");
  if (!(sid && sid->is_string() && find_by(cur->records, "session_id", sid->as_string()))) {
    // A new session goes at the end, in place when it can.
    Value out = session;
    add_record(f.sessions, std::move(cur), std::move(session));
    return out;
  }
  Value sessions = cur->records;
  cur.reset();
  Value* existing = find_by(sessions, "session_id", sid->as_string());
  for (auto& m : session.object())
    if (m.first != "session_id" && m.first != "started_at") existing->set(m.first, m.second);
  Value out = *existing;
  write_list(f.sessions, std::move(sessions));
  return out;
}

Value stats(const AgentFiles& f, std::string_view agent_id) {
  ContextListRef files = load_list(f.contexts);
  ContextListRef sessions = load_list(f.sessions);
  std::int64_t chunks = 0, bytes = 0, tokens = 0, lines = 0;
  Value langs = Value::make_object();
  for (const Value& r : files->records.array()) {
    if (!r.is_object()) continue;
    const Value* c = r.find("chunks");
    const auto n = static_cast<std::int64_t>(c && c->is_array() ? c->size() : 0);
    const std::int64_t b = int_of(r.find("size_bytes")), t = int_of(r.find("token_estimate"));
    chunks += n;
    bytes += b;
    tokens += t;
    lines += int_of(r.find("line_count"));
    const Value* l = r.find("language");
    const std::string lang = l && l->is_string() ? l->as_string() : "unknown";
    Value* entry = langs.find(lang);
    if (!entry) {
      Value e = Value::make_object();
      for (const char* k : {"files", "chunks", "size_bytes", "token_estimate"}) e.set(k, Value::integer(0));
      langs.set(lang, std::move(e));
      entry = langs.find(lang);
    }
    const std::int64_t add[] = {1, n, b, t};
    int i = 0;
    for (auto& m : entry->object()) m.second = Value::integer(m.second.as_int() + add[i++]);
  }
  Value out = Value::make_object();
  out.set("agent_id", Value::string(std::string(agent_id)));
  out.set("total_files", Value::integer(static_cast<std::int64_t>(files->records.size())));
  out.set("total_chunks", Value::integer(chunks));
  out.set("total_sessions", Value::integer(static_cast<std::int64_t>(sessions->records.size())));
  out.set("total_lines", Value::integer(lines));
  out.set("total_size_bytes", Value::integer(bytes));
  out.set("total_token_estimate", Value::integer(tokens));
  out.set("languages", std::move(langs));
  return out;
}

Value token_savings(const AgentFiles& f, std::string_view agent_id) {
  ContextListRef files = load_list(f.contexts);
  std::int64_t cached = 0, accesses = 0, saved = 0;
  for (const Value& r : files->records.array()) {
    if (!r.is_object()) continue;
    const std::int64_t t = int_of(r.find("token_estimate")), a = int_of(r.find("access_count"));
    cached += t;
    accesses += a;
    saved += t * a;
  }
  // Without the cache every access reads the whole file again.
  const std::int64_t without = cached + saved;
  double percent =
      without > 0 ? std::round(10000.0 * static_cast<double>(saved) / static_cast<double>(without)) / 100.0
                  : 0.0;
  Value out = Value::make_object();
  out.set("agent_id", Value::string(std::string(agent_id)));
  out.set("files_cached", Value::integer(static_cast<std::int64_t>(files->records.size())));
  out.set("tokens_cached", Value::integer(cached));
  out.set("total_accesses", Value::integer(accesses));
  out.set("tokens_without_cache", Value::integer(without));
  out.set("tokens_saved", Value::integer(saved));
  out.set("savings_percent", Value::floating(percent));
  return out;
}

}  // namespace orlith::code
