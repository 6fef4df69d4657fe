#include "orlith/engine/objstore/dag_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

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

StagingHold::StagingHold(const Store& store, const std::string& agent)
    : lock_(store.staging_lock_path(agent)) {}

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
  idx.fresh = fresh->as_bool();
  auto ids = [&](const Value& list, std::vector<std::string>& out) {
    for (const Value& e : list.array_items()) {
      if (!e.is_string() || !is_hex_id(e.as_string())) throw StoreError(bad);
      out.push_back(e.as_string());
    }
  };
  ids(*entries, idx.entries);
  // Index files written before anything was ever set aside have no such member.
  if (const Value* aside = member(v, "set_aside")) {
    if (!aside->is_array()) throw StoreError(bad);
    ids(*aside, idx.set_aside);
  }
  // Nor have those written before journals.
  if (const Value* gen = member(v, "journal")) {
    if (!gen->is_string() || gen->as_string().empty() || gen->as_string().find('\n') != std::string::npos)
      throw StoreError(bad);
    idx.journal = gen->as_string();
  }
  return idx;
}

namespace {

std::string journal_header(const std::string& generation) {
  return "orlith staging journal " + (generation.empty() ? std::string("-") : generation) + "\n";
}

// One line of the journal (without its newline) as an entry; false when it
// is damaged.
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

}  // namespace

Store::Staging Store::read_staging(const std::string& agent, bool tolerant) const {
  Staging s;
  s.index = read_index(agent);
  const std::string text = io::journal_read(journal_path(agent), journal_header(s.index.journal));
  std::unordered_set<std::string> seen(s.index.entries.begin(), s.index.entries.end());
  std::size_t at = 0;
  Staged e;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    const std::string_view line(text.data() + at, nl - at);
    at = nl + 1;
    if (!parse_line(line, e.id, e.bytes)) {
      if (tolerant) continue;
      throw StoreError("object store: damaged staging journal of this agent");
    }
    if (seen.insert(e.id).second) s.journal.push_back(std::move(e));
  }
  return s;
}

void Store::journal(const std::string& agent, const Index& idx, const std::string& line) {
  const std::string dir = io::join(root_, "staging");
  if (!io::is_dir(dir)) {
    io::mkdir(dir, false, true);
    io::sync_folder(root_);
  }
  io::journal_append(journal_path(agent), journal_header(idx.journal), line);
}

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
  while (!io::journal_keep(journal_path(agent), io::join(dir, name + ".pack")))
    name = ids::sha256_hex(name + ids::uuid4());
  return true;
}

void Store::drop_journal(const std::string& agent) noexcept {
  // Stale once the index is written; a name left behind is started afresh
  // by the next add.
  (void)::unlink(journal_path(agent).c_str());
}

