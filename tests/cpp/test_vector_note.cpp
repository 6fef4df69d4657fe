// Notes of vectors files: when a later object may append on the note alone,
// and that every other change sends it to a whole read.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/fileio.hpp"
#include "orlith/core/vector_file.hpp"
#include "orlith/core/vector_note.hpp"

#include "support.hpp"

namespace io = orlith::io;
namespace vstore = orlith::vstore;
using orlith::testing::TempDir;

namespace {

// Gives each key dim floats of 0.001 * (i * dim + d) + 0.25. For example i = 1, d = 0 and dim 96
// give 0.346. The same keys always give the same bytes, so an expected file can be rebuilt from
// the keys alone.
vstore::FlatMap entries(const std::vector<std::string>& keys, std::size_t dim = 96) {
  vstore::FlatMap m;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    m.keys.push_back(keys[i]);
    m.offset.push_back(m.block.size());
    m.length.push_back(static_cast<std::uint32_t>(dim));
    for (std::size_t d = 0; d < dim; ++d) m.block.push_back(0.001 * static_cast<double>(i * dim + d) + 0.25);
  }
  return m;
}

// ids("k", 3) gives k0, k1, k2.
std::vector<std::string> ids(const char* prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Toggles the lowest bit of one byte. The second fseek is needed because C streams require a
// positioning call between a read and a write on the same stream.
void flip_byte(const std::string& path, long at) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  REQUIRE(f != nullptr);
  std::fseek(f, at, SEEK_SET);
  const int c = std::fgetc(f);
  std::fseek(f, at, SEEK_SET);
  std::fputc(c ^ 1, f);
  std::fclose(f);
}

void append(const std::string& file, const std::vector<std::string>& keys) {
  // The true means entries already precede, since every file here starts with entries.
  REQUIRE(io::append_before_tail(file, vstore::kTail, vstore::append_text(entries(keys), true)));
}

}  // namespace

// Each case writes a 120-key file, notes that exact version under the lock, applies one change and
// asks current_note whether the note still describes the file.
TEST_CASE("a vectors file's note holds while the file is the noted version or grown from it by appends") {
  struct Case {
    const char* what;
    void (*change)(const std::string& file, const std::string& lock);
    bool noted;         // the note still serves
    std::size_t grown;  // keys appended since the note
  };
  const Case cases[] = {
      {"the version noted", [](const std::string&, const std::string&) {}, true, 0},
      {"grown by another writer's appends",
       [](const std::string& f, const std::string&) { append(f, {"x1", "x2"}); }, true, 2},
      {"grown by an append of a key the file holds",
       [](const std::string& f, const std::string&) { append(f, {"k7"}); }, false, 0},
      {"replaced by the same bytes",
       [](const std::string& f, const std::string&) { io::write_atomic(f, io::read_file(f)); }, false, 0},
      {"a damaged record", [](const std::string&, const std::string& lock) { flip_byte(lock, 40); }, false,
       0},
      {"a damaged filter",
       [](const std::string&, const std::string& lock) {
         flip_byte(lock, static_cast<long>(vstore::kFilterAt) + 9);
       },
       false, 0},
      {"the lock file emptied",
       [](const std::string&, const std::string& lock) { io::write_atomic(lock, ""); }, false, 0},
      {"rewritten in another form (other whitespace)",
       [](const std::string& f, const std::string&) {
         // Only a separator's whitespace changes, so the entries are the same but the bytes and
         // size are not.
         std::string bytes = io::read_file(f);
         bytes.replace(bytes.find(", "), 2, ",\n");
         io::write_atomic(f, bytes);
       },
       false, 0},
      {"edited in place in another form, same size",
       [](const std::string& f, const std::string&) {
         // The last byte becomes a newline and is written back through the same file, so the size
         // stays the same and only the content differs.
         std::string bytes = io::read_file(f);
         bytes.replace(bytes.size() - 1, 1, "\n");
         std::FILE* out = std::fopen(f.c_str(), "r+b");
         REQUIRE(out != nullptr);
         std::fwrite(bytes.data(), 1, bytes.size(), out);
         std::fclose(out);
       },
       false, 0},
      {"appended by hand in another form",
       [](const std::string& f, const std::string&) {
         // This entry is not in append_text's form, so it must not count as an append.
         REQUIRE(io::append_before_tail(f, vstore::kTail, ",\"y\": [1.5]"));
       },
       false, 0},
  };
  for (const Case& c : cases) {
    INFO(c.what);
    TempDir dir;
    const std::string file = dir / "vectors.json";
    const std::string lock = dir / "vectors.lock";
    // The lock is held for the whole case, because write_note refuses without it.
    io::ReentrantFileLock held(lock);
    const std::vector<std::string> keys = ids("k", 120);
    const std::string text = vstore::write_map(entries(keys));
    // The case relies on the file reaching kNoteFrom bytes, which 120 keys of 96 floats must give.
    REQUIRE(text.size() >= vstore::kNoteFrom);
    io::write_atomic(file, text);
    io::FileVersion v;
    v.stamp = io::stamp_apart(file);
    REQUIRE(v.stamp.known);
    // The mark is taken from the file's stamp and its known bytes, with kTail's size passed as
    // well.
    v.mark = io::mark_of(file, v.stamp, vstore::kTail.size(), text);
    vstore::KeyFilter filter = vstore::KeyFilter::sized_for(keys.size());
    for (const std::string& k : keys) filter.add(k);
    REQUIRE(vstore::write_note(lock, file, v, keys.size(), filter));

    c.change(file, lock);
    std::size_t appended = 0;
    // appended receives a count that is non-zero only when the file grew from the noted version.
    std::optional<vstore::VectorNote> note = vstore::current_note(lock, file, io::stamp_of(file), &appended);
    CHECK(note.has_value() == c.noted);
    if (!note) continue;
    CHECK(note->count == keys.size() + c.grown);
    CHECK((appended > 0) == (c.grown > 0));
    // The returned filter must still hold every original key, and after growth the appended keys
    // too.
    for (const std::string& k : keys) CHECK(note->filter.may_hold(k));
    if (c.grown) CHECK(note->filter.may_hold("x1"));
    // An append on the note alone leaves what a whole write of every entry gives.
    REQUIRE_FALSE(note->filter.may_hold("new"));
    append(file, {"new"});
    std::vector<std::string> all = keys;
    vstore::FlatMap whole = entries(all);
    if (c.grown) {
      vstore::FlatMap more = entries({"x1", "x2"});
      std::string expect = vstore::write_map(whole);
      // The last byte of write_map's output is dropped, and the appended texts and a closing "}"
      // go in its place.
      expect.pop_back();
      expect += vstore::append_text(more, true) + vstore::append_text(entries({"new"}), true) + "}";
      CHECK(io::read_file(file) == expect);
    } else {
      std::string expect = vstore::write_map(whole);
      expect.pop_back();
      CHECK(io::read_file(file) == expect + vstore::append_text(entries({"new"}), true) + "}");
    }
  }
}

