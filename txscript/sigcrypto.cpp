#include "txscript/sigcache.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "vornec/pubkey.h"
#include "vornec/signature.h"

namespace txscript {

// Keys and signatures stay in their fixed-width bytes from parsing to
// verification: no big integer is made for either.

namespace {

// The compressed keys a thread parsed last, by a few bytes of X. A key's square
// root costs a tenth of a verification, and wallets pay the same key again and
// again; a key is remembered only once it parsed, as the very point the parse gives.
struct parsedKeys {
    static constexpr size_t slots = 256;
    struct slot {
        std::array<uint8_t, 33> encoded{};  // all zero: empty, for no key begins with 0
        PublicKey key;
    };
    std::array<slot, slots> at;

    static size_t slotOf(base::ByteSpan b) {
        uint64_t v;
        std::memcpy(&v, b.data() + 1, sizeof v);
        return (v ^ (v >> 29)) % slots;
    }
};
thread_local parsedKeys keysSeen;

base::Result<Signature> ecdsaOf(base::ByteSpan b, bool der) {
    Signature out;
    if (auto err = vornec::ParseECDSASignatureS256(b, der, out.RS.data())) return base::Fail(err);
    return out;
}

}  // namespace

base::Result<PublicKey> ParsePubKey(base::ByteSpan b) {
    const bool compressed = b.size() == 33 && b[0] != 0;
    parsedKeys::slot* seen = nullptr;
    if (compressed) {
        seen = &keysSeen.at[parsedKeys::slotOf(b)];
        if (std::equal(b.begin(), b.end(), seen->encoded.begin())) return seen->key;
    }
    PublicKey out;
    if (auto err = vornec::ParsePubKeyS256(b, out.XY.data())) return base::Fail(err);
    if (seen) {
        std::copy(b.begin(), b.end(), seen->encoded.begin());
        seen->key = out;
    }
    return out;
}

base::Result<Signature> ParseDERSignature(base::ByteSpan b) { return ecdsaOf(b, true); }

base::Result<Signature> ParseBERSignature(base::ByteSpan b) { return ecdsaOf(b, false); }

base::Result<Signature> ParseSchnorrSignature(base::ByteSpan b) {
    if (b.size() != 64) return base::Fail(vornec::ParseSchnorrSignature(b).error());
    Signature out;
    out.kind = sigType::Schnorr;
    std::copy(b.begin(), b.end(), out.RS.begin());
    return out;
}

bool Verify(const Signature& sig, const chainhash::Hash& digest, const PublicKey& key) {
    return vornec::VerifyS256(
        sig.kind == sigType::Schnorr ? vornec::SignatureTypeSchnorr : vornec::SignatureTypeECDSA,
        digest.bytes, sig.RS.data(), key.XY.data());
}

}  // namespace txscript
