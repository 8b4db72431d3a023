/*
 * Takes a transaction or block as hex and hands it to the memory pool or the sync manager. Both
 * handlers decode the hex and then the structure, and a failure at either stage ends the call
 * before the pool or manager sees anything. An accepted transaction is then announced and kept for
 * rebroadcast. A refused transaction is answered with an RPC error, whereas a refused block is an
 * ordinary result string.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/bytes.h"
#include "base/io.h"
#include "mempool/error.h"
#include "vornd/config/log.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "vornutil/block.h"
#include "vornutil/tx.h"
#include "wire/invvect.h"
#include "zoltjson/chainsvrcmds.h"
#include "zoltjson/error.h"

namespace vornd::rpc {

using vornd::config::rpcsLog;

namespace {

// Hex with a leading zero for an odd length; the -22 reply quotes the padded text.
base::Result<base::Bytes> paddedHex(std::string_view text) {
    // Even-length text is decoded where it lies, without a copy.
    std::string padded;
    // For example "abc" becomes "0abc" and decodes to the bytes 0a and bc. The view then points
    // into padded, which is declared outside this block so that it still exists for the decode and
    // the error text.
    if (text.size() % 2) {
        padded = "0" + std::string(text);
        text = padded;
    }
    auto b = base::HexDecode(text);
    if (!b) return base::Fail(zoltjson::AsError(rpcDecodeHexError(text)));
    return b;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The code a refused transaction is answered with.
zoltjson::RPCErrorCode rejectCode(const mempool::RuleError& re) {
    // The choice rests on the wording of the pool's description, so a change of that wording
    // changes the reply code.
    auto* tre = dynamic_cast<const mempool::TxRuleError*>(re.Err.get());
    if (!tre) return zoltjson::ErrRPCTxError;  // a chain rule
    std::string d = lower(tre->Description);
    if (d.find("orphan transaction") != std::string::npos) return zoltjson::ErrRPCTxError;
    if (d.find("transaction already exists") != std::string::npos)
        return zoltjson::ErrRPCTxAlreadyInChain;
    return zoltjson::ErrRPCTxRejected;
}

}  // namespace

rpcReply handleSendRawTransaction(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::SendRawTransactionCmd>();
    const auto& cfg = s.Config();
    auto bytes = paddedHex(c.HexTx);
    if (!bytes) return {{}, bytes.error()};
    auto msgTx = std::make_shared<wire::MsgTx>();
    base::BytesReader r(*bytes);
    if (auto err = msgTx->Deserialize(r))
        return rpcFail(zoltjson::ErrRPCDeserialization, "TX decode failed: " + err.Message());
    auto tx = vornutil::NewTx(msgTx);

    // Submitted with orphans disallowed and without rate limiting.
    auto accepted = cfg.TxMemPool->ProcessTransaction(tx, false, false, 0);
    if (!accepted) {
        const auto& err = accepted.error();
        // A rule error means the transaction was judged and refused, which is logged at debug
        // level; anything else means processing itself failed and is logged as an error.
        auto* re = dynamic_cast<const mempool::RuleError*>(err.get());
        if (!re) {
            rpcsLog().Errorf("Failed to process transaction {}: {}", tx->Hash().String(), err);
            return rpcFail(zoltjson::ErrRPCTxError, "TX rejected: " + err.Message());
        }
        rpcsLog().Debugf("Rejected transaction {}: {}", tx->Hash().String(), err);
        return rpcFail(rejectCode(*re), "TX rejected: " + err.Message());
    }
    // The submitted transaction must head the list. Emptiness is tested first because front()
    // needs an element.
    if (accepted->empty() || accepted->front()->Tx->Hash() != tx->Hash()) {
        cfg.TxMemPool->RemoveTransaction(*tx, true);
        return rpcInternal(
            fmt::format("transaction {} is not in accepted list", tx->Hash().String()), "");
    }

    // The node server's announcement reaches the peers and every API server's
    // listeners; without it only the peers and this server's own listeners hear.
    if (cfg.AnnounceNewTransactions) {
        cfg.AnnounceNewTransactions(*accepted);
    } else {
        if (cfg.ConnMgr) cfg.ConnMgr->RelayTransactions(*accepted);
        s.NotifyNewTransactions(*accepted);
    }
    // Just the submitted transaction is kept for rebroadcast, whichever way the list was
    // announced.
    const auto& first = accepted->front();
    if (cfg.ConnMgr)
        cfg.ConnMgr->AddRebroadcastInventory(wire::NewInvVect(wire::InvTypeTx, first->Tx->Hash()),
                                             first);
    return {rpcResult::Of(tx->Hash().String()), {}};
}

rpcReply handleSubmitBlock(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::SubmitBlockCmd>();
    auto bytes = paddedHex(c.HexBlock);
    if (!bytes) return {{}, bytes.error()};
    auto block = vornutil::NewBlockFromBytes(std::move(*bytes));
    if (!block)
        return rpcFail(zoltjson::ErrRPCDeserialization,
                       "Block decode failed: " + block.error().Message());
    auto res = s.Config().SyncMgr->SubmitBlock(*block, blockchain::BFNone);
    // The refusal travels as a result, so a caller must read the string; acceptance gives an empty
    // reply, seen as null.
    if (!res) return {rpcResult::Of("rejected: " + res.error().Message()), {}};
    rpcsLog().Infof("Accepted block {} via submitblock", (*block)->Hash().String());
    return {};
}

}  // namespace vornd::rpc
