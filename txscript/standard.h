// The shapes of standard locking scripts: classification, the locking script that
// pays an address, address extraction, pushed data, multisig counts, unspendable
// outputs, and the locking script an unlocking script spends.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "chaincfg/params.h"
#include "txscript/opcode.h"
#include "vornutil/address.h"

namespace txscript {

enum ScriptClass : uint8_t {
    NonStandardTy = 0,
    PubKeyTy = 1,
    PubKeyHashTy = 2,
    ScriptHashTy = 3,
    ScriptHash32Ty = 4,
    MultiSigTy = 5,
    NullDataTy = 6,
};

// "nonstandard", "pubkey", ...; the 32-byte script hash class has an empty name;
// "Invalid" above 6.
std::string String(ScriptClass c);

inline constexpr size_t MaxDataCarrierSize = 223;

// "unsupported script type".
extern const base::Error ErrUnsupportedScriptType;

// The class of a locking script; NonStandardTy when it does not parse.
ScriptClass GetScriptClass(base::ByteSpan script);
ScriptClass typeOfScript(const parsedScript& pops);

struct MultiSigStats {
    int numPubKeys = 0;
    int numSigs = 0;
};
// The key and signature counts of a script already known to be multisig.
base::Result<MultiSigStats> CalcMultiSigStats(base::ByteSpan script);

// The locking script paying addr. Null or unknown kinds fail with
// ErrUnsupportedAddress.
base::Result<base::Bytes> PayToAddrScript(const vornutil::AddressPtr& addr);

struct PkScriptAddrs {
    ScriptClass Class = NonStandardTy;
    std::vector<vornutil::AddressPtr> Addresses;
    int RequiredSigs = 0;
};
// The class, addresses (for net) and required signatures of a locking script. Keys
// or hashes that make no address are skipped, never reported.
base::Result<PkScriptAddrs> ExtractPkScriptAddrs(base::ByteSpan pkScript,
                                                 const chaincfg::Params& net);

// The data of every push opcode in order (OP_0 gives an empty item; OP_1NEGATE and
// OP_1..OP_16 give nothing).
base::Result<std::vector<base::Bytes>> PushedData(base::ByteSpan script);

// True when the script is not empty and starts with OP_RETURN or is over
// MaxScriptSize bytes.
bool IsUnspendable(base::ByteSpan pkScript);

// A locking script rebuilt from the unlocking script that spends it.
class PkScript {
  public:
    static constexpr size_t maxLen = 106;

    ScriptClass Class() const { return class_; }
    // The script's bytes (25 for pay-to-pubkey-hash, 23 for pay-to-script-hash).
    base::Bytes Script() const;
    // The address of a record built by ComputePkScript.
    base::Result<vornutil::AddressPtr> Address(const chaincfg::Params& net) const;

  private:
    friend base::Result<PkScript> ComputePkScript(base::ByteSpan sigScript);
    ScriptClass class_ = NonStandardTy;
    std::array<uint8_t, maxLen> script_{};
};

// Pay-to-pubkey-hash when the script ends in a compressed key at the usual size,
// else pay-to-script-hash of the last push.
base::Result<PkScript> ComputePkScript(base::ByteSpan sigScript);

}  // namespace txscript
