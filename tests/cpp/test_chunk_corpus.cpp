// What the question search keeps between questions: the element prints of
// converted vectors and the chunk corpora built from the store's lists.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orlith/engine/code/chunk_corpus.hpp"
#include "support.hpp"

namespace orlith::code {
namespace {

TEST_CASE("an element print tells the same element objects from others, whatever their addresses") {
  using Same = ElementPrint::Same;
  std::vector<double> objs(64);
  auto at = [&](std::initializer_list<std::size_t> idx) {
    std::vector<const void*> v;
    for (std::size_t i : idx) v.push_back(&objs[i]);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<const void*> recorded, now;
    Same want;
  };
  const std::vector<const void*> scattered =
      at({5, 1, 9, 3, 60, 7, 2, 40, 11, 0, 33, 21, 8, 50, 4, 17, 6, 30});
  std::vector<const void*> swapped = scattered;
  std::swap(swapped[3], swapped[4]);
  // Addresses whose upper halves differ: neither runs nor low halves serve.
  std::vector<const void*> far;
  for (std::uint64_t i = 0; i < 40; ++i)
    far.push_back(
        reinterpret_cast<const void*>(static_cast<std::uintptr_t>((i % 3) << 33 | (i * 7919 % 97) << 4)));
  const std::vector<Case> cases = {
      {"one run", at({0, 1, 2, 3, 4, 5}), at({0, 1, 2, 3, 4, 5}), Same::Yes},
      {"one run, one element replaced", at({0, 1, 2, 3, 4, 5}), at({0, 1, 2, 9, 4, 5}), Same::No},
      {"two runs", at({0, 2, 4, 10, 11, 12}), at({0, 2, 4, 10, 11, 12}), Same::Yes},
      {"shorter", at({0, 1, 2}), at({0, 1}), Same::No},
      {"empty", {}, {}, Same::Yes},
      {"scattered", scattered, scattered, Same::Yes},
      {"scattered, two swapped", scattered, swapped, Same::No},
      {"far apart", far, far, Same::Unknown},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    ElementPrint p;
    p.record(c.recorded.data(), c.recorded.size());
    CHECK(p.same(c.now.data(), c.now.size()) == c.want);
  }
}

TEST_CASE(
    "a chunk corpus keys each chunk by its true hash id, else its embedding id, and keeps equal records") {
  auto list = std::make_shared<ContextList>();
  list->generation = 1;
  list->records = orlith::testing::parsed(R"([
    {"file_path": "a.py", "chunks": [
      {"name": "f", "content": "def f(): pass", "hash_id": "h1"},
      {"name": "g", "content": "def g(): pass", "hash_id": "", "embedding_id": "e2"},
      {"name": "k", "content": "x = 1", "hash_id": null}]},
    {"file_path": "b.py", "chunks": "not a list"}])");
  const auto built = ChunkCorpus::build(list, nullptr);
  // A text in place of the chunk list is read as the interpreter iterates
  // it (one chunk per character), with no vector key.
  REQUIRE(built->keys.size() == 3 + 10);
  CHECK(built->keys[12] == nullptr);
  CHECK(built->keys[0]->as_string() == "h1");
  CHECK(built->keys[1]->as_string() == "e2");
  CHECK(built->keys[2] == nullptr);
  CHECK(built->chunk(0, 1).find("name")->as_string() == "g");
  CHECK(built->built_from(list));

  auto next = std::make_shared<ContextList>(*list);
  next->generation = 2;
  next->records.array()[1] = orlith::testing::parsed(R"({"file_path": "b.py", "chunks": []})");
  CHECK_FALSE(built->built_from(next));
  const auto rebuilt = ChunkCorpus::build(next, built.get());
  CHECK(rebuilt->corpus.segment(0).get() == built->corpus.segment(0).get());  // a.py unchanged: kept
  CHECK(rebuilt->corpus.segment(1).get() != built->corpus.segment(1).get());
  CHECK(rebuilt->keys.size() == 3);
}

TEST_CASE("a chunk corpus of a list that only grew keeps the old records' chunks and reads the added ones") {
  auto list = std::make_shared<ContextList>();
  list->generation = list->lineage = 7;
  list->records = orlith::testing::parsed(R"([
    {"file_path": "a.py", "chunks": [{"name": "f", "content": "def f(): pass", "hash_id": "h1"}]}])");
  const auto built = ChunkCorpus::build(list, nullptr);
  auto grown = std::make_shared<ContextList>(*list);
  grown->generation = 8;
  grown->records.push_back(orlith::testing::parsed(
      R"({"file_path": "b.py", "chunks": [{"name": "g", "content": "def g(): pass", "hash_id": "h2"}]})"));
  CHECK(built->grown_into(*grown) == 1);
  const auto next = ChunkCorpus::build(grown, built.get());
  CHECK(next->corpus.segment(0).get() == built->corpus.segment(0).get());
  REQUIRE(next->keys.size() == 2);
  CHECK(next->keys[1]->as_string() == "h2");
  CHECK(next->chunk(1, 1).find("name")->as_string() == "g");
  // A list of another lineage (read or written whole) is compared record by record.
  auto other = std::make_shared<ContextList>(*grown);
  other->lineage = 9;
  CHECK(built->grown_into(*other) == ChunkCorpus::kNotGrown);
}

}  // namespace
}  // namespace orlith::code
