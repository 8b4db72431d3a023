/*
 * Runs the sync manager as one event loop on its own thread, fed by a bounded queue of typed
 * messages. Callers on other threads enqueue a message and, where an answer is wanted, wait on a
 * reply queue that travels inside it; the loop takes messages one at a time and hands each to its
 * handler, so peer states, request sets and header list need no lock. Two things cross threads by
 * other means: a second, mutex-guarded pointer to the sync peer, and a flag object that links the
 * chain's callback to the manager. Closing the quit queue wakes the loop and blocked senders; the
 * loop then answers leftovers, flushes the chain and signals its end.
 */
#include "netsync/manager.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/select.h"
#include "netsync/log.h"
#include "wire/msggetdata.h"

namespace netsync {

// The object is built on the first call and shared from then on. Nothing locks its fields, and the
// loop reads ticks once as it begins, so set them before Start.
Hooks& hooks() {
    static Hooks h;
    return h;
}

namespace {
// Inherits the call operator of each lambda, so std::visit picks the handler by overload
// resolution. A lambda naming the exact message type beats a generic const auto& one, which
// therefore serves as the fallback.
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;
}  // namespace

// A negative MaxPeers counts as 0 before the conversion to size_t, which would otherwise turn it
// into a huge capacity. With MaxPeers 125 the queue holds 375 messages.
SyncManager::SyncManager(const Config& config)
    : peerNotifier(config.PeerNotifier),
      chain(config.Chain),
      txMemPool(config.TxMemPool),
      chainParams(config.ChainParams),
      progressLogger("Processed", log()),
      msgChan(size_t(std::max(config.MaxPeers, 0)) * 3),
      feeEstimator(config.FeeEstimator),
      minSyncPeerNetworkSpeed(config.MinSyncPeerNetworkSpeed),
      fastSyncMode(config.FastSyncMode),
      regTestSyncAnyHost(config.RegTestSyncAnyHost) {
    // A default-made list iterator may not be compared with end(), so it gets the "none" value
    // here.
    startHeader = headerList.end();
}

base::Result<std::unique_ptr<SyncManager>> SyncManager::New(const Config& config) {
    std::unique_ptr<SyncManager> sm(new SyncManager(config));
    auto best = sm->chain->BestSnapshot();
    if (config.DisableCheckpoints) {
        log().Info("Checkpoints are disabled");
    } else {
        // The checkpoint must be set before resetHeaderState, which seeds the header list only
        // when there is one. At or above the last checkpoint the result is null and the list stays
        // empty.
        sm->nextCheckpoint = sm->findNextHeaderCheckpoint(best->Height);
        if (sm->nextCheckpoint) sm->resetHeaderState(best->Hash, best->Height);
    }
    // The chain holds the callback as long as it lives; the manager must therefore
    // outlive every notification, which the server's shut-down order ensures (the
    // chain is the last thing closed). A manager destroyed earlier unhooks itself.
    SyncManager* raw = sm.get();
    auto alive = raw->alive_;
    // The callback captures the shared flag, not the manager, so it stays valid after the manager
    // is gone and then does nothing. The shared lock lets notifications from several tasks run
    // side by side while holding off the destructor.
    sm->chain->Subscribe([alive](const blockchain::Notification& n) {
        std::shared_lock lk(alive->mtx);
        if (alive->sm) alive->sm->handleBlockchainNotification(n);
    });
    alive->sm = raw;
    return sm;
}

// The loop is ended first because its thread works on this object. The exclusive lock then waits
// for callbacks still inside handleBlockchainNotification; later ones find a null pointer.
SyncManager::~SyncManager() {
    if (shutdown.load() == 0) Stop();
    std::unique_lock lk(alive_->mtx);
    alive_->sm = nullptr;
}

void SyncManager::Start() {
    if (started.fetch_add(1) + 1 != 1) return;
    log().Trace("Starting sync manager");
    // Counted before the thread exists, so that a Stop right after Start waits for it. The thread
    // is detached, which leaves wg as the only way to wait for its end.
    wg.Add(1);
    std::thread([this] { blockHandler(); }).detach();
}

base::Error SyncManager::Stop() {
    // The counter lets one caller through, so quit is closed once. A later caller returns at once,
    // without waiting for the loop to finish.
    if (shutdown.fetch_add(1) != 0) {
        log().Warn("Sync manager is already in the process of shutting down");
        return {};
    }
    log().Info("Sync manager shutting down");
    quit.Close();
    wg.Wait();
    return {};
}

bool SyncManager::shuttingDown() const { return shutdown.load() != 0; }

// ---- Queueing.

bool SyncManager::send(message m) {
    bool sent = false;
    base::Select().Send(&msgChan, std::move(m), [&](bool ok) { sent = ok; }).Recv(&quit).Wait();
    return sent;
}

// Closing is the fallback when the reply finds no room: a taker is woken either way. It never
// blocks, so it can also run on a caller's thread at shut-down.
void SyncManager::answer(const DoneChan& reply) {
    if (!reply) return;
    if (!reply->TrySend({})) reply->Close();
}

void SyncManager::replyDone(const DoneChan& reply) {
    if (!reply) return;
    if (reply->TrySend({})) return;
    // A rendezvous queue: wait for its taker, but not past shut-down.
    bool sent = false;
    base::Select().Send(reply, {}, [&](bool ok) { sent = ok; }).Recv(&quit).Wait();
    if (!sent) answer(reply);
}

void SyncManager::NewPeer(const peer::PeerPtr& p, DoneChan done) {
    if (!p->Connected()) return;
    if (shuttingDown()) return answer(done);
    if (!send(newPeerMsg{p, done})) answer(done);
}

void SyncManager::DonePeer(const peer::PeerPtr& p, DoneChan done) {
    if (shuttingDown()) return answer(done);
    if (!send(donePeerMsg{p, done})) answer(done);
}

void SyncManager::QueueTx(std::shared_ptr<vornutil::Tx> tx, const peer::PeerPtr& p, DoneChan done) {
    if (shuttingDown()) return answer(done);
    if (!send(txMsg{std::move(tx), p, done})) answer(done);
}

void SyncManager::QueueBlock(std::shared_ptr<vornutil::Block> block, const peer::PeerPtr& p,
                             DoneChan done) {
    if (shuttingDown()) return answer(done);
    if (!send(blockMsg{std::move(block), p, done})) answer(done);
}

// There is no reply queue here, so a message refused at shut-down is simply dropped and the result
// of send ignored.
void SyncManager::QueueBlockError(const chainhash::Hash& hash, const peer::PeerPtr& p) {
    if (shuttingDown()) return;
    send(blockErrorMsg{hash, p});
}

void SyncManager::QueueInv(std::shared_ptr<wire::MsgInv> inv, const peer::PeerPtr& p) {
    if (shuttingDown()) return;
    send(invMsg{std::move(inv), p});
}

void SyncManager::QueueHeaders(std::shared_ptr<wire::MsgHeaders> headers, const peer::PeerPtr& p) {
    if (shuttingDown()) return;
    send(headersMsg{std::move(headers), p});
}

// Waiting on quit as well is essential: answerLeftovers drops queries without replying to them. An
// empty result means the loop gave no answer, and each caller maps it to its own default.
template <class T>
std::optional<T> SyncManager::await(const base::ChanPtr<T>& reply) {
    std::optional<T> got;
    base::Select().Recv(reply, [&](std::optional<T> v) { got = std::move(v); }).Recv(&quit).Wait();
    // The loop may have answered just before it ended.
    if (!got) got = reply->TryRecv();
    return got;
}

// Room for one reply lets the loop leave the answer without waiting. The result 0 stands both for
// no sync peer and for a stopped manager.
int32_t SyncManager::SyncPeerID() {
    auto reply = base::MakeChan<int32_t>(1);
    if (!send(getSyncPeerMsg{reply})) return 0;
    return await(reply).value_or(0);
}

base::Result<bool> SyncManager::ProcessBlock(std::shared_ptr<vornutil::Block> block,
                                             blockchain::BehaviorFlags flags) {
    auto reply = base::MakeChan<processBlockResponse>(1);
    auto stopped = [] { return base::Errorf("sync manager is shutting down"); };
    if (!send(processBlockMsg{std::move(block), flags, reply})) return std::unexpected(stopped());
    auto r = await(reply);
    if (!r) return std::unexpected(stopped());
    if (r->err) return std::unexpected(r->err);
    return r->isOrphan;
}

bool SyncManager::IsCurrent() {
    auto reply = base::MakeChan<bool>(1);
    if (!send(isCurrentMsg{reply})) return false;
    return await(reply).value_or(false);
}

// Returns once the message is queued, not once the loop has halted; messages ahead of it are still
// handled. If queueing fails, the caller still gets a queue with room for its one value.
base::ChanPtr<std::monostate> SyncManager::Pause() {
    auto c = base::MakeChan<std::monostate>(1);
    send(pauseMsg{c});
    return c;
}

uint64_t SyncManager::SyncHeight() {
    peer::PeerPtr p;
    {
        // Only the pointer is copied under the lock; the copy keeps the peer alive while its
        // heights are read outside it.
        std::lock_guard lk(syncPeerPubMtx);
        p = syncPeerPub;
    }
    if (!p) return 0;
    return uint64_t(int64_t(std::max(p->LastBlock(), p->StartingHeight())));
}

// ---- The loop.

void SyncManager::blockHandler() {
    std::optional<base::Ticker> ticker;
    base::ChanPtr<base::TimePoint> ticks = hooks().ticks;
    if (!ticks) {
        ticker.emplace(syncPeerTickerInterval);
        ticks = ticker->C();
    }
    bool done = false;
    while (!done) {
        base::Select()
            .Recv(&quit, [&] { done = true; })
            .Recv(&msgChan,
                  [&](std::optional<message> m) {
                      if (m) dispatch(*m);
                  })
            .Recv(ticks, [&] { handleCheckSyncPeer(); })
            .Wait();
    }
    // Waiting callers are answered before the flush, so they don't wait for it. wg.Done comes
    // last, since Stop may return and the manager be destroyed as soon as it has run.
    if (ticker) ticker->Stop();
    answerLeftovers();

    log().Debug("Block handler shutting down: flushing blockchain caches...");
    if (auto err = chain->FlushCachedState(blockchain::FlushRequired)) {
        log().Errorf("Error while flushing blockchain caches: {}", err.Message());
    }
    log().Trace("Block handler done");
    wg.Done();
}

// Senders of messages still queued wait for a reply; they get one without the
// message being handled.
void SyncManager::answerLeftovers() {
    // Messages without a done queue need nothing here: callers waiting for a query's result use
    // await, which quit also wakes.
    while (auto m = msgChan.TryRecv()) {
        std::visit(overloaded{
                       [](const newPeerMsg& m) { answer(m.reply); },
                       [](const donePeerMsg& m) { answer(m.reply); },
                       [](const txMsg& m) { answer(m.reply); },
                       [](const blockMsg& m) { answer(m.reply); },
                       [](const pauseMsg&) {},
                       [](const auto&) {},
                   },
                   *m);
    }
}

// Done replies follow the handler, so whoever takes one knows that the message has been dealt
// with.
void SyncManager::dispatch(message& msg) {
    std::visit(overloaded{
                   [&](newPeerMsg& m) {
                       handleNewPeerMsg(m.peer);
                       replyDone(m.reply);
                   },
                   [&](donePeerMsg& m) {
                       handleDonePeerMsg(m.peer);
                       replyDone(m.reply);
                   },
                   [&](txMsg& m) {
                       handleTxMsg(m);
                       replyDone(m.reply);
                   },
                   [&](blockMsg& m) {
                       handleBlockMsg(m);
                       replyDone(m.reply);
                   },
                   [&](invMsg& m) { handleInvMsg(m); },
                   [&](headersMsg& m) { handleHeadersMsg(m); },
                   [&](blockErrorMsg& m) { handleBlockError(m); },
                   [&](getSyncPeerMsg& m) { m.reply->TrySend(syncPeer ? syncPeer->ID() : 0); },
                   [&](processBlockMsg& m) {
                       auto r = chain->ProcessBlock(m.block, m.flags);
                       processBlockResponse resp;
                       if (!r) {
                           resp.err = r.error();
                       } else {
                           resp.isOrphan = r->IsOrphan;
                           // Only a block the chain took as a non-orphan renews the sync peer's
                           // block time; errors and orphans leave it alone.
                           if (!r->IsOrphan && syncPeerState_) {
                               syncPeerState_->lastBlockTime = hooks().now();
                           }
                       }
                       m.reply->TrySend(std::move(resp));
                   },
                   [&](isCurrentMsg& m) { m.reply->TrySend(current()); },
                   [&](pauseMsg& m) { base::Select().Recv(m.unpause).Recv(&quit).Wait(); },
                   [&](probeMsg& m) { m.fn(); },
                   [&](fastSyncDoneMsg&) {
                       // Both flags are cleared before startSync, so that it runs with fast sync
                       // already off.
                       fastSyncWaiting = false;
                       fastSyncMode = false;
                       startSync();
                   },
               },
               msg);
}

void SyncManager::handleNewPeerMsg(const peer::PeerPtr& p) {
    // The peer may have disconnected while its message was queued, so the connection is tested
    // again.
    if (!p->Connected() || shuttingDown()) return;
    log().Infof("New valid peer {} ({})", p->String(), p->UserAgent());
    peerSyncState state;
    state.peer = p;
    state.syncCandidate = isSyncCandidate(*p);
    bool candidate = state.syncCandidate;
    // The map key is a raw pointer, kept valid by the peer reference in the state. Peers that are
    // no sync candidates are recorded too. The candidate flag was copied out beforehand because
    // state is moved from here.
    peerStates[p.get()] = std::move(state);
    if (!candidate) return;
    if (!syncPeer) {
        startSync();
    } else if (!syncPeer->Connected()) {
        // The sync peer has dropped, but its own done message has not been handled yet.
        updateSyncPeer();
    }
}

void SyncManager::handleDonePeerMsg(const peer::PeerPtr& p) {
    auto it = peerStates.find(p.get());
    if (it == peerStates.end()) {
        log().Warnf("Received done peer message for unknown peer {}", p->String());
        return;
    }
    // The state is moved out because its request sets are still needed, while the map must no
    // longer hold the peer when updateSyncPeer runs.
    peerSyncState state = std::move(it->second);
    peerStates.erase(it);
    log().Infof("Lost peer {}", p->String());
    clearRequestedState(state);
    if (syncPeer == p) updateSyncPeer();
}

void SyncManager::handleBlockError(const blockErrorMsg& m) {
    auto it = peerStates.find(m.peer.get());
    if (it != peerStates.end()) it->second.requestedBlocks.erase(m.hash);
    requestedBlocks.erase(m.hash);

    // A compact block given up names a block this peer has and we lack, and no other
    // announcement of it may follow: ask the peer for the whole block instead, which the
    // chain then judges against its real parent.
    if (it == peerStates.end() || !m.peer->Connected() || headersFirstMode || fastSyncMode) return;
    wire::InvVect iv{wire::InvTypeBlock, m.hash};
    auto have = haveInventory(iv);
    if (!have || *have) return;
    // The hash goes into both the shared set and the peer's own, so that clearRequestedState can
    // release it if the peer leaves before delivering.
    requestedBlocks.insert(m.hash);
    it->second.requestedBlocks.insert(m.hash);
    auto gdmsg = std::make_shared<wire::MsgGetData>();
    (void)gdmsg->AddInvVect(iv);
    m.peer->QueueMessage(gdmsg, nullptr);
}

// ---- Internal operations.

bool SyncManager::current() {
    if (!chain->IsCurrent()) return false;
    if (!syncPeer) return true;
    return chain->BestSnapshot()->Height >= syncPeer->LastBlock();
}

bool SyncManager::currentShared() {
    if (!chain->IsCurrent()) return false;
    peer::PeerPtr p;
    {
        std::lock_guard lk(syncPeerPubMtx);
        p = syncPeerPub;
    }
    if (!p) return true;
    return chain->BestSnapshot()->Height >= p->LastBlock();
}

// Needs a sync peer: the pointer is not tested.
int32_t SyncManager::topBlock() const {
    return std::max(syncPeer->LastBlock(), syncPeer->StartingHeight());
}

// Finds the first checkpoint strictly above the height, relying on ascending order. With
// checkpoints at 100, 200 and 300, height 100 gives 200 and height 300 gives null. The pointer
// refers into the chain's own list.
const chaincfg::Checkpoint* SyncManager::findNextHeaderCheckpoint(int32_t height) const {
    const auto& checkpoints = chain->Checkpoints();
    if (checkpoints.empty() || height >= checkpoints.back().Height) return nullptr;
    for (const auto& c : checkpoints) {
        if (c.Height > height) return &c;
    }
    return nullptr;
}

const chaincfg::Checkpoint* SyncManager::lastCheckpoint() const {
    const auto& checkpoints = chain->Checkpoints();
    return checkpoints.empty() ? nullptr : &checkpoints.back();
}

// Clearing the list invalidates an iterator to any of its nodes, hence the reset of startHeader.
// The seed node is the given block, so the list starts from a known height and hash.
void SyncManager::resetHeaderState(const chainhash::Hash& newestHash, int32_t newestHeight) {
    headersFirstMode = false;
    headerList.clear();
    startHeader = headerList.end();
    if (nextCheckpoint) headerList.push_back(headerNode{newestHeight, newestHash, std::nullopt});
}

// Frees the peer's outstanding hashes in the shared sets; left there, they would go on counting as
// requested with nobody to deliver them.
void SyncManager::clearRequestedState(const peerSyncState& state) {
    for (const auto& h : state.requestedTxns) requestedTxns.erase(h);
    for (const auto& h : state.requestedBlocks) requestedBlocks.erase(h);
}

bool SyncManager::isRegTest() const {
    return chainParams->Name == chaincfg::RegressionNetParams().Name;
}

// Changes to the sync peer must go through here to keep both pointers in step. The lock covers
// only the published copy, since the other belongs to the loop.
void SyncManager::setSyncPeer(peer::PeerPtr p) {
    syncPeer = p;
    std::lock_guard lk(syncPeerPubMtx);
    syncPeerPub = std::move(p);
}

}  // namespace netsync
