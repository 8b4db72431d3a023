#include "vornutil/tx.h"

#include <thread>

namespace vornutil {

// The reader counts itself before it looks at the bytes and dropEncoded clears them
// before it counts readers, both sequentially consistent: a reader that saw the bytes
// is counted when dropEncoded looks, so the bytes stay until it is done.
// A wrapper with no bytes to read (most outside blocks) skips the count.
chainhash::Hash Tx::computeHash() const {
    if (!encoded_.load(std::memory_order_relaxed)) return msgTx_->TxHash();
    readers_.fetch_add(1);
    const uint8_t* p = encoded_.load();
    if (!p) {
        readers_.fetch_sub(1);
        return msgTx_->TxHash();
    }
    chainhash::Hash h = chainhash::DoubleHashH(base::ByteSpan(p, encodedLen_));
    readers_.fetch_sub(1);
    return h;
}

void Tx::dropEncoded() {
    encoded_.store(nullptr);
    while (readers_.load() != 0) std::this_thread::yield();
}

std::shared_ptr<Tx> NewTx(std::shared_ptr<wire::MsgTx> msgTx) {
    return std::make_shared<Tx>(std::move(msgTx));
}

}  // namespace vornutil
