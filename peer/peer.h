// Package peer runs the protocol machine of one connection to another node: the
// version handshake, then five tasks that read, queue, write, watch for stalls and
// ping, handing every received message to a callback the owner supplies. It makes
// no policy decisions beyond the protocol's own rules.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/net.h"
#include "base/timer.h"
#include "chaincfg/chainhash/chainhash.h"
#include "chaincfg/params.h"
#include "peer/internal.h"
#include "peer/mruinvmap.h"
#include "peer/stall.h"
#include "wire/invvect.h"
#include "wire/message.h"
#include "wire/msgaddr.h"
#include "wire/msgblock.h"
#include "wire/msgblocktxn.h"
#include "wire/msgcfcheckpt.h"
#include "wire/msgcfheaders.h"
#include "wire/msgcfilter.h"
#include "wire/msgcmpctblock.h"
#include "wire/msgfeefilter.h"
#include "wire/msgfilteradd.h"
#include "wire/msgfilterclear.h"
#include "wire/msgfilterload.h"
#include "wire/msggetaddr.h"
#include "wire/msggetblocks.h"
#include "wire/msggetblocktxn.h"
#include "wire/msggetcfcheckpt.h"
#include "wire/msggetcfheaders.h"
#include "wire/msggetcfilters.h"
#include "wire/msggetcfmempool.h"
#include "wire/msggetdata.h"
#include "wire/msggetheaders.h"
#include "wire/msgheaders.h"
#include "wire/msginv.h"
#include "wire/msgmempool.h"
#include "wire/msgmerkleblock.h"
#include "wire/msgnotfound.h"
#include "wire/msgping.h"
#include "wire/msgpong.h"
#include "wire/msgreject.h"
#include "wire/msgsendcmpct.h"
#include "wire/msgsendheaders.h"
#include "wire/msgverack.h"
#include "wire/msgversion.h"
#include "wire/msgxversion.h"
#include "wire/netaddress.h"

namespace peer {

// The highest protocol version a peer offers.
inline constexpr uint32_t MaxProtocolVersion = 70016;
// The lowest protocol version a remote peer may advertise.
inline constexpr uint32_t MinAcceptableProtocolVersion = 209;
inline constexpr std::chrono::milliseconds DefaultTrickleInterval{50};
inline constexpr uint32_t DefaultMaxKnownInventory = 2000;

class Peer;
using PeerPtr = std::shared_ptr<Peer>;

// Address records are shared and never changed in place.
using NetAddressPtr = std::shared_ptr<const wire::NetAddress>;

// Signalled once when a queued message was written, failed or dropped. Give it room
// for the signal (capacity 1 per message) or a waiting receiver: the peer tries to
// signal without waiting and otherwise signals from a short task of its own, so it
// never blocks on the channel.
using DoneChan = base::ChanPtr<std::monostate>;

// Block hashes, newest first, as the chain builds them.
using BlockLocator = std::vector<chainhash::Hash>;

// Callbacks for received messages, one per kind, plus OnRead and OnWrite for every
// read and write attempt. An absent callback is skipped. The callback of a received
// message runs on the task that reads the connection, so the next message is not
// read until it returns; it may block, and may call any method of its own peer,
// Disconnect included. The message is the callback's to keep.
struct MessageListeners {
    template <class M>
    using On = std::function<void(Peer&, std::shared_ptr<M>)>;

