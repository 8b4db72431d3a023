// The node's JSON-RPC server: the HTTP(S) endpoint that limits and authenticates its
// clients, reads one request or a batch, checks the limited user's rights, turns each
// request into its command record, runs the method's handler and frames the reply.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/json.h"
#include "base/lru.h"
#include "base/sync.h"
#include "blockchain/notifications.h"
#include "chaincfg/chainhash/chainhash.h"
#include "vornd/rpc/rpcadapters.h"
#include "vornd/rpc/rpcserverhelp.h"
#include "zoltjson/jsonrpc.h"
#include "zoltjson/register.h"

namespace addrmgr {
class AddrManager;
}
namespace blockchain {
class MedianTimeSource;
}
namespace mempool {
class FeeEstimator;
}
namespace mining {
class BlkTmplGenerator;
}
namespace cpuminer {
class CPUMiner;
}

namespace vornd::rpc {

class rpcServer;
class gbtWorkState;
class wsConn;
class wsNotificationManager;

// Closed once when the HTTP client's connection goes away while its request is being
// served; handlers that wait select on it too. Never null: a request that has no
// connection to watch (a websocket's) gets one that is never closed.
using closeChan = base::ChanPtr<std::monostate>;
closeChan newCloseChan();

// A handler's result: any value with a JSON form, or none (written as null).
class rpcResult {
  public:
    rpcResult() = default;
    template <class T>
    static rpcResult Of(T v) {
        rpcResult r;
        r.val_ = std::make_shared<const T>(std::move(v));
        r.tag_ = &typeTag<T>;
        r.enc_ = [](base::JSONWriter& w, const void* p) {
            zoltjson::Encode(w, *static_cast<const T*>(p));
        };
        return r;
    }
    explicit operator bool() const { return val_ != nullptr; }
    // Writes the value (null for none); an encoding failure stays in the writer.
    void Encode(base::JSONWriter& w) const {
        if (val_)
            enc_(w, val_.get());
        else
            w.Null();
    }
    // The value when it is a T, else null (tests and in-process callers).
    template <class T>
    const T* As() const {
        return tag_ == &typeTag<T> ? static_cast<const T*>(val_.get()) : nullptr;
    }

  private:
    template <class T>
    static constexpr char typeTag = 0;

    std::shared_ptr<const void> val_;
    const void* tag_ = nullptr;
    void (*enc_)(base::JSONWriter&, const void*) = nullptr;
};

// What a handler gives back. Both parts go into the reply: a result sent together
// with an error is not dropped. An error that carries a zoltjson::RPCError reaches
// the client unchanged; any other becomes code -32603 with its text.
struct rpcReply {
    rpcResult result;
    base::Error err;
};

// The contract of every HTTP command handler: the server, the command record that
// UnmarshalCmd built for the method, and the request's close signal. Handlers run on
// many threads at once and keep no per-request state in the server.
using commandHandler = std::function<rpcReply(rpcServer&, const zoltjson::Cmd&, const closeChan&)>;
using rpcHandlerTable = std::map<std::string, commandHandler, std::less<>>;

// The HTTP command table.
const rpcHandlerTable& rpcHandlers();
// Wallet methods, refused with ErrRPCNoWallet.
const std::set<std::string, std::less<>>& rpcAskWallet();
// Methods refused with ErrRPCUnimplemented.
const std::set<std::string, std::less<>>& rpcUnimplemented();
// The methods the limited user may call (websocket ones included).
const std::set<std::string, std::less<>>& rpcLimited();
// Methods whose handlers never wait (on the chain's lock, a peer, a long poll): a single
// small request for one is answered on its connection's I/O thread.
const std::set<std::string, std::less<>>& rpcQuickMethods();
// Methods whose handlers may wait, but briefly and never on their client (they leave
// the close signal alone): a single small request for one runs on its connection's
// I/O thread when that thread serves no other connection, so a wait holds up no one
// else and the request saves the hop to a handler thread and back.
const std::set<std::string, std::less<>>& rpcAloneMethods();

// {-1, "Command unimplemented"} and {-1, "This implementation does not implement wallet
// commands"}.
extern const zoltjson::RPCError ErrRPCUnimplemented;
extern const zoltjson::RPCError ErrRPCNoWallet;

// Code -32603 with errStr; logs "context: errStr" (errStr alone for no context) at
// error level. The context never reaches the client.
zoltjson::RPCError internalRPCError(std::string_view errStr, std::string_view context);

// Code -8 with the formatted text.
template <class... Args>
zoltjson::RPCError rpcInvalidError(fmt::format_string<Args...> format, Args&&... args) {
    return zoltjson::NewRPCError(zoltjson::ErrRPCInvalidParameter,
                                 fmt::format(format, std::forward<Args>(args)...));
}

rpcReply handleUnimplemented(rpcServer&, const zoltjson::Cmd&, const closeChan&);
rpcReply handleAskWallet(rpcServer&, const zoltjson::Cmd&, const closeChan&);

// A server's TLS set-up: its certificate chain and key, TLS 1.2 at least.
class tlsServerConfig;
// From PEM texts of the certificate (chain) and the private key.
base::Result<std::shared_ptr<tlsServerConfig>> newTLSServerConfig(std::string_view certPEM,
                                                                  std::string_view keyPEM);

// A bound, listening socket for the server, made before the server is. Owns the
// socket until the server takes it.
class rpcListener {
  public:
    rpcListener() = default;
    rpcListener(rpcListener&& o) noexcept;
    rpcListener& operator=(rpcListener&& o) noexcept;
    ~rpcListener();