std::optional<std::string> Store::read_packed(const std::string& id) const {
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
        // A pack cut short: a damaged copy.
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
  // journal went stale), which may hold it again.
  std::vector<std::string> names;
  try {
    names = io::list_dir(dir);
  } catch (const io::Error& e) {
    if (e.err == ENOENT || e.err == ENOTDIR) return std::nullopt;
    throw;
  }
  for (const std::string& name : names) {
    if (name.size() != 69 || name.compare(64, 5, ".pack") != 0) continue;
    const std::string path = io::join(dir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // packs are ours: regular files
    auto [seen, fresh] = p.read_to.emplace(name, 0);
    if (fresh) p.names.push_back(name);
    const std::uint64_t from = seen->second;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size <= from) continue;  // nothing new
    std::string text;
    try {
      text = io::read_own_range(path, from, size);
    } catch (const io::Error&) {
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
  if (std::optional<std::string> again = found()) return again;
  return got;
}

void Store::write_index(const std::string& agent, Index idx) {
  Value v = Value::make_object();
  v.set("agent_id", Value::string(agent));
  v.set("fresh", Value::boolean(idx.fresh));
  Value entries = Value::make_array();
  for (const std::string& e : idx.entries) entries.push_back(Value::string(e));
  v.set("entries", std::move(entries));
  if (!idx.set_aside.empty()) {
    Value aside = Value::make_array();
    for (const std::string& e : idx.set_aside) aside.push_back(Value::string(e));
    v.set("set_aside", std::move(aside));
  }
  // A new generation: the journal that went with the old index is taken in.
  v.set("journal", Value::string(ids::uuid4()));
  io::write_own(index_path(agent), json::write(v, json::Style::Compact));
}

namespace {

// `ids` with `more` appended, each id once, first places kept.
std::vector<std::string> joined(std::vector<std::string> ids, const std::vector<std::string>& more) {
  std::unordered_set<std::string> seen(ids.begin(), ids.end());
  for (const std::string& e : more)
    if (seen.insert(e).second) ids.push_back(e);
  return ids;
}

}  // namespace

// --- operations ----------------------------------------------------------------

void Store::stage(const std::string& agent, const std::string& blob) {
  if (!is_hex_id(blob)) throw StoreError("object store: invalid object id" + quoted(blob));
  StagingHold staging(*this, agent);
  io::FileLock lock(io::join(root_, "lock"));
  const Index idx = read_index(agent);
  for (const std::string& e : idx.entries)
    if (e == blob) return;  // already staged: the same content adds nothing
  // (A second line for a blob in the journal is read as one.)
  journal(agent, idx, blob + "\n");
}

std::string Store::stage_blob(const std::string& agent, const Value& blob) {
  const std::string bytes = json::write(blob, json::Style::Compact);
  std::string id = ids::sha256_hex(bytes);
  if (io::is_file(object_path(id)) || bytes.find('\n') != std::string::npos) {
    // Written before (a damaged copy is repaired now), or, should compact
    // JSON ever hold a line break, written now: the journal names it.
    put_bytes(id, bytes);
    stage(agent, id);
    return id;
  }
  StagingHold staging(*this, agent);
  io::FileLock lock(io::join(root_, "lock"));
  const Index idx = read_index(agent);
  for (const std::string& e : idx.entries)
    if (e == id) return id;
  std::string line;
  line.reserve(id.size() + bytes.size() + 2);
  line.append(id).append(" ").append(bytes).append("\n");
  journal(agent, idx, line);
  return id;
}

Value Store::staged_entries(const std::string& agent) const {
  // Read under the store's lock (shared), so that the index and its
  // journal are read as one; where the lock file cannot be made (a
  // read-only store), as they are.
  std::unique_ptr<io::FileLock> lock;
  try {
    lock = std::make_unique<io::FileLock>(io::join(root_, "lock"), io::FileLock::Mode::Shared);
  } catch (const io::Error&) {
  }
  const Staging s = read_staging(agent);
  Value out = Value::make_array();
  for (const std::string& e : s.index.entries) out.push_back(entry_map(e));
  for (const Staged& e : s.journal) {
    if (e.bytes.empty()) {
      out.push_back(entry_map(e.id));
      continue;
    }
    Value blob;
    json::ParseError err;
    const Value* t = nullptr;
    if (json::parse(e.bytes, blob, err) && blob.is_object()) t = blob.find("type");
    if (!t || !t->is_string() || t->as_string() != "blob")
      throw StoreError("object store: damaged staging journal of this agent");
    Value entry = Value::make_object();
    entry.set("sha", Value::string(e.id));
    for (const json::Member& m : blob.object_items())
      if (m.first != "type") entry.set(m.first, m.second);
    out.push_back(std::move(entry));
  }
  return out;
}

void Store::reset(const std::string& agent) {
  StagingHold staging(*this, agent);
  io::FileLock lock(io::join(root_, "lock"));
  Index idx;
  idx.fresh = true;
  bool packed = false;
  try {
    // Also what a reset whose commit never came left staged: nothing staged
    // is dropped, whoever staged it.
    const Staging old = read_staging(agent, /*tolerant=*/true);
    packed = pack_journal(agent, old);
    std::vector<std::string> staged = old.index.entries;
    for (const Staged& e : old.journal) staged.push_back(e.id);
    idx.set_aside = joined(old.index.set_aside, staged);
  } catch (const StoreError&) {
    // A damaged index names nothing that could be kept (nor does the journal
    // of a generation it no longer names): reset starts afresh.
  }
  write_index(agent, std::move(idx));
  if (packed) drop_journal(agent);
}

std::optional<std::string> Store::commit(const std::string& agent, const std::string& message,
                                         const std::optional<std::string>& author) {
  StagingHold staging(*this, agent);
  io::FileLock lock(io::join(root_, "lock"));
  const std::optional<std::string> head = read_head(agent);
  const Staging staging_now = read_staging(agent);
  const Index& idx = staging_now.index;
  std::vector<std::string> staged = idx.entries;
  std::unordered_set<std::string> journaled;  // with their bytes
  for (const Staged& e : staging_now.journal) {
    staged.push_back(e.id);
    if (!e.bytes.empty()) journaled.insert(e.id);
  }

  std::vector<std::string> head_entries;
  if (head) head_entries = read_tree(read_commit(*head).tree);

  std::vector<std::string> entries;
  if (!idx.fresh) entries = head_entries;
  std::unordered_set<std::string> seen(entries.begin(), entries.end());
  for (const std::string& e : staged) {
    if (!seen.insert(e).second) continue;
    // A staged blob must be intact (or, journaled, kept) before a tree names it.
    if (!journaled.count(e)) read_object(e, "blob");
    entries.push_back(e);
  }

  // After the commit (or none) the index holds only what a reset set aside.
  Index after;
  after.entries = idx.set_aside;

  // Journaled blobs are kept (also those the head names already: a copy
  // added again repairs a damaged one) before the index drops the journal.
  const bool packed = pack_journal(agent, staging_now);
  if (entries == head_entries) {
    // Nothing changes: no commit. What was staged is already in the head.
    if (idx.fresh || !staged.empty()) write_index(agent, std::move(after));
    if (packed) drop_journal(agent);
    return std::nullopt;
  }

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

  // The head moves first: should clearing the index fail, its entries are
  // already in the head and the next commit finds nothing new in them.
  write_head(agent, commit_id);
  write_index(agent, std::move(after));
  if (packed) drop_journal(agent);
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
