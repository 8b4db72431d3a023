// The node's listeners and its own addresses: peer and JSON-RPC listeners opened from
// the configured address texts, the local addresses registered with the address
// manager, network addresses of peers given by IP, name or onion host, and the choice
// of the next address for an automatic outbound connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "addrmgr/addrmanager.h"
#include "base/error.h"
#include "base/net.h"
#include "chaincfg/params.h"
#include "connmgr/connmanager.h"
#include "vornd/config/config.h"
#include "vornd/rpc/rpcserver.h"
#include "vornd/server/upnp.h"
#include "wire/protocol.h"

namespace vornd::server {

using vornd::config::config;
using vornd::rpc::rpcListener;

// An address given by its network name ("tcp4", "tcp6") and its text.
using simpleAddr = connmgr::SimpleAddr;

// A Tor onion host with its port; resolved later by the onion dialler.
class onionAddr final : public connmgr::Addr {
  public:
    explicit onionAddr(std::string addr) : addr_(std::move(addr)) {}
    std::string Network() const override { return "onion"; }
    std::string String() const override { return addr_; }

  private:
    std::string addr_;
};

// A TCP end point; the IP is always in its 16-byte form.
class tcpAddr final : public connmgr::Addr {
  public:
    explicit tcpAddr(base::TCPAddr a) : addr_(std::move(a)) {}
    std::string Network() const override { return "tcp"; }
    std::string String() const override { return addr_.String(); }
    const base::TCPAddr& TCP() const { return addr_; }

  private:
    base::TCPAddr addr_;
};

// The machine's interface addresses as "ip/prefix" texts.
using interfaceAddrsFunc = std::function<base::Result<std::vector<std::string>>()>;
base::Result<std::vector<std::string>> systemInterfaceAddrs();

// Looks for a UPnP gateway.
using discoverFunc = std::function<base::Result<std::shared_ptr<NAT>>()>;

// Each listen text as network addresses: an empty host gives a tcp4 and a tcp6
// address, an IPv4 (or IPv4-mapped) host tcp4, any other IP tcp6; the text is kept
// whole, zone included. Fails on the first text without a port or with a host that
// is no IP ("'%s' is not a valid IP address").
base::Result<std::vector<connmgr::AddrPtr>> parseListeners(const std::vector<std::string>& addrs);

// What initListeners opened and learnt.
struct initListenersResult {
    std::vector<base::ListenerPtr> listeners;
    // The gateway found by UPnP, or null.
    std::shared_ptr<NAT> nat;
    // The address for the version message: the first external IP that converts,
    // else the gateway's external address, else null.
    addrmgr::NetAddressPtr addrMe;
};

// What initListeners takes from the machine, so tests can supply their own.
struct listenEnv {
    discoverFunc discover;              // Discover when unset
    interfaceAddrsFunc interfaceAddrs;  // systemInterfaceAddrs when unset
};

// Opens the peer listeners on listenAddrs (those that fail are logged and skipped)
// and registers the node's own addresses: the externalip entries of opts when there
// are any, else the listeners' bound addresses, after trying UPnP when opts.upnp is
// set. Fails only on a listen text that does not parse or an unparsable default
// port; the listeners already open are closed then.
base::Result<initListenersResult> initListeners(addrmgr::AddrManager& amgr,
                                                const std::vector<std::string>& listenAddrs,
                                                wire::ServiceFlag services, const config& opts,
                                                const chaincfg::Params& params,
                                                const listenEnv& env = {});

// Registers a bound address ("host:port") with BoundPrio. An unspecified host
// (0.0.0.0, ::) registers every interface address of its family instead. Refusals
// of the address manager (an unroutable address) are ignored.
base::Error addLocalAddress(addrmgr::AddrManager& amgr, std::string_view addr,
                            wire::ServiceFlag services,
                            const interfaceAddrsFunc& interfaceAddrs = {});

// A peer's address text as a network address: a tcpAddr for an IP or a resolved
// name (opts.lookup), an onionAddr for an onion host unless opts.noonion is set
// ("tor has been disabled"); "no addresses found for %s" when a name resolves to
// nothing.
base::Result<connmgr::AddrPtr> addrStringToNetAddr(std::string_view addr, const config& opts);

// Opens the JSON-RPC listeners on opts.rpclisten: plain with opts.notls, else TLS
// 1.2 or newer with the pair in opts.rpccert and opts.rpckey, generated first when
// neither file exists. Listeners that fail to open are logged and skipped, so the
// list may be empty.
base::Result<std::vector<rpcListener>> setupRPCListeners(const config& opts);

// The number of outbound peers in a network group; answered by the peer handler.
using outboundGroupCountFunc = std::function<int(const std::string& groupKey)>;

// The next address for an automatic outbound connection: up to 100 picks of the
// address manager, skipping groups that already have an outbound peer, addresses
// tried in the last 10 minutes (first 30 picks) and non-default ports (first 50
// picks). The attempt is recorded. "no valid connect address" when nothing fits.
// Never call it from the peer handler's task: groupCount waits for that task.
base::Result<connmgr::AddrPtr> newAddress(addrmgr::AddrManager& amgr,
                                          const outboundGroupCountFunc& groupCount,
                                          const chaincfg::Params& params, const config& opts);

}  // namespace vornd::server
