/*
 * Opens a connection through a SOCKS5 proxy. Dial checks the destination and the credentials
 * first, connects to the proxy, and then lets handshake run the exchange on that connection:
 * method choice, optional password step, CONNECT request, reply. A deadline covers the exchange
 * when a timeout is given, and it is replaced before the connection is handed out. When the
 * handshake fails, the connection is closed and the error is wrapped with the proxy and
 * destination addresses.
 */
#include "base/socks5.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/bytes.h"
#include "base/io.h"

namespace base {

namespace {

constexpr uint8_t socksVersion = 5;
constexpr uint8_t authNone = 0x00;
constexpr uint8_t authPassword = 0x02;
constexpr uint8_t authRefused = 0xff;

std::string_view replyText(uint8_t code) {
    switch (code) {
        case 1:
            return "general SOCKS server failure";
        case 2:
            return "connection not allowed by ruleset";
        case 3:
            return "network unreachable";
        case 4:
            return "host unreachable";
        case 5:
            return "connection refused";
        case 6:
            return "TTL expired";
        case 7:
            return "command not supported";
        case 8:
            return "address type not supported";
        default:
            return "unknown failure";
    }
}

// 16 random bytes as hex; a user name or password Tor has not seen before.
std::string randomCredential() {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, hence the loop.
    // Any other failure aborts, so no connection goes out with predictable credentials. The 16
    // bytes become 32 hex digits, well under the 255 byte limit.
    std::array<uint8_t, 16> b{};
    size_t got = 0;
    while (got < b.size()) {
        ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fputs("assertion failed: getrandom failed\n", stderr);
            std::abort();
        }
        got += static_cast<size_t>(n);
    }
    return HexEncode(b);
}

// Both end-of-stream errors become one message that blames the proxy; other errors, such as a
// passed deadline, go through unchanged.
Error readFull(Conn& c, std::span<uint8_t> p) {
    auto err = ReadFull(c, p);
    if (err == ErrEOF || err == ErrUnexpectedEOF) return New("proxy closed the connection early");
    return err;
}

// user, pass and host must each be at most 255 bytes, because their lengths are sent as a single
// byte; Dial checks this before connecting. On success the stream stands at the first byte from
// the destination.
Error handshake(Conn& c, const std::string& user, const std::string& pass, bool auth,
                const std::string& host, uint16_t port) {
    Bytes hello =
        auth ? Bytes{socksVersion, 2, authNone, authPassword} : Bytes{socksVersion, 1, authNone};
    if (auto err = c.Write(hello)) return err;
    std::array<uint8_t, 2> method{};
    if (auto err = readFull(c, method)) return err;
    if (method[0] != socksVersion) return Errorf("unexpected protocol version {}", method[0]);
    // A proxy that picks passwords when none were offered falls through to the unsupported method
    // error.
    if (method[1] == authPassword && auth) {
        // The leading 1 is the version of the password exchange, which is numbered apart from the
        // SOCKS version.
        Bytes req = {1, uint8_t(user.size())};
        req.insert(req.end(), user.begin(), user.end());
        req.push_back(uint8_t(pass.size()));
        req.insert(req.end(), pass.begin(), pass.end());
        if (auto err = c.Write(req)) return err;
        std::array<uint8_t, 2> status{};
        if (auto err = readFull(c, status)) return err;
        if (status[1] != 0) return New("user name or password refused by the proxy");
    } else if (method[1] == authRefused) {
        return New("no acceptable authentication methods");
    } else if (method[1] != authNone) {
        return Errorf("unsupported authentication method {}", method[1]);
    }

    Bytes req = {socksVersion, 1, 0};
    // An IP literal goes out as raw bytes, type 1 for IPv4 and 4 for IPv6. Anything else is sent
    // as a length-prefixed name for the proxy to resolve.
    if (auto ip = ParseIP(host)) {
        req.push_back(ip->size() == 4 ? 1 : 4);
        req.insert(req.end(), ip->begin(), ip->end());
    } else {
        req.push_back(3);
        req.push_back(uint8_t(host.size()));
        req.insert(req.end(), host.begin(), host.end());
    }
    // The port is sent high byte first: 8333 is 0x208d and goes out as 0x20, 0x8d.
    req.push_back(uint8_t(port >> 8));
    req.push_back(uint8_t(port));
    if (auto err = c.Write(req)) return err;

    std::array<uint8_t, 4> head{};
    if (auto err = readFull(c, head)) return err;
    if (head[0] != socksVersion) return Errorf("unexpected protocol version {}", head[0]);
    if (head[1] != 0) return Errorf("proxy refused the connection: {}", replyText(head[1]));
    size_t addrLen = 0;
    switch (head[3]) {
        case 1:
            addrLen = 4;
            break;
        case 4:
            addrLen = 16;
            break;
        case 3: {
            std::array<uint8_t, 1> n{};
            if (auto err = readFull(c, n)) return err;
            addrLen = n[0];
            break;
        }
        default:
            return Errorf("unknown address type {}", head[3]);
    }
    // The bound address and port are of no use to the caller.
    std::array<uint8_t, 255 + 2> bound{};
    // These bytes must still be read, or the caller would receive them as the first data from the
    // destination. The buffer fits the longest name, 255 bytes, plus the two port bytes.
    return readFull(c, std::span<uint8_t>(bound.data(), addrLen + 2));
}

}  // namespace

Result<ConnPtr> Socks5Proxy::Dial(std::string_view network, std::string_view address,
                                  Duration timeout) const {
    auto wrap = [&](const Error& err) {
        return Fail(
            Wrapf(err, "socks connect {} {}->{}: {}", network, Addr, address, err.Message()));
    };
    if (network != "tcp" && network != "tcp4" && network != "tcp6")
        return wrap(Errorf("network not implemented: {}", network));
    auto hp = SplitHostPort(address);
    if (!hp) return wrap(hp.error());
    auto port = ParsePort(hp->second);
    if (!port) return wrap(port.error());
    const std::string& host = hp->first;
    if (host.size() > 255) return wrap(New("host name too long"));

    std::string user = Username, pass = Password;
    if (TorIsolation) {
        user = randomCredential();
        pass = randomCredential();
    }
    if (user.size() > 255 || pass.size() > 255)
        return wrap(New("user name or password longer than 255 bytes"));
    const bool auth = !user.empty() || !pass.empty();

    // Taken before dialing, so that connecting and the handshake share one budget: with a 5s
    // timeout, a connect that takes 3s leaves 2s.
    const auto start = Clock::now();
    auto dialed = base::Dial("tcp", Addr, timeout);
    if (!dialed) return Fail(dialed.error());
    ConnPtr conn = *dialed;
    if (timeout > Duration::zero()) conn->SetDeadline(start + timeout);
    if (auto err = handshake(*conn, user, pass, auth, host, *port)) {
        conn->Close();
        return wrap(err);
    }
    // Without this the handshake deadline would stay on the connection and cut off later traffic.
    conn->SetDeadline(TimePoint{});
    conn->SetProxied(ProxiedAddr{host, *port});
    return conn;
}

}  // namespace base
