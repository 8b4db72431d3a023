/*
 * Opens the sockets for peers and for JSON-RPC and works out the node's own addresses and the next
 * one to dial. Listen texts of both kinds go through parseListeners first, so a malformed text
 * ends the call before a socket opens, while a socket that cannot open is logged and passed over.
 * initListeners fills the address manager from the configured external addresses or, without them,
 * from the bound ones through addLocalAddress. newAddress picks from an address manager and hands
 * its choice to addrStringToNetAddr. Lasting state is in the address manager and the returned
 * listeners.
 */
#include "vornd/server/serverlisten.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "addrmgr/log.h"
#include "addrmgr/network.h"
#include "vornd/config/log.h"

namespace vornd::server {

using vornd::config::config;
using vornd::config::fileExists;
using vornd::config::rpcsLog;
using vornd::config::srvrLog;
using vornd::rpc::genCertPair;
using vornd::rpc::listenRPC;
using vornd::rpc::newTLSServerConfig;
using vornd::rpc::rpcListener;
using vornd::rpc::tlsServerConfig;

namespace {

// The mapped form is ten zero bytes, then ff ff, then the four IPv4 bytes. The size test comes
// first so that memcmp never reads past a 4-byte address.
bool isMappedV4(base::ByteSpan ip) {
    static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return ip.size() == 16 && std::memcmp(ip.data(), prefix, sizeof prefix) == 0;
}

bool isV4(base::ByteSpan ip) { return ip.size() == 4 || isMappedV4(ip); }

bool isUnspecified(base::ByteSpan ip) {
    if (isMappedV4(ip)) ip = ip.subspan(12);
    for (uint8_t b : ip)
        if (b != 0) return false;
    return true;
}

base::Bytes to16(const base::Bytes& ip) {
    if (ip.size() != 4) return ip;
    base::Bytes out(16, 0);
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, ip.data(), 4);
    return out;
}

base::Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
    std::string out;
    char buf[8192];
    for (;;) {
        // A read may return fewer bytes than asked for, so the loop goes on until it returns 0,
        // the end of the file.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, so the cause of the failed read is saved before it.
            int e = errno;
            ::close(fd);
            return base::Fail(base::Errorf("read {}: {}", path, std::strerror(e)));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

base::Result<std::vector<std::string>> systemInterfaceAddrs() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return base::Fail(base::Errorf("route ip+net: {}", std::strerror(errno)));
    std::vector<std::string> out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null ifa_addr.
        if (!i->ifa_addr) continue;
        base::Bytes ip;
        int prefix = 0;
        if (i->ifa_addr->sa_family == AF_INET) {
            auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            auto* p = reinterpret_cast<const uint8_t*>(&a->sin_addr);
            ip.assign(p, p + 4);
            if (i->ifa_netmask) {
                auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
                prefix = std::popcount(m->sin_addr.s_addr);
            }
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            auto* p = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
            ip.assign(p, p + 16);
            if (i->ifa_netmask) {
                auto* m = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
                auto* mp = reinterpret_cast<const uint8_t*>(&m->sin6_addr);
                for (int k = 0; k < 16; k++) prefix += std::popcount(mp[k]);
            }
        } else {
            continue;
        }
        // The text is built from copied bytes, so it stays valid after the list is freed below.
        out.push_back(base::IPString(ip) + "/" + std::to_string(prefix));
    }
    ::freeifaddrs(list);
    return out;
}

base::Result<std::vector<connmgr::AddrPtr>> parseListeners(const std::vector<std::string>& addrs) {
    std::vector<connmgr::AddrPtr> out;
    for (const auto& addr : addrs) {
        auto hp = base::SplitHostPort(addr);
        if (!hp) return base::Fail(hp.error());
        std::string host = hp->first;
        // An empty host, as in ":8333", means both families, and one socket is asked for in each.
        // On a host without IPv6 the tcp4 entry can still open.
        if (host.empty()) {
            out.push_back(std::make_shared<simpleAddr>("tcp4", addr));
            out.push_back(std::make_shared<simpleAddr>("tcp6", addr));
            continue;
        }
        // A zone names the interface of a link-local address; the IP stands before it.
        auto zone = host.rfind('%');
        // Only the copy used for the IP check loses its zone. For "[fe80::1%eth0]:8333" the check
        // sees fe80::1, while the entry below keeps the whole text, because the socket needs the
        // zone to choose the interface.
        if (zone != std::string::npos && zone > 0) host.resize(zone);
        auto ip = base::ParseIP(host);
        if (!ip) return base::Fail(base::Errorf("'{}' is not a valid IP address", host));
        out.push_back(std::make_shared<simpleAddr>(isV4(*ip) ? "tcp4" : "tcp6", addr));
    }
    return out;
}

