// Listing of the virtual folder tree: root, files by language, sessions,
// snapshots and the statistics files.
#include <map>
#include <string>

#include "orlith/core/text.hpp"
#include "orlith/core/vpath.hpp"
#include "records.hpp"
#include "shelf.hpp"

namespace orlith::sourceshelf {

namespace {

Ref new_list() { return py::own(PyList_New(0)); }
void append(PyObject* list, const Ref& item) { py::check_int(PyList_Append(list, item.get())); }

// A node with a name and a path of our own making.
Ref plain_node(const NodeMaker& node, std::string_view name, std::string_view path, bool is_dir,
               PyObject* content_type = nullptr, PyObject* date = nullptr) {
  // When the node factory is the module's own and the date is missing, None or a str, the map is
  // built directly from the text. Any other date goes through the factory, so the factory's own
  // handling of it applies.
  if (node.direct() && (date == nullptr || date == Py_None || PyUnicode_Check(date)))
    return node_map(name, path, is_dir);
  Ref n = py::str(name), p = py::str(path);
  return node(
      {.name = n.get(), .is_dir = is_dir, .path = p.get(), .date = date, .content_type = content_type});
}

// Builds a new list of str, one per path segment. PyList_SET_ITEM takes over the reference that
// release() hands it, so the list owns each item.
Ref py_parts(const std::vector<std::string>& parts) {
  Ref list = py::own(PyList_New(static_cast<Py_ssize_t>(parts.size())));
  for (std::size_t i = 0; i < parts.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::str(parts[i]).release());
  return list;
}

// ---- files --------------------------------------------------------------------------

// One folder per language key, sorted by code point (byte order of UTF-8),
// with its number of contexts. A "language" that is not text names no folder
// (none of its contexts could be listed as a file).
template <class R, class Recs>
Ref language_folders(PyObject* self, const Recs& recs) {
  // std::map keeps keys in byte order, which for UTF-8 is code-point order, so the folders come
  // out sorted. Example: languages "python", missing, "python", 3 count as other=1 and python=2.
  // They list as "other (1)" then "python (2)", and the 3 is skipped.
  std::map<std::string, std::int64_t> counts;
  std::string scratch;
  for (std::size_t i = 0, n = R::size(recs); i < n; ++i) {
    auto rec = R::at(recs, i);
    // A record that is not a map fails the whole listing here, unlike nodes_of, which drops only
    // that record.
    if (!R::is_map(rec)) raise_no_get(R::type_name(rec));
    typename R::Val v = R::get(rec, "language");
    if (v == nullptr)
      ++counts["other"];
    else if (R::is_str(v))
      ++counts[std::string(R::text(v, scratch))];
  }
  NodeMaker node(self);
  Ref out = new_list();
  for (const auto& [lang, count] : counts)
    append(out.get(), plain_node(node, lang + " (" + std::to_string(count) + ")", "files/" + lang, true));
  // With no counted language at all, one "(empty)" folder at "files" is listed instead of nothing.
  if (counts.empty()) append(out.get(), plain_node(node, "(empty)", "files", true));
  return out;
}

// The listed path of a context: base + "/" + the first 8 characters of its
// id ("unknown" without one) + "_" + its file name.
std::string file_path_of(std::string_view base, std::string_view id8, std::string_view name) {
  // Example: base "files/python", id8 "abcd1234" and name "main.py" give
  // "files/python/abcd1234_main.py". The extra 2 reserved bytes are for "/" and "_".
  std::string path;
  path.reserve(base.size() + id8.size() + name.size() + 2);
  path.append(base).append("/").append(id8).append("_").append(name);
  return path;
}

// One context's file node when `_node` and CodingFileNode are the module's
// own: every argument `_node` would get is checked here, and the map built
// directly. Null: the context does not fit and is left out.
template <class R, class Rec>
Ref direct_node(const Rec& rec, std::string_view base, std::string& s1, std::string& s2) {
  // The checks that may run host code (number conversions, truth) come
  // first; the values borrowed after them are used without any call between.
  for (const char* key : {"size_bytes", "line_count", "token_estimate"}) {
    // A count that is present but fails the integer check drops the record (null result), rather
    // than raising.
    typename R::Val v = R::get(rec, key);
    if (v != nullptr && !R::int_ok(v)) return Ref();
  }
  typename R::Val date = R::get(rec, "last_accessed_at");
  // A missing or falsy last_accessed_at falls back to created_at.
  if (date == nullptr || !R::truthy(date)) date = R::get(rec, "created_at");
  // Only a missing date, a null/None date or a str date is accepted. Anything else leaves the
  // record out.
  if (date != nullptr && !R::is_null(date) && !R::is_str(date)) return Ref();
  typename R::Val lang = R::get(rec, "language");
  if (lang != nullptr && !R::is_str(lang)) return Ref();
  typename R::Val file_name = R::get(rec, "file_name");
  typename R::Val id = R::get(rec, "id");
  if (file_name != nullptr && !R::is_str(file_name)) return Ref();
  if (id != nullptr && !R::is_str(id)) return Ref();

  // The views point into s1 and s2, which the caller reuses for every record. Each view is used
  // only until the path and node for this record are built.
  std::string_view name = file_name ? R::text(file_name, s1) : std::string_view("unknown");
  std::string_view id8 = id ? text::head(R::text(id, s2), 8) : std::string_view("unknown");
  std::string path = file_path_of(base, id8, name);
  // On the Python road the record's own file_name object goes into the map, instead of the text
  // view.
  if constexpr (std::is_same_v<R, PyRoad>) {
    if (file_name) return node_map(file_name, path, false);
  }
  return node_map(name, path, false);
}

// The same through `_node` as the object runs it (Python's own cuts and
// formatting of the values).
template <class R, class Rec>
Ref called_node(const NodeMaker& node, const Rec& rec, std::string_view base) {
  // Gives the record's value for key as a Python object, or dflt when the key is absent.
  auto value_or = [&](const char* key, Ref dflt) {
    typename R::Val v = R::get(rec, key);
    return v ? R::py(v) : dflt;
  };
  Ref name = value_or("file_name", py::str("unknown"));
  Ref id_obj = value_or("id", Ref::borrow(Py_None));
  // With an id, the node name uses its first 8 characters as cut gives them, and the node's id
  // field gets the whole object. Without one, the path uses "unknown" and the id field gets None.
  Ref id8 = R::get(rec, "id") ? cut(id_obj.get(), 8) : py::str("unknown");
  Ref path = py::str(file_path_of(base, format_text(id8.get()), format_text(name.get())));
  Ref zero = py::own(PyLong_FromLong(0));
  Ref size = value_or("size_bytes", zero);
  Ref date = value_or("last_accessed_at", Ref());
  // The same fallback as direct_node, but judged by Python truth on the object itself.
  if (!date || !py::truth(date.get())) date = value_or("created_at", Ref::borrow(Py_None));
  Ref lang = value_or("language", Ref());
  // A missing language lists with content_type "other" and language None.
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

// Builds one node per record, choosing the direct map or the `_node` call once per NodeMaker.
template <class R, class Rec>
Ref nodes_of(PyObject* self, const std::vector<Rec>& contexts, std::string_view base) {
  NodeMaker node(self);
  Ref out = new_list();
  std::string s1, s2;
  for (const Rec& rec : contexts) {
    // Item stays null when direct_node rejects the record or when the block raises. py::caught
    // takes the error, so that one record is left out and the rest still list.
    Ref item;
    py::caught([&] {
      if (!R::is_map(rec)) raise_no_get(R::type_name(rec));
      item = node.direct() ? direct_node<R>(rec, base, s1, s2) : called_node<R>(node, rec, base);
    });
    if (item) append(out.get(), item);
  }
  return out;
}

template <class R, class Recs>
Ref language_files(PyObject* self, const Recs& recs, const std::string& lang) {
  using Rec = decltype(R::at(recs, 0));
  // A missing language matches only the "other" folder. A non-str language matches no folder.
  std::vector<Rec> selected;
  std::string scratch;
  for (std::size_t i = 0, n = R::size(recs); i < n; ++i) {
    Rec rec = R::at(recs, i);
    if (!R::is_map(rec)) raise_no_get(R::type_name(rec));
    typename R::Val v = R::get(rec, "language");
    bool match = v == nullptr ? lang == "other" : (R::is_str(v) && R::text(v, scratch) == lang);
    if (match) selected.push_back(rec);
  }
  std::string base = "files/" + lang;
  // If `_contexts_to_nodes` is the shelf's own, nodes are built here. Otherwise the override is
  // called with a new list of the selected records, and whatever it returns must be a list.
  if (py::native(self, shelf_type(), {"_contexts_to_nodes"})) return nodes_of<R>(self, selected, base);
  Ref list = py::own(PyList_New(static_cast<Py_ssize_t>(selected.size())));
  for (std::size_t i = 0; i < selected.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), R::record(selected[i]).release());
  Ref b = py::str(base);
  Ref nodes = py::call_method(self, "_contexts_to_nodes", list.get(), b.get());
  py::check(py::check_result(nodes.get(), py::Kind::List, "_contexts_to_nodes"));
  return nodes;
}

}  // namespace

// parts[0] is the "files" category: one segment lists language folders, two list the files of
// parts[1], and deeper paths list nothing.
Ref list_files(PyObject* self, PyObject* agent_id, const std::vector<std::string>& parts) {
  return with_records(self, agent_id, "file_contexts", [&](auto road, const auto& recs) -> Ref {
    using R = decltype(road);
    if (parts.size() == 1) return language_folders<R>(self, recs);
    if (parts.size() == 2) return language_files<R>(self, recs, parts[1]);
    return new_list();
  });
}

// contexts is already checked to be a list by the binding, so the unchecked GET_ macros are used
// on it.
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
  // The session records are loaded before the depth check, so a deeper path still loads them and
  // then returns an empty list.
  PyRecords recs = load_list(self, agent_id, "coding_sessions");
  Ref out = new_list();
  if (parts.size() != 1) return out;
  NodeMaker node(self);
  Ref json_type = py::str("json");
  // Only the last 20 records are listed. Example: with n=25, i runs from 5 to 24.
  for (Py_ssize_t i = recs.n > 20 ? recs.n - 20 : 0; i < recs.n; ++i) {
    PyObject* s = recs.items[i];
    Ref sid = record_get(s, "session_id");
    // The session id is cut to 12 characters for both the name and the path.
    std::string id = sid ? format_text(cut(sid.get(), 12).get()) : "unknown";
    Ref started = record_get(s, "started_at");
    append(out.get(), plain_node(node, "session_" + id + ".json", "sessions/" + id + ".json", false,
                                 json_type.get(), started ? started.get() : Py_None));
  }
  return out;
}

