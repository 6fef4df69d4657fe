// The code-context store over the interpreter's values (see
// context_store.hpp).
#include "orlith/bound/code/coding_store.hpp"

#include "orlith/engine/code/code_contexts.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/paths.hpp"
#include "orlith/kit/pyjson.hpp"

namespace orlith::coding_store {

using namespace orlith::py;
using orlith::py::text;

namespace {

// Converts through py::to_value with its flag set to true; the result feeds code::cache_chunks and
// code::store_file_chunks.
json::Value to_json(PyObject* o) {
  json::Value v;
  v = to_value(o, true);
  return v;
}

nb::object to_py(const json::Value& v) { return to_python(v); }

}  // namespace

// Reads store.root_path and turns it into a filesystem path string. Every native entry point calls
// this before entering guard_nogil, so each lambda captures only C++ strings and views, never a
// Python object.
std::string root(PyObject* store) {
  nb::object r = getattr(store, "root_path");
  std::string fs;
  fs = fs_path(r.ptr());
  return fs;
}

// Looks up the agent by id under the root. The overload that follows resolves the agent's files
// from agent.folder instead. Both pass `replaced` straight through to ContextStore::load.
code::ContextListRef list(PyObject* store, std::string_view agent_id, std::string_view kind,
                          code::ContextListRef* replaced) {
  const std::string r = root(store);
  return guard_nogil([&] { return code::ContextStore::load(r, agent_id, kind, replaced); });
}

code::ContextListRef list(PyObject* store, const Agent& agent, std::string_view kind,
                          code::ContextListRef* replaced) {
  const code::AgentFiles files = code::AgentFiles::in(root(store), agent.folder);
  return guard_nogil([&] { return code::ContextStore::load(files, kind, replaced); });
}

nb::object cached_chunk(PyObject* store, std::string_view hash_id) {
  const std::string r = root(store);
  return to_py(guard_nogil([&] { return code::cached_chunk(r, hash_id); }));
}

void cache_chunk(PyObject* store, PyObject* chunk) { cache_chunks(store, {chunk}); }

// Checks every chunk and converts it to (hash_id, json) pairs first, then writes them all in one
// code::cache_chunks call. For chunks [a, b without hash_id, c], a is cached, the ValueError for b
// reaches the caller and c is never read.
void cache_chunks(PyObject* store, const std::vector<PyObject*>& chunks) {
  std::vector<std::pair<std::string, json::Value>> items;
  items.reserve(chunks.size());
  const std::string r = root(store);
  // The lambda moves `items` out, so it runs at most once. On the failure path it is followed by
  // `throw`, so the final write is never reached.
  auto write = [&] { guard_nogil([&] { code::cache_chunks(r, std::move(items)); }); };
  try {
    for (PyObject* chunk : chunks) {
      // h is null when the key is absent; absent, non-str and empty values all raise the same
      // ValueError.
      PyObject* h = found(dict_get(chunk, "hash_id"));
      if (!h || !PyUnicode_Check(h) || PyUnicode_GET_LENGTH(h) == 0)
        raise_value("cache_chunk() needs a chunk whose 'hash_id' is a non-empty str");
      std::string hid = text(h);
      items.emplace_back(std::move(hid), to_json(chunk));
    }
  } catch (nanobind::python_error&) {
    // Those before the one that failed are cached, as one call each would;
    // the caller hears of the chunk that failed.
    if (!items.empty()) {
      // An error from this partial write is dropped so that the chunk's own error is what
      // propagates.
      try {
        write();
      } catch (nanobind::python_error&) {
      }
    }
    throw;
  }
  write();
}

nb::object store_file_chunks(PyObject* store, std::string_view agent_id, std::string_view file_path,
                             PyObject* chunks, std::string_view language, std::string_view session_id) {
  json::Value c = to_json(chunks);
  const code::AgentFiles f = code::AgentFiles::of(root(store), agent_id);
  return to_py(
      guard_nogil([&] { return code::store_file_chunks(f, file_path, std::move(c), language, session_id); }));
}

// native_ is fixed at construction from whether engine<code::ContextStore> accepts the store and
// the listed methods. Each method below then takes either the native path or the store's Python
// method.
ContextStoreRoad::ContextStoreRoad(PyObject* store, std::initializer_list<const char*> methods)
    : store_(store), native_(engine<code::ContextStore>(store, methods) != nullptr) {}

ContextStoreRoad::AgentData ContextStoreRoad::load_agent_data(const Agent& agent, const char* kind,
                                                              code::ContextListRef* replaced) const {
  // Only out.list is filled on the native path and only out.records otherwise; `replaced` is used
  // only natively.
  AgentData out;
  if (native_) {
    out.list = list(store_, agent, kind, replaced);
  } else {
    nb::object k = str(kind);
    out.records = call_method(store_, "_load_agent_data", agent.obj.ptr(), k.ptr());
  }
  return out;
}

nb::object ContextStoreRoad::get_cached_chunk(PyObject* hash_id) const {
  if (native_) return cached_chunk(store_, text(hash_id));
  return call_method(store_, "get_cached_chunk", hash_id);
}

void ContextStoreRoad::cache_chunk(PyObject* chunk) const {
  if (native_)
    coding_store::cache_chunk(store_, chunk);
  else
    call_method(store_, "cache_chunk", chunk);
}

void ContextStoreRoad::cache_chunks(const std::vector<PyObject*>& chunks) const {
  if (native_) {
    coding_store::cache_chunks(store_, chunks);
    return;
  }
  // One Python call per chunk, so a failure stops at that chunk with the earlier ones cached, as
  // on the native path.
  for (PyObject* chunk : chunks) call_method(store_, "cache_chunk", chunk);
}

nb::object ContextStoreRoad::store_file_chunks(PyObject* agent_id, PyObject* file_path, PyObject* chunks,
                                               PyObject* language, PyObject* session_id) const {
  // Natively every argument except chunks is converted with text(); the fallback passes the
  // original objects as keywords.
  if (native_)
    return coding_store::store_file_chunks(store_, text(agent_id), text(file_path), chunks, text(language),
                                           text(session_id));
  nb::object kwargs = own(PyDict_New());
  dict_set(kwargs.ptr(), "agent_id", agent_id);
  dict_set(kwargs.ptr(), "file_path", file_path);
  dict_set(kwargs.ptr(), "chunks", chunks);
  dict_set(kwargs.ptr(), "language", language);
  dict_set(kwargs.ptr(), "session_id", session_id);
  nb::object method = getattr(store_, "store_file_chunks");
  nb::object empty = own(PyTuple_New(0));
  // Calls store.store_file_chunks(**kwargs) with no positional arguments.
  return own(PyObject_Call(method.ptr(), empty.ptr(), kwargs.ptr()));
}

}  // namespace orlith::coding_store
