// Test helpers of connmgr: a captured log, polling for a condition, and a loopback
// server whose accepted connections the tests can inspect.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "connmgr/log.h"
#include "vornlog/log.h"

namespace connmgr::testutil {

// Routes the package logger into a string at trace level for the fixture's life.
class CapturedLog {
  public:
    CapturedLog() : w_(std::make_shared<Sink>()) {
        auto l = std::make_shared<vornlog::Backend>(w_, 0)->Logger("CMGR");
        l->SetLevel(vornlog::LevelTrace);
        UseLogger(l);
    }
    ~CapturedLog() { DisableLog(); }
    std::string Text() const { return w_->Text(); }
    bool Has(std::string_view s) const { return Text().find(s) != std::string::npos; }
    size_t Count(std::string_view s) const {
        auto t = Text();
        size_t n = 0;
        for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
        return n;
    }

  private:
    struct Sink : base::Writer {
        base::Error Write(base::ByteSpan p) override {
            std::lock_guard lk(mu);
            text.append(p.begin(), p.end());
            return {};
        }
        std::string Text() {
            std::lock_guard lk(mu);
            return text;
        }
        std::mutex mu;
        std::string text;
    };
    std::shared_ptr<Sink> w_;
};

// Polls pred until it holds or 10 seconds pass; true when it held.
inline bool WaitFor(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Accepts connections on 127.0.0.1 and keeps them, or closes them at once.
class LoopbackServer {
  public:
    explicit LoopbackServer(bool keep = true) : l_(base::Listen("tcp", "127.0.0.1:0").value()) {
        t_ = std::thread([this, keep] {
            for (;;) {
                auto c = l_->Accept();
                if (!c) return;
                if (!keep) {
                    (*c)->Close();
                    continue;
                }
                std::lock_guard lk(mu_);
                conns_.push_back(*c);
            }
        });
    }
    ~LoopbackServer() {
        l_->Close();
        t_.join();
        std::lock_guard lk(mu_);
        for (auto& c : conns_) c->Close();
    }
    std::string Address() const { return l_->Addr().String(); }
    base::Result<base::ConnPtr> Dial() const {
        return base::Dial("tcp", Address(), std::chrono::seconds(5));
    }
    std::vector<base::ConnPtr> Conns() {
        std::lock_guard lk(mu_);
        return conns_;
    }

  private:
    base::ListenerPtr l_;
    std::thread t_;
    std::mutex mu_;
    std::vector<base::ConnPtr> conns_;
};

}  // namespace connmgr::testutil
