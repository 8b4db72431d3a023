/*
 * Parses, verifies and serializes ECDSA and Schnorr signatures, and recovers public keys from
 * compact ones. The ECDSA parsers share one framing step and then test the ranges of R and S,
 * either as BigInt or directly on 32-byte values. Verification on secp256k1 ends in ecdsaS256 or
 * schnorrS256, which work on limbs and compare x without leaving Jacobian form; ECDSA on another
 * curve takes the BigInt route of ecdsaVerify. Both routes into the limb code, from a Signature
 * and from raw bytes, must hand over 32-byte big-endian values.
 */
#include "vornec/signature.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "chaincfg/chainhash/chainhash.h"
#include "vornec/jacobian.h"

namespace vornec {

namespace {

const base::Error errNegativeValue = base::New("value may be interpreted as negative");
const base::Error errExcessivelyPaddedValue = base::New("value is excessively padded");

// Needs at least one byte, which the length tests in frameECDSASig ensure. 80 is negative, 00 7F
// is padded, 00 80 passes because its zero keeps the sign bit clear. A lone 00 passes too and is
// left to the range tests.
base::Error canonicalPadding(base::ByteSpan b) {
    if (b[0] & 0x80) return errNegativeValue;
    if (b.size() > 1 && b[0] == 0x00 && (b[1] & 0x80) == 0) return errExcessivelyPaddedValue;
    return {};
}

// The DER framing of an ECDSA signature: its R and S bytes, every test but their
// ranges made.
base::Result<std::pair<base::ByteSpan, base::ByteSpan>> frameECDSASig(base::ByteSpan sig,
                                                                       bool der) {
    if (sig.size() < minSigLen) return base::Fail(base::New("malformed signature: too short"));
    if (sig[0] != 0x30) return base::Fail(base::New("malformed signature: no header magic"));
    // The length byte leaves out the header and itself, so 0x44 gives T = 70. The sum is cut to
    // one byte: 0xFE gives 0.
    const size_t T = uint8_t(sig[1] + 2);
    if (T > sig.size() || T < minSigLen) {
        return base::Fail(base::New("malformed signature: bad length"));
    }
    // Bytes after the framed ones are dropped in both modes; later offsets are measured against T.
    sig = sig.first(T);
    if (sig[2] != 0x02) return base::Fail(base::New("malformed signature: no 1st int marker"));
    const size_t rLen = sig[3];
    // The 7 stands for six framing bytes and at least one byte of S: with T = 70, R may take 63.
    if (rLen == 0 || rLen > T - 7) {
        return base::Fail(base::New("malformed signature: bogus R length"));
    }
    base::ByteSpan rBytes = sig.subspan(4, rLen);
    if (der) {
        auto err = canonicalPadding(rBytes);
        if (err == errNegativeValue) return base::Fail(base::New("signature R is negative"));
        if (err) return base::Fail(base::New("signature R is excessively padded"));
    }
    // rLen <= T - 7 keeps both offsets below inside the T bytes.
    if (sig[4 + rLen] != 0x02) {
        return base::Fail(base::New("malformed signature: no 2nd int marker"));
    }
    const size_t sLen = sig[5 + rLen];
    // The bound on rLen leaves T - rLen - 6 at 1 or more, so the unsigned subtraction can't wrap.
    if (sLen == 0 || sLen > T - rLen - 6) {
        return base::Fail(base::New("malformed signature: bogus S length"));
    }
    base::ByteSpan sBytes = sig.subspan(6 + rLen, sLen);
    if (der) {
        auto err = canonicalPadding(sBytes);
        if (err == errNegativeValue) return base::Fail(base::New("signature S is negative"));
        if (err) return base::Fail(base::New("signature S is excessively padded"));
    }
    // An S that ends early is caught here: T = 70 with rLen = 32 needs sLen = 32, and 31 would
    // leave one byte unaccounted for.
    if (rLen + sLen + 6 != T) {
        return base::Fail(
            base::Errorf("malformed signature: bad final length {} != {}", rLen + sLen + 6, T));
    }
    return std::pair{rBytes, sBytes};
}

// The order of the range tests decides which error is reported when several apply.
// ParseECDSASignatureS256 makes them in the same order with the same messages, so change both
// together.
base::Result<Signature> parseECDSASig(base::ByteSpan sig, const EllipticCurve* curve, bool der) {
    auto framed = frameECDSASig(sig, der);
    if (!framed) return base::Fail(framed.error());
    BigInt R = BigFromBytes(framed->first), S = BigFromBytes(framed->second);
    const BigInt& N = curve->Params().N;
    if (R <= 0) return base::Fail(base::New("signature R isn't 1 or more"));
    if (S <= 0) return base::Fail(base::New("signature S isn't 1 or more"));
    if (R >= N) return base::Fail(base::New("signature R is >= curve.N"));
    if (S >= N) return base::Fail(base::New("signature S is >= curve.N"));
    return Signature(std::move(R), std::move(S), SignatureTypeECDSA);
}

// The leading bytes of the digest, as many as N has, read big-endian.
BigInt hashToInt(base::ByteSpan hash) {
    // A shorter digest isn't padded on the right: 20 bytes give a number below 2^160, as
    // SetByteSlice does in ecdsaS256.
    if (hash.size() > 32) hash = hash.first(32);
    return BigFromBytes(hash);
}

void keyToAffine(const ECDSAPublicKey& key, affinePoint& p) {
    bigAffineToField(key.X, key.Y, p.x, p.y);
}

// P, P - N (below which R + N is still below P) and N, big-endian.
struct rangeBytes {
    std::array<uint8_t, 32> p{}, pMinusN{}, n32{};
    fieldVal n;
};
// Built on the first call and shared afterwards; initialization of a local static is thread-safe.
const rangeBytes& ranges() {
    static const rangeBytes r = [] {
        const KoblitzCurve* c = S256();
        rangeBytes r;
        BigPutBytes(c->params.P, r.p.data(), 32);
        BigPutBytes(c->params.P - c->params.N, r.pMinusN.data(), 32);
        BigPutBytes(c->params.N, r.n32.data(), 32);
        r.n.SetBytes(r.n32.data());
        return r;
    }();
    return r;
}

// Whether x(Q) names R: X = R * Z^2 with the Jacobian Z of Q.
bool xNames(const jacobianPoint& q, const fieldVal& r) {
    // Multiplying R by Z^2 spares the field inversion that the affine x = X / Z^2 would need. X is
    // copied because q is const and ecdsaS256 may test the same point again with R + N.
    fieldVal X = q.X, zz, rz;
    X.Normalize();
    zz.SquareVal(q.Z);
    rz.Mul2(r, zz).Normalize();
    return rz.Equals(X);
}

// ECDSA over secp256k1 with R and S as 32 big-endian bytes and the key's point,
// kept in Jacobian form, x(Q) compared to R as X = R * Z^2.
bool ecdsaS256(const affinePoint& p, base::ByteSpan hash, const uint8_t rb[32],
               const uint8_t sb[32]) {
    scalarVal r, s, e;
    // SetBytes reports a value of N or more, so together these tests admit 1 to N - 1.
    if (r.SetBytes(rb) || s.SetBytes(sb) || r.IsZero() || s.IsZero()) return false;
    e.SetByteSlice(hash.first(std::min<size_t>(hash.size(), 32)));
    scalarVal w = scalarVal::Inverse(s);
    // Q = (e/s) * G + (r/s) * P. combinedMult takes the scalar of the key first, hence u2 before
    // u1.
    scalarVal u1 = scalarVal::Mul(e, w), u2 = scalarVal::Mul(r, w);
    jacobianPoint q;
    combinedMult(q, p, u2, u1);
    if (q.inf) return false;
    // x(Q) is below P; x mod N = R holds for x = R or, when R + N < P, x = R + N.
    fieldVal fr;
    fr.SetBytes(rb);
    if (xNames(q, fr)) return true;
    // Big-endian bytes of equal width compare like numbers. P - N is below 2^129, so few values of
    // R go on to the second candidate.
    if (std::memcmp(rb, ranges().pMinusN.data(), 32) >= 0) return false;
    fr.Add(ranges().n).Normalize();
    return xNames(q, fr);
}

// Schnorr over secp256k1 with R and S as 32 big-endian bytes, the key's point and
// the X and parity of Y its compressed form is hashed with.
bool schnorrS256(const affinePoint& p, const uint8_t x[32], bool yOdd, base::ByteSpan hash,
                 const uint8_t rb[32], const uint8_t sb[32]) {
    scalarVal s;
    // R is an x coordinate and so is bounded by P, while S is a scalar bounded by N.
    if (s.SetBytes(sb) || std::memcmp(rb, ranges().p.data(), 32) >= 0) return false;

    // e = H(R || compressed key || digest).
    uint8_t fixed[32 + 33 + 32];
    // A 32-byte digest fills the 97 bytes of fixed exactly; a longer one moves to this buffer,
    // which has to live until the hash is taken.
    base::Bytes longer;
    uint8_t* msg = fixed;
    const size_t len = 65 + hash.size();
    if (len > sizeof fixed) {
        longer.resize(len);
        msg = longer.data();
    }
    std::memcpy(msg, rb, 32);
    // Storing the parity this way relies on the low bit of pubkeyCompressed being clear.
    msg[32] = pubkeyCompressed | uint8_t(yOdd);
    std::memcpy(msg + 33, x, 32);
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!hash.empty()) std::memcpy(msg + 65, hash.data(), hash.size());
    chainhash::Hash h = chainhash::HashH(base::ByteSpan(msg, len));
    scalarVal e;
    e.SetBytes(h.data());
    // With e negated, the combined multiplication yields s * G - e * P, the point whose x has to
    // be R.
    e = scalarVal::Negate(e);

