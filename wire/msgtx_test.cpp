/*
 * Checks that a transaction survives the trip from MsgTx to bytes and back, and that cut or
 * oversized input fails with a definite error. Encode makes the bytes, which return either through
 * the in-memory reader used by Decode or through a StreamReader. Inputs come from SampleTx, from
 * small hand-built messages or from hex strings, so lengths, counts and offsets can be compared
 * exactly. The tests share no mutable state and can run in any order.
 */
#include "wire/msgtx.h"

#include <gtest/gtest.h>

#include "wire/common.h"
#include "wire/error.h"
#include "wire/testutil_test.h"

namespace wire {
namespace {

using testing::Encode;
using testing::Hex;
using testing::SampleTx;
using testing::StreamReader;

// Deserialize returns an error that is true on failure, and this wraps it so a test can use either
// the value or the error. It does not look at what is left in the reader afterwards.
base::Result<MsgTx> Decode(base::ByteSpan b) {
    MsgTx tx;
    base::BytesReader r(b);
    if (auto err = tx.Deserialize(r)) return base::Fail(err);
    return tx;
}

TEST(MsgTx, EmptyTransactionIsTenBytes) {
    MsgTx tx(1);
    auto b = Encode(tx);
    // 4 bytes of version, a zero input count, a zero output count and 4 bytes of lock time: 4 + 1
    // + 1 + 4 = 10.
    EXPECT_EQ(base::HexEncode(b), "01000000000000000000");
    EXPECT_EQ(tx.SerializeSize(), 10);
    auto back = Decode(b);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->TxIn.empty() && back->TxOut.empty());
}

TEST(MsgTx, RoundTripsByteForByte) {
    MsgTx tx = SampleTx();
    auto b = Encode(tx);
    EXPECT_EQ(tx.SerializeSize(), static_cast<int>(b.size()));
    // The id is the double hash of the serialized form, so any byte that changed in a round trip
    // would change the id too.
    EXPECT_EQ(tx.TxHash(), chainhash::DoubleHashH(b));

    auto back = Decode(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, tx);
    EXPECT_EQ(Encode(*back), b);
    // Output 1 carries token data in the same wire field as its script. Decoding must split the
    // two, leaving only the one byte 51 in PkScript.
    EXPECT_EQ(back->TxOut[1].TokenData.Amount, 300u);
    EXPECT_EQ(base::HexEncode(back->TxOut[1].PkScript), "51");

    // The generic reader path decodes the same.
    MsgTx viaStream;
    StreamReader sr(b);
    // False means success here, because the call returns an error object.
    ASSERT_FALSE(viaStream.Deserialize(sr));
    EXPECT_EQ(viaStream, tx);
}

TEST(MsgTx, ScriptFieldForms) {
    std::string cat(64, 'c');
    struct Case {
        const char* name;
        std::string field;  // output script field, hex
        bool hasToken;
        std::string pkScript;
        bool reencodesSame;
    } cases[] = {
        {"plain", "51", false, "51", true},
        {"empty", "", false, "", true},
        // An invalid prefix stays part of the locking script, so the id is unchanged.
        {"invalid bitfield", "ef" + cat + "00", false, "ef" + cat + "00", true},
        {"bad commitment length", "ef" + cat + "6000ac", false, "ef" + cat + "6000ac", true},
        {"valid prefix", "ef" + cat + "100751", true, "51", true},
        // An all-zero category would not be written back: the field stays whole too.
        {"zero category", "ef" + std::string(64, '0') + "100751", false,
         "ef" + std::string(64, '0') + "100751", true},
    };
    for (const auto& c : cases) {
        // The whole field is written behind one length, so the decoder has to work out for itself
        // whether the bytes open with a token prefix.
        auto field = Hex(c.field);
        base::BytesWriter w;
        (void)w.Write(
            Hex("01000000"
                "00"
                "01"
                "0100000000000000"));
        (void)WriteVarBytes(w, 0, field);
        (void)w.Write(Hex("00000000"));
        // The payload is version 1, no inputs, one output of value 1 with the field under test,
        // and lock time 0.
        auto raw = w.Take();
        auto tx = Decode(raw);
        ASSERT_TRUE(tx) << c.name << ": " << tx.error().Message();
        const TxOut& out = tx->TxOut[0];
        EXPECT_EQ(!out.TokenData.IsEmpty(), c.hasToken) << c.name;
        EXPECT_EQ(base::HexEncode(out.PkScript), c.pkScript) << c.name;
        // Whether or not the prefix was split off, encoding must give back the same bytes.
        // Otherwise the id checked on the next line would differ from the one the sender computed.
        EXPECT_EQ(Encode(*tx) == raw, c.reencodesSame) << c.name;
        EXPECT_EQ(tx->TxHash() == chainhash::DoubleHashH(raw), c.reencodesSame) << c.name;
        // The size is computed separately from the encoding, so it is checked for split and
        // unsplit fields alike.
        EXPECT_EQ(tx->SerializeSize(), static_cast<int>(Encode(*tx).size())) << c.name;
    }
}

TEST(MsgTx, ScriptsAroundTheOldPoolSize) {
    // 511 to 513 straddle the boundary with a three-byte length prefix, while 70000 is over 65535
    // and needs the five-byte form.
    for (size_t n : {511, 512, 513, 70000}) {
        MsgTx tx(1);
        tx.AddTxIn(NewTxIn(OutPoint{}, base::Bytes(n, 0xab)));
        auto b = Encode(tx);
        auto back = Decode(b);
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(back->TxIn[0].SignatureScript, base::Bytes(n, 0xab));
    }
}

// Counts are checked against their limits first; a stream then fails on the first
// missing input, never by reserving the announced count.
TEST(MsgTx, CountLimits) {
    // The stream flag picks the reader, since the two kinds find a missing input in different
    // ways. The counts are little-endian after the fe marker: 07e76300 is 0x0063e707, or
    // 6,547,207.
    struct Case {
        std::string hex;
        bool stream;
        std::string err;
    } cases[] = {
        {"01000000"
         "fe07e76300",
         true, "EOF"},  // 6,547,207 inputs: passes the check
        {"01000000"
         "fe08e76300",
         true,
         "MsgTx.VornDecode: too many input transactions to fit into max message size [count "
         "6547208, max 6547207]"},
        {"01000000"
         "00"
         "fe721cc701",
         true, "EOF"},  // 29,826,162 outputs
        {"01000000"
         "00"
         "fe731cc701",
         true,
         "MsgTx.VornDecode: too many output transactions to fit into max message size [count "
         "29826163, max 29826162]"},
        // In memory a count the bytes left cannot hold fails as the stream would, with
        // the end of the input, and reserves nothing.
        {"01000000"
         "00"
         "fe721cc701"
         "00000000",
         false, "unexpected EOF"},
        {"01000000"
         "03"
         "00",
         false, "unexpected EOF"},
        {"01000000"
         "02" +
             std::string(72, '0') + "00ffffffff",
         false, "EOF"},  // the first input is whole, the second missing
    };
    for (const auto& c : cases) {
        auto b = Hex(c.hex);
        MsgTx tx;
        base::Error err;
        if (c.stream) {
            StreamReader sr(b);
            err = tx.Deserialize(sr);
        } else {
            base::BytesReader r(b);
            err = tx.Deserialize(r);
        }
        ASSERT_TRUE(err) << c.hex;
        EXPECT_EQ(err.Message(), c.err) << c.hex;
        // The bound covers both vectors together. A decoder that reserved 29,826,162 outputs on
        // the strength of the count alone would fail here.
        EXPECT_LE(tx.TxIn.capacity() + tx.TxOut.capacity(), 1024u) << c.hex;
    }
}

TEST(MsgTx, ScriptLengthLimits) {
    // Signature script longer than maxMessagePayload / 41 + 1.
    auto sig =
        Hex("01000000"
            "01" +
            std::string(72, '0') + "fe08e76300");
    auto r1 = Decode(sig);
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().Message(),
              "readScript: transaction input signature script is larger than the max allowed "
              "size [count 6547208, max 6547207]");
    // The eight zero bytes are the output value. The length 01000010 is 0x10000001 = 268,435,457,
    // again one over.
    auto pk =
        Hex("01000000"
            "00"
            "01"
            "0000000000000000"
            "fe01000010");
    auto r2 = Decode(pk);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().Message(),
              "readScript: transaction output public key script and possible token data is "
              "larger than the max allowed size [count 268435457, max 268435456]");
}

