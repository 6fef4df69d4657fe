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

// Each case records one address list and then compares another with it: Yes for equal lists, No
// when the length or any element differs, Unknown when the print cannot decide.
TEST_CASE("an element print tells the same element objects from others, whatever their addresses") {
  using Same = ElementPrint::Same;
  // Elements of one vector lie 8 bytes apart, so consecutive indices give runs of adjacent
  // addresses.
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
  // Indices out of order, so these addresses form no single run.
  const std::vector<const void*> scattered =
      at({5, 1, 9, 3, 60, 7, 2, 40, 11, 0, 33, 21, 8, 50, 4, 17, 6, 30});
  std::vector<const void*> swapped = scattered;
  // The same set of addresses in another order must still read as No, so the print depends on
  // order and not only on which addresses occur.
  std::swap(swapped[3], swapped[4]);
  // Addresses whose upper halves differ: neither runs nor low halves serve.
  std::vector<const void*> far;
  // (i % 3) << 33 puts each address in one of three high ranges, and (i*7919 % 97) << 4 varies the
  // low bits; for i=4, 31676 % 97 = 54, giving (1 << 33) | 864.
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
  // A fresh print for each case: record stores the first list, and same compares the second list
  // against it.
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
  // Record 0 has one chunk keyed by hash id, one with an empty hash id but an embedding id, and
  // one with a null hash id; record 1's chunk list is a string.
  list->records = orlith::testing::parsed(R"([
    {"file_path": "a.py", "chunks": [
      {"name": "f", "content": "def f(): pass", "hash_id": "h1"},
      {"name": "g", "content": "def g(): pass", "hash_id": "", "embedding_id": "e2"},
      {"name": "k", "content": "x = 1", "hash_id": null}]},
    {"file_path": "b.py", "chunks": "not a list"}])");
  const auto made = ChunkCorpus::build(*list, nullptr);
  const auto& built = made.chunks;
  // A text in place of the chunk list is read as the interpreter iterates
  // it (one chunk per character), with no vector key.
  REQUIRE(made.keys.size() == 3 + 10);
  // 10 is the length of "not a list", so keys 3 to 12 belong to b.py's per-character chunks, and
  // this checks the last of them.
  CHECK(made.keys[12] == nullptr);
  CHECK(made.keys[0]->as_string() == "h1");
  CHECK(made.keys[1]->as_string() == "e2");
  // A null hash_id with no embedding_id leaves the chunk without a key.
  CHECK(made.keys[2] == nullptr);
  // The chunk is read from the list by record and position: record 0, chunk 1 is g.
  CHECK(built->chunk(*list, 0, 1).find("name")->as_string() == "g");
  CHECK(built->built_from(*list));

  // A copy with a new generation and record 1 replaced, so built_from no longer holds.
  auto next = std::make_shared<ContextList>(*list);
  next->generation = 2;
  next->records.array()[1] = orlith::testing::parsed(R"({"file_path": "b.py", "chunks": []})");
  CHECK_FALSE(built->built_from(*next));
  // Passing the previous list lets build compare record by record; a.py is equal, so its segment
  // pointer is shared, and b.py's is built anew.
  const auto remade = ChunkCorpus::build(*next, built, list.get());
  const auto& rebuilt = remade.chunks;
  CHECK(rebuilt->corpus.segment(0).get() == built->corpus.segment(0).get());  // a.py unchanged: kept
  CHECK(rebuilt->corpus.segment(1).get() != built->corpus.segment(1).get());
  // Three keys, all from a.py's chunks, because b.py now has none.
  CHECK(remade.keys.size() == 3);
}

