// The opcode table, the script parser and its reverse, the minimal-push rule,
// disassembly, and the helpers that pick pushes out of a script.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace txscript {

class Engine;
// Declared ahead of its definition because the types form a loop: opcodeFunc takes a parsedOpcode,
// opcode stores an opcodeFunc, and parsedOpcode points back at an opcode. A reference parameter
// needs no more than the declaration.
struct parsedOpcode;

using opcodeFunc = base::Error (*)(const parsedOpcode&, Engine&);

// One table row, tying a byte value to its name, its encoded size and its handler. The name is a
// view, so the text behind it has to live as long as the row. The row index must equal value,
// because rows are looked up by the raw script byte.
struct opcode {
    uint8_t value;
    std::string_view name;
    // 1: opcode alone; n + 1 for OP_DATA_n; -1, -2, -4 for OP_PUSHDATA1/2/4.
    int length;
    // Receives the parsed opcode as well as the engine, so one handler can serve many rows and
    // tell them apart by op and data.
    opcodeFunc opfunc;
};

// A parsed opcode; data views the parsed script, which must outlive it.
struct parsedOpcode {
    // Points at a table row instead of copying it, so the table must outlive the parsed opcode. It
    // stays null until someone sets it.
    const opcode* op = nullptr;
    // Holds the payload alone, without the opcode byte or the count field: for 4c030a0b0c it views
    // 0a0b0c. Being a view, it dangles once the script buffer is destroyed, even if the parsed
    // list lives on.
    base::ByteSpan data;

    // Rebuilds the encoding with the opcode that was parsed, not the shortest one, so 4d0100cc
    // comes back unchanged. It fails with ErrInternal when data does not fit the row. With 300
    // bytes under OP_PUSHDATA1, the one-byte count can hold just the low byte of 0x12c, which is
    // 44; the expected length is then 2 + 44 = 46 against an actual 302.
    base::Result<base::Bytes> bytes() const;
    // Returns ErrMinimalData when a shorter opcode could push the same data, and names that opcode
    // in the message. The value 5 under OP_DATA_1 should be OP_5, and 200 bytes under OP_PUSHDATA2
    // should use OP_PUSHDATA1. A single zero byte under OP_DATA_1 passes, because OP_0 pushes an
    // empty string and not that byte.
    base::Error checkMinimalDataPush() const;
    // The one-line form shortens pushes to their hex data and small integers to plain numbers such
    // as -1, 0 or 16, so an empty OP_PUSHDATA1 push prints as nothing. The long form gives the
    // opcode name, the count and the data. The count is printed as a number at its field width, so
    // the script bytes 01 00 appear as 0x0001.
    std::string print(bool oneline) const;
};

using parsedScript = std::vector<parsedOpcode>;

// The 256 rows, indexed by value.
const opcode* opcodeArray();

