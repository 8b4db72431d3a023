// Package netsync: the sync manager, where what peers send about blocks and
// transactions meets the chain and the memory pool. It downloads the chain from one
// sync peer (headers first up to each checkpoint), hands blocks to the chain and
// transactions to the pool, and keeps the pool and the fee estimator in step with
// the chain.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timer.h"
#include "blockchain/chain.h"
#include "chaincfg/params.h"
#include "mempool/estimatefee.h"
#include "netsync/blocklogger.h"
#include "netsync/interface.h"
#include "peer/peer.h"
#include "wire/msgheaders.h"
#include "wire/msginv.h"

namespace netsync {

// Filled by the server.
struct Config {
    std::shared_ptr<netsync::PeerNotifier> PeerNotifier;
    std::shared_ptr<blockchain::BlockChain> Chain;
    std::shared_ptr<netsync::TxMemPool> TxMemPool;
    const chaincfg::Params* ChainParams = nullptr;
    bool DisableCheckpoints = false;
    // The message queue holds 3 × MaxPeers messages.
    int MaxPeers = 0;
    // May be none. Shared with the pool and the server; a failed registration
    // resets it in place.
    std::shared_ptr<mempool::FeeEstimator> FeeEstimator;
    uint64_t MinSyncPeerNetworkSpeed = 0;  // bytes per second
    bool FastSyncMode = false;
    bool RegTestSyncAnyHost = false;
};

// A reply queue of a queued message; may be none. Give it room for the reply
// (capacity 1): the manager never waits for the caller to take it, and closes it
// instead when it cannot leave the reply (at shut-down).
using DoneChan = base::ChanPtr<std::monostate>;

inline constexpr int minInFlightBlocks = 10;
inline constexpr int minSyncPeerMedianHeights = 5;
inline constexpr int maxNetworkViolations = 3;
inline constexpr size_t maxRejectedTxns = 1000;
inline constexpr size_t maxRequestedBlocks = 50000;
inline constexpr size_t maxRequestedTxns = 50000;
inline constexpr auto maxLastBlockTime = std::chrono::minutes(3);
inline constexpr auto syncPeerTickerInterval = std::chrono::seconds(30);
// A peer's own queue of vectors still to request.
inline constexpr size_t maxRequestQueue = 50000;

class SyncManager {
  public:
    // Subscribes to the chain's notifications; never fails.
    static base::Result<std::unique_ptr<SyncManager>> New(const Config& config);
    ~SyncManager();
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    // Starts the loop; only the first call acts.
    void Start();
    // Ends the loop and waits for it, including the final flush of the chain's
    // cached state. Only the first call acts; later ones log a warning.
    base::Error Stop();

    // Queue a message for the loop; any task may call them. Each blocks while the
    // queue is full, which throttles the peers' input tasks, but never once the
    // manager is shutting down: then a done queue is answered at once and other
    // messages are dropped.
    void NewPeer(const peer::PeerPtr& p, DoneChan done = nullptr);
    void DonePeer(const peer::PeerPtr& p, DoneChan done = nullptr);
    void QueueTx(std::shared_ptr<vornutil::Tx> tx, const peer::PeerPtr& p, DoneChan done);
    void QueueBlock(std::shared_ptr<vornutil::Block> block, const peer::PeerPtr& p, DoneChan done);
    void QueueBlockError(const chainhash::Hash& hash, const peer::PeerPtr& p);
    void QueueInv(std::shared_ptr<wire::MsgInv> inv, const peer::PeerPtr& p);
    void QueueHeaders(std::shared_ptr<wire::MsgHeaders> headers, const peer::PeerPtr& p);

    // Answered by the loop; never call them from the loop or a chain notification
    // it delivers. Once the manager is stopped they answer at once: 0, an error,
    // false, and a queue that may be sent on or closed without blocking.
    int32_t SyncPeerID();
    // Whether the block is an orphan, or the chain's error unchanged.
    base::Result<bool> ProcessBlock(std::shared_ptr<vornutil::Block> block,
                                    blockchain::BehaviorFlags flags);
    bool IsCurrent();
    // The loop handles no messages until the caller sends one value on the returned
    // queue or closes it; sending never blocks.
    base::ChanPtr<std::monostate> Pause();

    // The sync peer's top height, 0 without one; any task.
    uint64_t SyncHeight();

  private:
    friend struct managerAccess;

    struct newPeerMsg {
        peer::PeerPtr peer;
        DoneChan reply;
    };
    struct donePeerMsg {
        peer::PeerPtr peer;
        DoneChan reply;
    };
    struct txMsg {
        std::shared_ptr<vornutil::Tx> tx;
        peer::PeerPtr peer;
        DoneChan reply;
    };
    struct blockMsg {
        std::shared_ptr<vornutil::Block> block;
        peer::PeerPtr peer;
        DoneChan reply;
    };
    struct invMsg {
        std::shared_ptr<wire::MsgInv> inv;
        peer::PeerPtr peer;
    };
    struct headersMsg {
        std::shared_ptr<wire::MsgHeaders> headers;
        peer::PeerPtr peer;
    };
    struct blockErrorMsg {
        chainhash::Hash hash;
        peer::PeerPtr peer;
    };
    struct getSyncPeerMsg {
        base::ChanPtr<int32_t> reply;
    };
    struct processBlockResponse {
        bool isOrphan = false;
        base::Error err;
    };
    struct processBlockMsg {
        std::shared_ptr<vornutil::Block> block;
        blockchain::BehaviorFlags flags = blockchain::BFNone;
        base::ChanPtr<processBlockResponse> reply;
    };
    struct isCurrentMsg {
        base::ChanPtr<bool> reply;
    };
    struct pauseMsg {
        base::ChanPtr<std::monostate> unpause;
    };
    // The fast-sync waiting task hands control back with this.
    struct fastSyncDoneMsg {};
    // Runs a function on the loop; the tests read the loop's state with it.
    struct probeMsg {
        std::function<void()> fn;
    };
    using message = std::variant<newPeerMsg, donePeerMsg, txMsg, blockMsg, invMsg, headersMsg,
                                 blockErrorMsg, getSyncPeerMsg, processBlockMsg, isCurrentMsg,
                                 pauseMsg, fastSyncDoneMsg, probeMsg>;

