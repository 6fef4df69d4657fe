// Node maps and the listing of the virtual folder tree.
#include <string>
#include <string_view>

#include "orlith/bound/memory/folderview.hpp"
#include "orlith/core/clock.hpp"
#include "orlith/core/vpath.hpp"
#include "orlith/kit/args.hpp"

namespace orlith::folderview {

namespace {

using py::Kind;

// path.strip("/") of a str.
nb::object strip_slashes(PyObject* s) {
  // The str must be ready before its kind and data are read. For example, "//a/b/" gives "a/b" and
  // "///" gives "".
  py::check_int(PyUnicode_READY(s));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  Py_ssize_t b = 0, e = n;
  while (b < e && PyUnicode_READ(kind, data, b) == '/') ++b;
  while (e > b && PyUnicode_READ(kind, data, e - 1) == '/') --e;
  return py::own(PyUnicode_Substring(s, b, e));
}

nb::object now_text() { return py::str(clock::now_iso()); }

nb::object int_of(Py_ssize_t v) { return py::own(PyLong_FromSsize_t(v)); }

// A value of the record or null when the key is missing (kept alive: a host's
// __str__ / __repr__ called later may change the record).
nb::object field(PyObject* rec, const char* key) {
  // Callers pass only dicts; record_node checks this before any lookup.
  PyObject* v = py::found(py::dict_get(rec, key));
  return nb::borrow(v);
}

// Makes nodes through the C++ road or, when a host replaced _create_node,
// through self._create_node with the same arguments.
struct NodeMaker {
  PyObject* self;
  // True when self's _create_node is the view type's own, so nodes can be built in C++ directly.
  bool native;

  // Both roads take the same seven arguments, with is_dir passed as a Python bool.
  nb::object make(PyObject* name, bool is_dir, PyObject* path, PyObject* size, PyObject* date,
                  PyObject* content_type, PyObject* id) const {
    PyObject* dir = is_dir ? Py_True : Py_False;
    if (native) return node_map(name, dir, path, size, date, content_type, id);
    return py::call_method(self, "_create_node", name, dir, path, size, date, content_type, id);
  }

