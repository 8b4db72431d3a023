/*
 * Runs the lookup against a scripted proxy on a loopback port and checks both the bytes sent and
 * the result or error that comes back. FakeProxy serves one connection on its own thread; a test
 * builds it with a script, passes its Address to the lookup and may then ask for the recorded
 * Request. The cases cover a good reply whole and in pieces, refusals and short replies at each
 * stage, a proxy that stays silent, and a name that is too long.
 */
#include "connmgr/tor.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/net.h"

namespace connmgr {
namespace {

using namespace std::chrono_literals;

// A SOCKS5 proxy on loopback that answers one lookup from a script: after the
// 3-byte greeting it writes `method`; after the request it writes `reply`, one
// byte at a time when `trickle` is set. With `silent` it writes nothing at all.
class FakeProxy {
  public:
    // A method other than {5, 0} ends the exchange right after it is sent, so the reply is then
    // unused.
    struct Script {
        base::Bytes method;
        base::Bytes reply;
        bool trickle = false;
        bool silent = false;
    };
    // Port 0 lets the system pick a free port, so tests do not collide. The thread starts in the
    // body, when all members exist, because serve uses them at once.
    explicit FakeProxy(Script s)
        : l_(base::Listen("tcp", "127.0.0.1:0").value()), s_(std::move(s)) {
        t_ = std::thread([this] { serve(); });
    }
    // Closing the listener first ends an Accept that no client ever reached; without it the join
    // could wait forever.
    ~FakeProxy() {
        l_->Close();
        if (t_.joinable()) t_.join();
    }
    std::string Address() const { return l_->Addr().String(); }
    // The request bytes the proxy read after the greeting.
    base::Bytes Request() {
        if (t_.joinable()) t_.join();
        return request_;
    }

  private:
    void serve() {
        auto c = l_->Accept();
        if (!c) return;
        base::ConnPtr conn = *c;
        // Bounds each stage, so a client that stalls cannot hang the test at the join.
        conn->SetDeadline(base::Clock::now() + 5s);
        std::array<uint8_t, 3> greeting;
        if (base::ReadFull(*conn, greeting) || s_.silent) return hold(conn);
        if (conn->Write(s_.method) || s_.method != base::Bytes{5, 0}) return conn->Close();
        // Four fixed bytes and the name's length; the name and two port bytes follow, so a length
        // of 12 leaves 14 bytes to read.
        std::array<uint8_t, 5> head;
        if (base::ReadFull(*conn, head)) return conn->Close();
        request_.assign(head.begin(), head.end());
        base::Bytes rest(size_t(head[4]) + 2);
        if (base::ReadFull(*conn, rest)) return conn->Close();
        request_.insert(request_.end(), rest.begin(), rest.end());
        if (s_.trickle) {
            for (uint8_t b : s_.reply) {
                // The pause makes it likely that the client receives the reply in pieces and has
                // to assemble each field from several reads.
                std::this_thread::sleep_for(2ms);
                if (conn->Write(base::ByteSpan(&b, 1))) break;
            }
        } else {
            (void)conn->Write(s_.reply);
        }
        conn->Close();
    }
    // Keeps the connection open without a word until the client gives up.
    void hold(const base::ConnPtr& conn) {
        // The client sends nothing more, so this read ends when it closes the connection or the
        // 5-second deadline passes.
        std::array<uint8_t, 1> b;
        (void)base::ReadFull(*conn, b);
        conn->Close();
    }

