// The CashTokens validity rule: a transaction's token outputs must be backed by
// the tokens its inputs spend, or by a genesis or minting authority.
#pragma once

#include "base/error.h"
#include "wire/msgtx.h"

namespace wire {

// Spent outputs by input index. Implementations must allow concurrent readers.
class utxoCacheInterface {
  public:
    virtual ~utxoCacheInterface() = default;
    virtual void AddEntry(int index, const TxOut& out) = 0;
    virtual base::Result<TxOut> GetEntry(int index) const = 0;
};

// Checks tx against the outputs its inputs spend, read from cache. Returns an
// error ("RunCashTokensValidityAlgorithm: ErrCashTokensValidation") when the
// token outputs are not backed, and one naming the output when a script field
// begins with the prefix byte but holds no valid prefix; a pure function of its
// arguments.
base::Error RunCashTokensValidityAlgorithm(const utxoCacheInterface& cache, const MsgTx& tx);

}  // namespace wire
