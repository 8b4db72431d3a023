// Test-only secp256k1 keys and signers (ECDSA and Schnorr) over OpenSSL, so the
// engine's verification is checked against an independent implementation.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <array>
#include <memory>

#include "base/bytes.h"
#include "chaincfg/chainhash/chainhash.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace txscript::testing {

// Owns the scratch context that the BN_ and EC_ calls below work in. Each user keeps one on its
// stack, so it is freed when the function returns.
struct bnCtx {
    BN_CTX* ctx = BN_CTX_new();
    ~bnCtx() { BN_CTX_free(ctx); }
};

inline const EC_GROUP* group() {
    static const EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_secp256k1);
    return g;
}

// The group order, built on first use and then shared by all callers. Treat the result as
// read-only: changing it in place would corrupt later signatures, which is why SignECDSA halves a
// duplicate.
inline BIGNUM* order() {
    static BIGNUM* n = [] {
        BIGNUM* b = BN_new();
        EC_GROUP_get_order(group(), b, nullptr);
        return b;
    }();
    return n;
}

inline BIGNUM* fieldP() {
    static BIGNUM* p = [] {
        BIGNUM* b = BN_new();
        EC_GROUP_get_curve(group(), b, nullptr, nullptr, nullptr);
        return b;
    }();
    return p;
}

// Pads with leading zeros to exactly 32 bytes. Without the padding a number with a zero top byte
// would come out shorter and shift the fixed layouts built from it.
inline void toBytes32(const BIGNUM* b, uint8_t* out) { BN_bn2binpad(b, out, 32); }

// Point to X||Y.
inline std::array<uint8_t, 64> pointXY(const EC_POINT* pt) {
    bnCtx c;
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EC_POINT_get_affine_coordinates(group(), pt, x, y, c.ctx);
    std::array<uint8_t, 64> out{};
    toBytes32(x, out.data());
    toBytes32(y, out.data() + 32);
    BN_free(x);
    BN_free(y);
    return out;
}

// The inverse of pointXY. The caller owns the returned point and must release it with
// EC_POINT_free.
inline EC_POINT* pointFromXY(const std::array<uint8_t, 64>& xy) {
    bnCtx c;
    BIGNUM* x = BN_bin2bn(xy.data(), 32, nullptr);
    BIGNUM* y = BN_bin2bn(xy.data() + 32, 32, nullptr);
    EC_POINT* pt = EC_POINT_new(group());
    EC_POINT_set_affine_coordinates(group(), pt, x, y, c.ctx);
    BN_free(x);
    BN_free(y);
    return pt;
}

class PrivKey {
public:
    // The seed fills the last eight bytes in big-endian order and the first byte is set to 1, so
    // seed 5 gives 01 00 ... 00 05. The key is therefore nonzero even for seed 0, and it stays
    // below the group order, whose top byte is 0xff.
    explicit PrivKey(uint64_t seed) {
        uint8_t buf[32] = {};
        for (int i = 0; i < 8; i++) buf[31 - i] = static_cast<uint8_t>(seed >> (8 * i));
        buf[0] = 0x01;
        d_ = BN_bin2bn(buf, 32, nullptr);
        bnCtx c;
        pub_ = EC_POINT_new(group());
        EC_POINT_mul(group(), pub_, d_, nullptr, nullptr, c.ctx);
    }
    ~PrivKey() {
        BN_free(d_);
        EC_POINT_free(pub_);
    }
    // The destructor frees both pointers, so a copy would free them a second time.
    PrivKey(const PrivKey&) = delete;

    base::Bytes PubCompressed() const { return serialize(POINT_CONVERSION_COMPRESSED); }
    base::Bytes PubUncompressed() const { return serialize(POINT_CONVERSION_UNCOMPRESSED); }

