#include "peer/stall.h"

#include <gtest/gtest.h>

#include "wire/message.h"

namespace peer::internal {
namespace {

using namespace std::chrono_literals;
using namespace wire;

// A script of stall events at given seconds, and the ticks (every 15 s from 15)
// at which a stall is reported, up to `until`.
struct event {
    int at;     // seconds
    char kind;  // 's' sent, 'r' received, '[' handler start, ']' handler done
    std::string_view cmd;
};

struct stallCase {
    const char* name;
    std::vector<event> events;
    int firstStallTick;  // seconds; 0: none up to 200 s
    std::string_view stalledCmd;
};

TEST(StallTracker, Rules) {
    const stallCase cases[] = {
        {"getblocks unanswered", {{0, 's', CmdGetBlocks}}, 30, CmdInv},
        {"getheaders waits 90 s", {{1, 's', CmdGetHeaders}}, 105, CmdHeaders},
        {"getheaders at 0 s stalls at 90", {{0, 's', CmdGetHeaders}}, 90, CmdHeaders},
        {"notfound answers a getdata", {{0, 's', CmdGetData}, {5, 'r', CmdNotFound}}, 0, {}},
        {"any block-like reply clears all five",
         {{0, 's', CmdGetData}, {5, 'r', CmdMerkleBlock}},
         0,
         {}},
        {"an unsolicited inv clears the getblocks wait",
         {{0, 's', CmdMemPool}, {2, 'r', CmdInv}},
         0,
         {}},
        {"resend replaces the deadline",
         {{0, 's', CmdGetData}, {20, 's', CmdGetData}},
         60,
         CmdBlock},
        {"commands that expect nothing",
         {{0, 's', CmdTx}, {0, 's', CmdInv}, {0, 's', CmdAddr}, {0, 's', CmdPing}},
         0,
         {}},
        {"version waits for verack", {{0, 's', CmdVersion}}, 30, CmdVerAck},
        {"getblocktxn", {{0, 's', CmdGetBlockTxns}}, 30, CmdBlockTxns},
        {"getcfmempool", {{0, 's', CmdGetCFMempool}}, 30, CmdCFilter},
        // 40 s in a callback right after the getdata: the tick at 45 s adds them, the
        // next tick no longer does.
        {"handler time is excluded once",
         {{0, 's', CmdGetData}, {0, '[', CmdTx}, {40, ']', CmdTx}},
         60,
         CmdBlock},
        // A callback still running pushes the deadline out at every tick, and the
        // whole of it once more at the tick after it ended.
        {"a running handler keeps counting",
         {{0, 's', CmdGetData}, {1, '[', CmdTx}, {100, ']', CmdTx}},
         120,
         CmdBlock},
    };
    for (const auto& c : cases) {
        stallTracker t(30s, 90s);
        base::TimePoint t0{};
        auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
        size_t next = 0;
        int stalledAt = 0;
        std::string_view stalled;
        for (int tick = 15; tick <= 200 && stalledAt == 0; tick += 15) {
            for (; next < c.events.size() && c.events[next].at <= tick; next++) {
                const event& e = c.events[next];
                if (e.kind == 's') t.maybeAddDeadline(e.cmd, at(e.at));
                if (e.kind == 'r') t.received(e.cmd);
                if (e.kind == '[') {
                    EXPECT_TRUE(t.handlerStart(at(e.at)));
                }
                if (e.kind == ']') {
                    EXPECT_TRUE(t.handlerDone(at(e.at)));
                }
            }
            if (auto cmd = t.tick(at(tick))) {
                stalledAt = tick;
                stalled = *cmd;
            }
        }
        EXPECT_EQ(stalledAt, c.firstStallTick) << c.name;
        if (c.firstStallTick != 0 && c.stalledCmd == CmdBlock) {
            // Any of the getdata answers may be the one reported.
            EXPECT_TRUE(stalled == CmdBlock || stalled == CmdCmpctBlock ||
                        stalled == CmdMerkleBlock || stalled == CmdTx || stalled == CmdNotFound)
                << c.name << ": " << stalled;
        } else {
            EXPECT_EQ(stalled, c.stalledCmd) << c.name;
        }
    }
}

TEST(StallTracker, HandlerPairing) {
    stallTracker t(30s, 90s);
    base::TimePoint now{};
    EXPECT_FALSE(t.handlerDone(now));  // none running
    EXPECT_TRUE(t.handlerStart(now));
    EXPECT_FALSE(t.handlerStart(now));  // already running
    EXPECT_TRUE(t.handlerDone(now));
    t.maybeAddDeadline(CmdGetData, now);
    EXPECT_TRUE(t.Pending(CmdNotFound));
    t.received(CmdTx);
    EXPECT_FALSE(t.Pending(CmdBlock));
    EXPECT_FALSE(t.Pending(CmdNotFound));
}

}  // namespace
}  // namespace peer::internal
