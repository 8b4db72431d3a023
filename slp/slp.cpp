/*
 * Turns a locking script into a typed token message or one of a fixed set of errors. The script is
 * first split into pushes that are views into the caller's bytes. The prefix, the token type and
 * the transaction type are then checked in that order, and the last of them picks the parser for
 * the remaining fields. The first check that fails decides the error text, so reordering checks
 * changes what callers see. Fields are copied into the message, which therefore does not depend on
 * the script's lifetime.
 */
#include "slp/slp.h"

#include <algorithm>
#include <string_view>

#include "slp/internal.h"
#include "wire/msgtx.h"

namespace slp {

namespace {

constexpr uint8_t opReturn = 0x6a;
// Opcodes below this one are themselves the push length; this one and the next two are followed by
// 1, 2 and 4 length bytes.
constexpr uint8_t opPushData1 = 0x4c;
constexpr uint8_t opPushData2 = 0x4d;
constexpr uint8_t opPushData4 = 0x4e;

// OP_RETURN and a 4-byte push of the lokad id.
constexpr size_t minScriptSize = 6;

// Lokad id, token type, transaction type, token ID and the most amounts a SEND may
// have; one more is kept so that "too many" is still seen without storing every push.
constexpr size_t maxKeptChunks = 4 + MaxSendAmounts + 1;
// The lokad id, token type and transaction type, then seven fields for a GENESIS or three for a
// MINT. A SEND has one fixed field, the token ID, before its amounts.
constexpr size_t genesisChunks = 10;
constexpr size_t mintChunks = 6;
constexpr size_t sendFixedChunks = 4;

// Shared values: the common failure (a script that is no token message at all) must
// cost no allocation.
const base::Error errEmpty = base::New("scriptpubkey cannot be empty");
const base::Error errNotOpReturn = base::New("scriptpubkey not op_return");
const base::Error errTooSmall = base::New("scriptpubkey too small");
const base::Error errPushData = base::New("pushdata data extraction failed");
const base::Error errMagicSize = base::New("OP_RETURN magic is wrong size");
const base::Error errMagic = base::New("OP_RETURN magic is not in first chunk");
const base::Error errChunksEmpty = base::New("chunks empty");
const base::Error errEndedEarly = base::New("parsing ended early");
const base::Error errChunkCount = base::New("wrong number of chunks");
const base::Error errTrailing = base::New("trailing data");
const base::Error errTokenTypeSize = base::New("token_type string length must be 1 or 2");
const base::Error errTokenType = base::New("token_type not token-type1, nft1-group, or nft1-child");
const base::Error errTxType = base::New("unrecognized transaction type");
const base::Error errChildMint = base::New("nft1 child cannot have mint transaction type");
const base::Error errMintBatonSize = base::New("mint_baton_vout string length must be 0 or 1");
const base::Error errMintBaton = base::New("mint_baton_vout must be at least 2");
const base::Error errMintQty = base::New("additional_qty must be provided as an 8-byte buffer");
const base::Error errMintTokenID = base::New("tokenID invalid size");
const base::Error errSendTokenID = base::New("tokenId invalid size");
const base::Error errAmountSize = base::New("amount string size not 8 bytes");
const base::Error errNoAmounts = base::New("token_amounts size is 0");
const base::Error errTooManyAmounts = base::New("token_amounts size is greater than 19");
const base::Error errDocHash = base::New("documentHash string length must be 0 or 32");
const base::Error errDecimalsSize = base::New("decimals string length must be 1");
const base::Error errDecimals = base::New("decimals bigger than 9");
const base::Error errGenesisBatonSize = base::New("mintBatonVout string length must be 0 or 1");
const base::Error errGenesisBaton = base::New("mintBatonVout value must be at least 2");
const base::Error errGenesisQty = base::New("initialQty must be provided as an 8-byte buffer");
const base::Error errChildDecimals =
    base::New("NFT1 child token must have divisibility set to 0 decimal places");
const base::Error errChildBaton = base::New("NFT1 child token must not have a minting baton");
const base::Error errChildQty = base::New("NFT1 child token must have quantity of 1");
const base::Error errNumber = base::New("extraction of number from buffer failed");
const base::Error errNoOutputs = base::New("transaction has no outputs");

// The explicit length keeps the trailing zero byte, which a view built from the bare literal would
// drop.
constexpr std::string_view lokadID{"SLP\0", 4};

bool equals(base::ByteSpan chunk, std::string_view s) {
    return chunk.size() == s.size() && std::equal(chunk.begin(), chunk.end(), s.begin());
}

base::Bytes copy(base::ByteSpan chunk) { return base::Bytes(chunk.begin(), chunk.end()); }

// The pushes after OP_RETURN. Every opcode must push data (0x01 to 0x4e, lengths need
// not be minimal): OP_0 and the small-number opcodes push no bytes of their own and
// are refused, so an empty field is spelled 0x4c 0x00.
struct chunks {
    // Views into the script, valid only while its bytes are. Entries at or past count stay empty,
    // and an index must be below maxKeptChunks.
    std::array<base::ByteSpan, maxKeptChunks> kept;
    // Counts every push, including those beyond the kept ones, so it can exceed the array's size.
    size_t count = 0;

