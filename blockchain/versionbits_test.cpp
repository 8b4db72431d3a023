/*
 * Checks signalling, deployment states and warnings on small chains of block nodes built in
 * memory. Each test picks a network, extends a chain to a chosen point in a confirmation window
 * and compares the state or the log text. Block counts and versions are what drive the results. A
 * base::Error tests true on failure, so EXPECT_FALSE around a call that returns one means it
 * succeeded.
 */
#include <gtest/gtest.h>

#include "blockchain/chain.h"
#include "blockchain/testutil_test.h"

namespace blockchain {
namespace {

using testing::nodeChain;

struct versionTest : ::testing::Test {
    // Overwrites params, so each test finishes with one chain before asking for the next.
    std::shared_ptr<BlockChain> chainFor(const chaincfg::Params& p, int64_t now = 1700000000) {
        params = p;
        return testing::makeChain(params, db, {}, now);
    }
    chaincfg::Params params;
    testing::nullDB db;
    nodeChain c;
};

TEST_F(versionTest, CSVHeight) {
    auto tn4 = chainFor(chaincfg::TestNet4Params());
    ASSERT_EQ(params.CSVHeight, 5);
    // Four blocks reach height 3 and n4 is height 4. The block after n4 is at height 5, where the
    // fixed height applies; the block after n3 is at 4, so the vote decides, and no window is
    // complete yet.
    blockNode* n3 = c.extend(nullptr, 4, 1000, 600, 1);
    blockNode* n4 = c.add(n3, 4000, 1);
    EXPECT_EQ(tn4->deploymentState(n4, chaincfg::DeploymentCSV).state, ThresholdActive);
    EXPECT_EQ(tn4->deploymentState(n3, chaincfg::DeploymentCSV).state, ThresholdDefined);

    auto main = chainFor(chaincfg::MainNetParams());
    // CSVHeight is 0 on the main network, so the same node goes to the vote.
    EXPECT_EQ(main->deploymentState(n4, chaincfg::DeploymentCSV).state, ThresholdDefined);

    // ID 2 is just past the defined deployments and 7 is well past them.
    for (uint32_t id : {2u, 7u}) {
        auto r = main->deploymentState(n4, id);
        EXPECT_EQ(r.state, ThresholdFailed);
        EXPECT_EQ(r.err.Message(), fmt::format("deployment ID {} does not exist", id));
        EXPECT_NE(r.err.As<DeploymentError>(), nullptr);
    }
}

TEST_F(versionTest, WhatSignals) {
    auto chain = chainFor(chaincfg::RegressionNetParams());
    // Condition reads the bit number alone, so the two times have no effect here.
    chaincfg::ConsensusDeployment bit0{0, 0, UINT64_MAX};
    deploymentChecker dep(bit0, *chain);
    bitConditionChecker bit(0, *chain);
    // Shifting a 32-bit value by 40 is undefined in C++; bitMask returns 0 instead, so this
    // checker matches no version.
    bitConditionChecker high(40, *chain);
    struct {
        int32_t version;
        bool want;
    } cases[] = {
        {0x20000001, true},
        {0x3fffffff, true},
        {0x20000000, false},
        {0x60000001, false},                        // top bits 011
        {static_cast<int32_t>(0xa0000001), false},  // negative
        {1, false},
    };
    for (auto cs : cases) {
        // With no parent no deployment has started, so bit 0 is not expected and both checkers
        // give the same answer.
        blockNode* n = c.add(nullptr, 0, 1, cs.version);
        EXPECT_EQ(*dep.Condition(n), cs.want) << std::hex << cs.version;
        EXPECT_EQ(*bit.Condition(n), cs.want) << std::hex << cs.version;
        EXPECT_FALSE(*high.Condition(n));
    }
}

TEST_F(versionTest, NextBlockVersion) {
    auto main = chainFor(chaincfg::MainNetParams());
    auto v = main->calcNextBlockVersion(c.extend(nullptr, 10, 1000, 600, 1));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 0x20000000);

