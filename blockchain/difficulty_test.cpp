/*
 * Checks the conversions against tables of known values and against each other, then runs each
 * difficulty algorithm on small artificial chains. The fixture builds a chain record for chosen
 * network parameters, and the tests pass hand-made nodes and an algorithm straight to the
 * calculation, so the heights need not match the network's fork heights. Many cases come in pairs
 * on either side of a limit, so that a comparison off by one shows up.
 */
#include "blockchain/difficulty.h"

#include <gtest/gtest.h>

#include <cmath>

#include "blockchain/testutil_test.h"

namespace blockchain {
namespace {

using testing::nodeChain;
using sec = std::chrono::sys_seconds;

// The 0x prefix makes the string constructor read hexadecimal, which allows values wider than any
// integer literal.
cpp_int hexInt(const char* hex) { return cpp_int(std::string("0x") + hex); }

TEST(Compact, ExpandAndCompress) {
    // In 0x04923456 the byte 0x92 holds the sign bit, leaving mantissa 0x123456; exponent 4 shifts
    // that left by one byte, giving -0x12345600.
    struct {
        uint32_t compact;
        cpp_int value;
    } expand[] = {
        {0x1d00ffff, cpp_int(0xffff) << 208},
        {0x00800000, 0},  // a sign without magnitude
        {0x04923456, -hexInt("12345600")},
        {0x01120000, 0x12},  // bits below the mantissa's top byte are dropped
        {0x01003456, 0},
        {0x05009234, hexInt("92340000")},
        {0x207fffff, cpp_int(0x7fffff) << 232},
    };
    for (const auto& c : expand)
        EXPECT_EQ(CompactToBig(c.compact), c.value) << std::hex << c.compact;

    // Compression is lossy, so this table is not the first one reversed: 0x123456789 keeps only
    // 0x12345. For 2^224 - 1 the 28 bytes give mantissa 0xffffff, whose top bit forces a move down
    // to 0xffff with exponent 29.
    struct {
        cpp_int value;
        uint32_t compact;
    } compress[] = {
        {0, 0},
        {0x80, 0x02008000},  // the mantissa moves down a byte to keep the sign bit clear
        {1, 0x01010000},
        {-hexInt("12345600"), 0x04923456},
        {hexInt("12345600"), 0x04123456},
        {hexInt("123456789"), 0x05012345},
        {-hexInt("123456789"), 0x05812346},  // dropped bits push a negative magnitude up
        {(cpp_int(1) << 224) - 1, 0x1d00ffff},
    };
    for (const auto& c : compress) {
        EXPECT_EQ(BigToCompact(c.value), c.compact) << c.value;
    }
}

TEST(Compact, HashesAndWork) {
    chainhash::Hash h;
    // Byte 0 is the least significant and byte 31 the most, so the same 1 counts as 1 here and as
    // 2^248 further down.
    h[0] = 1;
    EXPECT_EQ(HashToBig(h), 1);
    h[0] = 0;
    h[31] = 1;
    EXPECT_EQ(HashToBig(h), cpp_int(1) << 248);

    // The last row has target 1, so its work is 2^256 / 2. For 0x1d00ffff the quotient is that of
    // 2^48 by 0xffff, which is 0x100010001.
    struct {
        uint32_t bits;
        cpp_int work;
    } cases[] = {
        {0x207fffff, 2},
        {0x1d00ffff, hexInt("100010001")},
        {0x00800000, 0},  // zero target
        {0x04923456, 0},  // negative target
        {0x01010000, cpp_int(1) << 255},
    };
    for (const auto& c : cases) EXPECT_EQ(CalcWork(c.bits), c.work) << std::hex << c.bits;
}

// Every exponent, with mantissas at the edges of each byte and the sign set or not.
TEST(Compact, FixedWidthTargetsAreTheBigIntegersBelow2To256) {
    const uint32_t mantissas[] = {0,     1,      0x7f,   0x80,     0xff,
                                  0x100, 0x7fff, 0x8000, 0x123456, 0x7fffff};
    const cpp_int top = cpp_int(1) << 256;
    int fits = 0;
    for (uint32_t exponent = 0; exponent < 256; exponent++) {
        for (uint32_t m : mantissas) {
            for (uint32_t sign : {0u, 0x00800000u}) {
                // The mantissas stay at or below 0x7fffff, so they never touch the sign bit and
                // each combination is a distinct encoding.
                uint32_t compact = exponent << 24 | sign | m;
                cpp_int big = CompactToBig(compact);
                auto fixed = CompactToUint256(compact);
                // CompactToBig serves as the reference: whatever it expands to zero, below zero,
                // or to 2^256 and more must have no fixed-width form.
                if (big <= 0 || big >= top) {
                    EXPECT_FALSE(fixed) << std::hex << compact;
                    continue;
                }
                ASSERT_TRUE(fixed) << std::hex << compact;
                EXPECT_EQ(BigToUint256(big), fixed) << std::hex << compact;
                cpp_int back = 0;
                // Joins the limbs again from the top down without using the library's export, so a
                // limb order wrong in both conversions would still be noticed.
                for (size_t i = 4; i-- > 0;) back = back << 64 | fixed->limbs[i];
                EXPECT_EQ(back, big) << std::hex << compact;
                fits++;
            }
        }
    }
    // The loop skips the encodings that do not fit; this count proves that the comparisons were
    // actually reached.
    EXPECT_GT(fits, 250);
    EXPECT_EQ(BigToUint256(0), Uint256{});
    EXPECT_FALSE(BigToUint256(-1));
    EXPECT_FALSE(BigToUint256(top));
    // The largest value that fits, directly below the one rejected above.
    EXPECT_EQ(BigToUint256(top - 1), (Uint256{{~0ull, ~0ull, ~0ull, ~0ull}}));

    chainhash::Hash h;
    // Multiplying by an odd number modulo 256 gives 32 different bytes, so any two swapped bytes
    // would change the result.
    for (size_t i = 0; i < h.bytes.size(); i++) h.bytes[i] = uint8_t(i * 37 + 11);
    EXPECT_EQ(HashToUint256(h), BigToUint256(HashToBig(h)));
    // The order is the numbers' order, the top limb first.
    EXPECT_LT((Uint256{{~0ull, 0, 0, 0}}), (Uint256{{0, 1, 0, 0}}));
    // The lower limb is at its maximum and still loses to a 1 in the limb above it.
    EXPECT_LT((Uint256{{0, 0, ~0ull, 0}}), (Uint256{{0, 0, 0, 1}}));
}

// A chain record over the given parameters, for calling the algorithms directly.
struct difficultyTest : ::testing::Test {
    // Copies the parameters into the fixture first, so a test can read the same values its chain
    // was built from. A second call overwrites them, and params then describes the later network.
    std::shared_ptr<BlockChain> chainFor(const chaincfg::Params& p) {
        params = p;
        return testing::makeChain(params, db);
    }
    chaincfg::Params params;
    // As fixture members, db and nodes outlast the test body, where the chain itself is a local
    // variable.
    testing::nullDB db;
    nodeChain nodes;
};

TEST_F(difficultyTest, SelectionByHeight) {
    auto chain = chainFor(chaincfg::MainNetParams());
    // Each row gives the parent's height, while the choice is made for the block above it. A
    // parent exactly at a fork height is therefore the first to select the newer algorithm.
    struct {
        int32_t prevHeight;
        DifficultyAlgorithm want;
    } cases[] = {
        {params.UahfForkHeight - 1, DifficultyLegacy},
        {params.UahfForkHeight, DifficultyEDA},
        {params.DaaForkHeight - 1, DifficultyEDA},
        {params.DaaForkHeight, DifficultyDAA},
        {params.AxionActivationHeight - 1, DifficultyDAA},
        {params.AxionActivationHeight, DifficultyAsert},
    };
    for (auto c : cases) {
        // Selection reads nothing but the height, so a node without parent or bits is enough.
        blockNode n;
        n.height = c.prevHeight;
        EXPECT_EQ(chain->SelectDifficultyAdjustmentAlgorithm(&n), c.want) << c.prevHeight;
    }
}

TEST_F(difficultyTest, GenesisAndFixedNetworks) {
    auto chain = chainFor(chaincfg::MainNetParams());
    // Without a parent the limit bits come back whatever algorithm is asked for, here ASERT.
    auto bits = chain->calcNextRequiredDifficulty(nullptr, sec{}, DifficultyAsert);
    ASSERT_TRUE(bits);
    EXPECT_EQ(*bits, 0x1d00ffffu);

    auto reg = chainFor(chaincfg::RegressionNetParams());
    // The arguments of extend are the parent, the number of nodes, the first timestamp, the
    // spacing in seconds and the bits. Five nodes are far too few for the DAA window, so its
    // success below shows that the fixed-difficulty return comes first.
    blockNode* last = nodes.extend(nullptr, 5, 1000, 6000, 0x1e0fffff);
    for (auto algo : {DifficultyLegacy, DifficultyEDA, DifficultyDAA, DifficultyAsert}) {
        auto b = reg->calcNextRequiredDifficulty(last, sec(std::chrono::seconds(99999)), algo);
        ASSERT_TRUE(b);
        EXPECT_EQ(*b, 0x1e0fffffu) << algo;
    }
}

TEST_F(difficultyTest, MinimumDifficultyBoundary) {
    auto chain = chainFor(chaincfg::TestNet3Params());
    const uint32_t bits = 0x1c0fffff;
    // 200 nodes reach height 199: enough ancestors for the DAA window, and the next height, 200,
    // is no retarget height.
    blockNode* last = nodes.extend(nullptr, 200, 1000000, 600, bits);
    int64_t reduction = params.MinDiffReductionTime.count();
    ASSERT_EQ(reduction, 1200);
    for (auto algo : {DifficultyLegacy, DifficultyDAA, DifficultyAsert}) {
        for (int64_t after : {reduction, reduction + 1}) {
            sec t(std::chrono::seconds(last->timestamp + after));
            auto got = chain->calcNextRequiredDifficulty(last, t, algo);
            ASSERT_TRUE(got) << got.error().Message();
            // Tests both directions at once: the limit bits must appear one second past the
            // reduction time and must not appear exactly at it.
            EXPECT_EQ(*got == params.PowLimitBits, after > reduction) << algo << " " << after;
        }
    }
}

TEST_F(difficultyTest, PreviousTestNetDifficulty) {
    auto chain = chainFor(chaincfg::TestNet3Params());
    const uint32_t minBits = params.PowLimitBits;
    blockNode* real = nodes.extend(nullptr, 10, 1000, 600, 0x1c0fffff);
    // These nodes have heights 10 to 14, so the walk passes all five and stops at height 9, the
    // last with other bits.
    blockNode* easy = nodes.extend(real, 5, 9000, 600, minBits);
    EXPECT_EQ(chain->findPrevTestNetDifficulty(easy), 0x1c0fffffu);
    // The walk stops at a retarget height (2016) whatever its bits.
    blockNode* below = nodes.extend(nullptr, 2016, 1000, 1, 0x1c0fffff);  // heights 0..2015
    blockNode* above = nodes.extend(below, 5, 5000, 1, minBits);          // 2016..2020
    EXPECT_EQ(chain->findPrevTestNetDifficulty(above), minBits);
    EXPECT_EQ(chain->findPrevTestNetDifficulty(nullptr), minBits);
}

TEST_F(difficultyTest, EmergencyAdjustmentAtTwelveHours) {
    auto chain = chainFor(chaincfg::MainNetParams());
    const uint32_t bits = 0x1c0fffff;
    struct {
        int64_t gap;
        DifficultyAlgorithm algo;
        bool adjusted;
    } cases[] = {
        {39600, DifficultyEDA, true},      // past-median difference exactly 43,200 s
        {39599, DifficultyEDA, false},     // 43,199 s
        {39600, DifficultyLegacy, false},  // the rule belongs to the EDA alone
    };
    for (auto c : cases) {
        testing::capturedLog logs;
        // Times i * 600 up to height 10, then c.gap later: at the last node (height 20)
        // the medians 6 blocks apart are 6 * 600 + gap seconds apart.
        blockNode* n = nodes.extend(nullptr, 11, 0, 600, bits);
        // The past median covers 11 blocks. For height 20 it is the time of height 15, which lies
        // after the gap: 15 * 600 + gap. For height 14 it is that of height 9, before the gap: 9 *
        // 600. The difference is 3600 + gap.
        n = nodes.extend(n, 10, 11 * 600 + c.gap, 600, bits);
        ASSERT_EQ((n->CalcPastMedianTime() - n->Ancestor(14)->CalcPastMedianTime()).count(),
                  3600 + c.gap);
        // The new block's time can be left at the epoch, because only the minimum-difficulty rule
        // reads it and that rule is off for this network.
        auto got = chain->calcNextRequiredDifficulty(n, sec{}, c.algo);
        ASSERT_TRUE(got);
        cpp_int old = CompactToBig(bits);
        EXPECT_EQ(*got, c.adjusted ? BigToCompact(old + (old >> 2)) : bits) << c.gap;
        // The node is at height 20, so the message names 21. The log capture is created anew for
        // each case, so a line from an earlier one cannot count here.
        EXPECT_EQ(logs.has("Emergency difficulty retarget at block height 21"), c.adjusted);
    }

    // At the easiest target there is nothing to ease.
    blockNode* n = nodes.extend(nullptr, 21, 0, 5000, params.PowLimitBits);
    auto got = chain->calcNextRequiredDifficulty(n, sec{}, DifficultyEDA);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, params.PowLimitBits);
}

TEST_F(difficultyTest, LegacyRetargetClamps) {
    auto chain = chainFor(chaincfg::MainNetParams());
    // The expected factors below rest on these values: the bounds are a quarter of two weeks and
    // four times two weeks.
    ASSERT_EQ(chain->blocksPerRetarget, 2016);
    ASSERT_EQ(chain->minRetargetTimespan, 302400);
    ASSERT_EQ(chain->maxRetargetTimespan, 4838400);
    const int64_t week = 7 * 24 * 3600;
    // A period of zero counts as half a week and gives a quarter of the target; ten weeks count as
    // eight and give four times the target, unless the limit cuts it off.
    struct {
        uint32_t bits;
        int64_t actual;
        cpp_int want;
    } cases[] = {
        {0x1c0fffff, 0, CompactToBig(0x1c0fffff) / 4},
        {0x1c0fffff, 2 * week, CompactToBig(0x1c0fffff)},
        {0x1c0fffff, 10 * week, CompactToBig(0x1c0fffff) * 4},
        {0x1d00ffff, 10 * week, params.PowLimit},  // capped
    };
    for (const auto& c : cases) {
        testing::capturedLog logs;
        blockNode* first = nodes.add(nullptr, 1000000, c.bits);
        // The first node has height 0 and these 2014 share its timestamp, so the node added next
        // sits at height 2015 and alone decides the measured period.
        blockNode* last = nodes.extend(first, 2014, 1000000, 0, c.bits);
        last = nodes.add(last, 1000000 + c.actual, c.bits);
        ASSERT_EQ(last->height, 2015);
        auto got = chain->calcNextRequiredDifficulty(last, sec{}, DifficultyLegacy);
        ASSERT_TRUE(got);
        // The exact expected target is compressed too, since the result has lost the same low
        // bits.
        EXPECT_EQ(*got, BigToCompact(c.want)) << c.actual;
        EXPECT_TRUE(logs.has("Difficulty retarget at block height 2016")) << logs.text();
    }
    // Between retargets the bits carry over.
    blockNode* mid = nodes.extend(nullptr, 100, 0, 1, 0x1c0fffff);
    auto got = chain->calcNextRequiredDifficulty(mid, sec{}, DifficultyLegacy);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0x1c0fffffu);
}

