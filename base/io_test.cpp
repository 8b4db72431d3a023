/*
 * Exercises the readers, the byte writer and the hex codec of base/io.h on small fixed inputs. One
 * table of sizes drives ReadFull twice, through a reader that returns short pieces and through
 * BytesReader's own ReadFull, so both paths must give the same errors.
 */
#include "base/io.h"

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace base {
namespace {

// Hands out at most `chunk` bytes per call, to exercise short reads.
class chunkReader final : public Reader {
public:
    chunkReader(ByteSpan d, size_t chunk) : inner_(d), chunk_(chunk) {}
    Result<size_t> Read(std::span<uint8_t> p) override {
        // The min is needed because first() must not be asked for more bytes than p holds.
        return inner_.Read(p.first(std::min(p.size(), chunk_)));
    }

private:
    BytesReader inner_;
    size_t chunk_;
};

TEST(IO, ReadFullOutcomes) {
    const Bytes data = {1, 2, 3, 4, 5};
    // An end before the first byte is ErrEOF, an end part way is ErrUnexpectedEOF: have 2, want 3
    // fails after two bytes. Wanting 0 from an empty source succeeds.
    struct Case {
        size_t have, want, chunk;
        Error err;
    } cases[] = {
        {5, 5, 1, Error()},          {5, 3, 2, Error()},
        {0, 1, 1, ErrEOF},           {2, 3, 1, ErrUnexpectedEOF},
        {5, 6, 5, ErrUnexpectedEOF}, {0, 0, 1, Error()},
    };
    for (const auto& c : cases) {
        chunkReader r(ByteSpan(data).first(c.have), c.chunk);
        Bytes buf(c.want);
        EXPECT_EQ(ReadFull(r, buf), c.err) << c.have << "/" << c.want;
        BytesReader br(ByteSpan(data).first(c.have));
        EXPECT_EQ(br.ReadFull(buf), c.err) << "fast path " << c.have << "/" << c.want;
    }
    EXPECT_EQ(ErrEOF.Message(), "EOF");
    EXPECT_EQ(ErrUnexpectedEOF.Message(), "unexpected EOF");
}

TEST(IO, BytesReaderPosition) {
    const Bytes data = {9, 8, 7};
    BytesReader r(data);
    uint8_t b[2];
    // An Error tests true on failure while a Result tests true on success, hence ASSERT_FALSE here
    // and ASSERT_TRUE on n below.
    ASSERT_FALSE(r.ReadFull(b));
    EXPECT_EQ(r.Offset(), 2u);
    EXPECT_EQ(r.Remaining(), 1u);
    EXPECT_EQ(r.Rest()[0], 7);
    auto n = r.Read(b);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(r.Read(b).error(), ErrEOF);
}

TEST(IO, BytesWriterAppends) {
    BytesWriter w;
    ASSERT_FALSE(w.Write(AsBytes("ab")));
    w.WriteByte('c');
    EXPECT_EQ(w.Data(), ToBytes("abc"));
    EXPECT_EQ(w.Take(), ToBytes("abc"));
}

TEST(Hex, EncodeDecode) {
    EXPECT_EQ(HexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
    EXPECT_EQ(HexEncode(Bytes{}), "");
    auto d = HexDecode("00AbfF");
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (Bytes{0x00, 0xab, 0xff}));
    // The first bad byte is named, and it wins over an odd length: "abz" reports 'z', "abc" the
    // length.
    struct Case {
        const char* in;
        const char* err;
    } bad[] = {
        {"abc", "encoding/hex: odd length hex string"},
        {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
        {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
        {"zg", "encoding/hex: invalid byte: U+007A 'z'"},
        {"00\xff" "0", "encoding/hex: invalid byte: U+00FF"},
        {"0\x01", "encoding/hex: invalid byte: U+0001"},
        {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
    };
    for (const auto& c : bad) {
        auto r = HexDecode(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().Message(), c.err);
    }
    EXPECT_EQ(HexDecode("abc").error(), ErrHexLength);
}

}  // namespace
}  // namespace base
