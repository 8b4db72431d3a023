/*
 * Maps an address to the transactions that touch it. Each address owns a row of byte-string levels
 * whose capacity doubles from one to the next, with the newest entries in level 0. A block is
 * reduced to sorted pairs of address and transaction, which are appended when it connects and
 * taken off the newest end when it disconnects, through a cache tied to the write transaction.
 * Catch-up instead gathers blocks into batches that go from staged to sealed to retired. Pool
 * transactions live in two in-memory maps that mirror each other under one lock.
 */
#include "blockchain/indexers/addrindex.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "base/endian.h"
#include "blockchain/indexers/manager.h"
#include "blockchain/indexers/txindex.h"
#include "blockchain/utxoviewpoint.h"
#include "database/error.h"
#include "txscript/standard.h"

namespace indexers {

// Comes out of addrToKey. Code that walks the addresses of a script skips such an address, while
// TxRegionsForAddress hands the error to its caller.
const base::Error errUnsupportedAddressType =
    base::New("address type is not supported by the address index");

// The bytes behind the type byte come from a hash and are already well spread, so a word of them
// serves without further mixing. The type byte goes in so that a public key hash and a script hash
// with equal bytes differ.
size_t addrKeyHasher::operator()(const addrKey& k) const {
    size_t v;
    std::memcpy(&v, k.data() + 1, sizeof v);
    return v ^ k[0];
}

std::shared_ptr<AddrIndex> NewAddrIndex(database::DB* db, const chaincfg::Params& params) {
    return std::make_shared<AddrIndex>(db, params);
}

base::Result<addrKey> addrToKey(const vornutil::Address& addr) {
    // Zeroed because keys are compared over their full length: a 20-byte hash fills bytes 1 to 20
    // and the rest must be the same for every key built from it.
    addrKey key{};
    auto fill = [&](uint8_t kind, base::ByteSpan hash) {
        key[0] = kind;
        std::memcpy(key.data() + 1, hash.data(), hash.size());
        return key;
    };
    if (auto* a = dynamic_cast<const vornutil::AddressPubKeyHash*>(&addr)) {
        return fill(addrKeyTypePubKeyHash, a->Hash160());
    }
    if (auto* a = dynamic_cast<const vornutil::AddressScriptHash*>(&addr)) {
        return fill(addrKeyTypeScriptHash, a->Hash160());
    }
    // Shares the type byte with the 20-byte script hash. The 32 bytes fill the key to its end,
    // where the shorter hash leaves zeros, and that is what tells the two apart.
    if (auto* a = dynamic_cast<const vornutil::AddressScriptHash32*>(&addr)) {
        return fill(addrKeyTypeScriptHash, a->Hash256());
    }
    // A raw public key is filed under its hash, so payments to the key and payments to its hash
    // end up in one list.
    if (auto* a = dynamic_cast<const vornutil::AddressPubKey*>(&addr)) {
        return fill(addrKeyTypePubKeyHash, a->AddressPubKeyHash()->Hash160());
    }
    return base::Fail(errUnsupportedAddressType);
}

// Must give the same key as addrToKey does for the address in the script, zero padding included,
// because blocks are indexed through this shortcut and looked up through addrToKey. No match means
// only that the script needs the full extraction.
std::optional<addrKey> templateKey(base::ByteSpan s) {
    addrKey key{};
    // OP_DUP OP_HASH160 <20 bytes> OP_EQUALVERIFY OP_CHECKSIG
    if (s.size() == 25 && s[0] == 0x76 && s[1] == 0xa9 && s[2] == 0x14 && s[23] == 0x88 &&
        s[24] == 0xac) {
        key[0] = addrKeyTypePubKeyHash;
        std::memcpy(key.data() + 1, s.data() + 3, 20);
        return key;
    }
    // OP_HASH160 <20 bytes> OP_EQUAL
    if (s.size() == 23 && s[0] == 0xa9 && s[1] == 0x14 && s[22] == 0x87) {
        key[0] = addrKeyTypeScriptHash;
        std::memcpy(key.data() + 1, s.data() + 2, 20);
        return key;
    }
    return std::nullopt;
}

std::array<uint8_t, levelKeySize> keyForLevel(const addrKey& key, uint8_t level) {
    // Left uninitialised: the copy and the level byte fill it. The levels of one address differ in
    // nothing but that byte.
    std::array<uint8_t, levelKeySize> k;
    std::memcpy(k.data(), key.data(), addrKeySize);
    k[levelOffset] = level;
    return k;
}

// Both saturate at 2^59, far above what any stored value can hold, so sums and
// differences of them stay within 64 signed bits.
uint64_t maxEntriesForLevel(uint8_t level) {
    // The early return also keeps the shift below in range, as a level may go up to 255. With a
    // level0MaxEntries of 8, levels 0, 1 and 2 would hold 8, 16 and 32 entries.
    if (level >= 56) return uint64_t(1) << 59;
    return uint64_t(level0MaxEntries) << level;
}

// The smallest total at which an address has anything in this level: one entry in level 0 and each
// level from 1 up to this one half full. With a level0MaxEntries of 8, level 2 needs 1 + 8 + 16 =
// 25.
uint64_t minEntriesToReachLevel(uint8_t level) {
    if (level >= 56) return uint64_t(1) << 59;
    return 1 + uint64_t(level0MaxEntries) * ((uint64_t(1) << level) - 1);
}

// Writes 12 bytes, little-endian: block ID, offset of the transaction in the block, length. The
// target must have that much room. Both the plain insert and the cached append come through here,
// so their rows are alike.
void serializeAddrIndexEntry(uint8_t* target, uint32_t blockID, const wire::TxLoc& loc) {
    base::PutLE32(target, blockID);
    base::PutLE32(target + 4, static_cast<uint32_t>(loc.TxStart));
    base::PutLE32(target + 8, static_cast<uint32_t>(loc.TxLen));
}

// Reads the first entry of the span and ignores what follows, so a caller may pass the whole tail
// of a list. The block ID is handed on still serialized, and region is left untouched when the
// hash can't be found.
base::Error deserializeAddrIndexEntry(base::ByteSpan serialized, database::BlockRegion& region,
                                      const fetchBlockHashFunc& fetchBlockHash) {
    if (serialized.size() < txEntrySize) {
        return base::MakeError<errDeserialize>("unexpected end of data");
    }
    auto hash = fetchBlockHash(serialized.first(4));
    if (!hash) return hash.error();
    region.Hash = *hash;
    region.Offset = base::GetLE32(serialized.data() + 4);
    region.Len = base::GetLE32(serialized.data() + 8);
    return {};
}

namespace {

size_t entryCount(const base::Bytes& b) { return b.size() / txEntrySize; }

// A level that isn't stored reads as empty bytes, so callers need no separate case for an address
// or level seen for the first time.
base::Result<base::Bytes> readLevel(internalBucket& bucket, const addrKey& key, int level) {
    auto v = bucket.Get(keyForLevel(key, static_cast<uint8_t>(level)));
    if (!v) return base::Fail(v.error());
    return *v ? std::move(**v) : base::Bytes();
}

base::Bytes concat(base::ByteSpan a, base::ByteSpan b) {
    base::Bytes out;
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace

// Appends one entry as the newest of the address. With a level0MaxEntries of 8, the 9th entry
// moves the 8 old ones to level 1 and starts level 0 anew; the 17th fills level 1 to 16; the 25th
// moves those 16 to level 2 and the 8 of level 0 to level 1. An entry is thus rewritten about once
// per level, not on each insert.
base::Error dbPutAddrIndexEntry(internalBucket& bucket, const addrKey& key, uint32_t blockID,
                                const wire::TxLoc& txLoc) {
    uint8_t newData[txEntrySize];
    serializeAddrIndexEntry(newData, blockID, txLoc);

    auto level0 = readLevel(bucket, key, 0);
    if (!level0) return level0.error();
    if (entryCount(*level0) < level0MaxEntries) {
        level0->insert(level0->end(), newData, newData + txEntrySize);
        return bucket.Put(keyForLevel(key, 0), *level0);
    }

    // Level 0 is full: every full level shifts up one, into the first that is not.
    std::vector<base::Bytes> levels;
    levels.push_back(std::move(*level0));
    int level = 1;
    for (;; level++) {
        auto data = readLevel(bucket, key, level);
        if (!data) return data.error();
        // Equality is enough: above level 0 a level is filled by whole levels from below, so it is
        // empty, half full or full. Removal keeps to this rule as well.
        bool full = entryCount(*data) == maxEntriesForLevel(static_cast<uint8_t>(level));
        levels.push_back(std::move(*data));
        if (!full || level == UINT8_MAX) break;
    }
    // The higher level holds the older entries, so its bytes come first. Swapping the two would
    // break the oldest-first order within a level that fetching and removal depend on.
    auto top = concat(levels[level], levels[level - 1]);
    if (auto err = bucket.Put(keyForLevel(key, static_cast<uint8_t>(level)), top)) return err;
    // Each level takes the former content of the one below, from the copies read above, so no row
    // is read after it was overwritten.
    for (int k = level - 1; k >= 1; k--) {
        if (auto err = bucket.Put(keyForLevel(key, static_cast<uint8_t>(k)), levels[k - 1]))
            return err;
    }
    return bucket.Put(keyForLevel(key, 0), base::ByteSpan(newData, txEntrySize));
}

base::Result<addrIndexEntries> dbFetchAddrIndexEntries(internalBucket& bucket, const addrKey& key,
                                                       uint32_t numToSkip, uint32_t numRequested,
                                                       bool reverse,
                                                       const fetchBlockHashFunc& fetchBlockHash) {
    // Levels from 0 up; the newest-first walk stops once it has what the page needs.
    std::vector<base::Bytes> levels;
    size_t total = 0;
    const uint64_t wanted = uint64_t(numToSkip) + numRequested;
    for (int level = 0; level <= UINT8_MAX; level++) {
        // Level 0 is the newest, so a newest-first page needs just the lowest levels. An
        // oldest-first page starts in the highest level and has to load them all.
        if (reverse && total / txEntrySize >= wanted) break;
        auto data = readLevel(bucket, key, level);
        if (!data) return base::Fail(data.error());
        // Levels have no gaps, so the first empty one ends the list.
        if (data->empty()) break;
        total += data->size();
        levels.push_back(std::move(*data));
    }
    base::Bytes serialized;
    serialized.reserve(total);
    // From the highest level down, which joins the levels into one list with the oldest entry
    // first.
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
        serialized.insert(serialized.end(), it->begin(), it->end());
    }

    uint64_t numEntries = serialized.size() / txEntrySize;
    addrIndexEntries out;
    // Skipping past the end is no error: the result is empty and skipped tells how many entries
    // there were to skip, so a caller can go on counting in another source.
    if (numToSkip >= numEntries) {
        out.skipped = static_cast<uint32_t>(numEntries);
        return out;
    }
    out.skipped = numToSkip;
    if (numRequested == 0) return out;

    uint64_t count = std::min<uint64_t>(numEntries - numToSkip, numRequested);
    out.regions.resize(count);
    for (uint64_t i = 0; i < count; i++) {
        // With 20 entries, 3 to skip and 5 wanted, reverse reads positions 16 down to 12 and
        // forward reads 3 to 7. When reverse loaded fewer levels, the positions count from the
        // oldest loaded entry, which still gives the same entries.
        uint64_t pos = reverse ? numEntries - numToSkip - 1 - i : numToSkip + i;
        auto err = deserializeAddrIndexEntry(base::ByteSpan(serialized).subspan(pos * txEntrySize),
                                             out.regions[i], fetchBlockHash);
        if (!err) continue;
        // A malformed row means the stored index is damaged and is reported as corruption. Other
        // errors, such as a failed hash lookup, pass through unchanged.
        if (isDeserializeErr(err)) {
            err = database::MakeError(
                database::ErrCorruption,
                fmt::format("failed to deserialized address index for key {}: {}",
                            base::HexEncode(key), err.Message()));
        }
        return base::Fail(err);
    }
    return out;
}

// Takes the count newest entries off an address and restores the level shape that inserts would
// have built for the rest. It first trims from level 0 upward, then spreads what is left of the
// highest touched level over the emptied ones, then pulls higher levels down if that one ended up
// empty. With a level0MaxEntries of 8, taking 5 from levels of 1, 8 and 16 leaves 4 and 16. Asking
// for more entries than exist is an error.
base::Error dbRemoveAddrIndexEntries(internalBucket& bucket, const addrKey& key, int count) {
    if (count <= 0) return {};
    // Changes are collected by level and written at the end, so a failure writes nothing.
    std::map<int, base::Bytes> pending;
    auto apply = [&]() -> base::Error {
        for (const auto& [level, data] : pending) {
            auto lk = keyForLevel(key, static_cast<uint8_t>(level));
            // An emptied level loses its row instead of keeping an empty one.
            auto err = data.empty() ? bucket.Delete(lk) : bucket.Put(lk, data);
            if (err) return err;
        }
        return {};
    };

    // Remove from the newest: level 0 first, then upward.
    int highestLoaded = 0;
    uint64_t remaining = static_cast<uint64_t>(count);
    for (int level = 0; remaining > 0; level++) {
        base::Bytes data;
        // Beyond the last possible level the data stays empty, so the check below ends the loop
        // with an error and the level number never wraps.
        if (level <= UINT8_MAX) {
            auto d = readLevel(bucket, key, level);
            if (!d) return d.error();
            data = std::move(*d);
        }
        uint64_t n = entryCount(data);
        if (n == 0) {
            return assertErrorf(
                "dbRemoveAddrIndexEntries not enough entries for address key {} to delete {} "
                "entries",
                base::HexEncode(key), count);
        }
        highestLoaded = level;
        if (remaining >= n) {
            data.clear();
            remaining -= n;
        } else {
            // Entries lie oldest first within a level, so cutting the tail drops the newest.
            data.resize(data.size() - remaining * txEntrySize);
            remaining = 0;
        }
        pending[level] = std::move(data);
    }
    // With entries left in level 0, no other level was touched and the shape still holds.
    if (!pending[0].empty()) return apply();

    // Refill the emptied lower levels from what is left of the highest one touched.
    int lowestEmpty = UINT8_MAX;
    base::Bytes working = pending[highestLoaded];
    size_t off = 0;
    int64_t workingCap = static_cast<int64_t>(maxEntriesForLevel(highestLoaded));
    for (int level = highestLoaded; level >= 1; level--) {
        int64_t n = static_cast<int64_t>((working.size() - off) / txEntrySize);
        int64_t half = workingCap / 2;
        // What must remain for the levels below: each of them from level 1 up at least half full,
        // and one entry in level 0.
        int64_t need = static_cast<int64_t>(minEntriesToReachLevel(level - 1));
        // With a capacity of 16, 4 entries left are fewer than 8 + 1, so level 1 is emptied and
        // all 4 go to level 0. With 12 left, level 1 keeps the 8 oldest and level 0 gets 4.
        if (n < half + need) {
            pending[level].clear();
            lowestEmpty = level;
        } else {
            // Full if enough remains for the lower levels, else half full; no other fill is
            // allowed above level 0. The oldest entries are taken first, since they belong in the
            // highest level.
            int64_t keep = n - workingCap >= need ? workingCap : half;
            size_t bytes = static_cast<size_t>(keep) * txEntrySize;
            pending[level].assign(working.begin() + off, working.begin() + off + bytes);
            off += bytes;
        }
        workingCap = half;
    }
    pending[0].assign(working.begin() + off, working.end());
    // The refill always leaves an entry for level 0 unless there was nothing to spread, so here
    // every level touched so far is empty.
    if (pending[0].empty()) lowestEmpty = 0;

    // Pull entries down from the levels above while the highest touched one is empty.
    while (pending[highestLoaded].empty() && highestLoaded < UINT8_MAX) {
        int level = highestLoaded + 1;
        auto d = readLevel(bucket, key, level);
        if (!d) return d.error();
        // No level above either, so the address simply ends lower than before.
        if (entryCount(*d) == 0) break;
        base::Bytes data = std::move(*d);
        highestLoaded = level;
        uint64_t curCap = maxEntriesForLevel(level);
        pending[level] = data;
        // A half-full level holds exactly the capacity of the level below, so it fits there whole.
        // Its own slot is now the gap, and the outer loop goes on to fill it from the next level
        // up.
        if (entryCount(data) != curCap) {
            // Not full: the whole level moves down, which leaves its own slot empty.
            pending[level].clear();
            pending[level - 1] = data;
            level--;
            curCap /= 2;
        }
        size_t pos = 0;
        // Splits a full level downward, leaving the older half in place and handing the rest on
        // until the lowest gap is filled. With a level0MaxEntries of 8, an empty level 0 under a
        // level 1 of 16 becomes 8 and 8.
        while (level > lowestEmpty) {
            size_t bytes = std::min<size_t>((curCap / 2) * txEntrySize, data.size() - pos);
            pending[level].assign(data.begin() + pos, data.begin() + pos + bytes);
            pos += bytes;
            pending[level - 1].assign(data.begin() + pos, data.end());
            level--;
            curCap /= 2;
        }
        lowestEmpty = highestLoaded;
    }
    return apply();
}

// ---- Collecting a block.

void AddrIndex::indexPkScript(writeIndexData& data, base::ByteSpan pkScript, int txIdx) const {
    auto add = [&](const addrKey& key) {
        // The first 8 key bytes read as a big-endian number, so comparing two prefixes gives the
        // byte order of the keys.
        data.push_back({__builtin_bswap64(base::GetLE64(key.data())), key, txIdx});
    };
    // Most outputs are of the two hash templates: no address objects for them.
    if (auto key = templateKey(pkScript)) {
        add(*key);
        return;
    }
    auto addrs = txscript::ExtractPkScriptAddrs(pkScript, chainParams_);
    // A script that yields no address is not an error; it leaves no trace in the index. The same
    // goes for an address type that has no key.
    if (!addrs) return;
    for (const auto& addr : addrs->Addresses) {
        auto key = addrToKey(*addr);
        if (key) add(*key);
    }
}

// Gathers which transaction touches which address, through spent outputs as well as new ones. The
// stxos must be in the order the inputs spend them, since they are matched by position alone.
// Connecting and disconnecting both use this list, so that a block removes as many entries per
// address as it added.
base::Error AddrIndex::indexBlock(writeIndexData& data, const vornutil::Block& block,
                                  const std::vector<blockchain::SpentTxOut>& stxos) const {
    const auto& txs = block.MsgBlock()->Transactions;
    data.reserve(data.size() + stxos.size() + 2 * txs.size());
    size_t stxoIndex = 0;
    for (size_t i = 0; i < txs.size(); i++) {
        const auto& msgTx = *txs[i];
        int txIdx = static_cast<int>(i);
        // The first transaction of a block is the coinbase, which spends no earlier output and so
        // has no entry in stxos.
        if (i != 0) {
            for (size_t in = 0; in < msgTx.TxIn.size(); in++) {
                if (stxoIndex >= stxos.size()) {
                    return assertErrorf(
                        "indexBlock: block {} spends more outputs than the {} given", block.Hash(),
                        stxos.size());
                }
                // The journal keeps the token prefix in front of the script; the
                // address lies in the script behind it, as for the pool.
                indexPkScript(data, blockchain::lockingScriptOf(stxos[stxoIndex++].PkScript),
                              txIdx);
            }
        }
        for (const auto& out : msgTx.TxOut) indexPkScript(data, out.PkScript, txIdx);
    }
    // In address order the levels are read in key order too. One entry per
    // transaction, however often it touches the address.
    // Past the prefix the key is compared as big-endian words, not by a call to
    // memcmp: an address touched often ties on its prefix again and again. The last
    // word overlaps the one before, whose bytes are equal by then.
    static_assert(addrKeySize == 33);
    auto less = [](const addrTouch& a, const addrTouch& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        for (size_t at : {8, 16, 24, 25}) {
            uint64_t x = __builtin_bswap64(base::GetLE64(a.key.data() + at));
            uint64_t y = __builtin_bswap64(base::GetLE64(b.key.data() + at));
            if (x != y) return x < y;
        }
        return a.txIdx < b.txIdx;
    };
    std::sort(data.begin(), data.end(), less);
    // Sorting has put equal pairs side by side, which std::unique needs. An address that one
    // transaction both spends from and pays to counts once.
    data.erase(std::unique(data.begin(), data.end(),
                           [](const addrTouch& a, const addrTouch& b) {
                               return a.txIdx == b.txIdx && a.key == b.key;
                           }),
               data.end());
    return {};
}

// ---- Addresses a staged catch-up touched.

// A set that may answer yes for an address never added, never no for one added:
// split-block Bloom filters, each twice the size of the one before, so that a short
// catch-up allocates little. About 2 bytes per address.
class AddrIndex::touchedAddrs {
  public:
    explicit touchedAddrs(size_t limit) : limit_(limit) {}

