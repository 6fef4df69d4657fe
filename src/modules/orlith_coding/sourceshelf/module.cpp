// norvane_mcp.orlith_coding.sourceshelf: the code folder view `Sourceshelf`,
// its node record `CodingFileNode` and the table `LANGUAGE_EXTENSIONS`.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "orlith/bound/code/sourceshelf.hpp"
#include "orlith/core/clock.hpp"
#include "orlith/core/vpath.hpp"
#include "orlith/engine/code/record_schemas.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/nanobind_state.hpp"
#include "orlith/kit/records.hpp"

namespace orlith::sourceshelf {
namespace {

using namespace nb::literals;
using nb::arg;

// CodingFileNode.to_dict(): name, path without "/" at either end, type.
nb::object to_dict(nb::handle self) {
  // The three attributes are read from the object, so a subclass or instance value for name, path
  // or type is what goes into the map.
  nb::object name = py::getattr(self.ptr(), "name");
  nb::object path = py::getattr(self.ptr(), "path");
  nb::object type = py::getattr(self.ptr(), "type");
  nb::object stripped;
  // An exact str is trimmed natively. Anything else is sent to its own strip("/"). Example:
  // "/files/python/" becomes "files/python".
  if (PyUnicode_CheckExact(path.ptr())) {
    std::string scratch;
    stripped = py::str(vpath::trim_slashes(str_view(path.ptr(), scratch)));
  } else {
    nb::object slash = py::str("/");
    stripped = py::call_method(path.ptr(), "strip", slash.ptr());
  }
  return py::as_result(dict_of({{"name", name.ptr()}, {"path", stripped.ptr()}, {"type", type.ptr()}}));
}

// CodingFileNode is made from the record schema with to_dict added to its namespace.
// set_node_class registers it so the listing's node factory can find it.
void make_node_class(nb::module_& m) {
  nb::dict ns;
  ns["to_dict"] = nb::cpp_function(&to_dict, nb::is_method(), nb::name("to_dict"),
                                   "The node map: name, path without \"/\" at either end, type.");
  nb::object cls = py::make_record_class(m.ptr(), orlith::code::coding_file_node(), ns.ptr());
  set_node_class(cls.ptr());
}

// LANGUAGE_EXTENSIONS maps each language to a list of extension strings. A language that appears
// in two rows keeps the later row's list.
void make_language_table(nb::module_& m) {
  nb::dict table;
  for (const orlith::code::LanguageRow& r : orlith::code::language_extensions()) {
    nb::list exts;
    for (const char* e : r.extensions)
      if (e != nullptr) exts.append(nb::str(e));
    table[r.language] = exts;
  }
  m.attr("LANGUAGE_EXTENSIONS") = table;
}

// parts must be a list, None not allowed. Each item must be a str, and a bad item raises naming
// the method and "parts".
std::vector<std::string> parts_arg(nb::handle o, const char* func) {
  py::kind_arg(o, py::Kind::List, func, "parts", false);
  std::vector<std::string> out;
  for (nb::handle item : nb::borrow<nb::list>(o)) out.push_back(py::str_arg(item, func, "parts"));
  return out;
}

// One listing step, callable (and overridable) as a method.
template <nb::object (*Impl)(PyObject*, PyObject*, const std::vector<std::string>&)>
void def_lister(nb::class_<Shelf>& cls, const char* name) {
  // Each lister is a real method, so list_dir's py::native check sees a subclass override by this
  // name. The wrapper checks agent_id is a str, converts parts, runs Impl and checks the result is
  // a list.
  cls.def(
      name,
      [name](nb::handle self, nb::handle agent_id, nb::handle parts) {
        py::kind_arg(agent_id, py::Kind::Str, name, "agent_id", false);
        return result(Impl(self.ptr(), agent_id.ptr(), parts_arg(parts, name)), py::Kind::List, name);
      },
      arg("agent_id").none(), arg("parts").none());
}

// The Shelf is constructed in place in the Python object's storage. store and _dag are then set as
// Python attributes through dynamic_attr, with _dag None until the object store is first opened.
void construct(Shelf* self, nb::handle store) {
  new (self) Shelf();
  nb::handle h = nb::find(self);
  py::setattr(h.ptr(), "store", store.ptr());
  py::setattr(h.ptr(), "_dag", Py_None);
}

}  // namespace
}  // namespace orlith::sourceshelf

