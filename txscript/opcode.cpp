/*
 * Turns raw script bytes into parsed opcodes and back, and prints, searches and filters them. A
 * table with one entry per byte value, built at compile time from a list of names, a list of
 * handlers and a length rule, drives the parser: the length says how many bytes an opcode takes
 * and where its data lies. Functions that start from bytes go through parseScriptTemplate and then
 * walk the parsed list, in which each item points to its table entry. Re-encoding keeps the push
 * form that was used, so a parsed script can be restored byte for byte.
 */
#include "txscript/opcode.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "txscript/error.h"
#include "txscript/handlers.h"

namespace txscript {

namespace {

// The position is the opcode value, so the order must match opcodeHandlers entry for entry. A
// missing string would shift the names after it and leave the last one empty without a compile
// error. The names also appear in error messages and serve as keys for OpcodeByName, so a changed
// spelling changes both.
constexpr std::array<std::string_view, 256> opcodeNames = {
    "OP_0",
    "OP_DATA_1",
    "OP_DATA_2",
    "OP_DATA_3",
    "OP_DATA_4",
    "OP_DATA_5",
    "OP_DATA_6",
    "OP_DATA_7",
    "OP_DATA_8",
    "OP_DATA_9",
    "OP_DATA_10",
    "OP_DATA_11",
    "OP_DATA_12",
    "OP_DATA_13",
    "OP_DATA_14",
    "OP_DATA_15",
    "OP_DATA_16",
    "OP_DATA_17",
    "OP_DATA_18",
    "OP_DATA_19",
    "OP_DATA_20",
    "OP_DATA_21",
    "OP_DATA_22",
    "OP_DATA_23",
    "OP_DATA_24",
    "OP_DATA_25",
    "OP_DATA_26",
    "OP_DATA_27",
    "OP_DATA_28",
    "OP_DATA_29",
    "OP_DATA_30",
    "OP_DATA_31",
    "OP_DATA_32",
    "OP_DATA_33",
    "OP_DATA_34",
    "OP_DATA_35",
    "OP_DATA_36",
    "OP_DATA_37",
    "OP_DATA_38",
    "OP_DATA_39",
    "OP_DATA_40",
    "OP_DATA_41",
    "OP_DATA_42",
    "OP_DATA_43",
    "OP_DATA_44",
    "OP_DATA_45",
    "OP_DATA_46",
    "OP_DATA_47",
    "OP_DATA_48",
    "OP_DATA_49",
    "OP_DATA_50",
    "OP_DATA_51",
    "OP_DATA_52",
    "OP_DATA_53",
    "OP_DATA_54",
    "OP_DATA_55",
    "OP_DATA_56",
    "OP_DATA_57",
    "OP_DATA_58",
    "OP_DATA_59",
    "OP_DATA_60",
    "OP_DATA_61",
    "OP_DATA_62",
    "OP_DATA_63",
    "OP_DATA_64",
    "OP_DATA_65",
    "OP_DATA_66",
    "OP_DATA_67",
    "OP_DATA_68",
    "OP_DATA_69",
    "OP_DATA_70",
    "OP_DATA_71",
    "OP_DATA_72",
    "OP_DATA_73",
    "OP_DATA_74",
    "OP_DATA_75",
    "OP_PUSHDATA1",
    "OP_PUSHDATA2",
    "OP_PUSHDATA4",
    "OP_1NEGATE",
    "OP_RESERVED",
    "OP_1",
    "OP_2",
    "OP_3",
    "OP_4",
    "OP_5",
    "OP_6",
    "OP_7",
    "OP_8",
    "OP_9",
    "OP_10",
    "OP_11",
    "OP_12",
    "OP_13",
    "OP_14",
    "OP_15",
    "OP_16",
    "OP_NOP",
    "OP_VER",
    "OP_IF",
    "OP_NOTIF",
    "OP_VERIF",
    "OP_VERNOTIF",
    "OP_ELSE",
    "OP_ENDIF",
    "OP_VERIFY",
    "OP_RETURN",
    "OP_TOALTSTACK",
    "OP_FROMALTSTACK",
    "OP_2DROP",
    "OP_2DUP",
    "OP_3DUP",
    "OP_2OVER",
    "OP_2ROT",
    "OP_2SWAP",
    "OP_IFDUP",
    "OP_DEPTH",
    "OP_DROP",
    "OP_DUP",
    "OP_NIP",
    "OP_OVER",
    "OP_PICK",
    "OP_ROLL",
    "OP_ROT",
    "OP_SWAP",
    "OP_TUCK",
    "OP_CAT",
    "OP_SPLIT",
    "OP_NUM2BIN",
    "OP_BIN2NUM",
    "OP_SIZE",
    "OP_INVERT",
    "OP_AND",
    "OP_OR",
    "OP_XOR",
    "OP_EQUAL",
    "OP_EQUALVERIFY",
    "OP_RESERVED1",
    "OP_RESERVED2",
    "OP_1ADD",
    "OP_1SUB",
    "OP_2MUL",
    "OP_2DIV",
    "OP_NEGATE",
    "OP_ABS",
    "OP_NOT",
    "OP_0NOTEQUAL",
    "OP_ADD",
    "OP_SUB",
    "OP_MUL",
    "OP_DIV",
    "OP_MOD",
    "OP_LSHIFT",
    "OP_RSHIFT",
    "OP_BOOLAND",
    "OP_BOOLOR",
    "OP_NUMEQUAL",
    "OP_NUMEQUALVERIFY",
    "OP_NUMNOTEQUAL",
    "OP_LESSTHAN",
    "OP_GREATERTHAN",
    "OP_LESSTHANOREQUAL",
    "OP_GREATERTHANOREQUAL",
    "OP_MIN",
    "OP_MAX",
    "OP_WITHIN",
    "OP_RIPEMD160",
    "OP_SHA1",
    "OP_SHA256",
    "OP_HASH160",
    "OP_HASH256",
    "OP_CODESEPARATOR",
    "OP_CHECKSIG",
    "OP_CHECKSIGVERIFY",
    "OP_CHECKMULTISIG",
    "OP_CHECKMULTISIGVERIFY",
    "OP_NOP1",
    "OP_CHECKLOCKTIMEVERIFY",
    "OP_CHECKSEQUENCEVERIFY",
    "OP_NOP4",
    "OP_NOP5",
    "OP_NOP6",
    "OP_NOP7",
    "OP_NOP8",
    "OP_NOP9",
    "OP_NOP10",
    "OP_CHECKDATASIG",
    "OP_CHECKDATASIGVERIFY",
    "OP_REVERSEBYTES",
    "OP_UNKNOWN189",
    "OP_UNKNOWN190",
    "OP_UNKNOWN191",
    "OP_INPUTINDEX",
    "OP_ACTIVEBYTECODE",
    "OP_TXVERSION",
    "OP_TXINPUTCOUNT",
    "OP_TXOUTPUTCOUNT",
    "OP_TXLOCKTIME",
    "OP_UTXOVALUE",
    "OP_UTXOBYTECODE",
    "OP_OUTPOINTTXHASH",
    "OP_OUTPOINTINDEX",
    "OP_INPUTBYTECODE",
    "OP_INPUTSEQUENCENUMBER",
    "OP_OUTPUTVALUE",
    "OP_OUTPUTBYTECODE",
    "OP_UTXOTOKENCATEGORY",
    "OP_UTXOTOKENCOMMITMENT",
    "OP_UTXOTOKENAMOUNT",
    "OP_OUTPUTTOKENCATEGORY",
    "OP_OUTPUTTOKENCOMMITMENT",
    "OP_OUTPUTTOKENAMOUNT",
    "OP_UNKNOWN212",
    "OP_UNKNOWN213",
    "OP_UNKNOWN214",
    "OP_UNKNOWN215",
    "OP_UNKNOWN216",
    "OP_UNKNOWN217",
    "OP_UNKNOWN218",
    "OP_UNKNOWN219",
    "OP_UNKNOWN220",
    "OP_UNKNOWN221",
    "OP_UNKNOWN222",
    "OP_UNKNOWN223",
    "OP_UNKNOWN224",
    "OP_UNKNOWN225",
    "OP_UNKNOWN226",
    "OP_UNKNOWN227",
    "OP_UNKNOWN228",
    "OP_UNKNOWN229",
    "OP_UNKNOWN230",
    "OP_UNKNOWN231",
    "OP_UNKNOWN232",
    "OP_UNKNOWN233",
    "OP_UNKNOWN234",
    "OP_UNKNOWN235",
    "OP_UNKNOWN236",
    "OP_UNKNOWN237",
    "OP_UNKNOWN238",
    "SPECIAL_TOKEN_PREFIX",
    "OP_UNKNOWN240",
    "OP_UNKNOWN241",
    "OP_UNKNOWN242",
    "OP_UNKNOWN243",
    "OP_UNKNOWN244",
    "OP_UNKNOWN245",
    "OP_UNKNOWN246",
    "OP_UNKNOWN247",
    "OP_UNKNOWN248",
    "OP_UNKNOWN249",
    "OP_SMALLINTEGER",
    "OP_PUBKEYS",
    "OP_UNKNOWN252",
    "OP_PUBKEYHASH",
    "OP_PUBKEY",
    "OP_INVALIDOPCODE",
};

// Indexed by opcode value like opcodeNames. Opcodes without a meaning here, SPECIAL_TOKEN_PREFIX
// among them, map to opcodeInvalid, while known but switched-off ones such as OP_INVERT and
// OP_2MUL map to opcodeDisabled. A list that is too short would still compile and leave null
// handlers at its end.
constexpr std::array<opcodeFunc, 256> opcodeHandlers = {
    opcodeFalse,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcodePushData,
    opcode1Negate,
    opcodeReserved,
    opcodeN,
    opcodeN,
    opcodeN,
    opcodeN,
    opcodeN,
    opcodeN,
    opcodeN,
    opcodeN,
    opcodeN,
    opcodeN,
    opcodeN,
    opcodeN,
    opcodeN,
    opcodeN,
    opcodeN,
    opcodeN,
    opcodeNop,
    opcodeReserved,
    opcodeIf,
    opcodeNotIf,
    opcodeReserved,
    opcodeReserved,
    opcodeElse,
    opcodeEndif,
    opcodeVerify,
    opcodeReturn,
    opcodeToAltStack,
    opcodeFromAltStack,
    opcode2Drop,
    opcode2Dup,
    opcode3Dup,
    opcode2Over,
    opcode2Rot,
    opcode2Swap,
    opcodeIfDup,
    opcodeDepth,
    opcodeDrop,
    opcodeDup,
    opcodeNip,
    opcodeOver,
    opcodePick,
    opcodeRoll,
    opcodeRot,
    opcodeSwap,
    opcodeTuck,
    opcodeCat,
    opcodeSplit,
    opcodeNum2Bin,
    opcodeBin2Num,
    opcodeSize,
    opcodeDisabled,
    opcodeAnd,
    opcodeOr,
    opcodeXor,
    opcodeEqual,
    opcodeEqualVerify,
    opcodeReserved,
    opcodeReserved,
    opcode1Add,
    opcode1Sub,
    opcodeDisabled,
    opcodeDisabled,
    opcodeNegate,
    opcodeAbs,
    opcodeNot,
    opcode0NotEqual,
    opcodeAdd,
    opcodeSub,
    opcodeMul,
    opcodeDiv,
    opcodeMod,
    opcodeDisabled,
    opcodeDisabled,
    opcodeBoolAnd,
    opcodeBoolOr,
    opcodeNumEqual,
    opcodeNumEqualVerify,
    opcodeNumNotEqual,
    opcodeLessThan,
    opcodeGreaterThan,
    opcodeLessThanOrEqual,
    opcodeGreaterThanOrEqual,
    opcodeMin,
    opcodeMax,
    opcodeWithin,
    opcodeRipemd160,
    opcodeSha1,
    opcodeSha256,
    opcodeHash160,
    opcodeHash256,
    opcodeCodeSeparator,
    opcodeCheckSig,
    opcodeCheckSigVerify,
    opcodeCheckMultiSig,
    opcodeCheckMultiSigVerify,
    opcodeNop,
    opcodeCheckLockTimeVerify,
    opcodeCheckSequenceVerify,
    opcodeNop,
    opcodeNop,
    opcodeNop,
    opcodeNop,
    opcodeNop,
    opcodeNop,
    opcodeNop,
    opcodeCheckDataSig,
    opcodeCheckDataSigVerify,
    opcodeReverseBytes,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInputIndex,
    opcodeActiveBytecode,
    opcodeTxVersion,
    opcodeTxInputCount,
    opcodeTxOutputCount,
    opcodeTxLockTime,
    opcodeUtxoValue,
    opcodeUtxoBytecode,
    opcodeOutpointTxHash,
    opcodeOutpointIndex,
    opcodeInputBytecode,
    opcodeInputSequenceNumber,
    opcodeOutputValue,
    opcodeOutputBytecode,
    opcodeUtxoTokenCategory,
    opcodeUtxoTokenCommitment,
    opcodeUtxoTokenAmount,
    opcodeOutputTokenCategory,
    opcodeOutputTokenCommitment,
    opcodeOutputTokenAmount,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
    opcodeInvalid,
};

// A positive result is the full encoded size, opcode byte included: 0x14 pushes 20 bytes and gives
// 21. A negative result means that the size varies, and its magnitude is the width of the length
// field that follows the opcode, so OP_PUSHDATA2 gives -2. OP_0 carries no data and gives 1.
constexpr int opcodeLength(int v) {
    if (v >= 0x01 && v <= 0x4b) return v + 1;
    if (v == OP_PUSHDATA1) return -1;
    if (v == OP_PUSHDATA2) return -2;
    if (v == OP_PUSHDATA4) return -4;
    return 1;
}

constexpr std::array<opcode, 256> makeTable() {
    std::array<opcode, 256> t{};
    for (int i = 0; i < 256; i++) {
        t[i] = opcode{static_cast<uint8_t>(i), opcodeNames[i], opcodeLength(i), opcodeHandlers[i]};
    }
    return t;
}

// Built at compile time, so it is ready before any run-time initialisation, and its entries stay
// at fixed addresses for the op pointers held by parsed opcodes.
constexpr std::array<opcode, 256> table = makeTable();

std::string_view onelineName(const opcode& op) {
    static const std::array<std::string_view, 17> small = {
        "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16"};
    if (op.value == OP_1NEGATE) return "-1";
    if (op.value == OP_0) return small[0];
    // OP_1 to OP_16 are consecutive, so the offset plus one is the number itself: for OP_16, 0x60
    // - 0x51 + 1 is 16.
    if (op.value >= OP_1 && op.value <= OP_16) return small[op.value - OP_1 + 1];
    return op.name;
}

}  // namespace

const opcode* opcodeArray() { return table.data(); }

// Walks the script from front to back and appends one entry per opcode. On failure out keeps the
// opcodes read before the bad one; DisasmString prints them, so this must stay so. The table is a
// parameter and needs 256 entries, since it is indexed by a raw byte.
base::Error parseScriptTemplate(base::ByteSpan script, const opcode* tbl, parsedScript& out) {
    out.clear();
    // Each opcode takes at least one byte, so the script size is an upper bound and the list never
    // reallocates while parsing.
    out.reserve(script.size());
    size_t i = 0;
    while (i < script.size()) {
        const opcode& op = tbl[script[i]];
        parsedOpcode pop{&op, {}};
        if (op.length == 1) {
            i++;
        } else if (op.length > 1) {
            // Both sides count the opcode byte. For 0x05 followed by three bytes, 4 remain but 6
            // are needed, so the push is refused.
            size_t remaining = script.size() - i;
            if (remaining < static_cast<size_t>(op.length)) {
                return scriptErrorf(ErrorCode::ErrMalformedPush,
                                    "opcode {} requires {} bytes, but script only has {} remaining",
                                    op.name, op.length, remaining);
            }
            pop.data = script.subspan(i + 1, op.length - 1);
            i += op.length;
        } else if (op.length == -1 || op.length == -2 || op.length == -4) {
            // For the variable pushes the length field must fit first, then the data it announces.
            // The subtraction below cannot wrap, because i is less than the script size.
            size_t w = static_cast<size_t>(-op.length);
            size_t after = script.size() - i - 1;
            if (after < w) {
                return scriptErrorf(ErrorCode::ErrMalformedPush,
                                    "opcode {} requires {} bytes, but script only has {} remaining",
                                    op.name, w, after);
            }
            uint64_t l = 0;
            // The length is little-endian: the field 00 01 of an OP_PUSHDATA2 means 256.
            for (size_t k = 0; k < w; k++) l |= uint64_t(script[i + 1 + k]) << (8 * k);
            size_t rest = after - w;
            // Comparing l with the bytes left, instead of adding it to the position, rules out
            // overflow. The message prints the length as a signed 32-bit number, so a field of ff
            // ff ff ff appears as -1.
            if (l > rest || l >= (uint64_t(1) << 31)) {
                return scriptErrorf(ErrorCode::ErrMalformedPush,
                                    "opcode {} pushes {} bytes, but script only has {} remaining",
                                    op.name, static_cast<int32_t>(static_cast<uint32_t>(l)), rest);
            }
            pop.data = script.subspan(i + 1 + w, l);
            // Steps over the opcode, the length field and the data: 4c 02 aa bb advances by 1 + 1
            // + 2 = 4. A zero length is valid and gives empty data.
            i += 1 + w + l;
        } else {
            // opcodeArray has no such length; this can only be reached with another table.
            return scriptErrorf(ErrorCode::ErrMalformedPush, "invalid opcode length {}", op.length);
        }
        out.push_back(pop);
    }
    return {};
}

// Unlike parseScriptTemplate, gives nothing but the error when the script is malformed; the
// opcodes read so far are dropped.
base::Result<parsedScript> parseScript(base::ByteSpan script) {
    parsedScript out;
    if (auto err = parseScriptTemplate(script, opcodeArray(), out)) return base::Fail(err);
    return out;
}

// Re-encodes a single opcode with the push form it was parsed from, minimal or not, and checks
// that its data fits that form. Parsed opcodes pass; an entry whose data was changed afterwards
// may fail with ErrInternal.
base::Result<base::Bytes> parsedOpcode::bytes() const {
    auto consistency = [&](size_t got, size_t want) {
        return scriptErrorf(ErrorCode::ErrInternal,
                            "internal consistency error - parsed opcode {} has data length {} when "
                            "{} was expected",
                            op->name, got, want);
    };
    if (op->length == 1) {
        if (!data.empty()) return base::Fail(consistency(data.size(), 0));
        return base::Bytes{op->value};
    }
    base::Bytes out;
    out.reserve(1 + 4 + data.size());
    out.push_back(op->value);
    // For a negative length this cast gives a huge number, which the branch below replaces before
    // it is used.
    size_t expected = static_cast<size_t>(op->length);
    if (op->length < 0) {
        size_t w = static_cast<size_t>(-op->length);
        uint64_t l = data.size();
        uint64_t written = 0;
        for (size_t k = 0; k < w; k++) {
            uint8_t b = static_cast<uint8_t>(l >> (8 * k));
            out.push_back(b);
            // Rebuilds the length from the bytes really written, so data too long for the field is
            // caught. With 256 bytes under OP_PUSHDATA1 the single length byte is 0, the expected
            // size is 2 and the actual one is 258.
            written |= uint64_t(b) << (8 * k);
        }
        expected = 1 + w + written;
    }
    out.insert(out.end(), data.begin(), data.end());
    if (out.size() != expected) return base::Fail(consistency(out.size(), expected));
    return out;
}

// Checks that the shortest possible opcode was used for the data. It is meant for opcodes up to
// OP_PUSHDATA4: OP_5, for example, carries no data of its own and would be rejected by the empty
// case. The cases run from the most specific to the most general, so their order matters.
base::Error parsedOpcode::checkMinimalDataPush() const {
    size_t n = data.size();
    uint8_t v = op->value;
    if (n == 0) {
        if (v != OP_0) {
            return scriptErrorf(ErrorCode::ErrMinimalData,
                                "zero length data push is encoded with opcode {} instead of OP_0",
                                op->name);
        }
    } else if (n == 1 && data[0] >= 1 && data[0] <= 16) {
        // OP_1 - 1 + data[0] is the opcode for that small number: for a data byte of 5 it is 0x50
        // + 5 = 0x55, which is OP_5.
        if (v != OP_1 - 1 + data[0]) {
            return scriptErrorf(ErrorCode::ErrMinimalData,
                                "data push of the value {} encoded with opcode {} instead of OP_{}",
                                data[0], op->name, data[0]);
        }
    } else if (n == 1 && data[0] == 0x81) {
        // 0x81 is -1 as a script number: magnitude 1 with the sign bit set.
        if (v != OP_1NEGATE) {
            return scriptErrorf(ErrorCode::ErrMinimalData,
                                "data push of the value -1 encoded with opcode {} instead of "
                                "OP_1NEGATE",
                                op->name);
        }
    } else if (n <= 75) {
        // The opcodes for direct pushes equal their byte count, so v can be compared with n. A
        // single zero byte also ends up here and needs OP_DATA_1, because OP_0 pushes an empty
        // string and not a zero byte.
        if (v != n) {
            return scriptErrorf(ErrorCode::ErrMinimalData,
                                "data push of {} bytes encoded with opcode {} instead of OP_DATA_{}", n,
                                op->name, n);
        }
    } else if (n <= 255) {
        if (v != OP_PUSHDATA1) {
            return scriptErrorf(ErrorCode::ErrMinimalData,
                                "data push of {} bytes encoded with opcode {} instead of OP_PUSHDATA1",
                                n, op->name);
        }
    } else if (n <= 65535) {
        if (v != OP_PUSHDATA2) {
            return scriptErrorf(ErrorCode::ErrMinimalData,
                                "data push of {} bytes encoded with opcode {} instead of OP_PUSHDATA2",
                                n, op->name);
        }
    }
    // More than 65535 bytes fit only OP_PUSHDATA4, so no test is needed for them.
    return {};
}

// The short form gives just the data in hex, or the name for an opcode without data. The long form
// adds the name and, for variable pushes, the length: OP_PUSHDATA1 with aa bb prints as
// OP_PUSHDATA1 0x02 0xaabb, and OP_DATA_2 with the same data as OP_DATA_2 0xaabb.
std::string parsedOpcode::print(bool oneline) const {
    if (oneline) {
        if (op->length == 1) return std::string(onelineName(*op));
        return base::HexEncode(data);
    }
    std::string out(op->name);
    if (op->length == 1) return out;
    // The digits match the width of the length field, two per byte. Direct pushes already show
    // their length in the name.
    switch (op->length) {
        case -1: out += fmt::format(" 0x{:02x}", data.size()); break;
        case -2: out += fmt::format(" 0x{:04x}", data.size()); break;
        case -4: out += fmt::format(" 0x{:08x}", data.size()); break;
        default: break;
    }
    out += " 0x";
    // Empty data is shown as 00, so a variable push of length zero ends in 0x00 0x00.
    out += data.empty() ? std::string("00") : base::HexEncode(data);
    return out;
}

// The reverse of parseScript. It stops at the first opcode whose data does not fit its encoding
// and returns no partial script.
base::Result<base::Bytes> unparseScript(const parsedScript& pops) {
    base::Bytes out;
    for (const auto& pop : pops) {
        auto b = pop.bytes();
        if (!b) return base::Fail(b.error());
        out.insert(out.end(), b->begin(), b->end());
    }
    return out;
}

// Disassembles as far as the script can be parsed. The bytes 51 05 aa give 1[error]: OP_1 is
// printed, the push of five bytes is cut short, and the marker follows without a space.
std::string DisasmString(base::ByteSpan script, base::Error* errOut) {
    parsedScript pops;
    base::Error err = parseScriptTemplate(script, opcodeArray(), pops);
    std::string out;
    for (const auto& pop : pops) {
        out += pop.print(true);
        out += ' ';
    }
    // Removes the last separator. The guard is needed for an empty script or one that fails at its
    // first opcode, since pop_back on an empty string is undefined.
    if (!out.empty()) out.pop_back();
    if (err) out += "[error]";
    // Written on success too, so an old error in the caller's variable is cleared. Callers that do
    // not need the error may pass null.
    if (errOut) *errOut = err;
    return out;
}

// The test is by value alone, so OP_1NEGATE and OP_RESERVED, which lie below OP_16, count as
// pushes. An empty list gives true.
bool isPushOnly(const parsedScript& pops) {
    return std::all_of(pops.begin(), pops.end(),
                       [](const parsedOpcode& p) { return p.op->value <= OP_16; });
}

bool IsPushOnlyScript(base::ByteSpan script) {
    parsedScript pops;
    // A script that cannot be parsed counts as not push-only, and the parse error is dropped. An
    // empty script gives true.
    if (parseScriptTemplate(script, opcodeArray(), pops)) return false;
    return isPushOnly(pops);
}

base::Result<std::vector<base::Bytes>> ExtractDataElements(base::ByteSpan script) {
    parsedScript pops;
    if (auto err = parseScriptTemplate(script, opcodeArray(), pops)) return base::Fail(err);
    std::vector<base::Bytes> out;
    for (const auto& pop : pops) {
        // Takes just the opcodes that carry data bytes in the script. OP_0 and OP_1 to OP_16 push
        // values as well but are left out, while an OP_PUSHDATA1 with length zero adds an empty
        // element.
        if (pop.op->value >= 1 && pop.op->value <= OP_PUSHDATA4) {
            out.emplace_back(pop.data.begin(), pop.data.end());
        }
    }
    return out;
}

namespace {

// Tells whether a push uses the shortest form, for removeOpcodeByData; opcodes above OP_16 are not
// pushes and pass. It is not the same rule as checkMinimalDataPush: a single zero byte under
// OP_DATA_1 fails here but passes there, and 0x81 under OP_DATA_1 passes here but fails there.
bool canonicalPush(const parsedOpcode& pop) {
    uint8_t v = pop.op->value;
    size_t n = pop.data.size();
    if (v > OP_16) return true;
    if (v >= OP_DATA_1 && v <= OP_DATA_75 && n == 1 && pop.data[0] <= 16) return false;
    // The opcode value doubles as the limit: OP_PUSHDATA1 is 76, and fewer bytes than that fit a
    // direct push.
    if (v == OP_PUSHDATA1 && n < OP_PUSHDATA1) return false;
    if (v == OP_PUSHDATA2 && n <= 0xff) return false;
    if (v == OP_PUSHDATA4 && n <= 0xffff) return false;
    return true;
}

bool containsRun(base::ByteSpan hay, base::ByteSpan needle) {
    // An empty needle matches even an empty hay, where std::search would return hay.end() and so
    // report no match.
    if (needle.empty()) return true;
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace

// Returns a copy without the pushes whose data contains the given bytes anywhere, not just those
// equal to it: for aa bb, a push of 00 aa bb cc goes too. A push in a longer form than needed
// stays even if it contains them. The input list is left unchanged.
parsedScript removeOpcodeByData(const parsedScript& pops, base::ByteSpan data) {
    parsedScript out;
    out.reserve(pops.size());
    for (const auto& pop : pops) {
        if (canonicalPush(pop) && containsRun(pop.data, data)) continue;
        out.push_back(pop);
    }
    return out;
}

// Expects the full name, so DUP without its OP_ prefix is not found. An unknown name gives an
// empty optional.
std::optional<uint8_t> OpcodeByName(std::string_view name) {
    // Built once on the first call, and C++ makes that initialisation thread-safe. The map is
    // never freed, so it can still be used while other static objects are destroyed at exit.
    static const auto* byName = [] {
        auto* m = new std::unordered_map<std::string_view, uint8_t>();
        // The keys are views of the string literals in opcodeNames, which live as long as the
        // program. The aliases added below need their own entries because the table stores those
        // values under other names, such as OP_CHECKLOCKTIMEVERIFY for OP_NOP2.
        for (const auto& op : table) (*m)[op.name] = op.value;
        (*m)["OP_FALSE"] = OP_FALSE;
        (*m)["OP_TRUE"] = OP_TRUE;
        (*m)["OP_NOP2"] = OP_NOP2;
        (*m)["OP_NOP3"] = OP_NOP3;
        return m;
    }();
    auto it = byName->find(name);
    if (it == byName->end()) return std::nullopt;
    return it->second;
}

}  // namespace txscript
