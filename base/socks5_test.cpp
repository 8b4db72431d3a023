/*
 * Runs Socks5Proxy::Dial against real loopback sockets. Two tests use FakeSocks5 and compare what
 * it recorded with what Dial was asked for, covering addresses, credentials and error texts. The
 * last uses a bare listener that never replies, to check that Dial fails in bounded time.
 */
#include "base/socks5.h"

#include <gtest/gtest.h>

#include "base/socks5_fake_test.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Each row is one Dial. Rows with wantErr check only the error text, so their wantHost and
// wantPort are unused.
TEST(Socks5, DialsThroughTheProxy) {
    struct Case {
        const char* name;
        bool requireAuth;
        std::string user, pass;
        std::string dest;
        std::string wantHost;
        uint16_t wantPort;
        std::string wantErr;  // substring; empty: success
    } cases[] = {
        {"no credentials, host name", false, "", "", "example.org:8333", "example.org", 8333, ""},
        {"credentials, IPv4", true, "alice", "secret", "10.1.2.3:18333", "10.1.2.3", 18333, ""},
        {"IPv6 in brackets", false, "", "", "[2001:db8::1]:8333", "2001:db8::1", 8333, ""},
        {"proxy wants credentials, none given", true, "", "", "example.org:1", "", 0,
         "no acceptable authentication methods"},
        {"no port", false, "", "", "example.org", "", 0, "missing port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh proxy for each row, so that its list of requests holds exactly this row's one.
        testing::FakeSocks5 proxy(c.requireAuth);
        Socks5Proxy p{proxy.Address(), c.user, c.pass, false};
        auto conn = p.Dial("tcp", c.dest, 5s);
        if (!c.wantErr.empty()) {
            ASSERT_FALSE(conn);
            EXPECT_NE(conn.error().Message().find(c.wantErr), std::string::npos)
                << conn.error().Message();
            continue;
        }
        ASSERT_TRUE(conn) << conn.error().Message();
        ASSERT_TRUE((*conn)->Proxied());
        EXPECT_EQ((*conn)->Proxied()->Host, c.wantHost);
        EXPECT_EQ((*conn)->Proxied()->Port, c.wantPort);
        // The connection must name the destination as its remote end, not the proxy's loopback
        // address.
        EXPECT_EQ((*conn)->RemoteString(), JoinHostPort(c.wantHost, c.wantPort));
        std::array<uint8_t, 5> hello{};
        // ReadFull yields an error on failure, so false means all five bytes arrived. Getting
        // exactly "hello" also shows that the handshake consumed the whole proxy reply and nothing
        // after it.
        ASSERT_FALSE(ReadFull(**conn, hello));
        EXPECT_EQ(std::string(hello.begin(), hello.end()), "hello");
        auto reqs = proxy.Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].cmd, 1);
        EXPECT_EQ(reqs[0].host, c.wantHost);
        EXPECT_EQ(reqs[0].port, c.wantPort);
        EXPECT_EQ(reqs[0].user, c.user);
        EXPECT_EQ(reqs[0].pass, c.pass);
    }
}

// The proxy demands a password step, so the credentials really reach its record. Fixed ones are
// configured as well, to show that isolation replaces them.
TEST(Socks5, IsolationGivesEveryConnectionFreshCredentials) {
    testing::FakeSocks5 proxy(true);
    Socks5Proxy p{proxy.Address(), "given-user", "given-pass", true};
    for (int i = 0; i < 3; i++) ASSERT_TRUE(p.Dial("tcp", "example.org:8333", 5s));
    auto reqs = proxy.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (size_t i = 0; i < reqs.size(); i++) {
        EXPECT_NE(reqs[i].user, "given-user");
        EXPECT_NE(reqs[i].pass, "given-pass");
        EXPECT_FALSE(reqs[i].user.empty());
        // Compares each request with all earlier ones, which covers the three pairs among three
        // connections.
        for (size_t j = 0; j < i; j++) {
            EXPECT_NE(reqs[i].user, reqs[j].user);
            EXPECT_NE(reqs[i].pass, reqs[j].pass);
        }
    }
}

TEST(Socks5, SilentProxyEndsAtTheTimeOut) {
    // This listener sends nothing back, so the handshake can never complete.
    auto l = Listen("tcp", "127.0.0.1:0").value();
    std::thread t([&] {
        auto c = l->Accept();
        if (c) {
            std::array<uint8_t, 1> b{};
            (void)(*c)->Read(b);  // holds the connection until the client gives up
        }
    });
    Socks5Proxy p{l->Addr().String(), "", "", false};
    auto start = Clock::now();
    auto conn = p.Dial("tcp", "example.org:8333", 200ms);
    EXPECT_FALSE(conn);
    // A loose bound, 3s against a 200ms timeout, leaves room for a slow machine.
    EXPECT_LT(Clock::now() - start, 3s);
    // Closed before the join, so that a thread still waiting in Accept can return.
    l->Close();
    t.join();
}

}  // namespace
}  // namespace base