    // DER-encoded, low S.
    base::Bytes SignECDSA(const chainhash::Hash& digest) const {
        EC_KEY* k = EC_KEY_new();
        EC_KEY_set_group(k, group());
        EC_KEY_set_private_key(k, d_);
        EC_KEY_set_public_key(k, pub_);
        ECDSA_SIG* sig = ECDSA_do_sign(digest.bytes.data(), 32, k);
        const BIGNUM *r, *s;
        ECDSA_SIG_get0(sig, &r, &s);
        // For a valid (r, s) the pair (r, n - s) is valid too; the smaller s is chosen. With a toy
        // order of 13 the half is 6, so s = 9 becomes 4 and s = 6 stays.
        BIGNUM* half = BN_dup(order());
        BN_rshift1(half, half);
        if (BN_cmp(s, half) > 0) {
            BIGNUM* ns = BN_new();
            BN_sub(ns, order(), s);
            // The signature takes ownership of both numbers and frees its old ones. r still
            // belongs to the signature here, so a duplicate must be passed.
            ECDSA_SIG_set0(sig, BN_dup(r), ns);
        }
        BN_free(half);
        unsigned char* der = nullptr;
        // Given a null pointer, OpenSSL allocates the output itself, hence the OPENSSL_free after
        // copying.
        int n = i2d_ECDSA_SIG(sig, &der);
        base::Bytes out(der, der + n);
        OPENSSL_free(der);
        ECDSA_SIG_free(sig);
        EC_KEY_free(k);
        return out;
    }

    // R.x || s with e = SHA256(R.x || P || m) and R.y a quadratic residue.
    base::Bytes SignSchnorr(const chainhash::Hash& digest) const {
        bnCtx c;
        // A deterministic nonce is enough for tests.
        uint8_t seed[64];
        // The nonce is the hash of private key and digest, reduced modulo the order, so the same
        // key and digest give the same signature on every run.
        toBytes32(d_, seed);
        std::copy(digest.bytes.begin(), digest.bytes.end(), seed + 32);
        chainhash::Hash kh = chainhash::HashH(base::ByteSpan(seed, 64));
        BIGNUM* k = BN_bin2bn(kh.bytes.data(), 32, nullptr);
        BN_mod(k, k, order(), c.ctx);
        EC_POINT* R = EC_POINT_new(group());
        EC_POINT_mul(group(), R, k, nullptr, nullptr, c.ctx);
        auto rxy = pointXY(R);
        BIGNUM* ry = BN_bin2bn(rxy.data() + 32, 32, nullptr);
        // Negating k turns R.y into p - R.y and leaves R.x alone, so rxy's first half stays valid.
        // On this field exactly one of the two y values is a quadratic residue.
        if (BN_kronecker(ry, fieldP(), c.ctx) != 1) BN_sub(k, order(), k);
        base::Bytes pre(rxy.begin(), rxy.begin() + 32);
        base::Bytes pk = PubCompressed();
        pre.insert(pre.end(), pk.begin(), pk.end());
        pre.insert(pre.end(), digest.bytes.begin(), digest.bytes.end());
        chainhash::Hash eh = chainhash::HashH(pre);
        BIGNUM* e = BN_bin2bn(eh.bytes.data(), 32, nullptr);
        BIGNUM* s = BN_new();
        // Computes s = e*d + k modulo the order, so that s*G = R + e*P. It must use k after the
        // possible negation above.
        BN_mod_mul(s, e, d_, order(), c.ctx);
        BN_mod_add(s, s, k, order(), c.ctx);
        base::Bytes out(rxy.begin(), rxy.begin() + 32);
        out.resize(64);
        toBytes32(s, out.data() + 32);
        BN_free(k);
        BN_free(ry);
        BN_free(e);
        BN_free(s);
        EC_POINT_free(R);
        return out;
    }

private:
    base::Bytes serialize(point_conversion_form_t form) const {
        bnCtx c;
        // The first call, without a buffer, just returns the length: 33 bytes compressed, 65
        // uncompressed.
        size_t n = EC_POINT_point2oct(group(), pub_, form, nullptr, 0, c.ctx);
        base::Bytes out(n);
        EC_POINT_point2oct(group(), pub_, form, out.data(), n, c.ctx);
        return out;
    }
    BIGNUM* d_;
    EC_POINT* pub_;
};

}  // namespace txscript::testing

#pragma GCC diagnostic pop
