/*
 * Tests the address manager through its public methods, and through an accessor that reads private
 * state such as bucket numbers, counts and table contents. Most tests build a fresh Manager
 * fixture with its own directory, feed it addresses and compare the resulting entries with
 * expected values. Each manager draws its own random key, so bucket positions differ from run to
 * run and are asked of the manager under test, not written down. Several tests finish with the
 * invariant check, where a false result means no error.
 */
#include "addrmgr/addrmanager.h"

#include <gtest/gtest.h>

#include <set>

#include "addrmgr/testutil_test.h"

namespace addrmgr {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using A = addrManagerAccess;

std::string ipv4(uint32_t v, uint16_t port = 8333) {
    return fmt::format("{}.{}.{}.{}:{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255, port);
}

// The member order matters: m is declared last, so it is built after the directory and the lookup
// it uses and destroyed before them.
struct Manager {
    TempDir dir;
    std::vector<std::string> lookups;
    LookupFunc lookup = [this](const std::string& host) -> base::Result<std::vector<base::Bytes>> {
        lookups.push_back(host);
        return base::Fail(base::New("no lookups in tests"));
    };
    // Calls through the lookup member on each use instead of copying it, so a test can assign a
    // new f.lookup after the manager is built.
    AddrManager m{dir.Path(), [this](const std::string& h) { return lookup(h); }};
};

TEST(AddrManager, Empty) {
    Manager f;
    EXPECT_FALSE(f.m.GetAddress());
    EXPECT_TRUE(f.m.AddressCache().empty());
    EXPECT_TRUE(f.m.NeedMoreAddresses());
    EXPECT_EQ(f.m.NumAddresses(), 0);
    // Unknown addresses are ignored silently.
    auto na = Addr("1.2.3.4:8333");
    f.m.Attempt(*na);
    f.m.Connected(*na);
    f.m.Good(*na);
    f.m.SetServices(*na, wire::SFNodeBloom);
    EXPECT_EQ(f.m.NumAddresses(), 0);
}

// Reports one address repeatedly from one source and checks which fields may change.
TEST(AddrManager, AddRuleKnownAddress) {
    Manager f;
    const Time t = now() - 1h;
    auto src = Addr("5.6.7.8:8333");
    f.m.AddAddress(Addr("10.0.0.1:8333"), src);  // unroutable: ignored
    f.m.AddAddress(Addr("1.2.3.4:8333", wire::SFNodeNetwork, t), src);
    ASSERT_EQ(f.m.NumAddresses(), 1);

    auto record = [&] { return A::dump(f.m).entries.at("1.2.3.4:8333"); };
    // The bucket depends on this manager's random key, so it has to be computed by the same
    // instance.
    int bucket = A::newBucket(f.m, *Addr("1.2.3.4:8333"), *src);
    EXPECT_EQ(record().newBuckets, std::set<int>{bucket});

    // Again from the same source: same bucket, only time and services change.
    struct {
        Time stamp;
        wire::ServiceFlag services;
        int64_t wantStamp;
        uint64_t wantServices;
    } cases[] = {
        {t - 1h, wire::SFNodeNetwork, (t).time_since_epoch().count(), 1},  // older: nothing
        {t + 10s, wire::SFNodeNetwork, (t + 10s).time_since_epoch().count(), 1},
        {t, wire::SFNodeBloom, t.time_since_epoch().count(), 5},  // new service: time too
        {t + 20s, wire::ServiceFlag(0), (t + 20s).time_since_epoch().count(), 5},
    };
    for (const auto& c : cases) {
        // With one reference, a repeat passes the random draw half the time. Twenty repeats make
        // it nearly certain that some get through and reach the check that the bucket already
        // holds the address.
        for (int i = 0; i < 20; ++i) f.m.AddAddress(Addr("1.2.3.4:8333", c.services, c.stamp), src);
        auto e = record();
        EXPECT_EQ(e.stamp, c.wantStamp);
        EXPECT_EQ(e.services, c.wantServices);
        EXPECT_EQ(e.newBuckets, std::set<int>{bucket});
        EXPECT_EQ(e.src, "5.6.7.8:8333");
    }
    EXPECT_FALSE(A::check(f.m));
}

// Checks that reports from different source groups spread an address over several new buckets, and
// that eight is the limit.
TEST(AddrManager, AddRuleSourceGroups) {
    Manager f;
    auto na = Addr("1.2.3.4:8333");
    // Sources of distinct groups whose buckets for this address differ.
    std::vector<NetAddressPtr> sources;
    std::set<int> buckets;
    for (uint32_t g = 0; sources.size() < 9; ++g) {
        auto src = Addr(ipv4((20u + g) << 24 | 1));
        if (buckets.insert(A::newBucket(f.m, *na, *src)).second) sources.push_back(src);
    }
    // The eighth reference is the hardest, with a chance of 1 in 14 per report. Over 2000 rounds
    // the risk of missing it is negligible, so the test is stable despite the random draws.
    for (int round = 0; round < 2000; ++round) {
        for (int i = 0; i < 8; ++i) f.m.AddAddress(na, sources[i]);
    }
    auto e = A::dump(f.m).entries.at("1.2.3.4:8333");
    EXPECT_EQ(e.newBuckets.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(e.newBuckets.contains(A::newBucket(f.m, *na, *sources[i])));
    }
    // At eight references updateAddress returns before any draw, so a ninth source gains nothing
    // however often it reports.
    for (int round = 0; round < 200; ++round) f.m.AddAddress(na, sources[8]);
    EXPECT_EQ(A::dump(f.m).entries.at("1.2.3.4:8333").newBuckets.size(), 8u);
    // The pair is new, then tried: eight bucket references still count as one address.
    EXPECT_EQ(A::counts(f.m), std::make_pair(1, 0));
    EXPECT_FALSE(A::check(f.m));
}

// Fills a single new bucket to its limit and checks what the next insert removes.
TEST(AddrManager, FullNewBucket) {
    CapturedLog log;
    Manager f;
    // One source and one address group: every address lands in one bucket.
    auto src = Addr("5.6.7.8:8333");
    const Time t = now() - 1h;
    auto nth = [&](int i) { return Addr(ipv4(0x01020000u + i), wire::SFNodeNetwork, t + i * 1s); };
    int bucket = A::newBucket(f.m, *nth(0), *src);
    // The 65th insert finds 64 entries, which is not above the limit of 64, so nothing has expired
    // yet.
    for (int i = 0; i < 65; ++i) f.m.AddAddress(nth(i), src);
    EXPECT_EQ(A::newSize(f.m, bucket), 65u);
    EXPECT_FALSE(log.Has("new bucket is full"));

    // The 66th expires every bad entry and then the oldest good one.
    A::setHistory(f.m, ipv4(0x01020000u + 10), 3, now() - 2min, zeroTime);
    A::setHistory(f.m, ipv4(0x01020000u + 20), 3, now() - 2min, zeroTime);
    f.m.AddAddress(nth(65), src);
    EXPECT_TRUE(log.Has("new bucket is full, expiring old"));
    EXPECT_TRUE(log.Has("expiring bad address 1.2.0.10:8333"));
    EXPECT_TRUE(log.Has("expiring bad address 1.2.0.20:8333"));
    EXPECT_TRUE(log.Has("expiring oldest address 1.2.0.0:8333"));
    // From 65 entries, two bad ones and the oldest go, leaving 62, and the new address makes 63.
    EXPECT_EQ(A::newSize(f.m, bucket), 63u);
    EXPECT_EQ(f.m.NumAddresses(), 63);
    auto d = A::dump(f.m);
    EXPECT_FALSE(d.entries.contains("1.2.0.0:8333"));
    EXPECT_TRUE(d.entries.contains("1.2.0.65:8333"));
    EXPECT_FALSE(A::check(f.m));
}

// Follows one address from new to tried and checks that later reports do not move it back.
TEST(AddrManager, GoodMovesToTried) {
    Manager f;
    auto na = Addr("1.2.3.4:8333");
    f.m.AddAddress(na, Addr("5.6.7.8:8333"));
    f.m.Attempt(*na);
    f.m.Good(*na);
    auto e = A::dump(f.m).entries.at("1.2.3.4:8333");
    EXPECT_TRUE(e.tried);
    EXPECT_TRUE(e.newBuckets.empty());
    EXPECT_EQ(e.attempts, 0);
    // Good writes one clock reading to both fields, so they are exactly equal.
    EXPECT_EQ(e.lastsuccess, e.lastattempt);
    EXPECT_EQ(A::triedList(f.m, A::triedBucket(f.m, *na)),
              std::vector<std::string>{"1.2.3.4:8333"});
    EXPECT_EQ(A::counts(f.m), std::make_pair(0, 1));

    // Good again only refreshes the history.
    f.m.Attempt(*na);
    f.m.Good(*na);
    EXPECT_EQ(A::counts(f.m), std::make_pair(0, 1));
    EXPECT_EQ(A::dump(f.m).entries.at("1.2.3.4:8333").attempts, 0);
    EXPECT_FALSE(A::check(f.m));

    // A tried address heard of again stays tried.
    f.m.AddAddress(na, Addr("9.9.9.9:8333"));
    EXPECT_EQ(A::counts(f.m), std::make_pair(0, 1));
}

// Fills one tried bucket with 256 entries and promotes one more, which forces an exchange with the
// oldest.
TEST(AddrManager, GoodIntoFullTriedBucket) {
    CapturedLog log;
    Manager f;
    const Time t = now() - 1h;
    // 257 addresses of one group whose tried bucket is the same; each from a
    // source of its own group so that the new buckets do not overflow.
    std::vector<NetAddressPtr> chosen;
    int bucket = -1;
    // One group reaches at most 8 tried buckets, so a fair share of the candidates match and the
    // search stays short. The timestamp grows with the number chosen, which makes chosen[0] the
    // oldest by construction.
    for (uint32_t i = 0; chosen.size() < 257; ++i) {
        auto na = Addr(ipv4(0x01020000u + i), wire::SFNodeNetwork, t + int(chosen.size()) * 1s);
        int b = A::triedBucket(f.m, *na);
        if (bucket < 0) bucket = b;
        if (b == bucket) chosen.push_back(na);
    }
    for (size_t i = 0; i < chosen.size(); ++i) {
        f.m.AddAddress(chosen[i],
                       Addr(ipv4((30u + uint32_t(i / 200)) << 24 | uint32_t(i % 200) << 16 | 1)));
    }
    for (size_t i = 0; i < 256; ++i) f.m.Good(*chosen[i]);
    // All but the last address have been promoted; chosen[256] is still waiting in a new bucket.
    EXPECT_EQ(A::counts(f.m), std::make_pair(1, 256));
    auto before = A::triedList(f.m, bucket);

    // The oldest (the first) goes back to a new bucket; the promoted one takes
    // its place in the list.
    f.m.Good(*chosen[256]);
    // The totals match those before the exchange, because one address moved each way.
    EXPECT_EQ(A::counts(f.m), std::make_pair(1, 256));
    auto after = A::triedList(f.m, bucket);
    ASSERT_EQ(after.size(), 256u);
    EXPECT_EQ(before[0], NetAddressKey(*chosen[0]));
    EXPECT_EQ(after[0], NetAddressKey(*chosen[256]));
    // Only position 0 may change: the promoted entry is written over the victim's place and the
    // list is neither shifted nor sorted.
    EXPECT_TRUE(std::equal(after.begin() + 1, after.end(), before.begin() + 1));
    auto victim = A::dump(f.m).entries.at(NetAddressKey(*chosen[0]));
    EXPECT_FALSE(victim.tried);
    EXPECT_EQ(victim.newBuckets.size(), 1u);
    EXPECT_TRUE(log.Has(fmt::format("Replacing {} with {} in tried", NetAddressKey(*chosen[0]),
                                    NetAddressKey(*chosen[256]))));
    EXPECT_FALSE(A::check(f.m));
}

// Checks that selection reaches both tables, returns independent copies and ends even when no
// entry has a usable weight.
TEST(AddrManager, GetAddress) {
    Manager f;
    auto a = Addr("1.2.3.4:8333"), b = Addr("2.3.4.5:8333"), c = Addr("3.4.5.6:8333");
    for (auto& na : {a, b, c}) f.m.AddAddress(na, na);
    f.m.Good(*c);
    std::set<std::string> seen;
    // Tried is chosen half the time and holds only c, so a and b are each drawn about a quarter of
    // the time. Missing one in 200 draws is practically impossible.
    for (int i = 0; i < 200; ++i) seen.insert(NetAddressKey(*f.m.GetAddress()->NetAddress()));
    EXPECT_EQ(seen.size(), 3u);

    // The result is a snapshot: later changes leave it as it was.
    auto snap = f.m.GetAddress();
    auto before = snap->LastAttempt();
    auto rec = snap->NetAddress();
    // Attempt changes the stored entry, and SetServices swaps in a new record. Neither touches the
    // copied entry or the record it still points to.
    f.m.Attempt(*rec);
    f.m.SetServices(*rec, wire::SFNodeBloom);
    EXPECT_EQ(snap->LastAttempt(), before);
    EXPECT_EQ(snap->Services(), wire::SFNodeNetwork);
    EXPECT_EQ(rec->Services, wire::SFNodeNetwork);

    // Every weight has underflowed to 0: the choice still ends.
    for (auto& na : {a, b, c}) {
        for (int i = 0; i < 2000; ++i) f.m.Attempt(*na);
    }
    // Without the weight floor in GetAddress this would hang: zero times the factor stays zero,
    // and once the factor is infinite the product is not a number, so the comparison fails each
    // time.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(f.m.GetAddress());
}

// Checks the size of the sample at its edges: 4 × 23 / 100 rounds down to 0, 5 gives 1, and 20000
// would give 4600 but is capped at 2500.
TEST(AddrManager, AddressCache) {
    struct {
        int count;
        size_t want;
    } cases[] = {{4, 0}, {5, 1}, {100, 23}, {20000, 2500}};
    for (const auto& c : cases) {
        Manager f;
        // Each address in a /16 of its own, reported by itself: spread over buckets.
        for (int i = 0; i < c.count; ++i) {
            auto na = Addr(ipv4(uint32_t(11 + i / 256) << 24 | uint32_t(i % 256) << 16 | 1));
            f.m.AddAddress(na, na);
        }
        // Also shows that no bucket overflowed; an expiry would lower the count and spoil the
        // expected sample size. 20000 addresses over 1024 buckets average about 20 each.
        ASSERT_EQ(f.m.NumAddresses(), c.count);
        auto got = f.m.AddressCache();
        EXPECT_EQ(got.size(), c.want) << c.count;
        // Each address has its own record, so comparing pointers is enough to show that the sample
        // has no repeats.
        std::set<const wire::NetAddress*> distinct;
        for (auto& na : got) distinct.insert(na.get());
        EXPECT_EQ(distinct.size(), c.want);
    }
}

// Checks the order in which a host is interpreted: onion name, IP text, then lookup. The looked
// column shows whether the resolver may be called; the third row fails on "0", which is not a
// base32 character, and the fourth is one character too long for an onion name, so it is looked
// up.
TEST(AddrManager, HostToNetAddress) {
    Manager f;
    struct {
        const char* host;
        std::vector<std::string> answer;  // empty with lookupErr: the lookup fails
        bool lookupErr;
        const char* wantKey;
        const char* wantErr;
        bool looked;
    } cases[] = {
        {"aaaaaaaaaaaaaaaa.onion", {}, false, "aaaaaaaaaaaaaaaa.onion:8333", "", false},
        {"AAAAAAAAAAAAAAAB.onion", {}, false, "aaaaaaaaaaaaaaab.onion:8333", "", false},
        {"aaaaaaaaaaaaaaa0.onion", {}, false, "", "illegal base32 data at input byte 15", false},
        {"aaaaaaaaaaaaaaaaa.onion", {"1.2.3.4"}, false, "1.2.3.4:8333", "", true},
        {"2a01::1", {}, false, "[2a01::1]:8333", "", false},
        {"seed.example", {"9.8.7.6", "1.1.1.1"}, false, "9.8.7.6:8333", "", true},
        {"empty.example", {}, false, "", "no addresses found for empty.example", true},
        {"fail.example", {}, true, "", "lookup failed", true},
    };
    const base::Error lookupErr = base::New("lookup failed");
    for (const auto& c : cases) {
        f.lookups.clear();
        // Replaced for each row because it captures that row by reference; it also records the
        // hosts asked for.
        f.lookup = [&](const std::string& host) -> base::Result<std::vector<base::Bytes>> {
            f.lookups.push_back(host);
            if (c.lookupErr) return base::Fail(lookupErr);
            std::vector<base::Bytes> ips;
            for (const auto& s : c.answer) ips.push_back(internal::parseIP(s).value());
            return ips;
        };
        // The record takes its time from the clock during the call, so the test can only bound it
        // from both sides.
        const Time before = now();
        auto r = f.m.HostToNetAddress(c.host, 8333, wire::SFNodeBloom);
        const Time after = now();
        EXPECT_EQ(f.lookups.size(), c.looked ? 1u : 0u) << c.host;
        if (*c.wantErr) {
            ASSERT_FALSE(r) << c.host;
            EXPECT_EQ(r.error().Message(), c.wantErr);
            if (c.lookupErr) {
                EXPECT_EQ(r.error(), lookupErr);  // unchanged
            }
            continue;
        }
        ASSERT_TRUE(r) << c.host << ": " << r.error().Message();
        EXPECT_EQ(NetAddressKey(**r), c.wantKey);
        EXPECT_EQ((*r)->Services, wire::SFNodeBloom);
        EXPECT_GE((*r)->Timestamp, before);
        EXPECT_LE((*r)->Timestamp, after);
    }
}

// The counts accumulate over the rows on one manager, so a row that adds nothing repeats the
// previous count.
TEST(AddrManager, AddAddressByIP) {
    Manager f;
    struct {
        const char* in;
        const char* err;
        int count;
    } cases[] = {
        {"1.2.3.4", "address 1.2.3.4: missing port in address", 0},
        {"example.com:8333", "invalid ip address example.com", 0},
        {"1.2.3.4:x", "invalid port x: parsing \"x\": invalid syntax", 0},
        {"1.2.3.4:8333", "", 1},
        {"[2a01::1]:8333", "", 2},
        {"1.2.3.4:73869", "", 2},  // 73869 keeps its low 16 bits: 8333 again
        {"10.0.0.1:8333", "", 2},  // accepted, and ignored as unroutable
    };
    for (const auto& c : cases) {
        auto err = f.m.AddAddressByIP(c.in);
        EXPECT_EQ(err ? err.Message() : "", c.err) << c.in;
        EXPECT_EQ(f.m.NumAddresses(), c.count) << c.in;
    }
    auto e = A::dump(f.m).entries.at("1.2.3.4:8333");
    // The address is passed as its own source, and with no service bits.
    EXPECT_EQ(e.src, "1.2.3.4:8333");
    EXPECT_EQ(e.services, 0u);
}

// Checks that an update installs a new record instead of changing the old one, by comparing
// pointers as well as contents.
TEST(AddrManager, RecordsAreReplacedNotChanged) {
    Manager f;
    auto na = Addr("1.2.3.4:8333", wire::SFNodeNetwork, now() - 1h);
    f.m.AddAddress(na, na);
    auto held = f.m.AddressCache();
    ASSERT_TRUE(held.empty());  // 1 × 23 / 100 = 0
    // AddressCache returns nothing for a single address, so the record is fetched through
    // GetAddress.
    auto first = f.m.GetAddress()->NetAddress();

    const Time before = now();
    f.m.Connected(*na);  // older than 20 minutes: the time becomes now
    const Time after = now();
    auto second = f.m.GetAddress()->NetAddress();
    EXPECT_NE(first, second);
    EXPECT_EQ(first->Timestamp, na->Timestamp);
    EXPECT_GE(second->Timestamp, before);
    EXPECT_LE(second->Timestamp, after);

    f.m.Connected(*na);  // seen just now: nothing
    EXPECT_EQ(f.m.GetAddress()->NetAddress(), second);

    f.m.SetServices(*na, wire::SFNodeNetwork);  // same services: nothing
    EXPECT_EQ(f.m.GetAddress()->NetAddress(), second);
    // Replaces the services outright, unlike a repeated report through AddAddress, which adds bits
    // to the known ones.
    f.m.SetServices(*na, wire::SFNodeCF);
    auto third = f.m.GetAddress()->NetAddress();
    EXPECT_EQ(third->Services, wire::SFNodeCF);
    EXPECT_EQ(second->Services, wire::SFNodeNetwork);
}

// Checks that repeated Start and Stop calls are harmless and that stopping leaves a saved file.
TEST(AddrManager, StopTwice) {
    CapturedLog log;
    Manager f;
    f.m.Start();
    // Must not launch a second thread: assigning to a std::thread that is still joinable
    // terminates the program.
    f.m.Start();
    EXPECT_FALSE(f.m.Stop());
    EXPECT_TRUE(log.Has("Address manager shutting down"));
    EXPECT_FALSE(log.Has("already in the process"));
    EXPECT_FALSE(f.m.Stop());
    EXPECT_TRUE(log.Has("[WRN] AMGR: Address manager is already in the process of shutting down"));
    // The first timed save comes after 10 minutes, so the file exists here because of the save
    // made on shutdown.
    EXPECT_TRUE(std::filesystem::exists(A::peersFile(f.m)));
}

TEST(LocalAddresses, Scores) {
    Manager f;
    auto err = f.m.AddLocalAddress(Addr("10.0.0.1:8333"), BoundPrio);
    EXPECT_EQ(err.Message(), "address 10.0.0.1 is not routable");
    EXPECT_TRUE(f.m.LocalAddresses().empty());

    auto na = Addr("1.2.3.4:8333");
    // The steps apply to one address in turn. A higher priority is expected to leave the score at
    // its value plus one, so UpnpPrio (2) gives 3 and ManualPrio (4) gives 5, while the lower
    // InterfacePrio leaves 3 unchanged.
    struct {
        AddressPriority prio;
        int want;
    } steps[] = {{BoundPrio, 1}, {UpnpPrio, 3}, {InterfacePrio, 3}, {ManualPrio, 5}};
    for (const auto& s : steps) {
        EXPECT_FALSE(f.m.AddLocalAddress(Addr("1.2.3.4:8333"), s.prio));
        auto all = f.m.LocalAddresses();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].Score, s.want);
    }
}

