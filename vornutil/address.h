// Payment destinations: one interface, Address, with six kinds (CashAddr
// pay-to-public-key-hash, pay-to-script-hash with a 20- or 32-byte hash, their
// legacy base58 forms, and pay-to-public-key), and DecodeAddress for user text.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "chaincfg/params.h"
#include "vornec/pubkey.h"

namespace vornutil {

// Shared error values, compared by identity.
extern const base::Error ErrUnknownAddressType;  // "unknown address type"
extern const base::Error ErrAddressCollision;    // "address collision"
extern const base::Error ErrUnknownFormat;       // "decoded address is of unknown format"
// ErrChecksumMismatch ("checksum mismatch") is declared in cashaddr.h.

class Address {
  public:
    virtual ~Address() = default;
    // The address as text. CashAddr kinds give the data part only, without the
    // prefix and ":"; the checksum still covers the stored prefix.
    virtual std::string EncodeAddress() const = 0;
    // Whether the address belongs to the network.
    virtual bool IsForNet(const chaincfg::Params& net) const = 0;
    // The bytes a locking script carries for this address.
    virtual base::Bytes ScriptAddress() const = 0;
    // A text form for display.
    virtual std::string String() const = 0;
};

using AddressPtr = std::shared_ptr<const Address>;

class AddressPubKeyHash final : public Address {
  public:
    AddressPubKeyHash(const std::array<uint8_t, 20>& hash, std::string prefix)
        : hash_(hash), prefix_(std::move(prefix)) {}
    std::string EncodeAddress() const override;
    bool IsForNet(const chaincfg::Params& net) const override;
    base::Bytes ScriptAddress() const override { return {hash_.begin(), hash_.end()}; }
    std::string String() const override { return EncodeAddress(); }
    const std::array<uint8_t, 20>& Hash160() const { return hash_; }
    const std::string& Prefix() const { return prefix_; }

  private:
    std::array<uint8_t, 20> hash_;
    std::string prefix_;
};

class AddressScriptHash final : public Address {
  public:
    AddressScriptHash(const std::array<uint8_t, 20>& hash, std::string prefix)
        : hash_(hash), prefix_(std::move(prefix)) {}
    std::string EncodeAddress() const override;
    bool IsForNet(const chaincfg::Params& net) const override;
    base::Bytes ScriptAddress() const override { return {hash_.begin(), hash_.end()}; }
    std::string String() const override { return EncodeAddress(); }
    const std::array<uint8_t, 20>& Hash160() const { return hash_; }
    const std::string& Prefix() const { return prefix_; }

  private:
    std::array<uint8_t, 20> hash_;
    std::string prefix_;
};

class AddressScriptHash32 final : public Address {
  public:
    AddressScriptHash32(const std::array<uint8_t, 32>& hash, std::string prefix)
        : hash_(hash), prefix_(std::move(prefix)) {}
    std::string EncodeAddress() const override;
    bool IsForNet(const chaincfg::Params& net) const override;
    base::Bytes ScriptAddress() const override { return {hash_.begin(), hash_.end()}; }
    std::string String() const override { return EncodeAddress(); }
    const std::array<uint8_t, 32>& Hash256() const { return hash_; }
    const std::string& Prefix() const { return prefix_; }

  private:
    std::array<uint8_t, 32> hash_;
    std::string prefix_;
};

class LegacyAddressPubKeyHash final : public Address {
  public:
    LegacyAddressPubKeyHash(const std::array<uint8_t, 20>& hash, uint8_t netID)
        : hash_(hash), netID_(netID) {}
    std::string EncodeAddress() const override;
    bool IsForNet(const chaincfg::Params& net) const override;
    base::Bytes ScriptAddress() const override { return {hash_.begin(), hash_.end()}; }
    std::string String() const override { return EncodeAddress(); }
    const std::array<uint8_t, 20>& Hash160() const { return hash_; }
    uint8_t NetID() const { return netID_; }

