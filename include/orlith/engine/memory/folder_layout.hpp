// The layout of the memory store's virtual folder tree: the root words it
// offers, the sub-folders of each, the store operations behind each record
// root, the names records are listed under and the rules that lead a listed
// name back to one record; the folder kinds, access words and permission
// table that the folder view publishes.
//
// Texts are UTF-8 (WTF-8 for text a host handed over); "characters" are code
// points, as Python counts them.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "orlith/api.hpp"
#include "orlith/core/clock.hpp"

namespace ORLITH_API orlith {
namespace memory {

// The four record lists of the store.
enum class Records { Memories, Documents, Checkpoints, Logs };

// One record root: its word, the store's operations for its list and the
// folder view's own names for it.
struct Root {
  const char* word;  // "context", "documents", "checkpoints", "logs"
  Records kind;
  const char* lister;               // store.list_memories(agent_id, sub, limit=...)
  const char* getter;               // store.get_memory_by_id(agent_id, id)
  const char* deleter;              // store.delete_memory(agent_id, id)
  const char* counter;              // store.count_memories(agent_id, sub)
  const char* converter;            // the view's _memories_to_nodes
  const char* records_param;        // its list parameter's name
  long limit;                       // how many records a folder listing asks for
  std::array<const char*, 4> subs;  // the offered sub-folders (null after the last)
};

// The record roots in listing order.
const std::array<Root, 4>& roots() noexcept;
// The root of `word` (already lower-cased), or null.
const Root* root_for(std::string_view word) noexcept;
const Root& root_of(Records kind) noexcept;

// What the tree's root lists, in order: the four record roots, then "agents".
inline constexpr std::array<const char*, 5> kTopWords = {"context", "documents", "checkpoints", "logs",
                                                         "agents"};

// Shortest id prefix that names a record: the 8 characters a listed name
// carries. Anything shorter could pick a record nobody named.
inline constexpr std::size_t kMinIdPart = 8;

// The time-stamp part of a listed name: the first 19 characters of the
// record's "created_at" text with every ":" made "-"; "unknown" when that
// text is empty (or missing: pass "").
std::string stamp_part(std::string_view created);

// The name a record is listed under, from the text of its "created_at" (""
// when missing) and of its id: "<stamp>_<id8>.json" for a memory,
// "Checkpoint_<stamp>_<id8>.json", "Log_<stamp>_<id8>.txt", and for a
// document without a file name of its own "Doc_<id8>.md" (id8: the id's
// first 8 characters).
std::string listed_name(Records kind, std::string_view created, std::string_view id);

// The id prefix a listed file name stands for, or nothing when the name
// cannot name a record by id: its id part (orlith/core/vpath.hpp) of at least
// kMinIdPart characters; a document's name must moreover have the "Doc_...md"
// form (a document is first looked up by its own name).
std::optional<std::string_view> id_prefix(Records kind, std::string_view name) noexcept;

// A new document's name when the path gives none: "doc_" and the local time
// as %Y%m%d_%H%M%S, ".md".
std::string timed_document_name(const clock::LocalDateTime& t);

// The text an activity record reads as: "<created> - <action>\n\nDetails:\n"
// and its details as JSON text.
std::string log_text(std::string_view created, std::string_view action, std::string_view details_json);

// ---- folder kinds and permissions ----------------------------------------------

// The flags of a permission row, in order.
inline constexpr std::array<const char*, 6> kFlagNames = {"user_read",  "user_write",  "user_delete",
                                                          "agent_read", "agent_write", "agent_delete"};
// A row's defaults (what a row made with no arguments grants).
inline constexpr std::array<bool, 6> kFlagDefaults = {true, false, false, true, true, false};

// One folder kind: its member name, its folder and its permission row.
struct FolderKind {
  const char* member;
  const char* folder;
  std::array<bool, 6> flags;
};
const std::array<FolderKind, 10>& folder_kinds() noexcept;

// The access words: member name and value.
struct AccessWord {
  const char* member;
  const char* value;
};
const std::array<AccessWord, 6>& access_words() noexcept;

// The flag (index into kFlagNames) that answers whether `actor` ("user" or
// "agent") may do `action` ("read", "write" or "delete"); -1 for any other
// actor or action (never permitted).
int permission_flag(std::string_view actor, std::string_view action) noexcept;

}  // namespace memory
}  // namespace orlith
