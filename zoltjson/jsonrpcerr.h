// The error object of a JSON-RPC response and its numbered codes.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace zoltjson {

enum RPCErrorCode : int32_t {
    // general
    ErrRPCMisc = -1,
    ErrRPCForbiddenBySafeMode = -2,
    ErrRPCType = -3,
    ErrRPCInvalidAddressOrKey = -5,
    ErrRPCOutOfMemory = -7,
    ErrRPCInvalidParameter = -8,
    ErrRPCDatabase = -20,
    ErrRPCDeserialization = -22,
    ErrRPCVerify = -25,
    ErrRPCInWarmup = -28,
    // peer-to-peer client
    ErrRPCClientNotConnected = -9,
    ErrRPCClientInInitialDownload = -10,
    ErrRPCClientNodeNotAdded = -24,
    // wallet
    ErrRPCWallet = -4,
    ErrRPCWalletInsufficientFunds = -6,
    ErrRPCWalletInvalidAccountName = -11,
    ErrRPCWalletKeypoolRanOut = -12,
    ErrRPCWalletUnlockNeeded = -13,
    ErrRPCWalletPassphraseIncorrect = -14,
    ErrRPCWalletWrongEncState = -15,
    ErrRPCWalletEncryptionFailed = -16,
    ErrRPCWalletAlreadyUnlocked = -17,
    // node-specific; several share a value with a general code
    ErrRPCBlockNotFound = -5,
    ErrRPCBlockCount = -5,
    ErrRPCBestBlockHash = -5,
    ErrRPCDifficulty = -5,
    ErrRPCOutOfRange = -1,
    ErrRPCNoTxInfo = -5,
    ErrRPCNoCFIndex = -5,
    ErrRPCNoNewestBlockInfo = -5,
    ErrRPCInvalidTxVout = -5,
    ErrRPCRawTxString = -32602,
    ErrRPCDecodeHexString = -22,
    ErrRPCTxError = -25,
    ErrRPCTxRejected = -26,
    ErrRPCTxAlreadyInChain = -27,
    ErrRPCNoWallet = -1,
    ErrRPCUnimplemented = -1,
};

// The error object of a response: "code" left out when 0, "message" when empty.
struct RPCError {
    RPCErrorCode Code{};
    std::string Message;

    // "%d: %s".
    std::string Error() const;
};

RPCError NewRPCError(RPCErrorCode code, std::string message);

// The five standard error objects, shared and read-only.
extern const RPCError ErrRPCInvalidRequest;  // -32600 "Invalid request"
extern const RPCError ErrRPCMethodNotFound;  // -32601 "Method not found"
extern const RPCError ErrRPCInvalidParams;   // -32602 "Invalid parameters"
extern const RPCError ErrRPCInternal;        // -32603 "Internal error"
extern const RPCError ErrRPCParse;           // -32700 "Parse error"

// An RPCError carried as an error value (a handler's failure meant for the client).
struct RPCErrorObject : base::ErrorObject {
    RPCError rpcErr;
    explicit RPCErrorObject(RPCError e) : rpcErr(std::move(e)) {}
    std::string Message() const override { return rpcErr.Error(); }
};

base::Error AsError(RPCError e);
// The RPCError an error value carries, or null.
const RPCError* AsRPCError(const base::Error& err);

}  // namespace zoltjson
