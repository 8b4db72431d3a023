// The compact block messages: building, positions, short ids and the codecs.
#include "wire/msgcmpctblock.h"

#include <gtest/gtest.h>

#include "base/siphash.h"
#include "wire/msgblocktxn.h"
#include "wire/msggetblocktxn.h"
#include "wire/msgsendcmpct.h"
#include "wire/msgtestutil_test.h"

namespace wire {
namespace {

using namespace testutil;

// Makes a one-input, one-output transaction that varies with lockTime, so different lock times
// give different ids. That matters because the known maps are keyed by id, and equal ids would
// merge into one entry.
std::shared_ptr<MsgTx> txWithLockTime(uint32_t lockTime) {
    auto tx = std::make_shared<MsgTx>(1);
    chainhash::Hash prev;
    prev[0] = static_cast<uint8_t>(lockTime);
    tx->AddTxIn(NewTxIn(NewOutPoint(prev, lockTime), {0x51}));
    tx->AddTxOut(NewTxOut(5000, {0x76, 0xa9}));
    tx->LockTime = lockTime;
    return tx;
}

// The transaction at position i has lock time i. The header fields are fixed, timestamp included,
// so each run works on the same block.
MsgBlock blockOf(size_t n) {
    BlockHeader h;
    h.Version = 4;
    h.Bits = 0x1d00ffff;
    h.Nonce = 42;
    h.Timestamp = Timestamp(std::chrono::seconds(1600000000));
    MsgBlock b = NewMsgBlock(h);
    for (size_t i = 0; i < n; ++i) b.AddTransaction(txWithLockTime(uint32_t(i)));
    return b;
}

// Collects the gaps as stored, not the positions they stand for.
std::vector<uint32_t> prefilledIndexes(const MsgCmpctBlock& m) {
    std::vector<uint32_t> v;
    for (const auto& p : m.PrefilledTxs) v.push_back(p.Index);
    return v;
}

TEST(CmpctBlock, BuildFromBlock) {
    MsgBlock block = blockOf(5);
    std::unordered_map<chainhash::Hash, bool> known;
    // Transaction 0 stays absent and 3 is marked false below, so both kinds of unknown transaction
    // occur.
    for (size_t i : {1, 2, 4}) known[block.Transactions[i]->TxHash()] = true;
    known[block.Transactions[3]->TxHash()] = false;  // a false flag is not known

    auto m = *NewMsgCmpctBlockFromBlock(block, known);
    EXPECT_EQ(m->ShortIDs.size(), 3u);
    // Position 0 gives gap 0; the next gap counts from position 1, so position 3 gives 2.
    EXPECT_EQ(prefilledIndexes(*m), (std::vector<uint32_t>{0, 2}));
    // Compares pointers: the message shares the block's transaction rather than copying it.
    EXPECT_EQ(m->PrefilledTxs[1].Tx, block.Transactions[3]);
    EXPECT_EQ(m->TotalTransactions(), 5u);
    EXPECT_EQ(m->BlockHash(), block.BlockHash());

    // Short ids follow from the header, the nonce and the id alone.
    base::BytesWriter w;
    ASSERT_FALSE(writeBlockHeader(w, 0, block.Header));
    ASSERT_FALSE(writeElement(w, m->Nonce));
    ASSERT_EQ(w.Size(), 88u);
    auto digest = chainhash::HashH(w.Data());
    uint64_t k0, k1;
    // A second route to the key: on a little-endian host memcpy yields the same words that
    // shortIDKey assembles by shifts.
    std::memcpy(&k0, digest.data(), 8);
    std::memcpy(&k1, digest.data() + 8, 8);
    EXPECT_EQ(shortIDKey(block.Header, m->Nonce), std::make_pair(k0, k1));
    // Position 1 is the first known transaction, so its id must come first in ShortIDs.
    uint64_t sip = base::SipHash24(k0, k1, block.Transactions[1]->TxHash());
    ShortID want;
    for (int i = 0; i < 6; ++i) want[i] = uint8_t(sip >> (8 * i));
    EXPECT_EQ(m->ShortIDs[0], want);

    // Every build draws a fresh nonce.
    auto again = *NewMsgCmpctBlockFromBlock(block, known);
    EXPECT_NE(again->Nonce, m->Nonce);
    // The nonce feeds the key, so the same transactions get different ids.
    EXPECT_NE(again->ShortIDs, m->ShortIDs);

    // An empty map makes every transaction prefilled. Each one directly follows the one before, so
    // all five gaps are 0.
    auto none = *NewMsgCmpctBlockFromBlock(block, {});
    EXPECT_TRUE(none->ShortIDs.empty());
    EXPECT_EQ(prefilledIndexes(*none), (std::vector<uint32_t>(5, 0)));
}

TEST(CmpctBlock, CodecRoundTripAndShortInput) {
    MsgBlock block = blockOf(4);
    std::unordered_map<chainhash::Hash, bool> known{{block.Transactions[1]->TxHash(), true},
                                                    {block.Transactions[2]->TxHash(), true}};
    auto m = *NewMsgCmpctBlockFromBlock(block, known);
    auto p = *Encode(*m, BIP0152Version);
    // Header, nonce, a 1-byte count, two 6-byte ids, another 1-byte count, then two entries of a
    // 1-byte gap and a transaction. Transactions 0 and 3 have the same size, as only fixed-width
    // fields differ.
    EXPECT_EQ(p.size(),
              size_t(80 + 8 + 1 + 2 * 6 + 1) + 2 * (1 + block.Transactions[0]->SerializeSize()));
    MsgCmpctBlock back;
    ASSERT_FALSE(Decode(back, p, BIP0152Version));
    EXPECT_EQ(back.Header, m->Header);
    EXPECT_EQ(back.Nonce, m->Nonce);
    EXPECT_EQ(back.ShortIDs, m->ShortIDs);
    ASSERT_EQ(back.PrefilledTxs.size(), 2u);
    EXPECT_EQ(back.PrefilledTxs[1].Index, 2u);
    EXPECT_EQ(back.PrefilledTxs[1].Tx->TxHash(), block.Transactions[3]->TxHash());

    // A short-id count past the payload ends with the reader's error after the ids present.
    base::Bytes cut(p.begin(), p.begin() + 88);
    // 0xfe announces a 32-bit little-endian count, here 0x10000000. Eight bytes follow: one whole
    // 6-byte id and 2 bytes of the next, hence ErrUnexpectedEOF and one id kept.
    cut.insert(cut.end(), {0xfe, 0x00, 0x00, 0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8});
    MsgCmpctBlock shortIds;
    EXPECT_EQ(Decode(shortIds, cut, BIP0152Version), base::ErrUnexpectedEOF);
    EXPECT_EQ(shortIds.ShortIDs.size(), 1u);

    // A prefilled index past 32 bits keeps its low 32 bits.
    base::Bytes wide(p.begin(), p.begin() + 88);
    wide.push_back(0x00);  // no short ids
    wide.push_back(0x01);  // one prefilled
    // 0xff announces a 64-bit little-endian value, here 0x100000005.
    for (uint8_t b : {0xff, 0x05, 0, 0, 0, 1, 0, 0, 0}) wide.push_back(b);
    base::BytesWriter tw;
    ASSERT_FALSE(block.Transactions[0]->Serialize(tw));
    wide.insert(wide.end(), tw.Data().begin(), tw.Data().end());
    MsgCmpctBlock low;
    ASSERT_FALSE(Decode(low, wide, BIP0152Version));
    EXPECT_EQ(low.PrefilledTxs[0].Index, 5u);
}

TEST(CompactBlocks, VersionGate) {
    struct Case {
        std::function<std::unique_ptr<Message>()> make;
        const char* name;
        const char* cmd;
    } cases[] = {
        {[] { return std::make_unique<MsgCmpctBlock>(); }, "MsgCmpctBlock", "cmpctblock"},
        {[] { return std::make_unique<MsgGetBlockTxns>(); }, "MsgGetBlockTxns", "getblocktxn"},
        {[] { return std::make_unique<MsgBlockTxns>(); }, "MsgBlockTxns", "blocktxn"},
        {[] { return std::make_unique<MsgSendCmpct>(); }, "MsgSendCmpct", "sendcmpct"},
    };
    for (const auto& c : cases) {
        auto m = c.make();
        EXPECT_EQ(ErrText(Encode(*m, 70013).error()),
                  fmt::format("{}.VornEncode: {} message invalid for protocol version 70013",
                              c.name, c.cmd));
        // The gate runs before the payload is read, so what the 200 bytes hold does not matter.
        EXPECT_EQ(ErrText(Decode(*m, base::Bytes(200, 0), 70013)),
                  fmt::format("{}.VornDecode: {} message invalid for protocol version 70013",
                              c.name, c.cmd));
    }
}

TEST(SendCmpct, Flag) {
    MsgSendCmpct m;
    // The flag byte is 2, yet Announce becomes true; the remaining eight bytes are the version,
    // little-endian.
    ASSERT_FALSE(Decode(m, Hex("020100000000000000"), BIP0152Version));
    EXPECT_TRUE(m.Announce);
    EXPECT_EQ(m.Version, 1u);
    EXPECT_EQ(base::HexEncode(
                  *Encode(*NewMsgSendCmpct(false, CompactBlocksProtocolVersion), BIP0152Version)),
              "000100000000000000");
    EXPECT_EQ(m.MaxPayloadLength(0), 9u);
}

TEST(GetBlockTxns, RequestFromPartialBlock) {
    MsgBlock block = blockOf(5);
    // Empty slots mark the transactions still to be requested. Position 2 gives gap 2, and
    // position 3 directly follows it, giving 0.
    block.Transactions[2] = nullptr;
    block.Transactions[3] = nullptr;
    auto req = NewMsgGetBlockTxnsFromBlock(block);
    EXPECT_EQ(req->BlockHash, block.BlockHash());
    EXPECT_EQ(req->Indexes, (std::vector<uint32_t>{2, 0}));
    EXPECT_TRUE(NewMsgGetBlockTxnsFromBlock(blockOf(3))->Indexes.empty());
}

TEST(GetBlockTxns, RequestedTransactions) {
    // Positions 0 to 3 are valid. {0, 0, 1} names 0, 1 and 2 + 1 = 3, while five zeros name 0 to 4
    // and so run one past the end.
    MsgBlock block = blockOf(4);
    struct Case {
        std::vector<uint32_t> indexes;
        std::vector<size_t> want;  // positions
        bool outOfRange;
    } cases[] = {
        {{0, 0, 1}, {0, 1, 3}, false},
        {{}, {}, false},
        {{3}, {3}, false},
        {{4}, {}, true},
        {{0, 0, 0, 0, 0}, {}, true},
        // Would wrap back to position 1 in 32-bit arithmetic.
        {{1, 0xffffffff}, {}, true},
    };
    for (const auto& c : cases) {
        MsgGetBlockTxns req;
        req.Indexes = c.indexes;
        auto got = req.RequestedTransactions(block);
        if (c.outOfRange) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Message(), "transaction index out of range");
            continue;
        }
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i)
            EXPECT_EQ((*got)[i], block.Transactions[c.want[i]]);
    }
}

