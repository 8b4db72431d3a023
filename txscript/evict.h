// Eviction of one entry from a full hash-map cache; internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace txscript::detail {

// Removes one entry chosen at random: a random bucket, walked forward to the first
// entry found. The map's begin() is no choice at all: it is usually the newest entry,
// so a full cache would keep only what it already had. Expected constant time while
// the map holds about as many entries as buckets, as a cache reserved to its bound does.
template <class Map>
void evictRandom(Map& m, std::minstd_rand& rng) {
    if (m.empty()) return;
    size_t n = m.bucket_count();
    size_t b = std::uniform_int_distribution<size_t>(0, n - 1)(rng);
    while (m.bucket_size(b) == 0) b = (b + 1) % n;
    m.erase(m.begin(b)->first);
}

inline std::minstd_rand newEvictionRng() {
    std::random_device rd;
    return std::minstd_rand(rd());
}

}  // namespace txscript::detail
