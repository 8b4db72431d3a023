// The node's gRPC service pb.vornrpc: the components its methods read, whether it is
// ready to take calls, and the dispatch of chain and pool events to subscriptions.
// The transport (the node's grpcserver) routes every call here through the method
// table of methods.h after its token and readiness checks.
#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/sync.h"
#include "slp/slp.h"
#include "vornrpc/interfaces.h"
#include "vornrpc/pb/vornrpc.pb.h"
#include "vornutil/address.h"
#include "wire/msgtx.h"

namespace vornrpc {

// The transport's HTTP server as the service sees it: Stop closes it, which ends
// every open connection and so every running call.
class HTTPServer {
  public:
    virtual ~HTTPServer() = default;
    virtual base::Error Close() = 0;
};

// What NewGrpcServer is handed. An index is null when its option is off; the
// pointers must outlive the service.
struct GrpcServerConfig {
    std::shared_ptr<vornrpc::HTTPServer> HTTPServer;
    std::shared_ptr<blockchain::MedianTimeSource> TimeSource;
    vornrpc::Chain* Chain = nullptr;
    const chaincfg::Params* ChainParams = nullptr;
    database::DB* DB = nullptr;
    vornrpc::TxPool* TxMemPool = nullptr;
    vornrpc::NetManager* NetMgr = nullptr;
    vornrpc::TxIndex* TxIndex = nullptr;
    vornrpc::AddrIndex* AddrIndex = nullptr;
    vornrpc::CfIndex* CfIndex = nullptr;
    vornrpc::SlpIndex* SlpIndex = nullptr;
};

// The unary methods of pb.vornrpc, in the schema's order.
#define VORNRPC_UNARY_METHODS(X)                                                       \
    X(GetMempoolInfo)                                                                  \
    X(GetMempool)                                                                      \
    X(GetBlockchainInfo)                                                               \
    X(GetBlockInfo)                                                                    \
    X(GetBlock)                                                                        \
    X(GetRawBlock)                                                                     \
    X(GetBlockFilter)                                                                  \
    X(GetHeaders) X(GetTransaction) X(GetRawTransaction) X(GetAddressTransactions)     \
        X(GetRawAddressTransactions) X(GetAddressUnspentOutputs) X(GetUnspentOutput)   \
            X(GetMerkleProof) X(GetSlpTokenMetadata) X(GetSlpParsedScript)             \
                X(GetSlpTrustedValidation) X(GetSlpGraphSearch) X(CheckSlpTransaction) \
                    X(SubmitTransaction)

struct rpcEventBlockConnected {
    std::shared_ptr<vornutil::Block> Block;
};
struct rpcEventBlockDisconnected {
    std::shared_ptr<vornutil::Block> Block;
};
struct rpcEventTxAccepted {
    std::shared_ptr<const vornrpc::TxDesc> TxDesc;
};
// Consumers on several tasks read the wrapped values at once; the wrappers compute
// their derived values under their own locks.
using rpcEvent =
    std::variant<rpcEventBlockConnected, rpcEventBlockDisconnected, rpcEventTxAccepted>;

// Bounds of one subscription's queue. A consumer that falls this far behind is
// ended rather than allowed to hold the node's memory.
struct QueueLimits {
    size_t MaxEvents = 10000;
    size_t MaxBytes = 64 << 20;
};

// One consumer of events. The consumer reads Events() until it closes, and calls
// Unsubscribe exactly once when it stops reading (any further call is harmless).
class rpcEventSubscription {
  public:
    base::Chan<rpcEvent>* Events() const { return out_.get(); }
    void Unsubscribe();
    // True once the queue overflowed its limits; Events() is then closed.
    bool Overflowed() const { return overflowed_.load(std::memory_order_acquire); }

