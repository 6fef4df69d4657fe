// Reading, writing and deleting through virtual paths.
#include <string>

#include "orlith/bound/code/sourceshelf.hpp"
#include "orlith/bound/code/sourceshelf_records.hpp"
#include "orlith/core/text.hpp"
#include "orlith/core/vpath.hpp"

namespace orlith::sourceshelf {

namespace {

// A new reference to None, the value the readers below return for a path they cannot serve.
nb::object none() { return nb::borrow(Py_None); }

// Builds the {content, metadata, type} map a successful read returns; `type` is given as C text
// and made into a Python str here.
nb::object read_result(PyObject* content, PyObject* metadata, const char* type) {
  nb::object t = py::str(type);
  return dict_of({{"content", content}, {"metadata", metadata}, {"type", t.ptr()}});
}

template <class R, class Rec>
nb::object file_read_result(const Rec& rec) {
  // The default is used only when R::get gives a null Val; otherwise the stored value is converted
  // by R::py, even when that value is falsy.
  auto value_or = [&](const char* key, nb::object dflt) {
    typename R::Val v = R::get(rec, key);
    return v ? R::py(v) : dflt;
  };
  // These two are made once and shared by every field that falls back to them.
  nb::object empty = py::str(""), zero = py::own(PyLong_FromLong(0));
  nb::object content = value_or("content", empty);
  nb::object md = py::own(PyDict_New());
  for (const code::CopiedField& f : code::kReadMetadata)
    py::dict_set(md.ptr(), f.key, value_or(f.key, stand_in(f.missing, empty, zero)).ptr());
  nb::object type = value_or("language", py::str("text"));
  return dict_of({{"content", content.ptr()}, {"metadata", md.ptr()}, {"type", type.ptr()}});
}

// with_records picks a road for the agent's "file_contexts" records and runs the lambda with it.
// The record at the index find_listed gives for `name` is read, and a negative index gives None.
nb::object read_cached_file(PyObject* self, PyObject* agent_id, std::string_view name) {
  return with_records(self, agent_id, "file_contexts", [&](auto road, const auto& recs) -> nb::object {
    using R = decltype(road);
    std::ptrdiff_t i = code::find_listed<R>(recs, name);
    if (i < 0) return none();
    return file_read_result<R>(R::at(recs, static_cast<std::size_t>(i)));
  });
}

// Returns the first coding session whose session_id starts with the id code::session_of takes from
// the last segment, as indented JSON with empty metadata. A record without session_id matches only
// when that id is empty. A str id is compared by prefix on its UTF-8 text. Any other value is
// asked through its own startswith method. A record that is not a dict raises through record_get.
nb::object read_session(PyObject* self, PyObject* agent_id, std::string_view last) {
  std::string sid = code::session_of(last);
  nb::object sid_obj = py::str(sid);
  PyRecords recs = load_list(self, agent_id, "coding_sessions");
  // Backing storage for str_view when a string cannot be viewed as UTF-8 in place; it is reused
  // across records.
  std::string scratch;
  for (Py_ssize_t i = 0; i < recs.n; ++i) {
    PyObject* s = recs.items[i];
    nb::object held = record_get(s, "session_id");
    PyObject* v = held.ptr();
    bool match;
    if (v == nullptr)
      match = sid.empty();
    else if (PyUnicode_Check(v))
      match = text::starts_with(str_view(v, scratch), sid);
    else
      match = py::truth(py::call_method(v, "startswith", sid_obj.ptr()).ptr());
    if (!match) continue;
    nb::object text = dumps(s, true);
    nb::object md = py::own(PyDict_New());
    return read_result(text.ptr(), md.ptr(), "json");
  }
  return none();
}

// A missing or falsy DAG gives None. Otherwise set_agent and export_state run together under the
// shelf's dag_lock, so no other holder of that lock can switch the agent between the two calls. If
// anything in the caught block fails, `out` stays empty and None is returned.
nb::object read_snapshot(PyObject* self, PyObject* agent_id, std::string_view last) {
  nb::object dag = read_dag(self);
  if (dag.ptr() == Py_None || !py::truth(dag.ptr())) return none();
  std::string sha = code::snapshot_of(last);
  nb::object sha_obj = py::str(sha);
  nb::object out;
  py::caught([&] {
    nb::object state;
    {
      auto lk = py::lock_without_gil(shelf_of(self).dag_lock);
      py::call_method(dag.ptr(), "set_agent", agent_id);
      state = py::call_method(dag.ptr(), "export_state", sha_obj.ptr());
    }
    nb::object text = dumps(state.ptr(), true);
    nb::object md = dict_of({{"commit_sha", sha_obj.ptr()}});
    out = read_result(text.ptr(), md.ptr(), "json");
  });
  return out ? out : none();
}

// code::report_method maps the last segment to a store method name. It gives null for an unknown
// report, which gives None here; otherwise the store's report for the agent is returned as
// indented JSON.
nb::object read_report(PyObject* self, PyObject* agent_id, std::string_view last) {
  const char* method = code::report_method(last);
  if (method == nullptr) return none();
  nb::object store = py::getattr(self, "store");
  nb::object report = py::call_method(store.ptr(), method, agent_id);
  nb::object text = dumps(report.ptr(), true);
  nb::object md = py::own(PyDict_New());
  return read_result(text.ptr(), md.ptr(), "json");
}

}  // namespace

// Dispatches on the path's category word, and paths with fewer than two segments give None. A
// files path needs at least three segments, and its code::listed_name must pass has_id_part before
// the cache is searched. The other categories read only the last segment.
nb::object read_file(PyObject* self, PyObject* agent_id, std::string_view path) {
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

// Stores content as a file context only for files paths of three or more segments, where segment 1
// is the language; any other path stores nothing and gives None. The metadata keys file_path,
// keywords, session_id and content_summary override the defaults. The value is whatever the
// store's result holds under context_id, read through its get method.
nb::object write_file(PyObject* self, PyObject* agent_id, std::string_view path, PyObject* content,
                      PyObject* metadata) {
  vpath::Path p = vpath::parse(path);
  if (p.segments.size() < 3 || p.word != "files") return none();
  nb::object language = py::str(p.segments[1]);
  // A deeper path names a deeper file: its whole rest is the file name.
  std::string file_name = code::listed_name(p);
  // None or an empty metadata is replaced by a new dict, so value_or always has a dict to look
  // keys up in.
  nb::object md = metadata != Py_None && py::truth(metadata) ? nb::borrow(metadata) : py::own(PyDict_New());
  auto value_or = [&](const char* key, nb::object dflt) {
    PyObject* v = py::found(py::dict_get(md.ptr(), key));
    return v ? nb::borrow(v) : dflt;
  };
  nb::object file_path = value_or("file_path", py::str(code::virtual_file_path(p.segments[1], file_name)));
  nb::object keywords = value_or("keywords", py::own(PyList_New(0)));
  nb::object session_id = value_or("session_id", py::str(""));
  nb::object summary = value_or("content_summary", py::str(""));
  nb::object store = py::getattr(self, "store");
  nb::object res = py::call_method_kw(
      store.ptr(), "store_file_context",
      {agent_id, file_path.ptr(), content, language.ptr(), session_id.ptr(), keywords.ptr(), summary.ptr()},
      {"agent_id", "file_path", "content", "language", "session_id", "keywords", "content_summary"});
  nb::object key = py::str("context_id");
  return py::call_method(res.ptr(), "get", key.ptr());
}

// Finds the context a files path names the same way read_file does, reads its id through the road
// and passes it to the store's delete_context. The reply's deleted_count, or 0 when absent, must
// compare greater than 0 for the result to be true.
bool delete_file(PyObject* self, PyObject* agent_id, std::string_view path) {
  vpath::Path p = vpath::parse(path);
  if (p.segments.size() < 3 || p.word != "files") return false;
  std::string name = code::listed_name(p);
  if (!code::has_id_part(name)) return false;
  nb::object id =
      with_records(self, agent_id, "file_contexts", [&](auto road, const auto& recs) -> nb::object {
        using R = decltype(road);
        std::ptrdiff_t i = code::find_listed<R>(recs, name);
        // An empty object means no record matched; the caller then returns false without calling
        // the store.
        if (i < 0) return nb::object();
        return R::py(R::get(R::at(recs, static_cast<std::size_t>(i)), "id"));
      });
  if (!id) return false;
  nb::object store = py::getattr(self, "store");
  nb::object res =
      py::call_method_kw(store.ptr(), "delete_context", {agent_id, id.ptr()}, {"agent_id", "context_id"});
  nb::object key = py::str("deleted_count");
  nb::object zero = py::own(PyLong_FromLong(0));
  nb::object count = py::call_method(res.ptr(), "get", key.ptr(), zero.ptr());
  // A rich comparison is used so any count object the store returns is accepted, as long as its
  // `>` yields a real bool.
  nb::object more = py::own(PyObject_RichCompare(count.ptr(), zero.ptr(), Py_GT));
  py::result_of_kind(more.ptr(), py::Kind::Bool, "delete_file");
  return more.ptr() == Py_True;
}

}  // namespace orlith::sourceshelf