NB_MODULE(sourceshelf, m) {
  // Its bodies live in the library, which makes and finds bound objects.
  orlith::py::share_nanobind_state();
  using namespace orlith::sourceshelf;
  namespace py = orlith::py;
  m.doc() =
      "Code folder view: cached files by language, coding sessions, snapshots with history "
      "and differences, and statistics, as a virtual file system.";
  // set_module, set_node_class and set_shelf_type record objects that the listing code later
  // consults.
  set_module(m.ptr());
  m.def("_now", [] { return orlith::clock::now_iso(); }, "The local time as ISO 8601 text.");
  make_node_class(m);
  make_language_table(m);

  nb::class_<Shelf> cls(m, "Sourceshelf", nb::dynamic_attr(),
                        "A virtual file system over one code-context store and its snapshots.");
  // The native checks compare methods against this type to decide whether a subclass overrides
  // them.
  set_shelf_type(cls.ptr());
  cls.def("__init__", &construct, arg("store").none(), nb::sig("def __init__(self, store: object) -> None"),
          "A code folder view over a code-context store (CodingContextStore, or any object with its "
          "operations); snapshots go to a versioned object store opened on first use.");
  cls.def_prop_ro(
      "dag", [](nb::handle self) { return py::as_result(dag_impl(self.ptr())); },
      "The object store, opened on first use; None while it cannot be loaded.");
  // The defaults (size 0, content_type "file", zero counts, None for the rest) are part of the
  // method's signature, so an override called by the listing gets the same arguments. is_dir is
  // reduced to Python truth.
  cls.def(
      "_node",
      [](nb::handle, nb::handle name, nb::handle is_dir, nb::handle path, nb::handle size, nb::handle date,
         nb::handle content_type, nb::handle id, nb::handle language, nb::handle line_count,
         nb::handle token_estimate) {
        return result(node_impl({.name = name.ptr(),
                                 .is_dir = py::truth(is_dir.ptr()),
                                 .path = path.ptr(),
                                 .size = size.ptr(),
                                 .date = date.ptr(),
                                 .content_type = content_type.ptr(),
                                 .id = id.ptr(),
                                 .language = language.ptr(),
                                 .line_count = line_count.ptr(),
                                 .token_estimate = token_estimate.ptr()}),
                      py::Kind::Dict, "_node");
      },
      arg("name").none(), arg("is_dir").none(), arg("path").none(), arg("size").none() = 0,
      arg("date").none() = nb::none(), arg("content_type").none() = "file", arg("id").none() = nb::none(),
      arg("language").none() = nb::none(), arg("line_count").none() = 0, arg("token_estimate").none() = 0);
  // path defaults to "", which list_dir treats as the root.
  cls.def(
      "list_dir",
      [](nb::handle self, nb::handle agent_id, nb::handle path) {
        py::kind_arg(agent_id, py::Kind::Str, "list_dir", "agent_id", false);
        std::string p = py::str_arg(path, "list_dir", "path");
        return result(list_dir(self.ptr(), agent_id.ptr(), p), py::Kind::List, "list_dir");
      },
      arg("agent_id").none(), arg("path").none() = "",
      nb::sig("def list_dir(self, agent_id: str, path: str = '') -> list[dict]"),
      "Lists a virtual folder as node dicts (\"name\", \"path\", \"type\", ...): files/<language> (listed as "
      "\"python (2)\", name and file count), sessions, snapshots and stats. A file is listed under its plain "
      "name at a path with an id prefix: read it by the node's \"path\".");
  // Registered by these names because list_dir calls them by name when they are overridden.
  def_lister<&list_files>(cls, "_list_files");
  def_lister<&list_sessions>(cls, "_list_sessions");
  def_lister<&list_snapshots>(cls, "_list_snapshots");
  def_lister<&list_stats>(cls, "_list_stats");
  // contexts must be a list and base_path a str. Each context becomes a node whose path starts
  // with base_path.
  cls.def(
      "_contexts_to_nodes",
      [](nb::handle self, nb::handle contexts, nb::handle base_path) {
        py::kind_arg(contexts, py::Kind::List, "_contexts_to_nodes", "contexts", false);
        std::string base = py::str_arg(base_path, "_contexts_to_nodes", "base_path");
        return result(contexts_to_nodes(self.ptr(), contexts.ptr(), base), py::Kind::List,
                      "_contexts_to_nodes");
      },
      arg("contexts").none(), arg("base_path").none());
  // read_file returns whatever read_file gives, after checking that it is a dict.
  cls.def(
      "read_file",
      [](nb::handle self, nb::handle agent_id, nb::handle virtual_path) {
        py::kind_arg(agent_id, py::Kind::Str, "read_file", "agent_id", false);
        std::string p = py::str_arg(virtual_path, "read_file", "virtual_path");
        return result(read_file(self.ptr(), agent_id.ptr(), p), py::Kind::Dict, "read_file");
      },
      arg("agent_id").none(), arg("virtual_path").none(),
      nb::sig("def read_file(self, agent_id: str, virtual_path: str) -> dict | None"),
      "Reads a virtual file (a cached file by its node path, a session, a snapshot or a statistics file): "
      "{\"content\", \"metadata\", \"type\"}, or None.");
  // metadata may be None (the true flag), but content must be a str.
  cls.def(
      "write_file",
      [](nb::handle self, nb::handle agent_id, nb::handle virtual_path, nb::handle content,
         nb::handle metadata) {
        py::kind_arg(agent_id, py::Kind::Str, "write_file", "agent_id", false);
        std::string p = py::str_arg(virtual_path, "write_file", "virtual_path");
        py::kind_arg(content, py::Kind::Str, "write_file", "content", false);
        py::kind_arg(metadata, py::Kind::Dict, "write_file", "metadata", true);
        // The result is checked to be a str, so a non-str context id fails here.
        return result(write_file(self.ptr(), agent_id.ptr(), p, content.ptr(), metadata.ptr()), py::Kind::Str,
                      "write_file");
      },
      arg("agent_id").none(), arg("virtual_path").none(), arg("content").none(),
      arg("metadata").none() = nb::none(),
      nb::sig("def write_file(self, agent_id: str, virtual_path: str, content: str, metadata: dict | None = "
              "None) -> str | None"),
      "Stores content as a cached file at files/<language>/<name>; returns its context id, or None for a "
      "path that takes no writes.");
  // delete_file's result is returned as is, with no kind check like the other methods get.
  cls.def(
      "delete_file",
      [](nb::handle self, nb::handle agent_id, nb::handle virtual_path) {
        py::kind_arg(agent_id, py::Kind::Str, "delete_file", "agent_id", false);
        std::string p = py::str_arg(virtual_path, "delete_file", "virtual_path");
        return delete_file(self.ptr(), agent_id.ptr(), p);
      },
      arg("agent_id").none(), arg("virtual_path").none(),
      nb::sig("def delete_file(self, agent_id: str, virtual_path: str) -> bool"),
      "Deletes the cached file a node path names; returns whether one was deleted.");
  cls.def(
      "commit_snapshot",
      [](nb::handle self, nb::handle agent_id, nb::handle message) {
        py::kind_arg(agent_id, py::Kind::Str, "commit_snapshot", "agent_id", false);
        py::kind_arg(message, py::Kind::Str, "commit_snapshot", "message", false);
        return result(commit_snapshot(self.ptr(), agent_id.ptr(), message.ptr()), py::Kind::Str,
                      "commit_snapshot");
      },
      arg("agent_id").none(), arg("message").none() = "Coding context snapshot",
      nb::sig(
          "def commit_snapshot(self, agent_id: str, message: str = 'Coding context snapshot') -> str | None"),
      "Commits the metadata of the agent's cached files (not their content) as one snapshot in the "
      "versioned object store; returns the commit id, or None when the object store is unavailable.");
  // limit goes through the integer argument check and is passed on as a Python object, not a C
  // number.
  cls.def(
      "get_history",
      [](nb::handle self, nb::handle agent_id, nb::handle limit) {
        py::kind_arg(agent_id, py::Kind::Str, "get_history", "agent_id", false);
        nb::object n = py::int_arg_object(limit, "get_history", "limit");
        return result(get_history(self.ptr(), agent_id.ptr(), n.ptr()), py::Kind::List, "get_history");
      },
      arg("agent_id").none(), arg("limit").none() = 10,
      nb::sig("def get_history(self, agent_id: str, limit: int = 10) -> list[dict]"),
      "Returns the agent's snapshot commits, newest first.");
  cls.def(
      "get_snapshot",
      [](nb::handle self, nb::handle agent_id, nb::handle commit_sha) {
        py::kind_arg(agent_id, py::Kind::Str, "get_snapshot", "agent_id", false);
        py::kind_arg(commit_sha, py::Kind::Str, "get_snapshot", "commit_sha", false);
        return result(get_snapshot(self.ptr(), agent_id.ptr(), commit_sha.ptr()), py::Kind::Dict,
                      "get_snapshot");
      },
      arg("agent_id").none(), arg("commit_sha").none(),
      nb::sig("def get_snapshot(self, agent_id: str, commit_sha: str) -> dict | None"),
      "Returns the snapshot of that commit (the object store's checkout), or None.");
  // All three arguments must be str, and the result must be a dict.
  cls.def(
      "get_diff",
      [](nb::handle self, nb::handle agent_id, nb::handle sha_a, nb::handle sha_b) {
        py::kind_arg(agent_id, py::Kind::Str, "get_diff", "agent_id", false);
        py::kind_arg(sha_a, py::Kind::Str, "get_diff", "sha_a", false);
        py::kind_arg(sha_b, py::Kind::Str, "get_diff", "sha_b", false);
        return result(get_diff(self.ptr(), agent_id.ptr(), sha_a.ptr(), sha_b.ptr()), py::Kind::Dict,
                      "get_diff");
      },
      arg("agent_id").none(), arg("sha_a").none(), arg("sha_b").none(),
      nb::sig("def get_diff(self, agent_id: str, sha_a: str, sha_b: str) -> dict"),
      "Returns the differences between two snapshots.");
  // get_stats takes only agent_id, and its result must be a dict.
  cls.def(
      "get_stats",
      [](nb::handle self, nb::handle agent_id) {
        py::kind_arg(agent_id, py::Kind::Str, "get_stats", "agent_id", false);
        return result(get_stats(self.ptr(), agent_id.ptr()), py::Kind::Dict, "get_stats");
      },
      arg("agent_id").none(), nb::sig("def get_stats(self, agent_id: str) -> dict"),
      "Returns the agent's cached files by language, sessions, snapshots and totals of bytes and estimated "
      "tokens.");
  // Signatures are enabled last, after every function and method has been defined.
  orlith::py::enable_signatures(m.ptr());
}
