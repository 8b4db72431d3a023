/*
 * Answers the commands that a websocket client sends, and replays old blocks for clients that want
 * transactions from before they subscribed. A table maps a command name to its handler, and a
 * handler turns the parsed command into a reply with a result, an error or neither. The notify and
 * stop handlers change registrations in the notification manager, so later events reach the client
 * outside the reply. A rescan walks the chain in chunks, queues notifications as it goes and, when
 * no end block was given, hands its watch set to the manager at the tip. Filter commands work on a
 * filter kept by the client, which must be loaded before blocks are rescanned with it.
 */
#include <climits>

#include "base/bytes.h"
#include "base/select.h"
#include "blockchain/chain.h"
#include "blockchain/dberrors.h"
#include "blockchain/utxoviewpoint.h"
#include "database/error.h"
#include "txscript/standard.h"
#include "vornd/config/log.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "vornd/rpc/rpcwebsocket.h"
#include "zoltjson/chainsvrcmds.h"
#include "zoltjson/chainsvrwscmds.h"

namespace vornd::rpc {

using vornd::config::rpcsLog;

namespace {

// Stands in the id position of each notification, since a notification answers no request.
const zoltjson::Value nullID;

rpcReply fail(zoltjson::RPCErrorCode code, std::string msg) {
    return {{}, zoltjson::AsError(zoltjson::NewRPCError(code, std::move(msg)))};
}
rpcReply internalErr() { return {{}, zoltjson::AsError(zoltjson::ErrRPCInternal)}; }
// Neither result nor error is set: the command succeeded and has nothing to return.
rpcReply ok() { return {}; }

std::string txHex(const wire::MsgTx& tx) {
    base::BytesWriter w;
    (void)tx.Serialize(w);
    return base::HexEncode(w.Data());
}

// A raw tick count, so its unit is that of the clock type behind Timestamp.
int64_t headerTime(const wire::BlockHeader& h) { return h.Timestamp.time_since_epoch().count(); }

template <class T>
base::Result<std::shared_ptr<const std::string>> marshalNtfn(const T& n) {
    // The finished text is wrapped as a shared const string, which lets a client's queue hold it
    // without being able to alter it.
    auto m = zoltjson::MarshalCmd("1.0", nullID, &n);
    if (!m) return base::Fail(m.error());
    return std::make_shared<const std::string>(std::move(*m));
}

base::Error checkAddressValidity(const std::vector<std::string>& addrs,
                                 const chaincfg::Params& net) {
    // Stops at the first address that does not decode for this network. Callers run this before
    // they change any registration, so a list with one bad entry has no effect at all. An empty
    // list passes.
    for (const auto& a : addrs) {
        if (!vornutil::DecodeAddress(a, net))
            return zoltjson::AsError(zoltjson::NewRPCError(
                zoltjson::ErrRPCInvalidAddressOrKey, fmt::format("Invalid address or key: {}", a)));
    }
    return {};
}

base::Result<std::vector<wire::OutPoint>> deserializeOutpoints(
    const std::vector<zoltjson::OutPoint>& ops) {
    std::vector<wire::OutPoint> out;
    // Order and duplicates are kept. A single bad hash fails the whole list, so callers never act
    // on part of it.
    out.reserve(ops.size());
    for (const auto& op : ops) {
        auto h = chainhash::NewHashFromStr(op.Hash);
        if (!h) return base::Fail(zoltjson::AsError(rpcDecodeHexError(op.Hash)));
        out.push_back(wire::OutPoint{*h, op.Index});
    }
    return out;
}

// ---------------------------------------------------------------------------------
// The small handlers.

rpcReply handleWebsocketHelp(wsClient& c, const zoltjson::Cmd& cmd) {
    auto* h = cmd.As<zoltjson::HelpCmd>();
    // A null here means the name was paired with a different command type, which is a server fault
    // rather than bad input, hence the internal error. The other handlers open with the same test.
    if (!h) return internalErr();
    auto& help = c.server.Help();
    // An empty command name counts as no name and falls through to the general usage text.
    if (h->Command && !h->Command->empty()) {
        const auto& name = *h->Command;
        // Names from both the ordinary and the websocket tables are accepted. Testing first lets
        // an unknown name be reported as a bad parameter instead of a failure to generate help.
        if (!c.server.Handlers().contains(name) && !wsHandlers().contains(name))
            return fail(zoltjson::ErrRPCInvalidParameter, "Unknown command: " + name);
        auto text = help.rpcMethodHelp(name);
        if (!text) return rpcInternal(text.error().Message(), "Failed to generate help");
        return {rpcResult::Of(std::move(*text)), {}};
    }
    auto usage = help.rpcUsage(true);
    if (!usage) return rpcInternal(usage.error().Message(), "Failed to generate RPC usage");
    return {rpcResult::Of(std::move(*usage)), {}};
}

rpcReply handleNotifyBlocks(wsClient& c, const zoltjson::Cmd& cmd) {
    if (!cmd.As<zoltjson::NotifyBlocksCmd>()) return internalErr();
    // Registration takes a shared pointer, so the client must already be owned by one when a
    // handler runs.
    c.server.NtfnMgr().RegisterBlockUpdates(c.shared_from_this());
    return ok();
}

rpcReply handleStopNotifyBlocks(wsClient& c, const zoltjson::Cmd& cmd) {
    if (!cmd.As<zoltjson::StopNotifyBlocksCmd>()) return internalErr();
    c.server.NtfnMgr().UnregisterBlockUpdates(c.shared_from_this());
    return ok();
}

rpcReply handleNotifyNewTransactions(wsClient& c, const zoltjson::Cmd& cmd) {
    auto* n = cmd.As<zoltjson::NotifyNewTransactionsCmd>();
    if (!n) return internalErr();
    // Stored before registering, so a transaction that arrives right after registration already
    // finds the requested level of detail. Without the option the value is false.
    c.verboseTxUpdates.store(n->Verbose.value_or(false));
    c.server.NtfnMgr().RegisterNewMempoolTxsUpdates(c.shared_from_this());
    return ok();
}

rpcReply handleStopNotifyNewTransactions(wsClient& c, const zoltjson::Cmd& cmd) {
    if (!cmd.As<zoltjson::StopNotifyNewTransactionsCmd>()) return internalErr();
    c.server.NtfnMgr().UnregisterNewMempoolTxsUpdates(c.shared_from_this());
    return ok();
}

rpcReply handleNotifyReceived(wsClient& c, const zoltjson::Cmd& cmd) {
    auto* n = cmd.As<zoltjson::NotifyReceivedCmd>();
    if (!n) return internalErr();
    if (auto err = checkAddressValidity(n->Addresses, wsParams(c.server))) return {{}, err};
    c.server.NtfnMgr().RegisterTxOutAddressRequests(c.shared_from_this(), n->Addresses);
    return ok();
}

rpcReply handleStopNotifyReceived(wsClient& c, const zoltjson::Cmd& cmd) {
    auto* n = cmd.As<zoltjson::StopNotifyReceivedCmd>();
    if (!n) return internalErr();
    if (auto err = checkAddressValidity(n->Addresses, wsParams(c.server))) return {{}, err};
    // Registration takes the whole list at once, but removal goes one address at a time.
    for (const auto& a : n->Addresses)
        c.server.NtfnMgr().UnregisterTxOutAddressRequest(c.shared_from_this(), a);
    return ok();
}

rpcReply handleNotifySpent(wsClient& c, const zoltjson::Cmd& cmd) {
    auto* n = cmd.As<zoltjson::NotifySpentCmd>();
    if (!n) return internalErr();
    // Converted in full before the manager is called, so a bad hash leaves the existing watches as
    // they were.
    auto ops = deserializeOutpoints(n->OutPoints);
    if (!ops) return {{}, ops.error()};
    c.server.NtfnMgr().RegisterSpentRequests(c.shared_from_this(), std::move(*ops));
    return ok();
}

rpcReply handleStopNotifySpent(wsClient& c, const zoltjson::Cmd& cmd) {
    auto* n = cmd.As<zoltjson::StopNotifySpentCmd>();
    if (!n) return internalErr();
    auto ops = deserializeOutpoints(n->OutPoints);
    if (!ops) return {{}, ops.error()};
    for (const auto& op : *ops) c.server.NtfnMgr().UnregisterSpentRequest(c.shared_from_this(), op);
    return ok();
}

rpcReply handleSession(wsClient& c, const zoltjson::Cmd& cmd) {
    if (!cmd.As<zoltjson::SessionCmd>()) return internalErr();
    return {rpcResult::Of(zoltjson::SessionResult{c.sessionID}), {}};
}

}  // namespace

const std::map<std::string, wsCommandHandler, std::less<>>& wsHandlers() {
    // Built on the first call and shared from then on; C++ makes that first construction
    // thread-safe. The transparent comparator allows lookups by string view without building a
    // string.
    static const std::map<std::string, wsCommandHandler, std::less<>> t{
        {"loadtxfilter", handleLoadTxFilter},
        {"help", handleWebsocketHelp},
        {"notifyblocks", handleNotifyBlocks},
        {"notifynewtransactions", handleNotifyNewTransactions},
        {"notifyreceived", handleNotifyReceived},
        {"notifyspent", handleNotifySpent},
        {"session", handleSession},
        {"stopnotifyblocks", handleStopNotifyBlocks},
        {"stopnotifynewtransactions", handleStopNotifyNewTransactions},
        {"stopnotifyspent", handleStopNotifySpent},
        {"stopnotifyreceived", handleStopNotifyReceived},
        {"rescan", handleRescan},
        {"rescanblocks", handleRescanBlocks},
    };
    return t;
}

std::vector<std::string> wsMethodNames() {
    std::vector<std::string> out;
    // The map is ordered by key, so the names come out sorted.
    for (const auto& [name, _] : wsHandlers()) out.push_back(name);
    return out;
}

const chaincfg::Params& wsParams(rpcServer& s) {
    // Returns a reference into the configuration when it names a chain, so callers must not keep
    // it beyond the server's life. With none set, main network rules apply.
    if (s.Config().ChainParams) return *s.Config().ChainParams;
    return chaincfg::MainNetParams();
}

// ---------------------------------------------------------------------------------
// Filters.

rpcReply handleLoadTxFilter(wsClient& c, const zoltjson::Cmd& cmd) {
    auto* n = cmd.As<zoltjson::LoadTxFilterCmd>();
    if (!n) return internalErr();
    // All outpoints are decoded before the filter is touched. A bad hash is reported here as an
    // invalid parameter, unlike in the spent handlers.
    std::vector<wire::OutPoint> ops;
    ops.reserve(n->OutPoints.size());
    for (const auto& op : n->OutPoints) {
        auto h = chainhash::NewHashFromStr(op.Hash);
        if (!h) return fail(zoltjson::ErrRPCInvalidParameter, h.error().Message());
        ops.push_back(wire::OutPoint{*h, op.Index});
    }
    const auto& net = wsParams(c.server);
    // The lambda builds a filter from the complete lists, and borrows ops by reference. The list
    // must stay intact, because it is read again below.
    auto f = c.loadFilter(n->Reload, [&] { return newWSClientFilter(n->Addresses, ops, net); });
    if (f) {
        // When a filter comes back, the new entries are merged into it under its lock, so a rescan
        // holding the same lock sees all of them or none.
        std::lock_guard lk(f->mu);
        for (const auto& a : n->Addresses) f->addAddressStr(a, net);
        for (const auto& op : ops) f->addUnspentOutPoint(op);
    }
    return ok();
}

// Returns the hex of each transaction in the block that spends a watched outpoint or pays a
// watched address. Paid outputs are added to the filter on the way, so the order of transactions
// matters: if the third pays a watched address at output 1 and the fifth spends that output, the
// fifth matches too. The additions outlast the call and help match later blocks.
std::vector<std::string> rescanBlockFilter(wsClientFilter& filter, const vornutil::Block& block,
                                           const chaincfg::Params& net) {
    std::vector<std::string> out;
    std::lock_guard lk(filter.mu);
    for (const auto& tx : block.Transactions()) {
        const auto& msg = *tx->MsgTx();
        bool matched = false;
        // A coinbase input refers to no real earlier output, so looking it up would be pointless.
        if (!blockchain::IsCoinBaseTx(msg)) {
            for (const auto& in : msg.TxIn)
                if (filter.existsUnspentOutPoint(in.PreviousOutPoint)) matched = true;
        }
        for (uint32_t i = 0; i < msg.TxOut.size(); i++) {
            auto addrs = txscript::ExtractPkScriptAddrs(msg.TxOut[i].PkScript, net);
            // A script that yields no address information cannot match, so that output is passed
            // over without failing the block.
            if (!addrs) continue;
            for (const auto& a : addrs->Addresses) {
                // An output may name several addresses; one watched address is enough to track it.
                if (!filter.existsAddress(*a)) continue;
                filter.addUnspentOutPoint(wire::OutPoint{tx->Hash(), i});
                matched = true;
            }
        }
        if (matched) out.push_back(txHex(msg));
    }
    return out;
}

// ---------------------------------------------------------------------------------
// Rescans.

namespace {

// What a rescan looks for. The addresses stay fixed, while the outpoints change block by block:
// spent ones are removed and newly paid ones are added.
struct rescanKeys {
    std::unordered_set<std::string> addrs;
    outPointSet unspent;
    std::vector<wire::OutPoint> unspentSlice() const {
        return std::vector<wire::OutPoint>(unspent.begin(), unspent.end());
    }
};

const zoltjson::RPCError ErrRescanReorg{zoltjson::ErrRPCDatabase, "Reorganize"};

// Logs the failure with its context and gives the client a database error with the underlying
// message.
rpcReply dbError(std::string_view logFmt, const base::Error& err) {
    rpcsLog().Errorf("{}: {}", logFmt, err);
    return fail(zoltjson::ErrRPCDatabase, "Database error: " + err.Message());
}

// Both cases are treated alike, since a hash that was listed a moment ago and can no longer be
// fetched from the main chain points to a reorganization.
bool blockMissing(const base::Error& err) {
    return database::IsErrorCode(err, database::ErrBlockNotFound) ||
           blockchain::isNotInMainChainErr(err);
}

std::optional<rpcReply> descendantBlock(const chainhash::Hash& prev, const vornutil::Block& b) {
    const auto& parent = b.MsgBlock()->Header.PrevBlock;
    // Empty means the block continues the chain from prev. If block A was scanned last and the
    // next block names B as its parent, A has been replaced, and the rescan must stop because
    // notifications from A were already sent.
    if (parent == prev) return std::nullopt;
    rpcsLog().Errorf("Stopping rescan for reorged block {} (replaced by block {})", prev.String(),
                     parent.String());
    return rpcReply{{}, zoltjson::AsError(ErrRescanReorg)};
}

// Hashes from height to the tip; the first must continue from lastHash when given.
base::Result<std::vector<chainhash::Hash>> recoverFromReorg(
    blockchain::BlockChain& chain, int32_t minHeight, int32_t maxHeight,
    const std::optional<chainhash::Hash>& lastHash, rpcReply& failure) {
    auto hashes = chain.HeightRange(minHeight, maxHeight);
    if (!hashes) {
        failure = dbError("Error looking up block range", hashes.error());
        return base::Fail(hashes.error());
    }
    // With nothing scanned yet there is no earlier block to continue from, and an empty range has
    // no first block to test.
    if (lastHash && !hashes->empty()) {
        auto b = chain.BlockByHash(hashes->front());
        if (!b) {
            failure = dbError("Error looking up possibly reorged block", b.error());
            return base::Fail(b.error());
        }
        if (auto r = descendantBlock(*lastHash, **b)) {
            failure = *r;
            return base::Fail(r->err);
        }
    }
    return std::move(*hashes);
}

// False when the client has gone.
bool rescanBlock(wsClient& c, rescanKeys& keys, const vornutil::Block& block) {
    const auto& net = wsParams(c.server);
    for (const auto& tx : block.Transactions()) {
        const auto& msg = *tx->MsgTx();
        std::string hex;
        // Encodes the transaction on first use and keeps the text, so one that matches nothing is
        // never encoded and one that both spends and receives is encoded once.
        auto hexOf = [&]() -> const std::string& {
            if (hex.empty()) hex = txHex(msg);
            return hex;
        };
        zoltjson::BlockDetails details{block.Height(), block.Hash().String(), tx->Index(),
                                       headerTime(block.MsgBlock()->Header)};
        // Sends a redeemingtx: 1 sent, 0 failed (logged), -1 the client has gone.
        auto redeem = [&]() -> int {
            auto m = marshalNtfn(zoltjson::NewRedeemingTxNtfn(hexOf(), details));
            base::Error err;
            if (!m)
                err = base::Errorf("unable to marshal zoltjson.RedeeminTxNtfn: {}", m.error());
            else
                err = c.QueueNotification(*m);
            // A client that has quit ends the whole rescan. Other errors are only logged, and the
            // caller leaves its flag unset, so a later matching input tries again.
            if (err == ErrClientQuit) return -1;
            if (err) {
                rpcsLog().Errorf("Unable to notify redeeming transaction {}: {}",
                                 tx->Hash().String(), err);
                return 0;
            }
            return 1;
        };
        bool spentNotified = false;
        for (const auto& in : msg.TxIn) {
            // The erase must stay on the left of the test, so that it runs for each input even
            // after a notification went out. A transaction spending two watched outpoints removes
            // both but is announced once.
            if (keys.unspent.erase(in.PreviousOutPoint) && !spentNotified) {
                int r = redeem();
                if (r < 0) return false;
                if (r > 0) spentNotified = true;
            }
            if (spentNotified) continue;
            // Catches spends whose outpoint was not in the set, for instance of an output paid
            // before the begin block, by deriving the address from what the signature script
            // reveals.
            auto pk = txscript::ComputePkScript(in.SignatureScript);
            if (!pk) continue;
            auto a = pk->Address(net);
            if (!a) continue;
            // Addresses are compared as text, so a match needs the same spelling that the address
            // object prints.
            if (!keys.addrs.contains((*a)->String())) continue;
            int r = redeem();
            if (r < 0) return false;
            if (r > 0) spentNotified = true;
        }
        bool recvNotified = false;
        for (uint32_t i = 0; i < msg.TxOut.size(); i++) {
            auto addrs = txscript::ExtractPkScriptAddrs(msg.TxOut[i].PkScript, net);
            if (!addrs) continue;
            for (const auto& a : addrs->Addresses) {
                if (!keys.addrs.contains(a->String())) continue;
                // Inserted before the flag is tested, so each matching output is tracked. If
                // outputs 0 and 2 pay watched addresses, both join the set while a single
                // notification is sent.
                keys.unspent.insert(wire::OutPoint{tx->Hash(), i});
                if (recvNotified) continue;
                auto m = marshalNtfn(zoltjson::NewRecvTxNtfn(hexOf(), details));
                if (!m) {
                    rpcsLog().Errorf("Failed to marshal recvtx notification: {}", m.error());
                    return true;
                }
                if (c.QueueNotification(*m)) return false;
                recvNotified = true;
            }
        }
    }
    return true;
}

// Tells the caller how the scan ended. A failure takes precedence; with none, a null last block
// means that nothing was scanned or the client left, and no finish notification follows.
struct scanResult {
    std::shared_ptr<vornutil::Block> last;
    std::optional<rpcReply> failure;
};

scanResult scanBlockChunks(wsClient& c, const zoltjson::RescanCmd& cmd, rescanKeys& keys,
                           int32_t minHeight, int32_t maxHeight, blockchain::BlockChain& chain) {
    const auto& lim = c.server.NtfnMgr().Limits();
    // Paces the progress notifications. It is polled between blocks, so a slow block delays a
    // report and the scan never waits for a tick.
    base::Ticker ticker(lim.rescanProgress);
    scanResult res;
    // Set together with the last block after a block has been scanned in full, so it is safe to
    // read whenever that pointer is set.
    std::optional<chainhash::Hash> lastHash;
    const bool endGiven = cmd.EndBlock.has_value();
    // At least 1, since a zero or negative setting would give a range that never advances.
    int32_t chunk = lim.rescanChunk > 0 ? lim.rescanChunk : 1;
    int32_t next = minHeight;
    while (next < maxHeight) {
        // Compares by subtraction because next + chunk could overflow near the open-ended limit.
        // With next 100 and chunk 2000, a limit of 5000 gives a range end of 2100, and a limit of
        // 2050 gives 2050.
        int32_t rangeEnd = maxHeight - next > chunk ? next + chunk : maxHeight;
        auto got = chain.HeightRange(next, rangeEnd);
        if (!got) {
            res.failure = dbError("Error looking up block range", got.error());
            return res;
        }
        auto hashes = std::move(*got);
        if (hashes.empty()) {
            if (endGiven) break;
            // At the tip: hand the keys to the live watches while no block connects, so
            // nothing falls between the replay and the notifications.
            auto sync = c.server.Config().SyncMgr;
            auto pause = sync ? sync->Pause() : nullptr;
            // Read during the pause. If the tip is not the block scanned last, the chain moved
            // after the empty lookup, so nothing is registered and the same height is looked up
            // again.
            auto best = chain.BestSnapshot();
            bool registered = false;
            if (!res.last || best->Hash == *lastHash) {
                auto self = c.shared_from_this();
                // Passes on the set as the scan left it, including outputs found on the way and
                // without those seen spent.
                c.server.NtfnMgr().RegisterSpentRequests(self, keys.unspentSlice());
                c.server.NtfnMgr().RegisterTxOutAddressRequests(self, cmd.Addresses);
                registered = true;
            }
            // Closed on both paths; otherwise the chain would still be held back while the loop
            // goes looking for more blocks.
            if (pause) pause->Close();
            if (registered) break;
            continue;
        }
        for (size_t i = 0; i < hashes.size(); i++) {
            auto blk = chain.BlockByHash(hashes[i]);
            if (!blk) {
                if (!blockMissing(blk.error())) {
                    res.failure = dbError("Error looking up block", blk.error());
                    return res;
                }
                // With a fixed end block there is no moving tip to follow, so a vanished block
                // ends the rescan with the reorganization error.
                if (endGiven) {
                    rpcsLog().Errorf("Stopping rescan for reorged block {}", *cmd.EndBlock);
                    res.failure = rpcReply{{}, zoltjson::AsError(ErrRescanReorg)};
                    return res;
                }
                // The i blocks before this one are already scanned. With next 100 and i 5, heights
                // 100 to 104 are done and the fresh list starts at 105.
                next += int32_t(i);
                rpcReply failure;
                auto fresh = recoverFromReorg(chain, next, maxHeight, lastHash, failure);
                if (!fresh) {
                    res.failure = failure;
                    return res;
                }
                if (fresh->empty()) return res;
                hashes = std::move(*fresh);
                // The loop's increment wraps this to 0, so scanning restarts at the first hash of
                // the fresh list.
                i = size_t(-1);
                continue;
            }
            const auto& b = *blk;
            // Checks the seam between two lookups, since the chain may have changed after the
            // previous chunk was scanned.
            if (i == 0 && lastHash) {
                if (auto r = descendantBlock(*lastHash, *b)) {
                    res.failure = *r;
                    return res;
                }
            }
            if (c.quit->Closed()) {
                rpcsLog().Debugf("Stopped rescan at height {} for disconnected client",
                                 b->Height());
                // An empty result drops the last block as well, so the handler sends nothing
                // further to a client that is gone.
                return {};
            }
            if (!rescanBlock(c, keys, *b)) {
                rpcsLog().Debugf("Stopped rescan at height {} for disconnected client",
                                 b->Height());
                return {};
            }
            res.last = b;
            lastHash = b->Hash();
            if (ticker.C()->TryRecv()) {
                auto m = marshalNtfn(zoltjson::NewRescanProgressNtfn(
                    b->Hash().String(), b->Height(), headerTime(b->MsgBlock()->Header)));
                if (!m) {
                    rpcsLog().Errorf("Failed to marshal rescan progress notification: {}",
                                     m.error());
                } else if (c.QueueNotification(*m)) {
                    rpcsLog().Debugf("Stopped rescan at height {} for disconnected client",
                                     b->Height());
                    return {};
                }
            }
        }
        // Counts the hashes received, not the chunk size, because the range may have been cut
        // short at the tip or replaced by a longer one during recovery.
        next += int32_t(hashes.size());
    }
    return res;
}

}  // namespace

rpcReply handleRescan(wsClient& c, const zoltjson::Cmd& cmd) {
    auto* r = cmd.As<zoltjson::RescanCmd>();
    if (!r) return internalErr();
    auto* chain = c.server.Config().Chain;
    if (!chain) return rpcInternal("the chain is not available", "");
    auto ops = deserializeOutpoints(r->OutPoints);
    if (!ops) return {{}, ops.error()};
    if (r->Addresses.size() == 1)
        rpcsLog().Info("Beginning rescan for 1 address");
    else
        rpcsLog().Infof("Beginning rescan for {} addresses", r->Addresses.size());
    rescanKeys keys;
    // The sets drop duplicates from the request. Addresses are stored exactly as the client wrote
    // them.
    keys.addrs.insert(r->Addresses.begin(), r->Addresses.end());
    keys.unspent.insert(ops->begin(), ops->end());

    // Writes height only on success and then returns empty; otherwise it returns the reply to
    // send. A malformed hash and an unknown block get different errors.
    auto heightOf = [&](const std::string& text, int32_t& height) -> std::optional<rpcReply> {
        auto h = chainhash::NewHashFromStr(text);
        if (!h) return rpcReply{{}, zoltjson::AsError(rpcDecodeHexError(text))};
        auto ht = chain->BlockHeightByHash(*h);
        if (!ht)
            return fail(zoltjson::ErrRPCBlockNotFound,
                        "Error getting block: " + ht.error().Message());
        height = *ht;
        return std::nullopt;
    };
    // Without an end block the upper limit stays at the largest height, which makes the scan run
    // on to the tip.
    int32_t minHeight = 0, maxHeight = INT32_MAX;
    if (auto e = heightOf(r->BeginBlock, minHeight)) return *e;
    if (r->EndBlock)
        if (auto e = heightOf(*r->EndBlock, maxHeight)) return *e;

    std::shared_ptr<vornutil::Block> last;
    // With nothing to look for, no block is read through; the current best block is reported as
    // the last one, so the client still gets its finish notification.
    if (keys.addrs.empty() && keys.unspent.empty()) {
        rpcsLog().Info("Skipping rescan as client has no addrs/utxos");
        auto best = chain->BestSnapshot();
        auto b = chain->BlockByHash(best->Hash);
        if (!b)
            return fail(zoltjson::ErrRPCBlockNotFound,
                        "Error getting block: " + b.error().Message());
        last = *b;
    } else {
        auto res = scanBlockChunks(c, *r, keys, minHeight, maxHeight, *chain);
        if (res.failure) return *res.failure;
        if (!res.last) return ok();
        last = res.last;
    }
    // The finish notification is queued before this handler returns its reply.
    if (!c.Disconnected()) {
        auto m = marshalNtfn(zoltjson::NewRescanFinishedNtfn(last->Hash().String(), last->Height(),
                                                             headerTime(last->MsgBlock()->Header)));
        if (!m)
            rpcsLog().Errorf("Failed to marshal rescan finished notification: {}", m.error());
        else
            (void)c.QueueNotification(*m);
    }
    rpcsLog().Info("Finished rescan");
    return ok();
}

rpcReply handleRescanBlocks(wsClient& c, const zoltjson::Cmd& cmd) {
    auto* r = cmd.As<zoltjson::RescanBlocksCmd>();
    if (!r) return internalErr();
    auto filter = c.filter();
    if (!filter)
        return fail(zoltjson::ErrRPCMisc, "Transaction filter must be loaded before rescanning");
    auto* chain = c.server.Config().Chain;
    if (!chain) return rpcInternal("the chain is not available", "");
    std::vector<chainhash::Hash> hashes;
    // All hashes are parsed before any block is fetched, so a malformed one fails the request
    // before the filter is changed.
    for (const auto& text : r->BlockHashes) {
        auto h = chainhash::NewHashFromStr(text);
        if (!h) return {{}, h.error()};
        hashes.push_back(*h);
    }
    std::vector<zoltjson::RescannedBlock> out;
    const auto& net = wsParams(c.server);
    for (size_t i = 0; i < hashes.size(); i++) {
        auto b = chain->BlockByHash(hashes[i]);
        if (!b)
            return fail(zoltjson::ErrRPCBlockNotFound,
                        "Failed to fetch block: " + b.error().Message());
        // The list must form an unbroken chain in ascending order: for hashes A, B, C, block B
        // must name A as its parent and C must name B. The first block has no predecessor to
        // check. This order also lets outputs found in one block match spends in the next.
        if (i > 0 && (*b)->MsgBlock()->Header.PrevBlock != hashes[i - 1])
            return fail(zoltjson::ErrRPCInvalidParameter,
                        fmt::format("Block {} is not a child of {}", hashes[i].String(),
                                    hashes[i - 1].String()));
        auto txs = rescanBlockFilter(*filter, **b, net);
        // Blocks without a match are left out, so the client must pair results by hash and not by
        // position.
        if (!txs.empty())
            out.push_back(zoltjson::RescannedBlock{r->BlockHashes[i], std::move(txs)});
    }
    return {rpcResult::Of(std::move(out)), {}};
}

}  // namespace vornd::rpc
