// process_file_chunks: a file's chunks are copied, enriched and hashed, each
// gets a stored, cached or freshly embedded vector, and the completed records
// are cached in and handed to the code-context store.
//
// Two roads to the vector index. When `embedvault` is the package's own
// Chunkvault with nothing overridden, every vector of the call (copied from
// the chunk cache or embedded) is added in order and the file is written
// once; any other index gets one add_vector_raw per vector, in the same
// order. Both give the same held map and the same file bytes. Likewise the
// package's own store caches the call's chunks with one write of its chunk
// cache; a host's store gets one cache_chunk per chunk.
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orlith/bound/code/chunkforge.hpp"
#include "orlith/bound/code/chunkvault_road.hpp"
#include "orlith/bound/code/coding_store.hpp"
#include "orlith/bound/vectors/embedding_road.hpp"
#include "orlith/core/ids.hpp"
#include "orlith/engine/code/code_contexts.hpp"
#include "orlith/engine/code/code_enrich.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/internals.hpp"
#include "orlith/kit/pyjson.hpp"
#include "orlith/kit/streams.hpp"

namespace py = orlith::py;

namespace orlith::chunkforge {

namespace {

// hash_id of a content: SHA-256 of its whitespace-normalised UTF-8 bytes. A
// lone surrogate has no UTF-8 form: the encoding raises UnicodeEncodeError,
// as str.encode("utf-8") does on the normalised text.
nb::object content_hash(PyObject* content) {
  if (!PyUnicode_Check(content))
    py::raise_type("chunk \"content\" must be str, not " + py::type_name(content));
  std::string normalised = orlith::code::normalise_whitespace(py::text(content));
  if (orlith::code::has_surrogate(normalised)) {
    nb::object s = py::str(normalised);
    py::own(PyUnicode_AsUTF8String(s.ptr()));  // raises the codec's own error
  }
  return py::str(orlith::ids::sha256_hex(normalised));
}

// A vector from the shared chunk cache may enter this agent's file only when
// it is a list of finite numbers of the agent's length (`want` < 0: any).
bool usable_cached_vector(PyObject* v, Py_ssize_t want) {
  if (!PyList_Check(v)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(v);
  if (want >= 0 && n != want) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = PyList_GET_ITEM(v, i);
    if (PyFloat_Check(x)) {
      if (!std::isfinite(PyFloat_AS_DOUBLE(x))) return false;
    } else if (!PyLong_Check(x) || PyBool_Check(x)) {
      return false;
    }
  }
  return true;
}

// Length of the first vector the index holds for the agent, or -1 when it
// holds none (or offers no way to tell). `direct`: the package's own index
// whose _load_vectors is its own.
Py_ssize_t stored_length(PyObject* vault, chunkvault::ChunkVault* direct, PyObject* agent_id) {
  nb::object map;
  if (direct != nullptr) {
    map = direct->load(vault, agent_id);
  } else {
    nb::object load = py::getattr_opt(vault, "_load_vectors");
    if (!load) return -1;
    map = py::own(PyObject_CallOneArg(load.ptr(), agent_id));
  }
  nb::object first;
  if (PyDict_Check(map.ptr())) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    if (!PyDict_Next(map.ptr(), &pos, &k, &v)) return -1;
    first = nb::borrow(v);
  } else {
    nb::object it = py::own(PyObject_GetIter(map.ptr()));
    nb::object key = nb::steal(py::found(PyIter_Next(it.ptr())));
    if (!key) {
      return -1;
    }
    first = py::own(PyObject_GetItem(map.ptr(), key.ptr()));
  }
  Py_ssize_t n = PyObject_Length(first.ptr());
  if (n < 0) {
    PyErr_Clear();
    return -1;
  }
  return n;
}

// The package's own index when `vault` is one (a subclass too) whose named
// methods are its own and whose state is made, else null.
chunkvault::ChunkVault* own_index(PyObject* vault, std::initializer_list<const char*> names) {
  PyTypeObject* t = chunkvault::ChunkVault::type();
  if (t == nullptr || !py::native(vault, t, names)) return nullptr;
  // An index made by __new__ alone has no C++ state to read: the Python road.
  if (!nanobind::inst_ready(nanobind::handle(vault))) return nullptr;
  return nanobind::inst_ptr<chunkvault::ChunkVault>(nanobind::handle(vault));
}

// The vector index as this call uses it: straight through Python, or the
// C++ road that collects every vector and writes once.
class IndexWriter {
 public:
  IndexWriter(PyObject* vault, PyObject* agent_id)
      : vault_(vault),
        agent_id_(agent_id),
        api_(own_index(vault, {"add_vector_raw", "_load_vectors", "_save_vectors", "_to_list"})),
        getter_(own_index(vault, {"get_vector"})),
        loader_(own_index(vault, {"_load_vectors"})) {}

