#include "txscript/sigcache.h"

#include "vornec/bigint.h"
#include "vornec/curve.h"
#include "vornec/pubkey.h"
#include "vornec/signature.h"

namespace txscript {

namespace {

base::Result<Signature> fromVornec(const base::Result<vornec::Signature>& s) {
    if (!s) return base::Fail(s.error());
    Signature out;
    out.kind = s->Type() == vornec::SignatureTypeSchnorr ? sigType::Schnorr : sigType::ECDSA;
    vornec::BigPutBytes(s->R, out.RS.data(), 32);
    vornec::BigPutBytes(s->S, out.RS.data() + 32, 32);
    return out;
}

}  // namespace

base::Result<PublicKey> ParsePubKey(base::ByteSpan b) {
    auto k = vornec::ParsePubKey(b, vornec::S256());
    if (!k) return base::Fail(k.error());
    PublicKey out;
    vornec::BigPutBytes(k->X, out.XY.data(), 32);
    vornec::BigPutBytes(k->Y, out.XY.data() + 32, 32);
    return out;
}

base::Result<Signature> ParseDERSignature(base::ByteSpan b) {
    return fromVornec(vornec::ParseDERSignature(b, vornec::S256()));
}

base::Result<Signature> ParseBERSignature(base::ByteSpan b) {
    return fromVornec(vornec::ParseBERSignature(b, vornec::S256()));
}

base::Result<Signature> ParseSchnorrSignature(base::ByteSpan b) {
    return fromVornec(vornec::ParseSchnorrSignature(b));
}

bool Verify(const Signature& sig, const chainhash::Hash& digest, const PublicKey& key) {
    base::ByteSpan xy(key.XY);
    vornec::PublicKey pk(vornec::S256(), vornec::BigFromBytes(xy.first(32)),
                         vornec::BigFromBytes(xy.subspan(32)));
    base::ByteSpan rs(sig.RS);
    vornec::Signature s(vornec::BigFromBytes(rs.first(32)), vornec::BigFromBytes(rs.subspan(32)),
                        sig.kind == sigType::Schnorr ? vornec::SignatureTypeSchnorr
                                                     : vornec::SignatureTypeECDSA);
    return s.Verify(digest.bytes, pk);
}

}  // namespace txscript
