// The memory store's operations (LocalRecallbook's methods): their argument
// checks and the steps each takes over the store's files, the object store
// and the vector index.
#include "orlith/bound/memory/recallbook_ops.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "orlith/bound/memory/recallbook_records.hpp"
#include "orlith/bound/objstore/object_store.hpp"
#include "orlith/bound/objstore/object_store_road.hpp"
#include "orlith/bound/vectors/blendseek.hpp"
#include "orlith/bound/vectors/embedvault.hpp"
#include "orlith/bound/vectors/embedvault_ops.hpp"
#include "orlith/bound/vectors/embedvault_road.hpp"
#include "orlith/core/clock.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/ids.hpp"
#include "orlith/core/keyword_score.hpp"
#include "orlith/core/text.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/imports.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/paths.hpp"
#include "orlith/kit/pyjson.hpp"
#include "orlith/kit/streams.hpp"

namespace orlith::recallbook {

namespace {

// The module's namespace (MemoryDAG and the other imported names are looked
// up here at call time).
struct State {
  PyObject* module_dict = nullptr;  // strong; the module lives for the process
};
// Returns one process-wide State, created on first use. set_module fills its module_dict, and
// construct reads MemoryDAG from that dict, so set_module has to run before any store is
// constructed.
State& state() {
  static State s;
  return s;
}

// Builds `base / name` with Python's true-division operator, the same as writing `base / "name"`
// in Python, so a path object yields its child path.
nb::object join_path(PyObject* base, const char* name) {
  nb::object n = py::own(PyUnicode_FromString(name));
  return py::own(PyNumber_TrueDivide(base, n.ptr()));
}

// Converts the attribute to a plain string with py::fs_path. ensure_dirs and save_config take
// these strings while they still hold the GIL, because attributes can only be read with it.
std::string fs_attr(PyObject* self, const char* name) {
  nb::object p = py::getattr(self, name);
  std::string out;
  out = py::fs_path(p.ptr());
  return out;
}

// obj.name(*args, **kwargs); `kwargs` may be null.
nb::object call(PyObject* obj, const char* name, PyObject* args, PyObject* kwargs = nullptr) {
  nb::object fn = py::getattr(obj, name);
  // PyObject_Call needs a tuple for the positional arguments, so a null `args` becomes an empty
  // tuple. A null `kwargs` is passed on as is, which means no keyword arguments.
  nb::object a = args ? nb::borrow(args) : py::own(PyTuple_New(0));
  return py::own(PyObject_Call(fn.ptr(), a.ptr(), kwargs));
}

// Inserts the pairs in order. PyDict_SetItemString does not steal its value, so callers keep their
// own references. A repeated key keeps the last value.
nb::object dict_of(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  nb::object d = py::own(PyDict_New());
  for (auto& [k, v] : items) py::check_int(PyDict_SetItemString(d.ptr(), k, v));
  return d;
}

// The object store's road for the memory store `self`: its `dag`, under
// the store's dag_mutex.
struct DagRoad : object_store::DagRoad {
  // Looks up the store's `dag` attribute and the Recallbook's dag_mutex for every road. The list
  // of method names and the staging flag go unchanged to object_store::DagRoad.
  DagRoad(PyObject* self, PyObject* agent_id, std::initializer_list<const char*> calls, bool staging = false)
      : object_store::DagRoad(py::getattr(self, "dag"), nb::inst_ptr<Recallbook>(nb::handle(self))->dag_mutex,
                              agent_id, calls, staging) {}
};

json::Value jstr(std::string s) { return json::Value::string(std::move(s)); }

// A list/map argument as stored: the value when non-empty, else a new empty one.
json::Value list_or_empty(nb::handle o) {
  // None and any falsy value both store as `[]`. For example, `keywords=None` and `keywords=[]`
  // give the same record, and only a non-empty list is converted through to_record_value.
  if (o.is_none() || !py::truth(o.ptr())) return json::Value::make_array();
  return to_record_value(o.ptr());
}
json::Value map_or_empty(nb::handle o) {
  // Same rule for maps: None and `{}` both store as `{}`.
  if (o.is_none() || !py::truth(o.ptr())) return json::Value::make_object();
  return to_record_value(o.ptr());
}

}  // namespace

// ---- construction and files -------------------------------------------------

void ensure_dirs(PyObject* self) {
  // All three paths are read as strings first. The directories are then made inside guard_nogil,
  // so the file system calls run without the GIL.
  std::string root = fs_attr(self, "root_path");
  std::string agents = fs_attr(self, "agents_path");
  std::string index = fs_attr(self, "index_path");
  py::guard_nogil([&] {
    io::mkdir(root, true, true);
    io::mkdir(agents, true, true);
    io::mkdir(index, true, true);
    return true;
  });
}

// The JSON text is built while the GIL is held, because _config is a Python object. Only the
// atomic write runs without the GIL, so a crash mid-write leaves the old file rather than a
// partial one.
void save_config(PyObject* self) {
  nb::object config = py::getattr(self, "_config");
  std::string path = fs_attr(self, "config_path");
  std::string data;
  py::append_json(config.ptr(), json::Style::Indent2, /*default_str=*/false, data);
  py::guard_nogil([&] {
    io::write_atomic(path, data);
    return true;
  });
}

// The first read takes no lock, so a root that already has its config file costs no lock.
void load_config(PyObject* self) {
  std::string path = fs_attr(self, "config_path");
  std::string bytes;
  if (read_if_present(path, bytes)) {
    nb::object v = py::loads_bytes(bytes);
    py::setattr(self, "_config", v.ptr());
    return;
  }
  // Made once per root: the stores that start together on a new root take
  // the root's lock, and all but the first find the file and read it.
  auto root_lock = py::hold_lock(fs_attr(self, "root_path"), "root", "config");
  // A second read under the root lock. Another store may have written the file between the first
  // read and the moment the lock was taken, and its file must win over a fresh default.
  if (read_if_present(path, bytes)) {
    nb::object v = py::loads_bytes(bytes);
    py::setattr(self, "_config", v.ptr());
    return;
  }
  // A fresh config holds a version, a creation time and "default" as the default agent.
  nb::object version = py::str("1.0.0");
  nb::object created = py::str(clock::now_iso());
  nb::object agent = py::str("default");
  nb::object cfg =
      dict_of({{"version", version.ptr()}, {"created_at", created.ptr()}, {"default_agent", agent.ptr()}});
  py::setattr(self, "_config", cfg.ptr());
  // save_config runs while root_lock is still held. Any store waiting on the lock therefore finds
  // the complete file at its second read.
  save_config(self);
}

// Builds the C++ Recallbook in nanobind's storage first, then sets the Python attributes. The
// order matters: ensure_dirs makes the root before load_config may write config.json into it.
void construct(nb::pointer_and_handle<Recallbook> ph, nb::handle root_path_arg, nb::handle enable_vectors) {
  nb::object root_path = py::path_arg(root_path_arg, "LocalRecallbook", "root_path");
  bool vectors = false;
  // Any truthy object turns vectors on, not only True.
  vectors = py::truth(enable_vectors.ptr());
  new (ph.p) Recallbook();
  PyObject* self = ph.h.ptr();

  nb::object root = py::make_absolute_path(root_path.ptr());
  py::setattr(self, "root_path", root.ptr());
  py::setattr(self, "agents_path", join_path(root.ptr(), "agents").ptr());
  py::setattr(self, "index_path", join_path(root.ptr(), "index").ptr());
  py::setattr(self, "config_path", join_path(root.ptr(), "config.json").ptr());
  py::setattr(self, "enable_vectors", vectors ? Py_True : Py_False);
  // A reentrant lock stored as `_lock`, so the same thread can take it again without deadlocking.
  nb::object threading = py::own(PyImport_ImportModule("threading"));
  nb::object lock = call(threading.ptr(), "RLock", nullptr);
  py::setattr(self, "_lock", lock.ptr());
  ensure_dirs(self);
  load_config(self);
  // MemoryDAG is looked up in the module's namespace on each construction. If the name is missing,
  // NameError is raised with Python's own wording, as an unbound global would give.
  PyObject* dag_cls = PyDict_GetItemString(state().module_dict, "MemoryDAG");
  if (dag_cls == nullptr) {
    py::raise(PyExc_NameError, "name 'MemoryDAG' is not defined");
  }
  // The DAG lives under `<root>/.orlith` and receives its path as a str, not as a path object.
  nb::object dag_path = join_path(root.ptr(), ".orlith");
  nb::object dag_text = py::own(PyObject_Str(dag_path.ptr()));
  nb::object dag = py::own(PyObject_CallOneArg(dag_cls, dag_text.ptr()));
  py::setattr(self, "dag", dag.ptr());
  // Both attributes start as None for every new store.
  py::setattr(self, "_embedvault", Py_None);
  py::setattr(self, "_blendseek", Py_None);
}

// ---- memories ---------------------------------------------------------------------

namespace {

// Appends a new record to the agent's list of kind `k`, runs `steps` (what
// comes between the record and its activity record) and logs the creation;
// when a step or the log fails, the record is taken back out first.
template <class Steps, class Join = void (*)(const std::string&)>
void add_record(
    PyObject* self, const std::string& agent, ListKind k, json::Value rec, const char* resource,
    const std::string& id, const char* actor, Steps&& steps, Join&& join = [](const std::string&) {}) {
  change_then(
      self, agent, k, std::forward<Join>(join),
      [&] {
        // The record is moved into the list, so this mutation step can run only once per
        // add_record call.
        append_record(self, agent, k, std::move(rec));
        return true;
      },
      [&] {
        steps();
        // The creation is logged only after every step has succeeded. A failing step therefore
        // leaves no activity record behind.
        log_activity(self, agent, "mutation", "create", resource, id, actor, agent, nullptr);
      });
}

// Mirrors a new memory into the versioned object store.
void mirror_memory(PyObject* self, nb::handle agent_id, PyObject* id_obj, nb::handle main_text,
                   nb::handle memory_type, double imp, nb::handle keywords, nb::handle persons,
                   nb::handle metadata) {
  // The road is opened with staging on, for the set_agent, staging_lock and add calls.
  DagRoad road(self, agent_id.ptr(), {"set_agent", "staging_lock", "add"}, true);
  // `entry_id` is set first and the caller's metadata is merged over it. A metadata key "entry_id"
  // therefore replaces the generated id in the mirror. For example, `{"entry_id": "x"}` gives a
  // mirror entry whose entry_id is "x".
  nb::object meta = dict_of({{"entry_id", id_obj}});
  if (!metadata.is_none() && py::truth(metadata.ptr()))
    py::check_int(PyDict_Update(meta.ptr(), metadata.ptr()));
  nb::object imp_obj = py::own(PyFloat_FromDouble(imp));
  // The native DAG is called directly. Any other object gets a keyword call to `add` with the same
  // values, where `add`'s fifth value is left as None natively and omitted from the keywords.
  if (road.native()) {
    // The raw keyword and person arguments go to the mirror, possibly None, not the `[]` that the
    // record stores.
    road.native()->add(main_text, memory_type, imp_obj.ptr(), keywords, persons, nb::none(), meta.ptr());
    return;
  }
  nb::object kwargs = dict_of({{"content", main_text.ptr()},
                               {"memory_type", memory_type.ptr()},
                               {"importance", imp_obj.ptr()},
                               {"keywords", keywords.ptr()},
                               {"persons", persons.ptr()},
                               {"metadata", meta.ptr()}});
  call(road.object(), "add", nullptr, kwargs.ptr());
}

// Has the vector index embed a new memory while vectors are on; a failure
// of the embedding itself is reported and the add goes on.
void embed_memory(VectorIndex& vectors, nb::handle agent_id, const std::string& entry_id, PyObject* id_obj,
                  nb::handle main_text) {
  PyObject* index = vectors.get();
  // A null index means vectors are off, and nothing is embedded.
  if (index == nullptr) return;
  try {
    // An empty text gets no vector, the same test that join_vector_file applies.
    if (py::truth(main_text.ptr()))
      embedvault::VaultRoad(index).add_vector(agent_id.ptr(), id_obj, main_text.ptr());
  } catch (nb::python_error& e) {
    std::string msg = py::caught_exception_text(e);
    kDiag.err("Failed to generate vector for " + entry_id + ": " + msg);
  }
}

// While vectors are on, the vector file that embed_memory will append to
// joins the add's undo record before its first append, so that the record
// is written and synced once for the memory, its vector and its activity
// record (only where the index's appends run on this thread: the road
// says which file, if any).
void join_vector_file(VectorIndex& vectors, nb::handle agent_id, nb::handle main_text) {
  // These checks match embed_memory's, so a file joins the undo record only when an append will
  // follow.
  if (!py::truth(main_text.ptr())) return;
  PyObject* index = vectors.get();
  if (index == nullptr) return;
  embedvault::VaultRoad(index).join_appends(agent_id.ptr());
}

}  // namespace

nb::object add_memory(nb::handle self_h, nb::handle agent_id, nb::handle content, nb::handle memory_type,
                      nb::handle lossless_restatement, nb::handle keywords, nb::handle persons,
                      nb::handle entities, nb::handle topic, nb::handle importance, nb::handle metadata) {
  PyObject* self = self_h.ptr();
  const char* fn = "add_memory";
  // Every argument is checked before the id is made or anything is written. A bad argument raises
  // with nothing stored.
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  std::string body = py::str_arg(content, fn, "content");
  std::string mtype = py::str_arg(memory_type, fn, "memory_type");
  std::optional<std::string> restatement = py::opt_str_arg(lossless_restatement, fn, "lossless_restatement");
  // The word lists are read as texts by every search: nothing else is stored.
  for (auto [o, param] : {std::pair{keywords, "keywords"}, {persons, "persons"}, {entities, "entities"}}) {
    // The final `true` lets None through. Only a given value must be a list of texts.
    py::kind_arg(o, py::Kind::List, fn, param, true);
    if (!o.is_none()) py::text_list_arg(o.ptr(), fn, param);
  }
  std::optional<std::string> topic_text = py::opt_str_arg(topic, fn, "topic");
  double imp = py::float_arg(importance, fn, "importance");
  py::kind_arg(metadata, py::Kind::Dict, fn, "metadata", true);

  std::string entry_id = ids::uuid4();
  // An empty restatement counts as absent. With `lossless_restatement=""` and `content="hi"`, both
  // the stored restatement and the mirrored and embedded text are "hi".
  const bool has_restatement = restatement.has_value() && !restatement->empty();
  // The text that is mirrored and embedded: the restatement, else the content.
  nb::handle main_text = has_restatement ? lossless_restatement : content;

  json::Value entry = json::Value::make_object();
  // The 13 slots match the 13 fields set below.
  entry.object_items().reserve(13);
  entry.set("id", jstr(entry_id));
  entry.set("content", jstr(body));
  entry.set("lossless_restatement", jstr(has_restatement ? *restatement : body));
  entry.set("memory_type", jstr(mtype));
  entry.set("keywords", list_or_empty(keywords));
  entry.set("persons", list_or_empty(persons));
  entry.set("entities", list_or_empty(entities));
  // A missing topic is stored as the empty string, not as null.
  entry.set("topic", jstr(topic_text.value_or(std::string())));
  entry.set("importance", json::Value::floating(imp));
  entry.set("metadata", map_or_empty(metadata));
  entry.set("agent_id", jstr(agent));
  // Each timestamp comes from its own clock read.
  entry.set("created_at", jstr(clock::now_iso()));
  entry.set("updated_at", jstr(clock::now_iso()));
  nb::object id_obj = py::str(entry_id);
  // A single VectorIndex serves both the join step and the embedding, so both see the same index.
  VectorIndex vectors(self);
  add_record(
      self, agent, ListKind::Memories, std::move(entry), "memory", entry_id, "agent",
      [&] {
        mirror_memory(self, agent_id, id_obj.ptr(), main_text, memory_type, imp, keywords, persons, metadata);
        embed_memory(vectors, agent_id, entry_id, id_obj.ptr(), main_text);
      },
      [&](const std::string&) { join_vector_file(vectors, agent_id, main_text); });
  // The new id goes back to the caller as a str.
  return py::as_result(std::move(id_obj));
}

nb::object search_memory(nb::handle self, nb::handle agent_id, nb::handle query, nb::handle top_k,
                         nb::handle memory_type) {
  const char* fn = "search_memory";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  std::string q = py::str_arg(query, fn, "query");
  std::int64_t k = py::int_arg(top_k, fn, "top_k");
  auto mt = py::opt_str_arg(memory_type, fn, "memory_type");
  // Plain keyword search over the agent's memories. An empty or absent memory_type means no
  // filter.
  return py::as_result(keyword_search(self.ptr(), agent, q, k, mt));
}

namespace {

// The agent's memories of the type (all when the type is empty), as Python
// maps; null when the list file holds null and no type is asked for. The
// whole list is handed to the vector index or the retriever, so it is read
// straight into Python objects (one pass, no intermediate tree).
nb::object memories_for_vectors(PyObject* self, std::string_view agent,
                                const std::optional<std::string>& mt) {
  std::string dir = ensure_agent(self, agent);
  nb::object list;
  {
    // The list read lock is taken before the store lock. load_as_python and export_memories take
    // them in the same order.
    ListReadLock read_lock(self, agent);
    StoreLock lock(self);
    std::string bytes;
    const bool present = read_if_present(list_file(dir, ListKind::Memories), bytes);
    // A missing list file reads as a new empty list. Parsing happens while the locks are held.
    list = present ? py::loads_bytes(bytes) : py::own(PyList_New(0));
    py::check(list);
  }
  const bool filter = mt.has_value() && !mt->empty();
  // A file holding null is returned as None when there is no filter. With a filter it raises, as
  // iterating over None would.
  if (list.ptr() == Py_None) {
    if (filter) raise_null_iter();
    return list;
  }
  // Only an exact list is accepted. The message names the type that was found, for example `dict`.
  if (!PyList_CheckExact(list.ptr()))
    py::raise_type(std::string("_load_agent_data() must return list or None, not ") +
                   Py_TYPE(list.ptr())->tp_name);
  if (!filter) return list;
  nb::object wanted = py::str(*mt);
  py::check(wanted);
  nb::object out = py::own(PyList_New(0));
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* m = PyList_GET_ITEM(list.ptr(), i);
    // A non-map item raises AttributeError with the text Python gives for calling `.get` on it.
    if (!PyDict_Check(m))
      py::raise_attr(std::string("'") + Py_TYPE(m)->tp_name + "' object has no attribute 'get'");
    PyObject* t = PyDict_GetItemString(m, "memory_type");
    // An item whose memory_type is missing or not a string is skipped, not raised on. For example,
    // `{"memory_type": 3}` never matches.
    if (t == nullptr || !PyUnicode_CheckExact(t)) continue;
    const int eq = py::check_int(PyUnicode_Compare(t, wanted.ptr()));
    if (eq != 0) continue;
    // The kept maps are the same objects as in the loaded list, not copies.
    py::check_int(PyList_Append(out.ptr(), m));
  }
  return out;
}

// True for None and for any falsy object, such as `[]`.
bool empty_value(PyObject* o) { return o == Py_None || !py::truth(o); }

// The memories a vector search hands on: the package's own retriever and
// index take them from the keyword search's kept scan (maps made only for
// their results); any other object gets the list of maps.
struct VectorMemories {
  std::unique_ptr<MemoryView> view;  // null: the scan cannot stand for the list
  nb::object list;
  std::optional<embedvault::SearchMemories> search;