TEST_CASE("a chunk corpus of a list that only grew keeps the old records' chunks and reads the added ones") {
  auto list = std::make_shared<ContextList>();
  list->generation = list->lineage = 7;
  list->records = orlith::testing::parsed(R"([
    {"file_path": "a.py", "chunks": [{"name": "f", "content": "def f(): pass", "hash_id": "h1"}]}])");
  const auto built = ChunkCorpus::build(*list, nullptr).chunks;
  auto grown = std::make_shared<ContextList>(*list);
  grown->generation = 8;
  grown->records.push_back(orlith::testing::parsed(
      R"({"file_path": "b.py", "chunks": [{"name": "g", "content": "def g(): pass", "hash_id": "h2"}]})"));
  // Same lineage and only records added, so grown_into gives the number of records the old corpus
  // covered, here 1.
  CHECK(built->grown_into(*grown) == 1);
  // The grown build keeps record 0's segment; kept counts the kept chunks (1), and keys lists only
  // the added chunks, so h2 is keys[0].
  const auto made = ChunkCorpus::build(*grown, built);
  const auto& next = made.chunks;
  CHECK(next->corpus.segment(0).get() == built->corpus.segment(0).get());
  REQUIRE(made.kept == 1);
  REQUIRE(made.keys.size() == 1);
  CHECK(made.keys[0]->as_string() == "h2");
  CHECK(next->chunk(*grown, 1, 1).find("name")->as_string() == "g");
  // A list of another lineage (read or written whole) is compared record by record.
  auto other = std::make_shared<ContextList>(*grown);
  // Identical records but another lineage, so it counts as not grown.
  other->lineage = 9;
  CHECK(built->grown_into(*other) == ChunkCorpus::kNotGrown);
}

// Everything a question reads of a corpus: each context's place and path,
// each chunk's lowered fields, the number of terms and every term's postings.
std::string layout(const Corpus& c, const std::vector<std::string>& terms) {
  // Counts, then each context's path with its first chunk index and chunk count, each chunk's
  // name|content, and each term's postings as chunk/flags; equal texts mean two corpora agree on
  // all of it.
  std::string out = std::to_string(c.size()) + " chunks, " + std::to_string(c.terms()) + " terms\n";
  for (const ContextView& ctx : c.contexts())
    out += ctx.path + " " + std::to_string(ctx.first) + "+" + std::to_string(ctx.count) + "\n";
  for (std::size_t i = 0; i < c.size(); ++i) out += c.chunk(i).name + "|" + c.chunk(i).content + "\n";
  for (const std::string& t : terms) {
    out += t + ":";
    for (const Corpus::Posting& p : c.postings(t))
      out += " " + std::to_string(p.chunk) + "/" + std::to_string(p.flags);
    out += "\n";
  }
  return out;
}

