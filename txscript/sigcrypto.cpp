#include <atomic>

#include "txscript/sigcache.h"
#include "txscript/sigcrypto.h"

namespace txscript {

namespace {

std::atomic<const sigBackend*> backend{nullptr};

base::Error noBackend() { return base::New("no secp256k1 implementation installed"); }

}  // namespace

void setSigBackend(const sigBackend* b) { backend.store(b, std::memory_order_release); }

base::Result<PublicKey> ParsePubKey(base::ByteSpan b) {
    auto* be = backend.load(std::memory_order_acquire);
    if (be == nullptr) return base::Fail(noBackend());
    return be->parsePubKey(b);
}

base::Result<Signature> ParseDERSignature(base::ByteSpan b) {
    auto* be = backend.load(std::memory_order_acquire);
    if (be == nullptr) return base::Fail(noBackend());
    return be->parseECDSA(b, true);
}

base::Result<Signature> ParseBERSignature(base::ByteSpan b) {
    auto* be = backend.load(std::memory_order_acquire);
    if (be == nullptr) return base::Fail(noBackend());
    return be->parseECDSA(b, false);
}

base::Result<Signature> ParseSchnorrSignature(base::ByteSpan b) {
    if (b.size() != 64) return base::Fail(base::New("malformed schnorr signature: not 64 bytes"));
    Signature sig;
    sig.kind = sigType::Schnorr;
    std::copy(b.begin(), b.end(), sig.RS.begin());
    return sig;
}

bool Verify(const Signature& sig, const chainhash::Hash& digest, const PublicKey& key) {
    auto* be = backend.load(std::memory_order_acquire);
    return be != nullptr && be->verify(sig, digest, key);
}

}  // namespace txscript
