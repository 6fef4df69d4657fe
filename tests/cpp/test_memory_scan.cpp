// The memory store's keyword-search scan: a scan grown by appended records
// must be the scan of the whole file, and the scores must come out as the
// records read whole give them.
#include <optional>
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/json.hpp"
#include "orlith/core/keyword_score.hpp"
#include "orlith/engine/memory/memory_scan.hpp"

#include "support.hpp"

namespace json = orlith::json;
namespace kw = orlith::kw;
namespace memory = orlith::memory;

namespace {

// A memory list file as the store writes it: "[\n" records joined by ",\n"
// "\n]" ("[]" when empty).
std::string list_text(const std::vector<std::string>& records) {
  if (records.empty()) return "[]";
  std::string s = "[\n";
  for (std::size_t i = 0; i < records.size(); ++i) s += (i ? ",\n" : "") + records[i];
  return s + "\n]";
}

const std::vector<std::string> kRecords = {
    R"({"id": "m1", "content": "Alice likes green tea", "memory_type": "fact", "importance": 0.9})",
    R"({"id": "m2", "lossless_restatement": "Bob met Alice in Paris", "keywords": ["paris", "Trip"],)"
    R"( "persons": {"Bob": 1}, "topic": "Travel"})",
    R"({"id": "m3", "content": 7})",  // scored without its content when the type filter lets it through
    R"({"id": "m\u00e9", "content": "Tea with \u00c9mile", "memory_type": "fact", "importance": true})",
};

// The records, then one that is no map.
std::vector<std::string> with_list() {
  std::vector<std::string> r = kRecords;
  r.push_back("[1, 2]");
  return r;
}

}  // namespace

TEST_CASE("a scan grown by appends is the scan of the whole file") {
  const std::vector<std::string> records = with_list();
  for (std::size_t first = 0; first < records.size(); ++first) {
    CAPTURE(first);
    const std::vector<std::string> head(records.begin(),
                                        records.begin() + static_cast<std::ptrdiff_t>(first));
    const std::string old_text = list_text(head);
    memory::MemoryScan grown;
    json::Kind top = json::Kind::Null;
    REQUIRE(memory::scan_memories(old_text, 100, 4300, grown, top));
    REQUIRE(top == json::Kind::Array);
    grown.bytes = old_text;

    std::string items;
    for (std::size_t i = first; i < records.size(); ++i) items += (i > first ? ",\n" : "") + records[i];
    const std::string whole_text = list_text(records);
    const std::size_t at = whole_text.size() - 2 - items.size();
    memory::MemoryScan part;
    REQUIRE(memory::scan_items(items, 100, 4300, part));
    memory::append_scan(grown, std::move(part), items, at, first == 0);

    memory::MemoryScan whole;
    REQUIRE(memory::scan_memories(whole_text, 100, 4300, whole, top));
    whole.bytes = whole_text;
    CHECK(grown.bytes == whole.bytes);
    CHECK(grown.starts == whole.starts);
    REQUIRE(grown.memories.size() == whole.memories.size());
    for (std::size_t i = 0; i < whole.memories.size(); ++i) {
      CAPTURE(i);
      const memory::PreparedMemory& a = grown.memories[i];
      const memory::PreparedMemory& b = whole.memories[i];
      CHECK(a.state == b.state);
      CHECK(a.id == b.id);
      CHECK(a.type == b.type);
      CHECK(a.fields.content == b.fields.content);
      CHECK(a.fields.importance_factor == b.fields.importance_factor);
      CHECK(kw::passed_over_text(a.passed) == kw::passed_over_text(b.passed));
      if (a.state != memory::PreparedMemory::Scored)
        CHECK(grown.errors[a.error].message == whole.errors[b.error].message);
      CHECK(json::write(grown.element(i), json::Style::Compact) ==
            json::write(whole.element(i), json::Style::Compact));
    }
  }
}

TEST_CASE(
    "scores from the scan equal those of the records read whole, errors and keys passed over included") {
  const kw::Query q = kw::prepare_query("alice tea paris", [](std::string_view) { return false; });
  struct Case {
    bool list;  // a record that is no map at the end
    std::optional<std::string> type;
    bool fails;
    std::vector<std::size_t> flagged;  // memories scored without a key
  };
  // The type filter ("fact") skips m2 and m3; without it m3 is scored
  // without its content, which is no text. A record that is no map ends
  // the search always.
  for (const Case& c : {Case{false, std::string("fact"), false, {}}, Case{false, std::nullopt, false, {2}},
                        Case{false, std::string(), false, {2}}, Case{true, std::string("fact"), true, {}}}) {
    CAPTURE(c.list);
    CAPTURE(c.type.value_or("<none>"));
    const std::string text = list_text(c.list ? with_list() : kRecords);
    memory::MemoryScan scan;
    json::Kind top = json::Kind::Null;
    REQUIRE(memory::scan_memories(text, 100, 4300, scan, top));
    scan.bytes = text;
    json::Value all = orlith::testing::parsed(text);
    std::vector<memory::Hit> from_scan, from_records;
    std::vector<memory::Flagged> flagged_scan, flagged_records;
    const kw::GatherError* error = nullptr;
    memory::score_prepared(scan, q, c.type, from_scan, flagged_scan, error);
    bool failed = false;
    kw::GatherError gerr;
    memory::score_records(all.array_items(), q, c.type, from_records, flagged_records, failed, gerr);
    CHECK(failed == c.fails);
    CHECK((error != nullptr) == c.fails);
    if (error) CHECK(error->message == gerr.message);
    if (c.fails) continue;
    REQUIRE(flagged_scan.size() == c.flagged.size());
    REQUIRE(flagged_records.size() == c.flagged.size());
    for (std::size_t i = 0; i < c.flagged.size(); ++i) {
      CHECK(flagged_scan[i].index == c.flagged[i]);
      CHECK(flagged_records[i].index == c.flagged[i]);
      CHECK(flagged_scan[i].id == flagged_records[i].id);
      CHECK(kw::passed_over_text(flagged_scan[i].passed) == kw::passed_over_text(flagged_records[i].passed));
    }
    if (!c.flagged.empty())
      CHECK(kw::passed_over_text(flagged_scan[0].passed) ==
            "\"content\" should be str, not int; scored without it");
    memory::rank_hits(from_scan);
    memory::rank_hits(from_records);
    REQUIRE(from_scan.size() == from_records.size());
    REQUIRE_FALSE(from_scan.empty());
    for (std::size_t i = 0; i < from_scan.size(); ++i) {
      CHECK(from_scan[i].index == from_records[i].index);
      CHECK(from_scan[i].score == from_records[i].score);
      CHECK(from_scan[i].matched == from_records[i].matched);
    }
  }
}
