// The help side of the command tables: the English description of every help key,
// the result types of each method, and the per-server cache of generated texts.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zoltjson/value.h"

namespace vornd::rpc {

using helpDescMap = std::map<std::string, std::string, std::less<>>;

// Help key to English text, for zoltjson::GenerateHelp.
const helpDescMap& helpDescsEnUS();

// Method to the types its result can take, in order; null stands for no value.
const std::map<std::string, std::vector<const zoltjson::TypeInfo*>, std::less<>>& rpcResultTypes();

// Generated help texts, made on first request and kept for the life of the server.
// Safe for concurrent use; a failure is returned and not cached.
class helpCacher {
  public:
    // httpMethods: the HTTP command table's methods; wsMethods: the websocket-only ones.
    helpCacher(std::vector<std::string> httpMethods, std::vector<std::string> wsMethods);

    base::Result<std::string> rpcMethodHelp(std::string_view method);
    // The usage lines of every method, sorted, one per line.
    base::Result<std::string> rpcUsage(bool includeWebsockets);

  private:
    std::mutex mu_;
    std::vector<std::string> http_;
    std::vector<std::string> ws_;
    std::string usage_[2];
    std::map<std::string, std::string, std::less<>> methodHelp_;
};

}  // namespace vornd::rpc
