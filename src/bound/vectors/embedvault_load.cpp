// Loads an agent's vectors: from its cached state when that is still the
// file's content (appends taken in), else from the file, read under the
// vectors lock taken as a reader and parsed into a map and a new cached
// state. A file that cannot be read is reported as a failed load and
// remembered, so that the next save moves it aside.
#include "orlith/bound/vectors/embedvault_ops.hpp"
#include "orlith/bound/vectors/embedvault_store.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/vector_file.hpp"
#include "orlith/core/vector_note.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/pyjson.hpp"

namespace orlith::embedvault {

// ------------------------------------------------------------------- load

// Reads and parses the file into `wm` and the cache. Raises what the read
// met (the caller reports it as a failed load).
static void read_file_into(PyObject* self, PyObject* agent_id, const std::string& path, WorkMap& wm) {
  vectors::FileRead read;
  const std::string embedder = client_embedder(self);
  std::string made_by;
  VectorsReadLock read_lock;
  read_lock.acquire(self, agent_id, path);
  py::guard_nogil([&] {
    vectors::read_vector_file(path, read);
    if (!embedder.empty()) made_by = orlith::vstore::read_embedder(path);
  });
  read_lock.release();  // read: writers may go on
  // Vectors of another embedder than the client's are never compared with
  // its query vectors: they count as missing, so the searches embed them
  // again and the next save replaces the file.
  const bool foreign = orlith::vstore::made_by_other(made_by, embedder);
  wm = WorkMap{};
  vstore::PlainFile& pf = read.pf;
  if (read.plain) {
    ChunkRef c;
    {
      orlith::py::GilRelease nogil;
      c = vectors::chunk_of(pf);
    }
    wm.items.resize(pf.keys.size());
    for (std::size_t i = 0; i < pf.keys.size(); ++i) {
      Item& it = wm.items[i];
      const std::string& k = pf.keys[i];
      it.key = pf.key_ascii[i]
                   ? py::own(PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size())))
                   : py::str(k);
      it.own_key = std::move(pf.keys[i]);
      it.key_ready = true;
      it.slot = Slot{c, static_cast<std::uint32_t>(i)};
    }
  } else {
    orlith::json::Value dom;
    orlith::py::parse_into(read.bytes, dom);
    if (!dom.is_object()) {
      static const char* names[] = {"NoneType", "bool", "int", "int", "float", "str", "list", "dict"};
      PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute 'items'",
                   names[static_cast<int>(dom.kind())]);
      py::raise_pending();
    }
    auto chunk = std::make_shared<Chunk>();
    std::vector<std::size_t> pos;
    auto& members = dom.object_items();
    wm.items.resize(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      Item& it = wm.items[i];
      it.key = py::str(members[i].first);
      it.own_key = members[i].first;
      it.key_ready = true;
      const orlith::json::Value& val = members[i].second;
      bool floats = val.is_array();
      if (floats)
        for (const auto& x : val.array_items())
          if (!x.is_float()) {
            floats = false;
            break;
          }
      if (floats) {
        chunk->offset.push_back(chunk->values.size());
        chunk->length.push_back(static_cast<std::uint32_t>(val.size()));
        for (const auto& x : val.array_items()) chunk->values.push_back(x.as_double());
        pos.push_back(i);
      } else {
        it.pyval = orlith::py::to_python(val);
      }
    }
    chunk->finish();
    ChunkRef c = chunk;
    for (std::size_t k = 0; k < pos.size(); ++k)
      wm.items[pos[k]].slot = Slot{c, static_cast<std::uint32_t>(k)};
  }
  if (foreign) {
    std::string shown;
    shown = py::text(agent_id);
    wm.items.clear();
    kDiag.err(orlith::vstore::other_embedder_line(shown, made_by, embedder));
  }
  FileRef fs = build_state(path, wm, true);
  wm.base = fs->snap;  // holds the key texts the items point at
  fs->stamp = read.stamp;
  fs->mark = read.mark;
  // A state that left the file's vectors out is written whole.
  fs->canonical = !foreign && read.plain && pf.canonical && native_create_vector();
  if (fs->canonical && fs->stamp.size >= orlith::vstore::kNoteFrom) {
    const std::string lock = vectors_lock_of(self, agent_id);
    orlith::py::GilRelease nogil;
    note_state(*fs, lock);
  }
  cache_store(self, agent_id, fs);
}

void load(PyObject* self, Vault* v, PyObject* agent_id, WorkMap& wm) {
  wm = WorkMap{};
  nb::object cache = py::getattr(self, "_vector_cache");
  if (nb::object entry = cache_lookup(cache.ptr(), agent_id)) {
    if (is_map(entry.ptr())) {
      if (!map_state(entry.ptr())) return;
      // A cached state answers for the file as it is now: what another
      // writer appended is taken in, a file changed otherwise is read again.
      if (FileRef fs = current_state(self, agent_id)) return work_from_state(self, fs, wm);
    } else {
      // Set by the host: a mapping from entry id to vector object.
      return work_from_mapping(entry.ptr(), true, self, wm);
    }
  }
  std::string dir, path;
  agent_paths(self, agent_id, dir, path);
  // Another agent id of the same file is cached and still what the file
  // holds.
  if (FileRef live = live_state(cache.ptr(), path); live && orlith::io::stamp_of(path) == live->stamp) {
    cache_store(self, agent_id, live);
    return work_from_state(self, live, wm);
  }
  if (!orlith::io::exists(path)) return;
  if (reported(
          "Failed to load vectors", [&] { read_file_into(self, agent_id, path, wm); },
          [&] {
            wm = WorkMap{};
            v->unreadable.insert(path);
          }))
    v->unreadable.erase(path);
}

void load_any(PyObject* self, Vault* v, PyObject* agent_id, WorkMap& wm) {
  if (native_method(self, "_load_vectors")) return load(self, v, agent_id, wm);
  nb::object d = py::own(PyObject_CallMethod(self, "_load_vectors", "O", agent_id));
  work_from_mapping(d.ptr(), false, self, wm);
}

}  // namespace orlith::embedvault
