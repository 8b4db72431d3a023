// getblocktemplate: the template the server keeps between requests, when it is
// remade, the long-poll ids and the waiters that a new block or pool change wakes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/chan.h"
#include "base/error.h"
#include "blockchain/mediantime.h"
#include "chaincfg/chainhash/chainhash.h"
#include "mining/mining.h"

namespace vornd::rpc {

// Pool changes alone remake a template, and wake long pollers, at most this often.
inline constexpr int64_t gbtRegenerateSeconds = 60;

// "client quit": the long-poll client went away (shared with the websocket clients).
extern const base::Error ErrClientQuit;

// "%s-%d": the previous-block hash and the generation time in Unix seconds.
std::string encodeTemplateID(const chainhash::Hash& prevHash, std::chrono::sys_seconds t);
// Fails with "invalid longpollid format" unless the text is exactly a hash, a hyphen
// and a signed decimal number.
base::Result<std::pair<chainhash::Hash, int64_t>> decodeTemplateID(std::string_view id);

class rpcServer;

// One per server. Template requests and wake-ups take its lock; a long poller waits
// without it. The notifications return at once: one worker task runs the wake-ups,
// keeping only the latest pending block and pool time.
class gbtWorkState {
  public:
    // "coinbaseaux" is made here, once, from the coinbase flags the node has set from
    // its configuration, so that it matches what the generator puts into coinbases.
    explicit gbtWorkState(std::shared_ptr<blockchain::MedianTimeSource> timeSource);
    // Ends the wake-up worker.
    ~gbtWorkState();
    gbtWorkState(const gbtWorkState&) = delete;
    gbtWorkState& operator=(const gbtWorkState&) = delete;

    void NotifyBlockConnected(const chainhash::Hash& blockHash);
    // lastUpdated: the pool's last change, Unix seconds.
    void NotifyMempoolTx(int64_t lastUpdated);

  private:
    friend struct gbtAccess;
    friend class gbtHandler;
    using signal = base::ChanPtr<std::monostate>;

    std::chrono::sys_seconds now() const;
    // The callers below hold mu_.
    signal templateUpdateChan(const chainhash::Hash& prevHash, int64_t lastGenerated);
    void notifyLongPollers(const chainhash::Hash& latestHash,
                           std::chrono::system_clock::time_point lastTxUpdate);
    void wakeLoop();

    std::mutex mu_;
    std::chrono::system_clock::time_point lastTxUpdate_{};
    std::chrono::sys_seconds lastGenerated_{};
    // Set with the first template. Before it a pool change wakes nobody, and a node
    // nobody mines on accepts transactions without waking the loop for each.
    std::atomic<bool> templateMade_{false};
    std::optional<chainhash::Hash> prevHash_;
    std::chrono::sys_seconds minTimestamp_{};
    std::optional<mining::BlockTemplate> template_;
    std::unordered_map<chainhash::Hash, std::map<int64_t, signal>, chainhash::Hasher> notifyMap_;
    const std::shared_ptr<blockchain::MedianTimeSource> timeSource_;
    const std::string coinbaseAuxFlags_;  // hex of the push of the coinbase flags

    // Pending wake-ups for the worker.
    std::mutex wakeMu_;
    std::condition_variable wakeCv_;
    std::optional<chainhash::Hash> pendingBlock_;
    std::optional<int64_t> pendingPoolTime_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace vornd::rpc
