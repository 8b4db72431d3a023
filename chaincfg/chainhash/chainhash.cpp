#include "chaincfg/chainhash/chainhash.h"

// The low-level SHA-256 calls are deprecated in OpenSSL 3 in favour of the digest
// interface, and kept for speed (below).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace chainhash {

const base::Error ErrHashStrSize =
    base::Errorf("max hash string length is {} bytes", MaxHashStringSize);

std::string Hash::String() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(MaxHashStringSize, '0');
    for (size_t i = 0; i < HashSize; ++i) {
        uint8_t b = bytes[HashSize - 1 - i];
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 0x0f];
    }
    return out;
}

base::Error Hash::SetBytes(base::ByteSpan b) {
    if (b.size() != HashSize) {
        return base::Errorf("invalid hash length of {}, want {}", b.size(), HashSize);
    }
    std::memcpy(bytes.data(), b.data(), HashSize);
    return {};
}

int Hash::Compare(const Hash& target) const {
    for (size_t i = HashSize; i-- > 0;) {
        if (bytes[i] != target.bytes[i]) return bytes[i] > target.bytes[i] ? 1 : -1;
    }
    return 0;
}

bool IsEqual(const Hash* a, const Hash* b) {
    if (!a || !b) return a == b;
    return a->IsEqual(*b);
}

int Compare(const Hash* a, const Hash* b) {
    if (!a && !b) return 0;
    if (!b) return 1;
    if (!a) return -1;
    return a->Compare(*b);
}

base::Result<Hash> NewHash(base::ByteSpan b) {
    Hash h;
    if (auto err = h.SetBytes(b)) return base::Fail(err);
    return h;
}

base::Result<Hash> NewHashFromStr(std::string_view s) {
    Hash h;
    if (auto err = Decode(h, s)) return base::Fail(err);
    return h;
}

base::Error Decode(Hash& dst, std::string_view s) {
    if (s.size() > MaxHashStringSize) return ErrHashStrSize;
    std::string padded;
    if (s.size() % 2 == 1) {
        padded.reserve(s.size() + 1);
        padded.push_back('0');
        padded.append(s);
        s = padded;
    }
    auto decoded = base::HexDecode(s);
    if (!decoded) return decoded.error();
    // Right-aligned in a big-endian buffer, then reversed into internal order.
    std::array<uint8_t, HashSize> be{};
    std::copy(decoded->begin(), decoded->end(), be.end() - decoded->size());
    for (size_t i = 0; i < HashSize; ++i) dst.bytes[i] = be[HashSize - 1 - i];
    return {};
}

namespace {

// OpenSSL's own SHA-256 functions, not its digest interface: they run the same
// compression (with the CPU's SHA extensions), but the interface's dispatch costs
// about 70 ns a call, a third of a transaction id's whole hash.
void sha256(base::ByteSpan in, uint8_t out[32]) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, in.data(), in.size());
    SHA256_Final(out, &ctx);
}

}  // namespace

Hash HashH(base::ByteSpan b) {
    Hash h;
    sha256(b, h.bytes.data());
    return h;
}

base::Bytes HashB(base::ByteSpan b) { return HashH(b).CloneBytes(); }

Hash DoubleHashH(base::ByteSpan b) {
    uint8_t first[32];
    sha256(b, first);
    Hash h;
    sha256(base::ByteSpan(first, 32), h.bytes.data());
    return h;
}

base::Bytes DoubleHashB(base::ByteSpan b) { return DoubleHashH(b).CloneBytes(); }

}  // namespace chainhash
