/*
 * Checks parsing, serialisation, verification and key recovery by setting independent routes to
 * one answer against each other. Signatures come from OpenSSL or from the testsign helpers, pass
 * through the parsers, and go to Signature::Verify, whose verdict is compared with VerifyS256 and,
 * for ECDSA, with the generic ecdsaVerify. Tables pin down the exact error texts, and so the order
 * in which the parsers test their input. Random data comes from fixed seeds, except for OpenSSL's
 * keys and signatures, which are new in every run.
 */
#include "vornec/signature.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <random>

#include "vornec/testsign_test_helpers.h"

namespace vornec {
namespace {

// r, s and private keys count modulo N, point coordinates modulo P. On secp256k1 N is a little
// below P, so an x coordinate can be N or more; several cases below depend on that gap.
const BigInt& N() { return S256()->params.N; }
const BigInt& P() { return S256()->params.P; }

base::Bytes cat(std::initializer_list<base::Bytes> parts) {
    base::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Zero is tested before msb because it has no highest set bit to report. msb counts from 0, so a
// value just under 2^256 gives 255 and fits, while 2^256 gives 256 and does not.
bool fits32(const BigInt& v) { return v.sign() >= 0 && (v.is_zero() || msb(v) < 256); }

// Signature::Verify, and where the values fit 32 bytes each the fixed-width form
// of it, which must agree.
bool verifyBoth(const Signature& sig, base::ByteSpan digest, const PublicKey& key) {
    const bool v = sig.Verify(digest, key);
    // VerifyS256 has no curve argument and takes fixed 32-byte fields. A key on another curve
    // object, a negative value or one of 2^256 and more can't be put to it, and then only Verify
    // is checked.
    if (key.Curve == S256() && fits32(sig.R) && fits32(sig.S) && fits32(key.X) &&
        fits32(key.Y)) {
        uint8_t rs[64], xy[64];
        BigPutBytes(sig.R, rs, 32);
        BigPutBytes(sig.S, rs + 32, 32);
        BigPutBytes(key.X, xy, 32);
        BigPutBytes(key.Y, xy + 32, 32);
        // A disagreement is recorded as a test failure here, while the caller still gets the
        // verdict of Verify to judge by itself.
        EXPECT_EQ(VerifyS256(sig.Type(), digest, rs, xy), v) << sig.R << " " << sig.S;
    }
    return v;
}

// 0x30 L 0x02 len(r) r 0x02 len(s) s, with L = extra + the natural length.
base::Bytes der(const base::Bytes& r, const base::Bytes& s, int extra = 0) {
    // The 4 counts two tags and two length bytes. For r = 11 22 and s = 33 the length is 4 + 2 + 1
    // = 7 and the whole encoding takes 9 bytes. Lengths are single bytes, so r and s must stay
    // short.
    return cat({{0x30, uint8_t(4 + r.size() + s.size() + extra), 0x02, uint8_t(r.size())},
                r,
                {0x02, uint8_t(s.size())},
                s});
}

base::Bytes be(const BigInt& v, size_t len) {
    base::Bytes b(len);
    BigPutBytes(v, b.data(), len);
    return b;
}

TEST(Signature, ParseECDSA) {
    const base::Bytes r = {0x11, 0x22}, s = {0x33};
    base::Bytes huge = cat({{0x30, 0xFF}, der(r, s)});
    // 300 bytes are more than the 257 that a length byte of 0xFF announces, so the refusal
    // expected for this input is not for want of data.
    huge.resize(300, 0);
    base::Bytes noMagic = der(r, s);
    noMagic[0] = 0x31;
    // The length byte says 8 instead of 7, and the byte pushed next makes the buffer 10 long to
    // match. The outer length then holds, but S ends at offset 9, hence "bad final length 9 !=
    // 10". Without that extra byte the same encoding already fails as "bad length".
    base::Bytes spare = der(r, s, 1);
    spare.push_back(0x00);
    // Each input has one expected error for the strict parser and one for the lenient one. They
    // differ only on padding and sign: 00 7F and 80 fail as DER but parse as 127 and 128. Range
    // tests are shared and go by value, not width: 01 followed by 32 zero bytes is 2^256 and too
    // large, while N - 1 behind two zero bytes is accepted by the lenient parser. N has its top
    // bit set, so strict DER needs one 00 before it. Bytes after the announced length are ignored
    // by both.
    struct Case {
        base::Bytes in;
        std::string strict, lax;  // empty: parses
    } cases[] = {
        {base::Bytes(7, 0x30), "malformed signature: too short", "malformed signature: too short"},
        {noMagic, "malformed signature: no header magic", "malformed signature: no header magic"},
        {huge, "malformed signature: bad length", "malformed signature: bad length"},
        {der(r, s, 1), "malformed signature: bad length", "malformed signature: bad length"},
        {cat({der(r, s), {0xDE, 0xAD}}), "", ""},
        {cat({{0x30, 0x06, 0x03, 0x01, 0x01, 0x02, 0x01, 0x01}}),
         "malformed signature: no 1st int marker", "malformed signature: no 1st int marker"},
        {der({}, {0x01, 0x01}), "malformed signature: bogus R length",
         "malformed signature: bogus R length"},
        {cat({{0x30, 0x06, 0x02, 0x02, 0x01, 0x02, 0x01, 0x01}}),
         "malformed signature: bogus R length", "malformed signature: bogus R length"},
        {der({0x00, 0x7F}, s), "signature R is excessively padded", ""},
        {der({0x80}, s), "signature R is negative", ""},
        {der({0x00}, s), "signature R isn't 1 or more", "signature R isn't 1 or more"},
        {cat({{0x30, 0x06, 0x02, 0x01, 0x01, 0x03, 0x01, 0x01}}),
         "malformed signature: no 2nd int marker", "malformed signature: no 2nd int marker"},
        {cat({{0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x00, 0x01, 0x01}}),
         "malformed signature: bogus S length", "malformed signature: bogus S length"},
        {cat({{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x02, 0x01}}),
         "malformed signature: bogus S length", "malformed signature: bogus S length"},
        {der(r, {0x00, 0x01}), "signature S is excessively padded", ""},
        {der(r, {0xFF}), "signature S is negative", ""},
        {der(r, {0x00}), "signature S isn't 1 or more", "signature S isn't 1 or more"},
        {spare, "malformed signature: bad final length 9 != 10",
         "malformed signature: bad final length 9 != 10"},
        {der(cat({{0x00}, be(N(), 32)}), s), "signature R is >= curve.N",
         "signature R is >= curve.N"},
        {der(r, cat({{0x00}, be(N(), 32)})), "signature S is >= curve.N",
         "signature S is >= curve.N"},
        {der(cat({{0x01}, be(0, 32)}), s), "signature R is >= curve.N",
         "signature R is >= curve.N"},
        {der(cat({{0x00, 0x00}, be(N() - 1, 32)}), s), "signature R is excessively padded", ""},
        {der(r, cat({{0x00, 0x00, 0x00}, be(1, 1)})), "signature S is excessively padded", ""},
    };
    for (const auto& c : cases) {
        for (bool strict : {true, false}) {
            auto got = strict ? ParseDERSignature(c.in, S256()) : ParseBERSignature(c.in, S256());
            const std::string& want = strict ? c.strict : c.lax;
            // The fixed-width form agrees, in its bytes or its failure.
            uint8_t rs[64];
            // The two results read in opposite senses: err is true on failure, got is true on
            // success.
            auto err = ParseECDSASignatureS256(c.in, strict, rs);
            EXPECT_EQ(err ? err.Message() : "", want) << base::HexEncode(c.in);
            if (!err && got) {
                // Holds the byte output to R then S, left-padded to 32 bytes, so small values must
                // have their leading zeros written too.
                EXPECT_EQ(base::Bytes(rs, rs + 64), cat({be(got->R, 32), be(got->S, 32)}));
            }
            if (want.empty()) {
                // gtest evaluates the streamed text only when the expectation fails, so error() is
                // not asked of a successful result.
                EXPECT_TRUE(got) << base::HexEncode(c.in) << " " << got.error().Message();
            } else {
                // An assertion rather than an expectation, because the next line reads error(),
                // which a successful parse does not have.
                ASSERT_FALSE(got) << base::HexEncode(c.in);
                EXPECT_EQ(got.error().Message(), want) << base::HexEncode(c.in);
            }
        }
    }
    // Shows the values behind the lenient cases: a set top bit is magnitude, not sign, so 80
    // becomes 128, and the zero before 7F is dropped.
    auto lax = ParseBERSignature(der({0x80}, {0x00, 0x7F}), S256());
    ASSERT_TRUE(lax);
    EXPECT_EQ(lax->R, 128);
    EXPECT_EQ(lax->S, 127);
    // The extra byte lies beyond the announced length and must leave both values as they were.
    auto trailing = ParseDERSignature(cat({der(r, s), {0xDE}}), S256());
    EXPECT_EQ(trailing->R, 0x1122);
    EXPECT_EQ(trailing->S, 0x33);
}

// Every length up to 300 with random contents: no crash, no read past the end.
TEST(Signature, ParseAnyLength) {
    // A fixed seed makes a failing length repeat in the next run.
    std::mt19937_64 rng(1);
    for (size_t len = 0; len <= 300; len++) {
        base::Bytes b(len);
        for (auto& x : b) x = uint8_t(rng());
        if (len > 1) b[0] = 0x30;
        // Pure noise would mostly stop at the first two bytes. With the header set and a length
        // that is right or up to two short, such as 38, 37 or 36 for 40 bytes, the input gets to
        // the later tests. At the smallest and largest sizes the cast to one byte wraps, which
        // yields bad lengths as well.
        if (len > 2) b[1] = uint8_t(len - 2 - rng() % 3);
        uint8_t rs[64];
        // Success of one form must coincide with the absence of an error in the other, hence the
        // negation.
        EXPECT_EQ(bool(ParseDERSignature(b, S256())), !ParseECDSASignatureS256(b, true, rs));
        EXPECT_EQ(bool(ParseBERSignature(b, S256())), !ParseECDSASignatureS256(b, false, rs));
        (void)ParseSchnorrSignature(b);
        (void)RecoverCompact(S256(), b, b);
    }
}

TEST(Signature, SerializeECDSA) {
    // In the first case s = N - 1 is high and is written as N - (N - 1) = 1. In the second, zero
    // still takes one content byte, 00.
    struct Case {
        BigInt r, s;
        std::string want;
    } cases[] = {
        {1, N() - 1, "3006020101020101"},
        {0, 1, "3006020100020101"},
        {0x80, 0x7F, "300702020080020117f"},
    };
    // 0x80 has its top bit set, so DER puts 00 before it and R takes two bytes; 0x7F needs no such
    // byte. The content is then 4 + 2 + 1 = 7 bytes long.
    cases[2].want = "30070202008002017f";
    for (const auto& c : cases) {
        EXPECT_EQ(base::HexEncode(Signature(c.r, c.s, SignatureTypeECDSA).Serialize()), c.want);
    }
    Signature sch(1, 2, SignatureTypeSchnorr);
    base::Bytes ser = sch.Serialize();
    ASSERT_EQ(ser.size(), 64u);
    // Bytes 31 and 63 are the last of each half, so small values must sit at the right end of
    // their 32 bytes.
    EXPECT_EQ(ser[31], 1);
    EXPECT_EQ(ser[63], 2);
    EXPECT_TRUE(ParseSchnorrSignature(ser)->IsEqual(sch));
    EXPECT_TRUE(sch.IsEqual(Signature(1, 2, SignatureTypeECDSA)));
    EXPECT_FALSE(sch.Verify(base::Bytes(32), testsign::PubKeyFor(1)));
    // A kind that is neither ECDSA nor Schnorr must give false, and so must the
    // default-constructed key on the next line.
    EXPECT_FALSE(Signature(1, 2, SignatureType(7)).Verify(base::Bytes(32), testsign::PubKeyFor(1)));
    EXPECT_FALSE(Signature(1, 2, SignatureTypeECDSA).Verify(base::Bytes(32), PublicKey()));
}

// A fresh OpenSSL secp256k1 key and its signatures of digests.
struct OpenSSLKey {
    // The object owns this key and frees it in its destructor, so it is to be used in place and
    // not copied. A null result is left for the test to assert on.
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1");
    ~OpenSSLKey() { EVP_PKEY_free(pkey); }
    base::Bytes Pub() const {
        // Room for the longest point encoding, 65 bytes uncompressed.
        uint8_t buf[100];
        size_t len = 0;
        EXPECT_EQ(
            EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof(buf), &len),
            1);
        return base::Bytes(buf, buf + len);
    }
    // No hash is configured on the context, so OpenSSL signs the digest as given and returns DER.
    // It does not force a low S, so either half of the range can turn up.
    base::Bytes Sign(base::ByteSpan digest) const {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
        uint8_t sig[80];
        // Goes in as the capacity of sig and comes out as the length written, at most 72 bytes for
        // this curve.
        size_t len = sizeof(sig);
        EXPECT_EQ(EVP_PKEY_sign(ctx, sig, &len, digest.data(), digest.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        return base::Bytes(sig, sig + len);
    }
};

// Ours accepts OpenSSL's signatures and refuses them after any single-bit change
// of digest, r, s or key (every third bit position, to stay quick under ASan).
TEST(Signature, ECDSAAgainstOpenSSL) {
    std::mt19937_64 rng(99);
    for (int round = 0; round < 3; round++) {
        OpenSSLKey k;
        ASSERT_NE(k.pkey, nullptr);
        base::Bytes digest(32);
        for (auto& b : digest) b = uint8_t(rng());
        base::Bytes pubBytes = k.Pub();
        auto key = ParsePubKey(pubBytes, S256());
        ASSERT_TRUE(key) << key.error().Message();
        auto sig = ParseDERSignature(k.Sign(digest), S256());
        ASSERT_TRUE(sig) << sig.error().Message();
        ASSERT_TRUE(sig->Verify(digest, *key));
        ASSERT_TRUE(ecdsaVerify(key->ToECDSA(), digest, sig->R, sig->S));
        // Compressed form of the same key, and the low-S re-encoding, verify too.
        auto ckey = ParsePubKey(key->SerializeCompressed(), S256());
        ASSERT_TRUE(sig->Verify(digest, *ckey));
        // Serialize turns a high S into N - S, so this signature may differ from OpenSSL's and
        // must verify all the same.
        auto low = ParseDERSignature(sig->Serialize(), S256());
        ASSERT_TRUE(low->Verify(digest, *key));
        ASSERT_LE(low->S, S256()->halfOrder);

        // Starting at the round number and stepping by 3, the three rounds together touch all 256
        // bit positions.
        for (int bit = round; bit < 256; bit += 3) {
            base::Bytes d = digest;
            d[bit / 8] ^= uint8_t(1 << (bit % 8));
            ASSERT_FALSE(sig->Verify(d, *key)) << "digest bit " << bit;
            // Changing a high bit may lift the value to N or beyond. The refusal is expected
            // either way, whether by range or by equation.
            Signature rs(sig->R ^ (BigInt(1) << bit), sig->S, SignatureTypeECDSA);
            ASSERT_FALSE(rs.Verify(digest, *key)) << "r bit " << bit;
            Signature ss(sig->R, sig->S ^ (BigInt(1) << bit), SignatureTypeECDSA);
            ASSERT_FALSE(ss.Verify(digest, *key)) << "s bit " << bit;
            base::Bytes kb = key->SerializeCompressed();
            // Byte 0 is the parity prefix, so the change starts at byte 1, within X.
            kb[1 + bit / 8] ^= uint8_t(1 << (bit % 8));
            auto other = ParsePubKey(kb, S256());
            // About half of all X values have no point on the curve. Those keys don't parse, and
            // there is nothing to verify.
            if (other) {
                ASSERT_FALSE(sig->Verify(digest, *other)) << "key bit " << bit;
            }
            // The generic check is slow, so it runs for three positions a round: 0, 96 and 192 in
            // round 0, then 1, 97 and 193.
            if (bit % 32 == round) {
                ASSERT_FALSE(ecdsaVerify(key->ToECDSA(), d, sig->R, sig->S));
            }
        }
        // Out-of-range r and s are refused outright.
        EXPECT_FALSE(Signature(sig->R + N(), sig->S, SignatureTypeECDSA).Verify(digest, *key));
        // S + N is congruent to S, so the equation alone would still hold. The range test is what
        // has to turn it down, and likewise R + N.
        EXPECT_FALSE(Signature(sig->R, sig->S + N(), SignatureTypeECDSA).Verify(digest, *key));
        EXPECT_FALSE(Signature(0, sig->S, SignatureTypeECDSA).Verify(digest, *key));
        EXPECT_FALSE(Signature(sig->R, 0, SignatureTypeECDSA).Verify(digest, *key));
    }
}

// ECDSA with our own test signer, including a digest longer than 32 bytes (only
// its first 32 count) and a short one.
TEST(Signature, ECDSADigestLengths) {
    BigInt d = testsign::PrivFromSeed(4);
    PublicKey key = testsign::PubKeyFor(d);
    // A 20-byte digest is used as a 160-bit integer as it stands. The signer cuts longer input to
    // 32 bytes, and the verifier must cut it in the same way.
    for (size_t len : {size_t(20), size_t(32), size_t(40)}) {
        base::Bytes digest(len, 0x5A);
        auto s = testsign::ECDSASign(d, digest);
        Signature sig(s.r, s.s, SignatureTypeECDSA);
        EXPECT_TRUE(sig.Verify(digest, key)) << len;
        EXPECT_TRUE(ecdsaVerify(key, digest, s.r, s.s)) << len;
        if (len == 40) {
            base::Bytes tail = digest;
            // Byte 39 lies past the first 32, so the number that was signed is unchanged and the
            // signature must still hold.
            tail[39] ^= 1;
            EXPECT_TRUE(sig.Verify(tail, key));
        }
    }
}

// The verification equations at their edges, each against the generic check that
// runs through the affine interface: a high S, a sum at infinity, an x of the
// sum at or above N (so r = x - N), keys off the curve, and random values.
TEST(Signature, ECDSAVerifyEdges) {
    const KoblitzCurve* c = S256();
    BigInt d = testsign::PrivFromSeed(21);
    PublicKey key = testsign::PubKeyFor(d);
    base::Bytes digest(32, 0x3C);
    BigInt e = BigFromBytes(digest);
    // Brings three verdicts together: Verify and VerifyS256 inside verifyBoth, then ecdsaVerify.
    // It returns the first so that the caller can also state which answer is right.
    auto both = [&](const BigInt& r, const BigInt& s, const PublicKey& k, base::ByteSpan dg) {
        bool ours = verifyBoth(Signature(r, s, SignatureTypeECDSA), dg, k);
        EXPECT_EQ(ours, ecdsaVerify(k.ToECDSA(), dg, r, s)) << r << " " << s;
        return ours;
    };

    auto sig = testsign::ECDSASign(d, digest);
    EXPECT_TRUE(both(sig.r, sig.s, key, digest));
    // Negating s negates the summed point, which keeps its x, so both signatures are valid.
    // Whichever of s and N - s is the high one, these two calls cover both halves.
    EXPECT_TRUE(both(sig.r, N() - sig.s, key, base::Bytes(digest))) << "high S";
    // One byte fewer of the same pattern is a different integer, so the signature must fail.
    EXPECT_FALSE(both(sig.r, sig.s, key, base::Bytes(31, 0x3C)));

    // e = -r d makes u1 G + u2 Q the point at infinity, whatever s is.
    BigInt r = 12345;
    base::Bytes inf(32);
    // With Q = d G the sum is (e + r d) / s times G, and this e makes the bracket 0 modulo N. The
    // outer reduction turns N itself into 0.
    BigPutBytes((N() - (r * d) % N()) % N(), inf.data(), 32);
    EXPECT_FALSE(both(r, 777, key, inf));
    EXPECT_FALSE(both(r, N() - 1, key, inf));

    // A point R whose x lies in [N, P), and the key for which (x - N, s) signs e:
    // Q = u2^-1 (R - u1 G).
    BigInt x = N() + 1;  // r = x - N must not be 0
    // Starts out as a failure and is replaced by the loop, which moves x up until a point with
    // that x exists. x changes only after a failed attempt, so on leaving the loop y belongs to x.
    base::Result<BigInt> y = base::Fail(base::New("none"));
    for (; !(y = decompressPoint(c, x, false)); x += 1) {
    }
    BigInt s = 0x1234567, rr = x - N();
    // The usual verifier scalars: u1 = e / s and u2 = r / s modulo N. N is prime and neither s nor
    // u2 is 0, so both inverses exist and are dereferenced directly.
    BigInt w = *BigModInverse(s, N()), u1 = (e * w) % N(), u2 = (rr * w) % N();
    auto [gx, gy] = c->ScalarBaseMult(BigBytes(u1));
    // Subtracts u1 G by adding its negative, whose y is P - gy.
    auto [sx, sy] = c->Add(x, *y, gx, (P() - gy) % P());
    auto [qx, qy] = c->ScalarMult(sx, sy, BigBytes(*BigModInverse(u2, N())));
    // For this key u1 G + u2 Q gives back the chosen point. Its x is at least N, so a verifier
    // comparing x with r without reducing it modulo N would refuse a valid signature.
    PublicKey wide(c, qx, qy);
    EXPECT_TRUE(both(rr, s, wide, digest)) << "x - N";
    EXPECT_FALSE(both(rr + 1, s, wide, digest));

    // Keys that are no points of the curve take the generic path and agree.
    for (const auto& [kx, ky] : {std::pair<BigInt, BigInt>{1, 1}, {key.X, key.Y + 1}, {0, 0}}) {
        // (1, 1), the real key with Y + 1, and (0, 0) all miss y^2 = x^3 + 7. The verdicts of both
        // are dropped, since only the agreement inside it is asserted.
        PublicKey off(c, kx, ky);
        both(sig.r, sig.s, off, digest);
        both(1, 1, off, digest);
    }

    // Random keys, digests and (r, s), half of them real signatures.
    std::mt19937_64 rng(7);
    // Gives a value in [0, N). Callers add 1 where zero is not allowed, for private keys, r and s.
    auto rnd = [&] {
        base::Bytes b(32);
        for (auto& v : b) v = uint8_t(rng());
        return BigFromBytes(b) % N();
    };
    for (int i = 0; i < 24; i++) {
        BigInt dk = rnd() + 1;
        PublicKey k = testsign::PubKeyFor(dk);
        base::Bytes dg(32);
        BigPutBytes(rnd(), dg.data(), 32);
        if (i % 2 == 0) {
            auto sg = testsign::ECDSASign(dk, dg);
            ASSERT_TRUE(both(sg.r, sg.s, k, dg)) << i;
        } else {
            ASSERT_FALSE(both(rnd() + 1, rnd() + 1, k, dg)) << i;
        }
    }
}

// A caller-supplied curve: forwards to secp256k1 and counts the operations.
class CountingCurve final : public EllipticCurve {
  public:
    // Mutable because the interface's operations are const. Only additions, doublings and the two
    // multiplications count; IsOnCurve and Params do not.
    mutable int calls = 0;
    AffinePair Add(const BigInt& x1, const BigInt& y1, const BigInt& x2,
                   const BigInt& y2) const override {
        calls++;
        return S256()->Add(x1, y1, x2, y2);
    }
    AffinePair Double(const BigInt& x, const BigInt& y) const override {
        calls++;
        return S256()->Double(x, y);
    }
    bool IsOnCurve(const BigInt& x, const BigInt& y) const override {
        return S256()->IsOnCurve(x, y);
    }
    const CurveParams& Params() const override { return S256()->Params(); }
    AffinePair ScalarBaseMult(base::ByteSpan k) const override {
        calls++;
        return S256()->ScalarBaseMult(k);
    }
    AffinePair ScalarMult(const BigInt& x, const BigInt& y, base::ByteSpan k) const override {
        calls++;
        return S256()->ScalarMult(x, y, k);
    }
};

// ECDSA over another curve object runs through that curve's operations; the
// Schnorr check accepts only keys on this package's curve.
TEST(Signature, OtherCurveObject) {
    BigInt d = testsign::PrivFromSeed(8);
    base::Bytes digest(32, 0x77);
    CountingCurve curve;
    PublicKey mine = testsign::PubKeyFor(d);
    // The key refers to this local curve object, so curve has to outlive it. The point is the same
    // as in mine, only the curve object differs.
    auto key = ParsePubKey(mine.SerializeCompressed(), &curve);
    ASSERT_TRUE(key);
    auto es = testsign::ECDSASign(d, digest);
    EXPECT_TRUE(Signature(es.r, es.s, SignatureTypeECDSA).Verify(digest, *key));
    // One base multiplication for u1 G, one multiplication for u2 Q and one addition. The count
    // shows that the work went through the key's own curve and not through a shortcut for
    // secp256k1.
    EXPECT_EQ(curve.calls, 3);
    EXPECT_FALSE(Signature(es.r, es.s + 1, SignatureTypeECDSA).Verify(digest, *key));
    auto sch = ParseSchnorrSignature(testsign::SchnorrSign(d, digest));
    EXPECT_TRUE(sch->Verify(digest, mine));
    EXPECT_FALSE(sch->Verify(digest, *key));
}

TEST(Signature, Schnorr) {
    for (uint64_t seed = 0; seed < 4; seed++) {
        BigInt d = testsign::PrivFromSeed(seed);
        PublicKey key = testsign::PubKeyFor(d);
        base::Bytes digest(32, uint8_t(seed + 1));
        auto raw = testsign::SchnorrSign(d, digest);
        auto sig = ParseSchnorrSignature(raw);
        ASSERT_TRUE(sig);
        ASSERT_TRUE(verifyBoth(*sig, digest, key)) << seed;
        // Four seeds with a step of 4 cover all 256 bit positions between them.
        for (int bit = int(seed); bit < 256; bit += 4) {
            base::Bytes dg = digest;
            dg[bit / 8] ^= uint8_t(1 << (bit % 8));
            ASSERT_FALSE(verifyBoth(*sig, dg, key)) << "digest bit " << bit;
            for (int half = 0; half < 2; half++) {
                auto b = raw;
                // half picks R (bytes 0 to 31) or S (bytes 32 to 63). The length stays 64, so the
                // parse still succeeds and the refusal has to come from verification.
                b[half * 32 + bit / 8] ^= uint8_t(1 << (bit % 8));
                ASSERT_FALSE(verifyBoth(*ParseSchnorrSignature(b), digest, key)) << half << " " << bit;
            }
            base::Bytes kb = key.SerializeCompressed();
            kb[1 + bit / 8] ^= uint8_t(1 << (bit % 8));
            auto other = ParsePubKey(kb, S256());
            if (other) {
                ASSERT_FALSE(verifyBoth(*sig, digest, *other)) << "key bit " << bit;
            }
        }
        // S = N and R = P are out of range however the rest looks.
        EXPECT_FALSE(verifyBoth(Signature(sig->R, N(), SignatureTypeSchnorr), digest, key));
        // S + N hardly ever fits 32 bytes, so this case mostly tests Verify alone. N and P do fit,
        // and the cases around it therefore reach VerifyS256 as well.
        EXPECT_FALSE(verifyBoth(Signature(sig->R, sig->S + N(), SignatureTypeSchnorr), digest, key));
        EXPECT_FALSE(verifyBoth(Signature(P(), sig->S, SignatureTypeSchnorr), digest, key));
        // The same (r, s) read as ECDSA does not verify.
        EXPECT_FALSE(verifyBoth(Signature(sig->R, sig->S, SignatureTypeECDSA), digest, key));
    }
    for (size_t len : {size_t(0), size_t(63), size_t(65)}) {
        auto r = ParseSchnorrSignature(base::Bytes(len, 1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "malformed schnorr signature: not 64 bytes");
    }
}

// S = e d makes S G - e P the point at infinity: refused whatever R is.
TEST(Signature, SchnorrSumAtInfinity) {
    BigInt d = testsign::PrivFromSeed(8);
    PublicKey key = testsign::PubKeyFor(d);
    base::Bytes digest(32, 0x11);
    for (const BigInt& R : {BigInt(1), BigInt(0xABCDEF), BigInt(P() - 1)}) {
        // The same layout that SchnorrSign hashes: R, the 33-byte compressed key, then the digest.
        // R is part of it, so e has to be computed anew for each R.
        base::Bytes msg(32);
        BigPutBytes(R, msg.data(), 32);
        base::Bytes pk = key.SerializeCompressed();
        msg.insert(msg.end(), pk.begin(), pk.end());
        msg.insert(msg.end(), digest.begin(), digest.end());
        BigInt e = BigFromBytes(chainhash::HashH(msg)) % N();
        EXPECT_FALSE(verifyBoth(Signature(R, (e * d) % N(), SignatureTypeSchnorr), digest, key)) << R;
    }
}

TEST(Signature, RecoverCompact) {
    base::Bytes digest(32, 0x42);
    int seen[2] = {0, 0};
    for (uint64_t seed = 10; seed < 16; seed++) {
        BigInt d = testsign::PrivFromSeed(seed);
        PublicKey key = testsign::PubKeyFor(d);
        for (bool compressed : {false, true}) {
            base::Bytes sig = testsign::CompactSign(d, digest, compressed);
            auto got = RecoverCompact(S256(), sig, digest);
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_TRUE(got->first.IsEqual(key));
            EXPECT_EQ(got->second, compressed);
            // The header is 27 plus the recovery number, plus 4 when compressed. Adding 4 leaves
            // the lowest bit alone, so 27 and 31 both count as parity 0, and 28 and 32 as parity
            // 1.
            seen[(sig[0] - 27) & 1]++;
            // The other parity gives another key.
            sig[0] ^= 1;
            auto wrong = RecoverCompact(S256(), sig, digest);
            if (wrong) {
                EXPECT_FALSE(wrong->first.IsEqual(key));
            }
        }
    }
    EXPECT_GT(seen[0], 0);  // both header 27 and 28 were exercised
    EXPECT_GT(seen[1], 0);
}

TEST(Signature, RecoverCompactRefusals) {
    base::Bytes digest(32, 0x42);
    auto compact = [](uint8_t header, const BigInt& r, const BigInt& s) {
        return cat({{header}, be(r, 32), be(s, 32)});
    };
    // A signature whose recovered key is the point at infinity: R = k * G and
    // s = e / k, so s * R = e * G.
    BigInt k = 12345;
    auto [rx, ry] = S256()->ScalarBaseMult(be(k, 32));
    BigInt e = BigFromBytes(digest);
    // Recovery computes (s R - e G) / r. With s = e / k and R = k G the difference cancels to the
    // point at infinity, which can't be a key.
    BigInt sInf = (e * *BigModInverse(k, N())) % N();
    // Adding 2 to the header asks for x = r + N, and r = P - N makes that exactly P, the smallest
    // x refused. Headers 0 and 35 lie outside the valid range and get the same message. r = 0
    // gives y^2 = 7, which has no root. r = N passes as an x coordinate but is 0 modulo N and has
    // no inverse. The last case takes its parity from ry, so that R is the chosen point and not
    // its negative.
    struct Case {
        base::Bytes sig;
        std::string err;
    } cases[] = {
        {base::Bytes(64, 1), "invalid compact signature size"},
        {base::Bytes(66, 1), "invalid compact signature size"},
        {compact(27 + 2, N() - 1, 1), "calculated Rx is larger than curve P"},
        {compact(27 + 2, P() - N(), 1), "calculated Rx is larger than curve P"},
        {compact(27 + 3 + 4, P() - N(), 1), "calculated Rx is larger than curve P"},
        {compact(27 + 8, 1, 1), "calculated Rx is larger than curve P"},
        {compact(0, 1, 1), "calculated Rx is larger than curve P"},
        {compact(27, 0, 1), "invalid square root"},
        {compact(27, N(), 1), "signature R has no inverse modulo curve N"},
        {compact(28, N(), 1), "signature R has no inverse modulo curve N"},
        {compact(uint8_t(27 + int(bit_test(ry, 0))), rx, sInf),
         "recovered public key is the point at infinity"},
    };
    for (const auto& c : cases) {
        auto got = RecoverCompact(S256(), c.sig, digest);
        ASSERT_FALSE(got) << base::HexEncode(c.sig);
        EXPECT_EQ(got.error().Message(), c.err) << base::HexEncode(c.sig);
    }
    // Header 31: iteration 0, shown compressed.
    for (uint64_t seed = 0;; seed++) {
        BigInt d = testsign::PrivFromSeed(seed);
        auto s = testsign::ECDSASign(d, digest);
        // Header 31 is 27 + 4 + 0 and claims an even y and an x below N. A signature with another
        // recovery number would lead to a different key or none, so seeds are tried until one
        // fits.
        if (s.recovery != 0) continue;
        auto got = RecoverCompact(S256(), compact(31, s.r, s.s), digest);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->second);
        EXPECT_TRUE(got->first.IsEqual(testsign::PubKeyFor(d)));
        break;
    }
}

}  // namespace
}  // namespace vornec
