/*
 * Builds memory blobs as JSON objects, turns them into listing entries and passes staging and
 * history calls on to a store. make_blob sets a fixed set of eight fields. entry_of replaces the
 * blob's "type" field with a "sha". StagingHolds keeps a stack of holds for each calling thread,
 * and each release drops the newest hold taken by that same thread.
 */
#include "orlith/engine/objstore/memory_dag.hpp"

#include <utility>

namespace orlith::objstore {

using json::Value;

Value make_blob(std::string content, std::string memory_type, double importance, Value keywords,
                Value persons, Value tags, Value metadata) {
  Value blob = Value::make_object();
  // Eight fields are set below, so reserving eight avoids regrowth.
  blob.object_items().reserve(8);
  blob.set("type", Value::string("blob"));
  blob.set("content", Value::string(std::move(content)));
  blob.set("memory_type", Value::string(std::move(memory_type)));
  blob.set("importance", Value::floating(importance));
  blob.set("keywords", std::move(keywords));
  blob.set("persons", std::move(persons));
  blob.set("tags", std::move(tags));
  blob.set("metadata", std::move(metadata));
  return blob;
}

Value entry_of(const Value& blob, const std::string& sha) {
  Value e = Value::make_object();
  e.set("sha", Value::string(sha));
  // Every member except the "type" marker is copied, so an entry is the blob's fields plus "sha".
  for (const auto& m : blob.object_items())
    if (m.first != "type") e.set(m.first, m.second);
  return e;
}

std::string DagState::add(const std::string& agent, const Value& blob, Store::Notices* notices) {
  return store_->stage_blob(agent, blob, notices);
}

std::size_t DagState::history_length(const std::string& agent, std::int64_t limit) const {
  // The count is the length of the log array fetched with the same limit.
  return store_->log(agent, limit).array_items().size();
}

void StagingHolds::keep(std::unique_ptr<StagingHold> hold) {
  held_[std::this_thread::get_id()].push_back(std::move(hold));
}

bool StagingHolds::release() {
  auto it = held_.find(std::this_thread::get_id());
  // Returns false when the calling thread holds nothing; holds taken on other threads are never
  // released here.
  if (it == held_.end() || it->second.empty()) return false;
  it->second.pop_back();
  // The emptied entry is erased so the map keeps no leftover key for a thread that holds nothing.
  if (it->second.empty()) held_.erase(it);
  return true;
}

}  // namespace orlith::objstore