    // Covers the whole key: the type byte goes into the start value and the other 32 bytes in as
    // four words. The value is used in memory only, so the byte order of the machine doesn't
    // matter.
    static uint64_t hashOf(const addrKey& k) {
        uint64_t w[4];
        std::memcpy(w, k.data() + 1, sizeof w);
        uint64_t h = k[0] ^ 0x9e3779b97f4a7c15ull;
        for (uint64_t x : w) {
            h ^= x * 0xbf58476d1ce4e5b9ull;
            h = (h << 27 | h >> 37) * 0x94d049bb133111ebull;
        }
        h ^= h >> 31;
        h *= 0xd6e8feb86659fd3bull;
        return h ^ (h >> 32);
    }
    bool MayHave(uint64_t h) const {
        for (const auto& g : gens_) {
            if (g.has(h)) return true;
        }
        return false;
    }
    // Adds one that MayHave denies. False once the limit is reached: from then on a no
    // is not to be trusted.
    bool Add(uint64_t h) {
        if (gens_.empty() || gens_.back().count == gens_.back().cap) {
            // Each generation doubles the last and the sum of them stays within the limit. With a
            // limit of 200000 there is room for 65536 and 131072, and the next one is refused.
            size_t cap = gens_.empty() ? std::min<size_t>(firstCap, limit_) : 2 * gens_.back().cap;
            if (cap == 0 || held_ + cap > limit_) return false;
            held_ += cap;
            gens_.emplace_back(cap);
        }
        gens_.back().add(h);
        return true;
    }

