// The node server: the one record that owns every long-lived component of a
// running node (address and connection managers, chain, pool, sync manager,
// miner, indexes, API servers), the server's view of each connected peer, and the
// channels through which every other task reaches the peer handler and the relay
// tasks.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "addrmgr/addrmanager.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/net.h"
#include "base/select.h"
#include "base/sync.h"
#include "base/workerpool.h"
#include "blockchain/chain.h"
#include "blockchain/indexers/addrindex.h"
#include "blockchain/indexers/cfindex.h"
#include "blockchain/indexers/manager.h"
#include "blockchain/indexers/slpindex.h"
#include "blockchain/indexers/txindex.h"
#include "blockchain/mediantime.h"
#include "chaincfg/chainhash/chainhash.h"
#include "chaincfg/params.h"
#include "connmgr/connmanager.h"
#include "connmgr/dynamicbanscore.h"
#include "database/interface.h"
#include "mempool/estimatefee.h"
#include "mempool/mempool.h"
#include "mining/mining.h"
#include "netsync/interface.h"
#include "netsync/manager.h"
#include "peer/peer.h"
#include "txscript/sigcache.h"
#include "txscript/sighash.h"
#include "vornd/config/config.h"
#include "vornd/rpc/rpcadapters.h"
#include "vornd/rpc/rpcserver.h"
#include "vornd/server/upnp.h"
#include "vornlog/log.h"
#include "vornutil/bloom/filter.h"
#include "vornutil/tx.h"
#include "wire/invvect.h"
#include "wire/message.h"

namespace cpuminer {
class CPUMiner;
}

namespace vornd::server {

using vornd::config::config;
using vornd::rpc::rpcListener;
using vornd::rpc::rpcServer;
using vornd::rpc::rpcserverPeer;

class server;
class serverPeer;
using serverPeerPtr = std::shared_ptr<serverPeer>;

// The loggers the server writes to. They default to the node's SRVR, PEER, INDX and
// TXMP loggers; tests install capturing ones.
struct serverLoggers {
    std::shared_ptr<vornlog::Logger> srvr, peer, indx, txmp;
};
serverLoggers& serverLogs();
vornlog::Logger& srvrLogger();
vornlog::Logger& peerLogger();
vornlog::Logger& indxLogger();
vornlog::Logger& txmpLogger();

// User agent of our version messages: "/vornd" and "0.20.0".
extern const std::string userAgentName;
extern const std::string userAgentVersion;
// The highest protocol version the server's peers speak.
inline constexpr uint32_t maxProtocolVersion = 70016;
// At most this many peers receive compact blocks without announcement.
inline constexpr int maxDirectRelayPeers = 3;
// Full-node service, required of outbound peers.
inline constexpr wire::ServiceFlag defaultRequiredServices = wire::SFNodeNetwork;
inline constexpr wire::ServiceFlag defaultServices = static_cast<wire::ServiceFlag>(
    wire::SFNodeNetwork | wire::SFNodeBloom | wire::SFNodeBitcoinCash | wire::SFNodeCF);
inline constexpr auto connectionRetryInterval = std::chrono::seconds(5);
// The most addresses a peer is remembered to know; the oldest are forgotten first.
inline constexpr size_t maxKnownAddressesPerPeer = 5000;
// The most compact blocks of one peer that wait behind the one being rebuilt; one
// more is given up at once, so that the block is asked for again.
inline constexpr size_t maxQueuedCmpctBlocks = 64;

// Blocks of one peer that may wait for the sync manager while its input task reads
// on: enough to check the scripts of the next ones ahead while the first is
// connected. What they hold together is bounded too (their serialized bytes), so
// that with the one being read a peer makes us hold about three of the largest
// blocks at most; a single block always queues.
inline constexpr size_t maxBlocksQueued = 6;
inline constexpr size_t maxBlockBytesQueued = 2 * 32'000'000;
// Tasks of one peer that check blocks ahead at once: while one makes its block's
// own checks and lookups, the other's scripts keep the workers busy.
inline constexpr size_t maxAheadTasks = 2;

// A message from a peer delivered to a receive subscription.
struct spMsg {
    serverPeerPtr sp;
    std::shared_ptr<wire::Message> msg;
};

// A wait for one kind of message from a peer. The subscriber receives from
// msgChan and closes quitChan once it no longer waits.
struct spMsgSubscription {
    std::string command;
    base::ChanPtr<spMsg> msgChan;
    base::ChanPtr<std::monostate> quitChan;

