// A chain record over a real database that connects and disconnects synthetic
// blocks the way block connection does (chain state and undo journal first, then
// the view into the cache), and the recomputation of the unspent-output set that
// recovery is checked against.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "blockchain/chain.h"
#include "blockchain/chainstateio.h"
#include "blockchain/compress.h"
#include "blockchain/testutil_test.h"
#include "blockchain/utxocache.h"
#include "blockchain/utxoformat.h"
#include "blockchain/utxotestutil_test.h"
#include "txscript/standard.h"

namespace blockchain::utxotest {

// Outputs by outpoint text, each as describe() prints it.
using utxoSet = std::map<std::string, std::string>;

// Installs a trace-level CHAN logger for the life of the object.
struct traceLog {
    // The writer in out already exists here, because member initializers run before the
    // constructor body. The logger goes in through UseLogger, which is package-wide, so keep one
    // traceLog alive at a time: the destructor turns logging off and does not put an earlier
    // logger back.
    traceLog() {
        auto l = vornlog::NewBackend(out)->Logger("CHAN");
        l->SetLevel(vornlog::LevelTrace);
        UseLogger(l);
    }
    ~traceLog() { DisableLog(); }
    bool has(const std::string& s) const { return out->text.find(s) != std::string::npos; }
    size_t count(const std::string& s) const {
        size_t n = 0;
        // The search resumes one character after each hit, so overlapping matches count: "aa" is
        // found twice in "aaa".
        for (size_t p = out->text.find(s); p != std::string::npos; p = out->text.find(s, p + 1))
            n++;
        return n;
    }
    std::shared_ptr<testing::captureWriter> out = std::make_shared<testing::captureWriter>();
};

// The outputs a block may spend, picked at random.
struct wallet {
    // Invariant: pos[outs[i]] == i for each slot, with no duplicates. The vector gives a random
    // pick by index, the map gives removal without a search.
    std::vector<wire::OutPoint> outs;
    std::unordered_map<wire::OutPoint, size_t, OutPointHasher> pos;

    void add(const wire::OutPoint& op) {
        if (pos.contains(op)) return;
        pos[op] = outs.size();
        outs.push_back(op);
    }
    void remove(const wire::OutPoint& op) {
        auto it = pos.find(op);
        if (it == pos.end()) return;
        size_t i = it->second;
        pos.erase(it);
        // The last element fills the hole, so removal takes constant time but changes the order.
        // With outs {A, B, C}, removing A moves C to slot 0, sets pos[C] to 0 and drops the tail.
        // When the removed element is itself the last, there is nothing to move.
        if (i + 1 != outs.size()) {
            outs[i] = outs.back();
            pos[outs[i]] = i;
        }
        outs.pop_back();
    }
    // The wallet must not be empty, since the index is taken modulo its size. The outpoint is
    // removed as it is picked, so it cannot be picked twice.
    wire::OutPoint take(std::mt19937& rng) {
        wire::OutPoint op = outs[rng() % outs.size()];
        remove(op);
        return op;
    }
};

// Call open() before anything that uses the tip. It does not fill the wallet, so on a database
// that already holds blocks loadWallet() has to follow. After that, connect() and disconnect()
// keep the chain, the cache and the wallet in step.
struct chainHarness {
    chainHarness(database::DB& db, const chaincfg::Params& params, uint64_t cacheLimit) : db(db) {
        chain = testing::makeChain(params, db);
        chain->utxoCache = newUtxoCache(&db, cacheLimit);
    }

    utxoCache& cache() { return *chain->utxoCache; }
    blockNode* tip() { return chain->bestChain.Tip(); }

    // Loads (or creates) the chain state and brings the stored set to the tip.
    base::Error open(const base::ChanPtr<std::monostate>& interrupt = nullptr) {
        // The chain state comes first because the recovery call below needs the tip and the block
        // index it loads.
        if (auto err = chain->initChainState(false)) return err;
        return cache().InitConsistentState(tip(), &chain->index, false, interrupt);
    }

