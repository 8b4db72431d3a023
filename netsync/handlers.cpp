// The loop's handlers for what peers send: transactions, blocks, headers and
// inventory.
#include <fmt/format.h>

#include <thread>

#include "blockchain/validate.h"
#include "database/error.h"
#include "mempool/error.h"
#include "netsync/log.h"
#include "netsync/manager.h"
#include "wire/msggetdata.h"

namespace netsync {

namespace {

// Keeps a set below its limit: after an addition, one entry goes when the set
// would otherwise reach the limit, possibly the one just added.
template <class Set>
void limitAdd(Set& set, const chainhash::Hash& hash, size_t limit) {
    // With a limit of 1000 the set holds 999 at most: the thousandth insertion makes 1000 + 1 >
    // 1000 and one entry goes. A hash already present leaves the size as it is and pushes nothing
    // out.
    set.insert(hash);
    if (set.size() + 1 > limit) set.erase(set.begin());
}

}  // namespace

// Offers the transaction to the pool, clears its request marks, then either remembers the refusal
// and tells the peer or announces what was accepted.
void SyncManager::handleTxMsg(const txMsg& m) {
    auto it = peerStates.find(m.peer.get());
    if (it == peerStates.end()) {
        log().Warnf("Received tx message from unknown peer {}", m.peer->String());
        return;
    }
    peerSyncState& state = it->second;
    const chainhash::Hash hash = m.tx->Hash();

    if (rejectedTxns.contains(hash)) {
        log().Debugf("Ignoring unsolicited previously rejected transaction {} from {}", hash,
                     m.peer->String());
        return;
    }

    auto accepted =
        txMemPool->ProcessTransaction(m.tx, true, true, mempool::Tag(uint32_t(m.peer->ID())));

    // Cleared whether the pool took it or not. For a refused one rejectedTxns takes over and keeps
    // handleInvMsg from asking again.
    state.requestedTxns.erase(hash);
    requestedTxns.erase(hash);

    if (!accepted) {
        const base::Error& err = accepted.error();
        limitAdd(rejectedTxns, hash, maxRejectedTxns);
        // A rule error is the sender's doing and logged quietly; anything else is a failure on our
        // side. Both are remembered and answered with a reject message.
        if (err.As<mempool::RuleError>()) {
            log().Debugf("Rejected transaction {} from {}: {}", hash, m.peer->String(),
                         err.Message());
        } else {
            log().Errorf("Failed to process transaction {}: {}", hash, err.Message());
        }
        auto [code, reason] = mempool::ErrToRejectErr(err);
        m.peer->PushRejectMsg("tx", code, reason, &hash, false);
        return;
    }
    // The pool may succeed with an empty list, and then there is nothing to announce.
    if (!accepted->empty()) peerNotifier->AnnounceNewTransactions(*accepted);
}

// Runs in a fixed order: check that the block was asked for, choose the flags, process it, update
// heights, then decide what to download next. The last step depends on headers-first mode and on
// whether the block was the awaited checkpoint.
void SyncManager::handleBlockMsg(const blockMsg& m) {
    auto it = peerStates.find(m.peer.get());
    if (it == peerStates.end()) {
        log().Warnf("Received block message from unknown peer {}", m.peer->String());
        return;
    }
    peerSyncState& state = it->second;
    const chainhash::Hash hash = m.block->Hash();

    // Looks in this peer's own set, so a block requested from someone else still counts as
    // unrequested here.
    if (!state.requestedBlocks.contains(hash) && !m.peer->AllowDirectBlockRelay() && !isRegTest()) {
        log().Warnf("Got unrequested block {} from {} -- disconnecting", hash, m.peer->Addr());
        m.peer->Disconnect();
        return;
    }

    blockchain::BehaviorFlags flags = blockchain::BFNone;
    bool isCheckpointBlock = false;
    // Only the block at the front of the header list gets the fast path, as its hash is already
    // tied to a checkpoint through the header chain.
    if (headersFirstMode && !headerList.empty() && headerList.front().hash == hash) {
        flags |= blockchain::BFFastAdd;
        if (nextCheckpoint && hash == nextCheckpoint->Hash) {
            // The checkpoint's node stays in the list, since handleHeadersMsg links the next
            // headers to the last node. With a checkpoint at 2000, the node of block 1999 is
            // popped and that of 2000 remains for header 2001.
            isCheckpointBlock = true;
        } else {
            // Moved on before the pop, which would leave the iterator pointing to a removed node.
            if (startHeader == headerList.begin()) startHeader = std::next(startHeader);
            headerList.pop_front();
        }
    }

    // Removed from both sets before processing, so that a block that fails can be requested again.
    state.requestedBlocks.erase(hash);
    requestedBlocks.erase(hash);

    auto r = chain->ProcessBlock(m.block, flags);
    if (!r) {
        const base::Error& err = r.error();
        if (err.As<blockchain::RuleError>()) {
            log().Infof("Rejected block {} from {}: {}", hash, m.peer->String(), err.Message());
        } else {
            log().Errorf("Failed to process block {}: {}", hash, err.Message());
        }
        // A corrupt database is no fault of the peer: no reject message goes out, and the fatal
        // hook or an abort ends the work before more is written.
        if (auto* dbErr = err.As<database::Error>();
            dbErr && dbErr->ErrorCode == database::ErrCorruption) {
            if (hooks().fatal) return hooks().fatal(err);
            log().Criticalf("Database corruption: {}", err.Message());
            std::abort();
        }
        auto [code, reason] = mempool::ErrToRejectErr(err);
        m.peer->PushRejectMsg("block", code, reason, &hash, false);
        return;
    }

    std::optional<chainhash::Hash> heightUpdate;
    int32_t blkHeight = 0;
    if (r->IsOrphan) {
        const auto& header = m.block->MsgBlock()->Header;
        // Version 2 blocks and later carry their height in the coinbase. An orphan has no known
        // parent to derive it from, so this is the one source for it.
        if (header.Version >= 2 && !m.block->Transactions().empty()) {
            auto h = blockchain::ExtractCoinbaseHeight(*m.block->Transactions()[0]);
            if (!h) {
                log().Warnf("Unable to extract height from coinbase tx: {}", h.error().Message());
            } else {
                log().Debugf("Extracted height of {} from orphan block", *h);
                blkHeight = *h;
                heightUpdate = hash;
            }
        }
        // Asks for the blocks between our tip and the first missing ancestor. The peer answers
        // with an inventory that handleInvMsg turns into requests.
        chainhash::Hash orphanRoot = chain->GetOrphanRoot(hash);
        auto locator = chain->LatestBlockLocator();
        if (!locator) {
            log().Warnf("Failed to get block locator for the latest block: {}",
                        locator.error().Message());
        } else {
            (void)m.peer->PushGetBlocksMsg(*locator, orphanRoot);
        }
    } else {
        // Only a block from the sync peer itself counts as its progress.
        if (m.peer == syncPeer && syncPeerState_) syncPeerState_->lastBlockTime = hooks().now();
        progressLogger.LogBlockHeight(*m.block, SyncHeight(), *chain);
        // Read after processing, so a block that landed on a side chain reports the current tip
        // and not itself.
        auto best = chain->BestSnapshot();
        heightUpdate = best->Hash;
        blkHeight = best->Height;
        // A new block can make a refused transaction acceptable, for example by confirming its
        // parent or reaching its lock time, so all get another chance.
        rejectedTxns.clear();
    }

    // 0 stands for no known height, as with an orphan whose coinbase could not be read.
    if (heightUpdate && blkHeight != 0) {
        m.peer->UpdateLastBlockHeight(blkHeight);
        // A peer that was below us when it connected may have overtaken us since: with
        // no sync peer to wait for, download from it now rather than at the next check.
        if (!syncPeer && state.syncCandidate &&
            m.peer->LastBlock() > chain->BestSnapshot()->Height) {
            startSync();
        }
        if (r->IsOrphan || current()) {
            // The server's peer handler may be busy; the loop never waits for it.
            std::thread([notifier = peerNotifier, h = *heightUpdate, blkHeight, p = m.peer] {
                notifier->UpdatePeerHeights(h, blkHeight, p);
            }).detach();
        }
    }

    if (!headersFirstMode) {
        if (auto err = chain->FlushCachedState(blockchain::FlushPeriodic)) {
            log().Errorf("Error while flushing the blockchain cache: {}", err.Message());
        }
        return;
    }

    // Between checkpoints, ask for more as soon as few blocks are in flight, without waiting for
    // the last to arrive.
    if (!isCheckpointBlock) {
        if (startHeader != headerList.end() &&
            state.requestedBlocks.size() < size_t(minInFlightBlocks)) {
            fetchHeaderBlocks();
        }
        return;
    }

    // Height and hash are copied out before nextCheckpoint is replaced, as both are needed for the
    // next request.
    int32_t prevHeight = nextCheckpoint->Height;
    chainhash::Hash prevHash = nextCheckpoint->Hash;
    nextCheckpoint = findNextHeaderCheckpoint(prevHeight);
    if (nextCheckpoint) {
        // The locator holds the checkpoint alone, so the peer's headers start at prevHeight + 1.
        blockchain::BlockLocator locator{prevHash};
        if (auto err = m.peer->PushGetHeadersMsg(locator, nextCheckpoint->Hash)) {
            log().Warnf("Failed to send getheaders message to peer {}: {}", m.peer->Addr(),
                        err.Message());
            return;
        }
        if (syncPeer) {
            log().Infof("Downloading headers for blocks {} to {} from peer {}", prevHeight + 1,
                        nextCheckpoint->Height, syncPeer->Addr());
        }
        return;
    }

    // No checkpoint is left to verify headers against, so the rest comes through inventories. The
    // all-zero stop hash asks for as many as the peer will list.
    headersFirstMode = false;
    headerList.clear();
    // Clearing the list invalidates the old iterator; the end means nothing to fetch.
    startHeader = headerList.end();
    log().Info("Reached the final checkpoint -- switching to normal mode");
    blockchain::BlockLocator locator{hash};
    if (auto err = m.peer->PushGetBlocksMsg(locator, chainhash::Hash{})) {
        log().Warnf("Failed to send getblocks message to peer {}: {}", m.peer->Addr(),
                    err.Message());
    }
}

// Requests blocks from the sync peer in header order, beginning at startHeader and moving it
// along, so that the next call resumes where this one stopped. handleHeadersMsg makes the first
// call of a batch and handleBlockMsg the later ones.
void SyncManager::fetchHeaderBlocks() {
    if (!syncPeer) {
        log().Warn("fetchHeaderBlocks called with no sync peer");
        return;
    }
    if (startHeader == headerList.end()) {
        log().Warn("fetchHeaderBlocks called with no start header");
        return;
    }
    auto it = peerStates.find(syncPeer.get());
    if (it == peerStates.end()) return;
    hashSet& peerRequested = it->second.requestedBlocks;

    auto gdmsg = std::make_shared<wire::MsgGetData>();
    gdmsg->InvList.reserve(std::min(headerList.size(), wire::MaxInvPerMsg));
    size_t numRequested = 0;
    for (auto e = startHeader; e != headerList.end(); e = std::next(e)) {
        // The peer's set stays below its bound without dropping a hash that is
        // really on its way: a dropped one would count as unrequested on arrival.
        if (peerRequested.size() + 1 >= maxRequestedBlocks) break;
        wire::InvVect iv{wire::InvTypeBlock, e->hash};
        auto have = haveInventory(iv);
        if (!have) {
            log().Warnf(
                "Unexpected failure when checking for existing inventory during header block "
                "fetch: {}",
                have.error().Message());
        }
        // A failed lookup is treated as not having the block: a needless download costs less than
        // a gap in the sequence.
        if (!have || !*have) {
            requestedBlocks.insert(e->hash);
            peerRequested.insert(e->hash);
            gdmsg->InvList.push_back(iv);
            numRequested++;
        }
        // Reached for requested blocks and held ones alike. The break at the peer's bound comes
        // earlier, so a header it stops at is tried again next time.
        startHeader = std::next(e);
        if (numRequested >= wire::MaxInvPerMsg) break;
    }
    if (!gdmsg->InvList.empty()) syncPeer->QueueMessage(gdmsg, nullptr);
}

// Appends linked headers to the list until the next checkpoint confirms them. After that, normal
// mode starts fetching the blocks, while fast sync stores the headers and goes on to the next
// checkpoint.
void SyncManager::handleHeadersMsg(const headersMsg& m) {
    auto it = peerStates.find(m.peer.get());
    if (it == peerStates.end()) {
        log().Warnf("Received headers message from unknown peer {}", m.peer->String());
        return;
    }
    const auto& headers = m.headers->Headers;
    if (!headersFirstMode) {
        log().Warnf("Got {} unrequested headers from {} -- disconnecting", headers.size(),
                    m.peer->Addr());
        m.peer->Disconnect();
        return;
    }
    // An empty answer means the sync peer can't bring us further; from other peers it is ignored.
    if (headers.empty()) {
        if (m.peer == syncPeer) updateSyncPeer();
        return;
    }

    bool receivedCheckpoint = false;
    chainhash::Hash finalHash;
    for (const auto& header : headers) {
        chainhash::Hash hash = header.BlockHash();
        finalHash = hash;
        if (headerList.empty()) {
            log().Warn(
                "Header list does not contain a previouselement as expected -- disconnecting "
                "peer");
            m.peer->Disconnect();
            return;
        }
        // The height is counted up from the last node, which is why the list must never be empty
        // here: it needs at least the anchor.
        const headerNode& prev = headerList.back();
        if (header.PrevBlock != prev.hash) {
            log().Warnf(
                "Received block header that does not properly connect to the chain from peer {} "
                "-- disconnecting",
                m.peer->Addr());
            m.peer->Disconnect();
            return;
        }
        headerNode node{prev.height + 1, hash, std::nullopt};
        // Only the fast sync import reads the full header; otherwise height and hash are enough
        // and the node stays small.
        if (fastSyncMode) node.header = header;
        headerList.push_back(std::move(node));
        // The end means all known headers were dealt with, so the new node becomes the next one to
        // fetch. An earlier position is left alone.
        if (startHeader == headerList.end()) startHeader = std::prev(headerList.end());
        const headerNode& added = headerList.back();

        if (nextCheckpoint && added.height == nextCheckpoint->Height) {
            if (added.hash == nextCheckpoint->Hash) {
                receivedCheckpoint = true;
                log().Infof(
                    "Verified downloaded block header against checkpoint at height {}/hash {}",
                    added.height, added.hash);
            } else {
                log().Warnf(
                    "Block header at height {}/hash {} from peer {} does NOT match expected "
                    "checkpoint hash of {} -- disconnecting",
                    added.height, added.hash, m.peer->Addr(), nextCheckpoint->Hash);
                m.peer->Disconnect();
                return;
            }
            // Headers behind the checkpoint in the same message are dropped. finalHash is then the
            // checkpoint's hash, and they are asked for again later.
            break;
        }
    }

    if (receivedCheckpoint) {
        // The anchor is a block the chain already has.
        if (startHeader == headerList.begin()) startHeader = std::next(startHeader);
        headerList.pop_front();

        if (!fastSyncMode) {
            // With an anchor at 1000 and a checkpoint at 2000, the list now holds 1001 to 2000,
            // which makes 1000 blocks.
            log().Infof("Received {} block headers: Fetching blocks", headerList.size());
            // Keeps the time spent on headers out of the first block progress line.
            progressLogger.SetLastLogTime(base::Clock::now());
            fetchHeaderBlocks();
            // No further headers are requested here; handleBlockMsg does that when the
            // checkpoint's block arrives.
            return;
        }

        int32_t finalHeight = 0;
        // The step takes startHeader, already moved past the stored header, so after an error it
        // still points to the one that failed. The nodes stay in the list, and the last one links
        // the next batch.
        for (auto e = startHeader; e != headerList.end(); e = startHeader) {
            if (auto err = chain->AddHeader(*e->header)) {
                // The next header would link to the wrong tip: stop here and let the
                // health check replace the peer; the import resumes from the stored tip.
                log().Warnf("Error saving header to block index: {}", err.Message());
                return;
            }
            startHeader = std::next(e);
            finalHeight = e->height;
        }
        nextCheckpoint = findNextHeaderCheckpoint(finalHeight);
        const chaincfg::Checkpoint* last = lastCheckpoint();
        // The last checkpoint ends the header phase, and the rest waits for the UTXO verification.
        if (last && finalHash == last->Hash) {
            log().Info("Header download complete waiting for UTXO verification to finish...");
            headerList.clear();
            startHeader = headerList.end();
            startFastSyncWait();
            return;
        }
    }

    // Goes on from the last header received, either towards the same checkpoint after a partial
    // batch or towards the next one after a fast sync import.
    if (!nextCheckpoint) return;
    blockchain::BlockLocator locator{finalHash};
    if (auto err = m.peer->PushGetHeadersMsg(locator, nextCheckpoint->Hash)) {
        log().Warnf("Failed to send getheaders message to peer {}: {}", m.peer->Addr(),
                    err.Message());
    }
}

// Tells whether an announced item needs no download; an error means it could not be determined,
// and each caller decides what follows.
base::Result<bool> SyncManager::haveInventory(const wire::InvVect& iv) {
    switch (iv.Type) {
        case wire::InvTypeBlock:
            return chain->HaveBlock(iv.Hash);
        case wire::InvTypeTx: {
            if (txMemPool->HaveTransaction(iv.Hash)) return true;
            // Confirmed transactions are recognized by an unspent output at index 0 or 1, which
            // avoids a full lookup. One with only output 2 unspent reads as not held.
            for (uint32_t index = 0; index < 2; index++) {
                auto entry = chain->FetchUtxoEntry(wire::OutPoint{iv.Hash, index});
                if (!entry) return std::unexpected(entry.error());
                if (*entry && !(*entry)->IsSpent()) return true;
            }
            return false;
        }
        default:
            // Unknown types count as held, so they are never requested.
            return true;
    }
}

// Works in two passes: the first sorts the announced items and queues the ones we lack, the second
// turns the queue into a single getdata message.
void SyncManager::handleInvMsg(const invMsg& m) {
    auto it = peerStates.find(m.peer.get());
    if (it == peerStates.end()) {
        log().Warnf("Received inv message from unknown peer {}", m.peer->String());
        return;
    }
    peerSyncState& state = it->second;
    const auto& invVects = m.inv->InvList;

    // Searched from the end: for tx, block, block, tx the result is 2, and -1 means no block at
    // all.
    int lastBlock = -1;
    for (int i = int(invVects.size()) - 1; i >= 0; i--) {
        if (invVects[i].Type == wire::InvTypeBlock) {
            lastBlock = i;
            break;
        }
    }

    bool isSync = m.peer == syncPeer;
    bool isCurrent = current();
    if (lastBlock != -1 && (!isSync || isCurrent)) {
        m.peer->UpdateLastAnnouncedBlock(invVects[lastBlock].Hash);
    }
    // Until we have caught up, only the sync peer's inventory is followed.
    if (!isSync && !isCurrent) return;
    if (fastSyncMode) return;

    if (lastBlock != -1 && isCurrent) {
        // When the announced block is already in our chain, its height tells how far the peer has
        // got.
        if (auto h = chain->BlockHeightByHash(invVects[lastBlock].Hash)) {
            m.peer->UpdateLastBlockHeight(*h);
        }
    }

    for (int i = 0; i < int(invVects.size()); i++) {
        const wire::InvVect& iv = invVects[i];
        if (iv.Type != wire::InvTypeTx && iv.Type != wire::InvTypeBlock) continue;
        // Noted even in headers-first mode, where nothing more is done because blocks are
        // requested from the header list.
        m.peer->AddKnownInventory(iv);
        if (headersFirstMode) continue;

        auto have = haveInventory(iv);
        if (!have) {
            log().Warnf(
                "Unexpected failure when checking for existing inventory during inv message "
                "processing: {}",
                have.error().Message());
            continue;
        }
        if (!*have) {
            if (iv.Type == wire::InvTypeTx && rejectedTxns.contains(iv.Hash)) continue;
            // A peer that announces and never delivers must not grow its queue for good.
            if (state.requestQueue.size() < maxRequestQueue) state.requestQueue.push_back(iv);
            continue;
        }
        if (iv.Type == wire::InvTypeBlock) {
            // A held orphan still lacks ancestors, so the missing range is requested again.
            if (chain->IsKnownOrphan(iv.Hash)) {
                chainhash::Hash orphanRoot = chain->GetOrphanRoot(iv.Hash);
                auto locator = chain->LatestBlockLocator();
                if (!locator) {
                    log().Errorf("PEER: Failed to get block locator for the latest block: {}",
                                 locator.error().Message());
                    continue;
                }
                (void)m.peer->PushGetBlocksMsg(*locator, orphanRoot);
                continue;
            }
            // When even the last block listed is already here, the peer may have more behind it.
            // Asking from that block onward keeps the download going, as no new block would arrive
            // to trigger it.
            if (i == lastBlock) {
                auto locator = chain->BlockLocatorFromHash(iv.Hash);
                (void)m.peer->PushGetBlocksMsg(locator, chainhash::Hash{});
            }
        }
    }

    auto gdmsg = std::make_shared<wire::MsgGetData>();
    gdmsg->InvList.reserve(wire::defaultInvListAlloc);
    size_t numRequested = 0;
    // Also takes entries left from earlier messages. A full request ends the loop, and the
    // remainder waits for this peer's next inventory.
    while (!state.requestQueue.empty()) {
        wire::InvVect iv = state.requestQueue.front();
        state.requestQueue.pop_front();
        switch (iv.Type) {
            case wire::InvTypeBlock:
                // The shared set prevents asking two peers for the same block; the queue entry is
                // dropped in that case.
                if (!requestedBlocks.contains(iv.Hash)) {
                    limitAdd(requestedBlocks, iv.Hash, maxRequestedBlocks);
                    // The peer's own set is what handleBlockMsg checks when the block arrives.
                    limitAdd(state.requestedBlocks, iv.Hash, maxRequestedBlocks);
                    // Near the tip most of a block's transactions are probably in the pool
                    // already, so the compact form saves bandwidth. The type changes in the local
                    // copy, and the sets hold just the hash.
                    if (isCurrent && m.peer->ProtocolVersion() >= wire::BIP0152Version) {
                        iv.Type = wire::InvTypeCmpctBlock;
                    }
                    gdmsg->InvList.push_back(iv);
                    numRequested++;
                }
                break;
            case wire::InvTypeTx:
                if (!requestedTxns.contains(iv.Hash)) {
                    limitAdd(requestedTxns, iv.Hash, maxRequestedTxns);
                    limitAdd(state.requestedTxns, iv.Hash, maxRequestedTxns);
                    gdmsg->InvList.push_back(iv);
                    numRequested++;
                }
                break;
            default:
                break;
        }
        if (numRequested >= wire::MaxInvPerMsg) break;
    }
    if (!gdmsg->InvList.empty()) m.peer->QueueMessage(gdmsg, nullptr);
}

}  // namespace netsync