TEST_CASE("a chunk corpus that takes in appended records equals one built afresh") {
  const std::vector<std::string> words = {"session", "token", "cache", "user", "load", "parse", "route"};
  // Record f holds three chunks whose name, keyword and content pick words by f+k, f*k and f+2k
  // modulo 7; for f=3 and k=1 that gives name Mod3.fn_load, keyword user, content "def parse():
  // pass" and hash_id h3_1.
  auto record = [&](int f, const std::string& extra) {
    std::string chunks;
    for (int k = 0; k < 3; ++k) {
      if (k > 0) chunks += ",";
      chunks += R"({"name": "Mod)" + std::to_string(f) + ".fn_" + words[(f + k) % words.size()] +
                R"(", "type": "function", "start_line": )" + std::to_string(k * 10 + 1) +
                R"(, "keywords": [")" + words[(f * k) % words.size()] + R"("], "content": "def )" +
                words[(f + 2 * k) % words.size()] + "(): " + extra + R"(", "hash_id": "h)" +
                std::to_string(f) + "_" + std::to_string(k) + "\"}";
    }
    return orlith::testing::parsed(R"({"file_path": "src/f)" + std::to_string(f) + R"(.py", "chunks": [)" +
                                   chunks + "]}");
  };
  // The query terms: every word, terms that only some steps add (fresh, newterm), lowered
  // composite names, "def", and one term no record holds.
  std::vector<std::string> terms = words;
  for (const char* t : {"fresh", "newterm", "mod0", "fn_session", "def", "unseen"}) terms.emplace_back(t);
  // Each step changes the list: an append keeps its lineage, a replacement
  // (read or written whole) starts a new one.
  struct Step {
    bool append;
    std::vector<int> files;  // appended records, or the records of the new list
    std::string extra = "pass";
    bool asked = true;  // false: no question follows, the corpus is not built
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"one record appended", {{true, {3}}}},
      {"appends in a row", {{true, {3}}, {true, {4, 5}}, {true, {6}}}},
      {"an append that brings new terms", {{true, {7}, "fresh newterm"}}},
      {"an append of a file the list already holds", {{true, {1}, "again"}}},
      {"an append to an empty list", {{false, {}}, {true, {0, 1}}}},
      {"a replacement, then appends", {{false, {0, 2, 1}}, {true, {5}}, {false, {2}}, {true, {6}}}},
      {"appends no question saw, then an append",
       {{true, {3}, "x", false}, {true, {4}, "y", false}, {true, {5}}}},
      {"an append no question saw, then a replacement", {{true, {3}, "x", false}, {false, {3, 0, 9}}}},
  };
  // When shared is true a second owner holds the old corpus, so build must copy rather than take
  // it over, and the held corpus must stay as it was.
  for (bool shared : {false, true}) {
    for (const Case& c : cases) {
      CAPTURE(c.name);
      CAPTURE(shared);
      // Each case starts from records 0 to 2, with generation and lineage 1, and a corpus built
      // from them.
      std::uint64_t gen = 1;
      auto list = std::make_shared<ContextList>();
      list->generation = list->lineage = gen;
      list->records = json::Value::make_array();
      for (int f : {0, 1, 2}) list->records.push_back(record(f, "pass"));
      auto kept = ChunkCorpus::build(*list, nullptr).chunks;
      for (const Step& step : c.steps) {
        auto next = std::make_shared<ContextList>();
        next->generation = ++gen;
        // An append copies the records and keeps the lineage; a replacement starts empty with its
        // lineage set to the new generation, which grown_into reads as not grown.
        if (step.append) {
          next->lineage = list->lineage;
          next->records = list->records;
        } else {
          next->lineage = gen;
          next->records = json::Value::make_array();
        }
        for (int f : step.files) next->records.push_back(record(f, step.extra));
        // With no build here, kept stays tied to an older list, so the next build spans more than
        // one change since its corpus was made.
        if (!step.asked) {
          list = next;
          continue;
        }
        // Another question may still hold the old corpus (then it is copied
        // and stays as it was), or nobody does (then it is taken over).
        std::shared_ptr<ChunkCorpus> holder = shared ? kept : nullptr;
        const std::string before = shared ? layout(kept->corpus, terms) : "";
        // The incremental build is given the corpus and the list it was last built from.
        auto made = ChunkCorpus::build(*next, std::move(kept), list.get());
        if (!step.append) CHECK(made.kept == 0);
        const auto fresh = ChunkCorpus::build(*next, nullptr);
        CHECK(layout(made.chunks->corpus, terms) == layout(fresh.chunks->corpus, terms));
        // keys holds only the chunks past the kept ones, so they must line up with the tail of the
        // fresh build's keys.
        CHECK(made.keys.size() + made.kept == fresh.keys.size());
        for (std::size_t i = 0; i < made.keys.size(); ++i) CHECK(*made.keys[i] == *fresh.keys[made.kept + i]);
        // When the first step was asked, the old corpus covered every older record, so kept is the
        // total minus 3 chunks per appended file; three records plus file 3 give 12 chunks and
        // kept 9.
        if (step.append && c.steps.front().asked)
          CHECK(made.kept == made.chunks->corpus.size() - 3 * step.files.size());
        // The other owner's corpus must be byte-for-byte the layout it had before the build.
        if (shared) CHECK(layout(holder->corpus, terms) == before);
        // The new corpus is the one the next step extends.
        kept = std::move(made.chunks);
        list = next;
      }
    }
  }
}

}  // namespace
}  // namespace orlith::code
