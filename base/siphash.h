// SipHash-2-4: a keyed 64-bit hash, used for compact-block short ids and compact
// filters, where a peer must not be able to choose colliding inputs.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace base {

// SipHash-2-4 of `data` under the 128-bit key (k0, k1), k0 holding key bytes 0..7
// read little-endian.
uint64_t SipHash24(uint64_t k0, uint64_t k1, ByteSpan data);

}  // namespace base