    jacobianPoint q;
    combinedMult(q, p, e, s);
    if (q.inf) return false;

    // Y * Z has the quadratic character of the affine y.
    fieldVal yz;
    // The affine y is Y / Z^3 = Y * Z / Z^4, and Z^4 is a square, so no inversion is needed. Of y
    // and -y exactly one is a square modulo P, so the test settles which of the two points with
    // this x is accepted.
    yz.Mul2(q.Y, q.Z).Normalize();
    if (yz.Jacobi() != 1) return false;
    fieldVal fr;
    fr.SetBytes(rb);
    return xNames(q, fr);
}

bool verifyECDSAKoblitz(const PublicKey& key, base::ByteSpan hash, const BigInt& R,
                        const BigInt& S) {
    const KoblitzCurve* c = S256();
    // Must come before BigPutBytes: values within these bounds are positive and fit in 32 bytes.
    if (R <= 0 || S <= 0 || R >= c->params.N || S >= c->params.N) return false;
    uint8_t rs[64];
    BigPutBytes(R, rs, 32);
    BigPutBytes(S, rs + 32, 32);
    affinePoint p;
    keyToAffine(key, p);
    return ecdsaS256(p, hash, rs, rs + 32);
}

bool verifySchnorr(const PublicKey& key, base::ByteSpan hash, const BigInt& R, const BigInt& S) {
    const KoblitzCurve* c = S256();
    if (key.Curve != c) return false;
    if (S >= c->params.N || R >= c->params.P) return false;
    uint8_t rs[64], x[32];
    BigPutBytes(R, rs, 32);
    BigPutBytes(S, rs + 32, 32);
    BigPutBytes(key.X, x, 32);
    affinePoint p;
    keyToAffine(key, p);
    return schnorrS256(p, x, bit_test(key.Y, 0), hash, rs, rs + 32);
}

// Minimal big-endian bytes, a single zero for zero, and a zero in front when the
// top bit is set.
base::Bytes canonicalizeInt(const BigInt& v) {
    base::Bytes b = BigBytes(v);
    if (b.empty()) b.push_back(0x00);
    // 0x80 becomes 00 80, the form canonicalPadding accepts, while 0x7F stays one byte. Zero was
    // given its byte above, so b[0] exists.
    if (b[0] & 0x80) b.insert(b.begin(), 0x00);
    return b;
}

base::Result<PublicKey> recoverKeyFromSignature(const KoblitzCurve* curve, const BigInt& R,
                                                const BigInt& S, base::ByteSpan hash,
                                                unsigned iter) {
    const BigInt& N = curve->params.N;
    const BigInt& P = curve->params.P;
    // Bit 0 of iter selects the parity of y and the rest how many times N is added back to x: iter
    // = 3 means x = R + N with an odd y.
    BigInt x = N * BigInt(iter / 2) + R;
    if (x >= P) return base::Fail(base::New("calculated Rx is larger than curve P"));
    auto y = decompressPoint(curve, x, iter % 2 == 1);
    if (!y) return base::Fail(y.error());
    BigInt e = hashToInt(hash);
    auto rInv = BigModInverse(R, N);
    if (!rInv) return base::Fail(base::New("signature R has no inverse modulo curve N"));
    BigInt u2 = (S * *rInv) % N;
    // The key is (S * point - e * G) / R. Taking N - e % N keeps the negated digest nonnegative,
    // and the second reduction turns N into 0 when e is a multiple of N.
    BigInt u1 = (((N - e % N) % N) * *rInv) % N;
    auto [ax, ay] = curve->ScalarMult(x, *y, BigBytes(u2));
    auto [bx, by] = curve->ScalarBaseMult(BigBytes(u1));
    auto [qx, qy] = curve->Add(ax, ay, bx, by);
    if (qx.is_zero() && qy.is_zero()) {
        return base::Fail(base::New("recovered public key is the point at infinity"));
    }
    return PublicKey(curve, std::move(qx), std::move(qy));
}

}  // namespace

