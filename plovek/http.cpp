/*
 * Performs HTTP requests on libcurl and hands the response back as soon as its final headers are
 * in, with the body read on demand. Client::Do checks the request, picks a proxy, starts a
 * transfer and waits for headers, then gives the transfer to the response's body, whose reads
 * drive it further. Callbacks and reader share the transfer's buffers and flags, and the callbacks
 * run inside the pump loop on the calling thread. A transfer must go through start, awaitHeaders
 * and response, in that order, before it is read. URL parsing, header fields and proxy exclusion
 * rules support this path.
 */
#include "plovek/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/textfmt.h"
#include "base/timer.h"
#include "plovek/util.h"

namespace plovek::http {

namespace {

// Maps ASCII letters only and ignores the locale, so bytes of UTF-8 text pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Sizes are compared first because std::equal is given no end for b and would otherwise run past
// it.
bool sameFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

std::string lowerCopy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// Line ends are stripped at the back but not at the front. The result is a view into the
// argument's storage, so that storage must outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// The static initializer runs once even when several threads arrive together. Both ParseURL and
// Client::Do call this before they touch libcurl.
void globalInit() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

}  // namespace

// Returns the first match. An absent field and one with an empty value both give an empty string;
// Has tells them apart.
std::string Header::Get(std::string_view name) const {
    for (auto& [k, v] : fields_) {
        if (sameFold(k, name)) return v;
    }
    return {};
}

bool Header::Has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](auto& f) { return sameFold(f.first, name); });
}

