// The orphan store: transactions from peers whose parents are not known yet, kept
// for a while beside the memory pool so they can be admitted once a parent is.
// The pool embeds one and runs every operation under its own write lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <unordered_map>

#include "base/error.h"
#include "base/timer.h"
#include "chaincfg/chainhash/chainhash.h"
#include "mempool/policy.h"
#include "vornutil/tx.h"
#include "wire/msgtx.h"

namespace mempool {

// Who sent an orphan: the sync manager files orphans under the sending peer's id.
using Tag = uint64_t;

inline constexpr std::chrono::minutes orphanTTL{15};
inline constexpr std::chrono::minutes orphanExpireScanInterval{5};

struct orphanTx {
    std::shared_ptr<vornutil::Tx> tx;
    Tag tag = 0;
    base::TimePoint expiration;
};

struct outPointHasher {
    size_t operator()(const wire::OutPoint& op) const {
        return chainhash::Hasher{}(op.Hash) ^ (size_t(op.Index) * 0x9e3779b97f4a7c15ull);
    }
};

// Orphans by hash, and by every outpoint an orphan spends. Not safe for concurrent
// use: the owner's lock guards it.
class orphanPool {
  public:
    using clockFunc = std::function<base::TimePoint()>;
    using spenderMap = std::unordered_map<chainhash::Hash, std::shared_ptr<vornutil::Tx>>;

    // Takes the orphan limits of the policy; the first expiry scan is due five
    // minutes from now. The clock is injectable for tests.
    explicit orphanPool(const Policy& policy, clockFunc now = base::Clock::now);

    // Files tx unless it is larger than the policy's MaxOrphanTxSize, which fails
    // with a rule error (RejectNonstandard). Stores nothing, and reports no error,
    // when the policy keeps no orphans.
    base::Error maybeAddOrphan(std::shared_ptr<vornutil::Tx> tx, Tag tag);
    void addOrphan(std::shared_ptr<vornutil::Tx> tx, Tag tag);
    // Before a filing: drops expired orphans (at most once per scan interval), then
    // evicts one random orphan when the filing would pass the limit.
    void limitNumOrphans();
    // Removes the orphan with tx's hash, if any, and with removeRedeemers every
    // orphan that spends its outputs, theirs in turn, however deep.
    void removeOrphan(const vornutil::Tx& tx, bool removeRedeemers);
    // Removes, with their redeemers, the orphans spending what tx spends.
    void removeOrphanDoubleSpends(const vornutil::Tx& tx);
    // Removes every orphan with the tag, each with its redeemers; counts those it
    // visited, not the redeemers removed along the way.
    uint64_t removeOrphansByTag(Tag tag);

    bool isOrphan(const chainhash::Hash& hash) const { return orphans.contains(hash); }
    // The orphans spending op, or null.
    const spenderMap* spenders(const wire::OutPoint& op) const;

    std::unordered_map<chainhash::Hash, orphanTx> orphans;
    // Holds exactly the inputs of the current orphans; no inner map is empty.
    std::unordered_map<wire::OutPoint, spenderMap, outPointHasher> orphansByPrev;
    base::TimePoint nextExpireScan;

  private:
    void removeOrphan(const chainhash::Hash& hash, bool removeRedeemers);

    int maxOrphanTxs;
    int maxOrphanTxSize;
    clockFunc now;
    std::mt19937_64 rng;
};

}  // namespace mempool