base::Result<Signature> ParseDERSignature(base::ByteSpan sig, const EllipticCurve* curve) {
    return parseECDSASig(sig, curve, true);
}

base::Result<Signature> ParseBERSignature(base::ByteSpan sig, const EllipticCurve* curve) {
    return parseECDSASig(sig, curve, false);
}

base::Error ParseECDSASignatureS256(base::ByteSpan sig, bool der, uint8_t rs[64]) {
    auto framed = frameECDSASig(sig, der);
    if (!framed) return framed.error();
    // Each integer without its leading zeros: zero, too wide for 32 bytes (so at
    // least N), or 32 bytes to compare with N.
    auto place = [](base::ByteSpan v, uint8_t out[32]) {
        while (!v.empty() && v[0] == 0) v = v.subspan(1);
        if (v.size() > 32) return 1;
        std::memset(out, 0, 32 - v.size());
        if (!v.empty()) std::memcpy(out + 32 - v.size(), v.data(), v.size());
        return v.empty() ? -1 : 0;
    };
    const int r = place(framed->first, rs), s = place(framed->second, rs + 32);
    if (r < 0) return base::New("signature R isn't 1 or more");
    if (s < 0) return base::New("signature S isn't 1 or more");
    const uint8_t* n = ranges().n32.data();
    // The order of the operands matters: a value too wide for 32 bytes was not written to rs, so r
    // > 0 has to be tested before the bytes are compared.
    if (r > 0 || std::memcmp(rs, n, 32) >= 0) return base::New("signature R is >= curve.N");
    if (s > 0 || std::memcmp(rs + 32, n, 32) >= 0) return base::New("signature S is >= curve.N");
    return {};
}

