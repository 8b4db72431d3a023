/*
 * Pins down the opcode table, the exact parser and minimal-push messages, both disassembly forms
 * and the helpers that filter pushes. Most cases are rows of hex script and expected text, run
 * through one loop, where a null text means success. Since parsed opcodes view their script, tests
 * that read the data keep the script in a named variable, while those that pass a temporary look
 * at the error or the table row alone.
 */
#include "txscript/opcode.h"

#include <gtest/gtest.h>

#include "txscript/error.h"
#include "txscript/scriptflags.h"

namespace txscript {
namespace {

// Dereferences the decoded result directly, so pass well-formed hex with an even number of digits.
base::Bytes hex(std::string_view s) { return *base::HexDecode(s); }

TEST(Opcode, TableAndNames) {
    const opcode* t = opcodeArray();
    // Guards the rule that lets a raw script byte be used as the row index.
    for (int i = 0; i < 256; i++) EXPECT_EQ(t[i].value, i);
    EXPECT_EQ(t[OP_CHECKLOCKTIMEVERIFY].name, "OP_CHECKLOCKTIMEVERIFY");
    EXPECT_EQ(t[0xef].name, "SPECIAL_TOKEN_PREFIX");
    EXPECT_EQ(t[0xff].name, "OP_INVALIDOPCODE");
    EXPECT_EQ(t[0xd3].name, "OP_OUTPUTTOKENAMOUNT");
    // OP_DATA_75 takes its own byte plus 75 bytes of data.
    EXPECT_EQ(t[0x4b].length, 76);
    EXPECT_EQ(t[OP_PUSHDATA4].length, -4);
    EXPECT_EQ(OpcodeByName("OP_NOP2"), 177);
    EXPECT_EQ(OpcodeByName("OP_CHECKLOCKTIMEVERIFY"), 177);
    EXPECT_EQ(OpcodeByName("OP_TRUE"), 81);
    EXPECT_EQ(OpcodeByName("OP_1"), 81);
    EXPECT_EQ(OpcodeByName("SPECIAL_TOKEN_PREFIX"), 239);
    EXPECT_FALSE(OpcodeByName("OP_NOPE"));
}

// The two message forms count differently. For 02aa, "requires 3" and "2 remaining" both include
// the opcode byte; for 4c050102, the 5 and the 2 count only what follows the count field.
TEST(Opcode, ParseErrors) {
    struct {
        const char* script;
        const char* text;  // nullptr: parses
    } cases[] = {
        {"", nullptr},
        {"4c", "opcode OP_PUSHDATA1 requires 1 bytes, but script only has 0 remaining"},
        {"4c050102", "opcode OP_PUSHDATA1 pushes 5 bytes, but script only has 2 remaining"},
        {"02aa", "opcode OP_DATA_2 requires 3 bytes, but script only has 2 remaining"},
        {"4effffffff", "opcode OP_PUSHDATA4 pushes -1 bytes, but script only has 0 remaining"},
        {"4d01", "opcode OP_PUSHDATA2 requires 2 bytes, but script only has 1 remaining"},
        {"4c00", nullptr},
        {"4d0000", nullptr},
    };
    for (const auto& c : cases) {
        parsedScript pops;
        auto err = parseScriptTemplate(hex(c.script), opcodeArray(), pops);
        // Names the script in a failure report, as the checks below do not print it.
        SCOPED_TRACE(c.script);
        if (c.text == nullptr) {
            EXPECT_FALSE(err);
        } else {
            EXPECT_TRUE(IsErrorCode(err, ErrorCode::ErrMalformedPush));
            EXPECT_EQ(err.Message(), c.text);
        }
    }
    // The opcodes before the failing one are returned.
    parsedScript pops;
    // OP_DATA_20 needs 21 bytes with its opcode, but only 14aabb is left, so parsing stops after
    // two opcodes.
    EXPECT_TRUE(parseScriptTemplate(hex("76a914aabb"), opcodeArray(), pops));
    ASSERT_EQ(pops.size(), 2u);
    // Reads the table row only; the temporary script that data would view is already gone here.
    EXPECT_EQ(pops[1].op->value, OP_HASH160);
}

// On failure "[error]" follows the last good opcode without a space. In 4c0051 the empty push
// prints as nothing, which leaves the separator and gives " 1".
TEST(Opcode, Disassembly) {
    std::string p2pkh = "76a914" + std::string(40, 'a') + "88ac";
    struct {
        std::string script;
        std::string text;
    } cases[] = {
        {"", ""},
        {p2pkh, "OP_DUP OP_HASH160 " + std::string(40, 'a') + " OP_EQUALVERIFY OP_CHECKSIG"},
        {"76a914aabb", "OP_DUP OP_HASH160[error]"},
        {"4c", "[error]"},
        {"4c0051", " 1"},
        {"4f0060", "-1 0 16"},
        {"0212349d", "1234 OP_NUMEQUALVERIFY"},
        {"ef", "SPECIAL_TOKEN_PREFIX"},
    };
    for (const auto& c : cases) {
        base::Error err;
        EXPECT_EQ(DisasmString(hex(c.script), &err), c.text) << c.script;
        EXPECT_EQ(static_cast<bool>(err), c.text.ends_with("[error]")) << c.script;
    }
    // The buffers are named so that they outlive the parsed opcodes printed below.
    base::Bytes s1 = hex("4c00"), s2 = hex("021234"), s3 = hex("4c030a0b0c4d01000e4e010000000f51");
    auto pops = parseScript(s1);
    EXPECT_EQ((*pops)[0].print(false), "OP_PUSHDATA1 0x00 0x00");
    pops = parseScript(s2);
    EXPECT_EQ((*pops)[0].print(false), "OP_DATA_2 0x1234");
    pops = parseScript(s3);
    EXPECT_EQ((*pops)[0].print(false), "OP_PUSHDATA1 0x03 0x0a0b0c");
    EXPECT_EQ((*pops)[1].print(false), "OP_PUSHDATA2 0x0001 0x0e");
    EXPECT_EQ((*pops)[2].print(false), "OP_PUSHDATA4 0x00000001 0x0f");
    EXPECT_EQ((*pops)[3].print(false), "OP_1");
}

// The rows sit on both sides of the size limits: 76 bytes is the first size for which OP_PUSHDATA1
// is minimal, and 70000 does not fit a two-byte count.
TEST(Opcode, MinimalPushAndByteForm) {
    const opcode* t = opcodeArray();
    base::Bytes data(70000, 0x11);
    struct {
        uint8_t op;
        size_t n;
        uint8_t fill;
        const char* text;  // nullptr: minimal
    } cases[] = {
        {OP_DATA_1, 1, 5, "data push of the value 5 encoded with opcode OP_DATA_1 instead of OP_5"},
        {OP_DATA_1, 1, 0, nullptr},
        {OP_DATA_1, 1, 0x81,
         "data push of the value -1 encoded with opcode OP_DATA_1 instead of OP_1NEGATE"},
        {OP_PUSHDATA1, 0, 0, "zero length data push is encoded with opcode OP_PUSHDATA1 instead of OP_0"},
        {OP_PUSHDATA1, 10, 0x11,
         "data push of 10 bytes encoded with opcode OP_PUSHDATA1 instead of OP_DATA_10"},
        {OP_PUSHDATA2, 200, 0x11,
         "data push of 200 bytes encoded with opcode OP_PUSHDATA2 instead of OP_PUSHDATA1"},
        {OP_PUSHDATA4, 300, 0x11,
         "data push of 300 bytes encoded with opcode OP_PUSHDATA4 instead of OP_PUSHDATA2"},
        {OP_PUSHDATA4, 70000, 0x11, nullptr},
        {OP_PUSHDATA1, 76, 0x11, nullptr},
    };
    for (const auto& c : cases) {
        // Has to be a local of its own, because pop only views it.
        base::Bytes d(c.n, c.fill);
        parsedOpcode pop{&t[c.op], d};
        auto err = pop.checkMinimalDataPush();
        if (c.text == nullptr) {
            EXPECT_FALSE(err) << err.Message();
        } else {
            EXPECT_TRUE(IsErrorCode(err, ErrorCode::ErrMinimalData));
            EXPECT_EQ(err.Message(), c.text);
        }
    }
    base::Bytes d300(300, 0);
    auto b = parsedOpcode{&t[OP_PUSHDATA1], d300}.bytes();
    ASSERT_FALSE(b);
    EXPECT_TRUE(IsErrorCode(b.error(), ErrorCode::ErrInternal));
    EXPECT_EQ(b.error().Message(),
              "internal consistency error - parsed opcode OP_PUSHDATA1 has data length 302 when 46 "
              "was expected");
    // An opcode that takes no payload must have empty data; this message counts the data alone,
    // hence 1 against 0.
    base::Bytes one{1};
    b = parsedOpcode{&t[OP_DUP], one}.bytes();
    EXPECT_EQ(b.error().Message(),
              "internal consistency error - parsed opcode OP_DUP has data length 1 when 0 was "
              "expected");
    // Round trip keeps non-minimal encodings.
    base::Bytes script = hex("4c02aabb4d0100cc00514f");
    auto pops = parseScript(script);
    EXPECT_EQ(*unparseScript(*pops), script);
}

TEST(Opcode, PushOnlyExtractAndRemove) {
    EXPECT_TRUE(IsPushOnlyScript({}));
    // OP_0, OP_RESERVED, OP_16 and OP_1NEGATE all count as pushes.
    EXPECT_TRUE(IsPushOnlyScript(hex("0050604f")));
    EXPECT_FALSE(IsPushOnlyScript(hex("0061")));
    // Here false comes from the parse failure, as the count byte is absent.
    EXPECT_FALSE(IsPushOnlyScript(hex("4c")));

    auto el = ExtractDataElements(hex("004f51020102" "4c00"));
    ASSERT_TRUE(el);
    ASSERT_EQ(el->size(), 2u);
    EXPECT_EQ((*el)[0], hex("0102"));
    EXPECT_TRUE((*el)[1].empty());
    EXPECT_FALSE(ExtractDataElements(hex("02")));

    // One string piece per opcode: 5 as OP_DATA_1, a two-byte push containing 05, OP_CHECKSIG, 5
    // as OP_PUSHDATA1, and OP_0.
    base::Bytes script = hex("0105" "020506" "ac" "4c0105" "00");
    auto pops = *parseScript(script);
    auto kept = removeOpcodeByData(pops, hex("05"));
    // OP_DATA_1 05 and OP_PUSHDATA1 05 are not canonical, so they stay.
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0].op->value, OP_DATA_1);
    EXPECT_EQ(kept[1].op->value, OP_CHECKSIG);
    EXPECT_EQ(kept[2].op->value, OP_PUSHDATA1);
    EXPECT_EQ(kept[3].op->value, OP_0);
    auto none = removeOpcodeByData(pops, {});
    ASSERT_EQ(none.size(), 2u);  // only the non-canonical pushes survive the empty string
    // The input list is left as it was; removal works on a new one.
    EXPECT_EQ(pops.size(), 5u);
}

}  // namespace
}  // namespace txscript
