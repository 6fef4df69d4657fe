// The memories of a search under the name the memory store's files still
// use; the type itself is orlith/glue/embedvault/memory_source.hpp.
#pragma once

#include "orlith/glue/embedvault/memory_source.hpp"

namespace orlith::api {
using embedvault::MemorySource;
using embedvault::source_list;
}  // namespace orlith::api
