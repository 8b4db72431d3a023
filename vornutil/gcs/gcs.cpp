#include "vornutil/gcs/gcs.h"

#include <algorithm>
#include <limits>

#include "base/siphash.h"

namespace gcs {

const base::Error ErrNTooBig = base::New("N is too big to fit in uint32");
const base::Error ErrPTooBig = base::New("P is too big to fit in uint32");

namespace {

// Bits packed from the most significant bit of each byte down.
class BitWriter {
  public:
    void WriteBit(bool bit) {
        if (used_ == 0) buf_.push_back(0);
        if (bit) buf_.back() |= static_cast<uint8_t>(0x80 >> used_);
        used_ = (used_ + 1) & 7;
    }
    // The low n bits of v, most significant first.
    void WriteBits(uint64_t v, unsigned n) {
        while (n > 0) {
            if (used_ == 0) buf_.push_back(0);
            unsigned room = 8 - used_;
            unsigned take = std::min(room, n);
            uint8_t chunk = static_cast<uint8_t>((v >> (n - take)) & ((1u << take) - 1));
            buf_.back() |= static_cast<uint8_t>(chunk << (room - take));
            used_ = (used_ + take) & 7;
            n -= take;
        }
    }
    base::Bytes Take() { return std::move(buf_); }

  private:
    base::Bytes buf_;
    unsigned used_ = 0;  // bits used in the last byte; 0 means it is full
};

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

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
    BitWriter w;
    uint64_t prev = 0;
    for (uint64_t v : sorted) {
        uint64_t delta = v - prev;
        // Callers pick P near log2(M), so the unary quotients stay a few bits long.
        for (uint64_t q = delta >> p; q > 0; --q) w.WriteBit(true);
        w.WriteBit(false);
        if (p > 0) w.WriteBits(delta, p);
        prev = v;
    }
    return w.Take();
}

}  // namespace internal

base::Result<Filter> BuildGCSFilter(uint8_t P, uint64_t M, const std::array<uint8_t, KeySize>& key,
                                    const std::vector<base::Bytes>& data) {
    if (data.size() > std::numeric_limits<uint32_t>::max()) return base::Fail(ErrNTooBig);
    if (P > 32) return base::Fail(ErrPTooBig);
    Filter f;
    f.n_ = static_cast<uint32_t>(data.size());
    f.p_ = P;
    f.modulusNP_ = static_cast<uint64_t>(f.n_) * M;
    if (f.n_ == 0) return f;

    const uint64_t k0 = le64(key.data()), k1 = le64(key.data() + 8);
    std::vector<uint64_t> values;
    values.reserve(data.size());
    for (const auto& item : data) {
        uint64_t v = base::SipHash24(k0, k1, item);
        values.push_back(
            static_cast<uint64_t>((static_cast<unsigned __int128>(v) * f.modulusNP_) >> 64));
    }
    std::sort(values.begin(), values.end());
    f.filterData_ = internal::encodeSorted(values, P);
    return f;
}

base::Result<base::Bytes> Filter::NBytes() const {
    base::Bytes out;
    out.reserve(9 + filterData_.size());
    putCompactSize(out, n_);
    out.insert(out.end(), filterData_.begin(), filterData_.end());
    return out;
}

}  // namespace gcs
