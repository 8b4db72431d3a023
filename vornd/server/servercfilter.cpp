// Compact filter serving: filters, filter hashes and checkpoints of the chain's
// blocks from the compact-filter index, and a filter over the pool.
#include <mutex>
#include <shared_mutex>

#include "chaincfg/chainhash/chainhash.h"
#include "vornd/server/server.h"
#include "vornutil/gcs/builder/builder.h"
#include "wire/msgcfcheckpt.h"
#include "wire/msgcfheaders.h"
#include "wire/msgcfilter.h"
#include "wire/msggetcfcheckpt.h"
#include "wire/msggetcfheaders.h"
#include "wire/msggetcfilters.h"
#include "wire/msggetcfmempool.h"

namespace vornd::server {

namespace {

// Without the index the requests are only ignored; not being current they are
// ignored silently.
bool servesFilters(const server& s) { return s.cfIndex && s.syncManager->IsCurrent(); }

}  // namespace

// Sends one message per block, queued as the loop goes. The request is resolved first to block
// hashes, then to filters, and the two lists are matched by position.
void serverPeer::OnGetCFilters(peer::Peer&, std::shared_ptr<wire::MsgGetCFilters> msg) {
    if (!servesFilters(*server)) return;
    auto& log = peerLogger();
    if (msg->FilterType != wire::GCSFilterRegular) {
        log.Debugf("Filter request for unknown filter: {}", int(msg->FilterType));
        return;
    }
    // The range cap bounds how much a single request can make the index load.
    auto hashes = server->chain->HeightToHashRange(int32_t(msg->StartHeight), msg->StopHash,
                                                   int(wire::MaxGetCFiltersReqRange));
    if (!hashes) {
        log.Debugf("Invalid getcfilters request: {}", hashes.error());
        return;
    }
    auto filters = server->cfIndex->FiltersByBlockHashes(*hashes, msg->FilterType);
    if (!filters) {
        log.Errorf("Error retrieving cfilters: {}", filters.error());
        return;
    }
    for (size_t i = 0; i < filters->size(); ++i) {
        auto& data = (*filters)[i];
        // Empty data means the index has no filter for this block. The loop stops rather than
        // leave a gap: if the third of five is empty, the first two are already queued and the
        // last three are not sent.
        if (data.empty()) {
            log.Warnf("Could not obtain cfilter for {}", (*hashes)[i]);
            return;
        }
        // The bytes are moved out of the local result, which is why emptiness is tested before
        // this point.
        Peer->QueueMessage(wire::NewMsgCFilter(msg->FilterType, (*hashes)[i], std::move(data)),
                           nullptr);
    }
}

// Builds one message for the whole range and queues it at the very end, so a failure on any block
// sends nothing, unlike OnGetCFilters.
void serverPeer::OnGetCFHeaders(peer::Peer&, std::shared_ptr<wire::MsgGetCFHeaders> msg) {
    if (!servesFilters(*server)) return;
    auto& log = peerLogger();
    if (msg->FilterType != wire::GCSFilterRegular) {
        log.Debugf("Filter request for unknown headers for filter: {}", int(msg->FilterType));
        return;
    }
    // From a start above 0 the block before the range comes too, for its header.
    int32_t start = 0;
    // The extra slot keeps the preceding block from using up the peer's allowance. For StartHeight
    // 100, start becomes 99 and the limit rises by one, so a full batch from 100 onward still
    // fits.
    int maxResults = int(wire::MaxCFHeadersPerMsg);
    if (msg->StartHeight > 0) {
        start = int32_t(msg->StartHeight - 1);
        maxResults++;
    }
    std::vector<chainhash::Hash> hashes;
    // There is no return on failure: hashes stays empty and the next check ends the request.
    if (auto r = server->chain->HeightToHashRange(start, msg->StopHash, maxResults)) {
        hashes = std::move(*r);
    } else {
        log.Debugf("Invalid getcfheaders request: {}", r.error());
    }
    // With a start above 0, a single hash is just the preceding block, so nothing that was asked
    // for was found.
    if (hashes.empty() || (msg->StartHeight > 0 && hashes.size() < 2)) {
        log.Debugf("No results for getcfheaders request");
        return;
    }
    // Covers the preceding block too. Its entry goes unused, but it keeps filterHashes and hashes
    // aligned by index.
    auto filterHashes = server->cfIndex->FilterHashesByBlockHashes(hashes, msg->FilterType);
    if (!filterHashes) {
        log.Errorf("Error retrieving cfilter hashes: {}", filterHashes.error());
        return;
    }

    auto out = wire::NewMsgCFHeaders();
    size_t first = 0;
    if (msg->StartHeight > 0) {
        // The hashes in the message can only be chained into headers from a known starting point,
        // so the header of the block before the range is sent along.
        auto prev = server->cfIndex->FilterHeaderByBlockHash(hashes[0], msg->FilterType);
        if (!prev) {
            log.Errorf("Error retrieving CF header: {}", prev.error());
            return;
        }
        if (prev->empty()) {
            log.Warnf("Could not obtain CF header for {}", hashes[0]);
            return;
        }
        auto h = chainhash::NewHash(*prev);
        if (!h) {
            log.Warnf("Committed filter header deserialize failed: {}", h.error());
            return;
        }
        out->PrevFilterHeader = *h;
        // Skips the preceding block, which supplied the previous header and is not part of the
        // requested range.
        first = 1;
    }
    for (size_t i = first; i < hashes.size(); ++i) {
        const auto& fh = (*filterHashes)[i];
        if (fh.empty()) {
            log.Warnf("Could not obtain CF hash for {}", hashes[i]);
            return;
        }
        auto h = chainhash::NewHash(fh);
        if (!h) {
            log.Warnf("Committed filter hash deserialize failed: {}", h.error());
            return;
        }
        (void)out->AddCFHash(*h);
    }
    out->FilterType = msg->FilterType;
    out->StopHash = msg->StopHash;
    Peer->QueueMessage(std::move(out), nullptr);
}

// Answers with the filter headers at every checkpoint interval up to the stop block. The leading
// part that agrees with the cache comes from there, and the rest is read from the index.
void serverPeer::OnGetCFCheckpt(peer::Peer&, std::shared_ptr<wire::MsgGetCFCheckpt> msg) {
    if (!servesFilters(*server)) return;
    auto& log = peerLogger();
    if (msg->FilterType != wire::GCSFilterRegular) {
        log.Debugf("Filter request for unknown checkpoints for filter: {}", int(msg->FilterType));
        return;
    }
    auto blockHashes =
        server->chain->IntervalBlockHashes(msg->StopHash, int(wire::CFCheckptInterval));
    if (!blockHashes) {
        log.Debugf("Invalid getcfcheckpt request: {}", blockHashes.error());
        return;
    }
    const auto& hashes = *blockHashes;
    // Number of checkpoints wanted. At 0 no cache growth is needed, both loops below are skipped
    // and an empty list is sent.
    const size_t n = hashes.size();
    auto out = wire::NewMsgCFCheckpt(msg->FilterType, msg->StopHash, n);

    // A request the cache is too short for grows it under the write lock, held to
    // the end; one it fits is served under the read lock and repairs nothing.
    std::shared_lock<std::shared_mutex> readLock(server->cfCheckptCachesMtx);
    // Holds nothing until the cache must grow. Both locks release in their destructors, so the
    // early returns below need no unlocking.
    std::unique_lock<std::shared_mutex> writeLock;
    std::vector<cfHeaderKV> grown;
    bool updateCache = false;
    const std::vector<cfHeaderKV>* cache = nullptr;
    // Looks up with find because operator[] could insert into the map, which the read lock does
    // not permit. The reference is good only while a lock is held.
    auto cacheOf = [&]() -> const std::vector<cfHeaderKV>& {
        static const std::vector<cfHeaderKV> none;
        auto it = server->cfCheckptCaches.find(msg->FilterType);
        return it == server->cfCheckptCaches.end() ? none : it->second;
    };
    cache = &cacheOf();
    if (n > cache->size()) {
        // A shared_mutex cannot be upgraded, and locking it exclusively while holding it shared
        // would be undefined behaviour, so the read lock goes first.
        readLock.unlock();
        writeLock = std::unique_lock<std::shared_mutex>(server->cfCheckptCachesMtx);
        // Another request may have changed the cache between the two locks, so both the lookup and
        // the size test are repeated. If 5 entries are needed and someone has just grown it from 3
        // to 6, no further growth takes place.
        cache = &cacheOf();
        if (n > cache->size()) {
            log.Infof("Growing size of checkpoint cache from {} to {} block hashes", cache->size(),
                      n);
            // Growth happens on a private copy, so a later failure drops it and leaves the shared
            // cache as it was.
            grown = *cache;
            grown.resize(n);
            cache = &grown;
            updateCache = true;
        }
    } else {
        log.Tracef("Serving stale cache of size {}", cache->size());
    }

    // Walks down from the top to the last entry that agrees with the chain. Equal block hashes
    // imply equal ancestors, so everything below a match is valid too. With n 5 and the highest
    // match at index 2, forkIdx is 3: entries 0 to 2 come from the cache, 3 and 4 from the index.
    // The cache has at least n entries by now, so the indexing stays in range.
    size_t forkIdx = n;
    while (forkIdx > 0 && (*cache)[forkIdx - 1].blockHash != hashes[forkIdx - 1]) forkIdx--;
    for (size_t i = 0; i < forkIdx; ++i) (void)out->AddCFHeader((*cache)[i].filterHeader);

    // A view into hashes, not a copy; it is empty when the cache matched all the way up.
    std::span<const chainhash::Hash> stale(hashes.data() + forkIdx, n - forkIdx);
    auto headers = server->cfIndex->FilterHeadersByBlockHashes(stale, msg->FilterType);
    if (!headers) {
        log.Errorf("Error retrieving cfilter headers: {}", headers.error());
        return;
    }
    for (size_t i = 0; i < headers->size(); ++i) {
        const auto& raw = (*headers)[i];
        if (raw.empty()) {
            log.Warnf("Could not obtain CF header for {}", stale[i]);
            return;
        }
        auto h = chainhash::NewHash(raw);
        if (!h) {
            log.Warnf("Committed filter header deserialize failed: {}", h.error());
            return;
        }
        (void)out->AddCFHeader(*h);
        // Entry i of the fetched part belongs at forkIdx + i, so with forkIdx 3 the second one
        // lands at index 4. This also overwrites entries left from blocks no longer on the chain.
        if (updateCache) grown[forkIdx + i] = cfHeaderKV{stale[i], *h};
    }
    // updateCache is set only under the write lock, which is still held here. The cache pointer
    // refers to grown in this case, so it must not be read after the move.
    if (updateCache) server->cfCheckptCaches[msg->FilterType] = std::move(grown);
    Peer->QueueMessage(std::move(out), nullptr);
}

// Builds its filter from the pool on the spot, so it needs neither the filter index nor a current
// chain and does not call servesFilters.
void serverPeer::OnGetCFMemPool(peer::Peer&, std::shared_ptr<wire::MsgGetCFMempool> msg) {
    // Without the service bit the peer is disconnected, whereas the other handlers just ignore
    // requests they cannot serve.
    if ((server->services & wire::SFNodeCF) != wire::SFNodeCF) {
        peerLogger().Debugf(
            "peer {} sent getcfmempool request with NodeCF disabled -- disconnecting", *this);
        Peer->Disconnect();
        return;
    }
    // Charged before the filter type is checked, so a request for an unknown type counts as well.
    addBanScore(0, 33, "getcfmempool");
    if (msg->FilterType != wire::GCSFilterRegular) {
        peerLogger().Debugf("Mempool filter request for unknown filter: {}", int(msg->FilterType));
        return;
    }
    std::vector<std::shared_ptr<wire::MsgTx>> txs;
    for (const auto& desc : server->txMemPool->TxDescs()) txs.push_back(desc->Tx->MsgTx());
    auto filter = builder::BuildMempoolFilter(txs);
    // Failure to build or serialize the filter ends the request without a reply or a log line.
    if (!filter) return;
    auto bytes = filter->NBytes();
    if (!bytes) return;
    // A pool filter belongs to no block, so a default hash fills the block hash field.
    Peer->QueueMessage(
        wire::NewMsgCFilter(wire::GCSFilterRegular, chainhash::Hash{}, std::move(*bytes)), nullptr);
}

}  // namespace vornd::server
