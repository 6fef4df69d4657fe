// The object store's MemoryDAG state: a staging lock object's holds, which
// make a reset, adds and a commit one step for every other writer, and the
// entries it builds.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <doctest/doctest.h>

#include "orlith/engine/objstore/dag_store.hpp"
#include "orlith/engine/objstore/memory_dag.hpp"

#include "support.hpp"

namespace json = orlith::json;
namespace objstore = orlith::objstore;
using orlith::testing::parsed;
using orlith::testing::TempDir;

namespace {

json::Value blob(const std::string& content) {
  return objstore::make_blob(content, "episodic", 0.5, json::Value::make_array(), json::Value::make_array(),
                             json::Value::make_array(), json::Value::make_object());
}

std::size_t committed(const objstore::Store& s, const std::string& agent, const std::string& id) {
  return s.export_state(agent, id).find("entries")->array_items().size();
}

void wait_a_little() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

}  // namespace

// Two holds are kept on this thread, so two releases must succeed before another writer gets in.
// The reset, the add of "mine" and the commit below all happen while the holds stand.
TEST_CASE("a snapshot under the staging lock holds: no other thread's add falls inside it") {
  TempDir dir;
  objstore::DagState dag(std::make_unique<objstore::Store>(dir / "dag"));
  const std::string agent = "agent-1";
  objstore::StagingHolds lock(dag.store(), agent);
  std::atomic<bool> staged{false};
  std::thread other;
  std::string snapshot;
  {
    // Taken twice on this thread (a with block inside acquire/release).
    lock.keep(std::make_unique<objstore::StagingHold>(dag.store(), agent));
    lock.keep(std::make_unique<objstore::StagingHold>(dag.store(), agent));
    dag.store().reset(agent);
    dag.add(agent, blob("mine"));
    other = std::thread([&] {
      // A release from a thread that keeps no hold returns false and leaves this thread's holds in
      // place.
      CHECK_FALSE(lock.release());  // this thread holds nothing of it
      // A second DagState over the same root stands for another writer. Its add of "theirs" waits
      // until every hold kept here is released.
      objstore::DagState theirs(std::make_unique<objstore::Store>(dag.store().root()));
      theirs.add(agent, blob("theirs"));
      staged = true;
    });
    // The 60 ms pause gives the other thread time to reach its add. Finding `staged` still false
    // afterward shows the add is waiting on the holds.
    wait_a_little();
    CHECK_FALSE(staged);
    std::optional<std::string> id = dag.store().commit(agent, "snapshot", std::nullopt);
    REQUIRE(id);
    snapshot = *id;
    // The first release succeeds, but one hold remains, so the other thread must still be waiting.
    CHECK(lock.release());
    wait_a_little();
    CHECK_FALSE(staged);  // still held once
    CHECK(lock.release());
    // Both holds are gone, so a third release has nothing to drop and returns false.
    CHECK_FALSE(lock.release());
  }
  other.join();
  CHECK(staged);
  // The snapshot holds only "mine", because "theirs" could only be staged after the last release.
  CHECK(committed(dag.store(), agent, snapshot) == 1);
  std::optional<std::string> next = dag.store().commit(agent, "next", std::nullopt);
  REQUIRE(next);
  // The next commit holds both blobs: "mine" carried over and "theirs" added since.
  CHECK(committed(dag.store(), agent, *next) == 2);
  // Two commits exist for this agent. As these checks show, the second argument caps the count,
  // and an agent with no commits gives 0.
  CHECK(dag.history_length(agent, 10) == 2);
  CHECK(dag.history_length(agent, 1) == 1);
  CHECK(dag.history_length("nobody", 10) == 0);
}

TEST_CASE("an entry is its blob's members after \"sha\", without \"type\", and equal blobs share an id") {
  TempDir dir;
  objstore::DagState dag(std::make_unique<objstore::Store>(dir / "dag"));
  json::Value b = blob("text");
  // A blob starts with its "type" member. The entry checked below drops that member and puts "sha"
  // first.
  CHECK(b.object_items().front().first == "type");
  const std::string sha = dag.add("a", b);
  CHECK(sha == objstore::Store::blob_id(b));
  // An equal blob added again gets the same id as `Store::blob_id` gives, not a new one.
  CHECK(dag.add("a", blob("text")) == sha);
  json::Value entry = objstore::entry_of(b, sha);
  CHECK(entry == parsed(R"({"sha": ")" + sha +
                        R"(", "content": "text", "memory_type": "episodic", "importance": 0.5,
                           "keywords": [], "persons": [], "tags": [], "metadata": {}})"));
  // Only one entry is staged after two adds, because the second add produced the same id.
  json::Value staged = dag.store().staged_entries("a");
  REQUIRE(staged.array_items().size() == 1);
  CHECK(staged.array_items()[0] == entry);
}
