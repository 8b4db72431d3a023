/*
 * Exercises the address index at three depths: the level functions against an in-memory bucket or
 * a test store, whole blocks passed through AddrIndex together with a TxIndex, and pool
 * transactions filed by several threads. The level tests number their entries from 1 and put the
 * number into the block ID and the location, so a stored layout reads back as plain lists of
 * numbers. The block tests connect the transaction index first, since the address index takes its
 * block IDs from there. Several of them run the same blocks by two routes, such as one update each
 * against one shared update, and compare the stored rows.
 */
#include "blockchain/indexers/addrindex.h"

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/endian.h"
#include "blockchain/indexers/testutil_test.h"
#include "blockchain/indexers/txindex.h"
#include "txscript/standard.h"
#include "vornutil/hash160.h"

namespace indexers {
namespace {

using namespace indexers::testing;
using Levels = std::vector<std::vector<uint32_t>>;  // entry numbers by level, from level 0

// Entry n carries block ID n and location (n, n), so every field tells it apart.
wire::TxLoc locOf(uint32_t n) { return wire::TxLoc{n, n}; }

// Stands in for the block ID lookup: the four ID bytes become the first four bytes of the hash, so
// a test gets the entry number back with GetLE32 on the returned region's hash.
base::Result<chainhash::Hash> hashOfID(base::ByteSpan id) {
    chainhash::Hash h;
    std::memcpy(h.data(), id.data(), 4);
    return h;
}

// A bucket in memory, counting the levels read; for sweeps too large for the store.
struct mapBucket final : internalBucket {
    // The level is the last byte of a level key, so recording key.back() logs which level was
    // asked for. A read that finds nothing is logged too, which is how the fetch test sees the
    // probe that ends a walk.
    base::Result<std::optional<base::Bytes>> Get(base::ByteSpan key) override {
        reads.push_back(key.back());
        auto it = m.find(base::Bytes(key.begin(), key.end()));
        if (it == m.end()) return std::optional<base::Bytes>();
        return std::optional<base::Bytes>(it->second);
    }
    // Key and value are copied, so the map does not depend on the caller's buffers. An existing
    // value is replaced whole, never appended to.
    base::Error Put(base::ByteSpan key, base::ByteSpan value) override {
        m[base::Bytes(key.begin(), key.end())] = base::Bytes(value.begin(), value.end());
        return {};
    }
    base::Error Delete(base::ByteSpan key) override {
        m.erase(base::Bytes(key.begin(), key.end()));
        return {};
    }
    std::map<base::Bytes, base::Bytes> m;
    std::vector<uint8_t> reads;
};

// Reads back the block ID at the front of each entry, level by level. Empty levels at the top are
// dropped, but an empty level below a used one stays in the result, so a gap in the layout shows
// up in a comparison. Twelve levels are far more than the entry counts used here can fill.
Levels levelsOf(internalBucket& b, const addrKey& key) {
    Levels out;
    for (int level = 0; level < 12; level++) {
        auto v = b.Get(keyForLevel(key, static_cast<uint8_t>(level)));
        EXPECT_TRUE(v);
        std::vector<uint32_t> entries;
        if (*v) {
            EXPECT_EQ((*v)->size() % txEntrySize, 0u);
            for (size_t off = 0; off + txEntrySize <= (*v)->size(); off += txEntrySize) {
                entries.push_back(base::GetLE32((*v)->data() + off));
            }
        }
        out.push_back(entries);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// Both ends are included. With first above last the result is empty, which checkLayout relies on:
// for no entries it compares against range(1, 0).
std::vector<uint32_t> range(uint32_t first, uint32_t last) {
    std::vector<uint32_t> r;
    for (uint32_t i = first; i <= last; i++) r.push_back(i);
    return r;
}

// The layout's invariants, and its entries oldest first.
void checkLayout(const Levels& levels, uint32_t count, const std::string& what) {
    // Higher levels hold older entries, so walking from the top level down to level 0 and
    // appending each gives the entries oldest first.
    std::vector<uint32_t> all;
    for (size_t level = levels.size(); level-- > 0;) {
        const auto& l = levels[level];
        all.insert(all.end(), l.begin(), l.end());
        uint64_t cap = maxEntriesForLevel(static_cast<uint8_t>(level));
        if (level == 0) {
            // Level 0 may hold 1 to 8 entries and is empty only when the address has none. A
            // removal that drains it must therefore refill it from the levels above.
            EXPECT_TRUE(count == 0 || (!l.empty() && l.size() <= cap)) << what;
        } else {
            // A higher level is either exactly full or exactly half full: 8 or 16 entries at level
            // 1, 16 or 32 at level 2. A full level moves up as a whole and either starts the next
            // level as its half or completes it.
            EXPECT_TRUE(l.size() == cap || l.size() == cap / 2) << what << " level " << level;
        }
    }
    // Comparing with 1 to count catches lost, repeated and misordered entries in one step.
    EXPECT_EQ(all, range(1, count)) << what;
}

addrKey testKey() {
    addrKey k{};
    k[0] = addrKeyTypePubKeyHash;
    k[1] = 0xab;
    return k;
}

// Runs the level functions over a real database bucket. Each inBucket call is one update and each
// levels call one view, so what levels returns has gone through the store rather than staying in a
// single transaction.
struct levelFixture : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(t.update([](database::Tx& tx) -> base::Error {
            auto b = tx.Metadata()->CreateBucket(base::AsBytes(addrIndexKey));
            return b ? base::Error() : b.error();
        }));
    }
    // The dbBucket holds only a reference, so the bucket it wraps has to stay alive in the same
    // scope while fn runs.
    base::Error inBucket(const std::function<base::Error(internalBucket&)>& fn) {
        return t.update([&](database::Tx& tx) {
            auto bucket = metaBucket(tx, addrIndexKey);
            dbBucket b(*bucket);
            return fn(b);
        });
    }
    // Both ends are included, and the numbers have to continue upward from what is stored, because
    // each put files its entry as the address's newest.
    base::Error add(uint32_t from, uint32_t to) {
        return inBucket([&](internalBucket& b) -> base::Error {
            for (uint32_t n = from; n <= to; n++) {
                if (auto err = dbPutAddrIndexEntry(b, key, n, locOf(n))) return err;
            }
            return {};
        });
    }
    Levels levels() {
        Levels out;
        EXPECT_FALSE(t.view([&](database::Tx& tx) {
            auto bucket = metaBucket(tx, addrIndexKey);
            dbBucket b(*bucket);
            out = levelsOf(b, key);
            return base::Error();
        }));
        return out;
    }
    testDB t;
    addrKey key = testKey();
};

using AddrIndexLevels = levelFixture;

// The two hash templates read from the bytes give the key that extracting the address
// gives; every other script, near misses included, is left to the extraction.
TEST(AddrIndexTemplateKey, HashTemplatesMatchTheExtractedAddress) {
    // Twenty different byte values, so a key copied from the wrong offset would not compare equal.
    base::Bytes h(20);
    for (size_t i = 0; i < h.size(); i++) h[i] = static_cast<uint8_t>(0xa0 + i);
    auto p2pkh = [&] {
        base::Bytes s = {0x76, 0xa9, 0x14};
        s.insert(s.end(), h.begin(), h.end());
        s.push_back(0x88);
        s.push_back(0xac);
        return s;
    };
    auto p2sh = [&] {
        base::Bytes s = {0xa9, 0x14};
        s.insert(s.end(), h.begin(), h.end());
        s.push_back(0x87);
        return s;
    };
    for (const auto& script : {p2pkh(), p2sh()}) {
        auto got = templateKey(script);
        ASSERT_TRUE(got);
        auto addrs = txscript::ExtractPkScriptAddrs(script, chaincfg::RegressionNetParams());
        ASSERT_TRUE(addrs);
        ASSERT_EQ(addrs->Addresses.size(), 1u);
        auto want = addrToKey(*addrs->Addresses[0]);
        ASSERT_TRUE(want);
        EXPECT_EQ(*got, *want);
    }
    std::vector<base::Bytes> others;
    // These are the five fixed bytes of the 25-byte script: three in front of the hash and two
    // behind it. Bytes 3 to 22 are left alone, because changing them only gives another valid
    // hash.
    for (size_t at : {size_t(0), size_t(1), size_t(2), size_t(23), size_t(24)}) {
        auto s = p2pkh();
        s[at] ^= 1;
        others.push_back(s);
    }
    // The first 25 bytes still match the template, so this one is refused only if the length is
    // checked as well.
    auto longer = p2pkh();
    longer.push_back(0x61);
    others.push_back(longer);
    // The same for the 23-byte script-hash form, whose fixed bytes are the first two and the last.
    for (size_t at : {size_t(0), size_t(1), size_t(22)}) {
        auto s = p2sh();
        s[at] ^= 1;
        others.push_back(s);
    }
    others.push_back({});
    for (const auto& s : others) EXPECT_FALSE(templateKey(s)) << base::HexEncode(s);
}

// The wanted lists run from level 0 upward. For 51 less 5, removal takes 49 to 51 from level 0 and
// then 47 and 48 from level 1; the remaining 33 to 46 no longer make a full or half level, so 33
// to 40 stay as the half and 41 to 46 go down to level 0. For 25 less 1, level 0 is drained and
// both higher levels move down by one.
TEST_F(AddrIndexLevels, AddAndRemoveGiveTheLevelLayout) {
    struct levelCase {
        uint32_t added;
        int removed;
        Levels want;
    };
    const std::vector<levelCase> cases = {
        {8, 0, {range(1, 8)}},
        {9, 0, {{9}, range(1, 8)}},
        {25, 0, {{25}, range(17, 24), range(1, 16)}},
        {51, 0, {range(49, 51), range(33, 48), range(1, 32)}},
        {25, 1, {range(17, 24), range(1, 16)}},
        {25, 9, {range(9, 16), range(1, 8)}},
        {51, 5, {range(41, 46), range(33, 40), range(1, 32)}},
        {9, 9, {}},
    };
    for (const auto& c : cases) {
        // All cases share one store, so the two counts are written into the key to give each case
        // an address of its own. No two cases have the same pair.
        key[2] = static_cast<uint8_t>(c.added);
        key[3] = static_cast<uint8_t>(c.removed);
        ASSERT_FALSE(add(1, c.added));
        ASSERT_FALSE(inBucket(
            [&](internalBucket& b) { return dbRemoveAddrIndexEntries(b, key, c.removed); }));
        EXPECT_EQ(levels(), c.want) << c.added << " less " << c.removed;
    }
}

TEST_F(AddrIndexLevels, RemovingMoreThanThereAreFailsAndWritesNothing) {
    // Nine entries occupy two levels, so the request for ten runs through both before it turns out
    // that there are too few.
    ASSERT_FALSE(add(1, 9));
    auto before = levels();
    auto err = inBucket([&](internalBucket& b) { return dbRemoveAddrIndexEntries(b, key, 10); });
    ASSERT_TRUE(err.As<AssertError>());
    EXPECT_EQ(err.Message(),
              "assertion failed: dbRemoveAddrIndexEntries not enough entries for address key " +
                  base::HexEncode(key) + " to delete 10 entries");
    EXPECT_EQ(levels(), before);
}

TEST(AddrIndexLevelSweep, EveryAddThenRemoveKeepsTheEntriesInOrder) {
    // Every count up to four levels, less every possible number, then refilled.
    for (uint32_t n = 1; n <= 130; n++) {
        // Starts at zero, so removing nothing is covered, and ends at n, which must leave no
        // entries at all. Since levels 0 to 3 hold at most 8 + 16 + 32 + 64 = 120 entries, counts
        // from 121 on also use level 4.
        for (uint32_t k = 0; k <= n; k++) {
            mapBucket b;
            addrKey key = testKey();
            for (uint32_t i = 1; i <= n; i++)
                ASSERT_FALSE(dbPutAddrIndexEntry(b, key, i, locOf(i)));
            std::string what = fmt::format("{} less {}", n, k);
            ASSERT_FALSE(dbRemoveAddrIndexEntries(b, key, static_cast<int>(k))) << what;
            checkLayout(levelsOf(b, key), n - k, what);
            // Putting the removed numbers back shows that a layout left by a removal is a valid
            // starting point for further puts, not merely readable.
            for (uint32_t i = n - k + 1; i <= n; i++)
                ASSERT_FALSE(dbPutAddrIndexEntry(b, key, i, locOf(i)));
            checkLayout(levelsOf(b, key), n, what + " refilled");
            // Stops at the first failing pair; otherwise one defect would be reported again for
            // thousands of later combinations.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(AddrIndexFetch, PagesFromEitherEndReadOnlyWhatTheyNeed) {
    mapBucket b;
    addrKey key = testKey();
    // Twenty-five entries lie as 25 at level 0, 17 to 24 at level 1 and 1 to 16 at level 2. The
    // expected reads below follow from this.
    for (uint32_t i = 1; i <= 25; i++) ASSERT_FALSE(dbPutAddrIndexEntry(b, key, i, locOf(i)));
    struct fetchCase {
        uint32_t skip, requested;
        bool reverse;
        std::vector<uint32_t> want;
        uint32_t skipped;
        std::vector<uint8_t> levelsRead;
    };
    // Newest first, five entries take 25 from level 0 and 24 to 21 from level 1, so level 2 is not
    // read. Oldest first, the walk must find the top level, so it reads on until level 3 turns out
    // to be absent. Skipping 30 of 25 reports 25 skipped, the number that were really there, and a
    // request for none still reports its skip.
    const std::vector<fetchCase> cases = {
        {0, 5, true, {25, 24, 23, 22, 21}, 0, {0, 1}},
        {0, 5, false, range(1, 5), 0, {0, 1, 2, 3}},
        {20, 10, false, range(21, 25), 20, {0, 1, 2, 3}},
        {20, 10, true, {5, 4, 3, 2, 1}, 20, {0, 1, 2, 3}},
        {25, 5, false, {}, 25, {0, 1, 2, 3}},
        {30, 5, true, {}, 25, {0, 1, 2, 3}},
        {3, 0, false, {}, 3, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        // The puts above and the previous case also read levels; without clearing, their reads
        // would be counted here.
        b.reads.clear();
        auto got = dbFetchAddrIndexEntries(b, key, c.skip, c.requested, c.reverse, hashOfID);
        ASSERT_TRUE(got) << got.error().Message();
        std::vector<uint32_t> ids;
        for (const auto& r : got->regions) {
            ids.push_back(base::GetLE32(r.Hash.data()));
            // Offset and length were stored equal to the block ID, so this shows that all three
            // fields were decoded from the same entry.
            EXPECT_EQ(r.Offset, ids.back());
            EXPECT_EQ(r.Len, ids.back());
        }
        std::string what =
            fmt::format("skip {} take {} reverse {}", c.skip, c.requested, c.reverse);
        EXPECT_EQ(ids, c.want) << what;
        EXPECT_EQ(got->skipped, c.skipped) << what;
        EXPECT_EQ(b.reads, c.levelsRead) << what;
    }
    // The block-hash lookup's failure comes back unchanged.
    auto err = dbFetchAddrIndexEntries(b, key, 0, 1, false, [](base::ByteSpan) {
        return base::Result<chainhash::Hash>(base::Fail(base::New("lookup failed")));
    });
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Message(), "lookup failed");
}

// ---- Blocks.

// The generator point, compressed: a key that parses.
const base::Bytes goodKey =
    hexBytes("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
// An x coordinate above the field prime: a key that does not.
const base::Bytes badKey =
    hexBytes("02ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");

// The key's length serves as the push opcode, which is valid for direct pushes of up to 75 bytes;
// a compressed key has 33. The last byte is OP_CHECKSIG.
base::Bytes p2pk(const base::Bytes& key) {
    base::Bytes s = {static_cast<uint8_t>(key.size())};
    s.insert(s.end(), key.begin(), key.end());
    s.push_back(0xac);
    return s;
}

std::array<uint8_t, 20> keyHash(const base::Bytes& key) {
    auto h = vornutil::Hash160(key);
    std::array<uint8_t, 20> out;
    std::copy(h.begin(), h.end(), out.begin());
    return out;
}

// Runs the transaction index and the address index side by side on one store. Both indexes hold
// the raw database pointer, and t is declared before them so that it is destroyed after them.
struct addrBlockFixture : ::testing::Test {
    void SetUp() override {
        txIdx = NewTxIndex(t.db.get());
        addrIdx = NewAddrIndex(t.db.get(), params);
        ASSERT_FALSE(t.update([&](database::Tx& tx) -> base::Error {
            if (auto err = txIdx->Create(tx)) return err;
            return addrIdx->Create(tx);
        }));
    }
    // Both indexes work in the same update, and the order matters: the transaction index gives the
    // block its ID, which the address index then looks up to write its entries. If either one
    // fails, the error is returned as the update's result.
    base::Error connect(const vornutil::Block& b, const std::vector<blockchain::SpentTxOut>& s) {
        return t.update([&](database::Tx& tx) -> base::Error {
            if (auto err = txIdx->ConnectBlock(tx, b, s)) return err;
            return addrIdx->ConnectBlock(tx, b, s);
        });
    }
    // Undoes the block in the opposite order to connect, so the block ID is still there while the
    // address index works.
    base::Error disconnect(const vornutil::Block& b, const std::vector<blockchain::SpentTxOut>& s) {
        return t.update([&](database::Tx& tx) -> base::Error {
            if (auto err = addrIdx->DisconnectBlock(tx, b, s)) return err;
            return txIdx->DisconnectBlock(tx, b, s);
        });
    }
    // The confirmed transactions of the address as (block hash, offset), oldest first.
    std::vector<std::pair<chainhash::Hash, uint32_t>> regions(const vornutil::Address& a) {
        // Asks for at most 100 entries, so a test that files more under one address would see only
        // the oldest 100.
        std::vector<std::pair<chainhash::Hash, uint32_t>> out;
        EXPECT_FALSE(t.view([&](database::Tx& tx) -> base::Error {
            auto r = addrIdx->TxRegionsForAddress(tx, a, 0, 100, false);
            if (!r) return r.error();
            for (const auto& reg : r->regions) out.emplace_back(reg.Hash, reg.Offset);
            return {};
        }));
        return out;
    }
    // The region expected for the transaction at position i of the block, taken from the block's
    // own serialized locations, so it does not depend on what the index stored.
    static std::pair<chainhash::Hash, uint32_t> at(const vornutil::Block& b, int i) {
        return {b.Hash(), static_cast<uint32_t>((*b.TxLoc())[i].TxStart)};
    }
    static blockchain::SpentTxOut stxo(const base::Bytes& script) {
        blockchain::SpentTxOut s;
        s.Amount = 1000;
        s.PkScript = script;
        return s;
    }

    const chaincfg::Params& params = chaincfg::RegressionNetParams();
    testDB t;
    std::shared_ptr<TxIndex> txIdx;
    std::shared_ptr<AddrIndex> addrIdx;
};

using AddrIndexBlocks = addrBlockFixture;

TEST_F(AddrIndexBlocks, ScriptKindsFileUnderTheirAddresses) {
    auto pkh = keyHash(goodKey);
    // A one-of-two multisig script: OP_1, two pushes of 33 bytes, OP_2 and OP_CHECKMULTISIG. Only
    // the first key parses, and the output must still be filed under that key.
    base::Bytes multisig = {0x51};
    for (const auto& k : {goodKey, badKey}) {
        multisig.push_back(33);
        multisig.insert(multisig.end(), k.begin(), k.end());
    }
    multisig.push_back(0x52);
    multisig.push_back(0xae);

    auto cb1 = makeCoinbase(1, p2pkh(hash20(0xaa)));
    auto b1 = makeBlock({}, 0, {cb1});
    ASSERT_FALSE(connect(*b1, {}));
    // Spends the coinbase's output of 0xaa and pays 0xaa again; then a key's two
    // output forms and a multisig output with one key that does not parse.
    auto selfPay = makeTx({outPoint(*cb1, 0)}, {p2pkh(hash20(0xaa)), p2pkh(hash20(0xaa))});
    auto byKey = makeTx({}, {p2pk(goodKey)}, 1);
    auto byHash = makeTx({}, {p2pkh(pkh)}, 2);
    auto multi = makeTx({}, {multisig}, 3);
    auto b2 = makeBlock(b1->Hash(), 1,
                        {makeCoinbase(2, p2pkh(hash20(0xbb))), selfPay, byKey, byHash, multi});
    // One spent output is passed because selfPay has the block's only input outside the coinbase;
    // the other transactions are made without inputs.
    ASSERT_FALSE(connect(*b2, {stxo(p2pkh(hash20(0xaa)))}));

    vornutil::AddressPubKeyHash self(hash20(0xaa), params.CashAddressPrefix);
    // selfPay touches this address three times, by its input and by two outputs, yet must be
    // listed once.
    EXPECT_EQ(regions(self), (decltype(regions(self)){at(*b1, 0), at(*b2, 1)}));

    auto keyAddr = *vornutil::NewAddressPubKey(goodKey, params);
    vornutil::AddressPubKeyHash hashAddr(pkh, params.CashAddressPrefix);
    // Pay-to-public-key, pay-to-public-key-hash and multisig outputs all lead to the hash of the
    // same key, so asking by the key or by its hash address gives the same three transactions.
    const decltype(regions(self)) keyTxs = {at(*b2, 2), at(*b2, 3), at(*b2, 4)};
    EXPECT_EQ(regions(hashAddr), keyTxs);
    EXPECT_EQ(regions(*keyAddr), keyTxs);

    // A kind without key is refused.
    vornutil::LegacyAddressPubKeyHash legacy(pkh, params.LegacyPubKeyHashAddrID);
    EXPECT_FALSE(t.view([&](database::Tx& tx) -> base::Error {
        auto r = addrIdx->TxRegionsForAddress(tx, legacy, 0, 10, false);
        EXPECT_EQ(r.error(), errUnsupportedAddressType);
        return {};
    }));

    // Disconnecting removes exactly what connecting added.
    ASSERT_FALSE(disconnect(*b2, {stxo(p2pkh(hash20(0xaa)))}));
    EXPECT_EQ(regions(self), (decltype(regions(self)){at(*b1, 0)}));
    EXPECT_TRUE(regions(hashAddr).empty());
}

TEST_F(AddrIndexBlocks, ATokenOutputListsTheTransactionsThatPaidAndSpentIt) {
    auto token =
        wire::NewTokenData(std::array<uint8_t, 32>{1, 2, 3}, 500, std::nullopt, std::nullopt);
    ASSERT_TRUE(token);
    auto cb = makeCoinbase(1, p2pkh(hash20(0xcc)));
    // Set before the block and the spending outpoint are made, so that both are built from the
    // output as it finally stands.
    cb->TxOut[0].TokenData = *token;
    auto b1 = makeBlock({}, 0, {cb});
    ASSERT_FALSE(connect(*b1, {}));
    // The journal keeps the prefix in front of the script.
    base::Bytes field = token->TokenDataBuffer();
    auto script = p2pkh(hash20(0xcc));
    field.insert(field.end(), script.begin(), script.end());
    auto spend = makeTx({outPoint(*cb, 0)}, {p2pkh(hash20(0xdd))});
    auto b2 = makeBlock(b1->Hash(), 1, {makeCoinbase(2, p2pkh(hash20(0xee))), spend});
    // The only sign in this block of the 0xcc address is the spent output, so the spend is listed
    // under it only if the script is found behind the token prefix.
    ASSERT_FALSE(connect(*b2, {stxo(field)}));

    vornutil::AddressPubKeyHash addr(hash20(0xcc), params.CashAddressPrefix);
    EXPECT_EQ(regions(addr), (decltype(regions(addr)){at(*b1, 0), at(*b2, 1)}));
    ASSERT_FALSE(disconnect(*b2, {stxo(field)}));
    EXPECT_EQ(regions(addr), (decltype(regions(addr)){at(*b1, 0)}));
}

TEST_F(AddrIndexBlocks, ABlockWithoutIDOrWithTooFewSpentOutputsFails) {
    auto b1 = makeBlock({}, 0, {makeCoinbase(1, p2pkh(hash20(1)))});
    // Calls the address index alone: the transaction index has not seen this block, so there is no
    // ID to build entries with.
    auto err = t.update([&](database::Tx& tx) { return addrIdx->ConnectBlock(tx, *b1, {}); });
    EXPECT_EQ(err, errNoBlockIDEntry);
    ASSERT_FALSE(connect(*b1, {}));
    auto b2 = makeBlock(b1->Hash(), 1,
                        {makeCoinbase(2, p2pkh(hash20(2))),
                         makeTx({outPoint(*b1->MsgBlock()->Transactions[0], 0)}, {})});
    // The second transaction spends one output while the list of spent outputs is empty. That must
    // be reported as an assertion error instead of filing the block without the spent address.
    err = connect(*b2, {});
    EXPECT_TRUE(err.As<AssertError>()) << err.Message();
}

// Every row of the address index, in key order.
std::vector<std::pair<base::Bytes, base::Bytes>> addrRows(testDB& t) {
    // The rows are copied out because they are compared after the view has ended.
    std::vector<std::pair<base::Bytes, base::Bytes>> rows;
    EXPECT_FALSE(t.view([&](database::Tx& tx) {
        return metaBucket(tx, addrIndexKey)->ForEach([&](base::ByteSpan k, base::ByteSpan v) {
            rows.emplace_back(base::Bytes(k.begin(), k.end()), base::Bytes(v.begin(), v.end()));
            return base::Error();
        });
    }));
    return rows;
}

// Blocks connected and disconnected several to an update leave the rows that one
// update per block leaves: the later blocks of an update read the levels the earlier
// ones wrote, and a failed block leaves no level of its own behind.
TEST_F(AddrIndexBlocks, SeveralBlocksInOneUpdateStoreTheRowsOfOneUpdateEach) {
    // One address paid by every coinbase and by each block's spend of the one
    // before, so its levels fill and spill over.
    const auto pay = p2pkh(hash20(0xaa));
    std::vector<std::shared_ptr<vornutil::Block>> blocks;
    std::vector<std::vector<blockchain::SpentTxOut>> spent;
    // The coinbases at heights 0, 3, 6, 9 and 12 pay an address of their own, the others the
    // shared one, so the update also handles addresses with a single entry next to one that
    // changes in nearly every block.
    for (int h = 0; h < 14; h++) {
        std::vector<std::shared_ptr<wire::MsgTx>> txs = {
            makeCoinbase(h, h % 3 ? pay : p2pkh(hash20(uint8_t(h))))};
        std::vector<blockchain::SpentTxOut> s;
        if (h > 0) {
            const auto& prevCb = *blocks.back()->MsgBlock()->Transactions[0];
            txs.push_back(makeTx({outPoint(prevCb, 0)}, {pay, p2pkh(hash20(0xbb))}, h));
            s.push_back(stxo(
                base::Bytes(prevCb.TxOut[0].PkScript.begin(), prevCb.TxOut[0].PkScript.end())));
        }
        blocks.push_back(makeBlock(h ? blocks.back()->Hash() : chainhash::Hash{}, h, txs));
        spent.push_back(s);
    }
    const int kept = 9;
    for (int h = 0; h < 14; h++) ASSERT_FALSE(connect(*blocks[h], spent[h]));
    // Blocks come off newest first, because a removal takes an address's newest entries, whichever
    // block they came from. After heights 13 to 9 are gone the shared address has 6 coinbases and
    // 8 spends left, 14 entries: 6 at level 0 and 8 at level 1.
    for (int h = 13; h >= kept; h--) ASSERT_FALSE(disconnect(*blocks[h], spent[h]));

    testDB batched;
    auto txIdx2 = NewTxIndex(batched.db.get());
    auto addrIdx2 = NewAddrIndex(batched.db.get(), params);
    ASSERT_FALSE(batched.update([&](database::Tx& tx) -> base::Error {
        if (auto err = txIdx2->Create(tx)) return err;
        if (auto err = addrIdx2->Create(tx)) return err;
        for (int h = 0; h < 14; h++) {
            if (auto err = txIdx2->ConnectBlock(tx, *blocks[h], spent[h])) return err;
            // A block short of its spent outputs fails; the update goes on without it.
            if (h == 5) {
                EXPECT_TRUE(addrIdx2->ConnectBlock(tx, *blocks[h], {}));
            }
            if (auto err = addrIdx2->ConnectBlock(tx, *blocks[h], spent[h])) return err;
        }
        for (int h = 13; h >= kept; h--) {
            if (auto err = addrIdx2->DisconnectBlock(tx, *blocks[h], spent[h])) return err;
            if (auto err = txIdx2->DisconnectBlock(tx, *blocks[h], spent[h])) return err;
        }
        return {};
    }));
    const auto rows = addrRows(t);
    EXPECT_GT(rows.size(), 3u);  // levels 0, 1 and 2 of the shared address at least
    // Rows contain block IDs as well as locations. They can be equal only because both stores saw
    // the same blocks connected and disconnected in the same order.
    EXPECT_EQ(addrRows(batched), rows);

    // A later update starts from the stored rows, not from what an earlier one held.
    ASSERT_FALSE(connect(*blocks[kept], spent[kept]));
    ASSERT_FALSE(batched.update([&](database::Tx& tx) -> base::Error {
        if (auto err = txIdx2->ConnectBlock(tx, *blocks[kept], spent[kept])) return err;
        return addrIdx2->ConnectBlock(tx, *blocks[kept], spent[kept]);
    }));
    EXPECT_EQ(addrRows(batched), addrRows(t));
}

// With writes deferred, the blocks of an update keep their levels in memory and
// WriteDeferred puts each changed level once: the bucket holds none of them before,
// and after it the rows are those of one update per block. A block that fails while
// writes are deferred fails every later block and WriteDeferred, so no update can
// commit the levels of part of a block.
TEST_F(AddrIndexBlocks, DeferredWritesPutEachLevelOnceAtTheEndOfTheUpdate) {
    const auto pay = p2pkh(hash20(0xaa));
    std::vector<std::shared_ptr<vornutil::Block>> blocks;
    std::vector<std::vector<blockchain::SpentTxOut>> spent;
    // Each block touches the shared address by its coinbase and, from height 1 on, by the input
    // that spends the previous coinbase. That makes 12 + 11 = 23 entries, and 21 once the last
    // block is taken off: 5 at level 0 and 16 at level 1.
    for (int h = 0; h < 12; h++) {
        std::vector<std::shared_ptr<wire::MsgTx>> txs = {makeCoinbase(h, pay)};
        std::vector<blockchain::SpentTxOut> s;
        if (h > 0) {
            const auto& prevCb = *blocks.back()->MsgBlock()->Transactions[0];
            txs.push_back(makeTx({outPoint(prevCb, 0)}, {p2pkh(hash20(uint8_t(h)))}, h));
            s.push_back(stxo(pay));
        }
        blocks.push_back(makeBlock(h ? blocks.back()->Hash() : chainhash::Hash{}, h, txs));
        spent.push_back(s);
    }
    for (int h = 0; h < 12; h++) ASSERT_FALSE(connect(*blocks[h], spent[h]));
    ASSERT_FALSE(disconnect(*blocks[11], spent[11]));
    const auto want = addrRows(t);

    testDB deferred;
    auto txIdx2 = NewTxIndex(deferred.db.get());
    auto addrIdx2 = NewAddrIndex(deferred.db.get(), params);
    ASSERT_FALSE(deferred.update([&](database::Tx& tx) -> base::Error {
        if (auto err = txIdx2->Create(tx)) return err;
        if (auto err = addrIdx2->Create(tx)) return err;
        // Deferral is tied to this write transaction and is switched on before the first block, so
        // that no level goes straight to the bucket.
        addrIdx2->DeferWrites(tx);
        for (int h = 0; h < 12; h++) {
            if (auto err = txIdx2->ConnectBlock(tx, *blocks[h], spent[h])) return err;
            if (auto err = addrIdx2->ConnectBlock(tx, *blocks[h], spent[h])) return err;
        }
        // At this point the bucket has no levels, so this removal can only work from those held in
        // memory.
        if (auto err = addrIdx2->DisconnectBlock(tx, *blocks[11], spent[11])) return err;
        int before = 0;
        auto err = metaBucket(tx, addrIndexKey)->ForEach([&](base::ByteSpan, base::ByteSpan) {
            before++;
            return base::Error();
        });
        // The count is taken inside the same transaction, so it would see any row already put,
        // committed or not.
        EXPECT_FALSE(err);
        EXPECT_EQ(before, 0);
        return addrIdx2->WriteDeferred(tx);
    }));
    EXPECT_EQ(addrRows(deferred), want);

    // The failed block's error stays the update's answer.
    testDB failed;
    auto txIdx3 = NewTxIndex(failed.db.get());
    auto addrIdx3 = NewAddrIndex(failed.db.get(), params);
    // The buckets are created in an update of their own that succeeds. The next update is meant to
    // fail, and its rollback must leave a bucket that can still be read.
    ASSERT_FALSE(failed.update([&](database::Tx& tx) -> base::Error {
        if (auto err = txIdx3->Create(tx)) return err;
        return addrIdx3->Create(tx);
    }));
    base::Error first;
    auto err = failed.update([&](database::Tx& tx) -> base::Error {
        addrIdx3->DeferWrites(tx);
        // All three blocks get their IDs beforehand, so the failure below comes from the missing
        // spent outputs and not from a missing ID.
        for (int h = 0; h < 3; h++) {
            if (auto err = txIdx3->ConnectBlock(tx, *blocks[h], spent[h])) return err;
        }
        EXPECT_FALSE(addrIdx3->ConnectBlock(tx, *blocks[0], spent[0]));
        first = addrIdx3->ConnectBlock(tx, *blocks[1], {});  // short of its spent outputs
        EXPECT_TRUE(first.As<AssertError>());
        // The block now comes with its proper spent outputs and would connect on its own, but the
        // earlier failure must be returned again.
        EXPECT_EQ(addrIdx3->ConnectBlock(tx, *blocks[1], spent[1]), first);
        return addrIdx3->WriteDeferred(tx);
    });
    EXPECT_EQ(err, first);
    // Not even the first block's entries are stored, although it connected without error, because
    // the whole update failed.
    EXPECT_TRUE(addrRows(failed).empty());
}

// An address paid over and over, its blocks put on and taken off one to an update or
// all in one, has the levels that the plain level functions leave when they put and
// remove the same entries one at a time: full levels shift up in memory as they do
// in the bucket, and a level left half full by a removal is not taken for full.
TEST_F(AddrIndexBlocks, LevelsShiftInMemoryAsThePlainLevelFunctionsShiftThem) {
    const auto pay = p2pkh(hash20(0xaa));
    // The script is a plain hash template, so the key always exists here and can be taken without
    // a check.
    const addrKey key = *templateKey(pay);
    // Each block pays the address in its coinbase and in this many more transactions.
    const std::vector<int> payments = {0, 3, 7, 8, 15, 1, 30, 2, 64, 5, 9, 17, 0, 40, 6};
    std::vector<std::shared_ptr<vornutil::Block>> blocks;
    for (size_t h = 0; h < payments.size(); h++) {
        std::vector<std::shared_ptr<wire::MsgTx>> txs = {makeCoinbase(uint32_t(h), pay)};
        for (int i = 0; i < payments[h]; i++) {
            // The number keeps the transactions distinct across blocks: no block has 1000
            // payments, so the ranges do not overlap. They have no inputs, which is why every
            // block here connects with an empty list of spent outputs.
            txs.push_back(makeTx({}, {pay}, uint32_t(h * 1000 + i + 1)));
        }
        blocks.push_back(
            makeBlock(h ? blocks.back()->Hash() : chainhash::Hash{}, int32_t(h), std::move(txs)));
    }
    // All on, the last six off, three of them on again.
    std::vector<std::pair<size_t, bool>> steps;
    for (size_t h = 0; h < blocks.size(); h++) steps.emplace_back(h, true);
    // Runs from 14 down to 9, newest first as removals require.
    for (size_t h = blocks.size(); h-- > 9;) steps.emplace_back(h, false);
    for (size_t h = 9; h < 12; h++) steps.emplace_back(h, true);

    // Does to the map what the index should do to the store. Each block accounts for payments[h] +
    // 1 entries, the extra one being the coinbase at position 0. They are put in block order with
    // their own locations; a removal needs only the count, so the ID is ignored then.
    auto replay = [&](mapBucket& m, size_t h, bool on, uint32_t blockID) -> base::Error {
        if (!on) return dbRemoveAddrIndexEntries(m, key, payments[h] + 1);
        auto locs = blocks[h]->TxLoc();
        if (!locs) return locs.error();
        for (int i = 0; i <= payments[h]; i++) {
            if (auto err = dbPutAddrIndexEntry(m, key, blockID, (*locs)[size_t(i)])) return err;
        }
        return {};
    };
    // The map iterates in byte order of the keys, the same order in which addrRows lists the
    // bucket, so the two lists can be compared directly.
    auto rowsOf = [](const mapBucket& m) {
        return std::vector<std::pair<base::Bytes, base::Bytes>>(m.m.begin(), m.m.end());
    };

    mapBucket each;
    for (auto [h, on] : steps) {
        ASSERT_FALSE(on ? connect(*blocks[h], {}) : disconnect(*blocks[h], {}));
        uint32_t id = 0;
        if (on) {
            // The ID is read back after connecting instead of being assumed, since the transaction
            // index chooses it and blocks 9 to 11 are connected a second time.
            ASSERT_FALSE(t.view([&](database::Tx& tx) -> base::Error {
                auto got = dbFetchBlockIDByHash(tx, blocks[h]->Hash());
                if (!got) return got.error();
                id = *got;
                return {};
            }));
        }
        ASSERT_FALSE(replay(each, h, on, id));
        // Comparing after every step names the first block at which the two differ, which a
        // comparison at the end could not.
        ASSERT_EQ(addrRows(t), rowsOf(each)) << "after block " << h << (on ? " on" : " off");
    }
    // The steps end with 173 entries. Levels 0 to 3 hold at most 120, and level 5 is first needed
    // at 249, so levels 0 to 4 are all in use.
    EXPECT_GE(rowsOf(each).size(), 5u);  // up to level 4 at least

    testDB one;
    auto txIdx2 = NewTxIndex(one.db.get());
    auto addrIdx2 = NewAddrIndex(one.db.get(), params);
    mapBucket all;
    ASSERT_FALSE(one.update([&](database::Tx& tx) -> base::Error {
        if (auto err = txIdx2->Create(tx)) return err;
        if (auto err = addrIdx2->Create(tx)) return err;
        // From here on the index shifts levels in memory for the entire sequence, while the map
        // beside it is changed step by step with the plain functions. The two meet only after
        // WriteDeferred.
        addrIdx2->DeferWrites(tx);
        for (auto [h, on] : steps) {
            const auto& b = *blocks[h];
            if (!on) {
                if (auto err = addrIdx2->DisconnectBlock(tx, b, {})) return err;
                if (auto err = txIdx2->DisconnectBlock(tx, b, {})) return err;
                if (auto err = replay(all, h, false, 0)) return err;
                continue;
            }
            if (auto err = txIdx2->ConnectBlock(tx, b, {})) return err;
            if (auto err = addrIdx2->ConnectBlock(tx, b, {})) return err;
            auto id = dbFetchBlockIDByHash(tx, b.Hash());
            if (!id) return id.error();
            if (auto err = replay(all, h, true, *id)) return err;
        }
        return addrIdx2->WriteDeferred(tx);
    }));
    EXPECT_EQ(addrRows(one), rowsOf(all));
}

// ---- Pool transactions.

TEST(AddrIndexPool, AddRemoveAndQueryFromManyTasks) {
    const auto& params = chaincfg::RegressionNetParams();
    // Pool transactions are kept in memory only, so the index needs no database here.
    AddrIndex idx(nullptr, params);
    auto funding = vornutil::NewTx(makeTx({}, {p2pkh(hash20(0x01))}, 99));
    blockchain::UtxoViewpoint view;
    // The spent address is not named in the spending transaction itself. It is found through the
    // view, which therefore has to hold the funding output.
    view.AddTxOut(*funding, 0, 5);

    constexpr int perWriter = 200;
    std::vector<std::shared_ptr<vornutil::Tx>> txs;
    // The running number is all that differs between these transactions. They need different
    // hashes, because the index files and removes them by hash.
    for (int i = 0; i < 2 * perWriter; i++) {
        // Each spends the funded output (filed through the view) and pays two addresses.
        txs.push_back(vornutil::NewTx(makeTx({outPoint(*funding->MsgTx(), 0)},
                                             {p2pkh(hash20(0x02)), p2pkh(hash20(0x03))},
                                             static_cast<uint32_t>(i))));
    }
    vornutil::AddressPubKeyHash spent(hash20(0x01), params.CashAddressPrefix);
    vornutil::AddressPubKeyHash paid(hash20(0x02), params.CashAddressPrefix);
    std::atomic<bool> done = false;
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; w++) {
        // The writer's number is captured by value because the loop variable changes while the
        // thread runs. Each writer has its own 200 transactions, so they compete for the same
        // addresses but not for the same transaction.
        threads.emplace_back([&, w] {
            for (int i = w * perWriter; i < (w + 1) * perWriter; i++) {
                idx.AddUnconfirmedTx(txs[i], view);
                // Every second transaction is taken out right after it was added, which mixes
                // removals with the other writer's additions and leaves the odd numbers filed.
                if (i % 2 == 0) idx.RemoveUnconfirmedTx(txs[i]->Hash());
            }
        });
    }
    // Queries throughout the writers' work. How many transactions a query returns depends on
    // timing, so only the pointers are checked here.
    threads.emplace_back([&] {
        while (!done) {
            for (const auto& tx : idx.UnconfirmedTxnsForAddress(paid)) ASSERT_TRUE(tx);
        }
    });
    threads[0].join();
    threads[1].join();
    // Has to be set before the reader is joined, since its loop ends only on this flag, and after
    // the writers are joined, so that it queries until they are finished.
    done = true;
    threads[2].join();

    std::set<std::string> want;
    for (int i = 1; i < 2 * perWriter; i += 2) want.insert(txs[i]->Hash().String());
    // The first address is reached only through the spent output and the second only through an
    // output paid, so both ways of filing are checked. Sets are compared because the query
    // promises no order.
    for (const auto* a : {&spent, &paid}) {
        std::set<std::string> got;
        for (const auto& tx : idx.UnconfirmedTxnsForAddress(*a)) got.insert(tx->Hash().String());
        EXPECT_EQ(got, want);
    }
    for (int i = 1; i < 2 * perWriter; i += 2) idx.RemoveUnconfirmedTx(txs[i]->Hash());
    idx.RemoveUnconfirmedTx(txs[1]->Hash());  // not filed any more: no change
    EXPECT_TRUE(idx.UnconfirmedTxnsForAddress(paid).empty());
    vornutil::LegacyAddressPubKeyHash legacy(hash20(0x02), params.LegacyPubKeyHashAddrID);
    // The query has no error to return, so an address kind without a key gives an empty list,
    // whereas TxRegionsForAddress refuses it.
    EXPECT_TRUE(idx.UnconfirmedTxnsForAddress(legacy).empty());
}

}  // namespace
}  // namespace indexers