    bool operator==(const spMsgSubscription& o) const {
        return command == o.command && msgChan == o.msgChan && quitChan == o.quitChan;
    }
};
struct spMsgSubscriptionHash {
    size_t operator()(const spMsgSubscription& s) const {
        return std::hash<std::string>()(s.command) ^
               (std::hash<const void*>()(s.msgChan.get()) << 1) ^
               (std::hash<const void*>()(s.quitChan.get()) << 2);
    }
};

// The server's view of one connected peer: the peer's protocol machine plus the
// handlers of every message the server answers. Handlers run on the peer's tasks.
class serverPeer final : public rpcserverPeer, public std::enable_shared_from_this<serverPeer> {
  public:
    serverPeer(vornd::server::server* s, bool persistent);

    // Satoshi per kilobyte; 0 = no filter.
    std::atomic<int64_t> feeFilter{0};
    // The protocol machine; set once right after construction.
    peer::PeerPtr Peer;
    // The request an outbound peer was dialled for; none for inbound peers.
    connmgr::ConnReqPtr connReq;
    vornd::server::server* server;
    bool persistent;
    // Last hash of a full getblocks answer; the input task only.
    std::optional<chainhash::Hash> continueHash;
    mutable std::mutex relayMtx;
    // Held while a compact block from this peer is processed.
    std::mutex processBlockMtx;
    // Compact blocks of this peer are rebuilt one at a time, in arrival order: one
    // that arrives meanwhile waits in cmpctQueue behind the one in progress.
    std::atomic<bool> cmpctBlockInProgress{false};
    std::mutex cmpctMtx;
    std::deque<std::shared_ptr<wire::MsgCmpctBlock>> cmpctQueue;  // cmpctMtx
    std::optional<chainhash::Hash> cmpctCurrent;                  // cmpctMtx
    bool disableRelayTx = false;                                  // relayMtx
    bool supportsCompactBlocks = false;                           // cbMtx
    mutable std::shared_mutex cbMtx;
    bool sentAddrs = false;  // input task only
    bool isWhitelisted = false;
    std::shared_ptr<bloom::Filter> filter;
    mutable std::shared_mutex addrMtx;
    connmgr::DynamicBanScore banScore;
    // Closed by the done handler once the peer has ended.
    base::ChanPtr<std::monostate> quit = base::MakeChan<std::monostate>();
    base::ChanPtr<std::monostate> txProcessed = base::MakeChan<std::monostate>(1);
    // This peer's blocks handed to the sync manager and not known to be processed,
    // oldest first, each with the signal of its end (the input task only): the task
    // reads, decodes and checks the scripts of the next block meanwhile.
    // The scripts of a queued block checked ahead into the signature cache, as a
    // task on the shared pool while the input task reads on.
    struct aheadCheck {
        std::atomic<bool> stale{false};  // its block was processed: nothing to gain
        // What the check verifies is filed through this view, held there until the
        // block is processed or its check is dropped: the blocks connected meanwhile
        // file enough to evict much of it first.
        std::unique_ptr<txscript::SigCache> sigs;
    };
    struct queuedBlock {
        std::shared_ptr<vornutil::Block> block;
        base::ChanPtr<std::monostate> processed;
        std::shared_ptr<aheadCheck> ahead;  // none when it was not checked ahead
        size_t bytes = 0;                   // serialized
    };
    std::deque<queuedBlock> blocksQueued;
    size_t bytesQueued = 0;  // of blocksQueued
    // maxBlockBytesQueued, but for tests.
    std::atomic<size_t> blockBytesQueuedMax{maxBlockBytesQueued};
    // This peer's ahead checks, kept oldest first, run by up to maxAheadTasks pool
    // tasks, each taking the newest: the oldest is the likeliest to reach its
    // connection before its check ends, when the two only verify the same
    // signatures. Each check's own tasks step back behind the blocks being
    // connected, not behind each other. At most maxBlocksQueued wait; none starts
    // once endChecksAhead has run, which waits for the tasks so that none outlives
    // the peer's done handler (and the chain's store).
    struct pendingCheck {
        std::shared_ptr<vornutil::Block> block;
        std::vector<std::shared_ptr<vornutil::Block>> before;
        std::shared_ptr<aheadCheck> ahead;
    };
    std::mutex aheadMtx;
    std::deque<pendingCheck> checksPending;   // aheadMtx
    std::atomic<size_t> aheadRunning{0};      // tasks running; changed under aheadMtx
    bool aheadEnded = false;                  // aheadMtx
    std::unique_ptr<base::Batch> aheadTasks;  // aheadMtx; last, for its task uses the rest
    mutable std::shared_mutex mtxSubscribers;
    std::unordered_set<spMsgSubscription, spMsgSubscriptionHash> recvSubscribers;
    // Set once the peer has left the pending-handshake count.
    std::atomic<bool> handshakeCounted{false};
    // Orders the sync manager's NewPeer (a short task) before DonePeer (the done
    // handler): once syncDone is set, NewPeer is no longer sent.
    std::mutex syncMtx;
    bool syncAdded = false;
    bool syncDone = false;
    // Removed on request: its permanent connection request is dropped, not redialled.
    mutable std::atomic<bool> removed{false};

