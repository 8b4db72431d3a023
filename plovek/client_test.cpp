/*
 * Runs whole downloads against in-process test servers and checks the file left on disk, the
 * Response and the requests the server recorded. Most tests go through download(), which builds a
 * Request, lets the test edit it, passes it to Do and waits in finish(), so that assertions read
 * an ended download. A fresh tempDir for each table case keeps one case's file from looking like a
 * partial download to the next. A server's request log grows as long as the server lives, which is
 * why some tests note its length before they start.
 */
#include "plovek/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/select.h"
#include "plovek/testserver_test.h"

namespace plovek {
namespace {

using namespace std::chrono_literals;
using namespace plovek::testing;
namespace fs = std::filesystem;

// NewClientWithProxy picks up proxy settings from the environment, as ThroughEnvironmentProxy
// shows. Clearing them keeps a proxy variable on the developer's machine from diverting requests
// meant for the local server.
Client testClient() {
    Client c = NewClientWithProxy(std::nullopt);
    c.HTTPClient->Proxy = {};
    return c;
}

// Waits for the download, failing the test rather than hanging.
std::shared_ptr<Response> finish(std::shared_ptr<Response> r) {
    bool done = false;
    // The callback belongs to the Done case alone, so done still false afterwards means that the
    // 20 second timer won.
    base::Select().Recv(r->Done, [&] { done = true; }).After(20s).Wait();
    EXPECT_TRUE(done) << "download did not end";
    // EXPECT_TRUE only records the failure. Returning here would let the caller read a Response
    // whose download is still running.
    if (!done) std::abort();
    return r;
}

std::shared_ptr<Response> download(const Client& c, const std::string& dst, const std::string& url,
                                   std::function<void(Request&)> edit = {}) {
    auto req = NewRequest(dst, url);
    // The ASSERT macros expand to a bare return, which does not compile in a function that returns
    // a value, hence ADD_FAILURE and abort.
    if (!req) {
        ADD_FAILURE() << req.error().Message();
        std::abort();
    }
    // Runs after the URL is parsed and before Do, so a test can set Size, a checksum or flags on a
    // valid request. An empty std::function tests false and is skipped.
    if (edit) edit(*req);
    return finish(c.Do(std::move(*req)));
}

// Success gives an empty string, so comparing with "" prints the text of an unexpected error when
// it fails.
std::string errText(const Response& r) { return r.Err() ? r.Err().Message() : ""; }

// Where the file lands and which requests it takes, for fresh downloads.
TEST(Download, NamesAndRequests) {
    testServer srv;
    const std::string body = payload(100000);
    srv.handle("/ipfs/QmSnapshot", serveFile(srv, body));
    srv.handle(
        "/cd",
        serveFile(srv, body,
                  {.extraHeaders = "Content-Disposition: attachment; filename=\"snap.bin\"\r\n"}));
    // The name climbs two directories up. The table below wants just its last element, peers.json,
    // inside the download directory.
    srv.handle(
        "/evil",
        serveFile(srv, body,
                  {.extraHeaders =
                       "Content-Disposition: attachment; filename=\"../../peers.json\"\r\n"}));
    // Whatever the method, the answer is a redirect, so both the HEAD and the GET have to follow
    // it.
    srv.handle("/old", [](const seenRequest&, tcp::socket& s) {
        return sendRaw(
            s, "HTTP/1.1 302 Found\r\nLocation: /new/QmMoved\r\nContent-Length: 5\r\n\r\nmoved");
    });
    srv.handle("/new/QmMoved", serveFile(srv, body));

    struct {
        const char* name;
        std::string dst;  // relative to the test directory; "" for the directory itself
        std::string path;
        std::string want;  // relative to the test directory
        std::vector<std::string> methods;
    } cases[] = {
        {"directory takes the URL's last element",
         "",
         "/ipfs/QmSnapshot",
         "QmSnapshot",
         {"HEAD", "GET"}},
        {"fixed file is fetched without HEAD",
         "fixed.dat",
         "/ipfs/QmSnapshot",
         "fixed.dat",
         {"GET"}},
        {"missing directories are made", "a/b/c.dat", "/ipfs/QmSnapshot", "a/b/c.dat", {"GET"}},
        {"Content-Disposition names the file", "", "/cd", "snap.bin", {"HEAD", "GET"}},
        {"a server's path stays inside the directory", "", "/evil", "peers.json", {"HEAD", "GET"}},
        {"a fixed name ignores the server's", "mine.dat", "/evil", "mine.dat", {"GET"}},
        {"the last URL of a redirect names the file",
         "",
         "/old",
         "QmMoved",
         {"HEAD", "HEAD", "GET", "GET"}},
    };
    // Index of the first log entry that belongs to the current case. The first case leaves two
    // entries, so the second starts reading at index 2.
    size_t seen = 0;
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        tempDir dir;
        // An existing directory leaves the name to be found out from the server, which is what the
        // HEAD is for. A path to a file settles the name beforehand.
        std::string dst = tc.dst.empty() ? dir.path.string() : dir.file(tc.dst);
        auto r = download(testClient(), dst, srv.url(tc.path));
        EXPECT_EQ(errText(*r), "");
        EXPECT_EQ(r->Filename, dir.file(tc.want));
        EXPECT_EQ(readFile(dir.file(tc.want)), body);
        EXPECT_EQ(r->BytesComplete(), static_cast<int64_t>(body.size()));
        EXPECT_EQ(r->Progress(), 1.0);
        auto reqs = srv.requests();
        std::vector<std::string> methods;
        for (size_t i = seen; i < reqs.size(); i++) {
            methods.push_back(reqs[i].method);
            EXPECT_EQ(reqs[i].get("user-agent"), "plovek");
        }
        seen = reqs.size();
        // Each hop of a redirect is a request of its own: HEAD /old, HEAD /new/QmMoved, then GET
        // for the same two, hence HEAD, HEAD, GET, GET.
        EXPECT_EQ(methods, tc.methods);
        // Counts direct entries of the directory, so for a/b/c.dat the one entry is the directory
        // a. A leftover temporary file beside the result would make it two.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1)
            << "nothing else is written";
    }
}

TEST(Download, CompleteFileOnDisk) {
    testServer srv;
    const std::string body = payload(5000);
    srv.handle("/QmDone", serveFile(srv, body));
    // With Size 0 the expected length has to come from the HEAD reply, while 5000 states it in the
    // request. Both must find the file complete.
    for (int64_t size : {int64_t{0}, static_cast<int64_t>(body.size())}) {
        SCOPED_TRACE(size);
        tempDir dir;
        writeFile(dir.file("QmDone"), body);
        size_t before = srv.requests().size();
        auto r = download(testClient(), dir.path.string(), srv.url("/QmDone"),
                          [&](Request& q) { q.Size = size; });
        EXPECT_EQ(errText(*r), "");
        // A file that was already complete counts as resumed, although no body is fetched.
        EXPECT_TRUE(r->DidResume);
        EXPECT_EQ(r->Progress(), 1.0);
        auto methods = srv.methods();
        // Drops what earlier passes logged: before is 0 on the first pass and 1 on the second.
        methods.erase(methods.begin(), methods.begin() + static_cast<long>(before));
        EXPECT_EQ(methods, std::vector<std::string>{"HEAD"}) << "no GET for a complete file";
    }
}

TEST(Download, PartialFile) {
    const std::string body = payload(300000);
    // An uneven length, so that the expected range can only come from the exact size of the file
    // on disk; 176543 bytes are left to fetch.
    const size_t have = 123457;
    struct {
        const char* name;
        fileOpts opts;
        std::string wantRange;
        bool wantResume;
    } cases[] = {
        {"ranges accepted: appended", {}, "bytes=123457-", true},
        {"no Accept-Ranges: fetched anew", {.acceptRanges = false}, "", false},
        {"range ignored by the server: written anew",
         {.ignoreRange = true},
         "bytes=123457-",
         false},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case needs its own file options, and a new server also starts with an empty log, so
        // entry 0 is the first request and entry 1 the GET.
        testServer srv;
        srv.handle("/QmPart", serveFile(srv, body, tc.opts));
        tempDir dir;
        // The partial file is a true prefix of the body, so appending the rest gives the whole. In
        // the third case the server sends all 300000 bytes despite the range; appending those
        // would leave 423457 bytes, which the content check catches.
        writeFile(dir.file("QmPart"), body.substr(0, have));
        auto r = download(testClient(), dir.path.string(), srv.url("/QmPart"));
        EXPECT_EQ(errText(*r), "");
        EXPECT_EQ(readFile(dir.file("QmPart")), body);
        EXPECT_EQ(r->DidResume, tc.wantResume);
        EXPECT_EQ(r->Size, static_cast<int64_t>(body.size()));
        auto reqs = srv.requests();
        // An ASSERT, because the next lines index the second entry.
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].method, "GET");
        EXPECT_EQ(reqs[1].get("range"), tc.wantRange);
    }
}

