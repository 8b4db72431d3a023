#include "vornutil/tx.h"

namespace vornutil {

const chainhash::Hash& Tx::Hash() const {
    return txHash_.Get([this] { return msgTx_->TxHash(); });
}

std::shared_ptr<Tx> NewTx(std::shared_ptr<wire::MsgTx> msgTx) {
    return std::make_shared<Tx>(std::move(msgTx));
}

}  // namespace vornutil
