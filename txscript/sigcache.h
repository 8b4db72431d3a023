// Parsed keys and signatures as the engine handles them, the encoding checks
// that run before any verification, and the shared cache of verified triples.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include "base/bytes.h"
#include "base/error.h"
#include "chaincfg/chainhash/chainhash.h"
#include "txscript/evict.h"
#include "txscript/scriptflags.h"

namespace txscript {

// A public key that parsed: its coordinates, big-endian, X then Y.
struct PublicKey {
    std::array<uint8_t, 64> XY{};
    bool IsEqual(const PublicKey& o) const { return XY == o.XY; }
};

enum class sigType : uint8_t { ECDSA = 0, Schnorr = 1 };

// A signature that parsed: its kind and R, S as 32 big-endian bytes each.
struct Signature {
    sigType kind = sigType::ECDSA;
    std::array<uint8_t, 64> RS{};
    // Equal R and S; the kind is not compared.
    bool IsEqual(const Signature& o) const { return RS == o.RS; }
};

// Parsing and verification over secp256k1.
base::Result<PublicKey> ParsePubKey(base::ByteSpan b);
base::Result<Signature> ParseDERSignature(base::ByteSpan b);
base::Result<Signature> ParseBERSignature(base::ByteSpan b);
base::Result<Signature> ParseSchnorrSignature(base::ByteSpan b);
bool Verify(const Signature& sig, const chainhash::Hash& digest, const PublicKey& key);

// Half the secp256k1 group order, big-endian.
extern const std::array<uint8_t, 32> halfOrder;

base::Error checkHashTypeEncoding(ScriptFlags flags, uint32_t hashType);
base::Error checkPubKeyEncoding(ScriptFlags flags, base::ByteSpan pubKey);
base::Error checkSignatureEncoding(ScriptFlags flags, base::ByteSpan sig);

// Verified (digest, signature, key) triples, shared by every engine of the node.
// At most maxEntries (0 disables it); when full one entry, chosen at random, is evicted.
// A large cache is split by digest into stripes, each under a lock of its own; when
// full, the stripe a new triple goes to gives up the entry evicted.
class SigCache {
  public:
    explicit SigCache(size_t maxEntries);
    ~SigCache();
    SigCache(const SigCache&) = delete;
    SigCache& operator=(const SigCache&) = delete;

    // True when this triple is known to verify. Safe to call from any task.
    bool Exists(const chainhash::Hash& sigHash, const Signature& sig, const PublicKey& key) const;
    // The same answer for the key's encoded bytes, without parsing them: true only
    // when they are an encoding that parses to the stored key, so a hit stands for
    // exactly what parsing and verifying would have said.
    bool ExistsEncoded(const chainhash::Hash& sigHash, const Signature& sig,
                       base::ByteSpan pubKey) const;
    // Records a triple that has just verified.
    void Add(const chainhash::Hash& sigHash, const Signature& sig, const PublicKey& key);
    size_t Size() const;

    // A view of the same entries whose own additions eviction passes over until the
    // view is released (or gone): for the signatures of a block checked ahead of
    // its connection, which the additions of the blocks before it would otherwise
    // evict first. Eviction still takes a held entry when it meets nothing else, so
    // the bound holds. With too many views held at once the view holds nothing.
    std::unique_ptr<SigCache> NewHeldView() const;
    // Ends this view's hold; its entries evict like any other from then on. Safe to
    // call from any task, more than once.
    void Release();
    // Whether this view's additions are still held.
    bool Holding() const;

  private:
    struct sigCacheEntry {
        Signature sig;
        PublicKey pubKey;
        uint32_t hold = 0;  // the view's hold it was filed under; 0 for none
    };
    // The holds in force, one slot each; a hold's number carries its slot and a
    // count of the slot's uses, so that an entry of a released hold is never taken
    // for one of a later hold in the same slot (until the count wraps, when an old
    // entry is only passed over for a while).
    struct holdTable {
        static constexpr uint32_t slots = 64;
        std::array<std::atomic<uint32_t>, slots> inForce{};
        std::atomic<uint32_t> uses{0};
        uint32_t Take();  // 0 when every slot is in use
        void Give(uint32_t hold);
        bool Held(uint32_t hold) const {
            return hold != 0 && inForce[hold % slots].load(std::memory_order_relaxed) == hold;
        }
    };
    struct heldEntry {
        const holdTable* holds;
        bool operator()(const sigCacheEntry& e) const { return holds->Held(e.hold); }
    };
    struct store {
        explicit store(size_t maxEntries) : validSigs(maxEntries, heldEntry{&holds}) {}
        holdTable holds;
        // Every verification files its triple here, so one lock over the whole map
        // would queue all workers behind each insert.
        detail::stripedMap<sigCacheEntry, heldEntry> validSigs;
    };
    SigCache(std::shared_ptr<store> s, uint32_t hold) : store_(std::move(s)), hold_(hold) {}

    const std::shared_ptr<store> store_;
    const uint32_t hold_ = 0;
};

inline std::unique_ptr<SigCache> NewSigCache(size_t maxEntries) {
    return std::make_unique<SigCache>(maxEntries);
}

}  // namespace txscript
