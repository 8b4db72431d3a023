/*
 * Checks the listener and address functions against real loopback sockets, temporary directories
 * and address managers created per case. The machine's interfaces, name lookup and UPnP gateway
 * are replaced by lambdas and a fake gateway, which keeps the expected addresses fixed. Ports are
 * mostly asked for as 0 and read back from the open listener, so tests do not depend on a free
 * port number. The RPC test also sets the shared cfg pointer for its server and resets it before
 * it ends.
 */
#include "vornd/server/serverlisten.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <fstream>

#include "base/net.h"
#include "vornd/testing/testutil_test.h"

namespace vornd::server {

using vornd::config::cfg;
using vornd::config::config;
using vornd::config::defaultPaths;
using vornd::config::newConfig;
using vornd::rpc::rpcHandlerTable;
using vornd::rpc::rpcServer;
using vornd::rpc::rpcserverConfig;

namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Renders each registered address as "host:port/score" so one string comparison covers both. In
// the expectations below a bound address ends in /1 and a configured external one in /4.
std::vector<std::string> localAddrs(addrmgr::AddrManager& amgr) {
    std::vector<std::string> out;
    for (const auto& la : amgr.LocalAddresses())
        out.push_back(addrmgr::NetAddressKey(*la.NA) + "/" + std::to_string(la.Score));
    return out;
}

// Lookup answers from a fixed table, so no test waits for DNS. The names cover three outcomes: two
// addresses, a successful but empty answer, and a failure.
config testConfig(const testing::TempDir& dir) {
    config c = newConfig(defaultPaths::Under(dir / "home"));
    c.lookup = [](const std::string& host) -> base::Result<std::vector<base::Bytes>> {
        if (host == "seed.example") return std::vector<base::Bytes>{{8, 8, 8, 8}, {9, 9, 9, 9}};
        if (host == "empty.example") return std::vector<base::Bytes>{};
        return base::Fail(base::Errorf("lookup {}: no such host", host));
    };
    return c;
}

// Compares network and text of each entry in order, so the tcp4 entry for an empty host has to
// come before the tcp6 one. The zone case expects %eth0 to survive in the text although the IP
// check ignores it.
TEST(ParseListeners, Forms) {
    struct {
        std::string in;
        std::vector<std::string> want;  // "net text"
        std::string err;
    } cases[] = {
        {":8333", {"tcp4 :8333", "tcp6 :8333"}, ""},
        {"127.0.0.1:8333", {"tcp4 127.0.0.1:8333"}, ""},
        {"[::ffff:127.0.0.1]:8333", {"tcp4 [::ffff:127.0.0.1]:8333"}, ""},
        {"[::1]:8333", {"tcp6 [::1]:8333"}, ""},
        {"[fe80::1%eth0]:8333", {"tcp6 [fe80::1%eth0]:8333"}, ""},
        {"localhost:8333", {}, "'localhost' is not a valid IP address"},
        {"127.0.0.1", {}, "address 127.0.0.1: missing port in address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = parseListeners({c.in});
        if (!c.err.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().Message(), c.err);
            continue;
        }
        ASSERT_TRUE(r) << r.error().Message();
        std::vector<std::string> got;
        for (const auto& a : *r) got.push_back(a->Network() + " " + a->String());
        EXPECT_EQ(got, c.want);
    }
    // One bad text fails the whole list.
    EXPECT_FALSE(parseListeners({"127.0.0.1:1", "nohost"}));
}

TEST(AddrStringToNetAddr, Forms) {
    testing::TempDir dir;
    config opts = testConfig(dir);
    struct {
        std::string in;
        bool noonion;
        std::string net, text, err;
    } cases[] = {
        {"1.2.3.4:8333", false, "tcp", "1.2.3.4:8333", ""},
        {"[2001:db8::1]:18444", false, "tcp", "[2001:db8::1]:18444", ""},
        {"seed.example:8333", false, "tcp", "8.8.8.8:8333", ""},
        {"abcdefghijklmnop.onion:8333", false, "onion", "abcdefghijklmnop.onion:8333", ""},
        {"abcdefghijklmnop.onion:8333", true, "", "", "tor has been disabled"},
        {"empty.example:8333", false, "", "", "no addresses found for empty.example"},
        {"bad.example:8333", false, "", "", "lookup bad.example: no such host"},
        {"1.2.3.4", false, "", "", "address 1.2.3.4: missing port in address"},
        {"1.2.3.4:port", false, "", "", "invalid port \"port\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The config is shared by the cases, so the flag is set anew for each and does not carry
        // over from the one before.
        opts.noonion = c.noonion;
        auto r = addrStringToNetAddr(c.in, opts);
        if (!c.err.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().Message(), c.err);
            continue;
        }
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ((*r)->Network(), c.net);
        EXPECT_EQ((*r)->String(), c.text);
        if (auto* t = dynamic_cast<const tcpAddr*>(r->get())) {
            EXPECT_EQ(t->TCP().IP.size(), 16u);
        }
    }
}

TEST(AddLocalAddress, UnspecifiedRegistersInterfacesOfItsFamily) {
    interfaceAddrsFunc ifs = [] {
        return base::Result<std::vector<std::string>>(std::vector<std::string>{
            "8.8.4.4/24", "127.0.0.1/8", "::ffff:9.9.9.9/120", "2001:4860::1/64", "::1/128",
            "not-an-ip/8", "1.1.1.1", "1.0.0.1/99"});
    };
    struct {
        std::string bound;
        std::vector<std::string> want;
    } cases[] = {
        // 127.0.0.1 and ::1 are refused by the address manager, quietly.
        {"0.0.0.0:18444", {"8.8.4.4:18444/1", "9.9.9.9:18444/1"}},
        {"[::]:18444", {"[2001:4860::1]:18444/1"}},
        {"8.8.8.8:1234", {"8.8.8.8:1234/1"}},
        {"127.0.0.1:1234", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        testing::TempDir dir;
        // A new address manager for each case keeps the addresses of one from showing up in the
        // next.
        addrmgr::AddrManager amgr(dir.path(), nullptr);
        EXPECT_FALSE(addLocalAddress(amgr, c.bound, wire::SFNodeNetwork, ifs));
        EXPECT_THAT(localAddrs(amgr), UnorderedElementsAreArray(c.want));
    }
    testing::TempDir dir;
    addrmgr::AddrManager amgr(dir.path(), nullptr);
    // The port is checked before the interfaces are listed, so a host without a port and one with
    // port "x" both fail.
    EXPECT_TRUE(addLocalAddress(amgr, "0.0.0.0", wire::SFNodeNetwork, ifs));
    EXPECT_TRUE(addLocalAddress(amgr, "0.0.0.0:x", wire::SFNodeNetwork, ifs));
    // A failure to list the interfaces must reach the caller unchanged, in contrast to a single
    // bad entry, which is skipped.
    auto failing = [] {
        return base::Result<std::vector<std::string>>(base::Fail(base::New("no interfaces")));
    };
    auto err = addLocalAddress(amgr, "0.0.0.0:1", wire::SFNodeNetwork, failing);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "no interfaces");
}

class fakeNAT final : public NAT {
  public:
    base::Result<int> AddPortMapping(const std::string&, int e, int, const std::string&,
                                     int) override {
        return e;
    }
    base::Error DeletePortMapping(const std::string&, int, int) override { return {}; }
    base::Result<base::Bytes> GetExternalAddress() override { return base::Bytes{7, 7, 7, 7}; }
};

// Turns UPnP on together with external addresses to show that the configured ones win: the
// discovery counter has to stay at 0 and no gateway is returned.
TEST(InitListeners, ExternalIPs) {
    testing::TempDir dir;
    config opts = testConfig(dir);
    opts.upnp = true;
    opts.externalip = {"bad.example", "8.8.8.8", "9.9.9.9:port", "1.1.1.1:1234", "10.0.0.1"};
    int discovered = 0;
    listenEnv env;
    env.discover = [&]() -> base::Result<std::shared_ptr<NAT>> {
        discovered++;
        return std::shared_ptr<NAT>(std::make_shared<fakeNAT>());
    };
    env.interfaceAddrs = [] {
        return base::Result<std::vector<std::string>>(std::vector<std::string>{"8.8.4.4/24"});
    };
    // The address manager gets the same fixed lookup, because it is the one that converts external
    // host names.
    addrmgr::AddrManager amgr(dir.path(), opts.lookup);
    auto r = initListeners(amgr, {"127.0.0.1:0", "[::1]:0"}, wire::SFNodeNetwork, opts,
                           chaincfg::RegressionNetParams(), env);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_GE(r->listeners.size(), 1u);  // ::1 may be missing on the host
    EXPECT_EQ(discovered, 0);
    EXPECT_EQ(r->nat, nullptr);
    ASSERT_TRUE(r->addrMe);
    EXPECT_EQ(addrmgr::NetAddressKey(*r->addrMe), "8.8.8.8:18444");
    // A bare IP takes the default port, a bad port is skipped, a private one refused;
    // the bound addresses are not registered.
    EXPECT_THAT(localAddrs(amgr), UnorderedElementsAreArray({"8.8.8.8:18444/4", "1.1.1.1:1234/4"}));
    for (auto& l : r->listeners) l->Close();
}

TEST(InitListeners, UPnPAndBoundAddresses) {
    testing::TempDir dir;
    config opts = testConfig(dir);
    opts.upnp = true;
    listenEnv env;
    env.discover = []() -> base::Result<std::shared_ptr<NAT>> {
        return std::shared_ptr<NAT>(std::make_shared<fakeNAT>());
    };
    addrmgr::AddrManager amgr(dir.path(), opts.lookup);
    // The second listener's port is taken by the first: logged and skipped.
    auto first = base::Listen("tcp4", "127.0.0.1:0");
    // This socket stays open during the call below, which is what makes its port unavailable to
    // the second listen text.
    ASSERT_TRUE(first);
    auto taken = (*first)->Addr().String();
    auto r = initListeners(amgr, {"127.0.0.1:0", taken}, wire::SFNodeNetwork, opts,
                           chaincfg::RegressionNetParams(), env);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->listeners.size(), 1u);
    ASSERT_TRUE(r->nat);
    ASSERT_TRUE(r->addrMe);
    EXPECT_EQ(addrmgr::NetAddressKey(*r->addrMe), "7.7.7.7:18444");
    // The gateway's address waits for the mapping task; 127.0.0.1 is not routable.
    EXPECT_TRUE(localAddrs(amgr).empty());
    for (auto& l : r->listeners) l->Close();

