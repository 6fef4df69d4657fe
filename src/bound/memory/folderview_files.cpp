// Reading, writing and deleting files of the virtual folder tree, and the
// per-folder counts. Everything goes through the store's own operations.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/bound/memory/folderview.hpp"
#include "orlith/core/clock.hpp"
#include "orlith/core/vpath.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/imports.hpp"

namespace orlith::folderview {

namespace {

using py::Kind;

using memory::Root;

// rec.get(key) of a record map, or null (kept alive across later calls).
nb::object field(PyObject* rec, const char* key) {
  PyObject* v = py::found(PyDict_Check(rec) ? py::dict_get(rec, key) : nullptr);
  return nb::borrow(v);
}

nb::object field_or(PyObject* rec, const char* key, nb::object dflt) {
  nb::object v = field(rec, key);
  return v ? v : dflt;
}

nb::object new_dict() { return py::own(PyDict_New()); }

// The id of a record as the store's lookups compare it: its text form, a
// missing id counting as the empty text.
nb::object id_text(PyObject* rec) {
  nb::object id = field(rec, "id");
  return id ? text_form(id.ptr()) : py::str("");
}

bool text_equals(PyObject* value, PyObject* s) {
  if (value == nullptr || !PyUnicode_Check(value)) return false;
  const int c = py::check_int(PyUnicode_Compare(value, s));
  return c == 0;
}

// Every record of one list, newest first (the store's whole list).
nb::object all_records(PyObject* store, PyObject* agent_id, const Root& ops) {
  nb::object limit = py::own(PyLong_FromSsize_t(PY_SSIZE_T_MAX));
  nb::object records = py::call_method_kw(store, ops.lister, {agent_id, Py_None, limit.ptr()}, {"limit"});
  return py::own(PySequence_Fast(records.ptr(), "the store's listing must be a sequence"));
}

// The id text of the one record whose id begins with `prefix`, or null when
// none or several do.
nb::object unique_prefix(PyObject* records, PyObject* prefix) {
  nb::object found;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(records);
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object rec = nb::borrow(PySequence_Fast_GET_ITEM(records, i));
    if (!PyDict_Check(rec.ptr())) continue;
    nb::object id = id_text(rec.ptr());
    if (py::check_int(static_cast<int>(PyUnicode_Tailmatch(id.ptr(), prefix, 0, PY_SSIZE_T_MAX, -1))) == 0)
      continue;
    if (found) return nb::object();
    found = id;
  }
  return found;
}

// The full id of the one record that a file name under `ops` stands for, or
// null. Memories, checkpoints and activity records are named by the first
// characters of their id; documents by their own file name, or "Doc_" and
// their id's first characters when they have none.
nb::object resolve(PyObject* store, PyObject* agent_id, const Root& ops, std::string_view name,
                   std::string_view folder) {
  nb::object records = all_records(store, agent_id, ops);
  if (ops.kind == Records::Documents) {
    nb::object name_obj = py::str(name), folder_obj = py::str(folder);
    std::vector<nb::object> named;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(records.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      nb::object rec = nb::borrow(PySequence_Fast_GET_ITEM(records.ptr(), i));
      if (text_equals(field(rec.ptr(), "filename").ptr(), name_obj.ptr())) named.push_back(rec);
    }
    if (named.size() > 1) {  // the same name in several folders: the path's folder decides
      std::vector<nb::object> here;
      for (nb::object& rec : named)
        if (text_equals(field(rec.ptr(), "folder").ptr(), folder_obj.ptr())) here.push_back(rec);
      named.swap(here);
    }
    if (named.size() == 1) {
      nb::object id = id_text(named.front().ptr());
      // The store finds records by id prefix: the id must name this one alone.
      return unique_prefix(records.ptr(), id.ptr()) ? id : nb::object();
    }
    if (!named.empty()) return nb::object();
  }
  const std::optional<std::string_view> part = memory::id_prefix(ops.kind, name);
  if (!part) return nb::object();
  nb::object prefix = py::str(*part);
  return unique_prefix(records.ptr(), prefix.ptr());
}

// json.dumps(value, indent=2[, sort_keys=True])
nb::object json_text(PyObject* value, bool sort_keys) {
  nb::object json = py::import_module("json");
  nb::object indent = py::own(PyLong_FromLong(2));
  if (sort_keys)
    return py::call_method_kw(json.ptr(), "dumps", {value, indent.ptr(), Py_True}, {"indent", "sort_keys"});
  return py::call_method_kw(json.ptr(), "dumps", {value, indent.ptr()}, {"indent"});
}

nb::object read_result(PyObject* content, PyObject* metadata, PyObject* type) {
  nb::object d = new_dict();
  py::dict_set(d.ptr(), "content", content);
  py::dict_set(d.ptr(), "metadata", metadata);
  py::dict_set(d.ptr(), "type", type);
  return d;
}

void check_agent_and_path(const char* fn, PyObject* agent_id, PyObject* virtual_path) {
  py::kind_arg(agent_id, Kind::Str, fn, "agent_id");
  py::kind_arg(virtual_path, Kind::Str, fn, "virtual_path");
}

// The record a file path names: the store, the operations of its list and
// its full id.
struct Named {
  nb::object store;
  const Root* ops = nullptr;
  nb::object id;
};

// Checks the arguments of `fn` and finds the record. A file path is exactly
// root word, folder and file name (what the listing hands out); anything
// shorter or deeper, another root word or a name that stands for no single
// record gives false.
bool named_record(const char* fn, PyObject* self, PyObject* agent_id, PyObject* virtual_path, Named& out) {
  check_agent_and_path(fn, agent_id, virtual_path);
  const std::string text_path = py::text(virtual_path);
  const vpath::Path vp = vpath::parse(text_path);
  if (vp.size() != 3 || (out.ops = memory::root_for(vp.word)) == nullptr) return false;
  out.store = py::getattr(self, "store");
  out.id = resolve(out.store.ptr(), agent_id, *out.ops, vp.segments[2], vp.segments[1]);
  return static_cast<bool>(out.id);
}

}  // namespace