    // The bound address as logged: "127.0.0.1:8334", "[::1]:8334".
    const std::string& Addr() const { return addr_; }
    uint16_t Port() const { return port_; }
    // Null for plain TCP.
    const std::shared_ptr<tlsServerConfig>& TLS() const { return tls_; }

  private:
    friend base::Result<rpcListener> listenRPC(std::string_view, std::string_view,
                                               std::shared_ptr<tlsServerConfig>);
    friend class rpcServer;
    int releaseFD();

    int fd_ = -1;
    bool v6_ = false;
    uint16_t port_ = 0;
    std::string addr_;
    std::shared_ptr<tlsServerConfig> tls_;
};

// Binds and listens on addr ("host:port", the host an IP literal, IPv6 in brackets;
// an empty host is the network's any-address) for network "tcp4" or "tcp6", with TLS
// when tls is set.
base::Result<rpcListener> listenRPC(std::string_view network, std::string_view addr,
                                    std::shared_ptr<tlsServerConfig> tls);

// What the node server hands the JSON-RPC server. The references must outlive the
// server; the optional ones are null when that part of the node is off.
struct rpcserverConfig {
    std::vector<rpcListener> Listeners;
    int64_t StartupTime = 0;
    std::shared_ptr<rpcserverConnManager> ConnMgr;
    addrmgr::AddrManager* AddrMgr = nullptr;
    std::shared_ptr<rpcserverSyncManager> SyncMgr;
    std::shared_ptr<blockchain::MedianTimeSource> TimeSource;
    blockchain::BlockChain* Chain = nullptr;
    const chaincfg::Params* ChainParams = nullptr;
    database::DB* DB = nullptr;
    rpcserverTxPool* TxMemPool = nullptr;
    rpcserverTxIndex* TxIndex = nullptr;
    rpcserverAddrIndex* AddrIndex = nullptr;
    rpcserverCfIndex* CfIndex = nullptr;
    mempool::FeeEstimator* FeeEstimator = nullptr;
    mining::BlkTmplGenerator* Generator = nullptr;
    cpuminer::CPUMiner* CPUMiner = nullptr;
    uint64_t Services = 0;
    // Header-read time-out in seconds, also the inactivity limit of idle keep-alive
    // connections, request bodies and replies; 0 turns them all off.
    uint32_t RPCAuthTimeout = 0;
    // The node server's announcement of newly accepted pool transactions: it relays
    // them and tells every API server's listeners (this one's NotifyNewTransactions
    // included). Unset, accepted transactions are only relayed.
    std::function<void(const txDescs&)> AnnounceNewTransactions;
};

// Where chain and pool events go on from the server: the websocket notification
// manager and the block-template state hook in here. Unset hooks drop the event.
struct rpcNotifyHooks {
    std::function<void(const std::shared_ptr<vornutil::Block>&)> BlockAccepted;
    std::function<void(const std::shared_ptr<vornutil::Block>&)> BlockConnected;
    std::function<void(const std::shared_ptr<vornutil::Block>&)> BlockDisconnected;
    std::function<void(const std::shared_ptr<mempool::TxDesc>&)> TxAccepted;
    // The pool's last-update time, once per accepted entry.
    std::function<void(int64_t lastUpdated)> MempoolTx;
};

// One request after conversion.
struct parsedRPCCmd {
    std::string jsonrpc;
    zoltjson::Value id;
    std::string method;
    zoltjson::Cmd cmd;                      // empty when the conversion failed
    std::optional<zoltjson::RPCError> err;  // the conversion failure
};

// Bounds of one batch, over HTTP and websockets alike. No honest client sends this many
// requests at once; a larger batch is refused whole, before any element is decoded.
inline constexpr size_t maxBatchRequests = 100'000;
// The elements of a batch text, counted without decoding them; the count stops at
// limit + 1. Only a count: whether the text is JSON is the decoder's to say.
size_t countBatchRequests(std::string_view body, size_t limit);
// -32600 refusals: a batch of more than maxBatchRequests elements, and the element that
// ends a batch's replies once they would outgrow limit bytes (the request whose reply
// crossed the bound ran; those after it do not).
zoltjson::RPCError batchTooLargeError();
zoltjson::RPCError batchReplyTooLargeError(uint64_t limit);

// How long a failed authentication waits for its answer: it costs a guesser time,
// while the wait holds no thread and no client slot.
inline constexpr std::chrono::milliseconds authFailureDelay{250};

// The outcome of checkAuth.
struct authResult {
    bool authenticated = false;
    bool isAdmin = false;
};

namespace internal {
struct serverIO;
}

// What getblock's verbose reply holds that never changes for a block hash.
struct verboseBlockParts;
using blockPartsCache =
    base::LRU<chainhash::Hash, std::shared_ptr<const verboseBlockParts>, chainhash::Hasher>;
// Blocks held; a block whose parts exceed maxBlockPartsBytes is not kept, so the cache
// stays within 16 MiB.
inline constexpr size_t blockPartsCacheSize = 64;
inline constexpr size_t maxBlockPartsBytes = 256 << 10;

class rpcServer {
  public:
    // Reads the credentials, rpcmaxclients and the excessive block size from the
    // node's options. Takes the listeners over. quick names the handlers that never wait,
    // alone those that run on an I/O thread that serves only their connection.
    rpcServer(rpcserverConfig cfg, const rpcHandlerTable& handlers = rpcHandlers(),
              const std::set<std::string, std::less<>>& quick = rpcQuickMethods(),
              const std::set<std::string, std::less<>>& alone = rpcAloneMethods());
    // Closes every connection, fires the close signals of the requests in progress and
    // waits for their handlers.
    ~rpcServer();
    rpcServer(const rpcServer&) = delete;
    rpcServer& operator=(const rpcServer&) = delete;

