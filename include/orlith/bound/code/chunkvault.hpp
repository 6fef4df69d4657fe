// The chunk vector index (norvane_mcp.orlith_coding.chunkvault's Chunkvault)
// as its siblings reach it: the C++ side of one index object and its
// operations over the object's Python state. The module binds the type and
// checks arguments; ingestion (chunkforge) and the question search
// (chunkseek) call these directly when its road (chunkvault_road.hpp) hands them the
// package's own index with nothing overridden.
//
// Per agent one vectors.json of embedding vectors keyed by the chunk's hash
// id (orlith/engine/code/chunk_vectors.hpp), held in memory as a plain dict of lists
// (the object's `_vector_cache`) once read or written. Every operation that
// changes a map holds the index's lock (`_lock`) from its load to the end of
// its save, and the agent's vectors lock under the root for the same span; a
// held map whose file another writer replaced since is brought up to that
// file first. A save that fails is undone in the held map, so the memory
// never claims what the file does not hold. Agent ids whose folder names
// coincide (a/b and a_b) share one held map, since they share a file.
//
// Module-code style, like the kit's throwing forms: a Python error is thrown
// as nb::python_error. Each takes `self`, the index object, and needs the GIL.
#pragma once

#include <Python.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/engine/code/chunk_vectors.hpp"
#include "orlith/kit/agent.hpp"
#include "orlith/kit/ref.hpp"

namespace ORLITH_API orlith {
namespace chunkvault {

using py::Agent;

inline constexpr const char* kChunkvaultModule = "norvane_mcp.orlith_coding.chunkvault";

struct ChunkVault {
  // A file as last read or written, and the map's keys then (a set). Keys
  // held now but in neither the file nor this set were put into the held
  // map by the host.
  struct Seen : code::SeenFile {
    nb::object keys;
  };

  // The Chunkvault type (bound to this class): set by its module when it
  // loads (the library has no nanobind context of its own to look it up).
  static PyTypeObject* type();
  static void set_type(PyTypeObject* t);

  code::VectorPaths paths(PyObject* self, PyObject* agent_id) const;

  // _load_vectors: the held map, else the file read (and held); a file that
  // cannot be read is reported and gives an empty map.
  nb::object load(PyObject* self, PyObject* agent_id);
  nb::object load(PyObject* self, const Agent& agent);
  // The same for a question: a held map whose file another writer changed
  // since follows the file first (what was appended is read from the old
  // end; a file changed in any other way is read whole).
  nb::object load_current(PyObject* self, const Agent& agent);
  // _save_vectors: writes the map and holds it; false when the failure was
  // reported on the logger. `locked`: the caller holds the index's lock.
  bool save(PyObject* self, PyObject* agent_id, PyObject* vectors, bool locked = false);

  // add_vector_raw for each (hash_id, vector) in order, written once.
  void add_raw(PyObject* self, PyObject* agent_id,
               const std::vector<std::pair<nb::object, nb::object>>& items);
  void add_raw(PyObject* self, const Agent& agent,
               const std::vector<std::pair<nb::object, nb::object>>& items);
  // The public operations (arguments already checked).
  nb::object add_vector(PyObject* self, PyObject* agent_id, PyObject* hash_id, PyObject* text);
  nb::object get_vector(PyObject* self, PyObject* agent_id, PyObject* hash_id);
  nb::object get_vectors_batch(PyObject* self, PyObject* agent_id, PyObject* hash_ids);
  bool delete_vector(PyObject* self, PyObject* agent_id, PyObject* hash_id);
  Py_ssize_t delete_vectors(PyObject* self, PyObject* agent_id, PyObject* hash_ids);
  void clear(PyObject* self, PyObject* agent_id);
  nb::object stats(PyObject* self, PyObject* agent_id);

  // _to_list: vector.tolist() when it has one, else list(vector).
  static nb::object to_list(PyObject* vector);

  // The index's files: those whose last read failed, and what each held
  // map's file held when last read or written.
  code::VectorFiles files;
  std::unordered_map<std::string, Seen> seen;
};

}  // namespace chunkvault
}  // namespace orlith
