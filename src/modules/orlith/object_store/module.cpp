// norvane_mcp.orlith.object_store: MemoryDAG, the versioned object store of
// agent memories and code snapshots, and MemoryBlob, one stored entry.
//
// All file work runs with the interpreter lock released; arguments are
// checked and converted before, results built after.
#include <Python.h>

#include <string>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "orlith/bound/objstore/object_store.hpp"
#include "orlith/engine/objstore/dag_store.hpp"
#include "orlith/engine/objstore/memory_dag.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/nanobind_state.hpp"
#include "orlith/kit/pyjson.hpp"

namespace nb = nanobind;
using orlith::json::Value;
using orlith::object_store::MemoryDag;
using orlith::objstore::Store;

using orlith::object_store::Blob;
using orlith::object_store::StagingLock;

NB_MODULE(object_store, m) {
  // The shared state must be set up before MemoryBlob, StagingLock and MemoryDAG are registered.
  orlith::py::share_nanobind_state();
  m.doc() =
      "Versioned object store: content-addressed blobs, trees and commits per agent in "
      "one folder, with a staging index, history, checkout, reset, export and diff.";

  // Every argument is declared with .none(), so nanobind lets None through and the bound C++
  // methods do the checking and conversion themselves. The properties read fields through
  // Blob::field, while sha is a member fixed at construction.
  nb::class_<Blob>(m, "MemoryBlob",
                   "One entry of the object store (a blob), identified by "
                   "the SHA-256 of its stored form.")
      .def("__init__", &Blob::init, nb::arg("content").none(), nb::arg("memory_type").none() = "episodic",
           nb::arg("importance").none() = 0.5, nb::arg("keywords").none() = nb::none(),
           nb::arg("persons").none() = nb::none(), nb::arg("tags").none() = nb::none(),
           nb::arg("metadata").none() = nb::none(),
           nb::sig("def __init__(self, content: str, memory_type: str = 'episodic', importance: float = 0.5, "
                   "keywords: list[str] | None = None, persons: list[str] | None = None, tags: list[str] | "
                   "None = None, metadata: dict | None = None) -> None"),
           "A blob of the object store: one memory's content and fields, identified by the SHA-256 of its "
           "canonical form.")
      .def_prop_ro("sha", [](const Blob& b) { return b.sha; })
      .def_prop_ro("content", [](const Blob& b) { return b.field("content"); })
      .def_prop_ro("memory_type", [](const Blob& b) { return b.field("memory_type"); })
      .def_prop_ro("importance", [](const Blob& b) { return b.field("importance"); })
      .def_prop_ro("keywords", [](const Blob& b) { return b.field("keywords"); })
      .def_prop_ro("persons", [](const Blob& b) { return b.field("persons"); })
      .def_prop_ro("tags", [](const Blob& b) { return b.field("tags"); })
      .def_prop_ro("metadata", [](const Blob& b) { return b.field("metadata"); })
      .def("to_dict", &Blob::to_dict, "The entry as a map: \"sha\" then the blob's fields.",
           nb::sig("def to_dict(self) -> dict"))
      .def("__repr__", [](const Blob& b) { return "MemoryBlob(sha='" + b.sha + "')"; });

  nb::class_<StagingLock>(m, "StagingLock",
                          "The staging lock of one agent of an object store folder (see "
                          "MemoryDAG.staging_lock).")
      .def(
          "acquire",
          [](StagingLock& l) {
            // acquire blocks until the lock is taken and then always returns True.
            l.acquire();
            return true;
          },
          "Waits for the lock and takes it.")
      .def("release", &StagingLock::release, "Releases the lock once.")
      .def("__enter__",
           [](nb::handle self) {
             // Takes the lock and hands back the same Python object, so "with dag.staging_lock()
             // as lock" binds the lock itself.
             nb::cast<StagingLock&>(self).acquire();
             return nb::borrow(self);
           })
      .def("__exit__", [](StagingLock& l, nb::args) {
        // Returning False lets any exception raised inside the with block propagate after the lock
        // is released.
        l.release();
        return false;
      });

  // dynamic_attr lets callers add attributes to a MemoryDAG instance. Calls act for the agent
  // chosen with set_agent, so set_agent is expected before add, commit and the other per-agent
  // operations.
  nb::class_<MemoryDag>(m, "MemoryDAG", nb::dynamic_attr(),
                        "Versioned object store in one folder; one history and staging index per "
                        "agent (select it with set_agent).")
      .def("__init__", &MemoryDag::init, nb::arg("root_path").none(),
           nb::sig("def __init__(self, root_path: str | os.PathLike[str]) -> None"),
           "Opens (and creates) the versioned object store in root_path.")
      .def_prop_ro("root_path", [](const MemoryDag& d) { return d.root_obj; })
      .def_prop_ro("agent_id", [](const MemoryDag& d) { return d.agent_obj; })
      .def("set_agent", &MemoryDag::set_agent, nb::arg("agent_id").none(),
           "Selects the agent that later calls act for.",
           nb::sig("def set_agent(self, agent_id: str) -> None"))
      .def(
          "staging_lock",
          [](nb::handle self) {
            // The lock is given a new reference to the DAG object along with its store and the
            // agent selected at this call. The lock applies to that agent's staging index.
            MemoryDag& d = nb::cast<MemoryDag&>(self);
            return StagingLock(nb::borrow(self), d.state.store(), d.state.agent());
          },
          "A lock on the selected agent's staging index, shared with every object and process "
          "on this folder: while it is held (acquire/release or a with block), no other writer "
          "stages, resets or commits for that agent, so a reset, adds and a commit made under "
          "it form one snapshot. Every change of the index takes it on its own as well.")
      .def("add", &MemoryDag::add, nb::arg("content").none(), nb::arg("memory_type").none() = "episodic",
           nb::arg("importance").none() = 0.5, nb::arg("keywords").none() = nb::none(),
           nb::arg("persons").none() = nb::none(), nb::arg("tags").none() = nb::none(),
           nb::arg("metadata").none() = nb::none(),
           "Stores an entry and stages it for the next commit; gives its id.",
           nb::sig("def add(self, content: str, memory_type: str = 'episodic', importance: float = 0.5, "
                   "keywords: list[str] | None = None, persons: list[str] | None = None, tags: list[str] | "
                   "None = None, metadata: dict | None = None) -> str"))
      .def_prop_ro("index", &MemoryDag::index,
                   "The entries staged for the next commit (empty when nothing is staged).")
      .def("commit", &MemoryDag::commit, nb::arg("message").none(), nb::arg("author").none() = nb::none(),
           "Commits the staged entries; the new commit id, or None when nothing changed.",
           nb::sig("def commit(self, message: str, author: str | None = None) -> str | None"))
      .def("log", &MemoryDag::log, nb::arg("limit").none() = 10,
           "The agent's commits, newest first, at most `limit` (None: all).",
           nb::sig("def log(self, limit: int = 10) -> list[dict]"))
      .def("checkout", &MemoryDag::checkout, nb::arg("commit_id").none(),
           "Moves the agent's head to a commit (full id or unique prefix) and gives its "
           "state; staged entries stay staged.",
           nb::sig("def checkout(self, commit_id: str) -> dict | None"))
      .def("reset", &MemoryDag::reset,
           "Starts a snapshot: the next commit records only what is added after. What was staged "
           "before stays staged for the commit after it.")
      .def("export_state", &MemoryDag::export_state, nb::arg("commit_id").none(),
           "The state of a commit (full id or unique prefix).",
           nb::sig("def export_state(self, commit_id: str) -> dict | None"))
      .def("diff", &MemoryDag::diff, nb::arg("sha_a").none(), nb::arg("sha_b").none(),
           "Entries added and removed from the first commit to the second.",
           nb::sig("def diff(self, sha_a: str, sha_b: str) -> dict"));
  // Enabled only after all three classes are registered, so their signatures are covered.
  orlith::py::enable_signatures(m.ptr());
}
