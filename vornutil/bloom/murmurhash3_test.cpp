/*
 * Checks the hash against fixed vectors for empty input, one whole block and tails of one to three
 * bytes, under several seeds.
 */
#include "vornutil/bloom/murmurhash3.h"

#include <gtest/gtest.h>

namespace bloom {
namespace {

TEST(MurmurHash3, PublishedVectors) {
    // Data holding zero bytes is built with an explicit length, since a string made from a plain
    // literal ends at the first zero.
    struct Case {
        uint32_t seed;
        std::string data;
        uint32_t want;
    } cases[] = {
        {0, "", 0},
        {1, "", 0x514E28B7},
        {0xffffffff, "", 0x81F16F39},
        {0, std::string("\0\0\0\0", 4), 0x2362F9DE},
        {0, "\x21\x43\x65\x87", 0xF55B516B},
        {0x5082EDEE, "\x21\x43\x65\x87", 0x2362F9DE},
        {0, "\x21\x43\x65", 0x7E4A8634},
        {0, "\x21\x43", 0xA0F7B07A},
        {0, "\x21", 0x72661CF4},
        {0, "\xff\xff\xff\xff", 0x76293B50},
        {0, std::string("\0\0\0", 3), 0x85F0B427},
        {0, std::string("\0\0", 2), 0x30F4C306},
        {0, std::string("\0", 1), 0x514E28B7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MurmurHash3(c.seed, base::AsBytes(c.data)), c.want) << c.data.size();
    }
}

}  // namespace
}  // namespace bloom
