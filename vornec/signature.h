#pragma once

// ECDSA and Schnorr signatures over secp256k1: parsing of the strict DER, the
// lenient BER-style and the 64-byte Schnorr encodings, verification against a
// digest and a public key, serialisation, and key recovery from 65-byte compact
// signatures. Nothing here signs.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "vornec/bigint.h"
#include "vornec/curve.h"
#include "vornec/pubkey.h"

namespace vornec {

enum SignatureType : uint8_t {
    SignatureTypeECDSA = 0,
    SignatureTypeSchnorr = 1,
};

inline constexpr size_t minSigLen = 8;

// A parsed signature. Immutable; may be shared between threads.
class Signature {
  public:
    Signature() = default;
    Signature(BigInt r, BigInt s, SignatureType type)
        : R(std::move(r)), S(std::move(s)), sigType(type) {}

    // True when the signature is valid for the digest and the key, by the check
    // of its kind; never fails otherwise.
    bool Verify(base::ByteSpan hash, const PublicKey& key) const;
    // The 64-byte Schnorr form, or DER with S in its low form.
    base::Bytes Serialize() const;
    // R and S equal; the kinds are not compared.
    bool IsEqual(const Signature& other) const { return R == other.R && S == other.S; }
    SignatureType Type() const { return sigType; }

    BigInt R;
    BigInt S;

  private:
    SignatureType sigType = SignatureTypeECDSA;
};

// Signature::Verify for a key on secp256k1, with R then S and the key's X then Y
// as 32 big-endian bytes each (as ParsePubKeyS256 writes them).
bool VerifyS256(SignatureType type, base::ByteSpan hash, const uint8_t rs[64],
                const uint8_t xy[64]);

// Strict DER: integers must be minimal and non-negative.
base::Result<Signature> ParseDERSignature(base::ByteSpan sig, const EllipticCurve* curve);
// DER framing with lenient integers (superfluous zeros and set top bits allowed).
base::Result<Signature> ParseBERSignature(base::ByteSpan sig, const EllipticCurve* curve);
// ParseDERSignature (der) or ParseBERSignature on secp256k1 with R then S written
// as 32 big-endian bytes each: the same tests, failures and order of them.
base::Error ParseECDSASignatureS256(base::ByteSpan sig, bool der, uint8_t rs[64]);
// Exactly 64 bytes: R then S; their ranges are tested by Verify.
base::Result<Signature> ParseSchnorrSignature(base::ByteSpan sig);

// The key that made a 65-byte compact signature of hash, and whether it is to be
// shown compressed.
base::Result<std::pair<PublicKey, bool>> RecoverCompact(const KoblitzCurve* curve,
                                                        base::ByteSpan signature,
                                                        base::ByteSpan hash);

// ECDSA verification as SEC 1 defines it, over any curve of the generic
// interface, doing its point arithmetic through the curve's operations.
bool ecdsaVerify(const ECDSAPublicKey& pub, base::ByteSpan hash, const BigInt& r, const BigInt& s);

}  // namespace vornec
