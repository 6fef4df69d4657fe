// The memory folder view's layout: listed names, the id prefix a name leads
// back to, the permission lookup and the agreement of its tables.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <doctest/doctest.h>

#include "orlith/core/text.hpp"
#include "orlith/engine/memory/folder_layout.hpp"

namespace memory = orlith::memory;
using memory::Records;

// Each row is a kind, a creation stamp, an id and the exact expected name. The rows show that
// colons become dashes and the part after the dot is dropped. An empty stamp becomes "unknown",
// and the id is cut to its first eight characters; "abc" is shorter, so all three stay. Documents
// leave the stamp out, and the Log row keeps its whole two-character id.
TEST_CASE("records are listed under names made of their time stamp and id") {
  struct Case {
    Records kind;
    const char* created;
    const char* id;
    const char* name;
  };
  const Case cases[] = {
      {Records::Memories, "2024-05-06T07:08:09.123456", "0123456789abcdef",
       "2024-05-06T07-08-09_01234567.json"},
      {Records::Memories, "", "0123456789abcdef", "unknown_01234567.json"},
      {Records::Memories, "12:34", "abc", "12-34_abc.json"},
      {Records::Checkpoints, "2024-05-06T07:08:09", "ffffffffffff",
       "Checkpoint_2024-05-06T07-08-09_ffffffff.json"},
      {Records::Logs, "2024-05-06", "id", "Log_2024-05-06_id.txt"},
      {Records::Documents, "2024-05-06", "0123456789", "Doc_01234567.md"},
      // Characters, not bytes: nine two-byte letters keep eight.
      {Records::Memories,
       "\xc3\xa9:", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "\xc3\xa9-_\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.json"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    // CAPTURE makes a failing check report which expected name it was comparing against.
    CHECK(memory::listed_name(c.kind, c.created, c.id) == c.name);
  }
}

// The round trip: for each of the four kinds, a name built from a 36-character id must yield
// exactly the id's first eight characters back.
TEST_CASE("a listed name leads back to its id's first characters, never to a shorter prefix") {
  const std::string id = "3f2a9c1e-77b0-4c1d-9a0e-5b6c7d8e9f00";
  for (Records kind : {Records::Memories, Records::Documents, Records::Checkpoints, Records::Logs}) {
    const std::string name = memory::listed_name(kind, "2024-05-06T07:08:09", id);
    CAPTURE(name);
    const std::optional<std::string_view> prefix = memory::id_prefix(kind, name);
    REQUIRE(prefix);
    CHECK(*prefix == id.substr(0, 8));
  }
  struct Case {
    Records kind;
    const char* name;
    bool named;
  };
  // These rows show that fewer than eight id characters yield nothing, and that Documents yield a
  // prefix only for a "Doc_" name ending in ".md". The Log pair shows that the length is counted
  // in characters: seven two-byte characters (14 bytes) are refused and eight are accepted.
  const Case cases[] = {
      {Records::Memories, "stamp_1234567.json", false},  // seven characters could pick anyone
      {Records::Memories, "stamp_12345678.json", true},
      {Records::Memories, "12345678", true},  // no "_": the whole name
      {Records::Memories, "stamp_.json", false},
      {Records::Documents, "notes_12345678.md", false},  // a document's own name is looked up by name
      {Records::Documents, "Doc_12345678.txt", false},
      {Records::Documents, "Doc_.md", false},
      {Records::Documents, "Doc_1234567.md", false},
      {Records::Logs, "Log_x_\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.txt",
       false},  // 14 bytes, 7 chars
      {Records::Logs, "Log_x_\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.txt", true},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    // Only presence is checked here, because the exact prefix value was already checked in the
    // round trip above.
    CHECK(memory::id_prefix(c.kind, c.name).has_value() == c.named);
  }
}

// The six known pairs map in order to 0 to 5: user read, write and delete, then agent read, write
// and delete. Matching is case-sensitive, so "User" fails, and an unknown or empty actor or action
// gives -1.
TEST_CASE("permissions: only user and agent, only read, write and delete") {
  struct Case {
    const char* actor;
    const char* action;
    int flag;
  };
  const Case cases[] = {
      {"user", "read", 0},   {"user", "write", 1},   {"user", "delete", 2}, {"agent", "read", 3},
      {"agent", "write", 4}, {"agent", "delete", 5}, {"User", "read", -1},  {"agent", "append", -1},
      {"", "", -1},          {"system", "read", -1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.actor);
    CAPTURE(c.action);
    const int flag = memory::permission_flag(c.actor, c.action);
    CHECK(flag == c.flag);
    // A non-negative flag doubles as an index into kFlagNames, whose entry must read actor + "_" +
    // action. The lookup and the name table must therefore keep the same order, and -1 is skipped
    // because it cannot index.
    if (flag >= 0) {
      const std::string name = memory::kFlagNames[static_cast<std::size_t>(flag)];
      CHECK(name == std::string(c.actor) + "_" + c.action);
    }
  }
}

// Ties the two tables together. Each root must be found by its word and by its kind at the same
// address. The "word/sub" paths built from the roots must equal the set of folder-kind folders, so
// a sub-folder added to one table alone fails here.
TEST_CASE("the folder kinds are exactly the sub-folders the record roots offer") {
  std::set<std::string> offered, kinds;
  for (const memory::Root& r : memory::roots()) {
    CHECK(memory::root_for(r.word) == &r);
    CHECK(&memory::root_of(r.kind) == &r);
    for (const char* sub : r.subs)
      if (sub != nullptr) offered.insert(std::string(r.word) + "/" + sub);
  }
  for (const memory::FolderKind& k : memory::folder_kinds()) kinds.insert(k.folder);
  CHECK(offered == kinds);
  // An unknown word, or a known word in different case, finds no root.
  CHECK(memory::root_for("agents") == nullptr);
  CHECK(memory::root_for("Context") == nullptr);  // the caller lower-cases
}

TEST_CASE("a new document's name carries the local time") {
  orlith::clock::LocalDateTime t;
  t.year = 2024;
  t.month = 5;
  t.day = 6;
  t.hour = 7;
  t.minute = 8;
  t.second = 9;
  // Each field is zero-padded to its width (month 5 becomes "05") and packed as date, underscore,
  // time.
  CHECK(memory::timed_document_name(t) == "doc_20240506_070809.md");
  // log_text puts " - " between stamp and action, then a blank line, "Details:" and the details
  // text on the next line.
  CHECK(memory::log_text("2024", "add", "{}") == "2024 - add\n\nDetails:\n{}");
}