// Pins the ranking for pairs of address kinds, with the remote first and the node's own address
// second. The fd87:d87e:eb43 prefix marks onion addresses; 2001:0 is Teredo, 2002 is 6to4 and
// 64:ff9b is NAT64. The result depends on direction: an IPv4 remote gives an IPv6 local address 0,
// while the reverse gives 4.
TEST(LocalAddresses, Reachability) {
    const char* onion = "fd87:d87e:eb43::1";
    const char* teredo = "2001:0:4136:e378:8000:63bf:3fff:fdd2";
    struct {
        const char* remote;
        const char* local;
        int want;
    } cases[] = {
        {"10.0.0.1", "1.2.3.4", 0},
        {onion, "fd87:d87e:eb43::2", 6},
        {onion, "1.2.3.4", 4},
        {onion, "2a01::1", 1},
        {onion, "10.0.0.1", 1},
        {teredo, "10.0.0.1", 1},
        {teredo, "2001:0:1::1", 2},
        {teredo, "1.2.3.4", 4},
        {teredo, "2a01::1", 3},
        {"1.2.3.4", "5.6.7.8", 4},
        {"1.2.3.4", "10.0.0.1", 0},
        {"1.2.3.4", "2a01::1", 0},
        {"2a01::1", "10.0.0.1", 1},
        {"2a01::1", "2001:0:1::1", 2},
        {"2a01::1", "1.2.3.4", 4},
        {"2a01::1", "2002:c000:204::1", 3},
        {"2a01::1", "64:ff9b::102:304", 3},
        {"2a01::1", "::ffff:0:102:304", 3},
        {"2a01::1", "2a02::1", 5},
    };
    for (const auto& c : cases) {
        // The brackets let one format carry both the IPv6 and the IPv4 texts with a port.
        auto local = Addr(fmt::format("[{}]:1", c.local));
        auto remote = Addr(fmt::format("[{}]:1", c.remote));
        EXPECT_EQ(internal::getReachabilityFrom(*local, *remote), c.want)
            << c.remote << " from " << c.local;
    }
}

