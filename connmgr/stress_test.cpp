// Many tasks use the address manager while the connection manager connects, fails
// and drops requests fed from it; everything must end, without deadlock.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "addrmgr/addrmanager.h"
#include "addrmgr/testutil_test.h"
#include "connmgr/connmanager.h"
#include "connmgr/testutil_test.h"

namespace connmgr {
namespace {

using namespace std::chrono_literals;

// Addresses go from am through GetNewAddress to Dial, and OnConnection reports successes back to
// am and drops the request. Meanwhile six workers use am directly and ask cm for more requests.
TEST(Stress, AddressAndConnectionManagers) {
    testutil::CapturedLog log;
    addrmgr::testutil::TempDir dir;
    testutil::LoopbackServer server(false);
    addrmgr::AddrManager am(dir.Path(), nullptr);
    am.Start();
    auto addrOf = [](uint32_t i) {
        auto na = std::make_shared<wire::NetAddress>();
        na->IP = {0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0xff,
                  0xff,
                  uint8_t(11 + i % 60),
                  uint8_t(i >> 6),
                  uint8_t(i),
                  1};
        na->Port = 8333;
        na->Services = wire::SFNodeNetwork;
        na->Timestamp = addrmgr::now();
        return addrmgr::NetAddressPtr(na);
    };
    for (uint32_t i = 0; i < 200; ++i) am.AddAddress(addrOf(i), addrOf(i + 7));

    std::atomic<int> connections{0}, dials{0};
    // Declared ahead of cfg because OnConnection captures it by reference; it is filled in before
    // Start.
    std::unique_ptr<ConnManager> cm;
    Config cfg;
    cfg.TargetOutbound = 8;
    cfg.RetryDuration = 1ms;
    cfg.GetNewAddress = [&]() -> base::Result<AddrPtr> {
        auto ka = am.GetAddress();
        if (!ka) return base::Fail(base::New("no address"));
        am.Attempt(*ka->NetAddress());
        return std::make_shared<SimpleAddr>("tcp", addrmgr::NetAddressKey(*ka->NetAddress()));
    };
    cfg.Dial = [&](const AddrPtr& a) -> base::Result<base::ConnPtr> {
        // One generator per dialling thread, since std::mt19937 must not be shared without a lock.
        thread_local std::mt19937 r(std::random_device{}());
        dials++;
        if (r() % 2) return base::Fail(base::Errorf("refused {}", a->String()));
        return server.Dial();
    };
    cfg.OnConnection = [&](ConnReqPtr c, base::ConnPtr) {
        connections++;
        // A request whose address text does not parse skips the reports to am but is still dropped
        // below.
        if (auto na = am.DeserializeNetAddress(c->Addr()->String(), wire::SFNodeNetwork)) {
            am.Good(**na);
            am.Connected(**na);
        }
        // Permanent requests are disconnected, while others are split between Disconnect and
        // Remove by the counter's parity, so both paths get used.
        if (c->Permanent || connections % 2) {
            cm->Disconnect(c->ID());
        } else {
            cm->Remove(c->ID());
        }
    };
    cm = ConnManager::New(cfg).value();
    cm->Start();
    for (int i = 0; i < 3; ++i) {
        cm->Connect(std::make_shared<ConnReq>(
            std::make_shared<SimpleAddr>("tcp", fmt::format("perm{}", i)), true));
    }

    const auto end = std::chrono::steady_clock::now() + 3s;
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w) {
        // w is copied because the loop goes on changing it; the locals taken by reference outlive
        // the workers, which are joined below.
        workers.emplace_back([&, w] {
            std::mt19937 r(w);
            for (int i = 0; i < 400 && std::chrono::steady_clock::now() < end; ++i) {
                // Just 200 of the 3000 numbers were added up front, so Attempt and Good also get
                // addresses that may not have been added yet.
                auto na = addrOf(r() % 3000);
                switch (r() % 6) {
                    case 0:
                        am.AddAddresses({na, addrOf(r() % 3000)}, addrOf(r() % 50));
                        break;
                    case 1:
                        (void)am.GetAddress();
                        break;
                    case 2:
                        am.Attempt(*na);
                        break;
                    case 3:
                        am.Good(*na);
                        break;
                    case 4:
                        (void)am.AddressCache();
                        break;
                    case 5:
                        // Saves while other workers may be changing the manager, in at most 8 of a
                        // worker's 400 rounds.
                        if (i % 50 == 0) addrmgr::addrManagerAccess::save(am);
                        break;
                }
                if (i % 40 == 0) cm->NewConnReq();
            }
        });
    }
    for (auto& t : workers) t.join();
    cm->Stop();
    // Stopping twice is deliberate: the second call must return and log the single line counted
    // below.
    cm->Stop();
    // The callbacks use am and server, so cm is waited for before am is stopped and checked.
    cm->Wait();
    EXPECT_FALSE(am.Stop());
    EXPECT_FALSE(am.Stop());
    EXPECT_FALSE(addrmgr::addrManagerAccess::check(am));
    EXPECT_EQ(log.Count("Connection manager already stopped"), 1u);
    EXPECT_GT(dials.load(), 0);
}

}  // namespace
}  // namespace connmgr
