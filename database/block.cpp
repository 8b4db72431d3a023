/*
 * Copies a wrapped block's bytes into a buffer the caller owns, and wraps a plain block for the
 * other StoreBlock overload.
 */
#include "database/interface.h"

namespace database {

base::Result<base::Bytes> UtilBlock::Bytes() const {
    auto b = b_.Bytes();
    if (!b) return base::Fail(b.error());
    return base::Bytes(b->begin(), b->end());
}

base::Error Tx::StoreBlock(const vornutil::Block& block) { return StoreBlock(UtilBlock(block)); }

}  // namespace database
