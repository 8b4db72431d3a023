// A regression-test chain over a real block database for the engine's tests:
// parameters whose fork heights fall inside short test chains, a miner of real
// blocks (coinbase, merkle root, proof of work), spends signed by the script
// engine's test signer, and a fake index manager that can be told to fail.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/chain.h"
#include "blockchain/chainstateio.h"
#include "blockchain/merkle.h"
#include "blockchain/testutil_test.h"
#include "blockchain/utxochain_test.h"
#include "blockchain/validate.h"
#include "database/driver.h"
#include "database/ffldb/ffldb.h"
#include "txscript/opcode.h"
#include "txscript/scriptbuilder.h"
#include "txscript/sighash.h"
#include "txscript/testsigner_test.h"
#include "vornutil/hash160.h"

namespace blockchain::enginetest {

using txscript::testing::PrivKey;

// Regression-test rules with the canonical order and the signature-check count
// from height 21, the token rules and the adaptive limit from height 31, the
// coinbase height and the newer block versions from height 2, relative lock times
// from 5, and coinbases spendable after 10 blocks.
inline constexpr int32_t testMagneticAnomalyHeight = 20;
inline constexpr int32_t testUpgrade9Height = 30;
inline constexpr int32_t testABLAHeight = 30;

inline chaincfg::Params testParams() {
    chaincfg::Params p = chaincfg::RegressionNetParams();
    p.Name = "enginetest";
    p.CoinbaseMaturity = 10;
    p.BIP0034Height = 2;
    p.BIP0065Height = 2;
    p.BIP0066Height = 2;
    p.CSVHeight = 5;
    p.MagneticAnonomalyForkHeight = testMagneticAnomalyHeight;
    p.PhononForkHeight = testMagneticAnomalyHeight;
    p.Upgrade9ForkHeight = testUpgrade9Height;
    p.ABLAForkHeight = testABLAHeight;
    return p;
}

inline const chaincfg::Params& sharedTestParams() {
    static const chaincfg::Params p = testParams();
    return p;
}

inline constexpr database::BitcoinNet engineNet{0xdab5bffa};

// The kinds of output the miner can pay to and spend.
enum class payKind { p2pkh, p2sh, anyone };

// An output the test may spend.
struct coin {
    wire::OutPoint outpoint;
    int64_t value = 0;
    payKind kind = payKind::p2pkh;
    int32_t height = 0;
    bool coinbase = false;
    wire::TokenData token;
};

// Records every index call; fails the connect of one chosen block.
struct fakeIndexManager final : IndexManager {
    base::Error ConnectBlock(database::Tx&, const vornutil::Block& block,
                             const std::vector<SpentTxOut>& stxos) override {
        if (failConnectOf && block.Hash() == *failConnectOf) {
            return base::New("index refuses the block");
        }
        connected.push_back(block.Hash());
        spent += stxos.size();
        return {};
    }
    base::Error DisconnectBlock(database::Tx&, const vornutil::Block& block,
                                const std::vector<SpentTxOut>&) override {
        disconnected.push_back(block.Hash());
        return {};
    }
    base::Error Init(BlockChain&, const InterruptChan&) override {
        inits++;
        return {};
    }
    std::optional<chainhash::Hash> failConnectOf;
    std::vector<chainhash::Hash> connected;
    std::vector<chainhash::Hash> disconnected;
    size_t spent = 0;
    int inits = 0;
};

// How makeBlock builds a block.
struct blockOpts {
    int64_t fees = 0;
    uint32_t tag = 0;
    int64_t timeOffset = 600;
    bool keepOrder = false;  // leave the transactions as given
    std::shared_ptr<wire::MsgTx> coinbase = nullptr;
};

class testChain {
  public:
    // A fresh database in its own directory, or an existing one (copy, reopen).
    explicit testChain(const chaincfg::Params& params = sharedTestParams())
        : params(params), dbDir(dir.path / "db") {}

