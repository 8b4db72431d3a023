/*
 * Sorts IP addresses into special ranges and network groups and converts them to and from text. An
 * address is first brought to one 16-byte form, then tested against a table of networks that is
 * built once, on first use. Routability and the network group are worked out from those range
 * tests, and printing starts from the same form, so a 4-byte IPv4 address and its mapped form give
 * the same answers.
 */
#include "addrmgr/network.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cstring>

#include "base/net.h"

namespace addrmgr {

namespace {

using IP16 = std::array<uint8_t, 16>;

constexpr uint8_t v4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// Must stay the same six bytes as the onionCat network in Ranges: onionToIP writes this prefix,
// and IsOnionCatTor and ipString recognise the address by that network.
constexpr uint8_t onionCatPrefix[6] = {0xfd, 0x87, 0xd8, 0x7e, 0xeb, 0x43};
constexpr char base32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// An IP in 16-byte form, or nothing for an IP of another length.
struct IPView {
    bool ok = false;
    bool v4 = false;
    IP16 b{};
};

IPView view(base::ByteSpan ip) {
    IPView v;
    if (ip.size() == 4) {
        std::memcpy(v.b.data(), v4InV6Prefix, 12);
        std::memcpy(v.b.data() + 12, ip.data(), 4);
        v.ok = v.v4 = true;
    } else if (ip.size() == 16) {
        std::memcpy(v.b.data(), ip.data(), 16);
        v.ok = true;
        v.v4 = std::memcmp(v.b.data(), v4InV6Prefix, 12) == 0;
    }
    return v;
}

IPView view(const wire::NetAddress& na) { return view(na.IP); }

// A network of IPv4 form matches only addresses with an IPv4 form; one of IPv6
// form only addresses without.
struct IPNet {
    bool v4;
    IP16 base;  // v4: bytes 0..3 hold the address
    int bits;

    bool Contains(const IPView& ip) const {
        if (!ip.ok || ip.v4 != v4) return false;
        const uint8_t* a = v4 ? ip.b.data() + 12 : ip.b.data();
        int full = bits / 8, rest = bits % 8;
        if (std::memcmp(a, base.data(), full) != 0) return false;
        // With no partial byte the prefix is fully compared. Returning here also means a prefix of
        // full length would not read the byte after the address.
        if (rest == 0) return true;
        uint8_t mask = uint8_t(0xff << (8 - rest));
        return (a[full] & mask) == (base[full] & mask);
    }
};

// total only selects the family, 32 for IPv4 and 128 for IPv6. The text must be a valid address of
// that family.
IPNet ipNet(const char* text, int ones, int total) {
    IPNet n{total == 32, {}, ones};
    if (n.v4) {
        inet_pton(AF_INET, text, n.base.data());
    } else {
        inet_pton(AF_INET6, text, n.base.data());
    }
    return n;
}

struct Ranges {
    IPNet rfc1918[3] = {ipNet("10.0.0.0", 8, 32), ipNet("172.16.0.0", 12, 32),
                        ipNet("192.168.0.0", 16, 32)};
    IPNet rfc2544 = ipNet("198.18.0.0", 15, 32);
    IPNet rfc3849 = ipNet("2001:DB8::", 32, 128);
    IPNet rfc3927 = ipNet("169.254.0.0", 16, 32);
    IPNet rfc3964 = ipNet("2002::", 16, 128);
    IPNet rfc4193 = ipNet("FC00::", 7, 128);
    IPNet rfc4380 = ipNet("2001::", 32, 128);
    IPNet rfc4843 = ipNet("2001:10::", 28, 128);
    IPNet rfc4862 = ipNet("FE80::", 64, 128);
    IPNet rfc5737[3] = {ipNet("192.0.2.0", 24, 32), ipNet("198.51.100.0", 24, 32),
                        ipNet("203.0.113.0", 24, 32)};
    IPNet rfc6052 = ipNet("64:FF9B::", 96, 128);
    // Here the ff bytes are at positions 8 and 9, whereas the IPv4-mapped prefix has them at 10
    // and 11, so the two forms never overlap.
    IPNet rfc6145 = ipNet("::FFFF:0:0:0", 96, 128);
    IPNet rfc6598 = ipNet("100.64.0.0", 10, 32);
    IPNet onionCat = ipNet("fd87:d87e:eb43::", 48, 128);
    IPNet zero4 = ipNet("0.0.0.0", 8, 32);
    IPNet he = ipNet("2001:470::", 32, 128);
};

// A function-local static is initialised once even when several threads make the first call, and
// is only read afterwards.
const Ranges& ranges() {
    static const Ranges r;
    return r;
}

bool anyOf(const IPNet (&nets)[3], const IPView& v) {
    for (const auto& n : nets) {
        if (n.Contains(v)) return true;
    }
    return false;
}

bool isLoopback(const IPView& v) {
    if (v.v4) return v.b[12] == 127;
    static constexpr IP16 loop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return v.b == loop;
}

std::string ipv4Group(uint8_t a, uint8_t b) { return fmt::format("{}.{}.0.0", a, b); }

std::string ipv6String(const IP16& b) {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
    // The longest run of two or more zero groups is shortened to "::"; the first
    // of equal runs wins.
    int best = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > bestLen && j - i >= 2) best = i, bestLen = j - i;
        i = j;
    }
    std::string s;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            s += "::";
            // The loop's own increment steps over the last group of the run, hence the minus one.
            i += bestLen - 1;
            continue;
        }
        // No colon is due at the start, nor after "::", which already ends in one.
        if (!s.empty() && s.back() != ':') s += ':';
        s += fmt::format("{:x}", g[i]);
    }
    return s;
}

