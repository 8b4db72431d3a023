/*
 * Wraps a decoded block and fills in its hash, encoding and transaction wrappers on demand. The
 * factories differ in what they supply up front: when the bytes are given, txLocs_ can record
 * where each transaction lies, and makeTx hands each wrapper a view into them. The destructor
 * withdraws those views. mu_ guards the lazily filled encoding and wrappers, and ensureSlots and
 * makeTx rely on their caller holding it.
 */
#include "vornutil/block.h"

#include <fmt/format.h>

#include "wire/common.h"

namespace vornutil {

namespace {

// Where each transaction lies in the block's encoding, from the records' sizes; none
// when they do not fit in `size` bytes.
std::optional<std::vector<wire::TxLoc>> txLocsFromSizes(const wire::MsgBlock& mb, size_t size) {
    const auto& txs = mb.Transactions;
    std::vector<wire::TxLoc> locs(txs.size());
    // With an 80-byte header and a one-byte count, transactions of 100 and 250 bytes start at 81
    // and 181 and end at 431. A smaller size gives none; extra bytes at the end are tolerated.
    size_t at = wire::blockHeaderLen + static_cast<size_t>(wire::VarIntSerializeSize(txs.size()));
    for (size_t i = 0; i < txs.size(); ++i) {
        size_t len = static_cast<size_t>(txs[i]->SerializeSize());
        locs[i] = {static_cast<ptrdiff_t>(at), static_cast<ptrdiff_t>(len)};
        at += len;
    }
    if (at > size) return std::nullopt;
    return locs;
}

}  // namespace

Block::~Block() {
    // Without txLocs_, makeTx gave out no views. This body runs before the members are destroyed,
    // so the bytes still exist while the views are dropped.
    if (!txLocs_) return;
    for (const auto& tx : transactions_) {
        if (tx) tx->dropEncoded();
    }
}

const chainhash::Hash& Block::Hash() const {
    return blockHash_.Get([this] { return msgBlock_->BlockHash(); });
}

base::Result<base::ByteSpan> Block::Bytes() const {
    std::lock_guard lock(mu_);
    if (!serialized_) {
        base::BytesWriter w(static_cast<size_t>(msgBlock_->SerializeSize()));
        // On failure serialized_ stays empty, so the error is not cached and the next call encodes
        // again.
        if (auto err = msgBlock_->VornEncode(w, 0, wire::BaseEncoding)) return base::Fail(err);
        serialized_ = w.Take();
    }
    return base::ByteSpan(*serialized_);
}

void Block::ensureSlots() const {
    if (transactions_.empty()) transactions_.resize(msgBlock_->Transactions.size());
}

std::shared_ptr<Tx> Block::makeTx(size_t i) const {
    auto tx = NewTx(msgBlock_->Transactions[i]);
    tx->SetIndex(static_cast<int>(i));
    // A factory that sets txLocs_ also sets serialized_, so the bytes are present here.
    if (txLocs_ && i < txLocs_->size()) {
        const wire::TxLoc& loc = (*txLocs_)[i];
        tx->setEncoded(
            base::ByteSpan(*serialized_)
                .subspan(static_cast<size_t>(loc.TxStart), static_cast<size_t>(loc.TxLen)));
    }
    return tx;
}

base::Result<std::shared_ptr<Tx>> Block::Tx(int i) const {
    int n = static_cast<int>(msgBlock_->Transactions.size());
    if (i < 0 || i >= n) {
        return base::Fail(base::MakeError<OutOfRangeError>(
            fmt::format("transaction index {} is out of range - max {}", i, n - 1)));
    }
    std::lock_guard lock(mu_);
    ensureSlots();
    auto& slot = transactions_[static_cast<size_t>(i)];
    if (!slot) slot = makeTx(static_cast<size_t>(i));
    return slot;
}

const std::vector<std::shared_ptr<Tx>>& Block::Transactions() const {
    std::lock_guard lock(mu_);
    // Once this is true no slot changes again, so callers can read the returned reference without
    // the lock.
    if (txnsGenerated_) return transactions_;
    ensureSlots();
    for (size_t i = 0; i < transactions_.size(); ++i) {
        if (!transactions_[i]) transactions_[i] = makeTx(i);
    }
    txnsGenerated_ = true;
    return transactions_;
}

base::Result<chainhash::Hash> Block::TxHash(int i) const {
    auto tx = Tx(i);
    if (!tx) return base::Fail(tx.error());
    return (*tx)->Hash();
}

base::Result<std::vector<wire::TxLoc>> Block::TxLoc() const {
    if (txLocs_) return *txLocs_;
    // Bytes locks mu_ itself, and std::mutex is not recursive, so the lock must not be held here.
    // The decode into scratch serves only to find the locations and is repeated on each call.
    auto bytes = Bytes();
    if (!bytes) return base::Fail(bytes.error());
    wire::MsgBlock scratch;
    base::BytesReader r(*bytes);
    return scratch.DeserializeTxLoc(r);
}

std::shared_ptr<Block> NewBlock(std::shared_ptr<wire::MsgBlock> msgBlock) {
    return std::make_shared<Block>(std::move(msgBlock));
}

std::shared_ptr<Block> NewBlockFromBlockAndBytes(std::shared_ptr<wire::MsgBlock> msgBlock,
                                                 base::Bytes serialized) {
    auto b = NewBlock(std::move(msgBlock));
    // Needs the size, so it runs before serialized is moved from. If the sizes do not fit, Bytes()
    // still returns the given bytes but the wrappers get no views.
    b->txLocs_ = txLocsFromSizes(*b->msgBlock_, serialized.size());
    b->serialized_ = std::move(serialized);
    return b;
}

std::shared_ptr<Block> NewBlockFromTxs(std::shared_ptr<wire::MsgBlock> msgBlock,
                                       std::vector<std::shared_ptr<Tx>> txs) {
    auto b = NewBlock(std::move(msgBlock));
    const auto& msgTxs = b->msgBlock_->Transactions;
    if (txs.size() != msgTxs.size()) return b;
    for (size_t i = 0; i < txs.size(); ++i) {
        // Compares record pointers, not contents. On a mismatch the block makes its own wrappers
        // later. Indices are set in a second pass, so a rejected list is left unchanged.
        if (!txs[i] || txs[i]->MsgTx() != msgTxs[i]) return b;
    }
    for (size_t i = 0; i < txs.size(); ++i) txs[i]->SetIndex(static_cast<int>(i));
    b->transactions_ = std::move(txs);
    b->txnsGenerated_ = true;
    return b;
}

base::Result<std::shared_ptr<Block>> NewBlockFromReader(base::Reader& r) {
    auto mb = std::make_shared<wire::MsgBlock>();
    if (auto err = mb->VornDecode(r, 0, wire::BaseEncoding)) return base::Fail(err);
    return NewBlock(std::move(mb));
}

base::Result<std::shared_ptr<Block>> NewBlockFromBytes(base::Bytes serialized) {
    auto mb = std::make_shared<wire::MsgBlock>();
    std::vector<wire::TxLoc> locs;
    base::BytesReader r(serialized);
    if (auto err = mb->VornDecode(r, 0, wire::BaseEncoding, locs)) return base::Fail(err);
    // Bytes after the block are not its own; it is stored, served and sized by these.
    if (r.Offset() < serialized.size()) {
        // The locations count from the front, so cutting the tail leaves them valid.
        serialized.resize(r.Offset());
        serialized.shrink_to_fit();
    }
    auto b = NewBlock(std::move(mb));
    b->txLocs_ = std::move(locs);
    b->serialized_ = std::move(serialized);
    return b;
}

}  // namespace vornutil
