/*
 * Checks the filter builders mainly by reading their output back through an independent decoder.
 * Decode undoes both stages of the coding, the quotient and remainder split and the running
 * differences, so its result can be compared directly with sorted values. Items supplies
 * repeatable inputs under the fixed kKey. The last test bypasses hashing and feeds chosen
 * differences to internal::encodeSorted, to reach code lengths that hashed items would rarely
 * give.
 */
#include "vornutil/gcs/gcs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/siphash.h"

namespace gcs {
namespace {

const std::array<uint8_t, KeySize> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<base::Bytes> Items(size_t n) {
    std::vector<base::Bytes> v;
    for (size_t i = 0; i < n; ++i) v.push_back(base::ToBytes("item-" + std::to_string(i)));
    return v;
}

// Reads the Golomb-Rice stream back: the test's own decoder.
std::vector<uint64_t> Decode(const base::Bytes& data, uint32_t n, uint8_t p) {
    size_t bit = 0;
    auto next = [&]() {
        // Bit 0 of the stream is the top bit of byte 0, the order in which BitWriter packs.
        bool b = (data.at(bit / 8) >> (7 - bit % 8)) & 1;
        ++bit;
        return b;
    };
    std::vector<uint64_t> out;
    uint64_t prev = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t q = 0;
        while (next()) ++q;
        uint64_t r = 0;
        for (uint8_t k = 0; k < p; ++k) r = (r << 1) | next();
        prev += (q << p) | r;
        out.push_back(prev);
    }
    // Up to 7 padding bits may follow the last code; a whole spare byte would mean the encoder
    // wrote too much.
    EXPECT_EQ((bit + 7) / 8, data.size());
    return out;
}

TEST(GCS, CodingExample) {
    // 3 is 0 11 and the difference 7 is 1 0 11; 0111011 and one padding bit make 0x76.
    EXPECT_EQ(internal::encodeSorted({3, 10}, 2), base::Bytes{0x76});
    // Equal values: a zero difference is one 0 bit and P zero bits.
    // 5 is 1 0 01, the repeat 0 00: 1001000 and a padding bit.
    EXPECT_EQ(internal::encodeSorted({5, 5}, 2), base::Bytes{0x90});
}

TEST(GCS, StreamHoldsSortedMappedHashes) {
    auto items = Items(100);
    const uint64_t M = 784931;
    auto f = BuildGCSFilter(19, M, kKey, items);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->N(), 100u);
    EXPECT_EQ(f->P(), 19);
    EXPECT_EQ(f->ModulusNP(), 100 * M);
    std::vector<uint64_t> want;
    // The two halves of kKey read as little-endian words, so byte 1 ends up lowest in k0.
    uint64_t k0 = 0x0807060504030201ULL, k1 = 0x100f0e0d0c0b0a09ULL;
    for (const auto& it : items) {
        // The high 64 bits of hash * N * M scale the hash into [0, N*M) without a modulo; the
        // product needs 128 bits.
        unsigned __int128 prod =
            static_cast<unsigned __int128>(base::SipHash24(k0, k1, it)) * (100 * M);
        want.push_back(static_cast<uint64_t>(prod >> 64));
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Decode(f->FilterData(), 100, 19), want);

    // Item order does not matter.
    std::reverse(items.begin(), items.end());
    auto g = BuildGCSFilter(19, M, kKey, items);
    EXPECT_EQ(g->NBytes().value(), f->NBytes().value());
}

TEST(GCS, DuplicatesCountAndDecodeAsZeroDifference) {
    std::vector<base::Bytes> items = {base::ToBytes("a"), base::ToBytes("a")};
    auto f = BuildGCSFilter(10, 1000, kKey, items);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->N(), 2u);
    auto v = Decode(f->FilterData(), 2, 10);
    EXPECT_EQ(v[0], v[1]);
}

TEST(GCS, ParametersAndSerialisation) {
    auto empty = BuildGCSFilter(19, 784931, kKey, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->N(), 0u);
    EXPECT_TRUE(empty->FilterData().empty());
    EXPECT_EQ(empty->NBytes().value(), base::Bytes{0x00});

    auto p33 = BuildGCSFilter(33, 10, kKey, Items(1));
    ASSERT_FALSE(p33);
    EXPECT_EQ(p33.error(), ErrPTooBig);
    EXPECT_EQ(p33.error().Message(), "P is too big to fit in uint32");
    EXPECT_EQ(ErrNTooBig.Message(), "N is too big to fit in uint32");
    // 32 is the largest P accepted. Three items map below 3 * 2^32, so no quotient exceeds 2.
    auto p32 = BuildGCSFilter(32, uint64_t{1} << 32, kKey, Items(3));
    ASSERT_TRUE(p32);
    EXPECT_EQ(Decode(p32->FilterData(), 3, 32).size(), 3u);

    // 252 is the last count that fits in one byte; 253 needs the 0xfd marker and two little-endian
    // bytes.
    auto f252 = BuildGCSFilter(19, 784931, kKey, Items(252)).value().NBytes().value();
    EXPECT_EQ(f252[0], 252);
    auto f253 = BuildGCSFilter(19, 784931, kKey, Items(253)).value();
    auto b253 = f253.NBytes().value();
    EXPECT_EQ(base::Bytes(b253.begin(), b253.begin() + 3), base::Bytes({0xfd, 0xfd, 0x00}));
    EXPECT_EQ(b253.size(), 3 + f253.FilterData().size());
}

// Codes that cross 64-bit words, quotients longer than 32 ones, P of 0 and 32.
TEST(GCS, LongCodesReadBack) {
    for (uint8_t p : {0, 1, 5, 19, 31, 32}) {
        std::vector<uint64_t> values;
        uint64_t v = 0;
        for (uint64_t i = 0; i < 200; ++i) {
            uint64_t rem = p == 0 ? 0 : (i * 0x9e3779b97f4a7c15ULL) & ((uint64_t{1} << p) - 1);
            // rem stays below 2^p, so the quotient is exactly 70 or i % 3. A quotient of 70 makes
            // the code longer than 64 bits at any p, which forces encodeSorted to write the ones,
            // the zero and the remainder separately.
            v += ((i % 13 == 0 ? 70 : i % 3) << p) + rem;
            values.push_back(v);
            if (i % 17 == 0) values.push_back(v);  // a repeat
        }
        auto coded = internal::encodeSorted(values, p);
        EXPECT_EQ(Decode(coded, static_cast<uint32_t>(values.size()), p), values) << int(p);
    }
}

}  // namespace
}  // namespace gcs
