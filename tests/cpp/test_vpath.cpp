// Virtual paths of the folder views: exact readings of typical and odd paths
// (the fuzz target checks the general rules on any bytes).
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/vpath.hpp"

namespace vpath = orlith::vpath;

// Leading and trailing slashes are dropped but an empty segment between two inner slashes is kept,
// so "//code//ctx-1/" yields three segments with an empty middle one; the last case expects a
// lowered word longer in bytes than its segment.
TEST_CASE("paths split into segments with the root word lower-cased") {
  struct Case {
    const char* text;
    std::vector<std::string> segments;
    const char* word;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"///", {}, ""},
      {"/Agents/", {"Agents"}, "agents"},
      {"Agents/alice_b/memories.json", {"Agents", "alice_b", "memories.json"}, "agents"},
      {"//code//ctx-1/", {"code", "", "ctx-1"}, "code"},
      {"\xc3\x89T\xc3\x89/x", {"\xc3\x89T\xc3\x89", "x"}, "\xc3\xa9t\xc3\xa9"},
      {"\xc4\xb0/", {"\xc4\xb0"}, "i\xcc\x87"},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.text));
    // The input is held in a named string that outlives p.
    const std::string text = c.text;
    const vpath::Path p = vpath::parse(text);
    // Segments are copied into strings so they compare directly with the expected vector.
    std::vector<std::string> got(p.segments.begin(), p.segments.end());
    CHECK(got == c.segments);
    CHECK(p.word == c.word);
    // An input of only slashes counts as root, like the empty one.
    CHECK(p.is_root() == c.segments.empty());
  }
  const std::string text = "/a/b//c/";
  const vpath::Path p = vpath::parse(text);
  // Joining from index 1 rejoins with '/' and keeps the empty segment, giving "b//c"; index 4 is
  // past the three segments and yields an empty string.
  CHECK(vpath::join_from(p.segments, 1) == "b//c");
  CHECK(vpath::join_from(p.segments, 4).empty());
}

// A name is listed only if a non-empty prefix of the id, no longer than the id, is followed by '_'
// and exactly the file name; id_part takes the text after the last underscore up to the next dot,
// or the whole stem without an underscore.
TEST_CASE("listed names: an id prefix, an underscore and the file name") {
  struct Case {
    const char* name;
    const char* id;
    const char* file;
    bool listed;
    const char* id_part;
  };
  const Case cases[] = {
      {"3f9a_main.py", "3f9a2b7c", "main.py", true, "main"},
      {"3f9a2b7c_main.py", "3f9a2b7c", "main.py", true, "main"},
      {"3f9a2b7c0_main.py", "3f9a2b7c", "main.py", false, "main"},  // longer than the id
      {"_main.py", "3f9a", "main.py", false, "main"},               // empty prefix
      {"3f9b_main.py", "3f9a", "main.py", false, "main"},
      {"3f_my_file.tar.gz", "3f9a", "my_file.tar.gz", true, "file"},
      {"3f9a-main.py", "3f9a", "main.py", false, "3f9a-main"},
      {"\xc3\xa9"
       "a_x",
       "\xc3\xa9"
       "ab",
       "x", true, "x"},
      {"", "", "", false, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.name));
    CHECK(vpath::is_listed_name(c.name, c.id, c.file) == c.listed);
    CHECK(vpath::id_part(c.name) == c.id_part);
  }
  // Matches are removed left to right without overlap, so "aaa" keeps one "a"; an empty pattern
  // leaves the text unchanged.
  CHECK(vpath::remove_all("a--b----c", "--") == "abc");
  CHECK(vpath::remove_all("aaa", "aa") == "a");
  CHECK(vpath::remove_all("abc", "") == "abc");
}