  nb::object folder(std::string_view name, std::string_view path) const {
    nb::object n = py::str(name), p = py::str(path), zero = int_of(0), file = py::str("file");
    // A folder node has size 0, content type "file" and no id. Its date is None, so node_map
    // stamps it with the current time.
    return make(n.ptr(), true, p.ptr(), zero.ptr(), Py_None, file.ptr(), Py_None);
  }
};

NodeMaker maker_for(PyObject* self) { return {self, py::native(self, view_type(), {"_create_node"})}; }

// The text of a record's "created_at" ("" when missing).
std::string created_text(PyObject* rec) {
  nb::object created = field(rec, "created_at");
  return created ? py::text(text_form(created.ptr()).ptr()) : std::string();
}

// One record as a file node; a Python error means "leave the record out".
nb::object record_node(const NodeMaker& maker, Records kind, PyObject* rec, std::string_view base) {
  // This raise is caught in records_to_nodes, and the record is skipped.
  if (!PyDict_Check(rec)) py::raise_type("record is not a map");
  nb::object created = field(rec, "created_at");
  nb::object id_value = field(rec, "id");
  // A record without an id gets "unknown" as its id text and node id.
  nb::object id = id_value ? text_form(id_value.ptr()) : py::str("unknown");
  const std::string id_text = py::text(id.ptr());

  nb::object name, size, content_type;
  switch (kind) {
    case Records::Memories: {
      name = py::str(memory::listed_name(kind, created_text(rec), id_text));
      nb::object content = field(rec, "content");
      // An empty or false content falls back to lossless_restatement. Size counts characters of
      // its text form; for example, content "" with restatement "abc" gives 3.
      nb::object shown = content && py::truth(content.ptr()) ? content : field(rec, "lossless_restatement");
      size = int_of(shown ? PyUnicode_GET_LENGTH(text_form(shown.ptr()).ptr()) : 0);
      content_type = py::str("json");
      break;
    }
    case Records::Documents: {
      name = field(rec, "filename");
      if (!name) name = py::str(memory::listed_name(kind, "", id_text));
      nb::object bytes = field(rec, "size_bytes");
      // A size_bytes that int_arg_object rejects raises, which leaves the record out.
      size = bytes ? py::int_arg_object(bytes.ptr(), "_create_node", "size") : int_of(0);
      content_type = field(rec, "content_type");
      if (!content_type) content_type = py::str("markdown");
      break;
    }
    case Records::Checkpoints:
    case Records::Logs: {
      const bool cp = kind == Records::Checkpoints;
      name = py::str(memory::listed_name(kind, created_text(rec), id_text));
      nb::object shown = field(rec, cp ? "metadata" : "details");
      // Size is the length of the repr. For example, {'a': 1} gives 8, and a missing value gives
      // 2, the length of "{}".
      size = int_of(shown ? PyUnicode_GET_LENGTH(py::own(PyObject_Repr(shown.ptr())).ptr()) : 2);
      content_type = py::str(cp ? "json" : "text");
      break;
    }
  }
  // The path is base, "/", then the name's text. node_map later strips any outer slashes.
  std::string path(base);
  path += '/';
  path += py::text(text_form(name.ptr()).ptr());
  nb::object path_obj = py::str(path);
  // A record without created_at passes None, so node_map uses the current time.
  return maker.make(name.ptr(), false, path_obj.ptr(), size.ptr(), created ? created.ptr() : Py_None,
                    content_type.ptr(), id.ptr());
}

}  // namespace

nb::object text_form(PyObject* value) {
  // A str is returned as is; anything else goes through str().
  if (PyUnicode_Check(value)) return nb::borrow(value);
  return py::own(PyObject_Str(value));
}

nb::object node_map(PyObject* name, PyObject* is_dir, PyObject* path, PyObject* size, PyObject* date,
                    PyObject* content_type, PyObject* id) {
  const char* fn = "_create_node";
  py::kind_arg(name, Kind::Str, fn, "name");
  py::kind_arg(path, Kind::Str, fn, "path");
  nb::object size_int = py::int_arg_object(size, fn, "size");
  // The trailing true allows None for date and for id.
  py::kind_arg(date, Kind::Str, fn, "date", true);
  py::kind_arg(content_type, Kind::Str, fn, "content_type");
  py::kind_arg(id, Kind::Str, fn, "id", true);
  const bool dir = py::truth(is_dir);

  nb::object node_path = strip_slashes(path);
  // Both None and the empty str fall back to now.
  nb::object modified = date != Py_None && PyUnicode_GET_LENGTH(date) > 0 ? nb::borrow(date) : now_text();
  nb::object d = py::own(PyDict_New());
  py::dict_set(d.ptr(), "name", name);
  py::dict_set(d.ptr(), "path", node_path.ptr());
  py::dict_set(d.ptr(), "type", py::interned(dir ? "directory" : "file"));
  py::dict_set(d.ptr(), "size", size_int.ptr());
  py::dict_set(d.ptr(), "last_modified", modified.ptr());
  py::dict_set(d.ptr(), "content_type", content_type);
  py::dict_set(d.ptr(), "id", id);
  return d;
}

nb::object records_to_nodes(PyObject* self, Records kind, PyObject* records, PyObject* base_path) {
  const memory::Root& root = memory::root_of(kind);
  const char* fn = root.converter;
  // The records must be a list; PyList_GET_SIZE and GET_ITEM below rely on this.
  py::kind_arg(records, Kind::List, fn, root.records_param);
  py::kind_arg(base_path, Kind::Str, fn, "base_path");
  const std::string base = py::text(base_path);
  const NodeMaker maker = maker_for(self);
  nb::object out = py::own(PyList_New(0));
  // By index, re-reading the size: a host's _create_node may change the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
    nb::object rec = nb::borrow(PyList_GET_ITEM(records, i));
    nb::object node;
    try {
      node = record_node(maker, kind, rec.ptr(), base);
    } catch (nb::python_error& e) {
      // Only Exception subclasses skip a record. Other BaseException errors, such as
      // KeyboardInterrupt, propagate.
      if (!e.matches(PyExc_Exception)) throw;
      continue;  // a record that cannot be shown is left out
    }
    py::check_int(PyList_Append(out.ptr(), node.ptr()));
  }
  return out;
}