TEST_CASE("a vectors file's note is kept only under its lock and only for its own file") {
  TempDir dir;
  const std::string file = dir / "vectors.json";
  const std::string lock = dir / "vectors.lock";
  const std::vector<std::string> keys = ids("k", 120);
  const std::string text = vstore::write_map(entries(keys));
  io::write_atomic(file, text);
  io::FileVersion v;
  v.stamp = io::stamp_apart(file);
  v.mark = io::mark_of(file, v.stamp, vstore::kTail.size(), text);
  vstore::KeyFilter filter = vstore::KeyFilter::sized_for(keys.size());
  for (const std::string& k : keys) filter.add(k);
  // Without the lock, nothing is noted or read.
  CHECK_FALSE(vstore::write_note(lock, file, v, keys.size(), filter));
  {
    io::ReentrantFileLock held(lock);
    REQUIRE(vstore::write_note(lock, file, v, keys.size(), filter));
    CHECK(vstore::read_note(lock, file).has_value());
    CHECK_FALSE(vstore::read_note(lock, dir / "other.json").has_value());
    // A writer that follows the file moves the note on by the words its
    // append changed, only while the note is the one it knew.
    const std::uint64_t sum = filter.checksum();
    std::vector<std::size_t> changed;
    // changed collects the indices of the filter words this add modified.
    filter.add("added", &changed);
    REQUIRE(io::append_before_tail(file, vstore::kTail, vstore::append_text(entries({"added"}), true)));
    io::FileVersion after;
    after.stamp = io::stamp_of(file);
    // (a file this new is marked from all its bytes)
    after.mark = io::mark_of(file, after.stamp, vstore::kTail.size(), io::read_file(file));
    // Passing the new stamp as the known old one fails: the note is still at v.stamp.
    CHECK_FALSE(vstore::advance_note(lock, file, after.stamp, sum, after, keys.size() + 1, filter, changed));
    REQUIRE(vstore::advance_note(lock, file, v.stamp, sum, after, keys.size() + 1, filter, changed));
    std::optional<vstore::VectorNote> moved = vstore::current_note(lock, file, io::stamp_of(file));
    REQUIRE(moved.has_value());
    CHECK(moved->count == keys.size() + 1);
    CHECK(moved->filter.words() == filter.words());
    // The same call a second time fails because the note has already moved past v.stamp.
    CHECK_FALSE(vstore::advance_note(lock, file, v.stamp, sum, after, keys.size() + 1, filter, changed));
    // A racy version needs the bytes to confirm it: never noted.
    io::FileVersion racy = v;
    racy.racy = true;
    CHECK_FALSE(vstore::write_note(lock, file, racy, keys.size(), filter));
  }
  // Once held leaves scope and the lock is released, no note is read.
  CHECK_FALSE(vstore::read_note(lock, file).has_value());
}

TEST_CASE("the key filter never forgets a key and seldom claims one it was not given") {
  const std::vector<std::string> keys = ids("memory-", 20000);
  vstore::KeyFilter f = vstore::KeyFilter::sized_for(keys.size());
  for (const std::string& k : keys) f.add(k);
  for (const std::string& k : keys) REQUIRE(f.may_hold(k));
  int claimed = 0;
  for (const std::string& k : ids("other-", 20000)) claimed += f.may_hold(k) ? 1 : 0;
  CHECK(claimed < 200);  // well under 1% at 16 bits a key or more
  // A filter sized for 20000 keys has room for twice as many but not for four times as many.
  CHECK(f.roomy(keys.size() * 2));
  CHECK_FALSE(f.roomy(keys.size() * 4));
}
