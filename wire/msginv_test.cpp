// Inventory and headers messages.
#include "wire/msginv.h"

#include <gtest/gtest.h>

#include "wire/msggetdata.h"
#include "wire/msgheaders.h"
#include "wire/msgnotfound.h"
#include "wire/msgtestutil_test.h"

namespace wire {
namespace {

using namespace testutil;

// Encodes a count of n and then n transaction vectors. The index is copied into the first eight
// bytes of each hash, so the vectors differ and a lost or reordered one shows when payloads are
// compared.
base::Bytes invPayload(uint64_t n) {
    base::BytesWriter w;
    (void)WriteVarInt(w, 0, n);
    for (uint64_t i = 0; i < n; ++i) {
        chainhash::Hash h;
        std::memcpy(h.data(), &i, sizeof(i));
        (void)writeInvVect(w, 0, InvVect{InvTypeTx, h});
    }
    return w.Take();
}

// Runs the same limit checks through the three messages that share the list codec, then tries the
// append and encode limits on one of them.
TEST(InvMessages, CountLimit) {
    struct Case {
        // A factory rather than an instance, so the failing decode below starts from a new record.
        std::function<std::unique_ptr<Message>()> make;
        const char* name;
    } cases[] = {
        {[] { return std::make_unique<MsgInv>(); }, "MsgInv"},
        {[] { return std::make_unique<MsgGetData>(); }, "MsgGetData"},
        {[] { return std::make_unique<MsgNotFound>(); }, "MsgNotFound"},
    };
    auto full = invPayload(MaxInvPerMsg);
    for (const auto& c : cases) {
        auto m = c.make();
        // Nine bytes for the longest count plus 50000 vectors of 36 bytes.
        EXPECT_EQ(m->MaxPayloadLength(0), 1800009u);
        // An error converts to true when something failed, so ASSERT_FALSE here means the decode
        // succeeded.
        ASSERT_FALSE(Decode(*m, full, ProtocolVersion)) << c.name;
        EXPECT_EQ(*Encode(*m, ProtocolVersion), full) << c.name;
        // 50001 fails on the count, before any vector is read.
        EXPECT_EQ(ErrText(Decode(*c.make(), Hex("fd51c3"), ProtocolVersion)),
                  fmt::format("{}.VornDecode: too many invvect in message [50001]", c.name));
    }

    MsgInv inv;
    ASSERT_FALSE(Decode(inv, full, ProtocolVersion));
    EXPECT_EQ(ErrText(inv.AddInvVect(InvVect{})),
              "MsgInv.AddInvVect: too many invvect in message [max 50000]");
    // Pushing onto the list directly passes by the check in AddInvVect and leaves 50001 entries
    // for the encoder to refuse.
    inv.InvList.push_back(InvVect{});
    EXPECT_EQ(ErrText(Encode(inv, ProtocolVersion).error()),
              "MsgInv.VornEncode: too many invvect in message [50001]");
}

TEST(InvMessages, ConstructorsAndShortInput) {
    EXPECT_EQ(NewMsgInv()->InvList.capacity(), defaultInvListAlloc);
    EXPECT_EQ(NewMsgNotFound()->InvList.capacity(), defaultInvListAlloc);
    EXPECT_EQ(NewMsgInvSizeHint(60000)->InvList.capacity(), MaxInvPerMsg);
    EXPECT_EQ(NewMsgGetDataSizeHint(10)->InvList.capacity(), 10u);

    // A count within the limit but past the payload reads what is there, then fails.
    auto p = invPayload(3);
    // The one-byte count 3 becomes the marker fd, and the two bytes inserted after it are the new
    // count in little-endian order: 50 c3 is 0xc350.
    p[0] = 0xfd;
    p.insert(p.begin() + 1, {0x50, 0xc3});  // 50000, with three vectors present
    MsgGetData m;
    // The bytes end exactly between two vectors, so the fourth read finds nothing at all and gives
    // ErrEOF.
    EXPECT_EQ(Decode(m, p, ProtocolVersion), base::ErrEOF);
    EXPECT_EQ(m.InvList.size(), 3u);
    EXPECT_LE(m.InvList.capacity(), 3u);  // room never exceeds what the bytes could fill

    // From a stream the size is unknown: the room made up front is capped.
    struct Stream : base::Reader {
        // Holds a BytesReader without deriving from it, so the dynamic_cast in reserveFor finds no
        // match and the fixed cap applies.
        explicit Stream(base::ByteSpan b) : r(b) {}
        base::Result<size_t> Read(std::span<uint8_t> p) override { return r.Read(p); }
        base::BytesReader r;
    } stream(p);
    MsgInv s;
    EXPECT_EQ(s.VornDecode(stream, ProtocolVersion, BaseEncoding), base::ErrEOF);
    EXPECT_EQ(s.InvList.size(), 3u);
    // The smaller of 50000 and 1024 is reserved, and the three vectors that arrive fit without
    // growth.
    EXPECT_LE(s.InvList.capacity(), 1024u);
}

// Makes headers that differ only in nonce, enough for a comparison to tell entries apart.
BlockHeader header(uint32_t nonce) {
    BlockHeader h;
    h.Version = 1;
    h.Nonce = nonce;
    h.Timestamp = Timestamp(std::chrono::seconds(1231006505));
    return h;
}

// Fills a message to its limit and goes one past it in append, encode and decode, then checks how
// a bad transaction count is refused.
TEST(Headers, LimitAndTransactionCount) {
    MsgHeaders m;
    for (uint32_t i = 0; i < 2000; ++i) ASSERT_FALSE(m.AddBlockHeader(header(i)));
    EXPECT_EQ(ErrText(m.AddBlockHeader(header(0))),
              "MsgHeaders.AddBlockHeader: too many block headers in message [max 2000]");
    auto p = *Encode(m, ProtocolVersion);
    // The count 2000 needs three bytes; each entry is an 80-byte header and a one-byte zero count.
    EXPECT_EQ(p.size(), 3u + 2000 * 81);
    // The bound allows nine bytes for the count where this payload used three, hence six bytes
    // more.
    EXPECT_EQ(m.MaxPayloadLength(0), 162009u);
    MsgHeaders back;
    ASSERT_FALSE(Decode(back, p, ProtocolVersion));
    EXPECT_EQ(back.Headers, m.Headers);

    m.Headers.push_back(header(0));
    EXPECT_EQ(ErrText(Encode(m, ProtocolVersion).error()),
              "MsgHeaders.VornEncode: too many block headers for message [count 2001, max 2000]");
    // The bytes d1 07 are 0x07d1, or 2001. No header follows, so getting the limit error rather
    // than a short read shows that the count is judged first.
    EXPECT_EQ(ErrText(Decode(back, Hex("fdd107"), ProtocolVersion)),
              "MsgHeaders.VornDecode: too many block headers for message [count 2001, max 2000]");

    // The second header carries a transaction count of 1: the first stays.
    MsgHeaders two;
    ASSERT_FALSE(two.AddBlockHeader(header(1)));
    ASSERT_FALSE(two.AddBlockHeader(header(2)));
    auto q = *Encode(two, ProtocolVersion);
    // The last byte of the payload is the second header's transaction count.
    q.back() = 0x01;
    MsgHeaders bad;
    EXPECT_EQ(ErrText(Decode(bad, q, ProtocolVersion)),
              "MsgHeaders.VornDecode: block headers may not contain transactions [count 1]");
    ASSERT_EQ(bad.Headers.size(), 1u);
    EXPECT_EQ(bad.Headers[0], header(1));

    // A non-canonical zero count is the CompactSize error.
    q.back() = 0xfd;
    // The count now reads fd 00 00, a zero spelled in three bytes. ReadVarInt refuses it before
    // the check for a nonzero count is reached.
    q.insert(q.end(), {0x00, 0x00});
    EXPECT_EQ(ErrText(Decode(bad, q, ProtocolVersion)),
              "ReadVarInt: non-canonical varint 0 - discriminant fd must encode a value greater "
              "than fd");
}

}  // namespace
}  // namespace wire
