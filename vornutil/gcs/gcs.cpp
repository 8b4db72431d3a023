#include "vornutil/gcs/gcs.h"

#include <algorithm>
#include <limits>

#include "base/endian.h"
#include "base/siphash.h"

namespace gcs {

const base::Error ErrNTooBig = base::New("N is too big to fit in uint32");
const base::Error ErrPTooBig = base::New("P is too big to fit in uint32");

namespace {

// Bits packed from the most significant bit of each byte down, eight bytes at a time.
class BitWriter {
  public:
    explicit BitWriter(size_t reserveBytes) { buf_.reserve(reserveBytes); }
    // The low n bits of v, most significant first.
    void WriteBits(uint64_t v, unsigned n) {
        while (n > 0) {
            unsigned take = std::min(n, 64 - used_);
            uint64_t chunk = take == 64 ? v : (v >> (n - take)) & ((uint64_t{1} << take) - 1);
            acc_ |= take == 64 ? chunk : chunk << (64 - used_ - take);
            used_ += take;
            n -= take;
            if (used_ == 64) flush();
        }
    }
    void WriteOnes(uint64_t n) {
        for (; n >= 32; n -= 32) WriteBits(0xffffffffu, 32);
        if (n > 0) WriteBits((uint64_t{1} << n) - 1, static_cast<unsigned>(n));
    }
    base::Bytes Take() {
        for (unsigned b = 0; b < used_; b += 8)
            buf_.push_back(static_cast<uint8_t>(acc_ >> (56 - b)));
        used_ = 0;
        acc_ = 0;
        return std::move(buf_);
    }

  private:
    void flush() {
        for (int b = 56; b >= 0; b -= 8) buf_.push_back(static_cast<uint8_t>(acc_ >> b));
        acc_ = 0;
        used_ = 0;
    }
    base::Bytes buf_;
    uint64_t acc_ = 0;   // pending bits, from the top down
    unsigned used_ = 0;  // bits pending in acc_
};

void putCompactSize(base::Bytes& out, uint64_t n) {
    auto le = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    if (n < 0xfd) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xffff) {
        out.push_back(0xfd);
        le(n, 2);
    } else if (n <= 0xffffffff) {
        out.push_back(0xfe);
        le(n, 4);
    } else {
        out.push_back(0xff);
        le(n, 8);
    }
}

}  // namespace

namespace internal {

base::Bytes encodeSorted(const std::vector<uint64_t>& sorted, uint8_t p) {
    // Each code is about p + 2 bits.
    BitWriter w(sorted.size() * (p + 2u) / 8 + 8);
    uint64_t prev = 0;
    for (uint64_t v : sorted) {
        uint64_t delta = v - prev;
        // Callers pick P near log2(M), so the unary quotients stay a few bits long
        // and most codes go out as one write.
        const uint64_t q = delta >> p;
        const uint64_t rem = p == 0 ? 0 : delta & ((uint64_t{1} << p) - 1);
        if (q + 1 + p <= 64) {
            const unsigned len = static_cast<unsigned>(q + 1 + p);
            // q ones, a zero, then the remainder.
            const uint64_t ones = q == 0 ? 0 : (~uint64_t{0} >> (64 - q)) << (p + 1);
            w.WriteBits(ones | rem, len);
        } else {
            w.WriteOnes(q);
            w.WriteBits(0, 1);
            if (p > 0) w.WriteBits(delta, p);
        }
        prev = v;
    }
    return w.Take();
}

}  // namespace internal

base::Result<Filter> BuildGCSFilterOfHashes(uint8_t P, uint64_t M, std::vector<uint64_t> hashes) {
    if (hashes.size() > std::numeric_limits<uint32_t>::max()) return base::Fail(ErrNTooBig);
    if (P > 32) return base::Fail(ErrPTooBig);
    Filter f;
    f.n_ = static_cast<uint32_t>(hashes.size());
    f.p_ = P;
    f.modulusNP_ = static_cast<uint64_t>(f.n_) * M;
    if (f.n_ == 0) return f;

    // The mapping keeps order, so the values are sorted in place of their hashes.
    for (auto& v : hashes) {
        v = static_cast<uint64_t>((static_cast<unsigned __int128>(v) * f.modulusNP_) >> 64);
    }
    if (!std::is_sorted(hashes.begin(), hashes.end())) std::sort(hashes.begin(), hashes.end());
    f.filterData_ = internal::encodeSorted(hashes, P);
    return f;
}

base::Result<Filter> BuildGCSFilter(uint8_t P, uint64_t M, const std::array<uint8_t, KeySize>& key,
                                    const std::vector<base::Bytes>& data) {
    if (data.size() > std::numeric_limits<uint32_t>::max()) return base::Fail(ErrNTooBig);
    const uint64_t k0 = base::GetLE64(key.data()), k1 = base::GetLE64(key.data() + 8);
    std::vector<uint64_t> hashes;
    hashes.reserve(data.size());
    for (const auto& item : data) hashes.push_back(base::SipHash24(k0, k1, item));
    return BuildGCSFilterOfHashes(P, M, std::move(hashes));
}

base::Result<base::Bytes> Filter::NBytes() const {
    base::Bytes out;
    out.reserve(9 + filterData_.size());
    putCompactSize(out, n_);
    out.insert(out.end(), filterData_.begin(), filterData_.end());
    return out;
}

}  // namespace gcs