// A try that breaks off part way is continued by the next one, as fast sync's
// retries rely on.
TEST(Download, CutShortThenContinued) {
    testServer srv;
    const std::string body = payload(200000);
    // Two paths serve the same body: /cut breaks off after 70000 of the 200000 bytes and /whole
    // sends it properly. The destination is a fixed file, so the differing URLs do not change
    // where the data lands.
    srv.handle("/cut", serveFile(srv, body, {.cutAt = 70000}));
    srv.handle("/whole", serveFile(srv, body));
    tempDir dir;
    auto dst = dir.file("snapshot");
    auto size = [&](Request& q) { q.Size = static_cast<int64_t>(body.size()); };
    auto r1 = download(testClient(), dst, srv.url("/cut"), size);
    EXPECT_NE(errText(*r1), "");
    // The bytes that arrived before the break must stay on disk, because the length of the file is
    // where the next try's range begins.
    EXPECT_EQ(fs::file_size(dst), 70000u);
    auto r2 = download(testClient(), dst, srv.url("/whole"), size);
    EXPECT_EQ(errText(*r2), "");
    EXPECT_EQ(readFile(dst), body);
    EXPECT_EQ(srv.requests().back().get("range"), "bytes=70000-");
}

// The body has 50000 bytes. With Size 49999 the announced length already disagrees, so nothing may
// be written. A chunked body announces no length, so the error shows only as data arrives: Size
// 45000 caps the file at 45000 bytes, and Size 50001 is found one byte short after all 50000 are
// written.
TEST(Download, BadLength) {
    const std::string body = payload(50000);
    const int64_t n = static_cast<int64_t>(body.size());
    struct {
        const char* name;
        fileOpts opts;
        int64_t size;       // the request's Size
        size_t localBytes;  // of a file already on disk; 0 for none
        // Upper bound on the file's size afterwards. It is 60000 where a larger local file may be
        // left as it was.
        size_t maxOnDisk;
    } cases[] = {
        {"local file larger than the content length", {}, 0, 60000, 60000},
        {"local file larger than Size", {}, n, 60000, 60000},
        {"content length other than Size", {}, n - 1, 0, 0},
        {"chunked body past Size", {.chunked = true}, n - 5000, 0, 45000},
        {"chunked body short of Size", {.chunked = true}, n + 1, 0, 50000},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        testServer srv;
        srv.handle("/QmSized", serveFile(srv, body, tc.opts));
        tempDir dir;
        // Other content than the served body would do as well, since the length alone decides
        // these cases.
        if (tc.localBytes) writeFile(dir.file("QmSized"), payload(tc.localBytes));
        auto r = download(testClient(), dir.path.string(), srv.url("/QmSized"),
                          [&](Request& q) { q.Size = tc.size; });
        EXPECT_EQ(r->Err(), ErrBadLength);
        // The error_code overload of file_size does not throw when the file was never created;
        // that case then counts as 0 bytes.
        std::error_code ec;
        auto got = fs::file_size(dir.file("QmSized"), ec);
        EXPECT_LE(ec ? 0 : got, tc.maxOnDisk);
    }
}

