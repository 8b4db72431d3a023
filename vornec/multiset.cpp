/*
 * Keeps a running sum of curve points, one per element, so the digest depends on which elements
 * went in and how often, but not on their order. Add maps its element through hashToPoint, Merge
 * adds two sums, and Hash digests the affine coordinates.
 */
#include "vornec/multiset.h"

#include <algorithm>
#include <mutex>

#include "vornec/pubkey.h"

namespace vornec {

AffinePair hashToPoint(const KoblitzCurve* curve, base::ByteSpan element) {
    chainhash::Hash h = chainhash::HashH(element);
    uint8_t buf[8 + 32];
    std::copy(h.bytes.begin(), h.bytes.end(), buf + 8);
    for (uint64_t n = 0;; n++) {
        for (int i = 0; i < 8; i++) buf[i] = uint8_t(n >> (8 * i));
        chainhash::Hash xh = chainhash::HashH(base::ByteSpan(buf, sizeof(buf)));
        BigInt x = BigFromBytes(xh);
        // Asking for the even root fixes one of the two possible points, so equal elements map to
        // equal points.
        auto y = decompressPoint(curve, x, false);
        if (y && x < curve->params.N) return {std::move(x), std::move(*y)};
    }
}

void Multiset::Add(base::ByteSpan element) {
    std::unique_lock lock(mtx);
    auto [px, py] = hashToPoint(curve, element);
    auto [nx, ny] = curve->Add(x, y, px, py);
    x = std::move(nx);
    y = std::move(ny);
}

void Multiset::Merge(const Multiset& other) {
    auto [nx, ny] = curve->Add(x, y, other.x, other.y);
    x = std::move(nx);
    y = std::move(ny);
}

chainhash::Hash Multiset::Hash() const {
    std::shared_lock lock(mtx);
    chainhash::Hash out;
    // (0, 0) stands for the point at infinity, the state before the first Add.
    if (x.is_zero() && y.is_zero()) return out;
    // BigBytes drops leading zero bytes; padding to 32 would change the digest for small
    // coordinates.
    base::Bytes buf = BigBytes(x);
    base::Bytes yb = BigBytes(y);
    buf.insert(buf.end(), yb.begin(), yb.end());
    chainhash::Hash h = chainhash::HashH(buf);
    std::reverse_copy(h.bytes.begin(), h.bytes.end(), out.bytes.begin());
    return out;
}

}  // namespace vornec
