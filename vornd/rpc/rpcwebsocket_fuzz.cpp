// The websocket message path: single requests, batches and the authentication
// states, read by a client's own tasks from a connection that replays the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>

#include "vornd/config/config.h"
#include "vornd/config/log.h"
#include "vornd/rpc/rpcserver.h"
#include "vornd/rpc/rpcwebsocket.h"

namespace {

vornd::rpc::rpcHandlerTable stubTable() {
    vornd::rpc::rpcHandlerTable t;
    for (const auto& m : zoltjson::RegisteredCmdMethods()) {
        t[m] = [](vornd::rpc::rpcServer&, const zoltjson::Cmd& cmd, const vornd::rpc::closeChan&) {
            auto again = zoltjson::MarshalCmd("1.0", zoltjson::Value(1), cmd);
            if (!again) return vornd::rpc::rpcReply{{}, again.error()};
            return vornd::rpc::rpcReply{vornd::rpc::rpcResult::Of(*again), {}};
        };
    }
    return t;
}

vornd::rpc::rpcServer& server() {
    static const vornd::rpc::rpcHandlerTable table = stubTable();
    static vornd::rpc::rpcServer* srv = [] {
        vornd::config::setLogLevels("critical");
        auto c = std::make_shared<vornd::config::config>();
        c->rpcuser = "user";
        c->rpcpass = "pass";
        c->rpclimituser = "limit";
        c->rpclimitpass = "lpass";
        c->rpcmaxconcurrentreqs = 4;
        c->excessiveblocksize = 1000;
        vornd::config::cfg = c;
        return new vornd::rpc::rpcServer(vornd::rpc::rpcserverConfig{}, table);
    }();
    return *srv;
}

// Hands out the messages, then ends like a closed connection; every message written
// must be empty or one JSON value.
class replayConn final : public vornd::rpc::wsConn {
  public:
    explicit replayConn(std::deque<std::string> msgs) : msgs_(std::move(msgs)) {}
    base::Result<std::string> ReadMessage(size_t limit, bool& eof) override {
        std::lock_guard lk(mu_);
        eof = true;
        if (closed_ || msgs_.empty()) return base::Fail(base::New("closed"));
        std::string m = std::move(msgs_.front());
        msgs_.pop_front();
        if (m.size() > limit) return base::Fail(base::New("message too big"));
        return m;
    }
    base::Error WriteMessage(std::string_view msg, std::chrono::milliseconds) override {
        if (!msg.empty() && !zoltjson::ParseJSON(msg)) {
            std::fprintf(stderr, "reply is not JSON: %.*s\n", int(msg.size()), msg.data());
            std::abort();
        }
        return {};
    }
    void Close() override {
        std::lock_guard lk(mu_);
        closed_ = true;
    }

  private:
    std::mutex mu_;
    std::deque<std::string> msgs_;
    bool closed_ = false;
};

}  // namespace

// The first byte picks the start state (unauthenticated, limited, admin); the rest is
// messages separated by line feeds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int state = data[0] % 3;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::deque<std::string> msgs;
    while (!rest.empty() && msgs.size() < 16) {
        auto nl = rest.find('\n');
        msgs.emplace_back(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    auto c = std::make_shared<vornd::rpc::wsClient>(
        server(), std::make_shared<replayConn>(std::move(msgs)), "fuzz", state != 0, state == 2, 1);
    c->Start();
    c->WaitForShutdown();
    return 0;
}
