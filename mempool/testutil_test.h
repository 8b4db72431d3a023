// Helpers shared by the package's tests: small transactions and blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "vornutil/block.h"
#include "vornutil/tx.h"
#include "wire/msgblock.h"
#include "wire/msgtx.h"

namespace mempool::testing {

// OP_DUP OP_HASH160 <20 bytes> OP_EQUALVERIFY OP_CHECKSIG.
inline base::Bytes P2PKH(uint8_t fill = 0x22) {
    base::Bytes s{0x76, 0xa9, 0x14};
    s.insert(s.end(), 20, fill);
    s.push_back(0x88);
    s.push_back(0xac);
    return s;
}

inline wire::OutPoint Op(uint32_t seed, uint32_t index = 0) {
    wire::OutPoint op;
    for (int i = 0; i < 4; ++i) op.Hash.bytes[i] = uint8_t(seed >> (8 * i));
    op.Hash.bytes[31] = 0x5a;
    op.Index = index;
    return op;
}

// A push-only signature script of exactly n bytes (n >= 2): one push, with a
// prefix as long as the length needs (a wider one for 77 and 258 bytes).
inline base::Bytes SigScriptOfSize(size_t n) {
    base::Bytes s;
    if (n <= 76) {
        s = {uint8_t(n - 1)};
    } else if (n <= 257) {
        s = {0x4c, uint8_t(n - 2)};
    } else {
        s = {0x4d, uint8_t(n - 3), uint8_t((n - 3) >> 8)};
    }
    s.resize(n, 0x01);
    return s;
}

// Adds inputs with push-only scripts until tx is exactly `size` serialized bytes
// (at least about 350 more than it has).
inline void PadTo(wire::MsgTx& tx, int size) {
    constexpr int fullInput = 32 + 4 + 3 + 1000 + 4;
    while (size - tx.SerializeSize() > fullInput + 300) {
        tx.AddTxIn(wire::NewTxIn(Op(uint32_t(tx.TxIn.size()) + 1'000'000), SigScriptOfSize(1000)));
    }
    const int rest = size - tx.SerializeSize();
    tx.AddTxIn(wire::NewTxIn(Op(999'999), SigScriptOfSize(size_t(rest - 43))));
}

// Spends the outpoints with empty signature scripts and pays `outputs` P2PKH
// outputs of 10,000 satoshi; the lock time tells otherwise equal ones apart.
inline std::shared_ptr<wire::MsgTx> NewMsgTx(const std::vector<wire::OutPoint>& ins, int outputs,
                                             uint32_t lockTime = 0) {
    auto tx = std::make_shared<wire::MsgTx>(1);
    for (const auto& op : ins) tx->AddTxIn(wire::NewTxIn(op, {}));
    for (int i = 0; i < outputs; ++i) tx->AddTxOut(wire::NewTxOut(10'000, P2PKH()));
    tx->LockTime = lockTime;
    return tx;
}

inline std::shared_ptr<vornutil::Tx> NewTx(const std::vector<wire::OutPoint>& ins, int outputs,
                                           uint32_t lockTime = 0) {
    return vornutil::NewTx(NewMsgTx(ins, outputs, lockTime));
}

// A block at the height holding the transactions; the nonce makes its hash differ
// from other heights'.
inline std::shared_ptr<vornutil::Block> NewBlock(
    int32_t height, const std::vector<std::shared_ptr<vornutil::Tx>>& txs) {
    auto msg = std::make_shared<wire::MsgBlock>();
    msg->Header.Nonce = uint32_t(height);
    for (const auto& tx : txs) msg->AddTransaction(tx->MsgTx());
    auto b = vornutil::NewBlock(std::move(msg));
    b->SetHeight(height);
    return b;
}

}  // namespace mempool::testing
