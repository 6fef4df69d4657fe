// norvane_mcp.orlith.folderview: the folder kinds, access words, permission
// table and node record, and LocalFolderview, which shows one agent's records
// in the memory store as a virtual folder tree.
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "orlith/bound/memory/folderview.hpp"
#include "orlith/core/clock.hpp"
#include "orlith/engine/memory/record_schemas.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/nanobind_state.hpp"
#include "orlith/kit/records.hpp"

namespace orlith::folderview {

namespace {

using namespace nb::literals;
using py::Kind;
namespace records = orlith::records;

// FileNode.to_dict(): the node map (its fields in order), the path without
// "/" at its ends.
nb::object file_node_to_dict(nb::handle node) {
  // Builds the dict for FileNode.to_dict by walking the file_node schema's fields in order and
  // reading each one off the node as an attribute, so the keys follow the schema order. Only
  // "path" is changed on the way: "/" is stripped from both ends, so "/documents/notes/" becomes
  // "documents/notes".
  PyObject* self = node.ptr();
  nb::object d = py::own(PyDict_New());
  for (const orlith::records::Field& field : orlith::memory::file_node().fields) {
    const std::string_view f = field.name;
    nb::object v = py::getattr(self, field.name);
    if (f == "path") v = py::call_method(v.ptr(), "strip", py::str("/").ptr());
    py::dict_set(d.ptr(), field.name, v.ptr());
  }
  return py::as_result(std::move(d));
}

// An enum.Enum made by the functional API, placed in this module.
void make_enum(nb::module_& m, const char* name,
               const std::vector<std::pair<const char*, const char*>>& members) {
  // Each (member, value) pair becomes one Enum member. Passing module and qualname makes the class
  // report this module as its home, which pickling and repr rely on for classes made by the
  // functional API.
  nb::list items;
  for (auto& [k, v] : members) items.append(nb::make_tuple(k, v));
  nb::object enum_cls = nb::module_::import_("enum").attr("Enum");
  m.attr(name) = enum_cls(name, items, "module"_a = m.attr("__name__"), "qualname"_a = name);
}

// FolderType and AccessLevel must exist before the permission table is built, because the table is
// keyed by FolderType members read back from the module. Nothing else in this file creates
// FileNode, so this function also has to run before any node is made.
void make_tables(nb::module_& m) {
  std::vector<std::pair<const char*, const char*>> kinds, words;
  for (const memory::FolderKind& k : memory::folder_kinds()) kinds.emplace_back(k.member, k.folder);
  for (const memory::AccessWord& w : memory::access_words()) words.emplace_back(w.member, w.value);
  make_enum(m, "FolderType", kinds);
  make_enum(m, "AccessLevel", words);

  // The FolderPermissions record class is created first and kept in perms so that one row per
  // folder kind can be built from it below.
  nb::object perms = py::make_record_class(m.ptr(), memory::folder_permissions());
  nb::dict ns;
  // Wrapping the module function in an instance method makes node.to_dict() pass the node as its
  // only argument. This only works if _file_node_to_dict is already defined on the module, which
  // is why NB_MODULE registers it before calling make_tables.
  ns["to_dict"] = nb::steal(py::check(PyInstanceMethod_New(m.attr("_file_node_to_dict").ptr())));
  py::make_record_class(m.ptr(), memory::file_node(), ns.ptr());

  nb::object folder_type = m.attr("FolderType");
  nb::dict table;
  for (const memory::FolderKind& k : memory::folder_kinds()) {
    nb::dict kwargs;
    // Only flags that differ from kFlagDefaults are passed as keywords, and the record class
    // default covers the rest. For example, a kind whose flags all equal the defaults becomes
    // perms().
    for (std::size_t i = 0; i < memory::kFlagNames.size(); ++i)
      if (k.flags[i] != memory::kFlagDefaults[i]) kwargs[memory::kFlagNames[i]] = k.flags[i];
    // The key is the FolderType member itself, not its folder text.
    table[folder_type.attr(k.member)] = perms(**kwargs);
  }
  // check_permission reads this attribute from the module on every call, so rebinding
  // FOLDER_PERMISSIONS changes its answers.
  m.attr("FOLDER_PERMISSIONS") = table;
}

// check_permission(folder_type, actor, action)
nb::object check_permission(nb::handle, nb::handle folder_type, nb::handle actor, nb::handle action) {
  const char* fn = "check_permission";
  // Only actor and action are checked as str. folder_type goes unchecked straight to the table
  // lookup.
  py::kind_arg(actor.ptr(), Kind::Str, fn, "actor");
  py::kind_arg(action.ptr(), Kind::Str, fn, "action");
  nb::object table = py::getattr(state().module, "FOLDER_PERMISSIONS");
  // PyObject_GetItem returns a new reference, or null with an exception set.
  nb::object row = nb::steal(PyObject_GetItem(table.ptr(), folder_type.ptr()));
  // A KeyError (no such kind) or a TypeError (an unhashable key) gives False. Any other lookup
  // error is raised to the caller.
  if (!row) {
    // No row, or a value that cannot be a key at all: not permitted.
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError))
      py::raise_pending();
    PyErr_Clear();
    return nb::borrow(Py_False);
  }
  // A negative index means the actor and action pair has no column in kFlagNames, for example an
  // unknown actor, and the answer is then False.
  const int at = memory::permission_flag(py::text(actor.ptr()), py::text(action.ptr()));
  if (at < 0) return nb::borrow(Py_False);
  nb::object flag = py::getattr(row.ptr(), memory::kFlagNames[static_cast<std::size_t>(at)]);
  // The flag taken from the row must be a bool before it is returned as the result.
  py::result_of_kind(flag.ptr(), Kind::Bool, fn);
  return py::as_result(std::move(flag));
}

}  // namespace

}  // namespace orlith::folderview

