// The versioned object store: a history's states and differences, commit
// ids and prefixes, damaged files, and writers in several processes.
#include <doctest/doctest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "orlith/engine/objstore/dag_store.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/ids.hpp"
#include "support.hpp"

namespace json = orlith::json;
namespace io = orlith::io;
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

TEST_CASE("a reset sets what was staged aside until its commit, also across a step cut short") {
  TempDir dir;
  Store s(dir / "dag");
  const std::string agent = "a";
  const std::string f = s.put_blob(blob("file")), m1 = s.put_blob(blob("m1")), m2 = s.put_blob(blob("m2"));
  s.stage(agent, m1);
  // A snapshot: reset, its own entry, commit. It records the file alone.
  s.reset(agent);
  CHECK(s.staged_entries(agent).size() == 0);
  s.stage(agent, f);
  const auto snap = s.commit(agent, "snapshot", std::nullopt);
  REQUIRE(snap);
  CHECK(contents(*s.export_state(agent, *snap).find("entries")) == std::vector<std::string>{"file"});
  CHECK(contents(s.staged_entries(agent)) == std::vector<std::string>{"m1"});

  // A snapshot that changes nothing still gives the set-aside entries back.
  s.reset(agent);
  s.stage(agent, f);
  CHECK_FALSE(s.commit(agent, "same", std::nullopt).has_value());
  CHECK(contents(s.staged_entries(agent)) == std::vector<std::string>{"m1"});

  // A step cut short after its reset (the process died): the next reset keeps
  // both what it set aside and what was staged since; one commit ends both.
  s.reset(agent);
  s.stage(agent, m2);
  s.reset(agent);
  s.stage(agent, f);
  CHECK_FALSE(s.commit(agent, "files", std::nullopt).has_value());
  CHECK(contents(s.staged_entries(agent)) == std::vector<std::string>{"m1", "m2"});
  const auto all = s.commit(agent, "memories", std::nullopt);
  REQUIRE(all);
  CHECK(contents(*s.export_state(agent, *all).find("entries")) ==
        std::vector<std::string>{"file", "m1", "m2"});
  CHECK(s.staged_entries(agent).size() == 0);
  CHECK(io::read_file(s.root() + "/index/" + orlith::ids::sha256_hex(agent) + ".json").find("set_aside") ==
        std::string::npos);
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
  // A staged blob that is gone stops the commit before anything moves.
  s.put_blob(blob("one"));
  const std::string b2 = s.put_blob(blob("two"));
  s.stage("a", b2);
  io::remove_file(object_file(s, b2));
  CHECK(error_of([&] { s.commit("a", "m2", std::nullopt); }) == "object store: missing object " + b2);
  CHECK(s.log("a", 10).size() == 1);

  const std::string ref = s.root() + "/refs/" + orlith::ids::sha256_hex("a") + ".json";
  for (const char* bad : {"", "{", "{\"head\": 5}", "{\"head\": \"../../x\"}", "[]"}) {
    CAPTURE(std::string(bad));
    io::write_atomic(ref, bad);
    CHECK(error_of([&] { s.log("a", 1); }) == "object store: damaged head reference of this agent");
  }
  const std::string index = s.root() + "/index/" + orlith::ids::sha256_hex("a") + ".json";
  io::write_atomic(index, "{\"fresh\": false, \"entries\": [\"zz\"]}");
  CHECK(error_of([&] { s.staged_entries("a"); }) == "object store: damaged staging index of this agent");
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

  // A reset sets journaled blobs aside, kept in a pack of their own.
  s.reset(agent);
  CHECK_FALSE(io::exists(object_file(s, b3)));
  CHECK(io::list_dir(s.root() + "/packs").size() == 2);
  CHECK(s.staged_entries(agent).size() == 0);
  const std::string f = s.stage_blob(agent, blob("file"));
  const auto snap = s.commit(agent, "snapshot", std::nullopt);
  REQUIRE(snap);
  CHECK(contents(*s.export_state(agent, *snap).find("entries")) == std::vector<std::string>{"file"});
  CHECK(contents(s.staged_entries(agent)) == std::vector<std::string>{"three"});
  CHECK(f != b3);

  // A line whose bytes do not match its id is damage, unless it is the last
  // and has no newline yet (an add cut short).
  s.stage_blob(agent, blob("before"));  // the journal of this generation
  io::write_atomic(journal, io::read_file(journal) + b1 + " {\"type\":\"blob\"}\n");
  s.stage_blob(agent, blob("after"));  // an add reads neither
  CHECK(error_of([&] { s.staged_entries(agent); }) == "object store: damaged staging journal of this agent");
  CHECK(error_of([&] { s.commit(agent, "m", std::nullopt); }) ==
        "object store: damaged staging journal of this agent");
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

TEST_CASE("a reset keeps a blob staged by id whose object is gone, and its commit reports it") {
  TempDir dir;
  Store s(dir / "dag");
  const std::string gone = s.put_blob(blob("gone"));
  s.stage("a", s.put_blob(blob("indexed")));
  s.reset("a");
  s.commit("a", "empty", std::nullopt);  // "indexed" is staged again, in the index
  s.stage("a", gone);
  s.stage_blob("a", blob("journaled"));
  io::remove_file(object_file(s, gone));
  s.reset("a");
  CHECK(s.staged_entries("a").size() == 0);
  CHECK_FALSE(s.commit("a", "empty again", std::nullopt).has_value());
  CHECK(error_of([&] { s.staged_entries("a"); }) == "object store: missing object " + gone);
  CHECK(error_of([&] { s.commit("a", "m", std::nullopt); }) == "object store: missing object " + gone);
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
