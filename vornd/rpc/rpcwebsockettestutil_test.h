// A websocket client for the tests, driven from the test thread: messages arrive on
// a channel, writes are queued, and a client may stop reading its socket.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/select.h"

namespace vornd::rpc::wstest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

inline std::string basicAuth(std::string_view user, std::string_view pass) {
    std::string login = std::string(user) + ":" + std::string(pass);
    std::string out(4 * ((login.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(login.data()),
                            static_cast<int>(login.size()));
    out.resize(static_cast<size_t>(n));
    return "Basic " + out;
}

class client {
  public:
    // reading false: the client never reads its socket after the handshake.
    explicit client(uint16_t port, std::optional<std::string> auth = std::nullopt,
                    bool reading = true)
        : ws_(ioc_), work_(ioc_.get_executor()), reading_(reading) {
        error_code ec;
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) {
            if (!reading) {
                // A small receive buffer, so that the server's writes stall soon.
                ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(4096), ec);
            }
            ws_.set_option(websocket::stream_base::decorator([auth](websocket::request_type& r) {
                if (auth) r.set(beast::http::field::authorization, *auth);
            }));
            ws_.handshake("127.0.0.1", "/ws", ec);
        }
        ok_ = !ec;
        if (!ok_) in_->Close();
        if (ok_ && reading_) asio::post(ioc_, [this] { readNext(); });
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~client() { close(); }
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    bool ok() const { return ok_; }

    void send(std::string msg) {
        asio::post(ioc_, [this, msg = std::move(msg)]() mutable {
            out_.push_back(std::move(msg));
            if (out_.size() == 1) writeNext();
        });
    }

    // The next message, or none when nothing came within timeout or the server closed.
    std::optional<std::string> next(std::chrono::milliseconds timeout = 10s) {
        std::optional<std::string> got;
        base::Select()
            .Recv(in_, [&](std::optional<std::string> v) { got = std::move(v); })
            .After(timeout)
            .Wait();
        return got;
    }

    // A request and its reply.
    std::optional<std::string> call(std::string msg) {
        send(std::move(msg));
        return next();
    }

    // True when the server closes the connection within timeout without sending
    // anything more.
    bool closedWithin(std::chrono::milliseconds timeout = 10s) {
        bool closed = false, other = false;
        base::Select()
            .Recv(in_,
                  [&](std::optional<std::string> v) {
                      if (v)
                          other = true;
                      else
                          closed = true;
                  })
            .After(timeout)
            .Wait();
        if (other) ADD_FAILURE() << "a message came before the close";
        return closed;
    }

    // Whether the write side saw the connection fail.
    bool writeFailed() {
        std::promise<bool> p;
        auto f = p.get_future();
        asio::post(ioc_, [&] { p.set_value(writeFailed_); });
        return f.get();
    }

    void close() {
        if (!thread_.joinable()) return;
        asio::post(ioc_, [this] {
            error_code ec;
            ws_.next_layer().close(ec);
            work_.reset();
        });
        thread_.join();
    }

  private:
    void readNext() {
        ws_.async_read(buf_, [this](error_code ec, size_t) {
            if (ec) {
                in_->Close();
                return;
            }
            in_->Send(beast::buffers_to_string(buf_.data()));
            buf_.consume(buf_.size());
            readNext();
        });
    }
    void writeNext() {
        ws_.text(true);
        ws_.async_write(asio::buffer(out_.front()), [this](error_code ec, size_t) {
            if (ec) {
                writeFailed_ = true;
                out_.clear();
                return;
            }
            out_.pop_front();
            if (!out_.empty()) writeNext();
        });
    }

    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    bool reading_;
    bool ok_ = false;
    bool writeFailed_ = false;
    beast::flat_buffer buf_;
    std::deque<std::string> out_;
    base::ChanPtr<std::string> in_ = base::MakeChan<std::string>(100000);
    std::thread thread_;
};

}  // namespace vornd::rpc::wstest
