// MurmurHash3, x86 32-bit form: the hash behind BIP37 bloom filters.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace bloom {

uint32_t MurmurHash3(uint32_t seed, base::ByteSpan data);

}  // namespace bloom
