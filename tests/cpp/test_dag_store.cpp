// The versioned object store: a history's states and differences, commit
// ids and prefixes, damaged files, and writers in several processes.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/fileio.hpp"
#include "orlith/core/ids.hpp"
#include "orlith/engine/objstore/dag_store.hpp"

#include "support.hpp"

namespace json = orlith::json;
namespace io = orlith::io;
using orlith::objstore::StagingHold;
using orlith::objstore::Store;
using orlith::objstore::StoreError;
using orlith::testing::in_processes;
using orlith::testing::TempDir;

namespace {

json::Value blob(const std::string& content) {
  json::Value b = json::Value::make_object();
  b.set("type", json::Value::string("blob"));
  b.set("content", json::Value::string(content));
  b.set("importance", json::Value::floating(0.5));
  return b;
}

std::vector<std::string> contents(const json::Value& entries) {
  std::vector<std::string> out;
  for (const json::Value& e : entries.array()) out.push_back(e.find("content")->as_string());
  return out;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const StoreError& e) {
    return e.what();
  }
  return "(no error)";
}

std::string object_file(const Store& s, const std::string& id) {
  return s.root() + "/objects/" + id.substr(0, 2) + "/" + id.substr(2);
}

}  // namespace

TEST_CASE("a history of commits: states, log, differences, checkout and reset") {
  TempDir dir;
  Store s(dir / "dag");
  const std::string agent = "agent/../1";  // any text: stored under its hash
  const std::string a = s.put_blob(blob("a")), b = s.put_blob(blob("b")), c = s.put_blob(blob("c"));
  CHECK(a == Store::blob_id(blob("a")));

  CHECK_FALSE(s.commit(agent, "empty", std::nullopt).has_value());  // nothing staged, no head
  s.stage(agent, a);
  s.stage(agent, a);  // staged once
  CHECK(contents(s.staged_entries(agent)) == std::vector<std::string>{"a"});
  const auto c1 = s.commit(agent, "first", std::string("me"));
  REQUIRE(c1);
  CHECK(s.staged_entries(agent).size() == 0);
  s.stage(agent, b);
  const auto c2 = s.commit(agent, "second", std::nullopt);
  REQUIRE(c2);
  s.stage(agent, a);  // already in the head: no new state
  CHECK_FALSE(s.commit(agent, "again", std::nullopt).has_value());

  const json::Value log = s.log(agent, 10);
  REQUIRE(log.size() == 2);
  CHECK(log.array()[0].find("sha")->as_string() == *c2);
  CHECK(log.array()[0].find("parent")->as_string() == *c1);
  CHECK(log.array()[1].find("parent")->is_null());
  CHECK(log.array()[1].find("author")->as_string() == "me");
  CHECK(s.log(agent, 1).size() == 1);
  CHECK(s.log(agent, 0).size() == 0);
  CHECK(s.log(agent, -5).size() == 0);

  const json::Value st = s.export_state(agent, *c2);
  CHECK(contents(*st.find("entries")) == std::vector<std::string>{"a", "b"});
  CHECK(st.find("entries")->array()[0].find("sha")->as_string() == a);
  const json::Value d = s.diff(agent, *c1, *c2);
  CHECK(contents(*d.find("added")) == std::vector<std::string>{"b"});
  CHECK(d.find("removed")->size() == 0);
  CHECK(d.find("unchanged")->as_int() == 1);

  // Back to the first state; the next commit builds on it.
  s.checkout(agent, *c1);
  s.stage(agent, c);
  const auto c3 = s.commit(agent, "third", std::nullopt);
  REQUIRE(c3);
  CHECK(contents(*s.export_state(agent, *c3).find("entries")) == std::vector<std::string>{"a", "c"});
  // After a reset only what is staged since counts.
  s.reset(agent);
  s.stage(agent, b);
  const auto c4 = s.commit(agent, "fourth", std::nullopt);
  REQUIRE(c4);
  CHECK(contents(*s.export_state(agent, *c4).find("entries")) == std::vector<std::string>{"b"});
  // Another agent sees none of it.
  CHECK(s.log("other", 10).size() == 0);
  CHECK(s.staged_entries("other").size() == 0);
}

