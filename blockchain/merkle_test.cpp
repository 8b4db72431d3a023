/*
 * Compares the flat tree's entries with hashes paired by hand, the root made on workers with the
 * flat tree's last entry, and the main network's genesis root with the one in its header. The
 * small trees are built from makeTxs lists, and the expected layouts follow from padding the
 * leaves to a power of two.
 */
#include "blockchain/merkle.h"

#include <gtest/gtest.h>

#include "chaincfg/params.h"
#include "vornutil/block.h"

namespace blockchain {
namespace {

std::vector<std::shared_ptr<vornutil::Tx>> makeTxs(int n) {
    std::vector<std::shared_ptr<vornutil::Tx>> txs;
    for (int i = 0; i < n; i++) {
        auto tx = std::make_shared<wire::MsgTx>(1);
        // The lock time is the only difference between the transactions and gives each its own
        // hash; with equal hashes a misplaced leaf would go unnoticed.
        tx->LockTime = static_cast<uint32_t>(i);
        txs.push_back(vornutil::NewTx(tx));
    }
    return txs;
}

TEST(Merkle, NextPowerOfTwo) {
    struct {
        int n, want;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {5, 8}, {8, 8}, {9, 16}, {1025, 2048}};
    for (auto c : cases) EXPECT_EQ(nextPowerOfTwo(c.n), c.want) << c.n;
}

// Every chunk width splits some count into full subtrees and a partial last one,
// whose odd nodes must pair with themselves up to the chunk's height.
TEST(Merkle, RootOnWorkersIsTheTreeStoresRoot) {
    base::WorkerPool pool(4);
    auto txs = makeTxs(70);
    for (size_t n = 0; n <= txs.size(); ++n) {
        std::vector<std::shared_ptr<vornutil::Tx>> some(txs.begin(), txs.begin() + long(n));
        // No transactions give an empty array, which has no back(), so the zero hash is spelled
        // out for that case.
        const chainhash::Hash want =
            n == 0 ? chainhash::Hash{} : *BuildMerkleTreeStore(some).back();
        // Widths 0 and 3 are not powers of two and 1024 exceeds all 70 leaves, so these take the
        // path without workers. Width 1 makes every leaf a subtree of height 0.
        for (size_t chunk : {0, 1, 2, 3, 4, 8, 16, 1024}) {
            EXPECT_EQ(MerkleRootOnWorkers(some, pool, chunk), want) << n << " by " << chunk;
        }
    }
}

TEST(Merkle, TreeStoreLayouts) {
    auto H = [](const chainhash::Hash& a, const chainhash::Hash& b) {
        return HashMerkleBranches(a, b);
    };

    auto one = makeTxs(1);
    auto s1 = BuildMerkleTreeStore(one);
    ASSERT_EQ(s1.size(), 1u);
    EXPECT_EQ(s1[0], one[0]->Hash());

    auto two = makeTxs(2);
    auto s2 = BuildMerkleTreeStore(two);
    ASSERT_EQ(s2.size(), 3u);
    EXPECT_EQ(s2[2], H(two[0]->Hash(), two[1]->Hash()));

    auto three = makeTxs(3);
    auto s3 = BuildMerkleTreeStore(three);
    ASSERT_EQ(s3.size(), 7u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(s3[i], three[i]->Hash());
    // Three leaves are padded to four: entry 3 stays empty and leaf 2 is paired with itself into
    // entry 5.
    EXPECT_FALSE(s3[3]);
    auto h01 = H(three[0]->Hash(), three[1]->Hash());
    auto h22 = H(three[2]->Hash(), three[2]->Hash());
    EXPECT_EQ(s3[4], h01);
    EXPECT_EQ(s3[5], h22);
    EXPECT_EQ(s3[6], H(h01, h22));

    auto five = makeTxs(5);
    auto s5 = BuildMerkleTreeStore(five);
    ASSERT_EQ(s5.size(), 15u);
    // Five leaves give p = 8 and 15 entries: leaves at 0 to 4, gaps at 5 to 7, parents at 8 to 11,
    // theirs at 12 and 13, and the root at 14.
    for (int i = 5; i < 8; i++) EXPECT_FALSE(s5[i]) << i;
    auto a = H(five[0]->Hash(), five[1]->Hash());
    auto b = H(five[2]->Hash(), five[3]->Hash());
    auto c = H(five[4]->Hash(), five[4]->Hash());
    EXPECT_EQ(s5[8], a);
    EXPECT_EQ(s5[9], b);
    EXPECT_EQ(s5[10], c);
    EXPECT_FALSE(s5[11]);  // over leaves 6 and 7
    EXPECT_EQ(s5[12], H(a, b));
    EXPECT_EQ(s5[13], H(c, c));  // the lone node is paired with itself
    EXPECT_EQ(s5[14], H(H(a, b), H(c, c)));

    EXPECT_TRUE(BuildMerkleTreeStore({}).empty());
}

TEST(Merkle, GenesisRootMatchesItsHeader) {
    const auto& genesis = *chaincfg::MainNetParams().GenesisBlock;
    auto block = vornutil::NewBlock(std::make_shared<wire::MsgBlock>(genesis));
    auto store = BuildMerkleTreeStore(block->Transactions());
    EXPECT_EQ(store.back(), genesis.Header.MerkleRoot);
}

}  // namespace
}  // namespace blockchain
