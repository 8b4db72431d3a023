/*
 * Checks what subscribers see: the printed type names, the order of callbacks over several
 * subscribers and deliveries, and that two delivering threads never run callbacks at once.
 * Deliveries go through a notifyingOperation, which holds the process and chain locks for its
 * lifetime but lets go of the chain lock while callbacks run. The callbacks rely on this by
 * reading chain state themselves.
 */
#include "blockchain/notifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "blockchain/chain.h"
#include "blockchain/testutil_test.h"

namespace blockchain {
namespace {

// The nonce is the one header field set, and serves as a tag that a callback can read back.
std::shared_ptr<vornutil::Block> blockWithNonce(uint32_t nonce) {
    wire::BlockHeader h;
    h.Nonce = nonce;
    return vornutil::NewBlock(std::make_shared<wire::MsgBlock>(wire::NewMsgBlock(h)));
}

TEST(Notifications, TypeNames) {
    EXPECT_EQ(String(NTBlockAccepted), "NTBlockAccepted");
    EXPECT_EQ(String(NTBlockConnected), "NTBlockConnected");
    EXPECT_EQ(String(NTBlockDisconnected), "NTBlockDisconnected");
    // The enum has int as its fixed base, so casting 3 is well defined although no enumerator has
    // that value, and String reaches its final return.
    EXPECT_EQ(String(static_cast<NotificationType>(3)), "Unknown Notification Type (3)");
    EXPECT_EQ(fmt::format("{}", NTBlockConnected), "NTBlockConnected");
}

TEST(Notifications, OrderAndTheNewTipDuringConnected) {
    testing::nullDB db;
    auto chain = testing::makeChain(chaincfg::RegressionNetParams(), db);
    testing::nodeChain nodes;
    // Three nodes starting from no parent have heights 0 to 2, hence the height 2 expected in the
    // callback.
    blockNode* tip = nodes.extend(nullptr, 3, 1000, 600, 0x207fffff);
    auto block = blockWithNonce(7);

    std::vector<std::string> seen;
    for (const char* name : {"sync", "rpc", "grpc"}) {
        chain->Subscribe([&, name](const Notification& n) {
            seen.push_back(fmt::format("{} {}", name, n.Type));
            EXPECT_EQ(n.Data, block);
            if (n.Type == NTBlockConnected) {
                EXPECT_EQ(chain->BestSnapshot()->Hash, tip->hash);
                EXPECT_EQ(chain->BestSnapshot()->Height, 2);
                (void)chain->IsCurrent();  // the chain lock is free for readers
            }
        });
    }

    {
        notifyingOperation op(*chain);
        chain->bestChain.SetTip(tip);
        // Tip and snapshot are both set under the chain lock that op holds and before the
        // delivery, so a callback already sees the new tip.
        chain->setBestSnapshot(newBestState(*tip, 285, 1, 3, tip->CalcPastMedianTime()));
        op.deliver(NTBlockConnected, block);
        op.deliver(NTBlockAccepted, block);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"sync NTBlockConnected", "rpc NTBlockConnected",
                                              "grpc NTBlockConnected", "sync NTBlockAccepted",
                                              "rpc NTBlockAccepted", "grpc NTBlockAccepted"}));
}

// Two deliverers (block processing and an invalidation, say) beside readers of the
// chain lock. A deadlock hangs the test; overlapping callbacks fail it.
TEST(Notifications, ConcurrentDeliverersNeverCross) {
    testing::nullDB db;
    auto chain = testing::makeChain(chaincfg::RegressionNetParams(), db);
    constexpr int perTask = 200;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<uint32_t> order[2];
    chain->Subscribe([&](const Notification& n) {
        // A previous count other than 0 means that another callback is still in progress.
        if (inside.fetch_add(1) != 0) overlapped = true;
        {
            std::shared_lock rl(chain->chainLock);  // a query from inside the callback
        }
        uint32_t nonce = n.Data->MsgBlock()->Header.Nonce;
        // The high half of the nonce is the deliverer and the low half its round: 1 << 16 | 5 goes
        // to order[1] as 5. The vectors have no lock of their own and rely on callbacks not
        // overlapping.
        order[nonce >> 16].push_back(nonce & 0xffff);
        inside.fetch_sub(1);
    });

    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++) {
        readers.emplace_back([&] {
            while (!done) {
                {
                    std::shared_lock rl(chain->chainLock);
                    std::this_thread::yield();
                }
                // Sleeping outside the lock leaves gaps in which the deliverers can take it back.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    std::thread deliverers[2];
    for (uint32_t t = 0; t < 2; t++) {
        deliverers[t] = std::thread([&, t] {
            for (uint32_t i = 0; i < perTask; i++) {
                // A new operation each round releases the process lock in between, so the two
                // threads can interleave.
                notifyingOperation op(*chain);
                op.deliver(NTBlockDisconnected, blockWithNonce(t << 16 | i));
                op.deliver(NTBlockConnected, blockWithNonce(t << 16 | i));
            }
        });
    }
    // The readers loop until done is set, so they are joined last and compete for the lock until
    // the deliverers finish.
    for (auto& d : deliverers) d.join();
    done = true;
    for (auto& r : readers) r.join();

    EXPECT_FALSE(overlapped);
    for (const auto& o : order) {
        ASSERT_EQ(o.size(), 2u * perTask);
        // Each round delivers its nonce twice, so the list runs 0, 0, 1, 1 and so on: entry 399,
        // the last, holds 199.
        for (size_t i = 0; i < o.size(); i++) EXPECT_EQ(o[i], i / 2);
    }
}

}  // namespace
}  // namespace blockchain
