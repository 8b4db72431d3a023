// HASH160: RIPEMD-160 of SHA-256, the 20-byte digest addresses carry.
#pragma once

#include "base/bytes.h"

namespace vornutil {

// RIPEMD-160(SHA-256(b)), 20 bytes.
base::Bytes Hash160(base::ByteSpan b);

}  // namespace vornutil