  private:
    static constexpr size_t firstCap = 1 << 16;
    static constexpr size_t keysPerBlock = 16;
    struct gen {
        // Rounded up to whole blocks. 65536 addresses take 4096 blocks of 32 bytes, which is 128
        // KiB.
        explicit gen(size_t c) : blocks((c + keysPerBlock - 1) / keysPerBlock), cap(c) {}
        using block = std::array<uint32_t, 8>;
        static constexpr uint32_t salt[8] = {0x47b6137b, 0x44974d91, 0x8824ad5b, 0xa2b7289d,
                                             0x705495c7, 0x2df1424b, 0x9efc4947, 0x5c6bfb31};
        // Scales the upper 32 bits of the hash to a block number without a division: with 4096
        // blocks, an upper half of 0x80000000 gives block 2048. The bits within the block come
        // from the lower half, so the two choices don't depend on each other.
        const block& at(uint64_t h) const { return blocks[((h >> 32) * blocks.size()) >> 32]; }
        bool has(uint64_t h) const {
            const block& b = at(h);
            for (int i = 0; i < 8; i++) {
                // One bit in each of the eight words: the top 5 bits of the wrapped product choose
                // among 32. An address counts as present when all eight are set, and since bits
                // are never cleared, a yes stays a yes.
                uint32_t bit = uint32_t(1) << ((uint32_t(h) * salt[i]) >> 27);
                if (!(b[i] & bit)) return false;
            }
            return true;
        }
        void add(uint64_t h) {
            block& b = const_cast<block&>(at(h));
            for (int i = 0; i < 8; i++) b[i] |= uint32_t(1) << ((uint32_t(h) * salt[i]) >> 27);
            count++;
        }
        std::vector<block> blocks;
        size_t cap, count = 0;
    };
    const size_t limit_;
    size_t held_ = 0;
    std::vector<gen> gens_;
};

AddrIndex::AddrIndex(database::DB* db, const chaincfg::Params& params)
    : db_(db), chainParams_(params) {}

AddrIndex::~AddrIndex() = default;

// ---- Levels within one write transaction.

size_t AddrIndex::levelKeyHasher::operator()(const levelKey& k) const {
    size_t v;
    std::memcpy(&v, k.data() + 1, sizeof v);
    return v ^ (size_t(k[0]) << 56) ^ k[levelOffset];
}

// Reads a level from memory when this transaction touched it before, else from the
// bucket; changes stay in memory until Write puts each changed level once.
class AddrIndex::cachedLevels final : public internalBucket {
  public:
    // Levels not in levels are looked for in older, when given, before the bucket.
    cachedLevels(levelValues& levels, std::vector<levelValues::value_type*>& changed,
                 database::Bucket& b, const levelValues* older = nullptr)
        : levels_(levels), changed_(changed), b_(b), older_(older) {}
    // A failed block leaves values the store never got: forget them all.
    ~cachedLevels() override {
        // Each use must end in Write or Keep to succeed; any early return on an error gets here
        // with done_ unset. The changed list points into the map, so the two are emptied together.
        if (!done_) {
            levels_.clear();
            changed_.clear();
        }
    }

