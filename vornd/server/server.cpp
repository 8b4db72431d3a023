/*
 * Builds the server record with its channels, clock and caches, takes it apart again, and runs the
 * short tasks it starts for peers. Closing quit is the common stop signal: the destructor gives it
 * first, then ends connections, joins the tasks, and only then releases the parts they may use.
 */
#include "vornd/server/server.h"

#include <chrono>

#include "vornd/config/log.h"
#include "vornd/rpc/rpcserver.h"

namespace vornd::server {

using vornd::config::config;
using vornd::config::subsystemLogger;
using vornd::rpc::rpcServer;

const std::string userAgentName = "/vornd";
const std::string userAgentVersion = fmt::format("{}.{}.{}", 0, 20, 0);

// Built on first use; the reference is mutable, so a logger replaced here is what the four
// accessors below return from then on.
serverLoggers& serverLogs() {
    static serverLoggers l{subsystemLogger("SRVR"), subsystemLogger("PEER"),
                           subsystemLogger("INDX"), subsystemLogger("TXMP")};
    return l;
}
vornlog::Logger& srvrLogger() { return *serverLogs().srvr; }
vornlog::Logger& peerLogger() { return *serverLogs().peer; }
vornlog::Logger& indxLogger() { return *serverLogs().indx; }
vornlog::Logger& txmpLogger() { return *serverLogs().txmp; }

server::server(std::shared_ptr<const config> c, const chaincfg::Params& params,
               std::vector<std::string> blacklist, std::vector<std::string> whitelist)
    : agentBlacklist(std::move(blacklist)),
      agentWhitelist(std::move(whitelist)),
      cfg(std::move(c)) {
    // A negative option would turn into a huge capacity when cast: -1 becomes 0, while 125 stays
    // 125.
    size_t maxPeers = cfg->maxpeers > 0 ? static_cast<size_t>(cfg->maxpeers) : 0;
    startupTime = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    chainParams = &params;
    // Buffered, so a submission hands its change over without meeting the task.
    modifyRebroadcastInv = base::MakeChan<rebroadcastChange>(rebroadcastChangeBuffer);
    newPeers = base::MakeChan<serverPeerPtr>(maxPeers);
    donePeers = base::MakeChan<serverPeerPtr>(maxPeers);
    banPeers = base::MakeChan<serverPeerPtr>(maxPeers);
    maybeAddDirectRelayPeer = base::MakeChan<maybeAddDirectRelayPeerMsg>();
    query = base::MakeChan<queryMsg>();
    relayInv = base::MakeChan<relayMsg>(maxPeers);
    relayCmpctBlock = base::MakeChan<std::shared_ptr<wire::MsgCmpctBlock>>();
    broadcast = base::MakeChan<broadcastMsg>(maxPeers);
    peerHeightsUpdate = base::MakeChan<updatePeerHeightsMsg>();
    quit = base::MakeChan<std::monostate>();
    timeSource = blockchain::NewMedianTime();
    sigCache = txscript::NewSigCache(cfg->sigcachemaxsize);
    hashCache = txscript::NewHashCache(cfg->sigcachemaxsize);
}

server::~server() {
    // Stop may have closed quit already, hence the check. Tasks waiting on it must be released
    // before the join below.
    if (!quit->Closed()) quit->Close();
    stopConnManager();
    // Peers still in their handshake hold done handlers; end them so the handlers
    // and every short task can be joined.
    disconnectLivePeers();
    tasksWg_.Wait();
    // The API servers hold raw pointers into the other parts and the adapters.
    gRPCServer.reset();
    rpcServer.reset();
    keep_.clear();
    cpuMiner.reset();
    syncManager.reset();
}

void server::stopConnManager() {
    if (!connManager) return;
    // The stop may be requested more than once; a second caller waits here until the first has
    // finished.
    std::call_once(connStopOnce_, [&] {
        connManager->Stop();
        connManager->Wait();
    });
}

void server::goTask(std::function<void()> f) {
    // Counted before the thread exists, or a Wait in between could miss the task.
    tasksWg_.Add(1);
    std::thread([this, f = std::move(f)]() mutable {
        {
            // Moved into an inner scope so that f's captures are destroyed before Done; after it
            // the server itself may be gone.
            auto run = std::move(f);
            run();
        }
        tasksWg_.Done();
    }).detach();
}

}  // namespace vornd::server