inline constexpr uint8_t OP_0 = 0x00;
// From here to OP_DATA_75 the opcode value is itself the number of bytes pushed. ScriptBuilder
// computes the opcode as OP_DATA_1 - 1 + n, so this run must stay gapless.
inline constexpr uint8_t OP_DATA_1 = 0x01;
inline constexpr uint8_t OP_DATA_2 = 0x02;
inline constexpr uint8_t OP_DATA_3 = 0x03;
inline constexpr uint8_t OP_DATA_4 = 0x04;
inline constexpr uint8_t OP_DATA_5 = 0x05;
inline constexpr uint8_t OP_DATA_6 = 0x06;
inline constexpr uint8_t OP_DATA_7 = 0x07;
inline constexpr uint8_t OP_DATA_8 = 0x08;
inline constexpr uint8_t OP_DATA_9 = 0x09;
inline constexpr uint8_t OP_DATA_10 = 0x0a;
inline constexpr uint8_t OP_DATA_11 = 0x0b;
inline constexpr uint8_t OP_DATA_12 = 0x0c;
inline constexpr uint8_t OP_DATA_13 = 0x0d;
inline constexpr uint8_t OP_DATA_14 = 0x0e;
inline constexpr uint8_t OP_DATA_15 = 0x0f;
inline constexpr uint8_t OP_DATA_16 = 0x10;
inline constexpr uint8_t OP_DATA_17 = 0x11;
inline constexpr uint8_t OP_DATA_18 = 0x12;
inline constexpr uint8_t OP_DATA_19 = 0x13;
inline constexpr uint8_t OP_DATA_20 = 0x14;
inline constexpr uint8_t OP_DATA_21 = 0x15;
inline constexpr uint8_t OP_DATA_22 = 0x16;
inline constexpr uint8_t OP_DATA_23 = 0x17;
inline constexpr uint8_t OP_DATA_24 = 0x18;
inline constexpr uint8_t OP_DATA_25 = 0x19;
inline constexpr uint8_t OP_DATA_26 = 0x1a;
inline constexpr uint8_t OP_DATA_27 = 0x1b;
inline constexpr uint8_t OP_DATA_28 = 0x1c;
inline constexpr uint8_t OP_DATA_29 = 0x1d;
inline constexpr uint8_t OP_DATA_30 = 0x1e;
inline constexpr uint8_t OP_DATA_31 = 0x1f;
inline constexpr uint8_t OP_DATA_32 = 0x20;
inline constexpr uint8_t OP_DATA_33 = 0x21;
inline constexpr uint8_t OP_DATA_34 = 0x22;
inline constexpr uint8_t OP_DATA_35 = 0x23;
inline constexpr uint8_t OP_DATA_36 = 0x24;
inline constexpr uint8_t OP_DATA_37 = 0x25;
inline constexpr uint8_t OP_DATA_38 = 0x26;
inline constexpr uint8_t OP_DATA_39 = 0x27;
inline constexpr uint8_t OP_DATA_40 = 0x28;
inline constexpr uint8_t OP_DATA_41 = 0x29;
inline constexpr uint8_t OP_DATA_42 = 0x2a;
inline constexpr uint8_t OP_DATA_43 = 0x2b;
inline constexpr uint8_t OP_DATA_44 = 0x2c;
inline constexpr uint8_t OP_DATA_45 = 0x2d;
inline constexpr uint8_t OP_DATA_46 = 0x2e;
inline constexpr uint8_t OP_DATA_47 = 0x2f;
inline constexpr uint8_t OP_DATA_48 = 0x30;
inline constexpr uint8_t OP_DATA_49 = 0x31;
inline constexpr uint8_t OP_DATA_50 = 0x32;
inline constexpr uint8_t OP_DATA_51 = 0x33;
inline constexpr uint8_t OP_DATA_52 = 0x34;
inline constexpr uint8_t OP_DATA_53 = 0x35;
inline constexpr uint8_t OP_DATA_54 = 0x36;
inline constexpr uint8_t OP_DATA_55 = 0x37;
inline constexpr uint8_t OP_DATA_56 = 0x38;
inline constexpr uint8_t OP_DATA_57 = 0x39;
inline constexpr uint8_t OP_DATA_58 = 0x3a;
inline constexpr uint8_t OP_DATA_59 = 0x3b;
inline constexpr uint8_t OP_DATA_60 = 0x3c;
inline constexpr uint8_t OP_DATA_61 = 0x3d;
inline constexpr uint8_t OP_DATA_62 = 0x3e;
inline constexpr uint8_t OP_DATA_63 = 0x3f;
inline constexpr uint8_t OP_DATA_64 = 0x40;
inline constexpr uint8_t OP_DATA_65 = 0x41;
inline constexpr uint8_t OP_DATA_66 = 0x42;
inline constexpr uint8_t OP_DATA_67 = 0x43;
inline constexpr uint8_t OP_DATA_68 = 0x44;
inline constexpr uint8_t OP_DATA_69 = 0x45;
inline constexpr uint8_t OP_DATA_70 = 0x46;
inline constexpr uint8_t OP_DATA_71 = 0x47;
inline constexpr uint8_t OP_DATA_72 = 0x48;
inline constexpr uint8_t OP_DATA_73 = 0x49;
inline constexpr uint8_t OP_DATA_74 = 0x4a;
inline constexpr uint8_t OP_DATA_75 = 0x4b;
// A one-byte count follows, for up to 255 bytes of data. Its value, 76, also serves as the limit
// for direct pushes: code tests n < OP_PUSHDATA1 to choose OP_DATA_n.
inline constexpr uint8_t OP_PUSHDATA1 = 0x4c;
// A two-byte count follows, low byte first, for up to 65535 bytes: 4d0100 announces one byte.
inline constexpr uint8_t OP_PUSHDATA2 = 0x4d;
// A four-byte count follows, low byte first. The parser reports it as a signed number, so ffffffff
// is rejected as a push of -1 bytes.
inline constexpr uint8_t OP_PUSHDATA4 = 0x4e;
// Lies exactly two below OP_1, so the builder's formula OP_1 - 1 + n also works for n = -1: 0x51 -
// 1 - 1 = 0x4f.
inline constexpr uint8_t OP_1NEGATE = 0x4f;
// Fills the slot where that formula would put n = 0, which is why zero needs its own branch and
// becomes OP_0. The push-only test accepts this opcode although it carries no data.
inline constexpr uint8_t OP_RESERVED = 0x50;
// OP_1 to OP_16 are consecutive, so a small integer n maps to OP_1 - 1 + n; 16 gives 0x60.
inline constexpr uint8_t OP_1 = 0x51;
inline constexpr uint8_t OP_2 = 0x52;
inline constexpr uint8_t OP_3 = 0x53;
inline constexpr uint8_t OP_4 = 0x54;
inline constexpr uint8_t OP_5 = 0x55;
inline constexpr uint8_t OP_6 = 0x56;
inline constexpr uint8_t OP_7 = 0x57;
inline constexpr uint8_t OP_8 = 0x58;
inline constexpr uint8_t OP_9 = 0x59;
inline constexpr uint8_t OP_10 = 0x5a;
inline constexpr uint8_t OP_11 = 0x5b;
inline constexpr uint8_t OP_12 = 0x5c;
inline constexpr uint8_t OP_13 = 0x5d;
inline constexpr uint8_t OP_14 = 0x5e;
inline constexpr uint8_t OP_15 = 0x5f;
inline constexpr uint8_t OP_16 = 0x60;
// The first value above the push range: a script holding 0x60 can be push-only, one holding 0x61
// cannot.
inline constexpr uint8_t OP_NOP = 0x61;
inline constexpr uint8_t OP_VER = 0x62;
inline constexpr uint8_t OP_IF = 0x63;
inline constexpr uint8_t OP_NOTIF = 0x64;
inline constexpr uint8_t OP_VERIF = 0x65;
inline constexpr uint8_t OP_VERNOTIF = 0x66;
inline constexpr uint8_t OP_ELSE = 0x67;
inline constexpr uint8_t OP_ENDIF = 0x68;
inline constexpr uint8_t OP_VERIFY = 0x69;
inline constexpr uint8_t OP_RETURN = 0x6a;
inline constexpr uint8_t OP_TOALTSTACK = 0x6b;
inline constexpr uint8_t OP_FROMALTSTACK = 0x6c;
inline constexpr uint8_t OP_2DROP = 0x6d;
inline constexpr uint8_t OP_2DUP = 0x6e;
inline constexpr uint8_t OP_3DUP = 0x6f;
inline constexpr uint8_t OP_2OVER = 0x70;
inline constexpr uint8_t OP_2ROT = 0x71;
inline constexpr uint8_t OP_2SWAP = 0x72;
inline constexpr uint8_t OP_IFDUP = 0x73;
inline constexpr uint8_t OP_DEPTH = 0x74;
inline constexpr uint8_t OP_DROP = 0x75;
inline constexpr uint8_t OP_DUP = 0x76;
inline constexpr uint8_t OP_NIP = 0x77;
inline constexpr uint8_t OP_OVER = 0x78;
inline constexpr uint8_t OP_PICK = 0x79;
inline constexpr uint8_t OP_ROLL = 0x7a;
inline constexpr uint8_t OP_ROT = 0x7b;
inline constexpr uint8_t OP_SWAP = 0x7c;
inline constexpr uint8_t OP_TUCK = 0x7d;
inline constexpr uint8_t OP_CAT = 0x7e;
inline constexpr uint8_t OP_SPLIT = 0x7f;
inline constexpr uint8_t OP_NUM2BIN = 0x80;
inline constexpr uint8_t OP_BIN2NUM = 0x81;
inline constexpr uint8_t OP_SIZE = 0x82;
inline constexpr uint8_t OP_INVERT = 0x83;
inline constexpr uint8_t OP_AND = 0x84;
inline constexpr uint8_t OP_OR = 0x85;
inline constexpr uint8_t OP_XOR = 0x86;
inline constexpr uint8_t OP_EQUAL = 0x87;
inline constexpr uint8_t OP_EQUALVERIFY = 0x88;
inline constexpr uint8_t OP_RESERVED1 = 0x89;
inline constexpr uint8_t OP_RESERVED2 = 0x8a;
inline constexpr uint8_t OP_1ADD = 0x8b;
inline constexpr uint8_t OP_1SUB = 0x8c;
inline constexpr uint8_t OP_2MUL = 0x8d;
inline constexpr uint8_t OP_2DIV = 0x8e;
inline constexpr uint8_t OP_NEGATE = 0x8f;
inline constexpr uint8_t OP_ABS = 0x90;
inline constexpr uint8_t OP_NOT = 0x91;
inline constexpr uint8_t OP_0NOTEQUAL = 0x92;
inline constexpr uint8_t OP_ADD = 0x93;
inline constexpr uint8_t OP_SUB = 0x94;
inline constexpr uint8_t OP_MUL = 0x95;
inline constexpr uint8_t OP_DIV = 0x96;
inline constexpr uint8_t OP_MOD = 0x97;
inline constexpr uint8_t OP_LSHIFT = 0x98;
inline constexpr uint8_t OP_RSHIFT = 0x99;
inline constexpr uint8_t OP_BOOLAND = 0x9a;
inline constexpr uint8_t OP_BOOLOR = 0x9b;
inline constexpr uint8_t OP_NUMEQUAL = 0x9c;
inline constexpr uint8_t OP_NUMEQUALVERIFY = 0x9d;
inline constexpr uint8_t OP_NUMNOTEQUAL = 0x9e;
inline constexpr uint8_t OP_LESSTHAN = 0x9f;
inline constexpr uint8_t OP_GREATERTHAN = 0xa0;
inline constexpr uint8_t OP_LESSTHANOREQUAL = 0xa1;
inline constexpr uint8_t OP_GREATERTHANOREQUAL = 0xa2;
inline constexpr uint8_t OP_MIN = 0xa3;
inline constexpr uint8_t OP_MAX = 0xa4;
inline constexpr uint8_t OP_WITHIN = 0xa5;
inline constexpr uint8_t OP_RIPEMD160 = 0xa6;
inline constexpr uint8_t OP_SHA1 = 0xa7;
inline constexpr uint8_t OP_SHA256 = 0xa8;
inline constexpr uint8_t OP_HASH160 = 0xa9;
inline constexpr uint8_t OP_HASH256 = 0xaa;
inline constexpr uint8_t OP_CODESEPARATOR = 0xab;
inline constexpr uint8_t OP_CHECKSIG = 0xac;
inline constexpr uint8_t OP_CHECKSIGVERIFY = 0xad;
inline constexpr uint8_t OP_CHECKMULTISIG = 0xae;
inline constexpr uint8_t OP_CHECKMULTISIGVERIFY = 0xaf;
inline constexpr uint8_t OP_NOP1 = 0xb0;
// Shares 0xb1 with OP_NOP2 further down. The table row carries this name, so disassembly shows it
// whichever constant was used to build the script.
inline constexpr uint8_t OP_CHECKLOCKTIMEVERIFY = 0xb1;
inline constexpr uint8_t OP_CHECKSEQUENCEVERIFY = 0xb2;
inline constexpr uint8_t OP_NOP4 = 0xb3;
inline constexpr uint8_t OP_NOP5 = 0xb4;
inline constexpr uint8_t OP_NOP6 = 0xb5;
inline constexpr uint8_t OP_NOP7 = 0xb6;
inline constexpr uint8_t OP_NOP8 = 0xb7;
inline constexpr uint8_t OP_NOP9 = 0xb8;
inline constexpr uint8_t OP_NOP10 = 0xb9;
inline constexpr uint8_t OP_CHECKDATASIG = 0xba;
inline constexpr uint8_t OP_CHECKDATASIGVERIFY = 0xbb;
inline constexpr uint8_t OP_REVERSEBYTES = 0xbc;
// The number in these names is the byte value in decimal: 0xbd is 189. The series skips values
// that have a name of their own.
inline constexpr uint8_t OP_UNKNOWN189 = 0xbd;
inline constexpr uint8_t OP_UNKNOWN190 = 0xbe;
inline constexpr uint8_t OP_UNKNOWN191 = 0xbf;
inline constexpr uint8_t OP_INPUTINDEX = 0xc0;
inline constexpr uint8_t OP_ACTIVEBYTECODE = 0xc1;
inline constexpr uint8_t OP_TXVERSION = 0xc2;
inline constexpr uint8_t OP_TXINPUTCOUNT = 0xc3;
inline constexpr uint8_t OP_TXOUTPUTCOUNT = 0xc4;
inline constexpr uint8_t OP_TXLOCKTIME = 0xc5;
inline constexpr uint8_t OP_UTXOVALUE = 0xc6;
inline constexpr uint8_t OP_UTXOBYTECODE = 0xc7;
inline constexpr uint8_t OP_OUTPOINTTXHASH = 0xc8;
inline constexpr uint8_t OP_OUTPOINTINDEX = 0xc9;
inline constexpr uint8_t OP_INPUTBYTECODE = 0xca;
inline constexpr uint8_t OP_INPUTSEQUENCENUMBER = 0xcb;
inline constexpr uint8_t OP_OUTPUTVALUE = 0xcc;
inline constexpr uint8_t OP_OUTPUTBYTECODE = 0xcd;
inline constexpr uint8_t OP_UTXOTOKENCATEGORY = 0xce;
inline constexpr uint8_t OP_UTXOTOKENCOMMITMENT = 0xcf;
inline constexpr uint8_t OP_UTXOTOKENAMOUNT = 0xd0;
inline constexpr uint8_t OP_OUTPUTTOKENCATEGORY = 0xd1;
inline constexpr uint8_t OP_OUTPUTTOKENCOMMITMENT = 0xd2;
inline constexpr uint8_t OP_OUTPUTTOKENAMOUNT = 0xd3;
inline constexpr uint8_t OP_UNKNOWN212 = 0xd4;
inline constexpr uint8_t OP_UNKNOWN213 = 0xd5;
inline constexpr uint8_t OP_UNKNOWN214 = 0xd6;
inline constexpr uint8_t OP_UNKNOWN215 = 0xd7;
inline constexpr uint8_t OP_UNKNOWN216 = 0xd8;
inline constexpr uint8_t OP_UNKNOWN217 = 0xd9;
inline constexpr uint8_t OP_UNKNOWN218 = 0xda;
inline constexpr uint8_t OP_UNKNOWN219 = 0xdb;
inline constexpr uint8_t OP_UNKNOWN220 = 0xdc;
inline constexpr uint8_t OP_UNKNOWN221 = 0xdd;
inline constexpr uint8_t OP_UNKNOWN222 = 0xde;
inline constexpr uint8_t OP_UNKNOWN223 = 0xdf;
inline constexpr uint8_t OP_UNKNOWN224 = 0xe0;
inline constexpr uint8_t OP_UNKNOWN225 = 0xe1;
inline constexpr uint8_t OP_UNKNOWN226 = 0xe2;
inline constexpr uint8_t OP_UNKNOWN227 = 0xe3;
inline constexpr uint8_t OP_UNKNOWN228 = 0xe4;
inline constexpr uint8_t OP_UNKNOWN229 = 0xe5;
inline constexpr uint8_t OP_UNKNOWN230 = 0xe6;
inline constexpr uint8_t OP_UNKNOWN231 = 0xe7;
inline constexpr uint8_t OP_UNKNOWN232 = 0xe8;
inline constexpr uint8_t OP_UNKNOWN233 = 0xe9;
inline constexpr uint8_t OP_UNKNOWN234 = 0xea;
inline constexpr uint8_t OP_UNKNOWN235 = 0xeb;
inline constexpr uint8_t OP_UNKNOWN236 = 0xec;
inline constexpr uint8_t OP_UNKNOWN237 = 0xed;
inline constexpr uint8_t OP_UNKNOWN238 = 0xee;
// Takes the place of 239 in the unknown series. The table stores the name without an OP_ prefix,
// so lookup and disassembly use it in that form too.
inline constexpr uint8_t SPECIAL_TOKEN_PREFIX = 0xef;
inline constexpr uint8_t OP_UNKNOWN240 = 0xf0;
inline constexpr uint8_t OP_UNKNOWN241 = 0xf1;
inline constexpr uint8_t OP_UNKNOWN242 = 0xf2;
inline constexpr uint8_t OP_UNKNOWN243 = 0xf3;
inline constexpr uint8_t OP_UNKNOWN244 = 0xf4;
inline constexpr uint8_t OP_UNKNOWN245 = 0xf5;
inline constexpr uint8_t OP_UNKNOWN246 = 0xf6;
inline constexpr uint8_t OP_UNKNOWN247 = 0xf7;
inline constexpr uint8_t OP_UNKNOWN248 = 0xf8;
inline constexpr uint8_t OP_UNKNOWN249 = 0xf9;
inline constexpr uint8_t OP_SMALLINTEGER = 0xfa;
inline constexpr uint8_t OP_PUBKEYS = 0xfb;
inline constexpr uint8_t OP_UNKNOWN252 = 0xfc;
inline constexpr uint8_t OP_PUBKEYHASH = 0xfd;
inline constexpr uint8_t OP_PUBKEY = 0xfe;
// The last possible byte value. With this row the table covers all 256 values, so indexing it with
// a uint8_t cannot run past the end.
inline constexpr uint8_t OP_INVALIDOPCODE = 0xff;
// The last four constants are second names for values defined above. They add no table row, and
// using both names of one value as case labels in a switch does not compile.
inline constexpr uint8_t OP_FALSE = 0x00;
inline constexpr uint8_t OP_TRUE = 0x51;
// OpcodeByName accepts this alias and returns 177, the same as for OP_CHECKLOCKTIMEVERIFY.
inline constexpr uint8_t OP_NOP2 = 0xb1;
inline constexpr uint8_t OP_NOP3 = 0xb2;

