/*
 * Turns one JSON-RPC request text into an HTTP POST through libcurl and turns the reply into
 * printed output and an exit status. sendPostRequest reads the certificate file if one is needed,
 * configures a fresh curl handle, collects the body through a callback, and only then judges
 * transport, HTTP status and JSON error in that order. What it returns is still raw JSON text,
 * which printResult formats according to its first character. The buffers handed to curl by
 * pointer, such as the request and the certificate text, must stay alive until the transfer ends.
 */
#include "cmd/vornctl/httpclient.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>

#include "base/json.h"
#include "zoltjson/jsonrpc.h"

namespace vornctl {
namespace {

// The returned count must equal the bytes offered; any other value makes libcurl abort the
// transfer with CURLE_WRITE_ERROR. The body arrives in pieces, so each call appends.
size_t collect(char *data, size_t size, size_t n, void *user) {
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
}

// Owning the handle and the header list through unique_ptr frees them on every early return below.
struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

}  // namespace

// Redirect codes are listed because sendPostRequest does not follow redirects, so a 3xx status
// reaches its error message.
std::string_view statusText(long code) {
    switch (code) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Request Entity Too Large";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        default:
            return "";
    }
}

base::Result<std::string> sendPostRequest(std::string_view request, const config &cfg) {
    static std::once_flag init;
    // libcurl's global setup has to come before the first handle, and call_once keeps it to one
    // run even if several threads post.
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::string url = fmt::format("{}://{}/", cfg.NoTLS ? "http" : "https", cfg.RPCServer);
    std::string pem;
    // Without verification no certificate is needed, so a missing one is no error.
    const bool trustFile = !cfg.NoTLS && !cfg.TLSSkipVerify && !cfg.RPCCert.empty();
    // Reading the file before any connection reports a bad path as a file error instead of a
    // failed handshake.
    if (trustFile) {
        std::ifstream f(cfg.RPCCert, std::ios::binary);
        if (!f) return base::Fail(base::Errorf("open {}: {}", cfg.RPCCert, std::strerror(errno)));
        pem.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (f.bad())
            return base::Fail(base::Errorf("read {}: {}", cfg.RPCCert, std::strerror(errno)));
    }

    std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
    if (!c) return base::Fail(base::New("cannot make an HTTP client"));
    CURL *h = c.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string body;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, and a string_view need not end in a zero byte,
    // so the size is set explicitly.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    {
        // The list must outlive the transfer, so ownership passes to the outer unique_ptr before
        // this block ends.
        curl_slist *l = nullptr;
        l = curl_slist_append(l, "Connection: close");
        l = curl_slist_append(l, "Content-Type: application/json");
        // Sent as one request with its body, without waiting for a 100 reply.
        l = curl_slist_append(l, "Expect:");
        headers.reset(l);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, cfg.RPCUser.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, cfg.RPCPassword.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // No proxy from the environment: only the configured one.
    if (cfg.Proxy.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    } else {
        curl_easy_setopt(h, CURLOPT_PROXY, cfg.Proxy.c_str());
        // With the HOSTNAME variant the proxy resolves the server's name, so no local lookup is
        // made for it.
        curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5_HOSTNAME));
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, cfg.ProxyUser.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, cfg.ProxyPass.c_str());
    }
    curl_blob blob{};
    if (!cfg.NoTLS) {
        if (trustFile) {
            // The certificate file's entries are the only trusted roots.
            blob.data = pem.data();
            blob.len = pem.size();
            // NOCOPY means libcurl reads pem in place, so pem must not change or go away before
            // the transfer is done.
            blob.flags = CURL_BLOB_NOCOPY;
            curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        }
        if (cfg.TLSSkipVerify) {
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        }
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        // errbuf is not filled for every failure; the generic text for the code stands in when it
        // is empty.
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        if (rc == CURLE_WRITE_ERROR || rc == CURLE_RECV_ERROR)
            return base::Fail(base::Errorf("error reading json reply: {}", detail));
        return base::Fail(base::Errorf("Post \"{}\": {}", url, detail));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A non-empty body is taken as the whole message, so a 500 with "boom" gives "boom", while a
    // 401 without a body gives "401 Unauthorized".
    if (status < 200 || status > 299) {
        if (!body.empty()) return base::Fail(base::New(body));
        return base::Fail(base::Errorf("{} {}", status, statusText(status)));
    }
    auto resp = zoltjson::DecodeResponse(body);
    if (!resp) return base::Fail(resp.error());
    // A 2xx reply can still carry an error object, which then wins over any result.
    if (resp->Error) return base::Fail(base::New(resp->Error->Error()));
    return resp->Result;
}

int printResult(std::string_view result, std::ostream &out, std::ostream &err) {
    // Indenting works on the text, so a number such as 18446744073709551616 keeps its digits.
    if (!result.empty() && (result[0] == '{' || result[0] == '[')) {
        auto text = base::JSONIndent(result, "", "  ");
        if (!text) {
            err << "Failed to format result: " << text.error().Message();
            return 1;
        }
        out << *text << "\n";
        return 0;
    }
    if (!result.empty() && result[0] == '"') {
        auto v = zoltjson::ParseJSON(result);
        if (!v || !v->is_string()) {
            err << "Failed to unmarshal result: "
                << (v ? std::string("json: cannot unmarshal into a string") : v.error().Message());
            return 1;
        }
        out << std::string_view(v->get_string()) << "\n";
        return 0;
    }
    // null prints nothing and succeeds; numbers and booleans fall through and print as received.
    if (result == "null") return 0;
    out << result << "\n";
    return 0;
}

}  // namespace vornctl