    // "addr (inbound)" / "addr (outbound)".
    std::string String() const;

    // The chain's best block for our version message; never fails.
    base::Result<std::pair<chainhash::Hash, int32_t>> newestBlock() const;

    // Admission, addresses, filters, ban score.
    std::unique_ptr<wire::MsgReject> OnVersion(peer::Peer& p,
                                               std::shared_ptr<wire::MsgVersion> msg);
    void OnVerAck(peer::Peer& p, std::shared_ptr<wire::MsgVerAck> msg);
    void OnXVersion(peer::Peer& p, std::shared_ptr<wire::MsgXVersion> msg);
    void OnGetAddr(peer::Peer& p, std::shared_ptr<wire::MsgGetAddr> msg);
    void OnAddr(peer::Peer& p, std::shared_ptr<wire::MsgAddr> msg);
    void OnFeeFilter(peer::Peer& p, std::shared_ptr<wire::MsgFeeFilter> msg);
    void OnFilterLoad(peer::Peer& p, std::shared_ptr<wire::MsgFilterLoad> msg);
    void OnFilterAdd(peer::Peer& p, std::shared_ptr<wire::MsgFilterAdd> msg);
    void OnFilterClear(peer::Peer& p, std::shared_ptr<wire::MsgFilterClear> msg);
    void OnReject(peer::Peer& p, std::shared_ptr<wire::MsgReject> msg);
    void OnNotFound(peer::Peer& p, std::shared_ptr<wire::MsgNotFound> msg);
    void OnRead(peer::Peer& p, size_t bytesRead, const wire::Message* msg, const base::Error& err);
    // Any message but a block waits for the blocks queued before it.
    void BeforeMessage(peer::Peer& p, const wire::Message& msg);
    // Waits until at most n blocks of this peer are queued, and one alone or those
    // of at most maxBytes; false when the server or the peer ended first (then none
    // is waited for any more).
    bool awaitBlocksQueued(size_t n, size_t maxBytes = SIZE_MAX);
    void popBlockQueued();
    // Queues the ahead check of a block that follows the queued ones; the oldest
    // waiting check is dropped past the bound (a check is only a help).
    std::shared_ptr<aheadCheck> startCheckAhead(const std::shared_ptr<vornutil::Block>& block);
    void endChecksAhead();
    void runChecksAhead(std::shared_ptr<blockchain::BlockChain> chain);
    void OnWrite(peer::Peer& p, size_t bytesWritten, const wire::Message& msg,
                 const base::Error& err);

    // Inventory, data and block serving.
    void OnMemPool(peer::Peer& p, std::shared_ptr<wire::MsgMemPool> msg);
    void OnTx(peer::Peer& p, std::shared_ptr<wire::MsgTx> msg);
    void OnBlock(peer::Peer& p, std::shared_ptr<wire::MsgBlock> msg, base::Bytes buf);
    void OnInv(peer::Peer& p, std::shared_ptr<wire::MsgInv> msg);
    void OnHeaders(peer::Peer& p, std::shared_ptr<wire::MsgHeaders> msg);
    void OnGetData(peer::Peer& p, std::shared_ptr<wire::MsgGetData> msg);
    void OnGetBlocks(peer::Peer& p, std::shared_ptr<wire::MsgGetBlocks> msg);
    void OnGetHeaders(peer::Peer& p, std::shared_ptr<wire::MsgGetHeaders> msg);

