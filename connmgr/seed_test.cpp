/*
 * Runs SeedFromDNS with lookups answered in the process, and checks the names asked for, the
 * records delivered and the log lines. The seeding tasks are detached and the callbacks refer to
 * locals of the test, so the tests that have seeds wait for the tasks' results before they look at
 * them or return.
 */
#include "connmgr/seed.h"

#include <gtest/gtest.h>

#include <set>

#include "base/net.h"
#include "connmgr/testutil_test.h"

namespace connmgr {
namespace {

using namespace testutil;
using namespace std::chrono;

TEST(SeedFromDNS, LooksUpEverySeed) {
    CapturedLog log;
    chaincfg::Params params;
    params.DefaultPort = "8333";
    params.DNSSeeds = {{"plain.example", false},
                       {"filter.example", true},
                       {"empty.example", true},
                       {"fail.example", false}};
    // The second row's service bits make 5, which puts the x5 label on the two filtering seeds and
    // leaves the other two names as they are.
    struct {
        wire::ServiceFlag services;
        std::vector<std::string> wantNames;
    } cases[] = {
        {wire::SFNodeNetwork, {"plain.example", "filter.example", "empty.example", "fail.example"}},
        {wire::SFNodeNetwork | wire::SFNodeBloom,
         {"plain.example", "x5.filter.example", "x5.empty.example", "fail.example"}},
    };
    const std::string failed = "DNS discovery failed on seed fail.example: no such host";
    size_t round = 0;
    for (const auto& c : cases) {
        ++round;
        std::mutex mu;
        std::vector<std::string> names;
        std::vector<std::vector<std::shared_ptr<const wire::NetAddress>>> got;
        // Runs in several seeding tasks at once, so names is guarded by mu. The order of arrival
        // is not fixed, which is why both lists are sorted before they are compared.
        auto lookup = [&](const std::string& host) -> base::Result<std::vector<base::Bytes>> {
            std::lock_guard lk(mu);
            names.push_back(host);
            if (host.find("empty") != std::string::npos) return std::vector<base::Bytes>{};
            if (host.find("fail") != std::string::npos)
                return base::Fail(base::New("no such host"));
            return std::vector<base::Bytes>{*base::ParseIP("1.2.3.4"), *base::ParseIP("2a01::1")};
        };
        auto onSeed = [&](std::vector<std::shared_ptr<const wire::NetAddress>> addrs) {
            std::lock_guard lk(mu);
            got.push_back(std::move(addrs));
        };
        auto before = system_clock::now();
        SeedFromDNS(params, c.services, lookup, onSeed);
        // Index 2 is the empty seed. It never calls onSeed, so its log line is the sign that its
        // task got through.
        std::string empty = fmt::format("0 addresses found from DNS seed {}", c.wantNames[2]);
        // Every task's last act has happened before the round's state goes out of
        // scope: both callbacks, the empty seed's line and this round's failure line
        // (the failing seed has the same name in both rounds, so its lines are counted).
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard lk(mu);
            // Two deliveries are expected from four seeds: the empty and the failing one hand over
            // nothing.
            return got.size() == 2 && log.Has(empty) && log.Count(failed) == round;
        }));
        auto after = system_clock::now();
        std::lock_guard lk(mu);
        std::sort(names.begin(), names.end());
        auto want = c.wantNames;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want);
        for (const auto& list : got) {
            // Fatal on a mismatch, because the lines below index both entries.
            ASSERT_EQ(list.size(), 2u);
            EXPECT_EQ(base::IPString(list[0]->IP), "1.2.3.4");
            EXPECT_EQ(base::IPString(list[1]->IP), "2a01::1");
            for (const auto& na : list) {
                EXPECT_EQ(na->Port, 8333);
                EXPECT_EQ(na->Services, c.services);
                // Last seen between 7 days (exclusive) and 3 days (inclusive) back.
                EXPECT_GT(na->Timestamp, floor<seconds>(before) - days(7));
                // Each task reads the clock between before and after, so even a draw of 0 lands no
                // later than 3 days before after.
                EXPECT_LE(na->Timestamp, after - days(3));
            }
        }
        // This line is logged before the task calls onSeed, so it is already there once both lists
        // have arrived.
        EXPECT_TRUE(log.Has(fmt::format("2 addresses found from DNS seed {}", c.wantNames[1])));
    }
}

TEST(SeedFromDNS, SpreadsTimesAndPorts) {
    chaincfg::Params params;
    // Parsing stops at the first character, so the records must carry port 0.
    params.DefaultPort = "not a port";
    params.DNSSeeds = {{"seed.example", false}};
    // The same address 400 times: repeats are not merged, so each gives a record with its own
    // time.
    std::vector<base::Bytes> answer(400, *base::ParseIP("9.9.9.9"));
    std::mutex mu;
    std::vector<std::shared_ptr<const wire::NetAddress>> got;
    bool done = false;
    SeedFromDNS(
        params, wire::SFNodeNetwork,
        [&](const std::string&) { return base::Result<std::vector<base::Bytes>>(answer); },
        [&](std::vector<std::shared_ptr<const wire::NetAddress>> addrs) {
            std::lock_guard lk(mu);
            got = std::move(addrs);
            done = true;
        });
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lk(mu);
        return done;
    }));
    // The one seed calls onSeed once, so after the wait nothing else writes got and it can be read
    // without the lock.
    std::set<int64_t> stamps;
    for (const auto& na : got) {
        EXPECT_EQ(na->Port, 0);
        stamps.insert(na->Timestamp.time_since_epoch().count());
    }
    // With 400 draws from 345600 seconds, about 0.2 colliding pairs are expected, so 300 leaves
    // ample room.
    EXPECT_GT(stamps.size(), 300u);  // drawn anew for each record
}

// No seed means no thread, so called can be a plain bool, checked right after the call.
TEST(SeedFromDNS, NoSeeds) {
    chaincfg::Params params;
    bool called = false;
    SeedFromDNS(
        params, wire::SFNodeNetwork,
        [&](const std::string&) {
            called = true;
            return base::Result<std::vector<base::Bytes>>(std::vector<base::Bytes>{});
        },
        [&](auto) { called = true; });
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace connmgr
