// Fakes of the node components for the service's tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/io.h"
#include "slp/slp.h"
#include "slp/slptest.h"
#include "vornrpc/interfaces.h"
#include "wire/msgblock.h"
#include "wire/msgtx.h"

namespace vornrpc {

// A hash field's bytes.
inline std::string bytesOf(const chainhash::Hash& h) {
    return std::string(reinterpret_cast<const char*>(h.data()), 32);
}

// Pays the key hash of 20 fill bytes.
inline base::Bytes p2pkh(uint8_t fill) {
    // The script is 25 bytes long: three opening bytes, the last of which (0x14 = 20) is the
    // length of the hash, then the 20 fill bytes and two closing ones.
    base::Bytes s{0x76, 0xa9, 0x14};
    s.insert(s.end(), 20, fill);
    s.push_back(0x88);
    s.push_back(0xac);
    return s;
}

// A block of one coinbase-like transaction whose script holds the height, so blocks
// of different heights differ.
inline std::shared_ptr<vornutil::Block> testBlock(int32_t height) {
    auto mb = std::make_shared<wire::MsgBlock>();
    mb->Header.Version = 1;
    mb->Header.Bits = 0x207fffff;
    auto tx = std::make_shared<wire::MsgTx>(1);
    wire::OutPoint coinbase;
    coinbase.Index = wire::MaxPrevOutIndex;
    // The first byte is the length of the push, then the height follows with its low byte first:
    // height 100 gives 04 64 00 00 00, and 256 gives 04 00 01 00 00.
    wire::Script sig{0x04, static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8),
                     static_cast<uint8_t>(height >> 16), static_cast<uint8_t>(height >> 24)};
    tx->AddTxIn(wire::NewTxIn(coinbase, sig));
    tx->AddTxOut(wire::NewTxOut(50'0000'0000, wire::Script{0x51}));
    mb->AddTransaction(tx);
    auto b = vornutil::NewBlock(mb);
    // The height is set on the wrapper by hand, since the header does not carry it.
    b->SetHeight(height);
    return b;
}

// A chain that knows no blocks but can take subscribers and deliver notifications. Lookups by hash
// or height fail with an error, while the spend journal and the unspent output queries succeed
// with empty results. The lock covers the subscriber list and the best state, which tests may
// change while service tasks read them.
class fakeChain : public Chain {
  public:
    void Subscribe(blockchain::NotificationCallback cb) override {
        std::lock_guard lk(mu_);
        subs_.push_back(std::move(cb));
    }
    std::shared_ptr<const blockchain::BestState> BestSnapshot() override {
        std::lock_guard lk(mu_);
        return best_;
    }
    // Delivers on the caller's task, as the chain does.
    void notify(const blockchain::Notification& n) {
        // The callbacks run on a copy, with the lock released. A callback may therefore call
        // Subscribe or BestSnapshot without deadlocking on this non-recursive mutex; one added
        // during delivery first hears the next notification.
        std::vector<blockchain::NotificationCallback> subs;
        {
            std::lock_guard lk(mu_);
            subs = subs_;
        }
        for (auto& cb : subs) cb(n);
    }
    // Lets a test check how many callbacks have been registered; there is no way to remove one.
    size_t subscribers() {
        std::lock_guard lk(mu_);
        return subs_.size();
    }
    // Swaps the pointer instead of editing the state, so a snapshot handed out earlier keeps its
    // old values.
    void setBest(std::shared_ptr<const blockchain::BestState> b) {
        std::lock_guard lk(mu_);
        best_ = std::move(b);
    }
    // No blocks at all.
    bool MainChainHasBlock(const chainhash::Hash&) override { return false; }
    base::Result<std::shared_ptr<vornutil::Block>> BlockByHash(const chainhash::Hash& h) override {
        return std::unexpected(base::Errorf("block {} is not known", h));
    }
    base::Result<std::shared_ptr<vornutil::Block>> BlockByHeight(int32_t h) override {
        return std::unexpected(base::Errorf("no block at height {} exists", h));
    }
    base::Result<chainhash::Hash> BlockHashByHeight(int32_t h) override {
        return std::unexpected(base::Errorf("no block at height {} exists", h));
    }
    base::Result<int32_t> BlockHeightByHash(const chainhash::Hash& h) override {
        return std::unexpected(base::Errorf("block {} is not in the main chain", h));
    }
    base::Result<wire::BlockHeader> HeaderByHeight(int32_t h) override {
        return std::unexpected(base::Errorf("no block at height {} exists", h));
    }
    base::Result<std::chrono::sys_seconds> MedianTimeByHash(const chainhash::Hash& h) override {
        return std::unexpected(base::Errorf("block {} is not known", h));
    }
    std::vector<wire::BlockHeader> LocateHeaders(const std::vector<chainhash::Hash>&,
                                                 const chainhash::Hash&) override {
        return {};
    }
    base::Result<std::vector<SpentTxOut>> FetchSpendJournal(const vornutil::Block&) override {
        return std::vector<SpentTxOut>{};
    }
    base::Result<wire::BlockHeader> HeaderByHash(const chainhash::Hash& h) override {
        return std::unexpected(base::Errorf("block {} is not known", h));
    }
    base::Result<blockchain::UtxoEntryRef> FetchUtxoEntry(const wire::OutPoint&) override {
        // Success with a null entry, which is how a missing output is told apart from a failed
        // lookup.
        return blockchain::UtxoEntryRef{};
    }
    base::Result<blockchain::UtxoViewpoint> FetchUtxoView(const vornutil::Tx&) override {
        return blockchain::UtxoViewpoint{};
    }

