// Host-name resolution through a Tor SOCKS5 proxy with Tor's RESOLVE extension, so
// that the name is resolved by the proxy and not by the local resolver.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/timer.h"

namespace connmgr {

extern const base::Error ErrTorInvalidAddressResponse;  // "invalid address response"
extern const base::Error ErrTorInvalidProxyResponse;    // "invalid proxy response"
extern const base::Error ErrTorUnrecognizedAuthMethod;  // "invalid proxy authentication method"

// SOCKS5 reply codes.
enum : uint8_t {
    torSucceeded = 0x00,
    torGeneralError = 0x01,
    torNotAllowed = 0x02,
    torNetUnreachable = 0x03,
    torHostUnreachable = 0x04,
    torConnectionRefused = 0x05,
    torTTLExpired = 0x06,
    torCmdNotSupported = 0x07,
    torAddrNotSupported = 0x08,
};

// The error of a reply code below 9 ("tor general error", ...); empty otherwise.
base::Error torStatusError(uint8_t code);

// Resolves host (at most 255 bytes) to one IPv4 address, in its 16-byte mapped
// form, through the proxy at "host:port". The dial and the whole exchange have 30
// seconds. Errors: the dial's or the connection's own, the package errors above,
// or the proxy's reply code. Nothing is logged or retried.
base::Result<std::vector<base::Bytes>> TorLookupIP(const std::string& host,
                                                   const std::string& proxy);

namespace internal {
// TorLookupIP with a time limit of its own.
base::Result<std::vector<base::Bytes>> torLookupIP(const std::string& host,
                                                   const std::string& proxy,
                                                   base::Duration timeout);
}  // namespace internal

}  // namespace connmgr
