// ECDSA and Schnorr verification per operation, ours beside Debian's libsecp256k1
// on the same keys and digests in the same run. libsecp256k1's Schnorr scheme
// (BIP340) differs from ours, so its BIP340 verification and its ECDSA
// verification stand as the nearest operations of equal cost.

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <vector>

#include "vornec/signature.h"
#include "vornec/testsign_test_helpers.h"

namespace vornec {
namespace {

// Number of prepared key, digest and signature sets. The verification loops step through them with
// i = (i + 1) % kInputs, so index 15 is followed by 0 and a run does not time one input alone.
constexpr int kInputs = 16;

// Parallel vectors: index i in each belongs to the same private key and digest, so both libraries
// work on equal material. A new vector has to be filled in the same loop, or the indexes drift
// apart.
struct Inputs {
    std::vector<base::Bytes> digests;
    std::vector<PublicKey> keys;
    std::vector<base::Bytes> compressedKeys;
    std::vector<Signature> ecdsa;
    std::vector<base::Bytes> ecdsaDER;
    std::vector<Signature> schnorr;
    std::vector<std::array<uint8_t, 32>> seckeys;

    Inputs() {
        for (int i = 0; i < kInputs; i++) {
            // Fixed seeds give the same inputs in every run. Keys use 1000 to 1015 and digests
            // 5000 to 5015, so a digest does not repeat a key's seed.
            BigInt d = testsign::PrivFromSeed(1000 + i);
            base::Bytes digest(32);
            BigPutBytes(testsign::PrivFromSeed(5000 + i), digest.data(), 32);
            PublicKey key = testsign::PubKeyFor(d);
            auto es = testsign::ECDSASign(d, digest);
            // Low S, which both sides accept.
            if (es.s > S256()->halfOrder) es.s = S256()->params.N - es.s;
            Signature sig(es.r, es.s, SignatureTypeECDSA);
            auto raw = testsign::SchnorrSign(d, digest);
            digests.push_back(digest);
            keys.push_back(key);
            compressedKeys.push_back(key.SerializeCompressed());
            ecdsa.push_back(sig);
            // S is already low here, so Serialize, which writes the low form, encodes the same S
            // that sig holds.
            ecdsaDER.push_back(sig.Serialize());
            // raw has exactly 64 bytes, the one size the parser takes, so the result is
            // dereferenced without a test.
            schnorr.push_back(*ParseSchnorrSignature(raw));
            std::array<uint8_t, 32> sk;
            BigPutBytes(d, sk.data(), 32);
            seckeys.push_back(sk);
        }
    }
};

// Built on the first call. The benchmarks fetch it before their timed loop, which keeps the
// signing above out of the measured time.
const Inputs& inputs() {
    static const Inputs in;
    return in;
}

secp256k1_context* lib() {
    // One context serves the libsecp256k1 benchmarks and lives as long as the process. The signing
    // flag is there for the keypairs and signatures of the BIP340 benchmark.
    static secp256k1_context* ctx =
        secp256k1_context_create(SECP256K1_CONTEXT_VERIFY | SECP256K1_CONTEXT_SIGN);
    return ctx;
}

void BM_ECDSAVerify_Ours(benchmark::State& state) {
    const Inputs& in = inputs();
    int i = 0;
    for (auto _ : state) {
        bool ok = in.ecdsa[i].Verify(in.digests[i], in.keys[i]);
        // A refusal marks the run as an error, because a check that stops early would report a
        // time that says nothing about a full verification.
        if (!ok) state.SkipWithError("verification failed");
        // Makes the result count as used, so the compiler can't drop the call being measured.
        benchmark::DoNotOptimize(ok);
        i = (i + 1) % kInputs;
    }
}
BENCHMARK(BM_ECDSAVerify_Ours);

void BM_ECDSAVerify_Libsecp256k1(benchmark::State& state) {
    const Inputs& in = inputs();
    // Filled before the timed loop, so that it covers secp256k1_ecdsa_verify alone, as our own
    // loop starts from a parsed key and signature.
    std::vector<secp256k1_pubkey> pubs(kInputs);
    std::vector<secp256k1_ecdsa_signature> sigs(kInputs);
    for (int i = 0; i < kInputs; i++) {
        if (!secp256k1_ec_pubkey_parse(lib(), &pubs[i], in.compressedKeys[i].data(),
                                       in.compressedKeys[i].size()) ||
            !secp256k1_ecdsa_signature_parse_der(lib(), &sigs[i], in.ecdsaDER[i].data(),
                                                 in.ecdsaDER[i].size())) {
            state.SkipWithError("libsecp256k1 parse failed");
            return;
        }
    }
    int i = 0;
    for (auto _ : state) {
        // The call takes no digest length and reads 32 bytes, the size that Inputs gives its
        // digests.
        int ok = secp256k1_ecdsa_verify(lib(), &sigs[i], in.digests[i].data(), &pubs[i]);
        if (!ok) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(ok);
        i = (i + 1) % kInputs;
    }
}
BENCHMARK(BM_ECDSAVerify_Libsecp256k1);

// Parsing of the DER signature and the compressed key, then verification.
void BM_ECDSAParseVerify_Ours(benchmark::State& state) {
    const Inputs& in = inputs();
    int i = 0;
    for (auto _ : state) {
        auto key = ParsePubKey(in.compressedKeys[i], S256());
        auto sig = ParseDERSignature(in.ecdsaDER[i], S256());
        // The order matters: sig and key are dereferenced only once both are known to have parsed.
        bool ok = key && sig && sig->Verify(in.digests[i], *key);
        if (!ok) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(ok);
        i = (i + 1) % kInputs;
    }
}
BENCHMARK(BM_ECDSAParseVerify_Ours);

void BM_ECDSAParseVerify_Libsecp256k1(benchmark::State& state) {
    const Inputs& in = inputs();
    int i = 0;
    for (auto _ : state) {
        secp256k1_pubkey pub;
        secp256k1_ecdsa_signature sig;
        // The && chain keeps the verification from reading pub or sig before both parsers have
        // filled them.
        bool ok = secp256k1_ec_pubkey_parse(lib(), &pub, in.compressedKeys[i].data(),
                                            in.compressedKeys[i].size()) &&
                  secp256k1_ecdsa_signature_parse_der(lib(), &sig, in.ecdsaDER[i].data(),
                                                      in.ecdsaDER[i].size()) &&
                  secp256k1_ecdsa_verify(lib(), &sig, in.digests[i].data(), &pub);
        if (!ok) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(ok);
        i = (i + 1) % kInputs;
    }
}
BENCHMARK(BM_ECDSAParseVerify_Libsecp256k1);

void BM_SchnorrVerify_Ours(benchmark::State& state) {
    const Inputs& in = inputs();
    int i = 0;
    for (auto _ : state) {
        bool ok = in.schnorr[i].Verify(in.digests[i], in.keys[i]);
        if (!ok) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(ok);
        i = (i + 1) % kInputs;
    }
}
BENCHMARK(BM_SchnorrVerify_Ours);

// BIP340 over the same private keys and digests.
void BM_SchnorrVerify_Libsecp256k1BIP340(benchmark::State& state) {
    const Inputs& in = inputs();
    std::vector<secp256k1_xonly_pubkey> pubs(kInputs);
    std::vector<std::array<uint8_t, 64>> sigs(kInputs);
    for (int i = 0; i < kInputs; i++) {
        // Needed only while signing; the loop below uses the x-only key and the signature kept in
        // pubs and sigs. The nullptr arguments leave out the key's parity and the auxiliary
        // randomness, so the signatures are the same in each run.
        secp256k1_keypair kp;
        if (!secp256k1_keypair_create(lib(), &kp, in.seckeys[i].data()) ||
            !secp256k1_keypair_xonly_pub(lib(), &pubs[i], nullptr, &kp) ||
            !secp256k1_schnorrsig_sign32(lib(), sigs[i].data(), in.digests[i].data(), &kp,
                                         nullptr)) {
            state.SkipWithError("libsecp256k1 signing failed");
            return;
        }
    }
    int i = 0;
    for (auto _ : state) {
        int ok =
            secp256k1_schnorrsig_verify(lib(), sigs[i].data(), in.digests[i].data(), 32, &pubs[i]);
        if (!ok) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(ok);
        i = (i + 1) % kInputs;
    }
}
BENCHMARK(BM_SchnorrVerify_Libsecp256k1BIP340);

}  // namespace
}  // namespace vornec
