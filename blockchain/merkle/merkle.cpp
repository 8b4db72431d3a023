/*
 * Joins the two child hashes in a stack buffer and hashes the 64 bytes twice; swapping the
 * children gives a different parent.
 */
#include "blockchain/merkle/merkle.h"

#include <algorithm>
#include <array>

namespace blockchain {

chainhash::Hash HashMerkleBranches(const chainhash::Hash& left, const chainhash::Hash& right) {
    std::array<uint8_t, 2 * chainhash::HashSize> buf;
    std::copy(left.bytes.begin(), left.bytes.end(), buf.begin());
    std::copy(right.bytes.begin(), right.bytes.end(), buf.begin() + chainhash::HashSize);
    return chainhash::DoubleHashH(buf);
}

}  // namespace blockchain