// Checks that reachability outweighs score: for an onion remote, the onion address at BoundPrio
// (reach 6) beats the IPv4 one at ManualPrio (reach 4). With equal reach the higher score wins, as
// in the row that picks 5.6.7.8.
TEST(LocalAddresses, Best) {
    struct {
        std::vector<std::pair<const char*, AddressPriority>> locals;
        const char* remote;
        const char* want;  // key of the chosen address
    } cases[] = {
        {{{"1.2.3.4:8333", BoundPrio}}, "[2a01::1]:1", "1.2.3.4:8333"},
        {{{"[2a02::1]:8333", BoundPrio}}, "5.6.7.8:1", "[2a02::1]:8333"},  // reach 0, score 1
        {{{"[2a02::1]:8333", InterfacePrio}}, "5.6.7.8:1", "0.0.0.0:0"},   // reach 0, score 0
        {{{"1.2.3.4:8333", ManualPrio}, {"[fd87:d87e:eb43::5]:8333", BoundPrio}},
         "[fd87:d87e:eb43::1]:1",
         "[fd87:d87e:eb43::5]:8333"},
        {{{"1.2.3.4:8333", BoundPrio}, {"[2a02::1]:8333", BoundPrio}},
         "[fd87:d87e:eb43::1]:1",
         "1.2.3.4:8333"},
        {{{"1.2.3.4:8333", BoundPrio}, {"5.6.7.8:8333", ManualPrio}}, "9.9.9.9:1", "5.6.7.8:8333"},
        {{}, "[2a01::1]:1", "[::]:0"},
        {{}, "9.9.9.9:1", "0.0.0.0:0"},
        {{}, "[fd87:d87e:eb43::1]:1", "0.0.0.0:0"},
    };
    for (const auto& c : cases) {
        // A fresh manager per row keeps one row's local addresses from competing in the next.
        Manager f;
        for (const auto& [a, p] : c.locals) ASSERT_FALSE(f.m.AddLocalAddress(Addr(a), p));
        auto got = f.m.GetBestLocalAddress(*Addr(c.remote));
        EXPECT_EQ(NetAddressKey(*got), NetAddressKey(*Addr(c.want))) << c.remote;
        if (c.locals.empty()) {
            // The placeholder returned when nothing is registered still announces services, 1 | 4
            // = 5.
            EXPECT_EQ(got->Services, wire::SFNodeNetwork | wire::SFNodeBloom);
        }
    }
}

}  // namespace
}  // namespace addrmgr
