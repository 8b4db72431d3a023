/*
 * Turns strings, floats and integers into JSON text, and checks, re-indents and splits existing
 * JSON text. The append functions add to the end of a caller's string; JSONWriter builds on them
 * and keeps one output string plus a flag that says whether the next item needs a comma. Indenter
 * checks and copies its input in a single pass. JSONObjectMembers runs that pass first and drops
 * its output, then cuts the source into members with plain index steps that rely on the input
 * having been accepted.
 */
#include "base/json.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/textfmt.h"

namespace base {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// 0: copied as is; 1: escaped; 2: first byte of a multi-byte sequence (or invalid).
constexpr std::array<uint8_t, 256> makeClass() {
    // Entries not set below stay 0, so 0x7F is copied as is. JSON itself allows <, > and &
    // unescaped; class 1 makes them escaped too.
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 0x20; i++) t[i] = 1;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
    for (int i = 0x80; i < 0x100; i++) t[i] = 2;
    return t;
}
constexpr auto byteClass = makeClass();

bool cont(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), or 0 when the byte
// starts no valid sequence: overlong forms, surrogates and values above U+10FFFF
// are invalid.
size_t utf8Len(const uint8_t* p, size_t n) {
    uint8_t b = p[0];
    // 0xC0 and 0xC1 could only start overlong forms, so two-byte leads begin at 0xC2. Testing n
    // first keeps p[1] from being read past the end.
    if (b >= 0xC2 && b <= 0xDF) return n >= 2 && cont(p[1]) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        if (n < 3) return 0;
        // The lead narrows the range of the second byte: after 0xE0 anything below 0xA0 is
        // overlong, after 0xED anything above 0x9F is a surrogate, so ED A0 80 gives 0.
        uint8_t lo = 0x80, hi = 0xBF;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (n < 4) return 0;
        uint8_t lo = 0x80, hi = 0xBF;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
        return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
    }
    return 0;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    size_t n = s.size();
    out.reserve(out.size() + n + 2);
    out.push_back('"');
    size_t start = 0;
    size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
        // Sixteen plain bytes at a time: none below 0x20 or from 0x80 (both below 0x20
        // as signed bytes), none of " \ < > &.
        while (i + 16 <= n) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            __m128i bad = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
            bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
            bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
            bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
            bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
            bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
            int mask = _mm_movemask_epi8(bad);
            if (mask != 0) {
                i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
                break;
            }
            i += 16;
        }
#endif
        // Eight plain bytes at a time, as above.
        while (i + 8 <= n) {
            uint64_t x;
            std::memcpy(&x, p + i, 8);
            constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
            // Non-zero exactly when some byte of v is zero. A borrow can also mark a 0x01 byte
            // above a zero one, which does not matter because the result is tested only as a
            // whole.
            auto zeroByte = [](uint64_t v) { return (v - ones) & ~v & highs; };
            // (x & 0x7f..) + 0x60 sets the high bit of bytes from 0x20; flipping it marks
            // bytes below 0x20, and x itself marks bytes from 0x80.
            uint64_t bad = (x | (((x & ~highs) + 0x6060606060606060ull) ^ highs)) & highs;
            bad |= zeroByte(x ^ (ones * '"')) | zeroByte(x ^ (ones * '\\')) |
                   zeroByte(x ^ (ones * '<')) | zeroByte(x ^ (ones * '>')) |
                   zeroByte(x ^ (ones * '&'));
            // The position inside the word is not worked out: the code below handles one byte,
            // then the wide loops are tried again from there.
            if (bad) break;
            i += 8;
        }
        if (i >= n) break;
        uint8_t b = p[i];
        uint8_t cls = byteClass[b];
        if (cls == 0) {
            i++;
            continue;
        }
        if (cls == 2) {
            size_t l = utf8Len(p + i, n - i);
            if (l != 0) {
                i += l;
                continue;
            }
        }
        out.append(s.data() + start, i - start);
        if (cls == 2) {
            out.append("\\ufffd");
        } else {
            switch (b) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                default: {
                    char e[6] = {'\\', 'u', '0', '0', hexDigits[b >> 4], hexDigits[b & 0xF]};
                    out.append(e, 6);
                }
            }
        }
        i++;
        start = i;
    }
    out.append(s.data() + start, n - start);
    out.push_back('"');
}