// Replaces every field of that name, whatever its case, by a single one at the end, so the field
// may change its position.
void Header::Set(std::string_view name, std::string value) {
    Del(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

// Keeps earlier fields of the same name, as repeated response fields such as Set-Cookie need.
void Header::Add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
    std::erase_if(fields_, [&](auto& f) { return sameFold(f.first, name); });
}

base::Result<URL> ParseURL(std::string_view raw) {
    globalInit();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
    if (!h) return base::Fail(base::New("out of memory"));
    // libcurl wants a terminated string. An embedded NUL would make it parse just the part before
    // it, so such input is refused first.
    std::string s(raw);
    if (s.find('\0') != std::string::npos) {
        return base::Fail(base::Errorf("parse \"{}\": invalid control character in URL", raw));
    }
    // The flag lets schemes unknown to libcurl parse too; Client::Do is where schemes other than
    // http and https are turned down.
    CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
        return base::Fail(base::Errorf("parse \"{}\": {}", raw, curl_url_strerror(rc)));
    // A part the URL lacks becomes an empty string. libcurl allocates the text, so it is copied
    // and then released with curl_free.
    auto part = [&](CURLUPart p) -> std::string {
        char* out = nullptr;
        if (curl_url_get(h.get(), p, &out, 0) != CURLUE_OK || !out) return {};
        std::string v(out);
        curl_free(out);
        return v;
    };
    URL u;
    // The URL as libcurl puts it together again from its parts, which can differ from the raw
    // text.
    u.Full = part(CURLUPART_URL);
    u.Scheme = lowerCopy(part(CURLUPART_SCHEME));
    u.Host = part(CURLUPART_HOST);
    // "[::1]" becomes "::1", the form parseIP accepts when the proxy rules look at the host.
    if (u.Host.size() >= 2 && u.Host.front() == '[' && u.Host.back() == ']') {
        u.Host = u.Host.substr(1, u.Host.size() - 2);
    }
    // Stays empty when the URL names no port; ProxyFor fills in the scheme's default.
    u.Port = part(CURLUPART_PORT);
    u.Path = part(CURLUPART_PATH);
    if (u.Path.empty()) u.Path = "/";
    return u;
}

// The method is kept as given. Later comparisons with "GET" and "HEAD" are case-sensitive.
base::Result<Request> NewRequest(std::string method, std::string_view url) {
    auto u = ParseURL(url);
    if (!u) return base::Fail(u.error());
    Request r;
    r.Method = std::move(method);
    r.URL = std::move(*u);
    return r;
}

// ---- proxies from the environment ----

namespace {

// The upper-case name wins, and a variable that is set but empty counts as unset, so the lookup
// goes on to the lower-case one.
std::string envAny(const char* upper, const char* lowerName) {
    for (const char* n : {upper, lowerName}) {
        if (const char* v = std::getenv(n); v && *v) return v;
    }
    return {};
}

// Bytes are in network order. An IPv4 address fills the first four and leaves the rest zero, so
// whole arrays can be compared once the families agree.
struct ipAddr {
    int family = 0;
    std::array<uint8_t, 16> b{};
    size_t len() const { return family == AF_INET ? 4 : 16; }
};

// Returns nothing for a host name, which is how useProxy tells names from addresses. Brackets must
// already be gone.
std::optional<ipAddr> parseIP(std::string_view s) {
    std::string z(s);
    ipAddr a;
    if (inet_pton(AF_INET, z.c_str(), a.b.data()) == 1) {
        a.family = AF_INET;
        return a;
    }
    if (inet_pton(AF_INET6, z.c_str(), a.b.data()) == 1) {
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

bool isLoopback(const ipAddr& a) {
    if (a.family == AF_INET) return a.b[0] == 127;
    static const std::array<uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (a.b == one) return true;
    // An IPv4 loopback address mapped into IPv6.
    static const std::array<uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(mapped.begin(), mapped.end(), a.b.begin()) && a.b[12] == 127;
}

bool inPrefix(const ipAddr& a, const ipAddr& net, int bits) {
    // The bounds keep i / 8 inside the address, and they reject the -1 that useProxy starts from.
    if (a.family != net.family || bits < 0 || bits > static_cast<int>(a.len() * 8)) return false;
    for (int i = 0; i < bits; i++) {
        int mask = 0x80 >> (i % 8);
        if ((a.b[i / 8] & mask) != (net.b[i / 8] & mask)) return false;
    }
    return true;
}

// Splits "host:port", "[v6]:port", "[v6]" or "host"; a bare IPv6 address has no port.
std::pair<std::string, std::string> splitHostPort(std::string_view s) {
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        // Without a closing bracket the whole text is returned as the host, with no port.
        if (close == std::string_view::npos) return {std::string(s), ""};
        std::string host(s.substr(1, close - 1));
        auto rest = s.substr(close + 1);
        if (rest.starts_with(":")) return {host, std::string(rest.substr(1))};
        return {host, ""};
    }
    // The text is split only if its first colon is also its last: "host:80" gives "host" and "80",
    // while "fe80::1" stays whole.
    auto colon = s.rfind(':');
    if (colon != std::string_view::npos && s.find(':') == colon) {
        return {std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
    }
    return {std::string(s), ""};
}

// Returns false when the host is to be reached directly. localhost and loopback addresses are
// decided before the list is read, so no setting can send them through a proxy. The first matching
// entry ends the search.
bool useProxy(std::string_view noProxy, const std::string& rawHost, const std::string& port) {
    std::string host = lowerCopy(rawHost);
    if (host == "localhost") return false;
    auto ip = parseIP(host);
    if (ip && isLoopback(*ip)) return false;
    std::string_view rest = noProxy;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string entry = lowerCopy(trim(rest.substr(0, comma)));
        // With no comma left, the substr above took everything and rest becomes empty, which ends
        // the loop.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return false;
        if (auto slash = entry.find('/'); slash != std::string::npos) {
            auto net = parseIP(std::string_view(entry).substr(0, slash));
            int bits = -1;
            auto b = std::string_view(entry).substr(slash + 1);
            auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
            if (net && ip && ec == std::errc() && p == b.data() + b.size() &&
                inPrefix(*ip, *net, bits)) {
                return false;
            }
            continue;
        }
        auto [eh, ep] = splitHostPort(entry);
        // An entry with a port applies to that port alone; one without applies to all ports.
        if (!ep.empty() && ep != port) continue;
        // Addresses are compared as bytes, so different spellings of one IPv6 address, such as
        // "::1" and "0:0:0:0:0:0:0:1", are equal.
        if (auto eip = parseIP(eh)) {
            if (ip && ip->family == eip->family && ip->b == eip->b) return false;
            continue;
        }
        // "*.example.com" is cut to ".example.com", and both forms match subdomains but not
        // example.com itself.
        if (eh.starts_with("*.")) eh.erase(0, 1);
        if (eh.starts_with(".")) {
            if (host.size() > eh.size() && host.ends_with(eh)) return false;
            continue;
        }
        // A plain name matches itself and its subdomains. The added dot keeps "example.com" from
        // matching "notexample.com".
        if (host == eh || (host.size() > eh.size() && host.ends_with("." + eh))) return false;
    }
    return true;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
    return ProxyConfig{envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
                       envAny("NO_PROXY", "no_proxy")};
}

// An empty result means a direct connection. Any scheme but https uses the HTTP setting.
std::string ProxyConfig::ProxyFor(const URL& u) const {
    const std::string& p = u.Scheme == "https" ? HTTPSProxy : HTTPProxy;
    if (p.empty()) return {};
    // The default port is filled in so that an entry like "example.com:443" also matches an https
    // URL that names no port.
    std::string port = u.Port.empty() ? (u.Scheme == "https" ? "443" : "80") : u.Port;
    if (!useProxy(NoProxy, u.Host, port)) return {};
    // A setting without a scheme, such as "proxy:3128", is taken as an HTTP proxy.
    if (p.find("://") == std::string::npos) return "http://" + p;
    return p;
}

// ---- one transfer on libcurl's multi interface ----

namespace {

// "Get", "Head": the request's method as error texts name it.
std::string opName(std::string_view method) {
    std::string s = lowerCopy(method);
    // The arithmetic relies on the method starting with a letter, which lowerCopy has just put in
    // lower case.
    if (!s.empty()) s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

// Owns the libcurl handles of one request. libcurl holds pointers to this object and its error
// buffer, so it must stay at one address while the handles live; Client::Do keeps it on the heap
// and moves only the pointer to it.
class transfer {
  public:
    transfer(const Request& req, const Client& c)
        : ctx_(req.Ctx),
          stall_(c.StallTimeout),
          op_(opName(req.Method)),
          url_(req.URL.Full),
          maxRedirects_(c.MaxRedirects) {}

    ~transfer() { close(); }

    // Sets up the handles and queues the transfer; network traffic begins with the first pump. An
    // early return may leave handles behind, which the destructor releases.
    base::Error start(const Request& req, const Client& c) {
        multi_ = curl_multi_init();
        easy_ = curl_easy_init();
        if (!multi_ || !easy_) return fail("cannot start a transfer");
        // curlError takes an empty buffer to mean that libcurl gave no text of its own.
        errbuf_[0] = 0;
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
        curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
        // Keeps libcurl from using signals for its timeouts, which would not suit a program with
        // several threads.
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        // Applies to redirect targets, so a server cannot redirect the transfer to another
        // protocol such as file.
        curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, c.MaxRedirects > 0 ? 1L : 0L);
        curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, static_cast<long>(c.MaxRedirects));
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(c.ConnectTimeout.count()));
        // Without this, a proxy's reply to CONNECT would reach onHeader and could be taken for the
        // server's own response.
        curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 128L * 1024);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &transfer::onHeader);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &transfer::onWrite);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        // NOBODY also tells libcurl to expect no body, which changing the method's name alone
        // would not do.
        if (req.Method == "HEAD") {
            curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
        } else if (req.Method == "GET") {
            curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
        }

        // The proxy is always set here, "" meaning none, so that libcurl reads no
        // environment of its own.
        std::string httpProxy = c.Proxy.ProxyFor(req.URL);
        // With socks5h the SOCKS proxy resolves the host name, so it is not looked up locally.
        std::string socks = c.SOCKS5 ? "socks5h://" + c.SOCKS5->Addr : std::string();
        if (!socks.empty() && !httpProxy.empty()) {
            // With both configured, the connection goes to the SOCKS proxy first and through it to
            // the HTTP proxy.
            curl_easy_setopt(easy_, CURLOPT_PRE_PROXY, socks.c_str());
            curl_easy_setopt(easy_, CURLOPT_PROXY, httpProxy.c_str());
        } else {
            curl_easy_setopt(easy_, CURLOPT_PROXY,
                             !socks.empty() ? socks.c_str() : httpProxy.c_str());
        }

        for (auto& [k, v] : req.Header.Fields()) {
            // libcurl reads "Name:" without a value as a request to drop that header; "Name;" is
            // its way to send the header empty.
            std::string line = v.empty() ? k + ";" : k + ": " + v;
            headers_ = curl_slist_append(headers_, line.c_str());
        }
        // libcurl keeps using this list during the transfer, so it is released only in close().
        if (headers_) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
            return fail("cannot start a transfer");
        added_ = true;
        return {};
    }

    // Waits until the final response's headers are in.
    base::Error awaitHeaders() {
        // pump also succeeds when the transfer ends before the final headers are recognized. Then
        // a libcurl error is reported, a missing status code counts as malformed, and otherwise
        // the last headers collected are accepted.
        if (auto err = pump([&] { return headersDone_; })) return err;
        if (!headersDone_) {
            if (result_ != CURLE_OK) return curlError();
            if (code_ == 0) return fail("malformed HTTP response");
            headersDone_ = true;
        }
        return {};
    }

    // Can be used once, since the collected fields are moved out. The status, method and headers
    // must be filled in before contentLength looks at them.
    std::unique_ptr<Response> response(const Request& req) {
        auto r = std::make_unique<Response>();
        r->StatusCode = code_;
        r->Proto = proto_;
        // HTTP/2 sends no reason phrase, so the standard text stands in, giving "200 OK". An
        // unknown code without a phrase leaves just the number.
        std::string phrase = phrase_.empty() ? std::string(StatusText(code_)) : phrase_;
        r->Status = std::to_string(code_) + (phrase.empty() ? "" : " " + phrase);
        for (auto& [k, v] : fields_) r->Header.Add(std::move(k), std::move(v));
        fields_.clear();
        r->RequestMethod = req.Method;
        // After redirects this is the address of the last request, not the one asked for.
        char* eff = nullptr;
        if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) {
            r->URL = eff;
        } else {
            r->URL = url_;
        }
        r->ContentLength = contentLength(*r);
        return r;
    }

    // Returns at least one byte, end of file or an error; an empty buffer gives 0 without touching
    // the transfer.
    base::Result<size_t> read(std::span<uint8_t> p) {
        if (p.empty()) return 0;
        // Buffered bytes come before the finished check, so data received ahead of a failure is
        // still delivered, and the error follows on a later read.
        if (size_t n = takePending(p)) return n;
        if (closed_) return base::Fail(base::ErrEOF);
        if (finished_) return endOfBody();
        // The caller's buffer is lent to onWrite for the length of this pump and withdrawn right
        // after, as it may be gone by the next callback.
        direct_ = p;
        directN_ = 0;
        auto err = pump([&] { return directN_ > 0 || pendingOff_ < pending_.size(); });
        size_t n = directN_;
        direct_ = {};
        directN_ = 0;
        // Bytes already delivered win over an error from pump. If the transfer itself failed,
        // result_ keeps the failure for a later read.
        if (n > 0) return n;
        if (size_t m = takePending(p)) return m;
        if (err) return base::Fail(err);
        return endOfBody();
    }

    // May be called repeatedly. The easy handle leaves the multi handle before either is cleaned
    // up, and the header list goes after the handle that refers to it. Unread body bytes are
    // dropped, so later reads report end of file.
    void close() {
        if (closed_) return;
        closed_ = true;
        if (added_) curl_multi_remove_handle(multi_, easy_);
        if (easy_) curl_easy_cleanup(easy_);
        if (multi_) curl_multi_cleanup(multi_);
        if (headers_) curl_slist_free_all(headers_);
        easy_ = nullptr;
        multi_ = nullptr;
        headers_ = nullptr;
        pending_.clear();
        pendingOff_ = 0;
    }

  private:
    base::Error fail(std::string_view what) const {
        return base::Errorf("{} \"{}\": {}", op_, url_, what);
    }

    base::Error curlError() const {
        // The error buffer usually says more than the generic text for the result code, so it is
        // preferred when filled.
        std::string detail = errbuf_[0] ? std::string(trim(errbuf_)) : curl_easy_strerror(result_);
        long osErr = 0;
        if ((result_ == CURLE_COULDNT_CONNECT || result_ == CURLE_OPERATION_TIMEDOUT) &&
            curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErr) == CURLE_OK && osErr != 0) {
            detail += ": " + internal::errnoText(static_cast<int>(osErr));
        }
        long pxErr = 0;
        // Here the proxy was reached but answered that the target refused the connection; the
        // added text makes that visible.
        if (curl_easy_getinfo(easy_, CURLINFO_PROXY_ERROR, &pxErr) == CURLE_OK &&
            pxErr == CURLPX_REPLY_CONNECTION_REFUSED) {
            detail += ": connection refused";
        }
        return fail(detail);
    }

    // Separates a complete body from one cut short: only a transfer that ended well reports end of
    // file.
    base::Result<size_t> endOfBody() {
        if (result_ != CURLE_OK) return base::Fail(curlError());
        return base::Fail(base::ErrEOF);
    }

    // Advances an offset instead of shifting the remaining bytes. Ten pending bytes read through a
    // 4-byte buffer come out as 4, 4 and 2, after which the buffer is reset for reuse.
    size_t takePending(std::span<uint8_t> p) {
        size_t avail = pending_.size() - pendingOff_;
        if (avail == 0) return 0;
        size_t n = std::min(avail, p.size());
        std::memcpy(p.data(), pending_.data() + pendingOff_, n);
        pendingOff_ += n;
        if (pendingOff_ == pending_.size()) {
            pending_.clear();
            pendingOff_ = 0;
        }
        return n;
    }

    // Drives the transfer until ready() holds or it has finished. Fails on
    // cancellation, on a stall, or when libcurl's multi interface does.
    template <class Ready>
    base::Error pump(Ready ready) {
        // The stall clock starts anew with each call, so time the caller spends between reads does
        // not count.
        auto last = base::Clock::now();
        uint64_t seen = activity_;
        for (;;) {
            if (ready() || finished_) return {};
            if (auto err = ctx_.Err()) return err;
            int running = 0;
            // Runs onHeader and onWrite on this thread, so the state they share with ready() needs
            // no lock.
            CURLMcode mc = curl_multi_perform(multi_, &running);
            if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
            int left = 0;
            // The multi handle holds a single transfer, so a DONE message can only be about this
            // one.
            while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
                if (m->msg == CURLMSG_DONE) {
                    finished_ = true;
                    result_ = m->data.result;
                }
            }
            // Tested again before the stall check, so that data which has just arrived is not lost
            // to a timeout.
            if (ready() || finished_) return {};
            auto now = base::Clock::now();
            // Only the header and write callbacks raise the counter, so resolving and connecting
            // count as idle time too.
            if (activity_ != seen) {
                seen = activity_;
                last = now;
            }
            auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
            if (idle >= stall_) {
                return fail("nothing received for " + base::FormatDuration(stall_));
            }
            // Short polls, so that a cancelled context is noticed quickly.
            auto wait =
                std::min<std::chrono::milliseconds>(stall_ - idle, std::chrono::milliseconds(100));
            // Returns early when a socket becomes ready. With a 30 s limit and 29.95 s idle it
            // waits at most 50 ms, otherwise up to 100 ms.
            mc = curl_multi_poll(multi_, nullptr, 0,
                                 static_cast<int>(std::max<int64_t>(wait.count(), 1)), nullptr);
            if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
        }
    }

    // libcurl passes one complete header line per call and aborts the transfer if any other count
    // than total is returned, so even ignored lines are reported as taken.
    static size_t onHeader(char* buf, size_t size, size_t n, void* ud) {
        auto* t = static_cast<transfer*>(ud);
        size_t total = size * n;
        t->activity_++;
        if (t->headersDone_) return total;  // trailers
        std::string_view line(buf, total);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // A status line opens a new response, so whatever an interim response or a redirect left
        // behind is discarded. "HTTP/1.1 404 Not Found" yields the protocol "HTTP/1.1", code 404
        // and phrase "Not Found".
        if (line.starts_with("HTTP/")) {
            t->fields_.clear();
            t->sawLocation_ = false;
            t->code_ = 0;
            t->phrase_.clear();
            auto sp = line.find(' ');
            t->proto_ = std::string(line.substr(0, sp));
            if (sp != std::string_view::npos) {
                auto rest = line.substr(sp + 1);
                auto sp2 = rest.find(' ');
                auto code = rest.substr(0, sp2);
                std::from_chars(code.data(), code.data() + code.size(), t->code_);
                if (sp2 != std::string_view::npos)
                    t->phrase_ = std::string(trim(rest.substr(sp2 + 1)));
            }
            return total;
        }
        // The blank line ends one header block. It is not the final one if it is informational or
        // a redirect libcurl will follow, so redirects_ counts along with libcurl's own limit.
        // With a limit of 1, the first 302 with a Location is passed over and a second one ends
        // the wait.
        if (line.empty()) {
            bool informational = t->code_ >= 100 && t->code_ < 200;
            bool followed = t->code_ >= 300 && t->code_ < 400 && t->sawLocation_ &&
                            t->redirects_ < t->maxRedirects_;
            if (followed) t->redirects_++;
            if (!informational && !followed) t->headersDone_ = true;
            return total;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !t->fields_.empty()) {
            // A folded continuation of the previous field.
            t->fields_.back().second += " " + std::string(trim(line));
            return total;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return total;
        std::string name(trim(line.substr(0, colon)));
        if (sameFold(name, "Location")) t->sawLocation_ = true;
        t->fields_.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
        return total;
    }

    // Takes all bytes offered, since a smaller return value would make libcurl fail the transfer.
    static size_t onWrite(char* buf, size_t size, size_t n, void* ud) {
        auto* t = static_cast<transfer*>(ud);
        size_t total = size * n;
        t->activity_++;
        // A body means these were the final headers, even of a redirect that
        // libcurl did not follow.
        t->headersDone_ = true;
        size_t direct = 0;
        // The reader's buffer is used only while nothing is pending, or newer bytes would overtake
        // older ones. With 4096 bytes free and 16384 arriving, 4096 go straight to the reader and
        // 12288 wait in pending_.
        if (t->pendingOff_ == t->pending_.size() && t->directN_ < t->direct_.size()) {
            direct = std::min(total, t->direct_.size() - t->directN_);
            std::memcpy(t->direct_.data() + t->directN_, buf, direct);
            t->directN_ += direct;
        }
        auto* b = reinterpret_cast<const uint8_t*>(buf);
        t->pending_.insert(t->pending_.end(), b + direct, b + total);
        return total;
    }

    // Gives -1 for an unknown length. Responses with status 1xx, 204 or 304 have no body and
    // report 0, except for HEAD, where the length is left unknown.
    static int64_t contentLength(const Response& r) {
        if ((r.StatusCode >= 100 && r.StatusCode < 200) || r.StatusCode == 204 ||
            r.StatusCode == 304) {
            return r.RequestMethod == "HEAD" ? -1 : 0;
        }
        std::string te = lowerCopy(r.Header.Get("Transfer-Encoding"));
        // Chunked coding overrides any Content-Length, which would not describe the body then.
        if (te.find("chunked") != std::string::npos) return -1;
        // Held in a named string because trim returns a view into it.
        const std::string clText = r.Header.Get("Content-Length");
        std::string_view cl = trim(clText);
        int64_t v = -1;
        auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
        // The whole text must be one non-negative number, so "12, 12", "5x" and values too large
        // for 64 bits all count as unknown.
        if (cl.empty() || ec != std::errc() || p != cl.data() + cl.size() || v < 0) return -1;
        return v;
    }

    plovek::Context ctx_;
    std::chrono::milliseconds stall_;
    std::string op_;
    std::string url_;
    int maxRedirects_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    bool added_ = false;
    bool closed_ = false;
    char errbuf_[CURL_ERROR_SIZE];

    bool headersDone_ = false;
    // Zero means that no status code has been parsed from the current response.
    int code_ = 0;
    std::string proto_;
    std::string phrase_;
    std::vector<std::pair<std::string, std::string>> fields_;
    bool sawLocation_ = false;
    int redirects_ = 0;

    // Body bytes received but not yet read, and the reader's buffer while a read
    // waits, which the write callback fills first.
    base::Bytes pending_;
    size_t pendingOff_ = 0;
    std::span<uint8_t> direct_;
    size_t directN_ = 0;

    // Just its changes matter: pump compares it with the value last seen to notice progress.
    uint64_t activity_ = 0;
    bool finished_ = false;
    // Meaningful only once finished_ is set; until then it holds the initial CURLE_OK.
    CURLcode result_ = CURLE_OK;
};