    On<wire::MsgGetAddr> OnGetAddr;
    On<wire::MsgAddr> OnAddr;
    On<wire::MsgPing> OnPing;  // after the automatic pong
    On<wire::MsgPong> OnPong;  // after the ping bookkeeping
    On<wire::MsgMemPool> OnMemPool;
    On<wire::MsgTx> OnTx;
    // With the payload bytes exactly as received.
    std::function<void(Peer&, std::shared_ptr<wire::MsgBlock>, base::Bytes)> OnBlock;
    On<wire::MsgCFilter> OnCFilter;
    On<wire::MsgCFHeaders> OnCFHeaders;
    On<wire::MsgCFCheckpt> OnCFCheckpt;
    On<wire::MsgInv> OnInv;
    On<wire::MsgHeaders> OnHeaders;
    On<wire::MsgNotFound> OnNotFound;
    On<wire::MsgGetData> OnGetData;
    On<wire::MsgGetBlocks> OnGetBlocks;
    On<wire::MsgGetHeaders> OnGetHeaders;
    On<wire::MsgGetCFilters> OnGetCFilters;
    On<wire::MsgGetCFHeaders> OnGetCFHeaders;
    On<wire::MsgGetCFCheckpt> OnGetCFCheckpt;
    On<wire::MsgGetCFMempool> OnGetCFMempool;
    On<wire::MsgFeeFilter> OnFeeFilter;
    On<wire::MsgFilterAdd> OnFilterAdd;
    On<wire::MsgFilterClear> OnFilterClear;
    On<wire::MsgFilterLoad> OnFilterLoad;
    On<wire::MsgMerkleBlock> OnMerkleBlock;
    // During the handshake only. A returned reject is sent and ends the handshake.
    std::function<std::unique_ptr<wire::MsgReject>(Peer&, std::shared_ptr<wire::MsgVersion>)>
        OnVersion;
    On<wire::MsgXVersion> OnXVersion;  // the first one after the handshake
    On<wire::MsgVerAck> OnVerAck;      // during the handshake only
    On<wire::MsgReject> OnReject;
    On<wire::MsgSendHeaders> OnSendHeaders;  // after the peer's flag was set
    On<wire::MsgSendCmpct> OnSendCmpct;      // after the peer's flags were updated
    On<wire::MsgCmpctBlock> OnCmpctBlock;
    On<wire::MsgGetBlockTxns> OnGetBlockTxns;
    On<wire::MsgBlockTxns> OnBlockTxns;
    // Every read attempt, failed ones and the handshake's included: bytes read, the
    // message or null, the error or none.
    std::function<void(Peer&, size_t, const wire::Message*, const base::Error&)> OnRead;
    // Every write attempt: bytes written, the message, the error or none.
    std::function<void(Peer&, size_t, const wire::Message&, const base::Error&)> OnWrite;
    // Before each message after the handshake is handled (its callback and the peer's
    // own reply, such as a pong), on the same task: a callback that returns before its
    // message is done (a block left queued) may wait here, so replies keep their order.
    std::function<void(Peer&, const wire::Message&)> BeforeMessage;
};

// The best block for our version message: its hash (unused) and height.
using HashFunc = std::function<base::Result<std::pair<chainhash::Hash, int32_t>>()>;
// Turns an outbound peer's host and port into its address record.
using HostToNetAddrFunc = std::function<base::Result<NetAddressPtr>(
    std::string_view host, uint16_t port, wire::ServiceFlag services)>;

// One peer's settings and callbacks; zero fields take the defaults noted.
struct Config {
    NetAddressPtr AddrMe;                // none: the current time, Services, no IP, port 0
    HashFunc NewestBlock;                // none: height 0
    HostToNetAddrFunc HostToNetAddress;  // none: the host is parsed as an IP
    std::string Proxy;                   // "host:port" of the proxy we dial through, or empty
    std::string UserAgentName;
    std::string UserAgentVersion;
    std::vector<std::string> UserAgentComments;
    const chaincfg::Params* ChainParams = nullptr;  // none: test network 3
    wire::ServiceFlag Services{};
    uint32_t ProtocolVersion = 0;  // 0: MaxProtocolVersion
    bool DisableRelayTx = false;
    MessageListeners Listeners;
    base::Duration TrickleInterval{};  // not positive: DefaultTrickleInterval
    bool TstAllowSelfConnection = false;
    uint32_t MaxKnownInventory = 0;  // 0: DefaultMaxKnownInventory
};

// A copy of one peer's statistics.
struct StatsSnap {
    int32_t ID = 0;
    std::string Addr;
    wire::ServiceFlag Services{};
    std::chrono::system_clock::time_point LastSend;
    std::chrono::system_clock::time_point LastRecv;
    uint64_t BytesSent = 0;
    uint64_t BytesRecv = 0;
    std::chrono::system_clock::time_point ConnTime;
    int64_t TimeOffset = 0;
    uint32_t Version = 0;  // the remote's advertised version
    std::string UserAgent;
    bool Inbound = false;
    int32_t StartingHeight = 0;
    int32_t LastBlock = 0;
    uint64_t LastPingNonce = 0;
    std::chrono::system_clock::time_point LastPingTime;
    int64_t LastPingMicros = 0;
    bool SyncPeer = false;
};

// An outbound peer for "host:port"; fails when the text does not split, the port
// is no 16-bit number, or HostToNetAddress fails.
base::Result<PeerPtr> NewOutboundPeer(const Config& cfg, std::string_view addr);
// An inbound peer; its address is learnt from the connection.
PeerPtr NewInboundPeer(const Config& cfg);

// One connection to another node. Bound to one connection at most and never reused
// after it disconnected. Every method may be called from any task.
class Peer : public std::enable_shared_from_this<Peer> {
  public:
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Binds the connection and starts the handshake on a task of its own; returns at
    // once. Only the first call has an effect. Call it before sharing an inbound peer
    // with other tasks: it sets the peer's address. A handshake that fails or does
    // not finish within 30 seconds disconnects the peer.
    void AssociateConnection(base::ConnPtr conn);

