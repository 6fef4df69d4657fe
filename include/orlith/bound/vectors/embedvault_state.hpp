// The Python side of the memory vector index's states: the key and vector
// objects kept beside the C++ vectors (orlith/engine/vectors/embedvault_vectors.hpp), made
// only when asked.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/vector_note.hpp"
#include "orlith/engine/vectors/embedvault_vectors.hpp"
#include "orlith/kit/ref.hpp"

namespace ORLITH_API orlith {
namespace embedvault {

// The index's vectors as the family's engine keeps them (engine/vectors).
using vectors::Chunk;
using vectors::ChunkRef;
using vectors::KeyTable;
using vectors::Slot;
using vectors::Snapshot;
using vectors::SnapshotRef;

// Python-side companion of a snapshot. Only touched with the interpreter lock
// held.
struct FileState {
  std::string path;  // the vectors.json path (file-system bytes)
  // The file as it was when this state was read or written; a save compares
  // it with the file before it builds on this state.
  orlith::io::FileStamp stamp;
  orlith::io::AppendMark mark;  // the file's mark with that stamp (following appends)
  // The file's bytes are json.dumps of this state (it was written here, or
  // read in that form): entries can be appended to it in place.
  bool canonical = false;
  std::shared_ptr<Snapshot> snap;
  std::vector<nb::object> keys;  // key objects, as the cache hands them out
  std::vector<nb::object> objs;  // vector objects: made on request, or opaque
  // dict key -> slot number: made for a whole map loaded from this state and
  // for a lookup the key table cannot answer (a key that is no exact str, or
  // a state holding such keys); other lookups go through the key table
  nb::object index;

  // Made on the first lookup (hashes: the keys' str hashes); an append adds
  // its keys (or drops the table when it has no room), any other change
  // makes a new state.
  std::shared_ptr<KeyTable> key_table;

  // The filter of the keys (WTF-8) for the file's note, kept for a canonical
  // state of a large file (empty otherwise), and the file's size when this
  // state last noted it (0: never).
  vstore::KeyFilter filter;
  unsigned long long noted = 0;
};

using FileRef = std::shared_ptr<FileState>;

// What the Python side sees in _vector_cache[agent_id]: a read-only mapping
// from entry id to vector object over a FileState.
struct VectorMap {
  FileRef fs;
};

// A map from entry id to vector being loaded, changed and saved.
struct Item {
  nb::object key;
  // The key text in `base` (has_jkey), else own_key when key_ready.
  std::string_view jkey;
  bool has_jkey = false;
  std::string own_key;
  bool key_ready = false;
  Slot slot;  // the vector as floats, when has_data()
  std::string_view key_text() const noexcept { return has_jkey ? jkey : std::string_view(own_key); }
  nb::object pyval;  // otherwise the value as a Python object
};

struct WorkMap {
  std::vector<Item> items;
  SnapshotRef base;  // keeps key texts and chunks alive
  FileRef from;      // the cached state it was made from, if any
  nb::object index;  // dict key -> position (from `from`, or made on demand)
  bool cached = false;
};

// Equal texts of two ready exact strs (what str equality is).
inline bool same_text(PyObject* a, PyObject* b) noexcept {
  if (a == b) return true;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * PyUnicode_KIND(a)) ==
         0;
}

// The state's key table (made once per state). It answers for exact str ids
// exactly as the index dict does, when every key is an exact str.
std::shared_ptr<const KeyTable> key_table(FileState& fs);

// The slot of `key` in the state, as the index dict would find it: >= 0
// found, -1 absent; an error of the key's hash or comparison is raised.
// Exact str keys are looked up in the key table; the dict is made only for
// what the table cannot answer.
Py_ssize_t state_find(FileState& fs, PyObject* key);

}  // namespace embedvault
}  // namespace orlith
