// norvane_mcp.orlith.recallbook: the agent memory store `LocalRecallbook`.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orlith/core/clock.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/ids.hpp"
#include "orlith/core/keyword_score.hpp"
#include "orlith/core/text.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/bound/vectors/blendseek.hpp"
#include "orlith/bound/vectors/embedvault.hpp"
#include "orlith/bound/vectors/embedvault_ops.hpp"
#include "orlith/kit/imports.hpp"
#include "orlith/kit/paths.hpp"
#include "orlith/kit/pyjson.hpp"
#include "orlith/kit/streams.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/bound/objstore/object_store.hpp"
#include "orlith/bound/memory/recallbook_records.hpp"
#include "orlith/kit/nanobind_state.hpp"

namespace orlith::recallbook {

namespace {

// The module's namespace (MemoryDAG and the other imported names are looked
// up here at call time).
struct State {
  PyObject* module_dict = nullptr;  // strong; the module lives for the process
};
State& state() {
  static State s;
  return s;
}

Ref join_path(PyObject* base, const char* name) {
  Ref n = py::own(PyUnicode_FromString(name));
  return py::own(PyNumber_TrueDivide(base, n.get()));
}

std::string fs_attr(PyObject* self, const char* name) {
  Ref p = py::getattr(self, name);
  std::string out;
  py::check(py::fs_path(p.get(), out));
  return out;
}

// obj.name(*args, **kwargs); `kwargs` may be null.
Ref call(PyObject* obj, const char* name, PyObject* args, PyObject* kwargs = nullptr) {
  Ref fn = py::getattr(obj, name);
  Ref a = args ? Ref::borrow(args) : py::own(PyTuple_New(0));
  return py::own(PyObject_Call(fn.get(), a.get(), kwargs));
}

Ref tuple(std::initializer_list<PyObject*> items) {
  Ref t = py::own(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* o : items) {
    Py_INCREF(o);
    PyTuple_SET_ITEM(t.get(), i++, o);
  }
  return t;
}

Ref dict_of(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  Ref d = py::own(PyDict_New());
  for (auto& [k, v] : items) py::check_int(PyDict_SetItemString(d.get(), k, v));
  return d;
}

// A result of a direct call, owned as the Python road's results are.
Ref take(nb::object o) { return Ref::steal(o.release().ptr()); }

// The object store set to one agent. The selected agent is state of the
// store's one `dag` object, so the selection and every call that relies on
// it run under the store's object-store lock: another thread's road (or code
// run while a value is converted) cannot select another agent in between.
// A road that stages, commits or moves the head (`staging`) also holds the
// agent's staging lock of the object store, shared with every other writer
// of that agent's index (other stores, the code folder view's snapshots,
// other processes).
//
// When `dag` is the package's own object store and none of the methods the
// road calls (`calls`: set_agent, staging_lock when staging, and the rest)
// is replaced on it,
// `native` is set and the road calls its C++ directly; otherwise every step
// goes through Python. Both take the same steps in the same order.
struct DagRoad {
  Ref dag;
  py::MemoryDag* native = nullptr;
  std::unique_lock<std::recursive_mutex> hold;
  std::optional<py::StagingLockHold> staging_hold;
  std::unique_ptr<objstore::StagingHold> native_staging;
  DagRoad(PyObject* self, PyObject* agent_id, std::initializer_list<const char*> calls, bool staging = false)
      : dag(py::getattr(self, "dag")) {
    hold = py::lock_without_gil(nb::inst_ptr<Recallbook>(nb::handle(self))->dag_mutex);
    native = py::engine<py::MemoryDag>(dag.get(), calls);
    if (native != nullptr) {
      native->set_agent(agent_id);
      if (staging) native_staging = py::hold_staging(native->state.store(), native->state.agent());
      return;
    }
    call(dag.get(), "set_agent", tuple({agent_id}).get());
    if (staging) staging_hold.emplace(dag.get());
  }
  // dag.commit(message)
  Ref commit(PyObject* message) {
    if (native) return take(native->commit(message, nb::none()));
    return call(dag.get(), "commit", tuple({message}).get());
  }
  // dag.log(limit=limit)
  Ref log(PyObject* limit) {
    if (native) return take(native->log(limit));
    return call(dag.get(), "log", nullptr, dict_of({{"limit", limit}}).get());
  }
};

json::Value jstr(std::string s) { return json::Value::string(std::move(s)); }

// A list/map argument as stored: the value when non-empty, else a new empty one.
json::Value list_or_empty(nb::handle o) {
  if (o.is_none() || !py::truth(o.ptr())) return json::Value::make_array();
  return to_record_value(o.ptr());
}
json::Value map_or_empty(nb::handle o) {
  if (o.is_none() || !py::truth(o.ptr())) return json::Value::make_object();
  return to_record_value(o.ptr());
}

// ---- construction and files -------------------------------------------------

void ensure_dirs(PyObject* self) {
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

void save_config(PyObject* self) {
  Ref config = py::getattr(self, "_config");
  std::string path = fs_attr(self, "config_path");
  std::string data;
  py::check(py::dumps(config.get(), json::Style::Indent2, /*default_str=*/false, data));
  py::guard_nogil([&] {
    io::write_atomic(path, data);
    return true;
  });
}

void load_config(PyObject* self) {
  std::string path = fs_attr(self, "config_path");
  std::string bytes;
  if (read_if_present(path, bytes)) {
    Ref v = py::own(py::loads_bytes(bytes));
    py::setattr(self, "_config", v.get());
    return;
  }
  // Made once per root: the stores that start together on a new root take
  // the root's lock, and all but the first find the file and read it.
  auto root_lock = py::hold_lock(fs_attr(self, "root_path"), "root", "config");
  if (read_if_present(path, bytes)) {
    Ref v = py::own(py::loads_bytes(bytes));
    py::setattr(self, "_config", v.get());
    return;
  }
  Ref version = py::str("1.0.0");
  Ref created = py::str(clock::now_iso());
  Ref agent = py::str("default");
  Ref cfg =
      dict_of({{"version", version.get()}, {"created_at", created.get()}, {"default_agent", agent.get()}});
  py::setattr(self, "_config", cfg.get());
  save_config(self);
}

void construct(nb::pointer_and_handle<Recallbook> ph, nb::handle root_path_arg, nb::handle enable_vectors) {
  nb::object root_path = py::path_arg(root_path_arg, "LocalRecallbook", "root_path");
  bool vectors = false;
  py::check(py::arg_truth(enable_vectors.ptr(), vectors));
  new (ph.p) Recallbook();
  PyObject* self = ph.h.ptr();

  Ref root = py::own(py::make_absolute_path(root_path.ptr()));
  py::setattr(self, "root_path", root.get());
  py::setattr(self, "agents_path", join_path(root.get(), "agents").get());
  py::setattr(self, "index_path", join_path(root.get(), "index").get());
  py::setattr(self, "config_path", join_path(root.get(), "config.json").get());
  py::setattr(self, "enable_vectors", vectors ? Py_True : Py_False);
  Ref threading = py::own(PyImport_ImportModule("threading"));
  Ref lock = call(threading.get(), "RLock", nullptr);
  py::setattr(self, "_lock", lock.get());
  ensure_dirs(self);
  load_config(self);
  PyObject* dag_cls = PyDict_GetItemString(state().module_dict, "MemoryDAG");
  if (dag_cls == nullptr) {
    py::raise(PyExc_NameError, "name 'MemoryDAG' is not defined");
  }
  Ref dag_path = join_path(root.get(), ".orlith");
  Ref dag_text = py::own(PyObject_Str(dag_path.get()));
  Ref dag = py::own(PyObject_CallOneArg(dag_cls, dag_text.get()));
  py::setattr(self, "dag", dag.get());
  py::setattr(self, "_embedvault", Py_None);
  py::setattr(self, "_blendseek", Py_None);
}

// ---- memories ---------------------------------------------------------------------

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
        append_record(self, agent, k, std::move(rec));
        return true;
      },
      [&] {
        steps();
        log_activity(self, agent, "mutation", "create", resource, id, actor, agent, nullptr);
      });
}

