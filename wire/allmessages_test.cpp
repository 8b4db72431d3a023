// Every command through the framing: a sample of each message is written with
// WriteMessageWithEncodingN, read back with ReadMessageWithEncodingN and must
// encode to the same payload.
#include <gtest/gtest.h>

#include <set>

#include "wire/message.h"
#include "wire/msgaddr.h"
#include "wire/msgblock.h"
#include "wire/msgblocktxn.h"
#include "wire/msgcfcheckpt.h"
#include "wire/msgcfheaders.h"
#include "wire/msgcfilter.h"
#include "wire/msgcmpctblock.h"
#include "wire/msgfeefilter.h"
#include "wire/msgfilteradd.h"
#include "wire/msgfilterclear.h"
#include "wire/msgfilterload.h"
#include "wire/msggetaddr.h"
#include "wire/msggetblocks.h"
#include "wire/msggetblocktxn.h"
#include "wire/msggetcfcheckpt.h"
#include "wire/msggetcfheaders.h"
#include "wire/msggetcfilters.h"
#include "wire/msggetcfmempool.h"
#include "wire/msggetdata.h"
#include "wire/msggetheaders.h"
#include "wire/msgheaders.h"
#include "wire/msginv.h"
#include "wire/msgmempool.h"
#include "wire/msgmerkleblock.h"
#include "wire/msgnotfound.h"
#include "wire/msgping.h"
#include "wire/msgpong.h"
#include "wire/msgreject.h"
#include "wire/msgsendaddrv2.h"
#include "wire/msgsendcmpct.h"
#include "wire/msgsendheaders.h"
#include "wire/msgtestutil_test.h"
#include "wire/msgtx.h"
#include "wire/msgverack.h"
#include "wire/msgversion.h"
#include "wire/msgxverack.h"
#include "wire/msgxversion.h"