    // Without upnp no gateway is looked for.
    opts.upnp = false;
    int discovered = 0;
    env.discover = [&]() -> base::Result<std::shared_ptr<NAT>> {
        discovered++;
        return base::Fail(base::New("none"));
    };
    // With an empty listen list there are no bound addresses either, so the result has no source
    // left for addrMe.
    r = initListeners(amgr, {}, wire::SFNodeNetwork, opts, chaincfg::RegressionNetParams(), env);
    ASSERT_TRUE(r);
    EXPECT_EQ(discovered, 0);
    EXPECT_FALSE(r->addrMe);
}

// Covers the two failures that end the call: a listen text that does not parse, found before any
// socket opens, and a bad default port, found after the listener is open.
TEST(InitListeners, Errors) {
    testing::TempDir dir;
    config opts = testConfig(dir);
    addrmgr::AddrManager amgr(dir.path(), opts.lookup);
    auto r = initListeners(amgr, {"127.0.0.1:0", "localhost:1"}, wire::SFNodeNetwork, opts,
                           chaincfg::RegressionNetParams());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "'localhost' is not a valid IP address");

    // A copy is altered, so the network parameters used by other tests keep their port.
    chaincfg::Params bad = chaincfg::RegressionNetParams();
    bad.DefaultPort = "port";
    r = initListeners(amgr, {"127.0.0.1:0"}, wire::SFNodeNetwork, opts, bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("port"));
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Shakes hands with TLS pinned to one version on 127.0.0.1:port.
bool tlsHandshake(uint16_t port, int version, const std::string& caPEM) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // The server's own certificate serves as the authority, so verification succeeds only if the
    // server presents a certificate that this file vouches for. The host name is not compared.
    ctx.add_certificate_authority(asio::buffer(caPEM));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    // At higher security levels OpenSSL refuses TLS 1.1 on the client side. Level 0 lets the
    // client offer it, so a failed handshake reflects the server's answer.
    SSL_CTX_set_security_level(ctx.native_handle(), 0);
    SSL_CTX_set_cipher_list(ctx.native_handle(), "ALL:@SECLEVEL=0");
    // Equal minimum and maximum leave a single version, so success proves that the server accepts
    // exactly this one.
    SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
    asio::ssl::stream<tcp::socket> s(io, ctx);
    boost::system::error_code ec;
    s.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    // A failed connection gives false just like a refused version. A false result therefore means
    // something only beside a true one on the same port.
    if (ec) return false;
    s.handshake(asio::ssl::stream_base::client, ec);
    return !ec;
}

