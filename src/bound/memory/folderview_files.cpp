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
Ref field(PyObject* rec, const char* key) {
  PyObject* v = py::found(PyDict_Check(rec) ? py::dict_get(rec, key) : nullptr);
  return Ref::borrow(v);
}

Ref field_or(PyObject* rec, const char* key, Ref dflt) {
  Ref v = field(rec, key);
  return v ? v : dflt;
}

Ref new_dict() { return py::own(PyDict_New()); }

// The id of a record as the store's lookups compare it: its text form, a
// missing id counting as the empty text.
Ref id_text(PyObject* rec) {
  Ref id = field(rec, "id");
  return id ? text_form(id.get()) : py::str("");
}

bool text_equals(PyObject* value, PyObject* s) {
  if (value == nullptr || !PyUnicode_Check(value)) return false;
  const int c = py::check_int(PyUnicode_Compare(value, s));
  return c == 0;
}

// Every record of one list, newest first (the store's whole list).
Ref all_records(PyObject* store, PyObject* agent_id, const Root& ops) {
  Ref limit = py::own(PyLong_FromSsize_t(PY_SSIZE_T_MAX));
  Ref records = py::call_method_kw(store, ops.lister, {agent_id, Py_None, limit.get()}, {"limit"});
  return py::own(PySequence_Fast(records.get(), "the store's listing must be a sequence"));
}

// The id text of the one record whose id begins with `prefix`, or null when
// none or several do.
Ref unique_prefix(PyObject* records, PyObject* prefix) {
  Ref found;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(records);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref rec = Ref::borrow(PySequence_Fast_GET_ITEM(records, i));
    if (!PyDict_Check(rec.get())) continue;
    Ref id = id_text(rec.get());
    if (py::check_int(static_cast<int>(PyUnicode_Tailmatch(id.get(), prefix, 0, PY_SSIZE_T_MAX, -1))) == 0)
      continue;
    if (found) return Ref();
    found = id;
  }
  return found;
}

// The full id of the one record that a file name under `ops` stands for, or
// null. Memories, checkpoints and activity records are named by the first
// characters of their id; documents by their own file name, or "Doc_" and
// their id's first characters when they have none.
Ref resolve(PyObject* store, PyObject* agent_id, const Root& ops, std::string_view name,
            std::string_view folder) {
  Ref records = all_records(store, agent_id, ops);
  if (ops.kind == Records::Documents) {
    Ref name_obj = py::str(name), folder_obj = py::str(folder);
    std::vector<Ref> named;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(records.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref rec = Ref::borrow(PySequence_Fast_GET_ITEM(records.get(), i));
      if (text_equals(field(rec.get(), "filename").get(), name_obj.get())) named.push_back(rec);
    }
    if (named.size() > 1) {  // the same name in several folders: the path's folder decides
      std::vector<Ref> here;
      for (Ref& rec : named)
        if (text_equals(field(rec.get(), "folder").get(), folder_obj.get())) here.push_back(rec);
      named.swap(here);
    }
    if (named.size() == 1) {
      Ref id = id_text(named.front().get());
      // The store finds records by id prefix: the id must name this one alone.
      return unique_prefix(records.get(), id.get()) ? id : Ref();
    }
    if (!named.empty()) return Ref();
  }
  const std::optional<std::string_view> part = memory::id_prefix(ops.kind, name);
  if (!part) return Ref();
  Ref prefix = py::str(*part);
  return unique_prefix(records.get(), prefix.get());
}

// json.dumps(value, indent=2[, sort_keys=True])
Ref json_text(PyObject* value, bool sort_keys) {
  Ref json = py::import_module("json");
  Ref indent = py::own(PyLong_FromLong(2));
  if (sort_keys)
    return py::call_method_kw(json.get(), "dumps", {value, indent.get(), Py_True}, {"indent", "sort_keys"});
  return py::call_method_kw(json.get(), "dumps", {value, indent.get()}, {"indent"});
}

Ref read_result(PyObject* content, PyObject* metadata, PyObject* type) {
  Ref d = new_dict();
  py::dict_set(d.get(), "content", content);
  py::dict_set(d.get(), "metadata", metadata);
  py::dict_set(d.get(), "type", type);
  return d;
}

void check_agent_and_path(const char* fn, PyObject* agent_id, PyObject* virtual_path) {
  py::kind_arg(agent_id, Kind::Str, fn, "agent_id");
  py::kind_arg(virtual_path, Kind::Str, fn, "virtual_path");
}

// The record a file path names: the store, the operations of its list and
// its full id.
struct Named {
  Ref store;
  const Root* ops = nullptr;
  Ref id;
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
  out.id = resolve(out.store.get(), agent_id, *out.ops, vp.segments[2], vp.segments[1]);
  return static_cast<bool>(out.id);
}

}  // namespace

