#pragma once

// The secp256k1 curve: affine operations on arbitrary-precision integers (the
// generic elliptic-curve interface that ECDSA verification runs over) backed by
// fixed-width Jacobian arithmetic, the endomorphism split and a table of
// multiples of G built on first use.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "vornec/bigint.h"
#include "vornec/field.h"

namespace vornec {

// The parameters of a short Weierstrass curve y^2 = x^3 + B over the prime P.
struct CurveParams {
    BigInt P;   // field prime
    BigInt N;   // order of G
    BigInt B;   // constant of the curve equation
    BigInt Gx;  // generator
    BigInt Gy;
    int BitSize = 0;
    std::string Name;
};

using AffinePair = std::pair<BigInt, BigInt>;

// The generic elliptic-curve interface. Points are affine pairs of non-negative
// integers; (0, 0) is the point at infinity. Scalars are big-endian bytes.
// Implementations are immutable and safe to use from any number of threads.
class EllipticCurve {
  public:
    virtual ~EllipticCurve() = default;
    virtual AffinePair Add(const BigInt& x1, const BigInt& y1, const BigInt& x2,
                           const BigInt& y2) const = 0;
    virtual AffinePair Double(const BigInt& x1, const BigInt& y1) const = 0;
    virtual bool IsOnCurve(const BigInt& x, const BigInt& y) const = 0;
    virtual const CurveParams& Params() const = 0;
    virtual AffinePair ScalarBaseMult(base::ByteSpan k) const = 0;
    virtual AffinePair ScalarMult(const BigInt& Bx, const BigInt& By, base::ByteSpan k) const = 0;
};

struct affinePoint;

class KoblitzCurve final : public EllipticCurve {
  public:
    AffinePair Add(const BigInt& x1, const BigInt& y1, const BigInt& x2,
                   const BigInt& y2) const override;
    AffinePair Double(const BigInt& x1, const BigInt& y1) const override;
    // y^2 = x^3 + 7 modulo P. Values at or above P act as their remainder, so
    // callers test the range first.
    bool IsOnCurve(const BigInt& x, const BigInt& y) const override;
    const CurveParams& Params() const override { return params; }
    // k * G. A scalar longer than 32 bytes is reduced modulo N first.
    AffinePair ScalarBaseMult(base::ByteSpan k) const override;
    // k * (Bx, By), with k treated as for ScalarBaseMult.
    AffinePair ScalarMult(const BigInt& Bx, const BigInt& By, base::ByteSpan k) const override;

    // (P + 1) / 4, the exponent that gives square roots modulo P.
    const BigInt& QPlus1Div4() const { return q; }

    CurveParams params;
    BigInt q;
    int H = 1;
    BigInt halfOrder;
    int byteSize = 32;
    // bytePoints[i][j] = j * 256^(31 - i) * G in affine form; entry 0 is unused.
    const affinePoint (*bytePoints)[256] = nullptr;
    BigInt lambda;
    fieldVal beta;
    BigInt a1, b1, a2, b2;
    // The odd multiples 1, 3, .., 2^(w-1) - 1 of G and then of 2^128 * G in affine
    // form, for G's share of a combined multiplication (w = gWindow in jacobian.h).
    const affinePoint* gOddMultiples = nullptr;

  private:
    friend const KoblitzCurve* S256();
    KoblitzCurve() = default;
};

// The one secp256k1 curve; built on the first call, read-only afterwards.
const KoblitzCurve* S256();

// The signed-digit form of big-endian k: positive and negative digit bytes, one
// byte longer than k when the top digit carries out, else k's length.
std::pair<base::Bytes, base::Bytes> NAF(base::ByteSpan k);

}  // namespace vornec
