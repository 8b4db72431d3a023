// Feeds arbitrary bytes to key and signature parsing, verification and compact
// key recovery: none may crash or read out of bounds.

#include <cstddef>
#include <cstdint>

#include "vornec/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornec;
    if (size < 1) return 0;
    // First byte: the length of the key; then the key, then the signature; the
    // digest is the last 32 bytes of the signature part when it has them.
    size_t keyLen = data[0];
    base::ByteSpan rest(data + 1, size - 1);
    if (keyLen > rest.size()) keyLen = rest.size();
    base::ByteSpan keyBytes = rest.first(keyLen);
    base::ByteSpan sigBytes = rest.subspan(keyLen);
    base::ByteSpan digest = sigBytes.size() >= 32 ? sigBytes.last(32) : sigBytes;

    const KoblitzCurve* curve = S256();
    auto key = ParsePubKey(keyBytes, curve);
    if (key) {
        (void)key->SerializeCompressed();
        (void)key->SerializeHybrid();
    }
    auto der = ParseDERSignature(sigBytes, curve);
    auto ber = ParseBERSignature(sigBytes, curve);
    auto sch = ParseSchnorrSignature(sigBytes.first(std::min<size_t>(sigBytes.size(), 64)));
    if (key) {
        if (der) (void)der->Verify(digest, *key);
        if (ber) (void)ber->Verify(digest, *key);
        if (sch) (void)sch->Verify(digest, *key);
    }
    if (ber) (void)ber->Serialize();
    auto rec = RecoverCompact(curve, sigBytes.first(std::min<size_t>(sigBytes.size(), 65)), digest);
    if (rec) (void)rec->first.SerializeCompressed();
    return 0;
}
