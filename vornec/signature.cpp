#include "vornec/signature.h"

#include <cstring>

#include "chaincfg/chainhash/chainhash.h"
#include "vornec/jacobian.h"

namespace vornec {

namespace {

const base::Error errNegativeValue = base::New("value may be interpreted as negative");
const base::Error errExcessivelyPaddedValue = base::New("value is excessively padded");

base::Error canonicalPadding(base::ByteSpan b) {
    if (b[0] & 0x80) return errNegativeValue;
    if (b.size() > 1 && b[0] == 0x00 && (b[1] & 0x80) == 0) return errExcessivelyPaddedValue;
    return {};
}

base::Result<Signature> parseECDSASig(base::ByteSpan sig, const EllipticCurve* curve, bool der) {
    if (sig.size() < minSigLen) return base::Fail(base::New("malformed signature: too short"));
    if (sig[0] != 0x30) return base::Fail(base::New("malformed signature: no header magic"));
    const size_t T = uint8_t(sig[1] + 2);
    if (T > sig.size() || T < minSigLen) {
        return base::Fail(base::New("malformed signature: bad length"));
    }
    sig = sig.first(T);
    if (sig[2] != 0x02) return base::Fail(base::New("malformed signature: no 1st int marker"));
    const size_t rLen = sig[3];
    if (rLen == 0 || rLen > T - 7) {
        return base::Fail(base::New("malformed signature: bogus R length"));
    }
    base::ByteSpan rBytes = sig.subspan(4, rLen);
    if (der) {
        auto err = canonicalPadding(rBytes);
        if (err == errNegativeValue) return base::Fail(base::New("signature R is negative"));
        if (err) return base::Fail(base::New("signature R is excessively padded"));
    }
    BigInt R = BigFromBytes(rBytes);
    // rLen <= T - 7 keeps both offsets below inside the T bytes.
    if (sig[4 + rLen] != 0x02) {
        return base::Fail(base::New("malformed signature: no 2nd int marker"));
    }
    const size_t sLen = sig[5 + rLen];
    if (sLen == 0 || sLen > T - rLen - 6) {
        return base::Fail(base::New("malformed signature: bogus S length"));
    }
    base::ByteSpan sBytes = sig.subspan(6 + rLen, sLen);
    if (der) {
        auto err = canonicalPadding(sBytes);
        if (err == errNegativeValue) return base::Fail(base::New("signature S is negative"));
        if (err) return base::Fail(base::New("signature S is excessively padded"));
    }
    BigInt S = BigFromBytes(sBytes);
    if (rLen + sLen + 6 != T) {
        return base::Fail(
            base::Errorf("malformed signature: bad final length {} != {}", rLen + sLen + 6, T));
    }
    const BigInt& N = curve->Params().N;
    if (R <= 0) return base::Fail(base::New("signature R isn't 1 or more"));
    if (S <= 0) return base::Fail(base::New("signature S isn't 1 or more"));
    if (R >= N) return base::Fail(base::New("signature R is >= curve.N"));
    if (S >= N) return base::Fail(base::New("signature S is >= curve.N"));
    return Signature(std::move(R), std::move(S), SignatureTypeECDSA);
}

// The leading bytes of the digest, as many as N has, read big-endian.
BigInt hashToInt(base::ByteSpan hash) {
    if (hash.size() > 32) hash = hash.first(32);
    return BigFromBytes(hash);
}

void keyToAffine(const ECDSAPublicKey& key, affinePoint& p) {
    bigAffineToField(key.X, key.Y, p.x, p.y);
}

scalarVal toScalar(const BigInt& v) {
    uint8_t b[32];
    BigPutBytes(v, b, 32);
    scalarVal s;
    s.SetBytes(b);
    return s;
}

// The fixed-width form of ecdsaVerify for keys on this package's curve: the same
// equations, kept in Jacobian form, with x(Q) compared to R as X = R * Z^2.
bool verifyECDSAKoblitz(const PublicKey& key, base::ByteSpan hash, const BigInt& R,
                        const BigInt& S) {
    const KoblitzCurve* c = S256();
    if (R <= 0 || S <= 0 || R >= c->params.N || S >= c->params.N) return false;
    scalarVal r = toScalar(R), s = toScalar(S), e;
    e.SetByteSlice(hash.first(std::min<size_t>(hash.size(), 32)));
    scalarVal w = scalarVal::Inverse(s);
    scalarVal u1 = scalarVal::Mul(e, w), u2 = scalarVal::Mul(r, w);

    affinePoint p;
    keyToAffine(key, p);
    jacobianPoint q;
    combinedMult(q, p, u2, u1);
    if (q.inf) return false;

    // x(Q) is below P; x mod N = R holds for x = R or, when R + N < P, x = R + N.
    fieldVal X = q.X, zz, rz;
    X.Normalize();
    zz.SquareVal(q.Z);
    uint8_t rb[32];
    BigPutBytes(R, rb, 32);
    fieldVal fr;
    fr.SetBytes(rb);
    rz.Mul2(fr, zz).Normalize();
    if (rz.Equals(X)) return true;
    BigInt rn = R + c->params.N;
    if (rn >= c->params.P) return false;
    BigPutBytes(rn, rb, 32);
    fr.SetBytes(rb);
    rz.Mul2(fr, zz).Normalize();
    return rz.Equals(X);
}

bool verifySchnorr(const PublicKey& key, base::ByteSpan hash, const BigInt& R, const BigInt& S) {
    const KoblitzCurve* c = S256();
    if (key.Curve != c) return false;
    if (S >= c->params.N || R >= c->params.P) return false;

    base::Bytes msg(32);
    BigPutBytes(R, msg.data(), 32);
    base::Bytes pk = key.SerializeCompressed();
    msg.insert(msg.end(), pk.begin(), pk.end());
    msg.insert(msg.end(), hash.begin(), hash.end());
    chainhash::Hash h = chainhash::HashH(msg);
    scalarVal e;
    e.SetBytes(h.data());
    e = scalarVal::Negate(e);

    affinePoint p;
    keyToAffine(key, p);
    jacobianPoint q;
    combinedMult(q, p, e, toScalar(S));
    if (q.inf) return false;

    // Y * Z has the quadratic character of the affine y.
    fieldVal yz;
    yz.Mul2(q.Y, q.Z).Normalize();
    if (yz.Jacobi() != 1) return false;

    fieldVal X = q.X, zz, fr, rz;
    X.Normalize();
    zz.SquareVal(q.Z);
    uint8_t rb[32];
    BigPutBytes(R, rb, 32);
    fr.SetBytes(rb);
    rz.Mul2(fr, zz).Normalize();
    return rz.Equals(X);
}

// Minimal big-endian bytes, a single zero for zero, and a zero in front when the
// top bit is set.
base::Bytes canonicalizeInt(const BigInt& v) {
    base::Bytes b = BigBytes(v);
    if (b.empty()) b.push_back(0x00);
    if (b[0] & 0x80) b.insert(b.begin(), 0x00);
    return b;
}

base::Result<PublicKey> recoverKeyFromSignature(const KoblitzCurve* curve, const BigInt& R,
                                                const BigInt& S, base::ByteSpan hash,
                                                unsigned iter) {
    const BigInt& N = curve->params.N;
    const BigInt& P = curve->params.P;
    BigInt x = N * BigInt(iter / 2) + R;
    if (x >= P) return base::Fail(base::New("calculated Rx is larger than curve P"));
    auto y = decompressPoint(curve, x, iter % 2 == 1);
    if (!y) return base::Fail(y.error());
    BigInt e = hashToInt(hash);
    auto rInv = BigModInverse(R, N);
    if (!rInv) return base::Fail(base::New("signature R has no inverse modulo curve N"));
    BigInt u2 = (S * *rInv) % N;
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
    return x % N == r;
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
    BigInt sLow = S > c->halfOrder ? BigInt(c->params.N - S) : S;
    base::Bytes rb = canonicalizeInt(R), sb = canonicalizeInt(sLow);
    base::Bytes out;
    out.reserve(6 + rb.size() + sb.size());
    out.push_back(0x30);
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
