// The memory store's record lists: the partial scan of damaged or unusual
// lists, appends in place and their fallbacks, and the undo of a change.
#include <cstdio>
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/fileio.hpp"
#include "orlith/core/json.hpp"
#include "orlith/engine/memory/partial_list.hpp"
#include "orlith/engine/memory/record_lists.hpp"

#include "support.hpp"

namespace json = orlith::json;
namespace io = orlith::io;
namespace memory = orlith::memory;
using orlith::testing::parsed;
using orlith::testing::TempDir;

namespace {

// A record is a map with just "id" and "content", the content being "text of " followed by the id.
json::Value record(const std::string& id) {
  json::Value r = json::Value::make_object();
  r.set("id", json::Value::string(id));
  r.set("content", json::Value::string("text of " + id));
  return r;
}

json::Array records(std::initializer_list<const char*> ids) {
  json::Array out;
  for (const char* id : ids) out.push_back(record(id));
  return out;
}

// The reference bytes are the whole array written in Indent2 style. Every append in place is
// checked to leave the file byte-for-byte equal to this.
std::string whole_write(const json::Array& items) {
  json::Value arr = json::Value::make_array();
  arr.array_items() = items;
  return json::write(arr, json::Style::Indent2);
}

// The items are serialized with `items_text` and passed on with default read limits. A bound of 0
// is passed through unchanged; the bound subcase shows a nonzero bound caps how many records the
// list keeps.
memory::Appended append(memory::ListTails& tails, const std::string& path, json::Array items,
                        std::size_t bound = 0) {
  std::string text = memory::items_text(items);
  return memory::append_records(tails, path, text, items, bound, memory::ReadLimits{});
}

}  // namespace

TEST_CASE("the partial scan keeps the wanted members and refuses what the full reader must judge") {
  // From the cases below, the first limit caps an integer at 20 digits (a leading minus not
  // counted) and the second caps nesting at 4 levels.
  const memory::ReadLimits limits{20, 4};
  struct Case {
    const char* text;
    bool read;
    json::Kind top;
    const char* elements;  // the kept elements, as JSON
  };
  const Case cases[] = {
      // wanted members only; a repeated key keeps its last value
      {R"([{"id": "a", "x": [1, {"id": "deep"}]}, {"id": "b", "id": "c"}])", true, json::Kind::Array,
       R"([{"id":"a"},{"id":"c"}])"},
      // elements that are not maps keep their kind: scalars whole, containers empty
      {R"([1, "s", null, [2, 3], {}])", true, json::Kind::Array, R"([1,"s",null,[],{}])"},
      // a wanted member that is a container is kept whole
      {R"([{"id": {"k": [1, 2]}}])", true, json::Kind::Array, R"([{"id":{"k":[1,2]}}])"},
      {R"({"id": "top"})", true, json::Kind::Object, "[]"},
      {"null", true, json::Kind::Null, "[]"},
      // damaged: cut short, a trailing comma, garbage after the value, empty
      {R"([{"id": "a"}, {"id")", false, json::Kind::Null, "[]"},
      {R"([{"id": "a"},])", false, json::Kind::Null, "[]"},
      {R"([{"id": "a"}] x)", false, json::Kind::Null, "[]"},
      {"", false, json::Kind::Null, "[]"},
      // beyond the limits: an integer of 21 digits, nesting of 5 levels
      {R"([{"n": 123456789012345678901}])", false, json::Kind::Null, "[]"},
      {R"([{"n": -12345678901234567890}])", true, json::Kind::Array, "[{}]"},
      {"[[[[[1]]]]]", false, json::Kind::Null, "[]"},
  };
  for (const Case& c : cases) {
    INFO("text: " << std::string(c.text));
    memory::PartialList out;
    // A stale element is put in first. Every expected result, including the failed reads that
    // expect "[]", then shows the scan replaces what was in `out.elements`.
    out.elements.push_back(json::Value::string("stale"));
    CHECK(memory::scan_partial(c.text, {"id"}, limits, out) == c.read);
    // `top` is compared only when the scan read the text. For refused text only the emptied
    // element list is checked.
    if (c.read) CHECK(out.top == c.top);
    json::Value kept = json::Value::make_array();
    kept.array_items() = out.elements;
    CHECK(kept == parsed(c.elements));
  }
}

