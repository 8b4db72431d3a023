#pragma once

// An elliptic-curve multiset hash: a digest of an unordered collection of byte
// strings, built one element at a time in any order, and mergeable.

#include <shared_mutex>

#include "base/bytes.h"
#include "chaincfg/chainhash/chainhash.h"
#include "vornec/bigint.h"
#include "vornec/curve.h"

namespace vornec {

class Multiset {
  public:
    explicit Multiset(const KoblitzCurve* curve) : curve(curve) {}
    Multiset(const Multiset&) = delete;
    Multiset& operator=(const Multiset&) = delete;

    // Adds the element's point under the write lock; safe from many threads.
    void Add(base::ByteSpan element);
    // Adds other's sum. Takes no lock: neither multiset may change meanwhile.
    void Merge(const Multiset& other);
    // The digest; 32 zero bytes for the empty multiset. Takes the read lock.
    chainhash::Hash Hash() const;

  private:
    const KoblitzCurve* curve;
    BigInt x;
    BigInt y;
    mutable std::shared_mutex mtx;
};

// A new empty multiset (the point at infinity).
inline std::unique_ptr<Multiset> NewMultiset(const KoblitzCurve* curve) {
    return std::make_unique<Multiset>(curve);
}

// The element's point: the first counter n for which SHA-256(n as 8 bytes
// little-endian || SHA-256(element)) is an x below N with a square root.
AffinePair hashToPoint(const KoblitzCurve* curve, base::ByteSpan element);

}  // namespace vornec
