// What an idle peer costs: 125 pairs of peers connected over loopback and idle after
// their handshake, against the same process before they connected. Reports resident
// memory and threads per peer (each pair is two peers of this process).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "peer/internal.h"
#include "peer/peer.h"

namespace peer {
namespace {

using namespace std::chrono_literals;

long statusField(const char* name) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::string(name).size()));
    }
    return 0;
}

long rssKiB() { return statusField("VmRSS:"); }
long threads() { return statusField("Threads:"); }

Config benchConfig() {
    Config c;
    c.ChainParams = &chaincfg::TestNet3Params();
    c.UserAgentName = "bench";
    c.UserAgentVersion = "1.0.0";
    c.TstAllowSelfConnection = true;  // both ends live in this process
    return c;
}

struct pairs {
    std::vector<PeerPtr> peers;

    void connect(base::Listener& l, int n) {
        for (int i = 0; i < n; i++) {
            auto d = base::Dial("tcp4", l.Addr().String(), 5s).value();
            auto a = l.Accept().value();
            auto out = NewOutboundPeer(benchConfig(), l.Addr().String()).value();
            auto in = NewInboundPeer(benchConfig());
            out->AssociateConnection(d);
            in->AssociateConnection(a);
            peers.push_back(out);
            peers.push_back(in);
        }
        // Idle once every handshake is through and the tasks run.
        for (auto& p : peers) {
            while (!p->VerAckReceived() && p->Connected()) std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(200ms);
    }
    void close() {
        for (auto& p : peers) p->Disconnect();
        for (auto& p : peers) internal::PeerAccess::WaitForTasks(*p);
        peers.clear();
    }
};

void BM_IdlePeers(benchmark::State& state) {
    const int nPairs = static_cast<int>(state.range(0));
    auto l = base::Listen("tcp4", "127.0.0.1:0").value();
    {
        // One pair first, so that one-time set-up is not counted.
        pairs warm;
        warm.connect(*l, 1);
        warm.close();
        std::this_thread::sleep_for(100ms);
    }
    double rssPerPeer = 0, threadsPerPeer = 0;
    for (auto _ : state) {
        state.PauseTiming();
        long rss0 = rssKiB(), th0 = threads();
        state.ResumeTiming();
        pairs ps;
        ps.connect(*l, nPairs);
        state.PauseTiming();
        const double n = static_cast<double>(ps.peers.size());
        rssPerPeer = static_cast<double>(rssKiB() - rss0) / n;
        threadsPerPeer = static_cast<double>(threads() - th0) / n;
        ps.close();
        state.ResumeTiming();
    }
    state.counters["peers"] = 2.0 * nPairs;
    state.counters["rss_KiB_per_peer"] = rssPerPeer;
    state.counters["threads_per_peer"] = threadsPerPeer;
}
BENCHMARK(BM_IdlePeers)->Arg(125)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace peer
