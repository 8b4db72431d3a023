/*
 * Puts a mutex around the recency set and supplies the keyed hash its table uses. Each public
 * method locks invMtx_ and then works on set_, which has no lock of its own. None may call another
 * public method while holding it, as std::mutex is not recursive.
 */
#include "peer/mruinvmap.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "base/siphash.h"

namespace peer {

namespace internal {

namespace {
struct sipKey {
    uint64_t k0 = 0, k1 = 0;
    sipKey() {
        uint8_t b[16];
        if (RAND_bytes(b, sizeof b) != 1) {
            // Without the system's random source, fall back to the address of a local
            // and the clock; still unknown to a remote.
            uint64_t t =
                static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            uintptr_t a = reinterpret_cast<uintptr_t>(&t);
            std::memcpy(b, &t, 8);
            std::memcpy(b + 8, &a, sizeof a < 8 ? sizeof a : 8);
        }
        std::memcpy(&k0, b, 8);
        std::memcpy(&k1, b + 8, 8);
    }
};
// Built once, on first use, even if several threads arrive together. The key must never change
// afterwards: table slots derive from it, and held entries would no longer be found.
const sipKey& key() {
    static const sipKey k;
    return k;
}
}  // namespace

size_t invVectHash::operator()(const wire::InvVect& iv) const {
    // Type (4 bytes) and hash (32) are packed into 36 bytes, so no struct padding is hashed.
    // Native byte order will do because the result stays in this process.
    std::array<uint8_t, 36> b;
    uint32_t t = iv.Type;
    std::memcpy(b.data(), &t, 4);
    std::memcpy(b.data() + 4, iv.Hash.data(), 32);
    const sipKey& k = key();
    return static_cast<size_t>(base::SipHash24(k.k0, k.k1, b));
}

}  // namespace internal

bool mruInventoryMap::Exists(const wire::InvVect& iv) const {
    std::lock_guard lk(invMtx_);
    return set_.Exists(iv);
}

void mruInventoryMap::Add(const wire::InvVect& iv) {
    std::lock_guard lk(invMtx_);
    set_.Add(iv);
}

void mruInventoryMap::Delete(const wire::InvVect& iv) {
    std::lock_guard lk(invMtx_);
    set_.Delete(iv);
}

size_t mruInventoryMap::Size() const {
    std::lock_guard lk(invMtx_);
    return set_.Size();
}

// Returns a copy, which the caller can use after the lock is released.
std::unordered_set<chainhash::Hash> mruInventoryMap::TxHashes() const {
    std::lock_guard lk(invMtx_);
    std::unordered_set<chainhash::Hash> out;
    set_.ForEach([&](const wire::InvVect& iv) {
        if (iv.Type == wire::InvTypeTx) out.insert(iv.Hash);
    });
    return out;
}

std::string mruInventoryMap::String() const {
    std::lock_guard lk(invMtx_);
    // The number shown is the limit, not the count held: an empty map with limit 10 gives
    // "<10>[]".
    std::string s = fmt::format("<{}>[", set_.Limit());
    bool first = true;
    set_.ForEach([&](const wire::InvVect& iv) {
        if (!first) s += ", ";
        first = false;
        s += fmt::format("{} {}", iv.Type, iv.Hash);
    });
    return s + "]";
}

}  // namespace peer