TEST_CASE("a step records its own entries, and what was staged before goes into the commit after it") {
  TempDir dir;
  Store s(dir / "dag");
  const std::string agent = "a";
  const std::string f = s.put_blob(blob("file")), m1 = s.put_blob(blob("m1")), m2 = s.put_blob(blob("m2"));
  s.stage(agent, m1);
  // A snapshot: reset, its own entry, commit. It records the file alone.
  s.reset(agent);
  CHECK(s.staged_entries(agent).size() == 0);
  s.stage(agent, f);
  CHECK(contents(s.staged_entries(agent)) == std::vector<std::string>{"file"});
  const auto snap = s.commit(agent, "snapshot", std::nullopt);
  REQUIRE(snap);
  CHECK(contents(*s.export_state(agent, *snap).find("entries")) == std::vector<std::string>{"file"});
  CHECK(contents(s.staged_entries(agent)) == std::vector<std::string>{"m1"});

  // A snapshot that changes nothing leaves the staging as it was.
  s.reset(agent);
  s.stage_blob(agent, blob("file"));
  CHECK_FALSE(s.commit(agent, "same", std::nullopt).has_value());
  CHECK(contents(s.staged_entries(agent)) == std::vector<std::string>{"m1"});

  // Steps cut short leave nothing: one of another store (its process died
  // after adding), one whose caller let go of its hold before the commit,
  // and one the next reset replaced. Another writer's add during a step
  // goes to the staging, not into the step.
  {
    Store dead(s.root());
    dead.reset(agent);
    dead.stage_blob(agent, blob("half a snapshot"));
  }
  {
    StagingHold hold(s, agent);
    s.reset(agent);
    s.stage_blob(agent, blob("failed snapshot"));
  }
  s.reset(agent);
  s.stage_blob(agent, blob("replaced"));
  Store(s.root()).stage(agent, m2);
  s.reset(agent);
  s.stage(agent, f);
  CHECK(contents(s.staged_entries(agent)) == std::vector<std::string>{"file"});
  CHECK_FALSE(s.commit(agent, "files", std::nullopt).has_value());
  CHECK(contents(s.staged_entries(agent)) == std::vector<std::string>{"m1", "m2"});
  const auto all = s.commit(agent, "memories", std::nullopt);
  REQUIRE(all);
  CHECK(contents(*s.export_state(agent, *all).find("entries")) ==
        std::vector<std::string>{"file", "m1", "m2"});
  CHECK(s.staged_entries(agent).size() == 0);

  // A step under a hold belongs to its thread: another thread's add waits
  // for the hold and is staged, never part of the step.
  std::thread other;
  {
    StagingHold hold(s, agent);
    s.reset(agent);
    other = std::thread([&] { s.stage_blob(agent, blob("from another thread")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.stage_blob(agent, blob("file 2"));
    const auto snap2 = s.commit(agent, "snapshot 2", std::nullopt);
    REQUIRE(snap2);
    CHECK(contents(*s.export_state(agent, *snap2).find("entries")) == std::vector<std::string>{"file 2"});
  }
  other.join();
  CHECK(contents(s.staged_entries(agent)) == std::vector<std::string>{"from another thread"});
}

TEST_CASE("an index of an earlier build, left by a step cut short, stages its set-aside entries first") {
  TempDir dir;
  Store s(dir / "dag");
  const std::string m1 = s.put_blob(blob("m1")), f = s.put_blob(blob("half a snapshot"));
  const std::string index = s.root() + "/index/" + orlith::ids::sha256_hex("a") + ".json";
  io::mkdir(s.root() + "/index", false, true);
  io::write_atomic(index, "{\"agent_id\":\"a\",\"fresh\":true,\"entries\":[],\"set_aside\":[\"" + m1 +
                              "\"],\"journal\":\"g1\"}");
  s.stage("a", f);  // the journal of that generation
  CHECK(contents(s.staged_entries("a")) == std::vector<std::string>{"m1", "half a snapshot"});
  const auto c = s.commit("a", "all", std::nullopt);
  REQUIRE(c);
  CHECK(contents(*s.export_state("a", *c).find("entries")) ==
        std::vector<std::string>{"m1", "half a snapshot"});
  CHECK(io::read_file(index).find("set_aside") == std::string::npos);
}

TEST_CASE("commit ids: full, unique prefixes of four or more digits, this agent's only") {
  TempDir dir;
  Store s(dir / "dag");
  s.stage("x", s.put_blob(blob("x")));
  const std::string cx = *s.commit("x", "m", std::nullopt);
  s.stage("y", s.put_blob(blob("y")));
  const std::string cy = *s.commit("y", "m", std::nullopt);
  const std::string bx = Store::blob_id(blob("x"));

  CHECK(s.export_state("x", cx.substr(0, 4)).find("commit")->as_string() == cx);
  std::string upper = cx.substr(0, 10);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  CHECK(s.export_state("x", upper).find("commit")->as_string() == cx);

  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {cx.substr(0, 3),
       "object store: invalid commit id '" + cx.substr(0, 3) + "' (expected 4 to 64 hexadecimal digits)"},
      {cx + "0", "object store: invalid commit id '" + cx + "0' (expected 4 to 64 hexadecimal digits)"},
      {"../../etc/passwd",
       "object store: invalid commit id '../../etc/passwd' (expected 4 to 64 hexadecimal digits)"},
      {cy, "object store: unknown commit '" + cy + "'"},  // another agent's
      {bx, "object store: unknown commit '" + bx + "'"},  // a blob
      {std::string(64, '0'), "object store: unknown commit '" + std::string(64, '0') + "'"},
      {"\x01zz", "object store: invalid commit id (expected 4 to 64 hexadecimal digits)"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.id);
    CHECK(error_of([&] { s.export_state("x", c.id); }) == c.error);
  }
}

TEST_CASE("damaged or missing files are reported, never read as valid") {
  TempDir dir;
  Store s(dir / "dag");
  const std::string b1 = s.put_blob(blob("one"));
  s.stage("a", b1);
  const std::string c1 = *s.commit("a", "m", std::nullopt);

  // A changed byte in an object.
  io::write_atomic(object_file(s, b1), io::read_file(object_file(s, b1)) + " ");
  CHECK(error_of([&] { s.export_state("a", c1); }) ==
        "object store: damaged object " + b1 + " (its content does not match its id)");
  // Writing the same blob again repairs it.
  CHECK(s.put_blob(blob("one")) == b1);
  CHECK(contents(*s.export_state("a", c1).find("entries")) == std::vector<std::string>{"one"});

  io::remove_file(object_file(s, b1));
  CHECK(error_of([&] { s.export_state("a", c1); }) == "object store: missing object " + b1);
  // A staged blob that is gone is set aside and reported; the rest is
  // committed.
  s.put_blob(blob("one"));
  const std::string b2 = s.put_blob(blob("two"));
  s.stage("a", b2);
  s.stage_blob("a", blob("three"));
  io::remove_file(object_file(s, b2));
  Store::Notices notices;
  const auto c2 = s.commit("a", "m2", std::nullopt, &notices);
  REQUIRE(c2);
  CHECK(contents(*s.export_state("a", *c2).find("entries")) == std::vector<std::string>{"one", "three"});
  REQUIRE(notices.size() == 1);
  CHECK(notices[0].find(
            "staged data of agent 'a' could not be read (1 missing or damaged blob); it is set aside in " +
            s.root() + "/set-aside/") == 0);
  CHECK(io::read_file(notices[0].substr(notices[0].rfind(' ') + 1)).find("unreadable blob " + b2) !=
        std::string::npos);

  const std::string ref = s.root() + "/refs/" + orlith::ids::sha256_hex("a") + ".json";
  for (const char* bad : {"", "{", "{\"head\": 5}", "{\"head\": \"../../x\"}", "[]"}) {
    CAPTURE(std::string(bad));
    io::write_atomic(ref, bad);
    CHECK(error_of([&] { s.log("a", 1); }) == "object store: damaged head reference of this agent");
  }
  // An index that does not parse is set aside whole; the journal still counts.
  const std::string index = s.root() + "/index/" + orlith::ids::sha256_hex("a") + ".json";
  s.stage_blob("a", blob("journaled"));
  const std::string bad = "{\"fresh\": false, \"entries\": [\"zz\"]}";
  io::write_atomic(index, bad);
  notices.clear();
  CHECK(contents(s.staged_entries("a", &notices)) == std::vector<std::string>{"journaled"});
  REQUIRE(notices.size() == 1);
  CHECK(notices[0].find("(1 damaged staging index)") != std::string::npos);
  CHECK(io::read_file(notices[0].substr(notices[0].rfind(' ') + 1)).find("staging index " + bad) !=
        std::string::npos);
  CHECK(contents(s.staged_entries("a")) == std::vector<std::string>{"journaled"});
}

TEST_CASE("writers in several processes lose no staged blob") {
  TempDir dir;
  const std::string root = dir / "dag";
  {
    Store made(root);
  }  // the folders, before the writers start
  constexpr int kProcs = 3, kEach = 5;
  const std::vector<int> codes = in_processes(kProcs, [&](int p) {
    Store mine(root);
    for (int i = 0; i < kEach; ++i) {
      mine.stage("shared", mine.put_blob(blob("p" + std::to_string(p) + "-" + std::to_string(i))));
      mine.commit("shared", "m", std::nullopt);  // may find its blob committed by another
    }
    return 0;
  });
  CHECK(codes == std::vector<int>(kProcs, 0));
  Store s(root);
  const json::Value head = s.log("shared", 1);
  REQUIRE(head.size() == 1);
  const std::vector<std::string> got =
      contents(*s.export_state("shared", head.array()[0].find("sha")->as_string()).find("entries"));
  CHECK(std::set<std::string>(got.begin(), got.end()).size() == kProcs * kEach);
  CHECK(got.size() == kProcs * kEach);
}

TEST_CASE("an add writes one journal line, and commits and resets take the journal in") {
  TempDir dir;
  Store s(dir / "dag");
  const std::string agent = "a";
  const std::string journal = s.root() + "/staging/" + orlith::ids::sha256_hex(agent) + ".log";
  const std::string b1 = s.stage_blob(agent, blob("one"));
  const std::string b2 = s.stage_blob(agent, blob("two"));
  CHECK(b1 == Store::blob_id(blob("one")));
  CHECK(s.stage_blob(agent, blob("one")) == b1);
  // No object yet: each line holds its blob's id and bytes.
  CHECK_FALSE(io::exists(object_file(s, b1)));
  const std::string text = io::read_file(journal);
  CHECK(text.find(b1 + " " + json::write(blob("one"), json::Style::Compact) + "\n") != std::string::npos);
  // Read as one staging, each blob once, by any store on the root.
  Store other(s.root());
  CHECK(contents(other.staged_entries(agent)) == std::vector<std::string>{"one", "two"});
  CHECK(other.staged_entries(agent).array()[0].find("sha")->as_string() == b1);

  const auto c1 = s.commit(agent, "c1", std::nullopt);
  REQUIRE(c1);
  // The journal is kept whole as a pack; its blobs get no object files.
  CHECK_FALSE(io::exists(object_file(s, b1)));
  REQUIRE(io::list_dir(s.root() + "/packs").size() == 1);
  CHECK(io::read_file(s.root() + "/packs/" + io::list_dir(s.root() + "/packs")[0]) == text);
  CHECK_FALSE(io::exists(journal));
  CHECK(other.staged_entries(agent).size() == 0);
  CHECK(contents(*other.export_state(agent, *c1).find("entries")) == std::vector<std::string>{"one", "two"});
  // The journal that commit took in is stale: the next add starts it afresh.
  const std::string b3 = s.stage_blob(agent, blob("three"));
  CHECK(io::read_file(journal).find(b1) == std::string::npos);
  CHECK(contents(s.staged_entries(agent)) == std::vector<std::string>{"three"});

  // A step's commit writes its new blobs as one pack and leaves the journal.
  s.reset(agent);
  CHECK(s.staged_entries(agent).size() == 0);
  const std::string f = s.stage_blob(agent, blob("file"));
  s.stage_blob(agent, blob("one"));  // held in a pack already: not written again
  const auto snap = s.commit(agent, "snapshot", std::nullopt);
  REQUIRE(snap);
  CHECK(contents(*s.export_state(agent, *snap).find("entries")) == std::vector<std::string>{"file", "one"});
  CHECK(contents(s.staged_entries(agent)) == std::vector<std::string>{"three"});
  CHECK(f != b3);
  REQUIRE(io::list_dir(s.root() + "/packs").size() == 2);
  std::size_t copies = 0;
  for (const std::string& name : io::list_dir(s.root() + "/packs"))
    copies += io::read_file(s.root() + "/packs/" + name).find(b1 + " ") != std::string::npos;
  CHECK(copies == 1);
  // A blob a pack holds is staged by id alone.
  s.stage_blob("b", blob("one"));
  CHECK(io::read_file(s.root() + "/staging/" + orlith::ids::sha256_hex("b") + ".log").find("\"one\"") ==
        std::string::npos);

  // A line whose bytes do not match its id is damage, unless it is the last
  // (an add cut short, or torn): that one is left out, and cut by the next add.
  s.stage_blob(agent, blob("before"));  // the journal of this generation
  io::write_atomic(journal, io::read_file(journal) + b1 + " {\"type\": \"blob\"}\n");
  CHECK(contents(s.staged_entries(agent)) == std::vector<std::string>{"three", "before"});
  s.stage_blob(agent, blob("after"));
  CHECK(io::read_file(journal).find(b1 + " {") == std::string::npos);
  // Before the last line it is damage, set aside by the commit.
  io::write_atomic(journal, io::read_file(journal) + b1 + " {\"type\": \"blob\"}\n" +
                                Store::blob_id(blob("last")) + " " +
                                json::write(blob("last"), json::Style::Compact) + "\n");
  Store::Notices notices;
  const auto c2 = s.commit(agent, "m", std::nullopt, &notices);
  REQUIRE(c2);
  CHECK(contents(*s.export_state(agent, *c2).find("entries")) ==
        std::vector<std::string>{"file", "one", "three", "before", "after", "last"});
  CHECK(notices.size() == 1);
}

TEST_CASE("a blob staged by id is written already, and its journal line names it") {
  TempDir dir;
  Store s(dir / "dag");
  const std::string b = s.put_blob(blob("kept"));
  s.stage("a", b);
  s.stage("a", b);
  CHECK(contents(s.staged_entries("a")) == std::vector<std::string>{"kept"});
  CHECK_THROWS_AS(s.stage("a", "../x"), StoreError);
  const auto c = s.commit("a", "m", std::nullopt);
  REQUIRE(c);
  CHECK(contents(*s.export_state("a", *c).find("entries")) == std::vector<std::string>{"kept"});
}

TEST_CASE("a blob staged by id whose object is gone is set aside once, and commits go on") {
  TempDir dir;
  Store s(dir / "dag");
  const std::string gone = s.put_blob(blob("gone"));
  s.stage("a", gone);
  s.stage_blob("a", blob("journaled"));
  io::remove_file(object_file(s, gone));
  Store::Notices notices;
  CHECK(contents(s.staged_entries("a", &notices)) == std::vector<std::string>{"journaled"});
  CHECK(notices.size() == 1);
  notices.clear();
  const auto c = s.commit("a", "m", std::nullopt, &notices);
  REQUIRE(c);
  CHECK(notices.empty());
  CHECK(contents(*s.export_state("a", *c).find("entries")) == std::vector<std::string>{"journaled"});
  // In a step as well.
  s.put_blob(blob("gone"));
  s.reset("a");
  s.stage("a", gone);
  s.stage_blob("a", blob("file"));
  io::remove_file(object_file(s, gone));
  const auto snap = s.commit("a", "snapshot", std::nullopt, &notices);
  REQUIRE(snap);
  CHECK(contents(*s.export_state("a", *snap).find("entries")) == std::vector<std::string>{"file"});
  CHECK(notices.size() == 1);
}

TEST_CASE("packs are folded: few of them, each blob once, all readable by stores opened before") {
  TempDir dir;
  Store s(dir / "dag");
  Store early(s.root());
  std::vector<std::string> commits;
  for (int i = 0; i < 40; ++i) {
    s.stage_blob("a", blob("m" + std::to_string(i)));
    commits.push_back(*s.commit("a", "c", std::nullopt));
    if (i == 1) CHECK(early.export_state("a", commits[0]).find("entries")->size() == 1);
    if (i == 2) {
      // A damaged line in a pack: the fold keeps the pack aside.
      const std::string first = s.root() + "/packs/" + io::list_dir(s.root() + "/packs")[0];
      io::write_atomic(first, io::read_file(first) + std::string(64, 'a') + " garbage\n");
    }
  }
  REQUIRE(io::list_dir(s.root() + "/set-aside").size() == 1);
  CHECK(
      io::read_file(s.root() + "/set-aside/" + io::list_dir(s.root() + "/set-aside")[0]).find(" garbage\n") !=
      std::string::npos);
  const std::vector<std::string> packs = io::list_dir(s.root() + "/packs");
  CHECK(packs.size() <= Store::kPacksBeforeFold);
  std::string all;
  for (const std::string& p : packs) all += io::read_file(s.root() + "/packs/" + p);
  for (int i = 0; i < 40; ++i) {
    const std::string text = "\"m" + std::to_string(i) + "\"";
    CHECK(all.find(text) != std::string::npos);
    CHECK(all.find(text) == all.rfind(text));
  }
  for (Store* st : {&early, &s}) {
    CHECK(st->export_state("a", commits[0]).find("entries")->size() == 1);
    CHECK(st->export_state("a", commits.back()).find("entries")->size() == 40);
  }
  CHECK(Store(s.root()).export_state("a", commits[20]).find("entries")->size() == 21);
}

TEST_CASE("a commit cut short before or after its index keeps every staged blob and every kept pack") {
  TempDir dir;
  Store s(dir / "dag");
  const std::string agent = "a";
  const std::string journal = s.root() + "/staging/" + orlith::ids::sha256_hex(agent) + ".log";
  const std::string packs = s.root() + "/packs";
  s.stage_blob(agent, blob("one"));
  const auto c1 = s.commit(agent, "c1", std::nullopt);
  REQUIRE(c1);

  // Cut short after keeping its journal, before the index: the old state,
  // with the journal also under a pack's name, which later adds grow.
  s.stage_blob(agent, blob("two"));
  REQUIRE(::link(journal.c_str(), (packs + "/" + std::string(64, 'e') + ".pack").c_str()) == 0);
  s.stage_blob(agent, blob("three"));
  Store other(s.root());
  CHECK(contents(other.staged_entries(agent)) == std::vector<std::string>{"two", "three"});
  const auto c2 = other.commit(agent, "c2", std::nullopt);
  REQUIRE(c2);
  CHECK(contents(*Store(s.root()).export_state(agent, *c2).find("entries")) ==
        std::vector<std::string>{"one", "two", "three"});

  // Cut short after the index, before the journal's name went: the next add
  // starts a new journal and leaves the kept one whole.
  s.stage_blob(agent, blob("four"));
  const auto c3 = s.commit(agent, "c3", std::nullopt);
  REQUIRE(c3);
  const std::vector<std::string> kept = io::list_dir(packs);
  std::string last;
  for (const std::string& name : kept)
    if (io::read_file(packs + "/" + name).find("\"four\"") != std::string::npos) last = packs + "/" + name;
  REQUIRE(!last.empty());
  const std::string bytes = io::read_file(last);
  REQUIRE(::link(last.c_str(), journal.c_str()) == 0);
  s.stage_blob(agent, blob("five"));
  CHECK(io::read_file(last) == bytes);
  CHECK(io::read_file(journal).find("\"five\"") != std::string::npos);
  CHECK(contents(*Store(s.root()).export_state(agent, *c3).find("entries")) ==
        std::vector<std::string>{"one", "two", "three", "four"});
  CHECK(contents(s.staged_entries(agent)) == std::vector<std::string>{"five"});
}
