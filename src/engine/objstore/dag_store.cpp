#include "orlith/engine/objstore/dag_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <unordered_set>
#include <utility>

#include "orlith/core/clock.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/ids.hpp"

namespace orlith::objstore {

namespace {

using json::Value;

// An intact object of another kind than the one asked for.
class WrongKind : public StoreError {
 public:
  using StoreError::StoreError;
};

bool is_hex_id(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The text of a caller's id for a message, when it is plain printable ASCII.
std::string quoted(const std::string& s) {
  if (s.size() > 80) return "";
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return "";
  return " '" + s + "'";
}

std::string agent_key(const std::string& agent) { return ids::sha256_hex(agent); }

const Value* member(const Value& obj, std::string_view key) {
  return obj.is_object() ? obj.find(key) : nullptr;
}

std::string string_member(const Value& obj, std::string_view key, const std::string& what) {
  const Value* v = member(obj, key);
  if (!v || !v->is_string()) throw StoreError(what);
  return v->as_string();
}

Value text_or_null(const std::optional<std::string>& s) { return s ? Value::string(*s) : Value::null(); }

Value copy_or_null(const Value& obj, std::string_view key) {
  const Value* v = member(obj, key);
  return v ? *v : Value::null();
}

// `ids` with `more` appended, each id once, first places kept.
std::vector<std::string> joined(std::vector<std::string> ids, const std::vector<std::string>& more) {
  std::unordered_set<std::string> seen(ids.begin(), ids.end());
  for (const std::string& e : more)
    if (seen.insert(e).second) ids.push_back(e);
  return ids;
}

}  // namespace

Store::Store(std::string root) : root_(std::move(root)) {
  io::mkdir(root_, true, true);
  io::mkdir(io::join(root_, "objects"), false, true);
  io::mkdir(io::join(root_, "refs"), false, true);
  io::mkdir(io::join(root_, "index"), false, true);
}

std::string Store::object_path(const std::string& id) const {
  return io::join(io::join(io::join(root_, "objects"), id.substr(0, 2)), id.substr(2));
}

std::string Store::ref_path(const std::string& agent) const {
  return io::join(io::join(root_, "refs"), agent_key(agent) + ".json");
}

std::string Store::index_path(const std::string& agent) const {
  return io::join(io::join(root_, "index"), agent_key(agent) + ".json");
}

std::string Store::journal_path(const std::string& agent) const {
  return io::join(io::join(root_, "staging"), agent_key(agent) + ".log");
}

std::string Store::staging_lock_path(const std::string& agent) const {
  const std::string dir = io::join(root_, "locks");
  io::mkdir(dir, false, true);
  return io::join(dir, agent_key(agent) + ".lock");
}

namespace {

// The calling thread's holds of staging locks: how deep, and the number of
// the outermost one.
struct OwnHold {
  int depth = 0;
  std::uint64_t id = 0;
};

std::unordered_map<std::string, OwnHold>& own_holds() {
  thread_local std::unordered_map<std::string, OwnHold> held;
  return held;
}

std::atomic<std::uint64_t> next_hold{1};

}  // namespace

StagingHold::StagingHold(const Store& store, const std::string& agent)
    : path_(store.staging_lock_path(agent)), lock_(path_) {
  OwnHold& h = own_holds()[path_];
  if (h.depth++ == 0) h.id = next_hold.fetch_add(1);
}

StagingHold::~StagingHold() {
  auto& held = own_holds();
  auto it = held.find(path_);
  if (it != held.end() && --it->second.depth <= 0) held.erase(it);
}

std::uint64_t StagingHold::current(const std::string& path) {
  auto& held = own_holds();
  auto it = held.find(path);
  return it == held.end() ? 0 : it->second.id;
}

// --- objects -----------------------------------------------------------------

std::string Store::blob_id(const Value& blob) {
  return ids::sha256_hex(json::write(blob, json::Style::Compact));
}

std::string Store::put_object(const Value& obj) {
  const std::string bytes = json::write(obj, json::Style::Compact);
  std::string id = ids::sha256_hex(bytes);
  put_bytes(id, bytes);
  return id;
}

void Store::put_bytes(const std::string& id, const std::string& bytes) {
  const std::string path = object_path(id);
  if (io::is_file(path)) {
    // Content-addressed: an intact copy is already there. A damaged one is
    // replaced below.
    try {
      if (io::read_own(path) == bytes) return;
    } catch (const io::Error&) {
    }
  }
  io::mkdir(io::join(io::join(root_, "objects"), id.substr(0, 2)), false, true);
  io::write_own(path, bytes);
}

std::string Store::put_blob(const Value& blob) { return put_object(blob); }

Value Store::read_object(const std::string& id, const char* type) const {
  if (!is_hex_id(id)) throw StoreError("object store: invalid object id" + quoted(id));
  std::string data;
  try {
    data = io::read_own(object_path(id));
  } catch (const io::Error& e) {
    if (e.err != ENOENT && e.err != ENOTDIR) throw;
    std::optional<std::string> packed = read_packed(id);
    if (!packed) throw StoreError("object store: missing object " + id);
    data = std::move(*packed);
  }
  if (ids::sha256_hex(data) != id)
    throw StoreError("object store: damaged object " + id + " (its content does not match its id)");
  Value v;
  json::ParseError err;
  if (!json::parse(data, v, err) || !v.is_object())
    throw StoreError("object store: damaged object " + id + " (not a JSON object)");
  const Value* t = v.find("type");
  if (!t || !t->is_string() || t->as_string() != type)
    throw WrongKind("object store: object " + id + " is not a " + type);
  return v;
}

bool Store::holds(const std::string& id) const {
  try {
    if (ids::sha256_hex(io::read_own(object_path(id))) == id) return true;
  } catch (const io::Error&) {
  }
  std::optional<std::string> packed = read_packed(id, false);
  return packed && ids::sha256_hex(*packed) == id;
}

Store::Commit Store::read_commit(const std::string& id) const {
  Commit c;
  c.object = read_object(id, "commit");
  c.id = id;
  const std::string bad = "object store: damaged commit " + id;
  c.tree = string_member(c.object, "tree", bad);
  const Value* parent = c.object.find("parent");
  if (parent && parent->is_string()) {
    c.parent = parent->as_string();
  } else if (parent && !parent->is_null()) {
    throw StoreError(bad);
  }
  string_member(c.object, "agent_id", bad);
  return c;
}

std::vector<std::string> Store::read_tree(const std::string& id) const {
  const Value tree = read_object(id, "tree");
  const Value* entries = tree.find("entries");
  if (!entries || !entries->is_array()) throw StoreError("object store: damaged tree " + id);
  std::vector<std::string> out;
  out.reserve(entries->size());
  for (const Value& e : entries->array_items()) {
    if (!e.is_string() || !is_hex_id(e.as_string())) throw StoreError("object store: damaged tree " + id);
    out.push_back(e.as_string());
  }
  return out;
}

Value Store::entry_map(const std::string& blob_id) const {
  const Value blob = read_object(blob_id, "blob");
  Value entry = Value::make_object();
  entry.set("sha", Value::string(blob_id));
  for (const json::Member& m : blob.object_items())
    if (m.first != "type") entry.set(m.first, m.second);
  return entry;
}

// --- refs and staging index ----------------------------------------------------

std::optional<std::string> Store::read_head(const std::string& agent) const {
  const std::string path = ref_path(agent);
  std::string data;
  try {
    data = io::read_own(path);
  } catch (const io::Error& e) {
    if (e.err == ENOENT) return std::nullopt;
    throw;
  }
  Value v;
  json::ParseError err;
  const Value* head = nullptr;
  if (json::parse(data, v, err)) head = member(v, "head");
  if (!head || !head->is_string() || !is_hex_id(head->as_string()))
    throw StoreError("object store: damaged head reference of this agent");
  return head->as_string();
}

void Store::write_head(const std::string& agent, const std::string& commit_id) {
  Value ref = Value::make_object();
  ref.set("agent_id", Value::string(agent));
  ref.set("head", Value::string(commit_id));
  io::write_own(ref_path(agent), json::write(ref, json::Style::Compact));
}

Store::Index Store::read_index(const std::string& agent) const {
  Index idx;
  std::string data;
  try {
    data = io::read_own(index_path(agent));
  } catch (const io::Error& e) {
    if (e.err == ENOENT) return idx;
    throw;
  }
  Value v;
  json::ParseError err;
  const char* bad = "object store: damaged staging index of this agent";
  if (!json::parse(data, v, err)) throw StoreError(bad);
  const Value* fresh = member(v, "fresh");
  const Value* entries = member(v, "entries");
  if (!fresh || !fresh->is_bool() || !entries || !entries->is_array()) throw StoreError(bad);
  auto ids = [&](const Value& list, std::vector<std::string>& out) {
    for (const Value& e : list.array_items()) {
      if (!e.is_string() || !is_hex_id(e.as_string())) throw StoreError(bad);
      out.push_back(e.as_string());
    }
  };
  // Earlier builds set what was staged before a reset aside in the index
  // until the reset's commit: staged still, and first.
  if (const Value* aside = member(v, "set_aside")) {
    if (!aside->is_array()) throw StoreError(bad);
    ids(*aside, idx.entries);
  }
  std::vector<std::string> listed;
  ids(*entries, listed);
  idx.entries = joined(std::move(idx.entries), listed);
  // Index files written before journals have no generation.
  if (const Value* gen = member(v, "journal")) {
    if (!gen->is_string() || gen->as_string().empty() || gen->as_string().find('\n') != std::string::npos)
      throw StoreError(bad);
    idx.journal = gen->as_string();
  }
  return idx;
}

namespace {

constexpr std::string_view kJournalHead = "orlith staging journal ";

std::string journal_header(const std::string& generation) {
  return std::string(kJournalHead) + (generation.empty() ? std::string("-") : generation) + "\n";
}

// One line of the journal (without its newline) as an entry; false when it
// does not check.
bool parse_line(std::string_view line, std::string& id, std::string& bytes) {
  if (line.size() < 64) return false;
  id.assign(line.substr(0, 64));
  if (!is_hex_id(id)) return false;
  if (line.size() == 64) {
    bytes.clear();
    return true;
  }
  if (line[64] != ' ') return false;
  bytes.assign(line.substr(65));
  return ids::sha256_hex(bytes) == id;
}

// How the compact bytes of every blob begin ("type" first).
const std::string& blob_start() {
  static const std::string start = [] {
    Value v = Value::make_object();
    v.set("type", Value::string("blob"));
    std::string s = json::write(v, json::Style::Compact);
    s.pop_back();  // the closing brace
    return s;
  }();
  return start;
}

// A line that counts: it checks, and its bytes (if any) are a blob's.
bool line_counts(std::string_view line, std::string& id, std::string& bytes) {
  return parse_line(line, id, bytes) &&
         (bytes.empty() || bytes.compare(0, blob_start().size(), blob_start()) == 0);
}

bool line_checks(std::string_view line) {
  std::string id, bytes;
  return line_counts(line, id, bytes);
}

bool link_refused(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK || err == EXDEV;
}

}  // namespace

Store::Staging Store::read_staging(const std::string& agent, bool check_blobs) const {
  Staging s;
  std::string header;
  try {
    s.index = read_index(agent);
    header = journal_header(s.index.journal);
  } catch (const StoreError&) {
    // An index that does not parse is set aside whole; the journal goes by
    // the generation its own header names.
    s.damage.index = io::read_own(index_path(agent));
    std::string head;
    try {
      head = io::read_own(journal_path(agent));
    } catch (const io::Error& e) {
      if (e.err != ENOENT) throw;
    }
    const std::size_t nl = head.find('\n');
    if (nl != std::string::npos && head.compare(0, kJournalHead.size(), kJournalHead) == 0) {
      header = head.substr(0, nl + 1);
      const std::string gen = head.substr(kJournalHead.size(), nl - kJournalHead.size());
      s.index.journal = gen == "-" ? std::string() : gen;
    }
  }
  const std::string text = header.empty() ? std::string() : io::journal_read(journal_path(agent), header);
  std::unordered_set<std::string> seen(s.index.entries.begin(), s.index.entries.end());
  std::size_t at = 0;
  Staged e;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    const std::string_view line(text.data() + at, nl - at);
    at = nl + 1;
    if (!line_counts(line, e.id, e.bytes)) {
      // The last line is left out as torn (the next add cuts it off); any
      // other is damage.
      if (at < text.size()) s.damage.lines.emplace_back(line);
      continue;
    }
    if (seen.insert(e.id).second) s.journal.push_back(std::move(e));
  }
  if (check_blobs) {
    auto readable = [&](const std::string& id) {
      try {
        read_object(id, "blob");
        return true;
      } catch (const StoreError&) {
        s.damage.ids.push_back(id);
        return false;
      }
    };
    std::vector<std::string> kept;
    for (std::string& id : s.index.entries)
      if (readable(id)) kept.push_back(std::move(id));
    s.index.entries = std::move(kept);
    std::vector<Staged> journal;
    for (Staged& j : s.journal)
      if (!j.bytes.empty() || readable(j.id)) journal.push_back(std::move(j));
    s.journal = std::move(journal);
  }
  return s;
}

void Store::journal(const std::string& agent, const Index& idx, const std::string& line) {
  const std::string dir = io::join(root_, "staging");
  if (!io::is_dir(dir)) {
    io::mkdir(dir, false, true);
    io::sync_folder(root_);
  }
  io::journal_append(journal_path(agent), journal_header(idx.journal), line, &line_checks);
}

namespace {

// Keeps the journal at `path` under `target` as a copy written whole (where
// the file system refuses a second name): true when `target` holds its
// complete lines now, false when another file holds that name.
bool copy_journal(const std::string& path, const std::string& target) {
  std::string bytes = io::read_own(path);
  const std::size_t nl = bytes.rfind('\n');
  bytes.resize(nl == std::string::npos ? 0 : nl + 1);
  try {
    const std::string old = io::read_own(target);
    // A copy by a step cut short: the journal has only grown since.
    if (bytes.compare(0, old.size(), old) != 0) return false;
    if (old.size() == bytes.size()) return true;
  } catch (const io::Error& e) {
    if (e.err != ENOENT) throw;
  }
  io::write_own(target, bytes);
  return true;
}

}  // namespace

bool Store::pack_journal(const std::string& agent, const Staging& s) {
  bool any = false;
  for (const Staged& e : s.journal) any = any || !e.bytes.empty();
  if (!any) return false;
  const std::string dir = io::join(root_, "packs");
  if (!io::is_dir(dir)) {
    io::mkdir(dir, false, true);
    io::sync_folder(root_);
  }
  // Named by the agent and the journal's generation, so a step cut short
  // finds its own pack again; another file under that name (an index
  // rewritten by hand or by an earlier build) leaves a fresh name.
  std::string name = ids::sha256_hex(agent_key(agent) + " " + journal_header(s.index.journal));
  for (;;) {
    const std::string target = io::join(dir, name + ".pack");
    bool kept;
    try {
      kept = io::journal_keep(journal_path(agent), target);
    } catch (const io::Error& e) {
      if (!link_refused(e.err)) throw;
      kept = copy_journal(journal_path(agent), target);
    }
    if (kept) break;
    name = ids::sha256_hex(name + ids::uuid4());
  }
  return true;
}

void Store::drop_journal(const std::string& agent) noexcept {
  // Stale once the index is written; a name left behind is started afresh
  // by the next add.
  (void)::unlink(journal_path(agent).c_str());
}

void Store::set_aside(const std::string& agent, Staging& s, Notices* notices) {
  const Damage& d = s.damage;
  const std::string dir = io::join(root_, "set-aside");
  if (!io::is_dir(dir)) {
    io::mkdir(dir, false, true);
    io::sync_folder(root_);
  }
  std::string text = "staged data of agent " + json::write(Value::string(agent), json::Style::Compact) +
                     " that could not be read, set aside at " + clock::now_iso() + "\n";
  for (const std::string& id : d.ids) text += "unreadable blob " + id + "\n";
  for (const std::string& line : d.lines) text += "journal line " + line + "\n";
  if (d.index) text += "staging index " + *d.index + "\n";
  std::string stamp = clock::now_iso();
  stamp.erase(std::remove_if(stamp.begin(), stamp.end(), [](char c) { return c == ':' || c == '-'; }),
              stamp.end());
  const std::string path =
      io::join(dir, stamp + "-" + agent_key(agent).substr(0, 16) + "-" + ids::uuid4().substr(0, 8) + ".txt");
  io::write_own(path, text);

  // The staging without it: the intact journal lines are kept as a pack and
  // named by the index.
  const bool packed = pack_journal(agent, s);
  Index idx;
  idx.entries = s.index.entries;
  for (const Staged& e : s.journal) idx.entries.push_back(e.id);
  write_index(agent, idx);
  if (packed) drop_journal(agent);
  s.index = std::move(idx);
  s.journal.clear();

  if (notices) {
    std::string what;
    auto part = [&](std::size_t n, const char* one, const char* many) {
      if (n == 0) return;
      if (!what.empty()) what += ", ";
      what += std::to_string(n) + " " + (n == 1 ? one : many);
    };
    part(d.ids.size(), "missing or damaged blob", "missing or damaged blobs");
    part(d.lines.size(), "damaged journal line", "damaged journal lines");
    if (d.index) part(1, "damaged staging index", "");
    notices->push_back("staged data of agent" + quoted(agent) + " could not be read (" + what +
                       "); it is set aside in " + path);
  }
  s.damage = Damage{};
}

void Store::write_pack(const std::string& lines) {
  const std::string dir = io::join(root_, "packs");
  if (!io::is_dir(dir)) {
    io::mkdir(dir, false, true);
    io::sync_folder(root_);
  }
  const std::string bytes = "orlith pack\n" + lines;
  const std::string path = io::join(dir, ids::sha256_hex(bytes) + ".pack");
  try {
    if (io::read_own(path) == bytes) return;  // the same blobs, kept before
  } catch (const io::Error&) {
  }
  io::write_own(path, bytes);
}

void Store::fold_packs() {
  const std::string dir = io::join(root_, "packs");
  struct Pack {
    std::string name;
    std::uint64_t size;
  };
  std::vector<Pack> packs;
  try {
    for (std::string& name : io::list_dir(dir)) {
      if (name.size() != 69 || name.compare(64, 5, ".pack") != 0) continue;
      struct stat st;
      if (::lstat(io::join(dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      packs.push_back({std::move(name), static_cast<std::uint64_t>(st.st_size)});
    }
  } catch (const io::Error&) {
    return;
  }
  const std::size_t n = packs.size();
  if (n <= kPacksBeforeFold) return;
  std::sort(packs.begin(), packs.end(), [](const Pack& a, const Pack& b) {
    return a.size != b.size ? a.size < b.size : a.name < b.name;
  });
  // Packs that are each at least twice all smaller ones together stay; the
  // smaller ones are merged, so that each byte is rewritten a few times at
  // most however many commits follow. At least enough are merged to leave
  // kPacksBeforeFold.
  std::vector<std::uint64_t> below(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) below[i + 1] = below[i] + packs[i].size;
  std::size_t j = n;
  while (j > 0 && packs[j - 1].size >= 2 * below[j - 1]) --j;
  j = std::max(j, n - kPacksBeforeFold + 1);
  if (j < 2) return;

  std::string lines;
  std::unordered_set<std::string> seen;
  std::vector<bool> damaged(j, false);
  std::string id, bytes;
  for (std::size_t i = 0; i < j; ++i) {
    std::string text;
    try {
      text = io::read_own(io::join(dir, packs[i].name));
    } catch (const io::Error& e) {
      if (e.err == ENOENT) continue;
      throw;
    }
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) break;  // a last line cut short
      const std::string_view line(text.data() + at, nl - at);
      at = nl + 1;
      // Intact blob lines, each blob once; headers go.
      if (parse_line(line, id, bytes)) {
        if (!bytes.empty() && seen.insert(id).second) lines.append(line).append("\n");
      } else if (line.substr(0, 7) != "orlith ") {
        damaged[i] = true;
      }
    }
  }
  if (!lines.empty()) write_pack(lines);
  const std::string kept = ids::sha256_hex("orlith pack\n" + lines) + ".pack";
  for (std::size_t i = 0; i < j; ++i) {
    if (packs[i].name == kept) continue;
    const std::string path = io::join(dir, packs[i].name);
    if (!damaged[i]) {
      (void)::unlink(path.c_str());
      continue;
    }
    // A pack with damaged lines goes where a person can find it.
    const std::string aside = io::join(root_, "set-aside");
    io::mkdir(aside, false, true);
    if (::rename(path.c_str(), io::join(aside, packs[i].name).c_str()) != 0) (void)::unlink(path.c_str());
  }
}

std::optional<std::string> Store::read_packed(const std::string& id, bool look_again) const {
  const std::string dir = io::join(root_, "packs");
  Packs& p = *packs_;
  std::lock_guard<std::mutex> hold(p.mu);
  auto found = [&]() -> std::optional<std::string> {
    std::optional<std::string> damaged;
    auto [it, end] = p.at.equal_range(id);
    for (; it != end; ++it) {
      const PackedAt& at = it->second;
      std::string bytes;
      try {
        bytes = io::read_own_range(io::join(dir, p.names[at.pack]), at.offset, at.offset + at.length);
      } catch (const io::Error&) {
        // A pack cut short, or folded into another since: a damaged copy.
      }
      if (ids::sha256_hex(bytes) == id) return bytes;
      if (!damaged) damaged = std::move(bytes);
    }
    return damaged;
  };
  std::optional<std::string> got = found();
  if (got && ids::sha256_hex(*got) == id) return got;
  // Not mapped yet, or only damaged: read the packs made since (or grown
  // since, should a step that kept one have been cut short before its
  // journal went stale), which may hold it again. A fold by another writer
  // may remove packs while they are read: then the folder is read again.
  for (int round = 0; round < 3; ++round) {
    struct stat dst;
    if (::stat(dir.c_str(), &dst) != 0) return got;
    const std::int64_t mtime =
        static_cast<std::int64_t>(dst.st_mtim.tv_sec) * 1000000000 + dst.st_mtim.tv_nsec;
    if (!look_again && mtime == p.folder_mtime) return got;
    std::vector<std::string> names;
    try {
      names = io::list_dir(dir);
    } catch (const io::Error& e) {
      if (e.err == ENOENT || e.err == ENOTDIR) return got;
      throw;
    }
    p.folder_mtime = mtime;
    bool vanished = false;
    for (const std::string& name : names) {
      if (name.size() != 69 || name.compare(64, 5, ".pack") != 0) continue;
      const std::string path = io::join(dir, name);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        vanished = true;
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;  // packs are ours: regular files only
      auto [seen, fresh] = p.read_to.emplace(name, 0);
      if (fresh) p.names.push_back(name);
      const std::uint64_t from = seen->second;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size <= from) continue;  // nothing new
      std::string text;
      try {
        text = io::read_own_range(path, from, size);
      } catch (const io::Error&) {
        vanished = true;
        continue;
      }
      const std::size_t nl_last = text.rfind('\n');
      const std::size_t end = nl_last == std::string::npos ? 0 : nl_last + 1;
      std::uint32_t pack = 0;
      while (p.names[pack] != name) ++pack;
      // Complete lines only; the header and damaged lines name no blob.
      std::size_t at = 0;
      while (at < end) {
        const std::size_t nl = text.find('\n', at);
        if (nl - at > 65 && text[at + 64] == ' ') {
          std::string line_id = text.substr(at, 64);
          if (is_hex_id(line_id))
            p.at.emplace(std::move(line_id),
                         PackedAt{pack, from + at + 65, static_cast<std::uint32_t>(nl - at - 65)});
        }
        at = nl + 1;
      }
      seen->second = from + end;
    }
    if (std::optional<std::string> again = found()) {
      if (ids::sha256_hex(*again) == id || !vanished) return again;
      got = std::move(again);
    } else if (!vanished) {
      return got;
    }
    look_again = true;
  }
  return got;
}

void Store::write_index(const std::string& agent, Index& idx) {
  // A new generation: the journal that went with the old index is taken in.
  idx.journal = ids::uuid4();
  Value v = Value::make_object();
  v.set("agent_id", Value::string(agent));
  v.set("fresh", Value::boolean(false));  // (read by earlier builds)
  Value entries = Value::make_array();
  for (const std::string& e : idx.entries) entries.push_back(Value::string(e));
  v.set("entries", std::move(entries));
  v.set("journal", Value::string(idx.journal));
  io::write_own(index_path(agent), json::write(v, json::Style::Compact));
}

// --- operations ----------------------------------------------------------------

Store::Step* Store::open_step(const std::string& agent) {
  auto it = steps_->by_agent.find(agent);
  if (it == steps_->by_agent.end()) return nullptr;
  Step& st = it->second;
  if (st.hold == 0) return &st;
  // Begun under a hold: another thread's step is not this thread's, and
  // one whose hold is gone ended unmade.
  if (st.thread != std::this_thread::get_id()) return nullptr;
  const std::string lock = io::join(io::join(root_, "locks"), agent_key(agent) + ".lock");
  if (StagingHold::current(lock) == st.hold) return &st;
  steps_->by_agent.erase(it);
  return nullptr;
}

Store::Index Store::index_for_change(const std::string& agent, Notices* notices) {
  try {
    return read_index(agent);
  } catch (const StoreError&) {
    // An index that does not parse blocks no change: set aside first.
    Staging s = read_staging(agent, false);
    set_aside(agent, s, notices);
    return s.index;
  }
}

void Store::stage(const std::string& agent, const std::string& blob, Notices* notices) {
  if (!is_hex_id(blob)) throw StoreError("object store: invalid object id" + quoted(blob));
  {
    std::lock_guard<std::mutex> hold(steps_->mu);
    if (Step* st = open_step(agent)) {
      if (st->ids.insert(blob).second) st->entries.push_back({blob, std::string()});
      return;
    }
  }
  StagingHold staging(*this, agent);
  io::FileLock lock(io::join(root_, "lock"));
  const Index idx = index_for_change(agent, notices);
  for (const std::string& e : idx.entries)
    if (e == blob) return;  // already staged: the same content adds nothing
  // (A second line for a blob in the journal is read as one.)
  journal(agent, idx, blob + "\n");
}

std::string Store::stage_blob(const std::string& agent, const Value& blob, Notices* notices) {
  std::string bytes = json::write(blob, json::Style::Compact);
  std::string id = ids::sha256_hex(bytes);
  {
    std::lock_guard<std::mutex> hold(steps_->mu);
    if (Step* st = open_step(agent)) {
      if (st->ids.insert(id).second) st->entries.push_back({id, std::move(bytes)});
      return id;
    }
  }
  if (io::is_file(object_path(id)) || bytes.find('\n') != std::string::npos) {
    // Written before (a damaged copy is repaired now), or, should compact
    // JSON ever hold a line break, written now: the journal names it.
    put_bytes(id, bytes);
    stage(agent, id, notices);
    return id;
  }
  if (std::optional<std::string> packed = read_packed(id, false); packed && *packed == bytes) {
    stage(agent, id, notices);  // kept in a pack already
    return id;
  }
  StagingHold staging(*this, agent);
  io::FileLock lock(io::join(root_, "lock"));
  const Index idx = index_for_change(agent, notices);
  for (const std::string& e : idx.entries)
    if (e == id) return id;
  std::string line;
  line.reserve(id.size() + bytes.size() + 2);
  line.append(id).append(" ").append(bytes).append("\n");
  journal(agent, idx, line);
  return id;
}

namespace {

Value entry_from_bytes(const std::string& id, const std::string& bytes) {
  Value blob;
  json::ParseError err;
  const Value* t = nullptr;
  if (json::parse(bytes, blob, err) && blob.is_object()) t = blob.find("type");
  if (!t || !t->is_string() || t->as_string() != "blob")
    throw StoreError("object store: damaged staging journal of this agent");
  Value entry = Value::make_object();
  entry.set("sha", Value::string(id));
  for (const json::Member& m : blob.object_items())
    if (m.first != "type") entry.set(m.first, m.second);
  return entry;
}

}  // namespace

Value Store::staged_entries(const std::string& agent, Notices* notices) {
  {
    std::unique_lock<std::mutex> hold(steps_->mu);
    if (Step* st = open_step(agent)) {
      const std::vector<Staged> entries = st->entries;
      hold.unlock();
      Value out = Value::make_array();
      for (const Staged& e : entries)
        out.push_back(e.bytes.empty() ? entry_map(e.id) : entry_from_bytes(e.id, e.bytes));
      return out;
    }
  }
  // Read under the store's lock (shared), so that the index and its
  // journal are read as one; where the lock file cannot be made (a
  // read-only store), as they are.
  std::unique_ptr<io::FileLock> lock;
  try {
    lock = std::make_unique<io::FileLock>(io::join(root_, "lock"), io::FileLock::Mode::Shared);
  } catch (const io::Error&) {
  }
  Staging s = read_staging(agent, true);
  if (s.damage.any() && lock) {
    // Set aside as a commit would, so that it is reported once and the
    // staging reads whole again.
    lock.reset();
    StagingHold staging(*this, agent);
    io::FileLock change(io::join(root_, "lock"));
    s = read_staging(agent, true);
    if (s.damage.any()) set_aside(agent, s, notices);
  }
  Value out = Value::make_array();
  for (const std::string& e : s.index.entries) out.push_back(entry_map(e));
  for (const Staged& e : s.journal)
    out.push_back(e.bytes.empty() ? entry_map(e.id) : entry_from_bytes(e.id, e.bytes));
  return out;
}

void Store::reset(const std::string& agent) {
  Step st;
  st.thread = std::this_thread::get_id();
  st.hold = StagingHold::current(io::join(io::join(root_, "locks"), agent_key(agent) + ".lock"));
  std::lock_guard<std::mutex> hold(steps_->mu);
  steps_->by_agent[agent] = std::move(st);
}

std::string Store::make_commit(const std::string& agent, const std::vector<std::string>& entries,
                               const std::optional<std::string>& head, const std::string& message,
                               const std::optional<std::string>& author) {
  Value tree = Value::make_object();
  tree.set("type", Value::string("tree"));
  Value list = Value::make_array();
  for (const std::string& e : entries) list.push_back(Value::string(e));
  tree.set("entries", std::move(list));
  const std::string tree_id = put_object(tree);

  Value c = Value::make_object();
  c.set("type", Value::string("commit"));
  c.set("agent_id", Value::string(agent));
  c.set("tree", Value::string(tree_id));
  c.set("parent", text_or_null(head));
  c.set("message", Value::string(message));
  c.set("author", text_or_null(author));
  c.set("timestamp", Value::string(clock::now_iso()));
  const std::string commit_id = put_object(c);
  write_head(agent, commit_id);
  return commit_id;
}

std::optional<std::string> Store::commit(const std::string& agent, const std::string& message,
                                         const std::optional<std::string>& author, Notices* notices) {
  std::optional<Step> step;
  {
    std::lock_guard<std::mutex> hold(steps_->mu);
    if (Step* st = open_step(agent)) {
      // The step ends here, whatever its commit does.
      step = std::move(*st);
      steps_->by_agent.erase(agent);
    }
  }
  if (step) return commit_step(agent, std::move(*step), message, author, notices);
  StagingHold staging(*this, agent);
  io::FileLock lock(io::join(root_, "lock"));
  const std::optional<std::string> head = read_head(agent);
  Staging staging_now = read_staging(agent, true);
  if (staging_now.damage.any()) set_aside(agent, staging_now, notices);
  const Index& idx = staging_now.index;
  std::vector<std::string> staged = idx.entries;
  for (const Staged& e : staging_now.journal) staged.push_back(e.id);

  std::vector<std::string> head_entries;
  if (head) head_entries = read_tree(read_commit(*head).tree);
  // The head's entries followed by the staged ones not among them (each
  // staged blob was read whole, or is journaled with its bytes).
  const std::vector<std::string> entries = joined(head_entries, staged);

  // Journaled blobs are kept (also those the head names already: a copy
  // added again repairs a damaged one) before the index drops the journal.
  const bool packed = pack_journal(agent, staging_now);
  if (entries == head_entries) {
    // Nothing changes: no commit. What was staged is already in the head.
    Index none;
    if (!staged.empty()) write_index(agent, none);
    if (packed) drop_journal(agent);
    if (packed) fold_packs();
    return std::nullopt;
  }

  // The head moves first: should clearing the index fail, its entries are
  // already in the head and the next commit finds nothing new in them.
  const std::string commit_id = make_commit(agent, entries, head, message, author);
  Index none;
  write_index(agent, none);
  if (packed) drop_journal(agent);
  if (packed) fold_packs();
  return commit_id;
}

std::optional<std::string> Store::commit_step(const std::string& agent, Step step, const std::string& message,
                                              const std::optional<std::string>& author, Notices* notices) {
  StagingHold staging(*this, agent);
  io::FileLock lock(io::join(root_, "lock"));
  const std::optional<std::string> head = read_head(agent);
  std::vector<std::string> head_entries;
  if (head) head_entries = read_tree(read_commit(*head).tree);

  // Blobs added by id must be readable before a tree names them.
  Staging unread;
  std::vector<std::string> entries;
  entries.reserve(step.entries.size());
  for (const Staged& e : step.entries) {
    if (e.bytes.empty()) {
      try {
        read_object(e.id, "blob");
      } catch (const StoreError&) {
        unread.damage.ids.push_back(e.id);
        continue;
      }
    }
    entries.push_back(e.id);
  }
  if (unread.damage.any()) {
    // Reported and set aside as any staged data that cannot be read; the
    // staging on disk is left as it is.
    Staging s = read_staging(agent, true);
    for (std::string& id : unread.damage.ids) s.damage.ids.push_back(std::move(id));
    set_aside(agent, s, notices);
  }
  if (entries == head_entries) return std::nullopt;

  // Only blobs the store does not hold yet are written, all in one pack.
  std::string lines;
  for (const Staged& e : step.entries) {
    if (e.bytes.empty() || holds(e.id)) continue;
    if (e.bytes.find('\n') != std::string::npos) {
      put_bytes(e.id, e.bytes);
      continue;
    }
    lines.append(e.id).append(" ").append(e.bytes).append("\n");
  }
  if (!lines.empty()) write_pack(lines);
  const std::string commit_id = make_commit(agent, entries, head, message, author);
  if (!lines.empty()) fold_packs();
  return commit_id;
}

Value Store::log(const std::string& agent, std::int64_t limit) const {
  Value out = Value::make_array();
  if (limit <= 0) return out;
  std::optional<std::string> cur = read_head(agent);
  while (cur && static_cast<std::int64_t>(out.size()) < limit) {
    const Commit c = read_commit(*cur);
    Value e = Value::make_object();
    e.set("sha", Value::string(c.id));
    e.set("message", copy_or_null(c.object, "message"));
    e.set("author", copy_or_null(c.object, "author"));
    e.set("timestamp", copy_or_null(c.object, "timestamp"));
    e.set("parent", text_or_null(c.parent));
    out.push_back(std::move(e));
    // A commit's id covers its parent's id, so the chain cannot loop.
    cur = c.parent;
  }
  return out;
}

std::string Store::resolve(const std::string& agent, const std::string& id_in) const {
  std::string id = id_in;
  for (char& ch : id)
    if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
  bool hex = id.size() >= 4 && id.size() <= 64;
  for (char ch : id)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) hex = false;
  if (!hex)
    throw StoreError("object store: invalid commit id" + quoted(id_in) +
                     " (expected 4 to 64 hexadecimal digits)");

