/*
 * Pins the adaptive block-size limit to exact numbers, using the main network's parameters and,
 * for a limit that never moves, the regression network's. configOf copies chain parameters into an
 * ABLAConfig and leaves both maxima at 0; SetMax has to run before the maxima mean anything, and
 * mainConfig does both steps. The tests then go from the outside in: the configuration checks, the
 * state checks, single steps of nextABLAState, and the limit read from a state. The last test
 * covers muldiv, whose failures end the process and so have to run in a child process.
 */
#include "blockchain/abla_ewma_elastic_buffer.h"

#include <gtest/gtest.h>

#include "chaincfg/params.h"

namespace blockchain {
namespace {

ABLAConfig configOf(const chaincfg::ABLAConstants& c) {
    // The initialiser is positional, so its order has to follow the fields of ABLAConfig. The two
    // zeros are epsilonMax and betaMax, which SetMax fills later.
    return ABLAConfig{c.Epsilon0, c.Beta0, c.N0, c.GammaReciprocal, c.ZetaXB7, c.ThetaReciprocal,
                      c.Delta,    0,       0,    c.FixedSize};
}

ABLAConfig mainConfig() {
    ABLAConfig c = configOf(chaincfg::MainNetParams().ABLAConfig);
    ::testing::internal::CaptureStderr();
    // SetMax writes an information line to standard error. Capturing and dropping it keeps the
    // test output quiet, and the capture must be closed before another one starts, because
    // GoogleTest allows one at a time.
    c.SetMax();
    ::testing::internal::GetCapturedStderr();
    return c;
}

TEST(ABLA, SetMaxAndItsLine) {
    ABLAConfig c = configOf(chaincfg::MainNetParams().ABLAConfig);
    ::testing::internal::CaptureStderr();
    c.SetMax();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[INFO] Auto-configured epsilonMax: 2837960626724546304, betaMax: "
              "9459868755748488064\n");
    EXPECT_EQ(c.epsilonMax, 2837960626724546304u);
    EXPECT_EQ(c.betaMax, 9459868755748488064u);
    EXPECT_EQ(c.IsValid(), std::nullopt);

