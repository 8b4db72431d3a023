/*
 * Drives message framing in both directions over memory. Frame builds valid messages with the real
 * writing code, while RawHeader builds headers with any command and length for the failure cases.
 * The recording reader and writer show how the work was split into calls, which the results alone
 * do not reveal. The last tests cover the display names and the encoding of inventory vectors.
 * Expected limits assume an excessive size of 32,000,000, so the one test that lowers it sets it
 * back.
 */
#include "wire/message.h"

#include <gtest/gtest.h>

#include "chaincfg/chainhash/chainhash.h"
#include "wire/common.h"
#include "wire/error.h"
#include "wire/invvect.h"
#include "wire/msgblock.h"
#include "wire/msgtx.h"
#include "wire/testutil_test.h"

namespace wire {
namespace {

using testing::Hex;
using testing::SampleTx;

// A reader over bytes that records the size of every read asked of it.
class RecordingReader : public base::Reader {
  public:
    explicit RecordingReader(base::ByteSpan b) : r_(b) {}
    base::Result<size_t> Read(std::span<uint8_t> p) override {
        // Records the size asked for before reading, so requests that fail or come back short are
        // counted too.
        asked.push_back(p.size());
        return r_.Read(p);
    }
    size_t Offset() const { return r_.Offset(); }
    std::vector<size_t> asked;

  private:
    base::BytesReader r_;
};

// Keeps each write as a separate entry, so a test can count the writes as well as look at their
// bytes.
class RecordingWriter : public base::Writer {
  public:
    base::Error Write(base::ByteSpan p) override {
        // Copies the bytes, because the span may point into a buffer that is gone once the write
        // function returns.
        writes.emplace_back(p.begin(), p.end());
        return {};
    }
    std::vector<base::Bytes> writes;
};

// A message with a chosen command and payload, for the writing side.
class FakeMessage final : public Message {
  public:
    // The default max keeps the per-type limit out of the way. The command is held as a view, so
    // its text must outlive the object, as a string literal does.
    FakeMessage(std::string_view cmd, base::Bytes payload, uint32_t max = UINT32_MAX)
        : cmd_(cmd), payload_(std::move(payload)), max_(max) {}
    base::Error VornDecode(base::Reader&, uint32_t, MessageEncoding) override { return {}; }
    base::Error VornEncode(base::Writer& w, uint32_t, MessageEncoding) const override {
        return w.Write(payload_);
    }
    std::string_view Command() const override { return cmd_; }
    uint32_t MaxPayloadLength(uint32_t) const override { return max_; }

  private:
    std::string_view cmd_;
    base::Bytes payload_;
    uint32_t max_;
};

// Also checks that the reported byte count equals what reached the writer, so each test that
// frames a message covers this.
base::Bytes Frame(const Message& m, BitcoinNet net) {
    base::BytesWriter w;
    auto res = WriteMessageWithEncodingN(w, m, ProtocolVersion, net, BaseEncoding);
    EXPECT_FALSE(res.Err) << res.Err.Message();
    EXPECT_EQ(res.BytesWritten, w.Size());
    return w.Take();
}

// A raw header with any command bytes and length; checksum of nothing.
base::Bytes RawHeader(BitcoinNet net, base::ByteSpan cmd, uint32_t length) {
    // The fixed checksum fits only an empty payload. Tests that announce a longer one expect an
    // error that comes before the checksum is compared. The command must fit in CommandSize bytes.
    base::BytesWriter w;
    std::array<uint8_t, CommandSize> c{};
    std::copy(cmd.begin(), cmd.end(), c.begin());
    (void)writeElements(w, net, c, length);
    (void)w.Write(Hex("5df6e0e2"));
    return w.Take();
}

ReadMessageResult Read(base::Reader& r, BitcoinNet net = MainNet) {
    return ReadMessageWithEncodingN(r, ProtocolVersion, net, BaseEncoding);
}

TEST(Framing, TxRoundTrip) {
    MsgTx tx = SampleTx();
    auto framed = Frame(tx, MainNet);
    // The first 16 bytes are the magic and the command field: 7478 is "tx", followed by ten zeros
    // of padding.
    EXPECT_EQ(base::HexEncode(base::ByteSpan(framed).subspan(0, 16)),
              "e3e1f3e8"
              "7478000000000000"
              "00000000");
    base::BytesReader r(framed);
    auto res = Read(r);
    ASSERT_FALSE(res.Err) << res.Err.Message();
    EXPECT_EQ(res.BytesRead, framed.size());
    // The payload handed back must equal the framed bytes after the 24-byte header.
    EXPECT_EQ(res.Payload, base::Bytes(framed.begin() + 24, framed.end()));
    auto* got = dynamic_cast<MsgTx*>(res.Msg.get());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, tx);

