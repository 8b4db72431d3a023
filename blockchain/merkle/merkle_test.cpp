/*
 * Checks the node hash against a double hash of the two children joined by hand, and against a
 * fixed digest.
 */
#include "blockchain/merkle/merkle.h"

#include <gtest/gtest.h>

namespace blockchain {
namespace {

TEST(HashMerkleBranches, IsDoubleSha256OfBothChildren) {
    chainhash::Hash a, b;
    // The inputs differ in every byte (i against 255 - i), so a swapped or repeated child changes
    // the digest.
    for (size_t i = 0; i < 32; ++i) {
        a[i] = static_cast<uint8_t>(i);
        b[i] = static_cast<uint8_t>(0xff - i);
    }
    base::Bytes cat(a.bytes.begin(), a.bytes.end());
    cat.insert(cat.end(), b.bytes.begin(), b.bytes.end());
    EXPECT_EQ(HashMerkleBranches(a, b), chainhash::DoubleHashH(cat));
    EXPECT_NE(HashMerkleBranches(a, b), HashMerkleBranches(b, a));
    // Zero hash paired with itself: double SHA-256 of 64 zero bytes.
    EXPECT_EQ(base::HexEncode(HashMerkleBranches({}, {})),
              "e2f61c3f71d1defd3fa999dfa36953755c690689799962b48bebd836974e8cf9");
}

}  // namespace
}  // namespace blockchain