Ref list_snapshots(PyObject* self, PyObject* agent_id, const std::vector<std::string>& parts) {
  // A None object store lists a single placeholder file instead of snapshots.
  Ref dag = read_dag(self);
  NodeMaker node(self);
  Ref out = new_list();
  if (dag.get() == Py_None) {
    append(out.get(), plain_node(node, "(no .orlith initialized)", "snapshots", false));
    return out;
  }
  if (parts.size() >= 2) return out;
  Ref json_type = py::str("json");
  // Any error while asking the store or walking its log yields an empty list, not a raised error.
  bool bad = py::caught([&] {
    Ref log;
    {
      // dag_lock is held across set_agent and log, so the agent choice and the log call run as one
      // step for holders of that lock. The lock is released before the entries are walked.
      auto lk = py::lock_without_gil(shelf_of(self).dag_lock);
      py::call_method(dag.get(), "set_agent", agent_id);
      Ref limit = py::own(PyLong_FromLong(20));
      Ref fn = py::getattr(dag.get(), "log");
      Ref empty = py::own(PyTuple_New(0));
      Ref kwargs = dict_of({{"limit", limit.get()}});
      log = py::own(PyObject_Call(fn.get(), empty.get(), kwargs.get()));
    }
    Ref it = py::own(PyObject_GetIter(log.get()));
    // PyIter_Next returns null both at the end and on error. The check after the loop tells them
    // apart.
    while (Ref entry = Ref::steal(PyIter_Next(it.get()))) {
      Ref sha = record_get(entry.get(), "sha");
      Ref message = record_get(entry.get(), "message");
      // The file name joins the first 8 characters of the sha with the first 40 of the message.
      // The path uses only the sha prefix.
      std::string prefix = sha ? format_text(cut(sha.get(), 8).get()) : "unknown";
      std::string title = message ? format_text(cut(message.get(), 40).get()) : "snapshot";
      Ref stamp = record_get(entry.get(), "timestamp");
      append(out.get(), plain_node(node, prefix + "_" + title + ".json", "snapshots/" + prefix + ".json",
                                   false, json_type.get(), stamp ? stamp.get() : Py_None));
    }
    if (PyErr_Occurred()) py::raise_pending();
  });
  return bad ? new_list() : out;
}