    MsgBlock blk;
    blk.AddTransaction(std::make_shared<MsgTx>(tx));
    // A second network shows that the magic follows the argument and is not fixed to MainNet.
    auto fb = Frame(blk, TestNet3);
    base::BytesReader rb(fb);
    auto resb = Read(rb, TestNet3);
    ASSERT_FALSE(resb.Err) << resb.Err.Message();
    ASSERT_NE(dynamic_cast<MsgBlock*>(resb.Msg.get()), nullptr);
    EXPECT_EQ(resb.Msg->Command(), "block");
}

// A peer may send bytes after a block's last transaction; they are read and checked
// with the payload but are not the block's, which is kept as its bytes and sized by
// them.
TEST(Framing, BytesPastTheMessageAreNotItsPayload) {
    MsgBlock blk;
    blk.AddTransaction(std::make_shared<MsgTx>(SampleTx()));
    auto framed = Frame(blk, MainNet);
    const base::Bytes encoding(framed.begin() + 24, framed.end());
    base::Bytes payload = encoding;
    payload.insert(payload.end(), 1000, 0xee);
    base::BytesWriter w;
    std::array<uint8_t, CommandSize> cmd{};
    std::copy_n("block", 5, cmd.begin());
    // Hashes the padded payload, since the checksum covers everything announced; a hash of the
    // encoding alone would be refused.
    auto sum = chainhash::DoubleHashB(payload);
    (void)writeElements(w, MainNet, cmd, static_cast<uint32_t>(payload.size()));
    (void)w.Write(base::ByteSpan(sum.data(), 4));
    (void)w.Write(payload);
    (void)w.Write(framed);  // the next message follows as usual
    const base::Bytes stream = w.Take();

    base::BytesReader r(stream);
    auto res = Read(r);
    ASSERT_FALSE(res.Err) << res.Err.Message();
    // The 1000 extra bytes count as read, though the returned payload leaves them out.
    EXPECT_EQ(res.BytesRead, 24 + payload.size());
    EXPECT_EQ(res.Payload, encoding);
    // Resizing alone would keep room for the extra 1000 bytes, so this pins the release of the
    // memory too. It relies on the library honouring shrink_to_fit, which the standard leaves
    // open.
    EXPECT_EQ(res.Payload.capacity(), encoding.size());
    auto* got = dynamic_cast<MsgBlock*>(res.Msg.get());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Transactions.size(), 1u);

    // Reads correctly only if the extra bytes were consumed with the first message.
    auto next = Read(r);
    ASSERT_FALSE(next.Err) << next.Err.Message();
    EXPECT_EQ(next.Payload, encoding);
}