    // Compact blocks.
    void OnCmpctBlock(peer::Peer& p, std::shared_ptr<wire::MsgCmpctBlock> msg);
    void processCompactBlock(std::shared_ptr<wire::MsgCmpctBlock> msg);
    // Runs the queued compact blocks of this peer in order until none is left.
    void drainCompactBlocks();
    void OnGetBlockTxns(peer::Peer& p, std::shared_ptr<wire::MsgGetBlockTxns> msg);

    // Compact filters.
    void OnGetCFilters(peer::Peer& p, std::shared_ptr<wire::MsgGetCFilters> msg);
    void OnGetCFHeaders(peer::Peer& p, std::shared_ptr<wire::MsgGetCFHeaders> msg);
    void OnGetCFCheckpt(peer::Peer& p, std::shared_ptr<wire::MsgGetCFCheckpt> msg);
    void OnGetCFMemPool(peer::Peer& p, std::shared_ptr<wire::MsgGetCFMempool> msg);

    // Adds points to the ban score; past the threshold the peer is banned and
    // disconnected. Waits for room on the ban channel unless the server or the
    // peer is shutting down.
    void addBanScore(uint32_t persistent, uint32_t transient, std::string_view reason);
    // True when the node offers bloom filtering; otherwise scores or logs and
    // disconnects the peer.
    bool enforceNodeBloomFlag(std::string_view cmd);

    void addKnownAddresses(std::span<const peer::NetAddressPtr> addresses);
    bool addressKnown(const wire::NetAddress& na) const;
    size_t knownAddressCount() const;
    // Sends what the peer is not known to have; marks what was sent as known.
    void pushAddrMsg(std::span<const peer::NetAddressPtr> addresses);

    void setDisableRelayTx(bool disable);
    bool relayTxDisabled() const;
    void setSupportsCompactBlocks(bool supported);
    bool compactBlocksSupported() const;

    void subscribeRecvMsg(const spMsgSubscription& sub);
    void unsubscribeRecvMsgs(const spMsgSubscription& sub);

    // Whether the peer's user agent is refused by the lists; logs why.
    bool HasUndesiredUserAgent(const std::vector<std::string>& blacklist,
                               const std::vector<std::string>& whitelist) const;

    // rpcserverPeer.
    uint32_t BanScore() const override { return banScore.Int(); }
    int64_t FeeFilter() const override { return feeFilter.load(); }
    bool IsTxRelayDisabled() const override { return relayTxDisabled(); }
    bool IsWhitelisted() const override { return isWhitelisted; }
    peer::Peer* ToPeer() const override { return Peer.get(); }

  private:
    // Keys in arrival order for forgetting the oldest; addrMtx.
    std::unordered_set<std::string> knownAddresses_;
    std::deque<std::string> knownOrder_;
};

// The peer handler's bookkeeping; lives on the peer handler task only.
struct peerState {
    using peerMap = std::unordered_map<int32_t, serverPeerPtr>;
    peerMap inboundPeers;
    peerMap outboundPeers;
    peerMap persistentPeers;
    peerMap directRelayPeers;
    std::unordered_map<std::string, std::chrono::system_clock::time_point> banned;
    std::unordered_map<std::string, int> outboundGroups;
    std::unordered_map<std::string, int> connectionCount;