// Mirrors a new memory into the versioned object store.
void mirror_memory(PyObject* self, nb::handle agent_id, PyObject* id_obj, nb::handle main_text,
                   nb::handle memory_type, double imp, nb::handle keywords, nb::handle persons,
                   nb::handle metadata) {
  DagRoad road(self, agent_id.ptr(), {"set_agent", "staging_lock", "add"}, true);
  Ref meta = dict_of({{"entry_id", id_obj}});
  if (!metadata.is_none() && py::truth(metadata.ptr()))
    py::check_int(PyDict_Update(meta.get(), metadata.ptr()));
  Ref imp_obj = py::own(PyFloat_FromDouble(imp));
  if (road.native) {
    road.native->add(main_text, memory_type, imp_obj.get(), keywords, persons, nb::none(), meta.get());
    return;
  }
  Ref kwargs = dict_of({{"content", main_text.ptr()},
                        {"memory_type", memory_type.ptr()},
                        {"importance", imp_obj.get()},
                        {"keywords", keywords.ptr()},
                        {"persons", persons.ptr()},
                        {"metadata", meta.get()}});
  call(road.dag.get(), "add", nullptr, kwargs.get());
}

// Has the vector index embed a new memory while vectors are on; a failure
// of the embedding itself is reported and the add goes on.
void embed_memory(PyObject* self, nb::handle agent_id, const std::string& entry_id, PyObject* id_obj,
                  nb::handle main_text) {
  if (!py::truth(py::getattr(self, "enable_vectors").get())) return;
  Ref ev = embedvault_prop(self);
  if (!py::truth(ev.get())) return;
  try {
    if (py::truth(main_text.ptr())) {
      Ref index = embedvault_prop(self);
      if (embedvault::Vault* own = py::engine<embedvault::Vault>(index.get(), {"add_vector"}))
        py::own(embedvault::ops::add_vector(index.get(), own, agent_id.ptr(), id_obj, main_text.ptr()));
      else
        call(index.get(), "add_vector", tuple({agent_id.ptr(), id_obj, main_text.ptr()}).get());
    }
  } catch (nb::python_error& e) {
    std::string msg = py::caught_exception_text(e);
    py::check(kDiag.err("Failed to generate vector for " + entry_id + ": " + msg));
  }
}

// While vectors are on, the vector file that embed_memory will append to
// joins the add's undo record before its first append, so that the record
// is written and synced once for the memory, its vector and its activity
// record. Only for the package's own index (its appends run on this
// thread). The group takes the index's lock here, so what that lock does
// when it is first taken is done here too: an append that a killed writer
// left is put back, with the index's notices.
void join_vector_file(PyObject* self, nb::handle agent_id, nb::handle main_text) {
  if (!py::truth(main_text.ptr()) || !py::truth(py::getattr(self, "enable_vectors").get())) return;
  Ref ev = embedvault_prop(self);
  if (!py::truth(ev.get()) || !py::engine<embedvault::Vault>(ev.get(), {"add_vector", "_save_vectors"}))
    return;
  std::string id, root;
  if (!py::to_wtf8(agent_id.ptr(), id)) py::raise_pending();
  py::check(py::fs_path(py::getattr(ev.get(), "root_path").get(), root));
  const std::string folder = text::sanitize_id(id);
  const std::string file = io::join(io::join(io::join(root, "agents"), folder), "vectors.json");
  std::vector<std::string> notices;
  py::guard_nogil([&] {
    const std::string lock = io::lock_path(root, io::kVectorsLock, folder);
    const bool held_before = io::ReentrantFileLock::held(lock);
    io::AppendGroup::join(file, lock);
    // (Not joined: the file is in another folder, and the index does all.)
    if (!held_before && io::ReentrantFileLock::held(lock) && io::append_pending(file))
      io::recover_append(file, &notices);
    return true;
  });
  for (const std::string& n : notices) py::check(embedvault::kDiag.err(n));
}

nb::object add_memory(nb::handle self_h, nb::handle agent_id, nb::handle content, nb::handle memory_type,
                      nb::handle lossless_restatement, nb::handle keywords, nb::handle persons,
                      nb::handle entities, nb::handle topic, nb::handle importance, nb::handle metadata) {
  PyObject* self = self_h.ptr();
  const char* fn = "add_memory";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  std::string body = py::str_arg(content, fn, "content");
  std::string mtype = py::str_arg(memory_type, fn, "memory_type");
  std::optional<std::string> restatement = py::opt_str_arg(lossless_restatement, fn, "lossless_restatement");
  // The word lists are read as texts by every search: nothing else is stored.
  for (auto [o, param] : {std::pair{keywords, "keywords"}, {persons, "persons"}, {entities, "entities"}}) {
    py::kind_arg(o, py::Kind::List, fn, param, true);
    if (!o.is_none()) py::check(py::check_text_list(o.ptr(), fn, param));
  }
  std::optional<std::string> topic_text = py::opt_str_arg(topic, fn, "topic");
  double imp = py::float_arg(importance, fn, "importance");
  py::kind_arg(metadata, py::Kind::Dict, fn, "metadata", true);

  std::string entry_id = ids::uuid4();
  const bool has_restatement = restatement.has_value() && !restatement->empty();
  // The text that is mirrored and embedded: the restatement, else the content.
  nb::handle main_text = has_restatement ? lossless_restatement : content;

  json::Value entry = json::Value::make_object();
  entry.object_items().reserve(13);
  entry.set("id", jstr(entry_id));
  entry.set("content", jstr(body));
  entry.set("lossless_restatement", jstr(has_restatement ? *restatement : body));
  entry.set("memory_type", jstr(mtype));
  entry.set("keywords", list_or_empty(keywords));
  entry.set("persons", list_or_empty(persons));
  entry.set("entities", list_or_empty(entities));
  entry.set("topic", jstr(topic_text.value_or(std::string())));
  entry.set("importance", json::Value::floating(imp));
  entry.set("metadata", map_or_empty(metadata));
  entry.set("agent_id", jstr(agent));
  entry.set("created_at", jstr(clock::now_iso()));
  entry.set("updated_at", jstr(clock::now_iso()));
  Ref id_obj = py::str(entry_id);
  add_record(
      self, agent, ListKind::Memories, std::move(entry), "memory", entry_id, "agent",
      [&] {
        mirror_memory(self, agent_id, id_obj.get(), main_text, memory_type, imp, keywords, persons, metadata);
        embed_memory(self, agent_id, entry_id, id_obj.get(), main_text);
      },
      [&](const std::string&) { join_vector_file(self, agent_id, main_text); });
  return py::as_result(std::move(id_obj));
}

