#include "database/ffldb/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

namespace ffldb {

namespace {

constexpr uint32_t castagnoli = 0x82F63B78;  // reversed polynomial

// Slicing-by-8 tables.
constexpr std::array<std::array<uint32_t, 256>, 8> makeTables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ castagnoli : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++) {
        for (int s = 1; s < 8; s++) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
    return t;
}

constexpr auto tables = makeTables();

// Combining checksums of adjacent pieces: crc1 times x^(8 len) modulo the
// polynomial. Polynomials are bit-reflected, so x^0 is the top bit.
constexpr uint32_t multModP(uint32_t a, uint32_t b) {
    uint32_t m = 1u << 31, prod = 0;
    for (; m; m >>= 1) {
        if (a & m) {
            prod ^= b;
            if ((a & (m - 1)) == 0) break;
        }
        b = (b & 1) ? (b >> 1) ^ castagnoli : b >> 1;
    }
    return prod;
}

// x^(2^k) modulo the polynomial, for every k a byte count's bits need.
constexpr std::array<uint32_t, 67> makePowers() {
    std::array<uint32_t, 67> t{};
    t[0] = 1u << 30;  // x^1
    for (size_t k = 1; k < t.size(); k++) t[k] = multModP(t[k - 1], t[k - 1]);
    return t;
}

constexpr auto powers = makePowers();

}  // namespace

namespace internal {

// The checksum of A followed by B from the checksums of A and of B and B's length.
uint32_t crc32cCombine(uint32_t crc1, uint32_t crc2, size_t len2) {
    // x^(8 len2) as the product of x^(2^k) over len2's bits, k counted from 3.
    uint32_t op = 1u << 31;
    for (size_t k = 3; len2; len2 >>= 1, k++) {
        if (len2 & 1) op = multModP(powers[k], op);
    }
    return multModP(op, crc1) ^ crc2;
}

}  // namespace internal

namespace {

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32cHW(uint32_t crc, const uint8_t* p, size_t n);

// One crc32 instruction finishes every three cycles but a new one can start each
// cycle, so large buffers run as three independent streams joined afterwards.
__attribute__((target("sse4.2"))) uint32_t crc32cHW3(uint32_t crc, const uint8_t* p, size_t n) {
    size_t third = (n / 3) & ~size_t(7);
    const uint8_t* a = p;
    const uint8_t* b = p + third;
    const uint8_t* c = p + 2 * third;
    uint64_t ca = ~crc, cb = 0xffffffff, cc = 0xffffffff;
    for (size_t i = 0; i < third; i += 8) {
        uint64_t va, vb, vc;
        std::memcpy(&va, a + i, 8);
        std::memcpy(&vb, b + i, 8);
        std::memcpy(&vc, c + i, 8);
        ca = _mm_crc32_u64(ca, va);
        cb = _mm_crc32_u64(cb, vb);
        cc = _mm_crc32_u64(cc, vc);
    }
    uint32_t r =
        internal::crc32cCombine(~static_cast<uint32_t>(ca), ~static_cast<uint32_t>(cb), third);
    r = internal::crc32cCombine(r, ~static_cast<uint32_t>(cc), third);
    return crc32cHW(r, p + 3 * third, n - 3 * third);
}

__attribute__((target("sse4.2"))) uint32_t crc32cHW(uint32_t crc, const uint8_t* p, size_t n) {
    uint64_t c = ~crc;
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
        p += 8;
        n -= 8;
    }
    uint32_t c32 = static_cast<uint32_t>(c);
    while (n--) c32 = _mm_crc32_u8(c32, *p++);
    return ~c32;
}
#endif

}  // namespace

namespace internal {

uint32_t crc32cTable(uint32_t crc, base::ByteSpan data) {
    const uint8_t* p = data.data();
    size_t n = data.size();
    uint32_t c = ~crc;
    while (n >= 8) {
        uint32_t lo = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                           uint32_t(p[3]) << 24);
        c = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF] ^
            tables[4][lo >> 24] ^ tables[3][p[4]] ^ tables[2][p[5]] ^ tables[1][p[6]] ^
            tables[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n--) c = tables[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

bool haveSSE42() {
#if defined(__x86_64__)
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & bit_SSE4_2) != 0;
#else
    return false;
#endif
}

}  // namespace internal

uint32_t Crc32cUpdate(uint32_t crc, base::ByteSpan data) {
#if defined(__x86_64__)
    static const bool hw = internal::haveSSE42();
    if (hw) {
        return data.size() >= 3 * 4096 ? crc32cHW3(crc, data.data(), data.size())
                                       : crc32cHW(crc, data.data(), data.size());
    }
#endif
    return internal::crc32cTable(crc, data);
}

}  // namespace ffldb