    base::Result<std::optional<base::Bytes>> Get(base::ByteSpan key) override {
        auto v = find(toKey(key));
        if (!v) return base::Fail(v.error());
        const auto& value = (*v)->second.value;
        if (!value) return std::nullopt;
        return base::Bytes(value->begin(), value->end());
    }
    base::Error Put(base::ByteSpan key, base::ByteSpan value) override {
        auto& e = *levels_.try_emplace(toKey(key)).first;
        e.second.value.emplace(value.begin(), value.end(), memory());
        markChanged(e);
        return {};
    }
    base::Error Delete(base::ByteSpan key) override {
        auto& e = *levels_.try_emplace(toKey(key)).first;
        // The entry stays, without a value, so that a later read in the same transaction finds the
        // level gone and doesn't fetch the stored one again.
        e.second.value = std::nullopt;
        markChanged(e);
        return {};
    }

    // dbPutAddrIndexEntry, with the common case of room in level 0 done in place.
    // unstored: neither the store nor the older levels hold a level of the address.
    base::Error Append(const addrKey& key, uint32_t blockID, const wire::TxLoc& loc,
                       bool unstored = false) {
        // With unstored the level is taken as empty without a read. That is right only when no
        // level of the address exists anywhere but in this map, since a stored one would be
        // overwritten by the new row.
        auto v = find(keyForLevel(key, 0), unstored);
        if (!v) return v.error();
        auto& e = **v;
        levelValue& level0 = e.second;
        size_t have = level0.value ? level0.value->size() : 0;
        if (have / txEntrySize >= level0MaxEntries)
            return shiftLevels(key, e, blockID, loc, unstored);
        if (!level0.value) {
            // Room for a full level 0 at once: it grows one entry at a time.
            level0.value.emplace(memory());
            level0.value->reserve(level0MaxEntries * txEntrySize);
        }
        level0.value->resize(have + txEntrySize);
        serializeAddrIndexEntry(level0.value->data() + have, blockID, loc);
        markChanged(e);
        return {};
    }

