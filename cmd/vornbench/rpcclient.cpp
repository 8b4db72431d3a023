/*
 * Sends JSON-RPC requests over one reused libcurl handle and extracts results from the replies.
 * The constructor sets the options that calls share, Call adds a body and returns the raw reply,
 * and ResultOf parses that text and turns a JSON-RPC error into a failure. Handle and buffers
 * belong to the client, so it can run only one call at a time.
 */
#include "cmd/vornbench/rpcclient.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <boost/json.hpp>

namespace vornbench {
namespace {

// libcurl may deliver a reply in several pieces, hence the append. Returning any other count than
// the one received would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// Shared by all clients, so ids do not repeat between them.
std::atomic<uint64_t> nextID{1};

}  // namespace

struct RPCClient::impl {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    std::string reply;
    std::string body;
};

RPCClient::RPCClient(const RPCEndpoint& ep) : p_(std::make_unique<impl>()) {
    // A local static, so global setup runs once even when several threads create clients.
    static const bool inited = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)inited;
    p_->curl = curl_easy_init();
    p_->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // No "Expect: 100-continue" round trip on larger bodies.
    p_->headers = curl_slist_append(p_->headers, "Expect:");
    curl_easy_setopt(p_->curl, CURLOPT_URL, ep.URL.c_str());
    curl_easy_setopt(p_->curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(p_->curl, CURLOPT_USERNAME, ep.User.c_str());
    curl_easy_setopt(p_->curl, CURLOPT_PASSWORD, ep.Pass.c_str());
    curl_easy_setopt(p_->curl, CURLOPT_HTTPHEADER, p_->headers);
    curl_easy_setopt(p_->curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(p_->curl, CURLOPT_WRITEDATA, &p_->reply);
    curl_easy_setopt(p_->curl, CURLOPT_TCP_NODELAY, 1L);
    // Keeps libcurl from using signals for timeouts, which matters in a program with threads.
    curl_easy_setopt(p_->curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(p_->curl, CURLOPT_TIMEOUT, 600L);
}

RPCClient::~RPCClient() {
    // The handle goes first because it still refers to the header list.
    curl_easy_cleanup(p_->curl);
    curl_slist_free_all(p_->headers);
}

// Both arguments are inserted as they stand: paramsJSON must be complete JSON, such as [] for no
// parameters, and method must need no escaping.
base::Result<std::string> RPCClient::Call(const std::string& method,
                                          const std::string& paramsJSON) {
    p_->body = fmt::format(R"({{"jsonrpc":"1.0","id":{},"method":"{}","params":{}}})",
                           nextID.fetch_add(1), method, paramsJSON);
    // The callback only appends, so the previous reply has to go first.
    p_->reply.clear();
    // libcurl keeps this pointer without copying, so the body lives in the client and not in a
    // local.
    curl_easy_setopt(p_->curl, CURLOPT_POSTFIELDS, p_->body.data());
    curl_easy_setopt(p_->curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(p_->body.size()));
    if (CURLcode rc = curl_easy_perform(p_->curl); rc != CURLE_OK)
        return base::Fail(base::Errorf("{}: {}", method, curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(p_->curl, CURLINFO_RESPONSE_CODE, &status);
    // JSON-RPC errors come with status 500 and a body that names them.
    if (status != 200 && status != 500)
        return base::Fail(base::Errorf("{}: HTTP status {}: {}", method, status, p_->reply));
    return p_->reply;
}

base::Result<std::string> ResultOf(const std::string& body) {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    if (ec || !v.is_object()) return base::Fail(base::Errorf("not a JSON-RPC reply: {}", body));
    const auto& o = v.as_object();
    // Checked before the result, since an error reply may carry a null result too.
    if (auto* e = o.if_contains("error"); e && !e->is_null())
        return base::Fail(base::Errorf("{}", boost::json::serialize(*e)));
    auto* r = o.if_contains("result");
    if (!r) return base::Fail(base::Errorf("reply without a result: {}", body));
    // The result is returned as JSON text, so a string keeps its quotes and a null result becomes
    // null.
    return boost::json::serialize(*r);
}

}  // namespace vornbench
