// The handlers of the HTTP command table and the reply builders they share.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chaincfg/params.h"
#include "vornd/rpc/rpcserver.h"
#include "wire/blockheader.h"
#include "wire/message.h"
#include "wire/msgtx.h"
#include "zoltjson/chainsvrresults.h"

namespace vornd::rpc {

// -22 "Argument must be hexadecimal string (not %q)" for the offending text.
zoltjson::RPCError rpcDecodeHexError(std::string_view text);
// An rpcReply carrying only an error of that code and text.
rpcReply rpcFail(zoltjson::RPCErrorCode code, std::string message);
// The internal-error reply: -32603 with errStr, the context only logged.
rpcReply rpcInternal(std::string_view errStr, std::string_view context);

// The message at protocol version 70016, base encoding, as hex; an encoding failure
// is an internal error.
base::Result<std::string> messageToHex(const wire::Message& msg);
std::vector<zoltjson::Vin> createVinList(const wire::MsgTx& tx);
// filter: keep only outputs paying one of these encoded addresses (none or empty: all).
std::vector<zoltjson::Vout> createVoutList(const wire::MsgTx& tx, const chaincfg::Params& params,
                                           const std::set<std::string, std::less<>>* filter);
// blockHeader null: an unconfirmed transaction, without block fields.
base::Result<zoltjson::TxRawResult> createTxRawResult(const chaincfg::Params& params,
                                                      const wire::MsgTx& tx, std::string txHash,
                                                      const wire::BlockHeader* blockHeader,
                                                      std::string blockHash, int32_t blkHeight,
                                                      int32_t chainHeight);

// "defined", "started", "lockedin", "active", "failed".
std::string softForkStatus(uint8_t state);

rpcReply handleGetBestBlock(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetBestBlockHash(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetBlock(rpcServer&, const zoltjson::Cmd&, const closeChan&);
// getblock's reply when it needs no wait (a verbose block already kept), else none.
std::optional<rpcReply> keptGetBlock(rpcServer&, const zoltjson::Cmd&);
rpcReply handleGetBlockChainInfo(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetBlockCount(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetBlockHash(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetBlockTemplate(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetBlockHeader(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetDifficulty(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetHeaders(rpcServer&, const zoltjson::Cmd&, const closeChan&);

rpcReply handleGetRawTransaction(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetTxOut(rpcServer&, const zoltjson::Cmd&, const closeChan&);

rpcReply handleSendRawTransaction(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleSubmitBlock(rpcServer&, const zoltjson::Cmd&, const closeChan&);

rpcReply handleGetCFilter(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetCFilterHeader(rpcServer&, const zoltjson::Cmd&, const closeChan&);

rpcReply handleGetTxOutProof(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleVerifyTxOutProof(rpcServer&, const zoltjson::Cmd&, const closeChan&);

rpcReply handleSearchRawTransactions(rpcServer&, const zoltjson::Cmd&, const closeChan&);

rpcReply handleCreateRawTransaction(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleDecodeRawTransaction(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleDecodeScript(rpcServer&, const zoltjson::Cmd&, const closeChan&);

rpcReply handleEstimateFee(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGenerate(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetGenerate(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetHashesPerSec(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetMempoolInfo(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetMiningInfo(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetNetworkHashPS(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetRawMempool(rpcServer&, const zoltjson::Cmd&, const closeChan&);

rpcReply handleAddNode(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleDebugLevel(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetAddedNodeInfo(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetConnectionCount(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetCurrentNet(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetInfo(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetNetTotals(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetNetworkInfo(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleGetPeerInfo(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleNode(rpcServer&, const zoltjson::Cmd&, const closeChan&);

rpcReply handleHelp(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleInvalidateBlock(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handlePing(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleReconsiderBlock(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleSetGenerate(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleStop(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleUptime(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleValidateAddress(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleVerifyChain(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleVerifyMessage(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleVersion(rpcServer&, const zoltjson::Cmd&, const closeChan&);

// Standard base64 with padding; "illegal base64 data at input byte N".
base::Result<base::Bytes> decodeBase64Std(std::string_view s);

}  // namespace vornd::rpc
