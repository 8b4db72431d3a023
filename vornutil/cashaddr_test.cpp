/*
 * Tests the address codec from both ends: known texts, round trips, and the exact messages for
 * rejected input. Texts that encodeCashAddress would not produce are built from the internal
 * helpers, which skip the type and length checks of packAddressData. One helper solves for a
 * prefix that gives a chosen, very short data part a valid checksum, since only such text reaches
 * the length check behind the checksum check.
 */
#include "vornutil/cashaddr.h"

#include <gtest/gtest.h>

namespace vornutil {
namespace {

base::Bytes Hex(std::string_view s) { return base::HexDecode(s).value(); }

const base::Bytes kHash20 = Hex("76a04053bda0a88bda5177b86a15c3b29f559873");

// The version bytes 0x00 and 0x08 have the top five bits 0 and 1, so the texts start with 'q' and
// 'p'; the rest of the payload is equal and the checksums differ.
TEST(CashAddr, KnownVectors) {
    EXPECT_EQ(encodeCashAddress(kHash20, "bitcoincash", AddrTypePayToPubKeyHash),
              "qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a");
    EXPECT_EQ(encodeCashAddress(kHash20, "bitcoincash", AddrTypePayToScriptHash),
              "ppm2qsznhks23z7629mms6s4cwef74vcwvn0h829pq");
}

TEST(CashAddr, EncodeDecodeRoundTrip) {
    base::Bytes h32(32);
    for (size_t i = 0; i < 32; ++i) h32[i] = static_cast<uint8_t>(0xa0 + i);
    struct Case {
        base::Bytes hash;
        AddressType in;
        AddressType out;
        // 20 hash bytes make 21 with the version, 34 groups, and 42 with the checksum; 32 bytes
        // make 33, 53 and 61.
        size_t len;
        char first;
    } cases[] = {
        {kHash20, AddrTypePayToPubKeyHash, AddrTypePayToPubKeyHash, 42, 'q'},
        {kHash20, AddrTypePayToScriptHash, AddrTypePayToScriptHash, 42, 'p'},
        {h32, AddrTypePayToScriptHash, AddrTypePayToScriptHash32, 61, 'p'},
    };
    for (const auto& c : cases) {
        for (std::string prefix : {"bitcoincash", "bchtest", "simpleledger"}) {
            std::string data = encodeCashAddress(c.hash, prefix, c.in);
            ASSERT_EQ(data.size(), c.len);
            EXPECT_EQ(data[0], c.first);
            std::string text = prefix + ":" + data;
            std::string upper = text;
            for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
            for (const auto& t : {text, upper}) {
                auto d = checkDecodeCashAddress(t);
                ASSERT_FALSE(d.err) << t << ": " << d.err.Message();
                EXPECT_EQ(d.hash, c.hash);
                EXPECT_EQ(d.prefix, prefix);
                EXPECT_EQ(d.type, c.out);
            }
        }
    }
}

TEST(CashAddr, PackErrors) {
    // Lengths 16 and 0 are a multiple of four away from 20 and so get as far as the range check;
    // 56 would need size code 9, one more than the limit.
    struct Case {
        int type;
        size_t len;
        const char* err;
    } cases[] = {
        {2, 20, "invalid AddressType"},
        {-1, 20, "invalid AddressType"},
        {0, 21, "invalid address hash size"},
        {0, 18, "invalid address hash size"},
        {0, 16, "encoded size out of valid range"},
        {0, 0, "encoded size out of valid range"},
        {0, 56, "encoded size out of valid range"},
    };
    for (const auto& c : cases) {
        auto r = packAddressData(static_cast<AddressType>(c.type), base::Bytes(c.len));
        ASSERT_FALSE(r) << c.len;
        EXPECT_EQ(r.error().Message(), c.err);
        EXPECT_EQ(checkEncodeCashAddress(base::Bytes(c.len), "bitcoincash",
                                         static_cast<AddressType>(c.type)),
                  "");
    }
    EXPECT_TRUE(packAddressData(AddrTypePayToScriptHash, base::Bytes(52)));  // size code 8
}

TEST(CashAddr, DecodeTextErrors) {
    const std::string good = "bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a";
    // The first scan sees characters and case before any checksum, so broken texts may be short.
    // The text without a separator holds no digits, because a digit would fail first with the
    // prefix message. The characters b, i, o and 1 pass the scan but have no value in CharsetRev.
    struct Case {
        std::string text;
        const char* err;
    } cases[] = {
        {"bitcoin1cash:qpm2", "addresses cannot have numbers in the prefix"},
        {":qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a",
         "the separator must not be the first character"},
        {"bitcoincash:qpm2:qsz", "the separator must not be the first character"},
        {"bitcoincash:qpm2-qsz", "unexpected character"},
        {"bitcoincash:qpm2\xc3\xa9", "unexpected character"},
        {"qpmqsznhkszmmsscwefvcwvgdxa", "address must have a prefix"},
        {"bitcoincash:Qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a",
         "addresses cannot use both upper and lower case characters"},
        {"Bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a",
         "addresses cannot use both upper and lower case characters"},
        {"bitcoincash:bpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a", "invalid character"},
        {"bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6i", "invalid character"},
        {"bitcoincash:opm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a", "invalid character"},
        {"bitcoincash:1pm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a", "invalid character"},
        {"bchtest:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a", "checksum mismatch"},
    };
    for (const auto& c : cases) {
        auto d = checkDecodeCashAddress(c.text);
        ASSERT_TRUE(d.err) << c.text;
        EXPECT_EQ(d.err.Message(), c.err) << c.text;
        EXPECT_EQ(d.prefix, "") << c.text;
    }
    EXPECT_FALSE(checkDecodeCashAddress(good).err);
}

TEST(CashAddr, EveryOneCharacterChangeBreaksChecksum) {
    const std::string charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    const std::string good = "bitcoincash:ppm2qsznhks23z7629mms6s4cwef74vcwvn0h829pq";
    // Begins after the separator and runs through the checksum's own characters too: 42 positions
    // with 31 other characters each.
    for (size_t i = good.find(':') + 1; i < good.size(); ++i) {
        for (char c : charset) {
            if (c == good[i]) continue;
            std::string bad = good;
            bad[i] = c;
            auto d = DecodeCashAddress(bad);
            ASSERT_EQ(d.err, ErrChecksumMismatch) << bad;
        }
    }
}

TEST(CashAddr, PayloadLengthAndVersionByte) {
    // A valid checksum over a 22-byte payload, and 21-byte payloads with foreign
    // version bytes.
    auto withVersion = [](base::Bytes payload) {
        // Goes past packAddressData, so a payload of another length or version byte still gets a
        // valid checksum.
        auto groups = internal::convertBits(payload, 8, 5, true).value();
        return "bchtest:" + internal::encode("bchtest", groups);
    };
    base::Bytes p22(22, 0x11);
    p22[0] = 0;
    auto d = checkDecodeCashAddress(withVersion(p22));
    EXPECT_EQ(d.err.Message(), "incorrect data length");
    EXPECT_EQ(d.prefix, "bchtest");
    // 0x01 is type 0 with size code 1, and 0x10 is type 2 with size code 0; the decoder knows
    // neither and gives a type outside the named ones without an error.
    for (uint8_t ver : {0x01, 0x10}) {
        base::Bytes p(21, 0x22);
        p[0] = ver;
        auto r = checkDecodeCashAddress(withVersion(p));
        ASSERT_FALSE(r.err);
        EXPECT_NE(r.type, AddrTypePayToPubKeyHash);
        EXPECT_NE(r.type, AddrTypePayToScriptHash);
        EXPECT_NE(r.type, AddrTypePayToScriptHash32);
    }
}

TEST(CashAddr, ConvertBitsPadding) {
    // 5-bit groups whose leftover bits are not zero, or a whole extra group.
    auto r = internal::convertBits({0x1f}, 5, 8, false);
    EXPECT_EQ(r.error().Message(), "encoding padding error");
    r = internal::convertBits({0x00, 0x00}, 5, 8, false);  // 10 bits: 2 left over, zero
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<uint8_t>{0});
    r = internal::convertBits({0, 0, 0, 0, 0, 0, 0, 0, 0}, 5, 8, false);  // 45 bits: 5 left
    // All bits are zero, so it is the length of the leftover alone, a full group, that is refused.
    EXPECT_FALSE(r);
}

// Finds a prefix of 'a'/'c' letters under which prefix ":" data has a valid checksum.
// The polymod is affine over GF(2) in the input bits, so this is a linear system.
std::string PrefixWithValidChecksum(const std::string& data) {
    // Flipping 'a' to 'c' changes one bit of a prefix value, from 1 to 3. The polymod has 40 bits,
    // so 64 such choices are more than the equations to satisfy.
    const size_t n = 64;
    std::vector<uint8_t> dataVals;
    for (char c : data) dataVals.push_back(CharsetRev[static_cast<uint8_t>(c)]);
    auto f = [&](const std::string& prefix) {
        std::vector<uint8_t> v;
        for (char c : prefix) v.push_back(static_cast<uint8_t>(c) & 31);
        v.push_back(0);
        v.insert(v.end(), dataVals.begin(), dataVals.end());
        return internal::polymod(v);
    };
    std::string base(n, 'a');
    // A prefix is a solution when its flips change the polymod by exactly this much, since f then
    // gives 1.
    const uint64_t target = f(base) ^ 1;
    // Rows: (delta of flipping position i, bitmask of positions combined).
    std::vector<std::pair<uint64_t, std::vector<bool>>> rows;
    for (size_t i = 0; i < n; ++i) {
        std::string p = base;
        p[i] = 'c';
        std::vector<bool> used(n);
        used[i] = true;
        // The effect of a flip does not depend on the other flips, so any set of them has the xor
        // of their deltas.
        rows.push_back({f(p) ^ f(base), used});
    }
    // Gaussian elimination, then express the target.
    std::vector<std::pair<uint64_t, std::vector<bool>>> basis;
    for (auto row : rows) {
        for (auto& b : basis) {
            // The top set bit of b; zero rows never enter basis, which matters because
            // __builtin_clzll is undefined for 0.
            uint64_t hb = uint64_t{1} << (63 - __builtin_clzll(b.first));
            if (row.first & hb) {
                row.first ^= b.first;
                for (size_t k = 0; k < n; ++k) row.second[k] = row.second[k] ^ b.second[k];
            }
        }
        if (row.first) basis.push_back(row);
    }
    uint64_t t = target;
    std::vector<bool> pick(n);
    // Each basis row has the top bits of the earlier ones cleared, so going in this order never
    // sets again a bit that was already removed from t.
    for (auto& b : basis) {
        uint64_t hb = uint64_t{1} << (63 - __builtin_clzll(b.first));
        if (t & hb) {
            t ^= b.first;
            for (size_t k = 0; k < n; ++k) pick[k] = pick[k] ^ b.second[k];
        }
    }
    // Something left over means that no set of flips reaches the target; the caller asserts on the
    // empty string.
    if (t != 0) return {};
    std::string p = base;
    for (size_t k = 0; k < n; ++k) {
        if (pick[k]) p[k] = 'c';
    }
    return p;
}

TEST(CashAddr, DataPartShorterThanChecksumIsAnError) {
    for (std::string data : {"", "q", "qpzry9x"}) {
        std::string prefix = PrefixWithValidChecksum(data);
        ASSERT_FALSE(prefix.empty());
        std::vector<uint8_t> vals;
        for (char c : data) vals.push_back(CharsetRev[static_cast<uint8_t>(c)]);
        // Shows that the checksum does hold, so the error below comes from the length check.
        ASSERT_TRUE(internal::verifyChecksum(prefix, vals));
        auto d = checkDecodeCashAddress(prefix + ":" + data);
        ASSERT_TRUE(d.err);
        EXPECT_EQ(d.err.Message(), "address data part is shorter than its checksum");
        EXPECT_EQ(d.prefix, "");
    }
}

}  // namespace
}  // namespace vornutil