TEST(Download, StatusCodes) {
    testServer srv;
    const std::string body = payload(1000);
    // A refused HEAD is not final: the download goes on with the GET and takes the name from the
    // URL.
    srv.handle("/nohead", serveFile(srv, body, {.headStatus = 405}));
    srv.handle("/gone", serveFile(srv, body, {.getStatus = 404}));
    tempDir dir;
    auto r = download(testClient(), dir.path.string(), srv.url("/nohead"));
    EXPECT_EQ(errText(*r), "");
    EXPECT_EQ(readFile(dir.file("nohead")), body);
    // Has to come before the /gone download, because methods() covers everything since the server
    // started.
    EXPECT_EQ(srv.methods(), (std::vector<std::string>{"HEAD", "GET"}));

    auto g = download(testClient(), dir.file("x"), srv.url("/gone"));
    EXPECT_EQ(errText(*g), "server returned 404 Not Found");
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(g->Err().As<StatusCodeError>(), nullptr);
    EXPECT_EQ(g->Err().As<StatusCodeError>()->Code(), 404);
    EXPECT_EQ(g->HTTPResponse->Status, "404 Status") << "the server's own phrase is kept";
}

TEST(Download, NoFilename) {
    testServer srv;
    srv.handle("/", serveFile(srv, "x"));
    srv.handle("/dir/", serveFile(srv, "x"));
    srv.handle("/named",
               serveFile(srv, "x", {.extraHeaders = "Content-Disposition: attachment\r\n"}));
    // The first three URLs have no last element to use as a name. The URL of /named has one, but
    // its Content-Disposition carries no filename, and the test wants ErrNoFilename there too.
    for (const char* path : {"", "/", "/dir/", "/named"}) {
        SCOPED_TRACE(path);
        tempDir dir;
        auto r = download(testClient(), dir.path.string(), srv.url(path));
        EXPECT_EQ(r->Err(), ErrNoFilename);
        EXPECT_EQ(errText(*r), "no filename could be determined");
    }
}