  // The list is loaded from the file only when no view could be made, so every instance holds
  // exactly one source.
  VectorMemories(PyObject* self, std::string_view agent, const std::optional<std::string>& mt)
      : view(memory_view(self, agent, mt)) {
    if (!view) list = memories_for_vectors(self, agent, mt);
  }
  // Empty means a view of size 0, or a list that is None or falsy.
  bool empty() const { return view ? view->size() == 0 : empty_value(list.ptr()); }
  // The lines for memories scored without keys of the wrong kind (the
  // list as objects: the keyword search that answers for it says them).
  void report_passed_over() const {
    if (view) view->report_passed_over();
  }
  // What the roads to the retriever and the index take.
  embedvault::SearchMemories& handed() {
    // Built on first use and then reused, so the retriever and the index see the same object.
    if (!search) {
      if (view)
        search.emplace(*view);
      else
        search.emplace(list.ptr());
    }
    return *search;
  }
};

}  // namespace

nb::object hybrid_search_memory(nb::handle self_h, nb::handle agent_id, nb::handle query, nb::handle top_k,
                                nb::handle memory_type, nb::handle semantic_weight,
                                nb::handle keyword_weight) {
  PyObject* self = self_h.ptr();
  const char* fn = "hybrid_search_memory";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  std::string q = py::str_arg(query, fn, "query");
  nb::object k_obj = py::int_arg_object(top_k, fn, "top_k");
  auto mt = py::opt_str_arg(memory_type, fn, "memory_type");
  // The weights are checked as numbers and then not used: the retriever
  // weighs with its own configuration (0.6 / 0.4), whatever the caller
  // passes here. Callers rely on both halves, so both stay.
  (void)py::float_arg(semantic_weight, fn, "semantic_weight");
  (void)py::float_arg(keyword_weight, fn, "keyword_weight");
  // The Python int goes unchanged to the retriever. The saturated C++ value is used only by the
  // keyword fallback.
  const std::int64_t k = py::saturate_int(k_obj.ptr());

  VectorMemories memories(self, agent, mt);
  // No memories returns `[]` at once. Neither the retriever nor the keyword search runs.
  if (memories.empty()) return py::as_result(py::own(PyList_New(0)));

  // The retriever is used only when blendseek_if_on yields an object. Otherwise the keyword search
  // answers.
  if (nb::object retriever = blendseek_if_on(self)) {
    try {
      nb::object res = blendseek::RetrieverRoad(retriever.ptr())
                           .retrieve(agent_id.ptr(), query.ptr(), memories.handed(), k_obj.ptr());
      py::result_of_kind(res.ptr(), py::Kind::List, fn);
      // Passed-over memories are reported only after a successful result of the right kind.
      memories.report_passed_over();
      return py::as_result(std::move(res));
    } catch (nb::python_error& e) {
      std::string msg = py::caught_exception_text(e);
      kDiag.err("Hybrid search failed, falling back to keyword: " + msg);
    }
  }
  return py::as_result(keyword_search(self, agent, q, k, mt));
}

