// norvane_mcp.orlith_coding.coding_store: the code-context store. Per agent
// two record lists ("file_contexts.json", "coding_sessions.json") under
// root/agents/<safe id>/, and one chunk cache under root/chunk_cache/.
//
// The lists live in C++ (parsed once, checked against the file before each
// use) and become Python objects only when asked for; the question search
// reads them in C++ (code::ContextStore, the type bound here), the file view
// over the C++ road published below.
#include <string>

#include <nanobind/nanobind.h>

#include "orlith/bound/code/coding_store.hpp"
#include "orlith/core/clock.hpp"
#include "orlith/core/ids.hpp"
#include "orlith/engine/code/code_contexts.hpp"
#include "orlith/engine/code/context_store.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/nanobind_state.hpp"
#include "orlith/kit/paths.hpp"
#include "orlith/kit/pyjson.hpp"

namespace nb = nanobind;
namespace py = orlith::py;
namespace code = orlith::code;
using orlith::json::Value;

namespace orlith::coding_store {
namespace {

using code::ContextStore;
using Self = nb::pointer_and_handle<ContextStore>;

std::string root_of(PyObject* store) { return coding_store::root(store); }

// A fresh AgentFiles is built on every call from the store's root and the agent id, so no
// per-agent handle is kept on the instance between calls.
code::AgentFiles files_of(PyObject* store, std::string_view agent_id) {
  return code::AgentFiles::of(root_of(store), agent_id);
}

nb::object to_py(const Value& v) { return py::as_result(py::to_python(v)); }

// The second argument of to_value is passed as true for every conversion in this file.
Value to_json(nb::handle o) {
  Value v;
  v = py::to_value(o.ptr(), true);
  return v;
}

code::ContextListRef load_kind(PyObject* store, std::string_view agent_id, std::string_view kind) {
  return coding_store::list(store, agent_id, kind);
}

// Builds a new Python list on each call, so callers may mutate it without changing the C++
// records. The GcPause is held for the whole loop and released on any exit, including an
// exception.
nb::object list_to_python(const code::ContextList& l) {
  py::GcPause pause;
  const auto& items = l.records.array();
  // The list is made at its final length and every slot is filled in order. If check raises part
  // way, the half-filled list is dropped, and CPython's list deallocation skips empty slots.
  nb::object out = py::own(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* o = py::check(py::capi::to_python(items[i]));
    // PyList_SET_ITEM steals the new reference returned by to_python, so it is not released here.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), o);
  }
  return out;
}

// ---- the class --------------------------------------------------------------

void init_store(Self s, nb::handle root_path) {
  // Accepts str or any object with __fspath__. Bytes paths have neither and are refused: passing
  // 42 raises TypeError naming the int type.
  if (!PyUnicode_Check(root_path.ptr()) && !PyObject_HasAttrString(root_path.ptr(), "__fspath__")) {
    py::raise_type("CodingContextStore() argument 'root_path' must be str or os.PathLike, not " +
                   py::type_name(root_path.ptr()));
  }
  new (s.p) ContextStore();
  py::setattr(s.h.ptr(), "root_path", py::make_absolute_path(root_path.ptr()).ptr());
}

// kind is passed through unchecked beyond being a string. The library's list() decides which
// record list it names; the two lists are "file_contexts.json" and "coding_sessions.json".
nb::object load_agent_data(Self s, nb::handle agent_id, nb::handle kind) {
  const std::string id = py::str_arg(agent_id, "_load_agent_data", "agent_id");
  const std::string k = py::str_arg(kind, "_load_agent_data", "kind");
  // The ContextListRef is held while the records are converted, so the list it points at stays
  // valid for the loop in list_to_python.
  code::ContextListRef l = load_kind(s.h.ptr(), id, k);
  return list_to_python(*l);
}

nb::object method_store_file_chunks(Self s, nb::handle agent_id, nb::handle file_path, nb::handle chunks,
                                    nb::handle language, nb::handle session_id) {
  const std::string id = py::str_arg(agent_id, "store_file_chunks", "agent_id");
  const std::string path = py::str_arg(file_path, "store_file_chunks", "file_path");
  py::kind_arg(chunks.ptr(), py::Kind::List, "store_file_chunks", "chunks");
  const std::string lang = py::str_arg(language, "store_file_chunks", "language");
  const std::string sid = py::str_arg(session_id, "store_file_chunks", "session_id");
  // Unlike the methods below, this passes the Python store and chunk list straight to the library
  // and returns its Python result without a JSON round trip.
  return coding_store::store_file_chunks(s.h.ptr(), id, path, chunks.ptr(), lang, sid);
}

nb::object store_file_context(Self s, nb::handle agent_id, nb::handle file_path, nb::handle content,
                              nb::handle language, nb::handle session_id, nb::handle keywords,
                              nb::handle content_summary) {
  const char* fn = "store_file_context";
  const std::string id = py::str_arg(agent_id, fn, "agent_id");
  const std::string path = py::str_arg(file_path, fn, "file_path");
  const std::string body = py::str_arg(content, fn, "content");
  const std::string lang = py::str_arg(language, fn, "language");
  const std::string sid = py::str_arg(session_id, fn, "session_id");
  // The trailing true lets keywords be None, which the next lines turn into an empty JSON array.
  py::kind_arg(keywords.ptr(), py::Kind::List, fn, "keywords", true);
  const std::string summary = py::str_arg(content_summary, fn, "content_summary");
  Value kw = keywords.is_none() ? Value::make_array() : to_json(keywords);
  const code::AgentFiles f = files_of(s.h.ptr(), id);
  // All Python arguments were copied into std::string and Value above. The lambda touches only
  // those C++ copies and the AgentFiles, and the result is converted back to Python only after
  // guard_nogil returns.
  Value out = py::guard_nogil(
      [&] { return code::store_file_context(f, path, body, lang, sid, std::move(kw), summary); });
  return to_py(out);
}

nb::object get_file_context(Self s, nb::handle agent_id, nb::handle file_path) {
  const std::string id = py::str_arg(agent_id, "get_file_context", "agent_id");
  const std::string path = py::str_arg(file_path, "get_file_context", "file_path");
  const code::AgentFiles f = files_of(s.h.ptr(), id);
  return to_py(py::guard_nogil([&] { return code::get_file_context(f, path); }));
}

nb::object delete_context(Self s, nb::handle agent_id, nb::handle context_id) {
  const std::string id = py::str_arg(agent_id, "delete_context", "agent_id");
  const std::string cid = py::str_arg(context_id, "delete_context", "context_id");
  const code::AgentFiles f = files_of(s.h.ptr(), id);
  // The count is wrapped as {"deleted_count": n}. An id that matches no context gives
  // {"deleted_count": 0}.
  const std::int64_t n = py::guard_nogil([&] { return code::delete_context(f, cid); });
  Value out = Value::make_object();
  out.set("deleted_count", Value::integer(n));
  return to_py(out);
}

// Extra keyword arguments become extra fields of the stored session record.
nb::object add_coding_session(Self s, nb::handle agent_id, nb::handle session_id, nb::handle started_at,
                              nb::kwargs fields) {
  const char* fn = "add_coding_session";
  const std::string id = py::str_arg(agent_id, fn, "agent_id");
  std::optional<std::string> sid = py::opt_str_arg(session_id, fn, "session_id");
  std::optional<std::string> started = py::opt_str_arg(started_at, fn, "started_at");
  Value rec = Value::make_object();
  // A missing session_id gets a fresh uuid4, and a missing started_at gets the current time in ISO
  // form. Explicit strings are moved in as given.
  rec.set("session_id", Value::string(sid ? std::move(*sid) : orlith::ids::uuid4()));
  rec.set("started_at", Value::string(started ? std::move(*started) : orlith::clock::now_iso()));
  Value extra = to_json(fields);
  // Extra fields are copied after the defaults. Keywords named agent_id, session_id or started_at
  // bind to the parameters, not to fields, so they never reach here and cannot overwrite the
  // record's id or start time.
  for (auto& m : extra.object()) rec.set(m.first, std::move(m.second));
  const code::AgentFiles f = files_of(s.h.ptr(), id);
  // The record is moved into add_session; the returned value, the stored session, is converted
  // back to Python.
  return to_py(py::guard_nogil([&] { return code::add_session(f, std::move(rec)); }));
}

void method_cache_chunk(Self s, nb::handle chunk) {
  // A chunk must be a dict; the docstring says it is cached under its "hash_id" key, which the
  // library reads.
  py::kind_arg(chunk.ptr(), py::Kind::Dict, "cache_chunk", "chunk");
  coding_store::cache_chunk(s.h.ptr(), chunk.ptr());
}

nb::object get_cached_chunk(Self s, nb::handle hash_id) {
  const std::string hid = py::str_arg(hash_id, "get_cached_chunk", "hash_id");
  // The library's result is returned directly as a Python object, which is None when no chunk has
  // that hash id.
  return coding_store::cached_chunk(s.h.ptr(), hid);
}

nb::object get_stats(Self s, nb::handle agent_id) {
  const std::string id = py::str_arg(agent_id, "get_stats", "agent_id");
  const code::AgentFiles f = files_of(s.h.ptr(), id);
  // The agent id is passed along with the files, so the stats the library builds can carry it.
  return to_py(py::guard_nogil([&] { return code::stats(f, id); }));
}

nb::object get_token_savings_report(Self s, nb::handle agent_id) {
  const std::string id = py::str_arg(agent_id, "get_token_savings_report", "agent_id");
  const code::AgentFiles f = files_of(s.h.ptr(), id);
  return to_py(py::guard_nogil([&] { return code::token_savings(f, id); }));
}

}  // namespace
}  // namespace orlith::coding_store