std::string base32Lower(base::ByteSpan data) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t c : data) {
        // At most 4 bits wait here from the byte before, so whatever the shift pushes out of the
        // top of acc has already been written.
        acc = acc << 8 | c;
        bits += 8;
        while (bits >= 5) {
            out += char(std::tolower(base32Alphabet[(acc >> (bits - 5)) & 31]));
            bits -= 5;
        }
    }
    // Leftover bits are filled with zeros on the right. The ten bytes of an onion address make 80
    // bits, exactly 16 characters, so none are left over there.
    if (bits > 0) out += char(std::tolower(base32Alphabet[(acc << (5 - bits)) & 31]));
    return out;
}

}  // namespace

bool IsIPv4(const wire::NetAddress& na) { return view(na).v4; }

bool IsLocal(const wire::NetAddress& na) {
    auto v = view(na);
    return v.ok && (isLoopback(v) || ranges().zero4.Contains(v));
}

bool IsValid(const wire::NetAddress& na) {
    auto v = view(na);
    if (!v.ok) return false;
    if (v.v4) {
        uint32_t a = uint32_t(v.b[12]) << 24 | v.b[13] << 16 | v.b[14] << 8 | v.b[15];
        return a != 0 && a != 0xffffffff;
    }
    static constexpr IP16 zero{};
    return v.b != zero;
}

bool IsRFC1918(const wire::NetAddress& na) { return anyOf(ranges().rfc1918, view(na)); }
bool IsRFC2544(const wire::NetAddress& na) { return ranges().rfc2544.Contains(view(na)); }
bool IsRFC3849(const wire::NetAddress& na) { return ranges().rfc3849.Contains(view(na)); }
bool IsRFC3927(const wire::NetAddress& na) { return ranges().rfc3927.Contains(view(na)); }
bool IsRFC3964(const wire::NetAddress& na) { return ranges().rfc3964.Contains(view(na)); }
bool IsRFC4193(const wire::NetAddress& na) { return ranges().rfc4193.Contains(view(na)); }
bool IsRFC4380(const wire::NetAddress& na) { return ranges().rfc4380.Contains(view(na)); }
bool IsRFC4843(const wire::NetAddress& na) { return ranges().rfc4843.Contains(view(na)); }
bool IsRFC4862(const wire::NetAddress& na) { return ranges().rfc4862.Contains(view(na)); }
bool IsRFC5737(const wire::NetAddress& na) { return anyOf(ranges().rfc5737, view(na)); }
bool IsRFC6052(const wire::NetAddress& na) { return ranges().rfc6052.Contains(view(na)); }
bool IsRFC6145(const wire::NetAddress& na) { return ranges().rfc6145.Contains(view(na)); }
bool IsRFC6598(const wire::NetAddress& na) { return ranges().rfc6598.Contains(view(na)); }
bool IsOnionCatTor(const wire::NetAddress& na) { return ranges().onionCat.Contains(view(na)); }

bool IsRoutable(const wire::NetAddress& na) {
    // The onion prefix fd87 lies inside fc00::/7. Without the exception every onion address would
    // count as unique-local and unroutable.
    return IsValid(na) && !(IsRFC1918(na) || IsRFC2544(na) || IsRFC3927(na) || IsRFC4862(na) ||
                            IsRFC3849(na) || IsRFC4843(na) || IsRFC5737(na) || IsRFC6598(na) ||
                            IsLocal(na) || (IsRFC4193(na) && !IsOnionCatTor(na)));
}