nb::object semantic_search_memory(nb::handle self_h, nb::handle agent_id, nb::handle query, nb::handle top_k,
                                  nb::handle memory_type) {
  PyObject* self = self_h.ptr();
  const char* fn = "semantic_search_memory";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  std::string q = py::str_arg(query, fn, "query");
  nb::object k_obj = py::int_arg_object(top_k, fn, "top_k");
  auto mt = py::opt_str_arg(memory_type, fn, "memory_type");
  const std::int64_t k = py::saturate_int(k_obj.ptr());

  nb::object index = embedvault_if_on(self);
  // With vectors off, the keyword search answers without reading the memory list.
  if (!index) {
    kDiag.err("Vectors not enabled, using keyword search");
    return py::as_result(keyword_search(self, agent, q, k, mt));
  }
  VectorMemories memories(self, agent, mt);
  // An empty memory set returns `[]`, not a keyword search.
  if (memories.empty()) return py::as_result(py::own(PyList_New(0)));
  try {
    nb::object res = embedvault::VaultRoad(index.ptr())
                         .semantic_search(agent_id.ptr(), query.ptr(), memories.handed(), k_obj.ptr());
    py::result_of_kind(res.ptr(), py::Kind::List, fn);
    return py::as_result(std::move(res));
  } catch (nb::python_error& e) {
    std::string msg = py::caught_exception_text(e);
    kDiag.err("Semantic search failed: " + msg);
  }
  // Reached only after a Python error from the index. The keyword search then answers.
  return py::as_result(keyword_search(self, agent, q, k, mt));
}

