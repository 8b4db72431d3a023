/*
 * Checks the codec's primitives: variable-length integers, length-prefixed bytes and text, single
 * elements, payload limits, error text and random numbers. Values are written to memory, compared
 * with literal hex and read back. Several tests feed the same bytes to a BytesReader and to a
 * StreamReader that hands out small pieces, and both must give the same value or error. The limits
 * set through SetLimits are shared by the whole process, so the test that changes them puts
 * 32,000,000 back.
 */
#include "wire/common.h"

#include <gtest/gtest.h>

#include "wire/error.h"

namespace wire {
namespace {

// Dereferences the decode result directly, so callers must pass well-formed hex.
base::Bytes Hex(std::string_view s) { return *base::HexDecode(s); }

// A stream reader that is not a BytesReader, to exercise the generic path.
class StreamReader : public base::Reader {
  public:
    explicit StreamReader(base::Bytes b) : data_(std::move(b)) {}
    // Gives at most 7 bytes a call, so a caller that needs more has to loop: a request for 8 bytes
    // gets 7, then 1. An empty span returns 0 before the end check, so a zero-length read at the
    // end is not an EOF.
    base::Result<size_t> Read(std::span<uint8_t> p) override {
        if (p.empty()) return size_t{0};
        if (pos_ >= data_.size()) return base::Fail(base::ErrEOF);
        size_t n = std::min<size_t>({p.size(), data_.size() - pos_, 7});
        std::memcpy(p.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    size_t pos_ = 0;

  private:
    base::Bytes data_;
};

// The cases sit on both sides of each width change: 0xfc is the last value held in one byte, while
// 0xfd needs the marker fd and two little-endian bytes.
TEST(VarInt, WritesShortestForm) {
    struct Case {
        uint64_t v;
        const char* hex;
    } cases[] = {
        {0, "00"},
        {0xfc, "fc"},
        {0xfd, "fdfd00"},
        {0xffff, "fdffff"},
        {0x10000, "fe00000100"},
        {0xffffffff, "feffffffff"},
        {0x100000000, "ff0000000001000000"},
        {UINT64_MAX, "ffffffffffffffffff"},
    };
    for (const auto& c : cases) {
        base::BytesWriter w;
        ASSERT_FALSE(WriteVarInt(w, 0, c.v));
        EXPECT_EQ(base::HexEncode(w.Data()), c.hex) << c.v;
        // The size function must agree with the bytes really written, since the two are separate
        // calls.
        EXPECT_EQ(VarIntSerializeSize(c.v), static_cast<int>(w.Size()));
        base::BytesReader r(w.Data());
        auto got = ReadVarInt(r, 0);
        ASSERT_TRUE(got) << c.v;
        EXPECT_EQ(*got, c.v);
    }
}

TEST(VarInt, ReadRejectsLongFormsAndShortInput) {
    struct Case {
        const char* hex;
        const char* err;  // empty: succeeds with want
        uint64_t want;
    } cases[] = {
        {"fdfc00",
         "ReadVarInt: non-canonical varint fc - discriminant fd must encode a value greater than "
         "fd",
         0},
        {"fdfd00", "", 0xfd},
        {"feffff0000",
         "ReadVarInt: non-canonical varint ffff - discriminant fe must encode a value greater "
         "than 10000",
         0},
        {"ffffffffff00000000",
         "ReadVarInt: non-canonical varint ffffffff - discriminant ff must encode a value "
         "greater than 100000000",
         0},
        {"ff0000000001000000", "", 0x100000000},
        {"", "EOF", 0},
        {"fd", "EOF", 0},
        {"fd01", "unexpected EOF", 0},
    };
    // The error texts give values in hex without a prefix: "fdfc00" carries fc, which fits one
    // byte, so the fd form is refused. When nothing follows the marker, as in "fd", the result is
    // EOF; when one of its two bytes arrives, as in "fd01", it is unexpected EOF.
    for (const auto& c : cases) {
        auto b = Hex(c.hex);
        base::BytesReader r(b);
        auto got = ReadVarInt(r, 0);
        // The same bytes in pieces of at most 7 must end in the same value or message.
        StreamReader sr(b);
        auto got2 = ReadVarInt(sr, 0);
        if (*c.err == 0) {
            ASSERT_TRUE(got) << c.hex;
            EXPECT_EQ(*got, c.want);
            ASSERT_TRUE(got2);
            EXPECT_EQ(*got2, c.want);
            continue;
        }
        ASSERT_FALSE(got) << c.hex;
        EXPECT_EQ(got.error().Message(), c.err);
        ASSERT_FALSE(got2);
        EXPECT_EQ(got2.error().Message(), c.err);
    }
    // Non-canonical forms are the codec's own error; short input is the reader's.
    auto b = Hex("fdfc00");
    base::BytesReader r(b);
    EXPECT_NE(ReadVarInt(r, 0).error().As<MessageError>(), nullptr);
    base::Bytes one{0xfd};
    base::BytesReader r1(one);
    EXPECT_EQ(ReadVarInt(r1, 0).error(), base::ErrEOF);
}

TEST(VarBytes, BoundIsCheckedBeforeThePayload) {
    base::BytesWriter w;
    ASSERT_FALSE(WriteVarBytes(w, 0, Hex("0102030405")));
    {
        // The bound is inclusive: a count of 5 passes with max 5 and fails with max 4.
        base::BytesReader r(w.Data());
        auto got = ReadVarBytes(r, 0, 5, "field");
        ASSERT_TRUE(got);
        EXPECT_EQ(base::HexEncode(*got), "0102030405");
    }
    {
        base::BytesReader r(w.Data());
        auto got = ReadVarBytes(r, 0, 4, "field");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(),
                  "ReadVarBytes: field is larger than the max allowed size [count 5, max 4]");
        EXPECT_EQ(r.Offset(), 1u);  // only the count was read
    }
}

TEST(VarBytes, HugeCountFailsAsTheReadWouldWithoutAllocating) {
    // Claims 200 MB but carries 3 bytes: both readers report a short read.
    auto b = Hex("fe00c2eb0b010203");
    base::BytesReader r(b);
    auto got = ReadVarBytes(r, 0, UINT32_MAX, "field");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), base::ErrUnexpectedEOF);
    StreamReader sr(b);
    auto got2 = ReadVarBytes(sr, 0, UINT32_MAX, "field");
    ASSERT_FALSE(got2);
    EXPECT_EQ(got2.error(), base::ErrUnexpectedEOF);

