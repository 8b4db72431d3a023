// Helpers of the parser that its tests reach directly.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace slp::internal {

// A big-endian unsigned number of 1 to 8 bytes. The parser checks every field's size
// before it reads one, so the failure here is a guard, not a path messages take.
base::Result<uint64_t> ReadNumber(base::ByteSpan b);

}  // namespace slp::internal
