// The websocket upgrade of an HTTP connection of the JSON-RPC server: answers the
// handshake on the connection's own stream and hands the client to a serving thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <string>

#include "vornd/rpc/rpcserver.h"

namespace vornd::rpc::internal {

// Runs a blocking task on a thread of the server's handler pool; false when it cannot.
using wsSubmit = std::function<bool(std::function<void()>)>;
using wsRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The stream must come straight from the header read, with nothing else pending on it.
// hold is kept for as long as the websocket connection lives.
void upgradeWebsocket(rpcServer& srv, boost::asio::ip::tcp::socket s, wsRequest req,
                      std::string remote, authResult auth, wsSubmit submit,
                      std::shared_ptr<const void> hold = nullptr);
void upgradeWebsocket(rpcServer& srv, boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s,
                      wsRequest req, std::string remote, authResult auth, wsSubmit submit,
                      std::shared_ptr<const void> hold = nullptr);

}  // namespace vornd::rpc::internal