TEST_F(difficultyTest, SuitableBlockIsTheMedianWithTiesToTheParent) {
    auto chain = chainFor(chaincfg::MainNetParams());
    struct {
        int64_t t2, t1, t0;
        int want;  // 0 = the node, 1 = its parent, 2 = the grandparent
    } cases[] = {
        {5, 5, 5, 1}, {1, 2, 3, 1}, {3, 1, 2, 0}, {2, 3, 1, 2}, {1, 3, 3, 1}, {3, 3, 1, 1},
    };
    for (auto c : cases) {
        // Builds grandparent, parent and node on top of one extra block, each with its own
        // timestamp. For 2, 3, 1 the swaps give 1, 3, 2 and then 1, 2, 3, so the grandparent is
        // chosen.
        blockNode* n2 = nodes.add(nodes.add(nullptr, 0, 1), c.t2, 1);
        blockNode* n1 = nodes.add(n2, c.t1, 1);
        blockNode* n0 = nodes.add(n1, c.t0, 1);
        auto got = chain->getSuitableBlock(n0);
        ASSERT_TRUE(got);
        // The array position matches the want column: the number of steps back from the node.
        const blockNode* want[] = {n0, n1, n2};
        EXPECT_EQ(*got, want[c.want]) << c.t2 << " " << c.t1 << " " << c.t0;
    }
}

