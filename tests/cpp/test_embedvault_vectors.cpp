// The memory vector index's C++ state: reading vector files (whole, damaged,
// grown by another writer), snapshots that grow under their readers, the key
// table and the ranking order.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/fileio.hpp"
#include "orlith/core/vector_file.hpp"
#include "orlith/core/vectors.hpp"
#include "orlith/engine/vectors/embedvault_vectors.hpp"

#include "support.hpp"

namespace io = orlith::io;
namespace vstore = orlith::vstore;
namespace vectors = orlith::vectors;
using orlith::testing::TempDir;

namespace {

// Builds a FlatMap with every value in one block: each entry records its start offset into the
// block and its length. For example, {"m1",{3,4}},{"m2",{0.5}} gives block {3,4,0.5}, offsets
// {0,2} and lengths {2,1}.
vstore::FlatMap flat(std::initializer_list<std::pair<std::string, std::vector<double>>> entries) {
  vstore::FlatMap m;
  for (const auto& [key, v] : entries) {
    m.keys.push_back(key);
    // The offset is taken before the insert, so it points at the entry's first value.
    m.offset.push_back(m.block.size());
    m.length.push_back(static_cast<std::uint32_t>(v.size()));
    m.block.insert(m.block.end(), v.begin(), v.end());
  }
  return m;
}

}  // namespace

TEST_CASE("a vector file reads whole, and a damaged one is left to the general reader") {
  TempDir dir;
  const std::string path = io::join(dir.path(), "vectors.json");
  const std::string good = vstore::write_map(flat({{"m1", {3.0, 4.0}}, {"m2", {0.5}}}));

  io::write_atomic(path, good);
  vectors::FileRead read;
  // The plain form was recognised, so keys, values and the file stamp come straight from this
  // read.
  vectors::read_vector_file(path, read);
  REQUIRE(read.plain);
  CHECK(read.pf.canonical);
  CHECK(read.stamp.known);
  CHECK(read.stamp.size == good.size());
  CHECK(read.pf.keys == std::vector<std::string>{"m1", "m2"});
  vectors::ChunkRef c = vectors::chunk_of(read.pf);
  REQUIRE(c->count() == 2);
  CHECK(c->at(0, 1) == 4.0);
  CHECK(c->length[1] == 1);
  // The norm of {3,4} is sqrt(9+16) = 5.
  CHECK(c->norm[0] == 5.0);
  // The raw bytes are kept only when the plain form fails, so a successful read leaves them empty.
  CHECK(read.bytes.empty());

  // Cut short, garbled, or not of the plain form: every byte is kept for the
  // general reader, which gives the exact error (or reads the other form).
  const std::vector<std::string> damaged = {
      good.substr(0, good.size() / 2),
      good.substr(0, good.size() - 1),
      std::string("\0\0\0\0", 4),
      "",
      "{\"m1\": [1, 2]}",
      "[1.0, 2.0]",
      "{\"m1\": [1.0, \"x\"]}",
      "{\"m1\": [1.0]} trailing",
  };
  // The same FileRead is reused for every input, so each read must reset plain and replace bytes
  // completely.
  for (const std::string& bytes : damaged) {
    CAPTURE(bytes);
    io::write_atomic(path, bytes);
    vectors::read_vector_file(path, read);
    CHECK_FALSE(read.plain);
    CHECK(read.bytes == bytes);
  }

  io::remove_file(path);
  // A missing file is not treated as damaged: it throws instead of handing back bytes.
  CHECK_THROWS_AS(vectors::read_vector_file(path, read), io::Error);
}

