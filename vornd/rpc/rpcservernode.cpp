#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <chrono>

#include "addrmgr/addrmanager.h"
#include "addrmgr/network.h"
#include "base/net.h"
#include "blockchain/chain.h"
#include "blockchain/mediantime.h"
#include "peer/peer.h"
#include "version/version.h"
#include "vornd/config/config.h"
#include "vornd/config/log.h"
#include "vornd/rpc/rpcserverdifficulty.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "wire/msgversion.h"
#include "wire/protocol.h"
#include "zoltjson/chainsvrcmds.h"

namespace vornd::rpc {

using vornd::config::config;
using vornd::config::normalizeAddress;
using vornd::config::parseAndSetDebugLevels;
using vornd::config::supportedSubsystems;
using vornd::config::vorndLookup;

namespace {

constexpr int32_t nodeVersion = 200000;
constexpr int32_t nodeProtocolVersion = 70016;

std::string defaultPort(const rpcServer& s) { return s.Config().ChainParams->DefaultPort; }

// A connected peer with that node ID (ID form) or that address text.
bool peerExists(rpcserverConnManager& cm, std::optional<std::string_view> addr,
                std::optional<int32_t> nodeID) {
    for (const auto& p : cm.ConnectedPeers()) {
        auto* pp = p->ToPeer();
        if (!pp) continue;
        if ((nodeID && pp->ID() == *nodeID) || (addr && pp->Addr() == *addr)) return true;
    }
    return false;
}

std::string directionString(bool inbound) { return inbound ? "inbound" : "outbound"; }

// An unsigned decimal that fits in 32 bits.
std::optional<int32_t> parseNodeID(std::string_view s) {
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return int32_t(v);
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

rpcReply handleAddNode(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::AddNodeCmd>();
    auto& cm = *s.Config().ConnMgr;
    const std::string addr = normalizeAddress(c.Addr, defaultPort(s));
    base::Error err;
    if (c.SubCmd == "add") {
        err = cm.Connect(addr, true);
    } else if (c.SubCmd == "remove") {
        err = cm.RemoveByAddr(addr);
    } else if (c.SubCmd == "onetry") {
        err = cm.Connect(addr, false);
    } else {
        return rpcFail(zoltjson::ErrRPCInvalidParameter, "invalid subcommand for addnode");
    }
    if (err) return rpcFail(zoltjson::ErrRPCInvalidParameter, err.Message());
    return {};
}

rpcReply handleNode(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::NodeCmd>();
    auto& cm = *s.Config().ConnMgr;
    const std::string_view sub = c.SubCmd;
    if (sub == "connect") {
        const std::string addr = normalizeAddress(c.Target, defaultPort(s));
        const std::string mode = c.ConnectSubCmd.value_or("temp");
        base::Error err;
        if (mode == "perm") {
            err = cm.Connect(addr, true);
        } else if (mode == "temp") {
            err = cm.Connect(addr, false);
        } else {
            return rpcFail(zoltjson::ErrRPCInvalidParameter, "invalid subcommand for node connect");
        }
        if (err) return rpcFail(zoltjson::ErrRPCInvalidParameter, err.Message());
        return {};
    }
    if (sub != "remove" && sub != "disconnect") {
        return rpcFail(zoltjson::ErrRPCInvalidParameter, "invalid subcommand for node");
    }
    const bool remove = sub == "remove";
    base::Error err;
    std::optional<std::string> addr;
    std::optional<int32_t> nodeID = parseNodeID(c.Target);
    if (nodeID) {
        err = remove ? cm.RemoveByID(*nodeID) : cm.DisconnectByID(*nodeID);
    } else {
        if (!base::SplitHostPort(c.Target) && !base::ParseIP(c.Target)) {
            return rpcFail(zoltjson::ErrRPCInvalidParameter, "invalid address or node ID");
        }
        addr = normalizeAddress(c.Target, defaultPort(s));
        err = remove ? cm.RemoveByAddr(*addr) : cm.DisconnectByAddr(*addr);
    }
    if (!err) return {};
    if (peerExists(cm, addr, nodeID)) {
        return rpcFail(zoltjson::ErrRPCMisc, remove
                                                 ? "can't remove a temporary peer, use disconnect"
                                                 : "can't disconnect a permanent peer, use remove");
    }
    return rpcFail(zoltjson::ErrRPCInvalidParameter, err.Message());
}

rpcReply handleGetAddedNodeInfo(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::GetAddedNodeInfoCmd>();
    auto peers = s.Config().ConnMgr->PersistentPeers();
    if (c.Node) {
        rpcserverPeers found;
        for (const auto& p : peers) {
            if (auto* pp = p->ToPeer(); pp && pp->Addr() == *c.Node) {
                found.push_back(p);
                break;
            }
        }
        if (found.empty()) {
            return rpcFail(zoltjson::ErrRPCClientNodeNotAdded, "Node has not been added");
        }
        peers = std::move(found);
    }
    if (!c.DNS) {
        std::vector<std::string> addrs;
        for (const auto& p : peers)
            if (auto* pp = p->ToPeer()) addrs.push_back(pp->Addr());
        return {rpcResult::Of(std::move(addrs)), {}};
    }
    std::vector<zoltjson::GetAddedNodeInfoResult> out;
    for (const auto& p : peers) {
        auto* pp = p->ToPeer();
        if (!pp) continue;
        zoltjson::GetAddedNodeInfoResult r;
        r.AddedNode = pp->Addr();
        const bool connected = pp->Connected();
        r.Connected = connected;
        std::string host = pp->Addr();
        if (auto hp = base::SplitHostPort(host)) host = hp->first;
        std::vector<std::string> list;
        if (base::ParseIP(host) || host.ends_with(".onion")) {
            list.push_back(host);
        } else if (auto ips = vorndLookup(host)) {
            for (const auto& ip : *ips) list.push_back(base::IPString(ip));
        } else {
            list.push_back(host);
        }
        std::vector<zoltjson::GetAddedNodeInfoResultAddr> addrs;
        for (auto& a : list) {
            zoltjson::GetAddedNodeInfoResultAddr e;
            e.Connected = (a == host && connected) ? directionString(pp->Inbound()) : "false";
            e.Address = std::move(a);
            addrs.push_back(std::move(e));
        }
        r.Addresses = std::move(addrs);
        out.push_back(std::move(r));
    }
    return {rpcResult::Of(std::move(out)), {}};
}

rpcReply handleGetPeerInfo(rpcServer& s, const zoltjson::Cmd&, const closeChan&) {
    const auto& cfg = s.Config();
    auto peers = cfg.ConnMgr->ConnectedPeers();
    const int32_t syncID = cfg.SyncMgr ? cfg.SyncMgr->SyncPeerID() : 0;
    const auto now = std::chrono::system_clock::now();
    std::vector<zoltjson::GetPeerInfoResult> out;
    out.reserve(peers.size());
    for (const auto& p : peers) {
        auto* pp = p->ToPeer();
        if (!pp) continue;
        const auto st = pp->StatsSnapshot();
        zoltjson::GetPeerInfoResult r;
        r.ID = st.ID;
        r.Addr = st.Addr;
        if (auto la = pp->LocalAddr()) r.AddrLocal = la->String();
        r.Services = fmt::format("{:08d}", uint64_t(st.Services));
        r.ServicesStr = wire::String(st.Services);
        r.RelayTxes = !p->IsTxRelayDisabled();
        r.LastSend = unixSeconds(st.LastSend);
        r.LastRecv = unixSeconds(st.LastRecv);
        r.BytesSent = st.BytesSent;
        r.BytesRecv = st.BytesRecv;
        r.ConnTime = unixSeconds(st.ConnTime);
        r.TimeOffset = st.TimeOffset;
        r.PingTime = double(st.LastPingMicros);
        if (st.LastPingNonce != 0) {
            auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(now - st.LastPingTime);
            r.PingWait = double(wait.count()) / 1000;
        }
        r.Version = st.Version;
        r.SubVer = st.UserAgent;
        r.Inbound = st.Inbound;
        r.StartingHeight = st.StartingHeight;
        r.CurrentHeight = st.LastBlock;
        r.BanScore = int32_t(p->BanScore());
        r.Whitelisted = p->IsWhitelisted();
        r.FeeFilter = p->FeeFilter();
        r.SyncNode = st.ID == syncID;
        out.push_back(std::move(r));
    }
    return {rpcResult::Of(std::move(out)), {}};
}

rpcReply handleGetConnectionCount(rpcServer& s, const zoltjson::Cmd&, const closeChan&) {
    return {rpcResult::Of(s.Config().ConnMgr->ConnectedCount()), {}};
}

rpcReply handleGetNetTotals(rpcServer& s, const zoltjson::Cmd&, const closeChan&) {
    auto [recv, sent] = s.Config().ConnMgr->NetTotals();
    zoltjson::GetNetTotalsResult r;
    r.TotalBytesRecv = recv;
    r.TotalBytesSent = sent;
    r.TimeMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return {rpcResult::Of(r), {}};
}

rpcReply handleGetNetworkInfo(rpcServer& s, const zoltjson::Cmd&, const closeChan&) {
    const auto& cfg = s.Config();
    const config empty;
    const config& opts = vornd::config::cfg ? *vornd::config::cfg : empty;
    auto best = cfg.Chain->BestSnapshot();
    auto header = cfg.Chain->HeaderByHeight(best->Height);
    if (!header) return {{}, header.error()};

    wire::MsgVersion mv;
    std::string subVersion;
    if (!mv.AddUserAgent(
            "/vornd",
            fmt::format("{}.{}.{}", version::AppMajor, version::AppMinor, version::AppPatch),
            opts.uacomment)) {
        subVersion = mv.UserAgent;
    }

    std::optional<std::vector<zoltjson::LocalAddressesResult>> local;
    bool ipv4 = false, ipv6 = false;
    if (cfg.AddrMgr) {
        for (const auto& la : cfg.AddrMgr->LocalAddresses()) {
            if (!local) local.emplace();
            zoltjson::LocalAddressesResult r;
            r.Address = base::IPString(la.NA->IP);
            r.Port = la.NA->Port;
            r.Score = la.Score;
            local->push_back(std::move(r));
            if (addrmgr::IsIPv4(*la.NA))
                ipv4 = true;
            else
                ipv6 = true;
        }
    }

    std::string warnings;
    auto [unknownRules, unknownVersions] = cfg.Chain->GetWarnings();
    if (unknownRules) warnings += "Warning: Unknown new rules activated! ";
    if (unknownVersions) {
        warnings +=
            "Warning: Unknown block versions being mined! It's possible unknown rules are in "
            "effect.";
    }

    int64_t timeOffset = 0;
    if (!cfg.SyncMgr || !cfg.SyncMgr->IsCurrent()) {
        timeOffset = unixSeconds(std::chrono::system_clock::now()) -
                     header->Timestamp.time_since_epoch().count();
    }

    zoltjson::GetNetworkInfoResult r;
    r.Version = nodeVersion;
    r.SubVersion = std::move(subVersion);
    r.ProtocolVersion = nodeProtocolVersion;
    r.LocalServices = wire::String(wire::ServiceFlag(cfg.Services));
    r.LocalRelay = !opts.blocksonly;
    r.TimeOffset = timeOffset;
    r.Connections = cfg.ConnMgr->ConnectedCount();
    r.NetworkActive = true;
    std::vector<zoltjson::NetworksResult> nets;
    nets.push_back({"ipv4", false, ipv4, opts.proxy, false});
    nets.push_back({"ipv6", false, ipv6, opts.proxy, false});
    nets.push_back({"onion", false, !opts.proxy.empty() || !opts.onion.empty(),
                    !opts.onion.empty() ? opts.onion : opts.proxy, opts.torisolation});
    r.Networks = std::move(nets);
    r.RelayFee = opts.minrelaytxfee;
    r.IncrementalFee = opts.minrelaytxfee;
    if (local) r.LocalAddresses = std::move(*local);
    r.Warnings = std::move(warnings);
    return {rpcResult::Of(std::move(r)), {}};
}

rpcReply handleGetInfo(rpcServer& s, const zoltjson::Cmd&, const closeChan&) {
    const auto& cfg = s.Config();
    const config empty;
    const config& opts = vornd::config::cfg ? *vornd::config::cfg : empty;
    auto best = cfg.Chain->BestSnapshot();
    zoltjson::InfoChainResult r;
    r.Version = nodeVersion;
    r.ProtocolVersion = nodeProtocolVersion;
    r.Blocks = best->Height;
    if (cfg.TimeSource) r.TimeOffset = cfg.TimeSource->Offset().count();
    r.Connections = cfg.ConnMgr->ConnectedCount();
    r.Proxy = opts.proxy;
    r.Difficulty = getDifficultyRatio(best->Bits, *cfg.ChainParams);
    r.TestNet = opts.testnet;
    r.RelayFee = opts.minRelayTxFee.ToBCH();
    return {rpcResult::Of(std::move(r)), {}};
}

rpcReply handleGetCurrentNet(rpcServer& s, const zoltjson::Cmd&, const closeChan&) {
    return {rpcResult::Of(uint32_t(s.Config().ChainParams->Net)), {}};
}

rpcReply handleDebugLevel(rpcServer&, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::DebugLevelCmd>();
    if (c.LevelSpec == "show") {
        return {rpcResult::Of(fmt::format("Supported subsystems [{}]",
                                          fmt::join(supportedSubsystems(), " "))),
                {}};
    }
    if (auto err = parseAndSetDebugLevels(c.LevelSpec)) {
        return rpcFail(zoltjson::ErrRPCInvalidParams.Code, err.Message());
    }
    return {rpcResult::Of(std::string("Done.")), {}};
}

}  // namespace vornd::rpc
