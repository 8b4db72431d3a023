// The JSON-RPC server's websocket side: one client record per upgraded "/ws"
// connection with its reading, notification and output tasks, the notification
// manager that pushes chain and pool events to the clients that asked for them, the
// per-client transaction filter, and the websocket-only methods with the rescans.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/select.h"
#include "base/sync.h"
#include "base/timer.h"
#include "vornd/rpc/rpcserver.h"
#include "vornutil/address.h"
#include "vornutil/block.h"
#include "vornutil/tx.h"
#include "wire/msgtx.h"

namespace vornd::rpc {

class wsClient;
class wsClientFilter;

// "client quit": a message queued for a client that has gone.
extern const base::Error ErrClientQuit;

struct outPointHasher {
    size_t operator()(const wire::OutPoint& o) const {
        return std::hash<chainhash::Hash>{}(o.Hash) ^ (size_t(o.Index) * 0x9e3779b97f4a7c15ull);
    }
};
using outPointSet = std::unordered_set<wire::OutPoint, outPointHasher>;

// Bounds that keep one slow or silent client from costing the node memory or
// holding up the others. The defaults serve the node; tests lower them.
struct wsLimits {
    // Notifications waiting for a client's output task, by count and by bytes; a
    // client over either is disconnected.
    size_t maxPendingNtfns = 10000;
    size_t maxPendingBytes = 64 << 20;
    // How long one message may take to reach the socket before the client is dropped.
    std::chrono::milliseconds writeTimeout{30000};
    // The largest message read before "authenticate" succeeds.
    size_t preAuthMessageMax = 16 * 1024;
    // Heights per range query of a rescan, and the progress interval.
    int32_t rescanChunk = 50000;
    std::chrono::milliseconds rescanProgress{10000};
};

// One upgraded connection as the client's tasks see it. Reads and writes may run at
// the same time from two threads; Close may be called from any thread, repeatedly.
class wsConn {
  public:
    virtual ~wsConn() = default;
    // Blocks until a whole message (text or binary) of at most limit bytes arrives.
    // On failure eof tells an orderly end (the peer's close, or ours) from an error.
    virtual base::Result<std::string> ReadMessage(size_t limit, bool& eof) = 0;
    // Writes one text message; after timeout (zero: none) the connection is closed
    // and the write fails.
    virtual base::Error WriteMessage(std::string_view msg, std::chrono::milliseconds timeout) = 0;
    // Ends the connection: pending and later reads and writes fail.
    virtual void Close() = 0;
};

// A message for the output task; done (capacity 1) learns whether it was written.
struct wsResponse {
    std::shared_ptr<const std::string> msg;
    base::ChanPtr<bool> doneChan;
};

// One websocket connection.
class wsClient : public std::enable_shared_from_this<wsClient> {
  public:
    wsClient(rpcServer& server, std::shared_ptr<wsConn> conn, std::string addr, bool authenticated,
             bool isAdmin, uint64_t sessionID);
    ~wsClient();

    // Starts the reading, notification-queue and output tasks.
    void Start();
    // Waits for the three tasks and every request task.
    void WaitForShutdown();
    // Queues a message for the output task; waits while the send queue is full,
    // unless the client goes meanwhile (done then gets false).
    void SendMessage(std::shared_ptr<const std::string> msg, base::ChanPtr<bool> done = nullptr);
    // Hands a notification to the notification-queue task without ever waiting.
    // ErrClientQuit once the client has gone, or when this notification would take
    // it over its bounds (it is disconnected then).
    base::Error QueueNotification(std::shared_ptr<const std::string> ntfn);
    bool Disconnected();
    // Closes quit and the connection; acts once, from any task.
    void Disconnect();

    // One message as the reading task handles it; false when the client is to go.
    bool handleMessage(const std::string& msg);

    rpcServer& server;
    const std::string addr;
    const uint64_t sessionID;
    std::atomic<bool> verboseTxUpdates{false};
    // Owned by the notification manager's handler task.
    std::unordered_set<std::string> addrRequests;
    outPointSet spentRequests;
    // Closed by Disconnect; every task of the client watches it.
    const base::ChanPtr<std::monostate> quit;

    // The filter, read and replaced under the client's lock.
    std::shared_ptr<wsClientFilter> filter();
    void setFilter(std::shared_ptr<wsClientFilter> f);
    // Under the client's lock: puts make()'s filter in place when reload is set or
    // there is none (and returns null), else returns the filter to add to.
    std::shared_ptr<wsClientFilter> loadFilter(
        bool reload, const std::function<std::shared_ptr<wsClientFilter>()>& make);

    bool authenticated() const { return authenticated_.load(); }

