/*
 * Converts between address hashes and checksummed text. Encoding packs a version byte and the hash
 * into 5-bit groups, appends eight checksum groups and writes one character per group. Decoding
 * goes the other way and looks at characters, case and checksum before the groups become bytes
 * again. The prefix enters the checksum in both directions, which ties a data part to the prefix
 * it was made under.
 */
#include "vornutil/cashaddr.h"

#include <array>

namespace vornutil {

const base::Error ErrChecksumMismatch = base::New("checksum mismatch");

namespace {

// A character's position is its value: 'q' is 0, 'p' is 1 and 'l' is 31.
constexpr std::string_view charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

constexpr std::array<uint8_t, 128> makeCharsetRev() {
    std::array<uint8_t, 128> t{};
    for (auto& v : t) v = 255;
    for (size_t i = 0; i < charset.size(); ++i) {
        char c = charset[i];
        t[static_cast<uint8_t>(c)] = i;
        if (c >= 'a' && c <= 'z') t[static_cast<uint8_t>(c - 'a' + 'A')] = i;
    }
    return t;
}

constexpr size_t checksumGroups = 8;

const base::Error errPadding = base::New("encoding padding error");

// Keeps the low five bits of each character, so either case of a letter gives the same value, and
// ends with a zero as separator. extra only reserves room for what the caller appends.
std::vector<uint8_t> prefixValues(std::string_view prefix, size_t extra) {
    std::vector<uint8_t> v;
    v.reserve(prefix.size() + 1 + extra);
    for (char c : prefix) v.push_back(static_cast<uint8_t>(c) & 31);
    v.push_back(0);
    return v;
}

}  // namespace

const std::array<uint8_t, 128> CharsetRev = makeCharsetRev();

namespace internal {

// c is a 40-bit remainder of eight 5-bit coefficients. Each step shifts out the top one, takes in
// d, and xors in a generator constant for each bit set in the part shifted out. Starting at 1 and
// not 0 makes leading zero values count.
uint64_t polymod(const std::vector<uint8_t>& values) {
    static constexpr uint64_t gen[5] = {0x98f2bc8e61, 0x79b76d99e2, 0xf33e5fb3c4, 0xae2eabe2a8,
                                        0x1e4f43e470};
    uint64_t c = 1;
    for (uint8_t d : values) {
        uint64_t c0 = c >> 35;
        c = ((c & 0x07ffffffffULL) << 5) ^ d;
        for (int i = 0; i < 5; ++i) {
            if ((c0 >> i) & 1) c ^= gen[i];
        }
    }
    return c;
}

std::vector<uint8_t> createChecksum(std::string_view prefix, const std::vector<uint8_t>& payload) {
    auto v = prefixValues(prefix, payload.size() + checksumGroups);
    v.insert(v.end(), payload.begin(), payload.end());
    // Zero groups hold the checksum's place; xoring the remainder with 1 gives the groups that
    // make verifyChecksum see exactly 1.
    v.insert(v.end(), checksumGroups, 0);
    uint64_t mod = polymod(v) ^ 1;
    std::vector<uint8_t> out(checksumGroups);
    for (size_t i = 0; i < checksumGroups; ++i) out[i] = (mod >> (5 * (7 - i))) & 31;
    return out;
}

bool verifyChecksum(std::string_view prefix, const std::vector<uint8_t>& data) {
    auto v = prefixValues(prefix, data.size());
    v.insert(v.end(), data.begin(), data.end());
    return polymod(v) == 1;
}

std::string encode(std::string_view prefix, const std::vector<uint8_t>& payload) {
    auto cs = createChecksum(prefix, payload);
    std::string out;
    out.reserve(payload.size() + cs.size());
    for (uint8_t g : payload) out.push_back(charset[g & 31]);
    for (uint8_t g : cs) out.push_back(charset[g]);
    return out;
}

// Regroups bits, high ones first. With pad the last group is filled up with zeros: 21 bytes are
// 168 bits and become 34 groups with 2 bits of filling. Without pad the leftover must be shorter
// than one input group and all zero.
base::Result<std::vector<uint8_t>> convertBits(const std::vector<uint8_t>& data, unsigned from,
                                               unsigned to, bool pad) {
    std::vector<uint8_t> out;
    out.reserve(data.size() * from / to + 1);
    uint32_t acc = 0;
    unsigned bits = 0;
    const uint32_t maxv = (1u << to) - 1;
    // At most to - 1 bits wait when a value comes in, so from + to - 1 bits are enough; from 8 to
    // 5 that is 12.
    const uint32_t maxAcc = (1u << (from + to - 1)) - 1;
    for (uint8_t value : data) {
        acc = ((acc << from) | value) & maxAcc;
        bits += from;
        while (bits >= to) {
            bits -= to;
            out.push_back((acc >> bits) & maxv);
        }
    }
    if (pad) {
        if (bits > 0) out.push_back((acc << (to - bits)) & maxv);
    } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
        return base::Fail(errPadding);
    }
    return out;
}

}  // namespace internal

