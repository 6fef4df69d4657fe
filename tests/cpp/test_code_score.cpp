// Ranking cached code chunks: the batched vector signal against the plain
// one, and a corpus that keeps the unchanged records of an earlier build
// against one built afresh, over ordinary and badly typed records.
#include <atomic>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/json.hpp"
#include "orlith/engine/code/code_query.hpp"
#include "orlith/engine/code/code_score.hpp"

#include "support.hpp"

namespace code = orlith::code;
namespace json = orlith::json;
using orlith::testing::bits_of;

// The batched and per-item results are compared through bits_of, so any difference in rounding or
// summation order fails the check.
TEST_CASE("the batched vector signal equals the plain one bit for bit") {
  // Items of equal and unequal lengths side by side, shorter and longer than
  // the question, zero norms; each item in a block of its exact length.
  std::mt19937_64 rnd(17);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // Question lengths include 0, and item counts include 0, so both functions must handle empty
  // input.
  for (std::size_t nq : {0u, 1u, 5u, 8u, 19u}) {
    std::vector<double> q(nq);
    for (double& x : q) x = unit(rnd);
    const double norm_q = code::plain_norm(q.data(), nq);
    for (std::size_t count : {0u, 3u, 4u, 9u, 16u}) {
      std::vector<std::unique_ptr<double[]>> blocks;
      std::vector<code::VecRef> items;
      for (std::size_t k = 0; k < count; ++k) {
        // Items come in groups of four. Even-numbered groups have the question's length, plus 3
        // for items with k % 3 == 2; odd groups get a random length from 0 to 23. For example,
        // with nq = 5, item 2 has length 8 and items 4 to 7 are random.
        const std::size_t n =
            (k / 4) % 2 == 0 ? nq + (k % 3 == 2 ? 3 : 0) : static_cast<std::size_t>(rnd() % 24);
        // At least one double is allocated, so even a zero-length item gets a real pointer.
        blocks.emplace_back(new double[n ? n : 1]);
        // Every item with k % 5 == 1 is all zeros, so its norm is zero.
        for (std::size_t i = 0; i < n; ++i) blocks.back()[i] = k % 5 == 1 ? 0.0 : unit(rnd);
        items.push_back({blocks.back().get(), n, code::plain_norm(blocks.back().get(), n)});
      }
      // Each slot is prefilled with -1, so a slot vector_signals never wrote fails the
      // non-negative check below.
      std::vector<double> out(count, -1.0);
      code::vector_signals(q.data(), nq, norm_q, items.data(), count, out.data());
      for (std::size_t k = 0; k < count; ++k) {
        CAPTURE(nq);
        CAPTURE(k);
        const double plain =
            code::vector_signal(q.data(), nq, norm_q, items[k].data, items[k].n, items[k].norm);
        CHECK(bits_of(out[k]) == bits_of(plain));
        CHECK(out[k] >= 0.0);
      }
    }
  }
}

namespace {

// Chunk records as the ingestion writes them, with now and then a value of
// a kind the scoring must reject.
class RecordMaker {
 public:
  explicit RecordMaker(unsigned seed) : rnd_(seed) {}

