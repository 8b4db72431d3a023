/*
 * Runs the server side of a websocket over a plain or TLS socket and offers blocking reads and
 * writes on top of Beast's asynchronous stream. An upgrade wraps the socket in a connection,
 * completes the handshake and submits the client's handler as a job. From then on a read or write
 * posts its work to the stream's executor and waits on a channel for the outcome. Neither may be
 * called from a thread which that executor needs, or the awaited completion might never run.
 */
#include "vornd/rpc/rpcwebsocketconn.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/select.h"
#include "vornd/rpc/rpcwebsocket.h"

namespace vornd::rpc::internal {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long the handshake reply may take to leave.
constexpr auto handshakeTimeout = std::chrono::seconds(30);

// Every operation on the stream runs on its strand; the client's threads post there
// and wait for the completion on a channel.
template <class Stream>
class beastConn final : public wsConn, public std::enable_shared_from_this<beastConn<Stream>> {
  public:
    // The executor is taken from the stream member after the socket has been moved into it, so ws_
    // must stay declared before exec_.
    beastConn(Stream s, std::shared_ptr<const void> hold)
        : ws_(std::move(s)), exec_(ws_.get_executor()), hold_(std::move(hold)) {}

    template <class F>
    void accept(const wsRequest& req, F done) {
        websocket::stream_base::timeout t{};
        t.handshake_timeout = handshakeTimeout;
        // A silent client is not dropped for being idle, and no pings are sent to probe it.
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        ws_.async_accept(req, std::move(done));
    }

    base::Result<std::string> ReadMessage(size_t limit, bool& eof) override {
        // One slot is enough for the single outcome, so the completion can store it without
        // blocking the executor.
        auto done = base::MakeChan<error_code>(1);
        asio::post(exec_, [self = this->shared_from_this(), limit, done] {
            // Tested again on the executor, because the connection may have been closed after the
            // caller posted this.
            if (self->closed_.load()) {
                done->TrySend(asio::error::operation_aborted);
                return;
            }
            self->ws_.read_message_max(limit);
            self->ws_.async_read(self->buf_, [done](error_code ec, size_t) { done->TrySend(ec); });
        });
        error_code ec = done->Recv().value_or(asio::error::operation_aborted);
        if (ec) {
            // Separates a connection that ended from other failures. A message over the limit, for
            // example, leaves eof false unless the connection was closed too.
            eof = closed_.load() || ec == websocket::error::closed || ec == asio::error::eof ||
                  ec == asio::error::operation_aborted || ec == asio::error::connection_reset;
            return base::Fail(base::New(ec.message()));
        }
        // The caller's thread touches the buffer only after the read completes, so two reads must
        // not overlap.
        std::string msg = beast::buffers_to_string(buf_.data());
        buf_.consume(buf_.size());
        return msg;
    }

    base::Error WriteMessage(std::string_view msg, std::chrono::milliseconds timeout) override {
        // The copy is shared with the completion handler, which keeps the bytes valid until the
        // asynchronous write is done.
        auto data = std::make_shared<std::string>(msg);
        auto done = base::MakeChan<error_code>(1);
        asio::post(exec_, [self = this->shared_from_this(), data, done] {
            if (self->closed_.load()) {
                done->TrySend(asio::error::operation_aborted);
                return;
            }
            self->ws_.text(true);
            self->ws_.async_write(asio::buffer(*data),
                                  [done, data](error_code ec, size_t) { done->TrySend(ec); });
        });
        std::optional<error_code> ec;
        base::Select s;
        s.Recv(done, [&](std::optional<error_code> v) {
            ec = v.value_or(asio::error::operation_aborted);
        });
        // A timeout of zero or less waits without a limit.
        if (timeout.count() > 0) s.After(timeout);
        s.Wait();
        if (!ec) {
            // Closing makes the stuck write complete with an error, and the receive waits for
            // that, so no write is still running on return.
            Close();
            done->Recv();
            return base::Errorf("write timed out after {} ms", timeout.count());
        }
        if (*ec) return base::New(ec->message());
        return {};
    }

    void Close() override {
        // Only the first call goes on. The flag is set before the socket work is posted, so
        // operations starting afterwards give up at once.
        if (closed_.exchange(true)) return;
        asio::post(exec_, [self = this->shared_from_this()] {
            error_code ec;
            auto& sock = beast::get_lowest_layer(self->ws_);
            sock.shutdown(tcp::socket::shutdown_both, ec);
            sock.close(ec);
        });
    }

  private:
    websocket::stream<Stream> ws_;
    const asio::any_io_executor exec_;
    beast::flat_buffer buf_;
    std::atomic<bool> closed_{false};
    // Never read; it keeps the caller's object alive as long as the connection holds it.
    std::shared_ptr<const void> hold_;
};

template <class Stream>
void upgrade(rpcServer& srv, Stream s, wsRequest req, std::string remote, authResult auth,
             wsSubmit submit, std::shared_ptr<const void> hold) {
    auto conn = std::make_shared<beastConn<Stream>>(std::move(s), std::move(hold));
    auto r = std::make_shared<wsRequest>(std::move(req));
    // The handler holds the connection and the request until the handshake ends. The server is
    // held by reference, so it must outlive both this handler and the submitted job.
    conn->accept(*r, [&srv, conn, r, remote = std::move(remote), auth,
                      submit = std::move(submit)](error_code ec) mutable {
        if (ec) {
            conn->Close();
            return;
        }
        bool queued = submit([&srv, conn, remote = std::move(remote), auth]() mutable {
            srv.WebsocketHandler(std::move(conn), remote, auth.authenticated, auth.isAdmin);
        });
        // A refused job means nobody will serve this client, so the connection is closed here.
        if (!queued) conn->Close();
    });
}

}  // namespace

void upgradeWebsocket(rpcServer& srv, tcp::socket s, wsRequest req, std::string remote,
                      authResult auth, wsSubmit submit, std::shared_ptr<const void> hold) {
    upgrade(srv, std::move(s), std::move(req), std::move(remote), auth, std::move(submit),
            std::move(hold));
}

void upgradeWebsocket(rpcServer& srv, asio::ssl::stream<tcp::socket> s, wsRequest req,
                      std::string remote, authResult auth, wsSubmit submit,
                      std::shared_ptr<const void> hold) {
    upgrade(srv, std::move(s), std::move(req), std::move(remote), auth, std::move(submit),
            std::move(hold));
}

}  // namespace vornd::rpc::internal
