// A websocket client over TLS against the node's program: it checks the node's
// certificate, authenticates, and is told of a block it has the node mine.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <string>

#include "chaincfg/params.h"
#include "vornd/nodeproc_test.h"
#include "vornutil/address.h"

namespace vornd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using testing::NodeProcess;
using namespace std::chrono_literals;

// One wss connection to "/ws" that trusts only the node's certificate. Every step is
// bounded: one that does not finish in time closes the socket and fails.
class wssClient {
  public:
    // The three stages run in order through &&: TCP connect, TLS handshake, websocket upgrade. The
    // first that fails skips the rest and leaves ok_ false, so callers check ok() before they send
    // or read.
    wssClient(uint16_t port, const std::string& cert) : tls_(asio::ssl::context::tls_client) {
        tls_.load_verify_file(cert);
        tls_.set_verify_mode(asio::ssl::verify_peer);
        // The TLS stream takes its verify mode from the context when it is created, so the context
        // must be fully configured before this line.
        ws_.emplace(ioc_, tls_);
        auto& ssl = ws_->next_layer();
        // A trusted chain does not tie a certificate to a host; this check also requires it to
        // name 127.0.0.1. It has to be set before the handshake that runs it.
        ssl.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
        const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
        ok_ = bounded([&](auto done) { ssl.next_layer().async_connect(to, done); }) &&
              bounded(
                  [&](auto done) { ssl.async_handshake(asio::ssl::stream_base::client, done); }) &&
              bounded([&](auto done) { ws_->async_handshake("127.0.0.1", "/ws", done); });
    }

    bool ok() const { return ok_; }
    bool send(const std::string& s) {
        // asio::buffer only points into s. That holds because bounded returns only after the
        // handler has run, on a timeout too.
        return bounded([&](auto done) {
            ws_->async_write(asio::buffer(s), [done](beast::error_code ec, size_t) { done(ec); });
        });
    }
    // The next message, or none once the connection has ended or the wait ran out.
    std::optional<std::string> read() {
        beast::flat_buffer b;
        if (!bounded([&](auto done) {
                ws_->async_read(b, [done](beast::error_code ec, size_t) { done(ec); });
            }))
            return std::nullopt;
        return beast::buffers_to_string(b.data());
    }

  private:
    // Turns one asynchronous operation into a blocking call: start receives the completion
    // handler, and an empty result means that the handler has not run yet.
    template <class Start>
    bool bounded(Start start) {
        std::optional<beast::error_code> result;
        start([&](beast::error_code ec) { result = ec; });
        // A context that ran out of work stays stopped, and without restart the next run_for would
        // return at once.
        ioc_.restart();
        // Returns as soon as no work is left, so 20 seconds is a ceiling and not a delay.
        ioc_.run_for(20s);
        if (!result) {
            beast::error_code ignored;
            // Closing the socket cancels the pending operation, but its handler still refers to
            // result and the caller's buffer. The run below lets it finish before those go out of
            // scope.
            beast::get_lowest_layer(*ws_).close(ignored);
            ioc_.restart();
            ioc_.run();
            return false;
        }
        return !*result;
    }

    // Declared before ws_, as is tls_, so that the stream is destroyed before the context it runs
    // on.
    asio::io_context ioc_;
    asio::ssl::context tls_;
    std::optional<beast::websocket::stream<asio::ssl::stream<tcp::socket>>> ws_;
    bool ok_ = false;
};

TEST(WebsocketE2E, AuthenticatedClientOverTLSGetsTheBlockItHadMined) {
    // The address is the hash of a one-byte script, so the node gets a mining address without a
    // key or wallet.
    const uint8_t opTrue[] = {0x51};
    auto addr = vornutil::NewAddressScriptHash(opTrue, chaincfg::RegressionNetParams());
    ASSERT_TRUE(addr);
    NodeProcess node({"--miningaddr=" + (*addr)->EncodeAddress()});
    ASSERT_TRUE(node.WaitReady()) << node.LogTail();

    // A wrong password is closed without a reply.
    {
        wssClient c(node.rpcPort, node.Cert());
        ASSERT_TRUE(c.ok()) << node.LogTail();
        c.send(R"({"jsonrpc":"1.0","method":"authenticate","params":["u","wrong"],"id":1})");
        EXPECT_EQ(c.read(), std::nullopt);
    }

    wssClient c(node.rpcPort, node.Cert());
    ASSERT_TRUE(c.ok()) << node.LogTail();
    c.send(R"({"jsonrpc":"1.0","method":"authenticate","params":["u","p"],"id":1})");
    EXPECT_EQ(c.read(), R"({"jsonrpc":"1.0","result":null,"error":null,"id":1})");
    c.send(R"({"jsonrpc":"1.0","method":"notifyblocks","params":[],"id":2})");
    EXPECT_EQ(c.read(), R"({"jsonrpc":"1.0","result":null,"error":null,"id":2})");

    // The reply and the notifications may come in any order; "filteredblockconnected"
    // follows "blockconnected".
    c.send(R"({"jsonrpc":"1.0","method":"generate","params":[1],"id":3})");
    std::string mined, notified;
    int64_t height = -1;
    // Ends once both hashes are known. Reply then "blockconnected" takes two rounds and leaves the
    // filtered notification unread; with the reply last it takes all three.
    for (int i = 0; i < 3 && (mined.empty() || notified.empty()); ++i) {
        auto m = c.read();
        ASSERT_TRUE(m) << node.LogTail();
        auto v = json::parse(*m).as_object();
        if (!v.contains("method")) {
            ASSERT_TRUE(v["error"].is_null()) << *m;
            EXPECT_EQ(v["id"], 3) << *m;
            mined = v["result"].as_array().at(0).as_string();
            continue;
        }
        EXPECT_TRUE(v["id"].is_null()) << *m;
        if (v["method"] == "filteredblockconnected") {
            EXPECT_FALSE(notified.empty()) << "before blockconnected: " << *m;
            continue;
        }
        ASSERT_EQ(v["method"], "blockconnected") << *m;
        auto& p = v["params"].as_array();
        ASSERT_EQ(p.size(), 3u) << *m;
        notified = p[0].as_string();
        height = p[1].as_int64();
    }
    EXPECT_EQ(notified, mined);
    // A 32-byte hash is 64 hex digits; this also rules out that the two matched because both were
    // empty.
    EXPECT_EQ(mined.size(), 64u);
    // The genesis block has height 0, so the first block mined on a fresh chain has height 1.
    EXPECT_EQ(height, 1);
}

}  // namespace
}  // namespace vornd