    // dbPutAddrIndexEntry's shift of the full levels, done on the levels held here:
    // each full level's bytes move up one level, where reading them out through Get
    // and putting them back copied every one twice.
    base::Error shiftLevels(const addrKey& key, levelValues::value_type& level0, uint32_t blockID,
                            const wire::TxLoc& loc, bool unstored) {
        std::vector<levelValues::value_type*> held{&level0};
        int level = 1;
        for (;; level++) {
            auto v = find(keyForLevel(key, static_cast<uint8_t>(level)), unstored);
            if (!v) return v.error();
            held.push_back(*v);
            const auto& value = (*v)->second.value;
            size_t entries = value ? value->size() / txEntrySize : 0;
            if (entries != maxEntriesForLevel(static_cast<uint8_t>(level)) || level == UINT8_MAX)
                break;
        }
        auto& top = held[level]->second.value;
        if (!top) top.emplace(memory());
        const auto& below = *held[level - 1]->second.value;
        // Appended behind the older entries of the top level. This comes before the moves below,
        // which take the buffer this reads from.
        top->insert(top->end(), below.begin(), below.end());
        // From the top down, so that each level is moved out before the one below replaces it.
        // Level 0 is then left with a moved-from value and gets a fresh one.
        for (int k = level - 1; k >= 1; k--)
            held[k]->second.value = std::move(held[k - 1]->second.value);
        auto& first = level0.second.value;
        first.emplace(memory());
        first->reserve(level0MaxEntries * txEntrySize);
        first->resize(txEntrySize);
        serializeAddrIndexEntry(first->data(), blockID, loc);
        for (auto* e : held) markChanged(*e);
        return {};
    }

