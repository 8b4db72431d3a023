/*
 * Turns addresses into text and back: the prefixed cash and token forms, the base58 legacy forms
 * and public keys in hex. An address object keeps its hash or key together with a prefix or
 * version byte taken when it is built, so it can be encoded later without the network parameters.
 * DecodeAddress goes the other way, trying one form after another, and its order decides both the
 * type returned and the error reported. The constructors check lengths before a hash is copied
 * into a fixed array, and the two Convert functions put the same hash under another prefix.
 */
#include "vornutil/address.h"

#include <algorithm>
#include <cctype>

#include "vornutil/base58/base58.h"
#include "vornutil/cashaddr.h"
#include "vornutil/hash160.h"

namespace vornutil {

// DecodeAddress returns these shared values for texts that it can place in no known kind, so
// callers can compare errors instead of messages.
const base::Error ErrUnknownAddressType = base::New("unknown address type");
const base::Error ErrAddressCollision = base::New("address collision");
const base::Error ErrUnknownFormat = base::New("decoded address is of unknown format");

namespace {

template <size_t N>
std::array<uint8_t, N> toArray(base::ByteSpan b) {
    // The array starts uninitialised and the copy has no bound of its own, so b must hold exactly
    // N bytes. Callers check the size first or pass a hash of fixed length.
    std::array<uint8_t, N> a;
    std::copy(b.begin(), b.end(), a.begin());
    return a;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a char above 0x7f can have.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Whether s starts with prefix ":" ignoring case.
bool beginsWith(std::string_view s, std::string_view prefix) {
    // The extra one is for the colon. It also keeps the last read, at s[prefix.size()], inside the
    // text.
    if (s.size() < prefix.size() + 1) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return s[prefix.size()] == ':';
}

// The kind for a decoded hash and type, stored under prefix.
base::Result<AddressPtr> buildCashAddress(const CashAddrDecoded& d, const std::string& prefix) {
    // Size and type must agree: a 20-byte hash may be a key or a script hash, a 32-byte one only a
    // script hash. Other pairs give ErrUnknownAddressType. The size test also guards toArray.
    if (d.hash.size() == 20) {
        if (d.type == AddrTypePayToPubKeyHash) {
            return std::make_shared<AddressPubKeyHash>(toArray<20>(d.hash), prefix);
        }
        if (d.type == AddrTypePayToScriptHash) {
            return std::make_shared<AddressScriptHash>(toArray<20>(d.hash), prefix);
        }
    } else if (d.hash.size() == 32 && d.type == AddrTypePayToScriptHash32) {
        return std::make_shared<AddressScriptHash32>(toArray<32>(d.hash), prefix);
    }
    return base::Fail(ErrUnknownAddressType);
}

}  // namespace

std::string AddressPubKeyHash::EncodeAddress() const {
    return checkEncodeCashAddress(hash_, prefix_, AddrTypePayToPubKeyHash);
}
// Compares with the network's cash prefix alone, not with its token prefix.
bool AddressPubKeyHash::IsForNet(const chaincfg::Params& net) const {
    return prefix_ == net.CashAddressPrefix;
}

std::string AddressScriptHash::EncodeAddress() const {
    return checkEncodeCashAddress(hash_, prefix_, AddrTypePayToScriptHash);
}
bool AddressScriptHash::IsForNet(const chaincfg::Params& net) const {
    return prefix_ == net.CashAddressPrefix;
}

std::string AddressScriptHash32::EncodeAddress() const {
    // Type 1 with a 32-byte hash packs to version byte 0x0B.
    return checkEncodeCashAddress(hash_, prefix_, AddrTypePayToScriptHash);
}
bool AddressScriptHash32::IsForNet(const chaincfg::Params& net) const {
    return prefix_ == net.CashAddressPrefix;
}

std::string LegacyAddressPubKeyHash::EncodeAddress() const {
    return base58::CheckEncode(hash_, netID_);
}
// Only the version byte is known here, so networks that share one cannot be told apart.
bool LegacyAddressPubKeyHash::IsForNet(const chaincfg::Params& net) const {
    return netID_ == net.LegacyPubKeyHashAddrID;
}

std::string LegacyAddressScriptHash::EncodeAddress() const {
    return base58::CheckEncode(hash_, netID_);
}
bool LegacyAddressScriptHash::IsForNet(const chaincfg::Params& net) const {
    return netID_ == net.LegacyScriptHashAddrID;
}

// Gives the key in the form it was parsed from. The form matters because the address is a hash of
// these bytes: the same key compressed and uncompressed has two different addresses.
base::Bytes AddressPubKey::serialize() const {
    switch (format_) {
        case PKFCompressed:
            return pubKey_.SerializeCompressed();
        case PKFHybrid:
            return pubKey_.SerializeHybrid();
        case PKFUncompressed:
            break;
    }
    return pubKey_.SerializeUncompressed();
}

// The text is the legacy form, a hash of the key; String gives the key itself in hex.
std::string AddressPubKey::EncodeAddress() const {
    return base58::CheckEncode(Hash160(serialize()), pubKeyHashID_);
}

bool AddressPubKey::IsForNet(const chaincfg::Params& net) const {
    return pubKeyHashID_ == net.LegacyPubKeyHashAddrID;
}

std::string AddressPubKey::String() const { return base::HexEncode(serialize()); }

// The method has the same name as the class, so the class must be written with its namespace
// inside the body. The key stores a version byte but no prefix, so the prefix is worked out from
// that byte, and main net's is used when nothing matches.
std::shared_ptr<vornutil::AddressPubKeyHash> AddressPubKey::AddressPubKeyHash() const {
    const chaincfg::Params* order[] = {&chaincfg::TestNet3Params(),
                                       &chaincfg::RegressionNetParams(), &chaincfg::SimNetParams()};
    std::string prefix = chaincfg::MainNetParams().CashAddressPrefix;
    bool found = false;
    for (const auto* p : order) {
        // The first match wins, so if several networks share the byte, the earliest in the order
        // gives the prefix.
        if (!found && p->LegacyPubKeyHashAddrID == pubKeyHashID_) {
            prefix = p->CashAddressPrefix;
            found = true;
        }
    }
    for (const auto* p : order) {
        if (!found && p->LegacyScriptHashAddrID == pubKeyHashID_) {
            prefix = p->CashAddressPrefix;
            found = true;
        }
    }
    return std::make_shared<vornutil::AddressPubKeyHash>(toArray<20>(Hash160(serialize())), prefix);
}

base::Result<std::shared_ptr<AddressPubKeyHash>> NewAddressPubKeyHash(base::ByteSpan hash,
                                                                      const chaincfg::Params& net) {
    if (hash.size() != 20) return base::Fail(base::New("pkHash must be 20 bytes"));
    return std::make_shared<AddressPubKeyHash>(toArray<20>(hash), net.CashAddressPrefix);
}

base::Result<std::shared_ptr<AddressScriptHash>> NewAddressScriptHashFromHash(
    base::ByteSpan hash, const chaincfg::Params& net) {
    if (hash.size() != 20) return base::Fail(base::New("scriptHash must be 20 bytes"));
    return std::make_shared<AddressScriptHash>(toArray<20>(hash), net.CashAddressPrefix);
}

// Takes the script itself and hashes it, while NewAddressScriptHashFromHash takes a finished hash.
// Mixing them up for a 20-byte input would raise no error but give another address.
base::Result<std::shared_ptr<AddressScriptHash>> NewAddressScriptHash(base::ByteSpan script,
                                                                      const chaincfg::Params& net) {
    return NewAddressScriptHashFromHash(Hash160(script), net);
}

base::Result<std::shared_ptr<AddressScriptHash32>> NewAddressScriptHash32FromHash(
    base::ByteSpan hash, const chaincfg::Params& net) {
    if (hash.size() != 32) return base::Fail(base::New("scriptHash must be 32 bytes"));
    return std::make_shared<AddressScriptHash32>(toArray<32>(hash), net.CashAddressPrefix);
}

// The parser accepts several encodings, and the first byte tells which one was used: 02 or 03 is
// compressed, 06 or 07 hybrid, and the rest is treated as uncompressed. It is kept so that
// serialize returns the same form.
base::Result<std::shared_ptr<AddressPubKey>> NewAddressPubKey(base::ByteSpan serializedPubKey,
                                                              const chaincfg::Params& net) {
    auto key = vornec::ParsePubKey(serializedPubKey, vornec::S256());
    if (!key) return base::Fail(key.error());
    PubKeyFormat format = PKFUncompressed;
    switch (serializedPubKey[0]) {  // parsing succeeded, so there is a first byte
        case 0x02:
        case 0x03:
            format = PKFCompressed;
            break;
        case 0x06:
        case 0x07:
            format = PKFHybrid;
            break;
        default:
            break;
    }
    return std::make_shared<AddressPubKey>(format, std::move(*key), net.LegacyPubKeyHashAddrID);
}

namespace {

// Copies the hash and ignores the old prefix, so converting an address that already has the wanted
// prefix just gives an equal one. A null pointer fails both casts and ends in the error, as does a
// 32-byte script hash.
base::Result<AddressPtr> convert(const AddressPtr& addr, const std::string& prefix) {
    if (auto pkh = std::dynamic_pointer_cast<const AddressPubKeyHash>(addr)) {
        return std::make_shared<AddressPubKeyHash>(pkh->Hash160(), prefix);
    }
    if (auto sh = std::dynamic_pointer_cast<const AddressScriptHash>(addr)) {
        return std::make_shared<AddressScriptHash>(sh->Hash160(), prefix);
    }
    return base::Fail(base::New("invalid address type"));
}

}  // namespace

base::Result<AddressPtr> ConvertSlpToCashAddress(const AddressPtr& addr,
                                                 const chaincfg::Params& net) {
    return convert(addr, net.CashAddressPrefix);
}

base::Result<AddressPtr> ConvertCashToSlpAddress(const AddressPtr& addr,
                                                 const chaincfg::Params& net) {
    return convert(addr, net.SlpAddressPrefix);
}

// Tries the cash prefix, the token prefix, a public key in hex and base58, in that order. The
// network supplies the prefixes and the key's version byte, but a legacy address is accepted by
// its version byte alone, so callers that need a certain network must still ask IsForNet.
base::Result<AddressPtr> DecodeAddress(std::string_view addr, const chaincfg::Params& net) {
    const std::string P = lower(net.CashAddressPrefix);
    const std::string S = lower(net.SlpAddressPrefix);
    // Leaves room for a prefix, its colon and one more character. The limit applies to texts
    // without a prefix too.
    if (addr.size() < P.size() + 2 || addr.size() < S.size() + 2) {
        return base::Fail(base::New("invalid length address"));
    }
    // The longest text that can decode: an uncompressed public key in hex, or a
    // prefixed CashAddr of a 32-byte hash (61 data characters); base58check texts are
    // shorter. Anything longer is refused as unknown before the base58 decoding, whose
    // cost grows with the square of the length.
    constexpr size_t maxPubKeyHex = 130, maxCashAddrData = 61;
    // 130 is a 65-byte key in hex. For CashAddr, a version byte and 32 hash bytes are 264 bits,
    // which need 53 characters of 5 bits, plus 8 for the checksum: 61. With an 8-letter prefix
    // that is 8 + 1 + 61 = 70, so 130 is the limit.
    if (addr.size() > std::max(maxPubKeyHex, std::max(P.size(), S.size()) + 1 + maxCashAddrData)) {
        return base::Fail(ErrUnknownFormat);
    }
    const bool hasPrefix = beginsWith(addr, P) || beginsWith(addr, S);
    auto decodeUnder = [&](const std::string& prefix) {
        // A text with a prefix is decoded as it stands, whatever prefix was asked for. A bare one
        // is lowercased and given the prefix, which is part of the checksum, so the same text can
        // fail under one prefix and pass under the other.
        return hasPrefix ? checkDecodeCashAddress(addr)
                         : checkDecodeCashAddress(prefix + ":" + lower(addr));
    };

    auto cash = decodeUnder(P);
    if (!cash.err && cash.prefix != S) return buildCashAddress(cash, P);

    bool tokenMismatch = false;
    // A bare token address fails its checksum under the cash prefix, which is why that error leads
    // to a second attempt. Other errors would not change with the prefix.
    if (cash.err == ErrChecksumMismatch || cash.prefix == S) {
        auto token = decodeUnder(S);
        if (!token.err) return buildCashAddress(token, S);
        tokenMismatch = token.err == ErrChecksumMismatch;
    }

    // 33 or 65 bytes in hex. A text of either length is settled here: if it is not hex or not a
    // valid key, that error is returned and base58 is never tried.
    if (addr.size() == 66 || addr.size() == 130) {
        auto key = base::HexDecode(addr);
        if (!key) return base::Fail(key.error());
        auto pk = NewAddressPubKey(*key, net);
        if (!pk) return base::Fail(pk.error());
        return AddressPtr(std::move(*pk));
    }

    auto legacy = base58::CheckDecode(addr);
    if (!legacy) {
        // A mismatch remembered from the token attempt is reported here too, so a mistyped
        // prefixed address gives a checksum error rather than an unknown format.
        if (legacy.error() == base58::ErrChecksum || tokenMismatch) {
            return base::Fail(ErrChecksumMismatch);
        }
        return base::Fail(ErrUnknownFormat);
    }
    if (legacy->payload.size() != 20) {
        return base::Fail(base::New("decoded address is of unknown size"));
    }
    const uint8_t v = legacy->version;
    const bool isP2PKH = chaincfg::IsPubKeyHashAddrID(v);
    const bool isP2SH = chaincfg::IsScriptHashAddrID(v);
    // If the version byte stands for both kinds, the hash could belong to a key or a script, so
    // the address is refused rather than guessed.
    if (isP2PKH && isP2SH) return base::Fail(ErrAddressCollision);
    if (isP2PKH) return std::make_shared<LegacyAddressPubKeyHash>(toArray<20>(legacy->payload), v);
    if (isP2SH) return std::make_shared<LegacyAddressScriptHash>(toArray<20>(legacy->payload), v);
    return base::Fail(ErrUnknownAddressType);
}

}  // namespace vornutil