  // With hostile set, some values get the wrong JSON type, so that scoring has to report them.
  json::Value records(std::size_t contexts, bool hostile) {
    json::Value list = json::Value::make_array();
    for (std::size_t i = 0; i < contexts; ++i) list.push_back(context(i, hostile));
    return list;
  }
  json::Value context(std::size_t i, bool hostile) {
    json::Value ctx = json::Value::make_object();
    // In a hostile list, about one context in 12 gets an integer file_path instead of a string.
    if (hostile && pick(12) == 0)
      ctx.set("file_path", json::Value::integer(7));
    else
      ctx.set("file_path", json::Value::string(kPaths[i % std::size(kPaths)]));
    json::Value chunks = json::Value::make_array();
    // Each context holds 1 to 5 chunks.
    const std::size_t n = 1 + pick(5);
    for (std::size_t k = 0; k < n; ++k) chunks.push_back(chunk(hostile));
    // About one hostile context in 15 has its chunk array replaced by a string.
    if (hostile && pick(15) == 0) chunks = json::Value::string("ab");
    ctx.set("chunks", std::move(chunks));
    return ctx;
  }
  json::Value chunk(bool hostile) {
    // About one hostile chunk in 20 is an integer instead of an object.
    if (hostile && pick(20) == 0) return json::Value::integer(3);
    json::Value c = json::Value::make_object();
    c.set("name", json::Value::string(kNames[pick(std::size(kNames))]));
    c.set("type", hostile && pick(15) == 0 ? json::Value::null() : json::Value::string(kTypes[pick(3)]));
    c.set("content", json::Value::string(kContents[pick(std::size(kContents))]));
    c.set("summary", json::Value::string(kSummaries[pick(std::size(kSummaries))]));
    json::Value kws = json::Value::make_array();
    for (std::size_t k = pick(4); k > 0; --k)
      kws.push_back(json::Value::string(kNames[pick(std::size(kNames))]));
    if (hostile && pick(15) == 0) kws = json::Value::integer(1);
    c.set("keywords", std::move(kws));
    const std::int64_t start = static_cast<std::int64_t>(pick(300));
    c.set("start_line", json::Value::integer(start));
    // end_line is sometimes a string (hostile only) and a quarter of the time a non-integral float
    // such as start + 12.5; otherwise it is an integer 0 to 39 lines after start.
    if (hostile && pick(15) == 0)
      c.set("end_line", json::Value::string("10"));
    else if (pick(4) == 0)
      c.set("end_line", json::Value::floating(static_cast<double>(start) + 12.5));
    else
      c.set("end_line", json::Value::integer(start + static_cast<std::int64_t>(pick(40))));
    return c;
  }
  // One record changed, added, dropped or moved.
  void edit(json::Value& list, bool hostile) {
    auto& a = list.array();
    // The four edits are equally likely. Replace and drop pick a random position, and drop leaves
    // at least one record. The last case swaps the first and last records, so the same records
    // appear in a new order.
    switch (pick(4)) {
      case 0:
        if (!a.empty()) a[pick(a.size())] = context(pick(8), hostile);
        break;
      case 1:
        a.push_back(context(pick(8), hostile));
        break;
      case 2:
        if (a.size() > 1) a.erase(a.begin() + static_cast<long>(pick(a.size())));
        break;
      default:
        if (a.size() > 1) std::swap(a.front(), a.back());
    }
  }
  // Takes the seeded generator modulo n, so n must be non-zero; every caller passes a constant or
  // a size it has checked is non-empty.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rnd_() % n); }

 private:
  static constexpr const char* kPaths[] = {"/repo/src/utils.py", "/repo/api/routes.py", "/repo/web/app.ts",
                                           "/repo/src/parser.py", "C:\\repo\\Main.java"};
  static constexpr const char* kNames[] = {"getUserByID",   "MAX_SIZE",       "parse",
                                           "app.route",     "Parser.parse",   "",
                                           "\xed\xa0\x80x", "handle_request", "caf\xc3\xa9"};
  static constexpr const char* kTypes[] = {"function", "class", "method"};
  static constexpr const char* kContents[] = {
      "def parse(text):\n    return Parser(text).run()",
      "@app.route('/api/users/<id>', methods=['GET'])\ndef get_user(id):\n    raise NotFound()",
      "class Parser:\n    \"\"\"Reads tokens.\"\"\"\n    MAX_SIZE = 4096",
      "",
      "export function getUserByID(id) { return db.users.find(id); }",
  };
  static constexpr const char* kSummaries[] = {"Parses the input text", "HTTP route for users", "",
                                               "Caf\xc3\xa9 API"};
  std::mt19937_64 rnd_;
};

// What a search gives: the ranked positions and scores, or the error.
std::string outcome(const code::Corpus& corpus, std::string_view question, bool filtered) {
  // Both corpora get the same question split and prepared query, so any difference comes only from
  // the corpus.
  const code::QuestionParts parts = code::split_question(question);
  const code::PreparedQuery q = code::prepare(parts.clean_query, parts.route_tokens);
  try {
    std::unique_ptr<code::FileFilter> filter;
    if (filtered) filter = std::make_unique<code::FileFilter>("utils.py");
    const code::Selection sel = code::select(corpus, nullptr, filter.get());
    std::vector<double> vec(sel.chunks.size());
    // A made-up vector signal per selected chunk, 0.125 × (k % 7); for example, k = 9 gives 0.25.
    // It depends only on position, so equal selections get equal signals.
    for (std::size_t k = 0; k < vec.size(); ++k) vec[k] = 0.125 * static_cast<double>(k % 7);
    std::string out;
    for (const code::Scored& s : code::rank(corpus, sel, q, vec, 0.5, 10)) {
      const code::ChunkView& v = corpus.chunk(sel.chunks[s.pos]);
      // Each result is written as name@path=score bits, so two corpora agree only if their order,
      // chunks, paths and exact scores all match.
      out += v.name + "@" + corpus.contexts()[sel.context_of[s.pos]].path + "=" +
             std::to_string(bits_of(s.score)) + ";";
    }
    return out;
  } catch (const code::Error& e) {
    return "error: " + e.message;
  }
}

}  // namespace