// Failures that skip exactly the announced payload leave the stream on the next
// header, which then reads correctly.
TEST(Framing, SkippingFailuresStayAligned) {
    auto good = Frame(SampleTx(), MainNet);
    // Adds as many filler bytes as the header announces; with any other number the following
    // message would not start where the skip ends.
    auto withPayload = [](base::Bytes hdr, size_t n) {
        hdr.resize(hdr.size() + n, 0xaa);
        return hdr;
    };
    struct Case {
        const char* name;
        base::Bytes first;
        // A std::string and not a char pointer, because one expected text contains a zero byte
        // that would end a C string early.
        std::string err;
    } cases[] = {
        {"other network", Frame(SampleTx(), TestNet),
         "ReadMessage: message from other network [TestNet]"},
        {"not utf-8", withPayload(RawHeader(MainNet, Hex("ff"), 5), 5),
         "ReadMessage: invalid command [255]"},
        {"inner zero", withPayload(RawHeader(MainNet, Hex("7069006e67"), 3), 3),
         std::string("ReadMessage: unhandled command [pi\0ng]", 37)},
        {"capitals", withPayload(RawHeader(MainNet, base::AsBytes("PING"), 8), 8),
         "ReadMessage: unhandled command [PING]"},
        {"corrupted payload",
         [&] {
             auto b = Frame(SampleTx(), MainNet);
             // Byte 30 is offset 6 of the payload, after the 24-byte header. The header stays
             // valid and the checksum is the first test to notice.
             b[30] ^= 1;
             return b;
         }(),
         "ReadMessage: payload checksum failed - header indicates ["},
    };
    for (auto& c : cases) {
        auto stream = c.first;
        stream.insert(stream.end(), good.begin(), good.end());
        base::BytesReader r(stream);
        auto res = Read(r);
        ASSERT_TRUE(res.Err) << c.name;
        EXPECT_NE(res.Err.As<MessageError>(), nullptr) << c.name;
        // Compares only as much as the expected text holds, since the checksum message goes on
        // with byte values that the case does not spell out.
        EXPECT_EQ(res.Err.Message().substr(0, c.err.size()), c.err) << c.name;
        EXPECT_EQ(res.Msg, nullptr);
        auto next = Read(r);
        ASSERT_FALSE(next.Err) << c.name << ": " << next.Err.Message();
        EXPECT_EQ(next.Msg->Command(), "tx");
        // Nothing may be left: the failed message and the good one together make up the whole
        // stream.
        EXPECT_EQ(r.Remaining(), 0u) << c.name;
    }
}

TEST(Framing, CommandFieldTrimsTrailingZerosOnly) {
    // "verack" and six zero bytes is the command "verack", found in the table.
    auto b = RawHeader(MainNet, base::AsBytes("verack"), 0);
    base::BytesReader r(b);
    auto res = Read(r);
    ASSERT_FALSE(res.Err) << res.Err.Message();
    EXPECT_EQ(res.Msg->Command(), "verack");
    EXPECT_TRUE(isKnownCommand("ping"));
    EXPECT_FALSE(isKnownCommand("Ping"));
}

TEST(Framing, ChecksumText) {
    auto b = RawHeader(MainNet, base::AsBytes("tx"), 0);
    // Replaces the checksum that fits an empty payload, 5df6e0e2, which the message shows in
    // decimal as 93 246 224 226.
    std::fill(b.end() - 4, b.end(), 0);
    base::BytesReader r(b);
    EXPECT_EQ(Read(r).Err.Message(),
              "ReadMessage: payload checksum failed - header indicates [0 0 0 0], but actual "
              "checksum is [93 246 224 226].");
}

TEST(Framing, OversizedHeaderIsRefusedBeforeThePayload) {
    // One byte over the overall limit: 268,435,456 + 1.
    auto b = RawHeader(MainNet, base::AsBytes("tx"), MaxMessagePayload() + 1);
    b.resize(b.size() + 100);
    base::BytesReader r(b);
    auto res = Read(r);
    EXPECT_EQ(res.Err.Message(),
              "ReadMessage: message payload is too large - header indicates 268435457 bytes, but "
              "max message payload is 268435456 bytes.");
    // Only the header was consumed. Unlike the other refusals, this one does not skip the payload,
    // so the 100 bytes after it are still there.
    EXPECT_EQ(r.Offset(), 24u);
    EXPECT_EQ(res.BytesRead, 24u);
}

