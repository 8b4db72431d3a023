// Arbitrary bytes as the stored levels of one address: reading pages from either end,
// adding and removing entries never crash, a failed removal writes nothing, and no
// operation makes up stored bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/endian.h"
#include "blockchain/indexers/addrindex.h"
#include "blockchain/indexers/txindex.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct mapBucket final : indexers::internalBucket {
    base::Result<std::optional<base::Bytes>> Get(base::ByteSpan key) override {
        auto it = m.find(base::Bytes(key.begin(), key.end()));
        if (it == m.end()) return std::optional<base::Bytes>();
        return std::optional<base::Bytes>(it->second);
    }
    base::Error Put(base::ByteSpan key, base::ByteSpan value) override {
        m[base::Bytes(key.begin(), key.end())] = base::Bytes(value.begin(), value.end());
        return {};
    }
    base::Error Delete(base::ByteSpan key) override {
        m.erase(base::Bytes(key.begin(), key.end()));
        return {};
    }
    std::map<base::Bytes, base::Bytes> m;
};

size_t storedBytes(const mapBucket& b) {
    size_t n = 0;
    for (const auto& [k, v] : b.m) n += v.size();
    return n;
}

}  // namespace

// Input: skip (1 byte), requested (1 byte), flags (1 byte: reverse, remove count in
// the upper bits), then levels, each a length byte and that many bytes, from level 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace indexers;
    if (size < 3) return 0;
    uint32_t skip = data[0], requested = data[1];
    bool reverse = data[2] & 1;
    int removeCount = data[2] >> 1;
    addrKey key{};
    mapBucket b;
    size_t pos = 3;
    for (int level = 0; pos < size && level < 16; level++) {
        size_t len = std::min<size_t>(data[pos++], size - pos);
        if (len > 0) {
            const auto levelKey = keyForLevel(key, static_cast<uint8_t>(level));
            b.m[base::Bytes(levelKey.begin(), levelKey.end())] =
                base::Bytes(data + pos, data + pos + len);
        }
        pos += len;
    }
    auto fetch = [](base::ByteSpan id) -> base::Result<chainhash::Hash> {
        if (id.size() != 4) std::abort();
        if (id[0] == 0xff) return base::Fail(errNoBlockIDEntry);
        chainhash::Hash h;
        std::memcpy(h.data(), id.data(), 4);
        return h;
    };
    size_t before = storedBytes(b);
    auto got = dbFetchAddrIndexEntries(b, key, skip, requested, reverse, fetch);
    if (got) check(got->regions.size() <= std::min<size_t>(requested, before / txEntrySize));

    mapBucket removed = b;
    auto err = dbRemoveAddrIndexEntries(removed, key, removeCount);
    if (err) {
        check(removed.m == b.m);  // a failed removal writes nothing
    } else {
        check(storedBytes(removed) <= before);
        (void)dbFetchAddrIndexEntries(removed, key, 0, 255, !reverse, fetch);
    }
    check(!dbPutAddrIndexEntry(b, key, 7, wire::TxLoc{1, 2}));
    check(storedBytes(b) == before + txEntrySize);
    return 0;
}
