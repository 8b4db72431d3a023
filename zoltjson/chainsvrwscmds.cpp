#include "zoltjson/chainsvrwscmds.h"

#include "zoltjson/register.h"

namespace zoltjson {

BlockConnectedNtfn NewBlockConnectedNtfn(std::string hash, int32_t height, int64_t time) {
    return {std::move(hash), height, time};
}
BlockDisconnectedNtfn NewBlockDisconnectedNtfn(std::string hash, int32_t height, int64_t time) {
    return {std::move(hash), height, time};
}
FilteredBlockConnectedNtfn NewFilteredBlockConnectedNtfn(int32_t height, std::string header,
                                                         std::vector<std::string> subscribedTxs) {
    return {height, std::move(header), std::move(subscribedTxs)};
}
FilteredBlockDisconnectedNtfn NewFilteredBlockDisconnectedNtfn(int32_t height, std::string header) {
    return {height, std::move(header)};
}
RecvTxNtfn NewRecvTxNtfn(std::string hexTx, std::optional<BlockDetails> block) {
    return {std::move(hexTx), std::move(block)};
}
RedeemingTxNtfn NewRedeemingTxNtfn(std::string hexTx, std::optional<BlockDetails> block) {
    return {std::move(hexTx), std::move(block)};
}
RescanFinishedNtfn NewRescanFinishedNtfn(std::string hash, int32_t height, int64_t time) {
    return {std::move(hash), height, time};
}
RescanProgressNtfn NewRescanProgressNtfn(std::string hash, int32_t height, int64_t time) {
    return {std::move(hash), height, time};
}
TxAcceptedNtfn NewTxAcceptedNtfn(std::string txID, double amount) {
    return {std::move(txID), amount};
}
TxAcceptedVerboseNtfn NewTxAcceptedVerboseNtfn(TxRawResult rawTx) { return {std::move(rawTx)}; }
RelevantTxAcceptedNtfn NewRelevantTxAcceptedNtfn(std::string transaction) {
    return {std::move(transaction)};
}

namespace internal {

void registerChainSvrWsCmds() {
    constexpr UsageFlag flags = UFWebsocketOnly;
    reg<AuthenticateCmd>("authenticate", flags);
    reg<LoadTxFilterCmd>("loadtxfilter", flags);
    reg<NotifyBlocksCmd>("notifyblocks", flags);
    reg<NotifyNewTransactionsCmd>("notifynewtransactions", flags);
    reg<NotifyReceivedCmd>("notifyreceived", flags);
    reg<NotifySpentCmd>("notifyspent", flags);
    reg<SessionCmd>("session", flags);
    reg<StopNotifyBlocksCmd>("stopnotifyblocks", flags);
    reg<StopNotifyNewTransactionsCmd>("stopnotifynewtransactions", flags);
    reg<StopNotifySpentCmd>("stopnotifyspent", flags);
    reg<StopNotifyReceivedCmd>("stopnotifyreceived", flags);
    reg<RescanCmd>("rescan", flags);
    reg<RescanBlocksCmd>("rescanblocks", flags);
}

void registerChainSvrWsNtfns() {
    constexpr UsageFlag flags = UFWebsocketOnly | UFNotification;
    reg<BlockConnectedNtfn>("blockconnected", flags);
    reg<BlockDisconnectedNtfn>("blockdisconnected", flags);
    reg<FilteredBlockConnectedNtfn>("filteredblockconnected", flags);
    reg<FilteredBlockDisconnectedNtfn>("filteredblockdisconnected", flags);
    reg<RecvTxNtfn>("recvtx", flags);
    reg<RedeemingTxNtfn>("redeemingtx", flags);
    reg<RescanFinishedNtfn>("rescanfinished", flags);
    reg<RescanProgressNtfn>("rescanprogress", flags);
    reg<TxAcceptedNtfn>("txaccepted", flags);
    reg<TxAcceptedVerboseNtfn>("txacceptedverbose", flags);
    reg<RelevantTxAcceptedNtfn>("relevanttxaccepted", flags);
}

}  // namespace internal
}  // namespace zoltjson