bool AppendJSONFloat(std::string& out, double v) {
    if (!std::isfinite(v)) return false;
    // Zero would otherwise count as below 1e-6 and come out in exponent form. The comparison also
    // matches -0, so signbit has to tell the two apart.
    if (v == 0) {
        out.append(std::signbit(v) ? "-0" : "0");
        return true;
    }
    // Shortest round-trip digits as d[.ddd]e[+-]x, then laid out in the plain or the
    // exponent form.
    char sci[32];
    auto res = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific);
    const char* p = sci;
    const char* end = res.ptr;
    if (*p == '-') {
        out.push_back('-');
        p++;
    }
    const char* e = static_cast<const char*>(std::memchr(p, 'e', end - p));
    // The shortest round-trip form of a double has at most 17 significant digits, and the point is
    // not stored.
    char digits[20];
    size_t nd = 0;
    for (const char* q = p; q < e; q++)
        if (*q != '.') digits[nd++] = *q;
    int exp = 0;
    // from_chars accepts a leading minus but no plus, so a plus is stepped over. Going through an
    // int also drops zero padding: the exponent of 1e-07 becomes -7 and is written as e-7.
    std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exp);

    double a = std::fabs(v);
    if (a < 1e-6 || a >= 1e21) {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits + 1, nd - 1);
        }
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        char eb[8];
        auto er = std::to_chars(eb, eb + sizeof(eb), exp < 0 ? -exp : exp);
        out.append(eb, er.ptr - eb);
        return true;
    }
    if (exp < 0) {
        // The first digit belongs at place -exp after the point, so -exp - 1 zeros precede it:
        // 1.2345e-04 gives "0.", "000", "12345".
        out.append("0.");
        out.append(static_cast<size_t>(-exp - 1), '0');
        out.append(digits, nd);
        return true;
    }
    // exp + 1 digits stand before the point. 2.1e+09 has digits 21 and intLen 10, so eight zeros
    // are added; 1.5 has intLen 1 and is split after the 1.
    size_t intLen = static_cast<size_t>(exp) + 1;
    if (nd <= intLen) {
        out.append(digits, nd);
        out.append(intLen - nd, '0');
    } else {
        out.append(digits, intLen);
        out.push_back('.');
        out.append(digits + intLen, nd - intLen);
    }
    return true;
}

void AppendJSONInt(std::string& out, int64_t v) {
    // The int64_t minimum is the longest value, 20 characters with its sign, so to_chars cannot
    // run out of room.
    char b[24];
    auto r = std::to_chars(b, b + sizeof(b), v);
    out.append(b, r.ptr - b);
}

void AppendJSONUint(std::string& out, uint64_t v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof(b), v);
    out.append(b, r.ptr - b);
}

Error JSONUnsupportedValue(double v) {
    return Errorf("json: unsupported value: {}", FormatFloat(v));
}

void JSONWriter::Key(std::string_view k) {
    sep();
    AppendJSONString(out_, k);
    out_.push_back(':');
    // Keeps the value's own sep() from putting a comma after the colon. That sep() sets the flag
    // again, so the next Key writes one.
    comma_ = false;
}

void JSONWriter::Float(double v) {
    sep();
    // AppendJSONFloat adds nothing when it refuses v, so null can go straight after the separator.
    // A later failure does not replace the first err_.
    if (!AppendJSONFloat(out_, v)) {
        if (!err_) err_ = JSONUnsupportedValue(v);
        out_.append("null");
    }
}

std::string JSONWriter::Take() {
    std::string s = std::move(out_);
    // A moved-from string has an unspecified value, so it is cleared explicitly. Resetting comma_
    // lets the next text start without a comma; err_ keeps its state.
    out_.clear();
    comma_ = false;
    return s;
}

namespace {

constexpr size_t maxIndentDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string quoteChar(char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return fmt::format("'\\x{:02x}'", u);
    return fmt::format("'{}'", c);
}

// A validating pass over one JSON value that writes it out re-indented.
class Indenter {
  public:
    // Holds views, so the three texts must outlive the object. Run moves the result out and leaves
    // pos_ advanced, so an Indenter serves for one run.
    Indenter(std::string_view src, std::string_view prefix, std::string_view indent)
        : s_(src), prefix_(prefix), indent_(indent) {}