    // Inbound, outbound and persistent peers.
    int Count() const {
        return static_cast<int>(inboundPeers.size() + outboundPeers.size() +
                                persistentPeers.size());
    }
    int CountIP(const std::string& host) const {
        auto it = connectionCount.find(host);
        return it == connectionCount.end() ? 0 : it->second;
    }
    // Outbound, then persistent peers.
    template <class F>
    void forAllOutboundPeers(F&& f) const {
        for (auto& [id, sp] : outboundPeers) f(sp);
        for (auto& [id, sp] : persistentPeers) f(sp);
    }
    // Inbound, then outbound, then persistent peers.
    template <class F>
    void forAllPeers(F&& f) const {
        for (auto& [id, sp] : inboundPeers) f(sp);
        forAllOutboundPeers(f);
    }
};

// Deletes and disconnects the first peer of the map the predicate accepts, calling
// whenFound with it first; false when none matches.
bool disconnectPeer(peerState::peerMap& peers, const std::function<bool(const serverPeer&)>& cmp,
                    const std::function<void(const serverPeer&)>& whenFound);

// Queries of the peer handler; each is answered exactly once on its reply channel
// while the handler runs. Give every reply channel room for the answer (capacity
// 1): the handler leaves it without waiting, so it never waits on a requester.
struct connectNodeMsg {
    std::string addr;
    bool permanent = false;
    base::ChanPtr<base::Error> reply;
};
struct removeNodeMsg {
    std::function<bool(const serverPeer&)> cmp;
    base::ChanPtr<base::Error> reply;
};
struct disconnectNodeMsg {
    std::function<bool(const serverPeer&)> cmp;
    base::ChanPtr<base::Error> reply;
};
struct getOutboundGroup {
    std::string key;
    base::ChanPtr<int> reply;
};
struct getAddedNodesMsg {
    base::ChanPtr<std::vector<serverPeerPtr>> reply;
};
struct getConnCountMsg {
    base::ChanPtr<int32_t> reply;
};
struct getPeersMsg {
    base::ChanPtr<std::vector<serverPeerPtr>> reply;
};
using queryMsg = std::variant<connectNodeMsg, removeNodeMsg, disconnectNodeMsg, getOutboundGroup,
                              getAddedNodesMsg, getConnCountMsg, getPeersMsg>;

struct maybeAddDirectRelayPeerMsg {
    base::ChanPtr<bool> response;
    serverPeerPtr peer;
};

// Relay requests. data is the payload behind the vector: a
// std::shared_ptr<const wire::MsgBlock> for a block, a
// std::shared_ptr<mempool::TxDesc> for a transaction.
struct relayMsg {
    wire::InvVect invVect;
    std::any data;
};
struct broadcastMsg {
    std::shared_ptr<const wire::Message> message;
    std::vector<serverPeerPtr> excludePeers;
};
struct updatePeerHeightsMsg {
    chainhash::Hash newHash;
    int32_t newHeight = 0;
    peer::PeerPtr originPeer;
};
struct broadcastInventoryAdd {
    wire::InvVect invVect;
    std::any data;
};
struct broadcastInventoryDel {
    wire::InvVect invVect;
};
// The changes queued for the rebroadcast task are waiting (see rebroadcastQueue).
struct rebroadcastQueued {};
using rebroadcastChange =
    std::variant<broadcastInventoryAdd, broadcastInventoryDel, rebroadcastQueued>;

// One entry of the committed-filter checkpoint cache.
struct cfHeaderKV {
    chainhash::Hash blockHash;
    chainhash::Hash filterHeader;
};

// The gRPC service as the server drives it.
class grpcService {
  public:
    virtual ~grpcService() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void NotifyNewTransactions(const netsync::TxDescList& txns) = 0;
};

// What construction takes from the listener and address parts; each may be unset,
// and then that part is not made (a needed one fails construction).
struct listenResult {
    std::vector<base::ListenerPtr> listeners;
    std::shared_ptr<NAT> nat;
    peer::NetAddressPtr addrMe;
};
struct serverParts {
    // Opens the peer listeners and registers the node's own addresses.
    std::function<base::Result<listenResult>(addrmgr::AddrManager&, const std::vector<std::string>&,
                                             wire::ServiceFlag)>
        initListeners;
    std::function<base::Result<connmgr::AddrPtr>(std::string_view)> addrStringToNetAddr;
    // The address choice of automatic outbound connections; runs off the peer handler.
    std::function<base::Result<connmgr::AddrPtr>(server&)> newAddress;
    std::function<base::Result<std::vector<rpcListener>>()> setupRPCListeners;
    // Where the JSON-RPC stop command asks for the process shut-down.
    base::ChanPtr<std::monostate> shutdownRequests;
};

// Added checkpoints replace built-in ones of the same height; the result is sorted
// by height.
std::vector<chaincfg::Checkpoint> mergeCheckpoints(
    const std::vector<chaincfg::Checkpoint>& defaultCheckpoints,
    const std::vector<chaincfg::Checkpoint>& additional);

class server final : public netsync::PeerNotifier {
  public:
    // The record with its channels (capacities from maxpeers), clock, caches and
    // user-agent lists; no component is made. newServer fills the rest.
    server(std::shared_ptr<const config> cfg, const chaincfg::Params& params,
           std::vector<std::string> agentBlacklist, std::vector<std::string> agentWhitelist);
    // Joins the tasks the server started for peers.
    ~server() override;
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Starts the server's tasks; first call only.
    void Start();
    // Begins the shut-down; first call only. Always returns no error.
    base::Error Stop();
    // Waits for the peer handler, the UPnP task and the rebroadcast task.
    void WaitForShutdown();

