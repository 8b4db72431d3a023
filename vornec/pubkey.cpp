/*
 * Decodes public keys into curve points and encodes them again. The first byte carries the format
 * in its upper bits and a parity in its lowest, and the length decides which formats are allowed.
 * ParsePubKey works on big integers and calls decompressPoint for the short form, while
 * ParsePubKeyS256 works on field values and raw bytes. Input with several defects gets the error
 * of the first test it fails, so a test moved in one parser must move in the other.
 */
#include "vornec/pubkey.h"

#include <array>
#include <cstring>

#include "vornec/field.h"

namespace vornec {

// Does not refuse x at or above P: the arithmetic takes it modulo P, and callers make the range
// test themselves.
base::Result<BigInt> decompressPoint(const EllipticCurve* curve, const BigInt& x, bool ybit) {
    // The field type serves for P's arithmetic; it has the same P as the curve.
    const BigInt& P = curve->Params().P;
    fieldVal fx, c, y, check;
    fx.SetByteSlice(BigBytes(x));
    // Normalised because Equals compares limbs, and two forms of one value would differ.
    c.SquareVal(fx).Mul(fx).AddInt(7).Normalize();
    // SqrtVal gives a candidate even when c is no square; squaring it again tells whether it is a
    // root.
    y.SqrtVal(c).Normalize();
    check.SquareVal(y).Normalize();
    BigInt yi = BigFromBytes(y.Bytes());
    // The roots are y and P - y, and P is odd, so exactly one has the wanted parity when y is not
    // zero. For y = 0 this would give P itself.
    if (y.IsOdd() != ybit) yi = P - yi;
    if (!check.Equals(c)) return base::Fail(base::New("invalid square root"));
    return yi;
}

base::Result<PublicKey> ParsePubKey(base::ByteSpan b, const EllipticCurve* curve) {
    PublicKey key;
    key.Curve = curve;
    if (b.empty()) return base::Fail(base::New("pubkey string is empty"));
    // Clearing the low bit merges each pair of first bytes: 0x02 and 0x03 both become 0x02.
    const uint8_t format = b[0] & ~uint8_t(1);
    const bool ybit = b[0] & 1;
    if (b.size() == PubKeyBytesLenCompressed) {
        if (format != pubkeyCompressed) {
            return base::Fail(base::Errorf("invalid magic in compressed pubkey string: {}", b[0]));
        }
        key.X = BigFromBytes(b.subspan(1, 32));
        auto y = decompressPoint(curve, key.X, ybit);
        if (!y) return base::Fail(y.error());
        key.Y = std::move(*y);
    } else if (b.size() == PubKeyBytesLenUncompressed) {
        if (format != pubkeyUncompressed && format != pubkeyHybrid) {
            return base::Fail(base::Errorf("invalid magic in pubkey str: {}", b[0]));
        }
        key.X = BigFromBytes(b.subspan(1, 32));
        key.Y = BigFromBytes(b.subspan(33, 32));
        // Only the hybrid form compares parity, so 0x07 needs an odd Y, while 0x05 passes as 0x04
        // with its low bit unread.
        if (format == pubkeyHybrid && ybit != bit_test(key.Y, 0)) {
            return base::Fail(base::New("ybit doesn't match oddness"));
        }
    } else {
        return base::Fail(base::Errorf("invalid pub key length {}", b.size()));
    }
    const BigInt& P = curve->Params().P;
    // Compressed keys get here after decompression, so an X above P without a root has already
    // failed with "invalid square root".
    if (key.X >= P) return base::Fail(base::New("pubkey X parameter is >= to P"));
    if (key.Y >= P) return base::Fail(base::New("pubkey Y parameter is >= to P"));
    if (!curve->IsOnCurve(key.X, key.Y)) {
        return base::Fail(base::New("pubkey isn't on secp256k1 curve"));
    }
    return key;
}

namespace {

// P, big-endian, for range tests of encoded coordinates.
const std::array<uint8_t, 32>& primeBytes() {
    // Built once on the first call; C++ makes that initialisation thread-safe.
    static const std::array<uint8_t, 32> p = [] {
        std::array<uint8_t, 32> b{};
        BigPutBytes(S256()->Params().P, b.data(), 32);
        return b;
    }();
    return p;
}

// Big-endian strings of equal length sort like the numbers they hold, so a byte comparison is
// enough.
bool belowPrime(const uint8_t b[32]) { return std::memcmp(b, primeBytes().data(), 32) < 0; }

}  // namespace

base::Error ParsePubKeyS256(base::ByteSpan b, uint8_t xy[64]) {
    if (b.empty()) return base::New("pubkey string is empty");
    const uint8_t format = b[0] & ~uint8_t(1);
    const bool ybit = b[0] & 1;
    fieldVal fx, fy;
    if (b.size() == PubKeyBytesLenCompressed) {
        if (format != pubkeyCompressed) {
            return base::Errorf("invalid magic in compressed pubkey string: {}", b[0]);
        }
        // As decompressPoint: the root of X^3 + 7 (X taken modulo P) of the asked
        // parity, its test before the range test of X.
        fieldVal c, check;
        fx.SetBytes(b.data() + 1);
        c.SquareVal(fx).Mul(fx).AddInt(7).Normalize();
        fy.SqrtVal(c).Normalize();
        check.SquareVal(fy).Normalize();
        // Noted before the negation, since here 0 negated normalises back to 0, where
        // decompressPoint would yield P.
        const bool zeroY = fy.IsZero();
        if (fy.IsOdd() != ybit) fy.Negate(1).Normalize();
        if (!check.Equals(c)) return base::New("invalid square root");
        if (!belowPrime(b.data() + 1)) return base::New("pubkey X parameter is >= to P");
        // P - 0 is P itself.
        if (zeroY && ybit) return base::New("pubkey Y parameter is >= to P");
        // Y^2 = X^3 + 7 holds by the root's own test.
        std::memcpy(xy, b.data() + 1, 32);
        // PutBytes needs a normalised value, which fy is whether or not it was negated.
        fy.PutBytes(xy + 32);
        return {};
    }
    if (b.size() != PubKeyBytesLenUncompressed) {
        return base::Errorf("invalid pub key length {}", b.size());
    }
    if (format != pubkeyUncompressed && format != pubkeyHybrid) {
        return base::Errorf("invalid magic in pubkey str: {}", b[0]);
    }
    // Byte 64 is the last of Y, so its lowest bit is the parity of Y.
    if (format == pubkeyHybrid && ybit != bool(b[64] & 1)) {
        return base::New("ybit doesn't match oddness");
    }
    if (!belowPrime(b.data() + 1)) return base::New("pubkey X parameter is >= to P");
    if (!belowPrime(b.data() + 33)) return base::New("pubkey Y parameter is >= to P");
    fieldVal lhs, rhs;
    fx.SetBytes(b.data() + 1);
    fy.SetBytes(b.data() + 33);
    lhs.SquareVal(fy).Normalize();
    rhs.SquareVal(fx).Mul(fx).AddInt(7).Normalize();
    if (!lhs.Equals(rhs)) return base::New("pubkey isn't on secp256k1 curve");
    // Both coordinates were found below P, so the input bytes are already the canonical output.
    std::memcpy(xy, b.data() + 1, 64);
    return {};
}

namespace {
base::Bytes serialize(const PublicKey& k, uint8_t format, bool withY) {
    base::Bytes out(withY ? 65 : 33);
    out[0] = format;
    // Fixed 32-byte fields keep the length at 33 or 65 even when a coordinate starts with zero
    // bytes.
    BigPutBytes(k.X, out.data() + 1, 32);
    if (withY) BigPutBytes(k.Y, out.data() + 33, 32);
    return out;
}
}  // namespace

base::Bytes PublicKey::SerializeCompressed() const {
    // An odd Y turns 0x02 into 0x03.
    return serialize(*this, pubkeyCompressed | uint8_t(bit_test(Y, 0)), false);
}

base::Bytes PublicKey::SerializeUncompressed() const {
    return serialize(*this, pubkeyUncompressed, true);
}

base::Bytes PublicKey::SerializeHybrid() const {
    return serialize(*this, pubkeyHybrid | uint8_t(bit_test(Y, 0)), true);
}

bool IsCompressedPubKey(base::ByteSpan b) {
    // The length is tested first, so b[0] is not read from an empty span.
    return b.size() == PubKeyBytesLenCompressed && (b[0] == 0x02 || b[0] == 0x03);
}

}  // namespace vornec
