// The chunk vector index's files: following another writer's appends,
// appending in place only over the file last seen, moving an unreadable file
// aside; and the code-context store's lists by root.
#include <string>
#include <vector>

#include "orlith/core/fileio.hpp"
#include "orlith/core/text.hpp"
#include "orlith/engine/code/chunk_vectors.hpp"
#include "orlith/engine/code/context_store.hpp"

#include "support.hpp"

namespace orlith::code {
namespace {

using orlith::testing::TempDir;

// Packs entries in order, with each vector's start in block and its length; {a:[0.5,-1]} then
// {b:[1e-300,2]} give offsets 0 and 2, both of length 2.
vstore::FlatMap flat(const std::vector<std::pair<std::string, std::vector<double>>>& entries) {
  vstore::FlatMap m;
  for (const auto& [k, v] : entries) {
    m.keys.push_back(k);
    m.offset.push_back(m.block.size());
    m.length.push_back(static_cast<std::uint32_t>(v.size()));
    m.block.insert(m.block.end(), v.begin(), v.end());
  }
  return m;
}

// What the index notes after it wrote `m` whole.
SeenFile written(const std::string& file, const vstore::FlatMap& m) {
  // Writes the map whole and notes the file stamp, a mark computed from the stamp, the tail length
  // and the text, the entry count, and that the text is in the writer's own form.
  const std::string text = vstore::write_map(m);
  io::write_atomic(file, text);
  SeenFile s;
  s.stamp = io::stamp_of(file);
  s.mark = io::mark_of(file, s.stamp, vstore::kTail.size(), text);
  s.count = m.size();
  s.canonical = true;
  return s;
}

TEST_CASE("an append by another writer is read from the file's old end, and the file stays a whole rewrite") {
  TempDir dir;
  const std::string file = dir / "vectors.json";
  const auto a = flat({{"a", {0.5, -1.0}}, {"b", {1e-300, 2.0}}});
  const SeenFile mine = written(file, a);
  // Appends can only be followed from a noted state whose mark is followed.
  REQUIRE(mine.mark.followed());

  // A second index appends c; its count rises to 3, its stamp matches the file, and the file
  // equals a whole write of all three entries.
  SeenFile other = mine;  // a second index object, in step with the file
  const auto c = flat({{"c\xc3\xa9", {3.25, 0.1}}});
  REQUIRE(append_vectors(other, file, c));
  CHECK(other.count == 3);
  CHECK(other.stamp == io::stamp_of(file));
  CHECK(io::read_file(file) ==
        vstore::write_map(flat({{"a", {0.5, -1.0}}, {"b", {1e-300, 2.0}}, {"c\xc3\xa9", {3.25, 0.1}}})));

  vstore::PlainFile got;
  io::AppendMark next;
  // The first state, still at the old file, reads only the entry appended after its mark.
  REQUIRE(read_appended(mine, file, io::stamp_of(file), got, next));
  CHECK(got.keys == std::vector<std::string>{"c\xc3\xa9"});
  CHECK(got.block == std::vector<double>{3.25, 0.1});

  // The first object, now behind, must not append over the other's entry.
  SeenFile behind = mine;
  // The file has moved past what this state saw, so the append is refused, and the count and the
  // file stay unchanged.
  CHECK_FALSE(append_vectors(behind, file, flat({{"d", {1.0, 1.0}}})));
  CHECK(behind.count == 2);
  CHECK(io::read_file(file).find("\"d\"") == std::string::npos);
}

TEST_CASE("a file changed in any other way than an append is read whole") {
  TempDir dir;
  const std::string file = dir / "vectors.json";
  const auto a = flat({{"a", {1.0}}, {"b", {2.0}}});
  const SeenFile seen = written(file, a);
  REQUIRE(seen.mark.followed());
  vstore::PlainFile out;
  io::AppendMark next;

  // Nothing was appended, so read_appended gives false.
  SUBCASE("unchanged") { CHECK_FALSE(read_appended(seen, file, io::stamp_of(file), out, next)); }
  // A state noted as not in the writer's own form may not follow appends, even when one happened.
  SUBCASE("not in the writer's own form when seen") {
    SeenFile s = seen;
    s.canonical = false;
    SeenFile w = seen;
    REQUIRE(append_vectors(w, file, flat({{"c", {3.0}}})));
    CHECK_FALSE(read_appended(s, file, io::stamp_of(file), out, next));
  }
  // Same form, but a new file written whole, so the old mark no longer matches.
  SUBCASE("replaced by a longer file") {
    io::write_atomic(file, vstore::write_map(flat({{"a", {1.0}}, {"b", {2.0}}, {"c", {3.0}}})));
    CHECK_FALSE(read_appended(seen, file, io::stamp_of(file), out, next));
  }
  SUBCASE("grown in place by bytes that are no entries") {
    // These bytes sit before the closing tail but are not entries of the writer's form, so the
    // change cannot be read as an append.
    REQUIRE(io::append_before_tail(file, vstore::kTail, ", \"c\": [1.0], "));  // a comma before the brace
    CHECK_FALSE(read_appended(seen, file, io::stamp_of(file), out, next));
  }
  // A removed file can't be read from its old end.
  SUBCASE("gone") {
    io::remove_file(file);
    CHECK_FALSE(read_appended(seen, file, io::stamp_of(file), out, next));
  }
}

TEST_CASE("an unreadable vectors file is moved to the first free name beside it") {
  TempDir dir;
  const std::string file = dir / "vectors.json";
  io::write_atomic(file, "{broken");
  io::write_atomic(file + ".unreadable", "older");
  // ".unreadable" is taken, so the file goes to ".unreadable-1"; the older file is left alone and
  // the original name is freed.
  const std::string aside = move_aside(file);
  CHECK(aside == file + ".unreadable-1");
  CHECK(io::read_file(aside) == "{broken");
  CHECK(io::read_file(file + ".unreadable") == "older");
  CHECK_FALSE(io::lexists(file));
  // Once the file is gone, a second move throws io::Error.
  CHECK_THROWS_AS(move_aside(file), io::Error);
}

TEST_CASE("the vectors lock and the read lock share the agent's lock file, and agents name safe folders") {
  TempDir dir;
  // The id "team/a b" becomes a folder name without '/', under root/agents.
  const VectorPaths p = VectorPaths::of(dir.path(), "team/a b");
  CHECK(p.dir == io::join(io::join(dir.path(), "agents"), p.folder));
  CHECK(p.file == io::join(p.dir, "vectors.json"));
  CHECK(p.folder.find('/') == std::string::npos);
  // An empty id puts the agent's dir at agents itself.
  CHECK(VectorPaths::of(dir.path(), "").dir == io::join(dir.path(), "agents"));
  {
    // On one thread a second write lock and a read lock do not wait; all three are released at the
    // block's end, before the two readers below.
    auto w = lock_vectors(p);
    auto again = lock_vectors(p);   // re-entrant on the thread
    auto r = read_lock_vectors(p);  // the writer's own thread reads without waiting
  }
  auto r1 = read_lock_vectors(p);
  auto r2 = read_lock_vectors(p);  // readers side by side
}

TEST_CASE("the store's lists by root: what the file holds, an unknown kind empty") {
  TempDir dir;
  const AgentFiles f = AgentFiles::of(dir.path(), "agent/1");
  io::mkdir(f.dir, true, true);
  io::write_atomic(f.contexts, "[\n  {\n    \"file_path\": \"a.py\"\n  }\n]");
  // The file holds one record, so the list has one record with file_path a.py.
  const ContextListRef l = ContextStore::load(dir.path(), "agent/1", "file_contexts");
  REQUIRE(l->records.is_array());
  REQUIRE(l->records.array().size() == 1);
  CHECK(l->records.array()[0].find("file_path")->as_string() == "a.py");
  // A second load while the file is unchanged returns the same list object.
  CHECK(ContextStore::load(dir.path(), "agent/1", "file_contexts").get() ==
        l.get());  // shared while unchanged
  // No sessions file exists, so that list is empty; an unknown kind is empty too.
  CHECK(ContextStore::load(dir.path(), "agent/1", "coding_sessions")->records.array().empty());
  const ContextListRef other = ContextStore::load(dir.path(), "agent/1", "contexts");
  CHECK(other->records.array().empty());
  // A file that holds no array makes load throw std::invalid_argument.
  io::write_atomic(f.contexts, "{\"not\": \"a list\"}");
  CHECK_THROWS_AS(ContextStore::load(dir.path(), "agent/1", "file_contexts"), std::invalid_argument);
}

TEST_CASE("an agent's paths from its folder name are the paths from its id") {
  TempDir dir;
  // The ids include a slash, a space, an empty id, "..", and non-ASCII bytes.
  for (const std::string id : {"agent", "agent/1", "team/a b", "", "..", "\xc3\xa9quipe-\xe2\x82\xac_1"}) {
    CAPTURE(id);
    // ::in takes the already sanitized folder and ::of the raw id; both must give the same root,
    // folder, dir and files.
    const std::string folder = text::sanitize_id(id);
    const VectorPaths v = VectorPaths::of(dir.path(), id), w = VectorPaths::in(dir.path(), folder);
    CHECK(std::vector<std::string>{v.root, v.folder, v.dir, v.file} ==
          std::vector<std::string>{w.root, w.folder, w.dir, w.file});
    const AgentFiles a = AgentFiles::of(dir.path(), id), b = AgentFiles::in(dir.path(), folder);
    CHECK(std::vector<std::string>{a.dir, a.contexts, a.sessions} ==
          std::vector<std::string>{b.dir, b.contexts, b.sessions});
    CHECK(a.dir == v.dir);  // one folder per agent for both stores
    io::mkdir(a.dir, true, true);
    io::write_atomic(a.contexts, "[{\"file_path\": \"" + folder + ".py\"}]");
    // A load through AgentFiles shares the same list object as a load by root and id.
    const ContextListRef l = ContextStore::load(b, "file_contexts");
    CHECK(l.get() == ContextStore::load(dir.path(), id, "file_contexts").get());
    CHECK(l->records.array()[0].find("file_path")->as_string() == folder + ".py");
  }
}

}  // namespace
}  // namespace orlith::code
