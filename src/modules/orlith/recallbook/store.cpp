// Plumbing of the memory store: errors, attributes, arguments, agent folders,
// the store lock and the record-list files.
#include "store.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "orlith/core/canonical.hpp"
#include "orlith/core/clock.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/ids.hpp"
#include "orlith/core/keyword_score.hpp"
#include "orlith/core/text.hpp"
#include "orlith/glue/paths.hpp"
#include "orlith/glue/pyjson.hpp"
#include "orlith/glue/streams.hpp"
#include "partial.hpp"

namespace orlith::recallbook {

// ---- arguments ------------------------------------------------------------

void check_word_lists(PyObject* map, const char* fn, const std::string& where) {
  if (!PyDict_Check(map)) return;
  for (const char* key : {"keywords", "persons", "entities"}) {
    PyObject* v = py::dict_get(map, key);
    if (v == nullptr) {
      if (PyErr_Occurred()) py::raise_pending();
      continue;
    }
    std::string param = where + "[\"" + key + "\"]";
    py::check(py::check_text_list(v, fn, param.c_str()));
  }
}

// ---- record lists ----------------------------------------------------------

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

ListKind parse_list_kind(std::string_view name) {
  if (name == "memories") return ListKind::Memories;
  if (name == "documents") return ListKind::Documents;
  if (name == "checkpoints") return ListKind::Checkpoints;
  if (name == "logs") return ListKind::Logs;
  Ref shown = Ref::steal(PyObject_Repr(py::str(name).get()));
  std::string s;
  py::check(shown && py::to_wtf8(shown.get(), s));
  py::raise_value("data_type must be one of 'memories', 'documents', 'checkpoints', 'logs', not " + s);
}

std::string agent_dir(PyObject* self, std::string_view agent_id) {
  Ref agents = py::getattr(self, "agents_path");
  std::string base;
  py::check(py::fs_path(agents.get(), base));
  std::string name = text::sanitize_id(agent_id);
  if (name.empty()) return base;  // joining with the empty name gives the folder itself
  return io::join(base, name);
}

namespace {

// A default file is only ever created, never replaced: another thread may
// have made it and stored records in it since the caller looked.
void write_new_file(const std::string& path, std::string_view data) { (void)io::create_new(path, data); }

}  // namespace

namespace {

constexpr const char* kDefaultLists[] = {"memories.json", "documents.json", "checkpoints.json", "logs.json"};

bool agent_complete(const std::string& dir) {
  if (!io::is_dir(dir)) return false;
  for (const char* name : kDefaultLists)
    if (!io::exists(io::join(dir, name))) return false;
  return io::exists(io::join(dir, "settings.json"));
}

std::string root_of(PyObject* self) {
  Ref root = py::getattr(self, "root_path");
  std::string out;
  py::check(py::fs_path(root.get(), out));
  return out;
}

}  // namespace

void recover_lists(const std::string& dir) {
  for (const char* name : kDefaultLists) {
    std::string p = io::join(dir, name);
    if (io::append_pending(p)) io::recover_append(p);
  }
}

namespace {

std::string agent_lock_path(PyObject* self, std::string_view agent_id) {
  std::string root = root_of(self);
  return py::guard([&] { return io::lock_path(root, io::kAgentLock, text::sanitize_id(agent_id)); });
}

}  // namespace

AgentLock::AgentLock(PyObject* self, std::string_view agent_id) {
  const std::string root = root_of(self);
  const std::string name = text::sanitize_id(agent_id);
  const bool first =
      !io::ReentrantFileLock::held(py::guard([&] { return io::lock_path(root, io::kAgentLock, name); }));
  lock_ = py::hold_lock(root, io::kAgentLock, name);
  if (!first) return;
  // A writer that was killed in the middle of an append left its undo
  // record: the list gets its old bytes back before anything reads it.
  std::string dir = agent_dir(self, agent_id);
  py::guard([&] {
    py::GilRelease nogil;
    recover_lists(dir);
    return true;
  });
}

ListReadLock::ListReadLock(PyObject* self, std::string_view agent_id) {
  const std::string path = agent_lock_path(self, agent_id);
  const std::string dir = agent_dir(self, agent_id);
  auto pending = [&] {
    for (const char* name : kDefaultLists)
      if (io::append_pending(io::join(dir, name))) return true;
    return false;
  };
  if (io::ReentrantFileLock::held(path)) {
    py::guard([&] {
      py::GilRelease nogil;
      recover_lists(dir);
      return true;
    });
    return;
  }
  for (;;) {
    bool found = py::guard([&] {
      py::GilRelease nogil;
      lock_ = std::make_unique<io::SharedFileLock>(path);
      return pending();
    });
    if (!found) return;
    // Left by a writer that is gone (a live one holds the lock): put back
    // under the lock taken as a writer, then read as a reader again.
    lock_.reset();
    AgentLock writer(self, agent_id);
  }
}

std::string ensure_agent(PyObject* self, std::string_view agent_id) {
  std::string dir = agent_dir(self, agent_id);
  // Already complete: nothing to make (the usual case, without the lock).
  if (py::guard([&] {
        py::GilRelease nogil;
        return agent_complete(dir);
      }))
    return dir;
  // Made under the agent's lock, so that a delete_agent never meets a folder
  // that is being filled.
  AgentLock lock(self, agent_id);
  py::guard([&] {
    py::GilRelease nogil;
    io::mkdir(dir, /*parents=*/false, /*exist_ok=*/true);
    for (const char* name : kDefaultLists) {
      std::string p = io::join(dir, name);
      if (!io::exists(p)) write_new_file(p, "[]");
    }
    std::string settings = io::join(dir, "settings.json");
    if (!io::exists(settings)) {
      json::Value m = json::Value::make_object();
      m.set("created_at", json::Value::string(clock::now_iso()));
      write_new_file(settings, json::write(m, json::Style::Indent2));
    }
    return true;
  });
  return dir;
}

namespace {

// The ListUndo objects open on this thread, innermost last.
thread_local std::vector<ListUndo*> t_list_undos;

}  // namespace

ListUndo::ListUndo(const std::string& path) : path_(path) {
  backup_ = py::guard([&] { return std::make_unique<io::FileBackup>(path); });
  t_list_undos.push_back(this);
}

ListUndo::~ListUndo() {
  auto it = std::find(t_list_undos.begin(), t_list_undos.end(), this);
  if (it != t_list_undos.end()) t_list_undos.erase(it);
}

void ListUndo::keep_old() { backup_->keep_old(); }

void keep_before_replace(const std::string& path) {
  for (ListUndo* u : t_list_undos)
    if (u->path() == path) u->keep_old();
}

void ListTails::note(const std::string& path, const io::FileVersion& v, std::size_t count) {
  if (entries.size() >= kMaxFiles && entries.find(path) == entries.end()) entries.clear();
  Entry& e = entries[path];
  e.version = v;
  e.count = count;
}

void ListUndo::restore() noexcept {
  try {
    backup_->restore();
  } catch (const std::exception& e) {
    py::KeepPendingError keep;
    PyErr_SetString(PyExc_OSError, e.what());
    PyErr_WriteUnraisable(nullptr);
  }
}

std::string list_file(const std::string& dir, ListKind k) {
  std::string name = list_name(k);
  name += ".json";
  return io::join(dir, name);
}

namespace {

// Turns the bytes of a list file into the loaded list (errors as reading it
// with the interpreter would raise).
void parse_list(std::string_view bytes, LoadedList& out) {
  py::check(py::parse_bytes(bytes, out.value));
  if (!out.value.is_array() && !out.value.is_null()) {
    std::string msg = "_load_agent_data() must return list or None, not ";
    msg += kw::type_name(out.value);
    out.value = json::Value();
    py::raise_type(msg);
  }
}

}  // namespace

namespace {

// The file's bytes, or false when there is none (also when it goes between
// the test and the read: a deleted agent reads as a new one).
bool read_present(const std::string& path, std::string& bytes) {
  if (!io::exists(path)) return false;
  try {
    bytes = io::read_file(path);
  } catch (const io::Error& e) {
    if (e.err == ENOENT) return false;
    throw;
  }
  return true;
}

}  // namespace

bool read_if_present(const std::string& path, std::string& bytes) {
  return py::guard([&] {
    py::GilRelease nogil;
    return read_present(path, bytes);
  });
}

void read_list(const std::string& path, LoadedList& out) {
  out.path = path;
  std::string bytes;
  if (!read_if_present(path, bytes)) {
    out.value = json::Value::make_array();
    return;
  }
  parse_list(bytes, out);
}

namespace {

ListTails& tails_of(PyObject* self) { return nb::inst_ptr<Recallbook>(nb::handle(self))->tails; }

// Notes the version of a list file that was just written whole.
void note_written(PyObject* self, const std::string& path, std::string_view data, std::size_t count) {
  const io::FileStamp st = io::stamp_of(path);
  if (!st.known) return;
  tails_of(self).note(path, io::version_of(st, data), count);
}

// The records' text at depth one, as a whole write of a list holding them
// would put it between "[\n" and "\n]".
std::string items_text(json::Array items) {
  json::Value arr = json::Value::make_array();
  arr.array_items() = std::move(items);
  std::string out;
  json::write(arr, json::Style::Indent2, out);
  return out.substr(2, out.size() - 4);
}

// Appends the records' text in place to a list file in the writer's own
// form that holds `count` records and whose stamp is `before`; notes the new
// version. False when the file does not end as such a list does (nothing
// was written then).
bool append_known(PyObject* self, const std::string& path, std::string_view text, std::size_t n,
                  std::size_t count, const io::FileStamp& before) {
  ListTails& tails = tails_of(self);
  // "[]" becomes "[\n" + records + "\n]"; "...\n]" becomes "...,\n" + records + "\n]".
  const bool empty = count == 0;
  const std::string_view tail = empty ? std::string_view("]") : std::string_view("\n]");
  std::string entry;
  entry.reserve(text.size() + 2);
  entry.append(empty ? "\n" : ",\n");
  entry.append(text);
  if (empty) entry.push_back('\n');
  const std::size_t at = before.size - tail.size() + (empty ? 1 : 2);
  bool done = py::guard([&] {
    py::GilRelease nogil;
    return io::append_before_tail(path, tail, entry);
  });
  if (!done) {
    tails.entries.erase(path);
    return false;
  }
  io::FileVersion v;
  v.stamp = io::stamp_of(path);
  if (io::stamp_is_racy(v.stamp)) {
    // A file system that keeps no fine times: the next change reads it whole.
    tails.entries.erase(path);
    v = io::FileVersion();
  } else {
    tails.note(path, v, count + n);
  }
  scan_appended(self, path, before, v, at, text);
  return true;
}

// Appends in place when the store knows the file's version and no record
// has to go; false when it cannot (nothing was written then).
bool append_in_place(PyObject* self, const std::string& path, std::string_view text, std::size_t n,
                     std::size_t bound) {
  ListTails& tails = tails_of(self);
  auto it = tails.entries.find(path);
  if (it == tails.entries.end()) return false;
  ListTails::Entry known = it->second;
  if (bound != 0 && known.count + n > bound) return false;
  const io::FileStamp before = io::stamp_of(path);
  bool current = py::guard([&] {
    py::GilRelease nogil;
    std::string bytes;
    return io::still_current(known.version, before, [&]() -> std::string_view {
      if (!read_present(path, bytes)) bytes.clear();
      return bytes;
    });
  });
  if (!current) {
    tails.entries.erase(path);
    return false;
  }
  return append_known(self, path, text, n, known.count, before);
}

}  // namespace

void append_items(PyObject* self, const std::string& path, json::Array items, std::size_t bound) {
  const std::size_t n = items.size();
  if (n == 0) return;
  // The new records' text, made while the records are still here (a value
  // that cannot be written raises before the file is touched).
  std::string text;
  {
    json::Array copy = items;
    text = py::guard([&] {
      py::GilRelease nogil;
      return items_text(std::move(copy));
    });
  }
  if (append_in_place(self, path, text, n, bound)) return;
  const ReadLimits limits = current_read_limits();
  std::string bytes, out;
  bool missing = false, canonical = false;
  std::vector<std::size_t> starts;
  io::FileStamp before;
  py::guard([&] {
    py::GilRelease nogil;
    before = io::stamp_of(path);
    if (!io::exists(path))
      missing = true;
    else
      bytes = io::read_file(path);
    std::string_view view = missing ? std::string_view("[]") : std::string_view(bytes);
    canonical = json::canonical_array(view, starts, limits.max_int_digits, limits.max_depth);
    return true;
  });
  if (canonical) {
    const std::size_t total = starts.size() + n;
    // In the writer's own form and nothing to drop: only the new records
    // are written, in place.
    if (!missing && (bound == 0 || total <= bound) &&
        append_known(self, path, text, n, starts.size(), before))
      return;
    // Otherwise the new records are spliced into a rewrite of the file.
    py::guard([&] {
      py::GilRelease nogil;
      std::string_view view = missing ? std::string_view("[]") : std::string_view(bytes);
      out = json::spliced_append(view, starts, std::move(items), bound);
      keep_before_replace(path);
      io::write_atomic(path, out);
      return true;
    });
    note_written(self, path, out, bound != 0 && total > bound ? bound : total);
    return;
  }
  LoadedList list;
  list.path = path;
  parse_list(bytes, list);
  if (list.is_null()) raise_null_append();
  json::Array& arr = list.value.array_items();
  for (auto& v : items) arr.push_back(std::move(v));
  if (bound != 0 && arr.size() > bound)
    arr.erase(arr.begin(), arr.end() - static_cast<std::ptrdiff_t>(bound));
  write_list(self, path, list.value);
}

void write_list(PyObject* self, const std::string& path, const json::Value& list) {
  std::string data;
  py::guard([&] {
    py::GilRelease nogil;
    json::write(list, json::Style::Indent2, data);
    keep_before_replace(path);
    io::write_atomic(path, data);
    return true;
  });
  if (list.is_array())
    note_written(self, path, data, list.array_items().size());
  else
    tails_of(self).entries.erase(path);
}

std::vector<json::Value> ListView::pick(const std::vector<std::size_t>& positions) {
  if (full) {
    std::vector<json::Value> out;
    out.reserve(positions.size());
    for (std::size_t p : positions) out.push_back(elements[p]);
    return out;
  }
  py::GilRelease nogil;
  return pick_elements(bytes, positions);
}

void load_view(PyObject* self, std::string_view agent_id, ListKind k,
               std::initializer_list<std::string_view> keys, ListView& out) {
  std::string dir = ensure_agent(self, agent_id);
  ReadLimits limits = current_read_limits();
  ListReadLock read_lock(self, agent_id);
  StoreLock lock(self);
  std::string path = list_file(dir, k);
  bool missing = false, scanned = false;
  PartialList pl;
  py::guard([&] {
    py::GilRelease nogil;
    if (!read_present(path, out.bytes)) {
      missing = true;
      return true;
    }
    scanned = scan_partial(out.bytes, keys, limits, pl);
    return true;
  });
  if (missing) {
    out.top = json::Kind::Array;
    out.full = true;
    return;
  }
  if (scanned) {
    out.top = pl.top;
    out.elements = std::move(pl.elements);
    out.full = false;
  } else {
    // Not read by the quick pass: the full reader gives the value or the error.
    LoadedList list;
    parse_list(out.bytes, list);
    out.top = list.value.kind();
    if (list.value.is_array()) out.elements = std::move(list.value.array_items());
    out.full = true;
  }
  if (out.top != json::Kind::Array && out.top != json::Kind::Null) {
    std::string msg = "_load_agent_data() must return list or None, not ";
    switch (out.top) {
      case json::Kind::Bool:
        msg += "bool";
        break;
      case json::Kind::Int:
      case json::Kind::BigInt:
        msg += "int";
        break;
      case json::Kind::Float:
        msg += "float";
        break;
      case json::Kind::String:
        msg += "str";
        break;
      default:
        msg += "dict";
        break;
    }
    py::raise_type(msg);
  }
}

void raise_null_append() { py::raise_attr("'NoneType' object has no attribute 'append'"); }
void raise_null_iter() { py::raise_type("'NoneType' object is not iterable"); }
void raise_not_map(const json::Value& v) {
  py::raise_attr(std::string("'") + kw::type_name(v) + "' object has no attribute 'get'");
}

json::Value to_record_value(PyObject* o) {
  json::Value v;
  py::check(py::to_value(o, /*default_str=*/true, v));
  return v;
}

Ref to_py(const json::Value& v) { return py::own(py::to_python(v)); }

// ---- activity records -------------------------------------------------------

void log_activity(PyObject* self, std::string_view agent_id, std::string_view log_type,
                  std::string_view action, std::string_view resource_type, std::string_view resource_id,
                  std::string_view actor_type, std::string_view actor_id, PyObject* details) {
  json::Value rec = json::Value::make_object();
  rec.object_items().reserve(10);
  rec.set("id", json::Value::string(ids::uuid4()));
  rec.set("agent_id", json::Value::string(std::string(agent_id)));
  rec.set("log_type", json::Value::string(std::string(log_type)));
  rec.set("action", json::Value::string(std::string(action)));
  rec.set("resource_type", json::Value::string(std::string(resource_type)));
  rec.set("resource_id", json::Value::string(std::string(resource_id)));
  rec.set("actor_type", json::Value::string(std::string(actor_type)));
  rec.set("actor_id", json::Value::string(std::string(actor_id)));
  bool has_details = details != nullptr && details != Py_None && py::truth(details);
  rec.set("details", json::Value::make_object());
  rec.set("created_at", json::Value::string(clock::now_iso()));

  // The details are written as they are at this moment (a value that cannot
  // be written raises here, before the file is touched).
  if (has_details) *rec.find("details") = to_record_value(details);
  AgentLock agent_lock(self, agent_id);
  std::string dir = ensure_agent(self, agent_id);
  StoreLock lock(self);
  json::Array items;
  items.push_back(std::move(rec));
  append_items(self, list_file(dir, ListKind::Logs), std::move(items), 1000);
}

// ---- counting -------------------------------------------------------------

std::int64_t count_records(PyObject* self, std::string_view agent_id, ListKind k, const char* key,
                           const std::optional<std::string>& filter) {
  ListView list;
  load_view(self, agent_id, k, {std::string_view(key)}, list);
  bool filtered = filter.has_value() && !filter->empty();
  if (list.is_null()) {
    if (!filtered) py::raise_type("object of type 'NoneType' has no len()");
    raise_null_iter();
  }
  if (!filtered) return static_cast<std::int64_t>(list.elements.size());
  std::int64_t n = 0;
  for (const auto& r : list.elements) {
    if (!r.is_object()) raise_not_map(r);
    const json::Value* v = r.find(key);
    if (v != nullptr && v->is_string() && v->as_string() == *filter) ++n;
  }
  return n;
}

}  // namespace orlith::recallbook