    void AddBytesSent(uint64_t n) { bytesSent.fetch_add(n); }
    void AddBytesReceived(uint64_t n) { bytesReceived.fetch_add(n); }
    // (bytes received, bytes sent).
    std::pair<uint64_t, uint64_t> NetTotals() const {
        return {bytesReceived.load(), bytesSent.load()};
    }

    // Peer handler traffic; each gives up once quit is closed.
    void AddPeer(const serverPeerPtr& sp);
    void BanPeer(const serverPeerPtr& sp);
    int32_t ConnectedCount();
    int OutboundGroupCount(const std::string& key);
    // Sends a query and waits for the answer; none once the handler has ended.
    template <class R, class M>
    std::optional<R> askQuery(M msg, const base::ChanPtr<R>& reply);

    // Relay entry points.
    void RelayInventory(const wire::InvVect& invVect, std::shared_ptr<const void> data) override;
    void relayInventory(const wire::InvVect& invVect, std::any data);
    void BroadcastMessage(std::shared_ptr<const wire::Message> msg,
                          std::vector<serverPeerPtr> exclude = {});
    void UpdatePeerHeights(const chainhash::Hash& latestBlkHash, int32_t latestHeight,
                           const peer::PeerPtr& updateSource) override;
    void AnnounceNewTransactions(const netsync::TxDescList& txns) override;
    void TransactionConfirmed(const vornutil::Tx& tx) override;
    void relayTransactions(const netsync::TxDescList& txns);
    void AddRebroadcastInventory(const wire::InvVect& iv, std::any data);
    void RemoveRebroadcastInventory(const wire::InvVect& iv);

    // getdata answers: each queues one message on the peer, signalling done when
    // written; with waitChan it first waits for that signal (or the peer's end).
    base::Error pushTxMsg(serverPeer& sp, const chainhash::Hash& hash, peer::DoneChan doneChan,
                          peer::DoneChan waitChan, wire::MessageEncoding encoding);
    base::Error pushBlockMsg(serverPeer& sp, const chainhash::Hash& hash, peer::DoneChan doneChan,
                             peer::DoneChan waitChan, wire::MessageEncoding encoding);
    base::Error pushMerkleBlockMsg(serverPeer& sp, const chainhash::Hash& hash,
                                   peer::DoneChan doneChan, peer::DoneChan waitChan,
                                   wire::MessageEncoding encoding);
    base::Error pushCmpctBlockMsg(serverPeer& sp, const chainhash::Hash& hash,
                                  peer::DoneChan doneChan, peer::DoneChan waitChan,
                                  wire::MessageEncoding encoding);

    // Connection manager callbacks.
    void inboundPeerConnected(base::ConnPtr conn);
    void outboundPeerConnected(connmgr::ConnReqPtr c, base::ConnPtr conn);
    void peerDoneHandler(serverPeerPtr sp);
    peer::Config newPeerConfig(const serverPeerPtr& sp);
    // Whether the address text's IP lies in a whitelisted network.
    bool isWhitelisted(std::string_view addr) const;

    // The peer handler task and its handlers.
    void peerHandler();
    bool handleAddPeerMsg(peerState& state, const serverPeerPtr& sp);
    void handleDonePeerMsg(peerState& state, const serverPeerPtr& sp);
    void handleBanPeerMsg(peerState& state, const serverPeerPtr& sp);
    void handleQuery(peerState& state, queryMsg& msg);
    void handleRelayInvMsg(peerState& state, const relayMsg& msg);
    void handleRelayCmpctBlock(peerState& state, const std::shared_ptr<wire::MsgCmpctBlock>& msg);
    void handleBroadcastMsg(peerState& state, const broadcastMsg& msg);
    void handleUpdatePeerHeights(peerState& state, const updatePeerHeightsMsg& msg);
    void rebroadcastHandler();