    base::ListenerPtr l_;
    Script s_;
    std::thread t_;
    base::Bytes request_;
};

const base::Bytes ok = {5, 0};

TEST(TorLookupIP, Resolves) {
    for (bool trickle : {false, true}) {
        FakeProxy p({ok, {5, 0, 0, 1, 0xC0, 0, 2, 1, 0x20, 0x8d}, trickle});
        auto r = internal::torLookupIP("seed.example", p.Address(), 5s);
        ASSERT_TRUE(r) << r.error().Message();
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ(base::IPString((*r)[0]), "192.0.2.1");
        EXPECT_EQ((*r)[0].size(), 16u);
        // The 12 is the length of "seed.example".
        base::Bytes want = {5, 0xF0, 0, 3, 12};
        for (char ch : std::string("seed.example")) want.push_back(uint8_t(ch));
        want.insert(want.end(), {0, 0});
        EXPECT_EQ(p.Request(), want);
    }
}

TEST(TorLookupIP, Errors) {
    struct {
        const char* name;
        FakeProxy::Script script;
        std::string want;
    } cases[] = {
        {"wants authentication", {{5, 2}, {}}, "invalid proxy authentication method"},
        {"not SOCKS5", {{4, 0}, {}}, "invalid proxy response"},
        {"greeting cut short", {{5}, {}}, "invalid proxy response"},
        {"reply header cut short", {ok, {5, 0, 0}}, "invalid proxy response"},
        {"reply of another version", {ok, {4, 0, 0, 1, 1, 2, 3, 4}}, "invalid proxy response"},
        {"code 1", {ok, {5, 1, 0, 1}}, "tor general error"},
        {"code 2", {ok, {5, 2, 0, 1}}, "tor not allowed"},
        {"code 3", {ok, {5, 3, 0, 1}}, "tor network is unreachable"},
        {"code 4", {ok, {5, 4, 0, 1}}, "tor host is unreachable"},
        {"code 5", {ok, {5, 5, 0, 1}}, "tor connection refused"},
        {"code 6", {ok, {5, 6, 0, 1}}, "tor TTL expired"},
        {"code 7", {ok, {5, 7, 0, 1}}, "tor command not supported"},
        {"code 8", {ok, {5, 8, 0, 1}}, "tor address type not supported"},
        {"code 9", {ok, {5, 9, 0, 1}}, "invalid proxy response"},
        {"code 255", {ok, {5, 255, 0, 1}}, "invalid proxy response"},
        {"IPv6 address type", {ok, {5, 0, 0, 4, 1, 2, 3, 4}}, "tor general error"},
        {"address cut short", {ok, {5, 0, 0, 1, 192, 0}}, "invalid address response"},
    };
    for (const auto& c : cases) {
        FakeProxy p(c.script);
        auto r = internal::torLookupIP("seed.example", p.Address(), 5s);
        ASSERT_FALSE(r) << c.name;
        // Comparing the text tells apart failures at different stages, such as a short header and
        // a short address.
        EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
    // The package errors are single values callers can compare with.
    FakeProxy p({{5, 2}, {}});
    EXPECT_EQ(internal::torLookupIP("x", p.Address(), 5s).error(), ErrTorUnrecognizedAuthMethod);
}

TEST(TorLookupIP, SilentProxyEndsAtTheDeadline) {
    FakeProxy p({ok, {}, false, true});
    auto start = base::Clock::now();
    auto r = internal::torLookupIP("seed.example", p.Address(), 200ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrTimeout)) << r.error().Message();
    // The proxy holds on for up to 5 seconds, so finishing earlier shows that the client's own 200
    // ms limit ended the wait.
    EXPECT_LT(base::Clock::now() - start, 5s);
}

TEST(TorLookupIP, RefusesBeforeDialling) {
    // Nothing listens on the port: reaching the dial would fail differently.
    auto l = base::Listen("tcp", "127.0.0.1:0").value();
    std::string addr = l->Addr().String();
    l->Close();
    auto r = TorLookupIP(std::string(256, 'a'), addr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "tor lookup: host name of 256 bytes is longer than 255");
    // 255 bytes is the longest name accepted, so this call gets past the length check and fails in
    // the dial instead.
    auto dial = TorLookupIP(std::string(255, 'a'), addr);
    ASSERT_FALSE(dial);
    EXPECT_TRUE(dial.error().As<base::OpError>()) << dial.error().Message();
}

}  // namespace
}  // namespace connmgr
