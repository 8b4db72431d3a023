/*
 * Mines blocks on the CPU, either continuously on a changeable number of worker threads or as a
 * fixed count on the caller's thread. In continuous mode a controller thread owns the workers, and
 * each worker takes a template, searches for a nonce and submits the result. A monitor thread
 * collects hash counts from the searches and answers speed queries, so it must start before them
 * and end after them. mu_ guards starting, stopping and the mode flags, while submitBlockLock_
 * keeps template building and block submission apart. The two modes exclude each other through
 * started_ and discreteMining_.
 */
#include "mining/cpuminer/cpuminer.h"

#include <algorithm>
#include <array>
#include <random>

#include "base/select.h"
#include "blockchain/difficulty.h"
#include "blockchain/error.h"
#include "mining/cpuminer/log.h"
#include "vornutil/amount.h"
#include "wire/common.h"

namespace cpuminer {

// Returned by GenerateNBlocks when continuous mining or another discrete run is under way.
const base::Error ErrAlreadyMining = base::New(
    "server is already CPU mining. Please call `setgenerate 0` before calling discrete "
    "`generate` commands");
// Returned by GenerateNBlocks when cfg_.Quit closes before the count is reached.
const base::Error ErrShuttingDown =
    base::New("block generation stopped: the node is shutting down");

// hardware_concurrency may return 0 when the count is unknown, so at least one worker is used.
uint32_t defaultNumWorkers() {
    static const uint32_t n = std::max(1u, std::thread::hardware_concurrency());
    return n;
}

// The ceiling SetNumWorkers clamps to: with 8 hardware threads, a request for 100 workers gives
// 32.
uint32_t maxNumWorkers() { return 4 * defaultNumWorkers(); }

namespace {

// A target as 32 big-endian bytes, so the search compares without allocating.
struct target256 {
    std::array<uint8_t, 32> be{};
    bool unreachable = false;
};

// Expands the compact bits once per block. A negative target can be met by no hash, and one of
// 2^256 or more is met by every hash. Otherwise the lowest byte is written last: 0x1234 gives
// be[30] = 0x12 and be[31] = 0x34.
target256 targetOf(uint32_t bits) {
    using blockchain::cpp_int;
    cpp_int t = blockchain::CompactToBig(bits);
    target256 r;
    if (t < 0) {
        r.unreachable = true;
    } else if ((t >> 256) != 0) {
        r.be.fill(0xff);
    } else {
        for (int i = 31; i >= 0; --i) {
            r.be[i] = static_cast<uint8_t>(t & 0xff);
            t >>= 8;
        }
    }
    return r;
}

// The hash read as a number (byte 31 most significant) is at most the target.
bool meets(const chainhash::Hash& h, const target256& t) {
    if (t.unreachable) return false;
    // Goes from the most significant byte down, so the first difference decides; equal numbers
    // fall through and count as met.
    for (int i = 0; i < 32; ++i) {
        uint8_t a = h.bytes[31 - i], b = t.be[i];
        if (a != b) return a < b;
    }
    return true;
}

}  // namespace

// Members are initialized in declaration order, so cfg_ must stay declared before g_, which reads
// the moved-in cfg_ and not the emptied parameter.
CPUMiner::CPUMiner(Config cfg, Intervals intervals)
    : cfg_(std::move(cfg)),
      iv_(intervals),
      g_(*cfg_.BlockTemplateGenerator),
      numWorkers_(defaultNumWorkers()) {}

// The threads use this object through a captured this, so they have to be joined before its fields
// go.
CPUMiner::~CPUMiner() { Stop(); }

std::shared_ptr<CPUMiner> New(Config cfg) { return std::make_shared<CPUMiner>(std::move(cfg)); }

base::Error CPUMiner::Start() {
    std::lock_guard lk(mu_);
    // Starting twice, or during a discrete run, is a quiet success that changes nothing.
    if (started_ || discreteMining_) return {};
    // Each run gets fresh channels, as those of the previous run were closed to end it. The
    // threads capture their own copies of the pointers.
    quit_ = base::MakeChan<std::monostate>();
    speedMonitorQuit_ = base::MakeChan<std::monostate>();
    try {
        monitor_ = startThread([this, q = speedMonitorQuit_] { speedMonitor(q); });
    } catch (const std::exception& e) {
        log().Errorf("Failed to start the CPU miner: {}", e.what());
        return base::Errorf("failed to start the CPU miner: {}", e.what());
    }
    try {
        controller_ = startThread(
            [this, q = quit_, mq = speedMonitorQuit_] { miningWorkerController(q, mq); });
    } catch (const std::exception& e) {
        // started_ is still false here, so Stop would not clean up; the monitor already running
        // has to be ended and joined on the spot.
        speedMonitorQuit_->Close();
        monitor_.join();
        log().Errorf("Failed to start the CPU miner: {}", e.what());
        return base::Errorf("failed to start the CPU miner: {}", e.what());
    }
    started_ = true;
    log().Info("CPU miner started");
    return {};
}

// Returns only once the workers, the controller and the monitor have ended. During a discrete run
// it does nothing, because there is no controller to join and GenerateNBlocks ends its own
// monitor.
void CPUMiner::Stop() {
    std::lock_guard lk(mu_);
    if (!started_ || discreteMining_) return;
    quit_->Close();
    // The controller ends after its workers and then ends the monitor.
    controller_.join();
    monitor_.join();
    started_ = false;
    log().Info("CPU miner stopped");
}

// Also true while GenerateNBlocks runs, since that sets started_ as well.
bool CPUMiner::IsMining() {
    std::lock_guard lk(mu_);
    return started_;
}

// Asks the monitor thread for its current average. mu_ is held across the wait, so neither Stop
// nor the end of GenerateNBlocks can close the monitor in between.
double CPUMiner::HashesPerSecond() {
    std::lock_guard lk(mu_);
    if (!started_) return 0;
    // The monitor runs whenever started_ is set and only ends under mu_.
    return queryHashesPerSec_->Recv().value_or(0);
}

void CPUMiner::SetNumWorkers(int32_t numWorkers) {
    // Stop takes mu_ itself, so it must run before the lock below. The stored count then becomes
    // 0, and a later Start launches no workers until the count is raised.
    if (numWorkers == 0) Stop();
    std::lock_guard lk(mu_);
    // A negative number asks for the default count.
    numWorkers_ = numWorkers < 0 ? defaultNumWorkers()
                                 : std::min(static_cast<uint32_t>(numWorkers), maxNumWorkers());
    // Discrete mining never takes the notification, and it needs mu_ to finish.
    if (started_ && !discreteMining_) updateNumWorkers_->Send({});
}

int32_t CPUMiner::NumWorkers() {
    std::lock_guard lk(mu_);
    return static_cast<int32_t>(numWorkers_.load());
}

// Serves speed queries, adds up reported hashes and, on each tick, folds them into a running
// average. The select is rebuilt on every pass, so a query is offered the latest value.
void CPUMiner::speedMonitor(base::ChanPtr<std::monostate> quit) {
    log().Trace("CPU miner speed monitor started");
    base::Ticker ticker(iv_.HashRate);
    const double periodSecs = std::chrono::duration<double>(iv_.HashRate).count();
    double hashesPerSec = 0;
    uint64_t totalHashes = 0;
    for (bool done = false; !done;) {
        base::Select()
            .Send(queryHashesPerSec_, hashesPerSec)
            .Recv(quit, [&] { done = true; })
            .Recv(ticker,
                  [&] {
                      double cur = static_cast<double>(totalHashes) / periodSecs;
                      // The first non-zero reading stands as the average instead of being halved
                      // against 0. With readings of 3,000 and then 1,000 the average goes 3,000,
                      // then 2,000.
                      if (hashesPerSec == 0) hashesPerSec = cur;
                      hashesPerSec = (hashesPerSec + cur) * 0.5;
                      totalHashes = 0;
                      if (hashesPerSec != 0) {
                          log().Debugf("Hash speed: {:6.0f} kilohashes/s", hashesPerSec / 1000);
                      }
                  })
            .Recv(updateHashes_,
                  [&](std::optional<uint64_t> n) {
                      if (n) totalHashes += *n;
                  })
            .Wait();
    }
    log().Trace("CPU miner speed monitor done");
    ticker.Stop();
}

// Owns the worker threads of one continuous run. The notification carries no number: the
// controller reads numWorkers_ itself, then launches the shortfall or retires the surplus. With 4
// running, a count of 6 launches two and a count of 2 retires two.
void CPUMiner::miningWorkerController(base::ChanPtr<std::monostate> quit,
                                      base::ChanPtr<std::monostate> monitorQuit) {
    std::vector<worker> running;
    // Stopped workers end on their own; joined once seen finished, or at the end.
    std::vector<worker> retired;
    // Short of threads, mining goes on with the workers it has; the next count
    // change tries again.
    auto launch = [&](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            worker w{
                base::MakeChan<std::monostate>(), std::make_shared<std::atomic<bool>>(false), {}};
            // Room is made before the thread starts, so the push_back below cannot fail on
            // allocation and leave a running thread without an owner.
            running.reserve(running.size() + 1);
            try {
                // The channel and the flag are captured by value, because w is moved into the
                // vector while the thread runs.
                w.thread = startThread([this, q = w.quit, done = w.finished] {
                    generateBlocks(q);
                    done->store(true);
                });
            } catch (const std::exception& e) {
                log().Errorf("Failed to start a CPU miner worker ({} running): {}", running.size(),
                             e.what());
                return;
            }
            running.push_back(std::move(w));
        }
    };
    launch(numWorkers_.load());
    for (;;) {
        bool stop = false;
        base::Select().Recv(updateNumWorkers_, [] {}).Recv(quit, [&] { stop = true; }).Wait();
        if (stop) break;
        // Joins just those retired workers that have set their flag, so a count change does not
        // wait for one still winding down.
        std::erase_if(retired, [](worker& w) {
            if (!w.finished->load()) return false;
            w.thread.join();
            return true;
        });
        const uint32_t want = numWorkers_.load();
        if (running.size() < want) {
            launch(want - static_cast<uint32_t>(running.size()));
        } else {
            // The newest go first.
            while (running.size() > want) {
                running.back().quit->Close();
                retired.push_back(std::move(running.back()));
                running.pop_back();
            }
        }
    }
    // All are told to quit before the first join, so they wind down together and not one after
    // another.
    for (auto& w : running) w.quit->Close();
    for (auto& w : running) w.thread.join();
    for (auto& w : retired) w.thread.join();
    // Closed last: a worker on its way out may still be sending a hash count, which the monitor
    // has to receive for the worker to end.
    monitorQuit->Close();
}

