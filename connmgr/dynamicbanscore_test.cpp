/*
 * Checks the score at chosen times by calling the private int_ and increase through a friend
 * struct, so that decay can be tested to the second without waiting. The last test also goes
 * through the public methods and therefore the real clock.
 */
#include "connmgr/dynamicbanscore.h"

#include <gtest/gtest.h>

namespace connmgr {

// Goes past the lock that int_ and increase expect to be held; that is enough here because each
// score stays within one thread.
struct banScoreAccess {
    static uint32_t Int(const DynamicBanScore& s, int64_t t) { return s.int_(t); }
    static uint32_t Increase(DynamicBanScore& s, uint32_t p, uint32_t tr, int64_t t) {
        return s.increase(p, tr, t);
    }
};

namespace {

constexpr int64_t t0 = 1'000'000'000;

TEST(DynamicBanScore, WorkedValues) {
    // Each step either adds points (persistent, transient) at t0 + dt or, with
    // add false, reads the score there.
    struct Step {
        bool add;
        int64_t dt;
        uint32_t persistent, transient;
        uint32_t want;
    };
    // Where the stamp is left alone, the increase at 60 s returns 1 + 50 = 51 from the stored
    // value, while the read in the same second halves the transient part: 1 + 25 = 26. A single
    // point reads 0 after one second because 0.988 has no whole part.
    struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"decay by halves, gone after the lifetime",
         {{true, 0, 0, 50, 50},
          {false, 60, 0, 0, 25},
          {false, 120, 0, 0, 12},
          {false, 1800, 0, 0, 0},
          {false, 1801, 0, 0, 0}}},
        {"a burst adds up", {{true, 0, 0, 50, 50}, {true, 60, 0, 50, 75}}},
        {"dropped, not decayed, past the lifetime",
         {{true, 0, 0, 50, 50}, {true, 1801, 0, 10, 10}}},
        {"persistent never decays", {{true, 0, 100, 0, 100}, {false, 100000, 0, 0, 100}}},
        {"a single point lasts one second",
         {{true, 0, 0, 1, 1}, {false, 0, 0, 0, 1}, {false, 1, 0, 0, 0}}},
        {"clock set back",
         {{true, 0, 7, 50, 57},
          {false, -10, 0, 0, 7},
          {true, -10, 0, 10, 67},  // no decay; lastUnix moves back
          {false, -10, 0, 0, 67}}},
        {"no transient points leave the stamp",
         {{true, 0, 0, 50, 50}, {true, 60, 1, 0, 51}, {false, 60, 0, 0, 26}}},
        {"persistent wraps", {{true, 0, 0xffffffff, 0, 0xffffffff}, {true, 0, 2, 0, 1}}},
    };
    for (const auto& c : cases) {
        DynamicBanScore s;
        EXPECT_EQ(banScoreAccess::Int(s, t0), 0u);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& st = c.steps[i];
            uint32_t got =
                st.add ? banScoreAccess::Increase(s, st.persistent, st.transient, t0 + st.dt)
                       : banScoreAccess::Int(s, t0 + st.dt);
            EXPECT_EQ(got, st.want) << c.name << ", step " << i;
        }
    }
}

// Three increases in the same second pile up to 3 * 4294967295 without decay, which a double holds
// exactly but a uint32_t cannot.
TEST(DynamicBanScore, HugeTransientSaturates) {
    DynamicBanScore s;
    for (int i = 0; i < 3; ++i) banScoreAccess::Increase(s, 0, 0xffffffff, t0);
    EXPECT_EQ(banScoreAccess::Int(s, t0), 0xffffffffu);
}

TEST(DynamicBanScore, StringAndReset) {
    DynamicBanScore s;
    EXPECT_EQ(s.String(), "persistent 0 + transient 0 at 0 = 0 as of now");
    // Long ago: only the persistent part counts now.
    banScoreAccess::Increase(s, 5, 25, t0);
    EXPECT_EQ(s.String(), "persistent 5 + transient 25 at 1000000000 = 5 as of now");
    banScoreAccess::Increase(s, 0, 0, t0);
    // By the real clock the 25 points from t0 are far older than Lifetime, so they are dropped
    // before the 10 are added: 5 + 10 = 15.
    EXPECT_EQ(s.Increase(0, 10), 15u);
    EXPECT_GE(s.Int(), 14u);  // 14 once a second has passed
    s.Reset();
    EXPECT_EQ(s.Int(), 0u);
    EXPECT_EQ(s.String(), "persistent 0 + transient 0 at 0 = 0 as of now");
}

}  // namespace
}  // namespace connmgr
