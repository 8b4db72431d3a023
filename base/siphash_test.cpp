#include "base/siphash.h"

#include <gtest/gtest.h>

#include <set>

namespace base {
namespace {

// Reference vectors: key 00 01 .. 0f, message 00 01 .. (len-1).
TEST(SipHash, ReferenceVectors) {
    const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    struct Case {
        size_t len;
        uint64_t want;
    } cases[] = {
        {0, 0x726fdb47dd0e0e31ULL},
        {1, 0x74f839c593dc67fdULL},
        {15, 0xa129ca6149be45e5ULL},
    };
    Bytes msg(64);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i);
    for (const auto& c : cases) {
        EXPECT_EQ(SipHash24(k0, k1, ByteSpan(msg).first(c.len)), c.want) << c.len;
    }
    // Every length through two blocks gives a distinct value (tail handling).
    std::set<uint64_t> seen;
    for (size_t len = 0; len <= 17; ++len) seen.insert(SipHash24(k0, k1, ByteSpan(msg).first(len)));
    EXPECT_EQ(seen.size(), 18u);
}

}  // namespace
}  // namespace base