  auto belongs = [&](const std::string& full) {
    const Value obj = read_object(full, "commit");
    const Value* a = obj.find("agent_id");
    return a && a->is_string() && a->as_string() == agent;
  };

  if (id.size() == 64) {
    if (!io::exists(object_path(id))) throw StoreError("object store: unknown commit" + quoted(id_in));
    try {
      if (belongs(id)) return id;
    } catch (const WrongKind&) {
      // A blob or tree id: not a commit. A damaged object is reported as such.
    }
    throw StoreError("object store: unknown commit" + quoted(id_in));
  }

  const std::string dir = io::join(io::join(root_, "objects"), id.substr(0, 2));
  const std::string rest = id.substr(2);
  std::vector<std::string> matches;
  if (io::is_dir(dir)) {
    for (const std::string& name : io::list_dir(dir)) {
      if (name.size() != 62 || name.compare(0, rest.size(), rest) != 0) continue;
      const std::string full = id.substr(0, 2) + name;
      if (!is_hex_id(full)) continue;
      try {
        if (belongs(full)) matches.push_back(full);
      } catch (const WrongKind&) {
        // Blobs and trees sharing the prefix.
      }
    }
  }
  if (matches.empty()) throw StoreError("object store: unknown commit" + quoted(id_in));
  if (matches.size() > 1) throw StoreError("object store: ambiguous commit id" + quoted(id_in));
  return matches.front();
}