    Result<std::string> Run() {
        skip();
        if (auto err = value()) return Fail(err);
        // Remembers where the value ended, so the trailing blanks can be copied once it is known
        // that nothing else follows.
        size_t ws = pos_;
        skip();
        if (pos_ < s_.size()) return Fail(invalid("after top-level value"));
        out_.append(s_.substr(ws));
        return std::move(out_);
    }

  private:
    // Reports the byte at pos_, so callers must move pos_ to the offending byte first. At the end
    // of input the context is ignored, which is why some callers pass an empty one.
    Error invalid(std::string_view context) {
        if (pos_ >= s_.size()) return New("unexpected end of JSON input");
        return Errorf("invalid character {} {}", quoteChar(s_[pos_]), context);
    }
    void skip() {
        while (pos_ < s_.size() && isSpace(s_[pos_])) pos_++;
    }
    bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    void newline(size_t depth) {
        out_.push_back('\n');
        out_.append(prefix_);
        if (!indent_.empty())
            for (size_t i = 0; i < depth; i++) out_.append(indent_);
    }

    // Containers are walked with an explicit stack so deep input cannot exhaust the
    // call stack.
    Error value() {
        std::vector<char> stack;  // '{' or '['
        for (;;) {
            // One scalar, or the opening of a container.
            if (pos_ >= s_.size()) return invalid("");
            char c = s_[pos_];
            if (c == '{' || c == '[') {
                // Tested before the push, so 10,000 nested openings pass and the next one fails,
                // even if it would be an empty container.
                if (stack.size() >= maxIndentDepth) return New("exceeded max depth");
                pos_++;
                out_.push_back(c);
                skip();
                char closer = c == '{' ? '}' : ']';
                // An empty container is closed at once and not pushed; control then reaches the
                // loop below just as after a scalar.
                if (peek(closer)) {
                    pos_++;
                    out_.push_back(closer);
                } else {
                    stack.push_back(c);
                    newline(stack.size());
                    if (c == '{') {
                        if (auto err = key()) return err;
                    }
                    continue;
                }
            } else if (auto err = scalar()) {
                return err;
            }
            // After a value: commas and closers until the next value is due.
            for (;;) {
                if (stack.empty()) return {};
                skip();
                char open = stack.back();
                char closer = open == '{' ? '}' : ']';
                if (peek(',')) {
                    pos_++;
                    out_.push_back(',');
                    newline(stack.size());
                    skip();
                    if (open == '{') {
                        if (auto err = key()) return err;
                    }
                    // Leaves the inner loop so that the outer one reads a value, which a comma
                    // makes mandatory: in [1,] the ] reaches scalar() and is refused.
                    break;
                }
                if (peek(closer)) {
                    pos_++;
                    // Popped before newline() so the closer gets the indentation of the parent
                    // level. The closed container is now a finished value of its parent, hence
                    // another turn of this loop.
                    stack.pop_back();
                    newline(stack.size());
                    out_.push_back(closer);
                    continue;
                }
                return invalid(open == '{' ? "after object key:value pair" : "after array element");
            }
        }
    }

    // A member name and its colon; leaves pos_ at the value.
    Error key() {
        if (!peek('"')) return invalid("looking for beginning of object key string");
        if (auto err = string()) return err;
        skip();
        if (!peek(':')) return invalid("after object key");
        pos_++;
        out_.append(": ");
        skip();
        return {};
    }

    Error scalar() {
        char c = s_[pos_];
        if (c == '"') return string();
        if (c == '-' || isDigit(c)) return number();
        for (std::string_view lit : {"true", "false", "null"}) {
            // The three words start with different letters, so at most one is tried. On a mismatch
            // pos_ moves to the byte at fault, for nul1 the 1, because invalid() reads it there.
            if (c != lit[0]) continue;
            for (size_t i = 1; i < lit.size(); i++) {
                if (pos_ + i >= s_.size()) {
                    pos_ = s_.size();
                    return invalid("");
                }
                if (s_[pos_ + i] != lit[i]) {
                    pos_ += i;
                    return invalid(
                        fmt::format("in literal {} (expecting {})", lit, quoteChar(lit[i])));
                }
            }
            out_.append(lit);
            pos_ += lit.size();
            return {};
        }
        return invalid("looking for beginning of value");
    }

