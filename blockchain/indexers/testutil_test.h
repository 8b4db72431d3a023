// Shared fixtures of the index tests: a real block database in a temporary
// directory, hand-made blocks and scripts, and a captured log.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "blockchain/indexers/common.h"
#include "blockchain/indexers/log.h"
#include "blockchain/testutil_test.h"
#include "blockchain/utxoviewpoint.h"
#include "chaincfg/params.h"
#include "database/driver.h"
#include "database/error.h"
#include "database/ffldb/ffldb.h"
#include "vornlog/log.h"
#include "vornutil/block.h"

namespace indexers::testing {

using blockchain::testing::tempDir;

// A real block database in its own directory, with the tips bucket made.
struct testDB {
    testDB() {
        // The database is created for the regression test network, in a subdirectory of the
        // temporary one.
        auto d = database::Create(
            ffldb::dbType, {(dir.path / "db").string(), chaincfg::RegressionNetParams().Net});
        EXPECT_TRUE(d) << d.error().Message();
        db = std::move(*d);
        auto err = db->Update([](database::Tx& tx) -> base::Error {
            // Only the tips bucket is made here; an index's own buckets are left to its Create.
            auto b = tx.Metadata()->CreateBucket(base::AsBytes(indexTipsBucketName));
            return b ? base::Error() : b.error();
        });
        EXPECT_FALSE(err) << err.Message();
    }
    ~testDB() {
        // Closes the database while its directory still exists; the close error is dropped because
        // a destructor has no way to return it.
        if (db) (void)db->Close();
    }
    base::Error update(const database::TxFunc& fn) { return db->Update(fn); }
    base::Error view(const database::TxFunc& fn) { return db->View(fn); }
    // Declared before db, so it is made first and destroyed last, as the database's files lie
    // inside it.
    tempDir dir;
    std::unique_ptr<database::DB> db;
};

struct captureWriter final : base::Writer {
    base::Error Write(base::ByteSpan p) override {
        // Appends the bytes as they come, so text holds all log output since the start or the last
        // clear().
        text.append(p.begin(), p.end());
        return {};
    }
    std::string text;
};

// Installs an INDX logger at the level for the life of the object.
struct capturedLog {
    // At the default level trace lines are left out, among them the one CheckSlpTx writes for an
    // input without an entry; pass a lower level to see those.
    explicit capturedLog(vornlog::Level level = vornlog::LevelDebug) {
        auto l = vornlog::NewBackend(out)->Logger("INDX");
        l->SetLevel(level);
        UseLogger(l);
    }
    // Undoes UseLogger, so lines logged by later tests do not end up here. Two of these alive at
    // once would disturb each other.
    ~capturedLog() { DisableLog(); }
    const std::string& text() const { return out->text; }
    bool has(const std::string& s) const { return out->text.find(s) != std::string::npos; }
    void clear() { out->text.clear(); }
    // Initialized here because the constructor's body already hands it to the backend, which
    // shares it.
    std::shared_ptr<captureWriter> out = std::make_shared<captureWriter>();
};

// The text must be valid hex, as the decoded value is dereferenced unchecked.
inline base::Bytes hexBytes(std::string_view h) { return *base::HexDecode(h); }

// Pay-to-public-key-hash of the 20 bytes.
inline base::Bytes p2pkh(const std::array<uint8_t, 20>& h) {
    // 0x14 pushes the 20 hash bytes that follow; with three bytes before them and two after, the
    // script is 25 bytes long.
    base::Bytes s = {0x76, 0xa9, 0x14};
    s.insert(s.end(), h.begin(), h.end());
    s.push_back(0x88);
    s.push_back(0xac);
    return s;
}

inline std::array<uint8_t, 20> hash20(uint8_t fill) {
    std::array<uint8_t, 20> h;
    h.fill(fill);
    return h;
}

// A transaction spending the outpoints, with one output per script.
inline std::shared_ptr<wire::MsgTx> makeTx(const std::vector<wire::OutPoint>& spends,
                                           const std::vector<base::Bytes>& scripts,
                                           uint32_t tag = 0) {
    auto tx = std::make_shared<wire::MsgTx>(1);
    for (const auto& op : spends) {
        wire::TxIn in;
        in.PreviousOutPoint = op;
        tx->TxIn.push_back(in);
    }
    for (const auto& s : scripts) {
        wire::TxOut out;
        // The coin value is the same everywhere; token amounts come from the message, not from
        // here.
        out.Value = 1000;
        out.PkScript = s;
        tx->TxOut.push_back(out);
    }
    // The lock time is part of the transaction's hash, so the tag gives different hashes to
    // transactions with equal inputs and outputs.
    tx->LockTime = tag;
    return tx;
}

inline std::shared_ptr<wire::MsgTx> makeCoinbase(uint32_t tag, const base::Bytes& script) {
    // A zero hash with the highest output index is how the protocol marks a coinbase input.
    auto tx = makeTx({wire::OutPoint{chainhash::Hash{}, wire::MaxPrevOutIndex}}, {script}, tag);
    return tx;
}

// A block on top of prev holding the transactions, its height set.
inline std::shared_ptr<vornutil::Block> makeBlock(const chainhash::Hash& prev, int32_t height,
                                                  std::vector<std::shared_ptr<wire::MsgTx>> txs,
                                                  uint32_t nonce = 0) {
    auto msg = std::make_shared<wire::MsgBlock>();
    msg->Header.Version = 1;
    msg->Header.PrevBlock = prev;
    // Tells apart blocks that are otherwise the same, such as two empty siblings on one parent.
    msg->Header.Nonce = nonce;
    // One second per height keeps times rising along a chain: height 5 gives 1600000005.
    msg->Header.Timestamp = wire::Timestamp(std::chrono::seconds(1600000000 + height));
    msg->Transactions = std::move(txs);
    auto b = vornutil::NewBlock(msg);
    // The height is not part of the message, so the block learns it only from this call.
    b->SetHeight(height);
    return b;
}

inline wire::OutPoint outPoint(const wire::MsgTx& tx, uint32_t index) {
    return wire::OutPoint{tx.TxHash(), index};
}

}  // namespace indexers::testing
