// Fakes of the node components for the service's tests.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "slp/slp.h"
#include "slp/slptest.h"
#include "vornrpc/interfaces.h"
#include "wire/msgblock.h"
#include "wire/msgtx.h"

namespace vornrpc {

// A block of one coinbase-like transaction whose script holds the height, so blocks
// of different heights differ.
inline std::shared_ptr<vornutil::Block> testBlock(int32_t height) {
    auto mb = std::make_shared<wire::MsgBlock>();
    mb->Header.Version = 1;
    mb->Header.Bits = 0x207fffff;
    auto tx = std::make_shared<wire::MsgTx>(1);
    wire::OutPoint coinbase;
    coinbase.Index = wire::MaxPrevOutIndex;
    wire::Script sig{0x04, static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8),
                     static_cast<uint8_t>(height >> 16), static_cast<uint8_t>(height >> 24)};
    tx->AddTxIn(wire::NewTxIn(coinbase, sig));
    tx->AddTxOut(wire::NewTxOut(50'0000'0000, wire::Script{0x51}));
    mb->AddTransaction(tx);
    auto b = vornutil::NewBlock(mb);
    b->SetHeight(height);
    return b;
}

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
        std::vector<blockchain::NotificationCallback> subs;
        {
            std::lock_guard lk(mu_);
            subs = subs_;
        }
        for (auto& cb : subs) cb(n);
    }
    size_t subscribers() {
        std::lock_guard lk(mu_);
        return subs_.size();
    }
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

  private:
    std::mutex mu_;
    std::vector<blockchain::NotificationCallback> subs_;
    std::shared_ptr<const blockchain::BestState> best_ = std::make_shared<blockchain::BestState>();
};

// A main chain of blocks 0..n, each with a coinbase; blocks may be given extra
// transactions and spend journals.
class fakeBlockChain : public fakeChain {
  public:
    explicit fakeBlockChain(int32_t tip) {
        for (int32_t h = 0; h <= tip; ++h) add(testBlock(h));
    }
    void add(std::shared_ptr<vornutil::Block> b) {
        if (!blocks.empty()) b->MsgBlock()->Header.PrevBlock = blocks.back()->Hash();
        b->MsgBlock()->Header.Timestamp =
            wire::Timestamp(std::chrono::seconds(1600000000 + 600 * b->Height()));
        // The wrapper caches its hash: rebuild it after the header changed.
        auto nb = vornutil::NewBlock(b->MsgBlock());
        nb->SetHeight(static_cast<int32_t>(blocks.size()));
        blocks.push_back(nb);
        auto best = std::make_shared<blockchain::BestState>();
        best->Height = nb->Height();
        best->Hash = nb->Hash();
        best->Bits = nb->MsgBlock()->Header.Bits;
        setBest(best);
    }
    bool MainChainHasBlock(const chainhash::Hash& h) override { return find(h) >= 0; }
    base::Result<std::shared_ptr<vornutil::Block>> BlockByHash(const chainhash::Hash& h) override {
        int i = find(h);
        if (i < 0) return std::unexpected(base::Errorf("block {} is not known", h));
        return blocks[i];
    }
    base::Result<std::shared_ptr<vornutil::Block>> BlockByHeight(int32_t h) override {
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
        return blocks[i]->MsgBlock()->Header.Timestamp - std::chrono::seconds(300);
    }
    std::vector<wire::BlockHeader> LocateHeaders(const std::vector<chainhash::Hash>& locator,
                                                 const chainhash::Hash& stop) override {
        std::vector<wire::BlockHeader> out;
        if (locator.empty()) {
            int i = find(stop);
            if (i >= 0) out.push_back(blocks[i]->MsgBlock()->Header);
            if (i < 0 && sideBlock && sideBlock->Hash() == stop)
                out.push_back(sideBlock->MsgBlock()->Header);
            return out;
        }
        int start = 0;
        for (const auto& h : locator) {
            if (int i = find(h); i >= 0) {
                start = i;
                break;
            }
        }
        for (int i = start + 1; i < static_cast<int>(blocks.size()) && out.size() < 2000; ++i) {
            out.push_back(blocks[i]->MsgBlock()->Header);
            if (blocks[i]->Hash() == stop) break;
        }
        return out;
    }
    base::Result<std::vector<SpentTxOut>> FetchSpendJournal(const vornutil::Block& b) override {
        auto it = journals.find(b.Hash());
        if (it == journals.end()) return std::vector<SpentTxOut>{};
        return it->second;
    }

    int find(const chainhash::Hash& h) const {
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (blocks[i]->Hash() == h) return static_cast<int>(i);
        }
        return -1;
    }

    std::vector<std::shared_ptr<vornutil::Block>> blocks;
    std::shared_ptr<vornutil::Block> sideBlock;
    std::unordered_map<chainhash::Hash, std::vector<SpentTxOut>, chainhash::Hasher> journals;
};

class fakeSlpIndex : public SlpIndex {
  public:
    bool GraphSearchEnabled() const override { return false; }
    base::Result<SlpTxEntry> GetSlpIndexEntry(const chainhash::Hash& h) override {
        auto it = entries.find(h);
        if (it == entries.end())
            return std::unexpected(base::Errorf("slp entry does not exist for {}", h));
        return it->second;
    }
    base::Result<TokenMetadata> GetTokenMetadata(uint32_t id) override {
        auto it = metadata.find(id);
        if (it == metadata.end()) return std::unexpected(base::Errorf("token {} not found", id));
        return it->second;
    }
    // Records tx `h` carrying `m` as a valid token transaction.
    void add(const chainhash::Hash& h, const slp::Message& m, uint32_t tokenNum = 0) {
        SlpTxEntry e;
        e.TokenID = tokenNum;
        e.TokenIDHash = slp::TokenIDOf(m, h);
        e.SlpVersionType = m.TokenType();
        e.SlpOpReturn = slp::slptest::Encode(m);
        entries[h] = e;
    }
    std::unordered_map<chainhash::Hash, SlpTxEntry, chainhash::Hasher> entries;
    std::unordered_map<uint32_t, TokenMetadata> metadata;
};

}  // namespace vornrpc