base::Error addLocalAddress(addrmgr::AddrManager& amgr, std::string_view addr,
                            wire::ServiceFlag services, const interfaceAddrsFunc& interfaceAddrs) {
    auto hp = base::SplitHostPort(addr);
    if (!hp) return hp.error();
    auto port = base::ParsePort(hp->second);
    if (!port) return port.error();

    auto ip = base::ParseIP(hp->first);
    if (ip && isUnspecified(*ip)) {
        bool wantV4 = isV4(*ip);
        auto ifs = interfaceAddrs ? interfaceAddrs() : systemInterfaceAddrs();
        if (!ifs) return ifs.error();
        for (const auto& text : *ifs) {
            auto slash = text.find('/');
            if (slash == std::string::npos) continue;
            auto ifip = base::ParseIP(std::string_view(text).substr(0, slash));
            int prefix = -1;
            auto bits = std::string_view(text).substr(slash + 1);
            auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
            if (!ifip || ec != std::errc() || p != bits.data() + bits.size() || prefix < 0 ||
                prefix > static_cast<int>(ifip->size() * 8))
                continue;
            if (isV4(*ifip) != wantV4) continue;
            auto na = std::make_shared<const wire::NetAddress>(
                wire::NewNetAddressIPPort(to16(*ifip), *port, services));
            (void)amgr.AddLocalAddress(na, addrmgr::BoundPrio);
        }
        return {};
    }

    // A specified host is registered as it is. Here a failed conversion is returned to the caller,
    // unlike a refusal by AddLocalAddress.
    auto na = amgr.HostToNetAddress(hp->first, *port, services);
    if (!na) return na.error();
    (void)amgr.AddLocalAddress(*na, addrmgr::BoundPrio);
    return {};
}

base::Result<initListenersResult> initListeners(addrmgr::AddrManager& amgr,
                                                const std::vector<std::string>& listenAddrs,
                                                wire::ServiceFlag services, const config& opts,
                                                const chaincfg::Params& params,
                                                const listenEnv& env) {
    auto netAddrs = parseListeners(listenAddrs);
    if (!netAddrs) return base::Fail(netAddrs.error());

    initListenersResult res;
    for (const auto& na : *netAddrs) {
        auto l = base::Listen(na->Network(), na->String());
        if (!l) {
            srvrLog().Warnf("Can't listen on {}: {}", na->String(), l.error());
            continue;
        }
        res.listeners.push_back(std::move(*l));
    }
    // Needed on the failure path below: the sockets are already open by then, and the caller gets
    // an error instead of the list that would let it close them.
    auto closeAll = [&] {
        for (auto& l : res.listeners) l->Close();
    };

    auto defaultPort = base::ParsePort(params.DefaultPort);
    if (!defaultPort) {
        srvrLog().Errorf("Can not parse default port {} for active chain: {}", params.DefaultPort,
                         defaultPort.error());
        closeAll();
        return base::Fail(defaultPort.error());
    }

    if (!opts.externalip.empty()) {
        for (const auto& sip : opts.externalip) {
            std::string host = sip;
            uint16_t port = *defaultPort;
            if (auto hp = base::SplitHostPort(sip)) {
                auto p = base::ParsePort(hp->second);
                if (!p) {
                    srvrLog().Warnf("Can not parse port from {} for externalip: {}", sip,
                                    p.error());
                    continue;
                }
                host = hp->first;
                port = *p;
            }
            auto na = amgr.HostToNetAddress(host, port, services);
            if (!na) {
                srvrLog().Warnf("Not adding {} as externalip: {}", sip, na.error());
                continue;
            }
            // This is set before the address manager is asked, so an address it refuses can still
            // be the one for the version message.
            if (!res.addrMe) res.addrMe = *na;
            if (auto err = amgr.AddLocalAddress(*na, addrmgr::ManualPrio))
                addrmgr::log().Warnf("Skipping specified external IP: {}", err);
        }
        // Configured external addresses replace the automatic ones altogether: neither UPnP nor
        // the bound addresses are tried after this, even if every entry above was skipped.
        return res;
    }

    if (opts.upnp) {
        auto nat = env.discover ? env.discover() : Discover();
        if (!nat) {
            srvrLog().Warnf("Can't discover upnp: {}", nat.error());
        } else {
            // The gateway is kept even when it cannot tell its external address. That address goes
            // into addrMe alone and is not registered with the address manager here.
            res.nat = *nat;
            if (auto ext = res.nat->GetExternalAddress()) {
                auto na = amgr.HostToNetAddress(base::IPString(*ext), *defaultPort, services);
                if (na && !res.addrMe) res.addrMe = *na;
            }
        }
    }
    for (const auto& l : res.listeners) {
        // The listener's own address is used rather than the configured text, because a text with
        // port 0 gets its real port only when the socket is bound.
        auto text = l->Addr().String();
        if (auto err = addLocalAddress(amgr, text, services, env.interfaceAddrs))
            addrmgr::log().Warnf("Skipping bound address {}: {}", text, err);
    }
    return res;
}