  private:
    std::array<uint8_t, 20> hash_;
    uint8_t netID_;
};

class LegacyAddressScriptHash final : public Address {
  public:
    LegacyAddressScriptHash(const std::array<uint8_t, 20>& hash, uint8_t netID)
        : hash_(hash), netID_(netID) {}
    std::string EncodeAddress() const override;
    bool IsForNet(const chaincfg::Params& net) const override;
    base::Bytes ScriptAddress() const override { return {hash_.begin(), hash_.end()}; }
    std::string String() const override { return EncodeAddress(); }
    const std::array<uint8_t, 20>& Hash160() const { return hash_; }
    uint8_t NetID() const { return netID_; }

  private:
    std::array<uint8_t, 20> hash_;
    uint8_t netID_;
};

enum PubKeyFormat : int {
    PKFUncompressed = 0,  // 65 bytes, 0x04
    PKFCompressed = 1,    // 33 bytes, 0x02 / 0x03
    PKFHybrid = 2,        // 65 bytes, 0x06 / 0x07
};

// A pay-to-public-key address. Its format may be changed in place with SetFormat;
// an address whose format may change must not be shared meanwhile.
class AddressPubKey final : public Address {
  public:
    AddressPubKey(PubKeyFormat format, vornec::PublicKey key, uint8_t pubKeyHashID)
        : format_(format), pubKey_(std::move(key)), pubKeyHashID_(pubKeyHashID) {}
    // The legacy pay-to-public-key-hash text of the key.
    std::string EncodeAddress() const override;
    bool IsForNet(const chaincfg::Params& net) const override;
    // The key serialized in its format.
    base::Bytes ScriptAddress() const override { return serialize(); }
    // The serialized key in lower-case hex.
    std::string String() const override;

    PubKeyFormat Format() const { return format_; }
    void SetFormat(PubKeyFormat f) { format_ = f; }
    const vornec::PublicKey& PubKey() const { return pubKey_; }
    // The CashAddr pay-to-public-key-hash address of the key; its prefix follows the
    // version byte (test and regression networks share "bchtest").
    std::shared_ptr<vornutil::AddressPubKeyHash> AddressPubKeyHash() const;

  private:
    base::Bytes serialize() const;
    PubKeyFormat format_;
    vornec::PublicKey pubKey_;
    uint8_t pubKeyHashID_;
};

// Decodes user text for a network: CashAddr with the network's prefix, then with its
// token-address prefix, then a hex public key, then base58check.
base::Result<AddressPtr> DecodeAddress(std::string_view addr, const chaincfg::Params& net);

base::Result<std::shared_ptr<AddressPubKeyHash>> NewAddressPubKeyHash(base::ByteSpan hash,
                                                                      const chaincfg::Params& net);
base::Result<std::shared_ptr<AddressScriptHash>> NewAddressScriptHashFromHash(
    base::ByteSpan hash, const chaincfg::Params& net);
// Hash160 of the serialized script.
base::Result<std::shared_ptr<AddressScriptHash>> NewAddressScriptHash(base::ByteSpan script,
                                                                      const chaincfg::Params& net);
base::Result<std::shared_ptr<AddressScriptHash32>> NewAddressScriptHash32FromHash(
    base::ByteSpan hash, const chaincfg::Params& net);
base::Result<std::shared_ptr<AddressPubKey>> NewAddressPubKey(base::ByteSpan serializedPubKey,
                                                              const chaincfg::Params& net);

// The same kind and hash under the network's CashAddr (resp. token) prefix. Only
// AddressPubKeyHash and AddressScriptHash convert; others fail with
// "invalid address type".
base::Result<AddressPtr> ConvertSlpToCashAddress(const AddressPtr& addr,
                                                 const chaincfg::Params& net);
base::Result<AddressPtr> ConvertCashToSlpAddress(const AddressPtr& addr,
                                                 const chaincfg::Params& net);

}  // namespace vornutil