TEST_CASE("picked elements are whole, in position order, from a list the scan accepted") {
  const std::string text = R"([{"id": "a", "v": [1, 2]}, 7, {"id": "c", "v": {"k": null}}, [{"id": "d"}]])";
  memory::PartialList scan;
  REQUIRE(memory::scan_partial(text, {"id"}, memory::ReadLimits{}, scan));
  REQUIRE(scan.elements.size() == 4);
  // Positions index the top-level array, so position 1 (the bare 7) is skipped. The picked values
  // are whole, with the "v" members that the scan dropped.
  std::vector<json::Value> picked = memory::pick_elements(text, {0, 2, 3});
  REQUIRE(picked.size() == 3);
  CHECK(picked[0] == parsed(R"({"id": "a", "v": [1, 2]})"));
  CHECK(picked[1] == parsed(R"({"id": "c", "v": {"k": null}})"));
  CHECK(picked[2] == parsed(R"([{"id": "d"}])"));
  CHECK(memory::pick_elements(text, {}).empty());
}

TEST_CASE("appends write only the new records while the file is the writer's, and fall back otherwise") {
  TempDir dir;
  const std::string path = dir / "memories.json";
  memory::ListTails tails;

  SUBCASE("a missing list, then appends in place that equal a whole write") {
    // With no file at the path the list is written whole, so the result is Rewritten, not InPlace.
    CHECK(append(tails, path, records({"a"})).how == memory::Appended::How::Rewritten);
    CHECK(io::read_file(path) == whole_write(records({"a"})));
    json::Array more = records({"b", "c"});
    const std::string text = memory::items_text(more);
    memory::Appended done = append(tails, path, more);
    REQUIRE(done.how == memory::Appended::How::InPlace);
    const std::string bytes = io::read_file(path);
    CHECK(bytes == whole_write(records({"a", "b", "c"})));
    // `done.at` is the byte offset where the new records' text starts. `done.before.size` is the
    // file's size before the append, here the length of the one-record list.
    CHECK(bytes.substr(done.at, text.size()) == text);
    CHECK(done.before.size == whole_write(records({"a"})).size());
  }

  SUBCASE("an empty list grows in place from \"[]\"") {
    // A bare "[]" with no indentation still counts as the empty list in this file's own form, so
    // it grows in place.
    io::write_atomic(path, "[]");
    CHECK(append(tails, path, records({"a"})).how == memory::Appended::How::InPlace);
    CHECK(io::read_file(path) == whole_write(records({"a"})));
  }

  SUBCASE("a list in another form, or damaged, is handed back unread and left as it is") {
    // These are a compact list, an indented list cut short, a map and null. None is appended to;
    // the bytes come back so the caller can read them itself.
    for (const char* other : {R"([{"id": "x"}])", "[\n  {\n    \"id\": \"x\"\n  },\n  {", "{}", "null"}) {
      INFO("file: " << other);
      io::write_atomic(path, other);
      json::Array items = records({"a"});
      memory::Appended done = append(tails, path, items);
      CHECK(done.how == memory::Appended::How::Unread);
      CHECK(done.bytes == other);
      // An Unread result leaves the caller's items where they were, still one record.
      CHECK(items.size() == 1);  // still the caller's
      CHECK(io::read_file(path) == other);
    }
  }

  SUBCASE("a change by another writer since the last append is seen, not overwritten") {
    append(tails, path, records({"a"}));
    // Another writer replaces the list with one of the same length.
    const std::string theirs = whole_write(records({"z"}));
    // The replacement has the same length as the list written before, so a check of size alone
    // would not reveal it.
    io::write_atomic(path, theirs);
    // The append keeps the other writer's "z" and adds "b" after it, instead of putting back "a".
    REQUIRE(append(tails, path, records({"b"})).how == memory::Appended::How::InPlace);
    CHECK(io::read_file(path) == whole_write(records({"z", "b"})));
  }

  SUBCASE("a bound drops the oldest records in a rewrite") {
    // With a bound of 3: "a", "b" plus "c" makes 3, so it goes in place. Adding "d", "e" would
    // make 5, so the list is rewritten as "c", "d", "e". Adding "f" would make 4, so "c" is
    // dropped in a rewrite.
    append(tails, path, records({"a", "b"}), 3);
    CHECK(append(tails, path, records({"c"}), 3).how == memory::Appended::How::InPlace);
    CHECK(append(tails, path, records({"d", "e"}), 3).how == memory::Appended::How::Rewritten);
    CHECK(io::read_file(path) == whole_write(records({"c", "d", "e"})));
    CHECK(append(tails, path, records({"f"}), 3).how == memory::Appended::How::Rewritten);
    CHECK(io::read_file(path) == whole_write(records({"d", "e", "f"})));
  }
}

