/*
 * Serves a block's committed filter and its filter header, looked up by block hash and filter type
 * in an index the server may run without. Both handlers refuse with ErrRPCNoCFIndex before they
 * parse the hash when no index is configured. The cause of a failed lookup goes to the debug log,
 * while the caller just gets ErrRPCBlockNotFound.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/bytes.h"
#include "chaincfg/chainhash/chainhash.h"
#include "vornd/config/log.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "zoltjson/chainsvrcmds.h"
#include "zoltjson/error.h"

namespace vornd::rpc {

using vornd::config::rpcsLog;

namespace {

rpcReply noCFIndex() {
    return rpcFail(zoltjson::ErrRPCNoCFIndex, "The CF index must be enabled for this command");
}

}  // namespace

rpcReply handleGetCFilter(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::GetCFilterCmd>();
    auto* idx = s.Config().CfIndex;
    if (!idx) return noCFIndex();
    auto hash = chainhash::NewHashFromStr(c.Hash);
    if (!hash) return {{}, zoltjson::AsError(rpcDecodeHexError(c.Hash))};
    auto filter = idx->FilterByBlockHash(*hash, c.FilterType);
    if (!filter) {
        rpcsLog().Debugf("Could not find committed filter for {}: {}", hash->String(),
                         filter.error());
        return rpcFail(zoltjson::ErrRPCBlockNotFound, "Block not found");
    }
    rpcsLog().Debugf("Found committed filter for {}", hash->String());
    return {rpcResult::Of(base::HexEncode(*filter)), {}};
}

rpcReply handleGetCFilterHeader(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::GetCFilterHeaderCmd>();
    auto* idx = s.Config().CfIndex;
    if (!idx) return noCFIndex();
    auto hash = chainhash::NewHashFromStr(c.Hash);
    if (!hash) return {{}, zoltjson::AsError(rpcDecodeHexError(c.Hash))};
    auto header = idx->FilterHeaderByBlockHash(*hash, c.FilterType);
    // A stored header is a hash; anything else is no header at all.
    if (!header || header->size() != chainhash::HashSize) {
        // A failed lookup logs its own message; a lookup that succeeds with the wrong size, such
        // as an empty result, logs "no header stored". The reply is the same for both.
        std::string why = header ? "no header stored" : header.error().Message();
        rpcsLog().Debugf("Could not find header of committed filter for {}: {}", hash->String(),
                         why);
        return rpcFail(zoltjson::ErrRPCBlockNotFound, "Block not found");
    }
    rpcsLog().Debugf("Found header of committed filter for {}", hash->String());
    chainhash::Hash h;
    // The size check above keeps this copy within the hash. Printing through Hash::String, not
    // HexEncode, gives the header the text form other hashes have here.
    std::copy(header->begin(), header->end(), h.bytes.begin());
    return {rpcResult::Of(h.String()), {}};
}

}  // namespace vornd::rpc