nb::object ensure_memory_vectors(nb::handle self_h, nb::handle agent_id) {
  PyObject* self = self_h.ptr();
  const char* fn = "ensure_memory_vectors";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  nb::object index = embedvault_if_on(self);
  // With vectors off the answer is 0, and nothing is read.
  if (!index) return nb::int_(0);
  // The whole list with no type filter, passed as read. It may be None when the file holds null.
  nb::object memories = memories_for_vectors(self, agent, std::nullopt);
  nb::object res = embedvault::VaultRoad(index.ptr()).add_vectors_batch(agent_id.ptr(), memories.ptr());
  // A None result is returned as is. Anything else must be an int.
  if (res.ptr() == Py_None) return py::as_result(std::move(res));
  return py::as_result(py::int_result_of(res.ptr(), fn));
}

nb::object get_vector_stats(nb::handle self_h, nb::handle agent_id) {
  PyObject* self = self_h.ptr();
  const char* fn = "get_vector_stats";
  (void)py::str_arg(agent_id, fn, "agent_id");
  // agent_id is checked but does not change the vectors-off answer, `{"error": "Vectors not
  // enabled"}`.
  nb::object index = embedvault_if_on(self);
  if (!index) {
    nb::object msg = py::str("Vectors not enabled");
    return py::as_result(dict_of({{"error", msg.ptr()}}));
  }
  nb::object res = embedvault::VaultRoad(index.ptr()).get_stats(agent_id.ptr());
  py::result_of_kind(res.ptr(), py::Kind::Dict, fn);
  return py::as_result(std::move(res));
}

