/*
 * Tests saving and loading of peers.json against real files, each fixture in a temporary directory
 * of its own. Most input is text built by peersJSON, written to the path the manager reads, and
 * loaded through the access helper or Start. Results are judged by the dump of the tables, the
 * consistency check, the captured log and whether the file still exists, since a refused file is
 * removed and an accepted one stays. Two further tests save while another thread reads, and save
 * into a directory that does not exist.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "addrmgr/addrmanager.h"
#include "addrmgr/testutil_test.h"

namespace addrmgr {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using A = addrManagerAccess;

// Seconds count found in a saved file for the last attempt and last success of an address that has
// had neither.
constexpr int64_t never = -62135596800;

struct FileAddr {
    std::string addr, src;
    int attempts = 0;
    int64_t stamp = 1'700'000'000, lastattempt = never, lastsuccess = never;
    uint64_t services = 1, srcServices = 1;
};

// A peers.json text; key bytes are all 7.
std::string peersJSON(int version, const std::vector<FileAddr>& addrs,
                      const std::map<int, std::vector<std::string>>& newBuckets,
                      const std::map<int, std::vector<std::string>>& tried) {
    // Doubled braces are how fmt prints a single one. Strings go in without JSON escaping, so only
    // plain address text may be passed.
    std::string s = fmt::format("{{\"Version\":{},\"Key\":[{}],\"Addresses\":[", version,
                                fmt::join(std::vector<int>(32, 7), ","));
    for (size_t i = 0; i < addrs.size(); ++i) {
        const auto& a = addrs[i];
        s += fmt::format(
            "{}{{\"Addr\":\"{}\",\"Src\":\"{}\",\"Attempts\":{},\"TimeStamp\":{},\"LastAttempt\":{}"
            ","
            "\"LastSuccess\":{},\"Services\":{},\"SrcServices\":{}}}",
            i ? "," : "", a.addr, a.src, a.attempts, a.stamp, a.lastattempt, a.lastsuccess,
            a.services, a.srcServices);
    }
    // Writes all n buckets, with [] for those not in the map, so {{3, {k}}} puts k at index 3. A
    // map index of n or more would be dropped without notice.
    auto buckets = [](int n, const std::map<int, std::vector<std::string>>& m) {
        std::string out = "[";
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> q;
            if (auto it = m.find(i); it != m.end()) {
                for (const auto& k : it->second) q.push_back("\"" + k + "\"");
            }
            out += fmt::format("{}[{}]", i ? "," : "", fmt::join(q, ","));
        }
        return out + "]";
    };
    s += "],\"NewBuckets\":" + buckets(newBucketCount, newBuckets) +
         ",\"TriedBuckets\":" + buckets(triedBucketCount, tried) + "}\n";
    return s;
}

void writeFile(const std::string& path, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test loads it.
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, not a failure.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Fixture {
    // Must be declared before m: fresh() needs the directory when m is initialised, and members
    // are destroyed in reverse, so the manager goes before its directory.
    TempDir dir;
    std::unique_ptr<AddrManager> m = fresh();
    std::unique_ptr<AddrManager> fresh() {
        // The lookup function fails on every call, so no test depends on name resolution.
        return std::make_unique<AddrManager>(dir.Path(), [](const std::string&) {
            return base::Result<std::vector<base::Bytes>>(base::Fail(base::New("no lookups")));
        });
    }
    std::string path() const { return dir.File("peers.json"); }
};

TEST(PeersFile, NoFile) {
    CapturedLog log;
    Fixture f;
    auto key = A::key(*f.m);
    A::load(*f.m);
    // With nothing to load, the key the manager already had must survive.
    EXPECT_EQ(A::key(*f.m), key);
    EXPECT_EQ(f.m->NumAddresses(), 0);
    EXPECT_TRUE(log.Has(fmt::format("Loaded 0 addresses from file '{}'", f.path())));
}

TEST(PeersFile, SaveThenLoad) {
    Fixture f;
    const Time t = now() - 2h;
    // New entries, one in several buckets, tried entries, onion and IPv6 ones.
    auto multi = Addr("1.2.3.4:8333", wire::SFNodeNetwork | wire::SFNodeBloom, t);
    for (int round = 0; round < 300; ++round) {
        for (uint32_t g = 0; g < 8; ++g) {
            f.m->AddAddress(multi, Addr(fmt::format("{}.1.1.1:8333", 20 + g), wire::SFNodeCF));
        }
    }
    auto onion = f.m->HostToNetAddress("abcdefghijklmnop.onion", 8333, wire::SFNodeNetwork).value();
    f.m->AddAddress(onion, Addr("[2a01::5]:18333"));
    for (int i = 0; i < 40; ++i) {
        auto na =
            Addr(fmt::format("{}.{}.0.1:{}", 30 + i, i, 8000 + i), wire::SFNodeNetwork, t + i * 1s);
        f.m->AddAddress(na, na);
        if (i % 3 == 0) f.m->Attempt(*na);
        if (i % 5 == 0) f.m->Good(*na);
        if (i % 7 == 0) f.m->Attempt(*na);
    }
    auto v6 = Addr("[2a02:1:2::9]:8333");
    f.m->AddAddress(v6, v6);
    // Checked before saving, so that a later mismatch points to the file and not to the setup.
    ASSERT_FALSE(A::check(*f.m));
    auto want = A::dump(*f.m);
    ASSERT_GT(want.entries.at("1.2.3.4:8333").newBuckets.size(), 1u);

    A::save(*f.m);
    struct stat st;
    ASSERT_EQ(stat(f.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.dir.Path()),
                            std::filesystem::directory_iterator()),
              1);  // no temporary file left behind
    auto text = readFile(f.path());
    EXPECT_TRUE(text.starts_with("{\"Version\":2,\"Key\":["));
    // Closes the last bucket, the bucket list and the object, then the newline; this holds whether
    // or not the last bucket is empty.
    EXPECT_TRUE(text.ends_with("]]}\n"));
    EXPECT_NE(
        text.find("\"Addr\":\"[2a02:1:2::9]:8333\",\"Src\":\"[2a02:1:2::9]:8333\",\"Attempts\":0"),
        std::string::npos);
    EXPECT_NE(text.find("\"LastAttempt\":-62135596800,\"LastSuccess\":-62135596800"),
              std::string::npos);

    auto again = f.fresh();
    again->Start();
    EXPECT_FALSE(again->Stop());
    EXPECT_TRUE(A::dump(*again) == want);
    EXPECT_FALSE(A::check(*again));
    // The source has another port and network than the address, so mixing up the two strings would
    // show here.
    auto e = A::dump(*again).entries.at("abcdefghijklmnop.onion:8333");
    EXPECT_EQ(e.src, "[2a01::5]:18333");
}

TEST(PeersFile, LoadsVariants) {
    struct {
        const char* name;
        std::string text;
        int count;
        uint64_t services;  // of 1.2.3.4:8333
    } cases[] = {
        {"version 1 ignores services",
         peersJSON(1, {{"1.2.3.4:8333", "5.6.7.8:8333", 0, 1, never, never, 5, 5}},
                   {{3, {"1.2.3.4:8333"}}}, {}),
         1, 1},
        {"version 2 keeps them",
         peersJSON(2, {{"1.2.3.4:8333", "5.6.7.8:8333", 0, 1, never, never, 5, 5}},
                   {{3, {"1.2.3.4:8333"}}}, {}),
         1, 5},
        {"later duplicate object wins",
         peersJSON(2,
                   {{"1.2.3.4:8333", "5.6.7.8:8333", 0, 1, never, never, 4, 1},
                    {"1.2.3.4:8333", "5.6.7.8:8333", 0, 1, never, never, 1024, 1}},
                   {{3, {"1.2.3.4:8333"}}}, {}),
         1, 1024},
        {"names in any case, unknown members, short key, trailing text",
         "{\"version\":2,\"KEY\":[1,2],\"Other\":{\"x\":[1]},\"addresses\":[{\"addr\":\"1.2.3.4:"
         "8333\","
         "\"SRC\":\"1.2.3.4:8333\",\"services\":9}],\"newbuckets\":[[],[\"1.2.3.4:8333\"]],"
         "\"triedbuckets\":null} trailing garbage",
         1, 9},
        {"tried entry",
         peersJSON(2, {{"1.2.3.4:8333", "1.2.3.4:8333", 2, 1, 100, 50, 1, 1}}, {},
                   {{63, {"1.2.3.4:8333"}}}),
         1, 1},
    };
    for (const auto& c : cases) {
        Fixture f;
        writeFile(f.path(), c.text);
        A::load(*f.m);
        // An ASSERT, because at() below would throw if the address had not been loaded.
        ASSERT_EQ(f.m->NumAddresses(), c.count) << c.name;
        // A refused file would have been removed, so its presence shows that the load succeeded.
        EXPECT_TRUE(std::filesystem::exists(f.path())) << c.name;
        EXPECT_FALSE(A::check(*f.m)) << c.name;
        auto d = A::dump(*f.m);
        EXPECT_EQ(d.entries.at("1.2.3.4:8333").services, c.services) << c.name;
    }
    // The short key leaves its other bytes 0.
    Fixture f;
    // Picks the short-key case by position; a case inserted before it would shift the index.
    writeFile(f.path(), cases[3].text);
    A::load(*f.m);
    std::array<uint8_t, 32> key{1, 2};
    EXPECT_EQ(A::key(*f.m), key);
}

TEST(PeersFile, RefusesInconsistentFiles) {
    const FileAddr a{"1.2.3.4:8333", "5.6.7.8:8333"};
    const FileAddr b{"2.3.4.5:8333", "5.6.7.8:8333"};
    std::map<int, std::vector<std::string>> nine;
    // Buckets 0, 10, up to 80: nine listings, one above the limit of 8.
    for (int i = 0; i < 9; ++i) nine[i * 10] = {a.addr};
    std::string valid = peersJSON(2, {a}, {{1, {a.addr}}}, {});
    struct {
        const char* name;
        std::string text;
        // Matched in full up to the end of the log line, except for "error reading", where only
        // that start and the path are compared because the rest is the decoder's own wording.
        std::string err;  // the part after the path
    } cases[] = {
        {"version 3", peersJSON(3, {a}, {{1, {a.addr}}}, {}),
         "unknown version 3 in serialized addrmanager"},
        {"twice in one new bucket", peersJSON(2, {a}, {{1, {a.addr, a.addr}}}, {}),
         "newbucket 1 contains 1.2.3.4:8333 twice"},
        {"in nine new buckets", peersJSON(2, {a}, nine, {}),
         "address 1.2.3.4:8333 in more than 8 new buckets"},
        {"in two tried lists", peersJSON(2, {a}, {}, {{1, {a.addr}}, {2, {a.addr}}}),
         "address 1.2.3.4:8333 in more than one tried bucket"},
        {"twice in one tried list", peersJSON(2, {a}, {}, {{1, {a.addr, a.addr}}}),
         "address 1.2.3.4:8333 in more than one tried bucket"},
        {"new and tried", peersJSON(2, {a}, {{1, {a.addr}}}, {{1, {a.addr}}}),
         "address 1.2.3.4:8333 after serialisation which is both new and tried"},
        {"in no bucket", peersJSON(2, {a, b}, {{1, {a.addr}}}, {}),
         "address 2.3.4.5:8333 after serialisation with no references"},
        {"dangling new key", peersJSON(2, {a}, {{1, {a.addr, "9.9.9.9:1"}}}, {}),
         "newbucket contains 9.9.9.9:1 but none in address list"},
        {"dangling tried key", peersJSON(2, {a}, {{1, {a.addr}}}, {{5, {"9.9.9.9:1"}}}),
         "tried bucket contains 9.9.9.9:1 but none in address list"},
        {"bad address text", peersJSON(2, {{"nonsense", "5.6.7.8:8333"}}, {}, {}),
         "failed to deserialize netaddress nonsense: address nonsense: missing port in address"},
        {"port out of range", peersJSON(2, {{"1.2.3.4:65536", "5.6.7.8:8333"}}, {}, {}),
         "failed to deserialize netaddress 1.2.3.4:65536: invalid port \"65536\""},
        {"truncated", valid.substr(0, valid.size() / 2), "error reading"},
        {"empty", "", "error reading"},
        {"wrong type", "{\"Version\":\"2\"}", "error reading"},
        {"fraction", "{\"Version\":2.5}", "error reading"},
        {"key byte out of range", "{\"Key\":[256]}", "error reading"},
        {"null address object", "{\"Addresses\":[null]}", "error reading"},
        {"negative services", "{\"Addresses\":[{\"Services\":-1}]}", "error reading"},
    };
    for (const auto& c : cases) {
        CapturedLog log;
        Fixture f;
        writeFile(f.path(), c.text);
        f.m->Start();
        EXPECT_EQ(f.m->NumAddresses(), 0) << c.name;
        EXPECT_FALSE(A::check(*f.m)) << c.name;
        // The texts from peersJSON carry this key, and most are refused after key_ was already
        // overwritten with it, so the comparison shows that the reset replaced it.
        std::array<uint8_t, 32> fileKey;
        fileKey.fill(7);
        EXPECT_NE(A::key(*f.m), fileKey) << c.name;  // a new one, not the file's
        EXPECT_FALSE(std::filesystem::exists(f.path())) << c.name;
        std::string line = fmt::format("[ERR] AMGR: Failed to parse file {}: ", f.path());
        auto text = log.Text();
        auto at = text.find(line);
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << text;
        auto rest = text.substr(at + line.size());
        if (c.err == "error reading") {
            EXPECT_TRUE(rest.starts_with("error reading " + f.path() + ": "))
                << c.name << ": " << rest;
        } else {
            // The newline makes the message end there, so a longer one with the same start does
            // not pass.
            EXPECT_TRUE(rest.starts_with(c.err + "\n")) << c.name << ": " << rest;
        }
        f.m->Stop();
    }
}

TEST(PeersFile, ReaderNeverSeesHalfAFile) {
    Fixture f;
    for (int i = 0; i < 3000; ++i) {
        // i / 256 and i % 256 together make every address distinct: 300 gives 12.44.6.1. With 3000
        // entries the file is large enough that writing it takes time in which a reader could
        // catch it.
        auto na = Addr(fmt::format("{}.{}.{}.1:8333", 11 + i / 256, i % 256, i % 7));
        f.m->AddAddress(na, na);
    }
    // The first save comes before the reader starts, since a missing file would read as empty text
    // and count as bad.
    A::save(*f.m);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    std::thread reader([&] {
        while (!done) {
            boost::system::error_code ec;
            boost::json::parse(readFile(f.path()), ec);
            if (ec) bad++;
            reads++;
        }
    });
    for (int i = 0; i < 30; ++i) {
        f.m->AddAddress(Addr(fmt::format("99.{}.0.1:8333", i)), Addr("5.6.7.8:8333"));
        A::save(*f.m);
    }
    done = true;
    // Joined before the counts are judged and before the fixture, which the thread uses, is
    // destroyed.
    reader.join();
    EXPECT_EQ(bad, 0);
    // Without a single read, a bad count of 0 would prove nothing.
    EXPECT_GT(reads, 0);
}

TEST(PeersFile, SaveFailureIsLogged) {
    CapturedLog log;
    // The missing directory makes creating the temporary file fail, yet the message names
    // peers.json itself.
    AddrManager m("/nonexistent-dir-for-peers-test", nullptr);
    A::save(m);
    EXPECT_TRUE(
        log.Has("[ERR] AMGR: Error opening file /nonexistent-dir-for-peers-test/peers.json"));
}

}  // namespace
}  // namespace addrmgr
