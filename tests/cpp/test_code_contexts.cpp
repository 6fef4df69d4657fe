// The code-context store's lists: a shared parse that follows every rewrite,
// the errors of damaged lists, and writers in several processes.
#include <doctest/doctest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "orlith/engine/code/code_contexts.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/json.hpp"
#include "support.hpp"

namespace code = orlith::code;
namespace io = orlith::io;
namespace json = orlith::json;
using orlith::testing::in_processes;
using orlith::testing::TempDir;

TEST_CASE("a shared list follows every rewrite, also of the same size at once") {
  TempDir dir;
  const std::string path = dir / "file_contexts.json";
  CHECK(code::load_list(path)->records.size() == 0);  // missing: empty
  const char* texts[] = {R"([{"id": "a"}])", R"([{"id": "b"}])"};
  code::ContextListRef last;
  for (int i = 0; i < 100; ++i) {
    const std::string text = texts[i % 2];
    io::write_atomic(path, text);
    const code::ContextListRef got = code::load_list(path);
    CAPTURE(i);
    REQUIRE(got->records.size() == 1);
    CHECK(json::write(got->records, json::Style::Compact) == text);
    if (last) CHECK(got->generation != last->generation);
    last = got;
  }
  // Unchanged: the same parse, shared.
  CHECK(code::load_list(path).get() == last.get());
}

TEST_CASE("a damaged list is an error naming the file") {
  TempDir dir;
  const std::string path = dir / "coding_sessions.json";
  for (const std::string bad : {"", "[", "{}", "5", "[1] x", "\xff"}) {
    CAPTURE(std::string(bad));
    io::write_atomic(path, bad);
    std::string message;
    try {
      code::load_list(path);
    } catch (const std::invalid_argument& e) {
      message = e.what();
    }
    CHECK(message.find(path) != std::string::npos);
  }
  io::mkdir(dir / "folder.json", false, false);
  CHECK_THROWS_AS(code::load_list(dir / "folder.json"), io::Error);
}

namespace {

json::Value one_chunk(int i) {
  json::Value chunk = json::Value::make_object();
  chunk.set("name", json::Value::string("f" + std::to_string(i)));
  chunk.set("content", json::Value::string("def f():\n    pass"));
  json::Value chunks = json::Value::make_array();
  chunks.push_back(std::move(chunk));
  return chunks;
}

std::set<std::string> stored_paths(const code::AgentFiles& files) {
  std::set<std::string> paths;
  for (const json::Value& r : code::load_list(files.contexts)->records.array())
    paths.insert(r.find("file_path")->as_string());
  return paths;
}

}  // namespace

TEST_CASE("writers in several processes and threads lose no file context") {
  TempDir dir;
  const code::AgentFiles files = code::AgentFiles::of(dir.path(), "agent/1");
  CHECK(files.dir == dir.path() + "/agents/agent_1");
  constexpr int kProcs = 3, kThreads = 3, kEach = 4;
  const std::vector<int> codes = in_processes(kProcs, [&](int p) {
    for (int i = 0; i < kEach; ++i)
      code::store_file_chunks(files, "/src/p" + std::to_string(p) + "_" + std::to_string(i) + ".py",
                              one_chunk(i), "python", "s1");
    return 0;
  });
  CHECK(codes == std::vector<int>(kProcs, 0));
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
          if (code::load_list(files.contexts)->records.size() <
              static_cast<std::size_t>(kProcs * kEach + i + 1))
            ++failures;
        }
      } catch (...) {
        ++failures;
      }
    });
  for (auto& th : threads) th.join();
  CHECK(failures == 0);
  CHECK(stored_paths(files).size() == (kProcs + kThreads) * kEach);
  CHECK(code::load_list(files.contexts)->records.size() == (kProcs + kThreads) * kEach);
}

TEST_CASE("the chunk cache keeps any id inside its folder and ignores damaged files") {
  TempDir dir;
  for (const std::string id : {"../../escape", "/abs", "plain", ""}) {
    CAPTURE(id);
    json::Value chunk = json::Value::make_object();
    chunk.set("hash_id", json::Value::string(id));
    chunk.set("content", json::Value::string("x"));
    code::cache_chunk(dir.path(), id, chunk);
    CHECK(code::cached_chunk(dir.path(), id) == chunk);
  }
  CHECK(io::list_dir(dir.path()).size() == 1);  // everything under one folder of the root
  CHECK(code::cached_chunk(dir.path(), "never stored").is_null());
  // Damage every cached file: each reads as absent.
  std::vector<std::string> pending{dir.path()};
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
  CHECK(code::cached_chunk(dir.path(), "plain").is_null());
}
