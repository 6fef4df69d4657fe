/*
 * Describes the record kinds of agent memory as constant field tables, one per kind, and hands
 * each out through an accessor that wraps its table in a Schema with a name and a description.
 * Each Field gives a key, its type and how its default is made: a new id, the current time, a
 * literal string or number, an empty list or dict, none, or required. The permission table is
 * built by index from the flag names and defaults of the folder layout.
 */
#include "orlith/engine/memory/record_schemas.hpp"

#include "orlith/engine/memory/folder_layout.hpp"

namespace orlith::memory {

namespace {

using records::Field;
using records::Schema;
using D = records::Default;
using T = records::Type;

// Keys in the order a memory entry holds them; importance starts at 0.5 and both timestamps take
// the current time.
constexpr Field kMemoryEntry[] = {
    {"id", T::Str, D::NewId},
    {"content", T::Str, D::Str, ""},
    {"lossless_restatement", T::Str, D::Str, ""},
    {"memory_type", T::Str, D::Str, "episodic"},
    {"keywords", T::List, D::List},
    {"persons", T::List, D::List},
    {"entities", T::List, D::List},
    {"topic", T::Str, D::Str, ""},
    {"importance", T::Float, D::Float, "", 0.5},
    {"metadata", T::Dict, D::Dict},
    {"agent_id", T::Str, D::Str, ""},
    {"created_at", T::Str, D::Now},
    {"updated_at", T::Str, D::Now},
};

constexpr Field kCheckpoint[] = {
    {"id", T::Str, D::NewId},
    {"agent_id", T::Str, D::Str, ""},
    {"checkpoint_type", T::Str, D::Str, "snapshot"},
    {"name", T::Str, D::Str, ""},
    {"description", T::Str, D::Str, ""},
    {"commit_hash", T::Object, D::None},
    {"memory_counts", T::Dict, D::Dict},
    {"metadata", T::Dict, D::Dict},
    {"created_at", T::Str, D::Now},
};

constexpr Field kActivityLog[] = {
    {"id", T::Str, D::NewId},
    {"agent_id", T::Str, D::Str, ""},
    {"log_type", T::Str, D::Str, "mutation"},
    {"action", T::Str, D::Str, ""},
    {"resource_type", T::Str, D::Str, ""},
    {"resource_id", T::Object, D::None},
    {"actor_type", T::Str, D::Str, "agent"},
    {"actor_id", T::Object, D::None},
    {"details", T::Dict, D::Dict},
    {"created_at", T::Str, D::Now},
};

constexpr Field flag(std::size_t i) {
  return {memory::kFlagNames[i], T::Bool, D::Bool, "", memory::kFlagDefaults[i] ? 1.0 : 0.0};
}
// The six calls are written out by hand; the assertion stops the build if the layout names a
// different number of flags.
constexpr Field kFolderPermissions[] = {flag(0), flag(1), flag(2), flag(3), flag(4), flag(5)};
static_assert(std::size(kFolderPermissions) == memory::kFlagNames.size());

constexpr Field kFileNode[] = {
    {"name", T::Str, D::Required},     {"path", T::Str, D::Required},
    {"type", T::Str, D::Required},     {"size", T::Int, D::Int},
    {"last_modified", T::Str, D::Now}, {"content_type", T::Str, D::Str, "file"},
    {"id", T::OptionalStr, D::None},
};

}  // namespace

const Schema& memory_entry() noexcept {
  static constexpr Schema s{"MemoryEntry", "One memory of an agent (the keys of a memory entry, in order).",
                            kMemoryEntry};
  return s;
}

const Schema& checkpoint() noexcept {
  static constexpr Schema s{
      "Checkpoint", "A named mark of an agent's state (the keys of a checkpoint record).", kCheckpoint};
  return s;
}

const Schema& activity_log() noexcept {
  static constexpr Schema s{
      "ActivityLog", "One activity record of an agent (the keys of an activity record).", kActivityLog};
  return s;
}

const Schema& folder_permissions() noexcept {
  static constexpr Schema s{"FolderPermissions",
                            "Who may read, write and delete the files of one folder kind.",
                            kFolderPermissions};
  return s;
}

const Schema& file_node() noexcept {
  static constexpr Schema s{"FileNode", "One file or folder of the virtual folder tree.", kFileNode};
  return s;
}

}  // namespace orlith::memory