    using hashSet = std::unordered_set<chainhash::Hash, chainhash::Hasher>;

    struct peerSyncState {
        peer::PeerPtr peer;  // keeps the peer alive while its state exists
        bool syncCandidate = false;
        std::deque<wire::InvVect> requestQueue;
        hashSet requestedTxns;
        hashSet requestedBlocks;
    };
    struct syncPeerState {
        uint64_t recvBytes = 0;
        uint64_t recvBytesLastTick = 0;
        base::TimePoint lastBlockTime;
        int violations = 0;
        uint64_t ticks = 0;
    };
    struct headerNode {
        int32_t height = 0;
        chainhash::Hash hash;
        std::optional<wire::BlockHeader> header;  // fast sync only
    };

    explicit SyncManager(const Config& config);

    // Queueing, never blocking once quit is closed; false when the message was not
    // queued.
    bool send(message m);
    template <class T>
    std::optional<T> await(const base::ChanPtr<T>& reply);
    // Leaves the reply without waiting for its taker, or closes the queue.
    static void answer(const DoneChan& reply);
    void replyDone(const DoneChan& reply);

    // The loop (manager.cpp).
    void blockHandler();
    void dispatch(message& m);
    void answerLeftovers();
    void handleNewPeerMsg(const peer::PeerPtr& p);
    void handleDonePeerMsg(const peer::PeerPtr& p);
    void handleBlockError(const blockErrorMsg& m);
    bool current();
    int32_t topBlock() const;
    const chaincfg::Checkpoint* findNextHeaderCheckpoint(int32_t height) const;
    const chaincfg::Checkpoint* lastCheckpoint() const;
    void resetHeaderState(const chainhash::Hash& newestHash, int32_t newestHeight);
    void clearRequestedState(const peerSyncState& state);
    bool isRegTest() const;
    bool shuttingDown() const;
    void setSyncPeer(peer::PeerPtr p);

    // Sync-peer choice and health check (syncpeer.cpp).
    bool isSyncCandidate(const peer::Peer& p) const;
    void startSync();
    int32_t medianSyncPeerCandidateBlockHeight() const;
    void handleCheckSyncPeer();
    void updateSyncPeer();
    void selectNewSyncPeer();
    int validNetworkSpeed();
    void updateNetwork();
    void startFastSyncWait();

    // Handlers (handlers.cpp).
    void handleTxMsg(const txMsg& m);
    void handleBlockMsg(const blockMsg& m);
    void handleHeadersMsg(const headersMsg& m);
    void handleInvMsg(const invMsg& m);
    base::Result<bool> haveInventory(const wire::InvVect& iv);
    void fetchHeaderBlocks();

    // Notifications (notify.cpp); any task.
    void handleBlockchainNotification(const blockchain::Notification& n);
    bool currentShared();

    std::shared_ptr<netsync::PeerNotifier> peerNotifier;
    std::atomic<int32_t> started{0};
    std::atomic<int32_t> shutdown{0};
    std::shared_ptr<blockchain::BlockChain> chain;
    std::shared_ptr<netsync::TxMemPool> txMemPool;
    const chaincfg::Params* chainParams;
    blockProgressLogger progressLogger;
    base::Chan<message> msgChan;
    base::WaitGroup wg;
    base::Chan<std::monostate> quit;

    hashSet rejectedTxns;
    hashSet requestedTxns;
    hashSet requestedBlocks;
    peer::PeerPtr syncPeer;
    std::optional<syncPeerState> syncPeerState_;
    std::unordered_map<peer::Peer*, peerSyncState> peerStates;
    bool headersFirstMode = false;
    std::list<headerNode> headerList;
    std::list<headerNode>::iterator startHeader;  // headerList.end() when none
    const chaincfg::Checkpoint* nextCheckpoint = nullptr;
    std::shared_ptr<mempool::FeeEstimator> feeEstimator;
    uint64_t minSyncPeerNetworkSpeed;
    bool fastSyncMode;
    bool regTestSyncAnyHost;
    bool fastSyncWaiting = false;

    // Lets the chain's callback, which the chain keeps for good, outlive the manager.
    struct aliveFlag {
        std::shared_mutex mtx;
        SyncManager* sm = nullptr;
    };
    std::shared_ptr<aliveFlag> alive_ = std::make_shared<aliveFlag>();

    // The sync peer as the loop last set it, for the tasks other than the loop
    // (the chain's notifications from the JSON-RPC server, SyncHeight).
    mutable std::mutex syncPeerPubMtx;
    peer::PeerPtr syncPeerPub;
};

// Test seams: the health-check period, the clock of the sync peer's block times
// and what a database corruption does (by default: log and abort the process).
struct Hooks {
    // When set, the loop takes its health-check ticks from here instead of a ticker.
    base::ChanPtr<base::TimePoint> ticks;
    std::function<base::TimePoint()> now = [] { return base::Clock::now(); };
    std::function<void(const base::Error&)> fatal;
};
Hooks& hooks();

}  // namespace netsync
