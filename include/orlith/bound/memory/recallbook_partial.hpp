// The record lists' partial reading (orlith/engine/memory/partial_list.hpp) as the
// module uses it, with the interpreter's limits of the calling thread.
#pragma once

#include "orlith/api.hpp"
#include "orlith/engine/memory/partial_list.hpp"

namespace ORLITH_API orlith {
namespace recallbook {

using memory::PartialList;
using memory::pick_elements;
using memory::ReadLimits;
using memory::scan_partial;

// The limits of the calling thread now (needs the GIL).
ReadLimits current_read_limits();

}  // namespace recallbook
}  // namespace orlith
