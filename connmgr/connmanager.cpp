/*
 * Every change to a request's bookkeeping travels as a message over requests_ to one handler
 * thread, whose local maps hold the pending and the established requests. NewConnReq and Connect
 * do the slow work, choosing an address and dialling, in the calling thread and then report the
 * outcome. Failed and lost connections reach handleFailedConn, which schedules the next attempt
 * through spawn or afterFunc_. Stop sets stop_ before it closes the listeners and quit_, which
 * releases blocked sends and waits; Wait then joins the threads and waits for the counted tasks.
 */
#include "connmgr/connmanager.h"

#include <algorithm>

#include "base/select.h"
#include "base/textfmt.h"
#include "connmgr/log.h"

namespace connmgr {

const base::Error ErrDialNil = base::New("Config: Dial cannot be nil");

ConnState ConnReq::State() const {
    std::shared_lock lk(stateMtx_);
    return state_;
}

void ConnReq::updateState(ConnState s) {
    std::unique_lock lk(stateMtx_);
    state_ = s;
}

AddrPtr ConnReq::Addr() const {
    std::shared_lock lk(stateMtx_);
    return addr_;
}

void ConnReq::SetAddr(AddrPtr addr) {
    std::unique_lock lk(stateMtx_);
    addr_ = std::move(addr);
}

std::string ConnReq::String() const {
    // Addr takes stateMtx_ itself, so String must not be called with that mutex held.
    auto a = Addr();
    std::string text = a ? a->String() : "";
    if (text.empty()) return fmt::format("reqid {}", ID());
    return fmt::format("{} (reqid {})", text, ID());
}

base::Result<std::unique_ptr<ConnManager>> ConnManager::New(Config cfg) {
    if (!cfg.Dial) return base::Fail(ErrDialNil);
    // Negative values are replaced too: -1s becomes 5s, so the delay arithmetic always starts from
    // a positive step.
    if (cfg.RetryDuration <= base::Duration::zero()) cfg.RetryDuration = defaultRetryDuration;
    if (cfg.TargetOutbound == 0) cfg.TargetOutbound = defaultTargetOutbound;
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<ConnManager>(new ConnManager(std::move(cfg)));
}

ConnManager::ConnManager(Config cfg) : cfg_(std::move(cfg)) {
    // handleFailedConn calls this from the handler thread without a lock, so a replacement has to
    // be in place before Start.
    afterFunc_ = [this](base::Duration d, std::function<void()> f) { after(d, std::move(f)); };
}

ConnManager::~ConnManager() {
    // Detached tasks hold a bare this, so Wait runs even when the owner has already called Stop;
    // the check only avoids the second-stop warning.
    if (stop_.load() == 0) Stop();
    Wait();
}

bool ConnManager::send(message m) {
    bool sent = false;
    // requests_ has no buffer, so true means the handler has taken the message, not that it has
    // finished with it. The handler thread must not call this: it is the only receiver and would
    // block until quit_ closes.
    base::Select().Send(requests_, std::move(m), [&](bool ok) { sent = ok; }).Recv(quit_).Wait();
    return sent;
}

template <class T>
std::optional<T> ConnManager::await(const base::ChanPtr<T>& ch) {
    std::optional<T> got;
    base::Select().Recv(ch, [&](std::optional<T> v) { got = std::move(v); }).Recv(quit_).Wait();
    return got;
}

bool ConnManager::registerRequest(const ConnReqPtr& c) {
    // fetch_add returns the old count, so the first request gets id 1 and 0 keeps meaning
    // unregistered.
    c->id_.store(connReqCount_.fetch_add(1) + 1);
    auto done = base::MakeChan<std::monostate>();
    if (!send(registerPending{c, done})) return false;
    // The handler closes done; a closed channel reads as empty.
    bool registered = false;
    // Waiting for done, and not just for the send, puts the request in pending before anyone dials
    // it; a result whose id is not pending is dropped as canceled.
    base::Select().Recv(done, [&] { registered = true; }).Recv(quit_).Wait();
    return registered;
}

void ConnManager::spawn(std::function<void()> f) {
    // Counted before the thread exists; otherwise Wait could see zero while the task is about to
    // run.
    tasks_.Add(1);
    std::thread([this, f = std::move(f)] {
        f();
        tasks_.Done();
    }).detach();
}

void ConnManager::after(base::Duration d, std::function<void()> f) {
    // Holding the lock until the timer is stored keeps one that fires at once from erasing its
    // entry too early. Stop sets stop_ before taking this lock, so a timer is either refused here
    // or found in the map by Stop.
    std::lock_guard lk(timersMtx_);
    if (stop_.load() != 0) return;
    uint64_t id = nextTimer_++;
    tasks_.Add(1);
    timers_[id] = base::AfterFunc(d, [this, id, f = std::move(f)] {
        {
            std::lock_guard lk(timersMtx_);
            timers_.erase(id);
        }
        // Runs without timersMtx_: f sends to the handler, which may itself be waiting for that
        // mutex in after.
        f();
        tasks_.Done();
    });
}

void ConnManager::connHandler() {
    std::unordered_map<uint64_t, ConnReqPtr> pending, conns;
    for (;;) {
        std::optional<message> msg;
        bool quit = false;
        base::Select()
            .Recv(requests_, [&](std::optional<message> m) { msg = std::move(m); })
            .Recv(quit_, [&] { quit = true; })
            .Wait();
        if (quit) break;
        if (!msg) continue;
        // A return inside the visitor ends only the current message; the loop goes on.
        std::visit(
            [&](auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, registerPending>) {
                    m.c->updateState(ConnPending);
                    pending[m.c->ID()] = m.c;
                    m.done->Close();
                } else if constexpr (std::is_same_v<M, handleConnected>) {
                    const ConnReqPtr& c = m.c;
                    auto it = pending.find(c->ID());
                    if (it == pending.end()) {
                        // The request was removed while its dial was running, so the connection
                        // has no owner and is closed here.
                        if (m.conn) m.conn->Close();
                        log()->Debugf("Ignoring connection for canceled connreq={}", c->String());
                        return;
                    }
                    c->updateState(ConnEstablished);
                    c->conn_ = m.conn;
                    conns[c->ID()] = c;
                    log()->Debugf("Connected to {}", c->String());
                    // Both counts start afresh: a permanent request's next loss waits one step,
                    // and 24 automatic failures are again replaced at once.
                    c->retryCount_ = 0;
                    failedAttempts_ = 0;
                    pending.erase(it);
                    if (cfg_.OnConnection) {
                        // A callback may call Disconnect or Remove, which wait for this thread to
                        // receive, so it cannot run here.
                        spawn([this, c, conn = m.conn] { cfg_.OnConnection(c, conn); });
                    }
                } else if constexpr (std::is_same_v<M, handleDisconnected>) {
                    if (auto it = conns.find(m.id); it != conns.end()) {
                        // A copy, because erase destroys the map's pointer while the request is
                        // still needed below.
                        ConnReqPtr c = it->second;
                        log()->Debugf("Disconnected from {}", c->String());
                        conns.erase(it);
                        if (c->conn_) c->conn_->Close();
                        if (cfg_.OnDisconnection) spawn([this, c] { cfg_.OnDisconnection(c); });
                        if (!m.retry) {
                            c->updateState(ConnDisconnected);
                            return;
                        }
                        // The lost request has already left conns. With a target of 8, dropping
                        // from 8 to 7 asks for another connection; dropping from 9 to 8 does so
                        // only for a permanent request.
                        if (conns.size() < cfg_.TargetOutbound || c->Permanent) {
                            c->updateState(ConnPending);
                            log()->Debugf("Reconnecting to {}", c->String());
                            pending[m.id] = c;
                            handleFailedConn(c);
                        }
                    } else if (auto pit = pending.find(m.id); pit != pending.end()) {
                        // A pending id is canceled whatever retry says. A running dial is not
                        // interrupted; its result is discarded on arrival.
                        pit->second->updateState(ConnCanceled);
                        log()->Debugf("Canceling: {}", pit->second->String());
                        pending.erase(pit);
                    } else {
                        log()->Errorf("Unknown connid={}", m.id);
                    }
                } else if constexpr (std::is_same_v<M, handleFailed>) {
                    const ConnReqPtr& c = m.c;
                    auto it = pending.find(c->ID());
                    if (it == pending.end()) {
                        log()->Debugf("Ignoring connection for canceled conn req: {}", c->String());
                        return;
                    }
                    c->updateState(ConnFailing);
                    log()->Debugf("Failed to connect to {}: {}", c->String(), m.err);
                    handleFailedConn(c);
                    // A permanent request stays pending, so the retry under the same id is still
                    // recognised.
                    if (!c->Permanent) pending.erase(c->ID());
                } else if constexpr (std::is_same_v<M, checkDuplicate>) {
                    const std::string text = m.addr ? m.addr->String() : "";
                    auto same = [&](const auto& kv) {
                        // A request without an address never matches, so the one NewConnReq has
                        // just registered is not its own duplicate.
                        auto a = kv.second->Addr();
                        return a && a->String() == text;
                    };
                    bool dup = std::any_of(conns.begin(), conns.end(), same) ||
                               std::any_of(pending.begin(), pending.end(), same);
                    // The reply channel has room for the answer: the handler never
                    // waits on a caller.
                    m.reply->TrySend(dup);
                }
            },
            *msg);
    }
    log()->Trace("Connection handler done");
}

