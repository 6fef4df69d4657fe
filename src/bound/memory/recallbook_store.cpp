// Plumbing of the memory store: errors, attributes, arguments, agent folders,
// the store lock and the record-list files.
#include <algorithm>
#include <cerrno>
#include <utility>

#include "orlith/bound/memory/recallbook.hpp"
#include "orlith/bound/memory/recallbook_partial.hpp"
#include "orlith/core/clock.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/ids.hpp"
#include "orlith/core/keyword_score.hpp"
#include "orlith/core/text.hpp"
#include "orlith/engine/memory/records.hpp"
#include "orlith/kit/paths.hpp"
#include "orlith/kit/pyjson.hpp"
#include "orlith/kit/streams.hpp"

namespace orlith::recallbook {

// ---- arguments ------------------------------------------------------------

void check_word_lists(PyObject* map, const char* fn, const std::string& where) {
  if (!PyDict_Check(map)) return;
  for (const char* key : {"keywords", "persons", "entities"}) {
    PyObject* v = py::found(py::dict_get(map, key));
    if (v == nullptr) {
      continue;
    }
    std::string param = where + "[\"" + key + "\"]";
    py::text_list_arg(v, fn, param.c_str());
  }
}

nb::object check_memory_updates(PyObject* updates, const char* fn) {
  check_word_lists(updates, fn, "updates");
  auto where = [](const char* key) { return std::string("updates[\"") + key + "\"]"; };
  for (const char* key : {"content", "memory_type"}) {
    if (PyObject* v = py::found(py::dict_get(updates, key)))
      py::kind_arg(v, py::Kind::Str, fn, where(key).c_str());
  }
  for (const char* key : {"lossless_restatement", "topic"}) {
    if (PyObject* v = py::found(py::dict_get(updates, key)))
      py::kind_arg(v, py::Kind::Str, fn, where(key).c_str(), true);
  }
  if (PyObject* v = py::found(py::dict_get(updates, "metadata")))
    py::kind_arg(v, py::Kind::Dict, fn, where("metadata").c_str(), true);
  PyObject* imp = py::found(py::dict_get(updates, "importance"));
  if (imp == nullptr) return nb::borrow(updates);
  const double d = py::float_arg(imp, fn, where("importance").c_str());
  if (PyFloat_Check(imp) || PyLong_Check(imp)) return nb::borrow(updates);
  // Another kind of number is stored as add_memory stores it: a float.
  nb::object copy = py::own(PyDict_Copy(updates));
  nb::object f = py::own(PyFloat_FromDouble(d));
  py::check_int(PyDict_SetItemString(copy.ptr(), "importance", f.ptr()));
  return copy;
}

// ---- record lists ----------------------------------------------------------

ListKind parse_list_kind(std::string_view name) {
  if (std::optional<ListKind> k = memory::list_kind(name)) return *k;
  nb::object shown = py::own(PyObject_Repr(py::str(name).ptr()));
  std::string s;
  s = py::text(shown.ptr());
  py::raise_value("data_type must be one of 'memories', 'documents', 'checkpoints', 'logs', not " + s);
}

std::string agent_dir(PyObject* self, std::string_view agent_id) {
  nb::object agents = py::getattr(self, "agents_path");
  std::string base;
  base = py::fs_path(agents.ptr());
  std::string name = text::sanitize_id(agent_id);
  if (name.empty()) return base;  // joining with the empty name gives the folder itself
  return io::join(base, name);
}

namespace {

std::string root_of(PyObject* self) {
  nb::object root = py::getattr(self, "root_path");
  std::string out;
  out = py::fs_path(root.ptr());
  return out;
}

}  // namespace

std::string agent_lock_path(PyObject* self, std::string_view agent_id) {
  std::string root = root_of(self);
  return py::guard([&] { return io::lock_path(root, io::kAgentLock, text::sanitize_id(agent_id)); });
}

namespace {

// Puts back the lists of the folder that a killed writer left in the middle
// of an append; a list found in another state is left as it is, with one
// line on the diagnostics channel.
void recover(const std::string& dir) {
  std::vector<std::string> notices = py::guard_nogil([&] { return memory::recover_lists(dir); });
  for (const std::string& n : notices) kDiag.err(n);
}

// The errors of a reader that may not change the files it reads.
bool cannot_write(nb::python_error& e) {
  if (!e.matches(PyExc_OSError)) return false;
  nb::object err = nb::steal(PyObject_GetAttrString(e.value().ptr(), "errno"));
  if (!err) {
    PyErr_Clear();
    return false;
  }
  const long code = PyLong_AsLong(err.ptr());
  if (code == -1 && PyErr_Occurred()) PyErr_Clear();
  return code == EROFS || code == EACCES || code == EPERM;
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
  recover(agent_dir(self, agent_id));
}

ListReadLock::ListReadLock(PyObject* self, std::string_view agent_id) {
  const std::string path = agent_lock_path(self, agent_id);
  const std::string dir = agent_dir(self, agent_id);
  if (io::ReentrantFileLock::held(path)) {
    recover(dir);
    return;
  }
  for (;;) {
    bool found = py::guard_nogil([&] {
      lock_ = std::make_unique<io::SharedFileLock>(path);
      return memory::lists_pending(dir);
    });
    if (!found) return;
    // Left by a writer that is gone (a live one holds the lock): put back
    // under the lock taken as a writer, then read as a reader again.
    lock_.reset();
    try {
      AgentLock writer(self, agent_id);
    } catch (nb::python_error& e) {
      if (!cannot_write(e)) throw;
      // Not ours to put back (a read-only mount, another user's store):
      // the lists read as they were before the append, and nothing changes.
      lock_ = py::guard_nogil([&] { return std::make_unique<io::SharedFileLock>(path); });
      before_ = std::make_unique<memory::ReadAsBefore>(dir);
      return;
    }
  }
}

std::string ensure_agent(PyObject* self, std::string_view agent_id) {
  std::string dir = agent_dir(self, agent_id);
  // Already complete: nothing to make (the usual case, without the lock).
  if (py::guard_nogil([&] { return memory::agent_complete(dir); })) return dir;
  // Made under the agent's lock, so that a delete_agent never meets a folder
  // that is being filled.
  AgentLock lock(self, agent_id);
  py::guard_nogil([&] {
    memory::make_agent(dir, clock::now_iso());
    return true;
  });
  return dir;
}

AppendUndo::AppendUndo(const std::string& dir, ListKind k)
    : group_(py::guard([&] {
        return std::make_unique<io::AppendGroup>(memory::change_files(dir, k), memory::kListTail);
      })) {}

AppendUndo::AppendUndo(const std::vector<std::string>& files)
    : group_(py::guard([&] { return std::make_unique<io::AppendGroup>(files, memory::kListTail); })) {}

AppendUndo::~AppendUndo() {
  py::GilRelease nogil;
  group_.reset();
}

void AppendUndo::commit() {
  py::guard_nogil([&] {
    group_->commit();
    return true;
  });
}

ListUndo::ListUndo(const std::string& path)
    : backup_(py::guard([&] { return std::make_unique<memory::ListBackup>(path); })) {}

void ListUndo::restore() noexcept {
  try {
    backup_->restore();
  } catch (const std::exception& e) {
    py::KeepPendingError keep;
    PyErr_SetString(PyExc_OSError, e.what());
    PyErr_WriteUnraisable(nullptr);
  }
}

namespace {

// Turns the bytes of a list file into the loaded list (errors as reading it
// with the interpreter would raise).
void parse_list(std::string_view bytes, LoadedList& out) {
  py::parse_into(bytes, out.value);
  if (!out.value.is_array() && !out.value.is_null()) {
    std::string msg = "_load_agent_data() must return list or None, not ";
    msg += kw::type_name(out.value);
    out.value = json::Value();
    py::raise_type(msg);
  }
}

}  // namespace

bool read_if_present(const std::string& path, std::string& bytes) {
  return py::guard_nogil([&] { return memory::read_present(path, bytes); });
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

ReadLimits current_read_limits() {
  ReadLimits l;
  l.max_int_digits = py::int_max_str_digits();
  l.max_depth = py::remaining_recursion();
  if (l.max_depth > json::kMaxDepth) l.max_depth = json::kMaxDepth;
  return l;
}

namespace {

ListTails& tails_of(PyObject* self) { return nb::inst_ptr<Recallbook>(nb::handle(self))->tails; }

// Where the version of the agent's list of kind `k` is noted for the stores
// that open it later: a slot of the agent's lock file.
memory::NoteSlot note_slot_of(PyObject* self, std::string_view agent_id, ListKind k) {
  return memory::note_slot(agent_lock_path(self, agent_id), k);
}

}  // namespace

void append_items(PyObject* self, std::string_view agent_id, ListKind k, const std::string& path,
                  json::Array items, std::size_t bound) {
  const std::size_t n = items.size();
  if (n == 0) return;
  // The new records' text, made while the records are still here (a value
  // that cannot be written raises before the file is touched).
  std::string text;
  {
    json::Array copy = items;
    text = py::guard_nogil([&] { return memory::items_text(std::move(copy)); });
  }
  const ReadLimits limits = current_read_limits();
  ListTails& tails = tails_of(self);
  const memory::NoteSlot slot = note_slot_of(self, agent_id, k);
  memory::Appended done =
      py::guard_nogil([&] { return memory::append_records(tails, path, text, items, bound, limits, &slot); });
  if (done.how == memory::Appended::How::InPlace) {
    scan_appended(self, path, done.before, done.after, done.at, text, done.generation);
    return;
  }
  if (done.how == memory::Appended::How::Rewritten) return;
  // Not in the writer's form: the full reader gives the list (or the error).
  LoadedList list;
  list.path = path;
  parse_list(done.bytes, list);
  if (list.is_null()) raise_null_append();
  json::Array& arr = list.value.array_items();
  for (auto& v : items) arr.push_back(std::move(v));
  if (bound != 0 && arr.size() > bound)
    arr.erase(arr.begin(), arr.end() - static_cast<std::ptrdiff_t>(bound));
  write_list(self, agent_id, k, path, list.value);
}

void write_list(PyObject* self, std::string_view agent_id, ListKind k, const std::string& path,
                const json::Value& list) {
  ListTails& tails = tails_of(self);
  const memory::NoteSlot slot = note_slot_of(self, agent_id, k);
  py::guard_nogil([&] {
    memory::write_list(tails, path, list, &slot);
    return true;
  });
}

std::vector<json::Value> pick(const ListView& list, const std::vector<std::size_t>& positions) {
  py::GilRelease nogil;
  return list.pick(positions);
}

void load_view(PyObject* self, std::string_view agent_id, ListKind k,
               std::initializer_list<std::string_view> keys, ListView& out) {
  std::string dir = ensure_agent(self, agent_id);
  ReadLimits limits = current_read_limits();
  ListReadLock read_lock(self, agent_id);
  StoreLock lock(self);
  std::string path = list_file(dir, k);
  const bool scanned = py::guard_nogil([&] { return memory::read_view(path, keys, limits, out); });
  if (!scanned) {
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
  v = py::to_value(o, /*default_str=*/true);
  return v;
}

nb::object to_py(const json::Value& v) { return py::to_python(v); }

// ---- activity records -------------------------------------------------------

void log_activity(PyObject* self, std::string_view agent_id, std::string_view log_type,
                  std::string_view action, std::string_view resource_type, std::string_view resource_id,
                  std::string_view actor_type, std::string_view actor_id, PyObject* details) {
  // The details are written as they are at this moment (a value that cannot
  // be written raises here, before the file is touched).
  json::Value kept;
  if (details != nullptr && details != Py_None && py::truth(details)) kept = to_record_value(details);
  json::Value rec =
      memory::activity_record(ids::uuid4(), agent_id, log_type, action, resource_type, resource_id,
                              actor_type, actor_id, std::move(kept), clock::now_iso());
  AgentLock agent_lock(self, agent_id);
  std::string dir = ensure_agent(self, agent_id);
  StoreLock lock(self);
  json::Array items;
  items.push_back(std::move(rec));
  append_items(self, agent_id, ListKind::Logs, list_file(dir, ListKind::Logs), std::move(items),
               memory::kMaxActivityRecords);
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
