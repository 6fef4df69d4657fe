// The record classes the code package publishes: their fields follow the
// keys of the chunks and folder-view entries the code family writes, in the
// same order.
#pragma once

#include "orlith/api.hpp"
#include "orlith/core/record_schema.hpp"

namespace ORLITH_API orlith {
namespace code {

const records::Schema& code_chunk() noexcept;
const records::Schema& coding_file_node() noexcept;

}  // namespace code
}  // namespace orlith
