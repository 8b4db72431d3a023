// The bloom filter messages.
#include "wire/msgfilterload.h"

#include <gtest/gtest.h>

#include "wire/msgfilteradd.h"
#include "wire/msgfilterclear.h"
#include "wire/msgtestutil_test.h"

namespace wire {
namespace {

using namespace testutil;

// Builds the payload by hand rather than through MsgFilterLoad, whose encoder would refuse the
// oversized values that the decoder tests need.
base::Bytes filterLoadPayload(size_t filterSize, uint32_t hashFuncs, uint8_t flags) {
    base::BytesWriter w;
    (void)WriteVarBytes(w, 0, base::Bytes(filterSize, 0xaa));
    (void)writeElements(w, hashFuncs, uint32_t{0x01020304}, flags);
    return w.Take();
}

// Tries both limits at their largest legal value and one above it, for decoding and encoding.
TEST(FilterLoad, Limits) {
    MsgFilterLoad ok;
    auto p = filterLoadPayload(36000, 50, 7);
    // The largest payload is 3 length bytes + 36000 filter bytes + 4 + 4 + 1 = 36012.
    EXPECT_EQ(p.size(), ok.MaxPayloadLength(0));
    ASSERT_FALSE(Decode(ok, p, BIP0037Version));
    EXPECT_EQ(ok.Filter.size(), 36000u);
    EXPECT_EQ(ok.HashFuncs, 50u);
    EXPECT_EQ(ok.Tweak, 0x01020304u);
    EXPECT_EQ(static_cast<int>(ok.Flags), 7);  // passed on unchanged
    EXPECT_EQ(*Encode(ok, BIP0037Version), p);

    MsgFilterLoad big;
    // This text comes from ReadVarBytes, with the field description that the decoder hands to it.
    EXPECT_EQ(ErrText(Decode(big, filterLoadPayload(36001, 1, 0), BIP0037Version)),
              "ReadVarBytes: filterload filter size is larger than the max allowed size [count "
              "36001, max 36000]");
    EXPECT_EQ(big.HashFuncs, 0u);  // nothing after the filter was read

    MsgFilterLoad funcs;
    EXPECT_EQ(ErrText(Decode(funcs, filterLoadPayload(10, 51, 2), BIP0037Version)),
              "MsgFilterLoad.VornDecode: too many filter hash functions for message [count 51, max "
              "50]");
    EXPECT_EQ(funcs.Tweak, 0x01020304u);  // every field was read first
    // The failed decode left 51 in HashFuncs, so the same object now serves to test the encoder's
    // check.
    EXPECT_EQ(ErrText(Encode(funcs, BIP0037Version).error()),
              "MsgFilterLoad.VornEncode: too many filter hash functions for message [count 51, max "
              "50]");
    // Both limits are broken from here on; the encoder looks at the filter size first, so that is
    // the error expected.
    funcs.Filter.resize(36001);
    EXPECT_EQ(ErrText(Encode(funcs, BIP0037Version).error()),
              "MsgFilterLoad.VornEncode: filterload filter size too large for message [size 36001, "
              "max 36000]");
}

TEST(FilterAdd, Limits) {
    MsgFilterAdd m;
    m.Data.assign(520, 1);
    auto p = *Encode(m, BIP0037Version);
    // 520 does not fit a one-byte length, so the prefix takes 3 bytes and the payload 523, exactly
    // the maximum.
    EXPECT_EQ(p.size(), m.MaxPayloadLength(0));
    MsgFilterAdd back;
    ASSERT_FALSE(Decode(back, p, BIP0037Version));
    EXPECT_EQ(back.Data, m.Data);

    m.Data.push_back(1);
    EXPECT_EQ(ErrText(Encode(m, BIP0037Version).error()),
              "MsgFilterAdd.VornEncode: filteradd size too large for message [size 521, max 520]");
    // The encoder has just refused these 521 bytes, so the payload for the decoder is written
    // directly.
    base::BytesWriter w;
    (void)WriteVarBytes(w, 0, m.Data);
    EXPECT_EQ(ErrText(Decode(back, w.Data(), BIP0037Version)),
              "ReadVarBytes: filteradd data is larger than the max allowed size [count 521, max "
              "520]");
}

// Checks that the three messages are refused at version 70000 and accepted at 70001, in both
// directions.
TEST(BloomMessages, VersionGate) {
    struct Case {
        // A factory rather than an object, so that the last decode of each case can start from a
        // fresh message.
        std::function<std::unique_ptr<Message>()> make;
        const char* name;
        const char* cmd;
    } cases[] = {
        {[] { return std::make_unique<MsgFilterLoad>(); }, "MsgFilterLoad", "filterload"},
        {[] { return std::make_unique<MsgFilterAdd>(); }, "MsgFilterAdd", "filteradd"},
        {[] { return std::make_unique<MsgFilterClear>(); }, "MsgFilterClear", "filterclear"},
    };
    for (const auto& c : cases) {
        auto m = c.make();
        EXPECT_EQ(ErrText(Encode(*m, 70000).error()),
                  fmt::format("{}.VornEncode: {} message invalid for protocol version 70000",
                              c.name, c.cmd));
        // Ten zero bytes form a complete filterload with an empty filter (1 + 4 + 4 + 1), so for
        // that message only the version check can make this fail.
        EXPECT_EQ(ErrText(Decode(*m, Hex("00000000000000000000"), 70000)),
                  fmt::format("{}.VornDecode: {} message invalid for protocol version 70000",
                              c.name, c.cmd));
        auto p = Encode(*m, 70001);
        // Must stop the test on failure, since the next line dereferences the result.
        ASSERT_TRUE(p) << c.cmd;
        EXPECT_FALSE(Decode(*c.make(), *p, 70001)) << c.cmd;
    }
}

}  // namespace
}  // namespace wire