using namespace orlith::coding_store;

NB_MODULE(coding_store, m) {
  orlith::py::share_nanobind_state();
  m.doc() = "Code-context store: per-agent file contexts and coding sessions, and a shared chunk cache.";
  // dynamic_attr lets init_store set root_path on the instance, where the library's root() reads
  // the store root from.
  nb::class_<ContextStore> cls(m, "CodingContextStore", nb::dynamic_attr(),
                               "Per-agent cached source files (with their chunks) and coding sessions.");
  // root_path may be None at the binding level; init_store's own check then rejects it, because
  // None is neither str nor os.PathLike.
  cls.def("__init__", &init_store, nb::arg("root_path").none() = "./.orlith_coding_store",
          nb::sig("def __init__(self, root_path: str | os.PathLike[str] = './.orlith_coding_store') -> None"),
          "A code-context store under root_path: per agent file_contexts.json and coding_sessions.json, and "
          "a shared chunk cache.")
      .def("_load_agent_data", &load_agent_data, nb::arg("agent_id").none(), nb::arg("kind").none())
      .def("store_file_chunks", &method_store_file_chunks, nb::arg("agent_id").none(),
           nb::arg("file_path").none(), nb::arg("chunks").none(), nb::arg("language").none() = "auto",
           nb::arg("session_id").none() = "",
           nb::sig("def store_file_chunks(self, agent_id: str, file_path: str, chunks: list[dict], language: "
                   "str = 'auto', session_id: str = '') -> dict"),
           "Stores a file's chunks as its file context (the file's text is the chunks' contents); returns "
           "{\"status\": \"stored\", \"context_id\", \"chunk_count\"}.")
      .def("store_file_context", &store_file_context, nb::arg("agent_id").none(), nb::arg("file_path").none(),
           nb::arg("content").none(), nb::arg("language").none() = "auto", nb::arg("session_id").none() = "",
           nb::arg("keywords").none() = nb::none(), nb::arg("content_summary").none() = "",
           nb::sig("def store_file_context(self, agent_id: str, file_path: str, content: str, language: str "
                   "= 'auto', session_id: str = '', keywords: list[str] | None = None, content_summary: str "
                   "= '') -> dict"),
           "Stores (or replaces) the file context of file_path; returns {\"context_id\": ...}.")
      .def("get_file_context", &get_file_context, nb::arg("agent_id").none(), nb::arg("file_path").none(),
           nb::sig("def get_file_context(self, agent_id: str, file_path: str) -> dict | None"),
           "Returns the file context of file_path (counting the access), or None.")
      .def("delete_context", &delete_context, nb::arg("agent_id").none(), nb::arg("context_id").none(),
           nb::sig("def delete_context(self, agent_id: str, context_id: str) -> dict"),
           "Deletes the file context with that id; returns {\"deleted_count\": n}.")
      .def("add_coding_session", &add_coding_session, nb::arg("agent_id").none(),
           nb::arg("session_id").none() = nb::none(), nb::arg("started_at").none() = nb::none(),
           nb::arg("fields"),
           nb::sig("def add_coding_session(self, agent_id: str, session_id: str | None = None, started_at: "
                   "str | None = None, **fields) -> dict"),
           "Records a coding session (a new id and the current time when not given); returns the stored "
           "session.")
      .def("cache_chunk", &method_cache_chunk, nb::arg("chunk").none(),
           nb::sig("def cache_chunk(self, chunk: dict) -> None"),
           "Keeps a chunk in the shared chunk cache under its \"hash_id\".")
      .def("get_cached_chunk", &get_cached_chunk, nb::arg("hash_id").none(),
           nb::sig("def get_cached_chunk(self, hash_id: str) -> dict | None"),
           "Returns the cached chunk with that hash id, or None.")
      .def("get_stats", &get_stats, nb::arg("agent_id").none(),
           nb::sig("def get_stats(self, agent_id: str) -> dict"),
           "Returns the agent's totals: files, chunks, sessions, lines, bytes, estimated tokens and "
           "languages.")
      .def("get_token_savings_report", &get_token_savings_report, nb::arg("agent_id").none(),
           nb::sig("def get_token_savings_report(self, agent_id: str) -> dict"),
           "Returns the estimated tokens the cached files saved over their accesses.");

  // Runs after the class and all its methods are defined.
  orlith::py::enable_signatures(m.ptr());
}
