#include "vornutil/tx.h"

namespace vornutil {

const chainhash::Hash& Tx::Hash() const {
    std::call_once(hashOnce_, [this] { txHash_ = msgTx_->TxHash(); });
    return txHash_;
}

std::shared_ptr<Tx> NewTx(std::shared_ptr<wire::MsgTx> msgTx) {
    return std::make_shared<Tx>(std::move(msgTx));
}

}  // namespace vornutil
