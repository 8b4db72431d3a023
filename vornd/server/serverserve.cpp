// The server peer's traffic in transactions and blocks: what it hands to the sync
// manager, how it answers mempool, getdata, getblocks and getheaders, and the entry
// points through which new transactions are announced and the rebroadcast set kept.
#include <openssl/rand.h>

#include <cstring>

#include "base/bytes.h"
#include "base/io.h"
#include "blockchain/chain.h"
#include "vornd/rpc/rpcserver.h"
#include "vornd/server/server.h"
#include "vornutil/block.h"
#include "vornutil/bloom/merkleblock.h"
#include "wire/msgcmpctblock.h"
#include "wire/msgmerkleblock.h"

namespace vornd::server {

using vornd::rpc::rpcServer;
using vornd::rpc::txDescs;

namespace {

// Waits for a signal on c; gives up when the server or the peer ends first.
bool awaitSignal(const base::ChanPtr<std::monostate>& c, const serverPeer& sp) {
    bool got = false;
    base::Select().Recv(c, [&] { got = true; }).Recv(sp.server->quit).Recv(sp.quit).Wait();
    return got;
}

void signal(const peer::DoneChan& c) {
    if (c) c->TrySend({});
}

// The stored bytes of a block, decoded with the base encoding.
base::Result<std::shared_ptr<wire::MsgBlock>> fetchStoredBlock(database::DB& db,
                                                               const chainhash::Hash& hash) {
    base::Bytes bytes;
    auto err = db.View([&](database::Tx& tx) -> base::Error {
        auto b = tx.FetchBlock(hash);
        if (!b) return b.error();
        bytes = std::move(*b);
        return {};
    });
    if (err) {
        peerLogger().Tracef("Unable to fetch requested block hash {}: {}", hash, err);
        return std::unexpected(err);
    }
    auto msg = std::make_shared<wire::MsgBlock>();
    base::BytesReader r(bytes);
    if (auto derr = msg->Deserialize(r)) {
        peerLogger().Tracef("Unable to deserialize requested block hash {}: {}", hash, derr);
        return std::unexpected(derr);
    }
    return msg;
}

std::unordered_map<chainhash::Hash, bool> knownTxns(const peer::Peer& p) {
    std::unordered_map<chainhash::Hash, bool> known;
    for (const auto& h : p.GetKnownTxInventory()) known.emplace(h, true);
    return known;
}

}  // namespace

// ---- Received inventory, transactions and blocks.

void serverPeer::OnMemPool(peer::Peer& p, std::shared_ptr<wire::MsgMemPool>) {
    if ((server->services & wire::SFNodeBloom) != wire::SFNodeBloom) {
        peerLogger().Debugf(
            "peer {} sent mempool request with bloom filtering disabled -- disconnecting", p);
        p.Disconnect();
        return;
    }
    addBanScore(0, 33, "mempool");
    // A banned peer is gone: nothing more to build for it.
    if (!p.Connected()) return;

    auto inv = wire::NewMsgInvSizeHint(wire::MaxInvPerMsg);
    for (const auto& desc : server->txMemPool->TxDescs()) {
        if (filter->IsLoaded() && !filter->MatchTxAndUpdate(*desc->Tx)) continue;
        (void)inv->AddInvVect(wire::NewInvVect(wire::InvTypeTx, desc->Tx->Hash()));
        if (inv->InvList.size() >= wire::MaxInvPerMsg) break;
    }
    if (!inv->InvList.empty()) p.QueueMessage(std::move(inv), nullptr);
}

void serverPeer::OnTx(peer::Peer& p, std::shared_ptr<wire::MsgTx> msg) {
    if (server->cfg->blocksonly) {
        peerLogger().Tracef("Ignoring tx {} from {} - blocksonly enabled", msg->TxHash(), p);
        return;
    }
    auto tx = vornutil::NewTx(std::move(msg));
    p.AddKnownInventory(wire::NewInvVect(wire::InvTypeTx, tx->Hash()));
    server->syncManager->QueueTx(tx, Peer, txProcessed);
    awaitSignal(txProcessed, *this);
}

void serverPeer::popBlockQueued() {
    if (const auto& ahead = blocksQueued.front().ahead) {
        ahead->stale = true;
        if (ahead->sigs) ahead->sigs->Release();
    }
    bytesQueued -= blocksQueued.front().bytes;
    blocksQueued.pop_front();
}

bool serverPeer::awaitBlocksQueued(size_t n, size_t maxBytes) {
    while (blocksQueued.size() > n || (blocksQueued.size() > 1 && bytesQueued > maxBytes)) {
        if (!awaitSignal(blocksQueued.front().processed, *this)) {
            while (!blocksQueued.empty()) popBlockQueued();
            return false;
        }
        popBlockQueued();
    }
    return true;
}

void serverPeer::BeforeMessage(peer::Peer&, const wire::Message& msg) {
    if (msg.Command() != wire::CmdBlock) awaitBlocksQueued(0);
}

std::shared_ptr<serverPeer::aheadCheck> serverPeer::startCheckAhead(
    const std::shared_ptr<vornutil::Block>& block) {
    pendingCheck c{block, {}, std::make_shared<aheadCheck>()};
    if (server->sigCache) c.ahead->sigs = server->sigCache->NewHeldView();
    c.before.reserve(blocksQueued.size());
    for (const auto& q : blocksQueued) c.before.push_back(q.block);
    auto ahead = c.ahead;
    std::lock_guard lk(aheadMtx);
    if (aheadEnded) return nullptr;
    checksPending.push_back(std::move(c));
    if (checksPending.size() > maxBlocksQueued) {
        if (const auto& dropped = checksPending.front().ahead->sigs) dropped->Release();
        checksPending.pop_front();
    }
    if (aheadRunning < maxAheadTasks && aheadRunning < checksPending.size()) {
        if (!aheadTasks) aheadTasks = std::make_unique<base::Batch>();
        aheadRunning++;
        aheadTasks->Submit([this, chain = server->chain] { runChecksAhead(chain); });
    }
    return ahead;
}

void serverPeer::runChecksAhead(std::shared_ptr<blockchain::BlockChain> chain) {
    for (;;) {
        pendingCheck c;
        {
            std::lock_guard lk(aheadMtx);
            if (checksPending.empty()) {
                aheadRunning--;
                return;
            }
            // The newest: the oldest may be connected before its check is done.
            c = std::move(checksPending.back());
            checksPending.pop_back();
        }
        // A block already processed gains nothing; connecting it checked it all.
        if (!c.ahead->stale) chain->CheckScriptsAhead(*c.block, c.before, c.ahead->sigs.get());
    }
}

void serverPeer::endChecksAhead() {
    std::unique_ptr<base::Batch> tasks;
    {
        std::lock_guard lk(aheadMtx);
        aheadEnded = true;
        checksPending.clear();
        tasks = std::move(aheadTasks);
    }
    tasks.reset();  // waits for them
}

void serverPeer::OnBlock(peer::Peer& p, std::shared_ptr<wire::MsgBlock> msg, base::Bytes buf) {
    const size_t bytes = buf.size();
    auto block = vornutil::NewBlockFromBlockAndBytes(std::move(msg), std::move(buf));
    p.AddKnownInventory(wire::NewInvVect(wire::InvTypeBlock, block->Hash()));
    while (!blocksQueued.empty() && blocksQueued.front().processed->TryRecv()) popBlockQueued();
    // While the blocks before it are connected, its signatures are verified on the
    // workers into the signature cache, where its own connection finds them. With
    // none before it, that would only move the same work ahead.
    std::shared_ptr<aheadCheck> ahead;
    if (!blocksQueued.empty() && server->chain) ahead = startCheckAhead(block);
    // A signal of its own: the sync manager answers each block once, in order.
    auto processed = base::MakeChan<std::monostate>(1);
    server->syncManager->QueueBlock(block, Peer, processed);
    blocksQueued.push_back({std::move(block), std::move(processed), std::move(ahead), bytes});
    bytesQueued += bytes;
    awaitBlocksQueued(maxBlocksQueued - 1, blockBytesQueuedMax.load(std::memory_order_relaxed));
}

void serverPeer::OnInv(peer::Peer& p, std::shared_ptr<wire::MsgInv> msg) {
    if (!server->cfg->blocksonly) {
        if (!msg->InvList.empty()) server->syncManager->QueueInv(std::move(msg), Peer);
        return;
    }
    auto newInv = wire::NewMsgInvSizeHint(static_cast<uint32_t>(msg->InvList.size()));
    for (const auto& iv : msg->InvList) {
        if (iv.Type == wire::InvTypeTx) {
            peerLogger().Tracef("Ignoring tx {} in inv from {} -- blocksonly enabled", iv.Hash, p);
            if (p.ProtocolVersion() >= wire::BIP0037Version) {
                peerLogger().Infof("Peer {} is announcing transactions -- disconnecting", p);
                p.Disconnect();
                return;
            }
            continue;
        }
        if (newInv->AddInvVect(iv)) break;
    }
    if (!newInv->InvList.empty()) {
        server->syncManager->QueueInv(std::shared_ptr<wire::MsgInv>(std::move(newInv)), Peer);
    }
}

void serverPeer::OnHeaders(peer::Peer&, std::shared_ptr<wire::MsgHeaders> msg) {
    server->syncManager->QueueHeaders(std::move(msg), Peer);
}

// ---- Requests for data.

void serverPeer::OnGetData(peer::Peer& p, std::shared_ptr<wire::MsgGetData> msg) {
    auto notFound = std::make_shared<wire::MsgNotFound>();
    auto doneChan = base::MakeChan<std::monostate>(1);
    const size_t n = msg->InvList.size();

    // Large requests are a cheap way to make the node read and send a lot; up to
    // 505 entries cost nothing, a full one 99 points.
    addBanScore(0, static_cast<uint32_t>(n * 99 / wire::MaxInvPerMsg), "getdata");
    if (!p.Connected()) return;

    // Every third entry gets a completion channel that the next one waits for, so
    // at most three entries' messages wait in the peer's queue at a time.
    peer::DoneChan waitChan;
    int numAdded = 0;
    for (size_t i = 0; i < n; i++) {
        const auto& iv = msg->InvList[i];
        const bool last = i == n - 1;
        peer::DoneChan c;
        if (last && notFound->InvList.empty()) {
            c = doneChan;
        } else if ((i + 1) % 3 == 0) {
            c = base::MakeChan<std::monostate>(1);
        }
        base::Error err;
        switch (iv.Type) {
            case wire::InvTypeTx:
                err = server->pushTxMsg(*this, iv.Hash, c, waitChan, wire::BaseEncoding);
                break;
            case wire::InvTypeBlock:
                err = server->pushBlockMsg(*this, iv.Hash, c, waitChan, wire::BaseEncoding);
                break;
            case wire::InvTypeFilteredBlock:
                err = server->pushMerkleBlockMsg(*this, iv.Hash, c, waitChan, wire::BaseEncoding);
                break;
            case wire::InvTypeCmpctBlock:
                err = server->pushCmpctBlockMsg(*this, iv.Hash, c, waitChan, wire::BaseEncoding);
                break;
            default:
                peerLogger().Warnf("Unknown type in inventory request {}",
                                   static_cast<uint32_t>(iv.Type));
                // Nothing will be written for it: the final wait must not hang.
                if (c == doneChan) signal(doneChan);
                continue;
        }
        if (err) {
            (void)notFound->AddInvVect(iv);
            // The failed push signalled c; the done channel must be free for the
            // notfound message.
            if (last && c) (void)c->TryRecv();
        }
        numAdded++;
        waitChan = c;
    }
    if (!notFound->InvList.empty()) p.QueueMessage(notFound, doneChan);
    // No further request of this peer is read before the answer is written.
    if (numAdded > 0) awaitSignal(doneChan, *this);
}

void serverPeer::OnGetBlocks(peer::Peer& p, std::shared_ptr<wire::MsgGetBlocks> msg) {
    auto hashes =
        server->chain->LocateBlocks(msg->BlockLocatorHashes, msg->HashStop, wire::MaxBlocksPerMsg);
    auto inv = wire::NewMsgInv();
    for (const auto& h : hashes) (void)inv->AddInvVect(wire::NewInvVect(wire::InvTypeBlock, h));
    if (!inv->InvList.empty()) {
        // Serving the last block of a full answer triggers the next round.
        if (inv->InvList.size() == wire::MaxBlocksPerMsg) continueHash = hashes.back();
        p.QueueMessage(std::move(inv), nullptr);
        return;
    }
    if (server->chain->PruneMode()) p.QueueMessage(std::make_shared<wire::MsgNotFound>(), nullptr);
}

void serverPeer::OnGetHeaders(peer::Peer& p, std::shared_ptr<wire::MsgGetHeaders> msg) {
    // Asked from a short task so that a stopped sync manager, server or peer never
    // holds this peer's input task.
    auto reply = base::MakeChan<bool>(1);
    netsync::SyncManager* sm = server->syncManager.get();
    server->goTask([sm, reply] { reply->TrySend(sm->IsCurrent()); });
    bool current = false;
    base::Select()
        .Recv(reply, [&](std::optional<bool> v) { current = v.value_or(false); })
        .Recv(server->quit)
        .Recv(quit)
        .Wait();
    if (!current) return;

    auto headers = server->chain->LocateHeaders(msg->BlockLocatorHashes, msg->HashStop);
    auto out = wire::NewMsgHeaders();
    for (const auto& h : headers) {
        if (out->AddBlockHeader(h)) break;
    }
    p.QueueMessage(std::move(out), nullptr);
}

// ---- The push family.

base::Error server::pushTxMsg(serverPeer& sp, const chainhash::Hash& hash, peer::DoneChan doneChan,
                              peer::DoneChan waitChan, wire::MessageEncoding encoding) {
    auto tx = txMemPool->FetchTransaction(hash);
    if (!tx) {
        peerLogger().Tracef("Unable to fetch tx {} from transaction pool: {}", hash, tx.error());
        signal(doneChan);
        return tx.error();
    }
    if (waitChan) awaitSignal(waitChan, sp);
    sp.Peer->QueueMessageWithEncoding((*tx)->MsgTx(), doneChan, encoding);
    return {};
}

base::Error server::pushBlockMsg(serverPeer& sp, const chainhash::Hash& hash,
                                 peer::DoneChan doneChan, peer::DoneChan waitChan,
                                 wire::MessageEncoding encoding) {
    auto block = fetchStoredBlock(*db, hash);
    if (!block) {
        signal(doneChan);
        return block.error();
    }
    if (waitChan) awaitSignal(waitChan, sp);

    // The last block of a full getblocks answer is followed by an inv of the best
    // block, so the peer asks for the next round.
    bool sendInv = sp.continueHash && *sp.continueHash == hash;
    sp.Peer->QueueMessageWithEncoding(*block, sendInv ? nullptr : doneChan, encoding);
    if (sendInv) {
        auto inv = wire::NewMsgInvSizeHint(1);
        (void)inv->AddInvVect(wire::NewInvVect(wire::InvTypeBlock, chain->BestSnapshot()->Hash));
        sp.Peer->QueueMessageWithEncoding(std::move(inv), doneChan, encoding);
        sp.continueHash.reset();
    }
    return {};
}

base::Error server::pushMerkleBlockMsg(serverPeer& sp, const chainhash::Hash& hash,
                                       peer::DoneChan doneChan, peer::DoneChan waitChan,
                                       wire::MessageEncoding encoding) {
    // Without a filter there is nothing to send, and the block is not missing.
    if (!sp.filter->IsLoaded()) {
        signal(doneChan);
        return {};
    }
    auto block = chain->BlockByHash(hash);
    if (!block) {
        peerLogger().Tracef("Unable to fetch requested block hash {}: {}", hash, block.error());
        signal(doneChan);
        return block.error();
    }
    auto [merkle, matched] = bloom::NewMerkleBlock(**block, *sp.filter);
    if (waitChan) awaitSignal(waitChan, sp);

    sp.Peer->QueueMessageWithEncoding(std::make_shared<wire::MsgMerkleBlock>(std::move(merkle)),
                                      matched.empty() ? doneChan : nullptr, wire::BaseEncoding);
    const auto& txns = (*block)->Transactions();
    for (size_t i = 0; i < matched.size(); i++) {
        const bool last = i == matched.size() - 1;
        sp.Peer->QueueMessageWithEncoding(txns[matched[i]]->MsgTx(), last ? doneChan : nullptr,
                                          encoding);
    }
    return {};
}

base::Error server::pushCmpctBlockMsg(serverPeer& sp, const chainhash::Hash& hash,
                                      peer::DoneChan doneChan, peer::DoneChan waitChan,
                                      wire::MessageEncoding encoding) {
    auto block = fetchStoredBlock(*db, hash);
    if (!block) {
        signal(doneChan);
        return block.error();
    }
    auto cmpct = wire::NewMsgCmpctBlockFromBlock(**block, knownTxns(*sp.Peer));
    if (!cmpct) {
        peerLogger().Tracef("Unable to build requested cmpctblock hash {}: {}", hash,
                            cmpct.error());
        signal(doneChan);
        return cmpct.error();
    }
    if (waitChan) awaitSignal(waitChan, sp);
    sp.Peer->QueueMessageWithEncoding(std::shared_ptr<wire::MsgCmpctBlock>(std::move(*cmpct)),
                                      doneChan, encoding);
    return {};
}

// ---- Announcements and the rebroadcast set.

void server::relayTransactions(const netsync::TxDescList& txns) {
    for (const auto& desc : txns) {
        relayInventory(wire::NewInvVect(wire::InvTypeTx, desc->Tx->Hash()),
                       std::shared_ptr<const mempool::TxDesc>(desc));
    }
}

void server::AnnounceNewTransactions(const netsync::TxDescList& txns) {
    relayTransactions(txns);
    if (rpcServer) {
        txDescs entries;
        entries.reserve(txns.size());
        for (const auto& d : txns) entries.push_back(std::const_pointer_cast<mempool::TxDesc>(d));
        rpcServer->NotifyNewTransactions(entries);
    }
    if (gRPCServer) gRPCServer->NotifyNewTransactions(txns);
}

// The rebroadcast task runs only with the JSON-RPC server; without it a change
// would wait for a taker until shut-down.
void server::AddRebroadcastInventory(const wire::InvVect& iv, std::any data) {
    if (shutdown.load() != 0 || !rpcServer) return;
    rebroadcastEntries.fetch_add(1);
    std::lock_guard lk(rebroadcastQueueMu);
    rebroadcastQueue.emplace_back(broadcastInventoryAdd{iv, std::move(data)});
}

void server::RemoveRebroadcastInventory(const wire::InvVect& iv) {
    if (shutdown.load() != 0 || !rpcServer) return;
    if (rebroadcastEntries.load() == 0) return;
    {
        std::lock_guard lk(rebroadcastQueueMu);
        rebroadcastQueue.emplace_back(broadcastInventoryDel{iv});
    }
    // A full channel holds a wake already, and the task takes the whole queue at it.
    modifyRebroadcastInv->TrySend(rebroadcastQueued{});
}

void server::TransactionConfirmed(const vornutil::Tx& tx) {
    // Only the JSON-RPC server adds to the set, and only with it does its task run.
    if (!rpcServer) return;
    RemoveRebroadcastInventory(wire::NewInvVect(wire::InvTypeTx, tx.Hash()));
}

uint16_t randomUint16Number(uint16_t max) {
    // Draws below the largest multiple of max keep the result uniform.
    const uint32_t limit = uint32_t(max) * (65535u / max);
    for (;;) {
        uint8_t b[2];
        if (RAND_bytes(b, sizeof b) != 1) continue;
        uint32_t r = uint32_t(b[0]) | uint32_t(b[1]) << 8;
        if (r >= limit) continue;
        return static_cast<uint16_t>(r % max);
    }
}

}  // namespace vornd::server