  private:
    std::mutex mu_;
    std::vector<blockchain::NotificationCallback> subs_;
    // Starts as a default state rather than null, so a caller can dereference the snapshot before
    // any setBest.
    std::shared_ptr<const blockchain::BestState> best_ = std::make_shared<blockchain::BestState>();
};

// A main chain of blocks 0..n, each with a coinbase; blocks may be given extra
// transactions and spend journals.
class fakeBlockChain : public fakeChain {
  public:
    // The tip is inclusive: fakeBlockChain(4) holds five blocks, heights 0 to 4. A negative tip
    // gives an empty chain.
    explicit fakeBlockChain(int32_t tip) {
        for (int32_t h = 0; h <= tip; ++h) add(testBlock(h));
    }
    // Links a block to the current tip, gives it a time and makes it the new best. The stored
    // wrapper is a new one, so after the call take the block and its hash from blocks.back(), not
    // from the argument. Extra transactions have to be in the block before it is added.
    void add(std::shared_ptr<vornutil::Block> b) {
        // Must come before the rebuild below, as the previous hash is part of what the header hash
        // covers. The first block keeps its default previous hash.
        if (!blocks.empty()) b->MsgBlock()->Header.PrevBlock = blocks.back()->Hash();
        // Blocks are 600 seconds apart, so height 3 gets 1600000000 + 1800 = 1600001800. The
        // height used here is the one set on the argument, not the position in the chain.
        b->MsgBlock()->Header.Timestamp =
            wire::Timestamp(std::chrono::seconds(1600000000 + 600 * b->Height()));
        // The wrapper caches its hash: rebuild it after the header changed.
        auto nb = vornutil::NewBlock(b->MsgBlock());
        // The position in the vector is the height. Lookups rely on this: an index found by hash
        // is returned as a height, and a height is used directly as an index.
        nb->SetHeight(static_cast<int32_t>(blocks.size()));
        blocks.push_back(nb);
        auto best = std::make_shared<blockchain::BestState>();
        best->Height = nb->Height();
        best->Hash = nb->Hash();
        best->Bits = nb->MsgBlock()->Header.Bits;
        // Published last, once the block is in place. The lock inside covers the best state but
        // not the vector, so add blocks while nothing else is reading the chain.
        setBest(best);
    }
    bool MainChainHasBlock(const chainhash::Hash& h) override { return find(h) >= 0; }
    base::Result<std::shared_ptr<vornutil::Block>> BlockByHash(const chainhash::Hash& h) override {
        int i = find(h);
        if (i < 0) return std::unexpected(base::Errorf("block {} is not known", h));
        return blocks[i];
    }
    base::Result<std::shared_ptr<vornutil::Block>> BlockByHeight(int32_t h) override {
        // Negative heights are refused before the value is used as an index, so height 5 on a
        // chain of blocks 0 to 4 and height -1 give the same error.
        if (h < 0 || h >= static_cast<int32_t>(blocks.size())) {
            return std::unexpected(base::Errorf("no block at height {} exists", h));
        }
        return blocks[h];
    }
    base::Result<chainhash::Hash> BlockHashByHeight(int32_t h) override {
        auto b = BlockByHeight(h);
        if (!b) return std::unexpected(b.error());
        return (*b)->Hash();
    }
    base::Result<int32_t> BlockHeightByHash(const chainhash::Hash& h) override {
        int i = find(h);
        if (i < 0) return std::unexpected(base::Errorf("block {} is not in the main chain", h));
        return i;
    }
    base::Result<wire::BlockHeader> HeaderByHeight(int32_t h) override {
        auto b = BlockByHeight(h);
        if (!b) return std::unexpected(b.error());
        return (*b)->MsgBlock()->Header;
    }
    base::Result<std::chrono::sys_seconds> MedianTimeByHash(const chainhash::Hash& h) override {
        int i = find(h);
        if (i < 0) return std::unexpected(base::Errorf("block {} is not known", h));
        // Not a real median but a fixed 300 seconds before the block's own time, so a test can
        // predict it and tell it from the timestamp: height 3 gives 1600001800 - 300 = 1600001500.
        return blocks[i]->MsgBlock()->Header.Timestamp - std::chrono::seconds(300);
    }
    // Returns the headers that follow the first locator hash found on the chain, up to and
    // including stop, and 2000 at most. With blocks 0 to 5, a locator of block 2 and a stop of
    // block 4, the result is headers 3 and 4.
    std::vector<wire::BlockHeader> LocateHeaders(const std::vector<chainhash::Hash>& locator,
                                                 const chainhash::Hash& stop) override {
        std::vector<wire::BlockHeader> out;
        // With no locator, stop names the one header wanted. This is also the one place where
        // sideBlock, a block off the main chain, can be found.
        if (locator.empty()) {
            int i = find(stop);
            if (i >= 0) out.push_back(blocks[i]->MsgBlock()->Header);
            if (i < 0 && sideBlock && sideBlock->Hash() == stop)
                out.push_back(sideBlock->MsgBlock()->Header);
            return out;
        }
        // If no locator hash is known, the search starts from block 0, so the first header
        // returned is that of block 1.
        int start = 0;
        for (const auto& h : locator) {
            if (int i = find(h); i >= 0) {
                start = i;
                break;
            }
        }
        for (int i = start + 1; i < static_cast<int>(blocks.size()) && out.size() < 2000; ++i) {
            out.push_back(blocks[i]->MsgBlock()->Header);
            // Tested after the push, so the stop block's header is included. An unknown stop hash
            // never matches, and the list then runs to the tip or the limit.
            if (blocks[i]->Hash() == stop) break;
        }
        return out;
    }
    base::Result<std::vector<SpentTxOut>> FetchSpendJournal(const vornutil::Block& b) override {
        auto it = journals.find(b.Hash());
        // A block without a filed journal gives an empty list rather than an error, so a test
        // files journals just for the blocks whose spends matter.
        if (it == journals.end()) return std::vector<SpentTxOut>{};
        return it->second;
    }