nb::object list_dir(PyObject* self, PyObject* agent_id, PyObject* path) {
  py::kind_arg(agent_id, Kind::Str, "list_dir", "agent_id");
  py::kind_arg(path, Kind::Str, "list_dir", "path");
  const std::string text_path = py::text(path);
  const vpath::Path vp = vpath::parse(text_path);
  const NodeMaker maker = maker_for(self);
  nb::object out = py::own(PyList_New(0));
  auto add = [&](nb::object node) { py::check_int(PyList_Append(out.ptr(), node.ptr())); };

  if (vp.is_root()) {
    // At the root, each top word becomes a folder whose path equals its name.
    for (const char* w : memory::kTopWords) add(maker.folder(w, w));
    return out;
  }
  if (const memory::Root* root = memory::root_for(vp.word)) {
    const memory::Root& r = *root;
    const std::string word = r.word;
    if (vp.size() == 1) {
      for (const char* s : r.subs)
        if (s != nullptr) add(maker.folder(s, word + "/" + s));
      return out;
    }
    const std::string_view sub = vp.segments[1];
    nb::object store = py::getattr(self, "store");
    nb::object sub_obj = py::str(sub);
    nb::object limit = int_of(r.limit);
    nb::object records =
        py::call_method_kw(store.ptr(), r.lister, {agent_id, sub_obj.ptr(), limit.ptr()}, {"limit"});
    nb::object base = py::str(word + "/" + std::string(sub));
    const char* converter = r.converter;
    // When the converter is not overridden, the C++ conversion is used; otherwise the host's
    // converter receives the records and base path.
    if (py::native(self, view_type(), {converter}))
      return records_to_nodes(self, r.kind, records.ptr(), base.ptr());
    return py::call_method(self, converter, records.ptr(), base.ptr());
  }
  if (vp.word == "agents") {
    if (vp.size() == 1) {
      nb::object store = py::getattr(self, "store");
      nb::object names = py::call_method(store.ptr(), "list_agents");
      nb::object it = py::own(PyObject_GetIter(names.ptr()));
      // PyIter_Next gives null both at the end and on error; check_no_error below tells the two
      // apart.
      while (nb::object name = nb::steal(PyIter_Next(it.ptr()))) {
        // %S inserts str() of each name.
        nb::object path_obj = py::own(PyUnicode_FromFormat("agents/%S", name.ptr()));
        nb::object zero = int_of(0), file = py::str("file");
        add(maker.make(name.ptr(), true, path_obj.ptr(), zero.ptr(), Py_None, file.ptr(), Py_None));
      }
      py::check_no_error();
      return out;
    }
    // Only segments[1] is read, so "agents/a1" and "agents/a1/x" both list a context folder and
    // stats.json.
    const std::string agent_dir = "agents/" + std::string(vp.segments[1]);
    add(maker.folder("context", agent_dir + "/context"));
    nb::object name = py::str("stats"), p = py::str(agent_dir + "/stats.json"), zero = int_of(0),
               json = py::str("json");
    add(maker.make(name.ptr(), false, p.ptr(), zero.ptr(), Py_None, json.ptr(), Py_None));
  }
  // Any other root word gives an empty list.
  return out;
}

}  // namespace orlith::folderview
