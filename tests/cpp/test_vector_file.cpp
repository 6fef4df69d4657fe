// Vector files: the fast reader against the general one, the rewriting
// writer against a whole write, and the many-row cosine against the plain one.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/fileio.hpp"
#include "orlith/core/json.hpp"
#include "orlith/core/vector_file.hpp"
#include "orlith/core/vector_store.hpp"
#include "orlith/core/vectors.hpp"

#include "support.hpp"

namespace json = orlith::json;
namespace vstore = orlith::vstore;
using orlith::testing::bits_of;
using orlith::testing::ExactBytes;
using orlith::testing::TempDir;

// Each text read_plain accepts must also parse with json::parse and give the same entries in the
// same order, byte-equal keys with escapes resolved, the same ASCII flag per key and the same bits
// for each float. A rejected text is checked only for the rejection. In the repeated-key cases the
// parsed object has fewer pairs than the text has keys, and read_plain must give the same count.
TEST_CASE("the fast reader takes exactly the plain form, as the general reader reads it") {
  struct Case {
    const char* text;
    bool plain;
  };
  const Case cases[] = {
      {"{}", true},
      {" \n{ }\t", true},
      {R"({"a": [0.1, -2.5e-07, NaN], "b": [1e+16, Infinity, -Infinity], "c": []})", true},
      {R"({"a": [1.5], "b": [2.5], "a": [3.5, 4.5]})", true},  // first place, last value
      {R"({"a": [1.5], "\u0061": [2.5]})", true},              // the same key, escaped
      {R"({"caf\u00e9 \ud83d\ude00": [-0.0, 1e400]})", true},
      {"{\"\xc3\xa9\": [1.0]}", true},
      {R"({"a":[1.0,2.0]})", true},
      {R"({"a": [1]})", false},  // an int keeps its kind
      {R"({"a": [1.0, ]})", false},
      {R"({"a": [[1.0]]})", false},
      {R"({"a": ["x]"]})", false},
      {R"({"a": [-NaN]})", false},
      {R"({"a": [1.0], "a": [1]})", false},  // a replaced value must read too
      {R"({"a": [1.0], "a": [1.0,]})", false},
      {R"({"a": [1.0]} x)", false},
      {R"({"a": [1.0])", false},
      {R"([1.0])", false},
      {"{\"\xff\": [1.0]}", false},  // not UTF-8
      {R"({"a\x": [1.0]})", false},
      {"", false},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.text));
    const ExactBytes bytes(c.text);
    vstore::PlainFile pf;
    // On false nothing below reads pf, so what a failed read leaves in it is never checked.
    const bool plain = vstore::read_plain(bytes.view(), pf);
    CHECK(plain == c.plain);
    if (!plain) continue;
    json::Value v;
    json::ParseError err;
    // Every plain text must be valid JSON for the general reader too, so a failed parse stops the
    // case.
    REQUIRE(json::parse(bytes.view(), v, err));
    REQUIRE(v.is_object());
    REQUIRE(v.size() == pf.keys.size());
    for (std::size_t i = 0; i < pf.keys.size(); ++i) {
      // The parsed object is read by index as key and value pairs, and its order must match pf's
      // key order.
      const auto& [key, arr] = v.object()[i];
      CHECK(pf.keys[i] == key);
      const bool ascii = std::all_of(key.begin(), key.end(), [](char ch) { return (ch & 0x80) == 0; });
      CHECK(pf.key_ascii[i] == (ascii ? 1 : 0));
      REQUIRE(arr.size() == pf.length[i]);
      for (std::size_t k = 0; k < arr.size(); ++k)
        CHECK(bits_of(arr.array()[k].as_double()) == bits_of(pf.block[pf.offset[i] + k]));
    }
  }
}

TEST_CASE("appends in place read as the whole write of every entry") {
  // A file grown by appends of random batches (odd floats, -0.0, NaN,
  // non-ASCII keys, empty vectors) must equal write_map of all its entries,
  // and its appended part must read back as those entries.
  std::mt19937_64 rnd(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  vstore::FlatMap all;
  // An empty map still writes a file that ends in kTail, so the first round can splice at the tail
  // like every later round.
  std::string file = vstore::write_map(all);
  // Keeps the FlatMap's parallel arrays in step: offset is the block size before the push, so
  // entry i occupies block[offset[i], offset[i] + length[i]).
  auto add = [](vstore::FlatMap& m, const std::string& key, const std::vector<double>& v) {
    m.keys.push_back(key);
    m.offset.push_back(m.block.size());
    m.length.push_back(static_cast<std::uint32_t>(v.size()));
    m.block.insert(m.block.end(), v.begin(), v.end());
  };
  for (int round = 0; round < 200; ++round) {
    vstore::FlatMap batch;
    // Between one and three entries per batch, so every round appends at least one entry.
    const std::size_t count = 1 + rnd() % 3;
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<double> v(rnd() % 5);
      for (double& x : v) x = unit(rnd);
      if (!v.empty() && rnd() % 5 == 0) v[0] = -0.0;
      if (!v.empty() && rnd() % 7 == 0) v.back() = std::nan("");
      // Key names are unique across rounds, and every odd index adds a non-ASCII suffix.
      add(batch, "k" + std::to_string(round) + "_" + std::to_string(i) + (i % 2 ? "\xc3\xa9" : ""), v);
    }
    // append_text must know whether entries already precede the batch; that is false only on the
    // first round.
    const bool after_entries = all.size() != 0;
    REQUIRE(file.size() >= vstore::kTail.size());
    REQUIRE(file.compare(file.size() - vstore::kTail.size(), std::string::npos, vstore::kTail) == 0);
    // The tail is cut off, the batch text goes in its place and the tail is put back, as an
    // in-place append would leave the file.
    const std::size_t cut = file.size() - vstore::kTail.size();
    file.replace(cut, std::string::npos, vstore::append_text(batch, after_entries));
    file += vstore::kTail;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const double* v = batch.block.data() + batch.offset[i];
      add(all, batch.keys[i], std::vector<double>(v, v + batch.length[i]));
    }
    CAPTURE(round);
    REQUIRE(file == vstore::write_map(all));
    vstore::PlainFile tail;
    // read_tail gets only the bytes from the cut on, which are the batch and the tail, and must
    // give exactly the batch's keys.
    REQUIRE(vstore::read_tail(std::string_view(file).substr(cut), after_entries, tail));
    REQUIRE(tail.keys == batch.keys);
  }
}