TEST(Framing, PayloadIsReadAsItArrives) {
    // 100 MB announced, 10 bytes sent: no read asks for more than a small piece.
    auto b = RawHeader(MainNet, base::AsBytes("tx"), 100'000'000);
    b.resize(b.size() + 10, 1);
    RecordingReader r(b);
    auto res = Read(r);
    EXPECT_EQ(res.Err, base::ErrUnexpectedEOF);
    // The 24 header bytes plus the 10 that arrived; a partial payload is still counted.
    EXPECT_EQ(res.BytesRead, 34u);
    for (size_t n : r.asked) EXPECT_LE(n, 64u * 1024);

    // A complete header with no payload byte gives plain EOF, while a header cut at 10 of its 24
    // bytes gives unexpected EOF and reports those 10.
    auto h = RawHeader(MainNet, base::AsBytes("tx"), 10);
    base::BytesReader r2(h);
    EXPECT_EQ(Read(r2).Err, base::ErrEOF);
    base::BytesReader r3(base::ByteSpan(h).subspan(0, 10));
    auto res3 = Read(r3);
    EXPECT_EQ(res3.Err, base::ErrUnexpectedEOF);
    EXPECT_EQ(res3.BytesRead, 10u);
}

TEST(Framing, DiscardReadsInPieces) {
    // 20481 is 2 x 10240 + 1, which forces two full pieces and a rest of one byte.
    auto b = RawHeader(TestNet, base::AsBytes("tx"), 20481);
    b.resize(b.size() + 20481);
    RecordingReader r(b);
    auto res = Read(r);
    EXPECT_EQ(res.Err.Message(), "ReadMessage: message from other network [TestNet]");
    EXPECT_EQ(res.BytesRead, 24u);
    // The first recorded request is the 24-byte header, so the comparison starts at the second.
    EXPECT_EQ(std::vector<size_t>(r.asked.begin() + 1, r.asked.end()),
              (std::vector<size_t>{10240, 10240, 1}));
}

TEST(Framing, EmptyPayloadIsOneWrite) {
    RecordingWriter w;
    FakeMessage verack("verack", {});
    auto res = WriteMessageWithEncodingN(w, verack, ProtocolVersion, MainNet, BaseEncoding);
    ASSERT_FALSE(res.Err);
    EXPECT_EQ(res.BytesWritten, 24u);
    ASSERT_EQ(w.writes.size(), 1u);
    EXPECT_EQ(base::HexEncode(w.writes[0]),
              "e3e1f3e8"
              "76657261636b000000000000"
              "00000000"
              "5df6e0e2");
}

TEST(Framing, WriteChecks) {
    RecordingWriter w;
    auto res =
        WriteMessageWithEncodingN(w, FakeMessage("thirteenchars", {}), 0, MainNet, BaseEncoding);
    EXPECT_EQ(res.Err.Message(), "WriteMessage: command [thirteenchars] is too long [max 12]");
    // Eleven bytes are far below the overall limit, so only the type's own limit of 10 can refuse
    // them.
    res = WriteMessageWithEncodingN(w, FakeMessage("small", base::Bytes(11), 10), 0, MainNet,
                                    BaseEncoding);
    EXPECT_EQ(res.Err.Message(),
              "WriteMessage: message payload is too large - encoded 11 bytes, but maximum message "
              "payload size for messages of type [small] is 10.");
    // Both refusals must come before the header is written; a header without its payload would
    // leave the receiver waiting for bytes that never come.
    EXPECT_TRUE(w.writes.empty());
    EXPECT_EQ(res.BytesWritten, 0u);
}

