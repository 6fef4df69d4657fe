// The code-context store's lists: a shared parse that follows every rewrite,
// the errors of damaged lists, and writers in several processes.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/fileio.hpp"
#include "orlith/core/json.hpp"
#include "orlith/engine/code/code_contexts.hpp"

#include "support.hpp"

namespace code = orlith::code;
namespace io = orlith::io;
namespace json = orlith::json;
using orlith::testing::in_processes;
using orlith::testing::TempDir;

TEST_CASE("a shared list follows every rewrite, also of the same size at once") {
  TempDir dir;
  const std::string path = dir / "file_contexts.json";
  // Before the first write the file does not exist, and load_list returns an empty list for it
  // instead of throwing.
  CHECK(code::load_list(path)->records.size() == 0);  // missing: empty
  const char* texts[] = {R"([{"id": "a"}])", R"([{"id": "b"}])"};
  code::ContextListRef last;
  // The two texts have the same byte length and alternate each round, so a load that judged
  // "unchanged" by file size alone would miss every rewrite.
  for (int i = 0; i < 100; ++i) {
    const std::string text = texts[i % 2];
    io::write_atomic(path, text);
    const code::ContextListRef got = code::load_list(path);
    CAPTURE(i);
    REQUIRE(got->records.size() == 1);
    // The records must serialise back to exactly the text just written, so a load that returned
    // the other round's parse would fail here.
    CHECK(json::write(got->records, json::Style::Compact) == text);
    // Each load after a rewrite must be a new parse with a new generation, so consecutive
    // generations always differ.
    if (last) CHECK(got->generation != last->generation);
    last = got;
  }
  // Unchanged: the same parse, shared.
  CHECK(code::load_list(path).get() == last.get());
}

TEST_CASE("a damaged list is an error naming the file") {
  TempDir dir;
  const std::string path = dir / "coding_sessions.json";
  // The bad texts cover an empty file, an unclosed array, an object where a list is expected, a
  // bare number, trailing text after a valid array, and a byte that is not valid UTF-8.
  for (const std::string bad : {"", "[", "{}", "5", "[1] x", "\xff"}) {
    CAPTURE(std::string(bad));
    io::write_atomic(path, bad);
    std::string message;
    try {
      // If the load does not throw, message stays empty and the check below fails, so each case
      // needs both an invalid_argument and the path in its text.
      code::load_list(path);
    } catch (const std::invalid_argument& e) {
      message = e.what();
    }
    CHECK(message.find(path) != std::string::npos);
  }
  // A directory at the list's path fails while reading, so the error is io::Error rather than the
  // invalid_argument of a parse.
  io::mkdir(dir / "folder.json", false, false);
  CHECK_THROWS_AS(code::load_list(dir / "folder.json"), io::Error);
}

namespace {

// Builds a one-element chunk array; only the name varies with i, so chunks for different files
// differ only in name.
json::Value one_chunk(int i) {
  json::Value chunk = json::Value::make_object();
  chunk.set("name", json::Value::string("f" + std::to_string(i)));
  chunk.set("content", json::Value::string("def f():\n    pass"));
  json::Value chunks = json::Value::make_array();
  chunks.push_back(std::move(chunk));
  return chunks;
}

// Collects the file_path of every record in the stored list; because it is a set, two records with
// the same path count once.
std::set<std::string> stored_paths(const code::AgentFiles& files) {
  std::set<std::string> paths;
  for (const json::Value& r : code::load_list(files.contexts)->records.array())
    paths.insert(r.find("file_path")->as_string());
  return paths;
}

}  // namespace

