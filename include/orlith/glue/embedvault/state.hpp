// The Python side of the memory vector index's states: the key and vector
// objects kept beside the C++ vectors (orlith/embedvault/vectors.hpp), made
// only when asked.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orlith/core/fileio.hpp"
#include "orlith/embedvault/vectors.hpp"
#include "orlith/glue/ref.hpp"

#pragma GCC visibility push(default)

namespace orlith::embedvault {

using orlith::py::Ref;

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
  std::vector<Ref> keys;  // key objects, as the cache hands them out
  std::vector<Ref> objs;  // vector objects: made on request, or opaque
  Ref index;              // dict key -> slot number (made on first lookup)

  // Made on demand by the searches (hashes: the keys' str hashes); an
  // append adds its keys (or drops the table when it has no room), any other
  // change makes a new state.
  std::shared_ptr<KeyTable> key_table;
};

using FileRef = std::shared_ptr<FileState>;

// What the Python side sees in _vector_cache[agent_id]: a read-only mapping
// from entry id to vector object over a FileState.
struct VectorMap {
  FileRef fs;
};

// A map from entry id to vector being loaded, changed and saved.
struct Item {
  Ref key;
  const std::string* jkey = nullptr;  // key text, when known (points into `base` or `own_key`)
  std::string own_key;
  bool key_ready = false;
  Slot slot;  // the vector as floats, when has_data()
  Ref pyval;  // otherwise the value as a Python object
};

struct WorkMap {
  std::vector<Item> items;
  SnapshotRef base;  // keeps key texts and chunks alive
  FileRef from;      // the cached state it was made from, if any
  Ref index;         // dict key -> position (from `from`, or made on demand)
  bool cached = false;
};

}  // namespace orlith::embedvault

#pragma GCC visibility pop