    // Serves every listener; only the first call acts.
    void Start();
    // Closes the listeners and waits for the accepting tasks. Requests in progress go
    // on; requests read afterwards get an empty reply. Only the first call acts.
    base::Error Stop();

    const rpcserverConfig& Config() const { return cfg_; }
    helpCacher& Help() { return help_; }
    // Hooks are set before Start and not changed afterwards.
    rpcNotifyHooks& Hooks() { return hooks_; }
    // The getblocktemplate state, told of connected blocks and accepted transactions.
    gbtWorkState& GBT() { return *gbt_; }
    // getblock's recent verbose blocks by hash.
    blockPartsCache& BlockParts() { return *blockParts_; }

    // Closed by the first stop command and never reopened, so the node server's
    // watcher sees the request whenever it looks (Recv returns at once, empty).
    base::ChanPtr<std::monostate> RequestedProcessShutdown() const { return shutdownReq_; }
    // The stop command's request; later calls do nothing.
    void requestShutdown() { shutdownReq_->Close(); }
    // A chain notification: accepted, connected or disconnected blocks go on to the
    // hooks. Runs on the chain's notifying task.
    void handleBlockchainNotification(const blockchain::Notification& n);
    // Newly accepted pool entries, in order.
    void NotifyNewTransactions(const txDescs& txns);

    // The request path, shared with the websocket clients (and tests).

    // The websocket side: an upgraded "/ws" connection is served here until it goes;
    // the notification manager; "authenticate"'s check of a user and passphrase.
    void WebsocketHandler(std::shared_ptr<wsConn> conn, const std::string& remoteAddr,
                          bool authenticated, bool isAdmin);
    wsNotificationManager& NtfnMgr() { return *ntfnMgr_; }
    authResult checkLogin(std::string_view user, std::string_view pass) const;
    const rpcHandlerTable& Handlers() const { return handlers_; }

