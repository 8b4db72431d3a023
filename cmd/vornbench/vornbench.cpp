// vornbench: the chain generator and load drivers of the end-to-end benchmarks
// (scripts/bench-*.sh). Each command prints "key value" lines for the scripts.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "cmd/vornbench/chaingen.h"
#include "cmd/vornbench/rpcclient.h"
#include "vornec/signature.h"
#include "vornec/testsign_test_helpers.h"

namespace vornbench {
namespace {

using clk = std::chrono::steady_clock;

double secondsSince(clk::time_point t) {
    return std::chrono::duration<double>(clk::now() - t).count();
}

// The command line after the command name: main puts each --name=value word into opt, without the
// dashes, and the other words into pos in their order.
struct args {
    std::vector<std::string> pos;
    std::map<std::string, std::string> opt;

    // def stands in only for an option that was not given: --out= is present with an empty value
    // and returns the empty string.
    std::string get(const std::string& k, const std::string& def = "") const {
        auto it = opt.find(k);
        return it == opt.end() ? def : it->second;
    }
    long num(const std::string& k, long def) const {
        auto it = opt.find(k);
        return it == opt.end() ? def : std::stol(it->second);
    }
    RPCEndpoint endpoint() const { return {get("url"), get("user"), get("pass")}; }
};

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Framed records (4-byte little-endian length, then the bytes) of a file.
base::Result<std::vector<base::Bytes>> readFramed(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Fail(base::Errorf("cannot open {}", path));
    std::vector<base::Bytes> out;
    for (;;) {
        uint8_t len[4];
        // Finding no further length prefix is how the loop ends, so an empty file gives an empty
        // list and not an error.
        if (!in.read(reinterpret_cast<char*>(len), 4)) break;
        // Built byte by byte, so the result does not depend on the machine's byte order: 05 01 00
        // 00 gives 5 + 256 = 261. The top byte is cast first because shifting it as a signed int
        // could reach the sign bit.
        uint32_t n = len[0] | len[1] << 8 | len[2] << 16 | uint32_t(len[3]) << 24;
        // The 256 MiB cap is checked before the buffer is allocated, since a damaged length could
        // otherwise ask for nearly 4 GiB.
        if (n > (256u << 20)) return base::Fail(base::Errorf("{}: record of {} bytes", path, n));
        base::Bytes b(n);
        if (!in.read(reinterpret_cast<char*>(b.data()), n))
            return base::Fail(base::Errorf("{}: truncated record", path));
        out.push_back(std::move(b));
    }
    return out;
}

// Returns the exit status, so a command can end with return fail(...). The message goes to
// standard error and leaves standard output to the key-value lines.
int fail(const base::Error& err) {
    fmt::print(stderr, "vornbench: {}\n", err.Message());
    return 1;
}

int cmdGen(const args& a) {
    if (a.pos.size() != 2) return fail(base::New("usage: vornbench gen SHAPE DIR [--threads=N]"));
    auto shape = ShapeByName(a.pos[0]);
    if (!shape) return fail(shape.error());
    auto t = clk::now();
    auto sum = Generate(*shape, a.pos[1], static_cast<unsigned>(a.num("threads", cores())));
    if (!sum) return fail(sum.error());
    fmt::print("blocks {}\ntxs {}\ninputs {}\nschnorr {}\necdsa {}\npool {}\nseconds {:.1f}\n",
               sum->Blocks, sum->Txs, sum->Inputs, sum->Schnorr, sum->ECDSA, sum->PoolTxs,
               secondsSince(t));
    return 0;
}

// Hands every block of the file to the node by submitblock, in order.
int cmdSubmit(const args& a) {
    if (a.pos.size() != 1) return fail(base::New("usage: vornbench submit BLOCKS --url= ..."));
    auto blocks = readFramed(a.pos[0]);
    if (!blocks) return fail(blocks.error());
    RPCClient c(a.endpoint());
    auto t = clk::now();
    // Stops at the first block that fails, by transport, by an RPC error or by a result other than
    // null. The order matters because a block builds on the one before it.
    for (size_t i = 0; i < blocks->size(); ++i) {
        // Hex text holds no character that JSON must escape, so it can go straight between the
        // quotes: bytes 01 02 become ["0102"]. The encoding runs inside the timed loop and is part
        // of the seconds printed.
        auto body = c.Call("submitblock", fmt::format(R"(["{}"])", base::HexEncode((*blocks)[i])));
        if (!body) return fail(body.error());
        auto res = ResultOf(*body);
        if (!res) return fail(base::Errorf("block {}: {}", i + 1, res.error().Message()));
        // A rejected block is a result naming the reason.
        if (*res != "null") return fail(base::Errorf("block {} rejected: {}", i + 1, *res));
    }
    fmt::print("submitted {}\nseconds {:.2f}\n", blocks->size(), secondsSince(t));
    return 0;
}

// Polls getblockcount until it reaches the height; prints the time from the start
// of the command, and when the node first answered.
int cmdWaitHeight(const args& a) {
    if (a.pos.size() != 1) return fail(base::New("usage: vornbench waitheight HEIGHT --url= ..."));
    long want = std::stol(a.pos[0]);
    auto limit = std::chrono::seconds(a.num("timeout", 1800));
    auto t = clk::now();
    // Stays -1 until the first reply that carries a result; later reconnections leave it alone, so
    // it keeps the time of the first answer.
    double firstAnswer = -1;
    long last = -1;
    while (clk::now() - t < limit) {
        RPCClient c(a.endpoint());
        for (;;) {
            auto body = c.Call("getblockcount", "[]");
            if (!body) break;  // not up yet, or restarted: a new connection
            auto res = ResultOf(*body);
            // Unlike a failed call, a reply that carries an error ends the command at once instead
            // of being tried again.
            if (!res) return fail(res.error());
            if (firstAnswer < 0) firstAnswer = secondsSince(t);
            last = std::stol(*res);
            // The test is >= and not ==, because several blocks can be connected between two polls
            // and the exact height may be stepped over.
            if (last >= want) {
                fmt::print("height {}\nseconds {:.3f}\nfirst_answer {:.3f}\n", last,
                           secondsSince(t), firstAnswer);
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Needed as well as the outer test: while the node keeps answering, the inner loop
            // would otherwise not return to it.
            if (clk::now() - t >= limit) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fail(base::Errorf("height {} not reached in time (last {})", want, last));
}

// Sends the pool file's transactions (or the first --count of them) with --clients
// keep-alive clients, each taking the next unsent one. The transport's ceiling comes
// from the same load with cheap handlers: --expect=refused sends transactions the
// pool already holds (each refused at once, a request of the same size), and
// --method=getblockcount sends that call as often instead.
int cmdSendTx(const args& a) {
    if (a.pos.size() != 1) return fail(base::New("usage: vornbench sendtx POOL --url= ..."));
    auto txs = readFramed(a.pos[0]);
    if (!txs) return fail(txs.error());
    // min keeps the index within the file: with 200 records, --count=500 sends 200.
    size_t count = std::min(txs->size(), static_cast<size_t>(a.num("count", long(txs->size()))));
    const std::string method = a.get("method", "sendrawtransaction");
    const bool wantRefused = a.get("expect", "accepted") == "refused";
    // The parameters are prepared before the clock starts, so hex encoding stays out of the
    // measured rate. For another method each entry is [] and the pool file only sets the number of
    // calls.
    std::vector<std::string> params;
    params.reserve(count);
    for (size_t i = 0; i < count; ++i)
        params.push_back(method == "sendrawtransaction"
                             ? fmt::format(R"(["{}"])", base::HexEncode((*txs)[i]))
                             : std::string("[]"));
    int clients = static_cast<int>(a.num("clients", 16));
    // One client per thread, picked by the thread's number, because a client must not be shared
    // between threads.
    std::vector<std::unique_ptr<RPCClient>> cs;
    for (int i = 0; i < clients; ++i) cs.push_back(std::make_unique<RPCClient>(a.endpoint()));
    // The shared cursor: fetch_add gives each index to exactly one thread, and a thread that draws
    // count or more stops.
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> accepted{0}, rejected{0};
    std::mutex mu;
    std::string firstErr;
    auto t = clk::now();
    {
        // The jthread destructors join at the end of this scope. So the clock is read after the
        // last reply, and firstErr can be read below without the lock.
        std::vector<std::jthread> ts;
        for (int i = 0; i < clients; ++i) {
            ts.emplace_back([&, i] {
                for (size_t k; (k = next.fetch_add(1)) < count;) {
                    auto body = cs[static_cast<size_t>(i)]->Call(method, params[k]);
                    base::Error err;
                    if (!body) {
                        err = body.error();
                    } else if (auto res = ResultOf(*body); !res) {
                        err = res.error();
                    }
                    // True when the outcome is the expected one. By default a call without an
                    // error gives true != false and counts; with --expect=refused a call with an
                    // error gives false != true and counts as well.
                    if (!err != wantRefused) {
                        ++accepted;
                        continue;
                    }
                    ++rejected;
                    std::lock_guard lk(mu);
                    if (firstErr.empty())
                        firstErr = err ? err.Message() : "a transaction the pool holds was taken";
                }
            });
        }
    }
    double s = secondsSince(t);
    // With --expect=refused, "accepted" counts the calls answered as expected.
    fmt::print("sent {}\naccepted {}\nrejected {}\nseconds {:.3f}\ntx_per_s {:.0f}\n", count,
               accepted.load(), rejected.load(), s, double(accepted.load()) / s);
    if (!firstErr.empty()) fmt::print(stderr, "vornbench: first unexpected reply: {}\n", firstErr);
    return rejected.load() == 0 ? 0 : 1;
}

// One call, timed; the reply's size beside it.
int cmdTimeCall(const args& a) {
    if (a.pos.empty() || a.pos.size() > 2)
        return fail(base::New("usage: vornbench timecall METHOD [PARAMS] --url= ..."));
    RPCClient c(a.endpoint());
    // The connection is made before the timing, as a keep-alive client has it.
    if (auto warm = c.Call("getblockcount", "[]"); !warm) return fail(warm.error());
    auto t = clk::now();
    auto body = c.Call(a.pos[0], a.pos.size() == 2 ? a.pos[1] : "[]");
    double s = secondsSince(t);
    if (!body) return fail(body.error());
    auto res = ResultOf(*body);
    if (!res) return fail(res.error());
    // --out saves the whole reply body, whose size is printed as bytes, not just its result
    // member.
    if (a.get("out") != "") std::ofstream(a.get("out"), std::ios::binary) << *body;
    fmt::print("seconds {:.4f}\nbytes {}\n", s, body->size());
    return 0;
}

// Signature verifications per second of our own ECDSA and Schnorr code on --threads
// threads, alternating the two kinds as the generated chain does.
int cmdVerifyRate(const args& a) {
    constexpr int kinds = 32;
    struct item {
        base::Bytes digest;
        vornec::PublicKey key;
        vornec::Signature sig;
    };
    std::vector<item> items;
    for (int i = 0; i < 2 * kinds; ++i) {
        // Fixed seeds make every run verify the same keys and digests. The second PrivFromSeed
        // call serves just as a source of 32 repeatable bytes for the digest.
        auto d = vornec::testsign::PrivFromSeed(7000 + static_cast<uint64_t>(i));
        base::Bytes digest(32);
        vornec::BigPutBytes(vornec::testsign::PrivFromSeed(9000 + static_cast<uint64_t>(i)),
                            digest.data(), 32);
        vornec::Signature sig;
        if (i % 2 == 1) {
            sig = *vornec::ParseSchnorrSignature(vornec::testsign::SchnorrSign(d, digest));
        } else {
            auto es = vornec::testsign::ECDSASign(d, digest);
            // For ECDSA (r, N - s) is valid whenever (r, s) is, so a high s is exchanged for its
            // low counterpart.
            if (es.s > vornec::S256()->halfOrder) es.s = vornec::S256()->params.N - es.s;
            sig = vornec::Signature(es.r, es.s, vornec::SignatureTypeECDSA);
        }
        items.push_back({digest, vornec::testsign::PubKeyFor(d), sig});
    }
    for (const auto& it : items)
        if (!it.sig.Verify(it.digest, it.key)) return fail(base::New("a test signature failed"));
    unsigned threads = static_cast<unsigned>(a.num("threads", cores()));
    auto dur = std::chrono::milliseconds(a.num("ms", 3000));
    std::atomic<uint64_t> total{0};
    std::atomic<bool> bad{false};
    auto t = clk::now();
    {
        std::vector<std::jthread> ts;
        for (unsigned k = 0; k < threads; ++k) {
            ts.emplace_back([&, k] {
                // Counted locally and added to total once at the end, so the threads do not
                // contend for one atomic during the measurement.
                uint64_t n = 0;
                size_t i = k % items.size();
                auto end = t + dur;
                while (clk::now() < end) {
                    // Sixteen verifications per look at the clock keep the cost of reading it
                    // small. A thread can run past end by part of a batch, which the rate allows
                    // for by dividing by the time measured after the join.
                    for (int j = 0; j < 16; ++j) {
                        if (!items[i].sig.Verify(items[i].digest, items[i].key)) bad = true;
                        i = (i + 1) % items.size();
                        ++n;
                    }
                }
                total += n;
            });
        }
    }
    double s = secondsSince(t);
    if (bad) return fail(base::New("a verification failed"));
    fmt::print("threads {}\nverifications {}\nseconds {:.3f}\nverify_per_s {:.0f}\n", threads,
               total.load(), s, double(total.load()) / s);
    return 0;
}

}  // namespace
}  // namespace vornbench

int main(int argc, char** argv) {
    using namespace vornbench;
    if (argc < 2) {
        std::fputs(
            "usage: vornbench gen|submit|waitheight|sendtx|timecall|verifyrate ...\n"
            "  gen SHAPE DIR          write the chain of shape small or big into DIR\n"
            "  submit BLOCKS          submitblock every block of the file, in order\n"
            "  waitheight HEIGHT      poll getblockcount until HEIGHT\n"
            "  sendtx POOL            sendrawtransaction every transaction (--clients=16,\n"
            "                         --expect=refused, --method=getblockcount)\n"
            "  timecall METHOD [P]    time one call (after a warm-up call)\n"
            "  verifyrate             ECDSA and Schnorr verifications/s (--threads, --ms)\n"
            "RPC commands take --url=http://127.0.0.1:PORT/ --user= --pass=\n",
            stderr);
        return 2;
    }
    args a;
    for (int i = 2; i < argc; ++i) {
        std::string s = argv[i];
        // Only --name=value is taken as an option; --threads 4 would give two positional words.
        if (s.rfind("--", 0) == 0 && s.find('=') != std::string::npos) {
            auto eq = s.find('=');
            // Split at the first =, so --pass=a=b gives a=b. An option given twice keeps the last
            // value.
            a.opt[s.substr(2, eq - 2)] = s.substr(eq + 1);
        } else {
            a.pos.push_back(s);
        }
    }
    std::string cmd = argv[1];
    if (cmd == "gen") return cmdGen(a);
    if (cmd == "submit") return cmdSubmit(a);
    if (cmd == "waitheight") return cmdWaitHeight(a);
    if (cmd == "sendtx") return cmdSendTx(a);
    if (cmd == "timecall") return cmdTimeCall(a);
    if (cmd == "verifyrate") return cmdVerifyRate(a);
    std::fprintf(stderr, "vornbench: unknown command %s\n", cmd.c_str());
    return 2;
}