// ---- documents and checkpoints -------------------------------------------------------

nb::object add_document(nb::handle self_h, nb::handle agent_id, nb::handle filename, nb::handle content,
                        nb::handle folder, nb::handle content_type, nb::handle description, nb::handle tags,
                        nb::handle metadata) {
  PyObject* self = self_h.ptr();
  const char* fn = "add_document";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  std::string name = py::str_arg(filename, fn, "filename");
  std::string body = py::str_arg(content, fn, "content");
  std::string fold = py::str_arg(folder, fn, "folder");
  std::string ctype = py::str_arg(content_type, fn, "content_type");
  std::string desc = py::str_arg(description, fn, "description");
  py::kind_arg(tags, py::Kind::List, fn, "tags", true);
  py::kind_arg(metadata, py::Kind::Dict, fn, "metadata", true);
  // Bytes of the content in UTF-8 (a lone surrogate raises here).
  nb::object utf8 = py::own(PyUnicode_AsUTF8String(content.ptr()));
  const std::int64_t size = static_cast<std::int64_t>(PyBytes_GET_SIZE(utf8.ptr()));

  std::string doc_id = ids::uuid4();
  json::Value rec = json::Value::make_object();
  // The 12 slots match the 12 fields set below.
  rec.object_items().reserve(12);
  rec.set("id", jstr(doc_id));
  rec.set("filename", jstr(name));
  rec.set("content", jstr(body));
  rec.set("folder", jstr(fold));
  rec.set("content_type", jstr(ctype));
  rec.set("size_bytes", json::Value::integer(size));
  rec.set("description", jstr(desc));
  rec.set("tags", list_or_empty(tags));
  rec.set("metadata", map_or_empty(metadata));
  rec.set("agent_id", jstr(agent));
  rec.set("created_at", jstr(clock::now_iso()));
  rec.set("updated_at", jstr(clock::now_iso()));
  // Documents have no extra steps. Their activity record names "user" as the actor, where memories
  // and checkpoints name "agent".
  add_record(self, agent, ListKind::Documents, std::move(rec), "document", doc_id, "user", [] {});
  return py::as_result(py::str(doc_id));
}