    // Runs f on a short task of the server's own, joined at destruction.
    void goTask(std::function<void()> f);
    // Whether quit is closed.
    bool quitting() const { return quit->Closed(); }

    // The record; see newServer for what fills each field.
    std::atomic<uint64_t> bytesReceived{0};
    std::atomic<uint64_t> bytesSent{0};
    std::atomic<int32_t> started{0};
    std::atomic<int32_t> shutdown{0};
    int64_t startupTime = 0;
    const chaincfg::Params* chainParams = nullptr;
    std::shared_ptr<addrmgr::AddrManager> addrManager;
    std::unique_ptr<connmgr::ConnManager> connManager;
    std::shared_ptr<txscript::SigCache> sigCache;
    std::shared_ptr<txscript::HashCache> hashCache;
    std::unique_ptr<vornd::rpc::rpcServer> rpcServer;
    std::unique_ptr<grpcService> gRPCServer;
    std::unique_ptr<netsync::SyncManager> syncManager;
    std::shared_ptr<blockchain::BlockChain> chain;
    std::shared_ptr<mempool::TxPool> txMemPool;
    std::shared_ptr<cpuminer::CPUMiner> cpuMiner;
    std::shared_ptr<mining::BlkTmplGenerator> blkTmplGenerator;
    static constexpr size_t rebroadcastChangeBuffer = 1024;
    base::ChanPtr<rebroadcastChange> modifyRebroadcastInv;
    // The rebroadcast set's size plus the additions on their way to it, while every
    // change goes through AddRebroadcastInventory and RemoveRebroadcastInventory. At
    // 0 a removal would find nothing, so it is not sent: confirming each transaction
    // of every synced block would otherwise wait for the rebroadcast task each time.
    std::atomic<int64_t> rebroadcastEntries{0};
    // Changes of AddRebroadcastInventory and RemoveRebroadcastInventory, in order, for
    // the rebroadcast task to take when it next wakes: an addition does not wake it
    // (the set is only read when its timer fires), a removal does, so the queue stays
    // short while blocks confirm transaction after transaction.
    std::mutex rebroadcastQueueMu;
    std::vector<rebroadcastChange> rebroadcastQueue;
    base::ChanPtr<serverPeerPtr> newPeers, donePeers, banPeers;
    base::ChanPtr<maybeAddDirectRelayPeerMsg> maybeAddDirectRelayPeer;
    base::ChanPtr<queryMsg> query;
    base::ChanPtr<relayMsg> relayInv;
    // The peers the peer handler relays to, as it last saw them: with none a relay
    // would reach nobody, so it is not sent.
    std::atomic<int> relayPeers{0};
    base::ChanPtr<std::shared_ptr<wire::MsgCmpctBlock>> relayCmpctBlock;
    base::ChanPtr<broadcastMsg> broadcast;
    base::ChanPtr<updatePeerHeightsMsg> peerHeightsUpdate;
    base::WaitGroup wg;
    base::ChanPtr<std::monostate> quit;
    std::shared_ptr<NAT> nat;
    database::DB* db = nullptr;
    std::shared_ptr<blockchain::MedianTimeSource> timeSource;
    wire::ServiceFlag services = defaultServices;
    std::shared_ptr<indexers::TxIndex> txIndex;
    std::shared_ptr<indexers::AddrIndex> addrIndex;
    std::shared_ptr<indexers::CfIndex> cfIndex;
    std::shared_ptr<indexers::SlpIndex> slpIndex;
    std::shared_ptr<mempool::FeeEstimator> feeEstimator;
    std::map<wire::FilterType, std::vector<cfHeaderKV>> cfCheckptCaches;
    std::shared_mutex cfCheckptCachesMtx;
    std::vector<std::string> agentBlacklist;
    std::vector<std::string> agentWhitelist;