TEST_CASE("entries another writer appended are read from the file's end, anything else is not") {
  TempDir dir;
  const std::string path = io::join(dir.path(), "vectors.json");
  const vstore::FlatMap first = flat({{"m1", {1.0, 2.0}}});
  io::write_atomic(path, vstore::write_map(first));
  vectors::FileRead read;
  vectors::read_vector_file(path, read);
  REQUIRE(read.mark.followed());
  // Each call reads against the stamp and mark of the first read and the file's current stamp,
  // with a fresh AppendMark for the next position.
  auto appended = [&](vstore::PlainFile& out) {
    io::AppendMark next;
    return vectors::read_appended(path, read.stamp, read.mark, io::stamp_of(path), read.pf.canonical, true,
                                  out, next);
  };
  vstore::PlainFile pf;
  // The file is unchanged since the read, so there is nothing to return.
  CHECK_FALSE(appended(pf));  // nothing new

  // Covers a non-ASCII key and an empty vector, both of which must survive the append.
  const vstore::FlatMap more = flat({{"m2", {0.25}}, {"m\xc3\xa9", {}}});
  REQUIRE(io::append_before_tail(path, vstore::kTail, vstore::append_text(more, true)));
  REQUIRE(appended(pf));
  CHECK(pf.keys == more.keys);
  // The chunk holds only the appended entries, so its first row is m2's value.
  CHECK(vectors::chunk_of(pf)->at(0, 0) == 0.25);

  // Not canonical when read, a damaged tail, a file replaced or shrunk.
  io::AppendMark next;
  // A file that was not canonical when read is never followed by appends.
  CHECK_FALSE(vectors::read_appended(path, read.stamp, read.mark, io::stamp_of(path), false, true, pf, next));
  {
    // The stamp is taken after the earlier append, so only the torn entry is new, and it is
    // refused.
    const io::FileStamp before = io::stamp_of(path);
    REQUIRE(io::append_before_tail(path, vstore::kTail, ", \"m3\": [1.0"));
    CHECK_FALSE(vectors::read_appended(path, before, read.mark, io::stamp_of(path), true, true, pf, next));
  }
  // The file is rewritten whole with the old entry as a prefix; this is a replacement, not an
  // append.
  io::write_atomic(path, vstore::write_map(flat({{"m1", {1.0, 2.0}}, {"m9", {9.0}}})));
  CHECK_FALSE(appended(pf));
  io::write_atomic(path, "{}");
  CHECK_FALSE(appended(pf));
  io::remove_file(path);
  CHECK_FALSE(appended(pf));
}

// Copies out each key text so whole tables can be compared at once.
static std::vector<std::string> texts_of(const vectors::KeyTexts& k) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < k.size(); ++i) out.emplace_back(k[i]);
  return out;
}

TEST_CASE("a snapshot grows in place while it has room, and a reader of the old one sees it unchanged") {
  auto snap = std::make_shared<vectors::Snapshot>();
  const double v[] = {1.0, 2.0};
  std::vector<std::string> keys = {"a", "b"};
  vectors::append_entries(
      snap, keys,
      {vectors::Slot{vectors::make_chunk(v, 2), 0}, vectors::Slot{vectors::make_chunk(v + 1, 1), 0}});
  REQUIRE(snap->size() == 2);
  // The first append reserves room beyond the two entries, which is what lets the next append grow
  // in place.
  CHECK(snap->slots.capacity() >= 16);
  // These pointers are saved to prove that the object and its key storage were not reallocated.
  const vectors::Snapshot* same = snap.get();
  const char* first_text = snap->jkeys[0].data();
  std::vector<std::string> more = {"c"};
  vectors::append_entries(snap, more, {vectors::Slot{vectors::make_chunk(v, 1), 0}});
  CHECK(snap.get() == same);                   // room: in place
  CHECK(snap->jkeys[0].data() == first_text);  // the texts there did not move
  CHECK(texts_of(snap->jkeys) == std::vector<std::string>{"a", "b", "c"});

  // The second owner stands for a reader holding the old snapshot while the writer grows it.
  std::shared_ptr<const vectors::Snapshot> reader = snap;
  std::vector<std::string> many(20, "k");
  std::vector<vectors::Slot> slots(20, vectors::Slot{vectors::make_chunk(v, 2), 0});
  vectors::append_entries(snap, many, slots);
  CHECK(snap.get() != reader.get());  // no room: a bigger copy takes its place
  CHECK(reader->size() == 3);
  CHECK(texts_of(reader->jkeys) == std::vector<std::string>{"a", "b", "c"});
  CHECK(snap->size() == 23);
  CHECK(snap->jkeys[22] == "k");
  // Slot 1 was made from v+1 with length 1, so it holds only 2.0, and its norm is 2.0.
  CHECK(snap->slots[1].at(0) == 2.0);
  CHECK(snap->slots[1].norm() == 2.0);
}