  private:
    void inHandler();
    void notificationQueueHandler();
    void outHandler();
    bool handleSingle(const std::string& msg);
    bool handleBatch(const std::string& msg);
    // Step by step as for a single request; appends a batch element's reply to out.
    // False when the client is to be dropped.
    bool handleRequest(const zoltjson::Request& req, bool inBatch, std::optional<std::string>& out);
    void serviceRequest(const parsedRPCCmd& cmd);
    rpcReply runRequest(const parsedRPCCmd& cmd);
    bool acquire();
    void release();
    // False when no thread could be started for it (the client is dropped then).
    bool spawnRequest(std::function<void()> f);
    void queueReply(std::optional<std::string> reply);

    std::mutex mu_;
    std::shared_ptr<wsConn> conn_;
    bool disconnected_ = false;
    std::atomic<bool> authenticated_;
    bool isAdmin_;
    std::shared_ptr<wsClientFilter> filterData_;
    const base::ChanPtr<std::monostate> serviceRequestSem_;
    // Wakes the notification-queue task; the notifications wait in pending_.
    const base::ChanPtr<std::monostate> ntfnChan_;
    std::mutex ntfnMu_;
    std::deque<std::shared_ptr<const std::string>> pending_;
    size_t pendingBytes_ = 0;
    const base::ChanPtr<wsResponse> sendChan_;
    base::WaitGroup wg_;
    std::vector<std::thread> tasks_;
    std::mutex reqMu_;
    struct reqTask {
        std::thread t;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<reqTask> reqTasks_;
};

// The per-client transaction filter: addresses by kind and outpoints whose spenders
// match. Callers hold mu, except for a filter nobody else sees yet.
class wsClientFilter {
  public:
    std::mutex mu;

    void addAddress(const vornutil::Address& a);
    void addAddressStr(std::string_view s, const chaincfg::Params& net);
    bool existsAddress(const vornutil::Address& a) const;
    void addUnspentOutPoint(const wire::OutPoint& op) { unspent.insert(op); }
    bool existsUnspentOutPoint(const wire::OutPoint& op) const { return unspent.contains(op); }

    std::set<std::array<uint8_t, 20>> pubKeyHashes;
    std::set<std::array<uint8_t, 20>> scriptHashes;
    std::set<base::Bytes> compressedPubKeys;
    std::set<base::Bytes> uncompressedPubKeys;
    std::set<std::string> otherAddresses;
    outPointSet unspent;
};

std::shared_ptr<wsClientFilter> newWSClientFilter(const std::vector<std::string>& addrs,
                                                  const std::vector<wire::OutPoint>& unspent,
                                                  const chaincfg::Params& net);

// The manager of connected clients and what each asked to be told. All its tables
// belong to its handler task; every other task only queues messages, and a message
// queued before Start or after Shutdown is dropped, never waited on.
class wsNotificationManager {
  public:
    explicit wsNotificationManager(rpcServer& server);
    ~wsNotificationManager();
    wsNotificationManager(const wsNotificationManager&) = delete;
    wsNotificationManager& operator=(const wsNotificationManager&) = delete;

    void Start();
    void Shutdown();
    void WaitForShutdown();
    // The number of registered clients; 0 once the manager has quit.
    int NumClients();

    void NotifyBlockConnected(std::shared_ptr<vornutil::Block> block);
    void NotifyBlockDisconnected(std::shared_ptr<vornutil::Block> block);
    void NotifyMempoolTx(std::shared_ptr<vornutil::Tx> tx, bool isNew);
    // False when the manager did not take the client (it has quit).
    bool AddClient(std::shared_ptr<wsClient> c);
    void RemoveClient(std::shared_ptr<wsClient> c);
    void RegisterBlockUpdates(std::shared_ptr<wsClient> c);
    void UnregisterBlockUpdates(std::shared_ptr<wsClient> c);
    void RegisterNewMempoolTxsUpdates(std::shared_ptr<wsClient> c);
    void UnregisterNewMempoolTxsUpdates(std::shared_ptr<wsClient> c);
    void RegisterSpentRequests(std::shared_ptr<wsClient> c, std::vector<wire::OutPoint> ops);
    void UnregisterSpentRequest(std::shared_ptr<wsClient> c, wire::OutPoint op);
    void RegisterTxOutAddressRequests(std::shared_ptr<wsClient> c, std::vector<std::string> addrs);
    void UnregisterTxOutAddressRequest(std::shared_ptr<wsClient> c, std::string addr);

    // Set before clients connect.
    wsLimits& Limits() { return limits_; }

    using clientMap = std::unordered_map<wsClient*, std::shared_ptr<wsClient>>;