    // A block on parent: a coinbase, then up to five transactions each spending one
    // to three outputs of the wallet (or of the transaction before it) into one to
    // three new ones, some carrying tokens, some unspendable.
    std::shared_ptr<vornutil::Block> nextBlock(blockNode* parent, std::mt19937& rng) {
        // The wallet follows the tip, so a block meant for connect() should have the tip as its
        // parent. Spent outputs leave the wallet while the block is being built; if the block is
        // then dropped, they stay missing until loadWallet().
        int32_t height = parent->height + 1;
        std::vector<std::shared_ptr<wire::MsgTx>> txs;
        txs.push_back(coinbase(uint32_t(rng()), {txOut(5000000000, p2pkh(uint8_t(height)))}));
        std::shared_ptr<wire::MsgTx> prev;
        int n = int(rng() % 6);
        // With an empty wallet the block holds just its coinbase. Outputs made in this block enter
        // the wallet only in track(), so take() cannot return one of them.
        for (int t = 0; t < n && !wal.outs.empty(); t++) {
            std::vector<wire::OutPoint> spends;
            int ins = 1 + int(rng() % 3);
            for (int i = 0; i < ins && !wal.outs.empty(); i++) spends.push_back(wal.take(rng));
            // Output 0 of the previous transaction is not in the wallet yet, so this adds an
            // in-block spend without risking a double spend. prev moves on each round, so that
            // output gets one chance to be spent here.
            if (prev && rng() % 2) spends.push_back(outOf(*prev, 0));
            std::vector<wire::TxOut> outs;
            int k = 1 + int(rng() % 3);
            for (int o = 0; o < k; o++) {
                // One output in five carries a token, one in five is an OP_RETURN with a single
                // data byte, and the rest pay 546 to 54600.
                switch (rng() % 5) {
                    case 0:
                        outs.push_back(txOut(1000 + rng() % 1000, p2sh(uint8_t(rng())),
                                             fungible(uint8_t(1 + rng() % 200), 1 + rng() % 9)));
                        break;
                    case 1:
                        outs.push_back(txOut(0, {0x6a, 0x01, uint8_t(rng())}));
                        break;
                    default:
                        outs.push_back(txOut(546 * (1 + rng() % 100), p2pkh(uint8_t(rng()))));
                }
            }
            // The first output stays spendable, for the next transaction to chain on.
            outs[0] = txOut(777, p2pkh(uint8_t(t)));
            prev = msgTx(spends, std::move(outs), uint32_t(rng()));
            txs.push_back(prev);
        }
        auto mb = std::make_shared<wire::MsgBlock>();
        mb->Header.Version = 1;
        mb->Header.PrevBlock = parent->hash;
        mb->Header.Timestamp = wire::Timestamp(std::chrono::seconds(parent->timestamp + 600));
        mb->Header.Bits = parent->bits;
        // Blocks on the same parent get the same values in the other header fields set here, so
        // the random nonce is what tells their hashes apart.
        mb->Header.Nonce = uint32_t(rng());
        mb->Transactions = std::move(txs);
        auto b = vornutil::NewBlock(mb);
        b->SetHeight(height);
        return b;
    }

    // Order matters for an output both created and spent in the block. Connecting adds it and then
    // removes it; disconnecting puts it back as an input and then removes it as an output. Either
    // way it ends up outside the wallet. Swapping the two steps would leave it in.
    void track(const vornutil::Block& block, bool connect) {
        const auto& txs = block.Transactions();
        auto outputs = [&](bool add) {
            for (const auto& tx : txs) {
                const auto& outs = tx->MsgTx()->TxOut;
                for (uint32_t i = 0; i < outs.size(); i++) {
                    // Unspendable outputs are kept out so that nextBlock() does not try to spend
                    // them.
                    if (txscript::IsUnspendable(outs[i].PkScript)) continue;
                    add ? wal.add({tx->Hash(), i}) : wal.remove({tx->Hash(), i});
                }
            }
        };
        auto inputs = [&](bool add) {
            // Starts at 1 because the coinbase input refers to no real output.
            for (size_t t = 1; t < txs.size(); t++) {
                for (const auto& in : txs[t]->MsgTx()->TxIn) {
                    add ? wal.add(in.PreviousOutPoint) : wal.remove(in.PreviousOutPoint);
                }
            }
        };
        if (connect) {
            outputs(true);
            inputs(false);
        } else {
            inputs(true);
            outputs(false);
        }
    }