nb::object create_checkpoint(nb::handle self_h, nb::handle agent_id, nb::handle name,
                             nb::handle checkpoint_type, nb::handle description, nb::handle metadata) {
  PyObject* self = self_h.ptr();
  const char* fn = "create_checkpoint";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  std::string nm = py::str_arg(name, fn, "name");
  std::string ctype = py::str_arg(checkpoint_type, fn, "checkpoint_type");
  std::string desc = py::str_arg(description, fn, "description");
  py::kind_arg(metadata, py::Kind::Dict, fn, "metadata", true);

  std::string cp_id = ids::uuid4();
  // Counts, commit and record belong together: the agent stays locked
  // (taken before the object store's lock, as add_memory takes them).
  AgentLock agent_lock(self, agent);
  // Only these four types are counted. Memories of any other type appear in no count.
  static const char* const kTypes[] = {"episodic", "semantic", "procedural", "working"};
  json::Value counts = json::Value::make_object();
  for (const char* t : kTypes)
    counts.set(t, json::Value::integer(
                      count_records(self, agent, ListKind::Memories, "memory_type", std::string(t))));

  // The counts are taken before the road is opened, while the agent lock is already held.
  DagRoad road(self, agent_id.ptr(), {"set_agent", "staging_lock", "index", "commit"}, true);
  json::Value commit_hash;
  try {
    nb::object index = road.index();
    // A commit is made only when the staging index is truthy. Otherwise commit_hash stays
    // default-constructed, the same value that the ValueError case sets.
    if (py::truth(index.ptr())) {
      nb::object message = py::str("Checkpoint: " + nm);
      nb::object r = road.commit(message.ptr());
      commit_hash = to_record_value(r.ptr());
    }
  } catch (nb::python_error& e) {
    // Only ValueError from index or commit is absorbed. Any other Python error propagates before
    // the record is added.
    if (!e.matches(PyExc_ValueError)) throw;
    commit_hash = json::Value();
  }

  json::Value rec = json::Value::make_object();
  // The 9 slots match the 9 fields set below.
  rec.object_items().reserve(9);
  rec.set("id", jstr(cp_id));
  rec.set("agent_id", jstr(agent));
  rec.set("checkpoint_type", jstr(ctype));
  rec.set("name", jstr(nm));
  rec.set("description", jstr(desc));
  rec.set("commit_hash", std::move(commit_hash));
  rec.set("memory_counts", std::move(counts));
  rec.set("metadata", map_or_empty(metadata));
  rec.set("created_at", jstr(clock::now_iso()));
  // The checkpoint record is added while agent_lock is still held, so the counts, the commit and
  // the record come from one locked span.
  add_record(self, agent, ListKind::Checkpoints, std::move(rec), "checkpoint", cp_id, "agent", [] {});
  return py::as_result(py::str(cp_id));
}

// ---- agents, export and import ------------------------------------------------------

nb::object get_agent_stats(nb::handle self_h, nb::handle agent_id) {
  PyObject* self = self_h.ptr();
  const char* fn = "get_agent_stats";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  // Each count comes back as a new Python int. A nullopt filter counts every record of the list.
  auto count = [&](ListKind k, const char* key, std::optional<std::string> f) {
    return py::own(PyLong_FromLongLong(count_records(self, agent, k, key, f)));
  };
  nb::object total = count(ListKind::Memories, "memory_type", std::nullopt);
  nb::object epi = count(ListKind::Memories, "memory_type", std::string("episodic"));
  nb::object sem = count(ListKind::Memories, "memory_type", std::string("semantic"));
  nb::object pro = count(ListKind::Memories, "memory_type", std::string("procedural"));
  nb::object wor = count(ListKind::Memories, "memory_type", std::string("working"));
  // The key is given, but with no filter every document is counted, and likewise for checkpoints
  // and logs.
  nb::object docs = count(ListKind::Documents, "folder", std::nullopt);
  nb::object cps = count(ListKind::Checkpoints, "checkpoint_type", std::nullopt);
  nb::object logs = count(ListKind::Logs, "log_type", std::nullopt);
  // This road has no staging. It only sets the agent and reads the log.
  DagRoad road(self, agent_id.ptr(), {"set_agent", "log"});
  Py_ssize_t n;
  if (road.native()) {
    // The history is asked for with a limit of 100, on both the native and the Python path.
    n = static_cast<Py_ssize_t>(road.native()->history_length(100));
  } else {
    nb::object limit = py::own(PyLong_FromLong(100));
    nb::object history = road.log(limit.ptr());
    n = py::check_int(PyObject_Length(history.ptr()));
  }
  nb::object hist_n = py::own(PyLong_FromSsize_t(n));
  nb::object mem = dict_of({{"total", total.ptr()},
                            {"episodic", epi.ptr()},
                            {"semantic", sem.ptr()},
                            {"procedural", pro.ptr()},
                            {"working", wor.ptr()}});
  // agent_id is returned as the caller passed it.
  return py::as_result(dict_of({{"agent_id", agent_id.ptr()},
                                {"memories", mem.ptr()},
                                {"documents", docs.ptr()},
                                {"checkpoints", cps.ptr()},
                                {"logs", logs.ptr()},
                                {"dag_history", hist_n.ptr()}}));
}

