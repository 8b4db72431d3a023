// Rebuilding compact blocks against a small pool of entries and orphans.
//
// Input: one mode byte. Mode 0: the rest is a cmpctblock message as a peer sends
// it. Otherwise the rest is a recipe: an 8-byte nonce, then 5-byte steps, each a
// kind byte and four bytes of argument: a pool entry's or an orphan's short id, an
// unknown short id, or a prefilled transaction at a differential index. A recipe's
// block is known in advance: every slot is checked against the model.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/bytes.h"
#include "mempool/compressedtest_test.h"
#include "wire/msggetblocktxn.h"
#include "wire/protocol.h"

namespace {

using namespace mempool;
using TxPtr = std::shared_ptr<vornutil::Tx>;

void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct fixture {
    std::shared_ptr<TxPool> pool = compressedtest::emptyPool();
    std::vector<TxPtr> entries, orphans;
    fixture() {
        for (uint32_t i = 0; i < 8; ++i) {
            entries.push_back(compressedtest::txOf(1000 + i));
            compressedTestAccess::addEntry(*pool, entries.back());
        }
        for (uint32_t i = 0; i < 4; ++i) {
            orphans.push_back(compressedtest::txOf(2000 + i));
            compressedTestAccess::addOrphan(*pool, orphans.back());
        }
    }
};

fixture& fx() {
    static fixture f;
    return f;
}

// What every successful decode must satisfy: the length, and a getblocktxn that
// names exactly the empty slots.
void checkShape(const wire::MsgCmpctBlock& cb, const wire::MsgBlock& b) {
    if (b.Transactions.size() != cb.TotalTransactions()) fail("wrong transaction count");
    if (b.Header.BlockHash() != cb.BlockHash()) fail("wrong header");
    size_t empty = 0;
    for (const auto& tx : b.Transactions) empty += tx ? 0 : 1;
    auto req = wire::NewMsgGetBlockTxnsFromBlock(b);
    if (req->Indexes.size() != empty) fail("getblocktxn misses a slot");
    wire::MsgBlock whole = b;
    for (auto& tx : whole.Transactions)
        if (!tx) tx = std::make_shared<wire::MsgTx>(1);
    auto picked = req->RequestedTransactions(whole);
    if (!picked) fail("getblocktxn names a position outside the block");
    for (const auto& tx : *picked)
        if (tx->TxIn.size() != 0) fail("getblocktxn names a filled slot");
}

void raw(const uint8_t* data, size_t size) {
    wire::MsgCmpctBlock cb;
    base::BytesReader r(base::ByteSpan(data, size));
    if (cb.VornDecode(r, wire::ProtocolVersion, wire::BaseEncoding)) return;
    auto got = fx().pool->DecodeCompressedBlock(cb);
    if (got) checkShape(cb, **got);
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void recipe(const uint8_t* data, size_t size) {
    if (size < 8) return;
    auto& f = fx();
    wire::MsgCmpctBlock cb;
    cb.Header.Version = 4;
    cb.Header.Bits = 0x207fffff;
    for (int i = 0; i < 8; ++i) cb.Nonce |= uint64_t(data[i]) << (8 * i);
    cb.Header.Nonce = uint32_t(cb.Nonce >> 7);
    auto [k0, k1] = wire::shortIDKey(cb.Header, cb.Nonce);
    std::vector<TxPtr> expectShort;  // the transaction each short id names, or null
    for (size_t at = 8; at + 5 <= size && cb.TotalTransactions() < 4000; at += 5) {
        const uint32_t arg = le32(data + at + 1);
        switch (data[at] % 4) {
            case 0:
                expectShort.push_back(f.entries[arg % f.entries.size()]);
                cb.ShortIDs.push_back(wire::shortID(k0, k1, expectShort.back()->Hash()));
                break;
            case 1:
                expectShort.push_back(f.orphans[arg % f.orphans.size()]);
                cb.ShortIDs.push_back(wire::shortID(k0, k1, expectShort.back()->Hash()));
                break;
            case 2: {
                wire::ShortID id;
                for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(arg >> (3 * i));
                expectShort.push_back(nullptr);
                cb.ShortIDs.push_back(id);
                break;
            }
            default:
                // Mostly small gaps, now and then any 32-bit value.
                cb.PrefilledTxs.push_back({(arg & 0x80000000u) ? arg : arg % 4,
                                           compressedtest::txOf(3000 + uint32_t(at))->MsgTx()});
        }
    }

    const size_t total = cb.TotalTransactions();
    std::vector<bool> prefilled(total);
    bool inside = true;
    uint64_t pos = 0;
    for (size_t i = 0; i < cb.PrefilledTxs.size() && inside; ++i) {
        pos = i == 0 ? cb.PrefilledTxs[i].Index : pos + cb.PrefilledTxs[i].Index + 1;
        if (pos >= total)
            inside = false;
        else
            prefilled[pos] = true;
    }

    auto got = f.pool->DecodeCompressedBlock(cb);
    if (!inside) {
        if (got) fail("prefilled position outside the block accepted");
        return;
    }
    if (!got) fail("valid compact block refused");
    const wire::MsgBlock& b = **got;
    checkShape(cb, b);
    size_t rank = 0, pre = 0;
    for (size_t i = 0; i < total; ++i) {
        if (prefilled[i]) {
            if (b.Transactions[i] != cb.PrefilledTxs[pre++].Tx) fail("prefilled slot wrong");
            continue;
        }
        std::shared_ptr<wire::MsgTx> want;
        bool repeated = false;
        for (size_t j = rank + 1; j < cb.ShortIDs.size(); ++j)
            repeated = repeated || cb.ShortIDs[j] == cb.ShortIDs[rank];
        if (!repeated && expectShort[rank]) want = expectShort[rank]->MsgTx();
        if (b.Transactions[i] != want) fail("short-id slot wrong");
        ++rank;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] == 0)
        raw(data + 1, size - 1);
    else
        recipe(data + 1, size - 1);
    return 0;
}
