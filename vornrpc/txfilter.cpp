/*
 * Holds a stream's watch sets and decides which transactions match them. Client messages are
 * decoded into outpoints, addresses, data pushes, token ids and flags, and dispatchAddress routes
 * an address to the set for its type, for adding and removing alike. MatchAndUpdate tests a
 * transaction against all of these and edits the outpoint set as it goes. Its answers therefore
 * depend on order: a spend matches through its outpoint only if the paying transaction went
 * through the filter first, or the client named that outpoint.
 */
#include "vornrpc/txfilter.h"

#include <fmt/format.h>

#include <algorithm>

#include "slp/slp.h"
#include "txscript/opcode.h"
#include "txscript/standard.h"
#include "vornrpc/log.h"

namespace vornrpc {

namespace {

// Data pushes above this size cannot appear in a standard script.
constexpr size_t maxDataElementSize = 520;

// Requires at least N bytes in b, since copy_n checks no bounds; callers compare the size first.
template <size_t N>
std::array<uint8_t, N> arrayOf(base::ByteSpan b) {
    std::array<uint8_t, N> a{};
    std::copy_n(b.begin(), N, a.begin());
    return a;
}

// One routing serves both operations, so a removal looks in the very set the addition used. Legacy
// and current forms of an address share a set keyed by hash, so one form can remove what the other
// added.
template <class Op>
void dispatchAddress(const vornutil::Address& a, Op&& op, txFilter& f) {
    if (auto* p = dynamic_cast<const vornutil::AddressPubKeyHash*>(&a)) {
        op(f.pubKeyHashes, p->Hash160());
    } else if (auto* l = dynamic_cast<const vornutil::LegacyAddressPubKeyHash*>(&a)) {
        op(f.pubKeyHashes, l->Hash160());
    } else if (auto* s = dynamic_cast<const vornutil::AddressScriptHash*>(&a)) {
        op(f.scriptHashes, s->Hash160());
    } else if (auto* ls = dynamic_cast<const vornutil::LegacyAddressScriptHash*>(&a)) {
        op(f.scriptHashes, ls->Hash160());
    } else if (auto* k = dynamic_cast<const vornutil::AddressPubKey*>(&a)) {
        base::Bytes ser = k->ScriptAddress();
        // A key of any other length is left out without an error.
        if (ser.size() == 33) {
            op(f.compressedPubKeys, arrayOf<33>(ser));
        } else if (ser.size() == 65) {
            op(f.uncompressedPubKeys, arrayOf<65>(ser));
        }
    } else {
        log().Infof("Unknown address type: {}", a.EncodeAddress());
        // The encoded text is the key, and outputMatches looks up the same encoding.
        op(f.fallbacks, a.EncodeAddress());
    }
}

// The call is a template because the sets hold different element types. Adding a value twice
// stores it once, so a single removal undoes both.
struct adder {
    template <class Set, class V>
    void operator()(Set& s, const V& v) const {
        s.insert(v);
    }
};
struct remover {
    template <class Set, class V>
    void operator()(Set& s, const V& v) const {
        s.erase(v);
    }
};

// Fails when the hash bytes are not of hash length, so no partial outpoint reaches the set.
base::Result<wire::OutPoint> outpointOf(const pb::Transaction::Input::Outpoint& o) {
    auto h = chainhash::NewHash(base::AsBytes(o.hash()));
    if (!h) return std::unexpected(h.error());
    return wire::OutPoint{*h, o.index()};
}

base::Result<vornutil::AddressPtr> decodeFilterAddress(const std::string& text,
                                                       const chaincfg::Params& params) {
    auto a = vornutil::DecodeAddress(text, params);
    if (!a) {
        return std::unexpected(
            base::Errorf("unable to decode address '{}': {}", text, a.error().Message()));
    }
    return a;
}

// One watched address is enough for a script that names several. If no address matches, or none
// can be extracted, the script's data pushes are still tried.
bool outputMatches(const txFilter& f, base::ByteSpan script, const chaincfg::Params& params) {
    if (auto addrs = txscript::ExtractPkScriptAddrs(script, params)) {
        for (const auto& a : addrs->Addresses) {
            if (auto* p = dynamic_cast<const vornutil::AddressPubKeyHash*>(a.get())) {
                if (f.pubKeyHashes.contains(p->Hash160())) return true;
            } else if (auto* l = dynamic_cast<const vornutil::LegacyAddressPubKeyHash*>(a.get())) {
                if (f.pubKeyHashes.contains(l->Hash160())) return true;
            } else if (auto* s = dynamic_cast<const vornutil::AddressScriptHash*>(a.get())) {
                if (f.scriptHashes.contains(s->Hash160())) return true;
            } else if (auto* ls = dynamic_cast<const vornutil::LegacyAddressScriptHash*>(a.get())) {
                if (f.scriptHashes.contains(ls->Hash160())) return true;
            } else if (auto* k = dynamic_cast<const vornutil::AddressPubKey*>(a.get())) {
                base::Bytes ser = k->ScriptAddress();
                bool found = false;
                if (ser.size() == 33) {
                    found = f.compressedPubKeys.contains(arrayOf<33>(ser));
                } else if (ser.size() == 65) {
                    found = f.uncompressedPubKeys.contains(arrayOf<65>(ser));
                } else {
                    log().Warnf("Skipping rescanned pubkey of unknown serialized length {}",
                                ser.size());
                    // Goes on to the script's next address, skipping the key hash lookup below.
                    continue;
                }
                // Watching a key hash also catches outputs paying the bare key. The reverse does
                // not hold: a watched key is not hashed to match pay-to-public-key-hash outputs.
                if (found || f.pubKeyHashes.contains(k->AddressPubKeyHash()->Hash160())) {
                    return true;
                }
            } else if (f.fallbacks.contains(a->EncodeAddress())) {
                return true;
            }
        }
    }
    if (auto elems = txscript::ExtractDataElements(script)) {
        for (const auto& e : *elems) {
            // Pushes are compared whole, in the hex form AddDataElement stores; a push merely
            // containing a watched element does not match.
            if (f.dataElements.contains(base::HexEncode(e))) return true;
        }
    }
    return false;
}

}  // namespace

chainhash::Hash tokenIDFromBytes(base::ByteSpan b) {
    chainhash::Hash h;
    std::copy_n(b.begin(), std::min(b.size(), chainhash::HashSize), h.bytes.begin());
    return h;
}

void txFilter::AddAddress(const vornutil::Address& a) { dispatchAddress(a, adder{}, *this); }
void txFilter::RemoveAddress(const vornutil::Address& a) { dispatchAddress(a, remover{}, *this); }

void txFilter::AddDataElement(base::ByteSpan data) { dataElements.insert(base::HexEncode(data)); }
void txFilter::RemoveDataElement(base::ByteSpan data) { dataElements.erase(base::HexEncode(data)); }

base::Error txFilter::AddRPCFilter(const pb::TransactionFilter* f, const chaincfg::Params& params) {
    // A null filter changes nothing, whereas an empty message goes on to clear the flags below.
    if (!f) return {};
    for (const auto& o : f->outpoints()) {
        auto op = outpointOf(o);
        if (!op) return op.error();
        AddOutpoint(*op);
    }
    for (const auto& text : f->addresses()) {
        auto a = decodeFilterAddress(text, params);
        if (!a) return a.error();
        AddAddress(**a);
    }
    for (const auto& d : f->data_elements()) {
        // An element of 520 bytes is stored; one of 521 is skipped and the call still succeeds.
        if (d.size() <= maxDataElementSize) AddDataElement(base::AsBytes(d));
    }
    // The sets accumulate over calls, but this flag is overwritten each time. When it is set,
    // matchAllSlp keeps its earlier value and the message's token ids are not read; they are read
    // only when both flags are off. An error above returns before any flag changes.
    matchAll = f->all_transactions();
    if (!matchAll) {
        matchAllSlp = f->all_slp_transactions();
        if (!matchAllSlp) {
            for (const auto& id : f->slp_token_ids())
                AddSlpTokenID(tokenIDFromBytes(base::AsBytes(id)));
        }
    }
    return {};
}

base::Error txFilter::RemoveRPCFilter(const pb::TransactionFilter* f,
                                      const chaincfg::Params& params) {
    if (!f) return {};
    for (const auto& o : f->outpoints()) {
        auto op = outpointOf(o);
        if (!op) return op.error();
        RemoveOutpoint(*op);
    }
    for (const auto& text : f->addresses()) {
        auto a = decodeFilterAddress(text, params);
        if (!a) return a.error();
        RemoveAddress(**a);
    }
    // No size check is needed, since erasing an element that was never stored does nothing.
    for (const auto& d : f->data_elements()) RemoveDataElement(base::AsBytes(d));
    if (f->all_transactions()) matchAll = false;
    // Unlike in AddRPCFilter, token ids are handled whatever the flags say.
    for (const auto& id : f->slp_token_ids()) RemoveSlpTokenID(tokenIDFromBytes(base::AsBytes(id)));
    return {};
}

bool txFilter::MatchAndUpdate(const vornutil::Tx& tx, const chaincfg::Params& params) {
    // There is no early return even when this starts out true: the loops below must still keep the
    // outpoint set current, or later spends would be missed once match-all is switched off.
    bool matched = matchAll;
    const wire::MsgTx& m = *tx.MsgTx();
    if (!m.TxOut.empty()) {
        // An SLP message is recognised only in the first output.
        if (auto msg = slp::ParseSlpScript(m.TxOut[0].PkScript)) {
            if (matchAllSlp) {
                matched = true;
            } else if (slpTokenIds.contains(slp::TokenIDOf(*msg, tx.Hash()))) {
                matched = true;
            }
        }
    }
    for (const auto& in : m.TxIn) {
        // The erase is test and update in one, so a second transaction spending the same outpoint
        // no longer matches here.
        if (outpoints.erase(in.PreviousOutPoint) > 0) matched = true;
    }
    const chainhash::Hash& hash = tx.Hash();
    for (size_t i = 0; i < m.TxOut.size(); ++i) {
        if (outputMatches(*this, m.TxOut[i].PkScript, params)) {
            // Only outputs that match by script are followed. A match through a flag or a token id
            // alone adds no outpoint.
            outpoints.insert(wire::OutPoint{hash, static_cast<uint32_t>(i)});
            matched = true;
        }
    }
    return matched;
}

}  // namespace vornrpc