    base::ByteSpan operator[](size_t i) const { return kept[i]; }
};

base::Error extractChunks(base::ByteSpan script, chunks& out) {
    // Skips OP_RETURN, which the caller has already checked. From here on pos never passes end, so
    // end - pos cannot wrap around.
    size_t pos = 1;
    const size_t end = script.size();
    while (pos < end) {
        uint8_t op = script[pos++];
        size_t n;
        if (op >= 0x01 && op < opPushData1) {
            n = op;
        } else if (op == opPushData1) {
            if (end - pos < 1) return errPushData;
            n = script[pos];
            pos += 1;
        } else if (op == opPushData2) {
            if (end - pos < 2) return errPushData;
            // Lengths are little-endian, unlike the big-endian numbers inside the fields: 0x4d
            // 0x00 0x01 announces 256 bytes.
            n = size_t{script[pos]} | size_t{script[pos + 1]} << 8;
            pos += 2;
        } else if (op == opPushData4) {
            if (end - pos < 4) return errPushData;
            // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more
            // shifted by 24 would not fit.
            n = size_t{script[pos]} | size_t{script[pos + 1]} << 8 | size_t{script[pos + 2]} << 16 |
                size_t{script[pos + 3]} << 24;
            pos += 4;
        } else {
            return errPushData;
        }
        // Compared with what is left instead of adding n to pos, a sum that a large 4-byte length
        // could overflow where size_t has 32 bits.
        if (n > end - pos) return errPushData;
        // Pushes past the limit are still checked for length and counted, so a malformed tail
        // fails even when there are already too many.
        if (out.count < maxKeptChunks) out.kept[out.count] = script.subspan(pos, n);
        ++out.count;
        pos += n;
    }
    return {};
}

// A mint baton field: empty for none, else one byte naming output 2 or later.
base::Result<uint32_t> readBaton(base::ByteSpan chunk, const base::Error& sizeErr,
                                 const base::Error& valueErr) {
    // Only an empty field means no baton. An explicit byte 0 or 1 is refused below, since output 0
    // is the script and output 1 takes the quantity.
    if (chunk.empty()) return 0u;
    if (chunk.size() != 1) return base::Fail(sizeErr);
    auto v = internal::ReadNumber(chunk);
    if (!v) return base::Fail(v.error());
    if (*v < 2) return base::Fail(valueErr);
    return static_cast<uint32_t>(*v);
}

base::Result<uint64_t> readQuantity(base::ByteSpan chunk, const base::Error& sizeErr) {
    if (chunk.size() != 8) return base::Fail(sizeErr);
    return internal::ReadNumber(chunk);
}

base::Result<Message> parseGenesis(uint16_t tokenType, const chunks& c) {
    if (c.count < genesisChunks) return base::Fail(errChunkCount);
    // The exact count is settled before any field is read, so the indexes 3 to 9 below all refer
    // to real pushes.
    if (c.count > genesisChunks) return base::Fail(errTrailing);
    Genesis g;
    g.Ticker = copy(c[3]);
    g.Name = copy(c[4]);
    g.DocumentURI = copy(c[5]);
    if (!c[6].empty() && c[6].size() != 32) return base::Fail(errDocHash);
    g.DocumentHash = copy(c[6]);
    if (c[7].size() != 1) return base::Fail(errDecimalsSize);
    auto decimals = internal::ReadNumber(c[7]);
    if (!decimals) return base::Fail(decimals.error());
    if (*decimals > 9) return base::Fail(errDecimals);
    g.Decimals = static_cast<uint8_t>(*decimals);
    auto baton = readBaton(c[8], errGenesisBatonSize, errGenesisBaton);
    if (!baton) return base::Fail(baton.error());
    g.MintBatonVout = *baton;
    auto qty = readQuantity(c[9], errGenesisQty);
    if (!qty) return base::Fail(qty.error());
    g.Quantity = *qty;
    // The child rules come after the general ones, so a child with 10 decimals gets the general
    // decimals error and one with 3 gets the child's own.
    if (tokenType == TokenTypeNft1Child) {
        if (g.Decimals != 0) return base::Fail(errChildDecimals);
        if (g.MintBatonVout != 0) return base::Fail(errChildBaton);
        if (g.Quantity != 1) return base::Fail(errChildQty);
    }
    return base::Result<Message>(std::in_place, tokenType, std::move(g));
}

base::Result<Message> parseMint(uint16_t tokenType, const chunks& c) {
    // Refused before the pushes are counted, so a child MINT gets this error whatever its fields
    // look like.
    if (tokenType == TokenTypeNft1Child) return base::Fail(errChildMint);
    if (c.count < mintChunks) return base::Fail(errChunkCount);
    if (c.count > mintChunks) return base::Fail(errTrailing);
    Mint m;
    if (c[3].size() != chainhash::HashSize) return base::Fail(errMintTokenID);
    // The size check above makes the copy fill the hash exactly. The bytes keep the message's
    // order and are not reversed.
    std::copy(c[3].begin(), c[3].end(), m.TokenID.bytes.begin());
    auto baton = readBaton(c[4], errMintBatonSize, errMintBaton);
    if (!baton) return base::Fail(baton.error());
    m.MintBatonVout = *baton;
    auto qty = readQuantity(c[5], errMintQty);
    if (!qty) return base::Fail(qty.error());
    m.Quantity = *qty;
    return base::Result<Message>(std::in_place, tokenType, std::move(m));
}

base::Result<Message> parseSend(uint16_t tokenType, const chunks& c) {
    if (c.count < sendFixedChunks) return base::Fail(errChunkCount);
    Send s;
    if (c[3].size() != chainhash::HashSize) return base::Fail(errSendTokenID);
    std::copy(c[3].begin(), c[3].end(), s.TokenID.bytes.begin());
    // With 23 pushes n is 19, the most allowed. With 24 or more it is at least 20 and fails below,
    // so the loop never reads past the kept pushes.
    size_t n = c.count - sendFixedChunks;
    if (n == 0) return base::Fail(errNoAmounts);
    if (n > MaxSendAmounts) return base::Fail(errTooManyAmounts);
    s.Amounts.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        auto amt = readQuantity(c[sendFixedChunks + i], errAmountSize);
        if (!amt) return base::Fail(amt.error());
        s.Amounts.push_back(*amt);
    }
    return base::Result<Message>(std::in_place, tokenType, std::move(s));
}

}  // namespace

