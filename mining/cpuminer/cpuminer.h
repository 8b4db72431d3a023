// The CPU miner: builds block templates, searches the header nonce for a hash at
// or below the target and hands solved blocks to the node. Continuous mining runs
// worker threads until stopped; discrete mining mines a given number of blocks in
// the caller's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/timer.h"
#include "blockchain/chain.h"
#include "chaincfg/params.h"
#include "mining/mining.h"
#include "vornutil/address.h"
#include "vornutil/block.h"

namespace cpuminer {

// The nonce is 32 bits.
inline constexpr uint32_t maxNonce = 4'294'967'295u;
// Seconds between hash-rate updates, and between a worker's checks of its block.
inline constexpr int hpsUpdateSecs = 10;
inline constexpr int hashUpdateSecs = 15;
// Consecutive template failures after which discrete mining gives up.
inline constexpr int maxTemplateFailures = 10;

// The refusal of discrete mining while the miner already runs.
extern const base::Error ErrAlreadyMining;
// Discrete mining ended because the node is shutting down.
extern const base::Error ErrShuttingDown;

// The number of processors, read once.
uint32_t defaultNumWorkers();
// The most workers continuous mining runs, four per processor: more only compete for
// the processors, and a count that comes with a request must not use up the
// process's threads.
uint32_t maxNumWorkers();

struct Config {
    const chaincfg::Params* ChainParams = nullptr;
    std::shared_ptr<mining::BlkTmplGenerator> BlockTemplateGenerator;
    // One is drawn at random per template; must hold one whenever mining runs.
    std::vector<vornutil::AddressPtr> MiningAddrs;
    // Submits a solved block; the result is whether it was filed as an orphan.
    std::function<base::Result<bool>(std::shared_ptr<vornutil::Block>, blockchain::BehaviorFlags)>
        ProcessBlock;
    std::function<int32_t()> ConnectedCount;
    std::function<bool()> IsCurrent;
    // Closed when the node shuts down: discrete mining then ends with
    // ErrShuttingDown. May be null.
    base::ChanPtr<std::monostate> Quit;
};

// The miner's periods; tests shorten them.
struct Intervals {
    base::Duration HashRate = std::chrono::seconds(hpsUpdateSecs);
    base::Duration HashUpdate = std::chrono::seconds(hashUpdateSecs);
    // A worker's pause without peers or while the chain is not current.
    base::Duration Idle = std::chrono::seconds(1);
    // Pool changes make a block being solved stale only once it is this old.
    base::Duration StaleTxAge = std::chrono::seconds(60);
};

// All operations may be called from any thread. States: idle, continuous (Start),
// discrete (a GenerateNBlocks call in progress).
class CPUMiner {
  public:
    explicit CPUMiner(Config cfg, Intervals intervals = {});
    // Stops continuous mining. No GenerateNBlocks call may still be running.
    ~CPUMiner();
    CPUMiner(const CPUMiner&) = delete;
    CPUMiner& operator=(const CPUMiner&) = delete;

    // Starts continuous mining unless either mode runs. Fails, and leaves the miner
    // idle, when its threads cannot be started.
    base::Error Start();
    // Stops continuous mining and waits for its threads; does nothing when it is
    // not running or discrete mining runs.
    void Stop();
    // True in either mode.
    bool IsMining();
    // 0 when not mining; otherwise the smoothed rate of the monitor.
    double HashesPerSecond();
    // Negative means defaultNumWorkers(); 0 stops continuous mining first; a count
    // above maxNumWorkers() is lowered to it. During discrete mining the count is
    // only stored.
    void SetNumWorkers(int32_t numWorkers);
    int32_t NumWorkers();
    // Mines n blocks in the calling thread and returns their hashes (also of
    // blocks whose submission failed). Fails with ErrAlreadyMining when either
    // mode runs, with ErrShuttingDown once Config::Quit is closed, with the
    // template's error after maxTemplateFailures failures in a row, and when the
    // monitor thread cannot be started. Room for the hashes grows as blocks are
    // found: n itself reserves nothing.
    base::Result<std::vector<chainhash::Hash>> GenerateNBlocks(uint32_t n);

  private:
    friend struct minerAccess;
    struct worker {
        base::ChanPtr<std::monostate> quit;
        std::shared_ptr<std::atomic<bool>> finished;
        std::thread thread;
    };

    void speedMonitor(base::ChanPtr<std::monostate> quit);
    void miningWorkerController(base::ChanPtr<std::monostate> quit,
                                base::ChanPtr<std::monostate> monitorQuit);
    void generateBlocks(base::ChanPtr<std::monostate> quit);
    // A template paying one of the mining addresses; submitBlockLock_ held.
    base::Result<mining::BlockTemplate> templateLocked();
    bool solveBlock(wire::MsgBlock& block, int32_t blockHeight, base::Ticker& ticker,
                    base::Chan<std::monostate>* quit);
    // failure, when given, receives an error other than a rule rejection.
    bool submitBlock(const std::shared_ptr<vornutil::Block>& block, base::Error* failure = nullptr);
    // Waits for the idle period or the quit channel.
    void idle(const base::ChanPtr<std::monostate>& quit);
    // Every thread of the miner starts here; it throws (std::system_error) when the
    // system has no thread to give, which the callers turn into an error.
    std::thread startThread(std::function<void()> f) { return startThread_(std::move(f)); }

    const Config cfg_;
    const Intervals iv_;
    // Tests replace it to see thread-start failures.
    std::function<std::thread(std::function<void()>)> startThread_ = [](std::function<void()> f) {
        return std::thread(std::move(f));
    };
    mining::BlkTmplGenerator& g_;

    std::mutex mu_;
    // Written under mu_; the controller reads it after a notification.
    std::atomic<uint32_t> numWorkers_;
    bool started_ = false;
    bool discreteMining_ = false;
    std::thread monitor_;
    std::thread controller_;
    base::ChanPtr<std::monostate> quit_;
    base::ChanPtr<std::monostate> speedMonitorQuit_;

    std::mutex submitBlockLock_;
    // Worker threads between their start and end.
    std::atomic<int32_t> liveWorkers_{0};
    const base::ChanPtr<std::monostate> updateNumWorkers_ = base::MakeChan<std::monostate>();
    const base::ChanPtr<double> queryHashesPerSec_ = base::MakeChan<double>();
    const base::ChanPtr<uint64_t> updateHashes_ = base::MakeChan<uint64_t>();
};

std::shared_ptr<CPUMiner> New(Config cfg);

}  // namespace cpuminer
