// The compact forms the chain stores outputs in: a variable-length integer with a
// single encoding per value, compressed amounts and locking scripts that shrink the
// common kinds to 21 or 33 bytes, and a compressed output (amount, then script).
// These bytes are read back years after they were written: never change them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"

namespace blockchain {

// ---- Variable-length integers: base-128 digits, most significant first, the high
// bit set on every byte but the last, and each continuation adding one, so no value
// has two encodings.

// Writes n at target, which must hold serializeSizeVLQ(n) bytes; returns that count.
int putVLQ(uint8_t* target, uint64_t n);
// The value at the start of b and the bytes it took. Stops at the end of b without
// an error; callers check what is left.
std::pair<uint64_t, int> deserializeVLQ(base::ByteSpan b);
int serializeSizeVLQ(uint64_t n);

// 5: the size of 2^32 - 1.
inline constexpr int maxUint32VLQSerializeSize = 5;

// ---- Amounts: trailing decimal zeros become an exponent (modulo 2^64 arithmetic).

uint64_t compressTxOutAmount(uint64_t amount);
uint64_t decompressTxOutAmount(uint64_t amount);

// ---- Scripts. The script is an output's whole script field: a token prefix, when
// present, is part of it. Codes 0 to 5 are the special kinds; a larger code is the
// raw script's length + 6.

inline constexpr uint64_t cstPayToPubKeyHash = 0;
inline constexpr uint64_t cstPayToScriptHash = 1;
inline constexpr uint64_t cstPayToPubKeyComp2 = 2;
inline constexpr uint64_t cstPayToPubKeyComp3 = 3;
inline constexpr uint64_t cstPayToPubKeyUncomp4 = 4;
inline constexpr uint64_t cstPayToPubKeyUncomp5 = 5;
inline constexpr uint64_t numSpecialScripts = 6;

bool isCashTokensScript(base::ByteSpan script);
bool isPubKeyHash(base::ByteSpan script);
bool isScriptHash(base::ByteSpan script);
// A pay-to-public-key script whose key parses as a secp256k1 point.
bool isPubKey(base::ByteSpan script);

// The kind a script is stored as: its code (numSpecialScripts for raw) and stored
// size. Parsing a public key is the costly part, so encoders classify once.
struct scriptClass {
    uint64_t code;
    int size;
};
scriptClass classifyScript(base::ByteSpan script);

int compressedScriptSize(base::ByteSpan script);
// Writes the compressed script at target (compressedScriptSize bytes); returns the count.
int putCompressedScript(uint8_t* target, base::ByteSpan script);
int putCompressedScript(uint8_t* target, base::ByteSpan script, scriptClass cls);
// The stored size of the compressed script at the start of b, from its code alone;
// 0 for an empty b.
int decodeCompressedScriptSize(base::ByteSpan b);
// The script from exactly its compressed form. Empty for an empty input, and for
// code 4 or 5 when the key does not lie on the curve (never written so).
base::Bytes decompressScript(base::ByteSpan compressed);

// ---- Compressed outputs: the VLQ of the compressed amount, then the compressed
// script.

int compressedTxOutSize(uint64_t amount, base::ByteSpan script);
int putCompressedTxOut(uint8_t* target, uint64_t amount, base::ByteSpan script);

struct decodedTxOut {
    int64_t amount;
    base::Bytes script;
    int bytesRead;
};
// Fails with a deserialisation error when the input ends early; never reads past b.
base::Result<decodedTxOut> decodeCompressedTxOut(base::ByteSpan b);

}  // namespace blockchain