    // Opens (creating on first use) the database and builds the chain through New.
    base::Error open(std::function<void(Config&)> tweak = nullptr) {
        if (!db) {
            database::Args args{dbDir.string(), engineNet};
            if (dbCacheSize || dbFlushSecs) args.push_back(dbCacheSize);
            if (dbFlushSecs) args.push_back(dbFlushSecs);
            auto d = std::filesystem::exists(dbDir) ? database::Open(ffldb::dbType, args)
                                                    : database::Create(ffldb::dbType, args);
            if (!d) return d.error();
            db = std::move(*d);
        }
        Config cfg;
        cfg.DB = db.get();
        cfg.UtxoCacheMaxSize = cacheSize;
        cfg.ChainParams = &params;
        cfg.TimeSource = std::make_shared<testing::fixedTime>(now);
        cfg.ExcessiveBlockSize = 32000000;
        cfg.IndexManager = indexes;
        cfg.SigCache = txscript::NewSigCache(1000);
        cfg.HashCache = txscript::NewHashCache(1000);
        cfg.PruneDepth = 288;
        if (tweak) tweak(cfg);
        ::testing::internal::CaptureStderr();  // the limit's start-up line
        auto c = New(cfg);
        ::testing::internal::GetCapturedStderr();
        if (!c) return c.error();
        chain = std::move(*c);
        return {};
    }

    // Flushes the cache as a clean stop does, and closes everything.
    void close(bool clean = true) {
        if (chain && clean) {
            EXPECT_FALSE(chain->FlushCachedState(FlushRequired));
        }
        chain.reset();
        if (db) {
            EXPECT_FALSE(db->Close());
        }
        db.reset();
    }

    blockNode* tip() const { return chain->bestChain.Tip(); }
    blockNode* node(const chainhash::Hash& h) const { return chain->index.LookupNode(h); }

    // ---- Scripts and keys.

    base::Bytes pubKey() const { return key.PubCompressed(); }
    base::Bytes redeemScript() const {
        base::Bytes r{uint8_t(pubKey().size())};
        auto pk = pubKey();
        r.insert(r.end(), pk.begin(), pk.end());
        r.push_back(txscript::OP_CHECKSIG);
        return r;
    }
    base::Bytes pkScriptOf(payKind kind) const {
        switch (kind) {
            case payKind::p2pkh: {
                base::Bytes s{txscript::OP_DUP, txscript::OP_HASH160, 0x14};
                auto h = vornutil::Hash160(pubKey());
                s.insert(s.end(), h.begin(), h.end());
                s.push_back(txscript::OP_EQUALVERIFY);
                s.push_back(txscript::OP_CHECKSIG);
                return s;
            }
            case payKind::p2sh: {
                base::Bytes s{txscript::OP_HASH160, 0x14};
                auto h = vornutil::Hash160(redeemScript());
                s.insert(s.end(), h.begin(), h.end());
                s.push_back(txscript::OP_EQUAL);
                return s;
            }
            case payKind::anyone:
                return {txscript::OP_TRUE};
        }
        return {};
    }

    static base::Bytes push(base::ByteSpan data) {
        auto [s, err] = txscript::NewScriptBuilder().AddData(data).Script();
        return s;
    }

    // Fills every input's signature script for the coins it spends.
    void sign(wire::MsgTx& tx, const std::vector<coin>& spent, bool tokens) const {
        auto sh = txscript::NewTxSigHashes(tx);
        if (tokens) {
            auto cache = txscript::NewUtxoCache();
            for (size_t i = 0; i < spent.size(); i++) {
                wire::TxOut out;
                out.Value = spent[i].value;
                out.PkScript = pkScriptOf(spent[i].kind);
                out.TokenData = spent[i].token;
                cache->AddEntry(int(i), out);
            }
            sh->AddTxSigHashUtxoFromUtxoCache(tx, cache.get());
        }
        constexpr uint32_t hashType = txscript::SigHashAll | txscript::SigHashForkID;
        for (size_t i = 0; i < spent.size(); i++) {
            const coin& c = spent[i];
            if (c.kind == payKind::anyone) continue;
            base::Bytes code = c.kind == payKind::p2sh ? redeemScript() : pkScriptOf(c.kind);
            auto pops = *txscript::parseScript(code);
            auto digest =
                *txscript::calcSignatureHash(pops, sh.get(), hashType, tx, int(i), c.value, true);
            base::Bytes sig = key.SignECDSA(digest);
            sig.push_back(uint8_t(hashType));
            base::Bytes script = push(sig);
            auto tail = push(c.kind == payKind::p2sh ? redeemScript() : pubKey());
            script.insert(script.end(), tail.begin(), tail.end());
            tx.TxIn[i].SignatureScript = script;
        }
    }

