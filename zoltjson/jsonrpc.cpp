/*
 * Builds, encodes and decodes JSON-RPC envelopes, and carries RPC errors inside the general error
 * type. On the way out, the constructors check the id and settle the version, and the encoders
 * then write the members in a fixed order, inserting parameters and results as JSON text that is
 * already encoded. On the way in, a request goes through a generic value and its parameters are
 * written out again, while a response is split into raw members so that its result text survives
 * unchanged. Failures come back as error results rather than as half-filled envelopes.
 */
#include "zoltjson/jsonrpc.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include "zoltjson/error.h"

namespace zoltjson {

const RPCError ErrRPCInvalidRequest{static_cast<RPCErrorCode>(-32600), "Invalid request"};
const RPCError ErrRPCMethodNotFound{static_cast<RPCErrorCode>(-32601), "Method not found"};
const RPCError ErrRPCInvalidParams{static_cast<RPCErrorCode>(-32602), "Invalid parameters"};
const RPCError ErrRPCInternal{static_cast<RPCErrorCode>(-32603), "Internal error"};
const RPCError ErrRPCParse{static_cast<RPCErrorCode>(-32700), "Parse error"};

// The cast makes fmt print the code as a number, as in "-5: Block not found".
std::string RPCError::Error() const {
    return fmt::format("{}: {}", static_cast<int32_t>(Code), Message);
}

RPCError NewRPCError(RPCErrorCode code, std::string message) { return {code, std::move(message)}; }

base::Error AsError(RPCError e) { return base::MakeError<RPCErrorObject>(std::move(e)); }

// Returns null when err holds another kind of error. The pointer leads into the error object, so
// it must not be used once that object is gone.
const RPCError* AsRPCError(const base::Error& err) {
    auto* o = err.As<RPCErrorObject>();
    return o ? &o->rpcErr : nullptr;
}

bool IsValidIDType(const Value& id) { return !(id.is_bool() || id.is_array() || id.is_object()); }

namespace {

// The comparison is exact: "2.0 " with a trailing space becomes "1.0".
std::string normVersion(std::string_view v) {
    return v == "1.0" || v == "2.0" ? std::string(v) : std::string("1.0");
}

// An empty error means the id is accepted, and it tests as false in the callers. Past the first
// line only a bool, an array or an object can remain, so the last branch of the type text needs no
// test.
base::Error checkID(const Value& id) {
    if (IsValidIDType(id)) return {};
    std::string_view t = id.is_bool() ? "bool" : id.is_array() ? "[]any" : "map[string]any";
    return makeError(ErrInvalidType, fmt::format("the id of type '{}' is invalid", t));
}

// Parser depth limit: generic values are walked recursively.
constexpr size_t maxDepth = 1000;

}  // namespace

base::Result<Value> ParseJSON(std::string_view json) {
    boost::json::parse_options opt;
    // Boost.JSON stops at 32 levels by default, so this raises the limit as well as setting one.
    opt.max_depth = maxDepth;
    boost::system::error_code ec;
    // With the error_code overload, malformed text is reported through ec instead of an exception.
    Value v = boost::json::parse(boost::json::string_view(json.data(), json.size()), ec, {}, opt);
    if (ec) return base::Fail(base::New(ec.message()));
    return v;
}

base::Result<Request> NewRequest(std::string_view rpcVersion, const Value& id,
                                 std::string_view method, std::vector<std::string> params) {
    if (auto err = checkID(id)) return base::Fail(err);
    Request r;
    r.Jsonrpc = normVersion(rpcVersion);
    r.Method = std::string(method);
    // The parameters are not parsed here. Each must already be one valid JSON text, because
    // EncodeRequest copies it out raw.
    r.Params = std::move(params);
    r.ID = id;
    return r;
}

base::Result<Response> NewResponse(std::string_view rpcVersion, const Value& id,
                                   std::string marshalledResult, const RPCError* rpcErr) {
    if (auto err = checkID(id)) return base::Fail(err);
    Response r;
    r.Jsonrpc = normVersion(rpcVersion);
    r.Result = std::move(marshalledResult);
    // A null rpcErr leaves Error absent, which is encoded as null. The error is copied, so the
    // caller's object need not outlive the response.
    if (rpcErr) r.Error = *rpcErr;
    r.ID = id;
    return r;
}

base::Result<std::string> MarshalResponseRaw(std::string_view rpcVersion, const Value& id,
                                             std::string marshalledResult, const RPCError* rpcErr) {
    auto r = NewResponse(rpcVersion, id, std::move(marshalledResult), rpcErr);
    if (!r) return base::Fail(r.error());
    return EncodeResponse(*r);
}

std::string EncodeRequest(const Request& r) {
    base::JSONWriter w;
    w.BeginObject();
    w.Key("jsonrpc");
    w.String(r.Jsonrpc);
    w.Key("method");
    w.String(r.Method);
    w.Key("params");
    // An empty list is written as [], an absent one as null.
    if (r.Params) {
        w.BeginArray();
        for (const auto& p : *r.Params) w.Raw(p);
        w.EndArray();
    } else {
        w.Null();
    }
    w.Key("id");
    internal::encodeValue(w, r.ID);
    w.EndObject();
    return w.Take();
}

std::string EncodeResponse(const Response& r) {
    base::JSONWriter w;
    w.BeginObject();
    w.Key("jsonrpc");
    w.String(r.Jsonrpc);
    w.Key("result");
    // An empty Result would leave the key without a value and break the JSON, so null is written
    // for it.
    w.Raw(r.Result.empty() ? std::string_view("null") : std::string_view(r.Result));
    w.Key("error");
    Encode(w, r.Error);
    w.Key("id");
    internal::encodeValue(w, r.ID);
    w.EndObject();
    return w.Take();
}

// GCC 12 misreads the move of the optional list into the result as a read of
// uninitialised memory.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
base::Result<Request> RequestFromValue(const Value& v) {
    if (!v.is_null() && !v.is_object())
        return base::Fail(base::Errorf("json: cannot unmarshal {} into a request object",
                                       internal::jsonKindName(v)));
    Request r;
    // A null gives empty strings, a null id and an empty parameter list, as an object without
    // members does.
    if (v.is_null()) {
        r.Params = std::vector<std::string>{};
        return r;
    }
    const auto& o = v.get_object();
    if (auto* id = o.if_contains("id")) r.ID = *id;
    for (const char* k : {"method", "jsonrpc"}) {
        auto* m = o.if_contains(k);
        if (!m) continue;
        // A null counts as a wrong type here too, whereas DecodeResponse skips a null jsonrpc.
        if (!m->is_string())
            return base::Fail(
                base::Errorf("json: cannot unmarshal {} into request member \"{}\" of type string",
                             internal::jsonKindName(*m), k));
        (k[0] == 'm' ? r.Method : r.Jsonrpc) = std::string(m->get_string());
    }
    auto* p = o.if_contains("params");
    // A missing member means an empty list, unlike a member that is present but not a list.
    if (!p) {
        r.Params = std::vector<std::string>{};
        return r;
    }
    // Any other value than a list leaves the request without one.
    if (!p->is_array()) return r;
    std::vector<std::string> params;
    params.reserve(p->get_array().size());
    for (const auto& e : p->get_array()) {
        // Each parameter gets its own writer, as it is stored as a separate text: [1.50,"a"]
        // becomes the two entries 1.5 and "a".
        base::JSONWriter w;
        internal::encodeValue(w, e);
        // A number beyond the float range reads as an infinity.
        if (w.Err()) return base::Fail(w.Err());
        params.push_back(w.Take());
    }
    r.Params = std::move(params);
    return r;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

base::Result<Request> DecodeRequest(std::string_view json) {
    auto v = ParseJSON(json);
    if (!v) return base::Fail(v.error());
    return RequestFromValue(*v);
}

base::Result<Response> DecodeResponse(std::string_view json) {
    // Splitting into raw member texts, instead of parsing the whole, is what lets Result keep its
    // spacing and number forms.
    auto members = base::JSONObjectMembers(json);
    if (!members) return base::Fail(members.error());
    Response r;
    r.Jsonrpc.clear();
    for (const auto& m : *members) {
        // The key is still JSON text with its quotes, so parsing it strips them and resolves
        // escapes.
        auto key = ParseJSON(m.key);
        if (!key) return base::Fail(key.error());
        std::string k(key->get_string());
        // Lowercasing makes "Result" match as well. The cast to unsigned char is needed because
        // tolower is undefined for negative values other than EOF.
        for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (k == "result") {
            // A response without this member keeps the default "null", so the caller sees the same
            // as for an explicit null.
            r.Result = std::string(m.value);
            continue;
        }
        // Other members are skipped before their values are parsed.
        if (k != "jsonrpc" && k != "error" && k != "id") continue;
        auto v = ParseJSON(m.value);
        if (!v) return base::Fail(v.error());
        if (k == "id") {
            r.ID = *v;
        } else if (k == "jsonrpc") {
            if (v->is_null()) continue;
            if (!v->is_string())
                return base::Fail(base::Errorf(
                    "json: cannot unmarshal {} into response member \"jsonrpc\" of type string",
                    internal::jsonKindName(*v)));
            r.Jsonrpc = std::string(v->get_string());
        } else {
            DecodeError e;
            if (!Decode(*v, r.Error, e)) {
                // A decoder error of its own takes precedence; otherwise the message is made from
                // the kind found and the type expected.
                if (e.err) return base::Fail(e.err);
                return base::Fail(base::Errorf(
                    "json: cannot unmarshal {} into response error of type {}", e.got, e.expected));
            }
        }
    }
    return r;
}

}  // namespace zoltjson