// Checks the length alone; the bounds on R and S are tested by verifySchnorr.
base::Result<Signature> ParseSchnorrSignature(base::ByteSpan sig) {
    if (sig.size() != 64) {
        return base::Fail(base::New("malformed schnorr signature: not 64 bytes"));
    }
    return Signature(BigFromBytes(sig.first(32)), BigFromBytes(sig.subspan(32, 32)),
                     SignatureTypeSchnorr);
}

bool ecdsaVerify(const ECDSAPublicKey& pub, base::ByteSpan hash, const BigInt& r, const BigInt& s) {
    const EllipticCurve& c = *pub.Curve;
    const BigInt& N = c.Params().N;
    if (r <= 0 || s <= 0 || r >= N || s >= N) return false;
    BigInt e = hashToInt(hash);
    auto w = BigModInverse(s, N);
    if (!w) return false;
    BigInt u1 = (e * *w) % N, u2 = (r * *w) % N;
    auto [x1, y1] = c.ScalarBaseMult(BigBytes(u1));
    auto [x2, y2] = c.ScalarMult(pub.X, pub.Y, BigBytes(u2));
    auto [x, y] = c.Add(x1, y1, x2, y2);
    if (x.is_zero() && y.is_zero()) return false;
    // Reducing x covers both candidates, R and R + N, that ecdsaS256 tries separately.
    return x % N == r;
}