nb::object search_memory(nb::handle self, nb::handle agent_id, nb::handle query, nb::handle top_k,
                         nb::handle memory_type) {
  const char* fn = "search_memory";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  std::string q = py::str_arg(query, fn, "query");
  std::int64_t k = py::int_arg(top_k, fn, "top_k");
  auto mt = py::opt_str_arg(memory_type, fn, "memory_type");
  return py::as_result(keyword_search(self.ptr(), agent, q, k, mt));
}

// The agent's memories of the type (all when the type is empty), as Python
// maps; null when the list file holds null and no type is asked for. The
// whole list is handed to the vector index or the retriever, so it is read
// straight into Python objects (one pass, no intermediate tree).
Ref memories_for_vectors(PyObject* self, std::string_view agent, const std::optional<std::string>& mt) {
  std::string dir = ensure_agent(self, agent);
  Ref list;
  {
    ListReadLock read_lock(self, agent);
    StoreLock lock(self);
    std::string bytes;
    const bool present = read_if_present(list_file(dir, ListKind::Memories), bytes);
    list = present ? py::own(py::loads_bytes(bytes)) : py::own(PyList_New(0));
    py::check(list);
  }
  const bool filter = mt.has_value() && !mt->empty();
  if (list.get() == Py_None) {
    if (filter) raise_null_iter();
    return list;
  }
  if (!PyList_CheckExact(list.get()))
    py::raise_type(std::string("_load_agent_data() must return list or None, not ") +
                   Py_TYPE(list.get())->tp_name);
  if (!filter) return list;
  Ref wanted = py::own(py::from_wtf8(*mt));
  py::check(wanted);
  Ref out = py::own(PyList_New(0));
  const Py_ssize_t n = PyList_GET_SIZE(list.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* m = PyList_GET_ITEM(list.get(), i);
    if (!PyDict_Check(m))
      py::raise_attr(std::string("'") + Py_TYPE(m)->tp_name + "' object has no attribute 'get'");
    PyObject* t = PyDict_GetItemString(m, "memory_type");
    if (t == nullptr || !PyUnicode_CheckExact(t)) continue;
    const int eq = py::check_int(PyUnicode_Compare(t, wanted.get()));
    if (eq != 0) continue;
    py::check_int(PyList_Append(out.get(), m));
  }
  return out;
}

bool empty_value(PyObject* o) { return o == Py_None || !py::truth(o); }

// The memories a vector search hands on: the package's own retriever and
// index take them from the keyword search's kept scan (maps made only for
// their results); any other object gets the list of maps.
struct VectorMemories {
  std::unique_ptr<MemoryView> view;  // null: the scan cannot stand for the list
  Ref list;

  VectorMemories(PyObject* self, std::string_view agent, const std::optional<std::string>& mt)
      : view(memory_view(self, agent, mt)) {
    if (!view) list = memories_for_vectors(self, agent, mt);
  }
  bool empty() const { return view ? view->size() == 0 : empty_value(list.get()); }
  // target.<method>(agent_id=, query=, memories=<the list>, top_k=)
  Ref hand_to(PyObject* target, const char* method, PyObject* agent_id, PyObject* query, PyObject* top_k) {
    if (!list) list = py::own(embedvault::source_list(*view));
    Ref kwargs =
        dict_of({{"agent_id", agent_id}, {"query", query}, {"memories", list.get()}, {"top_k", top_k}});
    return call(target, method, nullptr, kwargs.get());
  }
};

