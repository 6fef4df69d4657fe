// The code folder view's walks over the store's own records: language
// folders in code-point order, the one record a listed name stands for, the
// entries of a listing and what damaged records do.
#include <stdexcept>
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/json.hpp"
#include "orlith/core/vpath.hpp"
#include "orlith/engine/code/shelf_listing.hpp"

namespace json = orlith::json;
namespace code = orlith::code;
namespace vpath = orlith::vpath;

namespace {

// The store's road with the error a binding would raise.
struct Road : code::JsonRecords {
  // Raises the error for a record that is not a map, naming its type as type_name gives it; an
  // array shows as "list".
  [[noreturn]] static void reject(const json::Value* rec) {
    throw std::runtime_error(std::string("not a map: ") + type_name(rec));
  }
};

// Parses the JSON text and fails the test at once on bad input.
json::Value records(std::string_view text) {
  json::Value v;
  json::ParseError err;
  REQUIRE(json::parse(text, v, err));
  return v;
}

}  // namespace

TEST_CASE("language folders: one per text language in code-point order, the rest as \"other\"") {
  const json::Value recs = records(R"([
      {"language": "python"}, {"language": "\u00e9l"}, {"language": "Zig"}, {},
      {"language": null}, {"language": 3}, {"language": "python"}, {"language": "\ud83d\ude00"},
      {"language": "\uffff"}])");
  // Folders are ordered by code point, so "Zig" comes before "other" and "python", and U+FFFF
  // comes before U+1F600. Only the record lacking "language" counts as "other". The null and
  // numeric languages land in no folder, which is why the counts total 7 of the 9 records.
  const auto counts = code::language_counts<Road>(recs);
  std::vector<std::pair<std::string, std::int64_t>> got(counts.begin(), counts.end());
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"Zig", 1},       {"other", 1},        {"python", 2},
      {"\xc3\xa9l", 1}, {"\xef\xbf\xbf", 1}, {"\xf0\x9f\x98\x80", 1}};
  CHECK(got == want);
  CHECK(code::language_counts<Road>(records("[]")).empty());
  // An element that is not a map stops the count through Road::reject.
  CHECK_THROWS_WITH(code::language_counts<Road>(records(R"([{"language": "c"}, []])")), "not a map: list");

  const auto others = code::select_language<Road>(recs, "other");
  REQUIRE(others.size() == 1);
  // Selection hands back pointers into recs itself, here to the fourth record, the one without
  // "language".
  CHECK(others[0] == &recs.array_items()[3]);
  CHECK(code::select_language<Road>(recs, "python").size() == 2);
  // A numeric language is not matched by its text "3".
  CHECK(code::select_language<Road>(recs, "3").empty());
}

TEST_CASE("a listed name stands for one record or none") {
  const json::Value recs = records(R"([
      {"id": "aaaa1111-x", "file_name": "main.py"},
      {"id": "aaaa2222-y", "file_name": "main.py"},
      {"id": "bbbb1111-z"},
      {"id": 7, "file_name": "seven.py"},
      {"id": "cccc1111", "file_name": 3},
      {"id": "dddd1111", "file_name": "dir/x_y.py"}])");
  struct Case {
    const char* name;
    std::ptrdiff_t index;
  };
  // A listed name splits at its first "_". The part before it must be a prefix of a text id, and
  // the rest must equal that record's text file_name, or "unknown" when it has none; a prefix that
  // matches two records names neither.
  const Case cases[] = {
      {"aaaa1111_main.py", 0}, {"aaaa2222_main.py", 1},
      {"aaaa_main.py", -1},                         // a prefix of both: names neither
      {"bbbb1111_unknown", 2}, {"7_seven.py", -1},  // an id that is not text is never listed
      {"cccc1111_3", -1},      {"dddd_dir/x_y.py", 5},
      {"eeee_main.py", -1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    CHECK(code::find_listed<Road>(recs, c.name) == c.index);
  }
  // A record that is not a map makes the search throw.
  CHECK_THROWS(code::find_listed<Road>(records(R"(["x"])"), "a_b"));
}

TEST_CASE("a listing entry is made only from values the node factory takes") {
  struct Case {
    const char* record;
    const char* path;  // null: left out
  };
  // The path is the parent, "/", the id cut to 8 code points, "_", then the file_name, with
  // "unknown" for a missing id or file_name; nine "é" keep eight, so the cut counts code points,
  // not bytes. A field of the wrong kind leaves the entry out, while 2.0 for line_count and "" or
  // null timestamps pass.
  const Case cases[] = {
      {R"({"id": "0123456789", "file_name": "a.py", "size_bytes": 10, "line_count": 2.0})",
       "files/py/01234567_a.py"},
      {R"({"file_name": "a.py"})", "files/py/unknown_a.py"},
      {R"({"id": "ab"})", "files/py/ab_unknown"},
      {R"({"id": "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})",
       "files/py/\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9_unknown"},
      {R"({"id": "x", "last_accessed_at": "", "created_at": null})", "files/py/x_unknown"},
      {R"({"id": "x", "size_bytes": "10"})", nullptr},
      {R"({"id": "x", "token_estimate": 1e999})", nullptr},
      {R"({"id": "x", "last_accessed_at": 5})", nullptr},
      {R"({"id": "x", "last_accessed_at": "", "created_at": 5})", nullptr},
      {R"({"id": "x", "language": ["py"]})", nullptr},
      {R"({"id": "x", "file_name": null})", nullptr},
      {R"({"id": 1})", nullptr},
  };
  // The same two strings are handed to every call and reused across cases.
  std::string s1, s2;
  for (const Case& c : cases) {
    CAPTURE(c.record);
    const json::Value rec = records(c.record);
    const auto entry = code::file_entry<Road>(&rec, "files/py", s1, s2);
    REQUIRE(entry.has_value() == (c.path != nullptr));
    if (entry) CHECK(entry->path == c.path);
  }
}

TEST_CASE("names of sessions, snapshots and reports lead back to what they list") {
  CHECK(code::session_name("0123456789ab") == "session_0123456789ab.json");
  CHECK(code::session_path("0123456789ab") == "sessions/0123456789ab.json");
  CHECK(code::session_of("session_x.json.json") == "session_x");
  const std::string listed = code::snapshot_name("abcd1234", "first_commit");
  CHECK(listed == "abcd1234_first_commit.json");
  CHECK(code::snapshot_path("abcd1234") == "snapshots/abcd1234.json");
  CHECK(code::snapshot_of(listed) == "abcd1234");
  // snapshot_of takes the id back out of both the listed name and the stored file name.
  CHECK(code::snapshot_of("abcd1234.json") == "abcd1234");
  CHECK(std::string(code::report_method("overview.json")) == "get_stats");
  CHECK(std::string(code::report_method("token_savings.json")) == "get_token_savings_report");
  // Report files that are not known map to no method, a null pointer.
  CHECK(code::report_method("other.json") == nullptr);
  CHECK(code::category_of("snapshots") == 2);
  // Category names match case-sensitively.
  CHECK(code::category_of("Files") == -1);
  const std::string path = "files/py/dir/a_b.py";
  const vpath::Path p = vpath::parse(path);
  // The listed name is the path after its category and language segments, with its slashes kept.
  CHECK(code::listed_name(p) == "dir/a_b.py");
  CHECK(code::has_id_part("a_b"));
  // An id part needs an "_" with at least one character before it.
  CHECK_FALSE(code::has_id_part("_b"));
  CHECK_FALSE(code::has_id_part("ab"));
}
