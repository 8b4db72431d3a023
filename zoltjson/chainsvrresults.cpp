/*
 * Writes transaction inputs by hand, since the keys depend on whether the input is a coinbase.
 * Both input records share one template.
 */
#include "zoltjson/chainsvrresults.h"

namespace zoltjson {
namespace {

template <class V>
void encodeInput(base::JSONWriter& w, const V& v, const std::optional<PrevOut>* prevOut) {
    w.BeginObject();
    if (v.IsCoinBase()) {
        w.Key("coinbase");
        w.String(v.Coinbase);
    } else {
        w.Key("txid");
        w.String(v.Txid);
        w.Key("vout");
        w.Uint(v.Vout);
        w.Key("scriptSig");
        Encode(w, v.ScriptSig);
        // The pointer is null for Vin, which has no such field; the optional is empty when no
        // output was supplied.
        if (prevOut && *prevOut) {
            w.Key("prevOut");
            Encode(w, **prevOut);
        }
    }
    w.Key("sequence");
    w.Uint(v.Sequence);
    w.EndObject();
}

}  // namespace

void zoltEncode(base::JSONWriter& w, const Vin& v) { encodeInput(w, v, nullptr); }
void zoltEncode(base::JSONWriter& w, const VinPrevOut& v) { encodeInput(w, v, &v.PrevOut); }

}  // namespace zoltjson
