// A SOCKS5 client (CONNECT only) over the TCP layer, with optional user name and
// password authentication and Tor stream isolation: fresh random credentials for
// every connection, so that Tor gives each its own circuit.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net.h"
#include "base/timer.h"

namespace base {

struct Socks5Proxy {
    std::string Addr;  // "host:port" of the proxy
    std::string Username;
    std::string Password;
    // Random credentials for each connection, in place of Username and Password.
    bool TorIsolation = false;

    // Connects to address ("host:port"; the host may be a name, which the proxy
    // resolves) through the proxy, all within timeout (none when not positive).
    // The connection's Proxied() is the destination as asked. network must be
    // "tcp", "tcp4" or "tcp6".
    Result<ConnPtr> Dial(std::string_view network, std::string_view address,
                         Duration timeout) const;
};

}  // namespace base
