/*
 * Turns raw transactions and scripts into JSON-ready results, and builds unsigned transactions
 * from RPC parameters. Decoding goes from hex text to bytes to a transaction or script;
 * transactions then pass through shared input and output list builders, which createTxRawResult
 * uses as well. Building runs the other way: inputs, then paid addresses with optional token data,
 * then the lock time, and last the hex encoding. The error helpers produce replies with an empty
 * result and an RPC error, and the proof handlers rely on them too.
 */
#include <fmt/format.h>

#include <cmath>

#include "base/bytes.h"
#include "base/io.h"
#include "base/textfmt.h"
#include "chaincfg/chainhash/chainhash.h"
#include "txscript/opcode.h"
#include "txscript/standard.h"
#include "vornd/config/log.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "vornutil/address.h"
#include "vornutil/amount.h"
#include "wire/tokendata.h"
#include "zoltjson/chainsvrcmds.h"
#include "zoltjson/error.h"

namespace vornd::rpc {

namespace {

// The protocol version replies encode messages with.
constexpr uint32_t replyProtocolVersion = 70016;

// Go's %q of a text: double quotes, backslash escapes for quotes, backslashes and
// control bytes.
std::string quoteText(std::string_view s) { return base::QuoteText(s); }

// Hex text as the decoders here read it: an odd length gets a leading zero.
base::Result<base::Bytes> decodePaddedHex(std::string_view text, std::string& padded) {
    // The error below quotes the padded text, not the caller's: abz is reported as 0abz, while abc
    // decodes as 0abc.
    padded = text.size() % 2 ? "0" + std::string(text) : std::string(text);
    auto b = base::HexDecode(padded);
    if (!b) return base::Fail(zoltjson::AsError(rpcDecodeHexError(padded)));
    return b;
}

}  // namespace

// Also serves a txid that does not parse, so a bad id in createrawtransaction gets the same
// message as bad hex.
zoltjson::RPCError rpcDecodeHexError(std::string_view text) {
    return zoltjson::NewRPCError(
        zoltjson::ErrRPCDecodeHexString,
        fmt::format("Argument must be hexadecimal string (not {})", quoteText(text)));
}

rpcReply rpcFail(zoltjson::RPCErrorCode code, std::string message) {
    return {{}, zoltjson::AsError(zoltjson::NewRPCError(code, std::move(message)))};
}

// For steps that fail after the request has passed its own checks, such as script generation. The
// context says which step failed; unlike with rpcFail, the caller picks no code.
rpcReply rpcInternal(std::string_view errStr, std::string_view context) {
    return {{}, zoltjson::AsError(internalRPCError(errStr, context))};
}

// A failure comes back as a finished RPC error that names the message type, so callers pass it on
// unchanged.
base::Result<std::string> messageToHex(const wire::Message& msg) {
    base::BytesWriter w;
    if (auto err = msg.VornEncode(w, replyProtocolVersion, wire::BaseEncoding)) {
        auto ctx = fmt::format("Failed to encode msg of type {}", msg.Command());
        return base::Fail(zoltjson::AsError(internalRPCError(err.Message(), ctx)));
    }
    return base::HexEncode(w.Data());
}

// A coinbase is recognised by its form: a single input whose previous outpoint has index
// 0xffffffff and a zero hash. It gets one entry with only the raw script and the sequence, since
// it spends no earlier output. All three tests must hold; two such inputs would be listed as
// ordinary ones.
std::vector<zoltjson::Vin> createVinList(const wire::MsgTx& tx) {
    std::vector<zoltjson::Vin> list;
    if (tx.TxIn.size() == 1 && tx.TxIn[0].PreviousOutPoint.Index == 0xffffffff &&
        tx.TxIn[0].PreviousOutPoint.Hash == chainhash::Hash{}) {
        zoltjson::Vin v;
        v.Coinbase = base::HexEncode(tx.TxIn[0].SignatureScript);
        v.Sequence = tx.TxIn[0].Sequence;
        list.push_back(std::move(v));
        return list;
    }
    list.reserve(tx.TxIn.size());
    for (const auto& in : tx.TxIn) {
        zoltjson::Vin v;
        v.Txid = in.PreviousOutPoint.Hash.String();
        v.Vout = in.PreviousOutPoint.Index;
        v.Sequence = in.Sequence;
        // A malformed script disassembles up to the fault, ending in "[error]".
        v.ScriptSig = zoltjson::ScriptSig{txscript::DisasmString(in.SignatureScript),
                                          base::HexEncode(in.SignatureScript)};
        list.push_back(std::move(v));
    }
    return list;
}

// A null or empty filter keeps all outputs. Otherwise an output stays if at least one of its
// addresses is in the filter, so outputs without addresses are dropped. Filter entries must have
// the exact text form that EncodeAddress gives.
std::vector<zoltjson::Vout> createVoutList(const wire::MsgTx& tx, const chaincfg::Params& params,
                                           const std::set<std::string, std::less<>>* filter) {
    std::vector<zoltjson::Vout> list;
    list.reserve(tx.TxOut.size());
    for (size_t i = 0; i < tx.TxOut.size(); i++) {
        const auto& out = tx.TxOut[i];
        zoltjson::Vout v;
        v.ScriptPubKey.Asm = txscript::DisasmString(out.PkScript);
        auto extracted = txscript::ExtractPkScriptAddrs(out.PkScript, params);
        // A failed extraction does not fail the request: the output is treated as having no
        // addresses and the default class.
        txscript::PkScriptAddrs pk = extracted ? std::move(*extracted) : txscript::PkScriptAddrs{};
        v.ScriptPubKey.Addresses.reserve(pk.Addresses.size());
        for (const auto& a : pk.Addresses) v.ScriptPubKey.Addresses.push_back(a->EncodeAddress());
        if (filter && !filter->empty()) {
            bool keep = false;
            for (const auto& a : v.ScriptPubKey.Addresses)
                if (filter->contains(a)) keep = true;
            if (!keep) continue;
        }
        // The position in the transaction, not in the returned list: if a filter keeps outputs 0
        // and 2, N reads 0 and 2, so it still identifies the output for spending.
        v.N = static_cast<uint32_t>(i);
        v.Value = vornutil::Amount(out.Value).ToBCH();
        v.ScriptPubKey.Hex = base::HexEncode(out.PkScript);
        v.ScriptPubKey.ReqSigs = pk.RequiredSigs;
        v.ScriptPubKey.Type = txscript::String(pk.Class);
        list.push_back(std::move(v));
    }
    return list;
}

// The transaction and block hashes arrive as text and are not computed here. With a null header,
// the time, block hash and confirmation fields keep their defaults and both heights go unused.
base::Result<zoltjson::TxRawResult> createTxRawResult(const chaincfg::Params& params,
                                                      const wire::MsgTx& tx, std::string txHash,
                                                      const wire::BlockHeader* blockHeader,
                                                      std::string blockHash, int32_t blkHeight,
                                                      int32_t chainHeight) {
    auto hex = messageToHex(tx);
    if (!hex) return base::Fail(hex.error());
    zoltjson::TxRawResult r;
    r.Hex = std::move(*hex);
    r.Txid = std::move(txHash);
    r.Size = tx.SerializeSize();
    r.Version = tx.Version;
    r.LockTime = tx.LockTime;
    r.Vin.emplace(createVinList(tx));
    r.Vout.emplace(createVoutList(tx, params, nullptr));
    if (blockHeader) {
        r.Time = blockHeader->Timestamp.time_since_epoch().count();
        r.Blocktime = r.Time;
        r.BlockHash = std::move(blockHash);
        // The containing block counts as the first confirmation: chain height 100 and block height
        // 98 give 3, and a block at the tip gives 1.
        r.Confirmations = static_cast<uint64_t>(
            static_cast<int64_t>(static_cast<int32_t>(1 + chainHeight - blkHeight)));
    }
    return r;
}

namespace {

// ChainParams is dereferenced without a test, so a server that handles these requests must have it
// set.
const chaincfg::Params& netParams(rpcServer& s) { return *s.Config().ChainParams; }

// Most coins that will ever exist, in BCH.
constexpr double maxAmountBCH = 21'000'000;

// A token entry of createrawtransaction as the output's token data.
base::Result<wire::TokenData> tokenFromEntry(const zoltjson::TransactionOutputCashToken& t) {
    auto fail = [](zoltjson::RPCErrorCode c, std::string m) {
        return base::Fail(zoltjson::AsError(zoltjson::NewRPCError(c, std::move(m))));
    };
    // Accepted amounts run from 1 to 2^63 - 1, so the value also fits a signed 64-bit integer.
    if (t.Amount == 0 || t.Amount >= (uint64_t(1) << 63))
        return fail(zoltjson::ErrRPCType, "Invalid token amount");
    auto cat = base::HexDecode(t.Category);
    if (!cat) return base::Fail(zoltjson::AsError(rpcDecodeHexError(t.Category)));
    // Has to precede the copy: the target is a fixed 32-byte array, and longer input would be
    // written past its end.
    if (cat->size() != 32) return fail(zoltjson::ErrRPCType, "Invalid token category");
    std::array<uint8_t, 32> category{};
    std::copy(cat->begin(), cat->end(), category.begin());
    auto commitment = base::HexDecode(t.Commitment);
    if (!commitment) return base::Fail(zoltjson::AsError(rpcDecodeHexError(t.Commitment)));
    uint8_t capability = 0;
    // Names are matched exactly, case included, so Minting or an empty text is refused rather than
    // taken as none.
    if (t.Capability == "none")
        capability = 0;
    else if (t.Capability == "mutable")
        capability = 1;
    else if (t.Capability == "minting")
        capability = 2;
    else
        return fail(zoltjson::ErrRPCType, "Invalid token capability");
    // NewTokenData can still refuse the combined fields, for example an overlong commitment; its
    // message then reaches the caller under the type error code.
    auto td = wire::NewTokenData(category, t.Amount, std::move(*commitment), capability);
    if (!td) return fail(zoltjson::ErrRPCType, td.error().Message());
    return td;
}

// Lists the address kinds an output may pay. A kind missing here, such as a bare public key, is
// refused even if it decodes, so a new payable kind has to be added before createrawtransaction
// accepts it.
bool payableKind(const vornutil::Address& a) {
    return dynamic_cast<const vornutil::AddressPubKeyHash*>(&a) ||
           dynamic_cast<const vornutil::LegacyAddressPubKeyHash*>(&a) ||
           dynamic_cast<const vornutil::AddressScriptHash*>(&a) ||
           dynamic_cast<const vornutil::LegacyAddressScriptHash*>(&a) ||
           dynamic_cast<const vornutil::AddressScriptHash32*>(&a);
}

}  // namespace

// Inputs are taken as given: the handler neither looks up the outpoints nor compares input value
// with output value. Refusals return before the encoding step, so a half-built transaction is not
// sent.
rpcReply handleCreateRawTransaction(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::CreateRawTransactionCmd>();
    const auto& params = netParams(s);
    // This range makes the narrowing to 32 bits near the end lossless: 4294967295 passes and
    // 4294967296 is refused.
    if (c.LockTime && (*c.LockTime < 0 || *c.LockTime > int64_t(0xffffffff)))
        return rpcFail(zoltjson::ErrRPCInvalidParameter, "Locktime out of range");

    wire::MsgTx tx(1);
    for (const auto& in : c.Inputs) {
        auto h = chainhash::NewHashFromStr(in.Txid);
        if (!h) return {{}, zoltjson::AsError(rpcDecodeHexError(in.Txid))};
        wire::TxIn txIn = wire::NewTxIn(wire::NewOutPoint(*h, in.Vout), {});
        // Consensus ignores the lock time when all inputs carry the maximum sequence, so a
        // non-zero lock time lowers each input to 0xfffffffe. An absent or zero one leaves the
        // inputs final.
        if (c.LockTime && *c.LockTime != 0) txIn.Sequence = wire::MaxTxInSequenceNum - 1;
        tx.AddTxIn(std::move(txIn));
    }

    // Each address yields one output. The lower bound is written as a negated comparison so that
    // NaN, which compares false with everything, is refused along with zero and negative amounts.
    for (const auto& [addrText, amount] : c.Amounts) {
        // Above the coin supply the conversion to satoshi would overflow.
        if (!(amount > 0) || amount > maxAmountBCH)
            return rpcFail(zoltjson::ErrRPCType, "Invalid amount");
        auto addr = vornutil::DecodeAddress(addrText, params);
        if (!addr)
            return rpcFail(zoltjson::ErrRPCInvalidAddressOrKey,
                           "Invalid address or key: " + addr.error().Message());
        // The kind and network tests come before the script is made, so a well-formed but
        // unsuitable address gets an address error instead of an internal one.
        if (!payableKind(**addr))
            return rpcFail(zoltjson::ErrRPCInvalidAddressOrKey, "Invalid address or key");
        if (!(*addr)->IsForNet(params))
            return rpcFail(zoltjson::ErrRPCInvalidAddressOrKey,
                           "Invalid address: " + addrText + " is for the wrong network");
        auto script = txscript::PayToAddrScript(*addr);
        if (!script)
            return rpcInternal(script.error().Message(),
                               "Failed to generate pay-to-address script");
        auto value = vornutil::NewAmount(amount);
        if (!value) return rpcInternal(value.error().Message(), "Failed to convert amount");
        wire::TxOut out = wire::NewTxOut(*value, std::move(*script));
        if (c.CashTokens) {
            for (const auto& t : *c.CashTokens) {
                // Entries are matched by exact address text, so another spelling of the same
                // address does not match. One bad matching entry fails the whole request, while an
                // entry that matches no output is skipped without being checked.
                if (t.Address != addrText) continue;
                auto td = tokenFromEntry(t);
                if (!td) return {{}, td.error()};
                out.TokenData = std::move(*td);
            }
        }
        tx.AddTxOut(std::move(out));
    }
    if (c.LockTime) tx.LockTime = static_cast<uint32_t>(*c.LockTime);

    auto hex = messageToHex(tx);
    if (!hex) return {{}, hex.error()};
    return {rpcResult::Of(std::move(*hex)), {}};
}

rpcReply handleDecodeRawTransaction(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::DecodeRawTransactionCmd>();
    std::string padded;
    auto bytes = decodePaddedHex(c.HexTx, padded);
    if (!bytes) return {{}, bytes.error()};
    wire::MsgTx tx;
    base::BytesReader r(*bytes);
    if (auto err = tx.Deserialize(r))
        return rpcFail(zoltjson::ErrRPCDeserialization, "TX decode failed: " + err.Message());
    zoltjson::TxRawDecodeResult res;
    res.Txid = tx.TxHash().String();
    res.Version = tx.Version;
    res.Locktime = tx.LockTime;
    // No filter and no block data here: the transaction comes from the caller, so all its outputs
    // are listed and nothing is said about confirmations.
    res.Vin.emplace(createVinList(tx));
    res.Vout.emplace(createVoutList(tx, netParams(s), nullptr));
    return {rpcResult::Of(std::move(res)), {}};
}

rpcReply handleDecodeScript(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::DecodeScriptCmd>();
    const auto& params = netParams(s);
    std::string padded;
    auto script = decodePaddedHex(c.HexScript, padded);
    if (!script) return {{}, script.error()};
    zoltjson::DecodeScriptResult res;
    res.Asm = txscript::DisasmString(*script);
    auto extracted = txscript::ExtractPkScriptAddrs(*script, params);
    // A script whose extraction fails still gets an answer, because the disassembly and the P2SH
    // address are made from the script bytes alone.
    txscript::PkScriptAddrs pk = extracted ? std::move(*extracted) : txscript::PkScriptAddrs{};
    for (const auto& a : pk.Addresses) res.Addresses.push_back(a->EncodeAddress());
    res.ReqSigs = pk.RequiredSigs;
    res.Type = txscript::String(pk.Class);
    auto p2sh = vornutil::NewAddressScriptHash(*script, params);
    if (!p2sh)
        return rpcInternal(p2sh.error().Message(),
                           "Failed to convert script to pay-to-script-hash");
    // Left out for a script that already is pay-to-script-hash, since script hash evaluation does
    // not nest.
    if (pk.Class != txscript::ScriptHashTy) res.P2sh = (*p2sh)->EncodeAddress();
    return {rpcResult::Of(std::move(res)), {}};
}

}  // namespace vornd::rpc
