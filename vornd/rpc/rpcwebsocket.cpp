/*
 * Serves JSON-RPC over websockets: each connection gets a client record, and the accepting thread
 * stays with it until it ends. A reading task handles logins and batches itself and hands other
 * single commands to threads of their own, bounded by a semaphore. Replies and notifications meet
 * in one send channel, which a single output task writes to the connection; notifications first
 * wait in a bounded queue that a third task empties one at a time. Disconnect closes the quit
 * channel and the connection, which makes the tasks end, and WaitForShutdown, called after Start,
 * joins them.
 */
#include "vornd/rpc/rpcwebsocket.h"

#include <openssl/crypto.h>

#include "base/select.h"
#include "vornd/config/config.h"
#include "vornd/config/log.h"
#include "wire/common.h"
#include "zoltjson/chainsvrwscmds.h"

namespace vornd::rpc {

using vornd::config::cfg;
using vornd::config::defaultMaxRPCConcurrentReqs;
using vornd::config::defaultMaxRPCWebsockets;
using vornd::config::rpcsLog;

const base::Error ErrClientQuit = base::New("client quit");

namespace {

// Sends on s's send queue and on a batch's replies.
constexpr size_t websocketSendBufferSize = 50;

// Used in error replies that cannot be tied to one request: unparsable messages, refused batches,
// invalid batch elements and the batch size error.
const zoltjson::Value nullID;

// A marshalling failure is logged here and becomes nullopt, which queueReply drops and the batch
// loop leaves out of its array.
std::optional<std::string> errorReply(std::string_view version, const zoltjson::Value& id,
                                      const zoltjson::RPCError& e, std::string_view logFmt) {
    auto r = zoltjson::MarshalResponse(version, id, nullptr, &e);
    if (!r) {
        rpcsLog().Errorf("{}: {}", logFmt, r.error());
        return std::nullopt;
    }
    return std::move(*r);
}

int32_t maxWebsockets() { return cfg ? cfg->rpcmaxwebsockets : defaultMaxRPCWebsockets; }
int32_t maxConcurrentReqs() {
    int32_t n = cfg ? cfg->rpcmaxconcurrentreqs : defaultMaxRPCConcurrentReqs;
    // The value sizes the request semaphore, so it must be at least 1: with no slots, acquire
    // could not succeed. A configured 0 or -5 gives 1.
    return n > 0 ? n : 1;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Accepting a connection.

void rpcServer::WebsocketHandler(std::shared_ptr<wsConn> conn, const std::string& remoteAddr,
                                 bool authenticated, bool isAdmin) {
    rpcsLog().Infof("New websocket client {}", remoteAddr);
    auto& mgr = *ntfnMgr_;
    // The newcomer is counted too: with a maximum of 25, a client arriving at 24 gives 25 and is
    // let in, one arriving at 25 gives 26 and is refused.
    if (mgr.NumClients() + 1 > maxWebsockets()) {
        rpcsLog().Infof("Max websocket clients exceeded [{}] - disconnecting client {}",
                        maxWebsockets(), remoteAddr);
        conn->Close();
        return;
    }
    auto id = wire::RandomUint64();
    if (!id) {
        rpcsLog().Errorf("Failed to serve client {}: {}", remoteAddr, id.error());
        // No client record owns the connection yet, so it is closed directly; from here on that is
        // Disconnect's work.
        conn->Close();
        return;
    }
    auto c =
        std::make_shared<wsClient>(*this, std::move(conn), remoteAddr, authenticated, isAdmin, *id);
    // A client the manager will never see would never be told to stop.
    if (!mgr.AddClient(c)) {
        c->Disconnect();
        return;
    }
    base::Timer authTimer;
    uint32_t authTimeout = cfg_.RPCAuthTimeout;
    if (!authenticated && authTimeout > 0) {
        // The timer holds only a weak pointer, so it does not keep a finished client alive. A
        // timeout of 0, or a connection that arrives authenticated, sets no timer.
        authTimer = base::AfterFunc(std::chrono::seconds(authTimeout),
                                    [w = std::weak_ptr<wsClient>(c), authTimeout] {
                                        auto c = w.lock();
                                        if (!c || c->authenticated()) return;
                                        rpcsLog().Infof(
                                            "Websocket client {} did not authenticate within {} "
                                            "seconds - disconnecting",
                                            c->addr, authTimeout);
                                        c->Disconnect();
                                    });
    }
    c->Start();
    // Blocks this thread for the life of the connection. The client is removed from the manager
    // only after its tasks and requests have ended.
    c->WaitForShutdown();
    authTimer.Stop();
    mgr.RemoveClient(c);
    rpcsLog().Infof("Disconnected websocket client {}", remoteAddr);
}

// ---------------------------------------------------------------------------------
// The client record.

wsClient::wsClient(rpcServer& server, std::shared_ptr<wsConn> conn, std::string addr,
                   bool authenticated, bool isAdmin, uint64_t sessionID)
    : server(server),
      addr(std::move(addr)),
      sessionID(sessionID),
      quit(base::MakeChan<std::monostate>(0)),
      conn_(std::move(conn)),
      authenticated_(authenticated),
      isAdmin_(isAdmin),
      serviceRequestSem_(base::MakeChan<std::monostate>(size_t(maxConcurrentReqs()))),
      ntfnChan_(base::MakeChan<std::monostate>(1)),
      sendChan_(base::MakeChan<wsResponse>(websocketSendBufferSize)) {}

wsClient::~wsClient() {
    // Must come before the joins: a task blocked in a read or on a channel ends only once the
    // connection and quit are closed.
    Disconnect();
    // The last owner may be one of the client's own tasks; it cannot join itself.
    auto self = std::this_thread::get_id();
    for (auto& t : tasks_)
        if (t.joinable()) t.get_id() == self ? t.detach() : t.join();
    for (auto& r : reqTasks_)
        if (r.t.joinable()) r.t.get_id() == self ? r.t.detach() : r.t.join();
}

void wsClient::Start() {
    rpcsLog().Tracef("Starting websocket client {}", addr);
    for (auto task :
         {&wsClient::inHandler, &wsClient::notificationQueueHandler, &wsClient::outHandler}) {
        // Counted before the thread exists, so that a task that ends at once cannot call Done
        // ahead of its Add. The catch below takes the count back when no thread started.
        wg_.Add(1);
        try {
            tasks_.emplace_back([this, task] { (this->*task)(); });
        } catch (const std::exception& e) {
            // The tasks that did start see the disconnect and end.
            wg_.Done();
            rpcsLog().Errorf("Failed to serve websocket client {}: {}", addr, e.what());
            Disconnect();
            return;
        }
    }
}

void wsClient::WaitForShutdown() {
    wg_.Wait();
    // The tasks call Done before their last log line, which still reads addr, so the count alone
    // does not prove that they have finished with the client.
    for (auto& t : tasks_)
        if (t.joinable()) t.join();
    tasks_.clear();
    std::vector<reqTask> rs;
    {
        // The reading task, which spawns the requests, has ended, so the list no longer grows. It
        // is swapped out so that the joins, which last as long as the slowest request, run without
        // reqMu_.
        std::lock_guard lk(reqMu_);
        rs.swap(reqTasks_);
    }
    for (auto& r : rs) r.t.join();
}

bool wsClient::Disconnected() {
    std::lock_guard lk(mu_);
    return disconnected_;
}

void wsClient::Disconnect() {
    std::lock_guard lk(mu_);
    if (disconnected_) return;
    rpcsLog().Tracef("Disconnecting websocket client {}", addr);
    // Both closes happen under mu_ before the flag is set. A task whose read or write fails
    // because of them and then asks Disconnected() waits for the lock and sees true, which is how
    // outHandler tells our own close from a real write error.
    quit->Close();
    conn_->Close();
    disconnected_ = true;
}

std::shared_ptr<wsClientFilter> wsClient::filter() {
    std::lock_guard lk(mu_);
    return filterData_;
}

void wsClient::setFilter(std::shared_ptr<wsClientFilter> f) {
    std::lock_guard lk(mu_);
    filterData_ = std::move(f);
}

std::shared_ptr<wsClientFilter> wsClient::loadFilter(
    bool reload, const std::function<std::shared_ptr<wsClientFilter>()>& make) {
    std::lock_guard lk(mu_);
    if (reload || !filterData_) {
        // make runs with mu_ held, so two loads at once cannot both find the filter absent. It
        // must not call this client's filter(), setFilter() or Disconnected(), since the mutex is
        // not recursive.
        filterData_ = make();
        return nullptr;
    }
    return filterData_;
}

void wsClient::SendMessage(std::shared_ptr<const std::string> msg, base::ChanPtr<bool> done) {
    if (Disconnected()) {
        if (done) done->TrySend(false);
        return;
    }
    // Waiting on quit as well keeps a sender from hanging on a full queue that the output task has
    // stopped emptying. Callers must not hold mu_, which Disconnected() takes.
    base::Select s;
    s.Send(sendChan_, wsResponse{std::move(msg), done});
    s.Recv(quit, [&] {
        if (done) done->TrySend(false);
    });
    s.Wait();
}

base::Error wsClient::QueueNotification(std::shared_ptr<const std::string> ntfn) {
    if (Disconnected()) return ErrClientQuit;
    const auto& lim = server.NtfnMgr().Limits();
    size_t count, bytes;
    {
        std::lock_guard lk(ntfnMu_);
        // Both bounds include the new notification. At the default of 10000, one arriving with
        // 9999 pending is kept, and one arriving with 10000 pending makes 10001 and drops the
        // client. The message already handed to the output task is no longer counted.
        count = pending_.size() + 1;
        bytes = pendingBytes_ + ntfn->size();
        if (count <= lim.maxPendingNtfns && bytes <= lim.maxPendingBytes) {
            pendingBytes_ = bytes;
            pending_.push_back(std::move(ntfn));
            // The channel holds one wake-up, and a failed TrySend loses nothing: a wake-up is then
            // already waiting, and the queue task looks at pending_ again after it.
            ntfnChan_->TrySend({});
            return {};
        }
    }
    rpcsLog().Infof(
        "Websocket client {} is not reading its notifications ({} pending, {} bytes) - "
        "disconnecting",
        addr, count, bytes);
    // ntfnMu_ is released by now, so mu_ is not taken while it is held.
    Disconnect();
    return ErrClientQuit;
}

// ---------------------------------------------------------------------------------
// The three tasks.

void wsClient::inHandler() {
    for (;;) {
        if (quit->Closed()) break;
        // Chosen anew for each message, because a login raises it during the connection: 16384
        // bytes by default before, the server's request body limit after. The login runs on this
        // same task, so the next read already sees it.
        size_t limit = authenticated_.load() ? size_t(server.maxRequestBody())
                                             : server.NtfnMgr().Limits().preAuthMessageMax;
        bool eof = false;
        auto msg = conn_->ReadMessage(limit, eof);
        if (!msg) {
            if (!eof) rpcsLog().Errorf("Websocket receive error from {}: {}", addr, msg.error());
            break;
        }
        // Stays false when handleMessage throws, so an exception ends the connection as a refused
        // message does.
        bool stay = false;
        try {
            stay = handleMessage(*msg);
        } catch (const std::exception& e) {
            rpcsLog().Errorf("Failed to serve request from websocket client {}: {}", addr,
                             e.what());
        }
        if (!stay) break;
    }
    Disconnect();
    wg_.Done();
    rpcsLog().Tracef("Websocket client input handler done for {}", addr);
}

void wsClient::notificationQueueHandler() {
    // One slot is enough, since at most one notification is in flight; the output task's TrySend
    // therefore finds room.
    auto done = base::MakeChan<bool>(1);
    // True from handing over a notification until the output task reports on it. Meanwhile the
    // rest stay in pending_, where QueueNotification can count them against the bounds.
    bool waiting = false;
    bool stop = false;
    while (!stop) {
        if (!waiting) {
            std::shared_ptr<const std::string> next;
            {
                std::lock_guard lk(ntfnMu_);
                if (!pending_.empty()) {
                    // Taken out under the lock but sent after it is released: SendMessage may wait
                    // for room, and QueueNotification must never wait behind it.
                    next = std::move(pending_.front());
                    pending_.pop_front();
                    pendingBytes_ -= next->size();
                }
            }
            if (next) {
                waiting = true;
                SendMessage(std::move(next), done);
                continue;
            }
        }
        base::Select s;
        s.Recv(ntfnChan_);
        s.Recv(done, [&] { waiting = false; });
        s.Recv(quit, [&] { stop = true; });
        s.Wait();
    }
    while (ntfnChan_->TryRecv()) {
    }
    while (done->TryRecv()) {
    }
    {
        std::lock_guard lk(ntfnMu_);
        pending_.clear();
        pendingBytes_ = 0;
    }
    wg_.Done();
    rpcsLog().Tracef("Websocket client notification queue handler done for {}", addr);
}

void wsClient::outHandler() {
    // Read once, so a later change of the limit does not reach a running client. This task alone
    // writes to the connection, which keeps messages whole and in queue order.
    const auto timeout = server.NtfnMgr().Limits().writeTimeout;
    for (;;) {
        std::optional<wsResponse> r;
        bool stop = false;
        base::Select s;
        s.Recv(sendChan_, [&](std::optional<wsResponse> v) { r = std::move(v); });
        s.Recv(quit, [&] { stop = true; });
        s.Wait();
        if (stop || !r) break;
        if (auto err = conn_->WriteMessage(*r->msg, timeout)) {
            if (!Disconnected())
                rpcsLog().Infof("Websocket client {} write failed - disconnecting: {}", addr, err);
            if (r->doneChan) r->doneChan->TrySend(false);
            Disconnect();
            break;
        }
        if (r->doneChan) r->doneChan->TrySend(true);
    }
    // Messages still queued will not be written; their senders are told so with false.
    while (auto r = sendChan_->TryRecv())
        if (r->doneChan) r->doneChan->TrySend(false);
    wg_.Done();
    rpcsLog().Tracef("Websocket client output handler done for {}", addr);
}

// ---------------------------------------------------------------------------------
// The request path.

bool wsClient::acquire() {
    // Stays false when quit ends the wait. The reading task waits here, so a client with all its
    // slots busy has no further messages read until one is free.
    bool ok = false;
    base::Select s;
    s.Send(serviceRequestSem_, std::monostate{}, [&](bool sent) { ok = sent; });
    s.Recv(quit);
    s.Wait();
    return ok;
}

// Takes one token out of the channel, whoever put it in. Call it exactly once for each acquire
// that returned true, or another request's slot is given away.
void wsClient::release() { serviceRequestSem_->TryRecv(); }

bool wsClient::spawnRequest(std::function<void()> f) {
    std::lock_guard lk(reqMu_);
    // Finished tasks are joined here, so a long-lived client keeps no dead threads.
    std::erase_if(reqTasks_, [](reqTask& r) {
        if (!r.done->load()) return false;
        r.t.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // A request that throws, or that cannot get a thread, drops its client: the node
    // stays up. Room is made first, so that a started thread always finds its place.
    try {
        // If push_back failed for lack of memory after the thread had started, a joinable
        // std::thread would be destroyed, and that terminates the process.
        reqTasks_.reserve(reqTasks_.size() + 1);
        std::thread t([this, self = shared_from_this(), f = std::move(f), done] {
            try {
                f();
            } catch (const std::exception& e) {
                rpcsLog().Errorf("Failed to serve request from websocket client {}: {}", addr,
                                 e.what());
                Disconnect();
            }
            // Set as the thread's last step, so the join in a later spawnRequest waits only for
            // the thread to return.
            done->store(true);
        });
        reqTasks_.push_back({std::move(t), done});
    } catch (const std::exception& e) {
        rpcsLog().Errorf("Failed to serve request from websocket client {}: {}", addr, e.what());
        Disconnect();
        return false;
    }
    return true;
}

void wsClient::queueReply(std::optional<std::string> reply) {
    if (!reply || Disconnected()) return;
    SendMessage(std::make_shared<const std::string>(std::move(*reply)));
}

bool wsClient::handleMessage(const std::string& msg) {
    if (!msg.empty() && msg[0] == '[') return handleBatch(msg);
    return handleSingle(msg);
}

bool wsClient::handleSingle(const std::string& msg) {
    auto req = zoltjson::DecodeRequest(msg);
    if (!req) {
        // Before login, text that does not parse ends the connection without an answer; afterwards
        // it earns an error and the client stays.
        if (!authenticated_.load()) return false;
        auto e = zoltjson::NewRPCError(zoltjson::ErrRPCParse.Code,
                                       "Failed to parse request: " + req.error().Message());
        queueReply(errorReply("1.0", nullID, e, "Failed to marshal reply"));
        return true;
    }
    std::optional<std::string> unused;
    return handleRequest(*req, false, unused);
}

bool wsClient::handleBatch(const std::string& msg) {
    // One slot covers the whole batch. Its elements run in turn on the reading task, so an
    // "authenticate" element takes effect for those after it.
    if (!acquire()) return false;
    // Returns the slot on every way out, including an exception that passes up to inHandler.
    struct releaser {
        wsClient* c;
        ~releaser() { c->release(); }
    } rel{this};

    std::optional<std::string> single;
    std::string out;
    bool any = false;
    size_t elems = 0;
    const uint64_t replyLimit = server.maxBatchReply();
    // A batch answered by one error alone. The elements are counted before decoding,
    // as over HTTP.
    std::optional<zoltjson::RPCError> refusal;
    base::Result<zoltjson::Value> batch = zoltjson::Value();
    if (countBatchRequests(msg, maxBatchRequests) > maxBatchRequests) {
        refusal = batchTooLargeError();
    } else if (batch = zoltjson::ParseJSON(msg); !batch || !batch->is_array()) {
        std::string text = batch ? "json: cannot unmarshal into a batch" : batch.error().Message();
        refusal =
            zoltjson::NewRPCError(zoltjson::ErrRPCParse.Code, "Failed to parse request: " + text);
    } else if (batch->get_array().empty()) {
        refusal = zoltjson::NewRPCError(zoltjson::ErrRPCInvalidRequest.Code,
                                        "Invalid request: empty batch");
    }
    if (refusal) {
        if (!authenticated_.load()) return false;
        single = errorReply("2.0", nullID, *refusal, "Failed to create reply");
    } else {
        for (const auto& elem : batch->get_array()) {
            elems++;
            std::optional<std::string> reply;
            auto req = zoltjson::RequestFromValue(elem);
            if (!req) {
                if (!authenticated_.load()) return false;
                auto e = zoltjson::NewRPCError(zoltjson::ErrRPCInvalidRequest.Code,
                                               "Invalid request: " + req.error().Message());
                reply = errorReply("2.0", nullID, e, "Failed to create reply");
            } else if (!handleRequest(*req, true, reply)) {
                // Leaving here also discards the replies gathered so far, since they are sent only
                // after the loop.
                return false;
            }
            if (!reply) continue;
            // The 2 stands for the bracket or comma before the reply and the closing bracket. With
            // a limit of 100 and 60 bytes gathered, a reply of 38 makes exactly 100 and fits; one
            // of 39 makes 101 and is replaced by the error.
            const bool over = out.size() + reply->size() + 2 > replyLimit;
            if (over) {
                // What was answered stays. This request ran, but its reply gives
                // way to the error; the rest of the batch is not run.
                reply = errorReply("2.0", nullID, batchReplyTooLargeError(replyLimit),
                                   "Failed to create reply");
                if (!reply) break;
            }
            // The first reply opens the array and later ones follow a comma: two replies a and b
            // give [a,b].
            out.push_back(any ? ',' : '[');
            out.append(*reply);
            any = true;
            if (over) break;
        }
    }

    if (any) {
        out.push_back(']');
    } else if (elems == 0 && single) {
        // A refused batch is answered by one bare error object, not by an array.
        out = std::move(*single);
    }
    if (!Disconnected()) SendMessage(std::make_shared<const std::string>(std::move(out)));
    return true;
}

bool wsClient::handleRequest(const zoltjson::Request& req, bool inBatch,
                             std::optional<std::string>& out) {
    auto answer = [&](std::optional<std::string> reply) {
        if (inBatch)
            out = std::move(reply);
        else
            queueReply(std::move(reply));
    };
    if (req.Method.empty() || !req.Params) {
        auto e = zoltjson::NewRPCError(zoltjson::ErrRPCInvalidRequest.Code,
                                       "Invalid request: malformed");
        answer(errorReply(req.Jsonrpc, req.ID, e, "Failed to marshal reply"));
        return true;
    }
    // A request with a null ID is a notification in JSON-RPC and gets no reply. It is not run
    // either, not even "authenticate"; it only costs an unauthenticated client its connection.
    if (req.ID.is_null()) return authenticated_.load();

    auto cmd = server.parseCmd(req);
    if (cmd.err) {
        if (!authenticated_.load()) return false;
        answer(errorReply(cmd.jsonrpc, cmd.id, *cmd.err, "Failed to marshal reply"));
        return true;
    }
    rpcsLog().Debugf("Received command <{}> from {}", cmd.method, addr);

    if (cmd.method == "authenticate") {
        if (authenticated_.load()) {
            rpcsLog().Warnf("Websocket client {} is already authenticated", addr);
            return false;
        }
        auto* a = cmd.cmd.As<zoltjson::AuthenticateCmd>();
        if (!a) return false;
        auto login = server.checkLogin(a->Username, a->Passphrase);
        if (!login.authenticated) {
            if (server.noteAuthFailure(addr)) rpcsLog().Warn("Auth failure.");
            // As over HTTP, a guess costs time; only this client's reading task waits.
            base::Select().Recv(quit).After(authFailureDelay).Wait();
            return false;
        }
        authenticated_.store(true);
        // A plain bool is enough, because requests are checked on the reading task, which also
        // sets it here; the request threads do not read it.
        isAdmin_ = login.isAdmin;
        auto reply = createMarshalledReply(cmd.jsonrpc, cmd.id, {}, {});
        if (!reply) {
            rpcsLog().Errorf("Failed to marshal authenticate reply: {}", reply.error());
            // The login stands even though its reply could not be built.
            return true;
        }
        answer(std::move(*reply));
        return true;
    }
    if (!authenticated_.load()) {
        rpcsLog().Warn("Unauthenticated websocket message received");
        return false;
    }
    // A limited user gets an error for a method outside the limited set and keeps the connection,
    // unlike a client that has not logged in.
    if (!isAdmin_ && !rpcLimited().contains(cmd.method)) {
        auto e = zoltjson::NewRPCError(zoltjson::ErrRPCInvalidParams.Code,
                                       "limited user not authorized for this method");
        answer(errorReply(inBatch ? req.Jsonrpc : "1.0", req.ID, e,
                          "Failed to marshal parse failure reply"));
        return true;
    }

    // Runs under the slot handleBatch holds. Calling acquire again here could wait forever: with
    // one slot in all, the batch would wait for itself.
    if (inBatch) {
        auto res = runRequest(cmd);
        auto reply = createMarshalledReply(cmd.jsonrpc, cmd.id, res.result, res.err);
        if (!reply)
            rpcsLog().Errorf("Failed to marshal reply for <{}> command: {}", cmd.method,
                             reply.error());
        else
            out = std::move(*reply);
        return true;
    }
    // Taken before the thread is started, so the number of request threads at work stays within
    // the semaphore.
    if (!acquire()) return false;
    if (!spawnRequest([self = shared_from_this(), cmd = std::move(cmd)] {
            struct releaser {
                wsClient* c;
                ~releaser() { c->release(); }
            } rel{self.get()};
            self->serviceRequest(cmd);
        })) {
        // The function never ran, so its releaser did not either, and the slot is given back here
        // instead.
        release();
        return false;
    }
    return true;
}

rpcReply wsClient::runRequest(const parsedRPCCmd& cmd) {
    const auto& ws = wsHandlers();
    // The websocket table is searched first, so its entry wins over a server method of the same
    // name.
    if (auto it = ws.find(cmd.method); it != ws.end()) return it->second(*this, cmd.cmd);
    // A long poll or other waiting handler ends when its client goes.
    return server.standardCmdResult(cmd, quit);
}

void wsClient::serviceRequest(const parsedRPCCmd& cmd) {
    // Runs on the request's own thread, so replies may leave in another order than their requests
    // came; the ID pairs them up.
    auto res = runRequest(cmd);
    auto reply = createMarshalledReply(cmd.jsonrpc, cmd.id, res.result, res.err);
    if (!reply) {
        rpcsLog().Errorf("Failed to marshal reply for <{}> command: {}", cmd.method, reply.error());
        return;
    }
    queueReply(std::move(*reply));
}

}  // namespace vornd::rpc
