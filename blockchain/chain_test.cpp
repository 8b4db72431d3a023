/*
 * Checks which configurations newBlockChain refuses, what a freshly built chain holds before any
 * state is loaded, and how HasFlag treats masks of several bits. The refusal cases each start from
 * the same valid configuration and change one field, so the error text can be tied to that field.
 * The chains here are only constructed: initChainState is not called, so they have no tip.
 */
#include "blockchain/chain.h"

#include <gtest/gtest.h>

#include "blockchain/testutil_test.h"

namespace blockchain {
namespace {

// The low byte of the height becomes the first hash byte, so the small heights used here give
// distinct hashes.
chaincfg::Checkpoint cp(int32_t height) {
    chaincfg::Checkpoint c;
    c.Height = height;
    c.Hash[0] = static_cast<uint8_t>(height);
    return c;
}

TEST(NewBlockChain, RefusesIncompleteConfigs) {
    testing::nullDB db;
    // auto drops the reference and makes a copy, so spoiling the gamma value leaves the shared
    // main net parameters unchanged.
    auto badGamma = chaincfg::MainNetParams();
    badGamma.ABLAConfig.GammaReciprocal = 9483;
    auto valid = [&] {
        Config c;
        c.DB = &db;
        c.ChainParams = &chaincfg::MainNetParams();
        c.TimeSource = std::make_shared<testing::fixedTime>(0);
        c.ExcessiveBlockSize = 32000000;
        return c;
    };
    // The block size cases sit on both sides of the limit: 999999 is refused and 1000000 accepted.
    struct {
        std::function<void(Config&)> change;
        std::string want;  // empty: accepted
    } cases[] = {
        {[](Config& c) { c.DB = nullptr; }, "assertion failed: blockchain.New database is nil"},
        {[](Config& c) { c.ChainParams = nullptr; },
         "assertion failed: blockchain.New chain parameters nil"},
        {[](Config& c) { c.TimeSource = nullptr; },
         "assertion failed: blockchain.New timesource is nil"},
        {[](Config& c) { c.ExcessiveBlockSize = 999999; },
         "assertion failed: blockchain.New excessive block size set lower than LegacyBlockSize"},
        {[](Config& c) { c.ExcessiveBlockSize = 1000000; }, ""},
        {[](Config& c) {
             // Equal heights count as unsorted, so the order has to be strictly ascending.
             c.Checkpoints = {cp(10), cp(10)};
         },
         "assertion failed: blockchain.New checkpoints are not sorted by height"},
        {[](Config& c) {
             // These heights do ascend, yet they are refused: a first checkpoint at height 0 is
             // not accepted.
             c.Checkpoints = {cp(0), cp(10)};
         },
         "assertion failed: blockchain.New checkpoints are not sorted by height"},
        {[](Config& c) {
             c.Checkpoints = {cp(10), cp(11)};
         },
         ""},
        {[&](Config& c) { c.ChainParams = &badGamma; },
         "assertion failed: Error, gammaReciprocal sanity check failed."},
    };
    for (const auto& c : cases) {
        Config cfg = valid();
        c.change(cfg);
        ::testing::internal::CaptureStderr();
        auto chain = newBlockChain(cfg);
        ::testing::internal::GetCapturedStderr();
        if (c.want.empty()) {
            EXPECT_TRUE(chain) << chain.error().Message();
        } else {
            // Has to stop the test on failure, because the lines below read chain.error().
            ASSERT_FALSE(chain) << c.want;
            EXPECT_NE(chain.error().As<AssertError>(), nullptr);
            EXPECT_EQ(chain.error().Message(), c.want);
        }
    }
}

TEST(NewBlockChain, RecordValues) {
    testing::nullDB db;
    const auto& main = chaincfg::MainNetParams();
    auto chain = testing::makeChain(main, db, {cp(10), cp(20)});
    ASSERT_TRUE(chain);
    // With a retarget timespan of 1209600 seconds, the bounds below are a quarter of it, 302400,
    // and four times it, 4838400.
    EXPECT_EQ(chain->blocksPerRetarget, 2016);
    EXPECT_EQ(chain->minRetargetTimespan, 302400);
    EXPECT_EQ(chain->maxRetargetTimespan, 4838400);
    ASSERT_TRUE(chain->checkpointsByHeight);
    // The map points into the chain's own checkpoints vector, so that vector must not reallocate
    // or move its elements once the map is built.
    EXPECT_EQ(chain->checkpointsByHeight->at(20), &chain->checkpoints[1]);
    // The initial limit follows the excessive block size of 32,000,000.
    EXPECT_EQ(chain->ablaConfig.epsilon0, 16000000u);
    EXPECT_EQ(chain->ablaState,
              (ABLAState{static_cast<uint64_t>(main.ABLAForkHeight), 16000000, 16000000}));
    EXPECT_EQ(chain->bestChain.Tip(), nullptr);
    EXPECT_FALSE(chain->fastSyncDone->Closed());

    auto bare = testing::makeChain(main, db);
    // Without checkpoints the map is left unset rather than empty, so callers must test it before
    // use.
    EXPECT_FALSE(bare->checkpointsByHeight);
    EXPECT_EQ(bare->LatestCheckpoint(), nullptr);
}

TEST(BehaviorFlags, HasFlagNeedsEveryBit) {
    BehaviorFlags f = BFFastAdd | BFNoPoWCheck;
    EXPECT_TRUE(HasFlag(f, BFFastAdd));
    EXPECT_TRUE(HasFlag(f, BFFastAdd | BFNoPoWCheck));
    EXPECT_FALSE(HasFlag(f, BFFastAdd | BFUpgrade9));
    // An empty mask asks for no bits, so it is satisfied by whatever flags are set.
    EXPECT_TRUE(HasFlag(f, BFNone));
    EXPECT_EQ(BFNoDupBlockCheck, 16u);
}

}  // namespace
}  // namespace blockchain
