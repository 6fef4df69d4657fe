/*
 * Holds the memory folder layout as constant tables: four roots, each with a record kind, method
 * names, a folder word, a number and up to four subfolder words; ten folder kinds with six flags
 * each; and six access words. It also builds listing names from a record's creation text and id,
 * reads an id prefix back out of a listing name, and maps an actor and an action to a flag index.
 */
#include "orlith/engine/memory/folder_layout.hpp"

#include <cstdio>

#include "orlith/core/text.hpp"
#include "orlith/core/vpath.hpp"

namespace orlith::memory {

namespace {

// root_of indexes this array by a Records value cast to an index, so each entry must sit at its
// kind's numeric value; unused subfolder slots are nullptr.
constexpr std::array<Root, 4> kRoots = {{
    {"context",
     Records::Memories,
     "list_memories",
     "get_memory_by_id",
     "delete_memory",
     "count_memories",
     "_memories_to_nodes",
     "memories",
     100,
     {"episodic", "semantic", "procedural", "working"}},
    {"documents",
     Records::Documents,
     "list_documents",
     "get_document_by_id",
     "delete_document",
     "count_documents",
     "_documents_to_nodes",
     "documents",
     100,
     {"knowledge", "references", nullptr, nullptr}},
    {"checkpoints",
     Records::Checkpoints,
     "list_checkpoints",
     "get_checkpoint_by_id",
     "delete_checkpoint",
     "count_checkpoints",
     "_checkpoints_to_nodes",
     "checkpoints",
     50,
     {"snapshots", "sessions", nullptr, nullptr}},
    {"logs",
     Records::Logs,
     "list_logs",
     "get_log_by_id",
     "delete_log",
     "count_logs",
     "_logs_to_nodes",
     "logs",
     100,
     {"activity", "errors", nullptr, nullptr}},
}};

constexpr std::array<FolderKind, 10> kFolderKinds = {{
    {"EPISODIC", "context/episodic", {true, false, false, true, true, false}},
    {"SEMANTIC", "context/semantic", {true, true, false, true, true, false}},
    {"PROCEDURAL", "context/procedural", {true, true, false, true, true, false}},
    {"WORKING", "context/working", {true, false, false, true, true, false}},
    {"KNOWLEDGE", "documents/knowledge", {true, true, true, true, false, false}},
    {"REFERENCES", "documents/references", {true, true, true, true, false, false}},
    {"SNAPSHOTS", "checkpoints/snapshots", {true, false, false, true, true, false}},
    {"SESSIONS", "checkpoints/sessions", {true, false, false, true, true, false}},
    {"ACTIVITY", "logs/activity", {true, false, false, true, true, false}},
    {"ERRORS", "logs/errors", {true, false, false, true, true, false}},
}};

constexpr std::array<AccessWord, 6> kAccessWords = {{
    {"READ", "read"},
    {"WRITE", "write"},
    {"APPEND", "append"},
    {"DELETE", "delete"},
    {"FULL", "full"},
    {"NONE", "none"},
}};

}  // namespace

const std::array<Root, 4>& roots() noexcept { return kRoots; }

const Root* root_for(std::string_view word) noexcept {
  for (const Root& r : kRoots)
    if (word == r.word) return &r;
  return nullptr;
}

const Root& root_of(Records kind) noexcept { return kRoots[static_cast<std::size_t>(kind)]; }

// Keeps the first 19 characters of the creation text and turns each ':' into '-' so the stamp can
// stand in a file name: "12:30:00" becomes "12-30-00". Empty creation text gives "unknown".
std::string stamp_part(std::string_view created) {
  std::string stamp(text::head(created, 19));
  for (char& c : stamp)
    if (c == ':') c = '-';
  if (stamp.empty()) stamp = "unknown";
  return stamp;
}

// id8 is at most the first 8 characters of id. The trailing empty return is reached only by a kind
// outside the four cases.
std::string listed_name(Records kind, std::string_view created, std::string_view id) {
  const std::string id8(text::head(id, 8));
  switch (kind) {
    case Records::Memories:
      return stamp_part(created) + "_" + id8 + ".json";
    case Records::Documents:
      return "Doc_" + id8 + ".md";
    case Records::Checkpoints:
      return "Checkpoint_" + stamp_part(created) + "_" + id8 + ".json";
    case Records::Logs:
      return "Log_" + stamp_part(created) + "_" + id8 + ".txt";
  }
  return {};
}

std::optional<std::string_view> id_prefix(Records kind, std::string_view name) noexcept {
  // A document name must start with "Doc_", end with ".md" and be longer than 7 characters, so at
  // least one character lies between them. Other kinds go straight to id_part. In every kind, an
  // id part shorter than kMinIdPart gives nullopt.
  if (kind == Records::Documents &&
      !(name.size() > 7 && name.substr(0, 4) == "Doc_" && name.substr(name.size() - 3) == ".md"))
    return std::nullopt;
  const std::string_view part = vpath::id_part(name);
  if (text::length(part) < kMinIdPart) return std::nullopt;
  return part;
}

std::string timed_document_name(const clock::LocalDateTime& t) {
  char buf[48];
  // The name is 22 characters when every field fits its width. The widths are minimums, so larger
  // values widen it, and snprintf truncates anything past 47 characters.
  std::snprintf(buf, sizeof buf, "doc_%04d%02d%02d_%02d%02d%02d.md", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

std::string log_text(std::string_view created, std::string_view action, std::string_view details_json) {
  std::string out(created);
  out += " - ";
  out += action;
  out += "\n\nDetails:\n";
  out += details_json;
  return out;
}

const std::array<FolderKind, 10>& folder_kinds() noexcept { return kFolderKinds; }

const std::array<AccessWord, 6>& access_words() noexcept { return kAccessWords; }

// User read, write and delete take flags 0 to 2, and agent ones take 3 to 5: agent and delete give
// 3 + 2 = 5. An unknown actor or action gives -1.
int permission_flag(std::string_view actor, std::string_view action) noexcept {
  const int base = actor == "user" ? 0 : actor == "agent" ? 3 : -1;
  const int offset = action == "read" ? 0 : action == "write" ? 1 : action == "delete" ? 2 : -1;
  return base < 0 || offset < 0 ? -1 : base + offset;
}

}  // namespace orlith::memory