    ABLAConfig fixed = configOf(chaincfg::RegressionNetParams().ABLAConfig);
    ::testing::internal::CaptureStderr();
    fixed.SetMax();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[INFO] Auto-configured epsilonMax: 500000, betaMax: 500000\n");
}

TEST(ABLA, ConfigChecksInOrder) {
    // 2^60 serves as a huge epsilon0, and its double, 2^61, as both maxima; neither overflows 64
    // bits.
    const uint64_t big = uint64_t(1) << 60;
    struct {
        std::function<void(ABLAConfig&)> change;
        const char* want;  // null: valid
    } cases[] = {
        {[](ABLAConfig&) {}, nullptr},
        {[](ABLAConfig& c) { c.epsilon0 = 75876; }, nullptr},  // the lowest that passes
        {[](ABLAConfig& c) { c.epsilon0 = 75875; },
         "Error, epsilon0 sanity check failed. Too low relative to gamma and zeta."},
        {[&](ABLAConfig& c) { c.epsilonMax = c.epsilon0 - 1; },
         "Error, initial control block size limit sanity check failed (epsilonMax)"},
        {[&](ABLAConfig& c) { c.betaMax = c.beta0 - 1; },
         "Error, initial elastic buffer size sanity check failed (betaMax)."},
        {[](ABLAConfig& c) { c.zetaXB7 = 128; }, "Error, zeta sanity check failed."},
        {[](ABLAConfig& c) { c.zetaXB7 = 257; }, "Error, zeta sanity check failed."},
        {[](ABLAConfig& c) {
             c.zetaXB7 = 129;
             c.epsilon0 = big;
         },
         nullptr},
        {[](ABLAConfig& c) { c.zetaXB7 = 256; }, nullptr},
        {[](ABLAConfig& c) { c.gammaReciprocal = 9483; },
         "Error, gammaReciprocal sanity check failed."},
        {[](ABLAConfig& c) { c.gammaReciprocal = 151745; },
         "Error, gammaReciprocal sanity check failed."},
        {[](ABLAConfig& c) { c.delta = 33; }, "Error, delta sanity check failed."},
        {[](ABLAConfig& c) { c.delta = UINT64_MAX; }, "Error, delta sanity check failed."},
        {[](ABLAConfig& c) { c.delta = 32; }, nullptr},
        {[](ABLAConfig& c) { c.thetaReciprocal = 9483; },
         "Error, thetaReciprocal sanity check failed."},
        {[](ABLAConfig& c) { c.thetaReciprocal = 151745; },
         "Error, thetaReciprocal sanity check failed."},
    };
    for (const auto& c : cases) {
        ABLAConfig cfg = mainConfig();
        cfg.epsilonMax = cfg.betaMax = big * 2;  // keep the maxima out of the way
        // The change comes after the wide maxima are set, so the cases that lower epsilonMax or
        // betaMax to one below the initial value, 15999999 for epsilonMax, keep their effect.
        // Starting from a new configuration each time means no case inherits the change of
        // another.
        c.change(cfg);
        auto got = cfg.IsValid();
        if (!c.want) {
            // The streamed part is evaluated only when the expectation fails, which is when got
            // holds a text, so *got is not read on an empty optional.
            EXPECT_EQ(got, std::nullopt) << *got;
        } else {
            EXPECT_EQ(got, std::optional<std::string>(c.want));
        }
    }
}

TEST(ABLA, StateChecks) {
    ABLAConfig c = mainConfig();
    const char* controlText =
        "Error, invalid controlBlockSize state. Can't be below initialization value or above "
        "epsilonMax.";
    const char* bufferText =
        "Error, invalid elasticBufferSize state. Can't be below initialization value or above "
        "betaMax.";
    // Both bounds are inclusive: 16000000 and the maximum itself pass, while one below or one
    // above fails. Just one of the two sizes is out of range in each failing row, so the text
    // tells which check answered.
    struct {
        ABLAState s;
        const char* want;
    } cases[] = {
        {{0, 16000000, 16000000}, nullptr},
        {{0, 15999999, 16000000}, controlText},
        {{0, c.epsilonMax + 1, 16000000}, controlText},
        {{0, 16000000, 15999999}, bufferText},
        {{0, 16000000, c.betaMax + 1}, bufferText},
        {{0, c.epsilonMax, c.betaMax}, nullptr},
    };
    for (const auto& cs : cases) {
        auto got = cs.s.IsValid(c);
        if (!cs.want) {
            EXPECT_EQ(got, std::nullopt);
        } else {
            EXPECT_EQ(got, std::optional<std::string>(cs.want));
        }
    }
}

TEST(ABLA, Steps) {
    ABLAConfig c = mainConfig();
    // Ten above n0, so these rows are past the heights at which the state is held at its initial
    // values.
    const uint64_t h = c.n0 + 10;
    struct {
        ABLAState from;
        uint64_t blockSize;
        ABLAState want;
    } cases[] = {
        {{h, 16000000, 16000000}, 32000000, {h + 1, 16000210, 16001679}},
        {{h, 16000000, 16000000}, 64000000, {h + 1, 16000210, 16001679}},  // counts as e + b
        {{h, 16000000, 16000000}, 0, {h + 1, 16000000, 16000000}},
        {{h, 20000000, 16000000}, 0, {h + 1, 19999473, 16000000}},  // the buffer's floor
        {{c.n0 - 1, 20000000, 20000000}, 32000000, {c.n0, 16000000, 16000000}},
        {{c.n0, 16000000, 16000000}, 32000000, {c.n0 + 1, 16000210, 16001679}},
    };
    // In the second row 64000000 is cut to control plus buffer, 32000000, and so gives the first
    // row's result. An empty block takes 527 off a control size of 20000000 but cannot push
    // 16000000 below its floor. The last two rows mark the boundary: stepping to n0 resets
    // 20000000 to 16000000, and the step to n0 + 1 is the first that moves.
    for (const auto& cs : cases) {
        EXPECT_EQ(cs.from.nextABLAState(c, cs.blockSize), cs.want)
            << cs.from.blockHeight << " " << cs.blockSize;
    }

    ABLAConfig fixed = configOf(chaincfg::RegressionNetParams().ABLAConfig);
    ::testing::internal::CaptureStderr();
    fixed.SetMax();
    ::testing::internal::GetCapturedStderr();
    // Starting above n0 shows that the sizes stay put because of the parameters and not because of
    // the hold at low heights. The state is carried from one size to the next, so even a small
    // drift would show.
    ABLAState s{fixed.n0 + 1, fixed.epsilon0, fixed.beta0};
    for (uint64_t size : {uint64_t(0), uint64_t(1000000), uint64_t(32000000), uint64_t(1) << 40}) {
        s = s.nextABLAState(fixed, size);
        EXPECT_EQ(s.controlBlockSize, 500000u);
        EXPECT_EQ(s.elasticBufferSize, 500000u);
    }

    EXPECT_EQ((ABLAState{0, 16000000, 16000000}).getBlockSizeLimit(), 32000000u);
    // The sum is 2100000000, which is reported as the cap of 2000000000.
    EXPECT_EQ((ABLAState{0, 1500000000, 600000000}).getBlockSizeLimit(), 2000000000u);
}

TEST(ABLADeathTest, MuldivEndsTheProcess) {
    // The threadsafe style runs the test binary again for each death check instead of carrying on
    // in a plain fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The product needs all 128 bits, yet the quotient is 2^64 - 1 and just fits. The next line
    // shows truncation: 21 / 2 gives 10.
    EXPECT_EQ(muldiv(UINT64_MAX, UINT64_MAX, UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(muldiv(7, 3, 2), 10u);
    EXPECT_EXIT(muldiv(1, 1, 0), ::testing::ExitedWithCode(1), "^muldiv divide by 0\n$");
    // Here the quotient is 2^65 - 2, which no longer fits in 64 bits.
    EXPECT_EXIT(muldiv(UINT64_MAX, 2, 1), ::testing::ExitedWithCode(1),
                "^muldiv result overflow\n$");
}

}  // namespace
}  // namespace blockchain