// A tx one byte over the bound fails on both sides though it is under the largest
// payload. The bound is lowered so the test stays small.
TEST(Framing, TxOverTheBound) {
    SetLimits(250'000);  // ebs 1,000,000; largest payload 2,097,152
    MsgTx tx(1);
    // The 55 bytes around the script are version 4, input count 1, outpoint 36, script length 5,
    // sequence 4, output count 1 and lock time 4. The script length takes 5 bytes because 999,946
    // is above 0xffff.
    tx.AddTxIn(NewTxIn(OutPoint{}, base::Bytes(1'000'001 - 55, 0)));
    ASSERT_EQ(tx.SerializeSize(), 1'000'001);
    RecordingWriter w;
    auto wr = WriteMessageWithEncodingN(w, tx, 0, MainNet, BaseEncoding);
    EXPECT_EQ(wr.Err.Message(),
              "WriteMessage: message payload is too large - encoded 1000001 bytes, but maximum "
              "message payload size for messages of type [tx] is 1000000.");

    auto b = RawHeader(MainNet, base::AsBytes("tx"), 1'000'001);
    b.resize(b.size() + 1'000'001);
    base::BytesReader r(b);
    auto rr = Read(r);
    EXPECT_EQ(rr.Err.Message(),
              "ReadMessage: payload exceeds max length - header indicates 1000001 bytes, but max "
              "payload size for messages of type [tx] is 1000000.");
    // A payload over the type's limit is skipped in full, so the reader ends exactly at the end of
    // the stream.
    EXPECT_EQ(r.Remaining(), 0u);
    SetLimits(32'000'000);
}

TEST(Names, Texts) {
    EXPECT_EQ(String(MainNet), "MainNet");
    EXPECT_EQ(String(ChipNet), "TestNet4");
    EXPECT_EQ(String(static_cast<BitcoinNet>(0)), "Unknown BitcoinNet (0)");
    EXPECT_EQ(String(InvTypeCmpctBlock), "MSG_CMPCT_BLOCK");
    EXPECT_EQ(String(static_cast<InvType>(5)), "Unknown InvType (5)");
    // Names are listed from the lowest bit up: 37 is 1 + 4 + 32 and gives three names. Bits
    // without a name are added as one hex value, as in 0x801, and zero prints as "0x0".
    struct Case {
        uint64_t v;
        const char* text;
    } flags[] = {
        {0, "0x0"},
        {1, "SFNodeNetwork"},
        {37, "SFNodeNetwork|SFNodeBloom|SFNodeBitcoinCash"},
        {0x801, "SFNodeNetwork|0x800"},
        {0x800, "0x800"},
        {0x7ff,
         "SFNodeNetwork|SFNodeGetUTXO|SFNodeBloom|SFNodeWitness|SFNodeXthin|"
         "SFNodeBitcoinCash|SFNodeGraphene|SFNodeWeakBlocks|SFNodeCF|SFNodeXThinner|"
         "SFNodeNetworkLimited"},
    };
    for (const auto& c : flags) EXPECT_EQ(String(static_cast<ServiceFlag>(c.v)), c.text);
}

TEST(InvVect, Encoding) {
    chainhash::Hash h;
    // Marks the first stored byte of the hash, so the check below shows that the little-endian
    // type comes first and that the hash follows in storage order, not reversed.
    h[0] = 0xab;
    InvVect iv = NewInvVect(InvTypeBlock, h);
    base::BytesWriter w;
    ASSERT_FALSE(writeInvVect(w, 0, iv));
    ASSERT_EQ(w.Size(), maxInvVectPayload);
    EXPECT_EQ(base::HexEncode(base::ByteSpan(w.Data()).subspan(0, 5)), "02000000ab");
    InvVect back;
    base::BytesReader r(w.Data());
    ASSERT_FALSE(readInvVect(r, 0, back));
    EXPECT_EQ(back, iv);
    // Twenty bytes hold the 4-byte type and 16 of the 32 hash bytes, so the read breaks off inside
    // the hash and must report unexpected EOF.
    base::BytesReader shortR(base::ByteSpan(w.Data()).subspan(0, 20));
    EXPECT_EQ(readInvVect(shortR, 0, back), base::ErrUnexpectedEOF);
}

}  // namespace
}  // namespace wire
