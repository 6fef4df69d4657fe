// Listing of the virtual folder tree: root, files by language, sessions,
// snapshots and the statistics files.
#include <map>
#include <string>

#include "orlith/bound/code/sourceshelf.hpp"
#include "orlith/bound/code/sourceshelf_records.hpp"
#include "orlith/core/vpath.hpp"

namespace orlith::sourceshelf {

namespace {

Ref new_list() { return py::own(PyList_New(0)); }
void append(PyObject* list, const Ref& item) { py::check_int(PyList_Append(list, item.get())); }

// A node with a name and a path of our own making.
Ref plain_node(const NodeMaker& node, std::string_view name, std::string_view path, bool is_dir,
               PyObject* content_type = nullptr, PyObject* date = nullptr) {
  if (node.direct() && (date == nullptr || date == Py_None || PyUnicode_Check(date)))
    return node_map(name, path, is_dir);
  Ref n = py::str(name), p = py::str(path);
  return node(
      {.name = n.get(), .is_dir = is_dir, .path = p.get(), .date = date, .content_type = content_type});
}

Ref py_parts(const std::vector<std::string>& parts) {
  Ref list = py::own(PyList_New(static_cast<Py_ssize_t>(parts.size())));
  for (std::size_t i = 0; i < parts.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::str(parts[i]).release());
  return list;
}

// ---- files --------------------------------------------------------------------------

// One folder per language key with its number of contexts (see
// code::language_counts), or "(empty)".
template <class R, class Recs>
Ref language_folders(PyObject* self, const Recs& recs) {
  const std::map<std::string, std::int64_t> counts = code::language_counts<R>(recs);
  NodeMaker node(self);
  Ref out = new_list();
  for (const auto& [lang, count] : counts)
    append(out.get(), plain_node(node, code::language_folder_name(lang, count), "files/" + lang, true));
  if (counts.empty()) append(out.get(), plain_node(node, "(empty)", "files", true));
  return out;
}

// One context's file node when `_node` and CodingFileNode are the module's
// own: every argument `_node` would get is checked by code::file_entry, and
// the map built directly. Null: the context does not fit and is left out.
template <class R, class Rec>
Ref direct_node(const Rec& rec, std::string_view base, std::string& s1, std::string& s2) {
  const auto entry = code::file_entry<R>(rec, base, s1, s2);
  if (!entry) return Ref();
  if constexpr (std::is_same_v<R, PyRoad>) {
    if (entry->file_name) return node_map(entry->file_name, entry->path, false);
  }
  return node_map(entry->name, entry->path, false);
}

// The same through `_node` as the object runs it (Python's own cuts and
// formatting of the values).
template <class R, class Rec>
Ref called_node(const NodeMaker& node, const Rec& rec, std::string_view base) {
  auto value_or = [&](const char* key, Ref dflt) {
    typename R::Val v = R::get(rec, key);
    return v ? R::py(v) : dflt;
  };
  Ref name = value_or("file_name", py::str("unknown"));
  Ref id_obj = value_or("id", Ref::borrow(Py_None));
  Ref id8 = R::get(rec, "id") ? cut(id_obj.get(), 8) : py::str("unknown");
  Ref path = py::str(code::file_path_of(base, format_text(id8.get()), format_text(name.get())));
  Ref zero = py::own(PyLong_FromLong(0));
  Ref size = value_or("size_bytes", zero);
  Ref date = value_or("last_accessed_at", Ref());
  if (!date || !py::truth(date.get())) date = value_or("created_at", Ref::borrow(Py_None));
  Ref lang = value_or("language", Ref());
  Ref content_type = lang ? lang : py::str("other");
  Ref language = lang ? lang : Ref::borrow(Py_None);
  Ref lines = value_or("line_count", zero);
  Ref tokens = value_or("token_estimate", zero);
  return node({.name = name.get(),
               .path = path.get(),
               .size = size.get(),
               .date = date.get(),
               .content_type = content_type.get(),
               .id = id_obj.get(),
               .language = language.get(),
               .line_count = lines.get(),
               .token_estimate = tokens.get()});
}

template <class R, class Rec>
Ref nodes_of(PyObject* self, const std::vector<Rec>& contexts, std::string_view base) {
  NodeMaker node(self);
  Ref out = new_list();
  std::string s1, s2;
  for (const Rec& rec : contexts) {
    Ref item;
    py::caught([&] {
      if (!R::is_map(rec)) R::reject(rec);
      item = node.direct() ? direct_node<R>(rec, base, s1, s2) : called_node<R>(node, rec, base);
    });
    if (item) append(out.get(), item);
  }
  return out;
}

template <class R, class Recs>
Ref language_files(PyObject* self, const Recs& recs, const std::string& lang) {
  const auto selected = code::select_language<R>(recs, lang);
  std::string base = "files/" + lang;
  if (py::native(self, shelf_type(), {"_contexts_to_nodes"})) return nodes_of<R>(self, selected, base);
  Ref list = py::own(PyList_New(static_cast<Py_ssize_t>(selected.size())));
  for (std::size_t i = 0; i < selected.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), R::record(selected[i]).release());
  Ref b = py::str(base);
  Ref nodes = py::call_method(self, "_contexts_to_nodes", list.get(), b.get());
  py::result_of_kind(nodes.get(), py::Kind::List, "_contexts_to_nodes");
  return nodes;
}

}  // namespace