TEST_F(difficultyTest, DAAWindowClamps) {
    auto chain = chainFor(chaincfg::MainNetParams());
    const uint32_t bits = 0x1c0fffff;
    // 150 nodes end at height 149, so the window starts at height 5. With even spacing the two
    // chosen blocks are again 144 apart, and the measured time is 144 * spacing.
    auto next = [&](int64_t spacing) {
        blockNode* last = nodes.extend(nullptr, 150, 1000000, spacing, bits);
        auto got = chain->calcNextRequiredDifficulty(last, sec{}, DifficultyDAA);
        // The ASSERT macros return without a value and cannot be used in a lambda that returns
        // one. The check is therefore non-fatal, and the fallback of 0 avoids reading a failed
        // result.
        EXPECT_TRUE(got);
        return got ? *got : 0;
    };
    auto ratio = [&](uint32_t b) {
        // Scaling by a million before the integer division keeps six decimals of the ratio.
        return (CompactToBig(b) * 1000000 / CompactToBig(bits)).convert_to<double>() / 1e6;
    };
    EXPECT_EQ(next(600), bits);  // on schedule, constant work
    // 144 * 1200 equals 288 * 600, so this spacing sits exactly on the upper bound. Half the work
    // per 600 seconds means twice the target, apart from rounding.
    EXPECT_NEAR(ratio(next(1200)), 2.0, 1e-3);
    EXPECT_EQ(next(2400), next(1200));  // beyond 288 spacings counts as 288
    // 144 * 300 equals 72 * 600, exactly the lower bound, so the target halves.
    EXPECT_NEAR(ratio(next(300)), 0.5, 1e-3);
    EXPECT_EQ(next(100), next(300));  // below 72 spacings counts as 72
}

