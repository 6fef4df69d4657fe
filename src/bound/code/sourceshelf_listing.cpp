// Listing of the virtual folder tree: root, files by language, sessions,
// snapshots and the statistics files.
#include <map>
#include <string>

#include "orlith/bound/code/sourceshelf.hpp"
#include "orlith/bound/code/sourceshelf_records.hpp"
#include "orlith/core/vpath.hpp"

namespace orlith::sourceshelf {

namespace {

// A fresh empty Python list.
nb::object new_list() { return py::own(PyList_New(0)); }
// Appends `item` to `list`; a failed append raises through check_int.
void append(PyObject* list, const nb::object& item) { py::check_int(PyList_Append(list, item.ptr())); }

// A node with a name and a path of our own making.
nb::object plain_node(const NodeMaker& node, std::string_view name, std::string_view path, bool is_dir,
                      PyObject* content_type = nullptr, PyObject* date = nullptr) {
  // The plain map is built here only when the maker is direct and the date is absent, None or a
  // str. Any other date type still goes through NodeMaker and its argument checks. That map
  // carries just name, path and type.
  if (node.direct() && (date == nullptr || date == Py_None || PyUnicode_Check(date)))
    return node_map(name, path, is_dir);
  nb::object n = py::str(name), p = py::str(path);
  return node(
      {.name = n.ptr(), .is_dir = is_dir, .path = p.ptr(), .date = date, .content_type = content_type});
}

// A new Python list of the path segments, for a lister method the class overrides. PyList_SET_ITEM
// takes over the reference released from each str.
nb::object py_parts(const std::vector<std::string>& parts) {
  nb::object list = py::own(PyList_New(static_cast<Py_ssize_t>(parts.size())));
  for (std::size_t i = 0; i < parts.size(); ++i)
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), py::str(parts[i]).release().ptr());
  return list;
}

// ---- files --------------------------------------------------------------------------

// One folder per language key with its number of contexts (see
// code::language_counts), or "(empty)".
template <class R, class Recs>
nb::object language_folders(PyObject* self, const Recs& recs) {
  // std::map keeps languages in ascending byte order of their keys, so "python" is listed before
  // "rust".
  const std::map<std::string, std::int64_t> counts = code::language_counts<R>(recs);
  NodeMaker node(self);
  nb::object out = new_list();
  for (const auto& [lang, count] : counts)
    append(out.ptr(), plain_node(node, code::language_folder_name(lang, count), "files/" + lang, true));
  // With no contexts at all, one placeholder folder "(empty)" whose path is "files" itself is
  // listed.
  if (counts.empty()) append(out.ptr(), plain_node(node, "(empty)", "files", true));
  return out;
}

// One context's file node when `_node` and CodingFileNode are the module's
// own: every argument `_node` would get is checked by code::file_entry, and
// the map built directly. Null: the context does not fit and is left out.
template <class R, class Rec>
nb::object direct_node(const Rec& rec, std::string_view base, std::string& s1, std::string& s2) {
  // s1 and s2 are scratch buffers handed on to file_entry; the caller reuses them across records.
  // A null entry means the record is left out.
  const auto entry = code::file_entry<R>(rec, base, s1, s2);
  if (!entry) return nb::object();
  // For Python records a present file_name is used as the node name. JSON records, and Python
  // records without it, use the entry's name.
  if constexpr (std::is_same_v<R, PyRoad>) {
    if (entry->file_name) return node_map(entry->file_name, entry->path, false);
  }
  return node_map(entry->name, entry->path, false);
}

// The same through `_node` as the object runs it (Python's own cuts and
// formatting of the values).
template <class R, class Rec>
nb::object called_node(const NodeMaker& node, const Rec& rec, std::string_view base) {
  // Falls back to `dflt` only when R::get finds no value for `key`.
  auto value_or = [&](const char* key, nb::object dflt) {
    typename R::Val v = R::get(rec, key);
    return v ? R::py(v) : dflt;
  };
  nb::object name = value_or("file_name", py::str("unknown"));
  nb::object id_obj = value_or("id", nb::borrow(Py_None));
  // The id is cut to 8 characters (cut slices non-str values with [:8]) when the record has one,
  // else "unknown". For example, "a1b2c3d4e5" gives "a1b2c3d4".
  nb::object id8 = R::get(rec, "id") ? cut(id_obj.ptr(), 8) : py::str("unknown");
  nb::object path = py::str(code::file_path_of(base, format_text(id8.ptr()), format_text(name.ptr())));
  nb::object zero = py::own(PyLong_FromLong(0));
  nb::object size = value_or("size_bytes", zero);
  nb::object date = value_or("last_accessed_at", nb::object());
  // The date is last_accessed_at; if that is absent or falsy it is created_at, and None when both
  // are missing.
  if (!date || !py::truth(date.ptr())) date = value_or("created_at", nb::borrow(Py_None));
  nb::object lang = value_or("language", nb::object());
  // A missing language shows as content type "other" but is passed on as language None.
  nb::object content_type = lang ? lang : py::str("other");
  nb::object language = lang ? lang : nb::borrow(Py_None);
  nb::object lines = value_or("line_count", zero);
  nb::object tokens = value_or("token_estimate", zero);
  return node({.name = name.ptr(),
               .path = path.ptr(),
               .size = size.ptr(),
               .date = date.ptr(),
               .content_type = content_type.ptr(),
               .id = id_obj.ptr(),
               .language = language.ptr(),
               .line_count = lines.ptr(),
               .token_estimate = tokens.ptr()});
}

