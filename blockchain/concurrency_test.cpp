// Block processing beside invalidate and reconsider on other threads, with
// callbacks that query the chain: nothing deadlocks, callbacks never overlap, and
// the chain ends on the most-work chain.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "blockchain/enginetest_test.h"
#include "blockchain/error.h"

namespace blockchain {
namespace {

using namespace enginetest;

TEST(Concurrency, ProcessBesideInvalidateAndReconsider) {
    testChain t;
    ASSERT_FALSE(t.open());
    t.extend(2);

    // The blocks to come, made ahead on nodes of their own.
    std::vector<std::shared_ptr<vornutil::Block>> blocks;
    std::vector<std::unique_ptr<blockNode>> nodes;
    blockNode* parent = t.tip();
    for (int i = 0; i < 30; i++) {
        blocks.push_back(t.makeBlock(parent));
        nodes.push_back(newBlockNode(blocks.back()->MsgBlock()->Header, parent));
        parent = nodes.back().get();
    }

    std::atomic<int> active{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> delivered{0};
    t.chain->Subscribe([&](const Notification& n) {
        if (active.fetch_add(1) != 0) overlapped = true;
        // Queries that take the chain lock as reader, and ones that take none.
        auto snapshot = t.chain->BestSnapshot();
        EXPECT_GE(snapshot->Height, 0);
        t.chain->MainChainHasBlock(n.Data->Hash());
        (void)t.chain->LatestBlockLocator();
        (void)t.chain->HeightRange(0, snapshot->Height + 1);
        (void)t.chain->LocateHeaders({}, n.Data->Hash());
        delivered++;
        active--;
    });

    std::atomic<bool> done{false};
    std::thread processor([&] {
        for (const auto& b : blocks) {
            // Refused while an ancestor is marked invalid; offered again until it sticks.
            for (;;) {
                auto r = t.chain->ProcessBlock(b, BFNone);
                if (r || IsErrorCode(r.error(), ErrDuplicateBlock)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        done = true;
    });
    std::thread flipper([&] {
        const chainhash::Hash target = blocks[2]->Hash();
        for (int round = 0; round < 15; round++) {
            (void)t.chain->InvalidateBlock(target);
            std::this_thread::yield();
            (void)t.chain->ReconsiderBlock(target);
        }
        // Known by now or not: the last word is a reconsider once it is known.
        while (!t.chain->HaveBlock(target).value_or(false)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        (void)t.chain->ReconsiderBlock(target);
    });
    processor.join();
    flipper.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(overlapped);
    EXPECT_GT(delivered.load(), 0);
    EXPECT_EQ(t.tip()->hash, blocks.back()->Hash());
    EXPECT_EQ(t.stored(), t.recompute());
}

}  // namespace
}  // namespace blockchain