Ref list_files(PyObject* self, PyObject* agent_id, const std::vector<std::string>& parts) {
  return with_records(self, agent_id, "file_contexts", [&](auto road, const auto& recs) -> Ref {
    using R = decltype(road);
    if (parts.size() == 1) return language_folders<R>(self, recs);
    if (parts.size() == 2) return language_files<R>(self, recs, parts[1]);
    return new_list();
  });
}

Ref contexts_to_nodes(PyObject* self, PyObject* contexts, std::string_view base_path) {
  // The items are held here, so a node factory that changes the list
  // cannot free one under the walk.
  std::vector<Ref> held;
  std::vector<PyObject*> items;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(contexts); ++i) {
    held.push_back(Ref::borrow(PyList_GET_ITEM(contexts, i)));
    items.push_back(held.back().get());
  }
  return nodes_of<PyRoad>(self, items, base_path);
}

// ---- sessions, snapshots, stats -----------------------------------------------

Ref list_sessions(PyObject* self, PyObject* agent_id, const std::vector<std::string>& parts) {
  PyRecords recs = load_list(self, agent_id, "coding_sessions");
  Ref out = new_list();
  if (parts.size() != 1) return out;
  NodeMaker node(self);
  Ref json_type = py::str("json");
  constexpr auto shown = static_cast<Py_ssize_t>(code::kSessionsShown);
  for (Py_ssize_t i = recs.n > shown ? recs.n - shown : 0; i < recs.n; ++i) {
    PyObject* s = recs.items[i];
    Ref sid = record_get(s, "session_id");
    std::string id = sid ? format_text(cut(sid.get(), 12).get()) : "unknown";
    Ref started = record_get(s, "started_at");
    append(out.get(), plain_node(node, code::session_name(id), code::session_path(id), false, json_type.get(),
                                 started ? started.get() : Py_None));
  }
  return out;
}

Ref list_snapshots(PyObject* self, PyObject* agent_id, const std::vector<std::string>& parts) {
  Ref dag = read_dag(self);
  NodeMaker node(self);
  Ref out = new_list();
  if (dag.get() == Py_None) {
    append(out.get(), plain_node(node, "(no .orlith initialized)", "snapshots", false));
    return out;
  }
  if (parts.size() >= 2) return out;
  Ref json_type = py::str("json");
  bool bad = py::caught([&] {
    Ref log;
    {
      auto lk = py::lock_without_gil(shelf_of(self).dag_lock);
      py::call_method(dag.get(), "set_agent", agent_id);
      Ref limit = py::own(PyLong_FromLong(code::kSnapshotsShown));
      log = py::call_method_kw(dag.get(), "log", {limit.get()}, {"limit"});
    }
    Ref it = py::own(PyObject_GetIter(log.get()));
    while (Ref entry = Ref::steal(PyIter_Next(it.get()))) {
      Ref sha = record_get(entry.get(), "sha");
      Ref message = record_get(entry.get(), "message");
      std::string prefix = sha ? format_text(cut(sha.get(), 8).get()) : "unknown";
      std::string title = message ? format_text(cut(message.get(), 40).get()) : "snapshot";
      Ref stamp = record_get(entry.get(), "timestamp");
      append(out.get(), plain_node(node, code::snapshot_name(prefix, title), code::snapshot_path(prefix),
                                   false, json_type.get(), stamp ? stamp.get() : Py_None));
    }
    py::check_no_error();
  });
  return bad ? new_list() : out;
}

Ref list_stats(PyObject* self, PyObject*, const std::vector<std::string>& parts) {
  Ref out = new_list();
  if (parts.size() != 1) return out;
  NodeMaker node(self);
  Ref json_type = py::str("json");
  for (const char* report : code::kReports)
    append(out.get(), plain_node(node, report, std::string("stats/") + report, false, json_type.get()));
  return out;
}

Ref list_dir(PyObject* self, PyObject* agent_id, std::string_view path) {
  vpath::Path split = vpath::parse(path);
  if (split.is_root()) {
    NodeMaker node(self);
    Ref out = new_list();
    for (const char* name : code::kCategories) append(out.get(), plain_node(node, name, name, true));
    return out;
  }
  std::vector<std::string> parts(split.segments.begin(), split.segments.end());
  const int i = code::category_of(split.word);
  if (i < 0) return new_list();
  const char* method = code::kListers[static_cast<std::size_t>(i)];
  if (!py::native(self, shelf_type(), {method})) {
    Ref list = py_parts(parts);
    return py::call_method(self, method, agent_id, list.get());
  }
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
