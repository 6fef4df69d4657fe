// The form of a record class a package publishes (a plain dataclass): its
// name, documentation and fields in order, with each field's type and
// default. Each family's engine declares its own records in this form; the
// kit makes them into classes.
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

}  // namespace records
}  // namespace orlith
