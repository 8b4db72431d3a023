// Fakes of the node components for the service's tests.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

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

  private:
    std::mutex mu_;
    std::vector<blockchain::NotificationCallback> subs_;
    std::shared_ptr<const blockchain::BestState> best_ = std::make_shared<blockchain::BestState>();
};

}  // namespace vornrpc
