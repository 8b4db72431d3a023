// The nonces of the last version messages this process sent, to recognise a
// connection to ourselves: a bounded set that forgets the oldest nonce when full.
#pragma once

#include <cstdint>
#include <mutex>

#include "peer/mru.h"

namespace peer {

namespace internal {
struct nonceHash {
    size_t operator()(uint64_t v) const {
        v ^= v >> 33;
        v *= 0xff51afd7ed558ccdULL;
        v ^= v >> 33;
        return static_cast<size_t>(v);
    }
};
}  // namespace internal

// Safe for use from any task; every operation holds the map's mutex throughout.
class mruNonceMap {
  public:
    explicit mruNonceMap(size_t limit) : set_(limit) {}

    bool Exists(uint64_t nonce) const {
        std::lock_guard lk(mtx_);
        return set_.Exists(nonce);
    }
    // Marks the nonce as most recently used, evicting the oldest when full.
    void Add(uint64_t nonce) {
        std::lock_guard lk(mtx_);
        set_.Add(nonce);
    }

  private:
    mutable std::mutex mtx_;
    internal::mruSet<uint64_t, internal::nonceHash> set_;
};

}  // namespace peer