  // A true value when a vector is stored (or about to be, on the C++ road).
  bool has_vector(PyObject* hash_id) {
    nb::object got = getter_ ? getter_->get_vector(vault_, agent_id_, hash_id)
                             : py::call_method(vault_, "get_vector", agent_id_, hash_id);
    if (py::truth(got.ptr())) return true;
    return api_ && pending_ids_.count(py::text(hash_id)) != 0;
  }

  // The length a cached vector must have for this agent (-1: any).
  Py_ssize_t wanted_length() {
    Py_ssize_t n = stored_length(vault_, loader_, agent_id_);
    if (n < 0 && !pending_.empty()) n = PyList_GET_SIZE(pending_.front().second.ptr());
    return n;
  }

  // A vector copied from the chunk cache. Errors reach the caller.
  void add_cached(PyObject* hash_id, PyObject* vector) {
    if (!api_) {
      py::call_method(vault_, "add_vector_raw", agent_id_, hash_id, vector);
      return;
    }
    cached_pending_ = true;
    queue(hash_id, vector);
  }

  // A vector of the batch embedding; errors are the batch's to log.
  void add_embedded(PyObject* hash_id, PyObject* vector) {
    if (!api_) {
      py::call_method(vault_, "add_vector_raw", agent_id_, hash_id, vector);
      return;
    }
    py::kind_arg(vector, py::Kind::List, "add_vector_raw", "vector");
    queue(hash_id, vector);
  }

  bool batched() const { return api_ != nullptr; }
  // The ids queued for the C++ road's write (each once).
  std::size_t stored_ids() const { return pending_ids_.size(); }

  // The agent's held map on the C++ road when it is a dict (null otherwise,
  // or when the index holds none for the agent yet).
  PyObject* held_map() {
    if (!loader_) return nullptr;
    held_ = loader_->load(vault_, agent_id_);
    return PyDict_CheckExact(held_.ptr()) ? held_.ptr() : nullptr;
  }
  bool holds_cached() const { return cached_pending_; }

  // The one write of the C++ road (nothing to do on the other).
  void flush() {
    if (!api_ || pending_.empty()) return;
    std::vector<std::pair<nb::object, nb::object>> held =
        std::move(pending_);  // keeps the vectors alive for the call
    pending_.clear();
    api_->add_raw(vault_, agent_id_, held);
  }

 private:
  void queue(PyObject* hash_id, PyObject* vector) {
    pending_ids_.insert(py::text(hash_id));
    pending_.emplace_back(nb::borrow(hash_id), nb::borrow(vector));
  }

  PyObject* vault_;
  PyObject* agent_id_;
  chunkvault::ChunkVault* api_;     // the one write of the C++ road (null: through Python)
  chunkvault::ChunkVault* getter_;  // get_vector in C++
  chunkvault::ChunkVault* loader_;  // _load_vectors in C++
  std::vector<std::pair<nb::object, nb::object>> pending_;
  std::unordered_set<std::string> pending_ids_;
  nb::object held_;
  bool cached_pending_ = false;
};

// A new list of floats.
nb::object float_list(const std::vector<double>& values) {
  nb::object out = py::own(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i)
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                    py::own(PyFloat_FromDouble(values[i])).release().ptr());
  return out;
}

// "Batch embedding failed: ..." or the warning about missing vectors, on the
// module logger.
void log_line(int level, const std::string& msg) { py::log(kModule, level, msg); }

// `record.get("hash_id")` when true, else null.
PyObject* true_hash(PyObject* record) {
  PyObject* h = py::found(py::dict_get(record, "hash_id"));
  if (h == nullptr) {
    return nullptr;
  }
  return py::truth(h) ? h : nullptr;
}

