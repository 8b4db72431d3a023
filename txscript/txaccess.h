// Uniform read access to a transaction's inputs and outputs; internal.
#pragma once

#include <cstddef>
#include <memory>

#include "wire/msgtx.h"

namespace txscript {

template <class T>
const T& deref(const T& v) {
    return v;
}
template <class T>
const T& deref(const std::shared_ptr<T>& p) {
    return *p;
}
template <class T>
const T& deref(const std::unique_ptr<T>& p) {
    return *p;
}
template <class T>
const T& deref(T* p) {
    return *p;
}

inline const wire::TxIn& txIn(const wire::MsgTx& tx, size_t i) { return deref(tx.TxIn[i]); }
inline const wire::TxOut& txOut(const wire::MsgTx& tx, size_t i) { return deref(tx.TxOut[i]); }

}  // namespace txscript