TEST_CASE("a backup puts a list back after an append in place or a rewrite") {
  TempDir dir;
  const std::string path = dir / "logs.json";
  memory::ListTails tails;
  append(tails, path, records({"a"}));
  const std::string before = io::read_file(path);

  SUBCASE("append in place") {
    // The backup is taken before the change. `restore` puts back the bytes the file had at that
    // moment.
    memory::ListBackup backup(path);
    REQUIRE(append(tails, path, records({"b"})).how == memory::Appended::How::InPlace);
    backup.restore();
    CHECK(io::read_file(path) == before);
  }
  SUBCASE("rewrite, also of a list replaced by a whole write") {
    memory::ListBackup backup(path);
    REQUIRE(append(tails, path, records({"b", "c"}), 2).how == memory::Appended::How::Rewritten);
    json::Value other = json::Value::make_array();
    // A later whole write of an empty list after the bounded rewrite is also undone by the same
    // restore.
    memory::write_list(tails, path, other);
    CHECK(io::read_file(path) == "[]");
    backup.restore();
    CHECK(io::read_file(path) == before);
  }
  SUBCASE("a backup of another file keeps nothing of this one") {
    const std::string other = dir / "memories.json";
    io::write_atomic(other, "[]");
    // This backup covers only the other file, so restoring it leaves this list as the empty write
    // made it.
    memory::ListBackup backup(other);
    memory::write_list(tails, path, json::Value::make_array());
    backup.restore();
    CHECK(io::read_file(path) == "[]");
    CHECK(io::read_file(other) == "[]");
  }
}

TEST_CASE("an agent folder is made once, with default files that never replace stored records") {
  TempDir dir;
  const std::string agent = dir / "team_a";
  CHECK_FALSE(memory::agent_complete(agent));
  // The given time is stored as "created_at" in settings.json, and the memories list starts as
  // "[]".
  memory::make_agent(agent, "2024-01-01T00:00:00");
  CHECK(memory::agent_complete(agent));
  const std::string list = memory::list_file(agent, memory::ListKind::Memories);
  CHECK(io::read_file(list) == "[]");
  CHECK(io::read_file(io::join(agent, "settings.json")) == "{\n  \"created_at\": \"2024-01-01T00:00:00\"\n}");
  io::write_atomic(list, whole_write(records({"kept"})));
  io::remove_file(io::join(agent, "logs.json"));
  // A second call recreates the missing logs file but leaves the stored list and the first
  // "created_at" untouched.
  memory::make_agent(agent, "later");
  CHECK(io::read_file(list) == whole_write(records({"kept"})));
  CHECK(io::read_file(io::join(agent, "settings.json")).find("2024") != std::string::npos);
  CHECK(memory::agent_complete(agent));
  CHECK(memory::list_kind("logs") == memory::ListKind::Logs);
  // `list_kind` takes the bare name. A name with ".json" gives no kind.
  CHECK_FALSE(memory::list_kind("logs.json").has_value());
}

