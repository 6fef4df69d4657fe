// The record classes the packages publish (plain dataclasses): their names,
// documentation and fields in order, with each field's type and default. The
// fields follow the keys of the records the stores write, in the same order.
#pragma once

#include <cstddef>
#include <span>
#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace records {

// A field's declared type: a builtin type (in this order), or Optional[str].
enum class Type { Str, Int, Float, Bool, List, Dict, Object, OptionalStr };

// A field's default: none (the field is required), a constant, a new empty
// list or dict, or the publishing module's `_new_id()` / `_now()`.
enum class Default { Required, Str, Int, Float, Bool, None, List, Dict, NewId, Now };

struct Field {
  const char* name;
  Type type;
  Default def;
  const char* text = "";  // Default::Str
  double number = 0.0;    // Default::Int, Float, Bool (non-zero: True)
};

struct Schema {
  const char* name;
  const char* doc;
  std::span<const Field> fields;
};

// The memory family (package orlith).
const Schema& memory_entry() noexcept;
const Schema& checkpoint() noexcept;
const Schema& activity_log() noexcept;
// The folder view's records (package orlith): a permission row (fields in
// the order of orlith/engine/memory/folder_layout.hpp's kFlagNames) and a tree node.
const Schema& folder_permissions() noexcept;
const Schema& file_node() noexcept;
// The code family (package orlith_coding).
const Schema& code_chunk() noexcept;
const Schema& coding_file_node() noexcept;

}  // namespace records
}  // namespace orlith