namespace wire {

// One sample of every message record, in command-table order.
std::vector<std::unique_ptr<Message>> sampleMessages();

namespace {

// Repeats one byte through the whole hash, so different arguments give different hashes and a
// decoder that mixed up two hash fields would change the re-encoded payload.
chainhash::Hash hashOf(uint8_t b) {
    chainhash::Hash h;
    h.bytes.fill(b);
    return h;
}

// Builds a fresh transaction on each call. Only the lock time varies, and it is part of the hashed
// bytes, so sampleTx(1) and sampleTx(2) have different ids.
std::shared_ptr<MsgTx> sampleTx(uint32_t lockTime) {
    auto tx = std::make_shared<MsgTx>(2);
    tx->AddTxIn(NewTxIn(NewOutPoint(hashOf(0x11), 3), {0x51, 0x52}));
    tx->AddTxOut(NewTxOut(123456, {0x76, 0xa9, 0x14}));
    tx->LockTime = lockTime;
    return tx;
}

// Sets each field to a non-zero value, so one lost in decoding would show up when the header is
// encoded again.
BlockHeader sampleHeader() {
    BlockHeader h;
    h.Version = 0x20000000;
    h.PrevBlock = hashOf(1);
    h.MerkleRoot = hashOf(2);
    h.Timestamp = Timestamp(std::chrono::seconds(1700000000));
    h.Bits = 0x1d00ffff;
    h.Nonce = 77;
    return h;
}

NetAddress sampleAddr() {
    return NewNetAddressTimestamp(
        std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
        SFNodeNetwork | SFNodeBloom, std::array<uint8_t, 4>{10, 0, 0, 1}, 8333);
}

}  // namespace

// Builds the records from fixed values and hands ownership of each to the caller. It sits between
// the two unnamed namespaces because its declaration above is outside them. A new command needs a
// sample here, and both counts of 36 in the round-trip test raised with it.
std::vector<std::unique_ptr<Message>> sampleMessages() {
    std::vector<std::unique_ptr<Message>> v;
    auto ver = NewMsgVersion(sampleAddr(), sampleAddr(), 0xfeedface, 800000);
    ver->Timestamp = Timestamp(std::chrono::seconds(1700000000));
    (void)ver->AddUserAgent("/vornd", "0.20.0", {"c1"});
    v.push_back(std::move(ver));
    v.push_back(std::make_unique<MsgVerAck>());
    v.push_back(std::make_unique<MsgXVersion>());
    v.push_back(std::make_unique<MsgXVerAck>());
    // Eight different byte values, so a decoder that dropped or reordered some could not give back
    // the same nonce; the pong carries them in reverse.
    v.push_back(NewMsgPing(0x0102030405060708));
    v.push_back(NewMsgPong(0x0807060504030201));
    auto rej = NewMsgReject("tx", RejectInsufficientFee, "insufficient priority");
    // The protocol's reject message carries a hash when it refuses a tx or a block, so naming "tx"
    // above is what gives this field a place in the payload.
    rej->Hash = hashOf(0x33);
    v.push_back(std::move(rej));
    v.push_back(std::make_unique<MsgSendHeaders>());
    v.push_back(std::make_unique<MsgFeeFilter>(1000));
    v.push_back(std::make_unique<MsgSendAddrV2>());
    v.push_back(std::make_unique<MsgMemPool>());
    v.push_back(std::make_unique<MsgGetAddr>());
    auto addr = NewMsgAddr();
    (void)addr->AddAddress(sampleAddr());
    (void)addr->AddAddress(sampleAddr());
    v.push_back(std::move(addr));
    // The inv, getdata and notfound samples share out four inventory types between them:
    // transaction, block, filtered block and compact block.
    auto inv = NewMsgInv();
    (void)inv->AddInvVect(InvVect{InvTypeTx, hashOf(4)});
    (void)inv->AddInvVect(InvVect{InvTypeBlock, hashOf(5)});
    v.push_back(std::move(inv));
    auto gd = NewMsgGetData();
    (void)gd->AddInvVect(InvVect{InvTypeFilteredBlock, hashOf(6)});
    v.push_back(std::move(gd));
    auto nf = NewMsgNotFound();
    (void)nf->AddInvVect(InvVect{InvTypeCmpctBlock, hashOf(7)});
    v.push_back(std::move(nf));
    auto gb = NewMsgGetBlocks(hashOf(8));
    (void)gb->AddBlockLocatorHash(hashOf(9));
    (void)gb->AddBlockLocatorHash(hashOf(10));
    v.push_back(std::move(gb));
    auto gh = NewMsgGetHeaders();
    // The getheaders payload has a version field of its own, separate from the version passed to
    // the encoder.
    gh->ProtocolVersion = ProtocolVersion;
    (void)gh->AddBlockLocatorHash(hashOf(11));
    v.push_back(std::move(gh));
    auto hdrs = NewMsgHeaders();
    (void)hdrs->AddBlockHeader(sampleHeader());
    v.push_back(std::move(hdrs));
    v.push_back(std::make_unique<MsgTx>(*sampleTx(9)));
    // The header's merkle root stays the fixed hashOf(2) and is not computed from the
    // transactions, so this block suits codec checks but would not pass validation.
    auto block = std::make_unique<MsgBlock>(NewMsgBlock(sampleHeader()));
    block->AddTransaction(sampleTx(1));
    block->AddTransaction(sampleTx(2));
    block->AddTransaction(sampleTx(3));
    // Lists only the middle one of the three transactions, so the compact block is built from a
    // mix of known and unknown ones.
    std::unordered_map<chainhash::Hash, bool> known{{block->Transactions[1]->TxHash(), true}};
    // Has to run before the block is moved into the vector: after that move the pointer is null
    // and *block could not be read.
    v.push_back(std::move(*NewMsgCmpctBlockFromBlock(*block, known)));
    v.push_back(std::move(block));
    // The block went in after cmpctblock; restore table order.
    std::swap(v[v.size() - 1], v[v.size() - 2]);
    auto gbt = std::make_unique<MsgGetBlockTxns>();
    gbt->BlockHash = hashOf(12);
    gbt->Indexes = {1, 0, 4};
    v.push_back(std::move(gbt));
    v.push_back(NewMsgBlockTxns(hashOf(13), {sampleTx(4), sampleTx(5)}));
    v.push_back(NewMsgSendCmpct(true, CompactBlocksProtocolVersion));
    auto fl = std::make_unique<MsgFilterLoad>();
    fl->Filter = {1, 2, 3, 4, 5};
    fl->HashFuncs = 11;
    fl->Tweak = 0xdeadbeef;
    fl->Flags = BloomUpdateP2PubkeyOnly;
    v.push_back(std::move(fl));
    auto fa = std::make_unique<MsgFilterAdd>();
    fa->Data = {9, 8, 7};
    v.push_back(std::move(fa));
    v.push_back(std::make_unique<MsgFilterClear>());
    auto mb = std::make_unique<MsgMerkleBlock>();
    mb->Header = sampleHeader();
    // Agrees with the two hashes added below.
    mb->Transactions = 2;
    (void)mb->AddTxHash(hashOf(14));
    (void)mb->AddTxHash(hashOf(15));
    mb->Flags = {0x07};
    v.push_back(std::move(mb));
    auto gcf = std::make_unique<MsgGetCFilters>();
    gcf->StartHeight = 100;
    gcf->StopHash = hashOf(16);
    v.push_back(std::move(gcf));
    v.push_back(NewMsgCFilter(GCSFilterRegular, hashOf(17), {0xaa, 0xbb}));
    auto gch = std::make_unique<MsgGetCFHeaders>();
    gch->StartHeight = 200;
    gch->StopHash = hashOf(18);
    v.push_back(std::move(gch));
    auto cfh = NewMsgCFHeaders();
    cfh->StopHash = hashOf(19);
    cfh->PrevFilterHeader = hashOf(20);
    (void)cfh->AddCFHash(hashOf(21));
    v.push_back(std::move(cfh));
    auto gcc = std::make_unique<MsgGetCFCheckpt>();
    gcc->StopHash = hashOf(22);
    v.push_back(std::move(gcc));
    auto cp = NewMsgCFCheckpt(GCSFilterRegular, hashOf(23), 2);
    (void)cp->AddCFHeader(hashOf(24));
    (void)cp->AddCFHeader(hashOf(25));
    v.push_back(std::move(cp));
    auto gm = std::make_unique<MsgGetCFMempool>();
    v.push_back(std::move(gm));
    return v;
}

namespace {

using namespace testutil;

// Encodes each sample once without framing as the reference, then compares it with the payload
// taken from the frame and with the decoded record encoded again. The second comparison catches
// fields that a decoder reads but does not keep.
TEST(AllMessages, RoundTripThroughFraming) {
    auto samples = sampleMessages();
    ASSERT_EQ(samples.size(), 36u);
    std::set<std::string_view> commands;
    for (const auto& msg : samples) {
        // All samples go through the same assertions, so the trace is what tells which command
        // failed.
        SCOPED_TRACE(std::string(msg->Command()));
        commands.insert(msg->Command());
        base::BytesWriter w;
        auto wr = WriteMessageWithEncodingN(w, *msg, ProtocolVersion, MainNet, BaseEncoding);
        // ASSERT leaves the whole test, so samples after a failing one are not tried; the steps
        // below need this result.
        ASSERT_FALSE(wr.Err) << wr.Err.Message();
        auto payload = *Encode(*msg, ProtocolVersion);
        // For a verack, which has no payload, this is the header alone: 4 bytes of magic, 12 of
        // command, 4 of length and 4 of checksum, 24 in all.
        EXPECT_EQ(wr.BytesWritten, MessageHeaderSize + payload.size());

        base::BytesReader r(w.Data());
        auto rd = ReadMessageWithEncodingN(r, ProtocolVersion, MainNet, BaseEncoding);
        ASSERT_FALSE(rd.Err) << rd.Err.Message();
        ASSERT_TRUE(rd.Msg);
        EXPECT_EQ(rd.Msg->Command(), msg->Command());
        // The reader must use up the frame exactly, since leftover bytes would be taken for the
        // start of the next message.
        EXPECT_EQ(rd.BytesRead, w.Size());
        EXPECT_EQ(rd.Payload, payload);
        // xversion drops its payload by design; every other record keeps it all.
        EXPECT_EQ(*Encode(*rd.Msg, ProtocolVersion), payload);
    }
    // With 36 samples, 36 distinct commands prove that no command was sampled twice in place of
    // another.
    EXPECT_EQ(commands.size(), 36u);
}

// Builds each frame by hand, because writing the record itself would never produce a payload.
// Magic and checksum are right, so the one-byte length is the only reason to refuse it, and the
// full error text confirms that this check fired.
TEST(AllMessages, EmptyMessagesRefuseAnyPayload) {
    for (std::string_view cmd :
         {"verack", "getaddr", "mempool", "sendheaders", "sendaddrv2", "xverack", "filterclear"}) {
        base::BytesWriter w;
        base::Bytes payload{0x00};
        // Zero-filled first, so "verack" becomes six letters and six zero bytes. The copy has no
        // bounds check: a command added to the list must fit in 12 bytes, and the longest now has
        // 11.
        std::array<uint8_t, 12> name{};
        std::copy(cmd.begin(), cmd.end(), name.begin());
        auto sum = chainhash::DoubleHashB(payload);
        (void)writeElements(w, static_cast<uint32_t>(MainNet), name, uint32_t{1});
        (void)w.Write(base::ByteSpan(sum).first(4));
        (void)w.Write(payload);
        base::BytesReader r(w.Data());
        auto rd = ReadMessageWithEncodingN(r, ProtocolVersion, MainNet, BaseEncoding);
        EXPECT_EQ(ErrText(rd.Err),
                  fmt::format("ReadMessage: payload exceeds max length - header indicates 1 bytes, "
                              "but max payload size for messages of type [{}] is 0.",
                              cmd));
    }
}

// Tests both sides of the limit: 100000 bytes must be accepted and 100001 refused. The frames are
// otherwise equally well formed, so only the length can decide.
TEST(AllMessages, XVersionPayloadLimit) {
    for (size_t n : {size_t{100000}, size_t{100001}}) {
        base::Bytes payload(n, 0x42);
        std::array<uint8_t, 12> name{'x', 'v', 'e', 'r', 's', 'i', 'o', 'n'};
        auto sum = chainhash::DoubleHashB(payload);
        base::BytesWriter w;
        (void)writeElements(w, static_cast<uint32_t>(MainNet), name, static_cast<uint32_t>(n));
        (void)w.Write(base::ByteSpan(sum).first(4));
        (void)w.Write(payload);
        base::BytesReader r(w.Data());
        auto rd = ReadMessageWithEncodingN(r, ProtocolVersion, MainNet, BaseEncoding);
        // Fails in either direction, on an error at 100000 or on success at 100001.
        EXPECT_EQ(!rd.Err, n == 100000) << ErrText(rd.Err);
    }
}

}  // namespace
}  // namespace wire
