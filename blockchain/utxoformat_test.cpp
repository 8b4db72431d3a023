/*
 * Pins the stored forms of outputs to exact bytes and checks that they decode back to the same
 * values. Expected hex is written out by hand, because a round trip alone would not notice an
 * encoder and decoder that changed together. Failure tables cut the input at successive fields and
 * compare the full message, so they also show which step refused it. Small helpers build entries
 * and snapshot records for the tables.
 */
#include "blockchain/utxoformat.h"

#include <gtest/gtest.h>

#include "base/endian.h"
#include "blockchain/dberrors.h"
#include "blockchain/error.h"
#include "blockchain/utxotestutil_test.h"

namespace blockchain {
namespace {

using namespace utxotest;

UtxoEntry entryOf(int64_t amount, base::Bytes script, int32_t height, bool coinbase,
                  wire::TokenData td = {}) {
    return UtxoEntry(amount, wire::Script(script), height, std::move(td),
                     coinbase ? tfCoinBase : 0);
}

TEST(StoredUtxo, WorkedExampleAndKey) {
    // The coinbase output of height 1: 50 coins to a key hash of twenty 11 bytes.
    UtxoEntry entry = entryOf(5000000000, p2pkh(0x11), 1, true);
    // These flags describe the entry in memory. Setting them here proves that they neither change
    // the stored bytes nor come back on decoding.
    entry.packedFlags |= tfModified | tfFresh;
    auto value = serializeUtxoEntry(entry);
    ASSERT_TRUE(value);
    // 03 is height 1 shifted left with the coinbase bit, 32 is the compressed amount (hex for 50),
    // and 00 marks a key-hash script, of which only the twenty hash bytes are stored.
    EXPECT_EQ(base::HexEncode(*value), "033200" + base::HexEncode(repeat(0x11, 20)));

    auto back = DeserializeUtxoEntry(*value);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(describe(*back), describe(&entry));
    EXPECT_EQ((*back)->packedFlags, tfCoinBase);  // neither modified nor fresh

    // Spending the same entry shows that the refusal comes from its spent state and not from its
    // contents.
    entry.Spend();
    EXPECT_FALSE(serializeUtxoEntry(entry));

    struct {
        uint32_t index;
        std::string vlq;
    } keys[] = {{0, "00"}, {127, "7f"}, {128, "8000"}, {UINT32_MAX, "8efefefe7f"}};
    // Covers both sides of the step from one VLQ byte to two, and the largest index, whose five
    // bytes give the longest key of 37. In 8000 the high bit means another byte follows, and each
    // continuation adds one to the value, hence 128 and not 0.
    for (const auto& k : keys) {
        auto key = outpointKey(wire::OutPoint{hashOf(0xab), k.index});
        EXPECT_EQ(base::HexEncode(key), base::HexEncode(repeat(0xab, 32)) + k.vlq);
    }
}

TEST(StoredUtxo, TokenFieldsRoundTrip) {
    wire::TokenData nft;
    nft.CategoryID.fill(0xcc);
    nft.BitField = wire::HAS_NFT | wire::HAS_COMMITMENT_LENGTH | wire::MUTABLE;
    nft.Commitment = {1, 2, 3};
    base::Bytes badPrefix = cat({{0xef}, repeat(0x01, 32), {0xff}, p2pkh(0x11)});
    base::Bytes zeroCategory =
        cat({{0xef}, repeat(0x00, 32), {wire::HAS_AMOUNT, 0x01}, p2pkh(0x11)});
    struct {
        std::string name;
        UtxoEntry entry;
        std::string field;  // the stored script field, hex
    } cases[] = {
        {"fungible", entryOf(1000, p2pkh(0x11), 7, false, fungible(0xaa, 5)),
         base::HexEncode(cat({fungible(0xaa, 5).TokenDataBuffer(), p2pkh(0x11)}))},
        {"nft with commitment", entryOf(1000, p2sh(0x22), 7, false, nft),
         base::HexEncode(cat({nft.TokenDataBuffer(), p2sh(0x22)}))},
        // A prefix that does not parse is the locking script: kept whole, no tokens.
        {"unparsable prefix", entryOf(1000, badPrefix, 7, false), base::HexEncode(badPrefix)},
        // As the transaction decoder does, a prefix of the all-zero category too.
        {"zero category", entryOf(1000, zeroCategory, 7, false), base::HexEncode(zeroCategory)},
    };
    // All fields share the header 0e (height 7, no coinbase) and the amount 04 (1000 compressed).
    // The size byte is the field length plus 6: the fungible field has 35 + 25 = 60 bytes, so 66
    // or hex 42. One byte is enough only while that sum stays below 128.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = serializeUtxoEntry(c.entry);
        ASSERT_TRUE(value);
        base::Bytes field = hexBytes(c.field);
        EXPECT_EQ(base::HexEncode(*value),
                  "0e"
                  "04" +
                      fmt::format("{:02x}", field.size() + 6) + c.field);
        auto back = DeserializeUtxoEntry(*value);
        ASSERT_TRUE(back) << back.error().Message();
        EXPECT_EQ(describe(*back), describe(&c.entry));
        EXPECT_EQ((*back)->TokenData(), c.entry.TokenData());
    }
}

TEST(StoredUtxo, DecodingFailures) {
    struct {
        std::string hex, err;
    } cases[] = {
        {"", "unexpected end of data after header"},
        {"03", "unexpected end of data after header"},
        {"0332", "unable to decode utxo: unexpected end of data after compressed amount"},
        {"033200" + std::string(38, '1'),
         "unable to decode utxo: unexpected end of data after script size"},
    };
    // The rows stop after nothing, after the header, after the amount, and one byte short of the
    // hash: 38 hex digits are 19 bytes where a key hash needs 20.
    for (const auto& c : cases) {
        auto r = DeserializeUtxoEntry(hexBytes(c.hex));
        ASSERT_FALSE(r) << c.hex;
        EXPECT_EQ(r.error().Message(), c.err);
        EXPECT_TRUE(isDeserializeErr(r.error()));
    }
}

TEST(SpendJournal, WorkedExample) {
    // Input 0 spends a 546-satoshi script-hash output of height 500,000; input 1 the
    // coinbase output of the first worked example.
    auto tx = msgTx({{hashOf(1), 0}, {hashOf(2), 0}}, {txOut(1, p2pkh(3))});
    std::vector<SpentTxOut> stxos = {
        {546, p2sh(0x22), 500000, false},
        {5000000000, p2pkh(0x11), 1, true},
    };
    // Input 1 comes first in the value. Its entry takes 24 bytes: header 03, reserved 00, amount
    // 32, script type 00 and the hash. Input 0 takes 27: header bc8340 for code 1,000,000,
    // reserved 00, amount a52f for 546, script type 01 and the hash.
    base::Bytes value = serializeSpendJournalEntry(stxos);
    EXPECT_EQ(base::HexEncode(value), "03003200" + base::HexEncode(repeat(0x11, 20)) +
                                          "bc834000a52f01" + base::HexEncode(repeat(0x22, 20)));
    EXPECT_EQ(value.size(), 51u);

    std::vector<std::shared_ptr<vornutil::Tx>> txns = {vornutil::NewTx(tx)};
    // The extra byte 99 lies after the last entry needed and must not disturb the result.
    auto back = deserializeSpendJournalEntry(cat({value, {0x99}}), txns);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, stxos);

