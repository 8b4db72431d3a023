#pragma once

// Package-internal point arithmetic on field values.

#include <cstdint>

#include "base/bytes.h"
#include "vornec/curve.h"
#include "vornec/field.h"
#include "vornec/scalar.h"

namespace vornec {

// An affine point with normalised (or magnitude 1) coordinates.
struct affinePoint {
    fieldVal x, y;
};

// (X / Z^2, Y / Z^3), or the point at infinity when inf is set. X and Y of
// finite points have magnitude 1, Z at most 2.
struct jacobianPoint {
    fieldVal X, Y, Z;
    bool inf = true;
};

void doubleJacobian(jacobianPoint& r, const jacobianPoint& a);
// a + b, b affine (Z = 1). When zr is given and the sum took the general path
// (neither a doubling nor infinity), *zr receives r.Z / a.Z.
void addMixed(jacobianPoint& r, const jacobianPoint& a, const affinePoint& b,
              fieldVal* zr = nullptr);
void addJacobian(jacobianPoint& r, const jacobianPoint& a, const jacobianPoint& b);

// The same operations on field triples: (0, 0, 0) is infinity on output; on
// input a zero Z, or X and Y both zero, counts as infinity.
void addJacobian(const fieldVal& X1, const fieldVal& Y1, const fieldVal& Z1, const fieldVal& X2,
                 const fieldVal& Y2, const fieldVal& Z2, fieldVal& X3, fieldVal& Y3, fieldVal& Z3);
void doubleJacobian(const fieldVal& X1, const fieldVal& Y1, const fieldVal& Z1, fieldVal& X3,
                    fieldVal& Y3, fieldVal& Z3);

// k * p by the endomorphism split and two width-5 signed-digit forms.
void scalarMultPoint(jacobianPoint& r, const affinePoint& p, const scalarVal& k);
// Adds k * G into r using the byte table; k is up to 32 big-endian bytes, read
// as they stand (no reduction).
void addScalarBaseMult(jacobianPoint& r, base::ByteSpan k);

// Window of G's signed digits in combinedMult; the curve holds 2^(w-2) odd
// multiples each of G and of 2^128 * G.
inline constexpr int gWindow = 14;
inline constexpr int gTableSize = 1 << (gWindow - 2);

// r = k * p + g * G in one pass of doublings shared by both products (the
// verification equations). p need not be on the curve.
void combinedMult(jacobianPoint& r, const affinePoint& p, const scalarVal& k, const scalarVal& g);

void bigAffineToField(const BigInt& x, const BigInt& y, fieldVal& fx, fieldVal& fy);
AffinePair fieldJacobianToBigAffine(fieldVal& X, fieldVal& Y, fieldVal& Z);
AffinePair jacobianToBigAffine(const jacobianPoint& p);
// The triple of a point (0, 0, 0 for infinity).
void jacobianToTriple(const jacobianPoint& p, fieldVal& X, fieldVal& Y, fieldVal& Z);

// Scalars longer than 32 bytes become their remainder modulo N.
base::Bytes moduloReduce(base::ByteSpan k);

// The width-w signed-digit form of k, least significant digit first; returns the
// number of digits (at most 262).
int wnaf(int8_t out[264], const scalarVal& k, int w);

}  // namespace vornec
