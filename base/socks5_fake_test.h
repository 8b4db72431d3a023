// A SOCKS5 proxy on loopback for tests: CONNECT (answered, then "hello" is sent and
// the connection closed) and Tor's RESOLVE (answered with 1.2.3.4), with or without
// user name and password. It records what every client asked.
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/net.h"

namespace base::testing {

// One background thread accepts clients and serves them one after another, so a second client
// waits until the first is finished. The recorded requests are shared with the test's thread under
// mu_.
class FakeSocks5 {
  public:
    // What one client sent, in wire order; user and pass stay empty when no password step took
    // place.
    struct Request {
        std::vector<uint8_t> methods;
        std::string user, pass;
        uint8_t cmd = 0;
        std::string host;
        uint16_t port = 0;
    };

    // With requireAuth the proxy picks user name and password authentication.
    explicit FakeSocks5(bool requireAuth = false)
        : l_(Listen("tcp", "127.0.0.1:0").value()), auth_(requireAuth) {
        // Started in the constructor body, when every member is already initialised, including mu_
        // and reqs_, which are declared after t_.
        t_ = std::thread([this] { serve(); });
    }
    ~FakeSocks5() {
        // Closing the listener makes Accept fail, which ends serve. Joining first would wait for
        // ever.
        l_->Close();
        t_.join();
    }
    std::string Address() const { return l_->Addr().String(); }
    std::vector<Request> Requests() {
        std::lock_guard lk(mu_);
        return reqs_;
    }

  private:
    void serve() {
        for (;;) {
            auto c = l_->Accept();
            if (!c) return;
            handle(*c);
        }
    }
    void handle(const ConnPtr& conn) {
        // Bounds a client that stalls, since the destructor has to wait for the client being
        // served.
        conn->SetDeadline(Clock::now() + std::chrono::seconds(5));
        Request r;
        std::array<uint8_t, 2> head{};
        // head[1] is the number of method bytes that follow.
        if (ReadFull(*conn, head)) return conn->Close();
        r.methods.resize(head[1]);
        if (ReadFull(*conn, r.methods)) return conn->Close();
        bool offered = false;
        for (uint8_t m : r.methods) offered |= m == 2;
        // With auth_ set, a client that did not offer method 2 gets 0xff and is dropped before its
        // request is recorded. Without it, method 0 is chosen whatever was offered.
        const uint8_t method = auth_ ? (offered ? 2 : 0xff) : 0;
        const uint8_t choice[] = {5, method};
        if (conn->Write(choice) || method == 0xff) return conn->Close();
        if (method == 2) {
            // u[1] is the length of the user name; the password then comes with its own length
            // byte.
            std::array<uint8_t, 2> u{};
            if (ReadFull(*conn, u)) return conn->Close();
            r.user.resize(u[1]);
            if (ReadFull(*conn, {reinterpret_cast<uint8_t*>(r.user.data()), r.user.size()}))
                return conn->Close();
            std::array<uint8_t, 1> pl{};
            if (ReadFull(*conn, pl)) return conn->Close();
            r.pass.resize(pl[0]);
            if (ReadFull(*conn, {reinterpret_cast<uint8_t*>(r.pass.data()), r.pass.size()}))
                return conn->Close();
            const uint8_t ok[] = {1, 0};
            if (conn->Write(ok)) return conn->Close();
        }
        std::array<uint8_t, 4> req{};
        if (ReadFull(*conn, req)) return conn->Close();
        r.cmd = req[1];
        // Type 3 is a name behind a length byte. Type 1 is read as 4 address bytes and any other
        // type as 16, both kept as text.
        if (req[3] == 3) {
            std::array<uint8_t, 1> n{};
            if (ReadFull(*conn, n)) return conn->Close();
            r.host.resize(n[0]);
            if (ReadFull(*conn, {reinterpret_cast<uint8_t*>(r.host.data()), r.host.size()}))
                return conn->Close();
        } else {
            Bytes ip(req[3] == 1 ? 4 : 16);
            if (ReadFull(*conn, ip)) return conn->Close();
            r.host = IPString(ip);
        }
        std::array<uint8_t, 2> port{};
        if (ReadFull(*conn, port)) return conn->Close();
        r.port = uint16_t(port[0] << 8 | port[1]);
        {
            // Recorded before the reply is written, so once a client's Dial has succeeded,
            // Requests() already contains its entry.
            std::lock_guard lk(mu_);
            reqs_.push_back(r);
        }
        const uint8_t reply[] = {5, 0, 0, 1, 1, 2, 3, 4, 0, 0};
        if (conn->Write(reply)) return conn->Close();
        if (r.cmd == 1) {
            const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
            (void)conn->Write(hello);
        }
        conn->Close();
    }

    ListenerPtr l_;
    bool auth_;
    std::thread t_;
    std::mutex mu_;
    std::vector<Request> reqs_;
};

}  // namespace base::testing
