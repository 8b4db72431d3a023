// The HTTP client the downloads run on, over libcurl: GET and HEAD with custom
// headers, redirects followed, HTTP proxies chosen from the environment, an
// optional SOCKS5 proxy for every connection, and a streamed response body. A
// bounded connect time and a stall time-out keep a silent server from holding a
// request for ever.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "plovek/context.h"

namespace plovek {

// A SOCKS5 proxy without user name or password. It is handed the host names to
// resolve, so none is looked up locally.
struct SOCKS5Proxy {
    std::string Addr;  // "host:port"
};

namespace http {

// Header fields in the order received or set; names compare without case.
class Header {
  public:
    // The first value of name, or "" when it is absent.
    std::string Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    // Replaces every value of name with this one.
    void Set(std::string_view name, std::string value);
    void Add(std::string name, std::string value);
    void Del(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

  private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// An absolute URL taken apart.
struct URL {
    std::string Full;    // as libcurl normalised it
    std::string Scheme;  // lower case
    std::string Host;    // without the brackets of an IPv6 address
    std::string Port;    // "" when the URL gives none
    std::string Path;    // still percent-encoded; "/" at least
};

// Fails with `parse "<raw>": <reason>` for text that is not an absolute URL.
base::Result<URL> ParseURL(std::string_view raw);

struct Request {
    std::string Method = "GET";
    http::URL URL;
    http::Header Header;
    // Cancelling it ends the request, and a body being read, with its error.
    plovek::Context Ctx;
};

// A request of that method for the URL, or the URL's parse failure.
base::Result<Request> NewRequest(std::string method, std::string_view url);

// A response body: read until ErrEOF. A failure of the transfer (the connection
// lost, the body shorter than announced, the stall time-out, cancellation) comes
// back from Read. Close ends the transfer and its connection; reading after
// Close returns ErrEOF.
class Body : public base::Reader {
  public:
    virtual void Close() = 0;
};

struct Response {
    std::string Status;  // "200 OK": the server's reason phrase, or the standard one
    int StatusCode = 0;
    std::string Proto;  // "HTTP/1.1"
    http::Header Header;
    // From Content-Length; -1 when unknown (chunked, or not given).
    int64_t ContentLength = -1;
    // The URL of the request that produced this response: the last of a redirect
    // chain.
    std::string URL;
    std::string RequestMethod;
    std::unique_ptr<http::Body> Body;
};

// HTTP and HTTPS proxy settings in the form of the environment variables.
struct ProxyConfig {
    std::string HTTPProxy;
    std::string HTTPSProxy;
    std::string NoProxy;

    // HTTP_PROXY, HTTPS_PROXY and NO_PROXY, or their lower-case forms when those
    // are unset or empty.
    static ProxyConfig FromEnvironment();

    // The proxy URL for a request to u, or "" for a direct connection. "localhost"
    // and loopback addresses are never proxied; NO_PROXY is a comma list of "*",
    // IP addresses, CIDR ranges and host names with optional ports, a host name
    // also matching its subdomains and one with a leading "." only those.
    std::string ProxyFor(const URL& u) const;
};

struct Client {
    ProxyConfig Proxy;
    std::optional<SOCKS5Proxy> SOCKS5;
    // Bounds the connection set-up: TCP, the proxies' handshakes and TLS.
    std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};
    // A request fails when nothing arrives for this long while it waits for data.
    std::chrono::milliseconds StallTimeout{std::chrono::minutes(2)};
    int MaxRedirects = 10;

    // Sends the request and returns once the response's headers are in; the body
    // is streamed from the result. Only http and https URLs are fetched.
    base::Result<std::unique_ptr<Response>> Do(const Request& req) const;
};

// The standard reason phrase of a status code ("Not Found"), "" for unknown codes.
std::string_view StatusText(int code);

}  // namespace http
}  // namespace plovek