// Makes one node per record. A record that is not a map is rejected inside py::caught, and a
// failure there leaves `item` empty, so that record is dropped. A null from direct_node drops the
// record the same way. Whether nodes are direct or called is settled once by the NodeMaker.
template <class R, class Rec>
nb::object nodes_of(PyObject* self, const std::vector<Rec>& contexts, std::string_view base) {
  NodeMaker node(self);
  nb::object out = new_list();
  std::string s1, s2;
  for (const Rec& rec : contexts) {
    nb::object item;
    py::caught([&] {
      if (!R::is_map(rec)) R::reject(rec);
      item = node.direct() ? direct_node<R>(rec, base, s1, s2) : called_node<R>(node, rec, base);
    });
    if (item) append(out.ptr(), item);
  }
  return out;
}

template <class R, class Recs>
nb::object language_files(PyObject* self, const Recs& recs, const std::string& lang) {
  // If _contexts_to_nodes is the class's own, nodes are built here. Otherwise the selected records
  // go back to Python objects through R::record, the overriding method is called with them and the
  // base path, and its result must be a list.
  const auto selected = code::select_language<R>(recs, lang);
  std::string base = "files/" + lang;
  if (py::native(self, shelf_type(), {"_contexts_to_nodes"})) return nodes_of<R>(self, selected, base);
  nb::object list = py::own(PyList_New(static_cast<Py_ssize_t>(selected.size())));
  for (std::size_t i = 0; i < selected.size(); ++i)
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), R::record(selected[i]).release().ptr());
  nb::object b = py::str(base);
  nb::object nodes = py::call_method(self, "_contexts_to_nodes", list.ptr(), b.ptr());
  py::result_of_kind(nodes.ptr(), py::Kind::List, "_contexts_to_nodes");
  return nodes;
}

}  // namespace

// parts[0] is the category. One part lists the language folders, two parts list one language's
// files, and deeper paths list nothing.
nb::object list_files(PyObject* self, PyObject* agent_id, const std::vector<std::string>& parts) {
  return with_records(self, agent_id, "file_contexts", [&](auto road, const auto& recs) -> nb::object {
    using R = decltype(road);
    if (parts.size() == 1) return language_folders<R>(self, recs);
    if (parts.size() == 2) return language_files<R>(self, recs, parts[1]);
    return new_list();
  });
}

// Python entry that turns a list of context records into nodes under base_path. `contexts` is read
// with PyList_GET_SIZE and PyList_GET_ITEM, so it must be a list.
nb::object contexts_to_nodes(PyObject* self, PyObject* contexts, std::string_view base_path) {
  // The items are held here, so a node factory that changes the list
  // cannot free one under the walk.
  std::vector<nb::object> held;
  std::vector<PyObject*> items;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(contexts); ++i) {
    held.push_back(nb::borrow(PyList_GET_ITEM(contexts, i)));
    items.push_back(held.back().ptr());
  }
  return nodes_of<PyRoad>(self, items, base_path);
}

// ---- sessions, snapshots, stats -----------------------------------------------

nb::object list_sessions(PyObject* self, PyObject* agent_id, const std::vector<std::string>& parts) {
  // The records are loaded before the parts check, so a store error is raised even for deeper
  // paths. Only the last code::kSessionsShown sessions are listed, in record order. Each is named
  // by the first 12 characters of its session_id, or "unknown".
  PyRecords recs = load_list(self, agent_id, "coding_sessions");
  nb::object out = new_list();
  if (parts.size() != 1) return out;
  NodeMaker node(self);
  nb::object json_type = py::str("json");
  constexpr auto shown = static_cast<Py_ssize_t>(code::kSessionsShown);
  // The start index picks the tail of the records: 25 records under a limit of 10 cover indices 15
  // to 24, and fewer records than the limit start at 0.
  for (Py_ssize_t i = recs.n > shown ? recs.n - shown : 0; i < recs.n; ++i) {
    PyObject* s = recs.items[i];
    nb::object sid = record_get(s, "session_id");
    std::string id = sid ? format_text(cut(sid.ptr(), 12).ptr()) : "unknown";
    nb::object started = record_get(s, "started_at");
    append(out.ptr(), plain_node(node, code::session_name(id), code::session_path(id), false, json_type.ptr(),
                                 started ? started.ptr() : Py_None));
  }
  return out;
}