TEST(Download, LastModified) {
    testServer srv;
    srv.handle("/dated",
               serveFile(srv, "abc",
                         {.extraHeaders = "Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n"}));
    srv.handle("/baddate", serveFile(srv, "abc", {.extraHeaders = "Last-Modified: yesterday\r\n"}));
    // A date that cannot be parsed is not an error: the download succeeds and the file keeps its
    // local time.
    struct {
        const char* path;
        bool ignore;
        bool wantSet;
    } cases[] = {{"/dated", false, true}, {"/dated", true, false}, {"/baddate", false, false}};
    for (auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.path) + (tc.ignore ? " ignored" : ""));
        tempDir dir;
        auto r = download(testClient(), dir.file("f"), srv.url(tc.path),
                          [&](Request& q) { q.IgnoreRemoteTime = tc.ignore; });
        EXPECT_EQ(errText(*r), "");
        struct stat st;
        ASSERT_EQ(::stat(dir.file("f").c_str(), &st), 0);
        // 1445412480 is Wed, 21 Oct 2015 07:28:00 GMT in Unix seconds. When the remote time is not
        // applied, the file carries the time of the test run, so the comparison is false.
        EXPECT_EQ(st.st_mtime == 1445412480, tc.wantSet);
        EXPECT_EQ(st.st_atime == 1445412480, tc.wantSet);
    }
}

TEST(Download, Checksum) {
    testServer srv;
    const std::string body = payload(70000);
    srv.handle("/QmSum", serveFile(srv, body));
    auto h = NewSHA256();
    h->Write(base::AsBytes(body));
    const base::Bytes good = h->Sum();
    // Flipping one bit is enough to make a sum of the right length that cannot match.
    base::Bytes bad = good;
    bad[0] ^= 1;
    struct {
        const char* name;
        base::Bytes sum;
        // Whether a file that fails the check is removed. The first case sets it too, showing that
        // a matching file is kept regardless.
        bool del;
        bool onDisk;  // the file already there, complete
        std::string wantErr;
        bool wantFile;
    } cases[] = {
        {"match", good, true, false, "", true},
        {"mismatch", bad, false, false, "checksum mismatch", true},
        {"mismatch, deleted", bad, true, false, "checksum mismatch", false},
        {"complete file on disk checked too", bad, true, true, "checksum mismatch", false},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        tempDir dir;
        if (tc.onDisk) writeFile(dir.file("QmSum"), body);
        // A hash object accumulates what is written to it, so every request gets a new one instead
        // of sharing h.
        auto r = download(testClient(), dir.path.string(), srv.url("/QmSum"),
                          [&](Request& q) { q.SetChecksum(NewSHA256(), tc.sum, tc.del); });
        EXPECT_EQ(errText(*r), tc.wantErr);
        EXPECT_EQ(fs::exists(dir.file("QmSum")), tc.wantFile);
    }
}

