// The code folder view's tree: its categories, the names and paths it lists
// cached files, sessions, snapshots and reports under, and the walks over an
// agent's cached-file records (folders by language, the files of one
// language, the one record a listed name stands for).
//
// The walks are written once over a "road": a type that reads records of one
// representation. JsonRecords reads the store's own C++ list; a binding adds
// a road over the host's objects. A road R supplies
//   R::Val                      a field value (null: the key is absent)
//   R::size(recs), R::at(recs, i)
//   R::is_map(rec), R::reject(rec)   reject: the error of a record that is not
//                                    a map (it throws)
//   R::get(rec, key), R::is_str(v), R::is_null(v), R::truthy(v)
//   R::text(v, scratch)         the UTF-8 (WTF-8) text of a str value; the
//                               view may point into `scratch`
//   R::int_ok(v)                whether an integer field takes the value
// The order in which a walk reads fields is part of its contract: a road
// over host objects may run host code on a read.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/json.hpp"
#include "orlith/core/keyword_score.hpp"
#include "orlith/core/text.hpp"
#include "orlith/core/vpath.hpp"

namespace ORLITH_API orlith {
namespace code {

// ---- the tree ----------------------------------------------------------------------

// The categories at the root, in listing order, and the view's step that
// lists each.
inline constexpr std::array<const char*, 4> kCategories = {"files", "sessions", "snapshots", "stats"};
inline constexpr std::array<const char*, 4> kListers = {"_list_files", "_list_sessions", "_list_snapshots",
                                                        "_list_stats"};
// The index of `word` (already lower-cased) in kCategories, or -1.
int category_of(std::string_view word) noexcept;

// How many of the newest sessions and snapshots a listing shows, and how
// many log entries the statistics count at most.
inline constexpr std::size_t kSessionsShown = 20;
inline constexpr long kSnapshotsShown = 20;
inline constexpr long kCommitsCounted = 100;

// The report files under "stats", in order.
inline constexpr std::array<const char*, 2> kReports = {"overview.json", "token_savings.json"};
// The store operation that a report file name stands for (null: none): a
// name holding "overview" is the statistics, "token_savings" the savings
// report.
const char* report_method(std::string_view name) noexcept;

// A language's folder: "<language> (<count>)", path "files/<language>".
std::string language_folder_name(std::string_view language, std::int64_t count);
// The listed path of a cached file: base + "/" + the first 8 characters of
// its id ("unknown" without one) + "_" + its file name.
std::string file_path_of(std::string_view base, std::string_view id8, std::string_view name);
// The listed name of a path under "files/<language>/": everything after
// the language, so that a file name holding "/" still names its own context.
std::string listed_name(const vpath::Path& p);
// A listed name can only name a context when it has a non-empty id part
// before its first "_".
bool has_id_part(std::string_view name) noexcept;
// The path a file written as files/<language>/<name> is cached under when
// its metadata gives none: "virtual/<language>/<name>".
std::string virtual_file_path(std::string_view language, std::string_view name);

// A session's listed name "session_<id>.json" and its path
// "sessions/<id>.json" (id: the first 12 characters of its session id).
std::string session_name(std::string_view id);
std::string session_path(std::string_view id);
// The session id a session file name stands for (every ".json" removed).
std::string session_of(std::string_view name);
// A snapshot's listed name "<sha8>_<message40>.json" and its path
// "snapshots/<sha8>.json".
std::string snapshot_name(std::string_view sha8, std::string_view title);
std::string snapshot_path(std::string_view sha8);
// The commit a snapshot file name stands for: every ".json" removed, then
// the text before the first "_".
std::string snapshot_of(std::string_view name);

// Fields copied from a cached-file record into what the view hands out, in
// order, each with what stands in when the record lacks it.
enum class Missing { EmptyText, Zero, EmptyList };
struct CopiedField {
  const char* key;
  Missing missing;
};
// The "metadata" of a read cached file.
inline constexpr std::array<CopiedField, 10> kReadMetadata = {{
    {"file_path", Missing::EmptyText},
    {"language", Missing::EmptyText},
    {"line_count", Missing::Zero},
    {"size_bytes", Missing::Zero},
    {"content_hash", Missing::EmptyText},
    {"token_estimate", Missing::Zero},
    {"access_count", Missing::Zero},
    {"created_at", Missing::EmptyText},
    {"last_accessed_at", Missing::EmptyText},
    {"keywords", Missing::EmptyList},
}};
// A snapshot's entry for one cached file (its content, as JSON text).
inline constexpr std::array<CopiedField, 7> kSnapshotSummary = {{
    {"file_path", Missing::EmptyText},
    {"file_name", Missing::EmptyText},
    {"content_hash", Missing::EmptyText},
    {"language", Missing::EmptyText},
    {"line_count", Missing::Zero},
    {"size_bytes", Missing::Zero},
    {"token_estimate", Missing::Zero},
}};

// The language extensions the view publishes, in order.
struct LanguageRow {
  const char* language;
  std::array<const char*, 6> extensions;  // null after the last
};
const std::array<LanguageRow, 22>& language_extensions() noexcept;

// ---- the store's own records --------------------------------------------------------

// The road over the store's C++ list (an array of objects).
struct JsonRecords {
  using Val = const json::Value*;
  static std::size_t size(const json::Value& r) { return r.array_items().size(); }
  static const json::Value* at(const json::Value& r, std::size_t i) { return &r.array_items()[i]; }
  static bool is_map(const json::Value* rec) { return rec->is_object(); }
  static const char* type_name(const json::Value* rec) { return kw::type_name(*rec); }
  static Val get(const json::Value* rec, const char* key) { return rec->find(key); }
  static bool is_str(Val v) { return v->is_string(); }
  static bool is_null(Val v) { return v->is_null(); }
  static std::string_view text(Val v, std::string&) { return v->as_string(); }
  static bool truthy(Val v) { return kw::truthy(*v); }
  static bool int_ok(Val v) {
    return v->is_bool() || v->is_integer() || (v->is_float() && std::isfinite(v->as_double()));
  }
};

// ---- walks --------------------------------------------------------------------------

// The number of contexts per language key, in code-point order (byte order
// of UTF-8). A context without "language" counts as "other"; a "language"
// that is not text names no folder.
template <class R, class Recs>
std::map<std::string, std::int64_t> language_counts(const Recs& recs) {
  std::map<std::string, std::int64_t> counts;
  std::string scratch;
  for (std::size_t i = 0, n = R::size(recs); i < n; ++i) {
    auto rec = R::at(recs, i);
    if (!R::is_map(rec)) R::reject(rec);
    typename R::Val v = R::get(rec, "language");
    if (v == nullptr)
      ++counts["other"];
    else if (R::is_str(v))
      ++counts[std::string(R::text(v, scratch))];
  }
  return counts;
}

// The contexts of one language key, in list order ("other": those without
// a language).
template <class R, class Recs>
auto select_language(const Recs& recs, std::string_view lang) {
  using Rec = decltype(R::at(recs, 0));
  std::vector<Rec> selected;
  std::string scratch;
  for (std::size_t i = 0, n = R::size(recs); i < n; ++i) {
    Rec rec = R::at(recs, i);
    if (!R::is_map(rec)) R::reject(rec);
    typename R::Val v = R::get(rec, "language");
    const bool match = v == nullptr ? lang == "other" : (R::is_str(v) && R::text(v, scratch) == lang);
    if (match) selected.push_back(rec);
  }
  return selected;
}

// The index of the one context whose listed name is `name`: the text before
// its file name must be a prefix of its id. None or several: -1 (a short or
// crafted id part never picks someone else's context).
template <class R, class Recs>
std::ptrdiff_t find_listed(const Recs& recs, std::string_view name) {
  std::ptrdiff_t found = -1;
  std::string s1, s2;
  for (std::size_t i = 0, n = R::size(recs); i < n; ++i) {
    auto rec = R::at(recs, i);
    if (!R::is_map(rec)) R::reject(rec);
    typename R::Val id = R::get(rec, "id");
    typename R::Val file_name = R::get(rec, "file_name");
    if (id == nullptr || !R::is_str(id)) continue;
    if (file_name != nullptr && !R::is_str(file_name)) continue;
    std::string_view fn = file_name ? R::text(file_name, s1) : std::string_view("unknown");
    if (!vpath::is_listed_name(name, R::text(id, s2), fn)) continue;
    if (found >= 0) return -1;
    found = static_cast<std::ptrdiff_t>(i);
  }
  return found;
}

// A cached file's entry in a listing made without the node factory.
template <class Val>
struct FileEntry {
  Val file_name;          // the record's "file_name" (null: absent)
  std::string_view name;  // its text, or "unknown"
  std::string path;       // file_path_of(base, ...)
};

// The entry of a context, when every value the node factory would take
// fits it (its integer fields, a text or null date, text language, file
// name and id); nothing when the context is left out. The views point into
// the record or into `s1`.
template <class R, class Rec>
std::optional<FileEntry<typename R::Val>> file_entry(const Rec& rec, std::string_view base, std::string& s1,
                                                     std::string& s2) {
  // The checks that may run host code (number conversions, truth) come
  // first; the values read after them are used without any call between.
  for (const char* key : {"size_bytes", "line_count", "token_estimate"}) {
    typename R::Val v = R::get(rec, key);
    if (v != nullptr && !R::int_ok(v)) return std::nullopt;
  }
  typename R::Val date = R::get(rec, "last_accessed_at");
  if (date == nullptr || !R::truthy(date)) date = R::get(rec, "created_at");
  if (date != nullptr && !R::is_null(date) && !R::is_str(date)) return std::nullopt;
  typename R::Val lang = R::get(rec, "language");
  if (lang != nullptr && !R::is_str(lang)) return std::nullopt;
  typename R::Val file_name = R::get(rec, "file_name");
  typename R::Val id = R::get(rec, "id");
  if (file_name != nullptr && !R::is_str(file_name)) return std::nullopt;
  if (id != nullptr && !R::is_str(id)) return std::nullopt;

  std::string_view name = file_name ? R::text(file_name, s1) : std::string_view("unknown");
  std::string_view id8 = id ? text::head(R::text(id, s2), 8) : std::string_view("unknown");
  return FileEntry<typename R::Val>{file_name, name, file_path_of(base, id8, name)};
}

}  // namespace code
}  // namespace orlith