    // header is the first Authorization value sent, or none.
    base::Result<authResult> checkAuth(const std::optional<std::string_view>& header, bool require,
                                       std::string_view remoteAddr) const;
    // True when the client limit refuses a new request (and logs it).
    bool limitConnections(std::string_view remoteAddr) const;
    void incrementClients() { numClients_.fetch_add(1); }
    void decrementClients() { numClients_.fetch_sub(1); }
    // The reply body for a request body (no trailing line feed; empty for none).
    std::string jsonRPCReply(std::string_view body, bool isAdmin, const closeChan& closed);
    // jsonRPCReply's answer when it needs no handler that may wait: a single small request
    // for a quick method, for a verbose block getblock keeps, or for none at all; with
    // alone (the I/O thread serves no other connection), also for an alone method. None
    // when the request goes to a handler thread; a request it decoded for that is left
    // in decoded, so it is not decoded twice.
    std::optional<std::string> quickReply(std::string_view body, bool isAdmin,
                                          std::optional<zoltjson::Request>& decoded,
                                          bool alone = false);
    // Requests handed to the handler threads so far (tests).
    uint64_t handedOff() const;
    // The encoded reply, or none for a notification or a reply that cannot be encoded.
    std::optional<std::string> processRequest(const zoltjson::Request& r, bool isAdmin,
                                              const closeChan& closed);
    parsedRPCCmd parseCmd(const zoltjson::Request& r) const;
    rpcReply standardCmdResult(const parsedRPCCmd& cmd, const closeChan& closed);
    bool shuttingDown() const { return shutdown_.load() != 0; }
    // The largest request body read: a maximal block's hex in its envelope fits.
    uint64_t maxRequestBody() const { return maxBody_; }
    // The most reply text one batch builds; past it, one error ends the replies.
    uint64_t maxBatchReply() const { return 4 * maxBody_; }

    // Counts a failed authentication from remoteAddr ("host:port"). True when the
    // caller logs it line by line: the first failure of a host in each summary period.
    // The others are counted per host, in a bounded table, and logged by
    // flushAuthFailures in one line per host.
    bool noteAuthFailure(std::string_view remoteAddr) const;
    // Logs the counted failures and starts a new period (the server calls it
    // periodically; tests call it directly).
    void flushAuthFailures() const;

  private:
    friend struct internal::serverIO;
    friend base::Result<std::unique_ptr<rpcServer>> newRPCServer(rpcserverConfig cfg);
    struct subscription;
    struct authFailureLog;
    void startIO();
    void subscribe();
    std::string singleReply(const base::Result<zoltjson::Request>& req, bool isAdmin,
                            const closeChan& closed);
    // A handed-off method's reply when its handler can give it without waiting.
    std::optional<std::string> keptReply(const zoltjson::Request& r, bool isAdmin);

    std::atomic<int32_t> started_{0};
    std::atomic<int32_t> shutdown_{0};
    rpcserverConfig cfg_;
    std::array<uint8_t, 32> authsha_{};
    std::array<uint8_t, 32> limitauthsha_{};
    std::atomic<int32_t> numClients_{0};
    int32_t maxClients_ = 0;
    uint64_t maxBody_ = 0;
    const rpcHandlerTable& handlers_;
    const std::set<std::string, std::less<>>& quick_;
    const std::set<std::string, std::less<>>& alone_;
    helpCacher help_;
    rpcNotifyHooks hooks_;
    base::ChanPtr<std::monostate> shutdownReq_;
    std::shared_ptr<subscription> sub_;
    std::unique_ptr<authFailureLog> authFails_;
    std::shared_ptr<gbtWorkState> gbt_;
    std::unique_ptr<wsNotificationManager> ntfnMgr_;
    std::unique_ptr<blockPartsCache> blockParts_;
    std::unique_ptr<internal::serverIO> io_;
};

// The server for the node's configuration, subscribed to the chain's notifications
// when the configuration has a chain. Never fails.
base::Result<std::unique_ptr<rpcServer>> newRPCServer(rpcserverConfig cfg);

// Writes a new self-signed certificate (mode 0666 before the umask) and its key (0600)
// for this host and extraHosts, valid for ten years. A failed key write leaves no
// certificate behind.
base::Error genCertPair(const std::string& certFile, const std::string& keyFile,
                        const std::vector<std::string>& extraHosts);

// The encoded reply for a version, an id, a result and an error (any error that is no
// RPCError becomes -32603 with its text).
base::Result<std::string> createMarshalledReply(std::string_view rpcVersion,
                                                const zoltjson::Value& id, const rpcResult& result,
                                                const base::Error& err);

namespace internal {
// "Basic " and the Base64 of user:pass, hashed: the expected Authorization digest.
std::array<uint8_t, 32> authDigest(std::string_view user, std::string_view pass);
}  // namespace internal

}  // namespace vornd::rpc
