// Websocket-only commands of the node and the chain notifications it sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zoltjson/chainsvrresults.h"
#include "zoltjson/value.h"

namespace zoltjson {

struct OutPoint {
    std::string Hash;
    uint32_t Index = 0;
};
ZOLT_RECORD(OutPoint, ZF(Hash).json("hash"), ZF(Index).json("index"));

struct BlockDetails {
    int32_t Height = 0;
    std::string Hash;
    int32_t Index = 0;
    int64_t Time = 0;
};
ZOLT_RECORD(BlockDetails, ZF(Height).json("height"), ZF(Hash).json("hash"), ZF(Index).json("index"),
            ZF(Time).json("time"));

// One block of rescanblocks' answer.
struct RescannedBlock {
    std::string Hash;
    List<std::string> Transactions;
};
ZOLT_RECORD(RescannedBlock, ZF(Hash).json("hash"), ZF(Transactions).json("transactions"));

// Websocket-only commands.

struct AuthenticateCmd {
    std::string Username;
    std::string Passphrase;
};
ZOLT_RECORD(AuthenticateCmd, ZF(Username), ZF(Passphrase));

struct LoadTxFilterCmd {
    bool Reload = false;
    std::vector<std::string> Addresses;
    std::vector<OutPoint> OutPoints;
};
ZOLT_RECORD(LoadTxFilterCmd, ZF(Reload), ZF(Addresses), ZF(OutPoints));

struct NotifyBlocksCmd {};
ZOLT_RECORD(NotifyBlocksCmd);

struct NotifyNewTransactionsCmd {
    std::optional<bool> Verbose;
};
ZOLT_RECORD(NotifyNewTransactionsCmd, ZF(Verbose).def("false"));

struct NotifyReceivedCmd {
    std::vector<std::string> Addresses;
};
ZOLT_RECORD(NotifyReceivedCmd, ZF(Addresses));

struct NotifySpentCmd {
    std::vector<OutPoint> OutPoints;
};
ZOLT_RECORD(NotifySpentCmd, ZF(OutPoints));

struct SessionCmd {};
ZOLT_RECORD(SessionCmd);
struct StopNotifyBlocksCmd {};
ZOLT_RECORD(StopNotifyBlocksCmd);
struct StopNotifyNewTransactionsCmd {};
ZOLT_RECORD(StopNotifyNewTransactionsCmd);

struct StopNotifySpentCmd {
    std::vector<OutPoint> OutPoints;
};
ZOLT_RECORD(StopNotifySpentCmd, ZF(OutPoints));

struct StopNotifyReceivedCmd {
    std::vector<std::string> Addresses;
};
ZOLT_RECORD(StopNotifyReceivedCmd, ZF(Addresses));

struct RescanCmd {
    std::string BeginBlock;
    std::vector<std::string> Addresses;
    std::vector<OutPoint> OutPoints;
    std::optional<std::string> EndBlock;
};
ZOLT_RECORD(RescanCmd, ZF(BeginBlock), ZF(Addresses), ZF(OutPoints), ZF(EndBlock));

struct RescanBlocksCmd {
    std::vector<std::string> BlockHashes;
};
ZOLT_RECORD(RescanBlocksCmd, ZF(BlockHashes));

// Chain notifications, sent as requests of version "1.0" with a null id.

struct BlockConnectedNtfn {
    std::string Hash;
    int32_t Height = 0;
    int64_t Time = 0;
};
ZOLT_RECORD(BlockConnectedNtfn, ZF(Hash), ZF(Height), ZF(Time));
BlockConnectedNtfn NewBlockConnectedNtfn(std::string hash, int32_t height, int64_t time);

struct BlockDisconnectedNtfn {
    std::string Hash;
    int32_t Height = 0;
    int64_t Time = 0;
};
ZOLT_RECORD(BlockDisconnectedNtfn, ZF(Hash), ZF(Height), ZF(Time));
BlockDisconnectedNtfn NewBlockDisconnectedNtfn(std::string hash, int32_t height, int64_t time);

struct FilteredBlockConnectedNtfn {
    int32_t Height = 0;
    std::string Header;
    // Absent (null) when none of the block's transactions matched.
    List<std::string> SubscribedTxs;
};
ZOLT_RECORD(FilteredBlockConnectedNtfn, ZF(Height), ZF(Header), ZF(SubscribedTxs));
FilteredBlockConnectedNtfn NewFilteredBlockConnectedNtfn(int32_t height, std::string header,
                                                         std::vector<std::string> subscribedTxs);

struct FilteredBlockDisconnectedNtfn {
    int32_t Height = 0;
    std::string Header;
};
ZOLT_RECORD(FilteredBlockDisconnectedNtfn, ZF(Height), ZF(Header));
FilteredBlockDisconnectedNtfn NewFilteredBlockDisconnectedNtfn(int32_t height, std::string header);

struct RecvTxNtfn {
    std::string HexTx;
    std::optional<BlockDetails> Block;
};
ZOLT_RECORD(RecvTxNtfn, ZF(HexTx), ZF(Block));
RecvTxNtfn NewRecvTxNtfn(std::string hexTx, std::optional<BlockDetails> block);

struct RedeemingTxNtfn {
    std::string HexTx;
    std::optional<BlockDetails> Block;
};
ZOLT_RECORD(RedeemingTxNtfn, ZF(HexTx), ZF(Block));
RedeemingTxNtfn NewRedeemingTxNtfn(std::string hexTx, std::optional<BlockDetails> block);

struct RescanFinishedNtfn {
    std::string Hash;
    int32_t Height = 0;
    int64_t Time = 0;
};
ZOLT_RECORD(RescanFinishedNtfn, ZF(Hash), ZF(Height), ZF(Time));
RescanFinishedNtfn NewRescanFinishedNtfn(std::string hash, int32_t height, int64_t time);

struct RescanProgressNtfn {
    std::string Hash;
    int32_t Height = 0;
    int64_t Time = 0;
};
ZOLT_RECORD(RescanProgressNtfn, ZF(Hash), ZF(Height), ZF(Time));
RescanProgressNtfn NewRescanProgressNtfn(std::string hash, int32_t height, int64_t time);

struct TxAcceptedNtfn {
    std::string TxID;
    double Amount = 0;
};
ZOLT_RECORD(TxAcceptedNtfn, ZF(TxID), ZF(Amount));
TxAcceptedNtfn NewTxAcceptedNtfn(std::string txID, double amount);

struct TxAcceptedVerboseNtfn {
    TxRawResult RawTx;
};
ZOLT_RECORD(TxAcceptedVerboseNtfn, ZF(RawTx));
TxAcceptedVerboseNtfn NewTxAcceptedVerboseNtfn(TxRawResult rawTx);

struct RelevantTxAcceptedNtfn {
    std::string Transaction;
};
ZOLT_RECORD(RelevantTxAcceptedNtfn, ZF(Transaction));
RelevantTxAcceptedNtfn NewRelevantTxAcceptedNtfn(std::string transaction);

namespace internal {
void registerChainSvrWsCmds();
void registerChainSvrWsNtfns();
}  // namespace internal

}  // namespace zoltjson
