/*
 * Converts proof-of-work targets between compact bits, big integers and four-limb 256-bit numbers,
 * and works out the bits that the block after a given node must carry. CalcNextRequiredDifficulty
 * takes the chain lock, reads the tip, picks an algorithm from the next block's height and hands
 * all of it to calcNextRequiredDifficulty, which takes no lock itself. The legacy, DAA and ASERT
 * routines then read heights, timestamps, bits and work from the last node and, where they need
 * it, its ancestors. They compute on full-width targets and compress the result last, so the
 * returned bits can stand for a slightly smaller target than the one computed.
 */
#include "blockchain/difficulty.h"

#include <algorithm>
#include <array>
#include <bit>
#include <string>

#include "base/textfmt.h"
#include "blockchain/chain.h"
#include "blockchain/log.h"

namespace blockchain {

namespace {

const cpp_int& bigOne() {
    static const cpp_int v = 1;
    return v;
}

// One more than the largest 256-bit value, so it needs the unbounded type; Uint256 could not hold
// it.
const cpp_int& oneLsh256() {
    static const cpp_int v = cpp_int(1) << 256;
    return v;
}

// Masking before the conversion keeps the value within 32 bits whatever the size of the magnitude.
uint32_t low32(const cpp_int& magnitude) { return static_cast<uint32_t>(magnitude & 0xffffffffu); }

// 64 lower-case hex digits, zero-padded, as "%064x" prints a target.
std::string hex64(const cpp_int& n) {
    // Without the showbase flag no 0x prefix is written. A number longer than 64 digits is printed
    // in full, since only short strings are padded.
    std::string s = n.str(0, std::ios_base::hex);
    if (s.size() < 64) s.insert(0, 64 - s.size(), '0');
    return s;
}

std::string spanText(int64_t secs) { return base::FormatDuration(std::chrono::seconds(secs)); }

}  // namespace

// For 0x1d00ffff the exponent is 29 and the mantissa 0xffff, so the result is 0xffff shifted left
// by 8 * 26 = 208 bits. No upper limit is applied: large exponents give values beyond 2^256, which
// callers needing a fixed width must reject.
cpp_int CompactToBig(uint32_t compact) {
    uint32_t mantissa = compact & 0x007fffff;
    bool isNegative = (compact & 0x00800000) != 0;
    uint32_t exponent = compact >> 24;

    cpp_int bn;
    if (exponent <= 3) {
        // The exponent counts bytes, so a one-byte number keeps just the mantissa's top byte:
        // 0x01120000 shifts 0x120000 right by 16 and gives 0x12. Branching here also keeps 3 -
        // exponent from wrapping around as an unsigned value.
        bn = mantissa >> (8 * (3 - exponent));
    } else {
        bn = mantissa;
        bn <<= 8 * (exponent - 3);
    }
    if (isNegative) bn = -bn;
    return bn;
}

uint32_t BigToCompact(const cpp_int& n) {
    // msb below is undefined for zero and for negative numbers, which is why zero leaves early and
    // the sign is split off first.
    if (n == 0) return 0;
    bool negative = n < 0;
    cpp_int magnitude = negative ? cpp_int(-n) : n;
    // The length of the magnitude in bytes: 0x80 has its top bit at 7 and takes 1 byte,
    // 0x123456789 has it at 32 and takes 5.
    uint32_t exponent = static_cast<uint32_t>(boost::multiprecision::msb(magnitude) / 8 + 1);

    uint32_t mantissa;
    if (exponent <= 3) {
        // Short numbers move up so that their leading byte fills the mantissa's top byte, the
        // mirror of the right shift in CompactToBig.
        mantissa = low32(magnitude) << (8 * (3 - exponent));
    } else {
        unsigned shift = 8 * (exponent - 3);
        cpp_int shifted = magnitude >> shift;
        // A floor shift of a negative value: dropped bits push the magnitude up.
        if (negative && (magnitude & ((bigOne() << shift) - 1)) != 0) shifted += 1;
        mantissa = low32(shifted);
    }

    // 0x80 arrives here as exponent 1 and mantissa 0x800000, which would read as negative. Moving
    // it down a byte gives exponent 2 and mantissa 0x8000, hence 0x02008000.
    if (mantissa & 0x00800000) {
        mantissa >>= 8;
        exponent++;
    }
    uint32_t compact = ((exponent & 0xff) << 24) | mantissa;
    if (negative) compact |= 0x00800000;
    return compact;
}

cpp_int HashToBig(const chainhash::Hash& hash) {
    cpp_int n;
    // import_bits expects the most significant chunk first, so the bytes are fed in reverse, from
    // byte 31 down to byte 0.
    boost::multiprecision::import_bits(n, hash.bytes.rbegin(), hash.bytes.rend(), 8);
    return n;
}

std::optional<Uint256> CompactToUint256(uint32_t compact) {
    // The sign bit makes the target zero or negative.
    if (compact & 0x00800000) return std::nullopt;
    uint64_t mantissa = compact & 0x007fffff;
    uint32_t exponent = compact >> 24;
    Uint256 n;
    if (exponent <= 3) {
        n.limbs[0] = mantissa >> (8 * (3 - exponent));
        if (n.limbs[0] == 0) return std::nullopt;
        return n;
    }
    if (mantissa == 0) return std::nullopt;
    unsigned shift = 8 * (exponent - 3);
    // The highest set bit must stay below bit 256: a shift of 248 leaves room for a mantissa of
    // 0xff but not 0x100. As the mantissa is not zero here, passing this check also means a shift
    // of at most 255, so the limb index below stays within 0 to 3.
    if (shift + std::bit_width(mantissa) > 256) return std::nullopt;
    unsigned limb = shift / 64, offset = shift % 64;
    n.limbs[limb] = mantissa << offset;
    // A mantissa of at most 23 bits touches no more than two limbs. An offset of zero has to be
    // skipped because shifting a 64-bit value by 64 is undefined, and in the top limb the width
    // check has already ruled out a spill.
    if (offset != 0 && limb + 1 < 4) n.limbs[limb + 1] = mantissa >> (64 - offset);
    return n;
}

std::optional<Uint256> BigToUint256(const cpp_int& n) {
    Uint256 out;
    // Zero has no highest bit, so it must return before msb is asked for one.
    if (n == 0) return out;
    if (n < 0 || boost::multiprecision::msb(n) >= 256) return std::nullopt;
    // With the last argument false the least significant limb is written first. Just the limbs the
    // number needs are written; the others keep the zeros they were initialised with.
    boost::multiprecision::export_bits(n, out.limbs.begin(), 64, false);
    return out;
}

Uint256 HashToUint256(const chainhash::Hash& hash) {
    Uint256 n;
    for (size_t i = 0; i < 4; i++) {
        uint64_t limb = 0;
        // Each limb is built from its eight bytes, highest index first, so the result does not
        // depend on the byte order of the host.
        for (size_t b = 8; b-- > 0;) limb = (limb << 8) | hash.bytes[8 * i + b];
        n.limbs[i] = limb;
    }
    return n;
}

cpp_int CalcWork(uint32_t bits) {
    cpp_int target = CompactToBig(bits);
    if (target <= 0) return 0;
    // This is the expected number of hashes needed to meet the target. For 0x207fffff, a target
    // just under 2^255, it comes to 2.
    return oneLsh256() / (target + bigOne());
}

DifficultyAlgorithm BlockChain::SelectDifficultyAdjustmentAlgorithm(
    const blockNode* prevNode) const {
    // The choice is made for the block being built, one above prevNode; no parent means height 0.
    // Each upper bound is inclusive, so with the fork heights in ascending order the block at a
    // fork height still uses the older algorithm and the one after it is the first to use the
    // newer.
    int64_t height = prevNode ? static_cast<int64_t>(prevNode->height) + 1 : 0;
    const chaincfg::Params& p = *chainParams;
    if (height > p.UahfForkHeight && height <= p.DaaForkHeight) return DifficultyEDA;
    if (height > p.DaaForkHeight && height <= p.AxionActivationHeight) return DifficultyDAA;
    if (height > p.AxionActivationHeight) return DifficultyAsert;
    return DifficultyLegacy;
}

base::Result<uint32_t> BlockChain::calcNextRequiredDifficulty(const blockNode* lastNode,
                                                              std::chrono::sys_seconds newBlockTime,
                                                              DifficultyAlgorithm algorithm) const {
    if (!lastNode) return chainParams->PowLimitBits;
    // Networks with fixed difficulty repeat the parent's bits before the algorithm is even looked
    // at.
    if (chainParams->NoDifficultyAdjustment) return lastNode->bits;
    switch (algorithm) {
        case DifficultyLegacy:
        case DifficultyEDA:
            return calcLegacyRequiredDifficulty(lastNode, newBlockTime, algorithm);
        case DifficultyDAA:
            return calcDAARequiredDifficulty(lastNode, newBlockTime);
        case DifficultyAsert:
            return calcAsertRequiredDifficulty(lastNode, chainParams->AsertDifficultyAnchorHeight,
                                               chainParams->AsertDifficultyAnchorParentTimestamp,
                                               chainParams->AsertDifficultyAnchorBits,
                                               newBlockTime);
    }
    // Reached by a value outside the enumerators, such as a cast integer.
    return base::Fail(base::New("unknown difficulty algorithm"));
}

base::Result<uint32_t> BlockChain::CalcNextRequiredDifficulty(
    std::chrono::sys_seconds newBlockTime) {
    // One hold of the lock spans reading the tip, choosing the algorithm and computing the bits,
    // and all of them use the same tip pointer. A null tip is fine: it selects height 0 and yields
    // the limit bits.
    std::unique_lock lk(chainLock);
    blockNode* tip = bestChain.Tip();
    return calcNextRequiredDifficulty(tip, newBlockTime, SelectDifficultyAdjustmentAlgorithm(tip));
}

namespace {

// The minimum-difficulty rule of test networks: a block that comes long enough
// after its parent may be mined at the easiest target.
bool allowsMinDifficulty(const chaincfg::Params& p, const blockNode* lastNode,
                         std::chrono::sys_seconds newBlockTime) {
    int64_t reductionTime = p.MinDiffReductionTime.count();
    int64_t allowMinTime = lastNode->timestamp + reductionTime;
    // The comparison is strict: with a reduction time of 1200 seconds, a block 1200 seconds after
    // its parent does not qualify and one at 1201 does.
    return newBlockTime.time_since_epoch().count() > allowMinTime;
}

}  // namespace

uint32_t BlockChain::findPrevTestNetDifficulty(const blockNode* startNode) const {
    // The last block that was not mined under the minimum-difficulty rule.
    const blockNode* iterNode = startNode;
    // The walk ends at the first node with other bits, at a multiple of blocksPerRetarget, or when
    // the parents run out. Height 0 is such a multiple, so genesis also stops it.
    while (iterNode && iterNode->height % blocksPerRetarget != 0 &&
           iterNode->bits == chainParams->PowLimitBits) {
        iterNode = iterNode->parent;
    }
    return iterNode ? iterNode->bits : chainParams->PowLimitBits;
}

base::Result<uint32_t> BlockChain::calcLegacyRequiredDifficulty(
    const blockNode* lastNode, std::chrono::sys_seconds newBlockTime,
    DifficultyAlgorithm algorithm) const {
    const chaincfg::Params& p = *chainParams;

    // The height tested is the next block's: with 2016 blocks per retarget, a parent at height
    // 2015 is the one that triggers a recalculation.
    if ((lastNode->height + 1) % blocksPerRetarget != 0) {
        // Both paths in here return, so on such networks the emergency rule below is not reached.
        if (p.ReduceMinDifficulty) {
            if (allowsMinDifficulty(p, lastNode, newBlockTime)) return p.PowLimitBits;
            return findPrevTestNetDifficulty(lastNode);
        }
        if (algorithm == DifficultyEDA) {
            cpp_int oldTarget = CompactToBig(lastNode->bits);
            if (oldTarget == p.PowLimit) return BigToCompact(p.PowLimit);
            // A chain with fewer than six blocks below lastNode has no such ancestor, and the call
            // fails instead of guessing.
            const blockNode* node6 = lastNode->Ancestor(lastNode->height - 6);
            if (!node6) return base::Fail(assertError("unable to obtain previous retarget block"));
            int64_t mtpDiff =
                (lastNode->CalcPastMedianTime() - node6->CalcPastMedianTime()).count();
            // The bound is inclusive: 43,200 seconds between the two medians is already enough.
            // The target then grows by a quarter, capped at the limit.
            if (mtpDiff >= 12 * 3600) {
                cpp_int newTarget = oldTarget + (oldTarget >> 2);
                if (newTarget > p.PowLimit) return BigToCompact(p.PowLimit);
                uint32_t newTargetBits = BigToCompact(newTarget);
                log().Debugf("Emergency difficulty retarget at block height {}",
                             lastNode->height + 1);
                log().Debugf("Old target {:08x} ({})", lastNode->bits, hex64(oldTarget));
                log().Debugf("New target {:08x} ({})", newTargetBits,
                             hex64(CompactToBig(newTargetBits)));
                log().Debugf("Actual mtp time passed {}", spanText(mtpDiff));
                return newTargetBits;
            }
        }
        return lastNode->bits;
    }

    // Going back blocksPerRetarget - 1 nodes lands on the first block of the period that lastNode
    // ends. With 2016 blocks, the time measured spans the 2015 gaps between them.
    const blockNode* firstNode = lastNode->RelativeAncestor(blocksPerRetarget - 1);
    if (!firstNode) return base::Fail(assertError("unable to obtain previous retarget block"));

    int64_t actualTimespan = lastNode->timestamp - firstNode->timestamp;
    int64_t adjustedTimespan = actualTimespan;
    // Clamping the time bounds the change of one retarget. With a target of 1,209,600 seconds and
    // a minimum of 302,400, a period of zero or even negative length divides the target by four at
    // most.
    if (actualTimespan < minRetargetTimespan) {
        adjustedTimespan = minRetargetTimespan;
    } else if (actualTimespan > maxRetargetTimespan) {
        adjustedTimespan = maxRetargetTimespan;
    }

    cpp_int oldTarget = CompactToBig(lastNode->bits);
    int64_t targetTimespan = p.TargetTimespan.count();
    // Multiplying before dividing keeps the precision that an integer ratio of the two times would
    // lose.
    cpp_int newTarget = oldTarget * adjustedTimespan / targetTimespan;
    if (newTarget > p.PowLimit) newTarget = p.PowLimit;

    uint32_t newTargetBits = BigToCompact(newTarget);
    log().Debugf("Difficulty retarget at block height {}", lastNode->height + 1);
    log().Debugf("Old target {:08x} ({})", lastNode->bits, hex64(oldTarget));
    // The new target is expanded again from its bits, so the log shows the value that applies
    // after compression rather than the exact quotient.
    log().Debugf("New target {:08x} ({})", newTargetBits, hex64(CompactToBig(newTargetBits)));
    log().Debugf("Actual timespan {}, adjusted timespan {}, target timespan {}",
                 spanText(actualTimespan), spanText(adjustedTimespan), spanText(targetTimespan));
    return newTargetBits;
}

// Picks the block with the middle timestamp among node0, its parent and its grandparent, so one
// stray timestamp cannot set an end of the DAA window. It fails if either ancestor is absent.
base::Result<const blockNode*> BlockChain::getSuitableBlock(const blockNode* node0) const {
    const blockNode* node1 = node0->RelativeAncestor(1);
    if (!node1) return base::Fail(assertError("unable to obtain relative ancestor"));
    const blockNode* node2 = node1->RelativeAncestor(1);
    if (!node2) return base::Fail(assertError("unable to obtain relative ancestor"));

    // Three fixed compare-and-swap steps; a swap needs a strictly greater first
    // timestamp, so ties keep the given order and favour the middle block.
    std::array<const blockNode*, 3> blocks{node2, node1, node0};
    auto order = [&](int a, int b) {
        if (blocks[a]->timestamp > blocks[b]->timestamp) std::swap(blocks[a], blocks[b]);
    };
    // For timestamps 3, 1, 2 (grandparent to node) the first step gives 2, 1, 3 and the second 1,
    // 2, 3, so node0 is returned. All three steps are needed in this order to leave the median in
    // the middle.
    order(0, 2);
    order(0, 1);
    order(1, 2);
    return blocks[1];
}

base::Result<uint32_t> BlockChain::calcDAARequiredDifficulty(
    const blockNode* lastNode, std::chrono::sys_seconds newBlockTime) const {
    const chaincfg::Params& p = *chainParams;
    if (p.ReduceMinDifficulty && allowsMinDifficulty(p, lastNode, newBlockTime)) {
        return p.PowLimitBits;
    }

    // The window reaches 144 blocks back, and getSuitableBlock needs two more below that, so
    // lastNode must be at height 146 or higher.
    const blockNode* firstNode =
        lastNode->RelativeAncestor(static_cast<int32_t>(difficultyAdjustmentWindow));
    if (!firstNode) return base::Fail(assertError("unable to obtain previous retarget block"));

    auto suitableLast = getSuitableBlock(lastNode);
    if (!suitableLast) return base::Fail(suitableLast.error());
    auto suitableFirst = getSuitableBlock(firstNode);
    if (!suitableFirst) return base::Fail(suitableFirst.error());

    cpp_int work = (*suitableLast)->workSum - (*suitableFirst)->workSum;
    int64_t duration = (*suitableLast)->timestamp - (*suitableFirst)->timestamp;

    int64_t spacing = p.TargetTimePerBlock.count();
    // The nominal window is 144 spacings, so these bounds allow between half and twice that time.
    // With a positive spacing they also keep the duration above zero for the division below, even
    // when timestamps run backwards.
    if (duration > 288 * spacing) {
        duration = 288 * spacing;
    } else if (duration < 72 * spacing) {
        duration = 72 * spacing;
    }

    // The work done in the window scaled to one target spacing, which is the work the next block
    // should represent.
    cpp_int projectedWork = work * spacing / duration;
    // No work in the window projects an unbounded target: the easiest one allowed.
    if (projectedWork == 0) return BigToCompact(p.PowLimit);
    // This equals 2^256 / work - 1 and so inverts CalcWork: a work of 2 gives the target 2^255 -
    // 1, whose work is 2 again.
    cpp_int newTarget = (oneLsh256() - projectedWork) / projectedWork;
    if (newTarget > p.PowLimit) newTarget = p.PowLimit;
    return BigToCompact(newTarget);
}

base::Result<uint32_t> BlockChain::calcAsertRequiredDifficulty(
    const blockNode* lastNode, int32_t anchorHeight, int64_t anchorParentTime, uint32_t anchorBits,
    std::chrono::sys_seconds newBlockTime) const {
    const chaincfg::Params& p = *chainParams;
    if (p.ReduceMinDifficulty && allowsMinDifficulty(p, lastNode, newBlockTime)) {
        return p.PowLimitBits;
    }

    cpp_int target = CompactToBig(anchorBits);
    // The 128-bit type leaves room for the multiplication by 65536 below even when the timestamps
    // are extreme.
    __int128 timeDelta = static_cast<__int128>(lastNode->timestamp) - anchorParentTime;
    __int128 heightDelta = static_cast<__int128>(lastNode->height) - anchorHeight;

    // Fixed point with 16 fraction bits; the division truncates toward zero and the
    // shift below floors, exactly as the schedule is defined.
    __int128 exponent = (timeDelta - idealBlockTime * (heightDelta + 1)) * radix;
    // The exponent is now the number of half-lives behind schedule, times 65536; a chain ahead of
    // schedule makes it negative. The schedule counts from the anchor's parent, hence the
    // heightDelta + 1 above.
    exponent /= p.AsertDifficultyHalflife;
    // Splits the exponent into whole doublings and a remainder from 0 to 65535. An exponent of -1
    // becomes shifts = -1 and remainder 65535, so the polynomial never sees a negative input.
    __int128 shifts = exponent >> rbits;
    exponent -= shifts * radix;

    // A cubic approximation of 2^(exponent / 65536) - 1, scaled by 65536.
    auto e = static_cast<unsigned __int128>(exponent);
    // The added 2^47 is half of the 2^48 divisor and rounds the quotient to nearest. A remainder
    // of 0 gives a factor of 0, so whole half-lives scale the target exactly.
    unsigned __int128 factor =
        (static_cast<unsigned __int128>(195766423245049ULL) * e + 971821376ULL * e * e +
         5127ULL * e * e * e + (static_cast<unsigned __int128>(1) << 47)) >>
        48;
    // The multiplier is 65536 times a number between 1 and 2. The extra 16 bits stay in the target
    // until after the doublings or halvings, so fewer low bits are lost.
    target *= cpp_int(static_cast<uint64_t>(radix + static_cast<int64_t>(factor)));

    if (shifts < 0) {
        // Shifting out every bit leaves zero; the count is capped to keep it cheap.
        target >>= static_cast<unsigned>(std::min<__int128>(-shifts, 1024));
    } else {
        // Past 2^1024 every result is above any limit, so the count is capped and a
        // far-off timestamp cannot build a huge number.
        target <<= static_cast<unsigned>(std::min<__int128>(shifts, 1024));
    }
    target >>= rbits;

    // No hash below 1 exists but zero, and zero bits would mean no valid target, so the hardest
    // result is a target of 1.
    if (target == 0) return BigToCompact(bigOne());
    if (target > p.PowLimit) return p.PowLimitBits;
    return BigToCompact(target);
}

}  // namespace blockchain