TEST_CASE("a corpus that keeps unchanged records ranks as one built afresh") {
  const char* questions[] = {"how does getUserByID work on line 120", "where is MAX_SIZE used?",
                             "overview of the whole project", "what does the /api/users/<id> route return",
                             "explain the parse function in utils.py"};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    // Seeds 3 and 6 produce hostile records.
    const bool hostile = seed % 3 == 0;
    RecordMaker make(seed);
    // The reused corpora share this vocabulary across generations, while the fresh corpus below is
    // built with none passed.
    auto vocab = std::make_shared<code::Vocabulary>();
    json::Value records = make.records(5, hostile);
    auto kept = std::make_unique<code::Corpus>(vocab);
    code::build_from_json(*kept, records, nullptr, nullptr);
    for (int generation = 0; generation < 8; ++generation) {
      json::Value next = records;
      make.edit(next, hostile);
      auto reused = std::make_unique<code::Corpus>(vocab);
      // Passing the earlier corpus and its records lets the build keep the records that did not
      // change, instead of building them again as the fresh one does.
      code::build_from_json(*reused, next, kept.get(), &records);
      code::Corpus fresh;
      code::build_from_json(fresh, next, nullptr, nullptr);
      // The earlier build and its records go before the new one is used:
      // nothing it shares may point into them.
      kept.reset();
      records = json::Value();
      for (const char* question : questions)
        for (bool filtered : {false, true}) {
          CAPTURE(seed);
          CAPTURE(generation);
          CAPTURE(std::string(question));
          CHECK(outcome(*reused, question, filtered) == outcome(fresh, question, filtered));
        }
      // The reused corpus and its records become the base for the next generation's edit.
      kept = std::move(reused);
      records = std::move(next);
    }
  }
}

TEST_CASE("a question ranks over a kept corpus while a newer one adds terms to its vocabulary") {
  // The kept corpus and those built after it share the vocabulary; the
  // ranking thread reads it while the builder adds tens of thousands of
  // terms (the map grows and moves its buckets many times).
  RecordMaker make(5);
  auto vocab = std::make_shared<code::Vocabulary>();
  const json::Value records = make.records(40, false);
  code::Corpus kept(vocab);
  code::build_from_json(kept, records, nullptr, nullptr);
  const char* question = "how does getUserByID parse the route";
  // The expected outcome is computed before the ranking thread starts, and must contain the
  // getuserbyid chunk.
  const std::string expected = outcome(kept, question, false);
  REQUIRE(expected.find("getuserbyid") != std::string::npos);
  const std::size_t postings = kept.postings("getuserbyid").size();
  REQUIRE(postings > 0);

  std::atomic<bool> building{true};
  std::atomic<int> differing{0};
  std::thread ranker([&] {
    // This acquire load pairs with the release store after the builds, ending the loop once
    // building is done.
    for (int i = 0; building.load(std::memory_order_acquire); ++i) {
      // The kept corpus must keep its posting count, and must never see "term0x0", a term only the
      // first newer corpus adds.
      if (kept.postings("getuserbyid").size() != postings || !kept.postings("term0x0").empty())
        differing.fetch_add(1);
      // A full ranking runs on every 64th pass; the posting checks run on every pass.
      if (i % 64 == 0 && outcome(kept, question, false) != expected) differing.fetch_add(1);
    }
  });
  json::Value list = records;
  // prev starts as a fresh build of the same records, and each round builds on it through the
  // shared vocabulary.
  auto prev = std::make_unique<code::Corpus>(vocab);
  code::build_from_json(*prev, list, nullptr, nullptr);
  for (int round = 0; round < 120; ++round) {
    json::Value ctx = json::Value::make_object();
    ctx.set("file_path", json::Value::string("/repo/gen/file" + std::to_string(round) + ".py"));
    std::string words;
    // Each round adds 400 terms never seen before; 120 rounds add 48000, which is why the
    // vocabulary must exceed 40000.
    for (int w = 0; w < 400; ++w) words += "term" + std::to_string(round) + "x" + std::to_string(w) + " ";
    json::Value c = json::Value::make_object();
    c.set("name", json::Value::string("gen" + std::to_string(round)));
    c.set("content", json::Value::string(words));
    json::Value chunks = json::Value::make_array();
    chunks.push_back(std::move(c));
    ctx.set("chunks", std::move(chunks));
    json::Value next = list;
    next.push_back(std::move(ctx));
    auto newer = std::make_unique<code::Corpus>(vocab);
    // Building from prev keeps the unchanged records and adds terms to the shared vocabulary while
    // the ranker reads it.
    code::build_from_json(*newer, next, prev.get(), &list);
    prev = std::move(newer);
    list = std::move(next);
  }
  building.store(false, std::memory_order_release);
  ranker.join();
  CHECK(vocab->size() > 40000);
  CHECK(differing.load() == 0);
  // After all the growth the kept corpus still ranks exactly as before the builds started.
  CHECK(outcome(kept, question, false) == expected);
}