nb::object hybrid_search_memory(nb::handle self_h, nb::handle agent_id, nb::handle query, nb::handle top_k,
                                nb::handle memory_type, nb::handle semantic_weight,
                                nb::handle keyword_weight) {
  PyObject* self = self_h.ptr();
  const char* fn = "hybrid_search_memory";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  std::string q = py::str_arg(query, fn, "query");
  Ref k_obj = py::int_arg_object(top_k, fn, "top_k");
  auto mt = py::opt_str_arg(memory_type, fn, "memory_type");
  // The weights are checked as numbers and then not used: the retriever
  // weighs with its own configuration (0.6 / 0.4), whatever the caller
  // passes here. Callers rely on both halves, so both stay.
  (void)py::float_arg(semantic_weight, fn, "semantic_weight");
  (void)py::float_arg(keyword_weight, fn, "keyword_weight");
  const std::int64_t k = py::saturate_int(k_obj.get());

  VectorMemories memories(self, agent, mt);
  if (memories.empty()) return py::as_result(py::own(PyList_New(0)));

  bool use = false;
  if (py::truth(py::getattr(self, "enable_vectors").get())) use = py::truth(blendseek_prop(self).get());
  if (use) {
    try {
      Ref retriever = blendseek_prop(self);
      const bool own = memories.view && py::engine<blendseek::Blendseek>(retriever.get(), {"retrieve"});
      Ref res = own ? py::own(blendseek::retrieve_source(retriever.get(), agent_id.ptr(), query.ptr(),
                                                         *memories.view, k_obj.get()))
                    : memories.hand_to(retriever.get(), "retrieve", agent_id.ptr(), query.ptr(), k_obj.get());
      py::check(py::check_result(res.get(), py::Kind::List, fn));
      return py::as_result(std::move(res));
    } catch (nb::python_error& e) {
      std::string msg = py::caught_exception_text(e);
      py::check(kDiag.err("Hybrid search failed, falling back to keyword: " + msg));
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
  Ref k_obj = py::int_arg_object(top_k, fn, "top_k");
  auto mt = py::opt_str_arg(memory_type, fn, "memory_type");
  const std::int64_t k = py::saturate_int(k_obj.get());

  bool use = false;
  if (py::truth(py::getattr(self, "enable_vectors").get())) use = py::truth(embedvault_prop(self).get());
  if (!use) {
    py::check(kDiag.err("Vectors not enabled, using keyword search"));
    return py::as_result(keyword_search(self, agent, q, k, mt));
  }
  VectorMemories memories(self, agent, mt);
  if (memories.empty()) return py::as_result(py::own(PyList_New(0)));
  try {
    Ref index = embedvault_prop(self);
    embedvault::Vault* own =
        memories.view ? py::engine<embedvault::Vault>(index.get(), {"semantic_search"}) : nullptr;
    Ref res =
        own ? py::own(embedvault::semantic_search_source(index.get(), own, agent_id.ptr(), query.ptr(),
                                                         *memories.view, k_obj.get()))
            : memories.hand_to(index.get(), "semantic_search", agent_id.ptr(), query.ptr(), k_obj.get());
    py::check(py::check_result(res.get(), py::Kind::List, fn));
    return py::as_result(std::move(res));
  } catch (nb::python_error& e) {
    std::string msg = py::caught_exception_text(e);
    py::check(kDiag.err("Semantic search failed: " + msg));
  }
  return py::as_result(keyword_search(self, agent, q, k, mt));
}

nb::object ensure_memory_vectors(nb::handle self_h, nb::handle agent_id) {
  PyObject* self = self_h.ptr();
  const char* fn = "ensure_memory_vectors";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  if (!py::truth(py::getattr(self, "enable_vectors").get())) return nb::int_(0);
  if (!py::truth(embedvault_prop(self).get())) return nb::int_(0);
  Ref memories = memories_for_vectors(self, agent, std::nullopt);
  Ref index = embedvault_prop(self);
  embedvault::Vault* own = py::engine<embedvault::Vault>(index.get(), {"add_vectors_batch"});
  Ref res =
      own ? py::own(embedvault::ops::add_vectors_batch(index.get(), own, agent_id.ptr(), memories.get()))
          : call(index.get(), "add_vectors_batch", tuple({agent_id.ptr(), memories.get()}).get());
  if (res.get() == Py_None) return py::as_result(std::move(res));
  return py::as_result(py::own(py::int_result(res.get(), fn)));
}

nb::object get_vector_stats(nb::handle self_h, nb::handle agent_id) {
  PyObject* self = self_h.ptr();
  const char* fn = "get_vector_stats";
  (void)py::str_arg(agent_id, fn, "agent_id");
  bool on = py::truth(py::getattr(self, "enable_vectors").get()) && py::truth(embedvault_prop(self).get());
  if (!on) {
    Ref msg = py::str("Vectors not enabled");
    return py::as_result(dict_of({{"error", msg.get()}}));
  }
  Ref index = embedvault_prop(self);
  embedvault::Vault* own = py::engine<embedvault::Vault>(index.get(), {"get_stats"});
  Ref res = own ? py::own(embedvault::ops::get_stats(index.get(), own, agent_id.ptr()))
                : call(index.get(), "get_stats", tuple({agent_id.ptr()}).get());
  py::check(py::check_result(res.get(), py::Kind::Dict, fn));
  return py::as_result(std::move(res));
}

// ---- generic record families --------------------------------------------------------

// One record list's operations that differ only in names and defaults.
struct Family {
  ListKind kind;
  const char* id_param;     // "memory_id", ...
  const char* filter;       // the filtered field and its parameter
  const char* get_name;     // get_<x>_by_id
  const char* delete_name;  // delete_<x>
  const char* count_name;   // count_<x>s
  const char* list_name;    // list_<x>s (null: bound on its own)
  std::int64_t list_limit;  // its default limit
  const char* deleted_as;   // resource type of the deletion's activity record (null: none)
  const char* actor_type;
};

constexpr Family kMemories{ListKind::Memories, "memory_id",      "memory_type", "get_memory_by_id",
                           "delete_memory",    "count_memories", nullptr,       50,
                           "memory",           "agent"};
constexpr Family kDocuments{
    ListKind::Documents, "doc_id",         "folder", "get_document_by_id", "delete_document",
    "count_documents",   "list_documents", 50,       "document",           "user"};
constexpr Family kCheckpoints{ListKind::Checkpoints,
                              "cp_id",
                              "checkpoint_type",
                              "get_checkpoint_by_id",
                              "delete_checkpoint",
                              "count_checkpoints",
                              "list_checkpoints",
                              20,
                              nullptr,
                              nullptr};
constexpr Family kLogs{ListKind::Logs, "log_id",    "log_type", "get_log_by_id", "delete_log",
                       "count_logs",   "list_logs", 100,        nullptr,         nullptr};

template <const Family& F>
nb::object get_by_id_op(nb::handle self, nb::handle agent_id, nb::handle id) {
  std::string agent = py::str_arg(agent_id, F.get_name, "agent_id");
  std::string rid = py::str_arg(id, F.get_name, F.id_param);
  return py::as_result(get_by_id(self.ptr(), agent, F.kind, rid));
}

template <const Family& F>
nb::object count_op(nb::handle self, nb::handle agent_id, nb::handle filter) {
  std::string agent = py::str_arg(agent_id, F.count_name, "agent_id");
  auto f = py::opt_str_arg(filter, F.count_name, F.filter);
  return nb::int_(count_records(self.ptr(), agent, F.kind, F.filter, f));
}

template <const Family& F>
nb::object list_op(nb::handle self, nb::handle agent_id, nb::handle filter, nb::handle limit) {
  std::string agent = py::str_arg(agent_id, F.list_name, "agent_id");
  auto f = py::opt_str_arg(filter, F.list_name, F.filter);
  std::int64_t lim = py::int_arg(limit, F.list_name, "limit");
  return py::as_result(list_records(self.ptr(), agent, F.kind, F.filter, f, 0, lim));
}

template <const Family& F>
nb::object delete_op(nb::handle self, nb::handle agent_id, nb::handle id) {
  std::string agent = py::str_arg(agent_id, F.delete_name, "agent_id");
  std::string rid = py::str_arg(id, F.delete_name, F.id_param);
  if constexpr (F.deleted_as == nullptr) {
    return nb::bool_(delete_by_id(self.ptr(), agent, F.kind, rid));
  } else {
    return nb::bool_(change_then(
        self.ptr(), agent, F.kind, [&] { return delete_by_id(self.ptr(), agent, F.kind, rid); },
        [&] {
          log_activity(self.ptr(), agent, "mutation", "delete", F.deleted_as, rid, F.actor_type, agent,
                       nullptr);
        }));
  }
}

template <const Family& F>
void bind_family(nb::class_<Recallbook>& cls) {
  using nb::arg;
  // Signatures and doc strings, named after the record kind ("memory", ...).
  const std::string get = F.get_name, del = F.delete_name, count = F.count_name, id = F.id_param,
                    filter = F.filter, what = get.substr(4, get.size() - 10);
  const std::string get_sig = "def " + get + "(self, agent_id: str, " + id + ": str) -> dict | None";
  // Every read loads the agent's lists, so an agent without a folder gets
  // one, with empty lists.
  const std::string creates = " An agent without a folder gets one, with empty lists.";
  const std::string get_doc = "Returns the agent's first " + what + " record (in list order) whose id " +
                              "starts with " + id + " (the whole id or any beginning of it), or None." +
                              creates;
  const std::string del_sig = "def " + del + "(self, agent_id: str, " + id + ": str) -> bool";
  const std::string del_doc = "Deletes the agent's " + what + " record whose id is exactly " + id +
                              " (a beginning of an id finds nothing)" +
                              (F.deleted_as != nullptr ? " and adds a deletion to the activity list" : "") +
                              "; returns whether one was deleted.";
  const std::string count_sig =
      "def " + count + "(self, agent_id: str, " + filter + ": str | None = None) -> int";
  const std::string count_doc =
      "Returns the number of the agent's " + what + " records, of one " + filter + " when given." + creates;
  cls.def(F.get_name, &get_by_id_op<F>, arg("agent_id").none(), arg(F.id_param).none(),
          nb::sig(get_sig.c_str()), get_doc.c_str());
  if (F.list_name != nullptr) {
    const std::string list = F.list_name;
    const std::string list_sig = "def " + list + "(self, agent_id: str, " + filter +
                                 ": str | None = None, limit: int = " + std::to_string(F.list_limit) +
                                 ") -> list[dict]";
    const std::string bound =
        F.kind == ListKind::Logs ? " The activity list keeps its newest 1,000 records." : "";
    const std::string list_doc = "Returns the agent's " + what +
                                 " records, newest first, at most limit, of one " + filter + " when given." +
                                 creates + bound;
    cls.def(F.list_name, &list_op<F>, arg("agent_id").none(), arg(F.filter).none() = nb::none(),
            arg("limit").none() = F.list_limit, nb::sig(list_sig.c_str()), list_doc.c_str());
  }
  cls.def(F.delete_name, &delete_op<F>, arg("agent_id").none(), arg(F.id_param).none(),
          nb::sig(del_sig.c_str()), del_doc.c_str());
  cls.def(F.count_name, &count_op<F>, arg("agent_id").none(), arg(F.filter).none() = nb::none(),
          nb::sig(count_sig.c_str()), count_doc.c_str());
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
  Ref utf8 = py::own(PyUnicode_AsUTF8String(content.ptr()));
  const std::int64_t size = static_cast<std::int64_t>(PyBytes_GET_SIZE(utf8.get()));

  std::string doc_id = ids::uuid4();
  json::Value rec = json::Value::make_object();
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
  static const char* const kTypes[] = {"episodic", "semantic", "procedural", "working"};
  json::Value counts = json::Value::make_object();
  for (const char* t : kTypes)
    counts.set(t, json::Value::integer(
                      count_records(self, agent, ListKind::Memories, "memory_type", std::string(t))));

  DagRoad road(self, agent_id.ptr(), {"set_agent", "staging_lock", "index", "commit"}, true);
  json::Value commit_hash;
  try {
    Ref index = road.native ? take(road.native->index()) : py::getattr(road.dag.get(), "index");
    if (py::truth(index.get())) {
      Ref message = py::str("Checkpoint: " + nm);
      Ref r = road.commit(message.get());
      commit_hash = to_record_value(r.get());
    }
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    commit_hash = json::Value();
  }

  json::Value rec = json::Value::make_object();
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
  add_record(self, agent, ListKind::Checkpoints, std::move(rec), "checkpoint", cp_id, "agent", [] {});
  return py::as_result(py::str(cp_id));
}

// ---- agents, export and import ------------------------------------------------------

nb::object get_agent_stats(nb::handle self_h, nb::handle agent_id) {
  PyObject* self = self_h.ptr();
  const char* fn = "get_agent_stats";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  auto count = [&](ListKind k, const char* key, std::optional<std::string> f) {
    return py::own(PyLong_FromLongLong(count_records(self, agent, k, key, f)));
  };
  Ref total = count(ListKind::Memories, "memory_type", std::nullopt);
  Ref epi = count(ListKind::Memories, "memory_type", std::string("episodic"));
  Ref sem = count(ListKind::Memories, "memory_type", std::string("semantic"));
  Ref pro = count(ListKind::Memories, "memory_type", std::string("procedural"));
  Ref wor = count(ListKind::Memories, "memory_type", std::string("working"));
  Ref docs = count(ListKind::Documents, "folder", std::nullopt);
  Ref cps = count(ListKind::Checkpoints, "checkpoint_type", std::nullopt);
  Ref logs = count(ListKind::Logs, "log_type", std::nullopt);
  DagRoad road(self, agent_id.ptr(), {"set_agent", "log"});
  Py_ssize_t n;
  if (road.native) {
    n = static_cast<Py_ssize_t>(road.native->history_length(100));
  } else {
    Ref limit = py::own(PyLong_FromLong(100));
    Ref history = road.log(limit.get());
    n = py::check_int(PyObject_Length(history.get()));
  }
  Ref hist_n = py::own(PyLong_FromSsize_t(n));
  Ref mem = dict_of({{"total", total.get()},
                     {"episodic", epi.get()},
                     {"semantic", sem.get()},
                     {"procedural", pro.get()},
                     {"working", wor.get()}});
  return py::as_result(dict_of({{"agent_id", agent_id.ptr()},
                                {"memories", mem.get()},
                                {"documents", docs.get()},
                                {"checkpoints", cps.get()},
                                {"logs", logs.get()},
                                {"dag_history", hist_n.get()}}));
}

// A record list's bytes decoded straight into Python objects (no DOM in
// between), as json.loads would; a missing file reads as an empty list.
Ref list_as_python(const std::string& bytes, bool present) {
  if (!present) return py::own(PyList_New(0));
  Ref value = py::own(py::loads_bytes(bytes));
  if (!PyList_Check(value.get()) && value.get() != Py_None)
    py::raise_type(std::string("_load_agent_data() must return list or None, not ") +
                   Py_TYPE(value.get())->tp_name);
  return value;
}

// _load_agent_data: one list, read under the store lock.
Ref load_as_python(PyObject* self, std::string_view agent, ListKind k) {
  std::string dir = ensure_agent(self, agent);
  std::string bytes;
  bool present;
  {
    ListReadLock read_lock(self, agent);
    StoreLock lock(self);
    present = read_if_present(list_file(dir, k), bytes);
  }
  return list_as_python(bytes, present);
}

nb::object export_memories(nb::handle self_h, nb::handle agent_id) {
  PyObject* self = self_h.ptr();
  std::string agent = py::str_arg(agent_id, "export_memories", "agent_id");
  Ref version = py::str("1.0.0");
  Ref exported = py::str(clock::now_iso());
  // The three lists are read under one hold of the store lock (one
  // consistent snapshot), then decoded in order.
  std::string dir = ensure_agent(self, agent);
  constexpr ListKind kinds[3] = {ListKind::Memories, ListKind::Documents, ListKind::Checkpoints};
  std::string bytes[3];
  bool present[3];
  {
    ListReadLock read_lock(self, agent);
    StoreLock lock(self);
    for (int i = 0; i < 3; ++i) present[i] = read_if_present(list_file(dir, kinds[i]), bytes[i]);
  }
  Ref mem = list_as_python(bytes[0], present[0]);
  Ref docs = list_as_python(bytes[1], present[1]);
  Ref cps = list_as_python(bytes[2], present[2]);
  return py::as_result(dict_of({{"version", version.get()},
                                {"agent_id", agent_id.ptr()},
                                {"exported_at", exported.get()},
                                {"memories", mem.get()},
                                {"documents", docs.get()},
                                {"checkpoints", cps.get()}}));
}

// ---- versions -----------------------------------------------------------------------

nb::object commit_state(nb::handle self_h, nb::handle agent_id, nb::handle message) {
  const char* fn = "commit_state";
  (void)py::str_arg(agent_id, fn, "agent_id");
  (void)py::str_arg(message, fn, "message");
  DagRoad road(self_h.ptr(), agent_id.ptr(), {"set_agent", "staging_lock", "commit"}, true);
  Ref res;
  try {
    res = road.commit(message.ptr());
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return nb::none();
  }
  py::check(py::check_result(res.get(), py::Kind::Str, fn));
  return py::as_result(std::move(res));
}

nb::object get_history(nb::handle self_h, nb::handle agent_id, nb::handle limit) {
  const char* fn = "get_history";
  (void)py::str_arg(agent_id, fn, "agent_id");
  Ref lim = py::int_arg_object(limit, fn, "limit");
  DagRoad road(self_h.ptr(), agent_id.ptr(), {"set_agent", "log"});
  Ref res = road.log(lim.get());
  py::check(py::check_result(res.get(), py::Kind::List, fn));
  return py::as_result(std::move(res));
}

nb::object rollback(nb::handle self_h, nb::handle agent_id, nb::handle commit_sha) {
  const char* fn = "rollback";
  (void)py::str_arg(agent_id, fn, "agent_id");
  (void)py::str_arg(commit_sha, fn, "commit_sha");
  DagRoad road(self_h.ptr(), agent_id.ptr(), {"set_agent", "staging_lock", "checkout"}, true);
  Ref res = road.native ? take(road.native->checkout(commit_sha))
                        : call(road.dag.get(), "checkout", tuple({commit_sha.ptr()}).get());
  py::check(py::check_result(res.get(), py::Kind::Dict, fn));
  return py::as_result(std::move(res));
}

Ref stopwords_set() {
  Ref s = py::own(PySet_New(nullptr));
  for (auto w : kw::store_stopwords().words()) {
    Ref t = py::str(w);
    py::check_int(PySet_Add(s.get(), t.get()));
  }
  return s;
}

// ---- the remaining operations' argument checks --------------------------------------

nb::object agent_path_op(nb::handle self, nb::handle agent_id) {
  std::string agent = py::str_arg(agent_id, "_get_agent_path", "agent_id");
  Ref agents = py::getattr(self.ptr(), "agents_path");
  Ref name = py::str(text::sanitize_id(agent));
  return py::as_result(PyNumber_TrueDivide(agents.get(), name.get()));
}

void ensure_agent_op(nb::handle self, nb::handle agent_id) {
  std::string agent = py::str_arg(agent_id, "_ensure_agent", "agent_id");
  (void)ensure_agent(self.ptr(), agent);
}

nb::object load_agent_data_op(nb::handle self, nb::handle agent_id, nb::handle data_type) {
  const char* fn = "_load_agent_data";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  ListKind k = parse_list_kind(py::str_arg(data_type, fn, "data_type"));
  return py::as_result(load_as_python(self.ptr(), agent, k));
}

void save_agent_data_op(nb::handle self, nb::handle agent_id, nb::handle data_type, nb::handle data) {
  const char* fn = "_save_agent_data";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  std::string dt = py::str_arg(data_type, fn, "data_type");
  py::kind_arg(data, py::Kind::List, fn, "data", false);
  ListKind k = parse_list_kind(dt);
  json::Value v = to_record_value(data.ptr());
  AgentLock agent_lock(self.ptr(), agent);
  std::string dir = ensure_agent(self.ptr(), agent);
  StoreLock lock(self.ptr());
  write_list(self.ptr(), list_file(dir, k), v);
}

nb::object update_memory_op(nb::handle self, nb::handle agent_id, nb::handle memory_id, nb::handle updates) {
  const char* fn = "update_memory";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  std::string mid = py::str_arg(memory_id, fn, "memory_id");
  py::kind_arg(updates, py::Kind::Dict, fn, "updates", false);
  check_word_lists(updates.ptr(), fn, "updates");
  std::optional<json::Value> new_text;
  return nb::bool_(change_then(
      self.ptr(), agent, ListKind::Memories,
      [&] { return update_memory(self.ptr(), agent, mid, updates.ptr(), new_text); },
      [&] {
        // A changed text gets its vector again, as add_memory makes it.
        if (new_text) {
          Ref text = py::own(py::to_python(*new_text));
          embed_memory(self.ptr(), agent_id, mid, memory_id.ptr(), text.get());
        }
        log_activity(self.ptr(), agent, "mutation", "update", "memory", mid, "agent", agent, nullptr);
      }));
}

// Memories are listed from an offset too.
nb::object list_memories_op(nb::handle self, nb::handle agent_id, nb::handle memory_type, nb::handle limit,
                            nb::handle offset) {
  const char* fn = "list_memories";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  auto mt = py::opt_str_arg(memory_type, fn, "memory_type");
  Ref lim = py::int_arg_object(limit, fn, "limit");
  Ref off = py::int_arg_object(offset, fn, "offset");
  std::int64_t stop = 0;
  py::check(py::int_sum(off.get(), lim.get(), stop));
  std::int64_t start = py::saturate_int(off.get());
  return py::as_result(list_records(self.ptr(), agent, ListKind::Memories, "memory_type", mt, start, stop));
}

void log_activity_op(nb::handle self, nb::handle agent_id, nb::handle log_type, nb::handle action,
                     nb::handle resource_type, nb::handle resource_id, nb::handle actor_type,
                     nb::handle actor_id, nb::handle details) {
  const char* fn = "_log_activity";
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
  return nb::bool_(delete_agent(self.ptr(), agent_id.ptr(), agent));
}

nb::object import_memories_op(nb::handle self, nb::handle agent_id, nb::handle export_data,
                              nb::handle merge_mode) {
  const char* fn = "import_memories";
  std::string agent = py::str_arg(agent_id, fn, "agent_id");
  py::kind_arg(export_data, py::Kind::Dict, fn, "export_data", false);
  std::string mode = py::str_arg(merge_mode, fn, "merge_mode");
  std::int64_t n = import_memories(self.ptr(), agent, export_data.ptr(), mode == "replace");
  Ref status = py::str("success");
  Ref count = py::own(PyLong_FromLongLong(n));
  return py::as_result(dict_of({{"status", status.get()}, {"imported", count.get()}}));
}

}  // namespace

void bind_store(nb::module_& m, nb::class_<Recallbook>& cls) {
  (void)m;
  using nb::arg;
  const auto none = nb::none();
  cls.def(
      "__init__", &construct, arg("root_path").none() = "./.orlith_data", arg("enable_vectors").none() = true,
      nb::sig("def __init__(self, root_path: str | os.PathLike[str] = './.orlith_data', enable_vectors: "
              "bool = True) -> None"),
      "Opens the memory store under root_path (folders are created on first use). With enable_vectors, added "
      "memories are embedded and the semantic and hybrid searches use their vectors.");

  // Files and folders.
  cls.def("_ensure_dirs", [](nb::handle self) { ensure_dirs(self.ptr()); });
  cls.def("_load_config", [](nb::handle self) { load_config(self.ptr()); });
  cls.def("_save_config", [](nb::handle self) { save_config(self.ptr()); });
  cls.def("_get_agent_path", &agent_path_op, arg("agent_id").none());
  cls.def("_ensure_agent", &ensure_agent_op, arg("agent_id").none());
  cls.def("_load_agent_data", &load_agent_data_op, arg("agent_id").none(), arg("data_type").none());
  cls.def("_save_agent_data", &save_agent_data_op, arg("agent_id").none(), arg("data_type").none(),
          arg("data").none());

  // Memories and their searches.
  cls.def("add_memory", &add_memory, arg("agent_id").none(), arg("content").none(),
          arg("memory_type").none() = "episodic", arg("lossless_restatement").none() = none,
          arg("keywords").none() = none, arg("persons").none() = none, arg("entities").none() = none,
          arg("topic").none() = none, arg("importance").none() = 0.5, arg("metadata").none() = none,
          nb::sig("def add_memory(self, agent_id: str, content: str, memory_type: str = 'episodic', "
                  "lossless_restatement: str | None = None, keywords: list[str] | None = None, persons: "
                  "list[str] | None = None, entities: list[str] | None = None, topic: str | None = None, "
                  "importance: float = 0.5, metadata: dict | None = None) -> str"),
          "Adds a memory for the agent and returns its new id. The memory is appended to the agent's "
          "memories.json, mirrored into the versioned object store (not committed: see commit_state), "
          "embedded when vectors are on, and logged as an activity record of the log type \"mutation\".");
  cls.attr("STOPWORDS") = py::as_result(stopwords_set());
  cls.def("search_memory", &search_memory, arg("agent_id").none(), arg("query").none(),
          arg("top_k").none() = 5, arg("memory_type").none() = none,
          nb::sig("def search_memory(self, agent_id: str, query: str, top_k: int = 5, memory_type: str | "
                  "None = None) -> list[dict]"),
          "Keyword search: returns up to top_k copies of the agent's memories, best first, each with "
          "\"score\", \"matched_words\" and \"total_query_words\" added.");
  cls.def_prop_ro(
      "embedvault", [](nb::handle self) { return py::as_result(embedvault_prop(self.ptr())); },
      "The process-wide memory vector index (LocalEmbedvault), loaded on first use while vectors are on; "
      "None when vectors are off.");
  cls.def_prop_ro(
      "blendseek", [](nb::handle self) { return py::as_result(blendseek_prop(self.ptr())); },
      "The process-wide retriever (Blendseek), loaded on first use while vectors are on; None when vectors "
      "are off.");
  cls.def(
      "hybrid_search_memory", &hybrid_search_memory, arg("agent_id").none(), arg("query").none(),
      arg("top_k").none() = 5, arg("memory_type").none() = none, arg("semantic_weight").none() = 0.6,
      arg("keyword_weight").none() = 0.4,
      nb::sig("def hybrid_search_memory(self, agent_id: str, query: str, top_k: int = 5, memory_type: str | "
              "None = None, semantic_weight: float = 0.6, keyword_weight: float = 0.4) -> list[dict]"),
      "Hybrid search (vectors and keywords through the retriever): returns up to top_k memory copies with "
      "\"hybrid_score\", \"semantic_score\" and \"keyword_score\". Without vectors, or when the retrieval "
      "fails, it answers with search_memory (results with \"score\" instead).");
  cls.def("semantic_search_memory", &semantic_search_memory, arg("agent_id").none(), arg("query").none(),
          arg("top_k").none() = 5, arg("memory_type").none() = none,
          nb::sig("def semantic_search_memory(self, agent_id: str, query: str, top_k: int = 5, memory_type: "
                  "str | None = None) -> list[dict]"),
          "Vector search: returns up to top_k memory copies with \"semantic_score\" (cosine similarity), "
          "best first. Without vectors, or when the search fails, it answers with search_memory.");
  cls.def("ensure_memory_vectors", &ensure_memory_vectors, arg("agent_id").none(),
          nb::sig("def ensure_memory_vectors(self, agent_id: str) -> int"),
          "Embeds the agent's memories that have no vector yet; returns how many were embedded (0 without "
          "vectors).");
  cls.def("get_vector_stats", &get_vector_stats, arg("agent_id").none(),
          nb::sig("def get_vector_stats(self, agent_id: str) -> dict"),
          "Returns the vector index's statistics of the agent (\"vector_count\", \"dimension\", ...), or "
          "{\"error\": \"Vectors not enabled\"}.");
  cls.def("update_memory", &update_memory_op, arg("agent_id").none(), arg("memory_id").none(),
          arg("updates").none(),
          nb::sig("def update_memory(self, agent_id: str, memory_id: str, updates: dict) -> bool"),
          "In the memory whose id is exactly memory_id, sets each key of updates (except \"id\") and "
          "stamps \"updated_at\"; returns whether it was found. Only the keys given change: a new "
          "\"content\" leaves \"lossless_restatement\", which the keyword search reads, as it was. Adds an "
          "update to the activity list; the memory's vector is not refreshed.");
  cls.def("list_memories", &list_memories_op, arg("agent_id").none(), arg("memory_type").none() = none,
          arg("limit").none() = 50, arg("offset").none() = 0,
          nb::sig("def list_memories(self, agent_id: str, memory_type: str | None = None, limit: int = 50, "
                  "offset: int = 0) -> list[dict]"),
          "Returns the agent's memories, newest first, of one memory type when given, from offset, at most "
          "limit. An agent without a folder gets one, with empty lists.");
  bind_family<kMemories>(cls);

  // Documents, checkpoints, activity records.
  cls.def("add_document", &add_document, arg("agent_id").none(), arg("filename").none(),
          arg("content").none(), arg("folder").none() = "knowledge", arg("content_type").none() = "markdown",
          arg("description").none() = "", arg("tags").none() = none, arg("metadata").none() = none,
          nb::sig("def add_document(self, agent_id: str, filename: str, content: str, folder: str = "
                  "'knowledge', content_type: str = 'markdown', description: str = '', tags: list[str] | "
                  "None = None, metadata: dict | None = None) -> str"),
          "Adds a document record for the agent and returns its new id.");
  bind_family<kDocuments>(cls);
  cls.def("create_checkpoint", &create_checkpoint, arg("agent_id").none(), arg("name").none(),
          arg("checkpoint_type").none() = "snapshot", arg("description").none() = "",
          arg("metadata").none() = none,
          nb::sig("def create_checkpoint(self, agent_id: str, name: str, checkpoint_type: str = 'snapshot', "
                  "description: str = '', metadata: dict | None = None) -> str"),
          "Records a checkpoint (with the agent's memory counts) and commits the object store as "
          "\"Checkpoint: <name>\"; returns the checkpoint's id. The folder view lists the default type "
          "\"snapshot\" only under checkpoints/snapshot.");
  bind_family<kCheckpoints>(cls);
  cls.def("_log_activity", &log_activity_op, arg("agent_id").none(), arg("log_type").none(),
          arg("action").none(), arg("resource_type").none(), arg("resource_id").none(),
          arg("actor_type").none(), arg("actor_id").none(), arg("details").none() = none);
  bind_family<kLogs>(cls);

  // Agents, export and import.
  cls.def(
      "list_agents", [](nb::handle s) { return py::as_result(list_agents(s.ptr())); },
      nb::sig("def list_agents(self) -> list[str]"),
      "Returns the agent folder names (sanitised ids: \"team.a\" and \"team a\" are both \"team_a\").");
  cls.def("get_agent_stats", &get_agent_stats, arg("agent_id").none(),
          nb::sig("def get_agent_stats(self, agent_id: str) -> dict"),
          "Returns the agent's record counts: memories per type, documents, checkpoints, logs and the object "
          "store's history length.");
  cls.def("delete_agent", &delete_agent_op, arg("agent_id").none(),
          nb::sig("def delete_agent(self, agent_id: str) -> bool"),
          "Removes the agent's folder with everything in it; returns whether it existed. The object store "
          "keeps the agent's history.");
  cls.def("export_memories", &export_memories, arg("agent_id").none(),
          nb::sig("def export_memories(self, agent_id: str) -> dict"),
          "Returns the agent's export: \"version\", \"agent_id\", \"exported_at\", \"memories\", "
          "\"documents\" and \"checkpoints\".");
  cls.def(
      "import_memories", &import_memories_op, arg("agent_id").none(), arg("export_data").none(),
      arg("merge_mode").none() = "append",
      nb::sig(
          "def import_memories(self, agent_id: str, export_data: dict, merge_mode: str = 'append') -> dict"),
      "Appends the export's \"memories\" to the agent under new ids and returns {\"status\": \"success\", "
      "\"imported\": n}. Only merge_mode \"replace\" (exactly) first empties the agent's memories and "
      "documents; any other mode appends. The given dicts are changed in place; documents and checkpoints "
      "are not imported; imported memories are neither embedded nor committed.");

  // Versions.
  cls.def("commit_state", &commit_state, arg("agent_id").none(), arg("message").none(),
          nb::sig("def commit_state(self, agent_id: str, message: str) -> str | None"),
          "Commits the memories staged in the object store for the agent; returns the commit id, or None "
          "when nothing was staged.");
  cls.def("get_history", &get_history, arg("agent_id").none(), arg("limit").none() = 10,
          nb::sig("def get_history(self, agent_id: str, limit: int = 10) -> list[dict]"),
          "Returns the agent's commits in the object store, newest first (\"sha\", \"message\", \"author\", "
          "\"timestamp\", \"parent\").");
  cls.def("rollback", &rollback, arg("agent_id").none(), arg("commit_sha").none(),
          nb::sig("def rollback(self, agent_id: str, commit_sha: str) -> dict | None"),
          "Returns the object store's checkout of that commit (its entries). It changes no memory, document "
          "or checkpoint of the store: restoring them is the caller's choice.");
}

}  // namespace orlith::recallbook