base::Result<std::vector<uint8_t>> packAddressData(AddressType type, base::ByteSpan hash) {
    if (type != AddrTypePayToPubKeyHash && type != AddrTypePayToScriptHash) {
        return base::Fail(base::New("invalid AddressType"));
    }
    const size_t L = hash.size();
    // The distance to 20 is taken without an unsigned wrap. Lengths 18 and 21 fail here, while 0
    // and 16 are multiples of four away and fail the range check below.
    if ((L >= 20 ? L - 20 : 20 - L) % 4 != 0) {
        return base::Fail(base::New("invalid address hash size"));
    }
    if (L < 20 || (L - 20) / 4 > 8) return base::Fail(base::New("encoded size out of valid range"));
    size_t k = (L - 20) / 4;
    std::vector<uint8_t> data;
    data.reserve(hash.size() + 1);
    // A 32-byte script hash has k = 3 and so the byte 1 * 8 + 3 = 11, which the decoder reads as
    // AddrTypePayToScriptHash32.
    data.push_back(static_cast<uint8_t>(type * 8 + k));
    data.insert(data.end(), hash.begin(), hash.end());
    return internal::convertBits(data, 8, 5, true);
}

std::string checkEncodeCashAddress(base::ByteSpan hash, std::string_view prefix, AddressType type) {
    auto packed = packAddressData(type, hash);
    if (!packed) return {};
    return internal::encode(prefix, *packed);
}

std::string encodeCashAddress(base::ByteSpan hash, std::string_view prefix, AddressType type) {
    return checkEncodeCashAddress(hash, prefix, type);
}

CashAddrText DecodeCashAddress(std::string_view s) {
    auto fail = [](const char* msg) { return CashAddrText{{}, {}, base::New(msg)}; };
    bool lower = false, upper = false;
    size_t sep = std::string_view::npos;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 'a' && c <= 'z') {
            lower = true;
        } else if (c >= 'A' && c <= 'Z') {
            upper = true;
        } else if (c >= '0' && c <= '9') {
            if (sep == std::string_view::npos) {
                return fail("addresses cannot have numbers in the prefix");
            }
        } else if (c == ':') {
            if (i == 0 || sep != std::string_view::npos) {
                return fail("the separator must not be the first character");
            }
            sep = i;
        } else {
            return fail("unexpected character");
        }
    }
    if (sep == std::string_view::npos) return fail("address must have a prefix");
    // Case is judged over prefix and data together, so a capital in the prefix before lower-case
    // data fails too.
    if (lower && upper) return fail("addresses cannot use both upper and lower case characters");

    std::string prefix(s.substr(0, sep));
    for (auto& c : prefix) c = static_cast<char>(c | 0x20);  // letters only here
    std::vector<uint8_t> values;
    values.reserve(s.size() - sep - 1);
    for (char c : s.substr(sep + 1)) {
        // Every character left is a letter or digit, so below 128.
        uint8_t v = CharsetRev[static_cast<unsigned char>(c)];
        if (v == 255) return fail("invalid character");
        values.push_back(v);
    }
    if (!internal::verifyChecksum(prefix, values)) return {{}, {}, ErrChecksumMismatch};
    // A checksum can hold by chance over fewer groups than it has itself; there is
    // then no payload to return.
    if (values.size() < checksumGroups) {
        return fail("address data part is shorter than its checksum");
    }
    values.resize(values.size() - checksumGroups);
    return {std::move(prefix), std::move(values), {}};
}

CashAddrDecoded checkDecodeCashAddress(std::string_view s) {
    CashAddrDecoded out;
    auto text = DecodeCashAddress(s);
    if (text.err) {
        out.err = text.err;
        return out;
    }
    out.prefix = std::move(text.prefix);
    auto data = internal::convertBits(text.values, 5, 8, false);
    if (!data) {
        out.err = data.error();
        return out;
    }
    // One version byte and a hash of 20 or 32 bytes; the other lengths that packAddressData takes
    // are not read back.
    if (data->size() != 21 && data->size() != 33) {
        out.err = base::New("incorrect data length");
        return out;
    }
    switch ((*data)[0]) {
        case 0x00:
            out.type = AddrTypePayToPubKeyHash;
            break;
        case 0x08:
            out.type = AddrTypePayToScriptHash;
            break;
        case 0x0B:
            out.type = AddrTypePayToScriptHash32;
            break;
        default:
            // No error is set for this case, so a caller has to look at type as well as err.
            out.type = static_cast<AddressType>(-1);
            break;  // unknown version byte
    }
    out.hash.assign(data->begin() + 1, data->end());
    return out;
}

}  // namespace vornutil