// Step 3: one embed_batch call; its vectors go into the index pairwise with
// the queued chunks. Any Exception ends the step and is logged.
void embed_queued(PyObject* self, IndexWriter& index, PyObject* records, PyObject* texts,
                  const std::vector<Py_ssize_t>& positions) {
  const std::size_t queued = positions.size();
  std::size_t paired = 0;
  try {
    nb::object client = py::getattr(self, "embedding_client");
    nb::object vectors = orlith::embedding::ClientRoad(client.ptr(), {"embed_batch"}).embed_batch(texts);
    nb::object it = py::own(PyObject_GetIter(vectors.ptr()));
    for (; paired < queued; ++paired) {
      nb::object v = nb::steal(py::found(PyIter_Next(it.ptr())));
      if (!v) {
        break;
      }
      if (!PyList_CheckExact(v.ptr())) {
        // The package's own vector gives its values as tolist() would.
        const orlith::embedding::Vector* own_vec = Py_TYPE(v.ptr()) == orlith::embedding::vector_type()
                                                       ? orlith::embedding::as_vector(v.ptr())
                                                       : nullptr;
        if (own_vec != nullptr)
          v = float_list(own_vec->values);
        else if (nb::object tolist = py::getattr_opt(v.ptr(), "tolist"))
          v = py::own(PyObject_CallNoArgs(tolist.ptr()));
      }
      PyObject* record = PyList_GET_ITEM(records, positions[paired]);
      if (PyObject* h = true_hash(record)) index.add_embedded(h, v.ptr());
    }
    if (!index.holds_cached()) index.flush();
  } catch (nanobind::python_error& e) {
    e.restore();
    py::check(py::pending_is_exception());
    std::string msg = py::take_error_text();
    if (!index.holds_cached()) index.flush();  // what came before the error stays
    log_line(py::ERROR, "Batch embedding failed: " + msg);
    return;
  }
  if (paired < queued) {
    auto count = [](std::size_t n, const char* one, const char* many) {
      return std::to_string(n) + (n == 1 ? one : many);
    };
    log_line(py::WARNING, "Batch embedding returned " + count(paired, " vector", " vectors") + " for " +
                              count(queued, " chunk", " chunks") + ": " +
                              count(queued - paired, " chunk got no vector", " chunks got no vector"));
  }
}

// The agent's chunks that the store holds with a hash id but the index holds
// no vector for (their context was saved while their vector file could not
// be): appended to `targets` with their embedding texts, so that they ride in
// this call's one batch. `queued`: the hash ids this call embeds already.
// The file contexts that an earlier call found holding their vectors, with
// the held map unchanged since, are passed over, so one more file costs
// the same however many the agent has. Gives what the next call may pass
// over once this one's vectors are in (see vectored_after).
VectoredThrough queue_unvectored(PyObject* self, PyObject* store, PyObject* agent_id, IndexWriter& index,
                                 std::unordered_set<std::string>& queued, PyObject* targets, PyObject* texts,
                                 std::vector<Py_ssize_t>& positions, const std::string& contexts_file) {
  const orlith::code::ContextListRef contexts =
      coding_store::list(store, py::text(agent_id), "file_contexts");
  if (!contexts) return {};
  VectoredThrough now;
  now.lineage = contexts->lineage;
  now.records = contexts->records.is_array() ? contexts->records.size() : 0;
  std::size_t from = 0;
  if (PyObject* map = index.held_map()) {
    now.map = map;
    now.version = py::dict_version(map);
    now.held = static_cast<std::size_t>(PyDict_GET_SIZE(map));
    auto it = state().vectored.find(contexts_file);
    if (it != state().vectored.end()) {
      const VectoredThrough& was = it->second;
      if (was.lineage != 0 && was.lineage == now.lineage && was.records <= now.records &&
          was.map == now.map && was.version == now.version)
        from = was.records;
    }
  }
  std::vector<UnvectoredChunk> found;
  unvectored_chunks(
      contexts->records, self, queued, [&](PyObject* hash) { return index.has_vector(hash); }, found, from);
  for (const UnvectoredChunk& c : found) {
    py::check_int(PyList_Append(texts, c.text.ptr()));
    positions.push_back(PyList_GET_SIZE(targets));
    py::check_int(PyList_Append(targets, c.record.ptr()));
  }
  return now;
}

