/*
 * Runs the life of the gRPC service: answers whether a named service takes calls, starts and stops
 * its threads, and fans chain and pool events out to subscriptions. An event goes from
 * dispatchEvent to the single dispatcher thread, then to each subscription's queue task, which
 * feeds the consumer's channel. The queue tasks buffer, so a slow consumer does not hold up the
 * dispatcher. Closing quit_ releases the waits of all these steps, so shutdown closes it before
 * joining threads.
 */
#include "vornrpc/server.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <shared_mutex>

#include "base/select.h"
#include "vornrpc/log.h"

namespace vornrpc {

namespace {

// The services the transport admits. "pb.vornrpc" stands for a never-started
// service until NewGrpcServer maps the live one; reflection v1alpha is always
// ready; every other name (reflection v1 among them) is unknown.
struct serviceMapT {
    std::shared_mutex mu;
    // Weak, so the map does not keep a dropped service alive; an expired entry reads as not ready.
    std::weak_ptr<GrpcServer> live;
};

serviceMapT& serviceMap() {
    static serviceMapT m;
    return m;
}

// Serialized size that an event counts towards MaxBytes, or 0 when its block or transaction is
// null. queueHandler adds it on push and subtracts it on pop, so both calls must give the same
// number.
size_t eventBytes(const rpcEvent& ev) {
    return std::visit(
        [](const auto& e) -> size_t {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, rpcEventTxAccepted>) {
                return e.TxDesc && e.TxDesc->Tx ? e.TxDesc->Tx->MsgTx()->SerializeSize() : 0;
            } else {
                return e.Block ? e.Block->MsgBlock()->SerializeSize() : 0;
            }
        },
        ev);
}

}  // namespace

// "/pb.vornrpc/GetBlock" gives "pb.vornrpc", and a name without a further slash comes back whole.
// The result is a view into the caller's text and must not outlive it.
std::string_view serviceName(std::string_view fullMethod) {
    if (!fullMethod.empty() && fullMethod.front() == '/') fullMethod.remove_prefix(1);
    auto slash = fullMethod.find('/');
    return slash == std::string_view::npos ? fullMethod : fullMethod.substr(0, slash);
}

grpc::Status ServiceReady(std::string_view service) {
    if (service == ReflectionV1Alpha) return grpc::Status::OK;
    if (service != ServiceFullName) {
        return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                            fmt::format("service {} not found", service));
    }
    auto& m = serviceMap();
    std::shared_ptr<GrpcServer> s;
    {
        std::shared_lock lk(m.mu);
        // Taking a shared_ptr keeps the service alive through checkReady, which then runs without
        // the map's lock.
        s = m.live.lock();
    }
    if (!s || !s->checkReady()) {
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                            fmt::format("service {} is not ready", service));
    }
    return grpc::Status::OK;
}

void rpcEventSubscription::Unsubscribe() {
    // A consumer may cancel more than once or from several threads; the flag lets only one call
    // close the channel.
    std::call_once(unsubscribeOnce_, [&] { unsubscribe_->Close(); });
}

GrpcServer::GrpcServer(const GrpcServerConfig& cfg)
    : timeSource(cfg.TimeSource),
      chain(cfg.Chain),
      chainParams(cfg.ChainParams),
      db(cfg.DB),
      txMemPool(cfg.TxMemPool),
      netMgr(cfg.NetMgr),
      txIndex(cfg.TxIndex),
      addrIndex(cfg.AddrIndex),
      cfIndex(cfg.CfIndex),
      slpIndex(cfg.SlpIndex),
      httpServer_(cfg.HTTPServer) {}

GrpcServer::~GrpcServer() {
    // A service dropped without Stop still ends its tasks before its members go.
    closeQuit();
    if (dispatcher_.joinable()) dispatcher_.join();
    wg_.Wait();
    joinTasks();
}

std::shared_ptr<GrpcServer> NewGrpcServer(const GrpcServerConfig& cfg) {
    auto s = std::make_shared<GrpcServer>(cfg);
    auto& m = serviceMap();
    {
        std::unique_lock lk(m.mu);
        m.live = s;
    }
    // The raw pointer is deliberate: a shared_ptr held by the task would keep the service from
    // being destroyed while the task runs. The destructor joins the task, so the pointer stays
    // valid.
    if (s->slpIndex) s->spawn([raw = s.get()] { raw->slpEventHandler(); });
    return s;
}