namespace {

// A record list's bytes decoded straight into Python objects (no DOM in
// between), as json.loads would; a missing file reads as an empty list.
nb::object list_as_python(const std::string& bytes, bool present) {
  // A missing file gives `[]`. A file holding null gives None.
  if (!present) return py::own(PyList_New(0));
  nb::object value = py::loads_bytes(bytes);
  // Unlike memories_for_vectors, list subclasses pass here. A map or a string raises TypeError.
  if (!PyList_Check(value.ptr()) && value.ptr() != Py_None)
    py::raise_type(std::string("_load_agent_data() must return list or None, not ") +
                   Py_TYPE(value.ptr())->tp_name);
  return value;
}

// _load_agent_data: one list, read under the store lock.
nb::object load_as_python(PyObject* self, std::string_view agent, ListKind k) {
  std::string dir = ensure_agent(self, agent);
  std::string bytes;
  bool present;
  {
    ListReadLock read_lock(self, agent);
    StoreLock lock(self);
    // Only the bytes are read under the locks. Decoding happens after they are released.
    present = read_if_present(list_file(dir, k), bytes);
  }
  return list_as_python(bytes, present);
}

}  // namespace

nb::object export_memories(nb::handle self_h, nb::handle agent_id) {
  PyObject* self = self_h.ptr();
  std::string agent = py::str_arg(agent_id, "export_memories", "agent_id");
  nb::object version = py::str("1.0.0");
  nb::object exported = py::str(clock::now_iso());
  // The three lists are read under one hold of the store lock (one
  // consistent snapshot), then decoded in order.
  std::string dir = ensure_agent(self, agent);
  // The order fixes indices 0, 1 and 2 as used below: memories, documents, checkpoints.
  constexpr ListKind kinds[3] = {ListKind::Memories, ListKind::Documents, ListKind::Checkpoints};
  std::string bytes[3];
  bool present[3];
  {
    ListReadLock read_lock(self, agent);
    StoreLock lock(self);
    for (int i = 0; i < 3; ++i) present[i] = read_if_present(list_file(dir, kinds[i]), bytes[i]);
  }
  // Decoding runs after both locks are released. A decode error in one list still leaves the locks
  // free.
  nb::object mem = list_as_python(bytes[0], present[0]);
  nb::object docs = list_as_python(bytes[1], present[1]);
  nb::object cps = list_as_python(bytes[2], present[2]);
  return py::as_result(dict_of({{"version", version.ptr()},
                                {"agent_id", agent_id.ptr()},
                                {"exported_at", exported.ptr()},
                                {"memories", mem.ptr()},
                                {"documents", docs.ptr()},
                                {"checkpoints", cps.ptr()}}));
}

// ---- versions -----------------------------------------------------------------------

nb::object commit_state(nb::handle self_h, nb::handle agent_id, nb::handle message) {
  const char* fn = "commit_state";
  (void)py::str_arg(agent_id, fn, "agent_id");
  (void)py::str_arg(message, fn, "message");
  // The road is opened with staging on, for set_agent, staging_lock and commit.
  DagRoad road(self_h.ptr(), agent_id.ptr(), {"set_agent", "staging_lock", "commit"}, true);
  nb::object res;
  try {
    res = road.commit(message.ptr());
  } catch (nb::python_error& e) {
    // A ValueError from commit yields None. Other errors propagate.
    if (!e.matches(PyExc_ValueError)) throw;
    return nb::none();
  }
  // A successful commit must return a str, which is passed back unchanged.
  py::result_of_kind(res.ptr(), py::Kind::Str, fn);
  return py::as_result(std::move(res));
}

nb::object get_history(nb::handle self_h, nb::handle agent_id, nb::handle limit) {
  const char* fn = "get_history";
  (void)py::str_arg(agent_id, fn, "agent_id");
  nb::object lim = py::int_arg_object(limit, fn, "limit");
  // A read-only road with no staging. The limit's Python int is passed through as given.
  DagRoad road(self_h.ptr(), agent_id.ptr(), {"set_agent", "log"});
  nb::object res = road.log(lim.ptr());
  py::result_of_kind(res.ptr(), py::Kind::List, fn);
  return py::as_result(std::move(res));
}

nb::object rollback(nb::handle self_h, nb::handle agent_id, nb::handle commit_sha) {
  const char* fn = "rollback";
  (void)py::str_arg(agent_id, fn, "agent_id");
  (void)py::str_arg(commit_sha, fn, "commit_sha");
  DagRoad road(self_h.ptr(), agent_id.ptr(), {"set_agent", "staging_lock", "checkout"}, true);
  // Errors from checkout are not caught here. A successful result must be a dict.
  nb::object res = road.checkout(commit_sha.ptr());
  py::result_of_kind(res.ptr(), py::Kind::Dict, fn);
  return py::as_result(std::move(res));
}

nb::object stopwords_set() {
  // A new set is built on every call, so callers may change it freely.
  nb::object s = py::own(PySet_New(nullptr));
  for (auto w : kw::store_stopwords().words()) {
    nb::object t = py::str(w);
    py::check_int(PySet_Add(s.ptr(), t.ptr()));
  }
  return s;
}

void set_module(PyObject* module) {
  // PyModule_GetDict returns a borrowed reference, and the incref makes State's pointer the strong
  // one its comment describes.
  state().module_dict = PyModule_GetDict(module);
  Py_INCREF(state().module_dict);
}

// ---- the remaining operations' argument checks --------------------------------------

nb::object agent_path_op(nb::handle self, nb::handle agent_id) {
  std::string agent = py::str_arg(agent_id, "_get_agent_path", "agent_id");
  nb::object agents = py::getattr(self.ptr(), "agents_path");
  // The agent id is sanitized first, so the directory name is the cleaned id, not the raw text.
  nb::object name = py::str(text::sanitize_id(agent));
  return py::as_result(PyNumber_TrueDivide(agents.ptr(), name.ptr()));
}

void ensure_agent_op(nb::handle self, nb::handle agent_id) {
  // Only the side effect of ensuring the agent's directory is kept. The returned path is dropped.
  std::string agent = py::str_arg(agent_id, "_ensure_agent", "agent_id");
  (void)ensure_agent(self.ptr(), agent);
}

