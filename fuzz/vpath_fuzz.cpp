// libFuzzer target for the virtual paths of both folder views, on any bytes
// (the views hand over WTF-8, but nothing here may rely on it):
//
// - parse: the segments joined with "/" give back the text without its
//   slashes at both ends, one segment more than that text has slashes, the
//   root exactly when nothing is left, and the root word is the first
//   segment lower-cased;
// - id_part: a piece of the name after its last "_" and before the first "."
//   that follows, holding neither;
// - is_listed_name: true exactly for some non-empty prefix of the id, "_"
//   and the file name.
//
// Any disagreement or memory error stops the run. Build with
// fuzz/build_json_reader_fuzz.sh; run by hand, e.g.
//   build/fuzz/fuzz/vpath_fuzz -max_total_time=300          (libFuzzer)
//   build/fuzz/fuzz/vpath_fuzz -runs=2000000 -seed=1 FILE   (seeded driver)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orlith/core/text.hpp"
#include "orlith/core/vpath.hpp"

namespace vpath = orlith::vpath;

namespace {

[[noreturn]] void fail(const char* what) {
  __builtin_printf("disagreement: %s\n", what);
  __builtin_trap();
}

void check_parse(std::string_view text) {
  const vpath::Path p = vpath::parse(text);
  std::size_t b = 0, e = text.size();
  while (b < e && text[b] == '/') ++b;
  while (e > b && text[e - 1] == '/') --e;
  const std::string_view rest = text.substr(b, e - b);
  if (vpath::trim_slashes(text) != rest) fail("trim_slashes");
  if (rest.empty()) {
    if (!p.is_root() || !p.word.empty()) fail("an empty path is the root");
    return;
  }
  std::size_t slashes = 0;
  for (char c : rest) slashes += c == '/';
  if (p.size() != slashes + 1) fail("one segment per slash and one more");
  if (vpath::join_from(p.segments, 0) != rest) fail("segments join back to the path");
  for (std::string_view s : p.segments) {
    if (s.data() < text.data() || s.data() + s.size() > text.data() + text.size())
      fail("segment outside the text");
  }
  if (p.word != orlith::text::lower(p.segments.front())) fail("root word");
  if (p.size() > 1 && vpath::join_from(p.segments, 1) != rest.substr(p.segments[0].size() + 1))
    fail("join_from(1)");
}

void check_id_part(std::string_view name) {
  const std::string_view part = vpath::id_part(name);
  if (part.data() < name.data() || part.data() + part.size() > name.data() + name.size())
    fail("id part outside");
  if (part.find('_') != std::string_view::npos || part.find('.') != std::string_view::npos)
    fail("id part holds _ or .");
  const std::size_t u = name.rfind('_');
  const std::size_t start = u == std::string_view::npos ? 0 : u + 1;
  if (static_cast<std::size_t>(part.data() - name.data()) != start) fail("id part starts after the last _");
  const std::size_t end = start + part.size();
  if (end != name.size() && name[end] != '.') fail("id part ends at a .");
}

void check_listed(std::string_view name, std::string_view id, std::string_view file_name) {
  bool expected = false;
  if (name.size() >= file_name.size() + 2) {
    const std::size_t cut = name.size() - file_name.size() - 1;
    expected = name[cut] == '_' && name.substr(cut + 1) == file_name &&
               id.substr(0, cut) == name.substr(0, cut) && id.size() >= cut;
  }
  if (vpath::is_listed_name(name, id, file_name) != expected) fail("is_listed_name");
  // Every non-empty prefix of the id names the file.
  for (std::size_t k = 1; k <= id.size() && k <= 16; ++k) {
    const std::string listed = std::string(id.substr(0, k)) + "_" + std::string(file_name);
    if (!vpath::is_listed_name(listed, id, file_name)) fail("a listed name is not recognised");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_parse(text);
  check_id_part(text);
  // Three parts split at the first two NUL bytes: a name, an id, a file name.
  const std::size_t a = text.find('\0');
  const std::size_t b = a == std::string_view::npos ? a : text.find('\0', a + 1);
  if (b != std::string_view::npos)
    check_listed(text.substr(0, a), text.substr(a + 1, b - a - 1), text.substr(b + 1));
  return 0;
}