// Takes 64-bit gaps and writes them directly, so the tests can send values that the 32-bit Indexes
// list cannot hold.
base::Bytes getBlockTxnPayload(std::initializer_list<uint64_t> indexes) {
    base::BytesWriter w;
    (void)writeElement(w, chainhash::Hash{});
    (void)WriteVarInt(w, 0, indexes.size());
    for (uint64_t d : indexes) (void)WriteVarInt(w, 0, d);
    return w.Take();
}

// Positions, not just gaps, must fit in 32 bits. {0xfffffffe, 0} ends exactly on 0xffffffff and
// passes; one more 0 would be position 0x100000000. The index in the error text is the entry's
// place in the list, counted from 0.
TEST(GetBlockTxns, DecodeRefusesWrappingPositions) {
    struct Case {
        base::Bytes payload;
        std::string err;
    } cases[] = {
        {getBlockTxnPayload({0, 0, 1}), ""},
        {getBlockTxnPayload({0xffffffff}), ""},
        {getBlockTxnPayload({0x100000000}),
         "MsgGetBlockTxns.VornDecode: transaction index 0 overflows 32 bits"},
        // 5 + 0xffffffff + 1 lands past 32 bits; wrapped it would name position 5 again.
        {getBlockTxnPayload({5, 0xffffffff}),
         "MsgGetBlockTxns.VornDecode: transaction index 1 overflows 32 bits"},
        {getBlockTxnPayload({0xfffffffe, 0}), ""},
        {getBlockTxnPayload({0xfffffffe, 0, 0}),
         "MsgGetBlockTxns.VornDecode: transaction index 2 overflows 32 bits"},
    };
    for (const auto& c : cases) {
        MsgGetBlockTxns m;
        // ErrText gives an empty string for no error, so one comparison covers both outcomes.
        EXPECT_EQ(ErrText(Decode(m, c.payload, BIP0152Version)), c.err);
        if (c.err.empty()) {
            // Gaps are kept as received, so encoding gives back the same bytes.
            EXPECT_EQ(*Encode(m, BIP0152Version), c.payload);
        }
    }

    // More indexes than a block can hold transactions fails on the count.
    base::BytesWriter w;
    (void)writeElement(w, chainhash::Hash{});
    (void)WriteVarInt(w, 0, uint64_t{maxTxPerBlock()} + 1);
    MsgGetBlockTxns m;
    // No index follows the count, so this error must come from the count alone.
    EXPECT_EQ(ErrText(Decode(m, w.Data(), BIP0152Version)),
              fmt::format("MsgGetBlockTxns.VornDecode: too many transaction indexes for message "
                          "[count {}, max {}]",
                          uint64_t{maxTxPerBlock()} + 1, maxTxPerBlock()));
    // At the limit the count passes and the short payload ends the decode.
    base::BytesWriter at;
    (void)writeElement(at, chainhash::Hash{});
    (void)WriteVarInt(at, 0, maxTxPerBlock());
    // ErrEOF rather than ErrUnexpectedEOF, since the payload ends between two fields and not
    // inside one.
    EXPECT_EQ(Decode(m, at.Data(), BIP0152Version), base::ErrEOF);
}

