// Token transactions for the token index's tests: messages, transactions carrying
// them and a fixture with a real database and the index on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "blockchain/indexers/slpindex.h"
#include "blockchain/indexers/testutil_test.h"
#include "slp/slptest.h"

namespace indexers::slptesting {

using namespace indexers::testing;

// A baton of 0 means the token has none; otherwise it is the index of the output that carries the
// right to mint.
inline slp::Message genesisMsg(uint16_t type, uint64_t qty, uint32_t baton = 0) {
    slp::Genesis g;
    g.Ticker = slp::slptest::Str("TOK");
    g.MintBatonVout = baton;
    g.Quantity = qty;
    return slp::Message(type, g);
}

inline slp::Message mintMsg(uint16_t type, const chainhash::Hash& id, uint64_t qty,
                            uint32_t baton) {
    // Mint takes the baton before the quantity, the reverse of this function's parameters.
    return slp::Message(type, slp::Mint{id, baton, qty});
}

// The first amount belongs to output 1, the next to output 2 and so on, since output 0 holds the
// message.
inline slp::Message sendMsg(uint16_t type, const chainhash::Hash& id,
                            std::vector<uint64_t> amounts) {
    return slp::Message(type, slp::Send{id, std::move(amounts)});
}

// Output 0 carries the message; outputs 1 to `outputs` pay to a key.
inline std::shared_ptr<wire::MsgTx> tokenTx(const slp::Message& msg,
                                            const std::vector<wire::OutPoint>& spends, uint32_t tag,
                                            int outputs = 4) {
    // The message has to come first: checkSlpTx parses only output 0. With the default of four
    // payments, outputs 1 to 4 exist for amounts and batons.
    std::vector<base::Bytes> scripts{slp::slptest::Encode(msg)};
    for (int i = 0; i < outputs; ++i) scripts.push_back(p2pkh(hash20(static_cast<uint8_t>(i))));
    return makeTx(spends, scripts, tag);
}

// Output 0 is an ordinary payment, so checkSlpTx finds no message and the transaction is no token
// transaction, whatever it spends.
inline std::shared_ptr<wire::MsgTx> paymentTx(const std::vector<wire::OutPoint>& spends,
                                              uint32_t tag) {
    return makeTx(spends, {p2pkh(hash20(9)), p2pkh(hash20(8))}, tag);
}

// The transaction must carry a token message, as the result is dereferenced unchecked. For a
// genesis the ID is the transaction's own hash.
inline chainhash::Hash tokenIDOf(const wire::MsgTx& tx) { return *slp::GetSlpTokenID(tx); }

inline wire::OutPoint op(const std::shared_ptr<wire::MsgTx>& tx, uint32_t index) {
    return outPoint(*tx, index);
}

// A real database with the token index's buckets and the index on it.
struct slpFixture {
    explicit slpFixture(SlpConfig cfg = {}, size_t cacheSize = 1000) {
        // The cache must exist before the index that shares it, and Create must run before any
        // block is connected, since it makes the buckets.
        cache = *InitSlpCache(cacheSize);
        index = NewSlpIndex(t.db.get(), cfg, cache);
        EXPECT_FALSE(t.update([&](database::Tx& tx) { return index->Create(tx); }));
    }

    // Connects a block of the transactions (after a coinbase) in one update.
    base::Error connect(std::vector<std::shared_ptr<wire::MsgTx>> txs) {
        // The height doubles as the coinbase's tag, which keeps coinbases with the same script
        // from sharing a hash.
        txs.insert(txs.begin(), makeCoinbase(++height, p2pkh(hash20(0xcb))));
        auto b = makeBlock(prev, height, std::move(txs), height);
        // prev and blocks advance before the update runs, whatever ConnectBlock returns.
        prev = b->Hash();
        blocks.push_back(b);
        return t.update([&](database::Tx& tx) { return index->ConnectBlock(tx, *b, {}); });
    }
    base::Error disconnectLast() {
        // Needs a block from an earlier connect(), as back() on an empty vector is undefined.
        auto b = blocks.back();
        blocks.pop_back();
        return t.update([&](database::Tx& tx) { return index->DisconnectBlock(tx, *b, {}); });
    }

    base::Result<SlpTxEntry> entry(const chainhash::Hash& txHash) {
        // Starts as an error so that a view that fails before the callback cannot pass for a found
        // entry. The view's own error is dropped; a failed lookup travels in out.
        base::Result<SlpTxEntry> out = base::Fail(base::Errorf("unset"));
        (void)t.view([&](database::Tx& tx) {
            out = index->GetSlpIndexEntry(tx, txHash);
            return base::Error{};
        });
        return out;
    }
    base::Result<TokenMetadata> metadata(const chainhash::Hash& txHash) {
        base::Result<TokenMetadata> out = base::Fail(base::Errorf("unset"));
        (void)t.view([&](database::Tx& tx) -> base::Error {
            // The entry names the token, so it is read first, and both reads share one
            // transaction.
            auto e = index->GetSlpIndexEntry(tx, txHash);
            if (!e) {
                out = base::Fail(e.error());
                return {};
            }
            out = index->GetTokenMetadata(tx, *e);
            return {};
        });
        return out;
    }
    // The raw value under key in a bucket of the metadata bucket; none when missing.
    std::optional<base::Bytes> raw(std::string_view bucket, base::ByteSpan key) {
        std::optional<base::Bytes> out;
        (void)t.view([&](database::Tx& tx) -> base::Error {
            auto got = metaBucket(tx, bucket)->Get(key);
            // out holds its own bytes, so the result can be used after the read transaction has
            // ended.
            if (got) out = *got;
            return {};
        });
        return out;
    }
    base::Result<bool> addPool(const wire::MsgTx& tx) {
        base::Result<bool> out = false;
        (void)t.view([&](database::Tx& dbTx) {
            // Judges a transaction that is in no block, so a view is enough.
            out = index->AddPotentialSlpEntries(dbTx, tx);
            return base::Error{};
        });
        return out;
    }
    // Validity is read from the index itself: a transaction counts as valid when it has an entry,
    // and a lookup that fails for any reason gives false.
    bool valid(const std::shared_ptr<wire::MsgTx>& tx) { return entry(tx->TxHash()).has_value(); }

    // Declared first and so destroyed last: the index was given a bare pointer to this database.
    testDB t;
    std::shared_ptr<SlpCache> cache;
    std::shared_ptr<SlpIndex> index;
    chainhash::Hash prev;
    int32_t height = 0;
    std::vector<std::shared_ptr<vornutil::Block>> blocks;
};

}  // namespace indexers::slptesting
