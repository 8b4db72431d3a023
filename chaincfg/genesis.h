// The genesis blocks of the networks (internal to chaincfg).
#pragma once

#include <memory>

#include "wire/msgblock.h"
#include "wire/msgtx.h"

namespace chaincfg::detail {

// The coinbase every genesis block carries.
std::shared_ptr<const wire::MsgTx> genesisCoinbaseTx();

// A genesis block with the shared coinbase and merkle root and the given header values.
std::shared_ptr<const wire::MsgBlock> makeGenesisBlock(int64_t timestamp, uint32_t bits,
                                                       uint32_t nonce);

}  // namespace chaincfg::detail
