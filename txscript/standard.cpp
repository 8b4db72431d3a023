/*
 * Matches parsed scripts against fixed opcode patterns and builds the same patterns from
 * addresses. Classification and address extraction share typeOfScript, and extraction then picks
 * its operands by position, relying on the matched shape to make those positions valid.
 * ComputePkScript works the other way round: it guesses from an unlocking script which hash was
 * paid, stores the rebuilt locking script in a fixed buffer, and PkScript::Address later feeds
 * that script back through extraction.
 */
#include "txscript/standard.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "txscript/error.h"
#include "txscript/scriptbuilder.h"
#include "txscript/scriptflags.h"
#include "vornutil/hash160.h"

namespace txscript {

// Shared value that ComputePkScript returns and callers can compare against. The extern
// declaration in the header gives this const object external linkage.
const base::Error ErrUnsupportedScriptType = base::New("unsupported script type");

namespace {

constexpr size_t pubKeyHashSigScriptLen = 106;
constexpr size_t compressedPubKeyLen = 33;
// Five opcodes plus a 20-byte hash.
constexpr size_t pubKeyHashLen = 25;
// Three opcodes plus a 20-byte hash.
constexpr size_t scriptHashLen = 23;

bool isSmallInt(uint8_t op) { return op == OP_0 || (op >= OP_1 && op <= OP_16); }
// 0 for OP_0, else the value minus 80 modulo 256 (OP_1..OP_16 give 1..16).
int smallIntNumber(uint8_t op) { return op == OP_0 ? 0 : static_cast<uint8_t>(op - 80); }
// Covers OP_0, the direct pushes and the OP_PUSHDATA forms. OP_1NEGATE and OP_1 to OP_16 lie above
// the bound and carry no data.
bool isPush(const parsedOpcode& pop) { return pop.op->value <= OP_PUSHDATA4; }
// Checks the length alone, not the prefix byte or whether the point is on the curve. A script can
// therefore class as pubkey or multisig and still yield no address.
bool isKeyPush(const parsedOpcode& pop) {
    return isPush(pop) && (pop.data.size() == 33 || pop.data.size() == 65);
}

bool isPubKey(const parsedScript& pops) {
    return pops.size() == 2 && isKeyPush(pops[0]) && pops[1].op->value == OP_CHECKSIG;
}

// The hash must use the direct 20-byte push; the same hash behind OP_PUSHDATA1 does not match.
bool isPubKeyHash(const parsedScript& pops) {
    return pops.size() == 5 && pops[0].op->value == OP_DUP && pops[1].op->value == OP_HASH160 &&
           pops[2].op->value == OP_DATA_20 && pops[3].op->value == OP_EQUALVERIFY &&
           pops[4].op->value == OP_CHECKSIG;
}

bool isScriptHash(const parsedScript& pops) {
    return pops.size() == 3 && pops[0].op->value == OP_HASH160 && pops[1].op->value == OP_DATA_20 &&
           pops[2].op->value == OP_EQUAL;
}

bool isScriptHash32(const parsedScript& pops) {
    return pops.size() == 3 && pops[0].op->value == OP_HASH256 && pops[1].op->value == OP_DATA_32 &&
           pops[2].op->value == OP_EQUAL;
}

// Expects a signature count, one or more keys, a key count and OP_CHECKMULTISIG. The signature
// count is not compared with the key count, so 2 of 1 matches.
bool isMultiSig(const parsedScript& pops) {
    const size_t l = pops.size();
    // Requires at least one key, and also keeps the unsigned l - 2 and l - 3 below from wrapping.
    if (l < 4) return false;
    if (!isSmallInt(pops[0].op->value) || !isSmallInt(pops[l - 2].op->value)) return false;
    if (pops[l - 1].op->value != OP_CHECKMULTISIG) return false;
    // Three of the opcodes are not keys, so five opcodes must declare two keys.
    if (static_cast<size_t>(smallIntNumber(pops[l - 2].op->value)) != l - 3) return false;
    for (size_t i = 1; i < l - 2; ++i) {
        if (!isKeyPush(pops[i])) return false;
    }
    return true;
}

// Encoded size of one opcode: the byte, any length field, the data.
size_t encodedSize(const parsedOpcode& pop) {
    // A positive length is the whole fixed size. A negative one gives the width of the length
    // field: OP_PUSHDATA1 with 220 data bytes takes 1 + 1 + 220 = 222.
    int len = pop.op->length;
    if (len >= 1) return static_cast<size_t>(len);
    return 1 + static_cast<size_t>(-len) + pop.data.size();
}

bool isNullData(const parsedScript& pops) {
    if (pops.empty() || pops[0].op->value != OP_RETURN) return false;
    // OP_RETURN itself counts towards the limit, so the 222-byte push above reaches exactly 223
    // and still passes.
    size_t size = 1;
    for (size_t i = 1; i < pops.size(); ++i) {
        // The bound admits every opcode value up to OP_16, including the one between OP_1NEGATE
        // and OP_1, not just data pushes.
        if (pops[i].op->value > OP_16) return false;
        size += encodedSize(pops[i]);
    }
    return size <= MaxDataCarrierSize;
}

// Turns the builder's script and error pair into a Result, so a failed build cannot pass on a
// partial script.
base::Result<base::Bytes> finish(const ScriptBuilder& b) {
    auto [script, err] = b.Script();
    if (err) return base::Fail(err);
    return script;
}

base::Result<base::Bytes> payToPubKeyHashScript(base::ByteSpan hash) {
    ScriptBuilder b;
    b.AddOp(OP_DUP).AddOp(OP_HASH160).AddData(hash).AddOp(OP_EQUALVERIFY).AddOp(OP_CHECKSIG);
    return finish(b);
}

base::Result<base::Bytes> payToScriptHashScript(base::ByteSpan hash) {
    ScriptBuilder b;
    b.AddOp(OP_HASH160).AddData(hash).AddOp(OP_EQUAL);
    return finish(b);
}

base::Result<base::Bytes> payToScriptHashScript32(base::ByteSpan hash) {
    ScriptBuilder b;
    b.AddOp(OP_HASH256).AddData(hash).AddOp(OP_EQUAL);
    return finish(b);
}

base::Result<base::Bytes> payToPubKeyScript(base::ByteSpan key) {
    ScriptBuilder b;
    b.AddData(key).AddOp(OP_CHECKSIG);
    return finish(b);
}

std::string typeName(const vornutil::Address& a) {
    // Applied to a reference to a polymorphic type, typeid gives the dynamic type, not Address.
    const char* mangled = typeid(a).name();
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter. If
    // demangling fails, the mangled name is used.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace

std::string String(ScriptClass c) {
    // Indexed by the enum value, so the order must follow ScriptClass; a new class needs an entry
    // here and a new bound below.
    static const char* const scriptClassToName[] = {
        "nonstandard", "pubkey", "pubkeyhash", "scripthash", "", "multisig", "nulldata",
    };
    if (c > NullDataTy) return "Invalid";
    return scriptClassToName[c];
}

// The patterns differ in their first opcode or their length, so at most one can match and the
// order of the tests does not affect the result.
ScriptClass typeOfScript(const parsedScript& pops) {
    if (isPubKey(pops)) return PubKeyTy;
    if (isPubKeyHash(pops)) return PubKeyHashTy;
    if (isScriptHash(pops)) return ScriptHashTy;
    if (isScriptHash32(pops)) return ScriptHash32Ty;
    if (isMultiSig(pops)) return MultiSigTy;
    if (isNullData(pops)) return NullDataTy;
    return NonStandardTy;
}

ScriptClass GetScriptClass(base::ByteSpan script) {
    parsedScript pops;
    // A parse error is folded into NonStandardTy here, whereas ExtractPkScriptAddrs returns it to
    // the caller.
    if (parseScriptTemplate(script, opcodeArray(), pops)) return NonStandardTy;
    return typeOfScript(pops);
}

base::Result<MultiSigStats> CalcMultiSigStats(base::ByteSpan script) {
    parsedScript pops;
    if (auto err = parseScriptTemplate(script, opcodeArray(), pops)) return base::Fail(err);
    // Guards the indexing below and is the only shape check made: four opcodes of any kind pass,
    // so the caller must have classified the script first.
    if (pops.size() < 4) {
        return base::Fail(scriptErrorf(ErrorCode::ErrNotMultisigScript,
                                       "script {} is not a multisig script",
                                       base::HexEncode(script)));
    }
    // The key count is the second opcode from the end, the signature count the first one.
    return MultiSigStats{smallIntNumber(pops[pops.size() - 2].op->value),
                         smallIntNumber(pops[0].op->value)};
}

base::Result<base::Bytes> PayToAddrScript(const vornutil::AddressPtr& addr) {
    using namespace vornutil;
    // A null pointer fails every dynamic_cast below and so reaches the error at the end, where it
    // is named "<nil>".
    const Address* a = addr.get();
    if (auto* p = dynamic_cast<const AddressPubKeyHash*>(a))
        return payToPubKeyHashScript(p->Hash160());
    // The legacy form differs only as an address; the same hash gives the same locking script.
    if (auto* p = dynamic_cast<const LegacyAddressPubKeyHash*>(a)) {
        return payToPubKeyHashScript(p->Hash160());
    }
    if (auto* p = dynamic_cast<const AddressScriptHash*>(a))
        return payToScriptHashScript(p->Hash160());
    if (auto* p = dynamic_cast<const LegacyAddressScriptHash*>(a)) {
        return payToScriptHashScript(p->Hash160());
    }
    if (auto* p = dynamic_cast<const AddressScriptHash32*>(a)) {
        return payToScriptHashScript32(p->Hash256());
    }
    if (auto* p = dynamic_cast<const AddressPubKey*>(a))
        return payToPubKeyScript(p->ScriptAddress());
    return base::Fail(
        scriptErrorf(ErrorCode::ErrUnsupportedAddress,
                     "unable to generate payment script for unsupported address type {}",
                     a ? typeName(*a) : std::string("<nil>")));
}

base::Result<PkScriptAddrs> ExtractPkScriptAddrs(base::ByteSpan pkScript,
                                                 const chaincfg::Params& net) {
    parsedScript pops;
    if (auto err = parseScriptTemplate(pkScript, opcodeArray(), pops)) return base::Fail(err);
    PkScriptAddrs out;
    out.Class = typeOfScript(pops);
    // Drops a failed conversion silently, so Addresses can be shorter than the number of keys and
    // even than RequiredSigs.
    auto add = [&](auto result) {
        if (result) out.Addresses.push_back(std::move(*result));
    };
    switch (out.Class) {
        case PubKeyTy:
            out.RequiredSigs = 1;
            add(vornutil::NewAddressPubKey(pops[0].data, net));
            break;
        case PubKeyHashTy:
            out.RequiredSigs = 1;
            // The hash is the third opcode, after OP_DUP and OP_HASH160; in the script hash forms
            // it is the second.
            add(vornutil::NewAddressPubKeyHash(pops[2].data, net));
            break;
        case ScriptHashTy:
            out.RequiredSigs = 1;
            add(vornutil::NewAddressScriptHashFromHash(pops[1].data, net));
            break;
        case ScriptHash32Ty:
            out.RequiredSigs = 1;
            add(vornutil::NewAddressScriptHash32FromHash(pops[1].data, net));
            break;
        case MultiSigTy:
            out.RequiredSigs = smallIntNumber(pops[0].op->value);
            // Visits the keys between the two counts. Adding to i instead of subtracting from
            // size() avoids unsigned wraparound.
            for (size_t i = 1; i + 2 < pops.size(); ++i)
                add(vornutil::NewAddressPubKey(pops[i].data, net));
            break;
        case NullDataTy:
        case NonStandardTy:
            break;
    }
    return out;
}

base::Result<std::vector<base::Bytes>> PushedData(base::ByteSpan script) {
    parsedScript pops;
    if (auto err = parseScriptTemplate(script, opcodeArray(), pops)) return base::Fail(err);
    std::vector<base::Bytes> out;
    for (const auto& pop : pops) {
        if (isPush(pop)) out.emplace_back(pop.data.begin(), pop.data.end());
    }
    return out;
}

bool IsUnspendable(base::ByteSpan pkScript) {
    return !pkScript.empty() && (pkScript[0] == OP_RETURN || pkScript.size() > MaxScriptSize);
}

base::Bytes PkScript::Script() const {
    // The buffer does not record its length, so the class decides it. A default record gives an
    // empty script.
    size_t n = class_ == PubKeyHashTy ? pubKeyHashLen : class_ == ScriptHashTy ? scriptHashLen : 0;
    return base::Bytes(script_.begin(), script_.begin() + n);
}

base::Result<vornutil::AddressPtr> PkScript::Address(const chaincfg::Params& net) const {
    auto r = ExtractPkScriptAddrs(Script(), net);
    if (!r)
        return base::Fail(
            base::Wrapf(r.error(), "unable to parse address: {}", r.error().Message()));
    if (r->Addresses.empty()) {
        // Only a record not made by ComputePkScript gets here.
        return base::Fail(base::New("unable to parse address: no address in script"));
    }
    return r->Addresses[0];
}

base::Result<PkScript> ComputePkScript(base::ByteSpan sigScript) {
    if (sigScript.empty()) return base::Fail(ErrUnsupportedScriptType);
    PkScript out;
    base::Result<base::Bytes> script;
    const size_t n = sigScript.size();
    const bool keySized = n == pubKeyHashSigScriptLen || n == pubKeyHashSigScriptLen + 1;
    // Looks at the first byte of what would be the trailing 33-byte key. Testing keySized first
    // keeps the index from wrapping on short scripts.
    if (keySized && (sigScript[n - compressedPubKeyLen] == 0x02 ||
                     sigScript[n - compressedPubKeyLen] == 0x03)) {
        out.class_ = PubKeyHashTy;
        script =
            payToPubKeyHashScript(vornutil::Hash160(sigScript.subspan(n - compressedPubKeyLen)));
    } else {
        // Scripts of 106 or 107 bytes skip the push-only test, so those without a key prefix go
        // straight to the parser and can return its error instead.
        if (!keySized && !IsPushOnlyScript(sigScript)) return base::Fail(ErrUnsupportedScriptType);
        parsedScript pops;
        if (auto err = parseScriptTemplate(sigScript, opcodeArray(), pops)) return base::Fail(err);
        out.class_ = ScriptHashTy;
        // The last push is taken as the redeem script. back() is valid because the input is not
        // empty and has parsed.
        script = payToScriptHashScript(vornutil::Hash160(pops.back().data));
    }
    if (!script) return base::Fail(script.error());
    // Fits because both forms, 25 and 23 bytes, are shorter than maxLen; the rest of the array
    // stays zero.
    std::copy(script->begin(), script->end(), out.script_.begin());
    return out;
}

}  // namespace txscript