    // The changed levels: the deleted ones, and the others as rows in key order.
    // Reads the levels only.
    static levelRows rowsOf(const std::vector<levelValues::value_type*>& changed) {
        // Sorted by the keys' first 8 bytes held beside them, so that most comparisons
        // read no entry of the map.
        struct put {
            uint64_t prefix;
            const levelValues::value_type* e;
        };
        levelRows out;
        std::vector<put> puts;
        puts.reserve(changed.size());
        for (const auto* e : changed) {
            if (e->second.value) {
                puts.push_back({__builtin_bswap64(base::GetLE64(e->first.data())), e});
            } else {
                out.deletes.push_back(&e->first);
            }
        }
        std::sort(puts.begin(), puts.end(), [](const put& a, const put& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            return std::memcmp(a.e->first.data(), b.e->first.data(), levelKeySize) < 0;
        });
        out.puts.reserve(puts.size());
        for (const auto& p : puts) out.puts.emplace_back(p.e->first, *p.e->second.value);
        return out;
    }

    // Puts every changed level into the bucket once, in key order, so that the rows
    // go into the transaction together.
    static base::Error writeRows(const levelRows& rows, database::Bucket& b) {
        for (const auto* k : rows.deletes) {
            if (auto err = b.Delete(*k)) return err;
        }
        return b.PutRows(rows.puts);
    }

    base::Error Write() {
        if (auto err = writeRows(rowsOf(changed_), b_)) return err;
        // Cleared so that a level changed again by a later block of the same transaction is listed
        // again. The values themselves stay and spare that block the read.
        for (auto* e : changed_) e->second.changed = false;
        changed_.clear();
        done_ = true;
        return {};
    }
    // Keeps the changes in memory for a later Write.
    void Keep() { done_ = true; }

  private:
    static levelKey toKey(base::ByteSpan key) {
        levelKey k{};
        // The level functions only make keys of this size.
        std::memcpy(k.data(), key.data(), std::min(key.size(), k.size()));
        return k;
    }
    // Looks in this map, then in the older levels, then in the bucket, and keeps what it finds
    // here as a copy. An older level without a value was deleted and must hide the stored one,
    // which is why that case returns too.
    base::Result<levelValues::value_type*> find(const levelKey& k, bool unstored = false) {
        auto [it, added] = levels_.try_emplace(k);
        if (!added || unstored) return &*it;
        if (older_) {
            if (auto o = older_->find(k); o != older_->end()) {
                if (const auto& ov = o->second.value) it->second.value.emplace(*ov, memory());
                return &*it;
            }
        }
        auto v = b_.Get(k);
        if (!v) {
            // Otherwise the empty placeholder would later pass for a level that doesn't exist.
            levels_.erase(it);
            return base::Fail(v.error());
        }
        if (*v) it->second.value.emplace((*v)->begin(), (*v)->end(), memory());
        return &*it;
    }
    std::pmr::memory_resource* memory() const { return levels_.get_allocator().resource(); }
    // The flag keeps a level from being listed twice, and so from being put twice.
    void markChanged(levelValues::value_type& e) {
        if (e.second.changed) return;
        e.second.changed = true;
        changed_.push_back(&e);
    }
    levelValues& levels_;
    std::vector<levelValues::value_type*>& changed_;
    database::Bucket& b_;
    const levelValues* older_;
    bool done_ = false;
};

AddrIndex::levelValues& AddrIndex::levelsFor(database::Tx& dbTx) {
    // The cached values hold for one transaction alone. They are dropped when it ends, whether or
    // not it committed, because the next transaction may be given the same address in memory and
    // would otherwise inherit them.
    if (levelsTx_ != &dbTx) {
        levels_.clear();
        changed_.clear();
        levelsTx_ = &dbTx;
        dbTx.OnEnd([this](bool) {
            levels_.clear();
            changed_.clear();
            levelsTx_ = nullptr;
            deferTx_ = nullptr;
            deferFailure_ = {};
        });
    }
    return levels_;
}

base::Error AddrIndex::Create(database::Tx& dbTx) {
    auto b = dbTx.Metadata()->CreateBucket(base::AsBytes(addrIndexKey));
    return b ? base::Error() : b.error();
}

// From here until WriteDeferred, blocks connected or disconnected in this transaction change
// levels in memory only. A level that many blocks touch is then put once.
void AddrIndex::DeferWrites(database::Tx& dbTx) {
    levelsFor(dbTx);
    deferTx_ = &dbTx;
}

base::Error AddrIndex::WriteDeferred(database::Tx& dbTx) {
    if (deferTx_ != &dbTx) return {};
    // Ends the deferral before anything can fail, so later blocks in this transaction write for
    // themselves.
    deferTx_ = nullptr;
    if (deferFailure_) return deferFailure_;
    auto b = metaBucket(dbTx, addrIndexKey);
    if (!b) return errBucketNil(addrIndexKey);
    cachedLevels bucket(levelsFor(dbTx), changed_, *b);
    return bucket.Write();
}

base::Error AddrIndex::ConnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                    const std::vector<blockchain::SpentTxOut>& stxos) {
    if (deferTx_ == &dbTx && deferFailure_) return deferFailure_;
    auto err = connectBlock(dbTx, block, stxos);
    // A failure may throw away the changes of earlier deferred blocks too. Remembering it makes
    // later blocks and WriteDeferred fail as well, where they would otherwise write an index with
    // those blocks left out.
    if (err && deferTx_ == &dbTx) deferFailure_ = err;
    return err;
}

base::Error AddrIndex::connectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                    const std::vector<blockchain::SpentTxOut>& stxos) {
    if (auto err = blockTxLocs(block, locs_)) return err;
    const auto& locs = locs_;
    // The entries store this ID and not the hash, so the ID of the block must be known to this
    // transaction by now.
    auto blockID = dbFetchBlockIDByHash(dbTx, block.Hash());
    if (!blockID) return blockID.error();
    writeIndexData data;
    if (auto err = indexBlock(data, block, stxos)) return err;
    auto b = metaBucket(dbTx, addrIndexKey);
    if (!b) return errBucketNil(addrIndexKey);
    cachedLevels bucket(levelsFor(dbTx), changed_, *b);
    // Sorted by address and then by transaction, so the entries of one address go in by their
    // order in the block.
    for (const auto& t : data) {
        if (auto err = bucket.Append(t.key, *blockID, locs[t.txIdx])) return err;
    }
    if (deferTx_ == &dbTx) {
        bucket.Keep();
        return {};
    }
    return bucket.Write();
}