namespace nb = nanobind;

// The shared nanobind state has to be set up before any class or function of this module is
// registered.
NB_MODULE(folderview, m) {
  // Its bodies live in the library, which makes and finds bound objects.
  orlith::py::share_nanobind_state();
  namespace fv = orlith::folderview;
  namespace py = orlith::py;
  using namespace nb::literals;
  m.doc() = "One agent's records in the memory store as a virtual folder tree.";
  // The module pointer is kept in the shared state and given its own reference, so
  // check_permission can still reach FOLDER_PERMISSIONS through it on later calls.
  fv::state().module = m.ptr();
  Py_INCREF(fv::state().module);

  m.def(
      "_now", [] { return py::as_result(py::str(orlith::clock::now_iso())); },
      "The local time as ISO 8601 text.");
  // Must be registered before make_tables, which wraps this attribute as FileNode.to_dict.
  m.def("_file_node_to_dict", &fv::file_node_to_dict, "node"_a, "The node map of a FileNode.");
  fv::make_tables(m);

  nb::class_<fv::Folderview> cls(m, "LocalFolderview", nb::dynamic_attr(),
                                 "A virtual folder tree over one agent's records in a memory store.");
  // Stores the class object in the shared state next to the module.
  fv::state().view_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  cls.def(
      "__init__",
      [](nb::pointer_and_handle<fv::Folderview> ph, nb::handle store) {
        // The C++ part is built in place in the storage nanobind reserved. The store is then put
        // in the instance dict, which dynamic_attr allows, and it may be None.
        new (ph.p) fv::Folderview();
        py::setattr(ph.h.ptr(), "store", store.ptr());
      },
      "store"_a.none(), nb::sig("def __init__(self, store: object) -> None"),
      "A folder view over a memory store (a LocalRecallbook, or any object with its operations).");
  cls.def("check_permission", &fv::check_permission, "folder_type"_a.none(), "actor"_a.none(),
          "action"_a.none(),
          nb::sig("def check_permission(self, folder_type: str, actor: str, action: str) -> bool"),
          "Whether actor (\"user\" or \"agent\") may do action (\"read\", \"write\" or \"delete\") in the "
          "folder kind, by FOLDER_PERMISSIONS. Advisory: write_file and delete_file do not consult it.");
  cls.def(
      "_create_node",
      [](nb::handle, nb::handle name, nb::handle is_dir, nb::handle path, nb::handle size, nb::handle date,
         nb::handle content_type, nb::handle id) {
        return py::as_result(fv::node_map(name.ptr(), is_dir.ptr(), path.ptr(), size.ptr(), date.ptr(),
                                          content_type.ptr(), id.ptr()));
      },
      "name"_a.none(), "is_dir"_a.none(), "path"_a.none(), "size"_a.none() = 0, "date"_a.none() = nb::none(),
      "content_type"_a.none() = "file", "id"_a.none() = nb::none());
  cls.def(
      "list_dir",
      [](nb::handle self, nb::handle agent_id, nb::handle path) {
        return py::as_result(fv::list_dir(self.ptr(), agent_id.ptr(), path.ptr()));
      },
      "agent_id"_a.none(), "path"_a.none() = "",
      nb::sig("def list_dir(self, agent_id: str, path: str = '') -> list[dict]"),
      "Lists a virtual folder as node dicts (\"name\", \"path\", \"type\", \"size\", \"last_modified\", "
      "\"content_type\", \"id\"). Root folders: context/<memory type>, documents/<folder>, "
      "checkpoints/<type>, logs/<type>, agents/<agent>; any second segment is matched against the records' "
      "field (the store's own \"snapshot\" checkpoints and \"mutation\" logs appear only under "
      "checkpoints/snapshot and logs/mutation).");
  // Registers one private converter per record kind. Each bound lambda captures its kind by value,
  // so all four share records_to_nodes but each passes its own kind. Capturing cls by reference is
  // enough because converter is only called inside this function.
  auto converter = [&](const char* name, const char* param, fv::Records kind) {
    cls.def(
        name,
        [kind](nb::handle self, nb::handle records, nb::handle base_path) {
          return py::as_result(fv::records_to_nodes(self.ptr(), kind, records.ptr(), base_path.ptr()));
        },
        nb::arg(param).none(), "base_path"_a.none());
  };
  converter("_memories_to_nodes", "memories", fv::Records::Memories);
  converter("_documents_to_nodes", "documents", fv::Records::Documents);
  converter("_checkpoints_to_nodes", "checkpoints", fv::Records::Checkpoints);
  converter("_logs_to_nodes", "logs", fv::Records::Logs);
  cls.def(
      "read_file",
      [](nb::handle self, nb::handle agent_id, nb::handle virtual_path) {
        return py::as_result(fv::read_file(self.ptr(), agent_id.ptr(), virtual_path.ptr()));
      },
      "agent_id"_a.none(), "virtual_path"_a.none(),
      nb::sig("def read_file(self, agent_id: str, virtual_path: str) -> dict | None"),
      "Reads the record a virtual path names (by the id part of its file name, or a document's name): "
      "{\"content\": the record as JSON text, or a document's own text, \"metadata\", \"type\"}; None when "
      "there is none.");
  cls.def(
      "write_file",
      [](nb::handle self, nb::handle agent_id, nb::handle virtual_path, nb::handle content,
         nb::handle metadata) {
        return py::as_result(
            fv::write_file(self.ptr(), agent_id.ptr(), virtual_path.ptr(), content.ptr(), metadata.ptr()));
      },
      "agent_id"_a.none(), "virtual_path"_a.none(), "content"_a.none(), "metadata"_a.none() = nb::none(),
      nb::sig("def write_file(self, agent_id: str, virtual_path: str, content: str, metadata: dict | None = "
              "None) -> str | None"),
      "Adds a record by path: context/<memory type>/... a memory of that type, documents/<folder>/<name> a "
      "document of that name; returns the new id, or None for a path that takes no writes (checkpoints, "
      "logs, agents).");
  cls.def(
      "delete_file",
      [](nb::handle self, nb::handle agent_id, nb::handle virtual_path) {
        return py::as_result(fv::delete_file(self.ptr(), agent_id.ptr(), virtual_path.ptr()));
      },
      "agent_id"_a.none(), "virtual_path"_a.none(),
      nb::sig("def delete_file(self, agent_id: str, virtual_path: str) -> bool"),
      "Deletes the record a virtual path names (by the id part of its file name); returns whether one was "
      "deleted.");
  cls.def(
      "get_stats",
      [](nb::handle self, nb::handle agent_id) {
        return py::as_result(fv::get_stats(self.ptr(), agent_id.ptr()));
      },
      "agent_id"_a.none(), nb::sig("def get_stats(self, agent_id: str) -> dict"),
      "Returns the number of records in each offered folder and the agent's totals of memories and "
      "documents.");
  // Runs after every function and class is defined, so it covers all of them.
  orlith::py::enable_signatures(m.ptr());
}
