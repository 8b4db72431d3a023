// One keep-alive JSON-RPC client over plain HTTP, for the benchmark loads: one
// connection, reused for every call, never shared between threads.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace vornbench {

struct RPCEndpoint {
    std::string URL;  // http://127.0.0.1:port/
    std::string User;
    std::string Pass;
};

class RPCClient {
  public:
    explicit RPCClient(const RPCEndpoint& ep);
    ~RPCClient();
    RPCClient(const RPCClient&) = delete;
    RPCClient& operator=(const RPCClient&) = delete;

    // Posts {"jsonrpc":"1.0","id":n,"method":method,"params":params} and returns the
    // reply's body; fails on a transport error or an HTTP status other than 200.
    // paramsJSON is the JSON text of the params array.
    base::Result<std::string> Call(const std::string& method, const std::string& paramsJSON);

  private:
    struct impl;
    std::unique_ptr<impl> p_;
};

// The result member of a reply body as JSON text, or the reply's error as an error.
base::Result<std::string> ResultOf(const std::string& body);

}  // namespace vornbench
