// A block wrapper that remembers its hash, its serialised bytes, its height and the
// wrappers of its transactions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "chaincfg/chainhash/chainhash.h"
#include "vornutil/oncevalue.h"
#include "vornutil/tx.h"
#include "wire/msgblock.h"

namespace vornutil {

inline constexpr int32_t BlockHeightUnknown = -1;

// An error that is just its text; returned for a transaction index outside the block.
class OutOfRangeError final : public base::ErrorObject {
  public:
    explicit OutOfRangeError(std::string text) : text_(std::move(text)) {}
    std::string Message() const override { return text_; }

  private:
    std::string text_;
};

// Wraps a MsgBlock (shared, not copied). Every derived value is computed at most once
// and kept, so later changes to the record go unnoticed: wrap again after changing
// it. Safe for concurrent readers, including concurrent first use of a cached value;
// SetHeight is for the owner before sharing.
class Block {
  public:
    explicit Block(std::shared_ptr<wire::MsgBlock> msgBlock) : msgBlock_(std::move(msgBlock)) {}
    // Wrappers it made may outlive it: from then on they encode their records for ids
    // not yet hashed, since the block's bytes are gone.
    ~Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    const std::shared_ptr<wire::MsgBlock>& MsgBlock() const { return msgBlock_; }
    // The block hash; the reference lives as long as the wrapper.
    const chainhash::Hash& Hash() const;
    // The serialised block, encoded on first use unless the wrapper was made from its
    // bytes. The view lives as long as the wrapper.
    base::Result<base::ByteSpan> Bytes() const;
    // The wrapper of transaction i, made on first use and then always the same one.
    base::Result<std::shared_ptr<vornutil::Tx>> Tx(int i) const;
    // Wrappers of all transactions in block order, each carrying its index.
    const std::vector<std::shared_ptr<vornutil::Tx>>& Transactions() const;
    base::Result<chainhash::Hash> TxHash(int i) const;
    // Offset and length of every transaction inside Bytes().
    base::Result<std::vector<wire::TxLoc>> TxLoc() const;
    int32_t Height() const { return blockHeight_; }
    void SetHeight(int32_t height) { blockHeight_ = height; }
    // Remembers that checks needing nothing but the block passed under `tag` (the
    // caller's flags); one tag is kept, the last marked. Any thread may mark and ask.
    void MarkPassed(uint32_t tag) const {
        passed_.store(passedBit | tag, std::memory_order_release);
    }
    bool Passed(uint32_t tag) const {
        return passed_.load(std::memory_order_acquire) == (passedBit | tag);
    }
    // Set once the chain began processing the block, so that work done ahead of it
    // for it can stop. Any thread may set and ask.
    void MarkTaken() const { taken_.store(true, std::memory_order_relaxed); }
    const std::atomic<bool>& Taken() const { return taken_; }

  private:
    friend base::Result<std::shared_ptr<Block>> NewBlockFromBytes(base::Bytes serialized);
    friend std::shared_ptr<Block> NewBlockFromBlockAndBytes(std::shared_ptr<wire::MsgBlock>,
                                                            base::Bytes);
    friend std::shared_ptr<Block> NewBlockFromTxs(std::shared_ptr<wire::MsgBlock>,
                                                  std::vector<std::shared_ptr<vornutil::Tx>>);

    void ensureSlots() const;
    std::shared_ptr<vornutil::Tx> makeTx(size_t i) const;

    std::shared_ptr<wire::MsgBlock> msgBlock_;
    mutable std::mutex mu_;  // guards serialized_, transactions_, txnsGenerated_
    mutable std::optional<base::Bytes> serialized_;
    // Where each transaction lies in serialized_, when the wrapper was made from the
    // block's bytes; set before sharing, so read without the lock.
    std::optional<std::vector<wire::TxLoc>> txLocs_;
    OnceValue<chainhash::Hash> blockHash_;
    int32_t blockHeight_ = BlockHeightUnknown;
    mutable std::vector<std::shared_ptr<vornutil::Tx>> transactions_;
    mutable bool txnsGenerated_ = false;
    static constexpr uint64_t passedBit = uint64_t(1) << 32;
    mutable std::atomic<uint64_t> passed_{0};
    mutable std::atomic<bool> taken_{false};
};

std::shared_ptr<Block> NewBlock(std::shared_ptr<wire::MsgBlock> msgBlock);
// Keeps `serialized` as the cached serialisation (blocks received from peers): it must
// be msgBlock's encoding, or the bytes msgBlock was decoded from, since the
// transactions' ids are hashed from it.
std::shared_ptr<Block> NewBlockFromBlockAndBytes(std::shared_ptr<wire::MsgBlock> msgBlock,
                                                 base::Bytes serialized);
// Keeps txs as the block's wrappers (their ids already computed, say): txs[i] must
// wrap msgBlock's transaction i and belong to no one else, since its index is set.
std::shared_ptr<Block> NewBlockFromTxs(std::shared_ptr<wire::MsgBlock> msgBlock,
                                       std::vector<std::shared_ptr<Tx>> txs);
// Decodes a block at protocol version 0; the decoder's error is returned unchanged.
base::Result<std::shared_ptr<Block>> NewBlockFromReader(base::Reader& r);
// Decodes the bytes and keeps them as the cached serialisation, from which the
// transactions' ids are hashed.
base::Result<std::shared_ptr<Block>> NewBlockFromBytes(base::Bytes serialized);

}  // namespace vornutil
