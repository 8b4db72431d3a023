/*
 * Packs transaction outputs into a compact form and unpacks them again. An amount is squeezed by
 * compressTxOutAmount and written as a variable-length integer; the script follows, led by a code
 * that either names a known template or gives a raw length. classifyScript picks the code and
 * size, and both the size functions and the writers rely on it, so a buffer sized by
 * compressedTxOutSize fits what putCompressedTxOut writes. Reading runs in the same order: amount,
 * script size, then script. The format is meant for stored data, so encoder and decoder must
 * change together.
 */
#include "blockchain/compress.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "blockchain/dberrors.h"
#include "vornec/curve.h"
#include "vornec/pubkey.h"

namespace blockchain {

namespace {

constexpr uint8_t opDup = 0x76;
constexpr uint8_t opHash160 = 0xa9;
constexpr uint8_t opData20 = 0x14;
// The opData values are push lengths: 0x14 pushes 20 bytes, 0x21 pushes 33 and 0x41 pushes 65.
constexpr uint8_t opData33 = 0x21;
constexpr uint8_t opData65 = 0x41;
constexpr uint8_t opEqual = 0x87;
constexpr uint8_t opEqualVerify = 0x88;
constexpr uint8_t opCheckSig = 0xac;
constexpr uint8_t tokenPrefixByte = 0xef;

// Parsing matters most for uncompressed keys: only X and the parity of Y are stored, so a Y that
// does not belong to X could not be rebuilt. A script whose key fails here is stored raw instead.
bool parses(base::ByteSpan key) { return bool(vornec::ParsePubKey(key, vornec::S256())); }

// A compressed key (02 or 03, then X) that parses.
bool isCompressedPubKeyScript(base::ByteSpan s) {
    return s.size() == 35 && s[0] == opData33 && s[34] == opCheckSig &&
           (s[1] == 0x02 || s[1] == 0x03) && parses(s.subspan(1, 33));
}

// An uncompressed key (04, then X and Y) that parses.
bool isUncompressedPubKeyScript(base::ByteSpan s) {
    return s.size() == 67 && s[0] == opData65 && s[66] == opCheckSig && s[1] == 0x04 &&
           parses(s.subspan(1, 65));
}

}  // namespace

// Writes n in groups of seven bits, lowest first, then reverses them so the highest is read first.
// The target needs serializeSizeVLQ(n) bytes; the count written is returned.
int putVLQ(uint8_t* target, uint64_t n) {
    int offset = 0;
    for (;; offset++) {
        // The high bit marks every byte but the last written, which is the first read.
        uint8_t highBitMask = offset == 0 ? 0x00 : 0x80;
        target[offset] = uint8_t(n & 0x7f) | highBitMask;
        if (n <= 0x7f) break;
        // Taking one off for each further byte gives every value a single encoding. For 300, the
        // low group is 0x2c and the rest is 2 - 1 = 1, so the bytes are 81 2c.
        n = (n >> 7) - 1;
    }
    std::reverse(target, target + offset + 1);
    return offset + 1;
}

// Undoes putVLQ and also returns the bytes consumed. Empty input gives {0, 0}, and input that ends
// on a continuation byte is not reported here, so callers must compare the size with what they
// hold.
std::pair<uint64_t, int> deserializeVLQ(base::ByteSpan b) {
    uint64_t n = 0;
    int size = 0;
    for (uint8_t v : b) {
        size++;
        n = (n << 7) | (v & 0x7f);
        if ((v & 0x80) == 0) break;
        // Restores the one taken off by putVLQ: for 81 2c, n goes 1, 2, then 2 * 128 + 44 = 300.
        n++;
    }
    return {n, size};
}

int serializeSizeVLQ(uint64_t n) {
    int size = 1;
    for (; n > 0x7f; n = (n >> 7) - 1) size++;
    return size;
}

// Strips up to nine trailing zeros and keeps their number as the last decimal digit of the result,
// so round amounts become small. 100000000 is 1 with exponent 8 and gives 1 + 0 * 10 + 8 = 9. Zero
// is kept apart, as it would never run out of zeros.
uint64_t compressTxOutAmount(uint64_t amount) {
    if (amount == 0) return 0;
    uint64_t exponent = 0;
    while (amount % 10 == 0 && exponent < 9) {
        amount /= 10;
        exponent++;
    }
    if (exponent < 9) {
        // The loop stopped before nine, so this digit is 1 to 9 and fits in base 9 as 0 to 8.
        uint64_t lastDigit = amount % 10;
        amount /= 10;
        return 1 + (amount * 9 + lastDigit - 1) * 10 + exponent;
    }
    // With nine zeros removed the last digit may itself be 0, so the whole amount is kept:
    // 5000000000 becomes 1 + 4 * 10 + 9 = 50.
    return 1 + (amount - 1) * 10 + 9;
}

uint64_t decompressTxOutAmount(uint64_t amount) {
    if (amount == 0) return 0;
    amount--;
    uint64_t exponent = amount % 10;
    amount /= 10;
    uint64_t n;
    if (exponent < 9) {
        uint64_t lastDigit = amount % 9 + 1;
        amount /= 9;
        n = amount * 10 + lastDigit;
    } else {
        n = amount + 1;
    }
    for (; exponent > 0; exponent--) n *= 10;
    return n;
}

bool isCashTokensScript(base::ByteSpan script) {
    return !script.empty() && script[0] == tokenPrefixByte;
}

bool isPubKeyHash(base::ByteSpan s) {
    return s.size() == 25 && s[0] == opDup && s[1] == opHash160 && s[2] == opData20 &&
           s[23] == opEqualVerify && s[24] == opCheckSig;
}

bool isScriptHash(base::ByteSpan s) {
    return s.size() == 23 && s[0] == opHash160 && s[1] == opData20 && s[22] == opEqual;
}

bool isPubKey(base::ByteSpan s) {
    return isCompressedPubKeyScript(s) || isUncompressedPubKeyScript(s);
}

scriptClass classifyScript(base::ByteSpan s) {
    // A token prefix is stored raw, whatever the locking script behind it is.
    if (!isCashTokensScript(s)) {
        if (isPubKeyHash(s)) return {cstPayToPubKeyHash, 21};
        if (isScriptHash(s)) return {cstPayToScriptHash, 21};
        if (isCompressedPubKeyScript(s)) return {cstPayToPubKeyComp2, 33};
        if (isUncompressedPubKeyScript(s)) return {cstPayToPubKeyUncomp4, 33};
    }
    // Raw lengths are shifted past the template codes, so the first integer alone tells the two
    // kinds apart.
    uint64_t code = s.size() + numSpecialScripts;
    return {numSpecialScripts, serializeSizeVLQ(code) + static_cast<int>(s.size())};
}

int compressedScriptSize(base::ByteSpan script) { return classifyScript(script).size; }

int putCompressedScript(uint8_t* target, base::ByteSpan script) {
    return putCompressedScript(target, script, classifyScript(script));
}

// cls must come from classifyScript on this same script, since the fixed offsets below are not
// checked again. Passing it in saves a second key parse.
int putCompressedScript(uint8_t* target, base::ByteSpan s, scriptClass cls) {
    switch (cls.code) {
        case cstPayToPubKeyHash:
            target[0] = cstPayToPubKeyHash;
            std::memcpy(target + 1, s.data() + 3, 20);
            return 21;
        case cstPayToScriptHash:
            target[0] = cstPayToScriptHash;
            std::memcpy(target + 1, s.data() + 2, 20);
            return 21;
        case cstPayToPubKeyComp2:
            target[0] = s[1];  // 02 or 03
            std::memcpy(target + 1, s.data() + 2, 32);
            return 33;
        case cstPayToPubKeyUncomp4:
            // s[65] is the last byte of Y, as X fills s[2] to s[33] and Y fills s[34] to s[65].
            target[0] = uint8_t(cstPayToPubKeyUncomp4 + (s[65] & 0x01));  // parity of Y
            std::memcpy(target + 1, s.data() + 2, 32);
            return 33;
        default: {
            int n = putVLQ(target, s.size() + numSpecialScripts);
            if (!s.empty()) std::memcpy(target + n, s.data(), s.size());
            return n + static_cast<int>(s.size());
        }
    }
}

int decodeCompressedScriptSize(base::ByteSpan b) {
    if (b.empty()) return 0;
    auto [code, n] = deserializeVLQ(b);
    switch (code) {
        case cstPayToPubKeyHash:
        case cstPayToScriptHash:
            return 21;
        case cstPayToPubKeyComp2:
        case cstPayToPubKeyComp3:
        case cstPayToPubKeyUncomp4:
        case cstPayToPubKeyUncomp5:
            return 33;
    }
    // A stored code may be anything; an impossible length saturates, so the caller's
    // test against the bytes left fails instead of wrapping around.
    uint64_t len = code - numSpecialScripts;
    if (len > uint64_t(INT32_MAX - n)) return INT32_MAX;
    return static_cast<int>(len) + n;
}

// Returns an empty script for input that is too short or a stored X that does not parse, the same
// result as for a stored empty script.
base::Bytes decompressScript(base::ByteSpan b) {
    if (b.empty()) return {};
    auto [code, n] = deserializeVLQ(b);
    base::ByteSpan rest = b.subspan(n);
    switch (code) {
        case cstPayToPubKeyHash: {
            if (rest.size() < 20) return {};
            base::Bytes s(25);
            s[0] = opDup;
            s[1] = opHash160;
            s[2] = opData20;
            std::memcpy(s.data() + 3, rest.data(), 20);
            s[23] = opEqualVerify;
            s[24] = opCheckSig;
            return s;
        }
        case cstPayToScriptHash: {
            if (rest.size() < 20) return {};
            base::Bytes s(23);
            s[0] = opHash160;
            s[1] = opData20;
            std::memcpy(s.data() + 2, rest.data(), 20);
            s[22] = opEqual;
            return s;
        }
        case cstPayToPubKeyComp2:
        case cstPayToPubKeyComp3: {
            if (rest.size() < 32) return {};
            base::Bytes s(35);
            s[0] = opData33;
            s[1] = uint8_t(code);
            std::memcpy(s.data() + 2, rest.data(), 32);
            s[34] = opCheckSig;
            return s;
        }
        case cstPayToPubKeyUncomp4:
        case cstPayToPubKeyUncomp5: {
            if (rest.size() < 32) return {};
            std::array<uint8_t, 33> key;
            // Turns the code into the 02 or 03 prefix of a compressed key, from which the parse
            // recovers Y with the stored parity.
            key[0] = uint8_t(code - 2);
            std::memcpy(key.data() + 1, rest.data(), 32);
            auto pk = vornec::ParsePubKey(key, vornec::S256());
            if (!pk) return {};
            base::Bytes full = pk->SerializeUncompressed();
            base::Bytes s(67);
            s[0] = opData65;
            std::memcpy(s.data() + 1, full.data(), 65);
            s[66] = opCheckSig;
            return s;
        }
    }
    uint64_t len = code - numSpecialScripts;
    if (len > rest.size()) return {};
    return base::Bytes(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(len));
}

int compressedTxOutSize(uint64_t amount, base::ByteSpan script) {
    return serializeSizeVLQ(compressTxOutAmount(amount)) + compressedScriptSize(script);
}

int putCompressedTxOut(uint8_t* target, uint64_t amount, base::ByteSpan script) {
    int n = putVLQ(target, compressTxOutAmount(amount));
    return n + putCompressedScript(target + n, script);
}

base::Result<decodedTxOut> decodeCompressedTxOut(base::ByteSpan b) {
    auto [compressedAmount, n] = deserializeVLQ(b);
    // At least one script byte must follow, so this also catches empty input and an amount cut
    // short. It keeps the subtraction below from wrapping.
    if (static_cast<size_t>(n) >= b.size()) {
        return base::Fail(deserializef("unexpected end of data after compressed amount"));
    }
    int scriptSize = decodeCompressedScriptSize(b.subspan(n));
    if (b.size() - n < static_cast<size_t>(scriptSize)) {
        return base::Fail(deserializef("unexpected end of data after script size"));
    }
    int64_t amount = static_cast<int64_t>(decompressTxOutAmount(compressedAmount));
    base::Bytes script = decompressScript(b.subspan(n, scriptSize));
    // The last value is the total bytes consumed, which lets a caller find what follows.
    return decodedTxOut{amount, std::move(script), n + scriptSize};
}

}  // namespace blockchain