    // On the regression network both deployments start with the first window.
    auto reg = chainFor(chaincfg::RegressionNetParams());
    ASSERT_EQ(params.MinerConfirmationWindow, 144u);
    // Heights 0 to 143 fill exactly one window, so the next block opens the second. Both votes
    // have started by then, which adds bits 28 and 0 to 0x20000000.
    blockNode* tip = c.extend(nullptr, 144, 1000, 600, 1, 0x20000000);
    reg->bestChain.SetTip(tip);
    auto next = reg->CalcNextBlockVersion();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, 0x30000001);
    auto state = reg->ThresholdState(chaincfg::DeploymentCSV);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, ThresholdStarted);
    auto active = reg->IsDeploymentActive(chaincfg::DeploymentCSV);
    ASSERT_TRUE(active);
    EXPECT_FALSE(*active);
    // False here means the lookup failed for an undefined ID, not that the deployment is inactive.
    EXPECT_FALSE(reg->IsDeploymentActive(9));
}

TEST_F(versionTest, UnknownVersionAndRuleWarnings) {
    const int64_t now = 1700000000;
    auto chain = chainFor(chaincfg::RegressionNetParams(), now);
    const int32_t unknownBit5 = 0x20000000 | (1 << 5);
    testing::capturedLog logs;

    // Three windows of 144 signalling bit 5: started, locked in, active.
    blockNode* tip = c.extend(nullptr, 144 * 3, now - 144 * 3 * 60, 60, 1, unknownBit5);
    EXPECT_FALSE(chain->warnUnknownVersions(tip));
    EXPECT_TRUE(
        logs.has("Unknown block versions are being mined, so new rules might be in "
                 "effect.  Are you running the latest version of the software?"));

    // Height 290 lies in the third window, 288 to 431, where bit 5 is locked in. Activation comes
    // at 432, which is 142 blocks away.
    blockNode* lockedIn = tip->Ancestor(290);
    EXPECT_FALSE(chain->warnUnknownRuleActivations(lockedIn));
    EXPECT_TRUE(logs.has("Unknown new rules are about to activate in 142 blocks (bit 5)"))
        << logs.text();
    // The second value was set by the version warning above; a locked-in rule leaves the first one
    // false.
    EXPECT_EQ(chain->GetWarnings(), std::make_pair(false, true));

    // Height 432 is the first block of the fourth window, where the rule is active. The call is
    // made twice to show that the message is logged once.
    blockNode* active = c.add(tip, now, 1, unknownBit5);
    EXPECT_FALSE(chain->warnUnknownRuleActivations(active));
    EXPECT_FALSE(chain->warnUnknownRuleActivations(active));
    size_t first = logs.text().find("Unknown new rules activated (bit 5)");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(logs.text().find("Unknown new rules activated", first + 1), std::string::npos);
    EXPECT_EQ(chain->GetWarnings(), std::make_pair(true, true));
}

TEST_F(versionTest, InitFillsEveryCache) {
    const int64_t now = 1700000000;
    auto chain = chainFor(chaincfg::RegressionNetParams(), now);
    // 300 blocks hold two complete windows of 144 and 12 blocks more, hence two entries in each
    // cache. No block sets a bit, so the deployment caches depend on their own pass.
    blockNode* tip = c.extend(nullptr, 300, now - 300 * 60, 60, 1, 0x20000000);
    chain->bestChain.SetTip(tip);
    testing::capturedLog logs;
    ASSERT_FALSE(chain->initThresholdCaches());
    for (const auto& cache : chain->warningCaches) EXPECT_EQ(cache.entries.size(), 2u);
    for (const auto& cache : chain->deploymentCaches) EXPECT_EQ(cache.entries.size(), 2u);
    EXPECT_EQ(logs.text(), "");  // nothing unknown is signalled
}

}  // namespace
}  // namespace blockchain