    // The same count with no payload byte at all gives plain EOF, because the cut falls exactly
    // between count and payload.
    auto none = Hex("fe00c2eb0b");
    base::BytesReader r3(none);
    EXPECT_EQ(ReadVarBytes(r3, 0, UINT32_MAX, "field").error(), base::ErrEOF);
    StreamReader sr3(none);
    EXPECT_EQ(ReadVarBytes(sr3, 0, UINT32_MAX, "field").error(), base::ErrEOF);
}

TEST(VarBytes, StreamReadsLongerThanOneChunk) {
    base::Bytes data(200'000);
    // Since 7 is odd, the pattern runs through 256 different values before it repeats, so a lost
    // byte or a small shift between chunks shows in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    base::BytesWriter w;
    ASSERT_FALSE(WriteVarBytes(w, 0, data));
    StreamReader sr(w.Take());
    auto got = ReadVarBytes(sr, 0, UINT32_MAX, "field");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, data);
}

TEST(VarString, RoundTripAndBound) {
    base::BytesWriter w;
    ASSERT_FALSE(WriteVarString(w, 0, "/vorn:0.1/"));
    base::BytesReader r(w.Data());
    auto got = ReadVarString(r, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "/vorn:0.1/");

    // No text follows the count, so the error has to come from the count alone.
    auto big = Hex("fe01000010");  // 0x10000001 > 268,435,456
    base::BytesReader rb(big);
    auto bad = ReadVarString(rb, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(),
              "ReadVarString: variable length string is too long [count 268435457, max "
              "268435456]");
}

TEST(Elements, BoolTimeAndEnums) {
    // The byte 02 reads as true but is written back as 01, so a bool keeps its meaning and not its
    // byte. The four ff bytes must read as the unsigned time 4294967295, not as -1.
    auto b = Hex("02ffffffff");
    base::BytesReader r(b);
    bool flag = false;
    Timestamp t;
    ASSERT_FALSE(readElement(r, flag));
    EXPECT_TRUE(flag);
    ASSERT_FALSE(readUint32Time(r, t));
    EXPECT_EQ(t.time_since_epoch().count(), 4294967295LL);
    base::BytesWriter w;
    ASSERT_FALSE(writeElements(w, flag, MainNet, int32_t{-1}));
    EXPECT_EQ(base::HexEncode(w.Data()), "01e3e1f3e8ffffffff");
}

TEST(Limits, MaxMessagePayloadIn64Bits) {
    // The expected Ebs is four times the excessive size, held at UINT32_MAX. The expected payload
    // is twice the next power of two above it: 128,000,000 lies under 2^27, which gives 2^28 =
    // 268,435,456. An Ebs of 999,996 is expected to give 0.
    struct Case {
        uint64_t excessive;
        uint32_t ebs;
        uint32_t maxPayload;
    } cases[] = {
        {32'000'000, 128'000'000, 268'435'456},
        {512'000'000, 2'048'000'000, UINT32_MAX},  // 2^32 would wrap to 0
        {250'000, 1'000'000, 2'097'152},
        {249'999, 999'996, 0},
        {2'000'000'000, UINT32_MAX, UINT32_MAX},  // 4x does not fit 32 bits
    };
    for (const auto& c : cases) {
        SetLimits(c.excessive);
        EXPECT_EQ(Ebs(), c.ebs) << c.excessive;
        EXPECT_EQ(MaxMessagePayload(), c.maxPayload) << c.excessive;
    }
    SetLimits(32'000'000);
}

TEST(MessageErrorText, FuncIsOptional) {
    EXPECT_EQ(messageError("", "just this").Message(), "just this");
    EXPECT_EQ(messageError("ReadMessage", "bad").Message(), "ReadMessage: bad");
}

TEST(Random, Uint64Varies) {
    auto a = RandomUint64();
    auto b = RandomUint64();
    // Both results must hold a value before they are dereferenced; two uniform 64-bit values would
    // then match about once in 2^64 runs.
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace wire
