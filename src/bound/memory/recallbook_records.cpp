// Record operations of the store: add, look up, list, count, update and
// delete records of the four lists, documents and checkpoints, agents,
// export and import.
#include "orlith/bound/memory/recallbook_records.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include "orlith/core/clock.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/ids.hpp"
#include "orlith/core/keyword_score.hpp"
#include "orlith/core/numeric.hpp"
#include "orlith/core/text.hpp"
#include "orlith/engine/memory/records.hpp"
#include "orlith/kit/paths.hpp"
#include "orlith/kit/pyjson.hpp"

namespace orlith::recallbook {

// ---- lookups ----------------------------------------------------------------

nb::object get_by_id(PyObject* self, std::string_view agent_id, ListKind k, std::string_view id) {
  ListView list;
  load_view(self, agent_id, k, {"id"}, list);
  if (list.is_null()) raise_null_iter();
  for (std::size_t i = 0; i < list.elements.size(); ++i) {
    const json::Value& rec = list.elements[i];
    if (!rec.is_object()) raise_not_map(rec);
    if (memory::id_matches(rec, id)) {
      std::vector<json::Value> whole = pick(list, {i});
      return to_py(whole.at(0));
    }
  }
  return nb::borrow(Py_None);
}

// ---- listings -----------------------------------------------------------------

nb::object list_records(PyObject* self, std::string_view agent_id, ListKind k, const char* key,
                        const std::optional<std::string>& filter, std::int64_t start, std::int64_t stop) {
  ListView list;
  load_view(self, agent_id, k, {std::string_view(key), "created_at"}, list);
  if (list.is_null()) raise_null_iter();
  const std::vector<json::Value>& items = list.elements;
  const bool filtered = filter.has_value() && !filter->empty();

  std::vector<const json::Value*> sel;
  std::vector<std::size_t> sel_index;
  sel.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json::Value& rec = items[i];
    if (!rec.is_object()) raise_not_map(rec);
    if (filtered) {
      const json::Value* v = rec.find(key);
      if (v == nullptr || !v->is_string() || v->as_string() != *filter) continue;
    }
    sel.push_back(&rec);
    sel_index.push_back(i);
  }

  // Newest first by "created_at" (absent: the empty text), stable.
  std::vector<std::size_t> order;
  if (std::optional<std::vector<std::size_t>> by_text = memory::newest_first(sel)) {
    order = std::move(*by_text);
  } else {
    // Mixed kinds: let the interpreter compare them (and raise as it does).
    nb::object pykeys = py::own(PyList_New(static_cast<Py_ssize_t>(sel.size())));
    for (std::size_t i = 0; i < sel.size(); ++i) {
      const json::Value* c = sel[i]->find("created_at");
      nb::object kv = c ? to_py(*c) : py::own(PyUnicode_FromString(""));
      PyList_SET_ITEM(pykeys.ptr(), static_cast<Py_ssize_t>(i), kv.release().ptr());
    }
    nb::object builtins = py::own(PyImport_ImportModule("builtins"));
    nb::object sorted_fn = py::getattr(builtins.ptr(), "sorted");
    nb::object range_fn = py::getattr(builtins.ptr(), "range");
    nb::object rng = py::own(PyObject_CallFunction(range_fn.ptr(), "n", static_cast<Py_ssize_t>(sel.size())));
    nb::object getter = py::getattr(pykeys.ptr(), "__getitem__");
    nb::object args = py::own(PyTuple_Pack(1, rng.ptr()));
    nb::object kwargs = py::own(Py_BuildValue("{s:O,s:O}", "key", getter.ptr(), "reverse", Py_True));
    nb::object sorted = py::own(PyObject_Call(sorted_fn.ptr(), args.ptr(), kwargs.ptr()));
    order.resize(sel.size());
    for (std::size_t i = 0; i < sel.size(); ++i)
      order[i] = static_cast<std::size_t>(PyLong_AsSsize_t(PyList_GET_ITEM(sorted.ptr(), i)));
  }

  num::Bounds b = num::slice_bounds(sel.size(), start, stop);
  // Whole records only for the ones handed back.
  std::vector<std::size_t> positions;
  positions.reserve(b.size());
  for (std::size_t i = b.begin; i < b.end; ++i) positions.push_back(sel_index[order[i]]);
  std::vector<std::size_t> sorted_pos = positions;
  std::sort(sorted_pos.begin(), sorted_pos.end());
  std::vector<json::Value> records = pick(list, sorted_pos);
  nb::object out = py::own(PyList_New(static_cast<Py_ssize_t>(b.size())));
  for (std::size_t i = 0; i < positions.size(); ++i) {
    auto it = std::lower_bound(sorted_pos.begin(), sorted_pos.end(), positions[i]);
    nb::object d = to_py(records[static_cast<std::size_t>(it - sorted_pos.begin())]);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), d.release().ptr());
  }
  return out;
}