nb::object load_agent_data_op(nb::handle self, nb::handle agent_id, nb::handle data_type) {
  const char* fn = "_load_agent_data";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  // The data_type text picks the list that is read.
  ListKind k = parse_list_kind(py::str_arg(data_type, fn, "data_type"));
  return py::as_result(load_as_python(self.ptr(), agent, k));
}

void save_agent_data_op(nb::handle self, nb::handle agent_id, nb::handle data_type, nb::handle data) {
  const char* fn = "_save_agent_data";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  std::string dt = py::str_arg(data_type, fn, "data_type");
  // Passing `false` makes data required. None is rejected, unlike the optional lists elsewhere.
  py::kind_arg(data, py::Kind::List, fn, "data", false);
  ListKind k = parse_list_kind(dt);
  // The data is converted before any lock is taken, so a value that cannot be stored raises with
  // nothing locked.
  json::Value v = to_record_value(data.ptr());
  // The agent lock comes before the store lock, matching the order the other writers use.
  AgentLock agent_lock(self.ptr(), agent);
  std::string dir = ensure_agent(self.ptr(), agent);
  StoreLock lock(self.ptr());
  write_list(self.ptr(), agent, k, list_file(dir, k), v);
}

nb::object update_memory_op(nb::handle self, nb::handle agent_id, nb::handle memory_id, nb::handle updates) {
  const char* fn = "update_memory";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  std::string mid = py::str_arg(memory_id, fn, "memory_id");
  py::kind_arg(updates, py::Kind::Dict, fn, "updates", false);
  // The updates are checked and reduced before change_then, so invalid updates change nothing.
  nb::object changes = check_memory_updates(updates.ptr(), fn);
  // Filled by update_memory only when the memory's text changed.
  std::optional<json::Value> new_text;
  // Returns change_then's result as a Python bool.
  return nb::bool_(change_then(
      self.ptr(), agent, ListKind::Memories,
      [&] { return update_memory(self.ptr(), agent, mid, changes.ptr(), new_text); },
      [&] {
        // A changed text gets its vector again, as add_memory makes it.
        if (new_text) {
          // The vector is made from the stored new text under the existing memory id, as in
          // add_memory. An embedding failure is logged, not raised.
          nb::object text = py::to_python(*new_text);
          VectorIndex vectors(self.ptr());
          embed_memory(vectors, agent_id, mid, memory_id.ptr(), text.ptr());
        }
        // The update is logged whether or not the text changed.
        log_activity(self.ptr(), agent, "mutation", "update", "memory", mid, "agent", agent, nullptr);
      }));
}

// Memories are listed from an offset too.
nb::object list_memories_op(nb::handle self, nb::handle agent_id, nb::handle memory_type, nb::handle limit,
                            nb::handle offset) {
  const char* fn = "list_memories";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  auto mt = py::opt_str_arg(memory_type, fn, "memory_type");
  nb::object lim = py::int_arg_object(limit, fn, "limit");
  nb::object off = py::int_arg_object(offset, fn, "offset");
  std::int64_t stop = 0;
  // For example, offset 10 and limit 5 give start 10 and stop 15, so records 10 to 14 are
  // returned.
  stop = py::int_sum_of(off.ptr(), lim.ptr());
  std::int64_t start = py::saturate_int(off.ptr());
  return py::as_result(list_records(self.ptr(), agent, ListKind::Memories, "memory_type", mt, start, stop));
}

void log_activity_op(nb::handle self, nb::handle agent_id, nb::handle log_type, nb::handle action,
                     nb::handle resource_type, nb::handle resource_id, nb::handle actor_type,
                     nb::handle actor_id, nb::handle details) {
  const char* fn = "_log_activity";
  // All seven names must be strings. details may be a dict or None.
  std::string a = py::str_arg(agent_id, fn, "agent_id");
  std::string lt = py::str_arg(log_type, fn, "log_type");
  std::string ac = py::str_arg(action, fn, "action");
  std::string rt = py::str_arg(resource_type, fn, "resource_type");
  std::string ri = py::str_arg(resource_id, fn, "resource_id");
  std::string at = py::str_arg(actor_type, fn, "actor_type");
  std::string ai = py::str_arg(actor_id, fn, "actor_id");
  py::kind_arg(details, py::Kind::Dict, fn, "details", true);
  log_activity(self.ptr(), a, lt, ac, rt, ri, at, ai, details.ptr());
}

nb::object delete_agent_op(nb::handle self, nb::handle agent_id) {
  std::string agent = py::str_arg(agent_id, "delete_agent", "agent_id");
  // Both the raw agent_id object and its checked text go to delete_agent.
  return nb::bool_(delete_agent(self.ptr(), agent_id.ptr(), agent));
}

nb::object import_memories_op(nb::handle self, nb::handle agent_id, nb::handle export_data,
                              nb::handle merge_mode) {
  const char* fn = "import_memories";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  py::kind_arg(export_data, py::Kind::Dict, fn, "export_data", false);
  std::string mode = py::str_arg(merge_mode, fn, "merge_mode");
  // Only the exact text "replace" selects replacing. Any other mode, such as "merge" or a
  // misspelling, takes the other path.
  std::int64_t n = import_memories(self.ptr(), agent, export_data.ptr(), mode == "replace");
  nb::object status = py::str("success");
  nb::object count = py::own(PyLong_FromLongLong(n));
  // The answer always reports "success", with the count that import_memories returned.
  return py::as_result(dict_of({{"status", status.ptr()}, {"imported", count.ptr()}}));
}

}  // namespace orlith::recallbook