Value Store::state_of(const Commit& c) const {
  Value s = Value::make_object();
  s.set("commit", Value::string(c.id));
  s.set("agent_id", copy_or_null(c.object, "agent_id"));
  s.set("message", copy_or_null(c.object, "message"));
  s.set("author", copy_or_null(c.object, "author"));
  s.set("timestamp", copy_or_null(c.object, "timestamp"));
  s.set("parent", text_or_null(c.parent));
  Value entries = Value::make_array();
  for (const std::string& e : read_tree(c.tree)) entries.push_back(entry_map(e));
  s.set("entries", std::move(entries));
  return s;
}

Value Store::export_state(const std::string& agent, const std::string& id) const {
  return state_of(read_commit(resolve(agent, id)));
}

Value Store::checkout(const std::string& agent, const std::string& id) {
  StagingHold staging(*this, agent);
  io::FileLock lock(io::join(root_, "lock"));
  const Commit c = read_commit(resolve(agent, id));
  Value state = state_of(c);  // the whole state must read back before the head moves
  write_head(agent, c.id);
  return state;
}

Value Store::diff(const std::string& agent, const std::string& a, const std::string& b) const {
  const Commit ca = read_commit(resolve(agent, a));
  const Commit cb = read_commit(resolve(agent, b));
  const std::vector<std::string> ea = read_tree(ca.tree);
  const std::vector<std::string> eb = read_tree(cb.tree);
  const std::unordered_set<std::string> sa(ea.begin(), ea.end());
  const std::unordered_set<std::string> sb(eb.begin(), eb.end());
  Value added = Value::make_array();
  Value removed = Value::make_array();
  std::int64_t unchanged = 0;
  for (const std::string& e : eb) {
    if (sa.count(e))
      ++unchanged;
    else
      added.push_back(entry_map(e));
  }
  for (const std::string& e : ea)
    if (!sb.count(e)) removed.push_back(entry_map(e));
  Value d = Value::make_object();
  d.set("from", Value::string(ca.id));
  d.set("to", Value::string(cb.id));
  d.set("added", std::move(added));
  d.set("removed", std::move(removed));
  d.set("unchanged", Value::integer(unchanged));
  return d;
}

}  // namespace orlith::objstore
