// The compact filter messages.
#include "wire/msgcfilter.h"

#include <gtest/gtest.h>

#include "wire/msgcfcheckpt.h"
#include "wire/msgcfheaders.h"
#include "wire/msggetcfcheckpt.h"
#include "wire/msggetcfheaders.h"
#include "wire/msggetcfilters.h"
#include "wire/msggetcfmempool.h"
#include "wire/msgtestutil_test.h"

namespace wire {
namespace {

using namespace testutil;

// Fills the hash with one repeated byte, so fields given different values cannot be mistaken for
// each other after a round trip.
chainhash::Hash hashOf(uint8_t b) {
    chainhash::Hash h;
    h.bytes.fill(b);
    return h;
}

TEST(CFilter, DataLimit) {
    auto m = NewMsgCFilter(GCSFilterRegular, hashOf(3), base::Bytes(MaxCFilterDataSize, 0x11));
    auto p = *Encode(*m, 0);
    // 1 type byte, 32 hash bytes, a 5-byte length and 4194304 data bytes. The length takes 5 bytes
    // because it does not fit in 16 bits.
    EXPECT_EQ(p.size(), 4194342u);
    EXPECT_EQ(p.size(), m->MaxPayloadLength(0));
    MsgCFilter back;
    base::BytesReader r(p);
    ASSERT_FALSE(back.Deserialize(r));
    EXPECT_EQ(back.BlockHash, hashOf(3));
    EXPECT_EQ(back.Data.size(), MaxCFilterDataSize);

    // Data is public, so it can outgrow the limit after construction; the encoder has to catch it.
    m->Data.push_back(0);
    EXPECT_EQ(ErrText(Encode(*m, 0).error()),
              "MsgCFilter.VornEncode: cfilter size too large for message [size 4194305, max "
              "4194304]");
    // Written by hand because the encoder refuses this size. The payload stops after the length,
    // so the error shows that the length is judged before the data is read.
    base::BytesWriter w;
    (void)writeElements(w, uint8_t{0}, hashOf(3));
    (void)WriteVarInt(w, 0, MaxCFilterDataSize + 1);
    EXPECT_EQ(ErrText(Decode(back, w.Data(), 0)),
              "ReadVarBytes: cfilter data is larger than the max allowed size [count 4194305, max "
              "4194304]");

    // The largest count over a few bytes is a short read, not a 4 MiB reservation.
    base::BytesWriter tiny;
    (void)writeElements(tiny, uint8_t{0}, hashOf(3));
    (void)WriteVarInt(tiny, 0, MaxCFilterDataSize);
    (void)tiny.Write(Hex("010203"));
    EXPECT_EQ(Decode(back, tiny.Data(), 0), base::ErrUnexpectedEOF);
}

TEST(CFHeaders, CountLimit) {
    auto m = NewMsgCFHeaders();
    m->StopHash = hashOf(1);
    m->PrevFilterHeader = hashOf(2);
    // The cast repeats values every 256 hashes; duplicates are accepted.
    for (int i = 0; i < 2000; ++i) ASSERT_FALSE(m->AddCFHash(hashOf(uint8_t(i))));
    EXPECT_EQ(ErrText(m->AddCFHash(hashOf(0))),
              "MsgCFHeaders.AddCFHash: too many block headers in message [max 2000]");
    auto p = *Encode(*m, 0);
    EXPECT_LE(p.size(), m->MaxPayloadLength(0));
    // 1 + 32 + 32 + 9 + 2000 * 32. The bound allows a 9-byte count while 2000 needs 3, so the
    // payload above is 6 bytes shorter.
    EXPECT_EQ(m->MaxPayloadLength(0), 64074u);
    MsgCFHeaders back;
    base::BytesReader r(p);
    ASSERT_FALSE(back.Deserialize(r));
    EXPECT_EQ(back.FilterHashes, m->FilterHashes);
    EXPECT_EQ(back.PrevFilterHeader, hashOf(2));

    // Goes around AddCFHash, which would refuse hash 2001.
    m->FilterHashes.push_back(hashOf(0));
    base::BytesWriter w;
    EXPECT_EQ(ErrText(m->VornEncode(w, 0, BaseEncoding)),
              "MsgCFHeaders.VornEncode: too many committed filter headers for message [count 2001, "
              "max 2000]");
    EXPECT_EQ(w.Size(), 65u);  // the fixed fields went out first

    base::Bytes over(65, 0);
    // 0xfd announces a 16-bit little-endian count: d1 07 is 0x07d1, or 2001.
    over.insert(over.end(), {0xfd, 0xd1, 0x07});
    EXPECT_EQ(ErrText(Decode(back, over, 0)),
              "MsgCFHeaders.VornDecode: too many committed filter headers for message [count 2001, "
              "max 2000]");
}

TEST(CFCheckpt, CountLimitAndCapacity) {
    // The type byte and the stop hash that precede the count.
    base::Bytes head(33, 0);
    auto withCount = [&](uint64_t n) {
        base::BytesWriter w;
        (void)w.Write(head);
        (void)WriteVarInt(w, 0, n);
        return w.Take();
    };
    // 100000 is accepted as a count; the short payload then ends the decode.
    MsgCFCheckpt m;
    // Nothing follows the count, so the first header read finds no bytes at all and gives ErrEOF,
    // unlike the cut-off data in the cfilter test, which gives ErrUnexpectedEOF.
    EXPECT_EQ(Decode(m, withCount(100000), 0), base::ErrEOF);
    EXPECT_EQ(Decode(m, withCount(100001), 0), ErrInsaneCFHeaderCount);
    EXPECT_EQ(ErrInsaneCFHeaderCount.Message(),
              "refusing to decode unreasonable number of filter headers");

    auto three = NewMsgCFCheckpt(GCSFilterRegular, hashOf(9), 3);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(three->AddCFHeader(hashOf(uint8_t(i))));
    EXPECT_EQ(ErrText(three->AddCFHeader(hashOf(0))),
              "MsgCFCheckpt.AddCFHeader: FilterHeaders has insufficient capacity for additional "
              "header: len = 3");
    // A count of zero refuses even the first header.
    EXPECT_TRUE(NewMsgCFCheckpt(GCSFilterRegular, hashOf(9), 0)->AddCFHeader(hashOf(0)));

    auto p = *Encode(*three, 0);
    EXPECT_EQ(p.size(), 1u + 32 + 1 + 3 * 32);
    MsgCFCheckpt back;
    base::BytesReader r(p);
    ASSERT_FALSE(back.Deserialize(r));
    EXPECT_EQ(back.FilterHeaders, three->FilterHeaders);
    EXPECT_EQ(back.StopHash, hashOf(9));
}

TEST(CFRequests, FixedSizesAndUnknownTypes) {
    auto gf = std::make_unique<MsgGetCFilters>();
    // The enum names neither 5 nor 200; the codecs must carry such types through unchanged.
    gf->FilterType = static_cast<FilterType>(5);
    gf->StartHeight = 1234;
    gf->StopHash = hashOf(7);
    auto gh = std::make_unique<MsgGetCFHeaders>();
    auto gc = std::make_unique<MsgGetCFCheckpt>();
    MsgGetCFMempool gm;
    gm.FilterType = static_cast<FilterType>(200);
    struct Case {
        Message* msg;
        size_t size;
    } cases[] = {{gf.get(), 37}, {gh.get(), 37}, {gc.get(), 33}, {&gm, 1}};
    for (const auto& c : cases) {
        auto p = *Encode(*c.msg, 0);
        // 37 is type, 4-byte height and hash; 33 drops the height; 1 is the type alone. These
        // messages have no variable part, so size and maximum agree.
        EXPECT_EQ(p.size(), c.size) << c.msg->Command();
        EXPECT_EQ(c.msg->MaxPayloadLength(0), c.size);
    }
    MsgGetCFilters back;
    ASSERT_FALSE(Decode(back, *Encode(*gf, 0), 0));
    EXPECT_EQ(static_cast<int>(back.FilterType), 5);
    EXPECT_EQ(back.StartHeight, 1234u);
    EXPECT_EQ(back.StopHash, hashOf(7));
    // 200 is 0xc8.
    EXPECT_EQ(base::HexEncode(*Encode(gm, 0)), "c8");
}

}  // namespace
}  // namespace wire