// ---- deletion and update ------------------------------------------------------

bool delete_by_id(PyObject* self, std::string_view agent_id, ListKind k, std::string_view id) {
  AgentLock agent_lock(self, agent_id);
  std::string dir = ensure_agent(self, agent_id);
  StoreLock lock(self);
  LoadedList list;
  read_list(list_file(dir, k), list);
  if (list.is_null()) raise_null_iter();
  json::Array& items = list.value.array_items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) raise_not_map(items[i]);
    if (memory::id_equals(items[i], id)) {
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      write_list(self, agent_id, k, list.path, list.value);
      return true;
    }
  }
  return false;
}

bool update_memory(PyObject* self, std::string_view agent_id, std::string_view memory_id, PyObject* updates,
                   std::optional<json::Value>& new_text) {
  AgentLock agent_lock(self, agent_id);
  std::string dir = ensure_agent(self, agent_id);
  StoreLock lock(self);
  LoadedList list;
  read_list(list_file(dir, ListKind::Memories), list);
  if (list.is_null()) raise_null_iter();
  json::Array& items = list.value.array_items();
  json::Value* entry = nullptr;
  for (auto& rec : items) {
    if (!rec.is_object()) raise_not_map(rec);
    if (memory::id_equals(rec, memory_id)) {
      entry = &rec;
      break;
    }
  }
  if (entry == nullptr) return false;
  // The new values as they will be written (a value that cannot be written
  // raises here, before anything changes).
  std::optional<json::Value> changed_text =
      memory::apply_update(*entry, to_record_value(updates), clock::now_iso());
  write_list(self, agent_id, ListKind::Memories, list.path, list.value);
  new_text = std::move(changed_text);
  return true;
}

// ---- adding -----------------------------------------------------------------

void append_record(PyObject* self, std::string_view agent_id, ListKind k, json::Value rec) {
  AgentLock agent_lock(self, agent_id);
  std::string dir = ensure_agent(self, agent_id);
  StoreLock lock(self);
  json::Array items;
  items.push_back(std::move(rec));
  append_items(self, agent_id, k, list_file(dir, k), std::move(items), 0);
}

// ---- agents -------------------------------------------------------------------

nb::object list_agents(PyObject* self) {
  nb::object agents = py::getattr(self, "agents_path");
  std::string base;
  base = py::fs_path(agents.ptr());
  std::optional<std::vector<std::string>> names = py::guard_nogil([&] { return memory::agent_names(base); });
  nb::object out = py::own(PyList_New(0));
  if (!names) return out;
  for (const auto& n : *names) {
    nb::object s = py::fs_decode(n);
    py::check_int(PyList_Append(out.ptr(), s.ptr()));
  }
  return out;
}

namespace {

// After an agent's folder went, the vector index that lives on this same root
// forgets the agent's cached vectors, so they are not written back later.
void forget_vectors(PyObject* self, PyObject* agent_id) {
  nb::object ev = py::getattr(self, "_embedvault");
  if (ev.ptr() == Py_None) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  bool same_root = false;
  {
    nb::object their = nb::steal(PyObject_GetAttrString(ev.ptr(), "root_path"));
    nb::object ours = nb::steal(PyObject_GetAttrString(self, "root_path"));
    std::string a, b;
    if (their && ours && py::capi::fs_path(their.ptr(), a) && py::capi::fs_path(ours.ptr(), b))
      same_root = a == b;
  }
  if (same_root) Py_XDECREF(PyObject_CallMethod(ev.ptr(), "clear_vectors", "O", agent_id));
  PyErr_Clear();
  PyErr_Restore(t, v, tb);
}

}  // namespace

