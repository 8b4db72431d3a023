// The adaptive block-size limit: a control block size that follows recent block
// sizes with an asymmetric response, plus an elastic buffer that grows with it and
// decays slowly. Unsigned 64-bit arithmetic throughout; muldiv ends the process
// rather than return a wrong limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace blockchain {

inline constexpr uint64_t B7 = 1 << 7;
inline constexpr uint64_t MIN_ZETA_XB7 = 129;
inline constexpr uint64_t MAX_ZETA_XB7 = 256;
inline constexpr uint64_t MIN_GAMMA_RECIPROCAL = 9484;
inline constexpr uint64_t MAX_GAMMA_RECIPROCAL = 151744;
inline constexpr uint64_t MIN_DELTA = 0;
inline constexpr uint64_t MAX_DELTA = 32;
inline constexpr uint64_t MIN_THETA_RECIPROCAL = 9484;
inline constexpr uint64_t MAX_THETA_RECIPROCAL = 151744;

// The largest limit reported while block sizes must fit 32-bit consumers.
inline constexpr uint64_t TEMP_32_BIT_MAX_SAFE_BLOCKSIZE_LIMIT = 2000000000;

// x * y / z with an exact 128-bit product. A zero z or a quotient of 2^64 or more
// writes "muldiv divide by 0" or "muldiv result overflow" to standard error and
// ends the process with exit code 1.
uint64_t muldiv(uint64_t x, uint64_t y, uint64_t z);

struct ABLAConfig {
    uint64_t epsilon0 = 0;  // initial control block size, also its floor
    uint64_t beta0 = 0;     // initial elastic buffer size, also its floor
    uint64_t n0 = 0;        // last state height held at the initial values
    uint64_t gammaReciprocal = 0;
    uint64_t zetaXB7 = 0;  // asymmetry factor, 7 fraction bits
    uint64_t thetaReciprocal = 0;
    uint64_t delta = 0;
    uint64_t epsilonMax = 0;
    uint64_t betaMax = 0;
    bool fixedSize = false;

    // Fills epsilonMax and betaMax and writes
    // "[INFO] Auto-configured epsilonMax: %d, betaMax: %d" to standard error.
    void SetMax();
    // The text of the first failed sanity check, or none.
    std::optional<std::string> IsValid() const;
};

// The limit's state after the block at blockHeight. A value: each step makes a new one.
struct ABLAState {
    uint64_t blockHeight = 0;
    uint64_t controlBlockSize = 0;
    uint64_t elasticBufferSize = 0;

    std::optional<std::string> IsValid(const ABLAConfig& config) const;
    // The state after a block of currentBlockSize bytes at blockHeight + 1.
    ABLAState nextABLAState(const ABLAConfig& config, uint64_t currentBlockSize) const;
    // controlBlockSize + elasticBufferSize, at most 2,000,000,000.
    uint64_t getBlockSizeLimit() const;

    friend bool operator==(const ABLAState&, const ABLAState&) = default;
};

}  // namespace blockchain
