/*
 * Resolves a host name by speaking SOCKS5 directly over one connection to a proxy: greeting,
 * method choice, request, reply. TorLookupIP sets the time limit and internal::torLookupIP runs
 * the exchange step by step, failing at the first answer it cannot use. readField names the stage
 * at which a stream ended early, and torStatusError turns the proxy's reply code into an error
 * value.
 */
#include "connmgr/tor.h"

#include <array>
#include <chrono>

#include "base/io.h"
#include "base/net.h"

namespace connmgr {

const base::Error ErrTorInvalidAddressResponse = base::New("invalid address response");
const base::Error ErrTorInvalidProxyResponse = base::New("invalid proxy response");
const base::Error ErrTorUnrecognizedAuthMethod = base::New("invalid proxy authentication method");

namespace {

// The node's time-out for connecting to a peer or a proxy.
constexpr auto torTimeout = std::chrono::seconds(30);

// The index is the reply code, so the order must follow the enum: entry 5 is "tor connection
// refused", as torConnectionRefused is 0x05.
const std::array<base::Error, 9>& torStatusErrors() {
    static const std::array<base::Error, 9> errs = {
        base::New("tor succeeded"),
        base::New("tor general error"),
        base::New("tor not allowed"),
        base::New("tor network is unreachable"),
        base::New("tor host is unreachable"),
        base::New("tor connection refused"),
        base::New("tor TTL expired"),
        base::New("tor command not supported"),
        base::New("tor address type not supported"),
    };
    return errs;
}

// Reads p in full; a stream that ends early gives `early`.
base::Error readField(base::Conn& conn, std::span<uint8_t> p, const base::Error& early) {
    // A time-out or other failure passes through unchanged, so the caller can still tell it from a
    // proxy that hung up.
    auto err = base::ReadFull(conn, p);
    if (err == base::ErrEOF || err == base::ErrUnexpectedEOF) return early;
    return err;
}

}  // namespace

// Code 0 gives the error "tor succeeded", so a caller must test for success first.
base::Error torStatusError(uint8_t code) {
    return code < torStatusErrors().size() ? torStatusErrors()[code] : base::Error();
}

base::Result<std::vector<base::Bytes>> TorLookupIP(const std::string& host,
                                                   const std::string& proxy) {
    return internal::torLookupIP(host, proxy, torTimeout);
}

namespace internal {

base::Result<std::vector<base::Bytes>> torLookupIP(const std::string& host,
                                                   const std::string& proxy,
                                                   base::Duration timeout) {
    // The request carries the name's length in one byte.
    if (host.size() > 255) {
        return base::Fail(
            base::Errorf("tor lookup: host name of {} bytes is longer than 255", host.size()));
    }
    // Taken before the dial, so that dialling counts too: a 10-second dial leaves 20 of 30 seconds
    // for the exchange.
    const auto deadline = base::Clock::now() + timeout;
    auto dialed = base::Dial("tcp", proxy, timeout);
    if (!dialed) return base::Fail(dialed.error());
    base::ConnPtr conn = *dialed;
    // Closes the connection on every return below.
    struct Closer {
        base::Conn& c;
        ~Closer() { c.Close(); }
    } closer{*conn};
    conn->SetDeadline(deadline);

    // Version 5, one method offered, 0x00 for no authentication.
    const uint8_t greeting[] = {0x05, 0x01, 0x00};
    if (auto err = conn->Write(greeting)) return base::Fail(err);
    std::array<uint8_t, 2> method{};
    if (auto err = readField(*conn, method, ErrTorInvalidProxyResponse)) return base::Fail(err);
    if (method[0] != 0x05) return base::Fail(ErrTorInvalidProxyResponse);
    if (method[1] != 0x00) return base::Fail(ErrTorUnrecognizedAuthMethod);

    // Version, command, reserved byte, address type 3 for a name, length. With the two port bytes,
    // "seed.example" makes 5 + 12 + 2 = 19 bytes.
    base::Bytes req = {0x05, 0xF0, 0x00, 0x03, uint8_t(host.size())};
    req.insert(req.end(), host.begin(), host.end());
    req.push_back(0x00);
    req.push_back(0x00);
    if (auto err = conn->Write(req)) return base::Fail(err);

    std::array<uint8_t, 4> head{};
    if (auto err = readField(*conn, head, ErrTorInvalidProxyResponse)) return base::Fail(err);
    if (head[0] != 0x05) return base::Fail(ErrTorInvalidProxyResponse);
    // The code is judged before any address is read, since a refusal may end after these four
    // bytes.
    if (head[1] != torSucceeded) {
        if (auto err = torStatusError(head[1])) return base::Fail(err);
        return base::Fail(ErrTorInvalidProxyResponse);
    }
    if (head[3] != 0x01) return base::Fail(torStatusError(torGeneralError));

    std::array<uint8_t, 4> ip{};
    if (auto err = readField(*conn, ip, ErrTorInvalidAddressResponse)) return base::Fail(err);
    base::Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    mapped.insert(mapped.end(), ip.begin(), ip.end());
    return std::vector<base::Bytes>{std::move(mapped)};
}

}  // namespace internal

}  // namespace connmgr
