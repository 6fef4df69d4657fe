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
Ref strip_slashes(PyObject* s) {
  py::check_int(PyUnicode_READY(s));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  Py_ssize_t b = 0, e = n;
  while (b < e && PyUnicode_READ(kind, data, b) == '/') ++b;
  while (e > b && PyUnicode_READ(kind, data, e - 1) == '/') --e;
  return py::own(PyUnicode_Substring(s, b, e));
}

Ref now_text() { return py::str(clock::now_iso()); }

Ref int_of(Py_ssize_t v) { return py::own(PyLong_FromSsize_t(v)); }

// A value of the record or null when the key is missing (kept alive: a host's
// __str__ / __repr__ called later may change the record).
Ref field(PyObject* rec, const char* key) {
  PyObject* v = py::found(py::dict_get(rec, key));
  return Ref::borrow(v);
}

// Makes nodes through the C++ road or, when a host replaced _create_node,
// through self._create_node with the same arguments.
struct NodeMaker {
  PyObject* self;
  bool native;

  Ref make(PyObject* name, bool is_dir, PyObject* path, PyObject* size, PyObject* date,
           PyObject* content_type, PyObject* id) const {
    PyObject* dir = is_dir ? Py_True : Py_False;
    if (native) return node_map(name, dir, path, size, date, content_type, id);
    return py::call_method(self, "_create_node", name, dir, path, size, date, content_type, id);
  }

  Ref folder(std::string_view name, std::string_view path) const {
    Ref n = py::str(name), p = py::str(path), zero = int_of(0), file = py::str("file");
    return make(n.get(), true, p.get(), zero.get(), Py_None, file.get(), Py_None);
  }
};

NodeMaker maker_for(PyObject* self) { return {self, py::native(self, view_type(), {"_create_node"})}; }

// The text of a record's "created_at" ("" when missing).
std::string created_text(PyObject* rec) {
  Ref created = field(rec, "created_at");
  return created ? py::text(text_form(created.get()).get()) : std::string();
}

// One record as a file node; a Python error means "leave the record out".
Ref record_node(const NodeMaker& maker, Records kind, PyObject* rec, std::string_view base) {
  if (!PyDict_Check(rec)) py::raise_type("record is not a map");
  Ref created = field(rec, "created_at");
  Ref id_value = field(rec, "id");
  Ref id = id_value ? text_form(id_value.get()) : py::str("unknown");
  const std::string id_text = py::text(id.get());

  Ref name, size, content_type;
  switch (kind) {
    case Records::Memories: {
      name = py::str(memory::listed_name(kind, created_text(rec), id_text));
      Ref content = field(rec, "content");
      Ref shown = content && py::truth(content.get()) ? content : field(rec, "lossless_restatement");
      size = int_of(shown ? PyUnicode_GET_LENGTH(text_form(shown.get()).get()) : 0);
      content_type = py::str("json");
      break;
    }
    case Records::Documents: {
      name = field(rec, "filename");
      if (!name) name = py::str(memory::listed_name(kind, "", id_text));
      Ref bytes = field(rec, "size_bytes");
      size = bytes ? py::int_arg_object(bytes.get(), "_create_node", "size") : int_of(0);
      content_type = field(rec, "content_type");
      if (!content_type) content_type = py::str("markdown");
      break;
    }
    case Records::Checkpoints:
    case Records::Logs: {
      const bool cp = kind == Records::Checkpoints;
      name = py::str(memory::listed_name(kind, created_text(rec), id_text));
      Ref shown = field(rec, cp ? "metadata" : "details");
      size = int_of(shown ? PyUnicode_GET_LENGTH(py::own(PyObject_Repr(shown.get())).get()) : 2);
      content_type = py::str(cp ? "json" : "text");
      break;
    }
  }
  std::string path(base);
  path += '/';
  path += py::text(text_form(name.get()).get());
  Ref path_obj = py::str(path);
  return maker.make(name.get(), false, path_obj.get(), size.get(), created ? created.get() : Py_None,
                    content_type.get(), id.get());
}

}  // namespace

Ref text_form(PyObject* value) {
  if (PyUnicode_Check(value)) return Ref::borrow(value);
  return py::own(PyObject_Str(value));
}