base::Error AddrIndex::StageBlocks(database::Tx& view, stagingContext& ctx,
                                   std::span<const stagedBlock> blocks) {
    // The batch written last is freed here and not in EndSealed, so the time it takes falls into
    // staging.
    retired_.reset();
    auto b = metaBucket(view, addrIndexKey);
    if (!b) return errBucketNil(addrIndexKey);
    if (!stagingBegun_) {
        // Nothing staged is stored yet. When nothing else is either, an address the
        // catch-up has not touched has no level, as on a first start with the index.
        stagingBegun_ = true;
        auto c = b->Cursor();
        // A cursor that fails is not taken for an empty bucket: the shortcut needs proof that
        // nothing is stored, and without it each address is looked up.
        if (!c->First() && !c->Err()) touched_ = std::make_unique<touchedAddrs>(freshAddrsLimit);
    }
    for (const auto& sb : blocks) {
        const auto& block = *sb.block;
        if (auto err = blockTxLocs(block, locs_)) return err;
        uint32_t blockID;
        // The ID of a block in the catch-up may not be visible in this view yet, so the context is
        // asked first.
        if (auto it = ctx.blockIDs.find(block.Hash()); it != ctx.blockIDs.end()) {
            blockID = it->second;
        } else {
            auto id = dbFetchBlockIDByHash(view, block.Hash());
            if (!id) return id.error();
            blockID = *id;
        }
        writeIndexData data;
        if (auto err = indexBlock(data, block, *sb.stxos)) return err;
        if (!staged_) {
            staged_ = std::make_unique<batchLevels>();
            // Batches are alike: sized as the one before, the map never rehashes.
            if (sealed_) staged_->levels.reserve(sealed_->levels.size());
        }
        // The sealed batch may not have reached the view, so its levels are consulted before the
        // bucket. Without them a level it changed would be read in its old state and its entries
        // lost on the next write.
        cachedLevels bucket(staged_->levels, staged_->changed, *b,
                            sealed_ ? &sealed_->levels : nullptr);
        for (const auto& t : data) {
            if (!touched_) {
                if (auto err = bucket.Append(t.key, blockID, locs_[t.txIdx])) return err;
                continue;
            }
            uint64_t h = touchedAddrs::hashOf(t.key);
            // Every address a batch touched is in the set, so one it denies is in no
            // older batch either.
            bool unstored = !touched_->MayHave(h);
            if (auto err = bucket.Append(t.key, blockID, locs_[t.txIdx], unstored)) return err;
            // An address the set denies must be added at once, or its next touch would again count
            // as unstored. When the set is full it is dropped, and from then on levels are looked
            // up in the usual way; it isn't built again before EndStaging.
            if (unstored && !touched_->Add(h)) touched_.reset();
        }
        bucket.Keep();
    }
    // Made here, while the update before is still being written, so that sealing
    // takes no time and the next update only puts them.
    if (staged_) staged_->rows = cachedLevels::rowsOf(staged_->changed);
    return {};
}

// Hands the current batch over for writing, and the next StageBlocks starts a new one. A batch
// still sealed would be destroyed by the move, so EndSealed has to come first.
void AddrIndex::Seal() { sealed_ = std::move(staged_); }

base::Error AddrIndex::WriteSealed(database::Tx& dbTx) {
    if (!sealed_ || sealed_->changed.empty()) return {};
    auto b = metaBucket(dbTx, addrIndexKey);
    if (!b) return errBucketNil(addrIndexKey);
    // The batch stays sealed afterwards, so that staging can still read its levels until
    // EndSealed.
    return cachedLevels::writeRows(sealed_->rows, *b);
}

void AddrIndex::EndSealed() {
    // From now on the next batch finds these levels through its view alone, so that view must
    // already contain them.
    if (sealed_) retired_ = std::move(sealed_);
}

