// Address classification: which peer addresses are valid, local or publicly
// routable, which special ranges they lie in, their network group and text key,
// and the mapping between Tor onion names and IPv6 addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/netaddress.h"

namespace addrmgr {

// Every predicate treats an IPv4-mapped IPv6 address (::ffff:a.b.c.d) exactly like
// the 4-byte address. An IP of any length other than 4 or 16 is in no range and
// is not valid.
bool IsIPv4(const wire::NetAddress& na);
// Loopback (127.0.0.0/8, ::1) or this-network (0.0.0.0/8).
bool IsLocal(const wire::NetAddress& na);
// Has an IP that is neither unspecified nor the IPv4 broadcast address.
bool IsValid(const wire::NetAddress& na);
// Valid and in none of the private, link-local, documentation, benchmarking,
// shared, ORCHID or unique-local ranges; onion addresses are routable.
bool IsRoutable(const wire::NetAddress& na);

bool IsRFC1918(const wire::NetAddress& na);      // 10/8, 172.16/12, 192.168/16
bool IsRFC2544(const wire::NetAddress& na);      // 198.18/15
bool IsRFC3849(const wire::NetAddress& na);      // 2001:db8::/32
bool IsRFC3927(const wire::NetAddress& na);      // 169.254/16
bool IsRFC3964(const wire::NetAddress& na);      // 2002::/16, 6to4
bool IsRFC4193(const wire::NetAddress& na);      // fc00::/7
bool IsRFC4380(const wire::NetAddress& na);      // 2001::/32, Teredo
bool IsRFC4843(const wire::NetAddress& na);      // 2001:10::/28, ORCHID
bool IsRFC4862(const wire::NetAddress& na);      // fe80::/64
bool IsRFC5737(const wire::NetAddress& na);      // 192.0.2/24, 198.51.100/24, 203.0.113/24
bool IsRFC6052(const wire::NetAddress& na);      // 64:ff9b::/96, NAT64
bool IsRFC6145(const wire::NetAddress& na);      // ::ffff:0:0:0/96
bool IsRFC6598(const wire::NetAddress& na);      // 100.64/10
bool IsOnionCatTor(const wire::NetAddress& na);  // fd87:d87e:eb43::/48

// The network group: "local", "unroutable", the /16 of an IPv4 address (also the
// one embedded in 6to4, Teredo, NAT64 and translated addresses), "tor:0" to
// "tor:15" for onion addresses, else the /32 of an IPv6 address (/36 in
// 2001:470::/32).
std::string GroupKey(const wire::NetAddress& na);

// The key of an address in the manager and in peers.json: host text, colon, port,
// with the host in square brackets when it contains a colon. Onion addresses give
// their name: aaaaaaaaaaaaaaaa.onion:8333.
std::string NetAddressKey(const wire::NetAddress& na);

namespace internal {

// The text of an IP: lower-case onion name, dotted decimal for IPv4 forms, RFC 5952
// for IPv6. An IP of another length prints as "?" followed by its hex.
std::string ipString(base::ByteSpan ip);

// An IP address text (dotted decimal or IPv6) in the 16-byte form the wire
// carries; empty when the text is not one.
std::optional<base::Bytes> parseIP(std::string_view s);

// The 16 bytes of a Tor onion name of 16 base32 characters (any case) and
// ".onion"; the base32 decoding error otherwise.
base::Result<base::Bytes> onionToIP(std::string_view name);

// An unsigned decimal number of 64 bits.
base::Result<uint64_t> parseUint64(std::string_view s);

}  // namespace internal

}  // namespace addrmgr