// Parses script with the given table. On failure the opcodes parsed before the
// failing one are returned in partial.
base::Error parseScriptTemplate(base::ByteSpan script, const opcode* table, parsedScript& out);
// Gives either the full list or an error; call parseScriptTemplate when the opcodes before a
// failure are needed. The returned opcodes view script, so keep its buffer in a variable for as
// long as they are used. An empty script parses to an empty list.
base::Result<parsedScript> parseScript(base::ByteSpan script);

// Joins the byte forms of the opcodes in order. Non-minimal pushes keep their encoding, so a
// parsed script that was not edited gives back its exact bytes. It can fail because a list built
// by hand may pair a row with data of the wrong length.
base::Result<base::Bytes> unparseScript(const parsedScript& pops);

// One-line disassembly; the text holds what parsed, then "[error]" on failure.
std::string DisasmString(base::ByteSpan script, base::Error* err = nullptr);

// A script that does not parse counts as not push-only, so false does not prove that a non-push
// opcode is present. The empty script gives true.
bool IsPushOnlyScript(base::ByteSpan script);
// For callers that already hold a parsed list, which saves parsing the script again.
bool isPushOnly(const parsedScript& pops);

// Collects the payloads of data pushes in script order and fails if the script does not parse.
// OP_0, OP_1NEGATE and OP_1 to OP_16 yield no element, yet an explicit empty push does: 00 4f 51
// 020102 4c00 gives two elements, 0102 and an empty one.
base::Result<std::vector<base::Bytes>> ExtractDataElements(base::ByteSpan script);

// Returns a new list without the canonical pushes whose data contains the given bytes anywhere,
// not just those equal to it. Removing 05 drops 020506 but keeps 0105 and 4c0105, since neither is
// the canonical push of 5. An empty data matches every canonical opcode. The kept opcodes still
// view the original script.
parsedScript removeOpcodeByData(const parsedScript& pops, base::ByteSpan data);

// Matches the full name, including aliases such as OP_TRUE, and gives nullopt for an unknown one.
std::optional<uint8_t> OpcodeByName(std::string_view name);

}  // namespace txscript
