/*
 * Tests the token message parser, the values read from a parsed message and the token ID taken
 * from a transaction. The small Make builders give messages with known fields, and the slptest
 * helpers turn them into chunks and then into scripts. The valid cases compare the parsed message
 * with the wanted one, partly from bytes written by hand. The error cases take the chunks of a
 * valid message, change one of them or their number, and compare the exact error text. The later
 * tests work on messages directly, on whole transactions and on the seed files kept on disk.
 */
#include "slp/slp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "slp/internal.h"
#include "slp/slptest.h"
#include "wire/msgtx.h"

namespace slp {
namespace {

using slptest::Byte;
using slptest::Script;
using slptest::Str;
using slptest::U64;

// Dereferences the decoding result without a test, so pass only well-formed hex literals.
base::Bytes Hex(std::string_view s) { return *base::HexDecode(s); }

// Gives consecutive bytes, so a reversed or shifted read shows up in a comparison. ID(0x10) runs
// from 10 to 2f, the same 32 bytes that stand in the hand-written send.
chainhash::Hash ID(uint8_t fill) {
    chainhash::Hash h;
    for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(fill + i);
    return h;
}

// Fills every optional field, the 32-byte document hash included, as a counterpart to the genesis
// with empty fields.
Message MakeGenesis(uint16_t type, uint8_t decimals, uint32_t baton, uint64_t qty) {
    Genesis g;
    g.Ticker = Str("TOK");
    g.Name = Str("Token");
    g.DocumentURI = Str("https://example.org/tok");
    g.DocumentHash = ID(0x40).CloneBytes();
    g.Decimals = decimals;
    g.MintBatonVout = baton;
    g.Quantity = qty;
    return Message(type, g);
}

// Mints carry ID(0x10) and sends ID(0x20), so a test can tell which message an ID was read from.
Message MakeMint(uint16_t type, uint32_t baton, uint64_t qty) {
    return Message(type, Mint{ID(0x10), baton, qty});
}

Message MakeSend(uint16_t type, std::vector<uint64_t> amounts) {
    return Message(type, Send{ID(0x20), std::move(amounts)});
}

// An empty script means that the bytes are to be made by encoding the wanted message.
struct ValidCase {
    const char* name;
    base::Bytes script;
    Message want;
};

// Every case must parse to a message equal to the wanted one, so a field that is lost or misread
// fails even where parsing succeeds.
TEST(Parse, ValidMessages) {
    // Hand-written, so the builder cannot hide a fault that it shares with the parser:
    // ticker "TST", name "Test", empty URI and hash, 8 decimals, baton on 2, 10000 units.
    base::Bytes handGenesis =
        Hex("6a04534c500001010747454e4553495303545354045465737"
            "44c004c0001080102080000000000002710");
    // The URI and hash are left unset here because the bytes push them empty, as 4c 00 each. The
    // last push, 2710 in hex, is the quantity 10000.
    Genesis hg;
    hg.Ticker = Str("TST");
    hg.Name = Str("Test");
    hg.Decimals = 8;
    hg.MintBatonVout = 2;
    hg.Quantity = 10000;
    // The second amount has all 64 bits set, so a parser that narrowed amounts or treated them as
    // signed would not return the wanted value.
    base::Bytes handSend =
        Hex("6a04534c500001010453454e4420"
            "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
            "080000000000000001"
            "08ffffffffffffffff");

    // Non-minimal pushes are allowed: the lokad id through PUSHDATA1, the token ID
    // through PUSHDATA2, an amount through PUSHDATA4.
    base::Bytes longPushes =
        Hex("6a4c04534c500001010453454e444d2000"
            "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
            "4e080000000000000000000005");
    // A two-byte token type is read big-endian: 00 01 is type 1.
    auto twoByteType = slptest::Chunks(MakeSend(TokenTypeFungible, {7}));
    // Chunk 1 is the token type. The encoder writes it as one byte, so the two-byte form has to be
    // put in by hand.
    twoByteType[1] = Hex("0001");
    // The largest number of amounts that is still accepted. The values 0, 1000, up to 18000 all
    // differ, so a dropped or swapped amount is noticed.
    std::vector<uint64_t> nineteen(MaxSendAmounts);
    for (size_t i = 0; i < nineteen.size(); ++i) nineteen[i] = i * 1000;

    Genesis noFields;  // every optional field empty, quantity 0
    // The first four cases bring their own bytes and the rest go through the encoder. The child
    // genesis has 0 decimals, no baton and quantity 1, because the parser refuses any other.
    const ValidCase cases[] = {
        {"hand-written genesis", handGenesis, Message(TokenTypeFungible, hg)},
        {"hand-written send", handSend, Message(TokenTypeFungible, Send{ID(0x10), {1, ~0ull}})},
        {"long pushes", longPushes, Message(TokenTypeFungible, Send{ID(0x10), {5}})},
        {"two-byte token type", Script(twoByteType), MakeSend(TokenTypeFungible, {7})},
        {"type 1 genesis", {}, MakeGenesis(TokenTypeFungible, 9, 255, 21'000'000)},
        {"type 1 genesis, empty fields", {}, Message(TokenTypeFungible, noFields)},
        {"type 1 mint with baton", {}, MakeMint(TokenTypeFungible, 2, 500)},
        {"type 1 mint ending the baton", {}, MakeMint(TokenTypeFungible, 0, 0)},
        {"type 1 send, 19 amounts", {}, MakeSend(TokenTypeFungible, nineteen)},
        {"type 1 send of zeros", {}, MakeSend(TokenTypeFungible, {0, 0})},
        {"nft1 group genesis", {}, MakeGenesis(TokenTypeNft1Group, 0, 2, 100)},
        {"nft1 group mint", {}, MakeMint(TokenTypeNft1Group, 3, 50)},
        {"nft1 group send", {}, MakeSend(TokenTypeNft1Group, {1, 1, 98})},
        {"nft1 child genesis", {}, MakeGenesis(TokenTypeNft1Child, 0, 0, 1)},
        {"nft1 child send", {}, MakeSend(TokenTypeNft1Child, {1})},
    };
    for (const auto& c : cases) {
        base::Bytes script = c.script.empty() ? slptest::Encode(c.want) : c.script;
        auto got = ParseSlpScript(script);
        // Has to be an ASSERT: the next line dereferences the result, which holds no message after
        // a failure.
        ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

// Chunks of one valid message per kind, for the error cases to spoil one at a time.
std::vector<base::Bytes> GenesisChunks(uint16_t type = TokenTypeFungible) {
    // A child genesis must start out valid under its stricter rules, or a spoiled case could fail
    // for a reason other than the one under test. Chunks 3 to 6 are ticker, name, URI and hash; 7
    // is decimals, 8 the baton, 9 the quantity.
    return slptest::Chunks(type == TokenTypeNft1Child ? MakeGenesis(type, 0, 0, 1)
                                                      : MakeGenesis(type, 2, 2, 1000));
}
// Chunk 3 is the token ID, 4 the baton and 5 the quantity.
std::vector<base::Bytes> MintChunks() {
    return slptest::Chunks(MakeMint(TokenTypeFungible, 2, 10));
}
// Chunk 3 is the token ID, and the two amounts are chunks 4 and 5.
std::vector<base::Bytes> SendChunks() {
    return slptest::Chunks(MakeSend(TokenTypeFungible, {1, 2}));
}

using Edit = std::function<void(std::vector<base::Bytes>&)>;

// The chunks come by value, so an edit cannot leak into another case. Encoding again after the
// edit writes fresh push lengths, so the parser meets a bad chunk and not a broken push.
base::Bytes Spoil(std::vector<base::Bytes> chunks, const Edit& edit) {
    edit(chunks);
    return Script(chunks);
}

// The index is not checked and must lie within the chunks of the message being spoiled.
Edit Set(size_t i, base::Bytes v) {
    return [i, v](std::vector<base::Bytes>& c) { c[i] = v; };
}
// Used to cut chunks off the end: Resize(9) takes the quantity from a ten-chunk genesis.
Edit Resize(size_t n) {
    return [n](std::vector<base::Bytes>& c) { c.resize(n); };
}
Edit Append(base::Bytes v) {
    return [v](std::vector<base::Bytes>& c) { c.push_back(v); };
}

// Texts are compared whole, so their spelling is part of the contract: a bad ID size reads tokenID
// for a mint but tokenId for a send.
TEST(Parse, Errors) {
    const auto child = TokenTypeNft1Child;
    std::vector<base::Bytes> twenty = SendChunks();
    // Keeps the lokad id, type, SEND and token ID, then adds 20 amounts, one above the limit.
    twenty.resize(4);
    for (int i = 0; i < 20; ++i) twenty.push_back(U64(1));

    // Among the truncated pushes, 4d ff 00 announces 255 bytes, its length being little-endian,
    // and none follow.
    const struct {
        base::Bytes script;
        const char* want;
    } cases[] = {
        {{}, "scriptpubkey cannot be empty"},
        {Hex("76a914000000000000000000000000000000000000000088ac"), "scriptpubkey not op_return"},
        {Hex("6a"), "scriptpubkey too small"},
        {Hex("6a04534c50"), "scriptpubkey too small"},
        // Truncated pushes of each form, OP_0 and a non-push opcode.
        {Hex("6a04534c500001"), "pushdata data extraction failed"},
        {Hex("6a04534c50004c"), "pushdata data extraction failed"},
        {Hex("6a04534c50004dff00"), "pushdata data extraction failed"},
        {Hex("6a04534c50004e01000000"), "pushdata data extraction failed"},
        {Hex("6a04534c50000001"), "pushdata data extraction failed"},
        {Hex("6a04534c50005101"), "pushdata data extraction failed"},
        {Hex("6a05534c500000"), "OP_RETURN magic is wrong size"},
        {Hex("6a04534c5001"), "OP_RETURN magic is not in first chunk"},
        {Hex("6a04534c5000"), "chunks empty"},
        {Hex("6a04534c50000101"), "parsing ended early"},
        {Spoil(SendChunks(), Set(1, {})), "token_type string length must be 1 or 2"},
        {Spoil(SendChunks(), Set(1, Hex("000001"))), "token_type string length must be 1 or 2"},
        {Spoil(SendChunks(), Set(1, Byte(2))),
         "token_type not token-type1, nft1-group, or nft1-child"},
        {Spoil(SendChunks(), Set(1, Hex("0100"))),
         "token_type not token-type1, nft1-group, or nft1-child"},
        {Spoil(SendChunks(), Set(2, Str("send"))), "unrecognized transaction type"},
        {Spoil(SendChunks(), Set(2, Str("SENDX"))), "unrecognized transaction type"},
        {Spoil(MintChunks(), Set(1, Byte(child))), "nft1 child cannot have mint transaction type"},
        {Spoil(GenesisChunks(), Resize(9)), "wrong number of chunks"},
        {Spoil(MintChunks(), Resize(5)), "wrong number of chunks"},
        {Spoil(SendChunks(), Resize(3)), "wrong number of chunks"},
        {Spoil(GenesisChunks(), Append({})), "trailing data"},
        {Spoil(MintChunks(), Append(U64(1))), "trailing data"},
        {Spoil(MintChunks(), Set(4, Hex("0200"))), "mint_baton_vout string length must be 0 or 1"},
        {Spoil(MintChunks(), Set(4, Byte(1))), "mint_baton_vout must be at least 2"},
        {Spoil(MintChunks(), Set(5, Hex("00000000000001"))),
         "additional_qty must be provided as an 8-byte buffer"},
        {Spoil(MintChunks(), Set(3, base::Bytes(31))), "tokenID invalid size"},
        {Spoil(SendChunks(), Set(3, base::Bytes(33))), "tokenId invalid size"},
        {Spoil(SendChunks(), Set(5, Hex("000000000000000001"))), "amount string size not 8 bytes"},
        {Spoil(SendChunks(), Set(4, {})), "amount string size not 8 bytes"},
        {Spoil(SendChunks(), Resize(4)), "token_amounts size is 0"},
        {Script(twenty), "token_amounts size is greater than 19"},
        {Spoil(GenesisChunks(), Set(6, base::Bytes(31))),
         "documentHash string length must be 0 or 32"},
        {Spoil(GenesisChunks(), Set(7, {})), "decimals string length must be 1"},
        {Spoil(GenesisChunks(), Set(7, Byte(10))), "decimals bigger than 9"},
        {Spoil(GenesisChunks(), Set(8, Hex("0002"))), "mintBatonVout string length must be 0 or 1"},
        {Spoil(GenesisChunks(), Set(8, Byte(1))), "mintBatonVout value must be at least 2"},
        {Spoil(GenesisChunks(), Set(8, Byte(0))), "mintBatonVout value must be at least 2"},
        {Spoil(GenesisChunks(), Set(9, base::Bytes(9))),
         "initialQty must be provided as an 8-byte buffer"},
        {Spoil(GenesisChunks(child), Set(7, Byte(1))),
         "NFT1 child token must have divisibility set to 0 decimal places"},
        {Spoil(GenesisChunks(child), Set(8, Byte(2))),
         "NFT1 child token must not have a minting baton"},
        {Spoil(GenesisChunks(child), Set(9, U64(2))), "NFT1 child token must have quantity of 1"},
        {Spoil(GenesisChunks(child), Set(9, U64(0))), "NFT1 child token must have quantity of 1"},
    };
    for (const auto& c : cases) {
        auto got = ParseSlpScript(c.script);
        // Stops here on an unexpected success, since the next line reads an error that would not
        // exist.
        ASSERT_FALSE(got) << c.want << " for " << base::HexEncode(c.script);
        EXPECT_EQ(got.error().Message(), c.want) << base::HexEncode(c.script);
    }
}

// The parser refuses a 9-byte quantity with a message of its own, as the error cases show, so the
// reader is called directly to reach this failure.
TEST(Parse, NumberReaderRefusesOutOfRangeSizes) {
    EXPECT_EQ(internal::ReadNumber({}).error().Message(),
              "extraction of number from buffer failed");
    EXPECT_EQ(internal::ReadNumber(base::Bytes(9)).error().Message(),
              "extraction of number from buffer failed");
    // Fixes the byte order: 01 02 is 258, where a little-endian read would give 513.
    EXPECT_EQ(*internal::ReadNumber(Hex("0102")), 0x0102u);
    EXPECT_EQ(*internal::ReadNumber(Hex("ffffffffffffffff")), ~0ull);
}

TEST(Message, OutputValuesAndTotals) {
    // Held as an Amount, so that the sum expected below is worked out in that type and not in 64
    // bits.
    const Amount u64max = ~uint64_t{0};
    const OutputValue none{};
    const OutputValue baton{std::nullopt, true};
    auto amount = [](uint64_t v) { return OutputValue{Amount(v), false}; };
    // The quantity belongs to output 1 and the baton to output 3, which leaves output 2 between
    // them with nothing.
    const Message genesis = MakeGenesis(TokenTypeFungible, 0, 3, 1000);
    const Message noBaton = MakeMint(TokenTypeFungible, 0, 7);
    // Amount i belongs to output i + 1: the three amounts sit on outputs 1 to 3, and output 4 is
    // the first past the end.
    const Message send = MakeSend(TokenTypeFungible, {5, ~0ull, ~0ull});
    const struct {
        const Message& msg;
        uint32_t vout;
        OutputValue want;
    } cases[] = {
        {genesis, 0, none},  {genesis, 1, amount(1000)}, {genesis, 2, none},
        {genesis, 3, baton}, {noBaton, 0, none},         {noBaton, 1, amount(7)},
        {send, 0, none},     {send, 1, amount(5)},       {send, 3, amount(~0ull)},
        {send, 4, none},     {send, 0xffffffff, none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.msg.ValueOf(c.vout), c.want) << c.vout;
        // An output without an amount, the baton's included, must count as 0.
        EXPECT_EQ(c.msg.AmountOf(c.vout), c.want.Amount.value_or(0)) << c.vout;
    }

    EXPECT_EQ(genesis.TotalOutput(), 1000);
    // 5 plus twice 2^64 - 1 is 2^65 + 3. A total kept in 64 bits would wrap round to 3.
    EXPECT_EQ(send.TotalOutput(), Amount(5 + 2 * u64max));
    EXPECT_EQ(genesis.MintBatonVout(), 3u);
    EXPECT_EQ(send.MintBatonVout(), 0u);
    EXPECT_EQ(send.Quantity(), 0u);
    EXPECT_TRUE(genesis.Amounts().empty());
    // A genesis message names no token ID, since the ID comes from the hash of the transaction
    // that carries it.
    EXPECT_FALSE(genesis.TokenID());
    EXPECT_EQ(send.TokenID(), ID(0x20));
}

TEST(TokenID, OfTransactions) {
    auto tx = [](base::Bytes out0) {
        wire::MsgTx t(2);
        t.AddTxIn(wire::NewTxIn(wire::OutPoint{ID(0x70), 1}, {}));
        t.AddTxOut(wire::NewTxOut(0, std::move(out0)));
        return t;
    };
    // The expected ID is the transaction hash with its bytes turned round, not a field of the
    // script.
    auto genesis = tx(slptest::Encode(MakeGenesis(TokenTypeFungible, 0, 2, 10)));
    chainhash::Hash h = genesis.TxHash();
    chainhash::Hash reversed;
    std::reverse_copy(h.bytes.begin(), h.bytes.end(), reversed.bytes.begin());
    EXPECT_EQ(*GetSlpTokenID(genesis), reversed);
    // The reversed bytes are the transaction id as usually shown.
    EXPECT_EQ(base::HexEncode(reversed), h.String());

    // For a send or a mint the ID is taken from the message in the byte order it was written,
    // without reversal.
    EXPECT_EQ(*GetSlpTokenID(tx(slptest::Encode(MakeSend(TokenTypeNft1Child, {1})))), ID(0x20));
    EXPECT_EQ(*GetSlpTokenID(tx(slptest::Encode(MakeMint(TokenTypeNft1Group, 2, 1)))), ID(0x10));
    // The parser's own error text comes through unchanged, while a transaction without outputs has
    // a separate one.
    EXPECT_EQ(GetSlpTokenID(tx(Hex("51"))).error().Message(), "scriptpubkey not op_return");
    EXPECT_EQ(GetSlpTokenID(wire::MsgTx(2)).error().Message(), "transaction has no outputs");
}

TEST(FuzzSeeds, Parse) {
    int n = 0;
    // The path is relative, so the test must run from the directory that holds testdata. The
    // iterator throws if the folder is missing.
    for (const auto& e : std::filesystem::directory_iterator("testdata/slp_fuzz")) {
        std::ifstream f(e.path(), std::ios::binary);
        base::Bytes b(std::istreambuf_iterator<char>(f), {});
        EXPECT_TRUE(ParseSlpScript(b)) << e.path();
        ++n;
    }
    // Without a minimum, an empty folder would pass with nothing parsed.
    EXPECT_GE(n, 5);
}

}  // namespace
}  // namespace slp