Ref node_map(PyObject* name, PyObject* is_dir, PyObject* path, PyObject* size, PyObject* date,
             PyObject* content_type, PyObject* id) {
  const char* fn = "_create_node";
  py::kind_arg(name, Kind::Str, fn, "name");
  py::kind_arg(path, Kind::Str, fn, "path");
  Ref size_int = py::int_arg_object(size, fn, "size");
  py::kind_arg(date, Kind::Str, fn, "date", true);
  py::kind_arg(content_type, Kind::Str, fn, "content_type");
  py::kind_arg(id, Kind::Str, fn, "id", true);
  const bool dir = py::truth(is_dir);

  Ref node_path = strip_slashes(path);
  Ref modified = date != Py_None && PyUnicode_GET_LENGTH(date) > 0 ? Ref::borrow(date) : now_text();
  Ref d = py::own(PyDict_New());
  py::dict_set(d.get(), "name", name);
  py::dict_set(d.get(), "path", node_path.get());
  py::dict_set(d.get(), "type", py::interned(dir ? "directory" : "file"));
  py::dict_set(d.get(), "size", size_int.get());
  py::dict_set(d.get(), "last_modified", modified.get());
  py::dict_set(d.get(), "content_type", content_type);
  py::dict_set(d.get(), "id", id);
  return d;
}

Ref records_to_nodes(PyObject* self, Records kind, PyObject* records, PyObject* base_path) {
  const memory::Root& root = memory::root_of(kind);
  const char* fn = root.converter;
  py::kind_arg(records, Kind::List, fn, root.records_param);
  py::kind_arg(base_path, Kind::Str, fn, "base_path");
  const std::string base = py::text(base_path);
  const NodeMaker maker = maker_for(self);
  Ref out = py::own(PyList_New(0));
  // By index, re-reading the size: a host's _create_node may change the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
    Ref rec = Ref::borrow(PyList_GET_ITEM(records, i));
    Ref node;
    try {
      node = record_node(maker, kind, rec.get(), base);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      continue;  // a record that cannot be shown is left out
    }
    py::check_int(PyList_Append(out.get(), node.get()));
  }
  return out;
}

Ref list_dir(PyObject* self, PyObject* agent_id, PyObject* path) {
  py::kind_arg(agent_id, Kind::Str, "list_dir", "agent_id");
  py::kind_arg(path, Kind::Str, "list_dir", "path");
  const std::string text_path = py::text(path);
  const vpath::Path vp = vpath::parse(text_path);
  const NodeMaker maker = maker_for(self);
  Ref out = py::own(PyList_New(0));
  auto add = [&](Ref node) { py::check_int(PyList_Append(out.get(), node.get())); };

  if (vp.is_root()) {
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
    Ref store = py::getattr(self, "store");
    Ref sub_obj = py::str(sub);
    Ref limit = int_of(r.limit);
    Ref records =
        py::call_method_kw(store.get(), r.lister, {agent_id, sub_obj.get(), limit.get()}, {"limit"});
    Ref base = py::str(word + "/" + std::string(sub));
    const char* converter = r.converter;
    if (py::native(self, view_type(), {converter}))
      return records_to_nodes(self, r.kind, records.get(), base.get());
    return py::call_method(self, converter, records.get(), base.get());
  }
  if (vp.word == "agents") {
    if (vp.size() == 1) {
      Ref store = py::getattr(self, "store");
      Ref names = py::call_method(store.get(), "list_agents");
      Ref it = py::own(PyObject_GetIter(names.get()));
      while (Ref name = Ref::steal(PyIter_Next(it.get()))) {
        Ref path_obj = py::own(PyUnicode_FromFormat("agents/%S", name.get()));
        Ref zero = int_of(0), file = py::str("file");
        add(maker.make(name.get(), true, path_obj.get(), zero.get(), Py_None, file.get(), Py_None));
      }
      py::check_no_error();
      return out;
    }
    const std::string agent_dir = "agents/" + std::string(vp.segments[1]);
    add(maker.folder("context", agent_dir + "/context"));
    Ref name = py::str("stats"), p = py::str(agent_dir + "/stats.json"), zero = int_of(0),
        json = py::str("json");
    add(maker.make(name.get(), false, p.get(), zero.get(), Py_None, json.get(), Py_None));
  }
  return out;
}

}  // namespace orlith::folderview