bool delete_agent(PyObject* self, PyObject* agent_id_obj, std::string_view agent_id) {
  // The empty id names the agents folder itself: never an agent.
  if (agent_id.empty()) return false;
  std::string dir = agent_dir(self, agent_id);
  std::string root;
  root = py::fs_path(py::getattr(self, "root_path").ptr());
  // Both locks of the folder: the store's (no add, update or folder creation
  // is under way) and the one a vector index on this root takes for the
  // agent's vectors.json. The lock files live outside the folder, so the
  // removal never takes a lock from under a writer that waits for it.
  AgentLock agent_lock(self, agent_id);
  auto vectors_lock = py::hold_lock(root, io::kVectorsLock, text::sanitize_id(agent_id));
  auto lock = std::make_unique<StoreLock>(self);
  // The folder leaves the agents folder in one step (the whole agent goes, or
  // nothing does); its content is removed afterwards, out of sight.
  std::string aside = io::join(io::join(root, ".locks"), "removed-" + ids::uuid4());
  bool removed = py::guard_nogil([&] { return memory::remove_agent(dir, aside); });
  // The index takes the vectors lock itself (the agent lock stays held, so
  // no add of this store comes between).
  lock.reset();
  vectors_lock.reset();
  if (removed) forget_vectors(self, agent_id_obj);
  return removed;
}

// ---- import -------------------------------------------------------------------

namespace {

// Gives each item its new "id" and "imported_at" (in the caller's map, in
// place, and in its stored form).
void stamp(PyObject* item, json::Value& stored) {
  std::string id = ids::uuid4();
  nb::object id_obj = py::str(id);
  py::check_int(PyObject_SetItem(item, py::str("id").ptr(), id_obj.ptr()));
  std::string now = clock::now_iso();
  nb::object now_obj = py::str(now);
  py::check_int(PyObject_SetItem(item, py::str("imported_at").ptr(), now_obj.ptr()));
  stored = to_record_value(item);
}

}  // namespace

std::int64_t import_memories(PyObject* self, std::string_view agent_id, PyObject* export_data, bool replace) {
  nb::object empty = py::own(PyList_New(0));
  nb::object memories_obj = py::own(PyObject_CallMethod(export_data, "get", "sO", "memories", empty.ptr()));
  std::vector<json::Value> pending;

  if (replace) {
    // The whole input is checked before anything is emptied.
    nb::object items = py::own(PySequence_List(memories_obj.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* it = PyList_GET_ITEM(items.ptr(), i);
      if (!PyDict_Check(it))
        py::raise_type(std::string("memories to import must be maps, not ") + Py_TYPE(it)->tp_name);
      check_word_lists(it, "import_memories", "export_data[\"memories\"][" + std::to_string(i) + "]");
      (void)to_record_value(it);
    }
    AgentLock agent_lock(self, agent_id);
    std::string dir = ensure_agent(self, agent_id);
    StoreLock lock(self);
    // Two files change: when a later write fails, both get their bytes back;
    // one undo record keeps both old files, so that a kill anywhere leaves
    // both as they were or both as imported.
    ListUndo memories(list_file(dir, ListKind::Memories));
    ListUndo documents(list_file(dir, ListKind::Documents));
    AppendUndo group({list_file(dir, ListKind::Memories), list_file(dir, ListKind::Documents)});
    try {
      write_list(self, agent_id, ListKind::Memories, list_file(dir, ListKind::Memories),
                 json::Value::make_array());
      write_list(self, agent_id, ListKind::Documents, list_file(dir, ListKind::Documents),
                 json::Value::make_array());
      pending.resize(static_cast<std::size_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i) stamp(PyList_GET_ITEM(items.ptr(), i), pending[i]);
      if (n != 0)
        append_items(self, agent_id, ListKind::Memories, list_file(dir, ListKind::Memories),
                     std::move(pending), 0);
      group.commit();
    } catch (...) {
      memories.restore();
      documents.restore();
      throw;
    }
    return static_cast<std::int64_t>(n);
  }

  // Append: the items before a bad one are stored, then its error is raised.
  nb::object iter = py::own(PyObject_GetIter(memories_obj.ptr()));
  std::exception_ptr failure;
  try {
    for (;;) {
      nb::object item = nb::steal(py::found(PyIter_Next(iter.ptr())));
      if (!item) {
        break;
      }
      json::Value stored;
      check_word_lists(item.ptr(), "import_memories",
                       "export_data[\"memories\"][" + std::to_string(pending.size()) + "]");
      stamp(item.ptr(), stored);
      pending.push_back(std::move(stored));
    }
  } catch (nb::python_error&) {
    failure = std::current_exception();  // raised once the items before it are stored
  }
  std::int64_t count = static_cast<std::int64_t>(pending.size());
  if (!pending.empty()) {
    AgentLock agent_lock(self, agent_id);
    std::string dir = ensure_agent(self, agent_id);
    StoreLock lock(self);
    append_items(self, agent_id, ListKind::Memories, list_file(dir, ListKind::Memories), std::move(pending),
                 0);
  }
  if (failure) std::rethrow_exception(failure);
  return count;
}

}  // namespace orlith::recallbook
