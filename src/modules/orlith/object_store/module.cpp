// norvane_mcp.orlith.object_store: MemoryDAG, the versioned object store of
// agent memories and code snapshots, and MemoryBlob, one stored entry.
//
// All file work runs with the interpreter lock released; arguments are
// checked and converted before, results built after.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <Python.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <cerrno>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orlith/core/dag_store.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/glue/args.hpp"
#include "orlith/glue/errors.hpp"
#include "orlith/glue/kit.hpp"
#include "orlith/glue/paths.hpp"
#include "orlith/glue/pyjson.hpp"
#include "orlith/glue/ref.hpp"

namespace nb = nanobind;
using orlith::json::Value;
using orlith::objstore::Store;
using orlith::objstore::StoreError;

namespace orlith::object_store {
namespace {

// Runs f() without the interpreter lock; store errors become ValueError, file
// errors the matching OSError.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  std::exception_ptr ep;
  std::optional<decltype(f())> result;
  {
    nb::gil_scoped_release nogil;
    try {
      result.emplace(f());
    } catch (...) {
      ep = std::current_exception();
    }
  }
  if (ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const StoreError& e) {
      orlith::py::raise_value(e.what());
    } catch (...) {
      orlith::py::set_error_from_current_exception();
    }
    orlith::py::raise_pending();
  }
  return std::move(*result);
}

nb::object to_py(const Value& v) { return orlith::py::as_result(orlith::py::to_python(v)); }

// A list-like argument (list, tuple or None) as a JSON array; None gives [].
Value list_arg(nb::handle o, const char* func, const char* param) {
  if (o.is_none()) return Value::make_array();
  if (!PyList_Check(o.ptr()) && !PyTuple_Check(o.ptr()))
    orlith::py::raise_type(std::string(func) + "() argument '" + param + "' must be list or None, not " +
                           orlith::py::type_name(o.ptr()));
  Value v;
  orlith::py::check(orlith::py::to_value(o.ptr(), true, v));
  return v;
}

Value map_arg(nb::handle o, const char* func, const char* param) {
  if (o.is_none()) return Value::make_object();
  orlith::py::kind_arg(o.ptr(), orlith::py::Kind::Dict, func, param, true);
  Value v;
  orlith::py::check(orlith::py::to_value(o.ptr(), true, v));
  return v;
}

// The blob object of one entry; every argument is checked before anything
// is written.
Value make_blob(const char* func, nb::handle content, nb::handle memory_type, nb::handle importance,
                nb::handle keywords, nb::handle persons, nb::handle tags, nb::handle metadata) {
  std::string c = orlith::py::str_arg(content, func, "content");
  std::string t = orlith::py::str_arg(memory_type, func, "memory_type");
  double imp = orlith::py::float_arg(importance, func, "importance");
  Value kw = list_arg(keywords, func, "keywords");
  Value ps = list_arg(persons, func, "persons");
  Value tg = list_arg(tags, func, "tags");
  Value md = map_arg(metadata, func, "metadata");
  Value blob = Value::make_object();
  blob.set("type", Value::string("blob"));
  blob.set("content", Value::string(std::move(c)));
  blob.set("memory_type", Value::string(std::move(t)));
  blob.set("importance", Value::floating(imp));
  blob.set("keywords", std::move(kw));
  blob.set("persons", std::move(ps));
  blob.set("tags", std::move(tg));
  blob.set("metadata", std::move(md));
  return blob;
}

// The store folder as an absolute file-system path (io::absolute).
std::string absolute_fs_path(nb::handle path) {
  std::string p;
  orlith::py::check(orlith::py::fs_path(path.ptr(), p));
  try {
    return orlith::io::absolute(p);
  } catch (const orlith::io::Error& e) {
    errno = e.err;  // os.getcwd()'s error: no file name
    PyErr_SetFromErrno(PyExc_OSError);
    orlith::py::raise_pending();
  }
}