// Tries each proper prefix of a valid encoding, so a cut inside a count, a script or a fixed field
// must all be reported and never yield a transaction.
TEST(MsgTx, EveryTruncationFailsWithTheReadersError) {
    auto b = Encode(SampleTx());
    for (size_t n = 0; n < b.size(); ++n) {
        auto got = Decode(base::ByteSpan(b.data(), n));
        ASSERT_FALSE(got) << n;
        EXPECT_TRUE(got.error() == base::ErrEOF || got.error() == base::ErrUnexpectedEOF ||
                    got.error().As<MessageError>())
            << n << ": " << got.error().Message();
    }
    // Nothing read at all is a plain end of input, while two of the four version bytes count as an
    // unexpected one. Callers can tell the two apart.
    EXPECT_EQ(Decode(base::ByteSpan(b.data(), 0)).error(), base::ErrEOF);
    EXPECT_EQ(Decode(base::ByteSpan(b.data(), 2)).error(), base::ErrUnexpectedEOF);
}

TEST(MsgTx, CopyIsDeep) {
    MsgTx tx = SampleTx();
    MsgTx cp = tx.Copy();
    // Flipping a byte in place, rather than assigning a new script, would show up in the original
    // if the copy shared its buffer. This relies on SampleTx having non-empty scripts in these
    // places.
    cp.TxIn[0].SignatureScript[0] ^= 0xff;
    cp.TxOut[0].PkScript[0] ^= 0xff;
    EXPECT_EQ(tx, SampleTx());
    EXPECT_NE(cp, tx);
}

TEST(MsgTx, OutPointAndLocs) {
    chainhash::Hash h;
    h[0] = 1;
    // The largest 32-bit index must print as unsigned, not as -1.
    EXPECT_EQ(NewOutPoint(h, 4294967295u).String(), h.String() + ":4294967295");

    MsgTx tx = SampleTx();
    auto b = Encode(tx);
    auto locs = tx.PkScriptLocs();
    ASSERT_EQ(locs.size(), 2u);
    for (size_t i = 0; i < locs.size(); ++i) {
        const auto& s = tx.TxOut[i].PkScript;
        // Each location is an offset into the serialized transaction. For output 1 it must point
        // past the token prefix, because PkScript holds only the part after it.
        EXPECT_TRUE(std::equal(s.begin(), s.end(), b.begin() + locs[i])) << i;
    }
    EXPECT_TRUE(MsgTx().PkScriptLocs().empty());
    EXPECT_EQ(tx.Command(), "tx");
    EXPECT_EQ(tx.MaxPayloadLength(ProtocolVersion), 128'000'000u);
}

}  // namespace
}  // namespace wire