// The request goes to the relay with the host name unresolved.
TEST(Download, ThroughSOCKS5) {
    testServer srv;
    const std::string body = payload(90000);
    srv.handle("/ipfs/QmRelay", serveFile(srv, body));
    // The relay leads to the test server, whatever host name it is asked for.
    socksRelay relay(srv.port());
    Client c = NewClientWithProxy(SOCKS5Proxy{relay.addr()});
    c.HTTPClient->Proxy = {};
    tempDir dir;
    // Names under .invalid are reserved and never resolve, so looking the host up locally would
    // fail the download.
    auto r = download(c, dir.path.string(), "http://snapshots.invalid/ipfs/QmRelay");
    EXPECT_EQ(errText(*r), "");
    EXPECT_EQ(readFile(dir.file("QmRelay")), body);
    // A directory destination takes a HEAD and a GET, and the relay was asked for the host once
    // for each.
    EXPECT_EQ(relay.hosts(), (std::vector<std::string>{"snapshots.invalid", "snapshots.invalid"}));

    // With an HTTP proxy as well, the relay carries the connection to the proxy.
    c.HTTPClient->Proxy.HTTPProxy = "http://proxy.invalid:3128";
    tempDir dir2;
    auto p = download(c, dir2.file("f"), "http://snapshots.invalid/ipfs/QmRelay");
    EXPECT_EQ(errText(*p), "");
    EXPECT_EQ(readFile(dir2.file("f")), body);
    EXPECT_EQ(relay.hosts().back(), "proxy.invalid");
    // A full URL as the request target is the form used towards an HTTP proxy. The test server at
    // the far end of the relay plays that proxy.
    EXPECT_EQ(srv.requests().back().target, "http://snapshots.invalid/ipfs/QmRelay");
}

