#include "vornd/rpc/rpcserverhelp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "zoltjson/help.h"
#include "zoltjson/register.h"

namespace vornd::rpc {
namespace {

using ::testing::HasSubstr;

// Every method with result types has a full help text: no key is left undescribed.
TEST(RPCHelp, EveryMethodIsDescribed) {
    helpCacher h({}, {});
    for (const auto& [method, types] : rpcResultTypes()) {
        SCOPED_TRACE(method);
        auto text = h.rpcMethodHelp(method);
        ASSERT_TRUE(text) << text.error().Message();
        EXPECT_THAT(*text, HasSubstr(helpDescsEnUS().at(method + "--synopsis")));
    }
    auto stop = h.rpcMethodHelp("stop");
    ASSERT_TRUE(stop);
    EXPECT_THAT(*stop, HasSubstr("Shutdown vornd."));
    EXPECT_THAT(*stop, HasSubstr("The string 'vornd stopping.'"));
}

TEST(RPCHelp, Failures) {
    helpCacher h({"nosuchmethod"}, {});
    struct {
        const char* name;
        std::string method;
        std::string err;
    } cases[] = {
        // Registered and in the table, but with no result types.
        {"no result types", "getmempoolentry",
         "no result types specified for method getmempoolentry"},
        {"unknown", "bogus", "no result types specified for method bogus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = h.rpcMethodHelp(c.method);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), c.err);
    }
    // A usage failure is returned and not cached: the next call fails the same way.
    for (int i = 0; i < 2; i++) EXPECT_FALSE(h.rpcUsage(false));
}

TEST(RPCHelp, UsageTexts) {
    helpCacher h({"getblockcount", "stop", "getbestblock"}, {"session", "notifyblocks"});
    // Asking with websocket methods first must not leak them into the plain text.
    auto both = h.rpcUsage(true);
    ASSERT_TRUE(both) << both.error().Message();
    EXPECT_EQ(*both, "getbestblock\ngetblockcount\nnotifyblocks\nsession\nstop");
    auto plain = h.rpcUsage(false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "getbestblock\ngetblockcount\nstop");
}

TEST(RPCHelp, ConcurrentFirstRequestsAgree) {
    helpCacher h({}, {});
    std::vector<std::string> got(8);
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; i++)
        ts.emplace_back([&, i] {
            auto r = h.rpcMethodHelp("getblock");
            if (r) got[i] = *r;
        });
    for (auto& t : ts) t.join();
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
    EXPECT_FALSE(got[0].empty());
}

}  // namespace
}  // namespace vornd::rpc