  private:
    struct blockConnected {
        std::shared_ptr<vornutil::Block> block;
    };
    struct blockDisconnected {
        std::shared_ptr<vornutil::Block> block;
    };
    struct txAccepted {
        bool isNew;
        std::shared_ptr<vornutil::Tx> tx;
    };
    enum class clientOp {
        registerClient,
        unregisterClient,
        registerBlocks,
        unregisterBlocks,
        registerTxs,
        unregisterTxs
    };
    struct clientMsg {
        clientOp op;
        std::shared_ptr<wsClient> c;
    };
    struct registerSpent {
        std::shared_ptr<wsClient> c;
        std::vector<wire::OutPoint> ops;
    };
    struct unregisterSpent {
        std::shared_ptr<wsClient> c;
        wire::OutPoint op;
    };
    struct registerAddr {
        std::shared_ptr<wsClient> c;
        std::vector<std::string> addrs;
    };
    struct unregisterAddr {
        std::shared_ptr<wsClient> c;
        std::string addr;
    };
    using message = std::variant<blockConnected, blockDisconnected, txAccepted, clientMsg,
                                 registerSpent, unregisterSpent, registerAddr, unregisterAddr>;

    bool queue(message m);
    void notificationHandler();
    void handle(message& m);

    void notifyBlockConnected(const vornutil::Block& b);
    void notifyBlockDisconnected(const vornutil::Block& b);
    void notifyFilteredBlockConnected(const vornutil::Block& b);
    void notifyFilteredBlockDisconnected(const vornutil::Block& b);
    void notifyForNewTx(const vornutil::Tx& tx);
    void notifyForTx(const vornutil::Tx& tx, const vornutil::Block* block);
    void notifyForTxIns(const vornutil::Tx& tx, const vornutil::Block* block);
    void notifyForTxOuts(const vornutil::Tx& tx, const vornutil::Block* block);
    void notifyRelevantTxAccepted(const vornutil::Tx& tx);
    void addSpentRequests(const std::shared_ptr<wsClient>& c,
                          const std::vector<wire::OutPoint>& ops);
    void removeSpentRequest(wsClient* c, const wire::OutPoint& op);
    void addAddrRequests(const std::shared_ptr<wsClient>& c, const std::vector<std::string>& addrs);
    void removeAddrRequest(wsClient* c, const std::string& addr);
    void removeClient(wsClient* c);

  public:
    // The clients among cs whose filter tx matches; the matched outputs join those
    // filters. Handler task only (and tests).
    std::set<wsClient*> subscribedClients(const vornutil::Tx& tx, const clientMap& cs);

  private:
    rpcServer& server_;
    wsLimits limits_;
    const base::ChanPtr<message> queueNotification_;
    const base::ChanPtr<message> notificationMsgs_;
    const base::ChanPtr<int> numClients_;
    const base::ChanPtr<std::monostate> quit_;
    std::atomic<bool> started_{false};
    // Clients between AddClient and RemoveClient (only those pair up).
    std::atomic<int> liveClients_{0};
    std::vector<std::thread> tasks_;

    clientMap clients_;
    clientMap blockNotifications_;
    clientMap txNotifications_;
    std::unordered_map<wire::OutPoint, clientMap, outPointHasher> watchedOutPoints_;
    std::unordered_map<std::string, clientMap> watchedAddrs_;
};

// The general queue task: moves values from in to out in arrival order without
// making the sender wait, until quit closes or in is closed; then closes out.
template <class T>
void queueHandler(const base::ChanPtr<T>& in, const base::ChanPtr<T>& out,
                  const base::ChanPtr<std::monostate>& quit) {
    std::deque<T> pending;
    bool done = false;
    while (!done) {
        base::Select s;
        s.Recv(in, [&](std::optional<T> v) {
            if (!v) {
                done = true;
                return;
            }
            // TrySend takes its value even when it fails: hand it a copy.
            if (pending.empty() && out->TrySend(*v)) return;
            pending.push_back(std::move(*v));
        });
        if (!pending.empty()) s.Send(out, pending.front(), [&](bool) { pending.pop_front(); });
        s.Recv(quit, [&] { done = true; });
        s.Wait();
    }
    out->Close();
}

// A websocket-only method: the calling client and its command record, under the
// HTTP handlers' contract for the reply.
using wsCommandHandler = std::function<rpcReply(wsClient&, const zoltjson::Cmd&)>;
const std::map<std::string, wsCommandHandler, std::less<>>& wsHandlers();
// The websocket-only methods, for the help cache.
std::vector<std::string> wsMethodNames();

rpcReply handleLoadTxFilter(wsClient& c, const zoltjson::Cmd& cmd);
rpcReply handleRescan(wsClient& c, const zoltjson::Cmd& cmd);
rpcReply handleRescanBlocks(wsClient& c, const zoltjson::Cmd& cmd);

// The transactions of block that match the filter, as hex; the filter learns the
// matched outputs. Takes the filter's lock.
std::vector<std::string> rescanBlockFilter(wsClientFilter& filter, const vornutil::Block& block,
                                           const chaincfg::Params& net);

// The network the server's clients speak of.
const chaincfg::Params& wsParams(rpcServer& s);

}  // namespace vornd::rpc