    // The options the server was built with.
    std::shared_ptr<const config> cfg;
    // The node's own address for version messages, or none.
    peer::NetAddressPtr addrMe;
    // Inbound peers whose handshake has not ended; at maxpeers new ones are closed.
    std::atomic<int32_t> pendingHandshakes{0};
    // Permanent peers, dialled once Start has started the peer handler.
    std::vector<connmgr::ConnReqPtr> permanentReqs;
    // Adapters the API servers hold by raw pointer.
    std::vector<std::shared_ptr<void>> keep_;
    base::Error makeAPIServers(const serverParts& parts);

    // Turns a peer address text into a connection address; set by newServer.
    std::function<base::Result<connmgr::AddrPtr>(std::string_view)> addrStringToNetAddr;
    // The relay's delays, shortened by tests: peers forget a relayed block's
    // transactions after blockForgetDelay; the rebroadcast runs first after
    // firstRebroadcastDelay, then after each rebroadcastInterval() (none: a random
    // 0 to 1799 seconds).
    base::Duration blockForgetDelay = std::chrono::seconds(60);
    base::Duration firstRebroadcastDelay = std::chrono::minutes(5);
    std::function<base::Duration()> rebroadcastInterval;
    // How long a compact block waits for its blocktxn answer.
    base::Duration blockTxnsTimeout = std::chrono::seconds(30);

    // A server peer registered as live until its done handler ends.
    serverPeerPtr newServerPeerRecord(bool persistent);
    void forgetLivePeer(serverPeer* sp);
    // Sets sp's protocol machine, visibly to disconnectLivePeers.
    void setPeer(const serverPeerPtr& sp, peer::PeerPtr p);
    // Disconnects every live peer, those still in their handshake included.
    void disconnectLivePeers();

  private:
    friend struct serverAccess;
    void closeParts();
    void startAPIServers();
    void stopAPIServers();
    void startMiner();
    void stopMiner();
    void saveFeeEstimator();
    // The connection manager's Stop, once.
    void stopConnManager();
    std::once_flag connStopOnce_;

    base::WaitGroup tasksWg_;
    // Every live server peer, so shut-down can end those still in their handshake.
    std::mutex livePeersMtx_;
    std::unordered_map<serverPeer*, std::weak_ptr<serverPeer>> livePeers_;
};

// The services the options leave of defaultServices (before any pruning).
wire::ServiceFlag serverServices(const config& opts);
// The outbound target handed to the connection manager (0: its own default, 8).
uint32_t targetOutbound(const config& opts);
// Reads and deletes the saved fee-estimator state; none when absent or bad.
std::shared_ptr<mempool::FeeEstimator> restoreFeeEstimator(database::DB* db);
// Construction from explicit options and parts; newServer binds the node's own.
// Publishes the options it changed (txindex, fastsync) as the node's options.
base::Result<std::unique_ptr<server>> newServerFromOptions(
    std::shared_ptr<config> opts, const serverParts& parts,
    const std::vector<std::string>& listenAddrs, const std::vector<std::string>& agentBlacklist,
    const std::vector<std::string>& agentWhitelist, database::DB* db,
    const chaincfg::Params& params, base::ChanPtr<std::monostate> interrupt);

// Builds the whole server from the options in its fixed order. A failure closes
// what was opened and joins what was started before it returns.
base::Result<std::unique_ptr<server>> newServer(const std::vector<std::string>& listenAddrs,
                                                const std::vector<std::string>& agentBlacklist,
                                                const std::vector<std::string>& agentWhitelist,
                                                database::DB* db, const chaincfg::Params& params,
                                                base::ChanPtr<std::monostate> interrupt);

// A uniformly drawn number from 0 to max-1 of the cryptographic random source.
uint16_t randomUint16Number(uint16_t max);

template <class R, class M>
std::optional<R> server::askQuery(M msg, const base::ChanPtr<R>& reply) {
    bool sent = false;
    base::Select()
        .Send(query, queryMsg(std::move(msg)), [&](bool ok) { sent = ok; })
        .Recv(quit)
        .Wait();
    if (!sent) return std::nullopt;
    std::optional<R> out;
    base::Select().Recv(reply, [&](std::optional<R> v) { out = std::move(v); }).Recv(quit).Wait();
    return out;
}

}  // namespace vornd::server

template <>
struct fmt::formatter<vornd::server::serverPeer> : fmt::formatter<std::string> {
    template <class Ctx>
    auto format(const vornd::server::serverPeer& p, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(p.String(), ctx);
    }
};