  private:
    friend class GrpcServer;
    base::ChanPtr<rpcEvent> in_ = base::MakeChan<rpcEvent>();
    base::ChanPtr<rpcEvent> out_ = base::MakeChan<rpcEvent>();
    base::ChanPtr<std::monostate> unsubscribe_ = base::MakeChan<std::monostate>();
    // Closed when the queue task ends, so the dispatcher never offers to a dead queue.
    base::ChanPtr<std::monostate> done_ = base::MakeChan<std::monostate>();
    std::once_flag unsubscribeOnce_;
    std::atomic<bool> overflowed_{false};
};

// A call's view of its transport: whether the client or the shut-down ended it.
class CallContext {
  public:
    virtual ~CallContext() = default;
    virtual bool Cancelled() const { return false; }
};

// A stream call as its handler sees it; the transport implements it. Send and Recv
// block and may be called from different tasks at once.
class ServerStream {
  public:
    virtual ~ServerStream() = default;
    // Closed once the call has ended: the client cancelled, the connection closed or
    // the server stopped.
    virtual base::Chan<std::monostate>* Done() = 0;
    // Writes one message; false when the call ended, or abort closed, first.
    virtual bool Send(const google::protobuf::MessageLite& m,
                      base::Chan<std::monostate>* abort) = 0;
    // The next client message; none at the end of the client's side, or when
    // receiving failed (then *err says why).
    virtual std::optional<std::string> Recv(std::string* err) = 0;
};

class readyChecker {
  public:
    virtual ~readyChecker() = default;
    virtual bool checkReady() const = 0;
};

class GrpcServer : public readyChecker, public std::enable_shared_from_this<GrpcServer> {
  public:
    // Use NewGrpcServer.
    explicit GrpcServer(const GrpcServerConfig& cfg);
    ~GrpcServer() override;
    GrpcServer(const GrpcServer&) = delete;
    GrpcServer& operator=(const GrpcServer&) = delete;

    // Marks the service ready, subscribes to the chain and starts the dispatcher.
    // A second call aborts the process.
    void Start();
    // Closes the HTTP server, ends the dispatcher and every queue task and waits for
    // them. Acts once; later calls only log.
    base::Error Stop();
    bool checkReady() const override { return ready_.load(std::memory_order_acquire) == 1; }

    // One accepted-transaction event per entry, in order; waits for the dispatcher or
    // the stop.
    void NotifyNewTransactions(const std::vector<std::shared_ptr<const TxDesc>>& txns);
    void handleBlockchainNotification(const blockchain::Notification& n);

    // A new registered subscription; waits until the dispatcher takes it or the
    // service stops (then its events close at once).
    std::shared_ptr<rpcEventSubscription> subscribeEvents(QueueLimits limits = {});
    // Subscriptions the dispatcher holds; a cancelled one is dropped at the next event.
    int Subscriptions() const { return subscriptions_.load(); }