TEST_CASE("a list's note lets a store that opens it later append without reading it whole") {
  struct Case {
    const char* what;
    // What happens to the list (and its note) after a first store wrote it.
    void (*change)(const std::string& list, const std::string& lock);
    bool read_whole;
    memory::Appended::How how;
  };
  const Case cases[] = {
      {"the version noted", [](const std::string&, const std::string&) {}, false,
       memory::Appended::How::InPlace},
      {"grown by another writer's appends since the note",
       [](const std::string& list, const std::string& lock) {
         // A fresh ListTails, like another process, appends two records under the same slot. This
         // append leaves the note behind the file, which the later append must still accept
         // without a whole read.
         memory::ListTails other;  // a small append: the note stays behind
         const memory::NoteSlot slot = memory::note_slot(lock, memory::ListKind::Memories);
         json::Array more = records({"x1", "x2"});
         std::string text = memory::items_text(more);
         REQUIRE(memory::append_records(other, list, text, more, 0, memory::ReadLimits{}, &slot).how ==
                 memory::Appended::How::InPlace);
       },
       false, memory::Appended::How::InPlace},
      {"replaced by the same bytes",
       [](const std::string& list, const std::string&) { io::write_atomic(list, io::read_file(list)); }, true,
       memory::Appended::How::InPlace},
      {"a damaged note",
       [](const std::string&, const std::string& lock) {
         // Byte 40 of the lock file has its lowest bit flipped to damage the note. The append then
         // reads the list whole but can still go in place.
         std::FILE* f = std::fopen(lock.c_str(), "r+b");
         REQUIRE(f != nullptr);
         std::fseek(f, 40, SEEK_SET);
         const int c = std::fgetc(f);
         std::fseek(f, 40, SEEK_SET);
         std::fputc(c ^ 1, f);
         std::fclose(f);
       },
       true, memory::Appended::How::InPlace},
      {"rewritten by another tool in another form",
       [](const std::string& list, const std::string&) {
         // The same records written in compact form are not in the form an append in place can
         // extend, so they come back unread.
         io::write_atomic(list, json::write(parsed(io::read_file(list)), json::Style::Compact));
       },
       true, memory::Appended::How::Unread},
      {"edited in place by another tool (other whitespace, same size)",
       [](const std::string& list, const std::string&) {
         std::string bytes = io::read_file(list);
         // The last two bytes, the newline and closing bracket of the indented form, become " ]".
         // The file keeps its size but is written in place, not atomically.
         bytes.replace(bytes.size() - 2, 2, " ]");
         std::FILE* f = std::fopen(list.c_str(), "r+b");
         REQUIRE(f != nullptr);
         std::fwrite(bytes.data(), 1, bytes.size(), f);
         std::fclose(f);
       },
       true, memory::Appended::How::Unread},
  };
  for (const Case& c : cases) {
    INFO(c.what);
    TempDir dir;
    const std::string list = dir / "memories.json";
    const std::string lock = dir / "agent.lock";
    // The lock is held for the whole case, because a note is written and read only under the lock
    // (see the next test).
    io::ReentrantFileLock held(lock);
    const memory::NoteSlot slot = memory::note_slot(lock, memory::ListKind::Memories);
    json::Array items;
    // 400 records with 200-character contents make the list large enough to be noted. A small list
    // gets no note.
    for (int i = 0; i < 400; ++i) {
      json::Value r = record("m" + std::to_string(i));
      r.set("content", json::Value::string(std::string(200, 'a' + i % 26)));
      items.push_back(std::move(r));
    }
    json::Value arr = json::Value::make_array();
    arr.array_items() = items;
    {
      memory::ListTails writer;
      // A first store writes the list whole through the slot, which leaves a note describing this
      // version of the file.
      memory::write_list(writer, list, arr, &slot);
    }
    REQUIRE(memory::read_note(slot, list).has_value());
    c.change(list, lock);
    const std::string before = io::read_file(list);
    memory::ListTails opened;
    json::Array added = records({"new"});
    std::string text = memory::items_text(added);
    memory::Appended done = memory::append_records(opened, list, text, added, 0, memory::ReadLimits{}, &slot);
    CHECK(done.how == c.how);
    CHECK(done.read_whole == c.read_whole);
    // An Unread result hands back the file's bytes as they were and leaves the file unchanged.
    if (c.how == memory::Appended::How::Unread) {
      CHECK(done.bytes == before);
      CHECK(io::read_file(list) == before);
      continue;
    }
    // The file is what a whole write of its records gives, and the count is right.
    json::Value now = parsed(io::read_file(list));
    // Whichever path the append took, the file must equal an Indent2 write of the records it now
    // holds.
    CHECK(io::read_file(list) == json::write(now, json::Style::Indent2));
    REQUIRE(opened.find(list).has_value());
    CHECK(opened.find(list)->count == now.array_items().size());
    // The next store takes the note that this append left (or the one before, grown since).
    memory::ListTails next;
    json::Array last = records({"last"});
    std::string last_text = memory::items_text(last);
    // The bound is one more than the current count, so adding "last" drops nothing. A third store
    // must find a usable note and append without reading the list whole.
    memory::Appended again = memory::append_records(next, list, last_text, last, now.array_items().size() + 1,
                                                    memory::ReadLimits{}, &slot);
    CHECK(again.how == memory::Appended::How::InPlace);
    CHECK_FALSE(again.read_whole);
  }
}

TEST_CASE("a note is kept only for its own list, under its lock, and not for a small list") {
  TempDir dir;
  const std::string list = dir / "memories.json";
  const std::string lock = dir / "agent.lock";
  const memory::NoteSlot slot = memory::note_slot(lock, memory::ListKind::Memories);
  json::Value big = json::Value::make_array();
  for (int i = 0; i < 400; ++i)
    big.array_items().push_back(record(std::string(200, 'b') + std::to_string(i)));
  memory::ListTails tails;
  // Without the lock, nothing is noted or read.
  memory::write_list(tails, list, big, &slot);
  CHECK_FALSE(memory::read_note(slot, list).has_value());
  io::ReentrantFileLock held(lock);
  memory::write_list(tails, list, big, &slot);
  CHECK(memory::read_note(slot, list).has_value());
  // Another list's slot, or the same slot asked for another path, has no note.
  CHECK_FALSE(memory::read_note(memory::note_slot(lock, memory::ListKind::Documents), list).has_value());
  // A note is tied to both its slot and its list's path. Asking the right slot for another path
  // finds nothing.
  CHECK_FALSE(memory::read_note(slot, dir / "documents.json").has_value());
  // A small list is not noted (its read costs less than the note).
  const std::string small = dir / "documents.json";
  const memory::NoteSlot small_slot = memory::note_slot(lock, memory::ListKind::Documents);
  // A one-record list is written through its own slot under the lock, yet no note is kept for it.
  memory::write_list(tails, small, parsed(R"([{"id": "a"}])"), &small_slot);
  CHECK_FALSE(memory::read_note(small_slot, small).has_value());
}