Ref read_file(PyObject* self, PyObject* agent_id, PyObject* virtual_path) {
  Named rec_name;
  if (!named_record("read_file", self, agent_id, virtual_path, rec_name)) return Ref::borrow(Py_None);
  const Root& ops = *rec_name.ops;
  Ref rec = py::call_method(rec_name.store.get(), ops.getter, agent_id, rec_name.id.get());
  if (!py::truth(rec.get())) return Ref::borrow(Py_None);
  py::result_of_kind(rec.get(), Kind::Dict, ops.getter);

  Ref metadata = field_or(rec.get(), "metadata", new_dict());
  switch (ops.kind) {
    case Records::Memories:
      return read_result(json_text(rec.get(), true).get(), metadata.get(), py::str("json").get());
    case Records::Checkpoints:
      return read_result(json_text(rec.get(), false).get(), metadata.get(), py::str("json").get());
    case Records::Documents:
      return read_result(field_or(rec.get(), "content", py::str("")).get(), metadata.get(),
                         field_or(rec.get(), "content_type", py::str("markdown")).get());
    case Records::Logs: {
      Ref created = field(rec.get(), "created_at");
      Ref action = field(rec.get(), "action");
      Ref details = field_or(rec.get(), "details", new_dict());
      const std::string when = created ? py::text(text_form(created.get()).get()) : std::string();
      const std::string what = action ? py::text(text_form(action.get()).get()) : std::string();
      const std::string content =
          memory::log_text(when, what, py::text(json_text(details.get(), false).get()));
      return read_result(py::str(content).get(), new_dict().get(), py::str("text").get());
    }
  }
  return Ref::borrow(Py_None);
}

Ref write_file(PyObject* self, PyObject* agent_id, PyObject* virtual_path, PyObject* content,
               PyObject* metadata) {
  const char* fn = "write_file";
  check_agent_and_path(fn, agent_id, virtual_path);
  py::kind_arg(content, Kind::Str, fn, "content");
  py::kind_arg(metadata, Kind::Dict, fn, "metadata", true);
  const std::string text_path = py::text(virtual_path);
  const vpath::Path vp = vpath::parse(text_path);
  // A record folder, optionally with the new file's name; nothing deeper.
  if (vp.size() < 2 || vp.size() > 3) return Ref::borrow(Py_None);
  const bool to_memories = vp.word == "context";
  if (!to_memories && vp.word != "documents") return Ref::borrow(Py_None);

  Ref meta = metadata != Py_None && py::truth(metadata) ? Ref::borrow(metadata) : new_dict();
  Ref folder = py::str(vp.segments[1]);
  Ref store = py::getattr(self, "store");
  Ref id;
  if (to_memories) {
    id = py::call_method_kw(store.get(), "add_memory", {agent_id, content, folder.get(), meta.get()},
                            {"agent_id", "content", "memory_type", "metadata"});
  } else {
    Ref filename = py::str(vp.size() == 3 ? std::string(vp.segments[2])
                                          : memory::timed_document_name(clock::LocalDateTime::now()));
    id = py::call_method_kw(store.get(), "add_document",
                            {agent_id, filename.get(), content, folder.get(), meta.get()},
                            {"agent_id", "filename", "content", "folder", "metadata"});
  }
  py::result_of_kind(id.get(), Kind::Str, fn);
  return id;
}

Ref delete_file(PyObject* self, PyObject* agent_id, PyObject* virtual_path) {
  Named rec_name;
  if (!named_record("delete_file", self, agent_id, virtual_path, rec_name)) return Ref::borrow(Py_False);
  Ref answer = py::call_method(rec_name.store.get(), rec_name.ops->deleter, agent_id, rec_name.id.get());
  py::result_of_kind(answer.get(), Kind::Bool, "delete_file");
  return answer;
}

Ref get_stats(PyObject* self, PyObject* agent_id) {
  py::kind_arg(agent_id, Kind::Str, "get_stats", "agent_id");
  Ref store = py::getattr(self, "store");
  Ref stats = new_dict();
  py::dict_set(stats.get(), "agent_id", agent_id);
  Ref counts[4];
  for (int i = 0; i < 4; ++i) {
    const Root& root = memory::roots()[i];
    counts[i] = new_dict();
    for (const char* w : root.subs) {
      if (w == nullptr) break;
      Ref n = py::call_method(store.get(), root.counter, agent_id, py::interned(w));
      py::dict_set(counts[i].get(), w, n.get());
    }
    py::dict_set(stats.get(), root.word, counts[i].get());
  }
  // sum() of the counts, left to right from 0.
  auto total = [](PyObject* d) {
    Ref sum = py::own(PyLong_FromLong(0));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) sum = py::own(PyNumber_Add(sum.get(), v));
    return sum;
  };
  py::dict_set(stats.get(), "total_memories", total(counts[0].get()).get());
  py::dict_set(stats.get(), "total_documents", total(counts[1].get()).get());
  return stats;
}

// The module-wide state (filled when the module loads).
State& state() {
  static State s;
  return s;
}

}  // namespace orlith::folderview