TEST_CASE("the key table answers as a dict: the last equal key wins, absent keys are absent") {
  // Keys by value, with colliding hashes on purpose.
  const std::vector<std::string> keys = {"x", "y", "x", "z"};
  const std::vector<std::int64_t> hash = {7, 7 + 16, 7, -5};
  vectors::KeyTable t;
  // The table is sized and marked usable before any insert.
  t.size_for(keys.size());
  t.usable = true;
  for (std::uint32_t i = 0; i < keys.size(); ++i)
    t.insert(hash[i], i, [&](std::uint32_t s) { return keys[s] == keys[i]; });
  auto find = [&](const std::string& k, std::int64_t h) {
    return t.find(h, [&](std::uint32_t s) { return keys[s] == k; });
  };
  CHECK(find("x", 7) == 2);
  CHECK(find("y", 7 + 16) == 1);
  CHECK(find("z", -5) == 3);
  // A matching hash is not enough: the predicate must also accept the key.
  CHECK(find("w", 7) == -1);
  // The right key under the wrong hash is not found, so lookup goes by hash first.
  CHECK(find("x", 8) == -1);
  CHECK_FALSE(t.unique);
  CHECK_FALSE(t.room_for(5));

  vectors::KeyTable u;
  u.size_for(2);
  u.usable = true;
  REQUIRE(u.buckets.size() == 16);
  // A table sized for 2 has 16 buckets, which take 8 entries but not 9.
  CHECK(u.room_for(8));
  CHECK_FALSE(u.room_for(9));
  // Every entry shares hash 3, so all eight sit on one chain and each must still be reachable.
  for (std::uint32_t i = 0; i < 8; ++i) u.add_new(3, i);  // one bucket chain
  for (std::uint32_t i = 0; i < 8; ++i)
    CHECK(u.find(3, [&](std::uint32_t s) { return s == i; }) == static_cast<std::int64_t>(i));
}

TEST_CASE("ranking is the stable descending order, whichever sort runs") {
  // The expected order is: 0.9 at positions 1 and 5, then 0.5 at 0, 2 and 7, then 1e-300 at 6,
  // then -0.0 at 3 and 0.0 at 4. The last two compare equal and keep index order.
  const std::vector<double> scores = {0.5, 0.9, 0.5, -0.0, 0.0, 0.9, 1e-300, 0.5};
  const std::vector<std::size_t> all = {1, 5, 0, 2, 7, 6, 3, 4};
  CHECK(vectors::first_ranked(scores, scores.size()) == all);
  // Every cut is checked, from none to all.
  for (std::size_t end = 0; end <= scores.size(); ++end) {
    CAPTURE(end);
    CHECK(vectors::first_ranked(scores, end) == std::vector<std::size_t>(all.begin(), all.begin() + end));
  }
  // Many entries, few wanted: the partial sort gives the same first ones.
  std::vector<double> many(1000);
  // Values run from 0 to 10 with about 91 ties each, so stability decides the order within each
  // score.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>((i * 37) % 11);
  const auto whole = vectors::first_ranked(many, many.size());
  const auto few = vectors::first_ranked(many, 20);
  CHECK(few == std::vector<std::size_t>(whole.begin(), whole.begin() + 20));
  CHECK(few[0] == 8);  // the first position holding the highest score, 10
  // Neither -0.0 nor 1e-300 counts as NaN.
  CHECK_FALSE(vectors::has_nan(scores));
  CHECK(vectors::has_nan({1.0, std::nan("")}));
}