TEST_F(difficultyTest, AsertSchedule) {
    auto chain = chainFor(chaincfg::MainNetParams());
    const uint32_t anchorBits = 0x1804dafe;
    const int32_t anchorHeight = 1000;
    const int64_t anchorParentTime = 1600000000;
    const int64_t halflife = params.AsertDifficultyHalflife;
    // A positive aheadOfSchedule makes the last block earlier than planned, which should lower the
    // target; a negative one makes it late.
    auto asertWith = [&](uint32_t bits, int32_t height, int64_t aheadOfSchedule) {
        blockNode last;
        last.height = height;
        // On schedule, the block at the anchor height comes 600 seconds after the anchor's parent,
        // hence the + 1. Only height and timestamp are set, as the calculation follows no parents.
        last.timestamp = anchorParentTime + 600 * (height - anchorHeight + 1) - aheadOfSchedule;
        auto got =
            chain->calcAsertRequiredDifficulty(&last, anchorHeight, anchorParentTime, bits, sec{});
        EXPECT_TRUE(got);
        return got ? *got : 0;
    };
    auto asert = [&](int32_t height, int64_t ahead) {
        return asertWith(anchorBits, height, ahead);
    };
    EXPECT_EQ(asert(1000, 0), anchorBits);
    // 4000 blocks after the anchor, a chain on schedule still gets the anchor's bits: no rounding
    // error builds up, because each result is computed from the anchor anew.
    EXPECT_EQ(asert(5000, 0), anchorBits);
    EXPECT_EQ(asert(5000, 1), anchorBits);           // the division truncates toward zero
    EXPECT_EQ(asert(5000, halflife), 0x18026d7fu);   // target halved
    EXPECT_EQ(asert(5000, -halflife), 0x1809b5fcu);  // target doubled
    EXPECT_EQ(asert(5000, 3), 0x1804dafbu);          // the shift floors: a hair below the anchor
    EXPECT_EQ(asertWith(0x1d00ffff, 5000, -3 * halflife), params.PowLimitBits);  // capped
    EXPECT_EQ(asert(5000, 300 * halflife), 0x01010000u);                         // rounds to zero
    // The chain is 100,000 doublings behind; the shift count is capped at 1024, which already puts
    // the result far above the limit.
    EXPECT_EQ(asert(5000, -100000 * halflife), params.PowLimitBits);

    // Half a half-life behind: the approximation of the square root of two.
    cpp_int t = CompactToBig(asert(5000, -halflife / 2));
    double r = (t * 100000000 / CompactToBig(anchorBits)).convert_to<double>() / 1e8;
    EXPECT_NEAR(r, std::sqrt(2.0), 2e-4);
}

