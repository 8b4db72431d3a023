// The registry of JSON-RPC methods: each name with its command record type and usage
// flags, filled once with the built-in methods before any other use, and the
// conversions between requests and typed commands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zoltjson/jsonrpc.h"
#include "zoltjson/value.h"

namespace zoltjson {

enum UsageFlag : uint32_t {
    UFWalletOnly = 1,     // served by the wallet program, not the node
    UFWebsocketOnly = 2,  // only on a websocket connection
    UFNotification = 4,   // a notification from server to client
};
constexpr UsageFlag operator|(UsageFlag a, UsageFlag b) {
    return static_cast<UsageFlag>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

// "0x0"; else the names of the known bits joined by "|", then "|0x" and the hex of
// any unknown bits ("UFNotification|0x8").
std::string String(UsageFlag f);

// A command record of some registered type, as the registry hands it out.
class Cmd {
  public:
    Cmd() = default;
    Cmd(const TypeInfo* type, std::shared_ptr<void> data) : type_(type), data_(std::move(data)) {}
    template <class T>
    static Cmd Of(T v) {
        return Cmd(typeOf<T>(), std::make_shared<T>(std::move(v)));
    }

    // The record as a T, or null when it is of another type.
    template <class T>
    T* As() const {
        return type_ == typeOf<T>() ? static_cast<T*>(data_.get()) : nullptr;
    }
    const TypeInfo* Type() const { return type_; }
    void* Data() const { return data_.get(); }
    explicit operator bool() const { return data_ != nullptr; }

  private:
    const TypeInfo* type_ = nullptr;
    std::shared_ptr<void> data_;
};

// Registers method with the record type that cmdType refers to (a Ref type: a
// reference to a record). Checks the record's field table; nothing is stored on
// failure.
base::Error RegisterCmd(std::string_view method, const TypeInfo* cmdType, UsageFlag flags);
template <class T>
base::Error RegisterCmd(std::string_view method, UsageFlag flags) {
    return RegisterCmd(method, typeOf<std::optional<T>>(), flags);
}
// RegisterCmd, stopping the program on failure.
void MustRegisterCmd(std::string_view method, const TypeInfo* cmdType, UsageFlag flags);
template <class T>
void MustRegisterCmd(std::string_view method, UsageFlag flags) {
    MustRegisterCmd(method, typeOf<std::optional<T>>(), flags);
}

// The JSON text of the request for a registered command record.
base::Result<std::string> MarshalCmd(std::string_view rpcVersion, const Value& id, const Cmd& cmd);
template <class T>
base::Result<std::string> MarshalCmd(std::string_view rpcVersion, const Value& id, const T* cmd) {
    return MarshalCmd(
        rpcVersion, id,
        Cmd(typeOf<T>(),
            cmd ? std::shared_ptr<void>(std::shared_ptr<void>(), const_cast<T*>(cmd)) : nullptr));
}

// A new command record of the request's method, its fields decoded from the
// parameters and the defaults filled in.
base::Result<Cmd> UnmarshalCmd(const Request& r);

base::Result<UsageFlag> MethodUsageFlags(std::string_view method);

// Every registered method, ascending by bytes.
std::vector<std::string> RegisteredCmdMethods();

// A new command record from text arguments, converted by each field's type (the
// client's command line). Optional fields after the arguments stay absent.
base::Result<Cmd> NewCmd(std::string_view method, const std::vector<std::string>& args);

namespace internal {

struct methodInfo {
    int maxParams = 0;
    int numReqParams = 0;
    int numOptParams = 0;
    std::vector<std::pair<int, std::string>> defaults;  // position, JSON text
    UsageFlag flags{};
    std::string usage;
};

// A copy of the method's record type and info under the read lock.
base::Error lookupMethod(std::string_view method, const TypeInfo*& recordType, methodInfo& info);
void storeUsage(std::string_view method, const std::string& usage);
base::Error checkNumParams(int numParams, const methodInfo& info);
// Decodes the raw JSON text of one value into dst of type t.
bool decodeRaw(const TypeInfo* t, std::string_view raw, void* dst, DecodeError& e);
base::Error assignField(int paramNum, std::string_view fieldName, const TypeInfo* dest, void* dst,
                        const std::string& src);
// The kind name as messages give it ("int64", "slice", "struct", "ptr"...).
std::string kindName(const TypeInfo* t);
void registerBuiltins();
// Registration from inside registerBuiltins (the registry is not usable yet).
void registerBuiltinCmd(std::string_view method, const TypeInfo* cmdType, UsageFlag flags);
template <class T>
void reg(std::string_view method, UsageFlag flags) {
    registerBuiltinCmd(method, typeOf<std::optional<T>>(), flags);
}

}  // namespace internal

}  // namespace zoltjson