namespace internal {

base::Result<uint64_t> ReadNumber(base::ByteSpan b) {
    if (b.empty() || b.size() > 8) return base::Fail(errNumber);
    uint64_t v = 0;
    // Big-endian: 0x01 0x00 gives 1 * 256 + 0 = 256. A ninth byte would push the first out of the
    // 64 bits, hence the limit of 8.
    for (uint8_t x : b) v = v << 8 | x;
    return v;
}

}  // namespace internal

OutputValue Message::ValueOf(uint32_t vout) const {
    if (auto* s = AsSend()) {
        // Amounts start at output 1, so output 1 reads index 0; the test against 1 also keeps vout
        // - 1 from wrapping at output 0. An amount of zero is still returned as an amount, which
        // differs from the empty value for an output the message does not name.
        if (vout >= 1 && vout <= s->Amounts.size()) return {Amount(s->Amounts[vout - 1]), false};
        return {};
    }
    // A baton output of 0 means there is none: output 0 is this very script and never
    // the baton.
    uint32_t baton = MintBatonVout();
    if (baton != 0 && vout == baton) return {std::nullopt, true};
    if (vout == 1) return {Amount(Quantity()), false};
    return {};
}

Amount Message::TotalOutput() const {
    if (auto* s = AsSend()) {
        Amount sum = 0;
        // The sum is an unbounded integer: two amounts of 2^63 already make 2^64, which a uint64_t
        // would turn into 0.
        for (uint64_t a : s->Amounts) sum += a;
        return sum;
    }
    return Amount(Quantity());
}