    // A transaction spending the coins into outputs of the given values and kind.
    std::shared_ptr<wire::MsgTx> spend(const std::vector<coin>& coins,
                                       const std::vector<int64_t>& values,
                                       payKind kind = payKind::p2pkh, bool tokens = false,
                                       std::vector<wire::TokenData> outTokens = {}) const {
        auto tx = std::make_shared<wire::MsgTx>(2);
        for (const auto& c : coins) tx->AddTxIn(wire::NewTxIn(c.outpoint, {}));
        for (size_t i = 0; i < values.size(); i++) {
            wire::TxOut out = wire::NewTxOut(values[i], pkScriptOf(kind));
            if (i < outTokens.size()) out.TokenData = outTokens[i];
            tx->AddTxOut(out);
        }
        sign(*tx, coins, tokens);
        return tx;
    }

    // The coins a transaction pays to (all of its outputs of the kind given).
    static std::vector<coin> coinsOf(const wire::MsgTx& tx, int32_t height, payKind kind) {
        std::vector<coin> out;
        chainhash::Hash h = tx.TxHash();
        for (uint32_t i = 0; i < tx.TxOut.size(); i++) {
            out.push_back({{h, i}, tx.TxOut[i].Value, kind, height, false, tx.TxOut[i].TokenData});
        }
        return out;
    }

    std::shared_ptr<wire::MsgTx> coinbaseTx(int32_t height, int64_t fees, uint32_t tag) const {
        auto tx = std::make_shared<wire::MsgTx>(1);
        auto [sig, err] =
            txscript::NewScriptBuilder().AddInt64(height).AddInt64(int64_t(tag) + 1).Script();
        tx->AddTxIn(wire::NewTxIn({chainhash::Hash{}, wire::MaxPrevOutIndex}, sig));
        // Padded so that no coinbase falls below the smallest transaction size.
        tx->AddTxOut(
            wire::NewTxOut(CalcBlockSubsidy(height, params) + fees, pkScriptOf(payKind::p2pkh)));
        tx->AddTxOut(wire::NewTxOut(0, {txscript::OP_RETURN,
                                        0x20,
                                        1,
                                        2,
                                        3,
                                        4,
                                        5,
                                        6,
                                        7,
                                        8,
                                        9,
                                        10,
                                        11,
                                        12,
                                        13,
                                        14,
                                        15,
                                        16,
                                        17,
                                        18,
                                        19,
                                        20,
                                        21,
                                        22,
                                        23,
                                        24,
                                        25,
                                        26,
                                        27,
                                        28,
                                        29,
                                        30,
                                        31,
                                        32}));
        return tx;
    }

    // A mined block on parent (the tip when null) holding a coinbase and txs.
    std::shared_ptr<vornutil::Block> makeBlock(const blockNode* parent,
                                               std::vector<std::shared_ptr<wire::MsgTx>> txs = {},
                                               blockOpts opts = {}) const {
        if (!parent) parent = tip();
        int32_t height = parent->height + 1;
        if (!opts.keepOrder && height > params.MagneticAnonomalyForkHeight) {
            std::sort(txs.begin(), txs.end(), [](const auto& a, const auto& b) {
                return a->TxHash().Compare(b->TxHash()) < 0;
            });
        }
        auto mb = std::make_shared<wire::MsgBlock>();
        mb->Header.Version = 0x20000000;
        mb->Header.PrevBlock = parent->hash;
        // The first block leaps from the genesis time to a thousand blocks before now,
        // so that the chain runs under the rules of its era (pay to script hash).
        int64_t from = parent->height == 0 ? std::max<int64_t>(parent->timestamp, now - 600000)
                                           : parent->timestamp;
        mb->Header.Timestamp = wire::Timestamp(std::chrono::seconds(from + opts.timeOffset));
        mb->Header.Bits = parent->bits;
        mb->Transactions.push_back(opts.coinbase ? opts.coinbase
                                                 : coinbaseTx(height, opts.fees, opts.tag));
        for (auto& tx : txs) mb->Transactions.push_back(tx);
        solve(*mb);
        auto b = vornutil::NewBlock(mb);
        return b;
    }

