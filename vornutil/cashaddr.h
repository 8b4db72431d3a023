// CashAddr: the checksummed text codec of addresses. The encoder yields the data part
// only (no prefix, no ":"); the decoder needs the prefix in the text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace vornutil {

// The version-byte type. Decoding may give a value outside the three named ones for
// a version byte the system does not know.
enum AddressType : int {
    AddrTypePayToPubKeyHash = 0,
    AddrTypePayToScriptHash = 1,
    AddrTypePayToScriptHash32 = 2,
};

// "checksum mismatch"; shared with the address decoder, compared by identity.
extern const base::Error ErrChecksumMismatch;

// The 5-bit value of each character of the set, either case; 255 for the rest.
extern const std::array<uint8_t, 128> CharsetRev;

// Data part of (type, hash) under prefix; type 0 or 1, the hash length decides the
// size code. Empty text when the type or length cannot be packed.
std::string encodeCashAddress(base::ByteSpan hash, std::string_view prefix, AddressType type);
std::string checkEncodeCashAddress(base::ByteSpan hash, std::string_view prefix, AddressType type);

// Version byte and hash as 5-bit payload groups.
base::Result<std::vector<uint8_t>> packAddressData(AddressType type, base::ByteSpan hash);

struct CashAddrText {
    std::string prefix;           // lower case; empty on failure
    std::vector<uint8_t> values;  // payload groups without the checksum
    base::Error err;
};

// Checks the characters, the case and the checksum of prefix ":" data.
CashAddrText DecodeCashAddress(std::string_view s);

struct CashAddrDecoded {
    base::Bytes hash;
    std::string prefix;  // also set for the length and padding failures
    AddressType type = AddrTypePayToPubKeyHash;
    base::Error err;
};

// Full decode of an address text into hash, prefix and type.
CashAddrDecoded checkDecodeCashAddress(std::string_view s);

namespace internal {
// The CashAddr polymod over 5-bit values.
uint64_t polymod(const std::vector<uint8_t>& values);
std::vector<uint8_t> createChecksum(std::string_view prefix, const std::vector<uint8_t>& payload);
bool verifyChecksum(std::string_view prefix, const std::vector<uint8_t>& data);
std::string encode(std::string_view prefix, const std::vector<uint8_t>& payload);
base::Result<std::vector<uint8_t>> convertBits(const std::vector<uint8_t>& data, unsigned from,
                                               unsigned to, bool pad);
}  // namespace internal

}  // namespace vornutil