    base::Result<wire::BlockHeader> HeaderByHash(const chainhash::Hash& h) override {
        int i = find(h);
        if (i < 0) return std::unexpected(base::Errorf("block {} is not known", h));
        return blocks[i]->MsgBlock()->Header;
    }
    base::Result<blockchain::UtxoEntryRef> FetchUtxoEntry(const wire::OutPoint& op) override {
        auto it = utxos.find(op);
        // A missing output is a null entry in a successful result, as in the base class.
        return it == utxos.end() ? nullptr : it->second;
    }
    // Collects the known entries for the outputs the transaction spends and for those it creates.
    // Outputs missing from utxos are left out of the view instead of being added as null.
    base::Result<blockchain::UtxoViewpoint> FetchUtxoView(const vornutil::Tx& tx) override {
        blockchain::UtxoViewpoint v;
        for (const auto& in : tx.MsgTx()->TxIn) {
            if (auto it = utxos.find(in.PreviousOutPoint); it != utxos.end())
                v.Entries()[in.PreviousOutPoint] = it->second;
        }
        for (uint32_t i = 0; i < tx.MsgTx()->TxOut.size(); ++i) {
            // The entry is found by this transaction's own hash and output index, so it is present
            // just for a transaction whose outputs were put into utxos.
            if (auto it = utxos.find({tx.Hash(), i}); it != utxos.end())
                v.Entries()[it->first] = it->second;
        }
        return v;
    }

