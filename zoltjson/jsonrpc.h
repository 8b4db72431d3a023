// The JSON-RPC request and response envelopes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zoltjson/jsonrpcerr.h"
#include "zoltjson/value.h"

namespace zoltjson {

template <>
struct TypeName<RPCErrorCode> {
    static constexpr std::string_view value = "RPCErrorCode";
};
ZOLT_RECORD(RPCError, ZF(Code).json("code").omitempty(), ZF(Message).json("message").omitempty());

// One request. Every member is always written; Params absent is written as null.
struct Request {
    std::string Jsonrpc;
    std::string Method;
    // The positional parameters, each an encoded JSON text; absent when the request
    // carried something other than a list.
    std::optional<std::vector<std::string>> Params;
    Value ID;
};

// One response. Every member is always written.
struct Response {
    std::string Jsonrpc;
    std::string Result = "null";  // encoded JSON text
    std::optional<RPCError> Error;
    Value ID;
};

// Accepted ids: null, a string or a number.
bool IsValidIDType(const Value& id);

// Makes a request from already-encoded parameters. A version other than exactly
// "1.0" or "2.0" becomes "1.0"; a bad id fails with ErrInvalidType.
base::Result<Request> NewRequest(std::string_view rpcVersion, const Value& id,
                                 std::string_view method, std::vector<std::string> params);

// Makes a response holding marshalledResult unchanged; version rule and id check as
// for NewRequest.
base::Result<Response> NewResponse(std::string_view rpcVersion, const Value& id,
                                   std::string marshalledResult, const RPCError* rpcErr);

// The encoded response for an encoded result ("null" for none).
base::Result<std::string> MarshalResponseRaw(std::string_view rpcVersion, const Value& id,
                                             std::string marshalledResult, const RPCError* rpcErr);

// Encodes result (nullptr for none), then the response around it.
template <class T>
base::Result<std::string> MarshalResponse(std::string_view rpcVersion, const Value& id,
                                          const T& result, const RPCError* rpcErr) {
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
        return MarshalResponseRaw(rpcVersion, id, "null", rpcErr);
    } else {
        auto text = Marshal(result);
        if (!text) return base::Fail(text.error());
        return MarshalResponseRaw(rpcVersion, id, std::move(*text), rpcErr);
    }
}

std::string EncodeRequest(const Request& r);
std::string EncodeResponse(const Response& r);

// Decodes one request object (or null, read as an object without members). Params
// pass through generic values: numbers come back in the writer's form (1.0 as 1,
// 1e3 as 1000; integers that fit 64 bits exact) and object members sorted by key.
base::Result<Request> DecodeRequest(std::string_view json);
base::Result<Request> RequestFromValue(const Value& v);

// Decodes a response as a client receives it; Result keeps the raw text sent.
base::Result<Response> DecodeResponse(std::string_view json);

// Parses JSON text with the package's depth limit.
base::Result<Value> ParseJSON(std::string_view json);

}  // namespace zoltjson