    // True while a connection is bound and Disconnect was not called.
    bool Connected() const;
    // Starts the shut-down: wakes the connection's blocked reads and writes and ends
    // every task of the peer. Any number of calls, from any task or callback. The
    // connection is closed once the peer's tasks have ended.
    void Disconnect();
    // Blocks until Disconnect was called.
    void WaitForDisconnect();

    // Queues a message to be written after those queued before it. With no
    // connection, or once Disconnect was called, the message is dropped; either way
    // `done` (may be null) is signalled exactly once. Blocks only while 50 messages
    // wait for the queue task, and never after Disconnect.
    void QueueMessage(std::shared_ptr<const wire::Message> msg, DoneChan done);
    void QueueMessageWithEncoding(std::shared_ptr<const wire::Message> msg, DoneChan done,
                                  wire::MessageEncoding encoding);
    // Queues a vector for the next trickled inv (a block vector goes out at once).
    // Dropped when the peer knows it already, the remote version has not arrived, or
    // the peer is not connected. Does not mark the vector as known.
    void QueueInventory(const wire::InvVect& iv);

    void AddKnownInventory(const wire::InvVect& iv) { knownInventory_.Add(iv); }
    void DeleteKnownInventory(const wire::InvVect& iv) { knownInventory_.Delete(iv); }
    bool HasKnownInventory(const wire::InvVect& iv) const { return knownInventory_.Exists(iv); }
    // The hashes of the known transaction vectors.
    std::unordered_set<chainhash::Hash> GetKnownTxInventory() const {
        return knownInventory_.TxHashes();
    }

    // Sends up to 1000 of the addresses (a random 1000 of a longer list) and returns
    // those sent; the caller's list is not reordered. An empty list sends nothing.
    std::vector<NetAddressPtr> PushAddrMsg(std::span<const NetAddressPtr> addresses);
    // Sends a getblocks (getheaders) for the locator and stop hash, unless it repeats
    // the previous one of its kind. Fails, sending nothing, for more than 500 hashes.
    base::Error PushGetBlocksMsg(const BlockLocator& locator, const chainhash::Hash& stopHash);
    base::Error PushGetHeadersMsg(const BlockLocator& locator, const chainhash::Hash& stopHash);
    // Sends a reject, unless the remote is known to speak a version below 70002. A
    // "tx" or "block" reject carries `hash` (the zero hash when absent). With `wait`
    // it returns once the reject was written or dropped, or the peer is going down.
    void PushRejectMsg(std::string_view command, wire::RejectCode code, std::string_view reason,
                       const chainhash::Hash* hash, bool wait);

    // "<addr> (inbound)" or "<addr> (outbound)".
    std::string String() const;
    const std::string& Addr() const { return addr_; }
    bool Inbound() const { return inbound_; }

    int32_t ID() const;
    NetAddressPtr NA() const;
    wire::ServiceFlag Services() const;
    std::string UserAgent() const;
    bool VersionKnown() const;
    bool VerAckReceived() const;
    // The negotiated version: ours until the remote version arrives, then the
    // smaller of the two.
    uint32_t ProtocolVersion() const;
    bool SyncPeer() const;
    void SetSyncPeer(bool isSyncPeer);
    bool WantsHeaders() const;
    bool WantsCompactBlocks() const;
    bool WantsDirectBlockRelay() const;
    void SetAllowDirectBlockRelay(bool allow);
    bool AllowDirectBlockRelay() const;

    std::optional<chainhash::Hash> LastAnnouncedBlock() const;
    uint64_t LastPingNonce() const;
    std::chrono::system_clock::time_point LastPingTime() const;
    int64_t LastPingMicros() const;
    int32_t LastBlock() const;
    int32_t StartingHeight() const;
    std::chrono::system_clock::time_point TimeConnected() const;
    int64_t TimeOffset() const;
    // The Unix epoch until the first message after the handshake.
    std::chrono::system_clock::time_point LastSend() const;
    std::chrono::system_clock::time_point LastRecv() const;
    uint64_t BytesSent() const { return bytesSent_.load(); }
    uint64_t BytesReceived() const { return bytesReceived_.load(); }
    // The connection's local address; none while no connection is bound.
    std::optional<base::TCPAddr> LocalAddr() const;

    // Raises the known height of the peer's best block; a lower height is ignored.
    void UpdateLastBlockHeight(int32_t newHeight);
    // None clears it.
    void UpdateLastAnnouncedBlock(const std::optional<chainhash::Hash>& blkHash);

    StatsSnap StatsSnapshot() const;

  private:
    struct outMsg {
        std::shared_ptr<const wire::Message> msg;
        DoneChan doneChan;
        wire::MessageEncoding encoding = wire::BaseEncoding;
    };
    struct readResult {
        std::shared_ptr<wire::Message> msg;
        base::Bytes payload;
        base::Error err;
    };

