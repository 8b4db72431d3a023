/*
 * Acts on the messages of one remote peer for the server that owns it: handshake checks, address
 * exchange, bloom and fee filters, misbehaviour scoring and byte counts. The version callback
 * stores what the peer declared, and the verack callback later reads it to negotiate compact
 * blocks, so the two must run in that order. Address callbacks share a bounded memory of what the
 * peer already knows, which keeps replies free of repeats. Received messages can also be copied to
 * subscribers, each delivery in its own task. Separate locks guard the address memory, the relay
 * flag, the compact-block flag and the subscriber list.
 */
#include <chrono>

#include "addrmgr/network.h"
#include "base/select.h"
#include "vornd/server/server.h"
#include "vornutil/amount.h"
#include "wire/msgsendcmpct.h"
#include "wire/msgxverack.h"

namespace vornd::server {

namespace {

// Switches off address exchange: on these networks getaddr and addr are ignored and a peer's
// services are not recorded.
bool isTestNetwork(const chaincfg::Params& p) {
    return p.Net == wire::TestNet || p.Net == wire::SimNet;
}

// Highest fee a feefilter may carry: 21,000,000 coins of 100,000,000 satoshi is 2.1e15, well
// within int64_t.
constexpr int64_t maxSatoshi = 21'000'000 * vornutil::SatoshiPerBitcoin;

// A copy the subscriber may keep; the read buffer's message ends with its dispatch.
std::shared_ptr<wire::Message> copyForSubscriber(const wire::Message& m) {
    // Only block transactions are copied. A subscription to another command gets nothing until its
    // type is added here, because OnRead skips a null copy.
    if (auto* bt = dynamic_cast<const wire::MsgBlockTxns*>(&m))
        return std::make_shared<wire::MsgBlockTxns>(*bt);
    return nullptr;
}

}  // namespace

// Peer is not set here; whoever creates the record assigns it before the callbacks that use it can
// run. The filter object exists from the start with nothing loaded, so later handlers can query it
// without a null check.
serverPeer::serverPeer(vornd::server::server* s, bool persistent)
    : server(s), persistent(persistent), filter(bloom::LoadFilter(nullptr)) {}

std::string serverPeer::String() const { return Peer ? Peer->String() : std::string("<nil>"); }

// Without a chain this succeeds with a zero hash and height 0 rather than returning an error.
base::Result<std::pair<chainhash::Hash, int32_t>> serverPeer::newestBlock() const {
    if (!server->chain) return std::pair<chainhash::Hash, int32_t>{};
    auto best = server->chain->BestSnapshot();
    return std::pair{best->Hash, best->Height};
}

std::unique_ptr<wire::MsgReject> serverPeer::OnVersion(peer::Peer& p,
                                                       std::shared_ptr<wire::MsgVersion> msg) {
    auto& log = srvrLogger();
    // Stored first, so a peer dropped below still tells what it offers.
    if (!isTestNetwork(*server->chainParams) && !p.Inbound() && server->addrManager) {
        if (auto na = p.NA()) server->addrManager->SetServices(*na, msg->Services);
    }
    // The peer layer rejects these as obsolete.
    if (msg->ProtocolVersion < static_cast<int32_t>(wire::MultipleAddressVersion)) return nullptr;

    // A returned message refuses the peer, while nullptr lets the handshake go on.
    const auto reject = [](std::string reason) {
        return wire::NewMsgReject("version", wire::RejectNonstandard, std::move(reason));
    };
    if (msg->UserAgent.find("Bitcoin SV") != std::string::npos) {
        log.Debugf("Rejecting peer {} for running Bitcoin SV", p);
        return reject("Not Bitcoin Cash node");
    }
    if (msg->UserAgent.find("Bitcoin ABC") != std::string::npos) {
        log.Debugf("Rejecting peer {} for running Bitcoin ABC", p);
        return reject("Not Bitcoin Cash node");
    }
    // Only peers we dialled must offer the services. Every required bit has to be present: if the
    // mask were 5 and the peer offered 1, missing would be 4.
    if (!p.Inbound() && (msg->Services & defaultRequiredServices) != defaultRequiredServices) {
        auto missing = static_cast<wire::ServiceFlag>(defaultRequiredServices & ~msg->Services);
        log.Debugf("Rejecting peer {} with services {} due to not providing desired services {}", p,
                   wire::String(msg->Services), wire::String(missing));
        return reject(
            fmt::format("required services {:#x} not offered", static_cast<uint64_t>(missing)));
    }

    // Reached only after the refusals above, so a rejected peer adds no time sample and leaves the
    // relay settings untouched.
    if (server->timeSource)
        server->timeSource->AddTimeSample(
            p.Addr(), blockchain::sampleTime(msg->Timestamp.time_since_epoch().count()));
    setDisableRelayTx(msg->DisableRelayTx);
    if (msg->ProtocolVersion >= static_cast<int32_t>(wire::BIP0152Version))
        setSupportsCompactBlocks(true);
    return nullptr;
}

void serverPeer::OnVerAck(peer::Peer& p, std::shared_ptr<wire::MsgVerAck>) {
    // The exchange lets the pending count drop at most once for this peer, even if the flag was
    // already set elsewhere.
    if (!handshakeCounted.exchange(true)) server->pendingHandshakes.fetch_sub(1);
    auto self = shared_from_this();
    server->AddPeer(self);
    if (!compactBlocksSupported()) return;

    // Room for one answer lets the replying side finish even when this callback has already left
    // because of a quit.
    auto reply = base::MakeChan<bool>(1);
    bool sent = false;
    // Waits until the request is taken or either quit channel fires; in the quit case sent stays
    // false and nothing is announced.
    base::Select()
        .Send(server->maybeAddDirectRelayPeer, maybeAddDirectRelayPeerMsg{reply, self},
              [&](bool ok) { sent = ok; })
        .Recv(server->quit)
        .Recv(quit)
        .Wait();
    if (!sent) return;
    bool allow = false;
    bool answered = false;
    // A reply channel closed without a value yields an empty optional, so answered stays false and
    // that is not mistaken for a refusal.
    base::Select()
        .Recv(reply,
              [&](std::optional<bool> v) {
                  answered = v.has_value();
                  allow = v.value_or(false);
              })
        .Recv(server->quit)
        .Recv(quit)
        .Wait();
    if (!answered) return;
    // The local permission is set before the same value is announced, so it is in place by the
    // time the peer can react. A refusal is announced too, with false.
    p.SetAllowDirectBlockRelay(allow);
    p.QueueMessageWithEncoding(
        std::make_shared<wire::MsgSendCmpct>(allow, wire::CompactBlocksProtocolVersion), nullptr,
        wire::BaseEncoding);
}

void serverPeer::OnXVersion(peer::Peer& p, std::shared_ptr<wire::MsgXVersion>) {
    p.QueueMessage(std::make_shared<wire::MsgXVerAck>(), nullptr);
}

void serverPeer::addKnownAddresses(std::span<const peer::NetAddressPtr> addresses) {
    std::unique_lock lk(addrMtx);
    for (const auto& na : addresses) {
        auto key = addrmgr::NetAddressKey(*na);
        // A repeat is skipped and keeps its old place in the queue, so the set and the queue
        // always hold the same keys.
        if (!knownAddresses_.insert(key).second) continue;
        knownOrder_.push_back(std::move(key));
        // The oldest key goes first: with a limit of 3 and A, B, C held, adding D forgets A, which
        // may then be sent again.
        while (knownOrder_.size() > maxKnownAddressesPerPeer) {
            knownAddresses_.erase(knownOrder_.front());
            knownOrder_.pop_front();
        }
    }
}

bool serverPeer::addressKnown(const wire::NetAddress& na) const {
    std::shared_lock lk(addrMtx);
    return knownAddresses_.contains(addrmgr::NetAddressKey(na));
}

size_t serverPeer::knownAddressCount() const {
    std::shared_lock lk(addrMtx);
    return knownAddresses_.size();
}

void serverPeer::pushAddrMsg(std::span<const peer::NetAddressPtr> addresses) {
    std::vector<peer::NetAddressPtr> addrs;
    addrs.reserve(addresses.size());
    for (const auto& na : addresses)
        if (!addressKnown(*na)) addrs.push_back(na);
    // Only the addresses PushAddrMsg returns are marked as known, not the whole candidate list. No
    // address lock is held during the call, since addKnownAddresses takes it exclusively.
    auto known = Peer->PushAddrMsg(addrs);
    addKnownAddresses(known);
}

void serverPeer::OnGetAddr(peer::Peer& p, std::shared_ptr<wire::MsgGetAddr>) {
    if (isTestNetwork(*server->chainParams)) return;
    // Answering outbound peers would let them fingerprint us.
    if (!p.Inbound()) {
        peerLogger().Debugf("Ignoring getaddr request from outbound peer {}", p);
        return;
    }
    // One getaddr is answered per peer record; the flag is set before the reply is built.
    if (sentAddrs) {
        peerLogger().Debugf("Ignoring repeated getaddr request from peer {}", p);
        return;
    }
    sentAddrs = true;
    auto addrCache = server->addrManager->AddressCache();
    auto na = p.NA();
    auto best = na ? server->addrManager->GetBestLocalAddress(*na) : nullptr;
    // Our own address takes the place of the first cached one, so a non-empty list keeps its
    // length. With an empty cache it is the only entry, and one with port 0 is not advertised.
    if (best && best->Port != 0) {
        if (!addrCache.empty()) addrCache.erase(addrCache.begin());
        addrCache.push_back(best);
    }
    pushAddrMsg(addrCache);
}

void serverPeer::OnAddr(peer::Peer& p, std::shared_ptr<wire::MsgAddr> msg) {
    if (isTestNetwork(*server->chainParams)) return;
    if (p.ProtocolVersion() < wire::NetAddressTimeVersion) return;
    if (msg->AddrList.empty()) {
        peerLogger().Errorf("Command [{}] from {} does not contain any addresses", "addr", p);
        p.Disconnect();
        return;
    }
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::vector<peer::NetAddressPtr> addrs;
    addrs.reserve(msg->AddrList.size());
    // Entries are taken by reference so a corrected time is stored before the copy below: a stamp
    // 11 minutes ahead becomes five days old, one 9 minutes ahead stays.
    for (auto& na : msg->AddrList) {
        // Leaving here drops the whole batch: the address manager gets nothing, though earlier
        // entries are already marked as known.
        if (!p.Connected()) return;
        // A time in the future would keep the address fresh for ever.
        if (na.Timestamp > now + std::chrono::minutes(10))
            na.Timestamp = now - std::chrono::days(5);
        auto ptr = std::make_shared<const wire::NetAddress>(na);
        // The sender evidently has this address, so pushAddrMsg will not send it back.
        addKnownAddresses(std::span(&ptr, 1));
        addrs.push_back(std::move(ptr));
    }
    server->addrManager->AddAddresses(addrs, p.NA());
}

void serverPeer::addBanScore(uint32_t persistent, uint32_t transient, std::string_view reason) {
    const auto& c = *server->cfg;
    if (c.nobanning) return;
    auto& log = peerLogger();
    if (isWhitelisted) {
        log.Debugf("Misbehaving whitelisted peer {}: {}", *this, reason);
        return;
    }
    // Both comparisons are strict. With a threshold of 100, a score of 50 is silent, 51 warns, 100
    // still only warns and 101 bans.
    uint32_t warnThreshold = c.banthreshold >> 1;
    // Two zeros mean report only: the score is read, not raised, and this path never bans.
    if (persistent == 0 && transient == 0) {
        uint32_t score = banScore.Int();
        if (score > warnThreshold) {
            log.Warnf("Misbehaving peer {}: {} -- ban score is {}, it was not increased this time",
                      *this, reason, score);
        }
        return;
    }
    uint32_t score = banScore.Increase(persistent, transient);
    if (score > warnThreshold) {
        log.Warnf("Misbehaving peer {}: {} -- ban score increased to {}", *this, reason, score);
        if (score > c.banthreshold) {
            log.Warnf("Misbehaving peer {} -- banning and disconnecting", *this);
            // shared_from_this needs the record to be owned by a shared_ptr. The ban is handed
            // over before the link is cut.
            server->BanPeer(shared_from_this());
            Peer->Disconnect();
        }
    }
}

// False means the peer is already being disconnected, so a caller must return at once. The
// disconnect does not depend on the score, so it also reaches whitelisted peers and runs with
// banning turned off.
bool serverPeer::enforceNodeBloomFlag(std::string_view cmd) {
    if ((server->services & wire::SFNodeBloom) == wire::SFNodeBloom) return true;
    if (Peer->ProtocolVersion() >= wire::BIP0111Version && !server->cfg->nobanning) {
        addBanScore(100, 0, cmd);
    } else {
        peerLogger().Debugf("{} sent an unsupported {} request -- disconnecting", *this, cmd);
    }
    Peer->Disconnect();
    return false;
}

void serverPeer::OnFilterLoad(peer::Peer&, std::shared_ptr<wire::MsgFilterLoad> msg) {
    if (!enforceNodeBloomFlag(msg->Command())) return;
    // Loading a filter asks for matching transactions, so it overrides a relay opt-out made in the
    // version message.
    setDisableRelayTx(false);
    filter->Reload(std::move(msg));
}

void serverPeer::OnFilterAdd(peer::Peer& p, std::shared_ptr<wire::MsgFilterAdd> msg) {
    if (!enforceNodeBloomFlag(msg->Command())) return;
    if (!filter->IsLoaded()) {
        peerLogger().Debugf("{} sent a filteradd request with no filter loaded -- disconnecting",
                            p);
        p.Disconnect();
        return;
    }
    filter->Add(msg->Data);
}

void serverPeer::OnFilterClear(peer::Peer& p, std::shared_ptr<wire::MsgFilterClear> msg) {
    if (!enforceNodeBloomFlag(msg->Command())) return;
    if (!filter->IsLoaded()) {
        peerLogger().Debugf("{} sent a filterclear request with no filter loaded -- disconnecting",
                            p);
        p.Disconnect();
        return;
    }
    // The filter object stays but counts as not loaded, so a second filterclear or a filteradd
    // before a new filterload disconnects the peer.
    filter->Unload();
}

void serverPeer::OnFeeFilter(peer::Peer& p, std::shared_ptr<wire::MsgFeeFilter> msg) {
    // Both ends are accepted: 0 and the maximum itself pass, and a refused value leaves the stored
    // fee unchanged.
    if (msg->MinFee < 0 || msg->MinFee > maxSatoshi) {
        peerLogger().Debugf("Peer {} sent an invalid feefilter '{}' -- disconnecting", p,
                            vornutil::Amount(msg->MinFee));
        p.Disconnect();
        return;
    }
    feeFilter.store(msg->MinFee);
}

void serverPeer::OnReject(peer::Peer& p, std::shared_ptr<wire::MsgReject> msg) {
    peerLogger().Warnf("Received reject message from peer {}, code: {}, reason: {}", p,
                       wire::String(msg->Code), msg->Reason);
}

void serverPeer::OnNotFound(peer::Peer& p, std::shared_ptr<wire::MsgNotFound> msg) {
    peerLogger().Warnf("Received not found message from peer {}, {} not found invs", p,
                       msg->InvList.size());
}

void serverPeer::setDisableRelayTx(bool disable) {
    std::lock_guard lk(relayMtx);
    disableRelayTx = disable;
}

bool serverPeer::relayTxDisabled() const {
    std::lock_guard lk(relayMtx);
    return disableRelayTx;
}

void serverPeer::setSupportsCompactBlocks(bool supported) {
    std::unique_lock lk(cbMtx);
    supportsCompactBlocks = supported;
}

bool serverPeer::compactBlocksSupported() const {
    std::shared_lock lk(cbMtx);
    return supportsCompactBlocks;
}

void serverPeer::subscribeRecvMsg(const spMsgSubscription& sub) {
    std::unique_lock lk(mtxSubscribers);
    recvSubscribers.insert(sub);
}

void serverPeer::unsubscribeRecvMsgs(const spMsgSubscription& sub) {
    std::unique_lock lk(mtxSubscribers);
    recvSubscribers.erase(sub);
}

void serverPeer::OnRead(peer::Peer&, size_t bytesRead, const wire::Message* msg,
                        const base::Error& err) {
    // Bytes are counted before the error check, so failed reads still show in the totals.
    server->AddBytesReceived(bytesRead);
    if (err || !msg) return;
    std::shared_lock lk(mtxSubscribers);
    for (const auto& sub : recvSubscribers) {
        if (msg->Command() != sub.command) continue;
        auto copy = copyForSubscriber(*msg);
        if (!copy) continue;
        // Sending in a task keeps a slow subscriber from stalling the read path or holding the
        // subscriber lock. The task owns copies of the subscription and message plus a reference
        // to this peer, so unsubscribing meanwhile is harmless; closing quitChan ends the wait.
        server->goTask([sub, m = spMsg{shared_from_this(), std::move(copy)}]() mutable {
            base::Select().Send(sub.msgChan, std::move(m)).Recv(sub.quitChan).Wait();
        });
    }
}

void serverPeer::OnWrite(peer::Peer&, size_t bytesWritten, const wire::Message&,
                         const base::Error&) {
    server->AddBytesSent(bytesWritten);
}

// True means the peer should be ignored. Entries match as case-sensitive substrings, and the
// blacklist is tried first, so it wins over a whitelist match.
bool serverPeer::HasUndesiredUserAgent(const std::vector<std::string>& blacklist,
                                       const std::vector<std::string>& whitelist) const {
    auto agent = Peer->UserAgent();
    for (const auto& entry : blacklist) {
        if (agent.find(entry) != std::string::npos) {
            srvrLogger().Debugf("Ignoring peer {}, user agent contains blacklisted user agent: {}",
                                *this, agent);
            return true;
        }
    }
    // An empty whitelist admits any agent that passed the blacklist; otherwise at least one entry
    // must match.
    if (whitelist.empty()) return false;
    for (const auto& entry : whitelist)
        if (agent.find(entry) != std::string::npos) return false;
    srvrLogger().Debugf("Ignoring peer {}, user agent: {} not found in whitelist", *this, agent);
    return true;
}

}  // namespace vornd::server
