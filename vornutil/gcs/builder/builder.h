// Compact block filters: the filter the node stores per block and serves to light
// clients, and the chain of filter headers. The items are each block's output
// scripts (OP_RETURN ones too) and the 36-byte outpoints its inputs spend, so
// clients query spends by outpoint.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "chaincfg/chainhash/chainhash.h"
#include "vornutil/gcs/gcs.h"
#include "wire/msgblock.h"
#include "wire/msgtx.h"

namespace builder {

inline constexpr uint8_t DefaultP = 19;
inline constexpr uint64_t DefaultM = 784931;

// Collects the items of one filter. Keeps its first error; after that every
// AddEntry does nothing and Build returns the error.
class GCSBuilder {
  public:
    // Adds an item; an item added twice is kept once.
    GCSBuilder& AddEntry(base::ByteSpan data);
    // The filter of the items; fails with the recorded error, or when P or M is 0.
    base::Result<gcs::Filter> Build() const;

    const std::array<uint8_t, gcs::KeySize>& Key() const { return key_; }
    base::Error Err() const { return err_; }

  private:
    friend GCSBuilder WithKeyPNM(const std::array<uint8_t, gcs::KeySize>&, uint8_t, uint32_t,
                                 uint64_t);
    struct BytesHash {
        size_t operator()(const base::Bytes& b) const;
    };

    uint8_t p_ = 0;
    uint64_t m_ = 0;
    std::array<uint8_t, gcs::KeySize> key_{};
    std::unordered_set<base::Bytes, BytesHash> data_;
    base::Error err_;
};

// A builder with key, P and M set and room for N items. P above 32 records
// ErrPTooBig; M above 32 bits records an error too.
GCSBuilder WithKeyPNM(const std::array<uint8_t, gcs::KeySize>& key, uint8_t P, uint32_t N,
                      uint64_t M);
// The key is the hash's first 16 bytes in internal order.
GCSBuilder WithKeyHashPNM(const chainhash::Hash& keyHash, uint8_t P, uint32_t N, uint64_t M);

// The block's filter, keyed by its block hash. The coinbase's inputs are left out.
base::Result<gcs::Filter> BuildBasicFilter(const wire::MsgBlock& block);
// The filter of memory-pool transactions under an all-zero key; every input's
// outpoint is included.
base::Result<gcs::Filter> BuildMempoolFilter(const std::vector<std::shared_ptr<wire::MsgTx>>& txs);

// Double SHA-256 of the serialised filter.
base::Result<chainhash::Hash> GetFilterHash(const gcs::Filter& filter);
// Double SHA-256 of the filter hash followed by the previous header.
base::Result<chainhash::Hash> MakeHeaderForFilter(const gcs::Filter& filter,
                                                  const chainhash::Hash& prevHeader);
// The same header from the filter's hash.
chainhash::Hash MakeHeaderForFilterHash(const chainhash::Hash& filterHash,
                                        const chainhash::Hash& prevHeader);

}  // namespace builder