TEST_CASE("writers in several processes and threads lose no file context") {
  TempDir dir;
  // The agent id is used in a folder name with its slash turned into an underscore, as the next
  // line checks.
  const code::AgentFiles files = code::AgentFiles::of(dir.path(), "agent/1");
  CHECK(files.dir == dir.path() + "/agents/agent_1");
  // 3 processes each store 4 files (12 records), then 3 threads store 4 more each, for 24 in
  // total.
  constexpr int kProcs = 3, kThreads = 3, kEach = 4;
  // Each child process stores its own distinct paths, and its return value becomes its exit code;
  // all must be 0.
  const std::vector<int> codes = in_processes(kProcs, [&](int p) {
    for (int i = 0; i < kEach; ++i)
      code::store_file_chunks(files, "/src/p" + std::to_string(p) + "_" + std::to_string(i) + ".py",
                              one_chunk(i), "python", "s1");
    return 0;
  });
  CHECK(codes == std::vector<int>(kProcs, 0));
  // With every path distinct, 12 distinct paths means no process's read-modify-write overwrote
  // another's record.
  CHECK(stored_paths(files).size() == kProcs * kEach);

  // Threads of this process, reading the shared parse while others write.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kEach; ++i) {
          code::store_file_chunks(files, "/src/t" + std::to_string(t) + "_" + std::to_string(i) + ".py",
                                  one_chunk(i), "python", "s1");
          // After thread t's i-th store, the list must hold at least the 12 process records plus
          // that thread's own i+1; for example, at least 13 after the first. Other threads' stores
          // can only raise the count.
          if (code::load_list(files.contexts)->records.size() <
              static_cast<std::size_t>(kProcs * kEach + i + 1))
            ++failures;
        }
      } catch (...) {
        // Any exception is counted instead of escaping the thread, since an exception leaving a
        // std::thread body calls std::terminate.
        ++failures;
      }
    });
  for (auto& th : threads) th.join();
  CHECK(failures == 0);
  CHECK(stored_paths(files).size() == (kProcs + kThreads) * kEach);
  // The record count equals the distinct-path count of the previous line, so no path was stored
  // twice either.
  CHECK(code::load_list(files.contexts)->records.size() == (kProcs + kThreads) * kEach);
}

TEST_CASE("the chunk cache keeps any id inside its folder and ignores damaged files") {
  TempDir dir;
  // The ids include a parent-relative path, an absolute path and the empty string. Each must
  // round-trip through the cache without writing outside the root.
  for (const std::string id : {"../../escape", "/abs", "plain", ""}) {
    CAPTURE(id);
    json::Value chunk = json::Value::make_object();
    chunk.set("hash_id", json::Value::string(id));
    chunk.set("content", json::Value::string("x"));
    code::cache_chunk(dir.path(), id, chunk);
    CHECK(code::cached_chunk(dir.path(), id) == chunk);
  }
  // After all four ids, including "../../escape" and "/abs", the root holds a single entry.
  CHECK(io::list_dir(dir.path()).size() == 1);  // everything under one folder of the root
  // An id that was never cached reads as null, not as an error.
  CHECK(code::cached_chunk(dir.path(), "never stored").is_null());
  // Damage every cached file: each reads as absent.
  std::vector<std::string> pending{dir.path()};
  // Walks the whole cache tree with an explicit stack and overwrites every file with a truncated
  // JSON object.
  while (!pending.empty()) {
    const std::string d = pending.back();
    pending.pop_back();
    for (const std::string& name : io::list_dir(d)) {
      const std::string p = io::join(d, name);
      if (io::is_dir(p))
        pending.push_back(p);
      else
        io::write_atomic(p, "{\"content\": ");
    }
  }
  // A damaged file reads as null rather than throwing.
  CHECK(code::cached_chunk(dir.path(), "plain").is_null());
}