base::Result<Message> ParseSlpScript(base::ByteSpan pkScript) {
    if (pkScript.empty()) return base::Fail(errEmpty);
    // These cheap tests come before the split, so an ordinary payment script is turned away after
    // one byte.
    if (pkScript[0] != opReturn) return base::Fail(errNotOpReturn);
    if (pkScript.size() < minScriptSize) return base::Fail(errTooSmall);
    chunks c;
    if (auto err = extractChunks(pkScript, c)) return base::Fail(err);
    // A successful split of at least six bytes leaves at least one push, so c[0] exists without a
    // count check.
    if (c[0].size() != lokadID.size()) return base::Fail(errMagicSize);
    if (!equals(c[0], lokadID)) return base::Fail(errMagic);
    if (c.count < 2) return base::Fail(errChunksEmpty);

    if (c[1].size() != 1 && c[1].size() != 2) return base::Fail(errTokenTypeSize);
    auto tt = internal::ReadNumber(c[1]);
    if (!tt) return base::Fail(tt.error());
    // No more than two bytes were accepted, so the cast loses nothing. The type may be written
    // either way: 0x01 and 0x00 0x01 both give 1.
    auto tokenType = static_cast<uint16_t>(*tt);
    if (tokenType != TokenTypeFungible && tokenType != TokenTypeNft1Child &&
        tokenType != TokenTypeNft1Group) {
        return base::Fail(errTokenType);
    }

    // Without this check a missing third push would read as an empty view and be reported as an
    // unrecognized transaction type.
    if (c.count < 3) return base::Fail(errEndedEarly);
    if (equals(c[2], "GENESIS")) return parseGenesis(tokenType, c);
    if (equals(c[2], "MINT")) return parseMint(tokenType, c);
    if (equals(c[2], "SEND")) return parseSend(tokenType, c);
    return base::Fail(errTxType);
}

base::Result<chainhash::Hash> GetSlpTokenID(const wire::MsgTx& tx) {
    if (tx.TxOut.empty()) return base::Fail(errNoOutputs);
    auto msg = ParseSlpScript(tx.TxOut[0].PkScript);
    if (!msg) return base::Fail(msg.error());
    // Only a GENESIS needs the transaction's hash, so it is not computed for the other kinds. They
    // always carry a token ID, which makes the dereference below valid.
    if (msg->Type() == TxType::Genesis) return TokenIDOf(*msg, tx.TxHash());
    return *msg->TokenID();
}

}  // namespace slp
