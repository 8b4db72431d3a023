/*
 * Parses secp256k1 keys and signatures into fixed-width structs and verifies them, leaving the
 * curve work to the vornec library. Parse errors from the library become failed results. Only the
 * Schnorr parser sets the signature's kind, which Verify reads later to choose the scheme.
 */
#include "txscript/sigcache.h"

#include <algorithm>

#include "vornec/pubkey.h"
#include "vornec/signature.h"

namespace txscript {

// Keys and signatures stay in their fixed-width bytes from parsing to
// verification: no big integer is made for either.

namespace {

base::Result<Signature> ecdsaOf(base::ByteSpan b, bool der) {
    Signature out;
    if (auto err = vornec::ParseECDSASignatureS256(b, der, out.RS.data())) return base::Fail(err);
    return out;
}

}  // namespace

base::Result<PublicKey> ParsePubKey(base::ByteSpan b) {
    PublicKey out;
    if (auto err = vornec::ParsePubKeyS256(b, out.XY.data())) return base::Fail(err);
    return out;
}

base::Result<Signature> ParseDERSignature(base::ByteSpan b) { return ecdsaOf(b, true); }

base::Result<Signature> ParseBERSignature(base::ByteSpan b) { return ecdsaOf(b, false); }

base::Result<Signature> ParseSchnorrSignature(base::ByteSpan b) {
    // For any other length the library is called just to obtain its error; 64 bytes are copied as
    // they stand.
    if (b.size() != 64) return base::Fail(vornec::ParseSchnorrSignature(b).error());
    Signature out;
    out.kind = sigType::Schnorr;
    std::copy(b.begin(), b.end(), out.RS.begin());
    return out;
}

bool Verify(const Signature& sig, const chainhash::Hash& digest, const PublicKey& key) {
    // Every kind other than Schnorr is verified as ECDSA.
    return vornec::VerifyS256(
        sig.kind == sigType::Schnorr ? vornec::SignatureTypeSchnorr : vornec::SignatureTypeECDSA,
        digest.bytes, sig.RS.data(), key.XY.data());
}

}  // namespace txscript
