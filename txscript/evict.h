// Eviction of one entry from a full hash-map cache; internal.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "chaincfg/chainhash/chainhash.h"

namespace txscript::detail {

// What eviction passes over: by default nothing.
struct neverHeld {
    template <class V>
    bool operator()(const V&) const {
        return false;
    }
};

// Buckets of held entries that eviction looks past before it takes one of them
// anyway, so that a map full of held entries still makes room in constant time.
inline constexpr size_t maxHeldPassed = 8;

// Removes one entry chosen at random: the first entry that held() does not keep in
// the first bucket holding any from a random one on. A bucket of held entries only
// sends the pick to another random bucket: walking on instead would wear away the
// entries just after held ones, and runs of held entries would grow. After
// maxHeldPassed such buckets, the last one's first entry goes. The map's begin() is
// no choice at all: it is usually the newest entry, so a full cache would keep only
// what it already had. Expected constant time while the map holds about as many
// entries as buckets, as a cache reserved to its bound does.
template <class Map, class Held = neverHeld>
void evictRandom(Map& m, std::minstd_rand& rng, const Held& held = {}) {
    if (m.empty()) return;
    const size_t n = m.bucket_count();
    std::uniform_int_distribution<size_t> pick(0, n - 1);
    for (size_t passed = 1;; passed++) {
        size_t b = pick(rng);
        // begin(b) against end(b), not bucket_size(b): no walk of the bucket.
        while (m.begin(b) == m.end(b)) b = b + 1 == n ? 0 : b + 1;
        for (auto it = m.begin(b); it != m.end(b); ++it) {
            if (!held(it->second)) {
                const auto key = it->first;
                m.erase(key);
                return;
            }
        }
        if (passed == maxHeldPassed) {
            const auto key = m.begin(b)->first;
            m.erase(key);
            return;
        }
    }
}

inline std::minstd_rand newEvictionRng() {
    std::random_device rd;
    return std::minstd_rand(rd());
}

// A cache's map split by key into stripes, each under its own reader-writer lock,
// so that tasks on different keys do not queue on one lock. The bound holds for
// the whole: when full, the entry filed takes the place of one evicted at random
// from its own stripe. A bound too small to share keeps one stripe, which behaves
// exactly as one map would.
template <class V, class Held = neverHeld>
class stripedMap {
  public:
    using Map = std::unordered_map<chainhash::Hash, V, chainhash::Hasher>;
    struct alignas(64) stripe {
        mutable std::shared_mutex mu;
        Map map;               // guarded by mu
        std::minstd_rand rng;  // guarded by mu
    };

    explicit stripedMap(size_t maxEntries, Held held = {})
        : max_(maxEntries),
          n_(std::clamp<size_t>(maxEntries / minPerStripe, 1, maxStripes)),
          stripes_(std::make_unique<stripe[]>(n_)),
          held_(held) {
        for (size_t i = 0; i < n_; i++) {
            // Room for a fair share and some, so that a stripe seldom grows.
            stripes_[i].map.reserve(n_ == 1 ? maxEntries : maxEntries / n_ * 9 / 8);
            stripes_[i].rng = newEvictionRng();
        }
    }

    // Picked from all of the map's hash, mixed, so that each stripe's keys still
    // spread over all its buckets and keys that differ in few bits spread too.
    stripe& Of(const chainhash::Hash& key) const {
        uint64_t x = uint64_t(chainhash::Hasher{}(key)) * 0x9e3779b97f4a7c15ull;
        return stripes_[((x >> 32) * n_) >> 32];
    }

    // Files value under key, replacing what is filed there. When full, one entry
    // is evicted first; with evictFirst that happens even when key is present,
    // so the map may end one below its bound.
    void Put(const chainhash::Hash& key, V value, bool evictFirst) {
        if (max_ == 0) return;
        stripe& s = Of(key);
        bool elsewhere = false;
        {
            std::unique_lock lock(s.mu);
            if (!evictFirst) {
                auto it = s.map.find(key);
                if (it != s.map.end()) {
                    std::swap(it->second, value);  // the old value is freed after the lock
                    return;
                }
            }
            // Room is taken before the entry goes in, so that stripes filing at
            // once cannot together pass the bound.
            if (size_.fetch_add(1, std::memory_order_relaxed) >= max_) {
                if (s.map.empty()) {
                    elsewhere = true;
                } else {
                    evictRandom(s.map, s.rng, held_);
                    size_.fetch_sub(1, std::memory_order_relaxed);
                }
            }
            if (!elsewhere) {
                insertLocked(s, key, value);
                return;
            }
        }
        // Its own stripe had nothing to give: room is made in another first (one
        // lock at a time, never two), so the whole never holds more than the bound.
        evictAnywhere();
        std::unique_lock lock(s.mu);
        insertLocked(s, key, value);
    }

    // Removes the entry under key; what it held is freed after the lock.
    void Erase(const chainhash::Hash& key) {
        stripe& s = Of(key);
        typename Map::node_type gone;
        std::unique_lock lock(s.mu);
        gone = s.map.extract(key);
        if (gone) size_.fetch_sub(1, std::memory_order_relaxed);
    }

    // Every stripe is held at once, so the count is of one moment. Filing holds one
    // stripe's lock at a time, so taking them in order cannot deadlock.
    size_t Size() const {
        std::vector<std::shared_lock<std::shared_mutex>> locks;
        locks.reserve(n_);
        for (size_t i = 0; i < n_; i++) locks.emplace_back(stripes_[i].mu);
        size_t total = 0;
        for (size_t i = 0; i < n_; i++) total += stripes_[i].map.size();
        return total;
    }

    size_t Stripes() const { return n_; }

  private:
    // Files under s's lock, room already taken; a key filed meanwhile is replaced
    // and gives its room back. The replaced value is freed after the lock.
    void insertLocked(stripe& s, const chainhash::Hash& key, V& value) {
        auto [it, inserted] = s.map.try_emplace(key);
        std::swap(it->second, value);
        if (!inserted) size_.fetch_sub(1, std::memory_order_relaxed);
    }

    void evictAnywhere() {
        for (size_t i = 0; i < n_; i++) {
            stripe& s = stripes_[i];
            std::unique_lock lock(s.mu);
            if (s.map.empty()) continue;
            evictRandom(s.map, s.rng, held_);
            size_.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
    }

    static constexpr size_t minPerStripe = 1024;
    static constexpr size_t maxStripes = 64;
    const size_t max_;
    const size_t n_;
    const std::unique_ptr<stripe[]> stripes_;
    const Held held_;
    // Entries filed plus room taken by filings under way.
    std::atomic<size_t> size_{0};
};

}  // namespace txscript::detail
