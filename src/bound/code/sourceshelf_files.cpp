// Reading, writing and deleting through virtual paths.
#include <string>

#include "orlith/bound/code/sourceshelf.hpp"
#include "orlith/bound/code/sourceshelf_records.hpp"
#include "orlith/core/text.hpp"
#include "orlith/core/vpath.hpp"

namespace orlith::sourceshelf {

namespace {

Ref none() { return Ref::borrow(Py_None); }

Ref read_result(PyObject* content, PyObject* metadata, const char* type) {
  Ref t = py::str(type);
  return dict_of({{"content", content}, {"metadata", metadata}, {"type", t.get()}});
}

template <class R, class Rec>
Ref file_read_result(const Rec& rec) {
  auto value_or = [&](const char* key, Ref dflt) {
    typename R::Val v = R::get(rec, key);
    return v ? R::py(v) : dflt;
  };
  Ref empty = py::str(""), zero = py::own(PyLong_FromLong(0));
  Ref content = value_or("content", empty);
  Ref md = py::own(PyDict_New());
  for (const code::CopiedField& f : code::kReadMetadata)
    py::dict_set(md.get(), f.key, value_or(f.key, stand_in(f.missing, empty, zero)).get());
  Ref type = value_or("language", py::str("text"));
  return dict_of({{"content", content.get()}, {"metadata", md.get()}, {"type", type.get()}});
}

Ref read_cached_file(PyObject* self, PyObject* agent_id, std::string_view name) {
  return with_records(self, agent_id, "file_contexts", [&](auto road, const auto& recs) -> Ref {
    using R = decltype(road);
    std::ptrdiff_t i = code::find_listed<R>(recs, name);
    if (i < 0) return none();
    return file_read_result<R>(R::at(recs, static_cast<std::size_t>(i)));
  });
}

Ref read_session(PyObject* self, PyObject* agent_id, std::string_view last) {
  std::string sid = code::session_of(last);
  Ref sid_obj = py::str(sid);
  PyRecords recs = load_list(self, agent_id, "coding_sessions");
  std::string scratch;
  for (Py_ssize_t i = 0; i < recs.n; ++i) {
    PyObject* s = recs.items[i];
    Ref held = record_get(s, "session_id");
    PyObject* v = held.get();
    bool match;
    if (v == nullptr)
      match = sid.empty();
    else if (PyUnicode_Check(v))
      match = text::starts_with(str_view(v, scratch), sid);
    else
      match = py::truth(py::call_method(v, "startswith", sid_obj.get()).get());
    if (!match) continue;
    Ref text = dumps(s, true);
    Ref md = py::own(PyDict_New());
    return read_result(text.get(), md.get(), "json");
  }
  return none();
}

Ref read_snapshot(PyObject* self, PyObject* agent_id, std::string_view last) {
  Ref dag = read_dag(self);
  if (dag.get() == Py_None || !py::truth(dag.get())) return none();
  std::string sha = code::snapshot_of(last);
  Ref sha_obj = py::str(sha);
  Ref out;
  py::caught([&] {
    Ref state;
    {
      auto lk = py::lock_without_gil(shelf_of(self).dag_lock);
      py::call_method(dag.get(), "set_agent", agent_id);
      state = py::call_method(dag.get(), "export_state", sha_obj.get());
    }
    Ref text = dumps(state.get(), true);
    Ref md = dict_of({{"commit_sha", sha_obj.get()}});
    out = read_result(text.get(), md.get(), "json");
  });
  return out ? out : none();
}

Ref read_report(PyObject* self, PyObject* agent_id, std::string_view last) {
  const char* method = code::report_method(last);
  if (method == nullptr) return none();
  Ref store = py::getattr(self, "store");
  Ref report = py::call_method(store.get(), method, agent_id);
  Ref text = dumps(report.get(), true);
  Ref md = py::own(PyDict_New());
  return read_result(text.get(), md.get(), "json");
}

}  // namespace

Ref read_file(PyObject* self, PyObject* agent_id, std::string_view path) {
  vpath::Path p = vpath::parse(path);
  if (p.segments.size() < 2) return none();
  std::string_view last = p.segments.back();
  if (p.word == "files") {
    if (p.segments.size() < 3) return none();
    std::string name = code::listed_name(p);
    if (!code::has_id_part(name)) return none();
    return read_cached_file(self, agent_id, name);
  }
  if (p.word == "sessions") return read_session(self, agent_id, last);
  if (p.word == "snapshots") return read_snapshot(self, agent_id, last);
  if (p.word == "stats") return read_report(self, agent_id, last);
  return none();
}

Ref write_file(PyObject* self, PyObject* agent_id, std::string_view path, PyObject* content,
               PyObject* metadata) {
  vpath::Path p = vpath::parse(path);
  if (p.segments.size() < 3 || p.word != "files") return none();
  Ref language = py::str(p.segments[1]);
  // A deeper path names a deeper file: its whole rest is the file name.
  std::string file_name = code::listed_name(p);
  Ref md = metadata != Py_None && py::truth(metadata) ? Ref::borrow(metadata) : py::own(PyDict_New());
  auto value_or = [&](const char* key, Ref dflt) {
    PyObject* v = py::found(py::dict_get(md.get(), key));
    return v ? Ref::borrow(v) : dflt;
  };
  Ref file_path = value_or("file_path", py::str(code::virtual_file_path(p.segments[1], file_name)));
  Ref keywords = value_or("keywords", py::own(PyList_New(0)));
  Ref session_id = value_or("session_id", py::str(""));
  Ref summary = value_or("content_summary", py::str(""));
  Ref store = py::getattr(self, "store");
  Ref res = py::call_method_kw(
      store.get(), "store_file_context",
      {agent_id, file_path.get(), content, language.get(), session_id.get(), keywords.get(), summary.get()},
      {"agent_id", "file_path", "content", "language", "session_id", "keywords", "content_summary"});
  Ref key = py::str("context_id");
  return py::call_method(res.get(), "get", key.get());
}

bool delete_file(PyObject* self, PyObject* agent_id, std::string_view path) {
  vpath::Path p = vpath::parse(path);
  if (p.segments.size() < 3 || p.word != "files") return false;
  std::string name = code::listed_name(p);
  if (!code::has_id_part(name)) return false;
  Ref id = with_records(self, agent_id, "file_contexts", [&](auto road, const auto& recs) -> Ref {
    using R = decltype(road);
    std::ptrdiff_t i = code::find_listed<R>(recs, name);
    if (i < 0) return Ref();
    return R::py(R::get(R::at(recs, static_cast<std::size_t>(i)), "id"));
  });
  if (!id) return false;
  Ref store = py::getattr(self, "store");
  Ref res =
      py::call_method_kw(store.get(), "delete_context", {agent_id, id.get()}, {"agent_id", "context_id"});
  Ref key = py::str("deleted_count");
  Ref zero = py::own(PyLong_FromLong(0));
  Ref count = py::call_method(res.get(), "get", key.get(), zero.get());
  Ref more = py::own(PyObject_RichCompare(count.get(), zero.get(), Py_GT));
  py::result_of_kind(more.get(), py::Kind::Bool, "delete_file");
  return more.get() == Py_True;
}

}  // namespace orlith::sourceshelf