    // A linear search that suits short test chains. It returns the height, or -1 when the hash is
    // not on the chain, so callers must test the sign before indexing.
    int find(const chainhash::Hash& h) const {
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (blocks[i]->Hash() == h) return static_cast<int>(i);
        }
        return -1;
    }

    std::vector<std::shared_ptr<vornutil::Block>> blocks;
    // A block outside blocks, null by default. The other lookups do not see it.
    std::shared_ptr<vornutil::Block> sideBlock;
    // Empty until a test fills it, by hand or through fillUtxos; add does not update it.
    std::unordered_map<wire::OutPoint, blockchain::UtxoEntryRef, blockchain::OutPointHasher> utxos;
    std::unordered_map<chainhash::Hash, std::vector<SpentTxOut>, chainhash::Hasher> journals;
};

// A token index held in two maps: transaction entries by hash, and token metadata by the number
// stored in the entry. The graph search answers are set directly through the public fields.
class fakeSlpIndex : public SlpIndex {
  public:
    bool GraphSearchEnabled() const override { return graphEnabled; }
    base::Result<std::shared_ptr<slpgraphsearch::Db>> GetGraphSearchDb() override {
        // A set error takes precedence over a loaded graph. With neither set, the result is the
        // not-loaded error, so a null graph is never returned as a success.
        if (graphErr) return std::unexpected(graphErr);
        if (!graph) return std::unexpected(base::Errorf("graph search db is not loaded"));
        return graph;
    }
    base::Result<SlpTxEntry> GetSlpIndexEntry(const chainhash::Hash& h) override {
        auto it = entries.find(h);
        if (it == entries.end())
            return std::unexpected(base::Errorf("slp entry does not exist for {}", h));
        return it->second;
    }
    base::Result<TokenMetadata> GetTokenMetadata(const SlpTxEntry& e) override {
        // The key is the entry's token number, not the token's hash, so entries sharing a number
        // share their metadata.
        auto it = metadata.find(e.TokenID);
        if (it == metadata.end())
            return std::unexpected(base::Errorf("token {} not found", e.TokenID));
        return it->second;
    }
    // Records tx `h` carrying `m` as a valid token transaction.
    void add(const chainhash::Hash& h, const slp::Message& m, uint32_t tokenNum = 0) {
        SlpTxEntry e;
        e.TokenID = tokenNum;
        // The token id is derived from both the message and the transaction hash, so the id kept
        // here agrees with one a test computes by TokenIDOf.
        e.TokenIDHash = slp::TokenIDOf(m, h);
        e.SlpVersionType = m.TokenType();
        e.SlpOpReturn = slp::slptest::Encode(m);
        entries[h] = e;
    }
    std::unordered_map<chainhash::Hash, SlpTxEntry, chainhash::Hasher> entries;
    std::unordered_map<uint32_t, TokenMetadata> metadata;
    bool graphEnabled = false;
    base::Error graphErr;
    std::shared_ptr<slpgraphsearch::Db> graph;
};

