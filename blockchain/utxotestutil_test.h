// Fixtures of the unspent-output tests: scripts, transactions and blocks built from
// a few numbers, and a block database in a scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "blockchain/utxoviewpoint.h"
#include "database/driver.h"
#include "database/ffldb/ffldb.h"
#include "vornutil/block.h"
#include "wire/msgblock.h"
#include "wire/msgtx.h"

namespace blockchain::utxotest {

// Bad hex fails the test but does not stop it: the caller goes on with empty bytes.
inline base::Bytes hexBytes(std::string_view hex) {
    auto b = base::HexDecode(hex);
    EXPECT_TRUE(b) << hex;
    return b ? *b : base::Bytes{};
}

inline base::Bytes repeat(uint8_t b, size_t n) { return base::Bytes(n, b); }

inline base::Bytes cat(std::initializer_list<base::Bytes> parts) {
    base::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Pay to the hash twenty bytes of `fill`.
inline base::Bytes p2pkh(uint8_t fill) {
    // 0x14 pushes twenty bytes, so the repeated part must stay exactly that long.
    return cat({{0x76, 0xa9, 0x14}, repeat(fill, 20), {0x88, 0xac}});
}
// Pay to the script hash twenty bytes of `fill`.
inline base::Bytes p2sh(uint8_t fill) { return cat({{0xa9, 0x14}, repeat(fill, 20), {0x87}}); }

// Equal fills give equal hashes, so a test can name a hash again without keeping it. It also reads
// the same in either byte order.
inline chainhash::Hash hashOf(uint8_t fill) {
    chainhash::Hash h;
    h.bytes.fill(fill);
    return h;
}

inline wire::TxOut txOut(int64_t value, base::Bytes script, wire::TokenData td = {}) {
    wire::TxOut out;
    out.Value = value;
    out.PkScript = std::move(script);
    out.TokenData = std::move(td);
    return out;
}

// A category with one fungible amount.
inline wire::TokenData fungible(uint8_t category, uint64_t amount) {
    wire::TokenData td;
    td.CategoryID.fill(category);
    td.BitField = wire::HAS_AMOUNT;
    td.Amount = amount;
    return td;
}

// Every input carries the same one-byte signature script, so nothing here is really signed. Two
// transactions with equal inputs and outputs have the same hash unless `lockTime` tells them
// apart.
inline std::shared_ptr<wire::MsgTx> msgTx(const std::vector<wire::OutPoint>& spends,
                                          std::vector<wire::TxOut> outs, uint32_t lockTime = 0) {
    auto tx = std::make_shared<wire::MsgTx>(1);
    for (const auto& op : spends) tx->AddTxIn(wire::NewTxIn(op, {0x51}));
    tx->TxOut = std::move(outs);
    tx->LockTime = lockTime;
    return tx;
}

// A coinbase whose signature script carries the tag, so every coinbase differs.
inline std::shared_ptr<wire::MsgTx> coinbase(uint32_t tag, std::vector<wire::TxOut> outs) {
    auto tx = std::make_shared<wire::MsgTx>(1);
    wire::TxIn in;
    // With the hash left at zero, this index is what IsCoinBaseTx looks for.
    in.PreviousOutPoint.Index = wire::MaxPrevOutIndex;
    // A push of four bytes, the tag with its low byte first: tag 0x01020304 gives 04 04 03 02 01.
    in.SignatureScript = {0x04, uint8_t(tag), uint8_t(tag >> 8), uint8_t(tag >> 16),
                          uint8_t(tag >> 24)};
    tx->AddTxIn(in);
    tx->TxOut = std::move(outs);
    return tx;
}

// The merkle root is not filled in and no work is done, so such blocks suit code that does not
// check headers. The height goes into the nonce too, so equal transactions at two heights still
// give two block hashes.
inline std::shared_ptr<vornutil::Block> makeBlock(int32_t height,
                                                  std::vector<std::shared_ptr<wire::MsgTx>> txs,
                                                  const chainhash::Hash& prev = {}) {
    auto mb = std::make_shared<wire::MsgBlock>();
    mb->Header.PrevBlock = prev;
    mb->Header.Nonce = static_cast<uint32_t>(height);
    mb->Transactions = std::move(txs);
    auto b = vornutil::NewBlock(mb);
    // Connecting and disconnecting read the height from the block object, not from the header.
    b->SetHeight(height);
    return b;
}

// Hashes the transaction as it is now, so a later change to it leaves the outpoint naming
// something else.
inline wire::OutPoint outOf(const wire::MsgTx& tx, uint32_t index) {
    return wire::OutPoint{tx.TxHash(), index};
}

// A fresh directory removed at the end of the test.
struct scratchDir {
    scratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "utxotest-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs the string's own
        // writable buffer.
        path = ::mkdtemp(tmpl.data());
    }
    ~scratchDir() {
        // The overload with an error code does not throw for file system errors, which matters in
        // a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

// Shared by createDB and openDB, so a database is opened under the network it was created with.
inline constexpr database::BitcoinNet testNet{0xdab5bffa};

// Returns null after recording the failure, so callers that go on must check the pointer.
inline std::unique_ptr<database::DB> createDB(const std::filesystem::path& dir) {
    auto d = database::Create(ffldb::dbType, {(dir / "db").string(), testNet});
    EXPECT_TRUE(d) << d.error().Message();
    return d ? std::move(*d) : nullptr;
}

// Uses the same "db" subdirectory as createDB and expects it to have been created there.
inline std::unique_ptr<database::DB> openDB(const std::filesystem::path& dir) {
    auto d = database::Open(ffldb::dbType, {(dir / "db").string(), testNet});
    EXPECT_TRUE(d) << d.error().Message();
    return d ? std::move(*d) : nullptr;
}

// Passes everything to a real database, counting transactions; while failUpdates
// is set an update fails after its function ran, so it rolls back.
struct countingDB final : database::DB {
    // Keeps only a reference, so the wrapped database must outlive this object.
    explicit countingDB(database::DB& d) : inner(d) {}
    base::Result<std::unique_ptr<database::Tx>> Begin(bool w) override {
        // Write transactions begun directly are passed on without being counted anywhere.
        if (!w) reads++;
        return inner.Begin(w);
    }
    base::Error Close() override { return inner.Close(); }
    std::string Type() const override { return inner.Type(); }
    base::Error Update(const database::TxFunc& fn) override {
        // Counted before the function runs, so failed updates are included.
        updates++;
        return inner.Update([&](database::Tx& tx) -> base::Error {
            if (auto err = fn(tx)) return err;
            return failUpdates ? base::New("injected failure") : base::Error();
        });
    }
    base::Error View(const database::TxFunc& fn) override {
        views++;
        return inner.View(fn);
    }
    database::DB& inner;
    bool failUpdates = false;
    int updates = 0;
    int views = 0;
    std::atomic<int> reads = 0;  // read-only transactions begun (also by workers)
};

// The entry's fields that the stored form keeps, for comparisons.
inline std::string describe(const UtxoEntry* e) {
    // A missing entry gets a text of its own, so absent and present entries compare without a null
    // check. The modified and fresh marks are left out, so a cached entry can equal the same one
    // read back from the database.
    if (!e) return "<none>";
    return fmt::format("{} {} h={} cb={} spent={} tok={}", e->Amount(),
                       base::HexEncode(e->PkScript()), e->BlockHeight(), e->IsCoinBase(),
                       e->IsSpent(),
                       e->tokens ? base::HexEncode(e->tokens->TokenDataBuffer()) : "");
}
inline std::string describe(const UtxoEntryRef& e) { return describe(e.get()); }
inline std::string describe(const UtxoEntry& e) { return describe(&e); }

}  // namespace blockchain::utxotest
