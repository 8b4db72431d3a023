/*
 * Merges checkpoint lists and carries the server from start to final wait. Start counts each task
 * in wg before launching it; Stop winds down the miner and the API servers, saves the fee
 * estimator's state and then closes quit, which rebroadcastHandler blocks on. Stop does not wait
 * for the tasks: WaitForShutdown does, and returns once the count in wg is back to zero. Atomic
 * counters let only the first call of Start and of Stop do the work.
 */
#include <algorithm>
#include <map>

#include "vornd/rpcserver.h"
#include "vornd/server.h"

namespace vornd {

namespace {

// The metadata key of the fee estimator's saved state.
constexpr std::string_view estimateFeeDatabaseKey = "estimatefee";

base::ByteSpan keyBytes(std::string_view k) {
    return {reinterpret_cast<const uint8_t*>(k.data()), k.size()};
}

}  // namespace

// An additional checkpoint wins over a default one of the same height, and the result ascends by
// height. With defaults at 100 and 200 and additions at 200 and 150, only 100 is taken from the
// defaults; 150 and the new 200 follow.
std::vector<chaincfg::Checkpoint> mergeCheckpoints(
    const std::vector<chaincfg::Checkpoint>& defaultCheckpoints,
    const std::vector<chaincfg::Checkpoint>& additional) {
    // A later added checkpoint of a height replaces an earlier one.
    std::map<int32_t, chaincfg::Checkpoint> extra;
    for (const auto& c : additional) extra.insert_or_assign(c.Height, c);
    std::vector<chaincfg::Checkpoint> out;
    out.reserve(defaultCheckpoints.size() + extra.size());
    for (const auto& c : defaultCheckpoints)
        if (!extra.contains(c.Height)) out.push_back(c);
    for (auto& [h, c] : extra) out.push_back(c);
    std::sort(out.begin(), out.end(),
              [](const chaincfg::Checkpoint& a, const chaincfg::Checkpoint& b) {
                  return a.Height < b.Height;
              });
    return out;
}

}  // namespace vornd

namespace vornd {

void server::Start() {
    if (started.fetch_add(1) + 1 != 1) return;
    srvrLogger().Trace("Starting server");
    // Counted before the task runs, so that its Done can't come before the Add.
    wg.Add(1);
    goTask([this] { peerHandler(); });
    if (nat && addrManager) {
        wg.Add(1);
        goTask([this] { upnpUpdateThread(*nat, *addrManager, services, quit, wg); });
    }
    if (!cfg->norpc) {
        wg.Add(1);
        goTask([this] { rebroadcastHandler(); });
        startAPIServers();
    }
    startMiner();
}

base::Error server::Stop() {
    auto& log = srvrLogger();
    if (shutdown.fetch_add(1) + 1 != 1) {
        log.Info("Server is already in the process of shutting down");
        return {};
    }
    log.Warn("Server shutting down");
    log.Info("Stopping: cpuMiner");
    stopMiner();
    log.Info("Stopped: cpuMiner");
    if (!cfg->norpc) stopAPIServers();
    log.Info("Saving fee estimate to database");
    saveFeeEstimator();
    log.Info("Fee estimate save complete");
    // Closed last, so tasks that block on quit are released only after the save above has
    // returned.
    quit->Close();
    return {};
}

void server::startAPIServers() {
    if (rpcServer) rpcServer->Start();
    if (gRPCServer) gRPCServer->Start();
}

void server::stopAPIServers() {
    auto& log = srvrLogger();
    log.Info("Stopping: rpcServer");
    if (rpcServer) (void)rpcServer->Stop();
    log.Info("Stopped: rpcServer");
    if (gRPCServer) {
        log.Info("Stopping: grpcServer");
        gRPCServer->Stop();
        log.Info("Stopped: grpcServer");
    }
}

void server::saveFeeEstimator() {
    // Does nothing without a database or an estimator. Otherwise the state is taken before the
    // transaction opens, and an error from Update is dropped, so the shutdown goes on.
    if (!db || !feeEstimator) return;
    auto state = feeEstimator->Save();
    (void)db->Update([&](database::Tx& tx) -> base::Error {
        return tx.Metadata()->Put(keyBytes(estimateFeeDatabaseKey), state);
    });
}

// The miner slot is filled once the CPU miner is linked in.
void server::startMiner() {}
void server::stopMiner() {}

void server::WaitForShutdown() {
    srvrLogger().Info("Waiting for server waitgroup to complete");
    wg.Wait();
    srvrLogger().Info("Server waitgroup completed");
}

}  // namespace vornd
