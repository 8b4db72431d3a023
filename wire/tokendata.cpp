/*
 * Reads, checks and writes the token prefix that sits before a locking script. The bit field
 * drives both directions: after the prefix byte, the category and the bit field itself come the
 * commitment with its length and then the amount, each present only if its flag is set. Parsing
 * and NewTokenData both pass through IsValidBitfield, while the writing side trusts the flags it
 * is given. A change to the layout has to be made in the parser, the writer and PrefixSize
 * together.
 */
#include "wire/tokendata.h"

#include <cstring>

#include <algorithm>

#include "base/io.h"
#include "wire/common.h"

namespace wire {

// ORs the category as four 64-bit words; memcpy keeps the load free of alignment and aliasing
// trouble.
bool TokenData::IsEmpty() const {
    uint64_t w[4];
    std::memcpy(w, CategoryID.data(), sizeof(w));
    return (w[0] | w[1] | w[2] | w[3]) == 0;
}

// With an NFT any capability up to MINTING passes, with or without an amount or commitment.
// Without one, only a bare amount is left: 0x10 passes, 0x11 fails on capability, 0x50 on the
// commitment flag and 0x40 for lack of an amount.
bool TokenData::IsValidBitfield() const {
    if ((BitField & 0xf0) == 0) return false;
    if (BitField & RESERVED_BIT) return false;
    if (GetCapability() > MINTING) return false;
    if (HasNFT()) return true;
    if (!HasAmount()) return false;
    if (GetCapability() != NONE) return false;
    if (HasCommitmentLength()) return false;
    return true;
}

// The base of 34 is the prefix byte, 32 category bytes and the bit field. Bits 0x70 with a 2-byte
// commitment and amount 300 give 34 + 1 + 2 + 3 = 40.
size_t TokenData::PrefixSize() const {
    size_t n = BASE_TOKEN_DATA_LENGTH;
    if (HasCommitmentLength()) n += VarIntSerializeSize(Commitment.size()) + Commitment.size();
    if (HasAmount()) n += VarIntSerializeSize(Amount);
    return n;
}

base::Bytes TokenData::TokenDataBuffer() const {
    base::BytesWriter w(PrefixSize());
    w.WriteByte(PREFIX_BYTE);
    (void)w.Write(CategoryID);
    w.WriteByte(BitField);
    if (HasCommitmentLength()) (void)WriteVarBytes(w, 0, Commitment);
    if (HasAmount()) (void)WriteVarInt(w, 0, Amount);
    return w.Take();
}

namespace detail {

// The returned view points into field, so field must outlive it. Commitment and Amount are written
// only when their flags are set, so a reused record keeps old values there; parse into a fresh
// one.
base::Result<base::ByteSpan> separateTokenData(TokenData& td, base::ByteSpan field) {
    if (field.empty() || field[0] != PREFIX_BYTE) return field;
    base::BytesReader r(field.subspan(1));
    // A short category is reported by the bit-field read that follows.
    (void)r.ReadFull(td.CategoryID);
    if (auto err = ReadUint8(r, td.BitField)) return base::Fail(base::ErrEOF);
    if (!td.IsValidBitfield()) return base::Fail(base::New("invalid bitfield"));
    if (td.HasCommitmentLength()) {
        auto n = ReadVarInt(r, 0);
        if (!n) return base::Fail(n.error());
        // The length is bounded before readBytes, so a claim above 40 is refused without reading
        // its bytes.
        if (*n == 0 || *n > MAX_COMMITMENT_LENGTH) {
            return base::Fail(base::New("invalid commitment length"));
        }
        if (auto err = readBytes(r, *n, td.Commitment)) return base::Fail(err);
    }
    if (td.HasAmount()) {
        auto a = ReadVarInt(r, 0);
        if (!a) return base::Fail(a.error());
        if (*a == 0 || *a > kMaxTokenAmount) return base::Fail(base::New("invalid token amount"));
        td.Amount = *a;
    }
    return r.Rest();
}

}  // namespace detail

base::Result<base::Bytes> TokenData::SeparateTokenDataFromPKScriptIfExists(base::ByteSpan field,
                                                                           uint32_t /*pver*/) {
    auto script = detail::separateTokenData(*this, field);
    if (!script) return base::Fail(script.error());
    return base::Bytes(script->begin(), script->end());
}

base::Result<TokenData> NewTokenData(const std::array<uint8_t, 32>& category,
                                     std::optional<uint64_t> amount,
                                     std::optional<base::Bytes> commitment,
                                     std::optional<uint8_t> capability) {
    TokenData td;
    td.CategoryID = category;
    if (amount) {
        if (*amount == 0 || *amount > kMaxTokenAmount) {
            return base::Fail(base::New("invalid token amount"));
        }
        td.Amount = *amount;
        td.BitField |= HAS_AMOUNT;
    }
    if (commitment) {
        // The prefix format has no encoding for a present but empty commitment.
        if (commitment->empty() || commitment->size() > MAX_COMMITMENT_LENGTH) {
            return base::Fail(base::New("invalid token commitment length"));
        }
        td.BitField |= HAS_NFT | HAS_COMMITMENT_LENGTH;
        td.Commitment = std::move(*commitment);
    }
    if (capability) {
        // Checked before the OR below, since a larger value could spill into the flag bits: 0x10
        // would set HAS_AMOUNT.
        if (*capability > MINTING) return base::Fail(base::New("invalid token compability"));
        td.BitField |= HAS_NFT | *capability;
    }
    // Reached with invalid bits only when all three options are absent, which leaves the bit field
    // at 0.
    if (!td.IsValidBitfield()) return base::Fail(base::New("invalid token bitfield"));
    return td;
}

}  // namespace wire