inline base::Bytes serialized(const wire::MsgTx& tx) {
    base::BytesWriter w;
    // A serialization failure would mean broken test data, so the process aborts instead of
    // returning partial bytes.
    if (tx.Serialize(w)) std::abort();
    return base::Bytes(w.Data().begin(), w.Data().end());
}

// Builds an unspent entry that keeps the output's value, script and token data. The coinbase flag
// is the one flag it can set.
inline blockchain::UtxoEntryRef utxoEntry(const wire::TxOut& out, int32_t height,
                                          bool coinbase = false) {
    return std::make_shared<blockchain::UtxoEntry>(out.Value, out.PkScript, height, out.TokenData,
                                                   coinbase ? blockchain::tfCoinBase : 0);
}

// The chain's unspent outputs: every output of its blocks that no later block spends.
inline void fillUtxos(fakeBlockChain& c) {
    // Starts from nothing, so the function can be run again after blocks are added; entries a test
    // inserted by hand are lost.
    c.utxos.clear();
    for (const auto& b : c.blocks) {
        const auto& txs = b->Transactions();
        for (size_t t = 0; t < txs.size(); ++t) {
            const auto& m = *txs[t]->MsgTx();
            // The first transaction of a block is its coinbase, whose input refers to no real
            // output. The erasing goes in block order, so a transaction that spends an output from
            // its own block must come after the one that creates it.
            if (t > 0) {
                for (const auto& in : m.TxIn) c.utxos.erase(in.PreviousOutPoint);
            }
            for (uint32_t i = 0; i < m.TxOut.size(); ++i) {
                // The t == 0 test marks the first transaction's outputs as coinbase ones.
                c.utxos[{txs[t]->Hash(), i}] = utxoEntry(m.TxOut[i], b->Height(), t == 0);
            }
        }
    }
}

// The transaction index over the fake chain's blocks: a region is (block, position).
class fakeTxIndex : public TxIndex {
  public:
    // Keeps a reference, so the chain must outlive the index. Blocks added to the chain later are
    // found without any further step.
    explicit fakeTxIndex(fakeBlockChain& c) : c_(c) {}
    base::Result<std::optional<database::BlockRegion>> TxBlockRegion(
        const chainhash::Hash& h) override {
        // Simulates a failing index. Without it, an unknown hash is a success holding nullopt, so
        // tests can tell failure from absence.
        if (lookupErr) return std::unexpected(lookupErr);
        for (const auto& b : c_.blocks) {
            const auto& txs = b->Transactions();
            for (size_t k = 0; k < txs.size(); ++k) {
                if (txs[k]->Hash() == h) {
                    // The second field is the position of the transaction in its block, not a byte
                    // offset, and the third is its serialized size. FetchBlockRegion below reads
                    // the position back the same way, so regions from here make sense to this fake
                    // alone.
                    return database::BlockRegion{
                        b->Hash(), static_cast<uint32_t>(k),
                        static_cast<uint32_t>(txs[k]->MsgTx()->SerializeSize())};
                }
            }
        }
        return std::nullopt;
    }
    base::Result<base::Bytes> FetchBlockRegion(const database::BlockRegion& r) override {
        // Counts attempts, including the ones that fail, so a test can see how often stored bytes
        // were asked for.
        ++reads;
        int i = c_.find(r.Hash);
        if (i < 0) return std::unexpected(base::Errorf("block {} not stored", r.Hash));
        // at() throws if the position lies past the block's last transaction.
        return serialized(*c_.blocks[i]->Transactions().at(r.Offset)->MsgTx());
    }
    base::Error lookupErr;
    int reads = 0;

  private:
    fakeBlockChain& c_;
};