NB_MODULE(recallbook, m) {
  // Its bodies live in the library, which makes and finds bound objects.
  orlith::py::share_nanobind_state();
  using namespace orlith::recallbook;
  namespace py = orlith::py;
  // The sibling modules the store needs; a missing one stops the load.
  static const std::pair<const char*, const char*> kImports[] = {
      {"norvane_mcp.orlith.object_store", "MemoryDAG"}, {"norvane_mcp.orlith.object_store", "MemoryBlob"},
      {"norvane_mcp.orlith.models", "MemoryEntry"},     {"norvane_mcp.orlith.models", "Checkpoint"},
      {"norvane_mcp.orlith.models", "ActivityLog"},
  };
  for (const auto& [mod, name] : kImports) {
    m.attr(name) = py::as_result(py::import_attr(mod, name));
  }
  state().module_dict = PyModule_GetDict(m.ptr());
  Py_INCREF(state().module_dict);

  m.doc() =
      "Agent memory store: per-agent memories, documents, checkpoints and activity records in JSON files, "
      "their searches, and versions in the object store.";
  nb::class_<Recallbook> cls(
      m, "LocalRecallbook", nb::dynamic_attr(),
      "Per-agent memories, documents, checkpoints and activity records in JSON files under "
      "one root folder, with keyword, semantic and hybrid memory search, export and import, "
      "and commits, history and rollback in the versioned object store.");
  bind_store(m, cls);
  orlith::py::check(orlith::py::enable_signatures(m.ptr()));
}