TEST_CASE("cosine over many rows equals the plain cosine bit for bit") {
  // Every row in a block of its exact length: the paired loads must not read
  // past an odd-length row.
  std::mt19937_64 rnd(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // Both loops include zero, so an empty query and an empty set of rows are covered.
  for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 16u}) {
    for (std::size_t count : {0u, 1u, 15u, 16u, 17u, 33u}) {
      std::vector<double> q(n);
      for (double& x : q) x = unit(rnd);
      std::vector<std::unique_ptr<double[]>> blocks;
      std::vector<const double*> rows;
      std::vector<double> norms;
      for (std::size_t r = 0; r < count; ++r) {
        // Each row gets its own heap block, so reading past a row's end leaves its allocation
        // instead of landing in the next row.
        blocks.emplace_back(new double[n ? n : 1]);
        // Every fifth row (r % 5 == 4) is all zeros, so a norm of 0 is compared too.
        for (std::size_t i = 0; i < n; ++i) blocks.back()[i] = r % 5 == 4 ? 0.0 : unit(rnd) * 1e3;
        rows.push_back(blocks.back().get());
        norms.push_back(orlith::vec::norm(rows.back(), n));
      }
      const double qn = orlith::vec::norm(q.data(), n);
      // -7.0 lies outside any cosine, so a slot cosine_many never wrote fails the checks.
      std::vector<double> out(count, -7.0);
      vstore::cosine_many(q.data(), n, qn, rows.data(), norms.data(), count, out.data());
      for (std::size_t r = 0; r < count; ++r) {
        CAPTURE(n);
        CAPTURE(r);
        // cosine_many must match both the form given precomputed norms and the form that computes
        // them.
        CHECK(bits_of(out[r]) == bits_of(orlith::vec::cosine_with_norms(q.data(), rows[r], n, qn, norms[r])));
        CHECK(bits_of(out[r]) == bits_of(orlith::vec::cosine(q.data(), rows[r], n)));
      }
    }
  }
}

TEST_CASE("a change of the embedder's record is uncertain from before the vectors change until it is done") {
  namespace io = orlith::io;
  const std::string uncertain(vstore::kEmbedderUncertain);
  struct Case {
    const char* old;  // nullptr: no record; "\n...": a record that is no name
    const char* name;
  };
  const Case cases[] = {
      {nullptr, "a"}, {"a", "a"}, {"a", "b"}, {"a", ""}, {nullptr, ""}, {"half\nwritten", "a"}, {"", "a"},
  };
  for (const Case& c : cases) {
    for (const bool finish : {true, false}) {
      CAPTURE(c.old ? c.old : "(none)");
      CAPTURE(c.name);
      CAPTURE(finish);
      TempDir dir;
      const std::string file = dir / "vectors.json";
      if (c.old) io::write_atomic(vstore::embedder_path(file), c.old);
      const std::string before = vstore::read_embedder(file);
      // No record reads as ""; a non-empty record without a newline reads as itself; an empty
      // record or one with a newline reads as uncertain. For example "half\nwritten" gives
      // uncertain.
      CHECK(before == (!c.old                                                         ? ""
                       : std::string(c.old).find('\n') == std::string::npos && *c.old ? c.old
                                                                                      : uncertain));
      {
        // While the change is alive the record must already be safe for a kill.
        vstore::EmbedderChange change(file, c.name);
        // What a kill now leaves: the old record when it already says the
        // writer's embedder, else one that names none for sure.
        CHECK(vstore::read_embedder(file) == (before == c.name ? before : uncertain));
        // Without done(), leaving the scope must restore the record read before the change.
        if (finish) change.done();
      }
      CHECK(vstore::read_embedder(file) == (finish ? std::string(c.name) : before));
      // The record file exists exactly when it reads non-empty, so finishing with the name ""
      // leaves no record file.
      CHECK(io::lexists(vstore::embedder_path(file)) == !vstore::read_embedder(file).empty());
    }
  }
}

TEST_CASE("readers count a file of another or an uncertain embedder as missing, and say which") {
  const std::string uncertain(vstore::kEmbedderUncertain);
  // Per these cases, a mismatch counts only when both the stored and the current name are
  // non-empty.
  CHECK(vstore::made_by_other("a", "b"));
  CHECK(vstore::made_by_other(uncertain, "b"));
  CHECK_FALSE(vstore::made_by_other("b", "b"));
  CHECK_FALSE(vstore::made_by_other("", "b"));        // a file of an earlier build
  CHECK_FALSE(vstore::made_by_other(uncertain, ""));  // a client that names no model
  CHECK(vstore::other_embedder_line("ag", "a", "b") ==
        "Vectors for ag were made by a, not b: they count as missing and are embedded again");
  CHECK(
      vstore::other_embedder_line("ag", uncertain, "b") ==
      "Vectors for ag may not be b's (a write was cut short): they count as missing and are embedded again");
}