// Statistics always list the same two files at the top level and nothing deeper.
Ref list_stats(PyObject* self, PyObject*, const std::vector<std::string>& parts) {
  Ref out = new_list();
  if (parts.size() != 1) return out;
  NodeMaker node(self);
  Ref json_type = py::str("json");
  append(out.get(), plain_node(node, "overview.json", "stats/overview.json", false, json_type.get()));
  append(out.get(),
         plain_node(node, "token_savings.json", "stats/token_savings.json", false, json_type.get()));
  return out;
}

Ref list_dir(PyObject* self, PyObject* agent_id, std::string_view path) {
  // An empty path, or one with only slashes, parses as the root, which lists the four category
  // folders.
  vpath::Path split = vpath::parse(path);
  if (split.is_root()) {
    NodeMaker node(self);
    Ref out = new_list();
    for (const char* name : {"files", "sessions", "snapshots", "stats"})
      append(out.get(), plain_node(node, name, name, true));
    return out;
  }
  // parts keeps every segment, the category included. Example: "files/python" gives ["files",
  // "python"].
  std::vector<std::string> parts(split.segments.begin(), split.segments.end());
  static const char* const categories[] = {"files", "sessions", "snapshots", "stats"};
  static const char* const methods[] = {"_list_files", "_list_sessions", "_list_snapshots", "_list_stats"};
  for (int i = 0; i < 4; ++i) {
    if (split.word != categories[i]) continue;
    // When a subclass overrides the category's lister method, that override is called with a new
    // list of the segments, so an override replaces the native step.
    if (!py::native(self, shelf_type(), {methods[i]})) {
      Ref list = py_parts(parts);
      return py::call_method(self, methods[i], agent_id, list.get());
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
  // A first segment that names no category lists nothing.
  return new_list();
}

}  // namespace orlith::sourceshelf