base::Result<connmgr::AddrPtr> addrStringToNetAddr(std::string_view addr, const config& opts) {
    auto hp = base::SplitHostPort(addr);
    if (!hp) return base::Fail(hp.error());
    const auto& [host, portText] = *hp;
    // Ports above 65535 fail here rather than at the dial.
    auto port = base::ParsePort(portText);
    if (!port) return base::Fail(port.error());

    // The order of the three cases matters: an IP needs no lookup, and an onion host is settled
    // before the lookup, so its name is never passed to the resolver, not even when onion hosts
    // are disabled.
    if (auto ip = base::ParseIP(host)) {
        base::TCPAddr a;
        a.IP = to16(*ip);
        a.Port = *port;
        return std::make_shared<tcpAddr>(std::move(a));
    }
    if (host.ends_with(".onion")) {
        if (opts.noonion) return base::Fail(base::New("tor has been disabled"));
        return std::make_shared<onionAddr>(std::string(addr));
    }
    auto ips = opts.lookup ? opts.lookup(host) : vornd::config::internal::systemLookup(host);
    if (!ips) return base::Fail(ips.error());
    if (ips->empty()) return base::Fail(base::Errorf("no addresses found for {}", host));
    base::TCPAddr a;
    // Only the first address of the answer is used; the others are not kept for a second try.
    a.IP = to16(ips->front());
    a.Port = *port;
    return std::make_shared<tcpAddr>(std::move(a));
}

base::Result<std::vector<rpcListener>> setupRPCListeners(const config& opts) {
    std::shared_ptr<tlsServerConfig> tls;
    if (!opts.notls) {
        // A pair is generated only when both files are absent. If just one exists, nothing is
        // overwritten and reading the absent one below fails the call.
        if (!fileExists(opts.rpckey) && !fileExists(opts.rpccert)) {
            if (auto err = genCertPair(opts.rpccert, opts.rpckey, opts.externalip))
                return base::Fail(err);
        }
        auto cert = readWholeFile(opts.rpccert);
        if (!cert) return base::Fail(cert.error());
        auto key = readWholeFile(opts.rpckey);
        if (!key) return base::Fail(key.error());
        auto t = newTLSServerConfig(*cert, *key);
        if (!t) return base::Fail(t.error());
        tls = std::move(*t);
    }

    // With notls the tls pointer is still null here, which makes listenRPC open plain listeners.
    auto netAddrs = parseListeners(opts.rpclisten);
    if (!netAddrs) return base::Fail(netAddrs.error());

    std::vector<rpcListener> out;
    for (const auto& na : *netAddrs) {
        auto l = listenRPC(na->Network(), na->String(), tls);
        if (!l) {
            rpcsLog().Warnf("Can't listen on {}: {}", na->String(), l.error());
            continue;
        }
        out.push_back(std::move(*l));
    }
    return out;
}

base::Result<connmgr::AddrPtr> newAddress(addrmgr::AddrManager& amgr,
                                          const outboundGroupCountFunc& groupCount,
                                          const chaincfg::Params& params, const config& opts) {
    // The filters loosen as tries go up, counted from 0: the recent-attempt rule covers tries 0 to
    // 29 and the port rule tries 0 to 49. An address with another port, tried minutes ago, can
    // thus pass from try 50 on. The group rule never loosens.
    for (int tries = 0; tries < 100; tries++) {
        auto ka = amgr.GetAddress();
        // An address manager with nothing to offer ends the search at once instead of using up the
        // tries.
        if (!ka) break;
        const auto& na = *ka->NetAddress();
        if (groupCount(addrmgr::GroupKey(na)) > 0) continue;
        if (tries < 30 && addrmgr::now() - ka->LastAttempt() < std::chrono::minutes(10)) continue;
        if (tries < 50 && std::to_string(na.Port) != params.DefaultPort) continue;
        // Recorded before the address is returned, so further picks in the next 10 minutes pass it
        // over during their first 30 tries.
        amgr.Attempt(na);
        return addrStringToNetAddr(addrmgr::NetAddressKey(na), opts);
    }
    return base::Fail(base::New("no valid connect address"));
}

}  // namespace vornd::server
