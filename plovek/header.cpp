/*
 * Parses two kinds of HTTP header value: a media type or disposition with its parameters, and a
 * date. Both parsers work by consumption: small take functions cut a piece off the front of a
 * string_view and report whether it was there, so the view at any moment is what remains to be
 * read. ParseMediaType first collects every parameter, setting aside names with a star, and joins
 * and decodes those once all have been seen, since pieces may come in any order. Bad input ends in
 * an error result, not an exception.
 */
#include "plovek/header.h"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace plovek {

namespace {

const base::Error errNoMediaType = base::New("mime: no media type");
const base::Error errInvalidParam = base::New("mime: invalid media parameter");
const base::Error errDuplicateParam = base::New("mime: duplicate parameter name");

bool isTSpecial(char c) {
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// Printable ASCII apart from the space and the special characters. The cast puts bytes from 0x80
// up above the range, so they are refused.
bool isTokenChar(char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

// ASCII only and independent of the locale; other bytes pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCopy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

void skipSpace(std::string_view& v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
}

std::string_view trimSpace(std::string_view v) {
    skipSpace(v);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Takes the longest run of token characters. The result is empty, and v untouched, when the first
// character is not one.
std::string_view takeToken(std::string_view& v) {
    size_t n = 0;
    while (n < v.size() && isTokenChar(v[n])) n++;
    auto tok = v.substr(0, n);
    v.remove_prefix(n);
    return tok;
}

// A token or a quoted string; empty when there is neither, v then unchanged. An
// escape before anything but a special character is kept as a backslash, since
// some clients send unescaped Windows paths.
std::optional<std::string> takeValue(std::string_view& v) {
    if (v.empty()) return std::nullopt;
    if (v.front() != '"') {
        auto tok = takeToken(v);
        if (tok.empty()) return std::nullopt;
        return std::string(tok);
    }
    std::string out;
    for (size_t i = 1; i < v.size(); i++) {
        char c = v[i];
        if (c == '"') {
            v.remove_prefix(i + 1);
            return out;
        }
        if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
            out.push_back(v[++i]);
            continue;
        }
        if (c == '\r' || c == '\n') return std::nullopt;
        out.push_back(c);
    }
    // The closing quote never came.
    return std::nullopt;
}

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Two digits must follow the percent sign. In "a%41" it is at index 1 and 3 is still
        // inside the 4 characters; in "%4" index 2 is past the end.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// charset'language'percent-encoded, for the two charsets whose bytes are kept as
// they are.
std::optional<std::string> decodeExtended(std::string_view s) {
    auto q1 = s.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    auto q2 = s.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    auto charset = lowerCopy(s.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
    return percentDecode(s.substr(q2 + 1));
}

base::Error checkType(std::string_view t) {
    auto rest = t;
    auto first = takeToken(rest);
    if (first.empty()) return errNoMediaType;
    // A single token without a slash is accepted, which lets Content-Disposition values such as
    // "attachment" through.
    if (rest.empty()) return {};
    if (rest.front() != '/') return base::New("mime: expected slash after first token");
    rest.remove_prefix(1);
    if (takeToken(rest).empty()) return base::New("mime: expected token after slash");
    if (!rest.empty()) return base::New("mime: unexpected content after media subtype");
    return {};
}

}  // namespace

base::Result<MediaType> ParseMediaType(std::string_view v) {
    MediaType mt;
    auto semi = v.find(';');
    std::string_view base = trimSpace(v.substr(0, semi));
    if (auto err = checkType(base)) return base::Fail(err);
    mt.Type = lowerCopy(base);
    // The semicolon stays at the front, because the loop expects one before every parameter.
    v = semi == std::string_view::npos ? std::string_view() : v.substr(semi);

    // Extended pieces by their plain name: "filename*" or "filename*3[*]".
    std::map<std::string, std::map<std::string, std::string>> extended;
    std::set<std::string> seen;
    for (;;) {
        skipSpace(v);
        if (v.empty()) break;
        // Remembers the text from the semicolon on, to tell a lone trailing ";", which is allowed,
        // from an empty parameter such as ";;", which is not.
        auto before = v;
        if (v.front() != ';') return base::Fail(errInvalidParam);
        v.remove_prefix(1);
        skipSpace(v);
        std::string key = lowerCopy(takeToken(v));
        if (key.empty()) {
            if (trimSpace(before) == ";") break;
            return base::Fail(errInvalidParam);
        }
        skipSpace(v);
        if (v.empty() || v.front() != '=') return base::Fail(errInvalidParam);
        v.remove_prefix(1);
        skipSpace(v);
        auto value = takeValue(v);
        if (!value) return base::Fail(errInvalidParam);
        // Compares the full lower-cased key, so "filename" and "filename*" may appear together but
        // "filename" and "Filename" may not.
        if (!seen.insert(key).second) return base::Fail(errDuplicateParam);
        auto star = key.find('*');
        if (star == std::string::npos) {
            mt.Params[key] = std::move(*value);
        } else {
            // For example, filename*0 is stored under "filename" with its full key, where the
            // joining step looks it up.
            extended[key.substr(0, star)][key] = std::move(*value);
        }
    }

    for (auto& [name, pieces] : extended) {
        // The single "name*" form takes precedence over numbered pieces and replaces a plain
        // "name". If it cannot be decoded, the plain value stays.
        if (auto it = pieces.find(name + "*"); it != pieces.end()) {
            if (auto dec = decodeExtended(it->second)) mt.Params[name] = std::move(*dec);
            continue;
        }
        std::string joined;
        bool any = false;
        // Joins pieces by number until the first gap: with 0, 1 and 3 present, 3 is not used. For
        // example, filename*0="a" and filename*1*=%2Db give "a-b".
        for (int n = 0;; n++) {
            std::string plain = name + "*" + std::to_string(n);
            if (auto it = pieces.find(plain); it != pieces.end()) {
                joined += it->second;
                any = true;
                continue;
            }
            auto it = pieces.find(plain + "*");
            if (it == pieces.end()) break;
            // Only the first piece carries the charset and language; later ones are just
            // percent-encoded.
            auto dec = n == 0 ? decodeExtended(it->second) : percentDecode(it->second);
            if (dec) joined += *dec;
            any = true;
        }
        if (any) mt.Params[name] = std::move(joined);
    }
    return mt;
}

namespace {

constexpr std::array<std::string_view, 7> dayNames{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool sameFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Exactly n digits at the front of v.
std::optional<int> takeDigits(std::string_view& v, size_t n) {
    if (v.size() < n) return std::nullopt;
    int x = 0;
    for (size_t i = 0; i < n; i++) {
        if (v[i] < '0' || v[i] > '9') return std::nullopt;
        x = x * 10 + (v[i] - '0');
    }
    v.remove_prefix(n);
    return x;
}

bool takeLit(std::string_view& v, std::string_view lit) {
    if (!v.starts_with(lit)) return false;
    v.remove_prefix(lit.size());
    return true;
}

}  // namespace

base::Result<std::chrono::sys_seconds> ParseHTTPTime(std::string_view v) {
    auto bad = [&] { return base::Fail(base::Errorf("cannot parse \"{}\" as an HTTP date", v)); };
    // The parser consumes s, while v stays whole for the error messages.
    std::string_view s = v;
    if (s.size() < 3) return bad();
    // The day name must be one of the seven, in any letter case.
    bool dayOk = false;
    for (auto d : dayNames) dayOk = dayOk || sameFold(s.substr(0, 3), d);
    if (!dayOk) return bad();
    s.remove_prefix(3);
    if (!takeLit(s, ", ")) return bad();
    auto day = takeDigits(s, 2);
    if (!day || !takeLit(s, " ") || s.size() < 3) return bad();
    // Zero means that no name matched; "Oct" at index 9 gives 10.
    int month = 0;
    for (size_t i = 0; i < monthNames.size(); i++) {
        if (sameFold(s.substr(0, 3), monthNames[i])) month = static_cast<int>(i) + 1;
    }
    if (month == 0) return bad();
    s.remove_prefix(3);
    if (!takeLit(s, " ")) return bad();
    auto year = takeDigits(s, 4);
    if (!year || !takeLit(s, " ")) return bad();
    auto hh = takeDigits(s, 2);
    if (!hh || !takeLit(s, ":")) return bad();
    auto mm = takeDigits(s, 2);
    if (!mm || !takeLit(s, ":")) return bad();
    auto ss = takeDigits(s, 2);
    // The rest has to be exactly " GMT", so other zones and trailing text fail.
    if (!ss || s != " GMT") return bad();

    using namespace std::chrono;
    year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(month)),
                       std::chrono::day(static_cast<unsigned>(*day))};
    // ok() turns down days the month does not have, such as 30 Feb, before the date is converted.
    // A leap second, 60, is out of range as well.
    if (!ymd.ok() || *hh > 23 || *mm > 59 || *ss > 59) {
        return base::Fail(base::Errorf("HTTP date \"{}\" out of range", v));
    }
    // For Wed, 21 Oct 2015 07:28:00 GMT the day begins at 1445385600, and 7 hours 28 minutes add
    // 26880 seconds, giving 1445412480.
    return sys_seconds(sys_days(ymd)) + hours(*hh) + minutes(*mm) + seconds(*ss);
}

}  // namespace plovek