// Drops all batches, written or not, and lets a later catch-up check anew whether the bucket is
// empty.
void AddrIndex::EndStaging() {
    retired_.reset();
    sealed_.reset();
    staged_.reset();
    stagingBegun_ = false;
    touched_.reset();
}

base::Error AddrIndex::DisconnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                       const std::vector<blockchain::SpentTxOut>& stxos) {
    if (deferTx_ == &dbTx && deferFailure_) return deferFailure_;
    auto err = disconnectBlock(dbTx, block, stxos);
    if (err && deferTx_ == &dbTx) deferFailure_ = err;
    return err;
}

base::Error AddrIndex::disconnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                       const std::vector<blockchain::SpentTxOut>& stxos) {
    writeIndexData data;
    if (auto err = indexBlock(data, block, stxos)) return err;
    auto b = metaBucket(dbTx, addrIndexKey);
    if (!b) return errBucketNil(addrIndexKey);
    cachedLevels bucket(levelsFor(dbTx), changed_, *b);
    // One removal for each run of equal keys: an address touched by transactions 3 and 7 loses its
    // 2 newest entries. These belong to this block only if blocks are disconnected newest first.
    for (size_t i = 0; i < data.size();) {
        size_t end = i + 1;
        while (end < data.size() && data[end].key == data[i].key) end++;
        if (auto err = dbRemoveAddrIndexEntries(bucket, data[i].key, static_cast<int>(end - i)))
            return err;
        i = end;
    }
    if (deferTx_ == &dbTx) {
        bucket.Keep();
        return {};
    }
    return bucket.Write();
}

base::Result<addrIndexEntries> AddrIndex::TxRegionsForAddress(database::Tx& dbTx,
                                                              const vornutil::Address& addr,
                                                              uint32_t numToSkip,
                                                              uint32_t numRequested, bool reverse) {
    auto key = addrToKey(addr);
    if (!key) return base::Fail(key.error());
    // Through the caller's transaction: a view of our own opened inside theirs could
    // wait on a close that waits on theirs.
    auto b = metaBucket(dbTx, addrIndexKey);
    if (!b) return base::Fail(errBucketNil(addrIndexKey));
    // Reads the bucket directly, so levels that a deferring transaction still holds in memory
    // don't show up before WriteDeferred.
    dbBucket bucket(*b);
    return dbFetchAddrIndexEntries(
        bucket, *key, numToSkip, numRequested, reverse,
        [&](base::ByteSpan id) { return dbFetchBlockHashBySerializedID(dbTx, id); });
}

// ---- Pool transactions.

void AddrIndex::indexUnconfirmedAddresses(base::ByteSpan pkScript,
                                          const std::shared_ptr<vornutil::Tx>& tx) {
    auto addrs = txscript::ExtractPkScriptAddrs(pkScript, chainParams_);
    if (!addrs) return;
    for (const auto& addr : addrs->Addresses) {
        auto key = addrToKey(*addr);
        if (!key) continue;
        // Taken per address, after the script has been parsed, so readers are never held up by the
        // parsing. Both maps change under the same hold, which keeps them mirrors of each other.
        // Adding the same pair again changes nothing.
        std::unique_lock l(unconfirmedLock_);
        txnsByAddr_[*key][tx->Hash()] = tx;
        addrsByTx_[tx->Hash()].insert(*key);
    }
}

void AddrIndex::AddUnconfirmedTx(const std::shared_ptr<vornutil::Tx>& tx,
                                 const blockchain::UtxoViewpoint& utxoView) {
    const auto& msgTx = *tx->MsgTx();
    for (const auto& in : msgTx.TxIn) {
        auto entry = utxoView.LookupEntry(in.PreviousOutPoint);
        // An input whose output the view doesn't know is passed over; the transaction is still
        // filed under its other addresses.
        if (!entry) continue;
        indexUnconfirmedAddresses(entry->PkScript(), tx);
    }
    for (const auto& out : msgTx.TxOut) indexUnconfirmedAddresses(out.PkScript, tx);
}

// Finds the addresses through addrsByTx_, so the spent outputs aren't needed again. A hash that
// was never added, or is already gone, is ignored.
void AddrIndex::RemoveUnconfirmedTx(const chainhash::Hash& hash) {
    std::unique_lock l(unconfirmedLock_);
    auto it = addrsByTx_.find(hash);
    if (it == addrsByTx_.end()) return;
    for (const auto& key : it->second) {
        auto txns = txnsByAddr_.find(key);
        if (txns == txnsByAddr_.end()) continue;
        txns->second.erase(hash);
        // Addresses without transactions are removed, so the map doesn't grow with each address
        // the pool has ever seen.
        if (txns->second.empty()) txnsByAddr_.erase(txns);
    }
    addrsByTx_.erase(it);
}

std::vector<std::shared_ptr<vornutil::Tx>> AddrIndex::UnconfirmedTxnsForAddress(
    const vornutil::Address& addr) {
    auto key = addrToKey(addr);
    if (!key) return {};
    // Shared, so lookups don't block each other. The result holds its own references, and the
    // transactions stay valid for the caller even if they leave the pool.
    std::shared_lock l(unconfirmedLock_);
    auto it = txnsByAddr_.find(*key);
    if (it == txnsByAddr_.end()) return {};
    std::vector<std::shared_ptr<vornutil::Tx>> out;
    out.reserve(it->second.size());
    for (const auto& [hash, tx] : it->second) out.push_back(tx);
    return out;
}

base::Error DropAddrIndex(database::DB& db, const InterruptChan& interrupt) {
    return dropIndex(db, addrIndexKey, addrIndexName, interrupt);
}

}  // namespace indexers
