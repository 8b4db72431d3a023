// Many peers connecting and going down on loopback while other tasks queue to them,
// disconnect them from inside and outside their callbacks, and read their stats.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include "peer/peer.h"
#include "peer/testutil_test.h"

namespace peer {
namespace {

using namespace peer::testing;
using namespace std::chrono_literals;

class Stress : public PeerTest {};

// The main thread opens connections and retires old pairs while the workers act on random live
// peers. The end runs in a fixed order: workers stop, each peer goes down, its tasks finish, and
// only then are the done signals counted.
TEST_F(Stress, ConnectQueueDisconnect) {
    constexpr int kPairs = 60;  // peer pairs made in all
    constexpr int kLive = 8;    // at most this many pairs at once
    constexpr int kWorkers = 4;

    // A hang must fail the test, not stall the run.
    std::atomic<bool> finished{false};
    // A hung join or wait below could never return to fail an assertion, so this thread ends the
    // whole process after 120 s. It polls in 10 ms steps, so a finished run is not held up for
    // long.
    std::thread watchdog([&] {
        auto until = base::Clock::now() + 120s;
        while (!finished.load() && base::Clock::now() < until) std::this_thread::sleep_for(10ms);
        if (!finished.load()) {
            fprintf(stderr, "stress test hung\n");
            std::abort();
        }
    });

    // Guards live, which the workers read through pick, and dones, which each worker appends to as
    // it ends.
    std::mutex mu;
    std::vector<PeerPtr> live;
    // Retired peers stay in this list, so the closing loops can still wait for their tasks.
    std::vector<PeerPtr> all;
    std::vector<DoneChan> dones;
    std::atomic<bool> stop{false};

    Config cfg = testConfig();
    cfg.TstAllowSelfConnection = true;
    cfg.TrickleInterval = 5ms;
    std::atomic<int> inside{0};
    cfg.Listeners.OnPing = [&](Peer& p, std::shared_ptr<wire::MsgPing> m) {
        // Some callbacks queue, some take their own peer down.
        if (m->Nonce % 5 == 0) {
            inside++;
            p.Disconnect();
        } else {
            p.QueueMessage(std::make_shared<wire::MsgGetAddr>(), nullptr);
        }
    };
    cfg.Listeners.OnGetAddr = [](Peer& p, std::shared_ptr<wire::MsgGetAddr>) {
        (void)p.StatsSnapshot();
    };

    // Returns a copy of the pointer, so the peer outlives the lock even if the main thread retires
    // it meanwhile. Workers may therefore act on a peer that is already going down.
    auto pick = [&](std::mt19937& rng) -> PeerPtr {
        std::lock_guard lk(mu);
        if (live.empty()) return nullptr;
        return live[rng() % live.size()];
    };

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; w++) {
        workers.emplace_back([&, w] {
            std::mt19937 rng(w + 1);
            // Collected without the lock and merged into dones once, when the worker stops.
            std::vector<DoneChan> mine;
            while (!stop.load()) {
                PeerPtr p = pick(rng);
                if (!p) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                switch (rng() % 8) {
                    case 0:
                    case 1:
                    case 2: {
                        // Room for one value lets the signal wait here until the count at the end.
                        // The random nonce makes about one ping in five disconnect its receiver
                        // from inside OnPing.
                        auto d = base::MakeChan<std::monostate>(1);
                        mine.push_back(d);
                        p->QueueMessage(std::shared_ptr<wire::MsgPing>(wire::NewMsgPing(rng())), d);
                        break;
                    }
                    case 3: {
                        chainhash::Hash h;
                        // Multiples of 7 go out as blocks, the rest as transactions: 14 is a
                        // block, 15 a transaction.
                        uint32_t n = rng();
                        std::memcpy(h.data(), &n, 4);
                        p->QueueInventory(
                            wire::NewInvVect(n % 7 ? wire::InvTypeTx : wire::InvTypeBlock, h));
                        break;
                    }
                    case 4:
                        (void)p->StatsSnapshot();
                        (void)p->String();
                        (void)p->LastPingMicros();
                        break;
                    case 5: {
                        auto na = std::make_shared<const wire::NetAddress>(
                            wire::NewNetAddressIPPort(base::Bytes{10, 0, 0, 1}, 1, {}));
                        std::vector<NetAddressPtr> v(3, na);
                        (void)p->PushAddrMsg(v);
                        break;
                    }
                    case 6:
                        p->PushRejectMsg("tx", wire::RejectDust, "dust", nullptr, rng() % 2);
                        break;
                    case 7:
                        // With the switch this is about one draw in 128 (1/8 times 1/16), so peers
                        // usually live long enough to carry traffic.
                        if (rng() % 16 == 0) p->Disconnect();
                        break;
                }
            }
            std::lock_guard lk(mu);
            dones.insert(dones.end(), mine.begin(), mine.end());
        });
    }

    auto l = base::Listen("tcp4", "127.0.0.1:0").value();
    std::mt19937 rng(99);
    for (int i = 0; i < kPairs; i++) {
        // Retire the oldest pairs beyond the live limit.
        for (;;) {
            PeerPtr a, b;
            {
                std::lock_guard lk(mu);
                // Counts peers, not pairs: at 16 one pair goes, leaving 14, and the new pair
                // brings it back to 16.
                if (live.size() < 2 * kLive) break;
                a = live[0];
                b = live[1];
                live.erase(live.begin(), live.begin() + 2);
            }
            // Called after the lock is released, so workers in pick do not wait for a disconnect.
            a->Disconnect();
            b->Disconnect();
        }
        // Dialling before Accept on one thread works because the listening socket completes the
        // connection from its backlog.
        auto d = base::Dial("tcp4", l->Addr().String(), 5s).value();
        auto acc = l->Accept().value();
        auto out = NewOutboundPeer(cfg, l->Addr().String()).value();
        auto in = NewInboundPeer(cfg);
        // Bound first, as the server does: that sets an inbound peer's address. The
        // workers then race the handshake.
        out->AssociateConnection(d);
        in->AssociateConnection(acc);
        {
            // Both ends enter under one lock, which keeps the entries paired for the retiring loop
            // above.
            std::lock_guard lk(mu);
            live.push_back(out);
            live.push_back(in);
            all.push_back(out);
            all.push_back(in);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
    }
    std::this_thread::sleep_for(50ms);
    stop.store(true);
    // After the joins no worker can queue more or touch dones, so the count below needs no lock.
    for (auto& t : workers) t.join();
    for (auto& p : all) p->Disconnect();
    for (auto& p : all) {
        p->WaitForDisconnect();
        // The callbacks hold references to this function's locals, so no peer task may outlive it.
        internal::PeerAccess::WaitForTasks(*p);
    }
    finished.store(true);
    watchdog.join();

    size_t once = 0;
    for (auto& d : dones) {
        // Counts a channel only if it holds a first value and no second.
        if (d->TryRecv() && !d->TryRecv()) once++;
    }
    EXPECT_EQ(once, dones.size());
    // Without this, a run in which the workers queued nothing would pass with 0 equal to 0.
    EXPECT_GT(dones.size(), 100u);
    live.clear();
    all.clear();
    EXPECT_LE(waitThreads(baseline), baseline);
}

}  // namespace
}  // namespace peer