    // Sets the merkle root and finds a nonce that meets the bits.
    static void solve(wire::MsgBlock& mb) {
        auto wrapped = vornutil::NewBlock(std::make_shared<wire::MsgBlock>(mb));
        mb.Header.MerkleRoot = BuildMerkleTreeStore(wrapped->Transactions()).back().value();
        cpp_int target = CompactToBig(mb.Header.Bits);
        for (mb.Header.Nonce = 0; HashToBig(mb.Header.BlockHash()) > target; mb.Header.Nonce++) {
        }
    }

    base::Result<ProcessBlockResult> process(const std::shared_ptr<vornutil::Block>& block,
                                             BehaviorFlags flags = BFNone) {
        return chain->ProcessBlock(block, flags);
    }

    // Processes a block that must become the new tip.
    std::shared_ptr<vornutil::Block> connect(std::vector<std::shared_ptr<wire::MsgTx>> txs = {},
                                             blockOpts opts = {}) {
        auto block = makeBlock(nullptr, std::move(txs), opts);
        auto r = process(block);
        EXPECT_TRUE(r && r->IsMainChain) << (r ? "not main chain" : r.error().Message());
        return block;
    }

    // Extends the tip with n blocks of a coinbase alone and keeps their coinbases.
    void extend(int n) {
        for (int i = 0; i < n; i++) {
            auto block = connect();
            const auto& cb = *block->MsgBlock()->Transactions[0];
            coin c{{cb.TxHash(), 0}, cb.TxOut[0].Value, payKind::p2pkh, tip()->height, true, {}};
            coinbases.push_back(c);
        }
    }

    // A coinbase coin old enough to spend in the next block.
    coin matureCoinbase() {
        for (auto it = coinbases.begin(); it != coinbases.end(); ++it) {
            if (tip()->height + 1 - it->height >= params.CoinbaseMaturity) {
                coin c = *it;
                coinbases.erase(it);
                return c;
            }
        }
        ADD_FAILURE() << "no mature coinbase";
        return {};
    }

    // The stored set after a flush, and the one recomputed from the best chain's
    // blocks.
    utxotest::utxoSet stored() {
        EXPECT_FALSE(chain->FlushCachedState(FlushRequired));
        return utxotest::chainHarness::stored(*db);
    }
    utxotest::utxoSet recompute() {
        UtxoViewpoint view;
        for (int32_t h = 1; h <= tip()->height; h++) {
            auto block = chain->BlockByHeight(h);
            EXPECT_TRUE(block) << block.error().Message();
            if (!block) return {};
            EXPECT_FALSE(connectTransactions(view, **block, nullptr, false));
        }
        utxotest::utxoSet s;
        for (const auto& [op, e] : view.Entries()) {
            if (e && !e->IsSpent()) s[op.String()] = utxotest::describe(e);
        }
        return s;
    }

    chaincfg::Params params;
    testing::tempDir dir;
    std::filesystem::path dbDir;
    std::unique_ptr<database::DB> db;
    std::shared_ptr<BlockChain> chain;
    std::shared_ptr<fakeIndexManager> indexes = std::make_shared<fakeIndexManager>();
    uint64_t cacheSize = 64 << 20;
    uint64_t dbCacheSize = 0;  // the store's own write cache; 0 for its default
    uint32_t dbFlushSecs = 0;  // its flush interval; 0 for its default
    int64_t now = 1700000000;
    PrivKey key{7};
    std::vector<coin> coinbases;
};

}  // namespace blockchain::enginetest
