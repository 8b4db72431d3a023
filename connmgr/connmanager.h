// The connection manager: keeps a target number of outbound connections by asking
// for addresses and dialling them, retries failed and lost ones, and accepts
// inbound connections on the node's listeners. It knows nothing of the peer
// protocol; established connections go to callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/net.h"
#include "base/sync.h"
#include "base/timer.h"

namespace connmgr {

inline constexpr uint64_t maxFailedAttempts = 25;
inline constexpr auto maxRetryDuration = std::chrono::minutes(5);
inline constexpr auto defaultRetryDuration = std::chrono::seconds(5);
inline constexpr uint32_t defaultTargetOutbound = 8;

// "Config: Dial cannot be nil".
extern const base::Error ErrDialNil;

// Where to connect; only its text matters to the manager (duplicates are found by
// it, log lines print it).
class Addr {
  public:
    virtual ~Addr() = default;
    // "tcp", or another name the dialler understands.
    virtual std::string Network() const = 0;
    virtual std::string String() const = 0;
};
using AddrPtr = std::shared_ptr<const Addr>;

// An address given by its network name and its text.
class SimpleAddr final : public Addr {
  public:
    SimpleAddr(std::string net, std::string addr) : net_(std::move(net)), addr_(std::move(addr)) {}
    std::string Network() const override { return net_; }
    std::string String() const override { return addr_; }

  private:
    std::string net_, addr_;
};

enum ConnState : uint8_t {
    ConnPending = 0,
    ConnFailing = 1,
    ConnCanceled = 2,
    ConnEstablished = 3,
    ConnDisconnected = 4,
};

// One connection request. Share it by pointer (ConnReqPtr); any task may read it.
class ConnReq {
  public:
    ConnReq() = default;
    ConnReq(AddrPtr addr, bool permanent) : Permanent(permanent), addr_(std::move(addr)) {}

    // 0 until the request is registered with the manager.
    uint64_t ID() const { return id_.load(); }
    ConnState State() const;
    // May be empty (an automatic request before its address is chosen).
    AddrPtr Addr() const;
    void SetAddr(AddrPtr addr);
    // "%s (reqid %d)", or "reqid %d" without an address text.
    std::string String() const;

    // Reconnect forever, with a growing delay. Set before the request is used.
    bool Permanent = false;

  private:
    friend class ConnManager;
    void updateState(ConnState s);

    std::atomic<uint64_t> id_{0};
    mutable std::shared_mutex stateMtx_;  // guards state_ and addr_
    ConnState state_ = ConnPending;
    AddrPtr addr_;
    // Touched only by the manager's handler task.
    base::ConnPtr conn_;
    uint32_t retryCount_ = 0;
};
using ConnReqPtr = std::shared_ptr<ConnReq>;

struct Config {
    // Sockets to accept inbound connections on; served only when OnAccept is set.
    std::vector<base::ListenerPtr> Listeners;
    // Called in a new task for every accepted connection.
    std::function<void(base::ConnPtr)> OnAccept;
    // Outbound connections to keep; 0 means 8.
    uint32_t TargetOutbound = 0;
    // Step of the retry delay and the pause after too many failures; 0 or less
    // means 5 seconds.
    base::Duration RetryDuration{};
    // Called in a new task when an outbound connection is established.
    std::function<void(ConnReqPtr, base::ConnPtr)> OnConnection;
    // Called in a new task when an established outbound connection is dropped.
    std::function<void(ConnReqPtr)> OnDisconnection;
    // Source of addresses for automatic connections; without it only Connect
    // opens connections.
    std::function<base::Result<AddrPtr>()> GetNewAddress;
    // Opens an outbound connection; required.
    std::function<base::Result<base::ConnPtr>(const AddrPtr&)> Dial;
};

// All request bookkeeping lives in one handler task; the operations only send it
// messages, so they may be called from any task, callbacks included.
class ConnManager {
  public:
    // Fails with ErrDialNil when cfg.Dial is not set.
    static base::Result<std::unique_ptr<ConnManager>> New(Config cfg);
    // Stops and waits if the owner has not.
    ~ConnManager();
    ConnManager(const ConnManager&) = delete;
    ConnManager& operator=(const ConnManager&) = delete;

    // First call only: starts the handler, one task per listener (with OnAccept),
    // and as many automatic requests as the target exceeds the ids handed out.
    void Start();
    // First call only: closes the listeners and signals every task to end; does
    // not wait. A later call logs a warning.
    void Stop();
    // After Stop: waits until the handler, the listener tasks and every task the
    // manager started (callbacks included) have ended.
    void Wait();

    // Makes one automatic outbound request: registers it, asks GetNewAddress for
    // an address that is not already in use and connects. Runs in the caller's
    // task.
    void NewConnReq();
    // Registers the request if it has no id yet, dials it and reports the result.
    void Connect(const ConnReqPtr& c);
    // The connection of that id is gone; retry it.
    void Disconnect(uint64_t id);
    // The connection of that id is gone; forget it.
    void Remove(uint64_t id);

  private:
    friend struct connManagerAccess;

    struct registerPending {
        ConnReqPtr c;
        base::ChanPtr<std::monostate> done;
    };
    struct handleConnected {
        ConnReqPtr c;
        base::ConnPtr conn;
    };
    struct handleFailed {
        ConnReqPtr c;
        base::Error err;
    };
    struct handleDisconnected {
        uint64_t id;
        bool retry;
    };
    struct checkDuplicate {
        AddrPtr addr;
        base::ChanPtr<bool> reply;
    };
    using message = std::variant<registerPending, handleConnected, handleFailed, handleDisconnected,
                                 checkDuplicate>;

    explicit ConnManager(Config cfg);

    void connHandler();
    void listenHandler(const base::ListenerPtr& l);
    void handleFailedConn(const ConnReqPtr& c);
    // Sends to the handler unless quit closes first.
    bool send(message m);
    // Waits for a value on ch unless quit closes first.
    template <class T>
    std::optional<T> await(const base::ChanPtr<T>& ch);
    // Registers c under a fresh id and waits until the handler has it.
    bool registerRequest(const ConnReqPtr& c);
    // Runs f in a task of its own that Wait waits for.
    void spawn(std::function<void()> f);
    // Runs f after d in a task of its own, unless Stop comes first.
    void after(base::Duration d, std::function<void()> f);

    std::atomic<uint64_t> connReqCount_{0};
    std::atomic<int32_t> start_{0};
    std::atomic<int32_t> stop_{0};
    Config cfg_;
    // Touched only by the handler task.
    uint64_t failedAttempts_ = 0;
    base::ChanPtr<message> requests_ = base::MakeChan<message>(0);
    base::ChanPtr<std::monostate> quit_ = base::MakeChan<std::monostate>();

    std::mutex threadsMtx_;
    std::vector<std::thread> threads_;  // the handler and the listener tasks
    base::WaitGroup tasks_;             // every other task the manager started
    std::mutex timersMtx_;
    uint64_t nextTimer_ = 0;
    std::unordered_map<uint64_t, base::Timer> timers_;
    // Runs f after d; tests replace it to see and drive the delays.
    std::function<void(base::Duration, std::function<void()>)> afterFunc_;
};

}  // namespace connmgr
