// The BIP37 bloom filter a light client loads into its connection: it decides which
// transactions are relayed to that peer and which go into its merkle blocks, and may
// grow as matched outputs are added.
#pragma once

#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "chaincfg/chainhash/chainhash.h"
#include "wire/msgfilterload.h"

namespace wire {
struct OutPoint;
}
namespace vornutil {
class Tx;
}

namespace bloom {

// One peer's filter. Every public operation takes the filter's lock for its whole
// duration, so any task may call any of them.
class Filter {
  public:
    // A filter holding msg (null: not loaded). The filter owns the message from now
    // on: insertions change its Filter bytes in place.
    explicit Filter(std::shared_ptr<wire::MsgFilterLoad> msg);

    bool IsLoaded() const;
    // Replaces the held message, dropping the previous one and its insertions.
    void Reload(std::shared_ptr<wire::MsgFilterLoad> msg);
    void Unload();
    // The held message itself (not a copy), or null; its bytes change under the lock
    // on later insertions.
    std::shared_ptr<wire::MsgFilterLoad> MsgFilterLoad() const;

    // Membership; a filter not loaded, or with no bits while it has hash functions,
    // matches nothing. With zero hash functions a loaded filter matches everything.
    bool Matches(base::ByteSpan data) const;
    bool MatchesOutPoint(const wire::OutPoint& op) const;
    // Insertion; nothing happens for a filter not loaded or without bits.
    void Add(base::ByteSpan data);
    void AddHash(const chainhash::Hash& h);
    void AddOutPoint(const wire::OutPoint& op);

    // Whether the transaction is relevant to the filter: its id, a push of one of its
    // output scripts (which, by the message's update flag, adds that output's
    // outpoint), or, when none of those matched, a spent outpoint or a push of an
    // unlocking script. Held under the lock for the whole transaction.
    bool MatchTxAndUpdate(const vornutil::Tx& tx);

    // Counts insertions that set at least one new bit; a check repeated while the
    // count stands gives the same answer and inserts nothing new.
    uint64_t Generation() const;

  private:
    bool matchTxAndUpdate(const vornutil::Tx& tx);
    void maybeAddOutpoint(base::ByteSpan pkScript, const chainhash::Hash& txHash, uint32_t idx);
    uint32_t hash(uint32_t n, base::ByteSpan data) const;
    bool matches(base::ByteSpan data) const;
    bool matchesOutPoint(const wire::OutPoint& op) const;
    void add(base::ByteSpan data);

    mutable std::mutex mtx_;
    std::shared_ptr<wire::MsgFilterLoad> msgFilterLoad_;
    uint64_t generation_ = 0;
};

// A new filter holding msg (null: not loaded).
std::shared_ptr<Filter> LoadFilter(std::shared_ptr<wire::MsgFilterLoad> msg);

}  // namespace bloom
