// The record classes the memory package publishes: their fields follow the
// keys of the records the memory store and the folder view write, in the
// same order.
#pragma once

#include "orlith/api.hpp"
#include "orlith/core/record_schema.hpp"

namespace ORLITH_API orlith {
namespace memory {

const records::Schema& memory_entry() noexcept;
const records::Schema& checkpoint() noexcept;
const records::Schema& activity_log() noexcept;
// The folder view's records: a permission row (fields in the order of
// orlith/engine/memory/folder_layout.hpp's kFlagNames) and a tree node.
const records::Schema& folder_permissions() noexcept;
const records::Schema& file_node() noexcept;

}  // namespace memory
}  // namespace orlith
