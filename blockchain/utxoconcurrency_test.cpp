// Readers of the cache (the memory pool's views, the RPC servers' lookups, the sync
// manager's size and flush flag) while blocks are committed and the cache flushes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "blockchain/utxochain_test.h"

namespace blockchain {
namespace {

using namespace utxotest;

TEST(UtxoCacheConcurrency, ReadersBesideCommitsAndFlushes) {
    scratchDir dir;
    auto db = createDB(dir.path);
    // Small enough that most blocks end in a flush.
    chainHarness h(*db, chaincfg::RegressionNetParams(), 4096);
    ASSERT_FALSE(h.open());
    std::mt19937 rng(11);
    for (int i = 0; i < 10; i++) ASSERT_FALSE(h.connect(h.nextBlock(h.tip(), rng)));

    // The outpoints the readers ask for: whatever the wallet held before the run.
    std::vector<wire::OutPoint> asked = h.wal.outs;
    ASSERT_FALSE(asked.empty());
    std::atomic<bool> done{false};
    std::atomic<int> found{0}, lookups{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
        readers.emplace_back([&, r] {
            size_t i = size_t(r);
            while (!done.load()) {
                const wire::OutPoint& op = asked[i++ % asked.size()];
                auto e = h.chain->FetchUtxoEntry(op);
                EXPECT_TRUE(e) << e.error().Message();
                if (e && *e) found++;
                lookups++;
                auto tx = vornutil::NewTx(msgTx({op}, {txOut(1, p2pkh(1))}));
                auto view = h.chain->FetchUtxoView(*tx);
                EXPECT_TRUE(view);
                (void)h.chain->CachedStateSize();
                (void)h.chain->UtxoCacheFlushInProgress();
            }
        });
    }
    // The readers are under way before the first commit, and still after the last.
    while (lookups.load() < 30) std::this_thread::yield();
    for (int i = 0; i < 40; i++) EXPECT_FALSE(h.connect(h.nextBlock(h.tip(), rng)));
    for (int seen = lookups.load(); lookups.load() < seen + 30;) std::this_thread::yield();
    EXPECT_FALSE(h.chain->FlushCachedState(FlushRequired));
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(found.load(), 0);
    EXPECT_EQ(chainHarness::stored(*db), h.recompute());
    (void)db->Close();
}

}  // namespace
}  // namespace blockchain
