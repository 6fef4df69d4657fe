/*
 * Builds and takes apart the names and paths of a virtual listing. It covers category lookup, a
 * report method chosen by name, language folder labels, id-prefixed file paths, session and
 * snapshot names and paths, and a table of languages with their file extensions. Every function is
 * plain string work with no shared state. snapshot_of reverses snapshot_name by removing ".json"
 * and cutting at the first underscore.
 */
#include "orlith/shelf/listing.hpp"

namespace orlith::shelf {

// Linear search over kCategories that returns the index of the first equal entry, or -1 when none
// matches.
int category_of(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kCategories.size(); ++i)
    if (word == kCategories[i]) return static_cast<int>(i);
  return -1;
}

// "overview" is tested first, so a name holding both words maps to get_stats; nullptr means no
// report method applies.
const char* report_method(std::string_view name) noexcept {
  if (text::contains(name, "overview")) return "get_stats";
  if (text::contains(name, "token_savings")) return "get_token_savings_report";
  return nullptr;
}

// For example, language "python" with count 3 gives "python (3)"; std::to_string keeps the minus
// sign of a negative count.
std::string language_folder_name(std::string_view language, std::int64_t count) {
  std::string out(language);
  out += " (";
  out += std::to_string(count);
  out += ')';
  return out;
}

// Joins as base/id8_name: base "py", id8 "ab12cd34" and name "x.py" give "py/ab12cd34_x.py"; the
// reserve counts the two one-byte separators, so the appends need one allocation at most.
std::string file_path_of(std::string_view base, std::string_view id8, std::string_view name) {
  std::string path;
  path.reserve(base.size() + id8.size() + name.size() + 2);
  path.append(base).append("/").append(id8).append("_").append(name);
  return path;
}

// Joins the path's segments from index 2 onward.
std::string listed_name(const vpath::Path& p) { return vpath::join_from(p.segments, 2); }

// True only when an underscore exists past position 0: "ab_x.py" yes, "_x.py" no, "abx.py" no;
// this matches the id8_name form that file_path_of writes.
bool has_id_part(std::string_view name) noexcept {
  const std::size_t u = name.find('_');
  return u != std::string_view::npos && u > 0;
}

// Builds virtual/<language>/<name> and checks neither part.
std::string virtual_file_path(std::string_view language, std::string_view name) {
  std::string path = "virtual/";
  path.append(language).append("/").append(name);
  return path;
}

// Gives "session_<id>.json"; an empty id gives "session_.json".
std::string session_name(std::string_view id) {
  std::string out = "session_";
  out.append(id).append(".json");
  return out;
}

// Gives "sessions/<id>.json", a path in another folder than the name from session_name.
std::string session_path(std::string_view id) {
  std::string out = "sessions/";
  out.append(id).append(".json");
  return out;
}

// Only ".json" is removed, so session_of("session_ab.json") keeps the "session_" prefix and gives
// "session_ab".
std::string session_of(std::string_view name) { return vpath::remove_all(name, ".json"); }

std::string snapshot_name(std::string_view sha8, std::string_view title) {
  std::string out(sha8);
  out.append("_").append(title).append(".json");
  return out;
}

std::string snapshot_path(std::string_view sha8) {
  std::string out = "snapshots/";
  out.append(sha8).append(".json");
  return out;
}

// "ab12cd34_title.json" becomes "ab12cd34_title" and then "ab12cd34"; with no underscore, find
// returns npos and substr keeps the whole text.
std::string snapshot_of(std::string_view name) {
  std::string sha = vpath::remove_all(name, ".json");
  return sha.substr(0, sha.find('_'));
}

// The array size 22 must equal the row count; ".h" appears under both cpp and c, so that extension
// alone does not pick one language.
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

}  // namespace orlith::shelf