std::string GroupKey(const wire::NetAddress& na) {
    if (IsLocal(na)) return "local";
    if (!IsRoutable(na)) return "unroutable";
    auto v = view(na);
    const auto& b = v.b;
    if (v.v4) return ipv4Group(b[12], b[13]);
    // These forms carry the IPv4 address in their last four bytes; 6to4, below, carries it right
    // after its 16-bit prefix.
    if (IsRFC6145(na) || IsRFC6052(na)) return ipv4Group(b[12], b[13]);
    if (IsRFC3964(na)) return ipv4Group(b[2], b[3]);
    // Teredo stores the client's IPv4 address with all bits inverted: the bytes 3f ff turn into c0
    // 00, the group 192.0.0.0.
    if (IsRFC4380(na)) return ipv4Group(b[12] ^ 0xff, b[13] ^ 0xff);
    if (IsOnionCatTor(na)) return fmt::format("tor:{}", b[6] & 0x0f);
    int bits = ranges().he.Contains(v) ? 36 : 32;
    IP16 masked{};
    std::memcpy(masked.data(), b.data(), bits / 8);
    // With 36 bits, four bytes are copied whole and the fifth keeps its upper half: in
    // 2001:470:abcd:: the byte ab becomes a0, giving 2001:470:a000::.
    if (bits % 8) masked[bits / 8] = b[bits / 8] & uint8_t(0xff << (8 - bits % 8));
    return ipv6String(masked);
}

std::string NetAddressKey(const wire::NetAddress& na) {
    std::string host = internal::ipString(na.IP);
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, na.Port);
    return fmt::format("{}:{}", host, na.Port);
}

namespace internal {

std::string ipString(base::ByteSpan ip) {
    auto v = view(ip);
    if (!v.ok) return "?" + base::HexEncode(ip);
    if (v.v4) return fmt::format("{}.{}.{}.{}", v.b[12], v.b[13], v.b[14], v.b[15]);
    if (ranges().onionCat.Contains(v)) {
        return base32Lower(base::ByteSpan(v.b).subspan(6)) + ".onion";
    }
    return ipv6String(v.b);
}

std::optional<base::Bytes> parseIP(std::string_view s) {
    auto ip = base::ParseIP(s);
    // IPv4 text is widened to the mapped form; an IPv6 result or an empty one passes through
    // unchanged.
    if (ip && ip->size() == 4) {
        base::Bytes b(v4InV6Prefix, v4InV6Prefix + 12);
        b.insert(b.end(), ip->begin(), ip->end());
        return b;
    }
    return ip;
}

base::Result<base::Bytes> onionToIP(std::string_view name) {
    constexpr std::string_view suffix = ".onion";
    // The exact length, 22, also keeps the index in the loop below within the name.
    if (name.size() != 16 + suffix.size() || !name.ends_with(suffix)) {
        return base::Fail(base::Errorf("not an onion name: {}", name));
    }
    base::Bytes ip(onionCatPrefix, onionCatPrefix + 6);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < 16; ++i) {
        char c = char(std::toupper(static_cast<unsigned char>(name[i])));
        // strchr also finds the terminating zero of the alphabet, so a zero character has to be
        // turned away first or it would decode as 32.
        const char* p = c ? std::strchr(base32Alphabet, c) : nullptr;
        if (!p) return base::Fail(base::Errorf("illegal base32 data at input byte {}", i));
        acc = acc << 5 | uint32_t(p - base32Alphabet);
        bits += 5;
        // At most 7 bits wait before a character adds 5, so no more than one byte is ready per
        // step. Sixteen characters yield ten bytes, which with the prefix make 16.
        if (bits >= 8) {
            ip.push_back(uint8_t(acc >> (bits - 8)));
            bits -= 8;
        }
    }
    return ip;
}

base::Result<uint64_t> parseUint64(std::string_view s) {
    if (s.empty()) return base::Fail(base::Errorf("parsing \"{}\": invalid syntax", s));
    constexpr uint64_t max = ~uint64_t{0};
    uint64_t v = 0;
    bool over = false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return base::Fail(base::Errorf("parsing \"{}\": invalid syntax", s));
        uint64_t d = uint64_t(c - '0');
        // Tests whether v * 10 + d would pass the limit without computing it. For v =
        // 1844674407370955161 the digit 5 still fits and 6 does not. The scan goes on after an
        // overflow, so a bad character further on is reported as invalid syntax, not as out of
        // range.
        if (v > (max - d) / 10) over = true;
        if (!over) v = v * 10 + d;
    }
    if (over) return base::Fail(base::Errorf("parsing \"{}\": value out of range", s));
    return v;
}

}  // namespace internal

}  // namespace addrmgr
