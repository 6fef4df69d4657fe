// Plumbing of the memory store: errors, attributes, arguments, agent folders,
// the store lock and the record-list files.
#include "store.hpp"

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

std::string arg_text(nb::handle o, const char* fn, const char* param) {
  std::string s;
  py::check(py::arg_str(o.ptr(), fn, param, s));
  return s;
}

std::optional<std::string> arg_text_or_none(nb::handle o, const char* fn, const char* param) {
  std::string s;
  bool none = false;
  py::check(py::arg_str(o.ptr(), fn, param, s, true, &none));
  if (none) return std::nullopt;
  return s;
}

void arg_kind(nb::handle o, py::Kind k, const char* fn, const char* param, bool allow_none) {
  py::check(py::check_arg(o.ptr(), k, fn, param, allow_none));
}

std::int64_t arg_integer(nb::handle o, const char* fn, const char* param) {
  std::int64_t v = 0;
  py::check(py::arg_int(o.ptr(), fn, param, v));
  return v;
}

Ref arg_integer_object(nb::handle o, const char* fn, const char* param) {
  return py::own(py::arg_int_object(o.ptr(), fn, param));
}

double arg_number(nb::handle o, const char* fn, const char* param) {
  double d = 0;
  py::check(py::arg_float(o.ptr(), fn, param, d));
  return d;
}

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
    case ListKind::Memories: return "memories";
    case ListKind::Documents: return "documents";
    case ListKind::Checkpoints: return "checkpoints";
    case ListKind::Logs: return "logs";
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
  if (!shown || !py::to_wtf8(shown.get(), s)) py::raise_pending();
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
void write_new_file(const std::string& path, std::string_view data) {
  (void)io::create_new(path, data);
}

}  // namespace

namespace {

constexpr const char* kDefaultLists[] = {"memories.json", "documents.json", "checkpoints.json",
                                         "logs.json"};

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

AgentLock::AgentLock(PyObject* self, std::string_view agent_id)
    : lock_(py::hold_lock(root_of(self), io::kAgentLock, text::sanitize_id(agent_id))) {}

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

ListUndo::ListUndo(const std::string& path) {
  backup_ = py::guard([&] { return std::make_unique<io::FileBackup>(path); });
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

void append_items(const std::string& path, json::Array items, std::size_t bound) {
  const ReadLimits limits = current_read_limits();
  std::string bytes;
  bool missing = false, done = false;
  py::guard([&] {
    py::GilRelease nogil;
    if (!io::exists(path))
      missing = true;
    else
      bytes = io::read_file(path);
    std::string_view text = missing ? std::string_view("[]") : std::string_view(bytes);
    std::vector<std::size_t> starts;
    if (json::canonical_array(text, starts, limits.max_int_digits, limits.max_depth)) {
      // The file is in the writer's own form: splice the new records in.
      std::string out = json::spliced_append(text, starts, std::move(items), bound);
      io::write_atomic(path, out);
      done = true;
    }
    return true;
  });
  if (done) return;
  LoadedList list;
  list.path = path;
  parse_list(bytes, list);
  if (list.is_null()) raise_null_append();
  json::Array& arr = list.value.array_items();
  for (auto& v : items) arr.push_back(std::move(v));
  if (bound != 0 && arr.size() > bound)
    arr.erase(arr.begin(), arr.end() - static_cast<std::ptrdiff_t>(bound));
  write_list(path, list.value);
}

void write_list(const std::string& path, const json::Value& list) {
  py::guard([&] {
    py::GilRelease nogil;
    std::string data;
    json::write(list, json::Style::Indent2, data);
    io::write_atomic(path, data);
    return true;
  });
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
      case json::Kind::Bool: msg += "bool"; break;
      case json::Kind::Int:
      case json::Kind::BigInt: msg += "int"; break;
      case json::Kind::Float: msg += "float"; break;
      case json::Kind::String: msg += "str"; break;
      default: msg += "dict"; break;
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
                  std::string_view action, std::string_view resource_type,
                  std::string_view resource_id, std::string_view actor_type,
                  std::string_view actor_id, PyObject* details) {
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
  append_items(list_file(dir, ListKind::Logs), std::move(items), 1000);
}

// ---- counting -------------------------------------------------------------

std::int64_t count_records(PyObject* self, std::string_view agent_id, ListKind k,
                           const char* key, const std::optional<std::string>& filter) {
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
