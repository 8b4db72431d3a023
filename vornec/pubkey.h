#pragma once

// secp256k1 public keys: parsing of the compressed, uncompressed and hybrid
// encodings with every range and curve test, and writing them back.

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "vornec/bigint.h"
#include "vornec/curve.h"

namespace vornec {

inline constexpr size_t PubKeyBytesLenCompressed = 33;
inline constexpr size_t PubKeyBytesLenUncompressed = 65;
inline constexpr size_t PubKeyBytesLenHybrid = 65;
inline constexpr size_t PrivKeyBytesLen = 32;
inline constexpr uint8_t pubkeyCompressed = 0x02;
inline constexpr uint8_t pubkeyUncompressed = 0x04;
inline constexpr uint8_t pubkeyHybrid = 0x06;

// A public key of the generic ECDSA interface: a point on a curve.
struct ECDSAPublicKey {
    const EllipticCurve* Curve = nullptr;
    BigInt X;
    BigInt Y;
};

// A secp256k1 public key. Immutable after parsing; may be shared between threads.
struct PublicKey : ECDSAPublicKey {
    PublicKey() = default;
    PublicKey(const EllipticCurve* curve, BigInt x, BigInt y)
        : ECDSAPublicKey{curve, std::move(x), std::move(y)} {}

    // The same record seen as a generic ECDSA key (no copy).
    const ECDSAPublicKey& ToECDSA() const { return *this; }

    base::Bytes SerializeCompressed() const;
    base::Bytes SerializeUncompressed() const;
    base::Bytes SerializeHybrid() const;
    // True when both coordinates are equal; the curves are not compared.
    bool IsEqual(const PublicKey& other) const { return X == other.X && Y == other.Y; }

    // The curve's operations, forwarded.
    AffinePair Add(const BigInt& x1, const BigInt& y1, const BigInt& x2, const BigInt& y2) const {
        return Curve->Add(x1, y1, x2, y2);
    }
    AffinePair Double(const BigInt& x1, const BigInt& y1) const { return Curve->Double(x1, y1); }
    bool IsOnCurve(const BigInt& x, const BigInt& y) const { return Curve->IsOnCurve(x, y); }
    const CurveParams& Params() const { return Curve->Params(); }
    AffinePair ScalarBaseMult(base::ByteSpan k) const { return Curve->ScalarBaseMult(k); }
    AffinePair ScalarMult(const BigInt& bx, const BigInt& by, base::ByteSpan k) const {
        return Curve->ScalarMult(bx, by, k);
    }
};

// Parses any of the three encodings and checks that the point lies on the curve
// with both coordinates below P.
base::Result<PublicKey> ParsePubKey(base::ByteSpan b, const EllipticCurve* curve);

// The y with the wanted parity (true = odd) for which (x, y) is on the curve, or
// "invalid square root".
base::Result<BigInt> decompressPoint(const EllipticCurve* curve, const BigInt& x, bool ybit);

// ParsePubKey on secp256k1 with the point written as X then Y, 32 big-endian bytes
// each, computed in the field alone: the same tests, failures and order of them.
base::Error ParsePubKeyS256(base::ByteSpan b, uint8_t xy[64]);

// 33 bytes with a first byte of 0x02 or 0x03; the point itself is not checked.
bool IsCompressedPubKey(base::ByteSpan b);

}  // namespace vornec
