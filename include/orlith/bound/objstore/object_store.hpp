// The object store's MemoryDAG as a C++ type shared by every module of the
// process: norvane_mcp.orlith.object_store binds it, and a sibling handed the
// package's own object store (through its road, DagRoad in
// object_store_road.hpp, nothing replaced) calls these functions directly
// instead of its methods. They are the bound
// methods themselves: the same argument checks, results and errors.
//
// A call that touches the files copies the selected agent, converts its
// arguments, and works with the interpreter lock released; a StoreError
// raises ValueError, a file error the matching OSError. Staged data that a
// commit or the index set aside is reported as one "[MemoryDAG] " line on
// the standard error stream.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <nanobind/nanobind.h>

#include "orlith/api.hpp"
#include "orlith/core/json.hpp"
#include "orlith/engine/objstore/dag_store.hpp"
#include "orlith/engine/objstore/memory_dag.hpp"

namespace ORLITH_API orlith {
namespace object_store {

struct MemoryDag {
  objstore::DagState state;
  nanobind::object agent_obj;  // the agent id as set_agent was given it
  nanobind::object root_obj;   // the folder, as a str

  MemoryDag(std::unique_ptr<objstore::Store> store, nanobind::object root_text)
      : state(std::move(store)), agent_obj(nanobind::str("default")), root_obj(std::move(root_text)) {}

  // MemoryDAG(root_path): opens (and makes) the store in that folder.
  static void init(MemoryDag* self, nanobind::handle root_path);

  void set_agent(nanobind::handle agent_id);
  std::string add(nanobind::handle content, nanobind::handle memory_type, nanobind::handle importance,
                  nanobind::handle keywords, nanobind::handle persons, nanobind::handle tags,
                  nanobind::handle metadata);
  // The `index` property: the staged entries.
  nanobind::object index();
  nanobind::object commit(nanobind::handle message, nanobind::handle author);
  nanobind::object log(nanobind::handle limit) const;
  // len(log(limit)) without building the entries.
  std::size_t history_length(std::int64_t limit) const;
  nanobind::object checkout(nanobind::handle commit_id);
  void reset();
  nanobind::object export_state(nanobind::handle commit_id) const;
  nanobind::object diff(nanobind::handle sha_a, nanobind::handle sha_b) const;
};

// Takes the agent's staging lock of the store for the caller, waiting with
// the interpreter lock released (errors as above).
std::unique_ptr<objstore::StagingHold> hold_staging(const objstore::Store& store, const std::string& agent);

// A blob's fields, checked and converted as MemoryBlob() and MemoryDAG.add
// check them (`func` names the call in the messages): the blob object.
json::Value blob_arg(const char* func, nanobind::handle content, nanobind::handle memory_type,
                     nanobind::handle importance, nanobind::handle keywords, nanobind::handle persons,
                     nanobind::handle tags, nanobind::handle metadata);

// MemoryBlob: one entry of the store, identified by the SHA-256 of its
// stored form.
struct Blob {
  json::Value blob;  // with "type"
  std::string sha;

  // MemoryBlob(content, ...): the fields checked as MemoryDAG.add checks them.
  static void init(Blob* self, nanobind::handle content, nanobind::handle memory_type,
                   nanobind::handle importance, nanobind::handle keywords, nanobind::handle persons,
                   nanobind::handle tags, nanobind::handle metadata);
  // A field of the blob, or None.
  nanobind::object field(const char* key) const;
  // to_dict(): "sha" then the blob's fields.
  nanobind::object to_dict() const;
};

// One agent's staging lock as a lock object (MemoryDAG.staging_lock()):
// acquire/release or a with block. Re-entrant on a thread; each thread
// releases what it acquired.
struct StagingLock {
  nanobind::object owner;  // the MemoryDAG, which keeps the store alive
  objstore::StagingHolds holds;

  StagingLock(nanobind::object o, const objstore::Store& s, std::string agent)
      : owner(std::move(o)), holds(s, std::move(agent)) {}
  StagingLock(StagingLock&&) = default;
  StagingLock(const StagingLock&) = delete;

  // Waits (without the interpreter lock) and takes the lock.
  void acquire();
  // Releases it once; RuntimeError when this thread holds none.
  void release();
};

}  // namespace object_store
}  // namespace orlith