// What a call leaves known (see VectoredThrough), once its vectors are in
// and its file context stored: the records looked through, and the one
// this call added, hold their vectors when every queued chunk got one and
// the held map changed by this call's additions alone (`flushed`: the map
// as the call's last write left it; the store's write runs without the
// GIL, so another thread may change the map meanwhile). Nothing is kept
// when the list was rewritten or grew by more than this call's record
// (another writer's: looked through next time), or when a chunk is still
// without its vector.
void vectored_after(IndexWriter& index, PyObject* store, PyObject* agent_id, const VectoredThrough& before,
                    const VectoredThrough& flushed, PyObject* targets,
                    const std::vector<Py_ssize_t>& positions, const std::string& contexts_file) {
  auto& kept = state().vectored;
  kept.erase(contexts_file);
  if (before.lineage == 0 || before.map == nullptr || flushed.map == nullptr) return;
  PyObject* map = index.held_map();
  if (map == nullptr || map != flushed.map || py::dict_version(map) != flushed.version) return;
  // Each id the call stored was missing before: a map of any other size
  // lost a vector meanwhile.
  if (map != before.map && before.held != 0) return;
  if (flushed.held != (map == before.map ? before.held : 0) + index.stored_ids()) return;
  for (Py_ssize_t p : positions) {
    PyObject* h = true_hash(PyList_GET_ITEM(targets, p));
    if (h && !py::found(PyDict_GetItemWithError(map, h))) return;
  }
  const orlith::code::ContextListRef contexts =
      coding_store::list(store, py::text(agent_id), "file_contexts");
  if (!contexts || contexts->lineage != before.lineage || !contexts->records.is_array()) return;
  const std::size_t n = contexts->records.size();
  if (n != before.records && n != before.records + 1) return;
  if (kept.size() >= 256) kept.clear();
  kept[contexts_file] = {contexts->lineage, n, map, py::dict_version(map), flushed.held};
}

// The held map as the call's last write left it.
VectoredThrough flushed_map(IndexWriter& index) {
  VectoredThrough out;
  if (PyObject* map = index.held_map()) {
    out.map = map;
    out.version = py::dict_version(map);
    out.held = static_cast<std::size_t>(PyDict_GET_SIZE(map));
  }
  return out;
}

}  // namespace

