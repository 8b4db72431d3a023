// How records describe themselves: one table of fields per record (name, type,
// JSON key, left out when empty, default, usage text), from which encoding,
// decoding, the registry's checks, usage and help texts are all derived.
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cctype>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zoltjson {

// A generic JSON value; numbers keep int64/uint64 exactly when they fit.
using Value = boost::json::value;

// The kinds of value a record field can hold. Ref is one level of reference: an
// optional value, absent or present.
enum class Kind : uint8_t { Bool, Int, Uint, Float, String, List, Map, Record, Any, Ref };

// A failed decoding: a type mismatch (expected type name and what the JSON held:
// "string", "number 1.5", ...) or another failure.
struct DecodeError {
    std::string expected;
    std::string got;
    base::Error err;
    explicit operator bool() const { return !expected.empty() || err; }
};

struct RecordInfo;

// The run-time description of one C++ type, with type-erased operations on a
// value of it (void* points at such a value).
struct TypeInfo {
    Kind kind;
    std::string name;                // as messages name it: "int64", "[]string", "*TemplateRequest"
    int bits = 0;                    // Int, Uint, Float
    const TypeInfo* elem = nullptr;  // List element, Map value, Ref target
    const RecordInfo* record = nullptr;  // Record
    bool (*decode)(const Value&, void*, DecodeError&) = nullptr;
    // Reads the raw JSON text of a value, for types with a decoder of their own.
    base::Error (*decodeRaw)(std::string_view, void*) = nullptr;
    void (*encode)(base::JSONWriter&, const void*) = nullptr;
    std::shared_ptr<void> (*make)() = nullptr;
    // Ref: make present (a zero target) and return the target.
    void* (*emplace)(void*) = nullptr;
    bool (*has)(const void*) = nullptr;  // Ref: present
    // Scalars: store a converted value (Int, Uint, Float, Bool, String kinds).
    void (*setInt)(void*, int64_t) = nullptr;
    void (*setUint)(void*, uint64_t) = nullptr;
    void (*setFloat)(void*, double) = nullptr;
    void (*setBool)(void*, bool) = nullptr;
    void (*setString)(void*, std::string) = nullptr;
};

// The run-time view of one record field.
struct FieldInfo {
    std::string_view name;  // as declared: "Verbosity"
    std::string lower;      // "verbosity"
    std::string_view key;   // JSON key; empty: none declared (the name is used)
    bool omitEmpty = false;
    std::string_view def;    // jsonrpcdefault
    std::string_view usage;  // jsonrpcusage
    const TypeInfo* type = nullptr;
    void* (*at)(void*) = nullptr;
    const void* (*cat)(const void*) = nullptr;
    std::string_view JSONName() const { return key.empty() ? name : key; }
};

struct RecordInfo {
    std::string_view name;
    std::vector<FieldInfo> fields;
};

// One entry of a record's field table.
template <class R, class T>
struct Field {
    using Type = T;
    std::string_view name;
    T R::*ptr;
    std::string_view jsonKey{};
    bool omit = false;
    std::string_view dflt{};
    std::string_view usageText{};

    // The JSON key.
    constexpr Field json(std::string_view k) const {
        Field f = *this;
        f.jsonKey = k;
        return f;
    }
    // Left out when empty (false, zero, "", an empty list or map, an absent value).
    constexpr Field omitempty() const {
        Field f = *this;
        f.omit = true;
        return f;
    }
    // The default of an optional field, as JSON text.
    constexpr Field def(std::string_view d) const {
        Field f = *this;
        f.dflt = d;
        return f;
    }
    // Replaces the field's generated usage text.
    constexpr Field usage(std::string_view u) const {
        Field f = *this;
        f.usageText = u;
        return f;
    }
    std::string_view JSONName() const { return jsonKey.empty() ? name : jsonKey; }
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*ptr) {
    return {name, ptr};
}

// Specialised by ZOLT_RECORD for every record: its name and field table.
template <class R>
struct Describe;

// Describes record Rec by its fields in order: ZOLT_RECORD(GetBlockCmd, ZF(Hash),
// ZF(Verbosity).def("1")). Used inside namespace zoltjson.
#define ZOLT_RECORD(Rec, ...)                                        \
    template <>                                                      \
    struct Describe<Rec> {                                           \
        using R = Rec;                                               \
        static constexpr std::string_view name = #Rec;               \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    }
#define ZF(n) ::zoltjson::field(#n, &R::n)
// A record written inline in a field of another record: it has no name of its own.
#define ZOLT_INLINE_RECORD(Rec, ...)                                 \
    template <>                                                      \
    struct Describe<Rec> {                                           \
        using R = Rec;                                               \
        static constexpr std::string_view name = "";                 \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    }

template <class T>
concept IsRecord = requires {
    Describe<T>::fields;
};

// A string type with a name of its own (a sub-command text).
template <class Tag>
struct NamedString : std::string {
    using std::string::string;
    NamedString(std::string s) : std::string(std::move(s)) {}
};

// A list that a producer may never have made: written as null while absent, as []
// once made empty.
template <class T>
struct List : std::optional<std::vector<T>> {
    using std::optional<std::vector<T>>::optional;
    using std::optional<std::vector<T>>::operator=;
    List(std::vector<T> v) : std::optional<std::vector<T>>(std::move(v)) {}
};

// Names of named types: specialised next to each such type.
template <class T>
struct TypeName;

// Hooks a type may supply through argument-dependent lookup:
//   void zoltEncode(base::JSONWriter&, const T&)           its own encoding
//   bool zoltDecode(const Value&, T&, DecodeError&)         its own decoding
//   base::Error zoltDecodeRaw(std::string_view, T&)         decoding of the raw text
template <class T>
concept HasEncode = requires(base::JSONWriter& w, const T& v) {
    zoltEncode(w, v);
};
template <class T>
concept HasDecode = requires(const Value& j, T& v, DecodeError& e) {
    { zoltDecode(j, v, e) } -> std::same_as<bool>;
};
template <class T>
concept HasDecodeRaw = requires(std::string_view s, T& v) {
    { zoltDecodeRaw(s, v) } -> std::same_as<base::Error>;
};

template <class T>
const TypeInfo* typeOf();

namespace internal {

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};
template <class T>
struct isList : std::false_type {};
template <class T>
struct isList<List<T>> : std::true_type {};
template <class T>
struct isMap : std::false_type {};
template <class T>
struct isMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct isNamedString : std::false_type {};
template <class Tag>
struct isNamedString<NamedString<Tag>> : std::true_type {};

template <class T>
constexpr bool isInt = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The kind of a JSON value as decoding errors name it.
std::string jsonKindName(const Value& v);
// Encodes a generic value, object members in ascending key order.
void encodeValue(base::JSONWriter& w, const Value& v);
bool decodeRecord(const RecordInfo& info, const Value& v, void* rec, DecodeError& e);

template <class T>
std::string intName() {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
}

// Whether the field is left out under "left out when empty".
template <class T>
bool isEmpty(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
        return v == T{};
    } else if constexpr (std::is_same_v<T, std::string> || isNamedString<T>::value) {
        return v.empty();
    } else if constexpr (isVector<T>::value || isMap<T>::value) {
        return v.empty();
    } else if constexpr (isList<T>::value) {
        return !v || v->empty();
    } else if constexpr (isOptional<T>::value) {
        return !v.has_value();
    } else if constexpr (std::is_same_v<T, Value>) {
        return v.is_null();
    } else {
        return false;  // records are never empty
    }
}

// The record's JSON keys, encoded once.
template <class T>
const auto& encodedKeys() {
    static const auto keys = std::apply(
        [](const auto&... f) {
            auto enc = [](std::string_view k) {
                std::string s;
                base::AppendJSONString(s, k);
                return s;
            };
            (void)enc;  // records without fields
            return std::array<std::string, sizeof...(f)>{enc(f.JSONName())...};
        },
        Describe<T>::fields);
    return keys;
}

}  // namespace internal