nb::object read_file(PyObject* self, PyObject* agent_id, PyObject* virtual_path) {
  Named rec_name;
  if (!named_record("read_file", self, agent_id, virtual_path, rec_name)) return nb::borrow(Py_None);
  const Root& ops = *rec_name.ops;
  nb::object rec = py::call_method(rec_name.store.ptr(), ops.getter, agent_id, rec_name.id.ptr());
  if (!py::truth(rec.ptr())) return nb::borrow(Py_None);
  py::result_of_kind(rec.ptr(), Kind::Dict, ops.getter);

  nb::object metadata = field_or(rec.ptr(), "metadata", new_dict());
  switch (ops.kind) {
    case Records::Memories:
      return read_result(json_text(rec.ptr(), true).ptr(), metadata.ptr(), py::str("json").ptr());
    case Records::Checkpoints:
      return read_result(json_text(rec.ptr(), false).ptr(), metadata.ptr(), py::str("json").ptr());
    case Records::Documents:
      return read_result(field_or(rec.ptr(), "content", py::str("")).ptr(), metadata.ptr(),
                         field_or(rec.ptr(), "content_type", py::str("markdown")).ptr());
    case Records::Logs: {
      nb::object created = field(rec.ptr(), "created_at");
      nb::object action = field(rec.ptr(), "action");
      nb::object details = field_or(rec.ptr(), "details", new_dict());
      const std::string when = created ? py::text(text_form(created.ptr()).ptr()) : std::string();
      const std::string what = action ? py::text(text_form(action.ptr()).ptr()) : std::string();
      const std::string content =
          memory::log_text(when, what, py::text(json_text(details.ptr(), false).ptr()));
      return read_result(py::str(content).ptr(), new_dict().ptr(), py::str("text").ptr());
    }
  }
  return nb::borrow(Py_None);
}

nb::object write_file(PyObject* self, PyObject* agent_id, PyObject* virtual_path, PyObject* content,
                      PyObject* metadata) {
  const char* fn = "write_file";
  check_agent_and_path(fn, agent_id, virtual_path);
  py::kind_arg(content, Kind::Str, fn, "content");
  py::kind_arg(metadata, Kind::Dict, fn, "metadata", true);
  const std::string text_path = py::text(virtual_path);
  const vpath::Path vp = vpath::parse(text_path);
  // A record folder, optionally with the new file's name; nothing deeper.
  if (vp.size() < 2 || vp.size() > 3) return nb::borrow(Py_None);
  const bool to_memories = vp.word == "context";
  if (!to_memories && vp.word != "documents") return nb::borrow(Py_None);

  nb::object meta = metadata != Py_None && py::truth(metadata) ? nb::borrow(metadata) : new_dict();
  nb::object folder = py::str(vp.segments[1]);
  nb::object store = py::getattr(self, "store");
  nb::object id;
  if (to_memories) {
    id = py::call_method_kw(store.ptr(), "add_memory", {agent_id, content, folder.ptr(), meta.ptr()},
                            {"agent_id", "content", "memory_type", "metadata"});
  } else {
    nb::object filename = py::str(vp.size() == 3 ? std::string(vp.segments[2])
                                                 : memory::timed_document_name(clock::LocalDateTime::now()));
    id = py::call_method_kw(store.ptr(), "add_document",
                            {agent_id, filename.ptr(), content, folder.ptr(), meta.ptr()},
                            {"agent_id", "filename", "content", "folder", "metadata"});
  }
  py::result_of_kind(id.ptr(), Kind::Str, fn);
  return id;
}

nb::object delete_file(PyObject* self, PyObject* agent_id, PyObject* virtual_path) {
  Named rec_name;
  if (!named_record("delete_file", self, agent_id, virtual_path, rec_name)) return nb::borrow(Py_False);
  nb::object answer =
      py::call_method(rec_name.store.ptr(), rec_name.ops->deleter, agent_id, rec_name.id.ptr());
  py::result_of_kind(answer.ptr(), Kind::Bool, "delete_file");
  return answer;
}

nb::object get_stats(PyObject* self, PyObject* agent_id) {
  py::kind_arg(agent_id, Kind::Str, "get_stats", "agent_id");
  nb::object store = py::getattr(self, "store");
  nb::object stats = new_dict();
  py::dict_set(stats.ptr(), "agent_id", agent_id);
  nb::object counts[4];
  for (int i = 0; i < 4; ++i) {
    const Root& root = memory::roots()[i];
    counts[i] = new_dict();
    for (const char* w : root.subs) {
      if (w == nullptr) break;
      nb::object n = py::call_method(store.ptr(), root.counter, agent_id, py::interned(w));
      py::dict_set(counts[i].ptr(), w, n.ptr());
    }
    py::dict_set(stats.ptr(), root.word, counts[i].ptr());
  }
  // sum() of the counts, left to right from 0.
  auto total = [](PyObject* d) {
    nb::object sum = py::own(PyLong_FromLong(0));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) sum = py::own(PyNumber_Add(sum.ptr(), v));
    return sum;
  };
  py::dict_set(stats.ptr(), "total_memories", total(counts[0].ptr()).ptr());
  py::dict_set(stats.ptr(), "total_documents", total(counts[1].ptr()).ptr());
  return stats;
}

// The module-wide state (filled when the module loads).
State& state() {
  static State s;
  return s;
}

}  // namespace orlith::folderview