// The coordinates are loaded as they stand, so xy has to hold the big-endian X and Y of a point on
// the curve. The ranges of R and S are tested in the functions called.
bool VerifyS256(SignatureType type, base::ByteSpan hash, const uint8_t rs[64],
                const uint8_t xy[64]) {
    affinePoint p;
    p.x.SetBytes(xy);
    p.y.SetBytes(xy + 32);
    if (type == SignatureTypeSchnorr) return schnorrS256(p, xy, xy[63] & 1, hash, rs, rs + 32);
    return ecdsaS256(p, hash, rs, rs + 32);
}

bool Signature::Verify(base::ByteSpan hash, const PublicKey& key) const {
    if (key.Curve == nullptr) return false;  // a key that was never parsed
    switch (sigType) {
        case SignatureTypeECDSA:
            if (key.Curve == S256()) return verifyECDSAKoblitz(key, hash, R, S);
            return ecdsaVerify(key.ToECDSA(), hash, R, S);
        case SignatureTypeSchnorr:
            return verifySchnorr(key, hash, R, S);
    }
    return false;
}

base::Bytes Signature::Serialize() const {
    if (sigType == SignatureTypeSchnorr) {
        base::Bytes out(64);
        BigPutBytes(R, out.data(), 32);
        BigPutBytes(S, out.data() + 32, 32);
        return out;
    }
    const KoblitzCurve* c = S256();
    // Negating S negates Q and leaves its x unchanged, so S and N - S verify alike. The smaller is
    // written, so the output can differ from the bytes that were parsed.
    BigInt sLow = S > c->halfOrder ? BigInt(c->params.N - S) : S;
    base::Bytes rb = canonicalizeInt(R), sb = canonicalizeInt(sLow);
    base::Bytes out;
    out.reserve(6 + rb.size() + sb.size());
    out.push_back(0x30);
    // Counts all but the first two bytes, matching T in frameECDSASig: two 33-byte integers give
    // 70.
    out.push_back(uint8_t(rb.size() + sb.size() + 4));
    out.push_back(0x02);
    out.push_back(uint8_t(rb.size()));
    out.insert(out.end(), rb.begin(), rb.end());
    out.push_back(0x02);
    out.push_back(uint8_t(sb.size()));
    out.insert(out.end(), sb.begin(), sb.end());
    return out;
}

base::Result<std::pair<PublicKey, bool>> RecoverCompact(const KoblitzCurve* curve,
                                                        base::ByteSpan signature,
                                                        base::ByteSpan hash) {
    const size_t bitlen = size_t(curve->params.BitSize + 7) / 8;
    if (signature.size() != 1 + 2 * bitlen) {
        return base::Fail(base::New("invalid compact signature size"));
    }
    // 27 is the base, the low two bits are the iteration and 4 marks a compressed key: 31 gives
    // iteration 0, compressed, and 30 gives iteration 3, uncompressed. Other headers leave an
    // iteration of 8 or more, for which x is at least 4 * N and recovery fails on x >= P.
    const uint8_t d = uint8_t(signature[0] - 27);
    const unsigned iteration = d & ~uint8_t(4);
    const bool compressed = (d & 4) != 0;
    BigInt R = BigFromBytes(signature.subspan(1, 32));
    BigInt S = BigFromBytes(signature.subspan(33, 32));
    auto key = recoverKeyFromSignature(curve, R, S, hash, iteration);
    if (!key) return base::Fail(key.error());
    return std::pair<PublicKey, bool>(std::move(*key), compressed);
}

}  // namespace vornec