// Without a DAG the listing is one placeholder file node, whatever the depth of the path; deeper
// paths otherwise list nothing. At the category root the DAG is set to the agent and its log is
// read under dag_lock, limited to kSnapshotsShown entries. Each entry becomes a json node named
// from an 8-character sha prefix and a 40-character cut of its message. Any failure in the walk
// discards the partial list and returns an empty one.
nb::object list_snapshots(PyObject* self, PyObject* agent_id, const std::vector<std::string>& parts) {
  nb::object dag = read_dag(self);
  NodeMaker node(self);
  nb::object out = new_list();
  if (dag.ptr() == Py_None) {
    append(out.ptr(), plain_node(node, "(no .orlith initialized)", "snapshots", false));
    return out;
  }
  if (parts.size() >= 2) return out;
  nb::object json_type = py::str("json");
  bool bad = py::caught([&] {
    nb::object log;
    {
      auto lk = py::lock_without_gil(shelf_of(self).dag_lock);
      py::call_method(dag.ptr(), "set_agent", agent_id);
      nb::object limit = py::own(PyLong_FromLong(code::kSnapshotsShown));
      log = py::call_method_kw(dag.ptr(), "log", {limit.ptr()}, {"limit"});
    }
    nb::object it = py::own(PyObject_GetIter(log.ptr()));
    while (nb::object entry = nb::steal(PyIter_Next(it.ptr()))) {
      nb::object sha = record_get(entry.ptr(), "sha");
      nb::object message = record_get(entry.ptr(), "message");
      std::string prefix = sha ? format_text(cut(sha.ptr(), 8).ptr()) : "unknown";
      std::string title = message ? format_text(cut(message.ptr(), 40).ptr()) : "snapshot";
      nb::object stamp = record_get(entry.ptr(), "timestamp");
      append(out.ptr(), plain_node(node, code::snapshot_name(prefix, title), code::snapshot_path(prefix),
                                   false, json_type.ptr(), stamp ? stamp.ptr() : Py_None));
    }
    // PyIter_Next gives null both at the end and on error, so an error the iterator set is raised
    // here and counts as a failure.
    py::check_no_error();
  });
  return bad ? new_list() : out;
}

// Only the category root lists anything: one json file per name in code::kReports, with path
// stats/<name>.
nb::object list_stats(PyObject* self, PyObject*, const std::vector<std::string>& parts) {
  nb::object out = new_list();
  if (parts.size() != 1) return out;
  NodeMaker node(self);
  nb::object json_type = py::str("json");
  for (const char* report : code::kReports)
    append(out.ptr(), plain_node(node, report, std::string("stats/") + report, false, json_type.ptr()));
  return out;
}

// The root lists one directory node per category. Otherwise the category word gives an index into
// code::kListers, and an unknown word gives an empty list. If the class overrides that lister, it
// is called with the agent and the parts as a Python list, and its result is returned without a
// check. If not, the native lister runs.
nb::object list_dir(PyObject* self, PyObject* agent_id, std::string_view path) {
  vpath::Path split = vpath::parse(path);
  if (split.is_root()) {
    NodeMaker node(self);
    nb::object out = new_list();
    for (const char* name : code::kCategories) append(out.ptr(), plain_node(node, name, name, true));
    return out;
  }
  std::vector<std::string> parts(split.segments.begin(), split.segments.end());
  const int i = code::category_of(split.word);
  if (i < 0) return new_list();
  const char* method = code::kListers[static_cast<std::size_t>(i)];
  if (!py::native(self, shelf_type(), {method})) {
    nb::object list = py_parts(parts);
    return py::call_method(self, method, agent_id, list.ptr());
  }
  // Index 0 lists files, 1 sessions and 2 snapshots; any other index falls to stats.
  switch (i) {
    case 0:
      return list_files(self, agent_id, parts);
    case 1:
      return list_sessions(self, agent_id, parts);
    case 2:
      return list_snapshots(self, agent_id, parts);
    default:
      return list_stats(self, agent_id, parts);
  }
}

}  // namespace orlith::sourceshelf
