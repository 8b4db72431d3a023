// Proof-of-work targets: the 32-bit compact form ("bits") and its expansion, block
// hashes as numbers, the work a target stands for, and the algorithms that give
// the bits the next block must carry.
#pragma once

#include <array>
#include <boost/multiprecision/cpp_int.hpp>
#include <compare>
#include <cstdint>
#include <optional>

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

// A number below 2^256 in four 64-bit limbs, least significant first: what the
// proof-of-work checks compare without allocating.
struct Uint256 {
    std::array<uint64_t, 4> limbs{};

    friend bool operator==(const Uint256&, const Uint256&) = default;
    friend std::strong_ordering operator<=>(const Uint256& a, const Uint256& b) {
        for (size_t i = 4; i-- > 0;) {
            if (a.limbs[i] != b.limbs[i]) return a.limbs[i] <=> b.limbs[i];
        }
        return std::strong_ordering::equal;
    }
};

// CompactToBig's value when it is positive and below 2^256; none for a target of
// zero or less, or one that does not fit.
std::optional<Uint256> CompactToUint256(uint32_t compact);
// The value when 0 <= n < 2^256.
std::optional<Uint256> BigToUint256(const cpp_int& n);
// HashToBig's value.
Uint256 HashToUint256(const chainhash::Hash& hash);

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
