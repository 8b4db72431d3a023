// How the node's records become API messages: one way for every method and stream.
#pragma once

#include <cstdint>

#include "chaincfg/params.h"
#include "wire/msgtx.h"

namespace vornrpc {

// The proof-of-work limit's target over bits' target, rounded to 8 decimals (halves
// away from zero) and read back as a double; 0 with a logged error when bits has no
// target.
double getDifficultyRatio(uint32_t bits, const chaincfg::Params& params);

// Whether output 0 may hold a token message: it contains "SLP" and a zero byte.
bool isMaybeSlpTransaction(const wire::MsgTx& tx);

}  // namespace vornrpc
