/*
 * Turns generic JSON values into typed C++ values and back into text. Decoding is driven by field
 * tables: decodeRecord pairs each JSON member with a field and calls the decoder held in that
 * field's type, which comes back here for numbers and nested records. Decoders return false on
 * failure, with the expected type and what the JSON held left in DecodeError. That description of
 * the JSON reuses the encoder for numbers.
 */
#include "zoltjson/value.h"

#include <algorithm>
#include <cmath>

namespace zoltjson::internal {

std::string jsonKindName(const Value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "bool";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return "number";
        case boost::json::kind::string:
            return "string";
        case boost::json::kind::array:
            return "array";
        case boost::json::kind::object:
            return "object";
    }
    return "value";
}

void encodeValue(base::JSONWriter& w, const Value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            w.Null();
            return;
        case boost::json::kind::bool_:
            w.Bool(v.get_bool());
            return;
        case boost::json::kind::int64:
            w.Int(v.get_int64());
            return;
        case boost::json::kind::uint64:
            w.Uint(v.get_uint64());
            return;
        case boost::json::kind::double_:
            w.Float(v.get_double());
            return;
        case boost::json::kind::string:
            w.String(v.get_string());
            return;
        case boost::json::kind::array:
            w.BeginArray();
            for (const auto& e : v.get_array()) encodeValue(w, e);
            w.EndArray();
            return;
        case boost::json::kind::object: {
            const auto& o = v.get_object();
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(o.size());
            for (const auto& kv : o) members.push_back(&kv);
            // Sorting pointers avoids copying the members and leaves the source object as it was.
            // Keys are unique within an object, so the unstable sort still gives one fixed output.
            std::sort(members.begin(), members.end(),
                      [](auto* a, auto* b) { return a->key() < b->key(); });
            w.BeginObject();
            for (auto* kv : members) {
                w.Key(kv->key());
                encodeValue(w, kv->value());
            }
            w.EndObject();
            return;
        }
    }
}

// Returns false so that a decoder can report the error and fail in one return statement.
bool mismatch(const Value& v, std::string expected, DecodeError& e) {
    e.expected = std::move(expected);
    e.got = jsonKindName(v);
    return false;
}

namespace {
std::string numberText(const Value& v) {
    base::JSONWriter w;
    encodeValue(w, v);
    return "number " + w.Take();
}
}  // namespace

// The lower bound counts only for signed targets. For an int8 target (-128 to 127), -129 fails on
// lo and 200 on hi. The outputs may be written even when the range check fails, so use them only
// after a true result.
bool decodeInt(const Value& v, int64_t lo, uint64_t hi, bool isSigned, const std::string& name,
               int64_t& si, uint64_t& ui, DecodeError& e) {
    bool ok = false;
    if (v.is_int64()) {
        int64_t x = v.get_int64();
        if (isSigned) {
            // Negative values must skip the cast: -1 would become the largest uint64_t and fail
            // the upper bound.
            ok = x >= lo && (x < 0 || static_cast<uint64_t>(x) <= hi);
            si = x;
        } else {
            ok = x >= 0 && static_cast<uint64_t>(x) <= hi;
            ui = static_cast<uint64_t>(x);
        }
    } else if (v.is_uint64()) {
        uint64_t x = v.get_uint64();
        // No lower check is needed, and for a signed target hi is at most the int64_t maximum, so
        // an accepted value fits si.
        ok = x <= hi;
        si = static_cast<int64_t>(x);
        ui = x;
    } else if (v.is_double()) {
        // A fraction, or a number too large for any integer type.
        e.expected = name;
        // A whole number held as a double, such as 1.0, is refused here too.
        e.got = numberText(v);
        return false;
    } else {
        return mismatch(v, name, e);
    }
    if (!ok) {
        e.expected = name;
        e.got = numberText(v);
    }
    return ok;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
bool decodeFloat(const Value& v, double& out, DecodeError& e) {
    if (v.is_int64()) {
        out = static_cast<double>(v.get_int64());
    } else if (v.is_uint64()) {
        out = static_cast<double>(v.get_uint64());
    } else if (v.is_double()) {
        out = v.get_double();
    } else {
        return mismatch(v, "float64", e);
    }
    return true;
}

namespace {
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
}  // namespace

// Fields with no matching member keep their value. If two members match one field, both are
// decoded into it in turn. A failure leaves the fields decoded earlier changed.
bool decodeRecord(const RecordInfo& info, const Value& v, void* rec, DecodeError& e) {
    if (!v.is_object()) return mismatch(v, std::string(info.name), e);
    for (const auto& kv : v.get_object()) {
        std::string_view k = kv.key();
        const FieldInfo* f = nullptr;
        for (const auto& fi : info.fields) {
            if (fi.JSONName() == k) {
                f = &fi;
                break;
            }
        }
        // Runs only after every field has failed the exact test, so an exact key wins over an
        // earlier field differing only in case.
        if (!f) {
            for (const auto& fi : info.fields) {
                if (equalFold(fi.JSONName(), k)) {
                    f = &fi;
                    break;
                }
            }
        }
        if (!f) continue;
        // The decoder casts this untyped address back to the field's type, so rec must point to
        // the record type that info describes.
        if (!f->type->decode(kv.value(), f->at(rec), e)) return false;
    }
    return true;
}

}  // namespace zoltjson::internal
