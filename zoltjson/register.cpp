/*
 * Keeps the process-wide table that ties method names to command record types, and converts
 * between typed commands and requests by walking a record's field table. Registration checks the
 * whole record before it writes to the maps, so the conversions can rely on the rules it enforced:
 * optional fields come last and defaults decode into their field's type. Public calls reach the
 * maps through registry(), which loads the built-in methods on first use. One shared mutex guards
 * the maps; the two conversions copy what they need under it and do the encoding or decoding after
 * letting it go.
 */
#include "zoltjson/register.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "zoltjson/error.h"

namespace zoltjson {

std::string String(UsageFlag f) {
    uint32_t v = f;
    if (v == 0) return "0x0";
    // Table order is the order of the names in the text, so 3 gives
    // "UFWalletOnly|UFWebsocketOnly".
    static constexpr std::pair<uint32_t, const char*> names[] = {
        {UFWalletOnly, "UFWalletOnly"},
        {UFWebsocketOnly, "UFWebsocketOnly"},
        {UFNotification, "UFNotification"},
    };
    std::string s;
    // Bits are cleared from v as their names are written, so the remainder is what has no name.
    // With 12, bit 4 gives "UFNotification|" and 8 is left; the trailing bar is dropped and "|0x8"
    // follows.
    for (auto [bit, name] : names) {
        if (v & bit) {
            s += name;
            s += '|';
            v &= ~bit;
        }
    }
    if (!s.empty() && s.back() == '|') s.pop_back();
    if (v != 0) s += fmt::format("|0x{:x}", v);
    // With no known bit set, as in 8, s is just "|0x8" and the leading bar has to go.
    if (!s.empty() && s.front() == '|') s.erase(0, 1);
    return s;
}

namespace internal {
namespace {

// The maps change together: a successful registration writes all of them under registerLock. Take
// the lock shared to read and exclusive to write.
struct Registry {
    std::shared_mutex registerLock;
    // The transparent std::less<> lets find and contains take a string_view without building a
    // std::string.
    std::map<std::string, const TypeInfo*, std::less<>> methodToConcreteType;
    std::map<std::string, methodInfo, std::less<>> methodToInfo;
    // Keyed by the address of the type description, one name per type. Registering the same record
    // under a second name replaces the entry, and MarshalCmd then writes the later name.
    std::map<const TypeInfo*, std::string> concreteTypeToMethod;
};

// The bare registry, without loading the built-ins. Code that runs inside registerBuiltins has to
// use this one, because entering registry() again while its static is being initialised is
// undefined behaviour.
Registry& storage() {
    static Registry r;
    return r;
}

// The registry with the built-in methods in it.
Registry& registry() {
    // A function-local static is initialised once, and other threads that arrive meanwhile wait
    // for it, so no caller gets a half-filled table. The comma expression just gives the static a
    // value to hold.
    static const bool once = (registerBuiltins(), true);
    (void)once;
    return storage();
}

// Moves t down through nested Ref types and returns one star per step: for an optional of an
// optional int32 the result is "**" and t ends at int32. The caller's pointer is changed, so pass
// a copy.
std::string refPrefix(const TypeInfo*& t) {
    std::string p;
    while (t->kind == Kind::Ref) {
        p += '*';
        t = t->elem;
    }
    return p;
}

// The exclusive lock spans the duplicate test and the insertion, so two threads cannot both find
// the name free. Writes to the maps come after the last check, which is why an early return leaves
// the registry as it was.
base::Error registerCmd(Registry& reg, std::string_view method, const TypeInfo* cmdType,
                        UsageFlag flags) {
    std::unique_lock lock(reg.registerLock);
    if (reg.methodToConcreteType.contains(method))
        return makeError(ErrDuplicateMethod,
                         fmt::format("method \"{}\" is already registered", method));
    // The known bits are 1, 2 and 4, so their combinations end at 7 and a value from 8 up has an
    // unknown bit.
    if (static_cast<uint32_t>(flags) >= 8)
        return makeError(
            ErrInvalidUsageFlags,
            fmt::format("invalid usage flags specified for method {}: {}", method, String(flags)));
    if (cmdType->kind != Kind::Ref)
        return makeError(ErrInvalidType, fmt::format("type must be *struct not '{} ({})'",
                                                     cmdType->name, kindName(cmdType)));
    // The maps store the record beneath the Ref wrapper, not the wrapper, since that is the type a
    // Cmd carries and MarshalCmd searches for.
    const TypeInfo* rt = cmdType->elem;
    if (rt->kind != Kind::Record)
        return makeError(ErrInvalidType, fmt::format("type must be *struct not '{} (*{})'",
                                                     cmdType->name, kindName(rt)));
    const RecordInfo& rec = *rt->record;
    methodInfo info;
    info.flags = flags;
    int numOpt = 0;
    for (size_t i = 0; i < rec.fields.size(); i++) {
        const FieldInfo& f = rec.fields[i];
        // A Ref field is an optional parameter. One level is allowed: kt is the type beneath it,
        // which may be neither Any nor another Ref.
        bool optional = f.type->kind == Kind::Ref;
        const TypeInfo* kt = optional ? f.type->elem : f.type;
        if (kt->kind == Kind::Any || kt->kind == Kind::Ref) {
            // Starts again from f.type and not kt, so that the message shows every level: '**int32
            // (**int32)'.
            const TypeInfo* base = f.type;
            std::string prefix = refPrefix(base);
            return makeError(ErrUnsupportedFieldType,
                             fmt::format("unsupported field type '{} ({}{})' (field name \"{}\")",
                                         f.type->name, prefix, kindName(base), f.name));
        }
        // Parameters are matched by position, and the counts below treat the required ones as a
        // prefix, so a required field may not follow an optional one.
        if (optional) {
            numOpt++;
        } else if (numOpt > 0) {
            return makeError(ErrNonOptionalField,
                             fmt::format("all fields after the first optional field must also be "
                                         "optional (field name \"{}\")",
                                         f.name));
        }
        if (!f.def.empty()) {
            if (!optional)
                return makeError(ErrNonOptionalDefault,
                                 fmt::format("required fields must not have a default specified "
                                             "(field name \"{}\")",
                                             f.name));
            // A trial decode into a throwaway value. It proves that the default text fits the
            // field, which is why UnmarshalCmd can decode the same text later without looking at
            // the result.
            auto v = kt->make();
            DecodeError e;
            if (!decodeRaw(kt, f.def, v.get(), e))
                return makeError(
                    ErrMismatchedDefault,
                    fmt::format("default value of \"{}\" is the wrong type (field name \"{}\")",
                                f.def, f.name));
            info.defaults.emplace_back(static_cast<int>(i), std::string(f.def));
        }
    }
    // For a required S followed by optional A and B this gives 3 at most, 2 optional and 1
    // required.
    info.maxParams = static_cast<int>(rec.fields.size());
    info.numOptParams = numOpt;
    info.numReqParams = info.maxParams - numOpt;
    std::string m(method);
    reg.methodToConcreteType[m] = rt;
    reg.methodToInfo[m] = std::move(info);
    reg.concreteTypeToMethod[rt] = m;
    return {};
}

}  // namespace

// Some words differ from the enum names: List is "slice", Record "struct", Any "interface" and Ref
// "ptr". Numbers carry their width, as in "int64". Error texts are built from these words, so
// changing one changes messages.
std::string kindName(const TypeInfo* t) {
    switch (t->kind) {
        case Kind::Bool:
            return "bool";
        case Kind::Int:
            return "int" + std::to_string(t->bits);
        case Kind::Uint:
            return "uint" + std::to_string(t->bits);
        case Kind::Float:
            return "float" + std::to_string(t->bits);
        case Kind::String:
            return "string";
        case Kind::List:
            return "slice";
        case Kind::Map:
            return "map";
        case Kind::Record:
            return "struct";
        case Kind::Any:
            return "interface";
        case Kind::Ref:
            return "ptr";
    }
    return "invalid";
}

base::Error lookupMethod(std::string_view method, const TypeInfo*& recordType, methodInfo& info) {
    Registry& reg = registry();
    std::shared_lock lock(reg.registerLock);
    auto it = reg.methodToConcreteType.find(method);
    if (it == reg.methodToConcreteType.end())
        return makeError(ErrUnregisteredMethod, fmt::format("\"{}\" is not registered", method));
    recordType = it->second;
    // The result of find needs no check, because registerCmd writes both maps under one lock. A
    // copy is handed out since storeUsage may change the stored entry once the lock is released.
    info = reg.methodToInfo.find(method)->second;
    return {};
}

// An unregistered method is ignored without a report, and a second call replaces the earlier text.
void storeUsage(std::string_view method, const std::string& usage) {
    Registry& reg = registry();
    std::unique_lock lock(reg.registerLock);
    auto it = reg.methodToInfo.find(method);
    if (it != reg.methodToInfo.end()) it->second.usage = usage;
}

// Both ends are inclusive: with 1 required and 2 at most, 1 and 2 pass while 0 and 3 fail. Without
// optional parameters the message gives a single expected count.
base::Error checkNumParams(int numParams, const methodInfo& info) {
    if (numParams >= info.numReqParams && numParams <= info.maxParams) return {};
    if (info.numReqParams == info.maxParams)
        return makeError(ErrNumParams,
                         fmt::format("wrong number of params (expected {}, received {})",
                                     info.numReqParams, numParams));
    return makeError(ErrNumParams,
                     fmt::format("wrong number of params (expected between {} and {}, received {})",
                                 info.numReqParams, info.maxParams, numParams));
}

namespace {
// These four characters are the whitespace JSON permits around a value. The result is a view into
// the caller's text and must not outlive it.
std::string_view trimJSONSpace(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}
}  // namespace

// Takes one of two routes: a type with its own raw decoder gets the trimmed text, and other types
// are decoded from a parsed Value.
bool decodeRaw(const TypeInfo* t, std::string_view raw, void* dst, DecodeError& e) {
    const TypeInfo* target = t->kind == Kind::Ref ? t->elem : t;
    if (target->decodeRaw) {
        std::string_view s = trimJSONSpace(raw);
        // Tested before emplace, so null leaves an optional field absent and a plain one with the
        // value it had.
        if (s == "null") return true;
        void* p = t->kind == Kind::Ref ? t->emplace(dst) : dst;
        if (auto err = target->decodeRaw(s, p)) {
            e.err = err;
            return false;
        }
        return true;
    }
    auto v = ParseJSON(raw);
    if (!v) {
        e.err = v.error();
        return false;
    }
    return t->decode(*v, dst, e);
}

}  // namespace internal

using namespace internal;

base::Error RegisterCmd(std::string_view method, const TypeInfo* cmdType, UsageFlag flags) {
    return registerCmd(registry(), method, cmdType, flags);
}

void MustRegisterCmd(std::string_view method, const TypeInfo* cmdType, UsageFlag flags) {
    if (auto err = RegisterCmd(method, cmdType, flags)) {
        // A string_view need not end in a zero byte, hence the explicit length for %.*s.
        std::fprintf(stderr, "failed to register type \"%.*s\": %s\n",
                     static_cast<int>(method.size()), method.data(), err.Message().c_str());
        std::abort();
    }
}

void internal::registerBuiltinCmd(std::string_view method, const TypeInfo* cmdType,
                                  UsageFlag flags) {
    if (auto err = registerCmd(storage(), method, cmdType, flags)) {
        std::fprintf(stderr, "failed to register type \"%.*s\": %s\n",
                     static_cast<int>(method.size()), method.data(), err.Message().c_str());
        std::abort();
    }
}

// Fields go out in record order, each encoded to its own JSON text. The type is looked up before
// the data is checked, so a null record of an unregistered type is reported as unregistered.
base::Result<std::string> MarshalCmd(std::string_view rpcVersion, const Value& id, const Cmd& cmd) {
    std::string method;
    {
        Registry& reg = registry();
        std::shared_lock lock(reg.registerLock);
        auto it =
            cmd.Type() ? reg.concreteTypeToMethod.find(cmd.Type()) : reg.concreteTypeToMethod.end();
        if (it == reg.concreteTypeToMethod.end())
            return base::Fail(makeError(
                ErrUnregisteredMethod, fmt::format("\"{}\" is not registered",
                                                   cmd.Type() ? cmd.Type()->name : std::string())));
        method = it->second;
    }
    if (!cmd) return base::Fail(makeError(ErrInvalidType, "the specified command is nil"));
    std::vector<std::string> params;
    for (const auto& f : cmd.Type()->record->fields) {
        const void* v = f.cat(cmd.Data());
        const TypeInfo* t = f.type;
        // The first absent optional field ends the list.
        if (t->kind == Kind::Ref && !t->has(v)) break;
        base::JSONWriter w;
        t->encode(w, v);
        // Encoding fails on a value JSON cannot express, such as NaN in a floating-point field.
        if (w.Err()) return base::Fail(w.Err());
        params.push_back(w.Take());
    }
    auto req = NewRequest(rpcVersion, id, method, std::move(params));
    if (!req) return base::Fail(req.error());
    return EncodeRequest(*req);
}

base::Result<Cmd> UnmarshalCmd(const Request& r) {
    const TypeInfo* rt = nullptr;
    methodInfo info;
    if (auto err = lookupMethod(r.Method, rt, info)) return base::Fail(err);
    const RecordInfo* rec = rt->record;
    static const std::vector<std::string> none;
    // Missing Params are read as an empty list. The static vector lets params be a reference in
    // both cases, so the parameter texts are not copied.
    const auto& params = r.Params ? *r.Params : none;
    int n = static_cast<int>(params.size());
    // Has to come before the loop, as it keeps i within rec->fields.
    if (auto err = checkNumParams(n, info)) return base::Fail(err);
    Cmd cmd(rt, rt->make());
    for (int i = 0; i < n; i++) {
        const FieldInfo& f = rec->fields[i];
        DecodeError e;
        if (!decodeRaw(f.type, params[i], f.at(cmd.Data()), e)) {
            // A filled expected marks a type mismatch, reported with both types; otherwise the
            // text of e.err is passed on. Parameter numbers count from 1.
            if (!e.expected.empty())
                return base::Fail(makeError(
                    ErrInvalidType, fmt::format("parameter #{} '{}' must be type {} (got {})",
                                                i + 1, f.lower, e.expected, e.got)));
            return base::Fail(
                makeError(ErrInvalidType, fmt::format("parameter #{} '{}' failed to unmarshal: {}",
                                                      i + 1, f.lower, e.err.Message())));
        }
    }
    for (const auto& [pos, text] : info.defaults) {
        // Position alone decides: an explicit null counts as sent. For getblock, ["h"] gets the
        // default verbosity 1, while ["h", null] leaves it absent.
        if (pos < n) continue;
        const FieldInfo& f = rec->fields[pos];
        DecodeError e;
        decodeRaw(f.type, text, f.at(cmd.Data()), e);
    }
    return cmd;
}

base::Result<UsageFlag> MethodUsageFlags(std::string_view method) {
    Registry& reg = registry();
    std::shared_lock lock(reg.registerLock);
    auto it = reg.methodToInfo.find(method);
    if (it == reg.methodToInfo.end())
        return base::Fail(
            makeError(ErrUnregisteredMethod, fmt::format("\"{}\" is not registered", method)));
    return it->second.flags;
}

std::vector<std::string> RegisteredCmdMethods() {
    Registry& reg = registry();
    std::unique_lock lock(reg.registerLock);
    std::vector<std::string> out;
    out.reserve(reg.methodToInfo.size());
    for (const auto& [m, _] : reg.methodToInfo) out.push_back(m);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace zoltjson
