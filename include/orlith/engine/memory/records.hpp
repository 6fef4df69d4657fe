// The records of the memory store's lists: how an id is matched, the order
// of a listing, a memory's update, the activity record, and the agents'
// folders. Pure C++ (no interpreter).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/json.hpp"

namespace ORLITH_API orlith {
namespace memory {

// A record's "id" as text for the beginning-of-id test: the text itself, ""
// when absent, the interpreter's str() form of a scalar, the JSON text of a
// list or map.
std::string id_text(const json::Value* id);
// The record's "id" is the text `id`.
bool id_equals(const json::Value& rec, std::string_view id);
// The record answers a lookup by `id`: its id is that text, or begins with it.
bool id_matches(const json::Value& rec, std::string_view id);

// The order of a listing, newest first: the records sorted by their
// "created_at" text (absent: ""), descending, stable. Nothing when a record
// holds a "created_at" that is not a text (the caller lets the interpreter
// compare them).
std::optional<std::vector<std::size_t>> newest_first(const std::vector<const json::Value*>& records);

// The text a memory is embedded from: its restatement, or its content when
// that is empty.
json::Value embedded_text(const json::Value& entry);
// Sets the members of `changes` (an object; anything else sets nothing) in
// the memory, except "id", and its "updated_at"; gives the new embedded
// text when the update changed it.
std::optional<json::Value> apply_update(json::Value& entry, json::Value changes, const std::string& now);

// An activity record, its members in stored order ("details" an empty
// object when `details` is null).
json::Value activity_record(std::string id, std::string_view agent_id, std::string_view log_type,
                            std::string_view action, std::string_view resource_type,
                            std::string_view resource_id, std::string_view actor_type,
                            std::string_view actor_id, json::Value details, std::string created_at);
// Activity records kept per agent: the oldest go beyond.
inline constexpr std::size_t kMaxActivityRecords = 1000;

// The folder names in the agents folder `base` (symbolic links to folders
// count); nothing when `base` does not exist.
std::optional<std::vector<std::string>> agent_names(const std::string& base);
// Removes an agent's folder `dir`: a symbolic link in its place as a link
// (what it points to is never touched); a folder is first moved to `aside`
// (a free name outside the agents folder, on the same file system) in one
// step, so that the whole agent goes or nothing does, and its content is
// removed there (what cannot be removed stays there, no longer an agent).
// False when there is nothing at `dir`.
bool remove_agent(const std::string& dir, const std::string& aside);

}  // namespace memory
}  // namespace orlith
