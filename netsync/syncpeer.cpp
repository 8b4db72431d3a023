// Choosing the sync peer, starting the download from it, and the health check that
// replaces a slow, stalled, lagging or departed one.
#include <algorithm>
#include <random>
#include <thread>

#include "base/net.h"
#include "base/select.h"
#include "netsync/log.h"
#include "netsync/manager.h"
#include "peer/log.h"

namespace netsync {

namespace {
// One generator per thread, so drawing from it needs no lock.
std::mt19937_64& rng() {
    thread_local std::mt19937_64 r{std::random_device{}()};
    return r;
}
}  // namespace

bool SyncManager::isSyncCandidate(const peer::Peer& p) const {
    if (isRegTest()) {
        if (regTestSyncAnyHost) return true;
        auto hp = base::SplitHostPort(p.Addr());
        if (!hp) return false;
        return hp->first == "127.0.0.1" || hp->first == "localhost";
    }
    return (p.Services() & wire::SFNodeNetwork) == wire::SFNodeNetwork;
}

// Does nothing while a sync peer is set. If no candidate or locator is found it returns with none
// set, and the next health check tries again through selectNewSyncPeer.
void SyncManager::startSync() {
    if (syncPeer) return;
    auto best = chain->BestSnapshot();

    // Peers below the node's height are passed over, and those level with it are used when nobody
    // is higher.
    std::vector<peer::PeerPtr> higher, equal;
    for (const auto& [_, state] : peerStates) {
        if (!state.syncCandidate || !state.peer->Connected()) continue;
        int32_t last = state.peer->LastBlock();
        if (last == best->Height) {
            equal.push_back(state.peer);
        } else if (last > best->Height) {
            higher.push_back(state.peer);
        }
    }
    auto& from = higher.empty() ? equal : higher;
    if (from.empty()) {
        log().Warn("No sync peer candidates available");
        return;
    }
    // The distribution includes both ends, hence size() - 1; the empty case has returned above, so
    // this cannot wrap.
    peer::PeerPtr best_peer =
        from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng())];

    requestedBlocks.clear();

    auto locator = chain->LatestBlockLocator();
    if (!locator) {
        log().Errorf("Failed to get block locator for the latest block: {}",
                     locator.error().Message());
        return;
    }

    log().Infof("Syncing to block height {} from peer {}", best_peer->LastBlock(),
                best_peer->Addr());

    // At height 0 with the next checkpoint at 12, this asks for headers 1 to 12. Past the last
    // checkpoint, a normal node asks for blocks and a fast-syncing one waits for the chain's
    // signal.
    if (nextCheckpoint && best->Height < nextCheckpoint->Height && !isRegTest()) {
        (void)best_peer->PushGetHeadersMsg(*locator, nextCheckpoint->Hash);
        headersFirstMode = true;
        log().Infof("Downloading headers for blocks {} to {} from peer {}", best->Height + 1,
                    nextCheckpoint->Height, best_peer->Addr());
    } else if (!fastSyncMode) {
        (void)best_peer->PushGetBlocksMsg(*locator, chainhash::Hash{});
    } else if (!nextCheckpoint) {
        startFastSyncWait();
    }

    best_peer->SetSyncPeer(true);
    setSyncPeer(best_peer);
    // The byte count is the baseline for the first interval, and the block time starts now so that
    // a new peer gets the full allowance before it counts as stalled.
    syncPeerState s;
    s.recvBytes = best_peer->BytesReceived();
    s.lastBlockTime = hooks().now();
    syncPeerState_ = s;
}

// Waits for the chain's fast-sync signal on a task of its own and hands the rest
// to the loop. One waiting task at a time.
void SyncManager::startFastSyncWait() {
    if (fastSyncWaiting) return;
    fastSyncWaiting = true;
    auto done = chain->FastSyncDoneChan();
    // Counted before the thread starts, so that a wait on the group cannot miss it.
    wg.Add(1);
    std::thread([this, done] {
        bool signalled = false;
        base::Select().Recv(done, [&] { signalled = true; }).Recv(&quit).Wait();
        if (signalled) send(fastSyncDoneMsg{});
        wg.Done();
    }).detach();
}

