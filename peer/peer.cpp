/*
 * Runs one connection to a remote node from the version handshake to shutdown. AssociateConnection
 * starts a task that negotiates, then starts the stall, queue, output and ping tasks and goes on
 * itself as the input task, which reads messages and calls the listeners. Outgoing messages pass
 * from QueueMessage to the queue task, which hands them one at a time to the output task and waits
 * for its report before sending the next. Disconnect ends the tasks, and the last to finish closes
 * the connection. flagsMtx_ guards the negotiated state and statsMtx_ the heights, times and ping
 * figures.
 */
#include "peer/peer.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <random>

#include "base/select.h"
#include "base/textfmt.h"
#include "peer/log.h"
#include "peer/mrunoncemap.h"
#include "peer/task.h"
#include "wire/error.h"
#include "wire/msgsendaddrv2.h"
#include "wire/msgxverack.h"

namespace peer {

namespace {

using namespace std::chrono_literals;
using base::Error;
using internal::stallControlMsg;

// The nonces of our last 50 version messages, shared by all peers.
mruNonceMap& sentNonces() {
    // One map has to serve the whole process, because a connection to ourselves shows up as two
    // Peer objects: the outbound one adds its nonce in localVersionMsg and the inbound one finds
    // it in readRemoteVersionMsg.
    static mruNonceMap m(50);
    return m;
}

// Source of peer ids: the first peer whose version arrives gets 1.
std::atomic<int32_t> nodeCount{0};

const chainhash::Hash zeroHash{};

// The process-wide pseudo-random source, seeded with the time in nanoseconds.
std::mutex randMtx;
// Callers hold randMtx for as long as they draw: the engine changes its state with each number and
// has no lock of its own.
std::mt19937_64& rng() {
    static std::mt19937_64 r(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count()));
    return r;
}

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// a - b, held at the nearest end of the range: a peer's clock may claim any time.
int64_t saturatingSub(int64_t a, int64_t b) {
    int64_t d;
    if (!__builtin_sub_overflow(a, b, &d)) return d;
    // The sign of b alone tells which end was passed: subtracting a negative can only overflow
    // upwards, a positive only downwards. So max - (-1) gives max, and min - 1 gives min.
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::chrono::system_clock::time_point fromUnix(int64_t secs) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

// Signals a done channel without ever blocking the caller.
void signalDone(const DoneChan& ch) {
    // A failed TrySend means either closed or full, and the Closed check below tells them apart. A
    // closed channel has nobody left to tell, while a full one is handed to a small task that
    // waits for room. Without a thread for that task the send runs in the caller.
    if (!ch || ch->TrySend({})) return;
    if (ch->Closed()) return;
    if (!internal::goTask(internal::taskStackSize, [ch] { ch->Send({}); })) ch->Send({});
}

// The end of the stream, or a broken connection that no retry can mend.
bool quietNetError(const Error& err) {
    // inHandler ends its loop on such an error without a log line or a reject, and outHandler
    // disconnects without logging it.
    if (err == base::ErrEOF) return true;
    auto* op = err.As<base::OpError>();
    return op && !op->Temporary();
}

// Writes to the connection in pieces, each with its own deadline: a remote that
// takes less than a piece per time-out fails the write.
class chunkedWriter final : public base::Writer {
  public:
    // A piece size of 0 is raised to 1: Write would otherwise take nothing from the span in each
    // round and loop for ever.
    chunkedWriter(base::Conn& c, base::Duration timeout, size_t chunk)
        : c_(c), timeout_(timeout), chunk_(std::max<size_t>(chunk, 1)) {}
    Error Write(base::ByteSpan p) override {
        while (!p.empty()) {
            size_t n = std::min(chunk_, p.size());
            // The deadline is renewed for each piece, so a long message gets time in proportion to
            // its length. With pieces of 4 bytes, a write of 10 goes out as 4, 4 and 2, each with
            // the full time-out.
            c_.SetWriteDeadline(base::internal::DeadlineIn(timeout_));
            if (auto err = c_.Write(p.first(n))) return err;
            p = p.subspan(n);
        }
        return {};
    }

  private:
    base::Conn& c_;
    base::Duration timeout_;
    size_t chunk_;
};

// Accepts everything and keeps just the length, so that wireSize can measure a message by encoding
// it without storing the result.
class countingWriter final : public base::Writer {
  public:
    Error Write(base::ByteSpan p) override {
        n += p.size();
        return {};
    }
    size_t n = 0;
};

// The bytes a message takes on the wire, header included.
size_t wireSize(const wire::Message& m, uint32_t pver, wire::MessageEncoding enc) {
    // Blocks and transactions can state their serialized size, which spares encoding the largest
    // messages merely to measure them. Other types are run through the countingWriter below.
    if (auto* b = dynamic_cast<const wire::MsgBlock*>(&m)) {
        return wire::MessageHeaderSize + static_cast<size_t>(b->SerializeSize());
    }
    if (auto* t = dynamic_cast<const wire::MsgTx*>(&m)) {
        return wire::MessageHeaderSize + static_cast<size_t>(t->SerializeSize());
    }
    // The encoder's error is ignored: the count then covers what was written before it failed. The
    // result serves the queue's size bound, while a real encoding error shows up later in
    // writeMessage.
    countingWriter w;
    (void)m.VornEncode(w, pver, enc);
    return wire::MessageHeaderSize + w.n;
}

// A readable rendering of a message for trace lines.
std::string messageDump(const wire::Message& m) {
    // Doubled braces print as single ones, so the command "ping" with an empty summary gives
    // "&{ping }".
    return fmt::format("&{{{} {}}}", m.Command(), messageSummary(m));
}

std::string summarySuffix(const wire::Message& m) {
    std::string s = messageSummary(m);
    return s.empty() ? s : " (" + s + ")";
}

// The cast is unchecked, so M must be the type that belongs to the message's command. dispatch
// ensures this by choosing the listener from Command(). An unset listener is skipped.
template <class M>
void callListener(Peer& p, const MessageListeners::On<M>& f,
                  const std::shared_ptr<wire::Message>& msg) {
    if (f) f(p, std::static_pointer_cast<M>(msg));
}

}  // namespace

namespace internal {

// Handed out as a writable reference that the Peer constructor reads, so a change made here
// reaches the peers constructed after it.
Limits& DefaultLimits() {
    static Limits l;
    return l;
}

// A peer that never got a connection has no tasks and nothing would ever close tasksDone_, so
// waiting on it would not end. Otherwise Recv returns once the last taskDone closes the channel.
void PeerAccess::WaitForTasks(Peer& p) {
    if (!p.associated_.load()) return;
    p.tasksDone_.Recv();
}

const Limits& PeerAccess::LimitsOf(const Peer& p) { return p.limits_; }

}  // namespace internal

// Construction

Peer::Peer(const Config& cfg, bool inbound)
    : cfg_(cfg),
      inbound_(inbound),
      knownInventory_(cfg.MaxKnownInventory ? cfg.MaxKnownInventory : DefaultMaxKnownInventory),
      limits_(internal::DefaultLimits()) {
    // Zero or missing settings are replaced in cfg_ here, so the rest of the class can use them
    // without checking again. ChainParams in particular is dereferenced on each read and write.
    if (cfg_.ProtocolVersion == 0) cfg_.ProtocolVersion = MaxProtocolVersion;
    if (!cfg_.ChainParams) cfg_.ChainParams = &chaincfg::TestNet3Params();
    if (cfg_.TrickleInterval <= base::Duration::zero())
        cfg_.TrickleInterval = DefaultTrickleInterval;
    // knownInventory_ was built in the initialiser list, before this body ran, which is why the
    // same default is chosen there as well. This line keeps cfg_ in step with it.
    if (cfg_.MaxKnownInventory == 0) cfg_.MaxKnownInventory = DefaultMaxKnownInventory;
    // The default bound is wire::Ebs() plus 8 MiB. Widening to size_t first keeps the sum from
    // wrapping in 32 bits.
    if (limits_.maxQueuedBytes == 0) limits_.maxQueuedBytes = size_t{wire::Ebs()} + (8u << 20);
    // Until the remote's version arrives these hold our own values. readRemoteVersionMsg then
    // replaces the services and lowers the protocol version if the remote's is smaller.
    services_ = cfg_.Services;
    protocolVersion_ = cfg_.ProtocolVersion;
}

Peer::~Peer() = default;

PeerPtr NewInboundPeer(const Config& cfg) { return PeerPtr(new Peer(cfg, true)); }

// Resolves the address without connecting; that is left to AssociateConnection. A bad host and
// port pair, a bad port or a failing HostToNetAddress returns the error and the half-built peer is
// dropped. The fields are written without flagsMtx_ because no other thread has the pointer yet.
base::Result<PeerPtr> NewOutboundPeer(const Config& cfg, std::string_view addr) {
    PeerPtr p(new Peer(cfg, false));
    p->addr_ = std::string(addr);
    auto hp = base::SplitHostPort(addr);
    if (!hp) return base::Fail(hp.error());
    auto port = base::ParsePort(hp->second);
    if (!port) return base::Fail(port.error());
    if (p->cfg_.HostToNetAddress) {
        auto na = p->cfg_.HostToNetAddress(hp->first, *port, wire::ServiceFlag{});
        if (!na) return base::Fail(na.error());
        p->na_ = *na;
    } else {
        // Without a resolver callback a host name is no error: it yields an address with an empty
        // IP and the right port. The service flags stay empty, as the remote has not announced any
        // yet.
        auto ip = base::ParseIP(hp->first);
        p->na_ = std::make_shared<const wire::NetAddress>(
            wire::NewNetAddressIPPort(ip ? *ip : base::Bytes{}, *port, wire::ServiceFlag{}));
    }
    return p;
}

// Accessors

std::string Peer::String() const {
    return fmt::format("{} ({})", addr_, inbound_ ? "inbound" : "outbound");
}

int32_t Peer::ID() const {
    std::lock_guard lk(flagsMtx_);
    return id_;
}
NetAddressPtr Peer::NA() const {
    std::lock_guard lk(flagsMtx_);
    return na_;
}
wire::ServiceFlag Peer::Services() const {
    std::lock_guard lk(flagsMtx_);
    return services_;
}
std::string Peer::UserAgent() const {
    std::lock_guard lk(flagsMtx_);
    return userAgent_;
}
bool Peer::VersionKnown() const {
    std::lock_guard lk(flagsMtx_);
    return versionKnown_;
}
bool Peer::VerAckReceived() const {
    std::lock_guard lk(flagsMtx_);
    return verAckReceived_;
}
// Our configured version before the handshake and the lower of both sides' versions after it. It
// can change between two calls during negotiation, so code that needs one consistent value should
// read it once.
uint32_t Peer::ProtocolVersion() const {
    std::lock_guard lk(flagsMtx_);
    return protocolVersion_;
}
bool Peer::SyncPeer() const {
    std::lock_guard lk(flagsMtx_);
    return syncPeer_;
}
void Peer::SetSyncPeer(bool isSyncPeer) {
    std::lock_guard lk(flagsMtx_);
    syncPeer_ = isSyncPeer;
}
bool Peer::WantsHeaders() const {
    std::lock_guard lk(flagsMtx_);
    return sendHeadersPreferred_;
}
bool Peer::WantsCompactBlocks() const {
    std::lock_guard lk(flagsMtx_);
    return compactBlocksPreferred_;
}
bool Peer::WantsDirectBlockRelay() const {
    std::lock_guard lk(flagsMtx_);
    return directBlockRelayPreferred_;
}
void Peer::SetAllowDirectBlockRelay(bool allow) {
    std::lock_guard lk(flagsMtx_);
    allowDirectBlockRelay_ = allow;
}
bool Peer::AllowDirectBlockRelay() const {
    std::lock_guard lk(flagsMtx_);
    return allowDirectBlockRelay_;
}

std::optional<chainhash::Hash> Peer::LastAnnouncedBlock() const {
    std::shared_lock lk(statsMtx_);
    return lastAnnouncedBlock_;
}
// Non-zero while a ping awaits its pong; handlePongMsg sets it back to 0 when the matching one
// arrives.
uint64_t Peer::LastPingNonce() const {
    std::shared_lock lk(statsMtx_);
    return lastPingNonce_;
}
std::chrono::system_clock::time_point Peer::LastPingTime() const {
    std::shared_lock lk(statsMtx_);
    return lastPingTime_;
}
int64_t Peer::LastPingMicros() const {
    std::shared_lock lk(statsMtx_);
    return lastPingMicros_;
}
int32_t Peer::LastBlock() const {
    std::shared_lock lk(statsMtx_);
    return lastBlock_;
}
int32_t Peer::StartingHeight() const {
    std::shared_lock lk(statsMtx_);
    return startingHeight_;
}
std::chrono::system_clock::time_point Peer::TimeConnected() const {
    std::shared_lock lk(statsMtx_);
    return timeConnected_;
}
int64_t Peer::TimeOffset() const {
    std::shared_lock lk(statsMtx_);
    return timeOffset_;
}
std::chrono::system_clock::time_point Peer::LastSend() const { return fromUnix(lastSend_.load()); }
std::chrono::system_clock::time_point Peer::LastRecv() const { return fromUnix(lastRecv_.load()); }

std::optional<base::TCPAddr> Peer::LocalAddr() const {
    // AssociateConnection assigns conn_ before it stores 1 in connected_, so reading 1 here
    // guarantees that the pointer is set.
    if (connected_.load() != 1) return std::nullopt;
    return conn_->LocalAddr();
}

void Peer::UpdateLastBlockHeight(int32_t newHeight) {
    std::unique_lock lk(statsMtx_);
    // The height only rises through this method: with 100 recorded, a report of 90 or of 100 is
    // ignored. readRemoteVersionMsg sets the starting value directly.
    if (newHeight <= lastBlock_) return;
    log().Tracef("Updating last block height of peer {} from {} to {}", addr_, lastBlock_,
                 newHeight);
    lastBlock_ = newHeight;
}

void Peer::UpdateLastAnnouncedBlock(const std::optional<chainhash::Hash>& blkHash) {
    log().Tracef("Updating last blk for peer {}, {}", addr_,
                 blkHash ? blkHash->String() : std::string("<nil>"));
    std::unique_lock lk(statsMtx_);
    lastAnnouncedBlock_ = blkHash;
}

StatsSnap Peer::StatsSnapshot() const {
    std::shared_lock lk(statsMtx_);
    StatsSnap s;
    {
        // Locks are taken in the order statsMtx_, then flagsMtx_; code that needs both must keep
        // that order or risk a deadlock. The inner scope ends early because SyncPeer() below locks
        // flagsMtx_ again.
        std::lock_guard fl(flagsMtx_);
        s.ID = id_;
        s.Addr = addr_;
        s.UserAgent = userAgent_;
        s.Services = services_;
        s.Version = advertisedProtoVer_;
    }
    s.LastSend = LastSend();
    s.LastRecv = LastRecv();
    s.BytesSent = BytesSent();
    s.BytesRecv = BytesReceived();
    s.ConnTime = timeConnected_;
    s.TimeOffset = timeOffset_;
    s.Inbound = inbound_;
    s.StartingHeight = startingHeight_;
    s.LastBlock = lastBlock_;
    s.LastPingNonce = lastPingNonce_;
    s.LastPingTime = lastPingTime_;
    s.LastPingMicros = lastPingMicros_;
    s.SyncPeer = SyncPeer();
    return s;
}

// Push operations

std::vector<NetAddressPtr> Peer::PushAddrMsg(std::span<const NetAddressPtr> addresses) {
    // The return value is the list that was put in the message, which may be a random part of the
    // input. Empty input sends nothing and returns an empty list.
    if (addresses.empty()) return {};
    std::vector<NetAddressPtr> list(addresses.begin(), addresses.end());
    if (list.size() > wire::MaxAddrPerMsg) {
        // A random MaxAddrPerMsg of them, by a partial shuffle.
        std::lock_guard lk(randMtx);
        for (size_t i = 0; i < wire::MaxAddrPerMsg; i++) {
            // Step i picks among the entries from i to the end and swaps the pick into place i, so
            // earlier picks stay put. With 5 entries, step 0 draws an offset of 0 to 4 and step 1
            // of 0 to 3. The list is longer than the number of steps, so the upper bound cannot
            // fall below zero.
            std::uniform_int_distribution<size_t> pick(0, list.size() - i - 1);
            std::swap(list[i], list[i + pick(rng())]);
        }
        list.resize(wire::MaxAddrPerMsg);
    }
    auto msg = std::make_shared<wire::MsgAddr>();
    msg->AddrList.reserve(list.size());
    // A null pointer goes out as a default address, which keeps the message and the returned list
    // equal in length and order.
    for (const auto& na : list) msg->AddrList.push_back(na ? *na : wire::NetAddress{});
    QueueMessage(std::move(msg), nullptr);
    return list;
}

base::Error Peer::pushLocatorMsg(bool headers, const BlockLocator& locator,
                                 const chainhash::Hash& stopHash) {
    std::optional<chainhash::Hash> begin;
    if (!locator.empty()) begin = locator[0];
    std::mutex& mtx = headers ? prevGetHdrsMtx_ : prevGetBlocksMtx_;
    auto& prevBegin = headers ? prevGetHdrsBegin_ : prevGetBlocksBegin_;
    auto& prevStop = headers ? prevGetHdrsStop_ : prevGetBlocksStop_;
    {
        std::lock_guard lk(mtx);
        // A request counts as a repeat when its first locator hash and its stop hash both equal
        // those of the last request of the same kind; the rest of the locator is not compared. An
        // empty locator has no first hash and is never filtered.
        if (prevBegin && prevStop && begin && stopHash == *prevStop && *begin == *prevBegin) {
            if (headers) {
                log().Tracef("Filtering duplicate [getheaders] with begin hash {}", *begin);
            } else {
                log().Tracef("Filtering duplicate [getblocks] with begin hash {}, stop hash {}",
                             *begin, stopHash);
            }
            return {};
        }
    }
    std::shared_ptr<wire::Message> msg;
    if (headers) {
        auto m = std::shared_ptr<wire::MsgGetHeaders>(wire::NewMsgGetHeaders());
        for (const auto& h : locator) {
            if (auto err = m->AddBlockLocatorHash(h)) return err;
        }
        m->HashStop = stopHash;
        msg = std::move(m);
    } else {
        auto m = std::shared_ptr<wire::MsgGetBlocks>(wire::NewMsgGetBlocks(stopHash));
        m->ProtocolVersion = wire::ProtocolVersion;
        for (const auto& h : locator) {
            if (auto err = m->AddBlockLocatorHash(h)) return err;
        }
        msg = std::move(m);
    }
    // The mutex is not held here, since QueueMessage may wait for room in the queue. The request
    // is recorded only afterwards, so a locator that AddBlockLocatorHash refuses leaves the old
    // record and does not cause a later attempt to be filtered.
    QueueMessage(std::move(msg), nullptr);
    std::lock_guard lk(mtx);
    prevBegin = begin;
    prevStop = stopHash;
    return {};
}

base::Error Peer::PushGetBlocksMsg(const BlockLocator& locator, const chainhash::Hash& stopHash) {
    return pushLocatorMsg(false, locator, stopHash);
}

base::Error Peer::PushGetHeadersMsg(const BlockLocator& locator, const chainhash::Hash& stopHash) {
    return pushLocatorMsg(true, locator, stopHash);
}

void Peer::PushRejectMsg(std::string_view command, wire::RejectCode code, std::string_view reason,
                         const chainhash::Hash* hash, bool wait) {
    // Remotes that negotiated a version below RejectVersion do not know the message, so it is
    // dropped without waiting. While the version is still unknown the reject is queued.
    if (VersionKnown() && ProtocolVersion() < wire::RejectVersion) return;
    auto msg = std::shared_ptr<wire::MsgReject>(
        wire::NewMsgReject(std::string(command), code, std::string(reason)));
    if (command == wire::CmdTx || command == wire::CmdBlock) {
        if (hash) {
            msg->Hash = *hash;
        } else {
            log().Warnf(
                "Sending a reject message for command type {} which should have specified a "
                "hash but does not",
                command);
            msg->Hash = zeroHash;
        }
    }
    if (!wait) {
        QueueMessage(std::move(msg), nullptr);
        return;
    }
    // Room for one signal lets signalDone finish at once even when the wait below has already
    // ended through quit_ and nobody receives any more.
    auto done = base::MakeChan<std::monostate>(1);
    QueueMessage(std::move(msg), done);
    // Once the peer is going down the reject is dropped anyway; not waiting for that
    // keeps a callback on the handshake task from waiting on itself.
    base::Select().Recv(done).Recv(&quit_).Wait();
}

// Queueing

void Peer::QueueMessage(std::shared_ptr<const wire::Message> msg, DoneChan done) {
    QueueMessageWithEncoding(std::move(msg), std::move(done), wire::BaseEncoding);
}

void Peer::QueueMessageWithEncoding(std::shared_ptr<const wire::Message> msg, DoneChan done,
                                    wire::MessageEncoding encoding) {
    // A done channel is signalled even when nothing is sent, so that a caller waiting on it is
    // released. The signal means that the message is dealt with, not that it reached the remote.
    if (!msg || !Connected()) {
        signalDone(done);
        return;
    }
    // Stays false when quit_ wins the select and also when the queue has been closed by
    // dropUnsent. In both cases no task will take the message, so the signal has to come from
    // here. That is why done is copied into the outMsg and not moved.
    bool queued = false;
    base::Select()
        .Send(&outputQueue_, outMsg{std::move(msg), done, encoding}, [&](bool ok) { queued = ok; })
        .Recv(&quit_)
        .Wait();
    if (!queued) signalDone(done);
}

void Peer::QueueInventory(const wire::InvVect& iv) {
    // A vector the remote is known to have is dropped here, and flushInv checks again later,
    // because the same vector can be queued several times before the first copy is announced.
    if (knownInventory_.Exists(iv) || !Connected() || !VersionKnown()) return;
    base::Select().Send(&outputInvChan_, iv).Recv(&quit_).Wait();
}

// Disconnection

bool Peer::Connected() const { return connected_.load() == 1 && disconnect_.load() == 0; }

void Peer::Disconnect() {
    // fetch_add returns the old count, so only the first caller gets past this line; later and
    // concurrent calls return at once. Closing quit_ twice is thereby ruled out.
    if (disconnect_.fetch_add(1) + 1 != 1) return;
    log().Debugf("Disconnecting {}", *this);
    // The connection is only shut here, not closed, since other tasks may still be reading or
    // writing on it. taskDone closes it when the last of them has ended.
    if (connected_.load() == 1) conn_->Shutdown();
    quit_.Close();
}

// Returns as soon as the peer starts to go down; its tasks may still be finishing.
// PeerAccess::WaitForTasks waits for their end.
void Peer::WaitForDisconnect() { quit_.Recv(); }

void Peer::taskDone() {
    // fetch_sub returns the count before the decrease, so 1 marks the last task. Each successful
    // start must be matched by exactly one call, or the connection would be closed too early or
    // not at all.
    if (tasksLeft_.fetch_sub(1) != 1) return;
    // No task touches the connection any more: a descriptor number reused from here
    // on belongs to someone else.
    conn_->Close();
    tasksDone_.Close();
}

// Drops, signalling their done channels, what was queued for a peer whose tasks
// never ran. Later queueing calls fail on the closed queues and signal at once.
void Peer::dropUnsent() {
    // Closing comes before draining: a message sent between the two would otherwise stay in the
    // queue with its done channel never signalled.
    outputQueue_.Close();
    outputInvChan_.Close();
    while (auto m = outputQueue_.TryRecv()) signalDone(m->doneChan);
    while (outputInvChan_.TryRecv()) {
    }
}

// Read and write routines

Peer::readResult Peer::readMessage(wire::MessageEncoding enc) {
    // The protocol version is read anew for each message because the handshake may have lowered it
    // since the last one.
    auto r = wire::ReadMessageWithEncodingN(*conn_, ProtocolVersion(), cfg_.ChainParams->Net, enc);
    bytesReceived_.fetch_add(r.BytesRead);
    // The listener also hears of failed reads. It must run before the message and the error are
    // moved out of r below, or it would see empty values.
    if (cfg_.Listeners.OnRead) cfg_.Listeners.OnRead(*this, r.BytesRead, r.Msg.get(), r.Err);
    readResult out;
    if (r.Err) {
        out.err = std::move(r.Err);
        return out;
    }
    out.msg = std::shared_ptr<wire::Message>(std::move(r.Msg));
    out.payload = std::move(r.Payload);
    if (log().Level() <= vornlog::LevelDebug) {
        log().Debugf("Received {}{} from {}", out.msg->Command(), summarySuffix(*out.msg), *this);
    }
    if (log().Level() <= vornlog::LevelTrace) {
        log().Tracef("{}", messageDump(*out.msg));
        log().Tracef("{}", hexDump(out.payload));
    }
    return out;
}

base::Error Peer::writeMessage(const wire::Message& msg, wire::MessageEncoding enc, uint32_t pver) {
    // Once the peer is going down this reports success without writing, counting bytes or calling
    // OnWrite. A caller therefore cannot take an empty error as proof that the message was sent.
    if (disconnect_.load() != 0) return {};
    // Zero stands for the negotiated version; the handshake rejects pass a higher one explicitly.
    if (pver == 0) pver = ProtocolVersion();
    if (log().Level() <= vornlog::LevelDebug) {
        log().Debugf("Sending {}{} to {}", msg.Command(), summarySuffix(msg), *this);
    }
    if (log().Level() <= vornlog::LevelTrace) {
        log().Tracef("{}", messageDump(msg));
        // For the trace the message is encoded a second time into memory, because the real write
        // below passes its bytes straight on to the connection and keeps none.
        base::BytesWriter buf;
        auto r = wire::WriteMessageWithEncodingN(buf, msg, pver, cfg_.ChainParams->Net, enc);
        log().Tracef("{}", r.Err ? r.Err.Message() : hexDump(buf.Data()));
    }
    chunkedWriter w(*conn_, limits_.writeTimeout, limits_.writeChunk);
    auto r = wire::WriteMessageWithEncodingN(w, msg, pver, cfg_.ChainParams->Net, enc);
    bytesSent_.fetch_add(r.BytesWritten);
    if (cfg_.Listeners.OnWrite) cfg_.Listeners.OnWrite(*this, r.BytesWritten, msg, r.Err);
    return r.Err;
}

// Handshake

void Peer::AssociateConnection(base::ConnPtr conn) {
    bool first = false;
    // The exchange lets one connection through in the life of a peer; later calls return without
    // touching theirs. The null test stands first so that a null pointer does not use up that
    // single chance.
    if (!conn || !associated_.compare_exchange_strong(first, true)) return;
    conn_ = std::move(conn);
    {
        std::unique_lock lk(statsMtx_);
        timeConnected_ = std::chrono::system_clock::now();
    }
    if (inbound_) {
        addr_ = conn_->RemoteString();
        wire::ServiceFlag services = Services();
        wire::NetAddress na;
        if (const auto& px = conn_->Proxied()) {
            // Reached through the proxy: the address it was asked for stands for the
            // remote; a host name gives no IP.
            auto ip = base::ParseIP(px->Host);
            na = wire::NewNetAddressIPPort(ip ? *ip : base::Bytes{0, 0, 0, 0}, px->Port, services);
        } else {
            const base::TCPAddr& ra = conn_->RemoteAddr();
            na = wire::NewNetAddressIPPort(ra.IP, ra.Port, services);
        }
        std::lock_guard lk(flagsMtx_);
        na_ = std::make_shared<const wire::NetAddress>(std::move(na));
    }
    // Both stores come after conn_ is set and before the task starts. The count of 1 stands for
    // the handshake task, and connected_ tells other threads that conn_ may be used.
    tasksLeft_.store(1);
    connected_.store(1);
    // A Disconnect that ran before the store above saw no connection to shut.
    if (disconnect_.load() != 0) conn_->Shutdown();
    auto self = shared_from_this();
    if (!internal::goTask(internal::inputStackSize, [self] {
            self->start();
            internal::releaseThreadState();
            self->taskDone();
        })) {
        log().Errorf("Cannot start peer {}: no thread for its handshake", *this);
        // Does what the missing task would have done at its end: quit_ closes, queued messages are
        // signalled, and the count falls from 1 to 0, which closes the connection and lets
        // WaitForTasks return.
        Disconnect();
        dropUnsent();
        taskDone();
    }
}

void Peer::start() {
    log().Debugf("Starting peer {}", *this);
    std::weak_ptr<Peer> weak = weak_from_this();
    // The callback holds a weak pointer so that a pending timer does not keep a finished peer
    // alive.
    base::Timer timer = base::AfterFunc(limits_.negotiateTimeout, [weak] {
        auto p = weak.lock();
        int running = 0;
        // negotiation_ is 0 while the handshake runs, 1 once it has ended and 2 once it has timed
        // out. Timer and handshake both try to move it away from 0 and only one succeeds, so a
        // timer firing at the last moment cannot disconnect a peer that has just been negotiated.
        if (!p || !p->negotiation_.compare_exchange_strong(running, 2)) return;
        log().Debugf("Cannot start peer {}: {}", *p, "protocol negotiation timeout");
        p->Disconnect();
    });
    Error err = inbound_ ? negotiateInboundProtocol() : negotiateOutboundProtocol();
    timer.Stop();
    int running = 0;
    if (!negotiation_.compare_exchange_strong(running, 1)) {
        dropUnsent();  // timed out; already logged and disconnected
        return;
    }
    if (err) {
        log().Debugf("Cannot start peer {}: {}", *this, err);
        Disconnect();
        dropUnsent();
        return;
    }
    log().Debugf("Connected to {}", addr_);
    runTasks();
}

void Peer::runTasks() {
    auto self = shared_from_this();
    auto spawn = [&](void (Peer::*task)()) {
        // Counted before the task starts, since it might finish and call taskDone before goTask
        // even returns. Undoing the count after a failure cannot reach zero, as the calling task
        // still holds its own.
        tasksLeft_.fetch_add(1);
        bool ok = internal::goTask(internal::taskStackSize, [self, task] {
            ((*self).*task)();
            internal::releaseThreadState();
            self->taskDone();
        });
        if (!ok) tasksLeft_.fetch_sub(1);
        return ok;
    };
    // Each start depends on the one before, so a false pingUp covers a failure at any step. If the
    // queue task cannot start, for example, the stall task is running, and the queue and output
    // handlers are run below on this thread.
    bool stallUp = spawn(&Peer::stallHandler);
    bool queueUp = stallUp && spawn(&Peer::queueHandler);
    bool outUp = queueUp && spawn(&Peer::outHandler);
    bool pingUp = outUp && spawn(&Peer::pingHandler);
    if (!pingUp) {
        // Run what did not start here, in an order in which each one's wait for the
        // others ends: after Disconnect every task finishes promptly.
        log().Errorf("Cannot start the tasks of peer {}: no thread", *this);
        Disconnect();
        // queueHandler closes queueQuit_, which outHandler waits for before it closes outQuit_.
        // stallHandler needs both outQuit_ and the inQuit_ that inHandler closes, so it has to
        // come last.
        if (!queueUp) queueHandler();
        if (!outUp) outHandler();
    }
    inHandler();
    if (!stallUp) stallHandler();
}

// The codec refuses reject messages below RejectVersion, which would silence the
// reject that tells a remote of an old version why it is refused.
void Peer::writeHandshakeReject(std::string_view command, wire::RejectCode code,
                                const std::string& reason) {
    // Written straight to the connection because the queue and output tasks do not run during the
    // handshake. The result is ignored, as the caller fails the negotiation in either case.
    auto rej = wire::NewMsgReject(std::string(command), code, reason);
    (void)writeMessage(*rej, wire::LatestEncoding,
                       std::max(ProtocolVersion(), wire::RejectVersion));
}

// The dialling side speaks first, so this side reads before it writes. It then sends version and
// verack in a row, which negotiateOutboundProtocol reads in that order before answering with its
// own verack. Changing the order on one side alone could leave both waiting to read.
base::Error Peer::negotiateInboundProtocol() {
    if (auto err = readRemoteVersionMsg()) return err;
    if (auto err = writeLocalVersionMsg()) return err;
    if (auto err = writeMessage(wire::MsgVerAck(), wire::LatestEncoding)) return err;
    return readRemoteVerAckMsg();
}

base::Error Peer::negotiateOutboundProtocol() {
    if (auto err = writeLocalVersionMsg()) return err;
    if (auto err = readRemoteVersionMsg()) return err;
    if (auto err = readRemoteVerAckMsg()) return err;
    return writeMessage(wire::MsgVerAck(), wire::LatestEncoding);
}

base::Error Peer::readRemoteVersionMsg() {
    auto rr = readMessage(wire::LatestEncoding);
    if (rr.err) return rr.err;
    auto msg = std::dynamic_pointer_cast<wire::MsgVersion>(rr.msg);
    if (!msg) {
        const std::string reason = "a version message must precede all others";
        writeHandshakeReject(wire::CmdVersion, wire::RejectMalformed, reason);
        return base::New(reason);
    }
    // Checked before anything is recorded, so a connection to ourselves takes no peer id and no
    // listener hears of it.
    if (!cfg_.TstAllowSelfConnection && sentNonces().Exists(msg->Nonce)) {
        return base::New("disconnecting peer connected to self");
    }
    // A negative version reads as a huge one: it passes the minimum and leaves ours.
    const auto remoteVer = static_cast<uint32_t>(msg->ProtocolVersion);
    {
        std::lock_guard lk(flagsMtx_);
        advertisedProtoVer_ = remoteVer;
        // The lower version wins: ours 100 and theirs 90 gives 90. A remote claiming -1 reads as
        // 4294967295 and leaves ours in place, while advertisedProtoVer_ keeps the claimed number
        // for the statistics.
        protocolVersion_ = std::min(protocolVersion_, remoteVer);
        versionKnown_ = true;
        services_ = msg->Services;
    }
    log().Debugf("Negotiated protocol version {} for peer {}", ProtocolVersion(), *this);
    {
        std::unique_lock lk(statsMtx_);
        lastBlock_ = msg->LastBlock;
        startingHeight_ = msg->LastBlock;
        // Positive when the remote's clock is ahead: a claimed 1010 against our 1000 gives 10.
        timeOffset_ = saturatingSub(msg->Timestamp.time_since_epoch().count(), unixNow());
    }
    {
        std::lock_guard lk(flagsMtx_);
        // fetch_add returns the old count, hence the 1 added. The id is given before the version
        // is judged, so a remote that is refused below uses one up too.
        id_ = nodeCount.fetch_add(1) + 1;
        userAgent_ = msg->UserAgent;
    }
    // All locks are released by now, so the listener may call the accessors. A message it returns
    // is sent as the reject, and its reason becomes the handshake's error. The listener runs ahead
    // of the minimum check and so also sees remotes that are too old.
    if (cfg_.Listeners.OnVersion) {
        if (auto rej = cfg_.Listeners.OnVersion(*this, msg)) {
            (void)writeMessage(*rej, wire::LatestEncoding,
                               std::max(ProtocolVersion(), wire::RejectVersion));
            return base::New(rej->Reason);
        }
    }
    // Tests what the remote claimed, not the negotiated minimum, which could be low because of our
    // own setting.
    if (remoteVer < MinAcceptableProtocolVersion) {
        std::string reason =
            fmt::format("protocol version must be {} or greater", MinAcceptableProtocolVersion);
        writeHandshakeReject(wire::CmdVersion, wire::RejectObsolete, reason);
        return base::New(reason);
    }
    return {};
}

base::Error Peer::readRemoteVerAckMsg() {
    auto rr = readMessage(wire::LatestEncoding);
    if (rr.err) return rr.err;
    // A single sendaddrv2 between version and verack is read and skipped. A second one, or any
    // other message, fails the handshake with a reject.
    if (rr.msg->Command() == wire::CmdSendAddrV2) {
        rr = readMessage(wire::LatestEncoding);
        if (rr.err) return rr.err;
    }
    if (rr.msg->Command() == wire::CmdVerAck) {
        {
            // The flag is set before the listener runs, so VerAckReceived() already returns true
            // inside it, and the lock is released so that the call does not block.
            std::lock_guard lk(flagsMtx_);
            verAckReceived_ = true;
        }
        callListener(*this, cfg_.Listeners.OnVerAck, rr.msg);
        return {};
    }
    const std::string reason = "a verack message must follow version";
    writeHandshakeReject(wire::CmdVerAck, wire::RejectMalformed, reason);
    return base::New(reason);
}

base::Result<std::shared_ptr<wire::MsgVersion>> Peer::localVersionMsg() {
    int32_t blockNum = 0;
    if (cfg_.NewestBlock) {
        auto best = cfg_.NewestBlock();
        if (!best) return base::Fail(best.error());
        blockNum = best->second;
    }
    NetAddressPtr na = NA();
    wire::NetAddress theirNA = na ? *na : wire::NetAddress{};
    if (!cfg_.Proxy.empty()) {
        // A peer reached through the proxy must not learn the proxy's address.
        auto hp = base::SplitHostPort(cfg_.Proxy);
        // The address is also blanked when the proxy setting cannot be split into host and port,
        // since it then cannot be shown to differ from the remote's address.
        if (!hp || hp->first == base::IPString(theirNA.IP)) {
            theirNA = wire::NewNetAddressIPPort(base::Bytes{0, 0, 0, 0}, 0, theirNA.Services);
        }
    }
    wire::NetAddress ourNA;
    if (cfg_.AddrMe) {
        ourNA = *cfg_.AddrMe;
    } else {
        ourNA.Timestamp =
            std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        ourNA.Services = cfg_.Services;
    }
    uint64_t nonce;
    {
        std::lock_guard lk(randMtx);
        nonce = rng()() >> 1;  // non-negative as a signed 64-bit number
    }
    // Stored before the message is written: if the connection leads back to this process, the
    // other Peer may read the nonce as soon as it is on the wire.
    sentNonces().Add(nonce);
    auto msg =
        std::shared_ptr<wire::MsgVersion>(wire::NewMsgVersion(ourNA, theirNA, nonce, blockNum));
    // A user agent over the limit leaves the codec's default in place.
    (void)msg->AddUserAgent(cfg_.UserAgentName, cfg_.UserAgentVersion, cfg_.UserAgentComments);
    msg->Services = cfg_.Services;
    msg->ProtocolVersion = static_cast<int32_t>(cfg_.ProtocolVersion);
    msg->DisableRelayTx = cfg_.DisableRelayTx;
    return msg;
}

base::Error Peer::writeLocalVersionMsg() {
    auto msg = localVersionMsg();
    if (!msg) return msg.error();
    return writeMessage(**msg, wire::LatestEncoding);
}

// Input task

void Peer::handlePingMsg(const wire::MsgPing& msg) {
    if (ProtocolVersion() > wire::BIP0031Version) {
        QueueMessage(std::shared_ptr<wire::MsgPong>(wire::NewMsgPong(msg.Nonce)), nullptr);
    }
}

void Peer::handlePongMsg(const wire::MsgPong& msg) {
    if (ProtocolVersion() <= wire::BIP0031Version) return;
    std::unique_lock lk(statsMtx_);
    // Zero means that no ping is outstanding. After a ping with nonce 7, the first pong carrying 7
    // sets the round trip and clears the nonce; a repeated one, or one carrying 0, changes
    // nothing. A newer ping replaces the nonce, so a late pong for the older one is ignored as
    // well.
    if (lastPingNonce_ != 0 && msg.Nonce == lastPingNonce_) {
        lastPingMicros_ = std::chrono::duration_cast<std::chrono::microseconds>(base::Clock::now() -
                                                                                lastPingSteady_)
                              .count();
        lastPingNonce_ = 0;
    }
}

// Hands a message to its listener; false when the input task must end.
bool Peer::dispatch(const std::shared_ptr<wire::Message>& msg, base::Bytes& payload) {
    using namespace wire;
    const MessageListeners& l = cfg_.Listeners;
    std::string_view cmd = msg->Command();
    if (cmd == CmdVersion) {
        // Waiting for the reject to be dealt with matters here: false ends the input loop, whose
        // Disconnect would otherwise make the output task drop it unsent.
        PushRejectMsg(CmdVersion, RejectDuplicate, "duplicate version message", nullptr, true);
        return false;
    }
    if (cmd == CmdVerAck) {
        PushRejectMsg(CmdVerAck, RejectDuplicate, "duplicate verack message", nullptr, true);
        return false;
    }
    if (cmd == CmdXVersion) {
        bool again;
        {
            // The flag is tested and set under one lock, which is released before the listener is
            // called. The first xversion passes and the second ends the connection without a
            // reject.
            std::lock_guard lk(flagsMtx_);
            again = xVersionReceived_;
            xVersionReceived_ = true;
        }
        if (again) {
            log().Infof("Already received 'xversion' from peer {} -- disconnecting", *this);
            return false;
        }
        callListener(*this, l.OnXVersion, msg);
        return true;
    }
    if (cmd == CmdPing) {
        // The pong is queued before the listener runs, so a slow listener does not lengthen the
        // round trip the remote measures.
        handlePingMsg(static_cast<const MsgPing&>(*msg));
        callListener(*this, l.OnPing, msg);
    } else if (cmd == CmdPong) {
        handlePongMsg(static_cast<const MsgPong&>(*msg));
        callListener(*this, l.OnPong, msg);
    } else if (cmd == CmdSendHeaders) {
        {
            std::lock_guard lk(flagsMtx_);
            sendHeadersPreferred_ = true;
        }
        callListener(*this, l.OnSendHeaders, msg);
    } else if (cmd == CmdSendCmpct) {
        const auto& m = static_cast<const MsgSendCmpct&>(*msg);
        // A sendcmpct of another version leaves both preferences as they were, yet the listener
        // still hears of it. Of several with the right version, the last decides on direct relay.
        if (m.Version == CompactBlocksProtocolVersion) {
            std::lock_guard lk(flagsMtx_);
            compactBlocksPreferred_ = true;
            directBlockRelayPreferred_ = m.Announce;
        }
        callListener(*this, l.OnSendCmpct, msg);
    } else if (cmd == CmdBlock) {
        // Blocks also hand over their raw payload. It is moved, so the caller's buffer must not be
        // used after this.
        if (l.OnBlock)
            l.OnBlock(*this, std::static_pointer_cast<MsgBlock>(msg), std::move(payload));
    } else if (cmd == CmdGetAddr) {
        callListener(*this, l.OnGetAddr, msg);
    } else if (cmd == CmdAddr) {
        callListener(*this, l.OnAddr, msg);
    } else if (cmd == CmdMemPool) {
        callListener(*this, l.OnMemPool, msg);
    } else if (cmd == CmdTx) {
        callListener(*this, l.OnTx, msg);
    } else if (cmd == CmdCFilter) {
        callListener(*this, l.OnCFilter, msg);
    } else if (cmd == CmdCFHeaders) {
        callListener(*this, l.OnCFHeaders, msg);
    } else if (cmd == CmdCFCheckpt) {
        callListener(*this, l.OnCFCheckpt, msg);
    } else if (cmd == CmdInv) {
        callListener(*this, l.OnInv, msg);
    } else if (cmd == CmdHeaders) {
        callListener(*this, l.OnHeaders, msg);
    } else if (cmd == CmdNotFound) {
        callListener(*this, l.OnNotFound, msg);
    } else if (cmd == CmdGetData) {
        callListener(*this, l.OnGetData, msg);
    } else if (cmd == CmdGetBlocks) {
        callListener(*this, l.OnGetBlocks, msg);
    } else if (cmd == CmdGetHeaders) {
        callListener(*this, l.OnGetHeaders, msg);
    } else if (cmd == CmdGetCFilters) {
        callListener(*this, l.OnGetCFilters, msg);
    } else if (cmd == CmdGetCFHeaders) {
        callListener(*this, l.OnGetCFHeaders, msg);
    } else if (cmd == CmdGetCFCheckpt) {
        callListener(*this, l.OnGetCFCheckpt, msg);
    } else if (cmd == CmdGetCFMempool) {
        callListener(*this, l.OnGetCFMempool, msg);
    } else if (cmd == CmdFeeFilter) {
        callListener(*this, l.OnFeeFilter, msg);
    } else if (cmd == CmdFilterAdd) {
        callListener(*this, l.OnFilterAdd, msg);
    } else if (cmd == CmdFilterClear) {
        callListener(*this, l.OnFilterClear, msg);
    } else if (cmd == CmdFilterLoad) {
        callListener(*this, l.OnFilterLoad, msg);
    } else if (cmd == CmdMerkleBlock) {
        callListener(*this, l.OnMerkleBlock, msg);
    } else if (cmd == CmdReject) {
        callListener(*this, l.OnReject, msg);
    } else if (cmd == CmdCmpctBlock) {
        callListener(*this, l.OnCmpctBlock, msg);
    } else if (cmd == CmdGetBlockTxns) {
        callListener(*this, l.OnGetBlockTxns, msg);
    } else if (cmd == CmdBlockTxns) {
        callListener(*this, l.OnBlockTxns, msg);
    } else {
        log().Debugf("Received unhandled message of type {} from {}", cmd, *this);
    }
    return true;
}

void Peer::inHandler() {
    const base::Duration idle = limits_.idleTimeout;
    // The policy for a failed read: true to read on.
    auto readOn = [&](const Error& err) {
        auto* op = err.As<base::OpError>();
        // The time-out is tested before the quiet errors below so that it gets its own warning. A
        // time-out seen while the peer is already going down falls through and ends the loop
        // silently.
        if (op && op->Timeout() && disconnect_.load() == 0) {
            log().Warnf("Peer {} no answer for {} -- disconnecting", *this,
                        base::FormatDuration(idle));
            return false;
        }
        // On the test network a malformed message from a local address is logged and reading goes
        // on, where elsewhere it would end the connection.
        if (cfg_.ChainParams->Net == wire::TestNet && err.As<wire::MessageError>()) {
            auto hp = base::SplitHostPort(addr_);
            if (hp && (hp->first == "127.0.0.1" || hp->first == "localhost")) {
                log().Errorf("Allowed test error from {}: {}", *this, err);
                return true;
            }
        }
        if (disconnect_.load() != 0 || quietNetError(err)) return false;
        std::string text = fmt::format("Can't read message from {}: {}", *this, err);
        // A stream cut off inside a message is rejected without a log line. Other errors are
        // logged first, except for an unhandled command, which gets a warning and keeps the
        // connection.
        if (err != base::ErrUnexpectedEOF) {
            // The case is recognised by the wording of the codec's error, so changing that text
            // would turn each unknown command into a disconnect.
            if (text.find("unhandled command [") != std::string::npos) {
                log().Warn(text);
                return true;
            }
            log().Error(text);
        }
        PushRejectMsg("malformed", wire::RejectMalformed, text, nullptr, true);
        return false;
    };

    while (disconnect_.load() == 0) {
        // The idle limit covers the whole of the next message, so a remote that
        // trickles one slowly is cut off too.
        conn_->SetReadDeadline(base::internal::DeadlineIn(idle));
        readResult rr = readMessage(wireEncoding_);
        if (rr.err) {
            if (readOn(rr.err)) continue;
            break;
        }
        lastRecv_.store(unixNow());
        std::string_view cmd = rr.msg->Command();
        // The tracker hears of the arrival first, which answers an expected reply, and then of the
        // start and end of the handler. These sends find a receiver because stallHandler keeps
        // reading until inQuit_ is closed at the end of this function.
        stallControl_.Send({internal::sccReceiveMessage, cmd});
        stallControl_.Send({internal::sccHandlerStart, cmd});
        if (cfg_.Listeners.BeforeMessage) cfg_.Listeners.BeforeMessage(*this, *rr.msg);
        bool keep = dispatch(rr.msg, rr.payload);
        stallControl_.Send({internal::sccHandlerDone, cmd});
        if (!keep) break;
    }
    Disconnect();
    inQuit_.Close();
    log().Debugf("Peer input handler done for {}", *this);
}

// Queue task

void Peer::queueHandler() {
    struct pendingMsg {
        outMsg m;
        size_t size;
    };
    std::deque<pendingMsg> pendingMsgs;
    std::deque<wire::InvVect> invSendQueue;
    size_t pendingBytes = 0;
    // True while the output task has a message it has not reported done. sendQueue_ thus holds at
    // most one message, and what comes meanwhile waits in pendingMsgs.
    bool waiting = false;
    bool overLimit = false;
    // Armed while vectors wait: an idle peer does not wake every interval.
    base::Timer trickle;
    bool trickleArmed = false;

    const size_t limit = limits_.maxQueuedBytes;
    auto queued = [&] { return pendingBytes + invSendQueue.size() * wire::maxInvVectPayload; };
    // A peer that stops reading must not make us hold ever more for it. One message
    // is always taken when nothing waits, so the bound never refuses the largest.
    auto admit = [&](size_t more) {
        size_t q = queued();
        // With a limit of 100: an empty queue takes even a message of 500; 60 waiting plus 40 is
        // taken; 60 plus 41 is refused and disconnects. overLimit keeps the warning to one line
        // while the loop runs on until it sees quit_.
        if (q == 0 || q + more <= limit) return true;
        if (!overLimit) {
            overLimit = true;
            log().Warnf("Peer {} is not reading: more than {} bytes waiting -- disconnecting",
                        *this, limit);
            Disconnect();
        }
        return false;
    };
    auto queuePacket = [&](outMsg m) {
        if (!waiting) {
            waiting = true;
            sendQueue_.Send(std::move(m));  // empty while not waiting
            return;
        }
        // Measured once on entry and stored with the message, so exactly the same amount is
        // subtracted later, even if the protocol version has changed.
        size_t size = wireSize(*m.msg, ProtocolVersion(), m.encoding);
        if (!admit(size)) {
            signalDone(m.doneChan);
            return;
        }
        pendingBytes += size;
        pendingMsgs.push_back({std::move(m), size});
    };
    auto flushInv = [&] {
        trickleArmed = false;
        if (disconnect_.load() != 0 || invSendQueue.empty()) return;
        std::shared_ptr<wire::MsgInv> inv;
        while (!invSendQueue.empty()) {
            wire::InvVect iv = invSendQueue.front();
            invSendQueue.pop_front();
            // Checked again because the remote may have announced the vector since it was queued.
            // As sent vectors are added to the map right away, a second copy in the same queue is
            // dropped here too.
            if (knownInventory_.Exists(iv)) continue;
            if (!inv) {
                inv = std::shared_ptr<wire::MsgInv>(wire::NewMsgInvSizeHint(
                    static_cast<uint32_t>(std::min(invSendQueue.size() + 1, wire::MaxInvPerMsg))));
            }
            (void)inv->AddInvVect(iv);
            knownInventory_.Add(iv);
            // A full message is queued and the next vector opens a new one. One vector more than
            // maxInvTrickleSize thus gives two messages, the second with a single entry, while an
            // exact multiple leaves no empty message behind.
            if (inv->InvList.size() >= internal::maxInvTrickleSize) {
                queuePacket({std::move(inv), nullptr, wire::BaseEncoding});
                inv.reset();
            }
        }
        if (inv) queuePacket({std::move(inv), nullptr, wire::BaseEncoding});
    };

    for (bool stop = false; !stop;) {
        base::Select()
            .Recv(&outputQueue_,
                  [&](std::optional<outMsg> m) {
                      if (m) queuePacket(std::move(*m));
                  })
            .Recv(&sendDoneQueue_,
                  [&] {
                      // With nothing pending the output task is idle, so the next packet may go to
                      // it directly. Otherwise waiting stays true, as the oldest pending message
                      // takes the place of the one just finished.
                      if (pendingMsgs.empty()) {
                          waiting = false;
                          return;
                      }
                      pendingMsg next = std::move(pendingMsgs.front());
                      pendingMsgs.pop_front();
                      pendingBytes -= next.size;
                      sendQueue_.Send(std::move(next.m));
                  })
            .Recv(&outputInvChan_,
                  [&](std::optional<wire::InvVect> iv) {
                      if (!iv || !VersionKnown()) return;
                      if (iv->Type == wire::InvTypeBlock || iv->Type == wire::InvTypeCmpctBlock) {
                          // Blocks are announced at once, ahead of the trickle.
                          auto inv = std::shared_ptr<wire::MsgInv>(wire::NewMsgInvSizeHint(1));
                          (void)inv->AddInvVect(*iv);
                          queuePacket({std::move(inv), nullptr, wire::BaseEncoding});
                          return;
                      }
                      if (!admit(wire::maxInvVectPayload)) return;
                      invSendQueue.push_back(*iv);
                      // Armed by the first vector and not restarted by later ones, so a steady
                      // stream cannot put off the announcement: the first waits about one interval
                      // and the others less.
                      if (!trickleArmed) {
                          trickle = base::NewTimer(cfg_.TrickleInterval);
                          trickleArmed = true;
                      }
                  })
            .Recv(trickle, flushInv)
            .Recv(&quit_, [&] { stop = true; })
            .Wait();
    }

    for (auto& p : pendingMsgs) signalDone(p.m.doneChan);
    pendingMsgs.clear();
    dropUnsent();
    // Closed after the last send to sendQueue_: outHandler waits for this before it empties that
    // queue, so no message can arrive behind its back.
    queueQuit_.Close();
    log().Debugf("Peer queue handler done for {}", *this);
    trickle.Stop();
}

// Output task

void Peer::outHandler() {
    for (;;) {
        std::optional<outMsg> m;
        bool stop = false;
        base::Select()
            .Recv(&quit_, [&] { stop = true; })
            .Recv(&sendQueue_, [&](std::optional<outMsg> v) { m = std::move(v); })
            .Wait();
        if (stop) break;
        if (!m) continue;
        // Needed beside the quit_ case, since the select may pick a waiting message although quit_
        // is closed too.
        if (disconnect_.load() != 0) {
            // Going down: report it done unsent.
            signalDone(m->doneChan);
            sendDoneQueue_.TrySend({});
            continue;
        }
        if (auto* ping = dynamic_cast<const wire::MsgPing*>(m->msg.get());
            ping && ProtocolVersion() > wire::BIP0031Version) {
            // Recorded before the write: the pong could otherwise reach the input task while the
            // nonce is still the old one, and the round trip would be lost.
            std::unique_lock lk(statsMtx_);
            lastPingNonce_ = ping->Nonce;
            lastPingTime_ = std::chrono::system_clock::now();
            lastPingSteady_ = base::Clock::now();
        }
        // Sent before the write for the same reason: the reply could otherwise be reported to the
        // tracker before the request it answers.
        stallControl_.Send({internal::sccSendMessage, m->msg->Command()});
        if (Error err = writeMessage(*m->msg, m->encoding)) {
            // Worked out before Disconnect, which raises disconnect_ itself and would make each
            // failure look like the result of an intended shutdown.
            bool shouldLog = disconnect_.load() == 0 && !quietNetError(err);
            Disconnect();
            if (shouldLog) log().Errorf("Failed to send message to {}: {}", *this, err);
            signalDone(m->doneChan);
            continue;
        }
        lastSend_.store(unixNow());
        signalDone(m->doneChan);
        sendDoneQueue_.TrySend({});
    }
    // The queue task may still put a message in sendQueue_ after quit_ has closed. Waiting for its
    // end before draining ensures that this message's done channel is signalled as well.
    queueQuit_.Recv();
    while (auto m = sendQueue_.TryRecv()) signalDone(m->doneChan);
    outQuit_.Close();
    log().Debugf("Peer output handler done for {}", *this);
}

// Stall and ping tasks

void Peer::stallHandler() {
    internal::stallTracker tracker(limits_.stallResponseTimeout, limits_.headersResponseTimeout);
    // A period of zero never ticks: the test's ticks stand in.
    base::Ticker ticker(limits_.stallTicks ? base::Duration::zero() : limits_.stallTickInterval);
    bool inDone = false, outDone = false;
    auto handle = [&](const stallControlMsg& m) {
        base::TimePoint now = base::Clock::now();
        switch (m.command) {
            case internal::sccSendMessage:
                tracker.maybeAddDeadline(m.message, now);
                break;
            case internal::sccReceiveMessage:
                tracker.received(m.message);
                break;
            case internal::sccHandlerStart:
                if (!tracker.handlerStart(now)) {
                    log().Warn(
                        "Received handler start control command while a handler is already "
                        "active");
                }
                break;
            case internal::sccHandlerDone:
                if (!tracker.handlerDone(now)) {
                    log().Warn(
                        "Received handler done control command when a handler is not already "
                        "active");
                }
                break;
            default:
                log().Warnf("Unsupported message command {}", static_cast<int>(m.command));
        }
    };
    auto onTick = [&](base::TimePoint now) {
        if (auto cmd = tracker.tick(now)) {
            log().Debugf(
                "Peer {} appears to be stalled or misbehaving, {} timeout -- disconnecting", *this,
                *cmd);
            Disconnect();
        }
    };
    // Ends with the input and output tasks and not with quit_, because both send to stallControl_
    // and could block for ever without a reader. A channel already seen closed is replaced by
    // null, since it would stay ready and make the loop spin.
    while (!(inDone && outDone)) {
        base::Select()
            .Recv(&stallControl_,
                  [&](std::optional<stallControlMsg> m) {
                      if (m) handle(*m);
                  })
            .Recv(ticker, [&] { onTick(base::Clock::now()); })
            .Recv(limits_.stallTicks,
                  [&](std::optional<base::TimePoint> t) {
                      if (t) onTick(*t);
                  })
            .Recv(inDone ? nullptr : &inQuit_, [&] { inDone = true; })
            .Recv(outDone ? nullptr : &outQuit_, [&] { outDone = true; })
            .Wait();
    }
    while (stallControl_.TryRecv()) {
    }
    log().Debugf("Peer stall handler done for {}", *this);
    ticker.Stop();
}

void Peer::pingHandler() {
    base::Ticker ticker(limits_.pingInterval);
    for (bool stop = false; !stop;) {
        base::Select()
            .Recv(ticker,
                  [&] {
                      // Failing to get a random nonce skips this ping only; the next tick tries
                      // again. The nonce is recorded by outHandler when the ping is sent, so time
                      // spent in the queue does not count towards the round trip.
                      auto nonce = wire::RandomUint64();
                      if (!nonce) {
                          log().Errorf("Not sending ping to {}: {}", *this, nonce.error());
                          return;
                      }
                      QueueMessage(std::shared_ptr<wire::MsgPing>(wire::NewMsgPing(*nonce)),
                                   nullptr);
                  })
            .Recv(&quit_, [&] { stop = true; })
            .Wait();
    }
    ticker.Stop();
}

}  // namespace peer