    friend base::Result<PeerPtr> NewOutboundPeer(const Config&, std::string_view);
    friend PeerPtr NewInboundPeer(const Config&);
    friend struct internal::PeerAccess;
    Peer(const Config& cfg, bool inbound);

    // Handshake and life cycle.
    void start();
    base::Error negotiateInboundProtocol();
    base::Error negotiateOutboundProtocol();
    base::Error readRemoteVersionMsg();
    base::Error readRemoteVerAckMsg();
    base::Error writeLocalVersionMsg();
    base::Result<std::shared_ptr<wire::MsgVersion>> localVersionMsg();
    void runTasks();
    void dropUnsent();
    void taskDone();

    // The tasks.
    void inHandler();
    void queueHandler();
    void outHandler();
    void stallHandler();
    void pingHandler();

    readResult readMessage(wire::MessageEncoding enc);
    // Writes at the negotiated version unless `pver` names another.
    base::Error writeMessage(const wire::Message& msg, wire::MessageEncoding enc,
                             uint32_t pver = 0);
    void writeHandshakeReject(std::string_view command, wire::RejectCode code,
                              const std::string& reason);
    void handlePingMsg(const wire::MsgPing& msg);
    void handlePongMsg(const wire::MsgPong& msg);
    bool dispatch(const std::shared_ptr<wire::Message>& msg, base::Bytes& payload);
    base::Error pushLocatorMsg(bool headers, const BlockLocator& locator,
                               const chainhash::Hash& stopHash);

    // Atomics.
    std::atomic<uint64_t> bytesReceived_{0};
    std::atomic<uint64_t> bytesSent_{0};
    std::atomic<int64_t> lastRecv_{0};
    std::atomic<int64_t> lastSend_{0};
    std::atomic<int32_t> connected_{0};
    std::atomic<int32_t> disconnect_{0};
    std::atomic<bool> associated_{false};
    // 0 while negotiating, 1 once the handshake ended, 2 when it timed out first.
    std::atomic<int> negotiation_{0};
    std::atomic<int> tasksLeft_{0};

    // Set once before the tasks start.
    base::ConnPtr conn_;
    std::string addr_;
    Config cfg_;
    bool inbound_;
    wire::MessageEncoding wireEncoding_ = wire::BaseEncoding;
    mruInventoryMap knownInventory_;
    std::chrono::system_clock::time_point timeConnected_;
    internal::Limits limits_;

    mutable std::mutex flagsMtx_;
    NetAddressPtr na_;
    int32_t id_ = 0;
    std::string userAgent_;
    wire::ServiceFlag services_{};
    bool versionKnown_ = false;
    uint32_t advertisedProtoVer_ = 0;
    uint32_t protocolVersion_ = 0;
    bool sendHeadersPreferred_ = false;
    bool verAckReceived_ = false;
    bool xVersionReceived_ = false;
    bool syncPeer_ = false;
    bool compactBlocksPreferred_ = false;
    bool directBlockRelayPreferred_ = false;
    bool allowDirectBlockRelay_ = false;

    std::mutex prevGetBlocksMtx_;
    std::optional<chainhash::Hash> prevGetBlocksBegin_;
    std::optional<chainhash::Hash> prevGetBlocksStop_;
    std::mutex prevGetHdrsMtx_;
    std::optional<chainhash::Hash> prevGetHdrsBegin_;
    std::optional<chainhash::Hash> prevGetHdrsStop_;

    mutable std::shared_mutex statsMtx_;
    int64_t timeOffset_ = 0;
    int32_t startingHeight_ = 0;
    int32_t lastBlock_ = 0;
    std::optional<chainhash::Hash> lastAnnouncedBlock_;
    uint64_t lastPingNonce_ = 0;
    std::chrono::system_clock::time_point lastPingTime_{};
    base::TimePoint lastPingSteady_{};
    int64_t lastPingMicros_ = 0;

    // Queues and signals.
    base::Chan<internal::stallControlMsg> stallControl_{1};
    base::Chan<outMsg> outputQueue_{internal::outputBufferSize};
    base::Chan<outMsg> sendQueue_{1};
    base::Chan<std::monostate> sendDoneQueue_{1};
    base::Chan<wire::InvVect> outputInvChan_{internal::outputBufferSize};
    base::Chan<std::monostate> inQuit_;
    base::Chan<std::monostate> queueQuit_;
    base::Chan<std::monostate> outQuit_;
    base::Chan<std::monostate> quit_;
    // Closed when the last task has ended and the connection is closed.
    base::Chan<std::monostate> tasksDone_;
};

}  // namespace peer

template <>
struct fmt::formatter<peer::Peer> : fmt::formatter<std::string> {
    template <class Ctx>
    auto format(const peer::Peer& p, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(p.String(), ctx);
    }
};
