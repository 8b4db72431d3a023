#pragma once

// Test-only signing over secp256k1, for tests that need valid signatures:
// a Schnorr signer of the scheme Signature::Verify checks, an ECDSA signer that
// also gives the compact (recoverable) form, and key derivation. Built on the
// package's own curve operations; never for production keys (the nonce is a
// plain hash of the key and the digest).

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "chaincfg/chainhash/chainhash.h"
#include "vornec/bigint.h"
#include "vornec/curve.h"
#include "vornec/pubkey.h"

namespace vornec::testsign {

// A private key as an integer in [1, N).
inline BigInt PrivFromSeed(uint64_t seed) {
    uint8_t buf[8];
    for (int i = 0; i < 8; i++) buf[i] = uint8_t(seed >> (8 * i));
    chainhash::Hash h = chainhash::HashH(base::ByteSpan(buf, 8));
    BigInt d = BigFromBytes(h) % S256()->params.N;
    return d == 0 ? BigInt(1) : d;
}

inline PublicKey PubKeyFor(const BigInt& d) {
    auto [x, y] = S256()->ScalarBaseMult(BigBytes(d));
    return PublicKey(S256(), x, y);
}

inline BigInt nonceFor(const BigInt& d, base::ByteSpan digest, uint8_t tag) {
    base::Bytes buf(32);
    BigPutBytes(d, buf.data(), 32);
    buf.insert(buf.end(), digest.begin(), digest.end());
    buf.push_back(tag);
    BigInt k = BigFromBytes(chainhash::HashH(buf)) % S256()->params.N;
    return k == 0 ? BigInt(1) : k;
}

// The 64-byte Schnorr signature (R.x || s) of a 32-byte digest: R = k * G with
// a square y, e = SHA-256(R.x || compressed key || digest), s = k + e * d.
inline std::array<uint8_t, 64> SchnorrSign(const BigInt& d, base::ByteSpan digest) {
    const KoblitzCurve* c = S256();
    const BigInt& N = c->params.N;
    BigInt k = nonceFor(d, digest, 's');
    auto [rx, ry] = c->ScalarBaseMult(BigBytes(k));
    if (BigJacobi(ry, c->params.P) != 1) k = N - k;
    base::Bytes msg(32);
    BigPutBytes(rx, msg.data(), 32);
    base::Bytes pk = PubKeyFor(d).SerializeCompressed();
    msg.insert(msg.end(), pk.begin(), pk.end());
    msg.insert(msg.end(), digest.begin(), digest.end());
    BigInt e = BigFromBytes(chainhash::HashH(msg)) % N;
    BigInt s = (k + e * d) % N;
    std::array<uint8_t, 64> out;
    BigPutBytes(rx, out.data(), 32);
    BigPutBytes(s, out.data() + 32, 32);
    return out;
}

// An ECDSA signature (r, s) of a digest with its recovery iteration: bit 0 is
// the parity of R.y, bit 1 set when R.x was N or more.
struct ECDSASig {
    BigInt r, s;
    int recovery;
};

inline ECDSASig ECDSASign(const BigInt& d, base::ByteSpan digest) {
    const KoblitzCurve* c = S256();
    const BigInt& N = c->params.N;
    for (uint8_t tag = 0;; tag++) {
        BigInt k = nonceFor(d, digest, tag);
        auto [rx, ry] = c->ScalarBaseMult(BigBytes(k));
        BigInt r = rx % N;
        if (r == 0) continue;
        BigInt e = BigFromBytes(digest.first(std::min<size_t>(digest.size(), 32)));
        BigInt s = (*BigModInverse(k, N) * (e + r * d)) % N;
        if (s == 0) continue;
        int rec = int(bit_test(ry, 0)) | (rx >= N ? 2 : 0);
        return {r, s, rec};
    }
}

// The 65-byte compact form: 27 + recovery (+ 4 when compressed), r, s.
inline base::Bytes CompactSign(const BigInt& d, base::ByteSpan digest, bool compressed) {
    ECDSASig sig = ECDSASign(d, digest);
    base::Bytes out(65);
    out[0] = uint8_t(27 + sig.recovery + (compressed ? 4 : 0));
    BigPutBytes(sig.r, out.data() + 1, 32);
    BigPutBytes(sig.s, out.data() + 33, 32);
    return out;
}

}  // namespace vornec::testsign
