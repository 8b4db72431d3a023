/*
 * Carries a peer connection from accept or dial to removal. inboundPeerConnected and
 * outboundPeerConnected build a serverPeer record, attach the connection and start
 * peerDoneHandler, which waits for the connection to end and reports it on donePeers. One task,
 * peerHandler, owns the peerState with its peer maps, counts and bans; it takes adds, removals,
 * bans, relays and queries from channels one at a time, so that state needs no lock. Records are
 * also registered in livePeers_ under livePeersMtx_, which lets shut-down reach peers that were
 * not admitted yet.
 */
#include <chrono>

#include "addrmgr/network.h"
#include "base/select.h"
#include "base/textfmt.h"
#include "connmgr/seed.h"
#include "vornd/server/server.h"
#include "wire/msggetaddr.h"

namespace vornd::server {

namespace {

bool isTestNetwork(const chaincfg::Params& p) {
    return p.Net == wire::TestNet || p.Net == wire::SimNet;
}

// Gives the key under which connectionCount holds a peer. An address that does not split yields
// nullopt, and callers then leave the count alone.
std::optional<std::string> hostOf(const std::string& addr) {
    auto hp = base::SplitHostPort(addr);
    if (!hp) return std::nullopt;
    return hp->first;
}

// Every change to outboundGroups in this code takes its key from here, so that raising and
// lowering meet at the same entry. Peers without an NA share one key.
std::string groupKeyOf(const serverPeer& sp) {
    auto na = sp.Peer->NA();
    return na ? addrmgr::GroupKey(*na) : std::string();
}

}  // namespace

// Waits until newPeers takes the record, or until the server or the peer quits. Without the two
// quit cases a caller could hang once peerHandler has left its loop.
void server::AddPeer(const serverPeerPtr& sp) {
    base::Select().Send(newPeers, sp).Recv(quit).Recv(sp->quit).Wait();
}

void server::BanPeer(const serverPeerPtr& sp) {
    base::Select().Send(banPeers, sp).Recv(quit).Recv(sp->quit).Wait();
}

// Asks peerHandler instead of reading its maps from another task. The reply channel has room for
// one value, so the handler's TrySend succeeds even before anyone waits on it. Without an answer,
// as after shut-down, the result is 0.
int32_t server::ConnectedCount() {
    auto reply = base::MakeChan<int32_t>(1);
    return askQuery(getConnCountMsg{reply}, reply).value_or(0);
}

int server::OutboundGroupCount(const std::string& key) {
    auto reply = base::MakeChan<int>(1);
    return askQuery(getOutboundGroup{key, reply}, reply).value_or(0);
}

// Ends at most one matching peer and tells whether it found one, so callers can loop for more.
// whenFound may be empty; it runs before the erase and before Disconnect, which lets callers
// settle counts and flags first.
bool disconnectPeer(peerState::peerMap& peers, const std::function<bool(const serverPeer&)>& cmp,
                    const std::function<void(const serverPeer&)>& whenFound) {
    for (auto it = peers.begin(); it != peers.end(); ++it) {
        if (!cmp(*it->second)) continue;
        // This copy keeps the record alive once erase drops the map's reference; Disconnect still
        // needs it.
        auto sp = it->second;
        if (whenFound) whenFound(*sp);
        peers.erase(it);
        sp->Peer->Disconnect();
        return true;
    }
    return false;
}

// The first check that fails disconnects the peer and returns false. Nothing is counted in state
// until all checks have passed, so a refusal has nothing to give back, and handleDonePeerMsg later
// finds no entry for the peer.
bool server::handleAddPeerMsg(peerState& state, const serverPeerPtr& sp) {
    auto& log = srvrLogger();
    if (!sp || !sp->Peer || !sp->Peer->Connected()) return false;
    auto refuse = [&] {
        sp->Peer->Disconnect();
        return false;
    };
    if (sp->HasUndesiredUserAgent(agentBlacklist, agentWhitelist)) return refuse();
    if (shutdown.load() != 0) {
        log.Infof("New peer {} ignored - server is shutting down", *sp);
        return refuse();
    }
    auto hp = base::SplitHostPort(sp->Peer->Addr());
    if (!hp) {
        log.Debugf("can't split hostport {}", hp.error());
        return refuse();
    }
    const std::string host = hp->first;
    if (auto it = state.banned.find(host); it != state.banned.end()) {
        auto now = std::chrono::system_clock::now();
        // Expired bans are cleared here, when the host next connects, not by a timer. The
        // comparison is strict, so at the exact expiry time the ban is already over.
        if (now < it->second) {
            log.Debugf("Peer {} is banned for another {} - disconnecting", host,
                       base::FormatDuration(it->second - now));
            return refuse();
        }
        log.Infof("Peer {} is no longer banned", host);
        state.banned.erase(it);
    }
    // With a limit of 5, a host's fifth connection sees a count of 4 and passes, while the sixth
    // sees 5 and is refused. Persistent peers are held to this limit too, although they do not add
    // to the count.
    if (state.CountIP(host) >= cfg->maxpeersperip) {
        log.Infof("Max peers per IP reached [{}] - disconnecting peer {}", cfg->maxpeersperip, *sp);
        return refuse();
    }
    if (state.Count() >= cfg->maxpeers) {
        log.Infof("Max peers reached [{}] - disconnecting peer {}", cfg->maxpeers, *sp);
        return refuse();
    }

    log.Debugf("New peer {}", *sp);
    const bool inbound = sp->Peer->Inbound();
    if (inbound) {
        state.inboundPeers[sp->Peer->ID()] = sp;
        state.connectionCount[host]++;
    } else {
        // Outbound peers are counted per group whether persistent or not, but connectionCount
        // leaves persistent ones out. handleDonePeerMsg and handleQuery have to follow the same
        // split, or the counts drift.
        state.outboundGroups[groupKeyOf(*sp)]++;
        if (sp->persistent) {
            state.persistentPeers[sp->Peer->ID()] = sp;
        } else {
            state.outboundPeers[sp->Peer->ID()] = sp;
            state.connectionCount[host]++;
        }
    }

    auto na = sp->Peer->NA();
    if (sp->Peer->VerAckReceived() && sp->Peer->VersionKnown() && na && addrManager)
        addrManager->Connected(*na);

    // The sync manager may be waiting on this task (relay), so everything that can
    // wait on it runs on a short task of its own.
    goTask([this, sp, inbound, na] {
        {
            // peerDoneHandler sets syncDone under the same mutex. If the peer ended before this
            // task ran, NewPeer is skipped, so the sync manager is not handed a peer after its
            // DonePeer.
            std::lock_guard lk(sp->syncMtx);
            if (!sp->syncDone && syncManager) syncManager->NewPeer(sp->Peer);
            sp->syncAdded = true;
        }
        // Inbound peers stop here: offering the own address, asking for more addresses and marking
        // the address good are kept for peers this server dialled.
        if (inbound || isTestNetwork(*chainParams) || !addrManager || !na) return;
        if (!cfg->nolisten && syncManager && syncManager->IsCurrent()) {
            auto local = addrManager->GetBestLocalAddress(*na);
            if (local && addrmgr::IsRoutable(*local)) sp->pushAddrMsg(std::span(&local, 1));
        }
        if (addrManager->NeedMoreAddresses() &&
            sp->Peer->ProtocolVersion() >= wire::NetAddressTimeVersion) {
            sp->Peer->QueueMessageWithEncoding(std::make_shared<wire::MsgGetAddr>(), nullptr,
                                               wire::BaseEncoding);
        }
        addrManager->Good(*na);
    });
    return true;
}

// Undoes handleAddPeerMsg once a peer has ended. It also runs for peers that were refused or that
// a query already took out of the maps; the lookup then fails and the counts stay as they are.
void server::handleDonePeerMsg(peerState& state, const serverPeerPtr& sp) {
    const bool inbound = sp->Peer->Inbound();
    auto& list = sp->persistent ? state.persistentPeers
                 : inbound      ? state.inboundPeers
                                : state.outboundPeers;
    // Comes before the lookup and does not depend on it, because a refused outbound peer has a
    // connection request to settle as well.
    if (!inbound && sp->connReq && connManager) {
        const uint64_t id = sp->connReq->ID();
        if (sp->persistent) {
            // A peer removed on request stays removed; any other is redialled.
            if (sp->removed.load())
                connManager->Remove(id);
            else
                connManager->Disconnect(id);
        } else {
            // A plain outbound peer gives up its request, and a new one is asked for in its place.
            // That call gets its own task so that peerHandler does not wait on it.
            connManager->Remove(id);
            goTask([this] { connManager->NewConnReq(); });
        }
    }
    const int32_t id = sp->Peer->ID();
    // A matching id is not enough: the entry has to hold this very record, or another peer's entry
    // and counts would be changed.
    if (auto it = list.find(id); it != list.end() && it->second == sp) {
        if (!inbound && sp->Peer->VersionKnown()) state.outboundGroups[groupKeyOf(*sp)]--;
        list.erase(it);
        if (auto host = hostOf(sp->Peer->Addr()); host && !sp->persistent)
            state.connectionCount[*host]--;
        srvrLogger().Debugf("Removed peer {}", *sp);
    }
    // Direct-relay slots are looked up separately, so a slot is freed even when the peer was not
    // in the list above.
    if (auto it = state.directRelayPeers.find(id);
        it != state.directRelayPeers.end() && it->second == sp)
        state.directRelayPeers.erase(it);
}

// Bans the host without its port, so other connections from it are covered too. The ban is applied
// by handleAddPeerMsg at the next connection; connected peers are not ended here. A second ban
// replaces the first and counts from now.
void server::handleBanPeerMsg(peerState& state, const serverPeerPtr& sp) {
    auto hp = base::SplitHostPort(sp->Peer->Addr());
    if (!hp) {
        srvrLogger().Debugf("can't split ban peer {} {}", sp->Peer->Addr(), hp.error());
        return;
    }
    auto d = cfg->banduration;
    srvrLogger().Infof("Banned peer {} ({}) for {}", hp->first,
                       sp->Peer->Inbound() ? "inbound" : "outbound", base::FormatDuration(d));
    // The cast turns banduration into the system clock's own unit, so the sum keeps the clock's
    // time_point type.
    state.banned[hp->first] = std::chrono::system_clock::now() +
                              std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

// Runs on peerHandler's task, so a branch sees the maps as they stand between two events. The
// visitor is compiled once per message type, and if constexpr keeps the one branch that fits.
// Replies use TrySend, so an asker that has gone away cannot hold up the handler.
void server::handleQuery(peerState& state, queryMsg& msg) {
    std::visit(
        [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, connectNodeMsg>) {
                if (state.Count() >= cfg->maxpeers) {
                    m.reply->TrySend(base::Errorf("max peers reached"));
                    return;
                }
                for (auto& [id, sp] : state.persistentPeers) {
                    if (sp->Peer->Addr() == m.addr) {
                        m.reply->TrySend(m.permanent
                                             ? base::Errorf("peer already connected")
                                             : base::Errorf("peer exists as a permanent peer"));
                        return;
                    }
                }
                if (!addrStringToNetAddr) {
                    m.reply->TrySend(base::Errorf("no address resolver"));
                    return;
                }
                auto netAddr = addrStringToNetAddr(m.addr);
                if (!netAddr) {
                    m.reply->TrySend(netAddr.error());
                    return;
                }
                auto req = std::make_shared<connmgr::ConnReq>(*netAddr, m.permanent);
                // Dialling happens on its own task, so the empty Error sent below does not mean
                // that a connection exists.
                if (connManager) goTask([this, req] { connManager->Connect(req); });
                m.reply->TrySend(base::Error{});
            } else if constexpr (std::is_same_v<M, removeNodeMsg>) {
                bool found =
                    disconnectPeer(state.persistentPeers, m.cmp, [&](const serverPeer& sp) {
                        // The count is settled now because the entry leaves the map, and
                        // handleDonePeerMsg will not find it later. connectionCount is left alone,
                        // since persistent peers never raised it.
                        state.outboundGroups[groupKeyOf(sp)]--;
                        // Set before Disconnect, so that handleDonePeerMsg sees the flag and
                        // removes the connection request instead of having it redialled.
                        const_cast<serverPeer&>(sp).removed.store(true);
                    });
                m.reply->TrySend(found ? base::Error{} : base::Errorf("peer not found"));
            } else if constexpr (std::is_same_v<M, disconnectNodeMsg>) {
                // One matching inbound peer ends the query; outbound peers are tried only if no
                // inbound one matches. Persistent peers are not searched, so taking one out needs
                // a removeNodeMsg.
                bool found = disconnectPeer(state.inboundPeers, m.cmp, [&](const serverPeer& sp) {
                    if (auto host = hostOf(sp.Peer->Addr())) state.connectionCount[*host]--;
                });
                if (found) {
                    m.reply->TrySend(base::Error{});
                    return;
                }
                // Runs once per peer ended: two peers of one host and group with counts of 2 leave
                // both at 0 after the loop below.
                auto outbound = [&](const serverPeer& sp) {
                    state.outboundGroups[groupKeyOf(sp)]--;
                    if (auto host = hostOf(sp.Peer->Addr())) state.connectionCount[*host]--;
                };
                found = disconnectPeer(state.outboundPeers, m.cmp, outbound);
                if (!found) {
                    m.reply->TrySend(base::Errorf("peer not found"));
                    return;
                }
                // Several outbound connections may share one address.
                while (disconnectPeer(state.outboundPeers, m.cmp, outbound)) {
                }
                m.reply->TrySend(base::Error{});
            } else if constexpr (std::is_same_v<M, getOutboundGroup>) {
                // Using find instead of operator[] keeps a question about an unknown key from
                // adding an entry.
                auto it = state.outboundGroups.find(m.key);
                m.reply->TrySend(it == state.outboundGroups.end() ? 0 : it->second);
            } else if constexpr (std::is_same_v<M, getAddedNodesMsg>) {
                std::vector<serverPeerPtr> peers;
                for (auto& [id, sp] : state.persistentPeers) peers.push_back(sp);
                m.reply->TrySend(std::move(peers));
            } else if constexpr (std::is_same_v<M, getConnCountMsg>) {
                int32_t n = 0;
                state.forAllPeers([&](const serverPeerPtr& sp) {
                    // A dropped peer stays in the maps until its done message is handled, so this
                    // result can be lower than the number of entries.
                    if (sp->Peer->Connected()) n++;
                });
                m.reply->TrySend(n);
            } else if constexpr (std::is_same_v<M, getPeersMsg>) {
                std::vector<serverPeerPtr> peers;
                state.forAllPeers([&](const serverPeerPtr& sp) {
                    if (sp->Peer->Connected()) peers.push_back(sp);
                });
                m.reply->TrySend(std::move(peers));
            }
        },
        msg);
}

// Starts the managers, serves events until quit, then winds down in a fixed order: peers first,
// then connManager, syncManager and addrManager, and at last the messages left in the channels. It
// has to run as a single task, because the handlers it calls change state without a lock.
void server::peerHandler() {
    if (addrManager) addrManager->Start();
    if (syncManager) syncManager->Start();
    srvrLogger().Trace("Starting peer handler");

    peerState state;
    if (!cfg->nodnsseed && addrManager) {
        auto amgr = addrManager;
        connmgr::SeedFromDNS(*chainParams, defaultRequiredServices, cfg->lookup,
                             [amgr](std::vector<std::shared_ptr<const wire::NetAddress>> addrs) {
                                 // The first address stands as the source of the whole batch, so
                                 // the callback needs a list that is not empty.
                                 auto src = addrs.front();
                                 amgr->AddAddresses(addrs, src);
                             });
    }
    if (connManager) connManager->Start();

    for (bool done = false; !done;) {
        base::Select()
            .Recv(newPeers,
                  [&](std::optional<serverPeerPtr> sp) {
                      if (sp) handleAddPeerMsg(state, *sp);
                  })
            .Recv(donePeers,
                  [&](std::optional<serverPeerPtr> sp) {
                      if (sp) handleDonePeerMsg(state, *sp);
                  })
            .Recv(peerHeightsUpdate,
                  [&](std::optional<updatePeerHeightsMsg> m) {
                      if (m) handleUpdatePeerHeights(state, *m);
                  })
            .Recv(banPeers,
                  [&](std::optional<serverPeerPtr> sp) {
                      if (sp) handleBanPeerMsg(state, *sp);
                  })
            .Recv(relayInv,
                  [&](std::optional<relayMsg> m) {
                      if (m) handleRelayInvMsg(state, *m);
                  })
            .Recv(relayCmpctBlock,
                  [&](std::optional<std::shared_ptr<wire::MsgCmpctBlock>> m) {
                      if (m) handleRelayCmpctBlock(state, *m);
                  })
            .Recv(broadcast,
                  [&](std::optional<broadcastMsg> m) {
                      if (m) handleBroadcastMsg(state, *m);
                  })
            .Recv(query,
                  [&](std::optional<queryMsg> m) {
                      if (m) handleQuery(state, *m);
                  })
            .Recv(maybeAddDirectRelayPeer,
                  [&](std::optional<maybeAddDirectRelayPeerMsg> m) {
                      if (!m) return;
                      // The size is tested before the peer is looked up, so with all slots taken
                      // even a peer that holds one gets false. Below the limit, asking again
                      // rewrites the same entry and uses no second slot.
                      if (state.directRelayPeers.size() >= maxDirectRelayPeers) {
                          m->response->TrySend(false);
                          return;
                      }
                      state.directRelayPeers[m->peer->Peer->ID()] = m->peer;
                      m->response->TrySend(true);
                  })
            .Recv(quit, [&] { done = true; })
            .Wait();
        // Publishes the count after each event for readers that cannot touch state. Relaxed order
        // keeps the number itself atomic but orders no other data with it.
        relayPeers.store(state.Count(), std::memory_order_relaxed);
    }

    auto& log = srvrLogger();
    state.forAllPeers([&](const serverPeerPtr& sp) {
        log.Tracef("Shutdown peer {}", *sp);
        sp->Peer->Disconnect();
    });
    // The loop above reaches admitted peers; this call also ends those still in their handshake or
    // not yet added.
    disconnectLivePeers();
    if (connManager) {
        log.Info("Stopping: connManager");
        stopConnManager();
        log.Info("Stopped: connManager");
    }
    if (syncManager) {
        log.Info("Stopping: syncManager");
        (void)syncManager->Stop();
        log.Info("Stopped: syncManager");
    }
    if (addrManager) {
        log.Info("Stopping: addrManger");
        (void)addrManager->Stop();
        log.Info("Stopped: addrManager");
    }

    // Takes leftover messages without waiting and drops them. When nothing is ready, Default is
    // chosen, more stays false and the loop ends.
    for (bool more = true; more;) {
        more = false;
        base::Select()
            .Recv(newPeers, [&] { more = true; })
            .Recv(donePeers, [&] { more = true; })
            .Recv(peerHeightsUpdate, [&] { more = true; })
            .Recv(relayInv, [&] { more = true; })
            .Recv(broadcast, [&] { more = true; })
            .Recv(query, [&] { more = true; })
            .Default()
            .Wait();
    }
    // Done last: a waiter may read the log as soon as the group reaches zero.
    log.Info("Peer handler complete");
    wg.Done();
}

// Collects strong references under the mutex, reads their Peer under it again, and disconnects
// after releasing it. Disconnect thus never runs with the registry locked, which forgetLivePeer
// needs when a peer ends.
void server::disconnectLivePeers() {
    std::vector<serverPeerPtr> live;
    {
        std::lock_guard lk(livePeersMtx_);
        for (auto& [_, w] : livePeers_)
            if (auto sp = w.lock()) live.push_back(std::move(sp));
    }
    std::vector<peer::PeerPtr> peers;
    {
        // Peer is published under the registry's mutex (setPeer).
        std::lock_guard lk(livePeersMtx_);
        for (auto& sp : live)
            if (sp->Peer) peers.push_back(sp->Peer);
    }
    for (auto& p : peers) p->Disconnect();
}

// The order matters: Peer is published first and quitting() is asked after. A shut-down at the
// same moment either finds Peer in disconnectLivePeers or is noticed here; with the check first, a
// peer could slip between the two.
void server::setPeer(const serverPeerPtr& sp, peer::PeerPtr p) {
    {
        std::lock_guard lk(livePeersMtx_);
        sp->Peer = std::move(p);
    }
    // A peer made while the shut-down disconnected the live ones ends too.
    if (quitting()) sp->Peer->Disconnect();
}

// Expects an address with a port. Without whitelists it returns before parsing, so nothing is
// logged; an address that does not split, or whose host is not an IP, counts as not whitelisted.
bool server::isWhitelisted(std::string_view addr) const {
    if (cfg->whitelists.empty()) return false;
    auto hp = base::SplitHostPort(addr);
    if (!hp) {
        srvrLogger().Warnf("Unable to SplitHostPort on '{}': {}", addr, hp.error());
        return false;
    }
    auto ip = base::ParseIP(hp->first);
    if (!ip) {
        srvrLogger().Warnf("Unable to parse IP '{}'", addr);
        return false;
    }
    for (const auto& n : cfg->whitelists)
        if (n.Contains(*ip)) return true;
    return false;
}

namespace {

// Binds a handler to the server peer without keeping it alive: the peer's own
// tasks may outlive the record, and then the message is dropped.
template <class R, class... A>
std::function<R(peer::Peer&, A...)> bindTo(std::weak_ptr<serverPeer> w,
                                           R (serverPeer::*fn)(peer::Peer&, A...)) {
    // A comes from the member function's own parameters, so references pass through as references
    // and by-value arguments are moved on. The locked pointer keeps the record alive for the
    // length of the call; if the record is gone, a handler with a result returns R{}.
    return [w = std::move(w), fn](peer::Peer& p, A... a) -> R {
        auto sp = w.lock();
        if (!sp) {
            if constexpr (std::is_void_v<R>)
                return;
            else
                return R{};
        }
        return ((*sp).*fn)(p, std::forward<A>(a)...);
    };
}

}  // namespace

// The record owns its Peer, and the Peer holds these callbacks, so they capture w and not sp: a
// strong pointer would form a cycle that keeps both alive.
peer::Config server::newPeerConfig(const serverPeerPtr& sp) {
    std::weak_ptr<serverPeer> w = sp;
    peer::Config c;
    auto& l = c.Listeners;
    l.OnVersion = bindTo(w, &serverPeer::OnVersion);
    l.OnVerAck = bindTo(w, &serverPeer::OnVerAck);
    l.OnXVersion = bindTo(w, &serverPeer::OnXVersion);
    l.OnMemPool = bindTo(w, &serverPeer::OnMemPool);
    l.OnTx = bindTo(w, &serverPeer::OnTx);
    l.OnBlock = bindTo(w, &serverPeer::OnBlock);
    l.OnCmpctBlock = bindTo(w, &serverPeer::OnCmpctBlock);
    l.OnGetBlockTxns = bindTo(w, &serverPeer::OnGetBlockTxns);
    l.OnInv = bindTo(w, &serverPeer::OnInv);
    l.OnHeaders = bindTo(w, &serverPeer::OnHeaders);
    l.OnGetData = bindTo(w, &serverPeer::OnGetData);
    l.OnGetBlocks = bindTo(w, &serverPeer::OnGetBlocks);
    l.OnGetHeaders = bindTo(w, &serverPeer::OnGetHeaders);
    l.OnGetCFilters = bindTo(w, &serverPeer::OnGetCFilters);
    l.OnGetCFHeaders = bindTo(w, &serverPeer::OnGetCFHeaders);
    l.OnGetCFCheckpt = bindTo(w, &serverPeer::OnGetCFCheckpt);
    l.OnGetCFMempool = bindTo(w, &serverPeer::OnGetCFMemPool);
    l.OnFeeFilter = bindTo(w, &serverPeer::OnFeeFilter);
    l.OnFilterAdd = bindTo(w, &serverPeer::OnFilterAdd);
    l.OnFilterClear = bindTo(w, &serverPeer::OnFilterClear);
    l.OnFilterLoad = bindTo(w, &serverPeer::OnFilterLoad);
    l.OnGetAddr = bindTo(w, &serverPeer::OnGetAddr);
    l.OnAddr = bindTo(w, &serverPeer::OnAddr);
    l.OnRead = bindTo(w, &serverPeer::OnRead);
    l.OnWrite = bindTo(w, &serverPeer::OnWrite);
    l.BeforeMessage = bindTo(w, &serverPeer::BeforeMessage);
    l.OnReject = bindTo(w, &serverPeer::OnReject);
    l.OnNotFound = bindTo(w, &serverPeer::OnNotFound);
    c.AddrMe = addrMe;
    c.NewestBlock = [w] {
        auto s = w.lock();
        return s ? s->newestBlock() : std::pair<chainhash::Hash, int32_t>{};
    };
    if (addrManager) {
        auto amgr = addrManager;
        c.HostToNetAddress = [amgr](std::string_view host, uint16_t port,
                                    wire::ServiceFlag services) {
            return amgr->HostToNetAddress(host, port, services);
        };
    }
    c.Proxy = cfg->proxy;
    c.UserAgentName = userAgentName;
    c.UserAgentVersion = userAgentVersion;
    c.UserAgentComments = cfg->uacomment;
    c.ChainParams = chainParams;
    c.Services = services;
    c.DisableRelayTx = cfg->blocksonly;
    c.ProtocolVersion = maxProtocolVersion;
    c.TrickleInterval = std::chrono::duration_cast<base::Duration>(cfg->trickleinterval);
    // Grows with the block size: 32,000,000 gives 32 * 2000 = 64,000 entries.
    c.MaxKnownInventory = (cfg->excessiveblocksize / 1'000'000) * 2000;
    return c;
}

// Registers the record before it has a Peer, which is why disconnectLivePeers tests for null.
serverPeerPtr server::newServerPeerRecord(bool persistent) {
    auto sp = std::make_shared<serverPeer>(this, persistent);
    std::lock_guard lk(livePeersMtx_);
    livePeers_[sp.get()] = sp;
    return sp;
}

// Entries are keyed by the record's address, so this has to be called while the caller still holds
// the record; a later one could be placed at the same address.
void server::forgetLivePeer(serverPeer* sp) {
    std::lock_guard lk(livePeersMtx_);
    livePeers_.erase(sp);
}

void server::inboundPeerConnected(base::ConnPtr conn) {
    // Every pending handshake holds a peer and its tasks; past maxpeers of them a
    // flood of connections is closed before it costs anything.
    if (quitting() || pendingHandshakes.load() >= cfg->maxpeers) {
        srvrLogger().Debugf("Closing connection from {}: too many pending handshakes",
                            conn->RemoteString());
        conn->Close();
        return;
    }
    // peerDoneHandler lowers this again, unless handshakeCounted shows that it was already given
    // back.
    pendingHandshakes.fetch_add(1);
    auto sp = newServerPeerRecord(false);
    sp->isWhitelisted = isWhitelisted(conn->RemoteAddr().String());
    setPeer(sp, peer::NewInboundPeer(newPeerConfig(sp)));
    sp->Peer->AssociateConnection(std::move(conn));
    goTask([this, sp] { peerDoneHandler(sp); });
}

void server::outboundPeerConnected(connmgr::ConnReqPtr c, base::ConnPtr conn) {
    auto sp = newServerPeerRecord(c->Permanent);
    // Outbound peers do not add to pendingHandshakes. With the flag set from the start,
    // peerDoneHandler does not lower a number this peer never raised.
    sp->handshakeCounted.store(true);
    auto addr = c->Addr();
    auto p = peer::NewOutboundPeer(newPeerConfig(sp), addr ? addr->String() : std::string());
    if (!p) {
        forgetLivePeer(sp.get());
        srvrLogger().Debugf("Cannot create outbound peer {}: {}", addr ? addr->String() : "",
                            p.error());
        // No peerDoneHandler runs for this attempt, so the request is settled here: a permanent
        // one is kept for another dial, any other is replaced.
        if (connManager) {
            if (c->Permanent) {
                connManager->Disconnect(c->ID());
            } else {
                connManager->Remove(c->ID());
                goTask([this] { connManager->NewConnReq(); });
            }
        }
        return;
    }
    setPeer(sp, *p);
    // Has to be set before peerDoneHandler starts, since handleDonePeerMsg settles the request
    // through it.
    sp->connReq = c;
    sp->isWhitelisted = isWhitelisted(conn->RemoteAddr().String());
    sp->Peer->AssociateConnection(std::move(conn));
    goTask([this, sp] { peerDoneHandler(sp); });
}

void server::peerDoneHandler(serverPeerPtr sp) {
    sp->Peer->WaitForDisconnect();
    // exchange returns the old value and sets the flag in one step, so the slot is given back
    // once.
    if (!sp->handshakeCounted.exchange(true)) pendingHandshakes.fetch_sub(1);
    // After shut-down nobody serves donePeers; the quit case lets the task go on to its own
    // clean-up.
    base::Select().Send(donePeers, sp).Recv(quit).Wait();

    if (sp->Peer->VerAckReceived()) {
        {
            std::lock_guard lk(sp->syncMtx);
            sp->syncDone = true;
            if (syncManager) syncManager->DonePeer(sp->Peer);
        }
        if (txMemPool) {
            uint64_t n = txMemPool->RemoveOrphansByTag(static_cast<mempool::Tag>(sp->Peer->ID()));
            if (n > 0) {
                txmpLogger().Debugf("Evicted {} {} from peer {} (id {})", n,
                                    n == 1 ? "orphan" : "orphans", *sp, sp->Peer->ID());
            }
        }
    }
    sp->endChecksAhead();
    // Releases AddPeer and BanPeer calls still waiting on behalf of this peer.
    sp->quit->Close();
    forgetLivePeer(sp.get());
}

}  // namespace vornd::server