void ConnManager::handleFailedConn(const ConnReqPtr& c) {
    if (stop_.load() != 0) return;
    if (c->Permanent) {
        c->retryCount_++;
        const base::Duration cap = maxRetryDuration;
        // Dividing the cap first avoids multiplying a large step out of range. With a 5s step the
        // third failure waits 15s and the 60th exactly 300s; at the 61st, 5s exceeds 300s/61 and
        // the cap applies.
        base::Duration d = cfg_.RetryDuration > cap / c->retryCount_
                               ? cap
                               : std::min(cap, cfg_.RetryDuration * c->retryCount_);
        log()->Debugf("Retrying connection to {} in {}", c->String(), base::FormatDuration(d));
        afterFunc_(d, [this, c] { Connect(c); });
    } else if (cfg_.GetNewAddress) {
        failedAttempts_++;
        // The count is not reset here, so after the 25th failure in a row each further one waits
        // as well, until a connection succeeds.
        if (failedAttempts_ >= maxFailedAttempts) {
            log()->Debugf(
                "Max failed connection attempts reached: [{}] -- retrying connection in: {}",
                maxFailedAttempts, base::FormatDuration(cfg_.RetryDuration));
            afterFunc_(cfg_.RetryDuration, [this] { NewConnReq(); });
        } else {
            spawn([this] { NewConnReq(); });
        }
    }
}

