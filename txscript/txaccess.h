// Uniform read access to a transaction's inputs and outputs; internal.
#pragma once

#include <cstddef>
#include <memory>

#include "wire/msgtx.h"

namespace txscript {

inline const wire::TxIn& txIn(const wire::MsgTx& tx, size_t i) { return tx.TxIn[i]; }
inline const wire::TxOut& txOut(const wire::MsgTx& tx, size_t i) { return tx.TxOut[i]; }

}  // namespace txscript