TEST(BlockTxns, AbsoluteIndexesAndCodec) {
    auto a = txWithLockTime(1), b = txWithLockTime(2), c = txWithLockTime(3);
    auto m = NewMsgBlockTxns(chainhash::Hash{}, {a, b, c});
    auto bad = m->AbsoluteIndexes({0, 1});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(),
              "requestedDiffIndexes length does not match length of txs in blocktxn message");

    auto two = NewMsgBlockTxns(chainhash::Hash{}, {a, b});
    // Gap 1 puts a at position 1; gap 0 then puts b right after it, at 2.
    auto got = *two->AbsoluteIndexes({1, 0});
    EXPECT_EQ(got, (std::map<uint32_t, std::shared_ptr<MsgTx>>{{1, a}, {2, b}}));
    // A position past 32 bits is refused instead of wrapping onto another.
    EXPECT_FALSE(two->AbsoluteIndexes({0xffffffff, 0}));

    auto p = *Encode(*m, BIP0152Version);
    MsgBlockTxns back;
    ASSERT_FALSE(Decode(back, p, BIP0152Version));
    ASSERT_EQ(back.Txs.size(), 3u);
    // Decoding makes new objects, so ids are compared, not pointers.
    EXPECT_EQ(back.Txs[2]->TxHash(), c->TxHash());
}

}  // namespace
}  // namespace wire