// A file that cannot be opened yields an empty string rather than an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Goes through the whole life of a pair: generated on the first call, used for real handshakes,
// then loaded again by later calls. Comparing the certificate text at the end shows that it was
// not generated anew.
TEST(SetupRPCListeners, GeneratesMissingPairAndServesTLS12) {
    testing::TempDir dir;
    config opts = testConfig(dir);
    opts.rpccert = dir / "rpc.cert";
    opts.rpckey = dir / "rpc.key";
    opts.rpclisten = {"127.0.0.1:0"};
    auto ls = setupRPCListeners(opts);
    ASSERT_TRUE(ls) << ls.error().Message();
    ASSERT_EQ(ls->size(), 1u);
    ASSERT_TRUE((*ls)[0].TLS());
    EXPECT_TRUE(std::filesystem::exists(opts.rpccert));
    EXPECT_TRUE(std::filesystem::exists(opts.rpckey));
    // Port and certificate are read now because the listeners are moved into the server
    // configuration further down.
    uint16_t port = (*ls)[0].Port();
    std::string ca = slurp(opts.rpccert);

    auto c = std::make_shared<config>(opts);
    c->rpcuser = "user";
    c->rpcpass = "pass";
    c->rpcmaxclients = 4;
    // The shared configuration is set before the server is created and started, and reset after
    // Stop so that it does not reach later tests.
    cfg = c;
    rpcserverConfig rc;
    rc.Listeners = std::move(*ls);
    rpcHandlerTable none;
    rpcServer srv(std::move(rc), none);
    srv.Start();
    EXPECT_TRUE(tlsHandshake(port, TLS1_3_VERSION, ca));
    EXPECT_TRUE(tlsHandshake(port, TLS1_2_VERSION, ca));
    EXPECT_FALSE(tlsHandshake(port, TLS1_1_VERSION, ca));
    srv.Stop();
    cfg.reset();

    // The pair now exists and is loaded again, not replaced.
    opts.rpclisten = {"127.0.0.1:0", "localhost:0"};
    // The pair loads, but "localhost" is no IP, so the call fails as a whole, although the first
    // text is valid.
    EXPECT_FALSE(setupRPCListeners(opts));
    opts.rpclisten = {"127.0.0.1:0"};
    ls = setupRPCListeners(opts);
    ASSERT_TRUE(ls) << ls.error().Message();
    EXPECT_EQ(slurp(opts.rpccert), ca);
}