    // Connects the block on the tip.
    base::Error connect(const std::shared_ptr<vornutil::Block>& block) {
        // The node is linked to the current tip without comparing the block's PrevBlock, so the
        // block must have been built on the tip.
        blockNode* parent = tip();
        blockNode* node = chain->index.AddNode(newBlockNode(block->MsgBlock()->Header, parent));
        chain->index.SetStatusFlags(node, statusDataStored | statusValid);

        UtxoViewpoint view;
        if (auto err = view.addInputUtxos(cache(), *block, true)) return err;
        // Filled with the outputs the block spends. They are stored as the undo journal that
        // disconnect() reads back.
        std::vector<SpentTxOut> stxos;
        if (auto err = connectTransactions(view, *block, &stxos, false)) return err;

        auto bytes = block->Bytes();
        if (!bytes) return bytes.error();
        uint64_t ntx = block->MsgBlock()->Transactions.size();
        // Built from the snapshot still in place, before setBestSnapshot() replaces it: with 10
        // transactions so far and 3 in this block, the new total is 13.
        auto snapshot =
            newBestState(*node, bytes->size(), ntx, chain->BestSnapshot()->TotalTxns + ntx,
                         node->CalcPastMedianTime());
        // One database transaction covers the block, its node, the height index, the undo journal
        // and the best state, so a failure stores none of them.
        auto err = db.Update([&](database::Tx& tx) -> base::Error {
            if (auto err = dbStoreBlock(tx, *block)) return err;
            if (auto err = dbStoreBlockNode(tx, *node)) return err;
            if (auto err = dbPutBlockIndex(tx, node->hash, node->height)) return err;
            if (auto err = dbPutSpendJournalEntry(tx, node->hash, stxos)) return err;
            return dbPutBestState(tx, *snapshot, node->workSum);
        });
        if (err) return err;
        // The in-memory tip moves only after the database update succeeds. The view reaches the
        // cache last, so the stored output set can lag behind the stored tip; open() closes that
        // gap.
        chain->bestChain.SetTip(node);
        chain->setBestSnapshot(snapshot);
        track(*block, true);
        if (auto err = cache().Commit(view)) return err;
        return cache().Flush(FlushIfNeeded, *snapshot);
    }

    // Disconnects the tip; its undo journal entry stays, as the chain keeps it.
    base::Error disconnect() {
        // The tip must have a parent, so the genesis block cannot be disconnected.
        blockNode* node = tip();
        std::shared_ptr<vornutil::Block> block;
        std::vector<SpentTxOut> stxos;
        auto err = db.View([&](database::Tx& tx) -> base::Error {
            auto b = dbFetchBlockByNode(tx, *node);
            if (!b) return b.error();
            block = *b;
            auto s = dbFetchSpendJournalEntry(tx, *block);
            if (!s) return s.error();
            stxos = *s;
            return {};
        });
        if (err) return err;
        UtxoViewpoint view;
        if (auto err = view.addInputUtxos(cache(), *block, true)) return err;
        if (auto err = disconnectTransactions(view, *block, stxos)) return err;
        uint64_t ntx = block->MsgBlock()->Transactions.size();
        // Block size and transaction count are passed as zero, so do not rely on them after a
        // disconnect. The running total is kept: 13 less a block of 3 gives 10.
        auto snapshot = newBestState(*node->parent, 0, 0, chain->BestSnapshot()->TotalTxns - ntx,
                                     node->parent->CalcPastMedianTime());
        err = db.Update([&](database::Tx& tx) -> base::Error {
            // Just the height index entry is removed. The block and its node stay stored along
            // with the journal.
            if (auto err = dbRemoveBlockIndex(tx, node->hash, node->height)) return err;
            return dbPutBestState(tx, *snapshot, node->parent->workSum);
        });
        if (err) return err;
        chain->bestChain.SetTip(node->parent);
        chain->setBestSnapshot(snapshot);
        track(*block, false);
        if (auto err = cache().Commit(view)) return err;
        return cache().Flush(FlushIfNeeded, *snapshot);
    }

