// Commands from text arguments: the client's conversion of each word into the type
// of its record field.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "zoltjson/error.h"
#include "zoltjson/register.h"

namespace zoltjson {
namespace internal {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Underscores only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
    char saw = '^';
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' &&
        (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); i++) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// An unsigned number in base 10 or with a base prefix (0x, 0o or 0, 0b); fails on
// bad syntax or a value beyond 64 bits.
std::optional<uint64_t> parseUint(std::string_view s0) {
    std::string_view s = s0;
    if (s.empty()) return std::nullopt;
    unsigned base = 10;
    bool underscores = false;
    if (s[0] == '0') {
        underscores = true;
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    uint64_t n = 0;
    for (char c : s) {
        unsigned d;
        if (c == '_' && underscores) continue;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (lower(c) >= 'a' && lower(c) <= 'z')
            d = static_cast<unsigned>(lower(c) - 'a' + 10);
        else
            return std::nullopt;
        if (d >= base) return std::nullopt;
        if (n > (UINT64_MAX - d) / base) return std::nullopt;
        n = n * base + d;
    }
    if (underscores && !underscoreOK(s0)) return std::nullopt;
    return n;
}

std::optional<int64_t> parseInt(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    auto u = parseUint(s);
    if (!u) return std::nullopt;
    if (neg) {
        if (*u > uint64_t{1} << 63) return std::nullopt;
        return static_cast<int64_t>(0 - *u);
    }
    if (*u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*u);
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A 64-bit float in decimal or hexadecimal (with a p exponent) notation, or an
// infinity or NaN; fails on bad syntax and on overflow.
std::optional<double> parseFloat(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    std::string_view m = s;
    if (m[0] == '+' || m[0] == '-') {
        neg = m[0] == '-';
        m.remove_prefix(1);
    }
    if (equalFold(m, "inf") || equalFold(m, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
    if (equalFold(m, "nan")) return std::nan("");
    if (m.empty()) return std::nullopt;
    auto fmt = std::chars_format::general;
    if (m.size() > 2 && m[0] == '0' && lower(m[1]) == 'x') {
        m.remove_prefix(2);
        if (m.find_first_of("pP") == std::string_view::npos) return std::nullopt;
        fmt = std::chars_format::hex;
    }
    if (m.empty() || m[0] == '+' || m[0] == '-') return std::nullopt;
    double d = 0;
    auto r = std::from_chars(m.data(), m.data() + m.size(), d, fmt);
    if (r.ptr != m.data() + m.size()) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero or a subnormal; only overflow fails.
        std::string text = (fmt == std::chars_format::hex ? "0x" : "") + std::string(m);
        d = std::strtod(text.c_str(), nullptr);
        if (!std::isfinite(d)) return std::nullopt;
    } else if (r.ec != std::errc()) {
        return std::nullopt;
    }
    return neg ? -d : d;
}

}  // namespace

base::Error assignField(int paramNum, std::string_view fieldName, const TypeInfo* dest, void* dst,
                        const std::string& src) {
    const TypeInfo* base = dest;
    while (base->kind == Kind::Ref) base = base->elem;
    auto fail = [&](std::string_view what) {
        return makeError(ErrInvalidType,
                         fmt::format("parameter #{} '{}' {}", paramNum, fieldName, what));
    };
    if (base->kind == Kind::Any)
        return fail(fmt::format("must be type {} (got string)", base->name));

    void* p = dst;
    for (const TypeInfo* t = dest; t->kind == Kind::Ref; t = t->elem) p = t->emplace(p);
    switch (base->kind) {
        case Kind::String:
            base->setString(p, src);
            return {};
        case Kind::Bool: {
            static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
            static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
            for (auto y : yes)
                if (src == y) return base->setBool(p, true), base::Error();
            for (auto n : no)
                if (src == n) return base->setBool(p, false), base::Error();
            return fail(fmt::format("must parse to a {}", base->name));
        }
        case Kind::Int: {
            std::string_view s = src;
            if (s == "true") s = "1";
            if (s == "false") s = "0";
            auto v = parseInt(s);
            if (!v) return fail(fmt::format("must parse to a {}", base->name));
            int64_t lo = base->bits == 64 ? INT64_MIN : -(int64_t{1} << (base->bits - 1));
            int64_t hi = base->bits == 64 ? INT64_MAX : (int64_t{1} << (base->bits - 1)) - 1;
            if (*v < lo || *v > hi)
                return fail(fmt::format("overflows destination type {}", base->name));
            base->setInt(p, *v);
            return {};
        }
        case Kind::Uint: {
            auto v = parseUint(src);
            if (!v) return fail(fmt::format("must parse to a {}", base->name));
            uint64_t hi = base->bits == 64 ? UINT64_MAX : (uint64_t{1} << base->bits) - 1;
            if (*v > hi) return fail(fmt::format("overflows destination type {}", base->name));
            base->setUint(p, *v);
            return {};
        }
        case Kind::Float: {
            auto v = parseFloat(src);
            if (!v) return fail(fmt::format("must parse to a {}", base->name));
            base->setFloat(p, *v);
            return {};
        }
        case Kind::List:
        case Kind::Map:
        case Kind::Record: {
            DecodeError e;
            if (!decodeRaw(base, src, p, e))
                return fail(fmt::format("must be valid JSON which unmarshals to a {}", base->name));
            return {};
        }
        case Kind::Any:
        case Kind::Ref:
            break;
    }
    return fail(fmt::format("must be type {} (got string)", base->name));
}

}  // namespace internal

base::Result<Cmd> NewCmd(std::string_view method, const std::vector<std::string>& args) {
    const TypeInfo* rt = nullptr;
    internal::methodInfo info;
    if (auto err = internal::lookupMethod(method, rt, info)) return base::Fail(err);
    if (auto err = internal::checkNumParams(static_cast<int>(args.size()), info))
        return base::Fail(err);
    Cmd cmd(rt, rt->make());
    for (size_t i = 0; i < args.size(); i++) {
        const FieldInfo& f = rt->record->fields[i];
        if (auto err = internal::assignField(static_cast<int>(i) + 1, f.lower, f.type,
                                             f.at(cmd.Data()), args[i]))
            return base::Fail(err);
    }
    return cmd;
}

}  // namespace zoltjson