void GrpcServer::spawn(std::function<void()> fn) {
    // Counted before the thread exists, so a Wait that follows cannot miss it.
    wg_.Add(1);
    std::lock_guard lk(tasksMu_);
    // A task marked ended has only its thread's exit left; reaping here keeps a
    // long-lived service from holding a thread object per finished stream.
    tasks_.remove_if([](task& t) {
        if (!t.ended.load(std::memory_order_acquire)) return false;
        t.thread.join();
        return true;
    });
    // A std::list never moves its elements, so the thread can keep a reference to its own entry
    // while others are added or removed.
    task& t = tasks_.emplace_back();
    t.thread = std::thread([this, &t, fn = std::move(fn)]() mutable {
        fn();
        // Drops what the task captured, such as its subscription, before Done lets a waiting Stop
        // go on.
        fn = nullptr;
        wg_.Done();
        // Must be the last touch of the entry: once this is visible, a later spawn may join the
        // thread and erase it.
        t.ended.store(true, std::memory_order_release);
    });
}

void GrpcServer::joinTasks() {
    std::list<task> done;
    {
        std::lock_guard lk(tasksMu_);
        // The list is moved out under the lock so that the joins below run without holding it.
        done.swap(tasks_);
    }
    for (task& t : done) t.thread.join();
}

void GrpcServer::closeQuit() {
    std::call_once(quitOnce_, [&] { quit_->Close(); });
}

void GrpcServer::Start() {
    if (ready_.exchange(1) == 1) {
        log().Critical("service already started");
        std::fputs("service already started\n", stderr);
        std::abort();
    }
    // Matched by the Done at the end of runEventDispatcher, and added before that thread starts.
    wg_.Add(1);
    if (chain) {
        // The chain's callback may outlive the service. The weak pointer turns late notifications
        // into no-ops, and lock() holds the service for the length of one call.
        std::weak_ptr<GrpcServer> weak = weak_from_this();
        chain->Subscribe([weak](const blockchain::Notification& n) {
            if (auto s = weak.lock()) s->handleBlockchainNotification(n);
        });
    }
    dispatcher_ = std::jthread([this] { runEventDispatcher(); });
}

base::Error GrpcServer::Stop() {
    // fetch_add returns the old value, so the first call sees 0 + 1 = 1 and goes on. A second sees
    // 2 and returns at once, without waiting for the first to finish.
    if (shutdown_.fetch_add(1) + 1 != 1) {
        log().Info("gRPC server is already in the process of shutting down");
        return {};
    }
    log().Warn("gRPC server shutting down");
    if (httpServer_) {
        if (auto err = httpServer_->Close()) {
            log().Errorf("Problem shutting down grpc: {}", err);
            return err;
        }
    }
    // Has to come before the joins: the dispatcher and the queue tasks leave their loops on quit_.
    closeQuit();
    if (dispatcher_.joinable()) dispatcher_.join();
    wg_.Wait();
    joinTasks();
    log().Info("gRPC server shutdown complete");
    return {};
}

void GrpcServer::handleBlockchainNotification(const blockchain::Notification& n) {
    switch (n.Type) {
        case blockchain::NTBlockConnected:
            if (!n.Data) {
                log().Warn("Chain connected notification is not a block.");
                return;
            }
            dispatchEvent(rpcEventBlockConnected{n.Data});
            return;
        case blockchain::NTBlockDisconnected:
            if (!n.Data) {
                log().Warn("Chain disconnected notification is not a block.");
                return;
            }
            dispatchEvent(rpcEventBlockDisconnected{n.Data});
            return;
        default:
            return;
    }
}

void GrpcServer::dispatchEvent(rpcEvent ev) {
    // Blocks the caller until the event is handed over. Once quit_ is closed the wait ends and the
    // event may be dropped.
    base::Select().Send(events_.get(), std::move(ev)).Recv(quit_.get()).Wait();
}