    // ---- The unary methods: each answers its reply or a status error.
#define VORNRPC_DECLARE_UNARY(Name)                                         \
    grpc::Status Name(const CallContext& ctx, const pb::Name##Request& req, \
                      pb::Name##Response* resp);
    VORNRPC_UNARY_METHODS(VORNRPC_DECLARE_UNARY)
#undef VORNRPC_DECLARE_UNARY

    // ---- The event streams: each returns when its call ends, with the status to end it.
    grpc::Status SubscribeTransactions(const pb::SubscribeTransactionsRequest& req,
                                       ServerStream& stream);
    // The stream is shared with the reader task, which may outlive the handler.
    grpc::Status SubscribeTransactionStream(std::shared_ptr<ServerStream> streamPtr);
    grpc::Status SubscribeBlocks(const pb::SubscribeBlocksRequest& req, ServerStream& stream);
    // The bounds of each stream's queue.
    QueueLimits streamQueueLimits;

    // ---- The token pool feed: offers a transaction to the token index; true when the
    // index judged it a valid token transaction.
    bool checkSlpTxOnEvent(const vornutil::Tx& tx, std::string_view tag);

    // ---- Token checks and lookups.
    // The token index's entry of a transaction; "slpindex required" without the index.
    base::Result<SlpTxEntry> getSlpIndexEntry(const chainhash::Hash& txHash);
    // The token verdict of a transaction: a response, or the status error to answer.
    // disableErrorResponse answers rule violations as invalid responses; useSafe also
    // refuses burns the client did not declare.
    grpc::Status checkTransactionSlpValidity(
        const wire::MsgTx& tx, const google::protobuf::RepeatedPtrField<pb::SlpRequiredBurn>& burns,
        bool disableErrorResponse, bool useSafe, pb::CheckSlpTransactionResponse* resp);
    struct burnCheck {
        std::optional<SlpTxEntry> entry;
        std::optional<grpc::Status> err;  // a status; code 2 for plain errors
    };
    burnCheck getSlpIndexEntryAndCheckBurnOtherToken(
        const wire::OutPoint& outpoint,
        const google::protobuf::RepeatedPtrField<pb::SlpRequiredBurn>& burns,
        const slp::Message* txnSlpMsg, size_t inputIdx);

    base::Result<int> getDecimalsForTokenID(const chainhash::Hash& tokenID);
    // The token record of output vout of a transaction; with the output's script, its
    // token address.
    base::Result<pb::SlpToken> getSlpToken(const chainhash::Hash& txHash, uint32_t vout,
                                           const base::Bytes* script);

    // ---- Shared by the queries.
    grpc::Status selectBlock(bool byHash, const std::string& hash, int32_t height,
                             std::shared_ptr<vornutil::Block>* out);
    grpc::Status blockContext(const vornutil::Block& block, pb::BlockInfo* info);
    // Every transaction of the block, the inputs filled from its spend journal;
    // tokenAddress adds the inputs' token addresses.
    grpc::Status fullBlockTransactions(const vornutil::Block& block, int32_t confirmations,
                                       bool tokenAddress, pb::Block* blk);
    // The address of a spent script, and with tokenAddress its token-address form.
    void fillInputAddress(pb::Transaction::Input* in, base::ByteSpan script,
                          bool tokenAddress = true);
    void setInputSlpTokenAddress(pb::Transaction::Input* in, const vornutil::AddressPtr& addr);

    // ---- Inputs' spent outputs.
    void fillPrevOut(pb::Transaction::Input* in, int64_t value, base::ByteSpan script,
                     const wire::TokenData& td, bool tokenAddress);
    // From the spent transactions through the transaction index (which must be on).
    grpc::Status setInputMetadata(pb::Transaction* tx);
    // From a view of the spent outputs; inputs the view lacks stay empty.
    void setInputMetadataFromView(pb::Transaction* tx, const vornutil::Tx& src,
                                  const blockchain::UtxoViewpoint& view, bool tokenAddress);
    struct fetchedTx {
        base::Bytes Bytes;  // as stored in the block
        int32_t Height = 0;
        chainhash::Hash BlockHash;
    };
    grpc::Status fetchTransactionFromBlock(const chainhash::Hash& txHash, fetchedTx* out);

    // ---- Token records and metadata.
    base::Result<pb::SlpTokenMetadata> marshalTokenMetadata(const chainhash::Hash& tokenID);
    // The metadata of a valid token transaction's token when asked for; parseMsg
    // formats a malformed token id.
    grpc::Status tokenMetadataStep(const pb::Transaction& tx, bool include,
                                   std::string_view parseMsg, pb::SlpTokenMetadata* out);

    // ---- Address queries.
    struct retrievedTx {
        std::shared_ptr<vornutil::Tx> Tx;
        base::Bytes Bytes;  // as stored in the block
        wire::BlockHeader Header;
        int32_t Height = 0;
    };
    grpc::Status decodeRequestAddress(const std::string& text, bool convert,
                                      vornutil::AddressPtr* out);
    grpc::Status startHeightOf(bool byHash, const std::string& hash, int32_t height, int32_t* out);
    // Loads the regions' transactions at or above startHeight; skipOffChain drops
    // regions of blocks no longer on the main chain instead of failing.
    grpc::Status loadRetrieved(std::span<const database::BlockRegion> regions, int32_t startHeight,
                               bool skipOffChain, std::vector<retrievedTx>* out);
    // One page, newest first.
    grpc::Status fetchTransactionsByAddress(const vornutil::Address& addr, int32_t startHeight,
                                            int32_t nbFetch, int32_t nbSkip,
                                            std::vector<retrievedTx>* out);
    // The checks and the page shared by the two paging methods.
    grpc::Status addressPage(const std::string& address, uint32_t nbSkip, uint32_t nbFetch,
                             bool byHash, const std::string& hash, int32_t height, bool convert,
                             vornutil::AddressPtr* addr, std::vector<retrievedTx>* page);
    struct unspentCollector {
        pb::GetAddressUnspentOutputsResponse* resp;
        std::unordered_set<wire::OutPoint, blockchain::OutPointHasher> seen;
        std::unordered_set<chainhash::Hash, chainhash::Hasher> tokenSet;
        std::vector<chainhash::Hash> tokenIDs;
    };
    grpc::Status collectUnspent(const vornutil::Tx& tx, const std::string& want,
                                bool includeMempool, bool includeTokenMetadata,
                                unspentCollector* c);
    // Transactions loaded at once by the unspent-output walk.
    size_t unspentPageSize = 10000;

    // ---- The components the methods read (copies of the configuration).
    std::shared_ptr<blockchain::MedianTimeSource> timeSource;
    vornrpc::Chain* chain;
    const chaincfg::Params* chainParams;
    database::DB* db;
    vornrpc::TxPool* txMemPool;
    vornrpc::NetManager* netMgr;
    vornrpc::TxIndex* txIndex;
    vornrpc::AddrIndex* addrIndex;
    vornrpc::CfIndex* cfIndex;
    vornrpc::SlpIndex* slpIndex;

  private:
    friend std::shared_ptr<GrpcServer> NewGrpcServer(const GrpcServerConfig& cfg);
    void slpEventHandler();
    struct txStreamState;
    grpc::Status handleTxEvent(txStreamState& st, const rpcEvent& ev, ServerStream& stream,
                               rpcEventSubscription& sub);
    grpc::Status sendTx(txStreamState& st, const vornutil::Tx& tx, const vornutil::Block* block,
                        const TxDesc* desc, ServerStream& stream, rpcEventSubscription& sub);
    grpc::Status sendOrEnd(const google::protobuf::MessageLite& m, ServerStream& stream,
                           rpcEventSubscription& sub, std::string_view method);
    grpc::Status blockNotification(const pb::SubscribeBlocksRequest& req,
                                   const vornutil::Block& block, bool connected,
                                   pb::BlockNotification* out);
    void dispatchEvent(rpcEvent ev);
    void runEventDispatcher();
    void queueHandler(std::shared_ptr<rpcEventSubscription> sub, QueueLimits limits);
    void closeQuit();
    // Runs task on a thread of its own, counted in wg_. Stop and the destructor join
    // every such thread, so none is still in its exit-time clean-up (thread-local
    // objects, the crypto library's per-thread state) once they return.
    void spawn(std::function<void()> task);
    void joinTasks();

    struct task {
        std::thread thread;
        std::atomic<bool> ended{false};
    };

    std::shared_ptr<vornrpc::HTTPServer> httpServer_;
    base::ChanPtr<std::shared_ptr<rpcEventSubscription>> subscribe_ =
        base::MakeChan<std::shared_ptr<rpcEventSubscription>>();
    base::ChanPtr<rpcEvent> events_ = base::MakeChan<rpcEvent>();
    base::ChanPtr<std::monostate> quit_ = base::MakeChan<std::monostate>();
    std::once_flag quitOnce_;
    base::WaitGroup wg_;
    std::mutex tasksMu_;
    std::list<task> tasks_;  // under tasksMu_
    std::atomic<uint32_t> ready_{0};
    std::atomic<int> subscriptions_{0};
    std::atomic<int32_t> shutdown_{0};
    std::jthread dispatcher_;
};

// Builds the service and maps "pb.vornrpc" to it for ServiceReady.
std::shared_ptr<GrpcServer> NewGrpcServer(const GrpcServerConfig& cfg);

// OK when calls of the named service may proceed; 12 "service %s not found" for an
// unknown service, 9 "service %v is not ready" before the service starts.
grpc::Status ServiceReady(std::string_view service);

// The text between the leading "/" and the next "/" of a full method name.
std::string_view serviceName(std::string_view fullMethod);

// The largest nb_fetch of the address queries.
inline constexpr uint32_t maxAddressQuerySize = 10000;

inline constexpr std::string_view ServiceFullName = "pb.vornrpc";
inline constexpr std::string_view ReflectionV1Alpha = "grpc.reflection.v1alpha.ServerReflection";

}  // namespace vornrpc