// Writes v as JSON. Failures (NaN, infinities) are kept in the writer.
template <class T>
void Encode(base::JSONWriter& w, const T& v) {
    using namespace internal;
    if constexpr (HasEncode<T>) {
        zoltEncode(w, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.Bool(v);
    } else if constexpr (std::is_enum_v<T>) {
        Encode(w, static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (isInt<T> && std::is_signed_v<T>) {
        w.Int(v);
    } else if constexpr (isInt<T>) {
        w.Uint(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.Float(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        w.String(v);
    } else if constexpr (isOptional<T>::value) {
        if (v)
            Encode(w, *v);
        else
            w.Null();
    } else if constexpr (isVector<T>::value) {
        w.BeginArray();
        for (const auto& e : v) Encode(w, e);
        w.EndArray();
    } else if constexpr (isList<T>::value) {
        if (v)
            Encode(w, *v);
        else
            w.Null();
    } else if constexpr (isMap<T>::value) {
        w.BeginObject();
        for (const auto& [k, e] : v) {
            w.Key(k);
            Encode(w, e);
        }
        w.EndObject();
    } else if constexpr (std::is_same_v<T, Value>) {
        encodeValue(w, v);
    } else if constexpr (IsRecord<T>) {
        const auto& keys = encodedKeys<T>();
        size_t i = 0;
        w.BeginObject();
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        const auto& m = v.*(f.ptr);
                        size_t k = i++;
                        if (f.omit && isEmpty(m)) return;
                        w.EncodedKey(keys[k]);
                        Encode(w, m);
                    }(),
                    ...);
            },
            Describe<T>::fields);
        w.EndObject();
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}

// The JSON text of v, or the encoding failure.
template <class T>
base::Result<std::string> Marshal(const T& v) {
    base::JSONWriter w;
    Encode(w, v);
    if (w.Err()) return base::Fail(w.Err());
    return w.Take();
}

namespace internal {
bool decodeInt(const Value& v, int64_t lo, uint64_t hi, bool isSigned, const std::string& name,
               int64_t& si, uint64_t& ui, DecodeError& e);
bool decodeFloat(const Value& v, double& out, DecodeError& e);
bool mismatch(const Value& v, std::string expected, DecodeError& e);
}  // namespace internal

// Decodes a generic value into v. A null leaves v untouched (an optional target
// becomes absent); the first failure stops the decoding.
template <class T>
bool Decode(const Value& j, T& v, DecodeError& e) {
    using namespace internal;
    if constexpr (HasDecode<T>) {
        if (j.is_null()) return true;
        return zoltDecode(j, v, e);
    } else if constexpr (isOptional<T>::value || isList<T>::value) {
        if (j.is_null()) {
            v.reset();
            return true;
        }
        if (!v) v.emplace();
        return Decode(j, *v, e);
    } else {
        if (j.is_null()) return true;
        if constexpr (std::is_same_v<T, bool>) {
            if (!j.is_bool()) return mismatch(j, typeOf<T>()->name, e);
            v = j.get_bool();
            return true;
        } else if constexpr (std::is_enum_v<T> || isInt<T>) {
            using U = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                         std::type_identity<T>>::type;
            int64_t si = 0;
            uint64_t ui = 0;
            if (!decodeInt(j, std::numeric_limits<U>::min(), std::numeric_limits<U>::max(),
                           std::is_signed_v<U>, typeOf<T>()->name, si, ui, e))
                return false;
            v = static_cast<T>(std::is_signed_v<U> ? static_cast<U>(si) : static_cast<U>(ui));
            return true;
        } else if constexpr (std::is_floating_point_v<T>) {
            double d;
            if (!decodeFloat(j, d, e)) return false;
            v = static_cast<T>(d);
            return true;
        } else if constexpr (std::is_same_v<T, std::string> || isNamedString<T>::value) {
            if (!j.is_string()) return mismatch(j, typeOf<T>()->name, e);
            v = T(std::string(j.get_string()));
            return true;
        } else if constexpr (isVector<T>::value) {
            if (!j.is_array()) return mismatch(j, typeOf<T>()->name, e);
            const auto& a = j.get_array();
            v.clear();
            v.resize(a.size());
            for (size_t i = 0; i < a.size(); i++)
                if (!Decode(a[i], v[i], e)) return false;
            return true;
        } else if constexpr (isMap<T>::value) {
            if (!j.is_object()) return mismatch(j, typeOf<T>()->name, e);
            for (const auto& kv : j.get_object()) {
                auto& slot = v[std::string(kv.key())];
                if (!Decode(kv.value(), slot, e)) return false;
            }
            return true;
        } else if constexpr (std::is_same_v<T, Value>) {
            v = j;
            return true;
        } else if constexpr (IsRecord<T>) {
            return decodeRecord(*typeOf<T>()->record, j, &v, e);
        } else {
            static_assert(sizeof(T) == 0, "type has no JSON form");
        }
    }
}

namespace internal {

template <class T>
std::string typeNameOf() {
    if constexpr (requires { TypeName<T>::value; }) {
        return std::string(TypeName<T>::value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (isInt<T>) {
        return intName<T>();
    } else if constexpr (std::is_same_v<T, double>) {
        return "float64";
    } else if constexpr (std::is_same_v<T, float>) {
        return "float32";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (isOptional<T>::value) {
        return "*" + typeOf<typename T::value_type>()->name;
    } else if constexpr (isVector<T>::value) {
        return "[]" + typeOf<typename T::value_type>()->name;
    } else if constexpr (isList<T>::value) {
        return typeOf<typename T::value_type>()->name;
    } else if constexpr (isMap<T>::value) {
        return "map[string]" + typeOf<typename T::mapped_type>()->name;
    } else if constexpr (std::is_same_v<T, Value>) {
        return "any";
    } else if constexpr (IsRecord<T>) {
        return std::string(Describe<T>::name);
    } else {
        static_assert(sizeof(T) == 0, "type has no name");
    }
}

template <class T>
constexpr Kind kindOf() {
    if constexpr (std::is_same_v<T, bool>)
        return Kind::Bool;
    else if constexpr (std::is_enum_v<T>)
        return std::is_signed_v<std::underlying_type_t<T>> ? Kind::Int : Kind::Uint;
    else if constexpr (isInt<T>)
        return std::is_signed_v<T> ? Kind::Int : Kind::Uint;
    else if constexpr (std::is_floating_point_v<T>)
        return Kind::Float;
    else if constexpr (std::is_same_v<T, std::string> || isNamedString<T>::value)
        return Kind::String;
    else if constexpr (isOptional<T>::value)
        return Kind::Ref;
    else if constexpr (isVector<T>::value || isList<T>::value)
        return Kind::List;
    else if constexpr (isMap<T>::value)
        return Kind::Map;
    else if constexpr (std::is_same_v<T, Value>)
        return Kind::Any;
    else
        return Kind::Record;
}

template <class R>
RecordInfo makeRecordInfo() {
    RecordInfo info;
    info.name = Describe<R>::name;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    using F = std::remove_cvref_t<decltype(f)>;
                    using T = typename F::Type;
                    FieldInfo fi;
                    fi.name = f.name;
                    for (char c : f.name)
                        fi.lower.push_back(
                            static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
                    fi.key = f.jsonKey;
                    fi.omitEmpty = f.omit;
                    fi.def = f.dflt;
                    fi.usage = f.usageText;
                    fi.type = typeOf<T>();
                    info.fields.push_back(std::move(fi));
                }(),
                ...);
        },
        Describe<R>::fields);
    // Accessors need the member pointer as a constant: fill them by index.
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((
             info.fields[I].at = [](void* r) -> void* {
                 return &(static_cast<R*>(r)->*(std::get<I>(Describe<R>::fields).ptr));
             },
             info.fields[I].cat = [](const void* r) -> const void* {
                 return &(static_cast<const R*>(r)->*(std::get<I>(Describe<R>::fields).ptr));
             }),
         ...);
    }
    (std::make_index_sequence<std::tuple_size_v<decltype(Describe<R>::fields)>>{});
    return info;
}

template <class T>
TypeInfo makeTypeInfo() {
    TypeInfo t;
    t.kind = kindOf<T>();
    t.name = typeNameOf<T>();
    if constexpr (std::is_enum_v<T>) {
        t.bits = sizeof(T) * 8;
    } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
        t.bits = sizeof(T) * 8;
    }
    t.decode = [](const Value& j, void* p, DecodeError& e) {
        return Decode(j, *static_cast<T*>(p), e);
    };
    if constexpr (HasDecodeRaw<T>)
        t.decodeRaw = [](std::string_view s, void* p) {
            return zoltDecodeRaw(s, *static_cast<T*>(p));
        };
    t.encode = [](base::JSONWriter& w, const void* p) { Encode(w, *static_cast<const T*>(p)); };
    t.make = []() -> std::shared_ptr<void> { return std::make_shared<T>(); };
    if constexpr (isOptional<T>::value) {
        t.elem = typeOf<typename T::value_type>();
        t.emplace = [](void* p) -> void* { return &static_cast<T*>(p)->emplace(); };
        t.has = [](const void* p) { return static_cast<const T*>(p)->has_value(); };
    } else if constexpr (isVector<T>::value) {
        t.elem = typeOf<typename T::value_type>();
    } else if constexpr (isList<T>::value) {
        t.elem = typeOf<typename T::value_type::value_type>();
    } else if constexpr (isMap<T>::value) {
        t.elem = typeOf<typename T::mapped_type>();
    } else if constexpr (std::is_same_v<T, bool>) {
        t.setBool = [](void* p, bool b) { *static_cast<T*>(p) = b; };
    } else if constexpr (std::is_enum_v<T> || isInt<T>) {
        t.setInt = [](void* p, int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
        t.setUint = [](void* p, uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
    } else if constexpr (std::is_floating_point_v<T>) {
        t.setFloat = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); };
    } else if constexpr (std::is_same_v<T, std::string> || isNamedString<T>::value) {
        t.setString = [](void* p, std::string s) { *static_cast<T*>(p) = T(std::move(s)); };
    }
    return t;
}

}  // namespace internal

// The description of T, made once.
template <class T>
const TypeInfo* typeOf() {
    if constexpr (IsRecord<T>) {
        static const RecordInfo record = internal::makeRecordInfo<T>();
        static const TypeInfo info = [] {
            TypeInfo t = internal::makeTypeInfo<T>();
            t.record = &record;
            return t;
        }();
        return &info;
    } else {
        static const TypeInfo info = internal::makeTypeInfo<T>();
        return &info;
    }
}

}  // namespace zoltjson