// Keeps the transfer alive for as long as the response's body exists; destroying the body closes
// the connection handles even without a call to Close.
class curlBody final : public Body {
  public:
    explicit curlBody(std::unique_ptr<transfer> t) : t_(std::move(t)) {}
    base::Result<size_t> Read(std::span<uint8_t> p) override { return t_->read(p); }
    void Close() override { t_->close(); }

  private:
    std::unique_ptr<transfer> t_;
};

}  // namespace

// Fails only if no response headers arrive or the request is unusable; a 404 or 500 is a normal
// result whose status the caller must check. On an early return the transfer's destructor frees
// its handles.
base::Result<std::unique_ptr<Response>> Client::Do(const Request& req) const {
    globalInit();
    if (req.URL.Scheme != "http" && req.URL.Scheme != "https") {
        return base::Fail(base::Errorf("{} \"{}\": unsupported protocol scheme \"{}\"",
                                       opName(req.Method), req.URL.Full, req.URL.Scheme));
    }
    if (req.URL.Host.empty()) {
        return base::Fail(
            base::Errorf("{} \"{}\": no host in request URL", opName(req.Method), req.URL.Full));
    }
    // An already cancelled request ends here, before any libcurl handle is created.
    if (auto err = req.Ctx.Err()) return base::Fail(err);
    auto t = std::make_unique<transfer>(req, *this);
    if (auto err = t->start(req, *this)) return base::Fail(err);
    if (auto err = t->awaitHeaders()) return base::Fail(err);
    // Must come before the transfer is moved into the body, as t is empty afterwards.
    auto resp = t->response(req);
    resp->Body = std::make_unique<curlBody>(std::move(t));
    return resp;
}

// The views refer to string literals and stay valid for the whole run. An unlisted code gives an
// empty view, which response() takes as having no phrase.
std::string_view StatusText(int code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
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
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Content";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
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
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "";
    }
}

}  // namespace plovek::http
