#include "vornutil/tx.h"

namespace vornutil {

std::shared_ptr<Tx> NewTx(std::shared_ptr<wire::MsgTx> msgTx) {
    return std::make_shared<Tx>(std::move(msgTx));
}

}  // namespace vornutil