// The address index: regions filed by address text, newest first.
class fakeAddrIndex : public AddrIndex {
  public:
    explicit fakeAddrIndex(fakeBlockChain& c) : store_(c) {}
    base::Result<std::vector<database::BlockRegion>> TxRegionsForAddress(const vornutil::Address& a,
                                                                         uint32_t skip,
                                                                         uint32_t count) override {
        std::lock_guard lk(mu);
        ++regionReads;
        // An address that was never filed gets an empty list here and so an empty page, not an
        // error.
        const auto& all = regions[a.EncodeAddress()];
        std::vector<database::BlockRegion> out;
        // A page of the newest-first list: with 4 regions, a skip of 2 and a count of 3, it
        // returns the regions at 2 and 3. A skip past the end gives nothing.
        for (size_t i = skip; i < all.size() && out.size() < count; ++i) out.push_back(all[i]);
        return out;
    }
    base::Result<std::vector<base::Bytes>> FetchBlockRegions(
        std::span<const database::BlockRegion> rs) override {
        // A hook that runs before any bytes are read, with mu not held, so it may call file() to
        // change the index between listing the regions and fetching them.
        if (onFetch) onFetch();
        std::vector<base::Bytes> out;
        for (const auto& r : rs) {
            auto b = store_.FetchBlockRegion(r);
            // One failed region fails the whole batch; the results already read are dropped.
            if (!b) return std::unexpected(b.error());
            out.push_back(std::move(*b));
        }
        return out;
    }
    std::vector<std::shared_ptr<vornutil::Tx>> UnconfirmedTxnsForAddress(
        const vornutil::Address& a) override {
        std::lock_guard lk(mu);
        return unconfirmed[a.EncodeAddress()];
    }
    // Files transaction k of the fake chain's block at height as the address's newest.
    void file(const std::string& addr, const fakeBlockChain& c, int32_t height, uint32_t k) {
        std::lock_guard lk(mu);
        // at() throws for a height that is not on the chain, while k is not checked and must be a
        // valid position in that block.
        const auto& b = c.blocks.at(height);
        regions[addr].insert(
            regions[addr].begin(),
            database::BlockRegion{
                b->Hash(), k,
                static_cast<uint32_t>(b->Transactions()[k]->MsgTx()->SerializeSize())});
    }
    std::mutex mu;
    std::unordered_map<std::string, std::vector<database::BlockRegion>> regions;
    std::unordered_map<std::string, std::vector<std::shared_ptr<vornutil::Tx>>> unconfirmed;
    std::function<void()> onFetch;
    int regionReads = 0;

  private:
    fakeTxIndex store_;
};