TEST_CASE("chunk cache writers in several processes and threads lose no entry, and readers follow them") {
  TempDir dir;
  auto entry = [](const std::string& id, int round) {
    json::Value chunk = json::Value::make_object();
    chunk.set("hash_id", json::Value::string(id));
    chunk.set("round", json::Value::integer(round));
    return chunk;
  };
  // This process reads the cache first, so its index must follow the
  // other processes' appends.
  CHECK(code::cached_chunk(dir.path(), "p0_0").is_null());
  constexpr int kProcs = 3, kThreads = 3, kEach = 20;
  const std::vector<int> codes = in_processes(kProcs, [&](int p) {
    // Each process writes its 20 ids as 10 batches of two through cache_chunks.
    for (int i = 0; i < kEach; i += 2) {
      std::vector<std::pair<std::string, json::Value>> batch;
      for (int k = i; k < i + 2; ++k) {
        const std::string id = "p" + std::to_string(p) + "_" + std::to_string(k);
        batch.emplace_back(id, entry(id, 1));
      }
      code::cache_chunks(dir.path(), std::move(batch));
    }
    return 0;
  });
  CHECK(codes == std::vector<int>(kProcs, 0));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kEach; ++i) {
          // Each thread replaces one process's entries and adds its own.
          const std::string theirs = "p" + std::to_string(t) + "_" + std::to_string(i);
          const std::string mine = "t" + std::to_string(t) + "_" + std::to_string(i);
          code::cache_chunk(dir.path(), theirs, entry(theirs, 2));
          code::cache_chunk(dir.path(), mine, entry(mine, 2));
          // Each thread reads its own entry back at once while the other threads keep appending.
          if (code::cached_chunk(dir.path(), mine) != entry(mine, 2)) ++failures;
        }
      } catch (...) {
        ++failures;
      }
    });
  for (auto& th : threads) th.join();
  CHECK(failures == 0);
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kEach; ++i) {
      const std::string id = "p" + std::to_string(p) + "_" + std::to_string(i);
      CAPTURE(id);
      // An entry is expected at round 2 where a thread replaced it, and round 1 otherwise; with
      // these counts that is every entry.
      CHECK(code::cached_chunk(dir.path(), id) == entry(id, p < kThreads ? 2 : 1));
    }
  // A new file in the same place (another process compacted or replaced
  // it) is read afresh.
  const std::string log = io::join(io::join(dir.path(), "chunk_cache"), "chunks.log");
  // Replaces the log with a file holding only this one line; the entry cached earlier must then
  // read as absent.
  io::write_atomic(log, "chunk cache 1\n");
  CHECK(code::cached_chunk(dir.path(), "p0_0").is_null());
  // A write after the replacement lands in the new file and reads back.
  code::cache_chunk(dir.path(), "p0_0", entry("p0_0", 3));
  CHECK(code::cached_chunk(dir.path(), "p0_0") == entry("p0_0", 3));
}

TEST_CASE("a chunk cache log of mostly replaced lines is rewritten with its live ones") {
  TempDir dir;
  auto entry = [](const std::string& id, int round) {
    json::Value chunk = json::Value::make_object();
    chunk.set("hash_id", json::Value::string(id));
    // The fill letter changes with the round, so each write of "changed" replaces the previous one
    // with different content of the same 100000-byte size.
    chunk.set("content", json::Value::string(std::string(100000, static_cast<char>('a' + round % 26))));
    return chunk;
  };
  code::cache_chunk(dir.path(), "kept", entry("kept", 0));
  const std::string log = io::join(io::join(dir.path(), "chunk_cache"), "chunks.log");
  std::size_t size = 0, largest = 0;
  int shrank = 0;
  // 60 rounds append about 6 MB in total. Once the log passes 4 MB with most lines replaced, it is
  // rewritten with only the two live entries (about 200 KB). The remaining rounds add about 2 MB,
  // which stays below 4 MB, so the log shrinks exactly once.
  for (int round = 0; round < 60; ++round) {
    code::cache_chunk(dir.path(), "changed", entry("changed", round));
    const std::size_t now = io::read_file(log).size();
    if (now < size) ++shrank;
    size = now;
    largest = std::max(largest, now);
    CHECK(code::cached_chunk(dir.path(), "changed") == entry("changed", round));
  }
  CHECK(shrank == 1);  // once, past 4 MB of which most were replaced lines
  // The largest size must lie within 204800 bytes (200 << 10) of 4194304 (4 << 20), that is,
  // between 3989504 and 4399104.
  CHECK(largest > (4u << 20) - (200u << 10));
  CHECK(largest < (4u << 20) + (200u << 10));
  // The entry written before the loop survives the rewrite.
  CHECK(code::cached_chunk(dir.path(), "kept") == entry("kept", 0));
  CHECK(code::cached_chunk(dir.path(), "changed") == entry("changed", 59));
}
