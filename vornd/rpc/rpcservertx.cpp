/*
 * Finds one transaction, or one output of it, by transaction hash. Both handlers try the memory
 * pool first and then stored data: the raw form comes from the transaction index and the block
 * bytes, an output from the chain's unspent entries. What is found in the pool has no block and no
 * confirmations, while stored data is counted up from the best height. An unknown transaction is
 * an error, but an output that is spent or absent from the unspent entries gives an empty reply.
 */
#include <fmt/format.h>

#include "base/bytes.h"
#include "base/io.h"
#include "blockchain/chain.h"
#include "blockchain/utxoviewpoint.h"
#include "chaincfg/chainhash/chainhash.h"
#include "database/interface.h"
#include "txscript/opcode.h"
#include "txscript/standard.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "vornutil/amount.h"
#include "zoltjson/chainsvrcmds.h"
#include "zoltjson/error.h"

namespace vornd::rpc {

namespace {

rpcReply noTxInfo(const chainhash::Hash& h) {
    return rpcFail(zoltjson::ErrRPCNoTxInfo,
                   fmt::format("No information available about transaction {}", h.String()));
}

// An input list of any length other than one ends the test before TxIn[0] is read.
bool isCoinBase(const wire::MsgTx& tx) {
    return tx.TxIn.size() == 1 && tx.TxIn[0].PreviousOutPoint.Index == 0xffffffff &&
           tx.TxIn[0].PreviousOutPoint.Hash == chainhash::Hash{};
}

// If the script yields no addresses because extraction fails, an empty PkScriptAddrs takes its
// place, so the disassembly and hex are still returned along with default values for the rest.
zoltjson::ScriptPubKeyResult scriptResult(base::ByteSpan script, const chaincfg::Params& params) {
    zoltjson::ScriptPubKeyResult r;
    r.Asm = txscript::DisasmString(script);
    r.Hex = base::HexEncode(script);
    auto extracted = txscript::ExtractPkScriptAddrs(script, params);
    txscript::PkScriptAddrs pk = extracted ? std::move(*extracted) : txscript::PkScriptAddrs{};
    for (const auto& a : pk.Addresses) r.Addresses.push_back(a->EncodeAddress());
    r.ReqSigs = pk.RequiredSigs;
    r.Type = txscript::String(pk.Class);
    return r;
}

}  // namespace

rpcReply handleGetRawTransaction(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::GetRawTransactionCmd>();
    const auto& cfg = s.Config();
    auto hash = chainhash::NewHashFromStr(c.Txid);
    if (!hash) return {{}, zoltjson::AsError(rpcDecodeHexError(c.Txid))};
    // A missing flag means hex here.
    const bool verbose = c.Verbose && static_cast<int>(*c.Verbose) != 0;

    if (cfg.TxMemPool) {
        // A failed fetch is no error at this point; the search moves on to the index.
        if (auto tx = cfg.TxMemPool->FetchTransaction(*hash)) {
            const auto& mtx = *(*tx)->MsgTx();
            if (!verbose) {
                auto hex = messageToHex(mtx);
                if (!hex) return {{}, hex.error()};
                return {rpcResult::Of(std::move(*hex)), {}};
            }
            // The null header, empty block hash and zero heights tell the shared builder that the
            // transaction is in no block.
            auto r = createTxRawResult(*cfg.ChainParams, mtx, hash->String(), nullptr, "", 0, 0);
            if (!r) return {{}, r.error()};
            return {rpcResult::Of(std::move(*r)), {}};
        }
    }
    // Checked after the pool, so unconfirmed transactions can be fetched even with the index
    // switched off.
    if (!cfg.TxIndex)
        return rpcFail(zoltjson::ErrRPCNoTxInfo,
                       "The transaction index must be enabled to query the blockchain (specify "
                       "--txindex)");
    auto region = cfg.TxIndex->TxBlockRegion(*hash);
    if (!region)
        return rpcInternal(region.error().Message(), "Failed to retrieve transaction location");
    // The lookup worked but the index has no entry, a different case from the failed lookup above.
    if (!*region) return noTxInfo(*hash);
    base::Bytes bytes;
    // The bytes leave the lambda by move because they are needed after the view has closed. A
    // failed read gives the same reply as an unknown hash.
    auto err = cfg.DB->View([&](database::Tx& tx) -> base::Error {
        auto b = tx.FetchBlockRegion(**region);
        if (!b) return b.error();
        bytes = std::move(*b);
        return {};
    });
    if (err) return noTxInfo(*hash);
    // Block storage holds the serialized form, so plain hex needs no decoding and no chain lookup.
    if (!verbose) return {rpcResult::Of(base::HexEncode(bytes)), {}};

    // Refers into region, which must therefore stay alive and unchanged until the result is built.
    const auto& blockHash = (*region)->Hash;
    auto height = cfg.Chain->BlockHeightByHash(blockHash);
    if (!height) return rpcInternal(height.error().Message(), "Failed to retrieve block height");
    wire::MsgTx mtx;
    base::BytesReader r(bytes);
    if (auto derr = mtx.Deserialize(r))
        return rpcInternal(derr.Message(), "Failed to deserialize transaction");
    auto hdr = cfg.Chain->HeaderByHash(blockHash);
    if (!hdr) return rpcInternal(hdr.error().Message(), "Failed to fetch block header");
    auto best = cfg.Chain->BestSnapshot();
    auto res = createTxRawResult(*cfg.ChainParams, mtx, hash->String(), &*hdr, blockHash.String(),
                                 *height, best->Height);
    if (!res) return {{}, res.error()};
    return {rpcResult::Of(std::move(*res)), {}};
}

rpcReply handleGetTxOut(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::GetTxOutCmd>();
    const auto& cfg = s.Config();
    auto hash = chainhash::NewHashFromStr(c.Txid);
    if (!hash) return {{}, zoltjson::AsError(rpcDecodeHexError(c.Txid))};
    // Leaving the parameter out includes the pool.
    const bool includePool = !c.IncludeMempool || *c.IncludeMempool;

    zoltjson::GetTxOutResult r;
    // Filled by copy in either branch, since the transaction or entry they come from goes out of
    // scope before the shared code at the end uses them.
    wire::Script script;
    int64_t amount = 0;
    // Once the pool knows the hash its answer is final: an output index out of range is an error
    // and does not fall through to the chain.
    if (includePool && cfg.TxMemPool && cfg.TxMemPool->HaveTransaction(*hash)) {
        // Orphans count as present but cannot be fetched.
        auto tx = cfg.TxMemPool->FetchTransaction(*hash);
        if (!tx) return noTxInfo(*hash);
        const auto& mtx = *(*tx)->MsgTx();
        if (c.Vout >= mtx.TxOut.size())
            return rpcFail(zoltjson::ErrRPCInvalidTxVout,
                           "Output index number (vout) does not exist for transaction.");
        const auto& out = mtx.TxOut[c.Vout];
        r.BestBlock = cfg.Chain->BestSnapshot()->Hash.String();
        r.Confirmations = 0;
        amount = out.Value;
        script = out.PkScript;
        r.Coinbase = isCoinBase(mtx);
    } else {
        auto entry = cfg.Chain->FetchUtxoEntry(wire::NewOutPoint(*hash, c.Vout));
        if (!entry) return noTxInfo(*hash);
        // The null test must come before IsSpent(), which needs an entry. Both cases are a valid
        // answer, not a failure.
        if (!*entry || (*entry)->IsSpent()) return {};
        auto best = cfg.Chain->BestSnapshot();
        r.BestBlock = best->Hash.String();
        // Widened to 64 bits before the subtraction. An output in the tip block has 1
        // confirmation; with the tip at 100 and the entry at 91 it has 10.
        r.Confirmations = 1 + int64_t(best->Height) - (*entry)->BlockHeight();
        amount = (*entry)->Amount();
        script = (*entry)->PkScript();
        r.Coinbase = (*entry)->IsCoinBase();
    }
    r.ScriptPubKey = scriptResult(script, *cfg.ChainParams);
    r.Value = vornutil::Amount(amount).ToBCH();
    return {rpcResult::Of(std::move(r)), {}};
}

}  // namespace vornd::rpc
