// In-memory form of the memory vector index: one state per vectors.json file,
// shared by every agent id whose folder name maps to that file.
//
// The floats live in chunks (a whole file's vectors in one contiguous block
// when it was read; one small chunk per vector added later), so a change of
// one vector shares every other vector with the previous state instead of
// copying it. Python objects (keys, vector objects) are made only when asked.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orlith/core/fileio.hpp"
#include "orlith/core/vector_store.hpp"
#include "orlith/glue/ref.hpp"

#pragma GCC visibility push(default)

namespace orlith::embedvault {

using orlith::py::Ref;

// Immutable once built.
struct Chunk {
  std::vector<double> values;
  std::vector<std::size_t> offset;
  std::vector<std::uint32_t> length;
  std::vector<double> norm;

  std::size_t count() const noexcept { return offset.size(); }
  const double* data(std::uint32_t i) const noexcept { return values.data() + offset[i]; }
  // Computes the norms of every vector (call once, after filling).
  void finish();
};

using ChunkRef = std::shared_ptr<const Chunk>;

struct Slot {
  ChunkRef chunk;  // null: the vector is only a Python object (opaque)
  std::uint32_t idx = 0;
  bool has_data() const noexcept { return chunk != nullptr; }
  const double* data() const noexcept { return chunk->data(idx); }
  std::uint32_t length() const noexcept { return chunk->length[idx]; }
  double norm() const noexcept { return chunk->norm[idx]; }
};

// The cached vectors of one file: keys in file order. An append to the file
// puts its entries at the end in place while there is room (nothing that is
// there moves, so a reader of the first entries is never disturbed), and
// otherwise into a new snapshot with twice the room.
struct Snapshot {
  std::vector<std::string> jkeys;  // key text as written to the file (WTF-8)
  std::vector<Slot> slots;
  std::size_t size() const noexcept { return slots.size(); }
};

using SnapshotRef = std::shared_ptr<const Snapshot>;

// Python-side companion of a snapshot. Only touched with the interpreter lock
// held.
struct FileState {
  std::string path;  // the vectors.json path (file-system bytes)
  // The file as it was when this state was read or written; a save compares
  // it with the file before it builds on this state.
  orlith::io::FileStamp stamp;
  long long birth = 0;  // the file's birth time with that stamp (0: unknown)
  // The file's bytes are json.dumps of this state (it was written here, or
  // read in that form): entries can be appended to it in place.
  bool canonical = false;
  std::shared_ptr<Snapshot> snap;
  std::vector<Ref> keys;  // key objects, as the cache hands them out
  std::vector<Ref> objs;  // vector objects: made on request, or opaque
  Ref index;              // dict key -> slot number (made on first lookup)

  // Made on demand by the searches; an append adds its keys (or drops the
  // table when it has no room), any other change makes a new state.
  struct KeyTable {
    struct Bucket {
      Py_hash_t hash = 0;
      std::uint32_t slot_plus1 = 0;  // 0: empty
    };
    std::vector<Bucket> buckets;  // open addressing, power-of-two size
    bool usable = false;          // false: some key is not an exact str
    bool unique = true;           // no two keys are equal
  };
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