void GrpcServer::NotifyNewTransactions(const std::vector<std::shared_ptr<const TxDesc>>& txns) {
    for (const auto& d : txns) dispatchEvent(rpcEventTxAccepted{d});
}

std::shared_ptr<rpcEventSubscription> GrpcServer::subscribeEvents(QueueLimits limits) {
    auto sub = std::make_shared<rpcEventSubscription>();
    // The queue task starts before registration, so in_ has a reader when the dispatcher first
    // offers an event. If the service stops first, this task still sees quit_ and closes the
    // consumer's channel.
    spawn([this, sub, limits] { queueHandler(sub, limits); });
    base::Select().Send(subscribe_.get(), sub).Recv(quit_.get()).Wait();
    return sub;
}

void GrpcServer::runEventDispatcher() {
    // Touched by this thread alone, so it needs no lock; other threads see just the count in
    // subscriptions_.
    std::vector<std::shared_ptr<rpcEventSubscription>> subs;
    for (bool done = false; !done;) {
        base::Select()
            .Recv(subscribe_.get(),
                  [&](std::optional<std::shared_ptr<rpcEventSubscription>> s) {
                      if (s && *s) subs.push_back(std::move(*s));
                      subscriptions_.store(static_cast<int>(subs.size()));
                  })
            .Recv(events_.get(),
                  [&](std::optional<rpcEvent> ev) {
                      if (!ev) return;
                      // Each offer ends as soon as the queue task takes the event,
                      // or once the consumer cancelled or its queue ended.
                      std::erase_if(subs, [&](const std::shared_ptr<rpcEventSubscription>& s) {
                          bool drop = false;
                          base::Select()
                              .Send(s->in_.get(), *ev)
                              .Recv(s->unsubscribe_.get(), [&] { drop = true; })
                              .Recv(s->done_.get(), [&] { drop = true; })
                              .Wait();
                          return drop;
                      });
                      subscriptions_.store(static_cast<int>(subs.size()));
                  })
            .Recv(quit_.get(), [&] { done = true; })
            .Wait();
    }
    // A closed in_ reaches queueHandler as an empty optional, which ends its loop.
    for (auto& s : subs) s->in_->Close();
    wg_.Done();
}

// Buffers between the dispatcher and one consumer. Each round waits to take an event, to hand over
// the oldest one, or to end on cancel or stop.
void GrpcServer::queueHandler(std::shared_ptr<rpcEventSubscription> sub, QueueLimits limits) {
    std::deque<rpcEvent> queue;
    size_t bytes = 0;
    for (bool done = false; !done;) {
        base::Select sel;
        sel.Recv(sub->in_.get(), [&](std::optional<rpcEvent> ev) {
            if (!ev) {
                done = true;
                return;
            }
            // Skips the queue only when it is empty; otherwise a new event would overtake older
            // ones.
            if (queue.empty() && sub->out_->TrySend(*ev)) return;
            bytes += eventBytes(*ev);
            queue.push_back(std::move(*ev));
            // Both limits are inclusive: with MaxEvents 10000, the 10000th waiting event is kept
            // and the 10001st ends the subscription. The flag is set before out_ closes, so a
            // consumer that sees the close can tell why.
            if (queue.size() > limits.MaxEvents || bytes > limits.MaxBytes) {
                sub->overflowed_.store(true, std::memory_order_release);
                done = true;
            }
        });
        if (!queue.empty()) {
            // The event leaves the queue only after the consumer took it; if another case wins the
            // round, it stays in front.
            sel.Send(sub->out_.get(), queue.front(), [&] {
                bytes -= eventBytes(queue.front());
                queue.pop_front();
            });
        } else {
            sel.Recv(static_cast<base::Chan<rpcEvent>*>(nullptr));
        }
        sel.Recv(sub->unsubscribe_.get(), [&] { done = true; });
        sel.Recv(quit_.get(), [&] { done = true; });
        sel.Wait();
    }
    // Events still queued are discarded on every way out of the loop.
    sub->out_->Close();
    sub->done_->Close();
}

}  // namespace vornrpc