TEST_F(difficultyTest, MissingAncestorsAndUnknownAlgorithm) {
    auto chain = chainFor(chaincfg::MainNetParams());
    blockNode orphanRetarget;  // at a retarget height with no chain below it
    orphanRetarget.height = 2015;
    orphanRetarget.bits = 0x1c0fffff;
    // The chains stop just short of what each algorithm needs. Four nodes have no block six below
    // the tip, and 101 do not span the window. With 145 the window starts at height 0, which has
    // no parent; with 146 it starts at height 1, which has no grandparent.
    struct {
        const blockNode* last;
        DifficultyAlgorithm algo;
        std::string want;
    } cases[] = {
        {&orphanRetarget, DifficultyLegacy,
         "assertion failed: unable to obtain previous retarget block"},
        {nodes.extend(nullptr, 4, 0, 600, 0x1c0fffff), DifficultyEDA,
         "assertion failed: unable to obtain previous retarget block"},
        {nodes.extend(nullptr, 101, 0, 600, 0x1c0fffff), DifficultyDAA,
         "assertion failed: unable to obtain previous retarget block"},
        {nodes.extend(nullptr, 145, 0, 600, 0x1c0fffff), DifficultyDAA,
         "assertion failed: unable to obtain relative ancestor"},
        {nodes.extend(nullptr, 146, 0, 600, 0x1c0fffff), DifficultyDAA,
         "assertion failed: unable to obtain relative ancestor"},
        {nodes.extend(nullptr, 3, 0, 600, 0x1c0fffff), static_cast<DifficultyAlgorithm>(7),
         "unknown difficulty algorithm"},
    };
    for (const auto& c : cases) {
        auto got = chain->calcNextRequiredDifficulty(c.last, sec{}, c.algo);
        // The check must be fatal, because the next line reads an error that a successful result
        // does not have.
        ASSERT_FALSE(got) << c.want;
        EXPECT_EQ(got.error().Message(), c.want);
    }
    // 147 nodes is the smallest chain that works: the tip is at height 146, the window starts at
    // height 2, and that block has the two ancestors required.
    auto ok = chain->calcNextRequiredDifficulty(nodes.extend(nullptr, 147, 0, 600, 0x1c0fffff),
                                                sec{}, DifficultyDAA);
    EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace blockchain
