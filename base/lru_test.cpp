/*
 * Checks the cache's refusal of a zero size, its eviction order, its copying of values and its use
 * from several threads. The eviction cases are tables of steps replayed against a fresh cache of
 * two items, so a case starts empty and a third held key has to push one out. The threaded test
 * mixes operations on overlapping keys and checks just what holds in any interleaving.
 */
#include "base/lru.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(LRU, ZeroSizeIsRefused) {
    auto c = LRU<int, int>::New(0);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), ErrLRUSize);
    EXPECT_EQ(c.error().Message(), "lru cache size must be at least 1");
}

TEST(LRU, EvictsLeastRecentlyUsed) {
    // 's' sets key to value; 'g' gets key (want: the value, or none for a miss);
    // 'r' removes key (want: 1 when it was held, else 0).
    struct Step {
        char op;
        int key;
        int value;
        std::optional<int> want;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"third set evicts the first",
         {{'s', 1, 10, {}},
          {'s', 2, 20, {}},
          {'s', 3, 30, {}},
          {'g', 1, 0, std::nullopt},
          {'g', 2, 0, 20},
          {'g', 3, 0, 30}}},
        {"a get makes the key recent",
         {{'s', 1, 10, {}},
          {'s', 2, 20, {}},
          {'g', 1, 0, 10},
          {'s', 3, 30, {}},
          {'g', 2, 0, std::nullopt},
          {'g', 1, 0, 10}}},
        {"setting a held key replaces it and makes it recent",
         {{'s', 1, 10, {}},
          {'s', 2, 20, {}},
          {'s', 1, 11, {}},
          {'s', 3, 30, {}},
          {'g', 2, 0, std::nullopt},
          {'g', 1, 0, 11},
          {'g', 3, 0, 30}}},
        {"a removal makes room",
         {{'s', 1, 10, {}},
          {'s', 2, 20, {}},
          {'r', 1, 0, 1},
          {'r', 1, 0, 0},
          {'s', 3, 30, {}},
          {'g', 2, 0, 20},
          {'g', 3, 0, 30},
          {'g', 1, 0, std::nullopt}}},
        {"evicted slots are reused for new keys",
         {{'s', 1, 10, {}},
          {'s', 2, 20, {}},
          {'s', 3, 30, {}},
          {'s', 4, 40, {}},
          {'s', 5, 50, {}},
          {'g', 4, 0, 40},
          {'g', 5, 0, 50},
          {'g', 3, 0, std::nullopt},
          {'r', 4, 0, 1},
          {'s', 6, 60, {}},
          {'s', 7, 70, {}},
          {'g', 5, 0, std::nullopt},
          {'g', 6, 0, 60},
          {'g', 7, 0, 70}}},
    };
    for (const auto& c : cases) {
        // With two slots, a single get or set decides which key the next new one evicts.
        auto cache = *LRU<int, int>::New(2);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            if (s.op == 's') {
                cache->Set(s.key, s.value);
            } else if (s.op == 'g') {
                auto got = cache->Get(s.key);
                if (s.want) {
                    // No case stores -1, so a miss shows up as a mismatch and not as a read of an
                    // absent value.
                    EXPECT_EQ(got.value_or(-1), *s.want) << c.name << " step " << i;
                } else {
                    ASSERT_FALSE(got) << c.name << " step " << i;
                    EXPECT_EQ(got.error(), ErrLRUKeyNotFound);
                }
            } else {
                EXPECT_EQ(cache->Remove(s.key), *s.want == 1) << c.name << " step " << i;
            }
            // Checked after each step, so a size overrun in the middle of a case is caught too.
            EXPECT_LE(cache->Len(), 2u) << c.name;
        }
    }
}

TEST(LRU, HandsOutCopies) {
    auto cache = *LRU<std::string, std::vector<int>>::New(4);
    std::vector<int> v{1, 2, 3};
    cache->Set("k", v);
    v.push_back(4);
    auto got = *cache->Get("k");
    got[0] = 99;
    EXPECT_EQ(*cache->Get("k"), (std::vector<int>{1, 2, 3}));
}

TEST(LRU, ConcurrentUse) {
    constexpr int size = 64;
    auto cache = *LRU<int, std::string>::New(size);
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 4000; ++i) {
                // 7 shares no factor with 200, so a thread visits all 200 keys in 200 steps, more
                // than the 64 slots. As 200 is a multiple of 4, a key meets the same operation
                // each time within one thread; the offset by t varies it between threads: thread 0
                // sets key 7 at i = 1, thread 1 reads it at i = 142.
                int key = (i * 7 + t * 13) % 200;
                switch (i % 4) {
                    case 0:
                    case 1:
                        cache->Set(key, std::to_string(key));
                        break;
                    case 2:
                        // A miss is normal here, but a hit has one right value whichever thread
                        // stored it.
                        if (auto v = cache->Get(key)) {
                            EXPECT_EQ(*v, std::to_string(key));
                        }
                        break;
                    default:
                        cache->Remove(key);
                }
            }
        });
    }
    // Destroying a jthread joins it, so the length is read after all threads have ended.
    ts.clear();
    EXPECT_LE(cache->Len(), size_t{size});
}

}  // namespace
}  // namespace base