struct Blob {
  Value blob;  // with "type"
  std::string sha;
};

struct Dag {
  std::unique_ptr<Store> store;
  std::string agent = "default";  // WTF-8
  nb::object agent_obj;
  nb::object root_obj;
};

// One agent's staging lock as a lock object: acquire/release or a with
// block. Re-entrant on a thread; each thread releases what it acquired.
struct StagingLock {
  nb::object owner;  // the MemoryDAG, which keeps the store alive
  Store* store;
  std::string agent;
  std::unordered_map<std::thread::id, std::vector<std::unique_ptr<orlith::objstore::StagingHold>>> held;

  StagingLock(nb::object o, Store* s, std::string a) : owner(std::move(o)), store(s), agent(std::move(a)) {}
  StagingLock(StagingLock&&) = default;
  StagingLock(const StagingLock&) = delete;

  void acquire() {
    Store* s = store;
    const std::string a = agent;
    auto hold = without_gil([&] { return std::make_unique<orlith::objstore::StagingHold>(*s, a); });
    held[std::this_thread::get_id()].push_back(std::move(hold));
  }
  void release() {
    auto it = held.find(std::this_thread::get_id());
    if (it == held.end() || it->second.empty())
      orlith::py::raise(PyExc_RuntimeError, "release unlocked lock");
    it->second.pop_back();
    if (it->second.empty()) held.erase(it);
  }
};

nb::object blob_field(const Blob& b, const char* key) {
  const Value* v = b.blob.find(key);
  return v ? to_py(*v) : nb::none();
}

nb::object entry_dict(const Blob& b) {
  Value e = Value::make_object();
  e.set("sha", Value::string(b.sha));
  for (const auto& m : b.blob.object_items())
    if (m.first != "type") e.set(m.first, m.second);
  return to_py(e);
}

}  // namespace
}  // namespace orlith::object_store

using namespace orlith::object_store;

