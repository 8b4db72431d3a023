// How news reaches the peers: inventory relay through each peer's filters, blocks
// announced by compact block, header or inv, compact blocks forwarded to
// high-bandwidth peers, broadcasts, peer heights, and the periodic rebroadcast of
// the node's own transactions until they are mined.
#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "base/select.h"
#include "base/timer.h"
#include "vornd/server/server.h"
#include "wire/msgcmpctblock.h"
#include "wire/msgheaders.h"
#include "wire/protocol.h"

namespace vornd::server {

namespace {

// std::any_cast matches the stored type exactly and does not convert from T to const T, so both
// pointer types are tried. The pointer form yields null on a mismatch instead of throwing, and the
// caller sees a null block for any other payload.
std::shared_ptr<const wire::MsgBlock> blockOf(const std::any& data) {
    if (auto* b = std::any_cast<std::shared_ptr<const wire::MsgBlock>>(&data)) return *b;
    if (auto* b = std::any_cast<std::shared_ptr<wire::MsgBlock>>(&data)) return *b;
    return nullptr;
}

// Finds a TxDesc behind either pointer type in the same way; null tells handleRelayInvMsg to log
// the payload's type instead of relaying.
std::shared_ptr<const mempool::TxDesc> txDescOf(const std::any& data) {
    if (auto* d = std::any_cast<std::shared_ptr<const mempool::TxDesc>>(&data)) return *d;
    if (auto* d = std::any_cast<std::shared_ptr<mempool::TxDesc>>(&data)) return *d;
    return nullptr;
}

// The name of the payload's type, "<nil>" when there is none.
std::string typeName(const std::any& data) {
    if (!data.has_value()) return "<nil>";
    int status = 0;
    // The demangled name is allocated with malloc and belongs to the caller, hence the free below.
    // On failure the raw type name is used, and freeing a null pointer does nothing.
    char* s = abi::__cxa_demangle(data.type().name(), nullptr, nullptr, &status);
    std::string out = status == 0 && s ? s : data.type().name();
    std::free(s);
    return out;
}

// Copies the peer's known transactions into the map form that the compact block builder takes.
std::unordered_map<chainhash::Hash, bool> knownTxns(const peer::Peer& p) {
    std::unordered_map<chainhash::Hash, bool> known;
    for (const auto& h : p.GetKnownTxInventory()) known.emplace(h, true);
    return known;
}

// Mixes the type into the hash, so vectors that share a hash but differ in kind do not collide for
// that reason alone; equality still decides between them.
struct invVectHasher {
    size_t operator()(const wire::InvVect& iv) const {
        return chainhash::Hasher()(iv.Hash) ^ static_cast<size_t>(iv.Type);
    }
};

}  // namespace

// ---- Entry points; each send gives up once the server stops.

void server::RelayInventory(const wire::InvVect& invVect, std::shared_ptr<const void> data) {
    // The sync manager names the payload by the vector's kind.
    std::any payload;
    switch (invVect.Type) {
        case wire::InvTypeBlock:
            payload = std::static_pointer_cast<const wire::MsgBlock>(data);
            break;
        case wire::InvTypeTx:
            payload = std::static_pointer_cast<const mempool::TxDesc>(data);
            break;
        default:
            payload = std::move(data);
    }
    relayInventory(invVect, std::move(payload));
}

void server::relayInventory(const wire::InvVect& invVect, std::any data) {
    // With no peers the message is dropped, not kept for peers that connect later. Relaxed order
    // is enough because the count only decides whether to skip the work and guards no other data.
    if (relayPeers.load(std::memory_order_relaxed) == 0) return;
    // With room in the queue the send alone will do: a select would also lock the
    // quit channel, which every sender and the handler's own select share.
    relayMsg msg{invVect, std::move(data)};
    // Passed without a move: when the queue is full, msg must still be intact for the select
    // below.
    if (relayInv->TrySend(msg)) return;
    base::Select().Send(relayInv, std::move(msg)).Recv(quit).Wait();
}

// Blocks until the message is queued or the server stops; in the second case it is dropped.
// Excluded peers are later compared by pointer, so callers must pass the same serverPeer objects
// that the peer state holds.
void server::BroadcastMessage(std::shared_ptr<const wire::Message> msg,
                              std::vector<serverPeerPtr> exclude) {
    base::Select()
        .Send(broadcast, broadcastMsg{std::move(msg), std::move(exclude)})
        .Recv(quit)
        .Wait();
}

// A null updateSource is allowed and excludes no peer.
void server::UpdatePeerHeights(const chainhash::Hash& latestBlkHash, int32_t latestHeight,
                               const peer::PeerPtr& updateSource) {
    base::Select()
        .Send(peerHeightsUpdate, updatePeerHeightsMsg{latestBlkHash, latestHeight, updateSource})
        .Recv(quit)
        .Wait();
}

// ---- Handlers of the peer handler task.

void server::handleRelayInvMsg(peerState& state, const relayMsg& msg) {
    const auto& iv = msg.invVect;
    std::shared_ptr<const wire::MsgBlock> block;
    std::shared_ptr<const mempool::TxDesc> desc;
    if (iv.Type == wire::InvTypeBlock) block = blockOf(msg.data);
    if (iv.Type == wire::InvTypeTx) desc = txDescOf(msg.data);
    std::vector<peer::PeerPtr> forget;

    state.forAllPeers([&](const serverPeerPtr& sp) {
        auto& p = *sp->Peer;
        if (!p.Connected()) return;

        if (iv.Type == wire::InvTypeBlock) {
            if (!block) {
                peerLogger().Warnf("Underlying data for block is not a block");
                return;
            }
            // Announcing the block makes its transactions stale in the peer's known
            // set; they are forgotten a while later, so later compact blocks stay small.
            forget.push_back(sp->Peer);

            // A high-bandwidth peer that already knows the block is not sent it again, but falls
            // through to the headers or inv path.
            if (p.WantsDirectBlockRelay() && !p.HasKnownInventory(iv)) {
                // Built separately for each peer, because the set of transactions already known
                // differs from one to the next.
                auto cmpct = wire::NewMsgCmpctBlockFromBlock(*block, knownTxns(p));
                if (!cmpct) {
                    peerLogger().Tracef("Unable to build requested cmpctblock hash {}: {}", iv.Hash,
                                        cmpct.error());
                    return;
                }
                p.QueueMessage(std::shared_ptr<wire::MsgCmpctBlock>(std::move(*cmpct)), nullptr);
                return;
            }
            if (p.WantsHeaders()) {
                auto headers = wire::NewMsgHeaders();
                if (auto err = headers->AddBlockHeader(block->Header)) {
                    peerLogger().Errorf("Failed to add block header: {}", err);
                    return;
                }
                p.QueueMessage(std::move(headers), nullptr);
                return;
            }
        } else if (iv.Type == wire::InvTypeTx) {
            if (sp->relayTxDisabled()) return;
            if (!desc) {
                peerLogger().Warnf("Underlying data for tx inv relay is not a *mempool.TxDesc: {}",
                                   typeName(msg.data));
                return;
            }
            // Read once, so that both comparisons use the same value if the peer changes its
            // filter meanwhile. Zero means no filter, and the limit itself passes: a filter of
            // 1000 lets a fee of 1000 through and drops 999.
            int64_t feeFilter = sp->feeFilter.load();
            if (feeFilter > 0 && desc->FeePerKB < feeFilter) return;
            // Comes last because a match can also change the filter, adding outputs to it; a
            // transaction already refused for its fee must not do that.
            if (sp->filter->IsLoaded() && !sp->filter->MatchTxAndUpdate(*desc->Tx)) return;
        }
        p.QueueInventory(iv);
    });

    // A peer enters `forget` only after the null check on the block, so a non-empty list means
    // that block may be dereferenced. With fewer than two transactions there is nothing besides
    // the coinbase to forget.
    if (forget.empty() || block->Transactions.size() < 2) return;
    std::vector<chainhash::Hash> txns;
    txns.reserve(block->Transactions.size() - 1);
    // Starts at 1 to leave out the coinbase: a block of three transactions yields two hashes.
    for (size_t i = 1; i < block->Transactions.size(); i++) {
        txns.push_back(block->Transactions[i]->TxHash());
    }
    // One timer for every peer told of this block.
    base::AfterFunc(blockForgetDelay, [forget = std::move(forget), txns = std::move(txns)] {
        // The closure owns the peer pointers and the hashes, so it does not depend on the message
        // or the peer state, and a peer that leaves in the meantime stays allocated until the
        // timer has run.
        for (const auto& p : forget) {
            for (const auto& h : txns)
                p->DeleteKnownInventory(wire::NewInvVect(wire::InvTypeTx, h));
        }
    });
}

// Forwards a compact block to the peers that asked for direct announcements and are new enough to
// accept one that has not been fully validated.
void server::handleRelayCmpctBlock(peerState& state,
                                   const std::shared_ptr<wire::MsgCmpctBlock>& msg) {
    auto iv = wire::NewInvVect(wire::InvTypeBlock, msg->BlockHash());
    state.forAllPeers([&](const serverPeerPtr& sp) {
        auto& p = *sp->Peer;
        if (!p.WantsCompactBlocks() || !p.WantsDirectBlockRelay()) return;
        if (p.ProtocolVersion() < wire::NoValidationRelayVersion) return;
        if (p.HasKnownInventory(iv)) return;
        // Marked as known before queueing, so a second forward of the same block skips this peer,
        // and handleRelayInvMsg does not build another compact block for it.
        p.AddKnownInventory(iv);
        // All chosen peers share this one message object, so it must not be changed once it is
        // queued.
        p.QueueMessageWithEncoding(msg, nullptr, wire::BaseEncoding);
    });
}

void server::handleBroadcastMsg(peerState& state, const broadcastMsg& msg) {
    state.forAllPeers([&](const serverPeerPtr& sp) {
        if (!sp->Peer->Connected()) return;
        for (const auto& ex : msg.excludePeers) {
            if (ex == sp) return;
        }
        sp->Peer->QueueMessage(msg.message, nullptr);
    });
}

// Raises the height of the other peers that had announced this same block. The source is skipped,
// as are peers whose last announcement is missing or names another block.
void server::handleUpdatePeerHeights(peerState& state, const updatePeerHeightsMsg& msg) {
    state.forAllPeers([&](const serverPeerPtr& sp) {
        if (sp->Peer == msg.originPeer) return;
        auto latest = sp->Peer->LastAnnouncedBlock();
        if (!latest || *latest != msg.newHash) return;
        sp->Peer->UpdateLastBlockHeight(msg.newHeight);
        // Cleared once used, so the same announcement cannot be applied again.
        sp->Peer->UpdateLastAnnouncedBlock(std::nullopt);
    });
}

// ---- The rebroadcast task.

void server::rebroadcastHandler() {
    std::unordered_map<wire::InvVect, std::any, invVectHasher> pending;
    auto apply = [&](rebroadcastChange& change) {
        if (auto* add = std::get_if<broadcastInventoryAdd>(&change)) {
            // A replaced entry leaves the count as it was.
            if (!pending.insert_or_assign(add->invVect, std::move(add->data)).second) {
                rebroadcastEntries.fetch_sub(1);
            }
        } else if (auto* del = std::get_if<broadcastInventoryDel>(&change)) {
            if (pending.erase(del->invVect) != 0) rebroadcastEntries.fetch_sub(1);
        }
    };
    std::vector<rebroadcastChange> queued;
    auto takeQueued = [&] {
        {
            // Only the swap happens under the lock, so a caller adding a change never waits while
            // earlier ones are applied.
            std::lock_guard lk(rebroadcastQueueMu);
            queued.swap(rebroadcastQueue);
        }
        for (auto& c : queued) apply(c);
        queued.clear();
    };

    auto timer = base::NewTimer(firstRebroadcastDelay);
    bool stop = false;
    while (!stop) {
        bool fired = false;
        base::Select()
            .Recv(modifyRebroadcastInv,
                  [&](std::optional<rebroadcastChange> c) {
                      if (!c) return;
                      apply(*c);
                      // What else is buffered, without a wait between.
                      while (auto more = modifyRebroadcastInv->TryRecv()) apply(*more);
                      takeQueued();
                  })
            .Recv(timer, [&] { fired = true; })
            .Recv(quit, [&] { stop = true; })
            .Wait();
        // A change does not restart the timer, so a steady stream of changes cannot postpone the
        // next round.
        if (!fired) continue;
        // Queued changes go in before the snapshot, so an entry whose removal is already waiting
        // is not relayed once more.
        takeQueued();

        // Relayed from a snapshot, still taking changes while the peer handler's
        // queue is full: the sync manager's confirmations must never wait on it.
        std::vector<wire::InvVect> ivs;
        ivs.reserve(pending.size());
        for (const auto& [iv, _] : pending) ivs.push_back(iv);
        for (const auto& iv : ivs) {
            bool sent = false;
            while (!sent && !stop) {
                // Looked up again on every attempt, because a change taken while waiting may have
                // removed the entry or replaced its data. Entries added during the round are not
                // in the snapshot and wait for the next one.
                auto it = pending.find(iv);
                if (it == pending.end()) break;
                base::Select()
                    .Send(relayInv, relayMsg{iv, it->second}, [&] { sent = true; })
                    .Recv(modifyRebroadcastInv,
                          [&](std::optional<rebroadcastChange> c) {
                              if (!c) return;
                              apply(*c);
                              takeQueued();
                          })
                    .Recv(quit, [&] { stop = true; })
                    .Wait();
            }
            if (stop) break;
        }
        // Started only after the round is over, so rounds never overlap however long the queue was
        // full. Without an interval function the delay is a random 0 to 1799 seconds.
        timer =
            base::NewTimer(rebroadcastInterval ? rebroadcastInterval()
                                               : std::chrono::seconds(randomUint16Number(1800)));
    }

    timer.Stop();
    // Empties the channel after the last receive, which makes room for a sender that was still
    // blocked on it; these changes are discarded. Only then does the task report itself done.
    while (modifyRebroadcastInv->TryRecv()) {
    }
    {
        std::lock_guard lk(rebroadcastQueueMu);
        rebroadcastQueue.clear();
    }
    wg.Done();
}

}  // namespace vornd::server