nb::object process_file_chunks(PyObject* self, PyObject* agent_id, PyObject* file_path, PyObject* chunks,
                               PyObject* language, PyObject* session_id) {
  // Each folder the call writes in (the chunk cache's, the agent's) is made
  // durable by one sync, when the call ends, not one per file written.
  py::FolderSyncs syncs;
  nb::object vault = py::getattr(self, "embedvault");
  nb::object store = py::getattr(self, "store");
  const bool enrich_native = py::native(self, state().forge_type, {"_enrich_keywords"});
  const bool text_native = py::native(self, state().forge_type, {"_prepare_embedding_text"});
  // The package's own store is called in C++ for each method left as it is.
  const coding_store::ContextStoreRoad cached_road(store.ptr(), {"get_cached_chunk"});

  // Copies, keywords and hash ids first: a chunk that cannot be read (not a
  // map, keywords that are not texts, a content with no UTF-8 form) stops the
  // call before the index or the store has been touched.
  nb::object input = py::own(PyList_GetSlice(chunks, 0, PyList_GET_SIZE(chunks)));
  const Py_ssize_t n = PyList_GET_SIZE(input.ptr());
  nb::object records = py::own(PyList_New(0));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* chunk = PyList_GET_ITEM(input.ptr(), i);
    py::kind_arg(chunk, py::Kind::Dict, "_enrich_keywords", "chunk");
    nb::object copy = py::own(PyDict_Copy(chunk));
    nb::object record =
        enrich_native ? enrich_keywords(copy.ptr()) : py::call_method(self, "_enrich_keywords", copy.ptr());
    py::kind_arg(record.ptr(), py::Kind::Dict, "_enrich_keywords", "result");
    if (!true_hash(record.ptr())) {
      PyObject* content = py::found(py::dict_get(record.ptr(), "content"));
      if (content && py::truth(content)) py::dict_set(record.ptr(), "hash_id", content_hash(content).ptr());
    }
    if (PyObject* h = true_hash(record.ptr()); h && !PyUnicode_Check(h))
      py::raise_type("chunk \"hash_id\" must be str, not " + py::type_name(h));
    py::check_int(PyList_Append(records.ptr(), record.ptr()));
  }

  IndexWriter index(vault.ptr(), agent_id);
  nb::object texts = py::own(PyList_New(0));
  std::vector<Py_ssize_t> positions;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* record = PyList_GET_ITEM(records.ptr(), i);
    PyObject* h = true_hash(record);
    nb::object keep_h = nb::borrow(h);
    bool has_vector = false;
    if (h) {
      has_vector = index.has_vector(h);
      if (!has_vector) {
        nb::object cached = cached_road.get_cached_chunk(h);
        if (py::truth(cached.ptr())) {
          nb::object vec = PyDict_Check(cached.ptr())
                               ? nb::borrow(py::found(py::dict_get(cached.ptr(), "vector")))
                               : py::call_method(cached.ptr(), "get", py::interned("vector"));
          if (vec && py::truth(vec.ptr()) && usable_cached_vector(vec.ptr(), index.wanted_length())) {
            index.add_cached(h, vec.ptr());
            has_vector = true;
          }
        }
      }
    }
    if (!has_vector) {
      nb::object text = text_native ? embedding_text(self, record)
                                    : py::call_method(self, "_prepare_embedding_text", record);
      if (py::truth(text.ptr())) {
        py::check_int(PyList_Append(texts.ptr(), text.ptr()));
        positions.push_back(i);
      }
    }
    if (h) py::dict_set(record, "embedding_id", h);
    if (PyDict_DelItem(record, py::interned("vector")) != 0) {
      py::check(PyErr_ExceptionMatches(PyExc_KeyError));
      PyErr_Clear();
    }
  }

  // On the package's own index and store, the agent's chunks left without a
  // vector by an earlier call whose vector file could not be written are
  // embedded in the same batch: nothing stays half-stored past the agent's
  // next ingestion.
  nb::object targets = records;
  const bool look_back = index.batched() && text_native &&
                         coding_store::ContextStoreRoad(store.ptr(), {"_load_agent_data"}).native();
  VectoredThrough looked;
  std::string contexts_file;
  if (look_back) {
    std::unordered_set<std::string> queued;
    for (Py_ssize_t i = 0; i < n; ++i)
      if (PyObject* h = true_hash(PyList_GET_ITEM(records.ptr(), i))) queued.insert(py::text(h));
    targets = py::own(PyList_GetSlice(records.ptr(), 0, n));
    contexts_file =
        orlith::code::AgentFiles::of(coding_store::root(store.ptr()), py::text(agent_id)).contexts;
    looked = queue_unvectored(self, store.ptr(), agent_id, index, queued, targets.ptr(), texts.ptr(),
                              positions, contexts_file);
  }

  if (!positions.empty()) embed_queued(self, index, targets.ptr(), texts.ptr(), positions);
  index.flush();  // the cached vectors (and, with them, the batch's): errors reach the caller
  const VectoredThrough flushed = look_back ? flushed_map(index) : VectoredThrough{};

  // The package's own store caches them all with one write.
  std::vector<PyObject*> to_cache;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* record = PyList_GET_ITEM(records.ptr(), i);
    if (true_hash(record)) to_cache.push_back(record);
  }
  coding_store::ContextStoreRoad(store.ptr(), {"cache_chunk"}).cache_chunks(to_cache);

  nb::object result = coding_store::ContextStoreRoad(store.ptr(), {"store_file_chunks"})
                          .store_file_chunks(agent_id, file_path, records.ptr(), language, session_id);
  py::result_of_kind(result.ptr(), py::Kind::Dict, "process_file_chunks");
  if (look_back)
    vectored_after(index, store.ptr(), agent_id, looked, flushed, targets.ptr(), positions, contexts_file);
  return result;
}

// The module-wide state (filled when the module loads).
State& state() {
  static State s;
  return s;
}

}  // namespace orlith::chunkforge