NB_MODULE(object_store, m) {
  m.doc() =
      "Versioned object store: content-addressed blobs, trees and commits per agent in "
      "one folder, with a staging index, history, checkout, reset, export and diff.";

  nb::class_<Blob>(m, "MemoryBlob",
                   "One entry of the object store (a blob), identified by "
                   "the SHA-256 of its stored form.")
      .def(
          "__init__",
          [](Blob* self, nb::handle content, nb::handle memory_type, nb::handle importance,
             nb::handle keywords, nb::handle persons, nb::handle tags, nb::handle metadata) {
            Value blob =
                make_blob("MemoryBlob", content, memory_type, importance, keywords, persons, tags, metadata);
            std::string sha = Store::blob_id(blob);
            new (self) Blob{std::move(blob), std::move(sha)};
          },
          nb::arg("content").none(), nb::arg("memory_type").none() = "episodic",
          nb::arg("importance").none() = 0.5, nb::arg("keywords").none() = nb::none(),
          nb::arg("persons").none() = nb::none(), nb::arg("tags").none() = nb::none(),
          nb::arg("metadata").none() = nb::none(),
          nb::sig("def __init__(self, content: str, memory_type: str = 'episodic', importance: float = 0.5, "
                  "keywords: list[str] | None = None, persons: list[str] | None = None, tags: list[str] | "
                  "None = None, metadata: dict | None = None) -> None"),
          "A blob of the object store: one memory's content and fields, identified by the SHA-256 of its "
          "canonical form.")
      .def_prop_ro("sha", [](const Blob& b) { return b.sha; })
      .def_prop_ro("content", [](const Blob& b) { return blob_field(b, "content"); })
      .def_prop_ro("memory_type", [](const Blob& b) { return blob_field(b, "memory_type"); })
      .def_prop_ro("importance", [](const Blob& b) { return blob_field(b, "importance"); })
      .def_prop_ro("keywords", [](const Blob& b) { return blob_field(b, "keywords"); })
      .def_prop_ro("persons", [](const Blob& b) { return blob_field(b, "persons"); })
      .def_prop_ro("tags", [](const Blob& b) { return blob_field(b, "tags"); })
      .def_prop_ro("metadata", [](const Blob& b) { return blob_field(b, "metadata"); })
      .def("to_dict", &entry_dict, "The entry as a map: \"sha\" then the blob's fields.",
           nb::sig("def to_dict(self) -> dict"))
      .def("__repr__", [](const Blob& b) { return "MemoryBlob(sha='" + b.sha + "')"; });

  nb::class_<StagingLock>(m, "StagingLock",
                          "The staging lock of one agent of an object store folder (see "
                          "MemoryDAG.staging_lock).")
      .def(
          "acquire",
          [](StagingLock& l) {
            l.acquire();
            return true;
          },
          "Waits for the lock and takes it.")
      .def("release", &StagingLock::release, "Releases the lock once.")
      .def("__enter__",
           [](nb::handle self) {
             nb::cast<StagingLock&>(self).acquire();
             return nb::borrow(self);
           })
      .def("__exit__", [](StagingLock& l, nb::args) {
        l.release();
        return false;
      });

  nb::class_<Dag>(m, "MemoryDAG", nb::dynamic_attr(),
                  "Versioned object store in one folder; one history and staging index per "
                  "agent (select it with set_agent).")
      .def(
          "__init__",
          [](Dag* self, nb::handle root_path) {
            std::string root = absolute_fs_path(root_path);
            std::unique_ptr<Store> store = without_gil([&] { return std::make_unique<Store>(root); });
            PyObject* r = orlith::py::fs_decode(root);
            orlith::py::check(r);
            new (self) Dag{std::move(store), "default", nb::str("default"), nb::steal(r)};
          },
          nb::arg("root_path").none(), nb::sig("def __init__(self, root_path: str) -> None"),
          "Opens (and creates) the versioned object store in root_path.")
      .def_prop_ro("root_path", [](const Dag& d) { return d.root_obj; })
      .def_prop_ro("agent_id", [](const Dag& d) { return d.agent_obj; })
      .def(
          "set_agent",
          [](Dag& d, nb::handle agent_id) {
            d.agent = orlith::py::str_arg(agent_id, "set_agent", "agent_id");
            d.agent_obj = nb::borrow(agent_id);
          },
          nb::arg("agent_id").none(), "Selects the agent that later calls act for.",
          nb::sig("def set_agent(self, agent_id: str) -> None"))
      .def(
          "staging_lock",
          [](nb::handle self) {
            Dag& d = nb::cast<Dag&>(self);
            return StagingLock(nb::borrow(self), d.store.get(), d.agent);
          },
          "A lock on the selected agent's staging index, shared with every object and process "
          "on this folder: while it is held (acquire/release or a with block), no other writer "
          "stages, resets or commits for that agent, so a reset, adds and a commit made under "
          "it form one snapshot. Every change of the index takes it on its own as well.")
      .def(
          "add",
          [](Dag& d, nb::handle content, nb::handle memory_type, nb::handle importance, nb::handle keywords,
             nb::handle persons, nb::handle tags, nb::handle metadata) {
            Value blob =
                make_blob("add", content, memory_type, importance, keywords, persons, tags, metadata);
            const std::string agent = d.agent;
            Store* s = d.store.get();
            return without_gil([&] {
              std::string sha = s->put_blob(blob);
              s->stage(agent, sha);
              return sha;
            });
          },
          nb::arg("content").none(), nb::arg("memory_type").none() = "episodic",
          nb::arg("importance").none() = 0.5, nb::arg("keywords").none() = nb::none(),
          nb::arg("persons").none() = nb::none(), nb::arg("tags").none() = nb::none(),
          nb::arg("metadata").none() = nb::none(),
          "Stores an entry and stages it for the next commit; gives its id.",
          nb::sig("def add(self, content: str, memory_type: str = 'episodic', importance: float = 0.5, "
                  "keywords: list[str] | None = None, persons: list[str] | None = None, tags: list[str] | "
                  "None = None, metadata: dict | None = None) -> str"))
      .def_prop_ro(
          "index",
          [](const Dag& d) {
            const std::string agent = d.agent;
            Store* s = d.store.get();
            return to_py(without_gil([&] { return s->staged_entries(agent); }));
          },
          "The entries staged for the next commit (empty when nothing is staged).")
      .def(
          "commit",
          [](Dag& d, nb::handle message, nb::handle author) -> nb::object {
            std::string msg = orlith::py::str_arg(message, "commit", "message");
            std::optional<std::string> who;
            if (!author.is_none()) who = orlith::py::str_arg(author, "commit", "author");
            const std::string agent = d.agent;
            Store* s = d.store.get();
            std::optional<std::string> id = without_gil([&] { return s->commit(agent, msg, who); });
            if (!id) return nb::none();
            return nb::str(id->c_str());
          },
          nb::arg("message").none(), nb::arg("author").none() = nb::none(),
          "Commits the staged entries; the new commit id, or None when nothing changed.",
          nb::sig("def commit(self, message: str, author: str | None = None) -> str | None"))
      .def(
          "log",
          [](const Dag& d, nb::handle limit) {
            std::int64_t n = INT64_MAX;
            if (!limit.is_none()) n = orlith::py::int_arg(limit, "log", "limit");
            const std::string agent = d.agent;
            Store* s = d.store.get();
            return to_py(without_gil([&] { return s->log(agent, n); }));
          },
          nb::arg("limit").none() = 10, "The agent's commits, newest first, at most `limit` (None: all).",
          nb::sig("def log(self, limit: int = 10) -> list[dict]"))
      .def(
          "checkout",
          [](Dag& d, nb::handle commit_id) {
            std::string id = orlith::py::str_arg(commit_id, "checkout", "commit_id");
            const std::string agent = d.agent;
            Store* s = d.store.get();
            return to_py(without_gil([&] { return s->checkout(agent, id); }));
          },
          nb::arg("commit_id").none(),
          "Moves the agent's head to a commit (full id or unique prefix) and gives its "
          "state; staged entries stay staged.",
          nb::sig("def checkout(self, commit_id: str) -> dict | None"))
      .def(
          "reset",
          [](Dag& d) {
            const std::string agent = d.agent;
            Store* s = d.store.get();
            without_gil([&] {
              s->reset(agent);
              return true;
            });
          },
          "Clears the staging index: the next commit records only what is added after.")
      .def(
          "export_state",
          [](const Dag& d, nb::handle commit_id) {
            std::string id = orlith::py::str_arg(commit_id, "export_state", "commit_id");
            const std::string agent = d.agent;
            Store* s = d.store.get();
            return to_py(without_gil([&] { return s->export_state(agent, id); }));
          },
          nb::arg("commit_id").none(), "The state of a commit (full id or unique prefix).",
          nb::sig("def export_state(self, commit_id: str) -> dict | None"))
      .def(
          "diff",
          [](const Dag& d, nb::handle sha_a, nb::handle sha_b) {
            std::string a = orlith::py::str_arg(sha_a, "diff", "sha_a");
            std::string b = orlith::py::str_arg(sha_b, "diff", "sha_b");
            const std::string agent = d.agent;
            Store* s = d.store.get();
            return to_py(without_gil([&] { return s->diff(agent, a, b); }));
          },
          nb::arg("sha_a").none(), nb::arg("sha_b").none(),
          "Entries added and removed from the first commit to the second.",
          nb::sig("def diff(self, sha_a: str, sha_b: str) -> dict"));
  orlith::py::check(orlith::py::enable_signatures(m.ptr()));
}
