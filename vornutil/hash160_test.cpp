/*
 * Compares Hash160 with fixed digests for an empty input and a 33-byte public key, so a swapped or
 * missing hash stage would show.
 */
#include "vornutil/hash160.h"

#include <gtest/gtest.h>

namespace vornutil {
namespace {

TEST(Hash160, KnownDigests) {
    EXPECT_EQ(base::HexEncode(Hash160({})), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
    // The compressed generator point.
    auto g = base::HexDecode("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")
                 .value();
    EXPECT_EQ(base::HexEncode(Hash160(g)), "751e76e8199196d454941c45d1b3a323f1433bd6");
}

}  // namespace
}  // namespace vornutil