// Waits out the idle interval, or less if quit closes first.
void CPUMiner::idle(const base::ChanPtr<std::monostate>& quit) {
    base::Select().Recv(quit).After(iv_.Idle).Wait();
}

// The caller must hold submitBlockLock_. One configured address is picked at random for each
// template; with none configured, payTo stays null.
base::Result<mining::BlockTemplate> CPUMiner::templateLocked() {
    vornutil::AddressPtr payTo;
    if (!cfg_.MiningAddrs.empty()) {
        std::mt19937_64 rng(
            static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
        std::uniform_int_distribution<size_t> pick(0, cfg_.MiningAddrs.size() - 1);
        payTo = cfg_.MiningAddrs[pick(rng)];
    }
    return g_.NewBlockTemplate(payTo);
}

// The body of one worker: it repeats template, search and submission until its quit channel
// closes. A search given up by solveBlock simply leads to a new template.
void CPUMiner::generateBlocks(base::ChanPtr<std::monostate> quit) {
    liveWorkers_++;
    log().Trace("Starting generate blocks worker");
    base::Ticker ticker(iv_.HashUpdate);
    while (!quit->Closed()) {
        if (cfg_.ConnectedCount() == 0) {
            idle(quit);
            continue;
        }
        // With the lock held, no other thread of this miner can submit a block between reading the
        // height and building the template.
        std::unique_lock lk(submitBlockLock_);
        const int32_t height = g_.BestSnapshot()->Height;
        // At height 0 the check is skipped, so a chain holding just its genesis block can be mined
        // without being current.
        if (height != 0 && !cfg_.IsCurrent()) {
            // Released before the wait, so that other workers are not held up for the idle
            // interval.
            lk.unlock();
            idle(quit);
            continue;
        }
        auto t = templateLocked();
        lk.unlock();
        if (!t) {
            log().Errorf("Failed to create new block template: {}", t.error());
            continue;
        }
        if (solveBlock(*t->Block, height + 1, ticker, quit.get())) {
            submitBlock(vornutil::NewBlock(t->Block));
        }
    }
    liveWorkers_--;
    log().Trace("Generate blocks worker done");
    ticker.Stop();
}

// Tries nonces until the header hash meets the target, and leaves the winning nonce in the block.
// Returns false when quit closes or the template goes stale. quit may be null, in which case
// nothing outside can end the search except staleness.
bool CPUMiner::solveBlock(wire::MsgBlock& block, int32_t blockHeight, base::Ticker& ticker,
                          base::Chan<std::monostate>* quit) {
    uint64_t extraNonce = 0;
    // Each search starts at nonce 0, so a random extra nonce keeps workers with like templates off
    // the same headers. If no random number is to be had, the search goes on from 0.
    if (auto r = wire::RandomUint64()) {
        extraNonce = *r;
    } else {
        log().Errorf("Unexpected error while generating random extra nonce offset: {}", r.error());
    }
    const target256 target = targetOf(block.Header.Bits);
    const base::TimePoint lastGenerated = base::Clock::now();
    const auto lastTxUpdate = g_.TxSource()->LastUpdated();
    (void)g_.UpdateExtraNonce(block, blockHeight, extraNonce);

    const auto& tick = ticker.C();
    uint64_t hashesCompleted = 0;
    // The search has no end of its own: the nonce wraps and the block time moves on.
    for (uint32_t nonce = 0;; ++nonce) {
        if (quit != nullptr && quit->Closed()) return false;
        // The tip, the pool and the block time are looked at on ticks alone, which keeps the locks
        // and channels out of the hashing path. TryRecv does not wait.
        if (tick->TryRecv()) {
            updateHashes_->Send(hashesCompleted);
            hashesCompleted = 0;
            // Once the tip has moved, a solution would no longer extend the best chain.
            if (block.Header.PrevBlock != g_.BestSnapshot()->Hash) return false;
            // New transactions alone do not end the search; the template must also be older than
            // StaleTxAge, or a busy pool would restart the work on each tick.
            if (g_.TxSource()->LastUpdated() != lastTxUpdate &&
                base::Clock::now() > lastGenerated + iv_.StaleTxAge) {
                return false;
            }
            (void)g_.UpdateBlockTime(block);
        }
        block.Header.Nonce = nonce;
        const chainhash::Hash hash = block.Header.BlockHash();
        // Counts two hashes per nonce, so the reported speed is twice the nonces tried: 500 nonces
        // add 1,000.
        hashesCompleted += 2;
        if (meets(hash, target)) {
            // Reports the hashes done since the last tick, which would otherwise be lost from the
            // average.
            updateHashes_->Send(hashesCompleted);
            return true;
        }
    }
}

// Hands a solved block to the node, one at a time, and returns true only when it was accepted and
// is not an orphan. failure, when given, is set just for errors that are not rule violations;
// stale, rejected and orphan blocks leave it untouched.
bool CPUMiner::submitBlock(const std::shared_ptr<vornutil::Block>& block, base::Error* failure) {
    std::lock_guard lk(submitBlockLock_);
    const auto& msg = *block->MsgBlock();
    // Checked again under the lock, as the tip may have moved after the search last looked.
    if (msg.Header.PrevBlock != g_.BestSnapshot()->Hash) {
        log().Debugf("Block submitted via CPU miner with previous block {} is stale",
                     msg.Header.PrevBlock);
        return false;
    }
    auto isOrphan = cfg_.ProcessBlock(block, blockchain::BFNone);
    if (!isOrphan) {
        if (isOrphan.error().As<blockchain::RuleError>()) {
            log().Debugf("Block submitted via CPU miner rejected: {}", isOrphan.error());
        } else {
            log().Errorf("Unexpected error while processing block submitted via CPU miner: {}",
                         isOrphan.error());
            if (failure) *failure = isOrphan.error();
        }
        return false;
    }
    if (*isOrphan) {
        log().Debug("Block submitted via CPU miner is an orphan");
        return false;
    }
    log().Infof("Block submitted via CPU miner accepted (hash {}, amount {})", block->Hash(),
                vornutil::Amount(msg.Transactions.at(0)->TxOut.at(0).Value));
    return true;
}

// Mines on the calling thread and blocks until n blocks are done or an error ends the run. On an
// error the caller gets the error alone, without the hashes gathered so far.
base::Result<std::vector<chainhash::Hash>> CPUMiner::GenerateNBlocks(uint32_t n) {
    if (n == 0) return std::vector<chainhash::Hash>{};
    {
        std::lock_guard lk(mu_);
        if (started_ || discreteMining_) return std::unexpected(ErrAlreadyMining);
        speedMonitorQuit_ = base::MakeChan<std::monostate>();
        try {
            monitor_ = startThread([this, q = speedMonitorQuit_] { speedMonitor(q); });
        } catch (const std::exception& e) {
            log().Errorf("Failed to start the CPU miner: {}", e.what());
            return std::unexpected(base::Errorf("failed to start the CPU miner: {}", e.what()));
        }
        // Both flags are set: started_ lets HashesPerSecond query the monitor and makes Start a
        // no-op, while discreteMining_ keeps Stop and SetNumWorkers away from a controller that
        // does not exist. mu_ is then released, so these calls do not wait for the mining.
        started_ = true;
        discreteMining_ = true;
    }
    log().Tracef("Generating {} blocks", n);
    std::vector<chainhash::Hash> blockHashes;
    base::Ticker ticker(iv_.HashUpdate);
    // A null channel means the run cannot be interrupted by shutdown.
    base::Chan<std::monostate>* shutdown = cfg_.Quit.get();
    base::Error failed;
    int failures = 0;
    uint32_t i = 0;
    while (i < n) {
        if (shutdown != nullptr && shutdown->Closed()) {
            failed = ErrShuttingDown;
            break;
        }
        std::unique_lock lk(submitBlockLock_);
        const int32_t height = g_.BestSnapshot()->Height;
        auto t = templateLocked();
        lk.unlock();
        if (!t) {
            log().Errorf("Failed to create new block template: {}", t.error());
            // Only failures in a row count, since a template that succeeds resets the number; a
            // lasting fault therefore ends the run instead of looping forever.
            if (++failures >= maxTemplateFailures) {
                failed = t.error();
                break;
            }
            continue;
        }
        failures = 0;
        // A search given up as stale leaves i unchanged, so the loop takes a new template; one
        // ended by shutdown is caught at the top of the loop.
        if (solveBlock(*t->Block, height + 1, ticker, shutdown)) {
            auto block = vornutil::NewBlock(t->Block);
            // A block the node could not store (a failed write) is not reported as made.
            base::Error failure;
            submitBlock(block, &failure);
            if (failure) {
                failed = failure;
                break;
            }
            blockHashes.push_back(block->Hash());
            i++;
        }
    }
    log().Tracef("Generated {} blocks", i);
    {
        std::lock_guard lk(mu_);
        // Done under mu_ together with clearing the flags, so no speed query can be left waiting
        // on a monitor that has ended.
        speedMonitorQuit_->Close();
        monitor_.join();
        started_ = false;
        discreteMining_ = false;
    }
    ticker.Stop();
    if (failed) return std::unexpected(failed);
    return blockHashes;
}

}  // namespace cpuminer