// Returns 0 when too few candidates are at or above topBlock(), which the caller's comparison
// treats as no reason to switch. Heights 100 100 101 103 110 give 101.
int32_t SyncManager::medianSyncPeerCandidateBlockHeight() const {
    int32_t top = topBlock();
    std::vector<int32_t> heights;
    for (const auto& [_, state] : peerStates) {
        if (!state.syncCandidate || !state.peer->Connected()) continue;
        int32_t h = std::max(state.peer->LastBlock(), state.peer->StartingHeight());
        if (h >= top) heights.push_back(h);
    }
    if (heights.size() < size_t(minSyncPeerMedianHeights)) return 0;
    std::sort(heights.begin(), heights.end());
    size_t n = heights.size();
    if (n % 2 == 1) return heights[n / 2];
    // Added in 64 bits so that two large heights cannot overflow; 100 and 101 give 100, as the
    // half is dropped.
    return int32_t((int64_t(heights[n / 2 - 1]) + heights[n / 2]) / 2);
}

void SyncManager::handleCheckSyncPeer() {
    if (shuttingDown()) return;
    if (!syncPeer) return selectNewSyncPeer();
    if (!syncPeer->Connected()) return updateSyncPeer();
    if (medianSyncPeerCandidateBlockHeight() > topBlock()) return updateSyncPeer();

    // The counters as they are now, whichever way the check ends.
    uint64_t recvNow = syncPeer->BytesReceived();
    // The destructor moves the counters on at every return below. It runs after validNetworkSpeed
    // has read them, so a tick judges the interval before the one just ended.
    struct finally {
        SyncManager* sm;
        peer::Peer* checked;
        uint64_t recv;
        ~finally() {
            // A replacement has made a new state that this tick must not touch.
            if (!sm->syncPeerState_ || sm->syncPeer.get() != checked) return;
            sm->syncPeerState_->ticks++;
            sm->syncPeerState_->recvBytesLastTick = sm->syncPeerState_->recvBytes;
            sm->syncPeerState_->recvBytes = recv;
        }
    } update{this, syncPeer.get(), recvNow};

    int violations = validNetworkSpeed();
    bool recentBlock = hooks().now() - syncPeerState_->lastBlockTime <= maxLastBlockTime;
    if (violations < maxNetworkViolations && recentBlock) return;

    auto best = chain->BestSnapshot();
    const chaincfg::Checkpoint* last = lastCheckpoint();
    // The peer is not to blame if there is nothing left to fetch or the node is busy flushing, so
    // both measures start afresh.
    if (best->Height == topBlock() || chain->UtxoCacheFlushInProgress() ||
        (fastSyncMode && last && best->Height == last->Height)) {
        syncPeerState_->lastBlockTime = hooks().now();
        syncPeerState_->violations = 0;
        return;
    }
    updateSyncPeer();
}

int SyncManager::validNetworkSpeed() {
    auto& s = *syncPeerState_;
    // At the first tick recvBytes is still the baseline and no interval has been recorded.
    if (s.ticks == 0) return 0;
    uint64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(syncPeerTickerInterval).count();
    // Over 30 s, 39,996 bytes make 1,333 B/s and 1,620,000 bytes make 54,000 B/s. One fast
    // interval clears the count, so violations must be consecutive.
    uint64_t speed = (s.recvBytes - s.recvBytesLastTick) / seconds;
    if (speed < minSyncPeerNetworkSpeed) {
        s.violations++;
    } else {
        s.violations = 0;
    }
    return s.violations;
}

void SyncManager::updateSyncPeer() {
    if (shuttingDown()) return;
    if (syncPeer) {
        if (auto it = peerStates.find(syncPeer.get()); it != peerStates.end()) {
            clearRequestedState(it->second);
        }
        // lastBlockTime is on the hooks' clock, so its age is carried over to the system clock for
        // the log.
        auto lastBlock = std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             syncPeerState_->lastBlockTime - hooks().now());
        log().Infof("Updating sync peer, last block: {}, violations: {}",
                    peer::formatTime(std::chrono::floor<std::chrono::seconds>(lastBlock)),
                    syncPeerState_->violations);
        // Disconnected before the new choice, because startSync skips unconnected peers and would
        // otherwise be free to pick this one again.
        syncPeer->Disconnect();
        syncPeer->SetSyncPeer(false);
    } else {
        log().Info("Updating sync peer, retrying.");
    }
    selectNewSyncPeer();
}

void SyncManager::selectNewSyncPeer() {
    // Must come before startSync, which returns at once while a sync peer is set.
    setSyncPeer(nullptr);
    syncPeerState_.reset();
    if (headersFirstMode) {
        auto best = chain->BestSnapshot();
        // Headers collected from the old peer are dropped, and the header download starts again
        // from the current best block.
        resetHeaderState(best->Hash, best->Height);
    }
    startSync();
}

}  // namespace netsync
