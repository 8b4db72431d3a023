// Golomb-coded sets: the compact probabilistic set of compact block filters. The
// node only builds and serialises them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace gcs {

inline constexpr size_t KeySize = 16;

// "N is too big to fit in uint32", "P is too big to fit in uint32".
extern const base::Error ErrNTooBig;
extern const base::Error ErrPTooBig;

// An immutable filter of N items with Golomb-Rice parameter P.
class Filter {
  public:
    uint32_t N() const { return n_; }
    uint8_t P() const { return p_; }
    uint64_t ModulusNP() const { return modulusNP_; }
    // The Golomb-Rice bit stream; empty when N is 0.
    const base::Bytes& FilterData() const { return filterData_; }
    // N as a CompactSize integer followed by the bit stream.
    base::Result<base::Bytes> NBytes() const;

  private:
    friend base::Result<Filter> BuildGCSFilterOfHashes(uint8_t, uint64_t, std::vector<uint64_t>);
    uint32_t n_ = 0;
    uint8_t p_ = 0;
    uint64_t modulusNP_ = 0;
    base::Bytes filterData_;
};

// Hashes every item with SipHash-2-4 under key into [0, N*M), sorts, and codes the
// differences. Equal values are kept. Fails when N exceeds 32 bits or P exceeds 32.
base::Result<Filter> BuildGCSFilter(uint8_t P, uint64_t M, const std::array<uint8_t, KeySize>& key,
                                    const std::vector<base::Bytes>& data);

// The same filter from the SipHash-2-4 values of the items, one per distinct
// item, in any order; lets a caller hash items where they lie instead of copying them.
base::Result<Filter> BuildGCSFilterOfHashes(uint8_t P, uint64_t M, std::vector<uint64_t> hashes);

namespace internal {
// Golomb-Rice codes of ascending values with parameter p, MSB-first bit packing.
base::Bytes encodeSorted(const std::vector<uint64_t>& sorted, uint8_t p);
}  // namespace internal

}  // namespace gcs
