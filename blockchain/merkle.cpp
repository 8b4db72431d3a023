/*
 * Reduces transaction hashes to a merkle root in two ways that must agree: one fills a flat array
 * with every level, the other keeps just the level in hand and hashes subtrees on a worker pool.
 * Both pair nodes through HashMerkleBranches and repeat an odd node, so the pairing rule has to
 * change in both together.
 */
#include "blockchain/merkle.h"

#include <bit>

namespace blockchain {

int nextPowerOfTwo(int n) {
    if ((n & (n - 1)) == 0) return n;
    return static_cast<int>(std::bit_ceil(static_cast<unsigned>(n)));
}

std::vector<std::optional<chainhash::Hash>> BuildMerkleTreeStore(
    const std::vector<std::shared_ptr<vornutil::Tx>>& transactions) {
    int n = static_cast<int>(transactions.size());
    if (n == 0) return {};
    int p = nextPowerOfTwo(n);
    std::vector<std::optional<chainhash::Hash>> merkles(2 * static_cast<size_t>(p) - 1);
    for (int i = 0; i < n; i++) merkles[i] = transactions[i]->Hash();

    size_t offset = p;
    // Pairs are read from 0 while parents are written from p on, so a level is complete before it
    // is read. For 3 transactions p is 4: the pairs at 0 and 2 fill entries 4 and 5, and the pair
    // at 4 fills the root at 6.
    for (size_t i = 0; i < 2 * static_cast<size_t>(p) - 2; i += 2, offset++) {
        if (!merkles[i]) continue;
        if (!merkles[i + 1]) {
            merkles[offset] = HashMerkleBranches(*merkles[i], *merkles[i]);
        } else {
            merkles[offset] = HashMerkleBranches(*merkles[i], *merkles[i + 1]);
        }
    }
    return merkles;
}

chainhash::Hash MerkleRootOnWorkers(const std::vector<std::shared_ptr<vornutil::Tx>>& transactions,
                                    base::WorkerPool& pool, size_t chunk) {
    const size_t n = transactions.size();
    if (n == 0) return {};
    auto pairUp = [](std::vector<chainhash::Hash>& level) {
        if (level.size() % 2 == 1) level.push_back(level.back());
        // Reducing in place works because slot i is written after slots 2i and 2i + 1 are read,
        // and later pairs lie above i.
        for (size_t i = 0; i < level.size() / 2; ++i)
            level[i] = HashMerkleBranches(level[2 * i], level[2 * i + 1]);
        level.resize(level.size() / 2);
    };
    auto leaves = [&](size_t from, size_t to) {
        std::vector<chainhash::Hash> level;
        level.reserve(to - from + 1);
        for (size_t i = from; i < to; ++i) level.push_back(transactions[i]->Hash());
        return level;
    };
    // A subtree root is a node of the whole tree only if its width is a power of two; other
    // widths, and lists that fit one chunk, are hashed on the calling thread.
    if (chunk == 0 || (chunk & (chunk - 1)) != 0 || n <= chunk) {
        auto level = leaves(0, n);
        while (level.size() > 1) pairUp(level);
        return level.front();
    }
    const size_t height = static_cast<size_t>(std::countr_zero(chunk));
    // Rounded up to cover a partial last chunk: 70 leaves by 16 give 5 roots, the last over 6
    // leaves.
    std::vector<chainhash::Hash> roots((n + chunk - 1) / chunk);
    {
        base::Batch batch(pool);
        for (size_t c = 0; c < roots.size(); ++c) {
            batch.Submit([&, c] {
                // An odd node is paired with itself at every level, so a partial
                // subtree is hashed to its chunk's full height, as the whole tree is.
                auto level = leaves(c * chunk, std::min(n, (c + 1) * chunk));
                for (size_t l = 0; l < height; ++l) pairUp(level);
                // Each task writes its own element and roots keeps its size until the wait is
                // over, so no lock is needed.
                roots[c] = level.front();
            });
        }
        batch.Wait();
    }
    while (roots.size() > 1) pairUp(roots);
    return roots.front();
}

}  // namespace blockchain
