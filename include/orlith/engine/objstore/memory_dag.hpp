// The state of one MemoryDAG object over the versioned object store
// (orlith/engine/objstore/dag_store.hpp): its store, the agent its calls act for, the
// blob objects of new entries and the per-thread holds of a staging lock
// object. Pure C++ (no interpreter).
//
// Threads: the selected agent is changed only by its owner's thread of
// control (the binding holds the interpreter lock); a call that works on the
// files copies the agent first (agent()) and hands the copy to the store, so
// that another thread's set_agent never races with the files' work.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/json.hpp"
#include "orlith/engine/objstore/dag_store.hpp"

namespace ORLITH_API orlith {
namespace objstore {

// The blob object of one entry, its members in stored order ("type" first).
// `keywords`, `persons` and `tags` are arrays, `metadata` an object.
json::Value make_blob(std::string content, std::string memory_type, double importance, json::Value keywords,
                      json::Value persons, json::Value tags, json::Value metadata);

// An entry map as the store hands entries out: "sha", then the blob's
// members without "type".
json::Value entry_of(const json::Value& blob, const std::string& sha);

// One MemoryDAG's state: the store opened on its folder and the selected
// agent ("default" until set_agent).
class DagState {
 public:
  explicit DagState(std::unique_ptr<Store> store) : store_(std::move(store)) {}

  Store& store() noexcept { return *store_; }
  const Store& store() const noexcept { return *store_; }
  const std::string& agent() const noexcept { return agent_; }
  void set_agent(std::string agent) { agent_ = std::move(agent); }

  // Writes the blob and stages it for `agent`; gives its id.
  std::string add(const std::string& agent, const json::Value& blob, Store::Notices* notices = nullptr);
  // Number of the agent's commits, newest first, up to `limit` (the length
  // of log(agent, limit) without building its entries).
  std::size_t history_length(const std::string& agent, std::int64_t limit) const;

 private:
  std::unique_ptr<Store> store_;
  std::string agent_ = "default";
};

// The holds of one agent's staging lock taken through one lock object:
// re-entrant on a thread, each thread releasing what it acquired.
class StagingHolds {
 public:
  StagingHolds(const Store& store, std::string agent) : store_(&store), agent_(std::move(agent)) {}

  const Store& store() const noexcept { return *store_; }
  const std::string& agent() const noexcept { return agent_; }
  // Keeps a hold (of this store and agent) for the calling thread.
  void keep(std::unique_ptr<StagingHold> hold);
  // Lets go of the calling thread's last hold; false when it holds none.
  bool release();

 private:
  const Store* store_;
  std::string agent_;
  std::unordered_map<std::thread::id, std::vector<std::unique_ptr<StagingHold>>> held_;
};

}  // namespace objstore
}  // namespace orlith