// The upper-case variable, which libcurl alone would not read, reaches the proxy.
TEST(Download, ThroughEnvironmentProxy) {
    // An ordinary test server stands in for the proxy and answers the request itself, so
    // gateway.invalid never has to exist.
    testServer proxy;
    const std::string body = payload(40000);
    proxy.handle("/ipfs/QmProxied", serveFile(proxy, body));
    // The lower-case variable could take the place of HTTP_PROXY, and a no_proxy list could exempt
    // the host, so the developer's own values must go first.
    for (const char* v : {"http_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(v);
    ::setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    // The environment has to be read during this call, because the variable is removed again
    // before the download starts.
    Client c = NewClientWithProxy(std::nullopt);
    ::unsetenv("HTTP_PROXY");
    tempDir dir;
    auto r = download(c, dir.path.string(), "http://gateway.invalid/ipfs/QmProxied");
    EXPECT_EQ(errText(*r), "");
    EXPECT_EQ(readFile(dir.file("QmProxied")), body);
    auto reqs = proxy.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().target, "http://gateway.invalid/ipfs/QmProxied");
    EXPECT_EQ(reqs.back().get("host"), "gateway.invalid");
}

TEST(Download, Cancel) {
    testServer srv;
    const std::string body = payload(100000);
    // The server stops after 30000 of 100000 bytes, so the download cannot finish before it is
    // cancelled.
    srv.handle("/slow", serveFile(srv, body, {.stallAt = 30000}));
    tempDir dir;
    auto [ctx, cancel] = WithCancel(Background());
    auto req = NewRequest(dir.file("f"), srv.url("/slow"));
    ASSERT_TRUE(req);
    // The loop below waits until the stalled part has arrived, so that cancel() hits a transfer in
    // mid-body. The IsComplete test ends the loop if the download fails early.
    auto r = testClient().Do(req->WithContext(ctx));
    while (r->BytesComplete() < 30000 && !r->IsComplete()) std::this_thread::sleep_for(1ms);
    cancel();
    // cancel() only signals the download, so Err is read after Done has fired.
    finish(r);
    EXPECT_EQ(r->Err(), ErrCanceled);
    EXPECT_EQ(errText(*r), "context canceled");

    // Cancelled before it starts: nothing is sent.
    size_t before = srv.requests().size();
    auto again = finish(testClient().Do(req->WithContext(ctx)));
    EXPECT_EQ(again->Err(), ErrCanceled);
    EXPECT_EQ(srv.requests().size(), before);
}

// A server or proxy that goes silent ends the try with an error, not a hang.
TEST(Download, Stalls) {
    testServer srv;
    srv.handle("/mute", serveFile(srv, payload(1000), {.stallHeaders = true}));
    srv.handle("/halfway", serveFile(srv, payload(100000), {.stallAt = 20000}));
    // The flag makes this relay accept connections and never answer the SOCKS5 handshake.
    socksRelay silent(srv.port(), true);
    struct {
        const char* name;
        std::string path;
        bool viaSilentProxy;
        std::string want;
    } cases[] = {
        {"no headers", "/mute", false, "nothing received for 300ms"},
        {"body stops", "/halfway", false, "nothing received for 300ms"},
        {"SOCKS5 proxy never answers", "/halfway", true, "timed out"},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Client c = testClient();
        // The two limits differ so that each case can be told by its message: the stall limit
        // covers silence once connected, the connect limit covers the proxy handshake.
        c.HTTPClient->StallTimeout = 300ms;
        c.HTTPClient->ConnectTimeout = 200ms;
        if (tc.viaSilentProxy) c.HTTPClient->SOCKS5 = SOCKS5Proxy{silent.addr()};
        tempDir dir;
        auto start = std::chrono::steady_clock::now();
        auto r = download(c, dir.file("f"), srv.url(tc.path));
        EXPECT_NE(errText(*r).find(tc.want), std::string::npos) << errText(*r);
        // Far above both limits to allow for a slow machine, yet below the 20 seconds after which
        // finish() gives up.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
}

TEST(Download, RequestFailures) {
    tempDir dir;
    // A port nothing listens on.
    int port;
    {
        // The listener is gone at the end of this block, which leaves a port number that was free
        // a moment ago and now refuses connections.
        listener l([](tcp::socket&) {});
        port = l.port();
    }
    auto refused =
        download(testClient(), dir.file("f"), "http://127.0.0.1:" + std::to_string(port) + "/x");
    EXPECT_NE(errText(*refused).find("connection refused"), std::string::npos) << errText(*refused);

    // NewRequest accepts the URL since it parses; the scheme is turned down later, by Do, and no
    // file is created.
    auto scheme = download(testClient(), dir.file("f"), "file:///etc/passwd");
    EXPECT_EQ(errText(*scheme), "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
    EXPECT_FALSE(fs::exists(dir.file("f")));

    // These fail while the URL is parsed, so no Request exists and Do is never reached.
    for (const char* bad : {"http://[::1/x", "http://bad host/x", "no scheme", ""}) {
        SCOPED_TRACE(bad);
        auto req = NewRequest(dir.path.string(), bad);
        ASSERT_FALSE(req);
        // Only the prefix is compared, because the reason after it differs from one bad URL to the
        // next.
        EXPECT_TRUE(req.error().Message().starts_with(std::string("parse \"") + bad + "\": "))
            << req.error().Message();
    }

    writeFile(dir.file("exists"), "x");
    // No server was started for this URL, so getting ErrFileExists shows that the file on disk was
    // checked before any connection was tried.
    auto skip = download(testClient(), dir.file("exists"), "http://127.0.0.1:1/x",
                         [](Request& q) { q.SkipExisting = true; });
    EXPECT_EQ(skip->Err(), ErrFileExists);
}

}  // namespace
}  // namespace plovek
