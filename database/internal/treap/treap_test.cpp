#include "database/internal/treap/treap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>

namespace treap {
namespace {

base::ByteSpan b(const std::string& s) { return base::AsBytes(s); }
std::string str(std::optional<base::ByteSpan> p) {
    return p ? std::string(p->begin(), p->end()) : "<nil>";
}
std::optional<base::Bytes> bound(const char* s) {
    return s ? std::optional<base::Bytes>(base::ToBytes(s)) : std::nullopt;
}

template <class T>
std::vector<std::string> walkForward(const T& t, const char* start = nullptr,
                                     const char* limit = nullptr) {
    std::vector<std::string> out;
    auto it = t.MakeIterator(bound(start), bound(limit));
    while (it.Next()) out.push_back(str(it.Key()));
    return out;
}

TEST(Treap, SizeAccounting) {
    Immutable im;
    Mutable m;
    im = im.Put(b("abc"), b("12345"));
    m.Put(b("abc"), b("12345"));
    EXPECT_EQ(im.Len(), 1);
    EXPECT_EQ(im.Size(), 80u);
    EXPECT_EQ(m.Size(), 80u);

    Immutable before = im;
    im = im.Put(b("abc"), b("1"));
    m.Put(b("abc"), b("1"));
    EXPECT_EQ(im.Len(), 1);
    EXPECT_EQ(im.Size(), 76u);
    EXPECT_EQ(m.Size(), 76u);
    EXPECT_EQ(str(before.Get(b("abc"))), "12345");  // the old version is unchanged
    EXPECT_EQ(str(im.Get(b("abc"))), "1");

    im = im.Put(b("e"), {});
    m.Put(b("e"), {});
    EXPECT_TRUE(im.Has(b("e")));
    ASSERT_TRUE(im.Get(b("e")).has_value());  // present and empty, not absent
    EXPECT_TRUE(im.Get(b("e"))->empty());
    EXPECT_EQ(im.Size(), 76u + 73u);
    EXPECT_EQ(m.Size(), 76u + 73u);

    Immutable same = im.Delete(b("zz"));
    EXPECT_TRUE(same.SameVersion(im));
    m.Delete(b("zz"));
    EXPECT_EQ(m.Len(), 2);

    im = im.Delete(b("abc")).Delete(b("e"));
    m.Delete(b("abc"));
    m.Delete(b("e"));
    EXPECT_EQ(im.Len(), 0);
    EXPECT_EQ(im.Size(), 0u);
    EXPECT_EQ(m.Len(), 0);
    EXPECT_EQ(m.Size(), 0u);
}

TEST(Treap, OrderAndForEachStop) {
    Immutable im;
    for (const char* k : {"b", "abc", "ab", "c"}) im = im.Put(b(k), b(k));
    std::vector<std::string> seen;
    im.ForEach([&](base::ByteSpan k, base::ByteSpan) {
        seen.emplace_back(k.begin(), k.end());
        return seen.size() < 3;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"ab", "abc", "b"}));
    EXPECT_EQ(walkForward(im), (std::vector<std::string>{"ab", "abc", "b", "c"}));
}

TEST(Treap, IteratorRanges) {
    Mutable m;
    for (const char* k : {"a", "b", "c", "d"}) m.Put(b(k), b(k));
    EXPECT_EQ(walkForward(m, "b", "d"), (std::vector<std::string>{"b", "c"}));

    auto it = m.MakeIterator(bound("b"), bound("d"));
    ASSERT_TRUE(it.Last());
    EXPECT_EQ(str(it.Key()), "c");
    EXPECT_FALSE(it.Next());
    ASSERT_TRUE(it.First());
    EXPECT_EQ(str(it.Key()), "b");
    EXPECT_FALSE(it.Prev());

    auto all = m.MakeIterator(std::nullopt, std::nullopt);
    m.Put(b("bb"), b("x"));
    all.ForceReseek();
    ASSERT_TRUE(all.Seek(b("ba")));
    EXPECT_EQ(str(all.Key()), "bb");
    EXPECT_FALSE(all.Seek(b("e")));

    auto none = m.MakeIterator(std::nullopt, base::Bytes{});
    EXPECT_FALSE(none.First());
    EXPECT_FALSE(none.Last());
    EXPECT_FALSE(none.Seek(b("a")));

    // Seek to before the start key exhausts rather than moving to the start key.
    auto ranged = m.MakeIterator(bound("c"), std::nullopt);
    EXPECT_FALSE(ranged.Seek(b("a")));
}

TEST(Treap, ForceReseekAfterChanges) {
    Mutable m;
    for (const char* k : {"a", "b", "c"}) m.Put(b(k), b(k));
    auto it = m.MakeIterator(std::nullopt, std::nullopt);
    ASSERT_TRUE(it.Seek(b("b")));
    m.Put(b("bb"), b("x"));
    it.ForceReseek();
    ASSERT_TRUE(it.Next());
    EXPECT_EQ(str(it.Key()), "bb");

    m.Delete(b("bb"));
    it.ForceReseek();
    EXPECT_TRUE(it.Valid());  // still answers for the deleted entry until it moves
    EXPECT_EQ(str(it.Key()), "bb");
    ASSERT_TRUE(it.Next());
    EXPECT_EQ(str(it.Key()), "c");

    m.Put(b("c"), b("new"));
    it.ForceReseek();
    EXPECT_EQ(str(it.Value()), "new");
    ASSERT_TRUE(it.Prev());
    EXPECT_EQ(str(it.Key()), "b");
}

TEST(Treap, ImmutableIteratorIsASnapshot) {
    Immutable im = Immutable().Put(b("a"), b("1")).Put(b("c"), b("3"));
    auto it = im.MakeIterator(std::nullopt, std::nullopt);
    Immutable next = im.Put(b("b"), b("2"));
    EXPECT_EQ(walkForward(im), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(walkForward(next), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_TRUE(it.Next());
    ASSERT_TRUE(it.Next());
    EXPECT_EQ(str(it.Key()), "c");
}

TEST(Treap, ParentStackOverflow) {
    internal::parentStack st;
    std::vector<internal::treapNode> nodes(300);
    for (auto& n : nodes) st.Push(&n);
    EXPECT_EQ(st.Len(), 300);
    EXPECT_EQ(st.At(0), &nodes[299]);
    EXPECT_EQ(st.At(299), &nodes[0]);
    EXPECT_EQ(st.At(300), nullptr);
    for (int i = 299; i >= 0; i--) ASSERT_EQ(st.Pop(), &nodes[i]);
    EXPECT_EQ(st.Pop(), nullptr);
}

// Random operations against std::map: contents, order, both directions and seeks
// must agree for both treap kinds, and old Immutable versions must never change.
TEST(Treap, MatchesModelUnderRandomOps) {
    std::mt19937 rng(7);
    Immutable im, inPlace;
    Mutable m;
    std::map<std::string, std::string> model;
    std::vector<std::pair<Immutable, std::map<std::string, std::string>>> versions;
    for (int i = 0; i < 3000; i++) {
        std::string k = std::to_string(rng() % 400);
        if (rng() % 3 == 0) {
            im = im.Delete(b(k));
            inPlace.DeleteInPlace(b(k));
            m.Delete(b(k));
            model.erase(k);
        } else {
            std::string v = std::to_string(rng());
            im = im.Put(b(k), b(v));
            inPlace.PutInPlace(b(k), b(v));
            m.Put(b(k), b(v));
            model[k] = v;
        }
        if (i % 500 == 0) {
            versions.emplace_back(im, model);
            versions.emplace_back(inPlace, model);  // later in-place changes must not reach it
        }
    }
    auto check = [](const auto& t, const std::map<std::string, std::string>& want) {
        ASSERT_EQ(t.Len(), static_cast<int>(want.size()));
        std::vector<std::string> fwd, back;
        for (const auto& [k, v] : want) fwd.push_back(k);
        back.assign(fwd.rbegin(), fwd.rend());
        EXPECT_EQ(walkForward(t), fwd);
        auto it = t.MakeIterator(std::nullopt, std::nullopt);
        std::vector<std::string> got;
        for (bool ok = it.Last(); ok; ok = it.Prev()) got.push_back(str(it.Key()));
        EXPECT_EQ(got, back);
        for (const char* s : {"1", "25", "399", "5"}) {
            auto it2 = t.MakeIterator(std::nullopt, std::nullopt);
            auto lb = want.lower_bound(s);
            EXPECT_EQ(it2.Seek(base::AsBytes(s)), lb != want.end());
            if (lb != want.end()) {
                EXPECT_EQ(str(it2.Key()), lb->first);
            }
        }
    };
    check(im, model);
    check(inPlace, model);
    EXPECT_EQ(inPlace.Size(), im.Size());
    check(m, model);
    for (const auto& [v, want] : versions) check(v, want);
}

// Keys of every length around the 8 bytes that nodes compare as a number first, made
// of zero, one and 0xff bytes, so that short keys, keys that differ only after byte 8
// and keys that are prefixes of each other all meet.
TEST(Treap, BinaryKeysOrderAsBytewise) {
    std::mt19937 rng(11);
    const uint8_t alphabet[] = {0x00, 0x01, 0xff};
    Immutable im;
    Mutable m;
    std::map<std::string, std::string> model;
    for (int i = 0; i < 4000; i++) {
        std::string k(rng() % 13, '\0');
        for (auto& c : k) c = static_cast<char>(alphabet[rng() % 3]);
        if (rng() % 4 == 0) {
            im.DeleteInPlace(b(k));
            m.Delete(b(k));
            model.erase(k);
        } else {
            im.PutInPlace(b(k), b(k));
            m.Put(b(k), b(k));
            model[k] = k;
        }
    }
    std::vector<std::string> want;
    for (const auto& [k, v] : model) want.push_back(k);
    EXPECT_EQ(walkForward(im), want);
    EXPECT_EQ(walkForward(m), want);
    for (const auto& k : want) {
        ASSERT_EQ(str(m.Get(b(k))), k);
        ASSERT_EQ(str(im.Get(b(k))), k);
    }
    for (std::string absent : {std::string(), std::string(9, '\0'), std::string("\x01\xff\x02")}) {
        if (model.contains(absent)) continue;
        EXPECT_FALSE(m.Has(b(absent)));
        EXPECT_FALSE(im.Has(b(absent)));
    }
}

// Merging a Mutable's entries in groups gives what one PutEntryInPlace or
// DeleteInPlace per key gives, replaced values and prefix-equal keys included; a
// version held before the merge keeps what it had, and merges into an empty treap or
// of an empty Mutable change nothing else.
TEST(Treap, MergesOfAMutableMatchOneChangeAtATime) {
    std::mt19937 rng(13);
    auto key = [&] { return "prefix00" + std::to_string(rng() % 5000); };
    Immutable merged, oneByOne;
    std::map<std::string, std::string> model;
    for (int round = 0; round < 40; round++) {
        Mutable puts, dels;
        for (int n = 0; n < 150; n++) {
            std::string k = key();
            if (rng() % 4 == 0) {
                puts.Delete(b(k));
                dels.Put(b(k), {});
                model.erase(k);
            } else {
                std::string v = "r" + std::to_string(round) + "n" + std::to_string(n);
                dels.Delete(b(k));
                puts.Put(b(k), b(v));
                model[k] = v;
            }
        }
        Immutable held = merged;
        auto heldKeys = walkForward(held);
        merged.PutAllInPlace(puts);
        merged.DeleteAllInPlace(dels);
        puts.ForEachEntry([&](const internal::entryRef& kv) {
            oneByOne.PutEntryInPlace(kv);
            return true;
        });
        dels.ForEach([&](base::ByteSpan k, base::ByteSpan) {
            oneByOne.DeleteInPlace(k);
            return true;
        });
        ASSERT_EQ(walkForward(held), heldKeys) << round;
    }
    std::vector<std::string> want;
    for (const auto& [k, v] : model) {
        want.push_back(k);
        ASSERT_EQ(str(merged.Get(b(k))), v);
    }
    EXPECT_EQ(walkForward(merged), want);
    EXPECT_EQ(walkForward(oneByOne), want);
    EXPECT_EQ(merged.Len(), oneByOne.Len());
    EXPECT_EQ(merged.Size(), oneByOne.Size());

    Mutable none;
    merged.PutAllInPlace(none);
    merged.DeleteAllInPlace(none);
    EXPECT_EQ(walkForward(merged), want);
    Immutable fresh;
    Mutable some;
    some.Put(b("a"), b("1"));
    fresh.DeleteAllInPlace(some);
    EXPECT_EQ(fresh.Len(), 0);
    fresh.PutAllInPlace(some);
    EXPECT_EQ(str(fresh.Get(b("a"))), "1");
}

// A run put at once leaves what the same puts one after another leave, and the
// treap goes on working as one under later changes; a run that is out of order or
// meets a held key changes nothing.
TEST(Treap, ANewRunPutAtOnceMatchesOnePutAfterAnother) {
    std::mt19937 rng(29);
    Mutable t, model;
    std::map<std::string, std::string> want;
    auto check = [&](int round) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : want) {
            keys.push_back(k);
            ASSERT_EQ(str(t.Get(b(k))), v) << round << " " << k;
        }
        ASSERT_EQ(walkForward(t), keys) << round;
        ASSERT_EQ(t.Len(), model.Len());
        ASSERT_EQ(t.Size(), model.Size());
        int height;
        ASSERT_TRUE(internal::shapeHolds(t, height)) << round;
    };
    for (int round = 0; round < 60; round++) {
        // Runs in gaps between held keys, at either end, and into an empty treap.
        // Heads shorter than a key prefix, of a bucket id's length and longer than it.
        std::string base = std::string(round % 4 == 3 ? "a head past 8 bytes " : "") + "k" +
                           std::to_string(rng() % 100) + "-";
        size_t n = rng() % 3 == 0 ? 1 : 1 + rng() % 400;
        std::vector<std::string> keys, values;
        for (size_t i = 0; i < n; i++) {
            char digits[16];
            std::snprintf(digits, sizeof digits, "%06zu", i * 3 + rng() % 3);
            keys.push_back(base + digits);
            // Of every length to past 64 bytes, of random letters, so that a piece
            // copied to the wrong place shows.
            std::string v(rng() % 70, ' ');
            for (auto& c : v) c = static_cast<char>('a' + rng() % 26);
            values.push_back(rng() % 50 == 0 ? std::string(5000, 'v') : v + std::to_string(round));
        }
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        values.resize(keys.size());
        // Every other round the rows carry only what follows the keys' common head.
        const bool headed = round % 2 == 1;
        std::vector<std::pair<base::ByteSpan, base::ByteSpan>> rows;
        for (size_t i = 0; i < keys.size(); i++) {
            rows.emplace_back(headed ? b(keys[i]).subspan(base.size()) : b(keys[i]), b(values[i]));
        }
        bool clash = t.HasKeyBetween(b(keys.front()), b(keys.back()));
        ASSERT_EQ(headed ? t.PutNewRun(rows, b(base)) : t.PutNewRun(rows), !clash) << round;
        if (!clash) {
            for (size_t i = 0; i < keys.size(); i++) {
                model.Put(b(keys[i]), b(values[i]));
                want[keys[i]] = values[i];
            }
        }
        check(round);
        // Single changes over the joined nodes.
        for (int i = 0; i < 30; i++) {
            auto it = want.begin();
            std::advance(it, rng() % want.size());
            std::string k = it->first;
            if (rng() % 2) {
                t.Delete(b(k));
                model.Delete(b(k));
                want.erase(k);
            } else {
                t.Put(b(k), b("p"));
                model.Put(b(k), b("p"));
                want[k] = "p";
            }
            if (want.empty()) break;
        }
        check(round);
        if (want.empty()) continue;
        // Out of order, repeated, or over a held key: refused, nothing changed.
        std::string held = want.begin()->first;
        std::string a = "k50-x", z = "k50-y";
        std::vector<std::pair<base::ByteSpan, base::ByteSpan>> bad[] = {
            {{b(z), b("1")}, {b(a), b("1")}},
            {{b(a), b("1")}, {b(a), b("2")}},
            {{b(held), b("1")}},
        };
        for (const auto& r : bad) ASSERT_FALSE(t.PutNewRun(r)) << round;
        // The same through a head: "k50-" + "x" after "k50-" + "y", and a held key.
        std::vector<std::pair<base::ByteSpan, base::ByteSpan>> badHeaded[] = {
            {{b(z).subspan(4), b("1")}, {b(a).subspan(4), b("1")}},
            {{b(held).subspan(1), b("1")}},
        };
        ASSERT_FALSE(t.PutNewRun(badHeaded[0], b("k50-"))) << round;
        ASSERT_FALSE(t.PutNewRun(badHeaded[1], b(held).first(1))) << round;
        check(round);
    }
    EXPECT_TRUE(t.PutNewRun({}));
    EXPECT_FALSE(t.HasKeyBetween(b("z"), b("zz")));
}

// A run is as balanced as its length allows, alone and joined between held keys, and
// later changes keep the shape rules over its nodes.
TEST(Treap, ARunIsBalanced) {
    std::mt19937 rng(31);
    for (size_t n : {1, 2, 3, 16, 17, 255, 256, 1000, 4097}) {
        std::vector<std::string> keys;
        for (size_t i = 0; i < n; i++) {
            char k[16];
            std::snprintf(k, sizeof k, "m%08zu", i);
            keys.push_back(k);
        }
        std::vector<std::pair<base::ByteSpan, base::ByteSpan>> rows;
        for (const auto& k : keys) rows.emplace_back(b(k), b(k));
        Mutable alone, joined;
        for (int i = 0; i < 200; i++) {
            joined.Put(b((i % 2 ? "a" : "z") + std::to_string(rng())), b("held"));
        }
        ASSERT_TRUE(alone.PutNewRun(rows)) << n;
        ASSERT_TRUE(joined.PutNewRun(rows)) << n;
        int height;
        ASSERT_TRUE(internal::shapeHolds(alone, height)) << n;
        EXPECT_EQ(height, std::bit_width(n)) << n;
        ASSERT_TRUE(internal::shapeHolds(joined, height)) << n;
        for (int i = 0; i < 300; i++) {
            const std::string& k = keys[rng() % n];
            if (rng() % 2) {
                joined.Delete(b(k));
            } else {
                joined.Put(b(k + "x"), b("p"));
            }
        }
        ASSERT_TRUE(internal::shapeHolds(joined, height)) << n;
    }
}

// A version handed out keeps its keys and values when every other holder of the
// entries, the Mutable they came from included, lets them go.
TEST(Treap, SharedEntriesOutliveTheirMutable) {
    Immutable im;
    {
        Mutable m;
        for (int i = 0; i < 100; i++) m.Put(b("key" + std::to_string(i)), b(std::to_string(i)));
        m.ForEachEntry([&](const internal::entryRef& kv) {
            im.PutEntryInPlace(kv);
            return true;
        });
        m.Reset();
    }
    ASSERT_EQ(im.Len(), 100);
    EXPECT_EQ(str(im.Get(b("key42"))), "42");
    EXPECT_EQ(im.Size(), 100 * nodeFieldsSize + 10 * (4 + 1) + 90 * (5 + 2));
}

// A Mutable's nodes live in memory it gives back all at once; an iterator keeps that
// memory for what it stands on, across a Reset and later changes, and values past
// the arena's limit (kept on the heap) are let go when replaced or at the end.
TEST(Treap, IteratorsKeepTheMutablesMemoryAcrossAReset) {
    Mutable m;
    const std::string big(10000, 'v');
    for (int i = 0; i < 2000; i++) m.Put(b("k" + std::to_string(i)), b(i % 100 ? "small" : big));
    auto it = m.MakeIterator(std::nullopt, std::nullopt);
    ASSERT_TRUE(it.Seek(b("k1000")));
    m.Reset();
    EXPECT_EQ(m.Len(), 0);
    EXPECT_EQ(str(it.Key()), "k1000");
    EXPECT_EQ(str(it.Value()), big);
    m.Put(b("k1000x"), b("new"));
    it.ForceReseek();
    EXPECT_EQ(str(it.Key()), "k1000");  // until it moves
    ASSERT_TRUE(it.Next());
    EXPECT_EQ(str(it.Key()), "k1000x");
    for (int i = 0; i < 50; i++) m.Put(b("k1000x"), b(big + std::to_string(i)));
    EXPECT_EQ(str(m.Get(b("k1000x"))), big + "49");
    EXPECT_EQ(m.Size(), nodeFieldsSize + 6 + big.size() + 2);
}

// Versions built on one thread and let go on others, whose freed nodes those threads
// then reuse for versions of their own, keep every version's content; the threads
// exit with nodes still kept for reuse (the leak check sees them returned).
TEST(Treap, NodesFreedOnOtherThreadsServeLaterVersions) {
    auto fill = [](Immutable t, int from, int to) {
        for (int i = from; i < to; i++) t.PutInPlace(b("k" + std::to_string(i)), b("v"));
        return t;
    };
    Immutable base = fill(Immutable(), 0, 3000);
    std::vector<Immutable> versions;
    for (int i = 0; i < 4; i++) versions.push_back(base.Put(b("x" + std::to_string(i)), b("y")));
    for (int round = 0; round < 3; round++) {
        std::vector<Immutable> made(versions.size());
        std::vector<std::thread> threads;
        for (size_t t = 0; t < versions.size(); t++) {
            threads.emplace_back([&, t] {
                // Frees the nodes only this version held, then builds on them.
                Immutable mine = std::move(versions[t]);
                mine = Immutable();
                made[t] = fill(base, 5000, 5000 + 200 * static_cast<int>(t + 1));
            });
        }
        for (auto& th : threads) th.join();
        for (size_t t = 0; t < made.size(); t++) {
            ASSERT_EQ(made[t].Len(), 3000 + 200 * static_cast<int>(t + 1));
            EXPECT_EQ(str(made[t].Get(b("k2999"))), "v");
            EXPECT_EQ(str(made[t].Get(b("k" + std::to_string(5000 + 200 * (t + 1) - 1)))), "v");
            EXPECT_FALSE(made[t].Has(b("x0")));
        }
        versions = std::move(made);
    }
    EXPECT_EQ(base.Len(), 3000);
    EXPECT_EQ(walkForward(base).size(), 3000u);
}

}  // namespace
}  // namespace treap
