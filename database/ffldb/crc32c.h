// CRC-32C (Castagnoli), as block records and the write-location row carry it.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace ffldb {

// Continues a checksum over more bytes; start with 0.
uint32_t Crc32cUpdate(uint32_t crc, base::ByteSpan data);
inline uint32_t Crc32c(base::ByteSpan data) { return Crc32cUpdate(0, data); }

namespace internal {
// The portable table form, for checking the hardware path against.
uint32_t crc32cTable(uint32_t crc, base::ByteSpan data);
bool haveSSE42();
uint32_t crc32cCombine(uint32_t crc1, uint32_t crc2, size_t len2);
}  // namespace internal

}  // namespace ffldb
