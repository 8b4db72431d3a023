/*
 * Hashes data in little-endian 4-byte blocks, folds in the one to three bytes left over, then
 * mixes in the length and scrambles the bits.
 */
#include "vornutil/bloom/murmurhash3.h"

#include <bit>

namespace bloom {

uint32_t MurmurHash3(uint32_t seed, base::ByteSpan data) {
    constexpr uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
    const size_t n = data.size();
    uint32_t h = seed;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t k = uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16 |
                     uint32_t(data[i + 3]) << 24;
        k *= c1;
        k = std::rotl(k, 15);
        k *= c2;
        h ^= k;
        h = std::rotl(h, 13);
        h = h * 5 + 0xe6546b64;
    }
    uint32_t k = 0;
    // For 7 bytes i is 4 here, so bytes 6, 5 and 4 go in.
    switch (n & 3) {
        case 3:
            k ^= uint32_t(data[i + 2]) << 16;
            [[fallthrough]];
        case 2:
            k ^= uint32_t(data[i + 1]) << 8;
            [[fallthrough]];
        case 1:
            k ^= data[i];
            k *= c1;
            k = std::rotl(k, 15);
            k *= c2;
            h ^= k;
    }
    // A zero tail leaves h unchanged, so without the length one zero byte would hash like no data.
    h ^= static_cast<uint32_t>(n);
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

}  // namespace bloom
