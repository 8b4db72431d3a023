// CashTokens data of a transaction output, carried as a prefix at the start of the
// output's script field in front of the locking script.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"

namespace wire {

inline constexpr uint8_t PREFIX_BYTE = 0xEF;
// Capabilities (the bit field's low four bits).
inline constexpr uint8_t NONE = 0;
inline constexpr uint8_t MUTABLE = 1;
inline constexpr uint8_t MINTING = 2;
// Flags (the high four bits).
inline constexpr uint8_t HAS_AMOUNT = 0x10;
inline constexpr uint8_t HAS_NFT = 0x20;
inline constexpr uint8_t HAS_COMMITMENT_LENGTH = 0x40;
inline constexpr uint8_t RESERVED_BIT = 0x80;
inline constexpr size_t BASE_TOKEN_DATA_LENGTH = 34;
inline constexpr size_t MAX_COMMITMENT_LENGTH = 40;

inline constexpr uint64_t kMaxTokenAmount = 0x7fffffffffffffff;

// An output without tokens holds the all-zero record.
struct TokenData {
    std::array<uint8_t, 32> CategoryID{};  // in the order given, never reversed
    base::Bytes Commitment;                // 0 to 40 bytes
    uint64_t Amount = 0;                   // meaningful only with HAS_AMOUNT
    uint8_t BitField = 0;

    // No tokens: the category is all zero, whatever the other fields hold.
    bool IsEmpty() const;
    uint8_t GetCapability() const { return BitField & 0x0f; }
    bool HasAmount() const { return BitField & HAS_AMOUNT; }
    bool HasNFT() const { return BitField & HAS_NFT; }
    bool HasCommitmentLength() const { return BitField & HAS_COMMITMENT_LENGTH; }
    bool IsMintingNFT() const { return HasNFT() && GetCapability() == MINTING; }
    bool IsMutableNFT() const { return HasNFT() && GetCapability() == MUTABLE; }
    bool IsImmutableNFT() const { return HasNFT() && GetCapability() == NONE; }
    bool IsValidBitfield() const;

    // Splits a script field into this token data and the locking script, which is
    // returned. A field that is empty or does not begin with PREFIX_BYTE comes back
    // whole and this record is untouched. On failure the record may be partly filled.
    base::Result<base::Bytes> SeparateTokenDataFromPKScriptIfExists(base::ByteSpan field,
                                                                    uint32_t pver);

    // The prefix bytes the bit field describes; nothing is checked. Callers test
    // IsEmpty first: an empty record has no prefix.
    base::Bytes TokenDataBuffer() const;
    // Length of TokenDataBuffer() without building it.
    size_t PrefixSize() const;

    friend bool operator==(const TokenData&, const TokenData&) = default;
};

// A validated record from a category and the optional parts. A present but empty
// commitment is refused: no prefix can encode a zero commitment length.
base::Result<TokenData> NewTokenData(const std::array<uint8_t, 32>& category,
                                     std::optional<uint64_t> amount,
                                     std::optional<base::Bytes> commitment,
                                     std::optional<uint8_t> capability);

namespace detail {
// SeparateTokenDataFromPKScriptIfExists without the copy: the locking script as a
// view into `field`.
base::Result<base::ByteSpan> separateTokenData(TokenData& td, base::ByteSpan field);
}  // namespace detail

}  // namespace wire