// Walks through the file states in order, each step building on the files left by the one before:
// key only, both present but unreadable as a pair, then none with TLS off.
TEST(SetupRPCListeners, Files) {
    testing::TempDir dir;
    config opts = testConfig(dir);
    opts.rpccert = dir / "rpc.cert";
    opts.rpckey = dir / "rpc.key";
    opts.rpclisten = {"127.0.0.1:0"};

    // With only the key file the loader's error stops construction; nothing is made.
    { std::ofstream(opts.rpckey) << "not a key"; }
    auto ls = setupRPCListeners(opts);
    ASSERT_FALSE(ls);
    // The certificate is read first, so its absence is reported before the bad key is looked at.
    EXPECT_EQ(ls.error().Message(), "open " + opts.rpccert + ": No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(opts.rpccert));

    // A pair that does not load.
    { std::ofstream(opts.rpccert) << "not a cert"; }
    EXPECT_FALSE(setupRPCListeners(opts));

    // notls reads and writes no file.
    std::filesystem::remove(opts.rpccert);
    std::filesystem::remove(opts.rpckey);
    opts.notls = true;
    ls = setupRPCListeners(opts);
    ASSERT_TRUE(ls) << ls.error().Message();
    ASSERT_EQ(ls->size(), 1u);
    EXPECT_FALSE((*ls)[0].TLS());
    EXPECT_FALSE(std::filesystem::exists(opts.rpccert));
    EXPECT_FALSE(std::filesystem::exists(opts.rpckey));

    // A listener that cannot open is skipped.
    opts.rpclisten = {"[::1]:" + std::to_string((*ls)[0].Port()),
                      "127.0.0.1:" + std::to_string((*ls)[0].Port())};
    auto again = setupRPCListeners(opts);
    ASSERT_TRUE(again);
    EXPECT_LE(again->size(), 1u);
}

// The address manager holds a single address, so each try meets the same one and the number of
// tries shows which rule held it back. The fourth case breaks two rules, and the later limit
// decides: try 51, not 31.
TEST(NewAddress, TryWindows) {
    const auto& params = chaincfg::RegressionNetParams();
    testing::TempDir dir;
    config opts = testConfig(dir);
    struct {
        std::string addr;
        bool attemptedBefore;
        int groupPeers;
        int wantTries;  // the try that returns it, counted from 1; 0: none does
    } cases[] = {
        {"8.8.8.8:18444", false, 0, 1},
        {"8.8.8.8:18444", true, 0, 31},  // tried minutes ago: from try 30 on
        {"8.8.8.8:8333", false, 0, 51},  // not the default port: from try 50 on
        {"8.8.8.8:8333", true, 0, 51},
        {"8.8.8.8:18444", false, 1, 0},  // its group has an outbound peer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr + (c.attemptedBefore ? " attempted" : ""));
        testing::TempDir d;
        addrmgr::AddrManager amgr(d.path(), nullptr);
        // The returned Error must be empty, or the case would run on an address manager without an
        // address.
        ASSERT_FALSE(amgr.AddAddressByIP(c.addr));
        if (c.attemptedBefore) {
            auto ka = amgr.GetAddress();
            ASSERT_TRUE(ka);
            amgr.Attempt(*ka->NetAddress());
        }
        int asked = 0;
        std::string group;
        // The group is asked about before the other filters, once per try, so this counter equals
        // the number of tries. It also keeps the group key for the check below.
        auto count = [&](const std::string& g) {
            asked++;
            group = g;
            return c.groupPeers;
        };
        auto r = newAddress(amgr, count, params, opts);
        if (c.wantTries == 0) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().Message(), "no valid connect address");
            // A group that already has a peer is never let through, so all 100 tries are used up.
            EXPECT_EQ(asked, 100);
            continue;
        }
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(asked, c.wantTries);
        EXPECT_EQ(group, "8.8.0.0");
        EXPECT_EQ((*r)->String(), c.addr);
        // The attempt is recorded.
        EXPECT_LT(addrmgr::now() - amgr.GetAddress()->LastAttempt(), std::chrono::minutes(1));
    }
    // An empty address manager has to end the search on the first try, before the group count is
    // asked, which is why the counter stays at 0.
    testing::TempDir d;
    addrmgr::AddrManager empty(d.path(), nullptr);
    int asked = 0;
    auto r = newAddress(
        empty, [&](const std::string&) { return ++asked, 0; }, params, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "no valid connect address");
    EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace vornd::server
