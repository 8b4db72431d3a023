/*
 * Holds transactions whose inputs are not yet known, in two maps that must agree: orphans by hash,
 * and orphansByPrev from each spent outpoint to its spenders. An add passes the size check, then
 * the expiry and count limits, then enters both maps. Every removal ends in the hash overload of
 * removeOrphan, which clears both and can follow the spenders of the removed outputs. No lock is
 * taken here, so callers must serialize access.
 */
#include "mempool/orphan.h"

#include <vector>

#include "mempool/error.h"
#include "mempool/log.h"

namespace mempool {

orphanPool::orphanPool(const Policy& policy, clockFunc now)
    : maxOrphanTxs(policy.MaxOrphanTxs),
      maxOrphanTxSize(policy.MaxOrphanTxSize),
      now(std::move(now)),
      rng(std::random_device{}()) {
    // The parameter hides the member of the same name and has been moved from, hence this->.
    nextExpireScan = this->now() + orphanExpireScanInterval;
}

// A size equal to the limit passes. Success does not prove storage: with maxOrphanTxs at zero or
// below, addOrphan returns without keeping anything.
base::Error orphanPool::maybeAddOrphan(std::shared_ptr<vornutil::Tx> tx, Tag tag) {
    const int size = tx->MsgTx()->SerializeSize();
    if (size > maxOrphanTxSize) {
        return txRuleErrorf(wire::RejectNonstandard,
                            "orphan transaction size of {} bytes is larger than max allowed size "
                            "of {} bytes",
                            size, maxOrphanTxSize);
    }
    addOrphan(std::move(tx), tag);
    return {};
}

void orphanPool::addOrphan(std::shared_ptr<vornutil::Tx> tx, Tag tag) {
    if (maxOrphanTxs <= 0) return;
    // Room is made before the insert, so the new orphan cannot be the one evicted.
    limitNumOrphans();
    const chainhash::Hash hash = tx->Hash();
    // The index takes its references before tx is moved into orphans below. Adding a stored hash
    // again replaces its tag and restarts its expiry.
    for (const auto& in : tx->MsgTx()->TxIn) orphansByPrev[in.PreviousOutPoint][hash] = tx;
    orphans[hash] = orphanTx{std::move(tx), tag, now() + orphanTTL};
    log().Debugf("Stored orphan transaction {} (total: {})", hash, orphans.size());
}

// Expiry is lazy: it runs only on an add made after nextExpireScan, so an orphan can outlive its
// expiration until then.
void orphanPool::limitNumOrphans() {
    const base::TimePoint t = now();
    if (t > nextExpireScan) {
        const size_t before = orphans.size();
        std::vector<chainhash::Hash> expired;
        for (const auto& [hash, otx] : orphans) {
            if (otx.expiration < t) expired.push_back(hash);
        }
        // One removed as a redeemer of an earlier one is simply gone by its turn.
        for (const auto& hash : expired) removeOrphan(hash, true);
        nextExpireScan = t + orphanExpireScanInterval;
        if (orphans.size() < before) {
            const size_t n = before - orphans.size();
            log().Debugf("Expired {} {} (remaining: {})", n, n == 1 ? "orphan" : "orphans",
                         orphans.size());
        }
    }
    // Counts the orphan about to be added: with a limit of 100, 99 stored returns here, while 100
    // stored evicts one.
    if (orphans.empty() || int64_t(orphans.size()) + 1 <= int64_t(maxOrphanTxs)) return;
    // A random bucket, then a random entry of it: not uniform, which the limit
    // does not need. The map is at its limit here, so few buckets are empty.
    const size_t buckets = orphans.bucket_count();
    for (;;) {
        const size_t b = std::uniform_int_distribution<size_t>(0, buckets - 1)(rng);
        const size_t n = orphans.bucket_size(b);
        if (n == 0) continue;
        auto it = orphans.begin(b);
        std::advance(it, std::uniform_int_distribution<size_t>(0, n - 1)(rng));
        const chainhash::Hash victim = it->first;
        // Orphans spending the victim stay, so one eviction frees exactly one place.
        removeOrphan(victim, false);
        return;
    }
}

const orphanPool::spenderMap* orphanPool::spenders(const wire::OutPoint& op) const {
    auto it = orphansByPrev.find(op);
    return it == orphansByPrev.end() ? nullptr : &it->second;
}

void orphanPool::removeOrphan(const vornutil::Tx& tx, bool removeRedeemers) {
    removeOrphan(tx.Hash(), removeRedeemers);
}

void orphanPool::removeOrphan(const chainhash::Hash& hash, bool removeRedeemers) {
    // A work list rather than recursion, so a long chain of orphans cannot
    // exhaust the stack.
    std::vector<chainhash::Hash> work{hash};
    while (!work.empty()) {
        const chainhash::Hash h = work.back();
        work.pop_back();
        auto it = orphans.find(h);
        // A hash can be queued twice, for instance by spending two outputs of one parent; the
        // second turn ends here.
        if (it == orphans.end()) continue;
        const auto tx = it->second.tx;
        for (const auto& in : tx->MsgTx()->TxIn) {
            auto prev = orphansByPrev.find(in.PreviousOutPoint);
            if (prev == orphansByPrev.end()) continue;
            prev->second.erase(h);
            // Empty spender maps are dropped, so spenders returns null rather than an empty map.
            if (prev->second.empty()) orphansByPrev.erase(prev);
        }
        if (removeRedeemers) {
            const uint32_t outputs = uint32_t(tx->MsgTx()->TxOut.size());
            for (uint32_t i = 0; i < outputs; ++i) {
                if (const auto* s = spenders(wire::OutPoint{h, i})) {
                    // Spenders are only queued here, since removing one would change the map being
                    // walked.
                    for (const auto& [spender, _] : *s) work.push_back(spender);
                }
            }
        }
        orphans.erase(it);
    }
}

void orphanPool::removeOrphanDoubleSpends(const vornutil::Tx& tx) {
    for (const auto& in : tx.MsgTx()->TxIn) {
        const auto* s = spenders(in.PreviousOutPoint);
        if (!s) continue;
        // Hashes are copied first because removeOrphan erases from the map s points to, and frees
        // it once empty.
        std::vector<chainhash::Hash> conflicts;
        for (const auto& [hash, _] : *s) conflicts.push_back(hash);
        for (const auto& hash : conflicts) removeOrphan(hash, true);
    }
}

uint64_t orphanPool::removeOrphansByTag(Tag tag) {
    std::vector<chainhash::Hash> tagged;
    for (const auto& [hash, otx] : orphans) {
        if (otx.tag == tag) tagged.push_back(hash);
    }
    uint64_t n = 0;
    for (const auto& hash : tagged) {
        if (!orphans.contains(hash)) continue;
        removeOrphan(hash, true);
        // Counts removals started here, not orphans gone: if B spends A, both are tagged and A
        // goes first, the result is 1.
        ++n;
    }
    return n;
}

}  // namespace mempool
