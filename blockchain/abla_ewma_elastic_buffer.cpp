/*
 * Adapts a block size limit to recent block sizes. The state holds a control size and an elastic
 * buffer, and their sum is the limit; nextABLAState derives the state for the next height from the
 * current one and the size of the current block. The caps on both parts must be in the config
 * before either IsValid is called, and SetMax can derive them. All divisions round down, and the
 * order of multiplying and dividing affects the result.
 */
#include "blockchain/abla_ewma_elastic_buffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace blockchain {

namespace {

[[noreturn]] void fatal(const char* text) {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    // Nothing may run after a wrong limit: no destructors, no flushes.
    std::_Exit(1);
}

}  // namespace

// The product is formed in 128 bits, so only the quotient can be out of range; that or a zero
// divisor ends the process.
uint64_t muldiv(uint64_t x, uint64_t y, uint64_t z) {
    if (z == 0) fatal("muldiv divide by 0");
    unsigned __int128 q = static_cast<unsigned __int128>(x) * y / z;
    if (q > UINT64_MAX) fatal("muldiv result overflow");
    return static_cast<uint64_t>(q);
}

void ABLAConfig::SetMax() {
    if (fixedSize) {
        // Caps equal to the starting values leave nextABLAState no room to move either part.
        epsilonMax = epsilon0;
        betaMax = beta0;
    } else {
        // Wrapping arithmetic, on purpose: these are the reference figures.
        uint64_t maxSafeBlocksizeLimit = UINT64_MAX / zetaXB7 * B7;
        uint64_t ratio = thetaReciprocal * (zetaXB7 - B7) / gammaReciprocal;
        uint64_t numerator = delta * ratio;
        uint64_t denominator = ratio + B7;
        // Splits the total by denominator / (numerator + denominator): with ratio equal to B7 and
        // delta 10, the control size gets 2/12 and the buffer gets the rest, rounding remainder
        // included.
        epsilonMax = maxSafeBlocksizeLimit / (numerator + denominator) * denominator;
        betaMax = maxSafeBlocksizeLimit - epsilonMax;
    }
    fmt::print(stderr, "[INFO] Auto-configured epsilonMax: {}, betaMax: {}\n", epsilonMax, betaMax);
}

std::optional<std::string> ABLAConfig::IsValid() const {
    if (epsilon0 > epsilonMax) {
        return "Error, initial control block size limit sanity check failed (epsilonMax)";
    }
    if (beta0 > betaMax) {
        return "Error, initial elastic buffer size sanity check failed (betaMax).";
    }
    if (zetaXB7 < MIN_ZETA_XB7 || zetaXB7 > MAX_ZETA_XB7) {
        return "Error, zeta sanity check failed.";
    }
    if (gammaReciprocal < MIN_GAMMA_RECIPROCAL || gammaReciprocal > MAX_GAMMA_RECIPROCAL) {
        return "Error, gammaReciprocal sanity check failed.";
    }
    if (delta + 1 <= MIN_DELTA || delta > MAX_DELTA) {
        return "Error, delta sanity check failed.";
    }
    if (thetaReciprocal < MIN_THETA_RECIPROCAL || thetaReciprocal > MAX_THETA_RECIPROCAL) {
        return "Error, thetaReciprocal sanity check failed.";
    }
    // At zeta 1.5 and gammaReciprocal 1000 the minimum is 2000: a 2000-byte block then amplifies
    // to 3000, and the excess of 1000 still yields one byte of growth when the buffer is empty.
    if (epsilon0 < muldiv(gammaReciprocal, B7, zetaXB7 - B7)) {
        return "Error, epsilon0 sanity check failed. Too low relative to gamma and zeta.";
    }
    return std::nullopt;
}

std::optional<std::string> ABLAState::IsValid(const ABLAConfig& config) const {
    if (controlBlockSize < config.epsilon0 || controlBlockSize > config.epsilonMax) {
        return "Error, invalid controlBlockSize state. Can't be below initialization value or "
               "above epsilonMax.";
    }
    if (elasticBufferSize < config.beta0 || elasticBufferSize > config.betaMax) {
        return "Error, invalid elasticBufferSize state. Can't be below initialization value or "
               "above betaMax.";
    }
    return std::nullopt;
}

ABLAState ABLAState::nextABLAState(const ABLAConfig& config, uint64_t currentBlockSize) const {
    ABLAState next{blockHeight + 1, 0, 0};
    // With n0 at 100, height 101 is the first whose sizes depend on a block.
    if (next.blockHeight <= config.n0) {
        next.controlBlockSize = config.epsilon0;
        next.elasticBufferSize = config.beta0;
        return next;
    }

    const uint64_t epsilon = controlBlockSize;
    const uint64_t beta = elasticBufferSize;
    uint64_t clampedBlockSize = std::min(currentBlockSize, epsilon + beta);
    uint64_t amplifiedCurrentBlockSize = muldiv(config.zetaXB7, clampedBlockSize, B7);

    uint64_t nextEpsilon;
    if (amplifiedCurrentBlockSize > epsilon) {
        uint64_t bytesToAdd = amplifiedCurrentBlockSize - epsilon;
        uint64_t amplifiedBlockSizeLimit = muldiv(config.zetaXB7, epsilon + beta, B7);
        uint64_t bytesMax = amplifiedBlockSizeLimit - epsilon;
        // Reduces growth by the buffer's share. With epsilon 100, beta 50, zeta 1.5 and a block of
        // 100, bytesToAdd is 50, bytesMax 125 and the offset 75 * 50 / 125 = 30, so 20 /
        // gammaReciprocal is added. bytesMax is at least bytesToAdd because the block was clamped,
        // so it is not zero here.
        uint64_t scalingOffset = muldiv(muldiv(config.zetaXB7, beta, B7), bytesToAdd, bytesMax);
        nextEpsilon = epsilon + (bytesToAdd - scalingOffset) / config.gammaReciprocal;
    } else {
        uint64_t bytesToRemove = epsilon - amplifiedCurrentBlockSize;
        // An excess smaller than gammaReciprocal rounds to zero and leaves the control size
        // unchanged.
        nextEpsilon = epsilon - bytesToRemove / config.gammaReciprocal;
        nextEpsilon = std::max(nextEpsilon, config.epsilon0);
    }

    uint64_t bufferDecay = beta / config.thetaReciprocal;
    uint64_t nextBeta;
    if (amplifiedCurrentBlockSize > epsilon) {
        // Uses the control size before clipping.
        nextBeta = beta - bufferDecay + (nextEpsilon - epsilon) * config.delta;
    } else {
        nextBeta = beta - bufferDecay;
    }
    nextBeta = std::max(nextBeta, config.beta0);

    next.controlBlockSize = std::min(nextEpsilon, config.epsilonMax);
    next.elasticBufferSize = std::min(nextBeta, config.betaMax);
    return next;
}

uint64_t ABLAState::getBlockSizeLimit() const {
    // The cap applies only to the returned limit; the stored sizes may add up to more.
    return std::min(controlBlockSize + elasticBufferSize, TEMP_32_BIT_MAX_SAFE_BLOCKSIZE_LIMIT);
}

}  // namespace blockchain
