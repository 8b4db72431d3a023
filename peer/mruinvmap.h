// The inventory a peer is known to have, so that it is not announced to it again:
// a bounded set that forgets the least recently used vector when full.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "chaincfg/chainhash/chainhash.h"
#include "peer/mru.h"
#include "wire/invvect.h"

namespace peer {

namespace internal {
// SipHash under a key drawn once per process: a remote that announces hashes of its
// choosing cannot make them collide in the table.
struct invVectHash {
    size_t operator()(const wire::InvVect& iv) const;
};
}  // namespace internal

// Safe for use from any task; every operation holds the map's mutex throughout.
class mruInventoryMap {
  public:
    // A map keeping at most `limit` vectors; 0 keeps none.
    explicit mruInventoryMap(size_t limit) : set_(limit) {}

    // Whether the vector is held; its recency is not changed.
    bool Exists(const wire::InvVect& iv) const;
    // Marks the vector as most recently used, evicting the least recently used
    // one when the map is full.
    void Add(const wire::InvVect& iv);
    // Forgets the vector; an absent one changes nothing.
    void Delete(const wire::InvVect& iv);
    // The hashes of the held vectors of kind InvTypeTx.
    std::unordered_set<chainhash::Hash> TxHashes() const;
    size_t Size() const;

    // "<limit>[MSG_TX <hash>, ...]", entries in no particular order.
    std::string String() const;

  private:
    mutable std::mutex invMtx_;
    internal::mruSet<wire::InvVect, internal::invVectHash> set_;
};

}  // namespace peer