void ConnManager::NewConnReq() {
    if (stop_.load() != 0 || !cfg_.GetNewAddress) return;
    auto c = std::make_shared<ConnReq>();
    if (!registerRequest(c)) return;
    auto addr = cfg_.GetNewAddress();
    if (!addr) {
        send(handleFailed{c, addr.error()});
        return;
    }
    auto reply = base::MakeChan<bool>(1);
    if (!send(checkDuplicate{*addr, reply})) return;
    auto dup = await(reply);
    if (!dup) return;
    if (*dup) {
        // A duplicate takes the failure path, so the handler drops this request, starts another
        // and counts it toward the limit that slows a repeating address source.
        send(handleFailed{c, base::Error()});
        return;
    }
    c->SetAddr(*addr);
    Connect(c);
}

void ConnManager::Connect(const ConnReqPtr& c) {
    if (stop_.load() != 0) return;
    // Removing a request does not stop its retry timer; the late retry ends here.
    if (c->State() == ConnCanceled) {
        log()->Debugf("Ignoring connect for canceled connreq={}", c->String());
        return;
    }
    // Retries and requests from NewConnReq already have an id; a second registration would leave
    // the old pending entry behind.
    if (c->ID() == 0 && !registerRequest(c)) return;
    log()->Debugf("Attempting to connect to {}", c->String());
    auto conn = cfg_.Dial(c->Addr());
    if (!conn) {
        send(handleFailed{c, conn.error()});
        return;
    }
    // Nobody takes the connection once the handler has gone.
    if (!send(handleConnected{c, *conn})) (*conn)->Close();
}

