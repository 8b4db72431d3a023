/*
 * Adds, doubles and multiplies points of the curve y^2 = x^3 + 7. Points stay in Jacobian form,
 * where (X, Y, Z) stands for (X / Z^2, Y / Z^3) and a flag marks infinity, so the costly field
 * inversion is left to the final conversion. Multiplication splits the scalar in two halves,
 * recodes them as sparse signed digits and adds precomputed odd multiples while doubling. S256
 * builds the constants and the tables of G once; the KoblitzCurve methods wrap all this for big
 * integers, with the pair (0, 0) as infinity.
 */
#include "vornec/curve.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "vornec/jacobian.h"

namespace vornec {

// ---- Jacobian arithmetic (magnitudes in the trailing comments) ----

// A finite point of the prime-order group never has y = 0, so only the flag is
// tested here; the triple form below tests the coordinates.
void doubleJacobian(jacobianPoint& r, const jacobianPoint& a) {
    // For infinity only the flag is set. X, Y and Z keep whatever r held, so they must not be read
    // while inf is true.
    if (a.inf) {
        r.inf = true;
        return;
    }
    fieldVal A, B, C, D, E, F, t, X3, Y3, Z3;
    A.SquareVal(a.X);
    B.SquareVal(a.Y);
    C.SquareVal(B);
    t.Add2(a.X, B).Square();
    D.NegateVal(A, 1).Add(t);
    t.NegateVal(C, 1);
    D.Add(t).MulInt(2).NormalizeWeak();  // 10 -> 1
    E = A;
    E.MulInt(3);  // 3
    F.SquareVal(E);
    t = D;
    t.MulInt(2);
    X3.NegateVal(t, 2).Add(F);  // 4
    t.NegateVal(X3, 4).Add(D);  // 6
    Y3.Mul2(E, t);
    t = C;
    t.MulInt(8);
    t.Negate(8);
    Y3.Add(t);                    // 10
    Z3.Mul2(a.Y, a.Z).MulInt(2);  // 2: Z only ever feeds products
    // Everything needed from a has been read by now, so r may be the same object as a, as the
    // multiplication loops require. X and Y leave with magnitude 1 because the additions negate
    // them with bound 1; Z leaves with 2.
    r.X = X3.NormalizeWeak();
    r.Y = Y3.NormalizeWeak();
    r.Z = Z3;
    r.inf = false;
}

namespace {
// The common tail of the additions: with H = U2 - U1 and R = S2 - S1 (both of
// magnitude 3) and U1, S1 of magnitude 1, Z3 = zh * 2.
void addTail(jacobianPoint& r, const fieldVal& U1, const fieldVal& S1, const fieldVal& H,
             fieldVal R, const fieldVal& zh) {
    fieldVal HH, I, J, V, X3, Y3, t;
    HH.SquareVal(H);
    I = HH;
    I.MulInt(4);  // 4
    J.Mul2(H, I);
    R.MulInt(2);  // 6
    V.Mul2(U1, I);
    X3.SquareVal(R);
    t.NegateVal(J, 1);
    X3.Add(t);
    t = V;
    t.MulInt(2);
    t.Negate(2);
    X3.Add(t);                  // 6
    t.NegateVal(X3, 6).Add(V);  // 8
    Y3.Mul2(R, t);
    t.Mul2(S1, J).MulInt(2);
    t.Negate(2);
    Y3.Add(t);  // 4
    r.X = X3.NormalizeWeak();
    r.Y = Y3.NormalizeWeak();
    r.Z = zh;
    r.Z.MulInt(2);
    r.inf = false;
}
}  // namespace

// Adds b as a point with Z = 1. It has no way to say infinity, so a caller must deal with a (0, 0)
// pair beforehand. When zr is given it receives the new Z divided by a's Z, but it stays unwritten
// when a is infinity or when the points are equal or opposite.
void addMixed(jacobianPoint& r, const jacobianPoint& a, const affinePoint& b, fieldVal* zr) {
    if (a.inf) {
        r.X = b.x;
        r.Y = b.y;
        r.Z = fieldOne;
        r.inf = false;
        return;
    }
    fieldVal Z1Z1, U2, S2, H, R;
    Z1Z1.SquareVal(a.Z);
    U2.Mul2(b.x, Z1Z1);
    S2.Mul2(b.y, a.Z).Mul(Z1Z1);
    H.NegateVal(a.X, 1).Add(U2);  // 3
    R.NegateVal(a.Y, 1).Add(S2);  // 3
    // H = 0 means equal x, where the general formula would break down with Z = 0. If R is zero
    // too, the points are the same and the sum is a doubling; otherwise they are opposite and
    // cancel.
    if (H.NormalizesToZero()) {
        if (R.NormalizesToZero()) {
            jacobianPoint copy = a;
            doubleJacobian(r, copy);
        } else {
            r.inf = true;
        }
        return;
    }
    fieldVal zh;
    zh.Mul2(a.Z, H);
    if (zr) {
        *zr = H;
        // The tail returns Z = 2 * a.Z * H, so the ratio is 2H.
        zr->MulInt(2).NormalizeWeak();
    }
    const fieldVal X1 = a.X, Y1 = a.Y;
    addTail(r, X1, Y1, H, R, zh);
}

// Each point is scaled by the other's powers of Z, which puts both over one denominator before
// they are compared. r may be a or b, since the values taken from them are in locals before r is
// written.
void addJacobian(jacobianPoint& r, const jacobianPoint& a, const jacobianPoint& b) {
    if (a.inf) {
        r = b;
        return;
    }
    if (b.inf) {
        r = a;
        return;
    }
    fieldVal Z1Z1, Z2Z2, U1, U2, S1, S2, H, R;
    Z1Z1.SquareVal(a.Z);
    Z2Z2.SquareVal(b.Z);
    U1.Mul2(a.X, Z2Z2);
    U2.Mul2(b.X, Z1Z1);
    S1.Mul2(a.Y, b.Z).Mul(Z2Z2);
    S2.Mul2(b.Y, a.Z).Mul(Z1Z1);
    H.NegateVal(U1, 1).Add(U2);  // 3
    R.NegateVal(S1, 1).Add(S2);  // 3
    if (H.NormalizesToZero()) {
        if (R.NormalizesToZero()) {
            jacobianPoint copy = a;
            doubleJacobian(r, copy);
        } else {
            r.inf = true;
        }
        return;
    }
    fieldVal zh;
    zh.Mul2(a.Z, b.Z).Mul(H);
    addTail(r, U1, S1, H, R, zh);
}

namespace {
jacobianPoint fromTriple(const fieldVal& X, const fieldVal& Y, const fieldVal& Z) {
    jacobianPoint p;
    p.X = X;
    p.Y = Y;
    p.Z = Z;
    p.X.NormalizeWeak();
    p.Y.NormalizeWeak();
    p.Z.NormalizeWeak();
    // A triple carries no flag, so infinity is recognised by Z = 0 or by X = Y = 0, a pair that
    // cannot lie on the curve because 0 is not 7.
    p.inf = p.Z.NormalizesToZero() || (p.X.NormalizesToZero() && p.Y.NormalizesToZero());
    return p;
}
}  // namespace

void jacobianToTriple(const jacobianPoint& p, fieldVal& X, fieldVal& Y, fieldVal& Z) {
    if (p.inf) {
        X.Zero();
        Y.Zero();
        Z.Zero();
        return;
    }
    X = p.X;
    Y = p.Y;
    Z = p.Z;
    X.Normalize();
    Y.Normalize();
    Z.Normalize();
}

void addJacobian(const fieldVal& X1, const fieldVal& Y1, const fieldVal& Z1, const fieldVal& X2,
                 const fieldVal& Y2, const fieldVal& Z2, fieldVal& X3, fieldVal& Y3, fieldVal& Z3) {
    // The inputs are copied first, so an output may be the same object as an input.
    jacobianPoint a = fromTriple(X1, Y1, Z1), b = fromTriple(X2, Y2, Z2), r;
    addJacobian(r, a, b);
    jacobianToTriple(r, X3, Y3, Z3);
}

void doubleJacobian(const fieldVal& X1, const fieldVal& Y1, const fieldVal& Z1, fieldVal& X3,
                    fieldVal& Y3, fieldVal& Z3) {
    jacobianPoint a = fromTriple(X1, Y1, Z1), r;
    // The flag form would turn Y = 0 into a point marked finite with Z = 0, so the flag is set
    // here.
    if (a.Y.NormalizesToZero()) a.inf = true;
    doubleJacobian(r, a);
    jacobianToTriple(r, X3, Y3, Z3);
}

// ---- scalar multiplication ----

namespace {
// The first position at or after bit whose bit differs from carry (k's bits
// above 255 are zero), or 256 when there is none below it.
inline int nextDifferent(const scalarVal& k, int bit, int carry) {
    while (bit < 256) {
        const int limb = bit >> 6, off = bit & 63;
        // Inverting the limb when carry is 1 makes this a search for the lowest set bit in both
        // cases. For k = 7, carry 1 and bit 0, the first differing bit is 3.
        const uint64_t w = (carry ? ~k.d[limb] : k.d[limb]) >> off;
        if (w != 0) return bit + __builtin_ctzll(w);
        bit = (limb + 1) << 6;
    }
    return 256;
}

// Recodes k as digits that are zero or odd, below 2^(w-1) in size, with nonzero ones at least w
// places apart, and returns one past the highest nonzero place. A window with its top bit set
// becomes negative and carries 1 upwards. For k = 31, w = 5 the window 31 becomes -1 at place 0
// and the carry puts 1 at place 5: 32 - 1 = 31. The whole array is cleared, so callers may read
// past the returned length.
template <class Digit>
int wnafInto(Digit out[264], const scalarVal& k, int w) {
    std::fill(out, out + 264, Digit(0));
    int len = 256;
    while (len > 0 && k.Bits(len - 1, 1) == 0) len--;
    int carry = 0, bit = 0, digits = 0;
    while (bit < len) {
        // Bits equal to the carry give zero digits.
        bit = std::min(nextDifferent(k, bit, carry), len);
        if (bit == len) break;
        int word = int(k.Bits(bit, w)) + carry;
        carry = (word >> (w - 1)) & 1;
        word -= carry << w;
        out[bit] = Digit(word);
        digits = bit + 1;
        bit += w;
    }
    // A carry is left only when the last window's top bit was a set bit of k, so bit is at most
    // len here and the write stays within the array.
    if (carry) {
        out[bit] = 1;
        digits = bit + 1;
    }
    return digits;
}
}  // namespace

int wnaf(int8_t out[264], const scalarVal& k, int w) { return wnafInto(out, k, w); }

namespace {
// Digits of width 5 are odd and lie between -15 and 15, so eight multiples and their negations
// cover them.
constexpr int kWindow = 5;
constexpr int kTableSize = 1 << (kWindow - 2);  // odd multiples 1P .. 15P

// The multiple for digit d sits at (|d| - 1) / 2: 7 takes pos[3], which is 7P, and -5 takes
// neg[2], which is -5P. Zero adds nothing.
inline void addDigit(jacobianPoint& r, int d, const jacobianPoint* pos, const jacobianPoint* neg) {
    if (d > 0) {
        addJacobian(r, r, pos[(d - 1) / 2]);
    } else if (d < 0) {
        addJacobian(r, r, neg[(-d - 1) / 2]);
    }
}
}  // namespace

namespace {
inline void addDigitAffine(jacobianPoint& r, int d, const affinePoint* pos,
                           const affinePoint* neg) {
    if (d > 0) {
        addMixed(r, r, pos[(d - 1) / 2]);
    } else if (d < 0) {
        addMixed(r, r, neg[(-d - 1) / 2]);
    }
}

bool onCurve(const fieldVal& x, const fieldVal& y) {
    fieldVal lhs, rhs;
    lhs.SquareVal(y).Normalize();
    rhs.SquareVal(x).Mul(x).AddInt(7).Normalize();
    return lhs.Equals(rhs);
}

// The odd multiples 1p, 3p, .., 15p of p (on the curve), of lambda * p and their
// negations, as affine points of the curve scaled by zScale: a point (X, Y, Z)
// made from them stands for (X, Y, Z * zScale) on the curve. The multiples are
// made with mixed additions of 2p on the curve scaled so that 2p has Z = 1, then
// brought to one shared Z by their Z ratios; no inversion is needed.
struct oddMultiples {
    affinePoint a1[kTableSize], an1[kTableSize], a2[kTableSize], an2[kTableSize];
    fieldVal zScale;

