// Compact blocks: rebuilding a peer's cmpctblock from the pool, fetching what is
// missing with getblocktxn, and answering a peer's getblocktxn.
#include <algorithm>

#include "base/select.h"
#include "vornd/server/server.h"
#include "vornutil/block.h"
#include "wire/msgblock.h"
#include "wire/msgblocktxn.h"
#include "wire/msgcmpctblock.h"
#include "wire/msggetblocktxn.h"

namespace vornd::server {

void serverPeer::OnCmpctBlock(peer::Peer&, std::shared_ptr<wire::MsgCmpctBlock> msg) {
    const chainhash::Hash h = msg->BlockHash();
    bool full = false, startTask = false;
    {
        std::lock_guard lk(cmpctMtx);
        // A copy of one that is on its way ends with it: processed, or given up.
        if (cmpctCurrent == h || std::any_of(cmpctQueue.begin(), cmpctQueue.end(),
                                             [&](const auto& q) { return q->BlockHash() == h; })) {
            peerLogger().Debugf("Ignoring cmpctblock {} from {} -- it is already queued", h, *this);
            return;
        }
        // Bounded, so a peer looping compact blocks cannot pile them up; the ones
        // waiting run on a single task.
        full = cmpctQueue.size() >= maxQueuedCmpctBlocks;
        if (!full) {
            cmpctQueue.push_back(std::move(msg));
            startTask = !cmpctBlockInProgress.exchange(true);
        }
    }
    if (full) {
        peerLogger().Debugf("Ignoring cmpctblock {} from {} -- too many are queued", h, *this);
        server->syncManager->QueueBlockError(h, Peer);
        return;
    }
    if (startTask) server->goTask([self = shared_from_this()] { self->drainCompactBlocks(); });
}

void serverPeer::drainCompactBlocks() {
    for (;;) {
        std::shared_ptr<wire::MsgCmpctBlock> msg;
        {
            std::lock_guard lk(cmpctMtx);
            // The peer's departure clears its requests, so what still waits is dropped.
            if (cmpctQueue.empty() || quit->Closed() || server->quit->Closed()) {
                cmpctQueue.clear();
                cmpctCurrent.reset();
                cmpctBlockInProgress.store(false);
                return;
            }
            msg = std::move(cmpctQueue.front());
            cmpctQueue.pop_front();
            cmpctCurrent = msg->BlockHash();
        }
        processCompactBlock(std::move(msg));
    }
}

void serverPeer::processCompactBlock(std::shared_ptr<wire::MsgCmpctBlock> msg) {
    auto& log = peerLogger();
    auto* sync = server->syncManager.get();
    const chainhash::Hash h = msg->BlockHash();

    if (auto err = server->chain->CheckBlockHeaderContext(msg->Header)) {
        log.Debugf("Ignoring cmpctblock {} from {} -- invalid header: {}", h, *this, err);
        sync->QueueBlockError(h, Peer);
        return;
    }
    auto decoded = server->txMemPool->DecodeCompressedBlock(*msg);
    if (!decoded) {
        log.Debugf("Error decoding cmpctblock {} from {}: {}", h, *this, decoded.error());
        sync->QueueBlockError(h, Peer);
        return;
    }
    std::shared_ptr<wire::MsgBlock> block = std::move(*decoded);

    auto req = wire::NewMsgGetBlockTxnsFromBlock(*block);
    if (!req->Indexes.empty()) {
        // Subscribed before the request goes out, so the answer cannot pass unseen.
        spMsgSubscription sub{"blocktxn", base::MakeChan<spMsg>(),
                              base::MakeChan<std::monostate>()};
        subscribeRecvMsg(sub);
        auto indexes = req->Indexes;
        Peer->QueueMessage(std::move(req), nullptr);

        std::shared_ptr<wire::Message> answer;
        enum { got, timedOut, ended } outcome = ended;
        base::Select()
            .Recv(sub.msgChan,
                  [&](std::optional<spMsg> m) {
                      if (m) answer = std::move(m->msg);
                      outcome = answer ? got : ended;
                  })
            .After(server->blockTxnsTimeout, [&] { outcome = timedOut; })
            .Recv(server->quit)
            .Recv(quit)
            .Wait();
        unsubscribeRecvMsgs(sub);
        sub.quitChan->Close();

        if (outcome == timedOut) {
            log.Debugf("Peer {} timed out waiting for blocktxns for cmpctblock {}", *this, h);
            sync->QueueBlockError(h, Peer);
            return;
        }
        // The server or the peer is ending; the peer's departure clears its requests.
        if (outcome == ended) return;

        auto* txns = dynamic_cast<wire::MsgBlockTxns*>(answer.get());
        if (!txns || txns->BlockHash != h) {
            log.Debugf("blocktxns response for cmpctblock {} from peer {} contained incorrect hash",
                       h, *this);
            sync->QueueBlockError(h, Peer);
            return;
        }
        auto placed = txns->AbsoluteIndexes(indexes);
        if (!placed) {
            log.Debugf(
                "blocktxns response for cmpctblock {} from peer {} contained incorrect number of "
                "txs",
                h, *this);
            sync->QueueBlockError(h, Peer);
            return;
        }
        for (auto& [pos, tx] : *placed) block->Transactions[pos] = tx;
    }

    auto wrapped = vornutil::NewBlock(block);
    Peer->AddKnownInventory(wire::NewInvVect(wire::InvTypeBlock, h));

    // Forwarded before validation; the peer handler may be gone at shut-down.
    bool relayed = false;
    base::Select()
        .Send(server->relayCmpctBlock, msg, [&](bool ok) { relayed = ok; })
        .Recv(server->quit)
        .Wait();
    if (!relayed) return;

    // A reply channel of its own: sharing the peer's blockProcessed with OnBlock let a
    // reply land when no one waited for it, and the next reply then held up the sync
    // manager once the peer had left.
    std::lock_guard lk(processBlockMtx);
    auto processed = base::MakeChan<std::monostate>(1);
    sync->QueueBlock(wrapped, Peer, processed);
    base::Select().Recv(processed).Recv(server->quit).Recv(quit).Wait();
}

void serverPeer::OnGetBlockTxns(peer::Peer&, std::shared_ptr<wire::MsgGetBlockTxns> msg) {
    // Waits for a compact block of this peer that is being processed.
    { std::lock_guard lk(processBlockMtx); }

    addBanScore(0, 33, "getblocktxns");

    auto& log = peerLogger();
    base::Bytes raw;
    auto err = server->db->View([&](database::Tx& tx) -> base::Error {
        auto b = tx.FetchBlock(msg->BlockHash);
        if (!b) return b.error();
        raw = std::move(*b);
        return {};
    });
    if (err) {
        log.Tracef("Unable to fetch requested block hash {}: {}", msg->BlockHash, err);
        return;
    }
    wire::MsgBlock block;
    base::BytesReader r(raw);
    if (auto derr = block.Deserialize(r)) {
        log.Tracef("Unable to deserialize requested block hash {}: {}", msg->BlockHash, derr);
        return;
    }
    auto txs = msg->RequestedTransactions(block);
    if (!txs) {
        log.Tracef("Unable to extract requested transactions: {}", txs.error());
        return;
    }
    Peer->QueueMessage(wire::NewMsgBlockTxns(msg->BlockHash, std::move(*txs)), nullptr);
}

}  // namespace vornd::server
