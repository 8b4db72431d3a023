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

}  // namespace blockchain
