#include "vornutil/tx.h"

#include <thread>

namespace vornutil {

// The reader counts itself before it looks at the bytes and dropEncoded clears them
// before it counts readers, both sequentially consistent: a reader that saw the bytes
// is counted when dropEncoded looks, so the bytes stay until it is done.
chainhash::Hash Tx::computeHash() const {
    readers_.fetch_add(1);
    const uint8_t* p = encoded_.load();
    chainhash::Hash h =
        p ? chainhash::DoubleHashH(base::ByteSpan(p, encodedLen_)) : msgTx_->TxHash();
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
