#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "blockchain/chain.h"
#include "blockchain/difficulty.h"
#include "mempool/estimatefee.h"
#include "mining/cpuminer/cpuminer.h"
#include "vornd/config/config.h"
#include "vornd/config/log.h"
#include "vornd/rpc/rpcserverdifficulty.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "wire/protocol.h"
#include "zoltjson/chainsvrcmds.h"
#include "zoltjson/walletsvrcmds.h"

namespace vornd::rpc {

using vornd::config::rpcsLog;

namespace {

constexpr std::string_view noPayAddresses = "No payment addresses specified via --miningaddr";

base::Result<double> networkHashPS(rpcServer& s, std::optional<int32_t> blocksOpt,
                                   std::optional<int32_t> heightOpt) {
    const auto& cfg = s.Config();
    auto best = cfg.Chain->BestSnapshot();
    int64_t endHeight = heightOpt.value_or(-1);
    if (endHeight > best->Height || endHeight == 0) return 0.0;
    if (endHeight < 0) endHeight = best->Height;

    const int64_t perPeriod = cfg.ChainParams->TargetTimespan / cfg.ChainParams->TargetTimePerBlock;
    const int64_t blocks = blocksOpt.value_or(120);
    int64_t startHeight = blocks > 0 ? endHeight - blocks : endHeight - (endHeight % perPeriod) - 1;
    startHeight = std::max<int64_t>(startHeight, 0);
    rpcsLog().Debugf("Calculating network hashes per second from {} to {}", startHeight, endHeight);

    int64_t minTime = 0, maxTime = 0;
    double totalWork = 0;
    for (int64_t h = startHeight; h <= endHeight; h++) {
        auto hash = cfg.Chain->BlockHashByHeight(int32_t(h));
        if (!hash) {
            return base::Fail(zoltjson::AsError(
                internalRPCError(hash.error().Message(), "Failed to fetch block hash")));
        }
        auto header = cfg.Chain->HeaderByHash(*hash);
        if (!header) {
            return base::Fail(zoltjson::AsError(
                internalRPCError(header.error().Message(), "Failed to fetch block header")));
        }
        const int64_t t = header->Timestamp.time_since_epoch().count();
        if (h == startHeight) {
            minTime = maxTime = t;
            continue;
        }
        totalWork += blockchain::CalcWork(header->Bits).convert_to<double>();
        minTime = std::min(minTime, t);
        maxTime = std::max(maxTime, t);
    }
    const int64_t span = maxTime - minTime;
    if (span == 0) return 0.0;
    return double(static_cast<long double>(totalWork) / static_cast<long double>(span));
}

}  // namespace

rpcReply handleGetNetworkHashPS(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::GetNetworkHashPSCmd>();
    auto r = networkHashPS(s, c.Blocks, c.Height);
    if (!r) return {{}, r.error()};
    return {rpcResult::Of(*r), {}};
}

rpcReply handleGetMiningInfo(rpcServer& s, const zoltjson::Cmd&, const closeChan&) {
    const auto& cfg = s.Config();
    auto hps = networkHashPS(s, std::nullopt, std::nullopt);
    if (!hps) return {{}, hps.error()};
    auto best = cfg.Chain->BestSnapshot();
    zoltjson::GetMiningInfoResult r;
    r.Blocks = best->Height;
    r.CurrentBlockSize = best->BlockSize;
    r.CurrentBlockTx = best->NumTxns;
    r.Difficulty = getDifficultyRatio(best->Bits, *cfg.ChainParams);
    if (cfg.CPUMiner) {
        r.Generate = cfg.CPUMiner->IsMining();
        r.GenProcLimit = cfg.CPUMiner->NumWorkers();
        r.HashesPerSec = int64_t(cfg.CPUMiner->HashesPerSecond());
    }
    r.NetworkHashPS = *hps;
    if (cfg.TxMemPool) r.PooledTx = uint64_t(cfg.TxMemPool->Count());
    r.TestNet = vornd::config::cfg && vornd::config::cfg->testnet;
    return {rpcResult::Of(std::move(r)), {}};
}

rpcReply handleGetGenerate(rpcServer& s, const zoltjson::Cmd&, const closeChan&) {
    auto* m = s.Config().CPUMiner;
    return {rpcResult::Of(m != nullptr && m->IsMining()), {}};
}

rpcReply handleGetHashesPerSec(rpcServer& s, const zoltjson::Cmd&, const closeChan&) {
    auto* m = s.Config().CPUMiner;
    return {rpcResult::Of(m ? int64_t(m->HashesPerSecond()) : int64_t(0)), {}};
}

rpcReply handleGenerate(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::GenerateCmd>();
    const auto& cfg = s.Config();
    if (!vornd::config::cfg || vornd::config::cfg->miningAddrs.empty()) {
        return rpcFail(zoltjson::ErrRPCInternal.Code, std::string(noPayAddresses));
    }
    if (!cfg.ChainParams->GenerateSupported) {
        return rpcFail(zoltjson::ErrRPCDifficulty,
                       fmt::format("No support for `generate` on the current network, {}, as "
                                   "it's unlikely to be possible to mine a block with the CPU.",
                                   wire::String(cfg.ChainParams->Net)));
    }
    if (c.NumBlocks == 0) {
        return rpcFail(zoltjson::ErrRPCInternal.Code,
                       "Please request a nonzero number of blocks to generate.");
    }
    if (!cfg.CPUMiner) return rpcFail(zoltjson::ErrRPCInternal.Code, "CPU miner is not available");
    auto hashes = cfg.CPUMiner->GenerateNBlocks(c.NumBlocks);
    if (!hashes) return rpcFail(zoltjson::ErrRPCInternal.Code, hashes.error().Message());
    std::vector<std::string> out;
    out.reserve(hashes->size());
    for (const auto& h : *hashes) out.push_back(h.String());
    return {rpcResult::Of(std::move(out)), {}};
}

rpcReply handleGetMempoolInfo(rpcServer& s, const zoltjson::Cmd&, const closeChan&) {
    zoltjson::GetMempoolInfoResult r;
    if (auto* p = s.Config().TxMemPool) {
        auto descs = p->TxDescs();
        r.Size = int64_t(descs.size());
        for (const auto& d : descs) r.Bytes += int64_t(d->Tx->MsgTx()->SerializeSize());
    }
    return {rpcResult::Of(r), {}};
}

rpcReply handleGetRawMempool(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::GetRawMempoolCmd>();
    auto* p = s.Config().TxMemPool;
    if (c.Verbose.value_or(false)) {
        std::map<std::string, zoltjson::GetRawMempoolVerboseResult> m;
        if (p) m = p->RawMempoolVerbose();
        return {rpcResult::Of(std::move(m)), {}};
    }
    std::vector<std::string> ids;
    if (p) {
        for (const auto& d : p->TxDescs()) ids.push_back(d->Tx->Hash().String());
    }
    return {rpcResult::Of(std::move(ids)), {}};
}

rpcReply handleEstimateFee(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::EstimateFeeCmd>();
    auto* est = s.Config().FeeEstimator;
    if (!est) return {{}, base::New("Fee estimation disabled")};
    if (c.NumBlocks <= 0) {
        return {rpcResult::Of(-1.0), base::New("Parameter NumBlocks must be positive")};
    }
    // A target past 32 bits is still past the estimator's range, never a small one.
    const auto target =
        uint32_t(std::min<int64_t>(c.NumBlocks, std::numeric_limits<uint32_t>::max()));
    auto fee = est->EstimateFee(target);
    if (!fee) return {rpcResult::Of(-1.0), fee.error()};
    return {rpcResult::Of(double(*fee)), {}};
}

}  // namespace vornd::rpc