    // One input more than stored entries: decoding runs from the last input back, so
    // the first input finds nothing.
    tx->AddTxIn(wire::NewTxIn({hashOf(9), 4}, {}));
    std::vector<std::shared_ptr<vornutil::Tx>> more = {vornutil::NewTx(tx)};
    // Input 2 takes the first stored entry and input 1 the second, which uses up all 51 bytes.
    // Input 0 then decodes from an empty span, so the error names its outpoint.
    auto short1 = deserializeSpendJournalEntry(value, more);
    ASSERT_FALSE(short1);
    EXPECT_EQ(short1.error().Message(),
              "unable to decode stxo for " + hashOf(1).String() + ":0: no serialized bytes");
    EXPECT_TRUE(isDeserializeErr(short1.error()));

    // An empty value is caught before any decoding, so the message carries the count of all three
    // inputs instead of a single outpoint.
    auto none = deserializeSpendJournalEntry({}, more);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(),
              "assertion failed: mismatched spend journal serialization - no serialization for "
              "expected 3 stxos");
    // With no inputs an empty value is correct and gives an empty list, matching what the encoder
    // writes for no outputs.
    auto noInputs = deserializeSpendJournalEntry({}, {});
    ASSERT_TRUE(noInputs);
    EXPECT_TRUE(noInputs->empty());
    EXPECT_TRUE(serializeSpendJournalEntry({}).empty());
}

