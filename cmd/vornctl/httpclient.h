// Posting one JSON-RPC request over HTTP(S) with basic authentication,
// optionally through a SOCKS5 proxy, and printing its result.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/vornctl/config.h"

namespace vornctl {

// Posts the request to the configured server's "/" and returns the raw "result"
// text of a successful reply; an error object, another status or a transport
// failure is the error.
base::Result<std::string> sendPostRequest(std::string_view request, const config &cfg);

// Prints a result the way shells and scripts want it; returns the exit status.
int printResult(std::string_view result, std::ostream &out, std::ostream &err);

// The standard reason phrase of an HTTP status, or "".
std::string_view statusText(long code);

}  // namespace vornctl