    Error string() {
        size_t start = pos_++;
        while (pos_ < s_.size()) {
            auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                pos_++;
                out_.append(s_.substr(start, pos_ - start));
                return {};
            }
            if (c < 0x20) return invalid("in string literal");
            if (c == '\\') {
                pos_++;
                if (pos_ >= s_.size()) break;
                char e = s_[pos_];
                if (e == 'u') {
                    // pos_ is on the u here and on the fourth digit afterwards; the shared pos_++
                    // below then steps past it.
                    for (int i = 0; i < 4; i++) {
                        pos_++;
                        if (pos_ >= s_.size()) return invalid("");
                        if (!std::isxdigit(static_cast<unsigned char>(s_[pos_])))
                            return invalid("in \\u hexadecimal character escape");
                    }
                } else if (!std::strchr("\"\\/bfnrt", e)) {
                    return invalid("in string escape code");
                }
            }
            pos_++;
        }
        return New("unexpected end of JSON input");
    }

    Error number() {
        size_t start = pos_;
        if (peek('-')) pos_++;
        // A leading 0 ends the integer part, so for 01 this method accepts the 0 and the 1 is left
        // for the caller to refuse.
        if (peek('0')) {
            pos_++;
        } else if (pos_ < s_.size() && isDigit(s_[pos_])) {
            while (pos_ < s_.size() && isDigit(s_[pos_])) pos_++;
        } else {
            return invalid("in numeric literal");
        }
        if (peek('.')) {
            pos_++;
            if (pos_ >= s_.size() || !isDigit(s_[pos_]))
                return invalid("after decimal point in numeric literal");
            while (pos_ < s_.size() && isDigit(s_[pos_])) pos_++;
        }
        if (peek('e') || peek('E')) {
            pos_++;
            if (peek('+') || peek('-')) pos_++;
            if (pos_ >= s_.size() || !isDigit(s_[pos_]))
                return invalid("in exponent of numeric literal");
            while (pos_ < s_.size() && isDigit(s_[pos_])) pos_++;
        }
        out_.append(s_.substr(start, pos_ - start));
        return {};
    }

    std::string_view s_, prefix_, indent_;
    size_t pos_ = 0;
    std::string out_;
};

}  // namespace

Result<std::string> JSONIndent(std::string_view src, std::string_view prefix,
                               std::string_view indent) {
    return Indenter(src, prefix, indent).Run();
}

namespace {

// Index just past the JSON string starting at src[i] (a valid one).
size_t stringEnd(std::string_view src, size_t i) {
    for (i++; src[i] != '"'; i++)
        if (src[i] == '\\') i++;
    return i + 1;
}

}  // namespace

Result<std::vector<JSONMember>> JSONObjectMembers(std::string_view src) {
    if (auto r = JSONIndent(src, "", ""); !r) return Fail(r.error());
    size_t i = 0;
    auto skip = [&] {
        while (i < src.size() && isSpace(src[i])) i++;
    };
    skip();
    if (src[i] != '{') return Fail(New("JSON value is not an object"));
    i++;
    std::vector<JSONMember> members;
    for (;;) {
        skip();
        if (src[i] == '}') break;
        if (src[i] == ',') {
            i++;
            skip();
        }
        size_t k = i;
        i = stringEnd(src, i);
        // Names are not compared, so a repeated name yields separate members.
        JSONMember m;
        m.key = src.substr(k, i - k);
        skip();
        i++;  // ':'
        skip();
        size_t v = i;
        // Counts containers opened inside the value. Strings are jumped over whole, so the quoted
        // brace in {"a":[1,"}"]} does not count. A comma or closing brace at depth 0 belongs to
        // the outer object and ends the value.
        int depth = 0;
        while (i < src.size()) {
            char c = src[i];
            if (c == '"') {
                i = stringEnd(src, i);
                continue;
            }
            if (c == '{' || c == '[') depth++;
            if (c == '}' || c == ']') {
                if (depth == 0) break;
                depth--;
            }
            if (c == ',' && depth == 0) break;
            i++;
        }
        // The scan stops at the comma or brace, so blanks in front of it still have to be trimmed
        // from the value.
        size_t e = i;
        while (e > v && isSpace(src[e - 1])) e--;
        m.value = src.substr(v, e - v);
        members.push_back(m);
    }
    return members;
}

}  // namespace base
