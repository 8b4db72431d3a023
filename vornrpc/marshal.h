// How the node's records become API messages: one way for every method and stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "chaincfg/params.h"
#include "slp/slp.h"
#include "vornrpc/pb/vornrpc.pb.h"
#include "vornutil/block.h"
#include "vornutil/tx.h"
#include "wire/msgtx.h"
#include "wire/tokendata.h"

namespace vornrpc {

// The proof-of-work limit's target over bits' target, rounded to 8 decimals (halves
// away from zero) and read back as a double; 0 with a logged error when bits has no
// target.
double getDifficultyRatio(uint32_t bits, const chaincfg::Params& params);

// Whether output 0 may hold a token message: it contains "SLP" and a zero byte.
bool isMaybeSlpTransaction(const wire::MsgTx& tx);

class GrpcServer;

pb::SlpTokenType slpTokenType(uint16_t tokenType);
// The action of a parsed token message; NON_SLP for a mint of an NFT1 child.
pb::SlpAction slpActionOf(const slp::Message& m);

// A 32-byte hash field of a request; "invalid hash length of %v, want %v" otherwise.
base::Result<chainhash::Hash> hashFromBytes(const std::string& b);

// The one conversion of CashTokens data; callers convert only data with a category.
pb::CashToken getPbCashTokenDataFromTokenData(const wire::TokenData& td);

struct pbScriptSplit {
    base::Bytes Script;  // the locking script (the whole field when no token)
    std::optional<pb::CashToken> Token;
    base::Error Err;  // the split's error; Script is then the whole field
};
// Splits the CashTokens prefix off a stored output script.
pbScriptSplit getPbCashTokenDataFormPkScriptIfExists(base::ByteSpan full);

// The block's header fields, size, difficulty and the given chain context;
// next_block_hash is the caller's.
pb::BlockInfo marshalBlockInfo(const vornutil::Block& block, int32_t confirmations,
                               std::chrono::sys_seconds medianTime, const chaincfg::Params& params);

// A transaction with its token analysis; never fails. blockHeader is null for a pool
// transaction. The inputs' previous-output fields are left to the caller.
pb::Transaction marshalTransaction(const vornutil::Tx& tx, int32_t confirmations,
                                   const wire::BlockHeader* blockHeader, int32_t blockHeight,
                                   GrpcServer& s);

}  // namespace vornrpc