TEST(SpendJournal, SpentOutputForms) {
    struct {
        std::string name;
        SpentTxOut stxo;
        std::string hex;
    } cases[] = {
        // Height 0 has no reserved byte; any greater height has one.
        {"height 0",
         {10, {0x51}, 0, true},
         "01"
         "02"
         "0751"},
        {"height 1",
         {10, {0x51}, 1, false},
         "02"
         "00"
         "02"
         "0751"},
        {"token prefix kept in the script",
         {10, cat({fungible(0xaa, 5).TokenDataBuffer(), {0x51}}), 2, false},
         "04"
         "00"
         "02"
         "2a" +
             base::HexEncode(cat({fungible(0xaa, 5).TokenDataBuffer(), {0x51}}))},
    };
    // In the expected bytes, amount 10 compresses to 02 and the one-byte script 51 is stored as 07
    // 51, length 1 plus 6. The token case has a 35-byte prefix and one script byte, so 36 + 6 =
    // 42, hex 2a.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::Bytes buf(spentTxOutSerializeSize(c.stxo));
        // The journal encoder allocates by the size function and advances by the writer's return
        // value, so the two must agree exactly.
        EXPECT_EQ(putSpentTxOut(buf.data(), c.stxo), int(buf.size()));
        EXPECT_EQ(base::HexEncode(buf), c.hex);
        SpentTxOut back;
        auto n = decodeSpentTxOut(buf, back);
        ASSERT_TRUE(n) << n.error().Message();
        EXPECT_EQ(*n, int(buf.size()));
        EXPECT_EQ(back, c.stxo);
    }

    struct {
        std::string hex, err;
    } failures[] = {
        {"", "no serialized bytes"},
        {"03", "unexpected end of data after header code"},
        {"0400", "unexpected end of data after reserved"},
        {"0132", "unable to decode txout: unexpected end of data after compressed amount"},
        {"040032"
         "0a",
         "unable to decode txout: unexpected end of data after script size"},
    };
    // 0400 ends after the reserved byte of height 2, whereas in 0132 the height is 0, so 32 is
    // already the amount. In the last row the size byte 0a announces 10 - 6 = 4 script bytes that
    // are absent.
    for (const auto& f : failures) {
        SpentTxOut stxo;
        auto r = decodeSpentTxOut(hexBytes(f.hex), stxo);
        ASSERT_FALSE(r) << f.hex;
        EXPECT_EQ(r.error().Message(), f.err);
        EXPECT_TRUE(isDeserializeErr(r.error()));
    }
}

// Lays out a record by fixed offsets, independently of the decoder, so that a shifted field shows
// up as a wrong value.
base::Bytes snapshotRecord(const chainhash::Hash& hash, uint32_t index, uint32_t heightAndFlag,
                           uint64_t amount, base::ByteSpan field) {
    base::Bytes r(52);
    std::copy(hash.bytes.begin(), hash.bytes.end(), r.begin());
    base::PutLE32(r.data() + 32, index);
    base::PutLE32(r.data() + 36, heightAndFlag);
    // Splits the amount into low and high words. The 5,000,000,000 used below needs both: high
    // word 1, low word 705,032,704.
    base::PutLE32(r.data() + 40, uint32_t(amount));
    base::PutLE32(r.data() + 44, uint32_t(amount >> 32));
    // Filled in for a complete record, though the decoder takes the script from the bytes that
    // remain and does not read this length.
    base::PutLE32(r.data() + 48, static_cast<uint32_t>(field.size()));
    r.insert(r.end(), field.begin(), field.end());
    return r;
}

TEST(SnapshotRecord, Decodes) {
    base::Bytes badPrefix = cat({{0xef}, repeat(0x01, 32), {0xff}, {0x51}});
    struct {
        std::string name;
        uint32_t heightAndFlag;
        base::Bytes field;
        std::string want;
    } cases[] = {
        {"coinbase", 700000 | (1u << 24), p2pkh(0x11),
         describe(entryOf(5000000000, p2pkh(0x11), 700000, true))},
        {"tokens split off", 12, cat({fungible(0xaa, 5).TokenDataBuffer(), {0x51}}),
         describe(entryOf(5000000000, {0x51}, 12, false, fungible(0xaa, 5)))},
        {"unparsable prefix kept whole", 12, badPrefix,
         describe(entryOf(5000000000, badPrefix, 12, false))},
        {"empty script", 12, {}, describe(entryOf(5000000000, {}, 12, false))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = deserializeUtxoCommitmentFormat(
            snapshotRecord(hashOf(0x42), 3, c.heightAndFlag, 5000000000, c.field));
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->outpoint, (wire::OutPoint{hashOf(0x42), 3}));
        EXPECT_EQ(describe(r->entry), c.want);
        // Shifting by 24 leaves 1 for the coinbase row and 0 for the others, whose heights lie far
        // below that bit. Any further flag on the decoded entry would fail the comparison.
        EXPECT_EQ(r->entry->packedFlags, c.heightAndFlag >> 24 ? tfCoinBase : 0);
    }
    // One byte less than the head is the longest input that must be refused; the empty-script row
    // above covers the shortest that is accepted.
    auto shortRecord = deserializeUtxoCommitmentFormat(repeat(0, 51));
    ASSERT_FALSE(shortRecord);
    EXPECT_TRUE(isDeserializeErr(shortRecord.error()));
    EXPECT_EQ(shortRecord.error().Message(),
              "utxo snapshot record of 51 bytes is shorter than its 52-byte head");
}

}  // namespace
}  // namespace blockchain