// A pool over the fake chain's unspent outputs.
class fakeTxPool : public TxPool {
  public:
    // The chain may be null; outputs are then looked up among the pool's transactions alone. The
    // pointer is not owned and must outlive the pool.
    explicit fakeTxPool(fakeBlockChain* c = nullptr) : c_(c) {}
    base::Result<std::vector<std::shared_ptr<const TxDesc>>> ProcessTransaction(
        std::shared_ptr<vornutil::Tx>, bool, bool, uint64_t) override {
        // Refuses every submission by default; a test that submits overrides this.
        return std::unexpected(base::Errorf("not taken"));
    }
    void RemoveTransaction(const std::shared_ptr<vornutil::Tx>&, bool) override {}
    int Count() override { return static_cast<int>(entries.size()); }
    std::vector<std::shared_ptr<const TxDesc>> TxDescs() override {
        return {entries.begin(), entries.end()};
    }
    std::vector<std::shared_ptr<const mining::TxDesc>> MiningDescs() override {
        return {entries.begin(), entries.end()};
    }
    base::Result<std::shared_ptr<const TxDesc>> FetchTxDesc(const chainhash::Hash& h) override {
        for (const auto& d : entries) {
            if (d->Tx->Hash() == h) return d;
        }
        return std::unexpected(base::Errorf("transaction is not in the pool"));
    }
    base::Result<std::shared_ptr<vornutil::Tx>> FetchTransaction(
        const chainhash::Hash& h) override {
        auto d = FetchTxDesc(h);
        if (!d) return std::unexpected(d.error());
        return (*d)->Tx;
    }
    bool HaveTransaction(const chainhash::Hash& h) override {
        // An orphan counts as had, although FetchTransaction cannot return it, so a true result
        // here does not promise a successful fetch.
        return FetchTxDesc(h).has_value() || orphans.contains(h);
    }
    // Finds the pool transaction that spends an output. A null result says just that no pool
    // transaction does; it tells nothing about whether the output exists.
    std::shared_ptr<vornutil::Tx> CheckSpend(const wire::OutPoint& op) override {
        for (const auto& d : entries) {
            for (const auto& in : d->Tx->MsgTx()->TxIn) {
                if (in.PreviousOutPoint == op) return d->Tx;
            }
        }
        return nullptr;
    }
    // Gives the outputs the transaction spends, without marking those already spent in the pool;
    // FetchUtxoView below does mark them. Unknown outputs are left out.
    base::Result<blockchain::UtxoViewpoint> FetchInputUtxos(const vornutil::Tx& tx) override {
        if (viewErr) return std::unexpected(viewErr);
        blockchain::UtxoViewpoint v;
        for (const auto& in : tx.MsgTx()->TxIn) {
            if (auto e = find(in.PreviousOutPoint)) v.Entries()[in.PreviousOutPoint] = e;
        }
        return v;
    }
    // Covers the transaction's inputs and its own outputs, then marks as spent whatever a pool
    // transaction consumes. For a transaction that is itself in the pool, all its resolved inputs
    // therefore show as spent.
    base::Result<blockchain::UtxoViewpoint> FetchUtxoView(const vornutil::Tx& tx) override {
        if (viewErr) return std::unexpected(viewErr);
        blockchain::UtxoViewpoint v;
        const auto& m = *tx.MsgTx();
        for (const auto& in : m.TxIn) {
            if (auto e = find(in.PreviousOutPoint)) v.Entries()[in.PreviousOutPoint] = e;
        }
        for (uint32_t i = 0; i < m.TxOut.size(); ++i) {
            wire::OutPoint op{tx.Hash(), i};
            if (auto e = find(op)) v.Entries()[op] = e;
        }
        for (auto& [op, e] : v.Entries()) {
            if (e && CheckSpend(op)) {
                // The entry may be the very object held in the chain's utxos map, so it is cloned
                // before Spend; spending it in place would change the chain for every later
                // lookup.
                auto c = e->Clone();
                c->Spend();
                e = c;
            }
        }
        return v;
    }
    // Pool outputs first, then the chain's.
    blockchain::UtxoEntryRef find(const wire::OutPoint& op) {
        for (const auto& d : entries) {
            if (d->Tx->Hash() == op.Hash && op.Index < d->Tx->MsgTx()->TxOut.size()) {
                // A pool output gets the largest int32 as its height, while one from the chain
                // keeps the height of its block.
                return utxoEntry(d->Tx->MsgTx()->TxOut[op.Index], 0x7fffffff);
            }
        }
        if (!c_) return nullptr;
        auto it = c_->utxos.find(op);
        return it == c_->utxos.end() ? nullptr : it->second;
    }
    // Puts a transaction straight into the pool, with no validation or check for duplicates. Apart
    // from the fee, its details are fixed so tests can compare exact values. The returned
    // descriptor is the stored one, so a test may still change its fields.
    std::shared_ptr<TxDesc> add(std::shared_ptr<wire::MsgTx> m, int64_t fee = 0) {
        auto d = std::make_shared<TxDesc>();
        d->Tx = vornutil::NewTx(std::move(m));
        d->Added = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
        d->Height = 4;
        d->Fee = fee;
        // The fee per 1000 bytes, rounded down by integer division: a fee of 500 on a 300-byte
        // transaction gives 500000 / 300 = 1666.
        d->FeePerKB = fee * 1000 / d->Tx->MsgTx()->SerializeSize();
        d->StartingPriority = 1.5;
        entries.push_back(d);
        return d;
    }
    std::vector<std::shared_ptr<TxDesc>> entries;
    // Hashes alone; no transaction is stored for them, and Count does not include them.
    std::unordered_set<chainhash::Hash, chainhash::Hasher> orphans;
    // When set, both view lookups fail with it, while the other methods work as before.
    base::Error viewErr;

  private:
    fakeBlockChain* c_;
};

}  // namespace vornrpc