    // Needs a finite p on the curve: the chain of additions below relies on the prime group order
    // to avoid the equal and opposite cases, in which addMixed would leave a ratio in zr
    // unwritten.
    oddMultiples(const fieldVal& px, const fieldVal& py) {
        jacobianPoint p0, d;
        p0.X = px;
        p0.Y = py;
        p0.Z = fieldOne;
        p0.inf = false;
        doubleJacobian(d, p0);
        const affinePoint dA = {d.X, d.Y};
        fieldVal zd2, zd3;
        zd2.SquareVal(d.Z);
        zd3.Mul2(zd2, d.Z);

        jacobianPoint t[kTableSize];
        fieldVal zr[kTableSize];
        // Multiplying x by Z^2 and y by Z^3 of 2p moves p to the scaled curve, where 2p is simply
        // (d.X, d.Y). The addition and doubling formulas do not use the constant 7, so they hold
        // there unchanged.
        t[0].X.Mul2(px, zd2);
        t[0].Y.Mul2(py, zd3);
        t[0].Z = fieldOne;
        t[0].inf = false;
        // (2i + 1) p never equals +-2p in a group of prime order above 2i + 3.
        for (int i = 1; i < kTableSize; i++) addMixed(t[i], t[i - 1], dA, &zr[i]);

        const fieldVal& beta = S256()->beta;
        fieldVal scale = fieldOne, s2, s3;
        // Walks down from the last multiple, whose Z becomes the shared one. scale is that Z
        // divided by the Z of t[i], built from the stored ratios: for i = 5 it is zr[7] * zr[6].
        // zr[0] is never set and never read.
        for (int i = kTableSize - 1; i >= 0; i--) {
            if (i < kTableSize - 1) {
                scale.Mul(zr[i + 1]);
                s2.SquareVal(scale);
                s3.Mul2(s2, scale);
                a1[i].x.Mul2(t[i].X, s2);
                a1[i].y.Mul2(t[i].Y, s3);
            } else {
                a1[i].x = t[i].X;
                a1[i].y = t[i].Y;
            }
            an1[i].x = a1[i].x;
            an1[i].y.NegateVal(a1[i].y, 1).NormalizeWeak();
            // Multiplying x by beta gives lambda times the point with y unchanged, so the second
            // pair of tables costs one product per entry and reuses both y values.
            a2[i].x.Mul2(a1[i].x, beta);
            a2[i].y = a1[i].y;
            an2[i].x = a2[i].x;
            an2[i].y = an1[i].y;
        }
        zScale.Mul2(t[kTableSize - 1].Z, d.Z);
    }
};

// r + (b.x, +-b.y) for b an affine point of the curve while r is on the curve
// scaled by zs (see oddMultiples): there b stands for (b.x zs^2, b.y zs^3), so
// this is a mixed addition with one product more.
void addScaled(jacobianPoint& r, const affinePoint& b, bool negate, const fieldVal& zs) {
    if (r.inf) {
        fieldVal z2, z3;
        z2.SquareVal(zs);
        z3.Mul2(z2, zs);
        r.X.Mul2(b.x, z2);
        r.Y.Mul2(b.y, z3);
        if (negate) r.Y.Negate(1).NormalizeWeak();
        r.Z = fieldOne;
        r.inf = false;
        return;
    }
    fieldVal az, Z1Z1, U2, S2, H, R;
    // az is the Z that r has on the unscaled curve, which brings b to r's denominator. The new Z
    // further down is built from r.Z alone, so r stays on the scaled curve; mixing the two would
    // spoil later additions.
    az.Mul2(r.Z, zs);
    Z1Z1.SquareVal(az);
    U2.Mul2(b.x, Z1Z1);
    S2.Mul2(b.y, az).Mul(Z1Z1);
    H.NegateVal(r.X, 1).Add(U2);  // 3
    if (negate) {
        // Negating b flips S2, so R = S2 - Y becomes -(S2 + Y), and the table needs no negated
        // copies.
        R.Add2(S2, r.Y).Negate(2);  // 3
    } else {
        R.NegateVal(r.Y, 1).Add(S2);  // 3
    }
    if (H.NormalizesToZero()) {
        if (R.NormalizesToZero()) {
            doubleJacobian(r, r);
        } else {
            r.inf = true;
        }
        return;
    }
    fieldVal zh;
    zh.Mul2(r.Z, H);
    const fieldVal X1 = r.X, Y1 = r.Y;
    addTail(r, X1, Y1, H, R, zh);
}

inline void addGDigit(jacobianPoint& r, int d, const affinePoint* odd, const fieldVal& zs) {
    if (d > 0) {
        addScaled(r, odd[(d - 1) / 2], false, zs);
    } else if (d < 0) {
        addScaled(r, odd[(-d - 1) / 2], true, zs);
    }
}

// k * p for p on the curve, plus g * G when gDigits are given (G's signed digits
// of the low and the high 128 bits of g, and their lengths).
void scalarMultOnCurve(jacobianPoint& r, const fieldVal& px, const fieldVal& py,
                       const scalarVal& k1, bool neg1, const scalarVal& k2, bool neg2,
                       const int16_t (*gDigits)[264] = nullptr, const int* gLens = nullptr) {
    // k is given as (+-k1) + (+-k2) * lambda with halves of about 128 bits, so a single run of
    // doublings serves both. A negative half swaps its positive and negative tables instead of
    // changing its digits.
    const oddMultiples m(px, py);
    const affinePoint* pos1 = neg1 ? m.an1 : m.a1;
    const affinePoint* ng1 = neg1 ? m.a1 : m.an1;
    const affinePoint* pos2 = neg2 ? m.an2 : m.a2;
    const affinePoint* ng2 = neg2 ? m.a2 : m.an2;
    int8_t w1[264], w2[264];
    int l1 = wnaf(w1, k1, kWindow), l2 = wnaf(w2, k2, kWindow);
    int top = std::max(l1, l2);
    const affinePoint* gOdd = S256()->gOddMultiples;
    // Places above a scalar's own length hold zero digits, so one loop from the highest length
    // serves all of them. gLens must be given whenever gDigits is.
    if (gDigits) top = std::max({top, gLens[0], gLens[1]});
    r.inf = true;
    for (int i = top - 1; i >= 0; i--) {
        doubleJacobian(r, r);
        addDigitAffine(r, w1[i], pos1, ng1);
        addDigitAffine(r, w2[i], pos2, ng2);
        if (gDigits) {
            addGDigit(r, gDigits[0][i], gOdd, m.zScale);
            // The second half of the table holds multiples of 2^128 * G, so the high half of g is
            // added at the same places as the low half.
            addGDigit(r, gDigits[1][i], gOdd + gTableSize, m.zScale);
        }
    }
    // Returns from the scaled curve to the real one. An infinite r is left out because its
    // coordinates mean nothing.
    if (!r.inf) r.Z.Mul(m.zScale);
}
}  // namespace

// Sets r to k * p + g * G, sharing the doublings between both products. Either part may vanish: a
// zero k or a (0, 0) point leaves only g * G, and a zero g adds nothing.
void combinedMult(jacobianPoint& r, const affinePoint& p, const scalarVal& k, const scalarVal& g) {
    r.inf = true;
    fieldVal px = p.x, py = p.y;
    px.Normalize();
    py.Normalize();
    const bool noP = k.IsZero() || (px.IsZero() && py.IsZero());
    // The shared tables hold only for points of the curve, so for any other pair the two products
    // are computed apart, and the second is added onto r.
    if (!noP && !onCurve(px, py)) {
        scalarMultPoint(r, p, k);
        uint8_t gb[32];
        g.PutBytes(gb);
        addScalarBaseMult(r, gb);
        return;
    }
    // g = lo + 2^128 * hi, which halves the number of doublings that G needs.
    scalarVal lo, hi;
    lo.d[0] = g.d[0];
    lo.d[1] = g.d[1];
    hi.d[0] = g.d[2];
    hi.d[1] = g.d[3];
    int16_t gDigits[2][264];
    int gLens[2] = {wnafInto(gDigits[0], lo, gWindow), wnafInto(gDigits[1], hi, gWindow)};
    // No table of p exists here, so r is on the real curve and the scale is one.
    if (noP) {
        const affinePoint* gOdd = S256()->gOddMultiples;
        for (int i = std::max(gLens[0], gLens[1]) - 1; i >= 0; i--) {
            doubleJacobian(r, r);
            addGDigit(r, gDigits[0][i], gOdd, fieldOne);
            addGDigit(r, gDigits[1][i], gOdd + gTableSize, fieldOne);
        }
        return;
    }
    scalarVal k1, k2;
    bool neg1, neg2;
    scalarVal::SplitLambda(k, k1, neg1, k2, neg2);
    scalarMultOnCurve(r, px, py, k1, neg1, k2, neg2, gDigits, gLens);
}

// Sets r to k * p; a zero k or the pair (0, 0) gives infinity. The coordinates are normalized on
// copies first, because the zero and curve tests compare them.
void scalarMultPoint(jacobianPoint& r, const affinePoint& p, const scalarVal& k) {
    r.inf = true;
    if (k.IsZero()) return;
    fieldVal px = p.x, py = p.y;
    px.Normalize();
    py.Normalize();
    if (px.IsZero() && py.IsZero()) return;

    scalarVal k1, k2;
    bool neg1, neg2;
    scalarVal::SplitLambda(k, k1, neg1, k2, neg2);
    if (onCurve(px, py)) {
        scalarMultOnCurve(r, px, py, k1, neg1, k2, neg2);
        return;
    }

    // A point off the curve (the generic interface allows any pair): plain
    // Jacobian additions, whose results stay well defined whatever happens.

    // Odd multiples of p, of lambda * p = (beta * x, y), and their negations.
    jacobianPoint t1[kTableSize], n1[kTableSize], t2[kTableSize], n2[kTableSize];
    t1[0].X = px;
    t1[0].Y = py;
    t1[0].Z = fieldOne;
    t1[0].inf = false;
    jacobianPoint twice;
    doubleJacobian(twice, t1[0]);
    // The full addition is used because it copes with equal, opposite and infinite points, which
    // can turn up among multiples of an arbitrary pair.
    for (int i = 1; i < kTableSize; i++) addJacobian(t1[i], t1[i - 1], twice);
    const fieldVal& beta = S256()->beta;
    for (int i = 0; i < kTableSize; i++) {
        t2[i] = t1[i];
        t2[i].X.Mul(beta);
        n1[i] = t1[i];
        n1[i].Y.Negate(1).NormalizeWeak();
        n2[i] = t2[i];
        n2[i].Y = n1[i].Y;
        if (t1[i].inf) n1[i].inf = n2[i].inf = t2[i].inf = true;
    }
    const jacobianPoint* pos1 = neg1 ? n1 : t1;
    const jacobianPoint* ng1 = neg1 ? t1 : n1;
    const jacobianPoint* pos2 = neg2 ? n2 : t2;
    const jacobianPoint* ng2 = neg2 ? t2 : n2;

    int8_t w1[264], w2[264];
    int l1 = wnaf(w1, k1, kWindow), l2 = wnaf(w2, k2, kWindow);
    for (int i = std::max(l1, l2) - 1; i >= 0; i--) {
        doubleJacobian(r, r);
        addDigit(r, w1[i], pos1, ng1);
        addDigit(r, w2[i], pos2, ng2);
    }
}

// Adds k * G onto r without resetting it, using one table point per nonzero byte and no doublings.
// The bytes are aligned to the last row: {1, 2} uses rows 30 and 31 and adds 256G + 2G = 258G. k
// must have at most 32 bytes, or the row index wraps below zero.
void addScalarBaseMult(jacobianPoint& r, base::ByteSpan k) {
    const auto* table = S256()->bytePoints;
    const size_t L = k.size();
    for (size_t i = 0; i < L; i++) {
        // Column 0 of the table is never filled, so a zero byte must be skipped.
        if (k[i] != 0) addMixed(r, r, table[32 - L + i][k[i]]);
    }
}

// ---- conversions ----

namespace {
// SetByteSlice of the minimal bytes, without making them for the usual values.
void bigToField(const BigInt& v, fieldVal& f) {
    // Zero is tested first because msb throws on it.
    if (v.sign() >= 0 && (v.is_zero() || msb(v) < 256)) {
        uint8_t b[32];
        BigPutBytes(v, b, 32);
        f.SetBytes(b);
        return;
    }
    f.SetByteSlice(BigBytes(v));
}
}  // namespace

void bigAffineToField(const BigInt& x, const BigInt& y, fieldVal& fx, fieldVal& fy) {
    bigToField(x, fx);
    bigToField(y, fy);
}

// Computes x = X / Z^2 and y = Y / Z^3 with one inversion. The arguments are overwritten with the
// affine result and Z = 1, so callers that still need the point pass copies. Infinity has to be
// handled before the call.
AffinePair fieldJacobianToBigAffine(fieldVal& X, fieldVal& Y, fieldVal& Z) {
    fieldVal w = Z, w2, w3;
    w.Inverse();
    w2.SquareVal(w);
    w3.Mul2(w2, w);
    X.Mul(w2).Normalize();
    Y.Mul(w3).Normalize();
    Z = fieldOne;
    auto xb = X.Bytes(), yb = Y.Bytes();
    return {BigFromBytes(xb), BigFromBytes(yb)};
}

AffinePair jacobianToBigAffine(const jacobianPoint& p) {
    if (p.inf) return {BigInt(0), BigInt(0)};
    fieldVal X = p.X, Y = p.Y, Z = p.Z;
    return fieldJacobianToBigAffine(X, Y, Z);
}

// Only inputs above 32 bytes are reduced. A 32-byte value at or above N passes through as it is,
// which ScalarBaseMult tolerates because its table sum gives the same point.
base::Bytes moduloReduce(base::ByteSpan k) {
    if (k.size() > 32) return BigBytes(BigFromBytes(k) % S256()->params.N);
    return base::Bytes(k.begin(), k.end());
}

// ---- the interface ----

AffinePair KoblitzCurve::Add(const BigInt& x1, const BigInt& y1, const BigInt& x2,
                             const BigInt& y2) const {
    // Infinity must be sorted out here, since addMixed would take (0, 0) for an ordinary point.
    // Equal and opposite points are left to it.
    if (x1.is_zero() && y1.is_zero()) return {x2, y2};
    if (x2.is_zero() && y2.is_zero()) return {x1, y1};
    jacobianPoint a, r;
    affinePoint b;
    bigAffineToField(x1, y1, a.X, a.Y);
    a.Z = fieldOne;
    a.inf = false;
    bigAffineToField(x2, y2, b.x, b.y);
    addMixed(r, a, b);
    return jacobianToBigAffine(r);
}

AffinePair KoblitzCurve::Double(const BigInt& x1, const BigInt& y1) const {
    // Covers both infinity and a point with y = 0, neither of which doubleJacobian detects from
    // coordinates.
    if (y1.is_zero()) return {BigInt(0), BigInt(0)};
    jacobianPoint a, r;
    bigAffineToField(x1, y1, a.X, a.Y);
    a.Z = fieldOne;
    a.inf = false;
    doubleJacobian(r, a);
    return jacobianToBigAffine(r);
}

bool KoblitzCurve::IsOnCurve(const BigInt& x, const BigInt& y) const {
    fieldVal fx, fy, lhs, rhs;
    bigAffineToField(x, y, fx, fy);
    lhs.SquareVal(fy).Normalize();
    rhs.SquareVal(fx).Mul(fx).AddInt(7).Normalize();
    return lhs.Equals(rhs);
}

AffinePair KoblitzCurve::ScalarBaseMult(base::ByteSpan k) const {
    base::Bytes kb = moduloReduce(k);
    jacobianPoint r;
    addScalarBaseMult(r, kb);
    return jacobianToBigAffine(r);
}

AffinePair KoblitzCurve::ScalarMult(const BigInt& Bx, const BigInt& By, base::ByteSpan k) const {
    base::Bytes kb = moduloReduce(k);
    scalarVal s;
    s.SetByteSlice(kb);
    affinePoint p;
    bigAffineToField(Bx, By, p.x, p.y);
    jacobianPoint r;
    scalarMultPoint(r, p, s);
    return jacobianToBigAffine(r);
}

// Splits k into two bit strings with k = pos - neg and no two adjacent nonzero digits, working
// from the lowest bit. For k = 7, bit 0 goes to neg and starts a carry, bits 1 and 2 absorb it,
// and bit 3 goes to pos: 8 - 1 = 7.
std::pair<base::Bytes, base::Bytes> NAF(base::ByteSpan k) {
    const size_t L = k.size();
    base::Bytes pos(L + 1, 0), neg(L + 1, 0);
    bool carry = false;
    for (size_t idx = L; idx-- > 0;) {
        for (int j = 0; j < 8; j++) {
            bool cur = (k[idx] >> j) & 1;
            bool next;
            if (j < 7) {
                next = (k[idx] >> (j + 1)) & 1;
            } else {
                // The bytes are big-endian, so the bit above bit 7 is the lowest bit of the byte
                // before; above the first byte it is zero.
                next = idx > 0 && (k[idx - 1] & 1);
            }
            uint8_t bit = uint8_t(1 << j);
            if (carry) {
                if (cur) continue;
                if (next) {
                    neg[idx + 1] |= bit;
                } else {
                    pos[idx + 1] |= bit;
                    carry = false;
                }
            } else if (cur) {
                if (next) {
                    neg[idx + 1] |= bit;
                    carry = true;
                } else {
                    pos[idx + 1] |= bit;
                }
            }
        }
    }
    if (carry) {
        // The carry left the top byte, so the results are one byte longer than k. For 0xFF they
        // are {1, 0} and {0, 1}, which is 256 - 1.
        pos[0] = 1;
        return {pos, neg};
    }
    return {base::Bytes(pos.begin() + 1, pos.end()), base::Bytes(neg.begin() + 1, neg.end())};
}

// ---- initialisation ----

namespace {
BigInt fromHex(const char* hex) {
    auto b = base::HexDecode(hex);
    if (!b) {
        // A mistyped constant would give a wrong curve, so the program ends at once.
        fmt::print(stderr, "invalid hex in source file: {}\n", hex);
        std::abort();
    }
    return BigFromBytes(*b);
}

// Every j * 256^(31 - i) * G, made in Jacobian form and brought to affine form
// with one shared inversion.
affinePoint (*buildBytePoints(const BigInt& gx, const BigInt& gy))[256] {
    auto* table = new affinePoint[32][256];
    std::vector<jacobianPoint> pts(32 * 256);
    jacobianPoint base;
    bigAffineToField(gx, gy, base.X, base.Y);
    base.Z = fieldOne;
    base.inf = false;
    for (int i = 31; i >= 0; i--) {
        jacobianPoint* row = &pts[size_t(i) * 256];
        row[1] = base;
        // The first step adds base to itself, which addJacobian turns into a doubling.
        for (int j = 2; j < 256; j++) addJacobian(row[j], row[j - 1], base);
        // Eight doublings multiply base by 256 for the next row up: row 31 holds j * G, row 30
        // holds j * 256 * G.
        for (int d = 0; d < 8; d++) doubleJacobian(base, base);
    }
    // Prefix products of the Z values, one inversion, then walk back.
    std::vector<fieldVal> prefix(pts.size());
    fieldVal acc = fieldOne;
    for (size_t n = 0; n < pts.size(); n++) {
        prefix[n] = acc;
        // Column 0 has no point and must be left out here and in the walk back alike, or its Z
        // would spoil the shared product.
        if (n % 256 != 0) acc.Mul(pts[n].Z);
    }
    fieldVal inv = acc;
    inv.Inverse();
    for (size_t n = pts.size(); n-- > 0;) {
        if (n % 256 == 0) continue;
        fieldVal zi, zi2, zi3;
        // inv is the inverse of the product of Z values up to n, so multiplying by the product
        // before n leaves 1 / Z of n. With Z values a, b, c, 1 / (abc) * ab = 1 / c; multiplying
        // inv by c then gives 1 / (ab) for the next step.
        zi.Mul2(inv, prefix[n]);
        inv.Mul(pts[n].Z);
        zi2.SquareVal(zi);
        zi3.Mul2(zi2, zi);
        affinePoint& out = table[n / 256][n % 256];
        out.x.Mul2(pts[n].X, zi2).Normalize();
        out.y.Mul2(pts[n].Y, zi3).Normalize();
    }
    return table;
}

// The odd multiples of G and of 2^128 * G for combinedMult, made in Jacobian form
// and brought to affine form with one shared inversion.
const affinePoint* buildOddMultiplesOfG(const BigInt& gx, const BigInt& gy) {
    // Entry j holds (2j + 1) * G and entry gTableSize + j holds (2j + 1) * 2^128 * G, the order
    // addGDigit's callers index by. All entries are finite, so none is skipped in the inversion.
    std::vector<jacobianPoint> pts(2 * gTableSize);
    jacobianPoint base;
    bigAffineToField(gx, gy, base.X, base.Y);
    base.Z = fieldOne;
    base.inf = false;
    for (int half = 0; half < 2; half++) {
        jacobianPoint* row = &pts[size_t(half) * gTableSize];
        jacobianPoint twice;
        doubleJacobian(twice, base);
        row[0] = base;
        for (int j = 1; j < gTableSize; j++) addJacobian(row[j], row[j - 1], twice);
        for (int d = 0; d < 128; d++) doubleJacobian(base, base);
    }
    std::vector<fieldVal> prefix(pts.size());
    fieldVal acc = fieldOne;
    for (size_t n = 0; n < pts.size(); n++) {
        prefix[n] = acc;
        acc.Mul(pts[n].Z);
    }
    fieldVal inv = acc;
    inv.Inverse();
    auto* table = new affinePoint[pts.size()];
    for (size_t n = pts.size(); n-- > 0;) {
        fieldVal zi, zi2, zi3;
        zi.Mul2(inv, prefix[n]);
        inv.Mul(pts[n].Z);
        zi2.SquareVal(zi);
        zi3.Mul2(zi2, zi);
        table[n].x.Mul2(pts[n].X, zi2).Normalize();
        table[n].y.Mul2(pts[n].Y, zi3).Normalize();
    }
    return table;
}

KoblitzCurve* secp256k1 = nullptr;
std::once_flag initonce;
}  // namespace

const KoblitzCurve* S256() {
    // The builders run inside call_once, so they must not reach code that calls S256, such as
    // oddMultiples or scalarMultPoint: a nested call on the same flag would deadlock.
    std::call_once(initonce, [] {
        auto* c = new KoblitzCurve();
        auto& p = c->params;
        p.P = fromHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F");
        p.N = fromHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
        p.B = fromHex("0000000000000000000000000000000000000000000000000000000000000007");
        p.Gx = fromHex("79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798");
        p.Gy = fromHex("483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8");
        p.BitSize = 256;
        // P is 3 modulo 4, so the division is exact, and raising a square to this power modulo P
        // gives its square root.
        c->q = (p.P + 1) / 4;
        c->H = 1;
        c->halfOrder = p.N >> 1;
        c->byteSize = p.BitSize / 8;
        c->beta.SetHex("7AE96A2B657C07106E64479EAC3434E99CF0497512F58995C1396C28719501EE");
        c->bytePoints = buildBytePoints(p.Gx, p.Gy);
        c->gOddMultiples = buildOddMultiplesOfG(p.Gx, p.Gy);
        // lambda belongs with beta: lambda * (x, y) = (beta * x, y). The two constants must be
        // changed together, or the split multiplication gives wrong points.
        c->lambda = fromHex("5363AD4CC05C30E0A5261C028812645A122E22EA20816678DF02967C1B23BD72");
        c->a1 = fromHex("3086D221A7D46BCDE86C90E49284EB15");
        c->b1 = -fromHex("E4437ED6010E88286F547FA90ABFE4C3");
        c->a2 = fromHex("0114CA50F7A8E2F3F657C1108D9D44CFD8");
        c->b2 = fromHex("3086D221A7D46BCDE86C90E49284EB15");
        secp256k1 = c;
    });
    return secp256k1;
}

}  // namespace vornec
