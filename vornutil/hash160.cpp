#include "vornutil/hash160.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace vornutil {

namespace {

// Writes b into a fresh digest of kind md and returns the digest.
base::Bytes calcHash(base::ByteSpan b, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (md == nullptr || EVP_Digest(b.data(), b.size(), out, &n, md, nullptr) != 1) {
        // Only a broken crypto library gets here; a wrong digest would be worse.
        std::fprintf(stderr, "assertion failed: digest unavailable\n");
        std::abort();
    }
    return base::Bytes(out, out + n);
}

}  // namespace

base::Bytes Hash160(base::ByteSpan b) {
    auto sha = calcHash(b, EVP_sha256());
    return calcHash(sha, EVP_ripemd160());
}

}  // namespace vornutil