    // Fills the wallet from the stored set (after recovery it is the tip's).
    void loadWallet() {
        wal = {};
        for (const auto& [op, e] : storedOutpoints(db)) wal.add(op);
    }

    // Reads the database alone, so changes still held in the cache do not show. A decoding error
    // stops the walk and fails the test, but the entries read so far are still returned.
    static std::vector<std::pair<wire::OutPoint, UtxoEntryRef>> storedOutpoints(database::DB& db) {
        std::vector<std::pair<wire::OutPoint, UtxoEntryRef>> out;
        auto err = db.View([&](database::Tx& tx) -> base::Error {
            return tx.Metadata()
                ->NestedBucket(base::AsBytes(utxoSetBucketName))
                ->ForEach([&](base::ByteSpan key, base::ByteSpan value) -> base::Error {
                    wire::OutPoint op;
                    // The key is the 32-byte transaction hash followed by the output index as a
                    // variable-length integer.
                    std::copy_n(key.begin(), 32, op.Hash.bytes.begin());
                    op.Index = uint32_t(deserializeVLQ(key.subspan(32)).first);
                    auto e = DeserializeUtxoEntry(value);
                    if (!e) return e.error();
                    out.emplace_back(op, *e);
                    return {};
                });
        });
        EXPECT_FALSE(err) << err.Message();
        return out;
    }

    static utxoSet stored(database::DB& db) {
        utxoSet s;
        for (const auto& [op, e] : storedOutpoints(db)) s[op.String()] = describe(e);
        return s;
    }

    // The set after the tip, from the stored blocks of the best chain.
    utxoSet recompute() {
        // One view carries over from block to block, starting empty at height 1, so each input is
        // found among outputs created earlier in the walk. Neither the cache nor the stored set is
        // consulted, which makes the result an independent check. Genesis outputs are left out.
        UtxoViewpoint view;
        for (int32_t h = 1; h <= tip()->height; h++) {
            blockNode* node = chain->bestChain.NodeByHeight(h);
            std::shared_ptr<vornutil::Block> block;
            auto err = db.View([&](database::Tx& tx) -> base::Error {
                auto b = dbFetchBlockByNode(tx, *node);
                if (b) block = *b;
                return b ? base::Error() : b.error();
            });
            EXPECT_FALSE(err) << err.Message();
            // EXPECT does not stop the function, and block is still null here, so it has to
            // return.
            if (err) return {};
            err = connectTransactions(view, *block, nullptr, false);
            EXPECT_FALSE(err) << err.Message();
        }
        utxoSet s;
        for (const auto& [op, e] : view.Entries()) {
            // Entries that are null or marked spent may remain in the view and are not part of the
            // set.
            if (e && !e->IsSpent()) s[op.String()] = describe(e);
        }
        return s;
    }

    utxoStateConsistency record() {
        utxoStateConsistency c;
        (void)db.View([&](database::Tx& tx) -> base::Error {
            // If the record cannot be read, the error is dropped and the caller gets a
            // default-constructed value.
            auto r = dbFetchUtxoStateConsistency(tx);
            if (r) c = *r;
            return r ? base::Error() : r.error();
        });
        return c;
    }

    // Held by reference, so the database must outlive the harness.
    database::DB& db;
    std::shared_ptr<BlockChain> chain;
    wallet wal;
};

}  // namespace blockchain::utxotest
