#include "vornec/bigint.h"

namespace vornec {

BigInt BigFromBytes(base::ByteSpan b) {
    BigInt v;
    if (!b.empty()) boost::multiprecision::import_bits(v, b.begin(), b.end(), 8, true);
    return v;
}

base::Bytes BigBytes(const BigInt& v) {
    base::Bytes out;
    if (v.is_zero()) return out;
    boost::multiprecision::export_bits(v, std::back_inserter(out), 8, true);
    return out;
}

void BigPutBytes(const BigInt& v, uint8_t* out, size_t len) {
    base::Bytes b = BigBytes(v);
    size_t n = std::min(b.size(), len);
    std::fill(out, out + len - n, 0);
    std::copy(b.end() - n, b.end(), out + len - n);
}

std::optional<BigInt> BigModInverse(const BigInt& a, const BigInt& m) {
    BigInt r0 = m, r1 = a % m;
    if (r1 < 0) r1 += m;
    BigInt t0 = 0, t1 = 1;
    while (r1 != 0) {
        BigInt q = r0 / r1;
        BigInt r2 = r0 - q * r1;
        r0 = std::move(r1);
        r1 = std::move(r2);
        BigInt t2 = t0 - q * t1;
        t0 = std::move(t1);
        t1 = std::move(t2);
    }
    if (r0 != 1) return std::nullopt;
    if (t0 < 0) t0 += m;
    return t0;
}

int BigJacobi(BigInt a, BigInt n) {
    a %= n;
    if (a < 0) a += n;
    int result = 1;
    while (a != 0) {
        while ((a & 1) == 0) {
            a >>= 1;
            unsigned r = static_cast<unsigned>(n & 7);
            if (r == 3 || r == 5) result = -result;
        }
        std::swap(a, n);
        if ((a & 3) == 3 && (n & 3) == 3) result = -result;
        a %= n;
    }
    return n == 1 ? result : 0;
}

}  // namespace vornec