void ConnManager::Disconnect(uint64_t id) {
    if (stop_.load() != 0) return;
    send(handleDisconnected{id, true});
}

void ConnManager::Remove(uint64_t id) {
    if (stop_.load() != 0) return;
    send(handleDisconnected{id, false});
}

void ConnManager::listenHandler(const base::ListenerPtr& l) {
    log()->Infof("Server listening on {}", l->Addr().String());
    // A listener that keeps failing (out of descriptors, say) is retried after a
    // growing pause rather than in a tight loop.
    base::Duration pause{};
    while (stop_.load() == 0) {
        auto conn = l->Accept();
        if (!conn) {
            // Stop sets stop_ before closing the listener, so the failure this causes ends the
            // loop without an error line.
            if (stop_.load() != 0) break;
            log()->Errorf("Can't accept connection: {}", conn.error());
            // Doubling zero is lifted to 5ms, then come 10ms, 20ms and so on to 640ms; 1280ms is
            // held to 1s.
            pause = std::clamp<base::Duration>(pause * 2, std::chrono::milliseconds(5),
                                               std::chrono::seconds(1));
            base::Select().After(pause).Recv(quit_).Wait();
            continue;
        }
        pause = {};
        spawn([this, c = *conn] { cfg_.OnAccept(c); });
    }
    log()->Tracef("Listener handler done for {}", l->Addr().String());
}

void ConnManager::Start() {
    if (start_.fetch_add(1) != 0) return;
    log()->Trace("Connection manager started");
    std::lock_guard lk(threadsMtx_);
    threads_.emplace_back([this] { connHandler(); });
    if (cfg_.OnAccept) {
        for (const auto& l : cfg_.Listeners) threads_.emplace_back([this, l] { listenHandler(l); });
    }
    // With a target of 8 and 3 ids already handed out, 5 requests start. Without GetNewAddress
    // each returns at once.
    for (uint64_t i = connReqCount_.load(); i < cfg_.TargetOutbound; ++i) {
        spawn([this] { NewConnReq(); });
    }
}

void ConnManager::Stop() {
    if (stop_.fetch_add(1) != 0) {
        log()->Warn("Connection manager already stopped");
        return;
    }
    for (const auto& l : cfg_.Listeners) l->Close();
    quit_->Close();
    // Pending retries would find stop set and do nothing; ending them now lets
    // Wait return without sitting out their delays.
    std::unordered_map<uint64_t, base::Timer> timers;
    {
        std::lock_guard lk(timersMtx_);
        timers.swap(timers_);
    }
    for (auto& [id, t] : timers) {
        // Each armed timer holds one count in tasks_. If Stop prevented the callback, the count is
        // released here; otherwise the callback releases it.
        if (t.Stop()) tasks_.Done();
    }
    log()->Trace("Connection manager stopped");
}

void ConnManager::Wait() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(threadsMtx_);
        threads.swap(threads_);
    }
    // The handler starts tasks itself, so it is joined before tasks_ is waited on. A callback must
    // not call Wait: its own task is counted.
    for (auto& t : threads) t.join();
    tasks_.Wait();
}

}  // namespace connmgr
