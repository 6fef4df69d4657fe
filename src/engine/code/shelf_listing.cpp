/*
 * Builds and reads back the names and paths of the code shelf's listing: language folders with
 * counts, id-prefixed file paths, virtual paths, session and snapshot files. It also maps report
 * names to method names and holds a constant table from languages to extensions. In that table
 * ".h" sits under both cpp and c.
 */
#include "orlith/engine/code/shelf_listing.hpp"

#include <initializer_list>

namespace orlith::code {

namespace {

// Sums the sizes of the parts first, so the result is built with a single reservation.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (std::string_view p : parts) out.append(p);
  return out;
}

}  // namespace

// Gives the index of word in kCategories, or -1 when it is not there.
int category_of(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kCategories.size(); ++i)
    if (word == kCategories[i]) return static_cast<int>(i);
  return -1;
}

const char* report_method(std::string_view name) noexcept {
  // "overview" is tested first, so a name holding both words maps to get_stats; nullptr means the
  // name names no report.
  if (text::contains(name, "overview")) return "get_stats";
  if (text::contains(name, "token_savings")) return "get_token_savings_report";
  return nullptr;
}

std::string language_folder_name(std::string_view language, std::int64_t count) {
  return concat({language, " (", std::to_string(count), ")"});
}

std::string file_path_of(std::string_view base, std::string_view id8, std::string_view name) {
  return concat({base, "/", id8, "_", name});
}

// The first two path segments are dropped; the name is the remaining segments joined from index 2.
std::string listed_name(const vpath::Path& p) { return vpath::join_from(p.segments, 2); }

// True only when an underscore exists after at least one character: "ab12cd34_main.py" has one,
// "_main.py" and "main.py" do not.
bool has_id_part(std::string_view name) noexcept {
  const std::size_t u = name.find('_');
  return u != std::string_view::npos && u > 0;
}

std::string virtual_file_path(std::string_view language, std::string_view name) {
  return concat({"virtual/", language, "/", name});
}

std::string session_name(std::string_view id) { return concat({"session_", id, ".json"}); }
std::string session_path(std::string_view id) { return concat({"sessions/", id, ".json"}); }
std::string session_of(std::string_view name) { return vpath::remove_all(name, ".json"); }

std::string snapshot_name(std::string_view sha8, std::string_view title) {
  return concat({sha8, "_", title, ".json"});
}
std::string snapshot_path(std::string_view sha8) { return concat({"snapshots/", sha8, ".json"}); }

// "1a2b3c4d_Title.json" loses ".json" and is cut at the first underscore, giving "1a2b3c4d"; with
// no underscore, find gives npos and the whole string is kept.
std::string snapshot_of(std::string_view name) {
  std::string sha = vpath::remove_all(name, ".json");
  return sha.substr(0, sha.find('_'));
}

const std::array<LanguageRow, 22>& language_extensions() noexcept {
  static constexpr std::array<LanguageRow, 22> kRows = {{
      {"python", {".py", ".pyw", ".pyi"}},
      {"javascript", {".js", ".jsx", ".mjs", ".cjs"}},
      {"typescript", {".ts", ".tsx"}},
      {"java", {".java"}},
      {"cpp", {".cpp", ".cc", ".cxx", ".hpp", ".h"}},
      {"c", {".c", ".h"}},
      {"csharp", {".cs"}},
      {"go", {".go"}},
      {"rust", {".rs"}},
      {"ruby", {".rb"}},
      {"php", {".php"}},
      {"swift", {".swift"}},
      {"kotlin", {".kt", ".kts"}},
      {"html", {".html", ".htm"}},
      {"css", {".css", ".less", ".scss", ".sass"}},
      {"sql", {".sql"}},
      {"shell", {".sh", ".bash", ".zsh", ".ps1", ".bat", ".cmd"}},
      {"yaml", {".yml", ".yaml"}},
      {"json", {".json", ".jsonc"}},
      {"toml", {".toml"}},
      {"markdown", {".md", ".mdx"}},
      {"xml", {".xml", ".xsd", ".xsl"}},
  }};
  return kRows;
}

}  // namespace orlith::code
