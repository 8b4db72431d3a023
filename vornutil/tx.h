// A transaction wrapper that remembers its id and its place in a block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "chaincfg/chainhash/chainhash.h"
#include "vornutil/oncevalue.h"
#include "wire/msgtx.h"

namespace vornutil {

inline constexpr int TxIndexUnknown = -1;

// Wraps a MsgTx (shared, not copied). The id is computed on first use and kept, so
// the wrapper never notices later changes to the record: wrap again after changing
// it. Safe for concurrent readers; SetIndex is for the owner before sharing.
class Tx {
  public:
    explicit Tx(std::shared_ptr<wire::MsgTx> msgTx) : msgTx_(std::move(msgTx)) {}
    // For a record whose id is already known, as another wrapper of it computed.
    Tx(std::shared_ptr<wire::MsgTx> msgTx, const chainhash::Hash& txHash)
        : msgTx_(std::move(msgTx)) {
        txHash_.Set(txHash);
    }
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;

    const std::shared_ptr<wire::MsgTx>& MsgTx() const { return msgTx_; }
    // The transaction id; the reference lives as long as the wrapper. Inline: connect
    // and acceptance ask for it several times per input.
    const chainhash::Hash& Hash() const {
        return txHash_.Get([this] { return computeHash(); });
    }
    int Index() const { return txIndex_; }
    void SetIndex(int index) { txIndex_ = index; }

  private:
    friend class Block;

    chainhash::Hash computeHash() const;
    // For the block that made this wrapper from its received bytes: the id is hashed
    // from this transaction's span of them, which decoding and encoding again would
    // only reproduce. Set before sharing.
    void setEncoded(base::ByteSpan b) {
        encodedLen_ = b.size();
        encoded_.store(b.data());
    }
    // Called by that block before its bytes go: a first use already reading them
    // finishes first, and later ones encode the record. Any thread may be reading.
    void dropEncoded();

    std::shared_ptr<wire::MsgTx> msgTx_;
    OnceValue<chainhash::Hash> txHash_;
    int txIndex_ = TxIndexUnknown;
    std::atomic<const uint8_t*> encoded_{nullptr};
    size_t encodedLen_ = 0;
    mutable std::atomic<uint32_t> readers_{0};
};

// Index TxIndexUnknown, id not yet computed.
std::shared_ptr<Tx> NewTx(std::shared_ptr<wire::MsgTx> msgTx);

}  // namespace vornutil
