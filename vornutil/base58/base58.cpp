/*
 * Converts bytes to base58 text and back, and puts a version byte and checksum around a payload or
 * verifies them. The plain conversion treats its input as one big number, fed in digit by digit,
 * and counts leading zeros apart because a number cannot carry them. CheckEncode and CheckDecode
 * build on it and share checksum, which covers the version byte as well as the payload.
 */
#include "vornutil/base58/base58.h"

#include <algorithm>
#include <cstring>

#include "chaincfg/chainhash/chainhash.h"

namespace base58 {

const base::Error ErrChecksum = base::New("checksum error");
const base::Error ErrInvalidFormat =
    base::New("invalid format: version and/or checksum bytes missing");

namespace {

constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char alphabetIdx0 = '1';

// Inverse of alphabet, built at compile time. 255 marks a character outside it and cannot clash
// with a digit, which is at most 57.
constexpr std::array<uint8_t, 256> makeB58() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 255;
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = i;
    return t;
}
constexpr std::array<uint8_t, 256> b58 = makeB58();

}  // namespace

// Schoolbook radix conversion on byte arrays: quadratic in the length, which is
// fine for address-sized inputs and needs no big-integer type.
std::string Encode(base::ByteSpan b) {
    size_t zeros = 0;
    while (zeros < b.size() && b[zeros] == 0) ++zeros;

    // log(256)/log(58) < 1.366; digits are kept least significant first.
    std::vector<uint8_t> digits;
    digits.reserve((b.size() - zeros) * 138 / 100 + 1);
    for (size_t i = zeros; i < b.size(); ++i) {
        uint32_t carry = b[i];
        // Multiplies the number so far by 256 and adds the byte. The carry stays at most 255, as
        // (57 * 256 + 255) / 58 = 255. The single byte 0x61 = 97 leaves the digits 39 and 1, which
        // read from the top give "2g".
        for (auto& d : digits) {
            carry += static_cast<uint32_t>(d) << 8;
            d = carry % 58;
            carry /= 58;
        }
        while (carry > 0) {
            digits.push_back(carry % 58);
            carry /= 58;
        }
    }
    std::string out(zeros, alphabetIdx0);
    out.reserve(zeros + digits.size());
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
    return out;
}

base::Bytes Decode(std::string_view s) {
    size_t ones = 0;
    while (ones < s.size() && s[ones] == alphabetIdx0) ++ones;

    // Value bytes least significant first.
    std::vector<uint8_t> value;
    value.reserve(s.size() * 733 / 1000 + 1);
    // Leading "1"s pass through here too, but a zero digit on an empty value pushes nothing. "2g"
    // gives 1, then 1 * 58 + 39 = 97 = 0x61.
    for (char c : s) {
        uint8_t digit = b58[static_cast<uint8_t>(c)];
        if (digit == 255) return {};
        uint32_t carry = digit;
        for (auto& v : value) {
            carry += static_cast<uint32_t>(v) * 58;
            v = carry & 0xff;
            carry >>= 8;
        }
        while (carry > 0) {
            value.push_back(carry & 0xff);
            carry >>= 8;
        }
    }
    // Leading "1"s contribute nothing to the value, so the value has no spurious zero
    // bytes at its top; add one zero byte per leading "1".
    base::Bytes out(ones, 0);
    out.insert(out.end(), value.rbegin(), value.rend());
    return out;
}

namespace internal {
std::array<uint8_t, 4> checksum(base::ByteSpan b) {
    chainhash::Hash h = chainhash::DoubleHashH(b);
    return {h[0], h[1], h[2], h[3]};
}
}  // namespace internal

std::string CheckEncode(base::ByteSpan payload, uint8_t version) {
    base::Bytes b;
    b.reserve(payload.size() + 5);
    b.push_back(version);
    b.insert(b.end(), payload.begin(), payload.end());
    auto cs = internal::checksum(b);
    b.insert(b.end(), cs.begin(), cs.end());
    return Encode(b);
}

base::Result<Decoded> CheckDecode(std::string_view s) {
    base::Bytes d = Decode(s);
    // Also catches invalid characters, for which Decode returns nothing. Five bytes are a version
    // and checksum around an empty payload; fewer would put the offsets of 4 and 1 below out of
    // bounds.
    if (d.size() < 5) return base::Fail(ErrInvalidFormat);
    auto body = base::ByteSpan(d).first(d.size() - 4);
    auto cs = internal::checksum(body);
    if (!std::equal(cs.begin(), cs.end(), d.end() - 4)) return base::Fail(ErrChecksum);
    Decoded out;
    out.version = d[0];
    out.payload.assign(d.begin() + 1, d.end() - 4);
    return out;
}

}  // namespace base58
