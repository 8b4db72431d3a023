/*
 * Drives thresholdState over small hand-built chains and compares the state it returns. A checker
 * that counts its calls, together with the size of the cache, shows which windows were really
 * evaluated and which came from the cache.
 */
#include "blockchain/thresholdstate.h"

#include <gtest/gtest.h>

#include "blockchain/testutil_test.h"

namespace blockchain {
namespace {

using testing::nodeChain;

// Signals on bit 1 of the version; counts how often it is asked.
struct countingChecker final : thresholdConditionChecker {
    countingChecker(uint64_t begin, uint64_t end, uint32_t window, uint32_t threshold)
        : begin(begin), end(end), window(window), threshold(threshold) {}
    uint64_t BeginTime() const override { return begin; }
    base::Result<bool> Condition(const blockNode* node) const override {
        calls++;
        return (node->version & 2) != 0;
    }
    uint64_t EndTime() const override { return end; }
    uint32_t MinerConfirmationWindow() const override { return window; }
    uint32_t RuleChangeActivationThreshold() const override { return threshold; }
    uint64_t begin, end;
    uint32_t window, threshold;
    // Mutable because Condition is const in the interface.
    mutable int calls = 0;
};

TEST(ThresholdState, Names) {
    EXPECT_EQ(String(ThresholdDefined), "ThresholdDefined");
    EXPECT_EQ(String(ThresholdFailed), "ThresholdFailed");
    EXPECT_EQ(fmt::format("{}", ThresholdLockedIn), "ThresholdLockedIn");
    // 5 is one past the last state, the lowest value that has no name.
    EXPECT_EQ(String(static_cast<ThresholdState>(5)), "Unknown ThresholdState (5)");
}

TEST(ThresholdState, FirstWindowBoundary) {
    nodeChain c;
    blockNode* n2014 = c.extend(nullptr, 2015, 1000, 600, 1, 3);
    // The 2016th block, height 2015, completes the first window and keeps the 600-second spacing.
    blockNode* n2015 = c.add(n2014, 1000 + 2015 * 600, 1, 3);
    // These begin and end times exclude no block, so the height alone decides the result.
    countingChecker checker(0, UINT64_MAX, 2016, 1916);
    thresholdStateCache cache;
    auto r = thresholdState(n2014, checker, cache);
    EXPECT_EQ(r.state, ThresholdDefined);
    // The early return for an unfinished first window writes nothing to the cache.
    EXPECT_TRUE(cache.entries.empty());
    r = thresholdState(n2015, checker, cache);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.state, ThresholdStarted);
    EXPECT_EQ(cache.entries.size(), 1u);
    EXPECT_EQ(checker.calls, 0);  // a window that starts counts nothing yet
    EXPECT_EQ(thresholdState(nullptr, checker, cache).state, ThresholdDefined);
}

// Windows of 10 blocks, 8 signals to lock in. Each window's blocks share one time,
// so the past-median time of a window's last block is that window's time.
struct windowTest : ::testing::Test {
    static constexpr uint32_t w = 10;
    // Adds one window on top of parent, with the signalling blocks first, and returns its last
    // block, ready to be the next call's parent.
    blockNode* window(blockNode* parent, int64_t time, int signalling) {
        for (uint32_t i = 0; i < w; i++) {
            parent = c.add(parent, time, 1, int32_t(i) < signalling ? 2 : 0);
        }
        return parent;
    }
    nodeChain c;
};

TEST_F(windowTest, StartExpireAndLockIn) {
    const int64_t S = 5000, E = 9000;
    // Each listed window moves the state at most one step. For S, E - 1, E + 5 the first window
    // starts the deployment, the second counts 10 of 8 needed signals and locks in, and the third
    // makes it active without looking at the time.
    struct {
        std::vector<std::pair<int64_t, int>> windows;  // time, signalling blocks
        ThresholdState want;
    } cases[] = {
        {{{S - 1, 10}}, ThresholdDefined},
        {{{S, 10}}, ThresholdStarted},          // exactly the start time
        {{{S, 0}, {S, 8}}, ThresholdLockedIn},  // exactly the threshold
        {{{S, 0}, {S, 7}}, ThresholdStarted},
        {{{S, 0}, {E, 10}}, ThresholdFailed},  // exactly the expiry, despite the signals
        {{{E, 10}}, ThresholdFailed},
        {{{S, 0}, {E - 1, 10}, {E + 5, 0}}, ThresholdActive},  // locked in before expiry
        {{{S, 0}, {S, 8}, {S, 0}, {E, 0}}, ThresholdActive},
    };
    // Checker and cache are new for each case, so no state leaks from one chain to the next.
    for (const auto& cs : cases) {
        countingChecker checker(S, E, w, 8);
        thresholdStateCache cache;
        blockNode* tip = nullptr;
        for (auto [t, n] : cs.windows) tip = window(tip, t, n);
        auto r = thresholdState(tip, checker, cache);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(r.state, cs.want)
            << cs.windows.size() << " windows, last " << cs.windows.back().first;
    }
}

TEST_F(windowTest, EachWindowIsCountedOnce) {
    countingChecker checker(0, UINT64_MAX, w, 8);
    thresholdStateCache cache;
    blockNode* tip = nullptr;
    for (int i = 0; i < 5; i++) tip = window(tip, 100, 3);
    EXPECT_EQ(thresholdState(tip, checker, cache).state, ThresholdStarted);
    // The first window only starts; the four after it are counted.
    EXPECT_EQ(checker.calls, 4 * int(w));
    EXPECT_EQ(cache.entries.size(), 5u);

    EXPECT_EQ(thresholdState(tip, checker, cache).state, ThresholdStarted);
    // The parent has height 48, and 48 - 49 % 10 = 39 is the end of the fourth window, which is
    // already cached.
    EXPECT_EQ(thresholdState(tip->parent, checker, cache).state, ThresholdStarted);
    EXPECT_EQ(checker.calls, 4 * int(w));

    // Nine signals reach the threshold of 8. The walk back stops at the previous window's entry,
    // so just these 10 blocks are asked.
    tip = window(tip, 100, 9);
    EXPECT_EQ(thresholdState(tip, checker, cache).state, ThresholdLockedIn);
    EXPECT_EQ(checker.calls, 5 * int(w));
    tip = window(tip, 100, 0);
    EXPECT_EQ(thresholdState(tip, checker, cache).state, ThresholdActive);
    // Going from locked in to active asks no block, so the count stays at 50.
    EXPECT_EQ(checker.calls, 5 * int(w));
}

TEST(ThresholdState, FailedConditionFailsTheState) {
    struct failing final : thresholdConditionChecker {
        uint64_t BeginTime() const override { return 0; }
        base::Result<bool> Condition(const blockNode*) const override {
            return base::Fail(base::New("no condition"));
        }
        uint64_t EndTime() const override { return UINT64_MAX; }
        uint32_t MinerConfirmationWindow() const override { return 2; }
        uint32_t RuleChangeActivationThreshold() const override { return 1; }
    } checker;
    nodeChain c;
    // Six blocks make three windows of 2. The first only starts the deployment; the second is the
    // first to call Condition, and its error ends the evaluation.
    blockNode* tip = c.extend(nullptr, 6, 100, 1, 1);
    thresholdStateCache cache;
    auto r = thresholdState(tip, checker, cache);
    EXPECT_EQ(r.state, ThresholdFailed);
    EXPECT_EQ(r.err.Message(), "no condition");
}

}  // namespace
}  // namespace blockchain
