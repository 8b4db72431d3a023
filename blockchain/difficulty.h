// Proof-of-work targets: the 32-bit compact form ("bits") and its expansion, block
// hashes as numbers, the work a target stands for, and the algorithms that give
// the bits the next block must carry.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>

#include "chaincfg/chainhash/chainhash.h"

namespace blockchain {

using boost::multiprecision::cpp_int;

// The value mantissa * 256^(exponent - 3), negated when the sign bit is set. For an
// exponent of 3 or less the mantissa is shifted right, dropping bits.
cpp_int CompactToBig(uint32_t compact);

// The compact form of n; a mantissa whose top bit would read as the sign moves down
// a byte. For a negative n the dropped bits round the magnitude up, as a floor shift
// of the signed value would.
uint32_t BigToCompact(const cpp_int& n);

// The hash read as a 256-bit number (its byte 31 is the most significant).
cpp_int HashToBig(const chainhash::Hash& hash);

// 2^256 / (target + 1), or 0 when the bits expand to zero or less.
cpp_int CalcWork(uint32_t bits);

// The algorithm that sets the bits of a block, chosen by that block's height.
enum DifficultyAlgorithm : uint32_t {
    DifficultyLegacy = 0,
    DifficultyEDA = 1,
    DifficultyDAA = 2,
    DifficultyAsert = 3,
};

inline constexpr int64_t difficultyAdjustmentWindow = 144;
inline constexpr int64_t idealBlockTime = 600;
inline constexpr int64_t radix = 65536;
inline constexpr int rbits = 16;

}  // namespace blockchain
