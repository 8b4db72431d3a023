/*
 * Drives a live RPC server over loopback sockets and checks the statuses, headers and bytes it
 * answers with. A typical test makes a fakeNode, whose handlers stand behind the server, then a
 * testServer, which fills the global config, listens on a free port and starts the server, and
 * then talks to that port through client or tlsClient. The handlers point back at the node, so the
 * node is declared first and outlives the server. Tests watch the handlers through the node's
 * counters and free the waiting ones by closing its release channel. Expected bodies come from ok
 * and fail, to which the server adds a newline. A few tests at the end call the server's helper
 * functions directly.
 */
#include "vornd/rpc/rpcserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/select.h"
#include "vornd/config/config.h"
#include "vornutil/certgen.h"
#include "zoltjson/chainsvrcmds.h"

namespace vornd::rpc {

using vornd::config::config;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using response = http::response<http::string_body>;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds the value of an Authorization header. The scheme goes in front exactly as given, blank
// included, so that a test can vary its case or spacing without touching the encoded login.
std::string basicAuth(std::string_view user, std::string_view pass,
                      std::string_view scheme = "Basic ") {
    std::string login = std::string(user) + ":" + std::string(pass);
    // Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock
    // also writes a terminating NUL, hence the extra byte. "user:pass" has 9 bytes: 4 * ((9 + 2) /
    // 3) + 1 = 13 bytes of room.
    std::string out(4 * ((login.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(login.data()),
                            static_cast<int>(login.size()));
    // The returned length leaves out the NUL, so this cuts it off: 13 bytes become 12 for
    // "user:pass". Left in, it would end up inside the header value.
    out.resize(static_cast<size_t>(n));
    return std::string(scheme) + out;
}

// These two must match what testServer writes into the config: user and pass are fixed there,
// limit and lpass are the defaults of serverOpts.
const std::string admin = basicAuth("user", "pass");
const std::string limited = basicAuth("limit", "lpass");

// The handlers behind the server: enough to see what ran, with what, and when.
struct fakeNode {
    // Returned by getblockcount. It is atomic because ConcurrentKeepAliveClients raises it from a
    // thread of its own while handlers read it.
    std::atomic<int64_t> height{7};
    // Raised by getconnectioncount, getinfo and getrawmempool. Tests compare it before and after a
    // request to tell whether a handler really ran, which the reply of a notification cannot show.
    std::atomic<int> counted{0};
    // Guards blocked and sawClose; whoever raises one of them notifies cv while holding it.
    std::mutex mu;
    std::condition_variable cv;
    // Counts entries into ping and is never lowered, so waitBlocked(n) asks for n entries since
    // the node was made, over all servers that share the node.
    int blocked = 0;
    // Counts the ping calls that ended because their client left, as opposed to those ended by
    // release.
    int sawClose = 0;
    // It is closed rather than sent on, so that one call frees all the handlers waiting in ping at
    // once.
    base::ChanPtr<std::monostate> release = base::MakeChan<std::monostate>();

    // Waits until n handlers are blocked in ping (or closed), at most a few seconds.
    bool waitBlocked(int n) {
        std::unique_lock lk(mu);
        // The predicate is tested before the first wait, so a notification sent earlier is not
        // missed. On a timeout its last value is returned, so a false result means fewer than n
        // arrived in time.
        return cv.wait_for(lk, 10s, [&] { return blocked >= n; });
    }
    // Like waitBlocked, but for handlers that were ended by their client's departure.
    bool waitClosed(int n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 10s, [&] { return sawClose >= n; });
    }

    // Builds the handlers by method name, each standing for one kind of outcome: a value, an
    // error, both, a wait, a throw or a result that cannot be encoded. Several capture this, so
    // the node must stay in place and alive while a server uses the table.
    rpcHandlerTable table() {
        auto str = [](std::string s) {
            // The text is captured by value because the handler runs long after str has returned.
            return [s](rpcServer&, const zoltjson::Cmd&, const closeChan&) {
                return rpcReply{rpcResult::Of(s), {}};
            };
        };
        rpcHandlerTable t;
        t["getblockcount"] = [this](rpcServer&, const zoltjson::Cmd&, const closeChan&) {
            return rpcReply{rpcResult::Of(height.load()), {}};
        };
        t["getconnectioncount"] = [this](rpcServer&, const zoltjson::Cmd&, const closeChan&) {
            return rpcReply{rpcResult::Of(int32_t(++counted)), {}};
        };
        // Blocks until released or until its client goes away.
        t["ping"] = [this](rpcServer&, const zoltjson::Cmd&, const closeChan& closed) {
            {
                // The count goes up before the wait, so when waitBlocked(n) returns, n handlers
                // are inside ping. The lock ends with this block; holding it through the wait
                // below would stop the other handlers from counting themselves and the test from
                // looking.
                std::lock_guard lk(mu);
                blocked++;
                cv.notify_all();
            }
            // Wait gives the index of the case that fired, in the order they were added: 0 for
            // release, 1 for the client's closed channel. Swapping the two Recv calls would make
            // sawClose count the wrong event.
            int fired = base::Select().Recv(release).Recv(closed).Wait();
            if (fired == 1) {
                std::lock_guard lk(mu);
                sawClose++;
                cv.notify_all();
            }
            // A reply with neither result nor error reaches the client as a null result.
            return rpcReply{};
        };
        t["validateaddress"] = [](rpcServer&, const zoltjson::Cmd& cmd, const closeChan&) {
            // As yields null when the command is a record of another type, so the answer shows
            // both that the right record was built and that its parameter arrived in it.
            auto* c = cmd.As<zoltjson::ValidateAddressCmd>();
            return rpcReply{rpcResult::Of(c ? "got " + c->Address : std::string("wrong record")),
                            {}};
        };
        t["getdifficulty"] = [](rpcServer&, const zoltjson::Cmd&, const closeChan&) {
            // A plain error without an RPC code; RequestAndBatchFraming expects it to be sent with
            // code -32603.
            return rpcReply{{}, base::New("disk on fire")};
        };
        t["getbestblockhash"] = [](rpcServer&, const zoltjson::Cmd&, const closeChan&) {
            // Result and error together: the reply is expected to carry both, not to drop one of
            // them.
            return rpcReply{rpcResult::Of(std::string("partial")),
                            zoltjson::AsError(zoltjson::NewRPCError(zoltjson::ErrRPCBlockNotFound,
                                                                    "Block not found"))};
        };
        t["getinfo"] = [this](rpcServer&, const zoltjson::Cmd&, const closeChan&) {
            // Counted before returning, since NaN has no form in JSON and the client sees an empty
            // answer: only the counter proves that the handler ran.
            ++counted;
            return rpcReply{rpcResult::Of(std::nan("")), {}};
        };
        t["getnetworkhashps"] = [](rpcServer&, const zoltjson::Cmd&, const closeChan&) -> rpcReply {
            // The lambda spells out its return type because a body that only throws would be
            // deduced to return void and would not fit the table.
            throw std::runtime_error("handler blew up");
        };
        // A large reply, counted.
        t["getrawmempool"] = [this](rpcServer&, const zoltjson::Cmd&, const closeChan&) {
            ++counted;
            // BatchReplyBound divides its limit by this same 300,000 to work out how many requests
            // to send, so the two numbers must change together.
            return rpcReply{rpcResult::Of(std::string(300'000, 'm')), {}};
        };
        // Fixed answers for methods that differ in who may call them or in which thread runs them;
        // what they return does not matter beyond telling them apart.
        t["sendrawtransaction"] = str("sent");
        t["submitblock"] = str("submitted");
        t["stop"] = str("stopping");
        t["getpeerinfo"] = str("peers");
        t["getblocktemplate"] = str("template");
        return t;
    }
};

// What a test may change about its server. The limited credentials match the constant limited
// above, so a test that changes them must build its own header.
struct serverOpts {
    int32_t maxClients = 10;
    uint32_t timeout = 10;
    std::string limitUser = "limit";
    std::string limitPass = "lpass";
    uint32_t blockSize = 32'000'000;
    // Left null, the server speaks plain HTTP.
    std::shared_ptr<tlsServerConfig> tls;
    // The sets of methods that may skip the handler threads default to the server's own. Tests
    // clear one to get a server that hands those methods over, and compare the two.
    std::set<std::string, std::less<>> quick = rpcQuickMethods();
    std::set<std::string, std::less<>> alone = rpcAloneMethods();
};

// Owns a started server together with its table and method sets. Constructing one replaces the
// global config, so in a test with several servers the config of the last one is in place
// afterwards.
class testServer {
  public:
    explicit testServer(fakeNode& node, serverOpts o = {})
        : table_(node.table()), quick_(std::move(o.quick)), alone_(std::move(o.alone)) {
        auto c = std::make_shared<config>();
        c->rpcuser = "user";
        c->rpcpass = "pass";
        c->rpclimituser = o.limitUser;
        c->rpclimitpass = o.limitPass;
        c->rpcmaxclients = o.maxClients;
        c->rpcauthtimeout = o.timeout;
        c->excessiveblocksize = o.blockSize;
        // The config is published before the server is constructed and started, so that the server
        // never runs with the settings of an earlier test.
        vornd::config::cfg = c;
        rpcserverConfig rc;
        rc.RPCAuthTimeout = o.timeout;
        // Port 0 lets the system pick a free port, so that several servers can live in one test
        // without clashing.
        auto l = listenRPC("tcp4", "127.0.0.1:0", o.tls);
        // An EXPECT and not an ASSERT, because gtest's fatal assertions return from the function
        // and cannot be used in a constructor.
        EXPECT_TRUE(l) << l.error().Message();
        // The port must be read here, before the listener is moved into the server's config on the
        // next line.
        port = l->Port();
        rc.Listeners.push_back(std::move(*l));
        srv = std::make_unique<rpcServer>(std::move(rc), table_, quick_, alone_);
        srv->Start();
    }

    uint16_t port = 0;

  private:
    rpcHandlerTable table_;
    std::set<std::string, std::less<>> quick_;
    std::set<std::string, std::less<>> alone_;

  public:
    // Declared after the table and the two sets, so it is destroyed before them and cannot outlive
    // what it was built from.
    std::unique_ptr<rpcServer> srv;
};

// A keep-alive HTTP client over plain TCP or TLS.
template <class Stream>
class basicClient {
  public:
    // Passes its arguments on to the stream: an io_context for a plain socket, an io_context and a
    // TLS context for a TLS stream. Connecting is left to the caller.
    template <class... Args>
    explicit basicClient(Args&&... args) : s_(std::forward<Args>(args)...) {}

    Stream& stream() { return s_; }

    // Writes one request without waiting for the answer, so that a test can leave many requests
    // open at once. The error returned is that of the write alone and says nothing of the server's
    // reply.
    error_code send(http::verb verb, std::string_view target, std::string body,
                    const std::optional<std::string>& auth,
                    std::vector<std::pair<std::string, std::string>> extra = {}) {
        // 11 stands for HTTP/1.1, where the connection stays open by default; the tests that reuse
        // a client rely on this.
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, "127.0.0.1");
        // Without a value the header is left out altogether, which is another case than a header
        // with wrong content.
        if (auth) req.set(http::field::authorization, *auth);
        for (auto& [k, v] : extra) req.set(k, v);
        req.body() = std::move(body);
        // Sets Content-Length from the body, so it has to come after the body is in place.
        req.prepare_payload();
        error_code ec;
        http::write(s_, req, ec);
        return ec;
    }

    // Reads exactly one reply. Bytes received beyond it stay in buf_ for the next call, which is
    // what lets the pipelining test read four replies one after another.
    base::Result<response> read() {
        http::response_parser<http::string_body> p;
        p.body_limit(boost::none);  // large batch replies
        error_code ec;
        http::read(s_, buf_, p, ec);
        // Ends of stream come back as an error as well, so a connection closed without an answer
        // is a failed result and not an empty reply.
        if (ec) return base::Fail(base::New(ec.message()));
        return p.release();
    }

    // One POST and its reply.
    base::Result<response> post(std::string body, const std::optional<std::string>& auth = admin,
                                std::string_view target = "/", http::verb verb = http::verb::post) {
        if (auto ec = send(verb, target, std::move(body), auth))
            return base::Fail(base::New(ec.message()));
        return read();
    }

    // Sends bytes exactly as given, for requests the library would refuse to build. The write
    // error is dropped because a server may answer and close before taking everything; tests judge
    // by what they read afterwards.
    void raw(std::string_view bytes) {
        error_code ec;
        asio::write(s_, asio::buffer(bytes.data(), bytes.size()), ec);
    }

    // True when the server ends the connection (before sending anything more).
    bool closedByServer() {
        // Blocks until a byte or the end of the stream arrives. A single byte is enough to say no.
        // It reads the stream itself and not buf_, so the reply before it must have been read in
        // full.
        char c;
        error_code ec;
        size_t n = s_.read_some(asio::buffer(&c, 1), ec);
        return n == 0 && ec;
    }

  private:
    Stream s_;
    beast::flat_buffer buf_;
};

// A plain client that is connected once constructed; a failed connect throws.
class client : public basicClient<tcp::socket> {
  public:
    explicit client(uint16_t port) : basicClient<tcp::socket>(io_) {
        stream().connect({asio::ip::make_address("127.0.0.1"), port});
    }

  private:
    // It must be static: the base class is constructed before any member of client, so an ordinary
    // member would not exist yet when its socket takes it. Only blocking calls are made, so
    // nothing ever runs the context.
    static inline asio::io_context io_;
};

// Parameters and id are pasted in as raw JSON, so a string id brings its own quotes: "\"x\"" gives
// "id":"x", while "null" and "true" give those literals. The doubled braces are the format
// library's way to write one brace.
std::string rpc(std::string_view method, std::string_view params = "[]", std::string_view id = "1",
                std::string_view version = "1.0") {
    return fmt::format(R"({{"jsonrpc":"{}","method":"{}","params":{},"id":{}}})", version, method,
                       params, id);
}

// The expected reply to a successful request, to the byte, so the order of the members counts too.
// ok("7") gives {"jsonrpc":"1.0","result":7,"error":null,"id":1}. The result is raw JSON, and
// callers add the newline that ends a body.
std::string ok(std::string_view result, std::string_view id = "1",
               std::string_view version = "1.0") {
    return fmt::format(R"({{"jsonrpc":"{}","result":{},"error":null,"id":{}}})", version, result,
                       id);
}

// The expected reply to a failed request. The message is pasted between quotes unescaped, so one
// that contains quotes must be passed already escaped, as the "method not a string" case does.
std::string fail(int code, std::string_view msg, std::string_view id = "1",
                 std::string_view version = "1.0") {
    return fmt::format(
        R"({{"jsonrpc":"{}","result":null,"error":{{"code":{},"message":"{}"}},"id":{}}})", version,
        code, msg, id);
}

// -----------------------------------------------------------------------------------

TEST(RPCServer, ElevenConcurrentRequestsTheLastGets503) {
    fakeNode node;
    testServer ts(node);
    std::vector<std::unique_ptr<client>> clients;
    // Ten is the default of maxClients, so these clients take every slot there is.
    for (int i = 0; i < 10; i++) {
        clients.push_back(std::make_unique<client>(ts.port));
        ASSERT_FALSE(clients.back()->send(http::verb::post, "/", rpc("ping"), admin));
    }
    // Needed before the eleventh request: a request that was merely written may not hold its slot
    // yet, and the eleventh could then be served.
    ASSERT_TRUE(node.waitBlocked(10));

    client eleventh(ts.port);
    auto res = eleventh.post(rpc("getblockcount"));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->result_int(), 503);
    EXPECT_EQ(res->body(), "503 Too busy.  Try again later.\n");
    EXPECT_EQ((*res)[http::field::content_type], "text/plain; charset=utf-8");

    // Websocket connections are not counted.
    client ws(ts.port);
    // The request does not ask for an upgrade, so 400 is the right answer. What matters is that it
    // is not 503 although all slots are taken.
    auto wsRes = ws.post("", admin, "/ws", http::verb::get);
    ASSERT_TRUE(wsRes);
    EXPECT_EQ(wsRes->result_int(), 400);
    EXPECT_EQ(wsRes->body(), "400 Bad Request.\n");

    node.release->Close();
    for (auto& c : clients) {
        auto r = c->read();
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->body(), ok("null") + "\n");
    }
    // The slots are free again.
    auto again = clients[0]->post(rpc("getblockcount"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body(), ok("7") + "\n");
}

// The scheme has to match exactly, in case and with a single blank. A refused login is an HTTP 401
// with a challenge header, but a limited user calling a forbidden method gets HTTP 200 with the
// error inside the JSON reply.
TEST(RPCServer, Authentication) {
    fakeNode node;
    testServer ts(node);
    struct {
        const char* name;
        std::optional<std::string> header;
        int status;
        std::string body;  // for 200
    } cases[] = {
        {"none", std::nullopt, 401, ""},
        {"admin", admin, 200, ok("\"stopping\"")},
        {"lower-case scheme", basicAuth("user", "pass", "basic "), 401, ""},
        {"two blanks", basicAuth("user", "pass", "Basic  "), 401, ""},
        {"wrong password", basicAuth("user", "nope"), 401, ""},
        {"limited user", limited, 200, fail(-8, "limited user not authorized for this method")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A connection for each case, so that no outcome depends on the login tried before it.
        client cl(ts.port);
        auto res = cl.post(rpc("stop"), c.header);
        ASSERT_TRUE(res) << res.error().Message();
        EXPECT_EQ(res->result_int(), c.status);
        if (c.status == 401) {
            EXPECT_EQ(res->body(), "401 Unauthorized.\n");
            EXPECT_EQ((*res)[http::field::www_authenticate], "Basic realm=\"vornd RPC\"");
        } else {
            EXPECT_EQ(res->body(), c.body + "\n");
            EXPECT_EQ((*res)[http::field::content_type], "application/json");
        }
    }
    // A wrong header on the websocket path is refused too; none is let through.
    client ws(ts.port);
    auto bad = ws.post("", basicAuth("user", "nope"), "/ws", http::verb::get);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->result_int(), 401);
    client ws2(ts.port);
    // With no header at all the request passes the login check on this path and fails only for
    // want of an upgrade, hence 400 and not 401.
    auto none = ws2.post("", std::nullopt, "/ws", http::verb::get);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->result_int(), 400);
}

// When both pairs of credentials are the same, the login gets the lesser rights: the user may log
// in, but stop is refused.
TEST(RPCServer, EqualCredentialsMakeTheLimitedUser) {
    fakeNode node;
    serverOpts o;
    o.limitUser = "user";
    o.limitPass = "pass";
    testServer ts(node, o);
    client c(ts.port);
    auto res = c.post(rpc("stop"), admin);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), fail(-8, "limited user not authorized for this method") + "\n");
}

TEST(RPCServer, LimitedUserTable) {
    fakeNode node;
    testServer ts(node);
    struct {
        std::string body;
        std::string reply;
    } cases[] = {
        {rpc("sendrawtransaction", R"(["00"])"), ok("\"sent\"")},
        {rpc("submitblock", R"(["00"])"), ok("\"submitted\"")},
        {rpc("getblockcount"), ok("7")},
        {rpc("stop"), fail(-8, "limited user not authorized for this method")},
        {rpc("getpeerinfo"), fail(-8, "limited user not authorized for this method")},
        {rpc("getblocktemplate"), fail(-8, "limited user not authorized for this method")},
        // Refused even without an id, answered with id null.
        {R"({"jsonrpc":"1.0","method":"stop","params":[]})",
         fail(-8, "limited user not authorized for this method", "null")},
        // Allowed notifications stay unanswered.
        {R"({"jsonrpc":"1.0","method":"getblockcount","params":[]})", ""},
    };
    client c(ts.port);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.body);
        auto res = c.post(tc.body, limited);
        ASSERT_TRUE(res) << res.error().Message();
        // An unanswered notification still gets an HTTP reply, whose body is the newline alone;
        // that is why an empty reply is compared as "\n".
        EXPECT_EQ(res->body(), tc.reply + "\n");
    }
}

// Pins how single requests and batches are told apart, parsed, run and answered, mostly to the
// byte.
TEST(RPCServer, RequestAndBatchFraming) {
    fakeNode node;
    testServer ts(node);
    // A batch element that is not an object gets an error of its own with id null, as there is no
    // id to take from it, and the other elements are still answered.
    const std::string badElem = fail(
        -32600, "Invalid request: json: cannot unmarshal number into a request object", "null");
    // A missing or null id means that the handler does not run, while a boolean id lets it run but
    // yields no answer. A blank before the bracket makes the server treat the body as a single
    // request, so the array fails to parse. The last id is 2^53 + 1, which a double would round to
    // 9007199254740992, so it shows that ids are not passed through one.
    struct {
        const char* name;
        std::string body;
        std::string reply;  // exact, or a prefix when prefix is set
        int runs = 0;       // getconnectioncount / getinfo runs
        bool prefix = false;
    } cases[] = {
        {"single", rpc("getblockcount"), ok("7")},
        {"params absent", R"({"jsonrpc":"1.0","method":"getblockcount","id":"a"})",
         ok("7", "\"a\"")},
        {"params null", R"({"jsonrpc":"1.0","method":"getblockcount","params":null,"id":1})",
         fail(-32600, "Invalid request: malformed")},
        {"params not a list", R"({"jsonrpc":"2.0","method":"getblockcount","params":{},"id":2})",
         fail(-32600, "Invalid request: malformed", "2", "2.0")},
        {"no method", R"({"jsonrpc":"1.0","params":[],"id":1})",
         fail(-32600, "Invalid request: malformed")},
        {"no id is not run", R"({"jsonrpc":"1.0","method":"getconnectioncount","params":[]})", ""},
        {"null id is not run", rpc("getconnectioncount", "[]", "null"), ""},
        {"boolean id runs unanswered", rpc("getconnectioncount", "[]", "true"), "", 1},
        {"version 3.0", rpc("getblockcount", "[]", "1", "3.0"), ok("7")},
        {"version 2.0", rpc("getblockcount", "[]", "1", "2.0"), ok("7", "1", "2.0")},
        {"empty batch", "[]",
         R"({"jsonrpc":"2.0","result":null,"error":{"code":-32600,"message":"Invalid request: empty batch"},"id":null})"},
        {"batch of 5 and a request", "[5," + rpc("getblockcount", "[]", "1", "2.0") + "]",
         "[" + badElem + "," + ok("7", "1", "2.0") + "]"},
        {"batch of notifications",
         "[" + rpc("getconnectioncount", "[]", "null") + "," +
             R"({"method":"getconnectioncount","params":[]})" + "]",
         ""},
        {"batch keeps order, skips notifications",
         "[" + rpc("getblockcount", "[]", "\"x\"") + "," + rpc("getconnectioncount", "[]", "null") +
             "," + rpc("validateaddress", R"(["q"])", "3") + "]",
         "[" + ok("7", "\"x\"") + "," + ok("\"got q\"", "3") + "]"},
        {"leading blank before a batch", " [" + rpc("getblockcount") + "]",
         fail(-32700, "Failed to parse request: json: cannot unmarshal array into a request object",
              "null")},
        {"not JSON", "{\"method\":",
         R"({"jsonrpc":"1.0","result":null,"error":{"code":-32700,"message":"Failed to parse request: )",
         0, true},
        {"broken batch", "[1,",
         R"({"jsonrpc":"2.0","result":null,"error":{"code":-32700,"message":"Failed to parse request: )",
         0, true},
        {"empty body", "",
         R"({"jsonrpc":"1.0","result":null,"error":{"code":-32700,"message":"Failed to parse request: )",
         0, true},
        {"method not a string", R"({"method":5,"params":[],"id":1})",
         fail(
             -32700,
             R"(Failed to parse request: json: cannot unmarshal number into request member \"method\" of type string)",
             "null")},
        {"unknown method", rpc("nosuchmethod"), fail(-32601, "Method not found")},
        {"authenticate over HTTP", rpc("authenticate", R"(["u","p"])"),
         fail(-32601, "Method not found")},
        {"registered, no HTTP handler", rpc("getaddednodeinfo", "[true]"),
         fail(-32601, "Method not found")},
        {"wallet method", rpc("getbalance"),
         fail(-1, "This implementation does not implement wallet commands")},
        {"unimplemented", rpc("getwork"), fail(-1, "Command unimplemented")},
        {"wrong count", rpc("getblockcount", "[1]"),
         fail(-8, "Failed to parse request: wrong number of params (expected 0, received 1)")},
        {"wrong type", rpc("validateaddress", "[5]"),
         fail(-8,
              "Failed to parse request: parameter #1 'address' must be type string (got number)")},
        {"record reaches the handler", rpc("validateaddress", R"(["abc"])"), ok("\"got abc\"")},
        {"plain error", rpc("getdifficulty"), fail(-32603, "disk on fire")},
        {"result and error", rpc("getbestblockhash"),
         R"({"jsonrpc":"1.0","result":"partial","error":{"code":-5,"message":"Block not found"},"id":1})"},
        {"result that cannot be encoded", rpc("getinfo"), "", 1},
        {"exact id", rpc("getblockcount", "[]", "9007199254740993"), ok("7", "9007199254740993")},
    };
    // One connection serves all the cases, which also shows that no malformed body makes the
    // server close it.
    client c(ts.port);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        int before = node.counted.load();
        auto res = c.post(tc.body);
        ASSERT_TRUE(res) << res.error().Message();
        EXPECT_EQ(res->result_int(), 200);
        if (tc.prefix) {
            // The text after the prefix comes from the JSON parser and is not pinned; the null id
            // behind it is.
            EXPECT_THAT(res->body(), StartsWith(tc.reply));
            EXPECT_THAT(res->body(), HasSubstr(R"("id":null})"));
        } else {
            EXPECT_EQ(res->body(), tc.reply + "\n");
            // One more than the reply, for the newline.
            EXPECT_EQ(res->at(http::field::content_length), std::to_string(tc.reply.size() + 1));
        }
        EXPECT_EQ(node.counted.load() - before, tc.runs);
    }
}

// Only the exact path /ws, with or without a query, is the websocket endpoint. /ws/ and /wsx are
// ordinary paths, and on those neither the path nor the verb matters.
TEST(RPCServer, RoutingAndMethods) {
    fakeNode node;
    testServer ts(node);
    client c(ts.port);
    struct {
        std::string target;
        http::verb verb;
    } cases[] = {
        {"/", http::verb::post},     {"/anything", http::verb::post}, {"/ws/", http::verb::post},
        {"/wsx", http::verb::post},  {"/", http::verb::get},          {"/", http::verb::put},
        {"/?q=1", http::verb::post},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.target);
        auto res = c.post(rpc("getblockcount"), admin, tc.target, tc.verb);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body(), ok("7") + "\n");
    }
    for (std::string target : {"/ws", "/ws?x=1"}) {
        // A plain POST to the websocket path is answered with 400, and each target gets a
        // connection of its own.
        client ws(ts.port);
        auto res = ws.post(rpc("getblockcount"), admin, target);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), 400) << target;
    }
}

// Requests that need no waiting handler are answered on the connection's thread, byte for
// byte as the handler threads answer them; the rest still go to a handler thread, so
// a waiting handler holds up no other client.
TEST(RPCServer, QuickRequestsSkipTheHandlerThreads) {
    fakeNode node;
    testServer ts(node);
    serverOpts noQuick, roomy;
    // With no quick methods this server hands getblockcount and its like to a handler thread,
    // which gives the answers to compare with.
    noQuick.quick.clear();
    // The later part holds up to 33 pings open and needs one more slot for the quick request; the
    // default of ten would refuse them with 503.
    roomy.maxClients = 64;
    testServer hopping(node, noQuick), busy(node, roomy);
    client c(ts.port), h(hopping.port);
    // Writes out status line, headers and body, so a difference in any header fails the comparison
    // too.
    auto text = [](const response& r) {
        std::ostringstream os;
        os << r;
        return os.str();
    };
    // Blanks after the JSON change nothing but the size. The same quick method is then handed
    // over, which shows that a large body is not dealt with on the connection's thread.
    std::string padded = rpc("getblockcount") + std::string(20'000, ' ');
    struct {
        std::string name;
        std::string body;
        std::optional<std::string> auth;
        // Zero in both columns marks requests that are answered before any handler is needed, such
        // as parse errors, unknown methods and refusals of the limited user.
        uint64_t hops, hopsWithout;  // with and without the quick methods
    } cases[] = {
        {"quick method", rpc("getblockcount"), admin, 0, 1},
        {"quick method's error", rpc("getdifficulty"), admin, 0, 1},
        {"result with error", rpc("getbestblockhash"), admin, 0, 1},
        {"limited user", rpc("getblockcount"), limited, 0, 1},
        {"limited user refused", rpc("getcurrentnet"), limited, 0, 0},
        {"notification", rpc("getblockcount", "[]", "null"), admin, 0, 1},
        {"bad params", rpc("getblockcount", "[1]"), admin, 0, 1},
        {"parse error", "{", admin, 0, 0},
        {"empty body", "", admin, 0, 0},
        {"unknown method", rpc("nosuchmethod"), admin, 0, 0},
        {"wallet method", rpc("getbalance"), admin, 0, 0},
        {"waiting method", rpc("validateaddress", R"(["a"])"), admin, 1, 1},
        {"batch", "[" + rpc("getblockcount") + "]", admin, 1, 1},
        {"large body", padded, admin, 1, 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // handedOff is a running total, so each case looks at the difference.
        uint64_t before = ts.srv->handedOff(), hopBefore = hopping.srv->handedOff();
        auto got = c.post(tc.body, tc.auth);
        auto want = h.post(tc.body, tc.auth);
        ASSERT_TRUE(got) << got.error().Message();
        ASSERT_TRUE(want) << want.error().Message();
        EXPECT_EQ(text(*got), text(*want));
        EXPECT_EQ(ts.srv->handedOff() - before, tc.hops);
        EXPECT_EQ(hopping.srv->handedOff() - hopBefore, tc.hopsWithout);
    }

    // Waiting handlers hold handler threads, never the connections' threads: more of
    // them than there are I/O threads leave the quick requests served.
    const int n =
        static_cast<int>(std::clamp(2 * std::thread::hardware_concurrency(), 2u, 32u)) + 1;
    std::vector<std::unique_ptr<client>> waiting;
    for (int i = 0; i < n; i++) {
        waiting.push_back(std::make_unique<client>(busy.port));
        ASSERT_FALSE(waiting.back()->send(http::verb::post, "/", rpc("ping"), admin));
    }
    ASSERT_TRUE(node.waitBlocked(n));
    client q(busy.port);
    // Asked from another thread, so that a server that does stall fails the test after ten seconds
    // and does not hang it.
    auto quick = std::async(std::launch::async, [&] { return q.post(rpc("getblockcount")); });
    bool served = quick.wait_for(10s) == std::future_status::ready;
    // The handlers are freed before the result is checked. If the assertion returned first, the
    // destructor of the future would wait for a request that nothing could finish.
    node.release->Close();
    ASSERT_TRUE(served);
    auto res = quick.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), ok("7") + "\n");
    for (auto& w : waiting) ASSERT_TRUE(w->read());
}

// An alone method runs on its connection's thread while that thread serves no other
// connection, and answers as a handler thread does; once connections outnumber the
// threads, those that share one hop again.
TEST(RPCServer, AloneMethodsRunOnAThreadOfTheirOwn) {
    fakeNode node;
    testServer ts(node);
    serverOpts noAlone;
    // This server hands sendrawtransaction over and so gives the answer a handler thread would
    // produce.
    noAlone.alone.clear();
    testServer hopping(node, noAlone);
    auto text = [](const response& r) {
        std::ostringstream os;
        os << r;
        return os.str();
    };
    const std::string send = rpc("sendrawtransaction", R"(["00"])");
    client h(hopping.port);
    auto want = h.post(send);
    ASSERT_TRUE(want) << want.error().Message();
    // Confirms that the comparison answer really came from a handler thread; otherwise the test
    // would compare two equal paths.
    EXPECT_EQ(hopping.srv->handedOff(), 1u);

    // The first context also holds the listener: n - 1 connections have one each.
    const int n = static_cast<int>(std::clamp(2 * std::thread::hardware_concurrency(), 2u, 32u));
    std::vector<std::unique_ptr<client>> clients;
    for (int i = 0; i < n - 1; i++) clients.push_back(std::make_unique<client>(ts.port));
    for (auto& c : clients) {
        auto got = c->post(send);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(text(*got), text(*want));
    }
    EXPECT_EQ(ts.srv->handedOff(), 0u);
    // Other methods hop as before.
    ASSERT_TRUE(clients.front()->post(rpc("validateaddress", R"(["a"])")));
    // Exactly one in total, from validateaddress; the sends before it added none.
    EXPECT_EQ(ts.srv->handedOff(), 1u);

    // One connection more than can each have a thread to itself, so one thread now serves two.
    clients.push_back(std::make_unique<client>(ts.port));
    for (auto& c : clients) ASSERT_TRUE(c->post(send));
    // One hand-over was counted before this round. Depending on whether one or both of the
    // connections that share a thread hop, the round adds one or two, hence 2 or 3.
    EXPECT_GE(ts.srv->handedOff(), 2u);
    EXPECT_LE(ts.srv->handedOff(), 3u);
}

TEST(RPCServer, PipelinedRequestsAnsweredInOrder) {
    fakeNode node;
    testServer ts(node);
    client c(ts.port);
    auto req = [](std::string body) {
        return fmt::format(
            "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: {}\r\nContent-Length: {}\r\n\r\n{}",
            admin, body.size(), body);
    };
    // A chunked body among them ends where its last chunk does, not at the buffer's end.
    auto chunked = [](std::string body) {
        // The chunk size is written in hexadecimal, as the chunked coding demands. The chunk of
        // size 0 and the empty line after it end the body.
        return fmt::format(
            "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: {}\r\nTransfer-Encoding: chunked\r\n\r\n"
            "{:x}\r\n{}\r\n0\r\n\r\n",
            admin, body.size(), body);
    };
    // All four requests go out in one write. The second is handed to a handler thread while the
    // others are quick, so the order of the replies shows that a later quick request does not
    // overtake a slower one.
    c.raw(req(rpc("getblockcount", "[]", "1")) + req(rpc("validateaddress", R"(["p"])", "2")) +
          chunked(rpc("getblockcount", "[]", "3")) + req(rpc("getblockcount", "[]", "4")));
    for (auto want : {ok("7", "1"), ok("\"got p\"", "2"), ok("7", "3"), ok("7", "4")}) {
        auto r = c.read();
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->body(), want + "\n");
    }
    // Expect: 100-continue is answered before the body is sent.
    c.raw(
        fmt::format("POST / HTTP/1.1\r\nHost: x\r\nAuthorization: {}\r\nExpect: 100-continue\r\n"
                    "Content-Length: {}\r\n\r\n",
                    admin, rpc("getblockcount").size()));
    {
        // Takes the interim response by its header alone. A buffer of its own is enough: the body
        // has not been sent, so no final reply can have been read along with it.
        http::response_parser<http::empty_body> p;
        beast::flat_buffer b;
        error_code ec;
        http::read_header(c.stream(), b, p, ec);
        ASSERT_FALSE(ec);
        EXPECT_EQ(p.get().result_int(), 100);
    }
    c.raw(rpc("getblockcount"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), ok("7") + "\n");
}

TEST(RPCServer, CloseSignalFiresWhenTheClientLeaves) {
    fakeNode node;
    testServer ts(node);
    {
        // The socket closes at the end of this block while ping still waits. Nothing closes
        // release in this test, so only the client's departure can end the handler.
        client c(ts.port);
        ASSERT_FALSE(c.send(http::verb::post, "/", rpc("ping"), admin));
        ASSERT_TRUE(node.waitBlocked(1));
    }
    EXPECT_TRUE(node.waitClosed(1));
    client other(ts.port);
    auto res = other.post(rpc("getblockcount"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), ok("7") + "\n");
}

TEST(RPCServer, StopTwiceAndRequestsAfterStop) {
    fakeNode node;
    testServer ts(node);
    client c(ts.port);
    // Makes sure that the connection was accepted before Stop; one still waiting to be accepted
    // would not show what happens to an open connection.
    ASSERT_TRUE(c.post(rpc("getblockcount")));

    // The log goes to standard output, so capturing that is how the test sees it. The second Stop
    // returns no error either and only logs that a shutdown is already under way.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ts.srv->Stop());
    EXPECT_FALSE(ts.srv->Stop());
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, HasSubstr("RPC server shutting down"));
    EXPECT_THAT(log, HasSubstr("RPC server shutdown complete"));
    EXPECT_THAT(log, HasSubstr("RPC server is already in the process of shutting down"));

    // The open connection gets an empty reply and nothing runs; no new one is taken.
    int before = node.counted.load();
    auto res = c.post(rpc("getconnectioncount"));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->result_int(), 200);
    // Completely empty, without even the newline that a notification's reply has.
    EXPECT_EQ(res->body(), "");
    EXPECT_EQ(node.counted.load(), before);
    asio::io_context io;
    tcp::socket s(io);
    error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), ts.port}, ec);
    EXPECT_TRUE(ec);
}

// -----------------------------------------------------------------------------------
// Transport and bad input.

struct testCert {
    // The pair does double duty: the server presents the certificate, and clientContext trusts it
    // as its authority.
    std::string cert, key;
    testCert() {
        auto p = vornutil::NewTLSCertPair("vornd test", std::chrono::system_clock::now() + 24h, {});
        EXPECT_TRUE(p);
        cert.assign(p->cert.begin(), p->cert.end());
        key.assign(p->key.begin(), p->key.end());
    }
};

using tlsClient = basicClient<asio::ssl::stream<tcp::socket>>;

// Connects and shakes hands with TLS limited to [minV, maxV]; the error, if any.
error_code tlsConnect(tlsClient& c, uint16_t port) {
    error_code ec;
    // The TCP socket below the TLS layer is connected first, as the handshake needs an open
    // transport.
    beast::get_lowest_layer(c.stream()).connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return ec;
    c.stream().handshake(asio::ssl::stream_base::client, ec);
    return ec;
}

// Equal bounds pin the client to a single protocol version, so the outcome of the handshake tells
// whether the server accepts just that one.
asio::ssl::context clientContext(const testCert& tc, int minV, int maxV) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.add_certificate_authority(asio::buffer(tc.cert));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    // OpenSSL's usual security level can rule out TLS 1.0 and 1.1 on the client's side already.
    // With the level and the cipher list opened up, a failed handshake is the server's refusal and
    // not the client's.
    SSL_CTX_set_security_level(ctx.native_handle(), 0);
    SSL_CTX_set_cipher_list(ctx.native_handle(), "ALL:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx.native_handle(), minV);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), maxV);
    return ctx;
}

TEST(RPCServer, TLS) {
    testCert tc;
    auto tls = newTLSServerConfig(tc.cert, tc.key);
    ASSERT_TRUE(tls) << tls.error().Message();
    fakeNode node;
    serverOpts o;
    o.tls = *tls;
    testServer ts(node, o);
    asio::io_context io;
    struct {
        const char* name;
        int minV, maxV;
        bool works;
    } cases[] = {
        {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, true},
        {"TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION, true},
        {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, false},
        {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = clientContext(tc, c.minV, c.maxV);
        tlsClient cl(io, ctx);
        auto ec = tlsConnect(cl, ts.port);
        // Success or failure has to match the case; the message shows the reason when it does not.
        EXPECT_EQ(!ec, c.works) << ec.message();
        if (ec) continue;
        for (int i = 0; i < 2; i++) {  // keep-alive
            auto res = cl.post(rpc("getblockcount"));
            ASSERT_TRUE(res) << res.error().Message();
            EXPECT_EQ(res->body(), ok("7") + "\n");
        }
    }
    // Plain HTTP to a TLS listener gets nowhere.
    client plain(ts.port);
    // The bytes are no TLS handshake, so no HTTP reply comes back and the read fails.
    EXPECT_FALSE(plain.post(rpc("getblockcount")));

    // An unusable key is reported when the config is made, before any client connects.
    auto bad = newTLSServerConfig(tc.cert, "not a key");
    EXPECT_FALSE(bad);
}

TEST(RPCServer, BadInputLeavesTheServerServing) {
    fakeNode node;
    // One client slot: every misbehaving client must give its slot back.
    serverOpts o;
    o.maxClients = 1;
    // One second, in order to keep the stalling cases short.
    o.timeout = 1;
    o.blockSize = 1000;
    testServer ts(node, o);
    const uint64_t cap = ts.srv->maxRequestBody();
    // Twice the block size plus 1 MiB: 2,000 + 1,048,576 = 1,050,576 bytes.
    EXPECT_EQ(cap, 2 * 1000 + (1 << 20));
    const std::string hdr = "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: " + admin + "\r\n";

    // Clients that stall or leave are closed after the inactivity limit, in parallel.
    struct stall {
        const char* name;
        std::string bytes;
        bool leave;  // end our side right after sending
    };
    auto run = [&](const stall& s) {
        SCOPED_TRACE(s.name);
        client c(ts.port);
        // This one completes an exchange first, so it tests the limit between requests; the others
        // stall before or within their first request.
        if (std::string_view(s.name) == "idle keep-alive") {
            auto r = c.post(rpc("getblockcount"));
            ASSERT_TRUE(r);
        }
        c.raw(s.bytes);
        // A leaver half-closes and waits to be closed, so that the server has seen it
        // leave before the next client comes; otherwise it could take the slot later.
        if (s.leave) c.stream().shutdown(tcp::socket::shutdown_send);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.closedByServer());
        // Five seconds for a limit of one leave room for a slow machine and still tell an enforced
        // limit from none.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    };
    // Those that never hold a client slot run side by side.
    stall early[] = {
        {"silent connection", "", false},
        {"slow header", "POST / HTTP/1.1\r\nHost: x\r\n", false},
        {"leaves mid-header", "POST / HTTP/1.1\r\nHo", true},
        {"idle keep-alive", "", false},
    };
    std::vector<std::future<void>> done;
    for (const auto& s : early) done.push_back(std::async(std::launch::async, run, s));
    for (auto& f : done) f.get();
    // The server learns of a departure a moment after it: wait for the slot to come back,
    // and then for the probe's own departure, so that the next client finds it free.
    auto slotFree = [&] {
        // At most 300 tries, 10 ms apart. The probe is itself a client that takes the only slot,
        // so its connection ends with the inner block before the slot is checked again.
        for (int i = 0; i < 300; i++) {
            {
                client c(ts.port);
                auto r = c.post(rpc("getblockcount"));
                if (!r || r->result_int() != 200) {
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
            }
            for (int j = 0; j < 300; j++) {
                // limitConnections answers true while the slot is taken, so the loop ends once the
                // probe's own slot is back.
                if (!ts.srv->limitConnections("probe")) return true;
                std::this_thread::sleep_for(10ms);
            }
            return false;
        }
        return false;
    };
    // The two cases with a started body hold the slot, so they run one after the other, each
    // waiting for it to come back. Ten of the announced 100 bytes are sent.
    run({"leaves mid-body", hdr + "Content-Length: 100\r\n\r\n{\"method\":", true});
    ASSERT_TRUE(slotFree());
    run({"stalled body", hdr + "Content-Length: 100\r\n\r\n{\"method\":", false});
    ASSERT_TRUE(slotFree());

    // The first case announces cap + 1 bytes and sends none of them, so it must be refused on its
    // header alone. A body of exactly cap blanks is accepted as HTTP, hence 200, though it holds
    // no request. An empty body field means that the text is not checked.
    struct {
        const char* name;
        std::string bytes;
        int status;
        std::string body;
    } bad[] = {
        {"announced body over the cap",
         hdr + "Content-Length: " + std::to_string(cap + 1) + "\r\n\r\n", 400,
         "400 error reading JSON message: http: request body too large\n"},
        {"chunked body over the cap",
         hdr + "Transfer-Encoding: chunked\r\n\r\n" +
             fmt::format("{:x}\r\n{}\r\n", cap + 1, std::string(cap + 1, ' ')) + "0\r\n\r\n",
         400, "400 error reading JSON message: http: request body too large\n"},
        {"bad chunk", hdr + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, ""},
        {"garbage request line", "\x01\x02 nonsense\r\n\r\n", 400, ""},
        {"body at the cap is read",
         hdr + "Content-Length: " + std::to_string(cap) + "\r\n\r\n" + std::string(cap, ' '), 200,
         ""},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        client c(ts.port);
        // Written beside the read: the server may answer before taking every byte.
        auto w = std::async(std::launch::async, [&] { c.raw(b.bytes); });
        auto r = c.read();
        w.get();
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->result_int(), b.status);
        if (!b.body.empty()) {
            EXPECT_EQ(r->body(), b.body);
        }
    }

    client c(ts.port);
    auto res = c.post(rpc("getblockcount"));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body(), ok("7") + "\n");
}

// The inactivity limit counts from a keep-alive connection's last exchange: one in
// use past the limit stays open, and is closed once it has been idle for it.
TEST(RPCServer, TheInactivityLimitCountsFromTheLastExchange) {
    fakeNode node;
    serverOpts o;
    o.timeout = 1;
    testServer ts(node, o);
    client c(ts.port);
    // Eight rounds of 300 ms last 2.4 seconds, over twice the limit of one second. Were the limit
    // counted from the connect, a request midway would fail.
    for (int i = 0; i < 8; i++) {
        auto r = c.post(rpc("getblockcount"));
        ASSERT_TRUE(r) << "request " << i << ": " << r.error().Message();
        EXPECT_EQ(r->body(), ok("7") + "\n");
        std::this_thread::sleep_for(300ms);
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closedByServer());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// Eight keep-alive clients of single requests, batches and notifications while the
// height moves.
TEST(RPCServer, ConcurrentKeepAliveClients) {
    fakeNode node;
    testServer ts(node);
    std::atomic<bool> stop{false};
    std::thread blocks([&] {
        while (!stop.load()) {
            node.height++;
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; i++) {
        clients.emplace_back([&, i] {
            client c(ts.port);
            int64_t last = 0;
            for (int n = 0; n < 150; n++) {
                std::string body;
                // The index of the client shifts the pattern, so at any moment the clients send
                // different kinds of requests.
                switch ((n + i) % 3) {
                    case 0:
                        body = rpc("getblockcount", "[]", std::to_string(n));
                        break;
                    case 1:
                        // One request, one notification and one invalid element: the answer to the
                        // request must come first.
                        body = "[" + rpc("getblockcount", "[]", std::to_string(n)) + "," +
                               rpc("getconnectioncount", "[]", "null") + ",7]";
                        break;
                    default:
                        body = rpc("getconnectioncount", "[]", "null");
                        break;
                }
                // The limited user may not call getconnectioncount, even unanswered.
                bool asAdmin = n % 2 || (n + i) % 3 == 2;
                auto r = c.post(body, asAdmin ? admin : limited);
                if (!r || r->result_int() != 200) {
                    failures++;
                    return;
                }
                if ((n + i) % 3 == 2) {
                    // A notification's body is the newline alone, and there is nothing to parse.
                    if (r->body() != "\n") failures++;
                    continue;
                }
                auto v = zoltjson::ParseJSON(r->body());
                if (!v) {
                    failures++;
                    continue;
                }
                const auto& reply = v->is_array() ? v->as_array()[0] : *v;
                int64_t h = reply.as_object().at("result").to_number<int64_t>();
                // The height only rises and a client waits for each answer, so a lower one would
                // be stale. The echoed id proves that the reply belongs to this request.
                if (h < last || reply.as_object().at("id").to_number<int64_t>() != n) failures++;
                last = h;
            }
        });
    }
    // The clients are joined first, so that the height keeps moving for as long as they run.
    for (auto& t : clients) t.join();
    stop = true;
    blocks.join();
    EXPECT_EQ(failures.load(), 0);
}

// -----------------------------------------------------------------------------------
// What a request can make the server spend.

// The server closes the connection after its answer.
void expectAnswerAndClose(client& c, std::string_view bytes, int status) {
    auto w = std::async(std::launch::async, [&] { c.raw(bytes); });
    auto r = c.read();
    w.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->result_int(), status);
    // Only refusals are expected to close the connection; after a 200 it stays open, and
    // closedByServer would wait for the inactivity limit.
    if (status != 200) {
        EXPECT_TRUE(c.closedByServer());
    }
}

// Fields the message cannot hold, trailers above the header limit and lines that never
// end are malformed requests: a 400 on a closed connection, and the node serves on.
// (The stock parser threw from inside the read for a field of 65,534 bytes or more.)
TEST(RPCServer, OversizedFieldsAreRefused) {
    fakeNode node;
    serverOpts o;
    o.maxClients = 20;  // every case at once
    testServer ts(node, o);
    const std::string hdr = "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: " + admin + "\r\n";
    const std::string body = rpc("getblockcount");
    // The line takes nameLen + valueLen + 4 bytes, for the colon, the blank and the line end;
    // blockOf below relies on this.
    auto field = [](size_t nameLen, size_t valueLen) {
        return std::string(nameLen, 'X') + ": " + std::string(valueLen, 'v') + "\r\n";
    };
    // ext goes right behind the chunk size and must bring its own semicolon. The trailers go
    // between the final chunk and the empty line that ends the message.
    auto chunked = [&](std::string_view ext, std::string_view trailers) {
        return fmt::format("{}Transfer-Encoding: chunked\r\n\r\n{:x}{}\r\n{}\r\n0\r\n{}\r\n", hdr,
                           body.size(), ext, body, trailers);
    };
    std::string manyTrailers, endlessTrailers;
    // Twenty lines of some 4,000 bytes each: every line is well within the limit, and only their
    // sum of about 80,000 bytes exceeds it.
    for (int i = 0; i < 20; i++)
        manyTrailers += fmt::format("X{}: {}\r\n", i, std::string(4000, 'v'));
    while (endlessTrailers.size() < 1'200'000) endlessTrailers += field(1, 100);
    const std::string contentLength =
        fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
    struct {
        const char* name;
        std::string bytes;
        int status;
    } cases[] = {
        // Trailers have the limit of the header block.
        {"trailer of 65,000 bytes", chunked("", field(1, 65'000)), 200},
        {"trailer of 65,534 bytes", chunked("", field(1, 65'534)), 400},
        {"trailer of 100,000 bytes", chunked("", field(1, 100'000)), 400},
        {"trailer name of 70,000 bytes", chunked("", field(70'000, 1)), 400},
        {"trailers of 80,000 bytes in all", chunked("", manyTrailers), 400},
        {"trailers without end", hdr + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + endlessTrailers,
         400},
        {"chunk extension of 1.2 MB",
         hdr + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(1'200'000, 'e'), 400},
        {"header value of 65,000 bytes", hdr + field(1, 65'000) + contentLength, 200},
        {"header value of 70,000 bytes", hdr + field(1, 70'000) + contentLength, 400},
        {"header name of 70,000 bytes", hdr + field(70'000, 1) + contentLength, 400},
        {"header block of 80,000 bytes", hdr + manyTrailers + contentLength, 400},
        {"small trailers", chunked(";ext=1", "X-Check: 1\r\nX-More: 2\r\n"), 200},
    };
    std::vector<std::future<void>> done;
    for (const auto& tc : cases) {
        // The tasks refer to the case table and the server by reference, which holds because every
        // future is waited for below before the test goes on.
        done.push_back(std::async(std::launch::async, [&] {
            SCOPED_TRACE(tc.name);
            client c(ts.port);
            expectAnswerAndClose(c, tc.bytes, tc.status);
        }));
    }
    for (auto& f : done) f.get();

    // The limit is the whole block's, to the byte, whatever came before on the
    // connection (the parser's own limit grew with what the connection had buffered).
    const std::string lengthLine = fmt::format("Content-Length: {}\r\n\r\n", body.size());
    // Pads one header so that the block, with the empty line that ends it, has exactly size bytes.
    // A field with a name of one byte takes 5 bytes besides its value, hence the 5. Size must
    // exceed the fixed part, or the subtraction wraps around.
    auto blockOf = [&](size_t size) {
        return hdr + field(1, size - hdr.size() - lengthLine.size() - 5) + lengthLine + body;
    };
    constexpr size_t blockLimit = 64 * 1024;
    // 65,536 bytes pass and 65,537 are refused.
    for (auto [size, status] : {std::pair{blockLimit, 200}, std::pair{blockLimit + 1, 400}}) {
        SCOPED_TRACE(size);
        client c(ts.port);
        expectAnswerAndClose(c, blockOf(size), status);
    }
    {
        client c(ts.port);
        // A block of 60,000 bytes is accepted first on the same connection, to show that it does
        // not raise the limit for the 80,000 bytes that follow.
        c.raw(blockOf(60'000));
        auto r = c.read();
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->result_int(), 200);
        expectAnswerAndClose(c, hdr + manyTrailers + contentLength, 400);
    }
    client c(ts.port);
    auto res = c.post(rpc("getblockcount"));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body(), ok("7") + "\n");
}

// A handler that throws ends its own request: 400, the connection closed, the log told.
TEST(RPCServer, AThrowingHandlerEndsItsRequestOnly) {
    fakeNode node;
    testServer ts(node);
    testing::internal::CaptureStdout();
    {
        client c(ts.port);
        // Sends and reads separately, so that the status, the body and the close that follows can
        // each be checked.
        ASSERT_FALSE(c.send(http::verb::post, "/", rpc("getnetworkhashps"), admin));
        auto r = c.read();
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->result_int(), 400);
        EXPECT_EQ(r->body(), "400 Bad Request.\n");
        EXPECT_TRUE(c.closedByServer());
    }
    client c(ts.port);
    // One throwing element fails the whole batch: the answer is a 400, and the height already
    // found for the first element is not sent.
    auto res = c.post("[" + rpc("getblockcount") + "," + rpc("getnetworkhashps") + "]");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 400);
    client again(ts.port);
    res = again.post(rpc("getblockcount"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), ok("7") + "\n");
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("Failed to serve request from 127.0.0.1:"));
}

// Counts the elements of the outer array without parsing it. Commas in nested arrays, objects and
// strings do not count, and escaped quotes do not end a string. Counting stops once the limit is
// exceeded: five elements with a limit of 3 give 4, which is enough to know that there are too
// many.
TEST(RPCServer, CountBatchRequests) {
    struct {
        std::string body;
        size_t limit;
        size_t want;
    } cases[] = {
        {"[]", 10, 0},
        {"[ ]", 10, 0},
        {"[1]", 10, 1},
        {"[1,2,3]", 10, 3},
        {R"([[1,2],{"a":[3,4],"b":5},"x,y]",null])", 10, 4},
        {R"(["a\"],[",{"k":"}"}])", 10, 2},
        {R"(["\\",1])", 10, 2},
        {"[1,1,1,1,1]", 3, 4},
        {"[1,1,1]", 3, 3},
        {std::string("[") + std::string(1000, '1') + "]", 0, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(countBatchRequests(c.body, c.limit), c.want) << c.body;
}

// Joins n copies of elem into an array; n = 0 gives "[]".
std::string batchOf(size_t n, std::string_view elem) {
    std::string b = "[";
    // Room for each element with a comma, plus the two brackets. Three elements of "1" reserve 3 *
    // 2 + 2 = 8 bytes, and "[1,1,1]" uses 7.
    b.reserve(n * (elem.size() + 1) + 2);
    for (size_t i = 0; i < n; i++) {
        if (i) b.push_back(',');
        b.append(elem);
    }
    b.push_back(']');
    return b;
}

// A batch over the bound gets this single error as a whole, with id null, and not an array of
// answers.
const std::string batchTooLarge = fmt::format(
    R"({{"jsonrpc":"2.0","result":null,"error":{{"code":-32600,"message":"Invalid request: batch of more than {} requests"}},"id":null}})",
    maxBatchRequests);

// The third case is not JSON at all and still gets the count error, so the bound is applied before
// the batch is parsed.
TEST(RPCServer, BatchElementBound) {
    fakeNode node;
    testServer ts(node);
    client c(ts.port);
    // Notifications: nothing runs and nothing is answered, so only the count matters.
    const std::string note = R"({"method":"getconnectioncount","params":[]})";
    struct {
        const char* name;
        std::string body;
        std::string reply;
    } cases[] = {
        {"at the bound", batchOf(maxBatchRequests, "1"), ""},
        {"one over", batchOf(maxBatchRequests + 1, "1"), batchTooLarge},
        {"one over, not even JSON", batchOf(maxBatchRequests + 1, "x"), batchTooLarge},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto res = c.post(tc.body);
        ASSERT_TRUE(res) << res.error().Message();
        // An empty reply here means that only the number of answers is checked: each of the
        // elements is a bare number and gets an error.
        if (tc.reply.empty()) {
            auto v = zoltjson::ParseJSON(res->body());
            ASSERT_TRUE(v);
            EXPECT_EQ(v->as_array().size(), maxBatchRequests);
        } else {
            EXPECT_EQ(res->body(), tc.reply + "\n");
        }
    }
    auto res = c.post(batchOf(maxBatchRequests, note));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "\n");
}

// Replies stop at the bound: what was answered stays, then one error, and the rest is
// not run.
TEST(RPCServer, BatchReplyBound) {
    fakeNode node;
    serverOpts o;
    // A small block size keeps the limit small: 4 * (2,000 + 1,048,576) = 4,202,304 bytes.
    o.blockSize = 1000;
    testServer ts(node, o);
    client c(ts.port);
    const uint64_t limit = ts.srv->maxBatchReply();
    EXPECT_EQ(limit, 4 * ts.srv->maxRequestBody());
    // 4,202,304 / 300,000 + 5 = 14 + 5 = 19 requests. Fifteen replies already exceed the limit, so
    // the last requests cannot all be answered.
    const size_t asked = limit / 300'000 + 5;
    int before = node.counted.load();
    auto res = c.post(batchOf(asked, rpc("getrawmempool", "[]", "7")));
    ASSERT_TRUE(res) << res.error().Message();
    auto v = zoltjson::ParseJSON(res->body());
    ASSERT_TRUE(v);
    const auto& replies = v->as_array();
    const size_t ran = size_t(node.counted.load() - before);
    EXPECT_LT(ran, asked);
    EXPECT_GT(ran, 0u);
    // The request whose reply crossed the bound ran; the error stands in its place.
    ASSERT_EQ(replies.size(), ran);
    // The 200 bytes leave room for the closing error, which is added after the bound is reached.
    EXPECT_LE(res->body().size(), limit + 200);
    // All but the last are ordinary results. Writing i + 1 < ran keeps the unsigned count from
    // wrapping around at zero.
    for (size_t i = 0; i + 1 < ran; i++) EXPECT_TRUE(replies[i].as_object().at("error").is_null());
    const auto& last = replies.back().as_object();
    EXPECT_EQ(last.at("jsonrpc").as_string(), "2.0");
    EXPECT_TRUE(last.at("id").is_null());
    EXPECT_EQ(last.at("error").as_object().at("code").to_number<int>(), -32600);
    EXPECT_EQ(last.at("error").as_object().at("message").as_string(),
              fmt::format("Invalid request: batch replies over {} bytes, the batch was cut short",
                          limit));
}

// The highest resident size the process has had so far, in bytes; Linux reports it in KiB. It
// never falls, so a difference of two calls shows only growth beyond every earlier peak.
size_t peakRSS() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return size_t(u.ru_maxrss) * 1024;
}

// How many body caps the peak may grow by. Under TSan the shadow of what the test
// touches counts in the resident set too, and how much of it depends on timing.
#if defined(__SANITIZE_THREAD__)
constexpr size_t capsOfMemory = 8;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// __has_feature stands in an #if of its own because a preprocessor that lacks it cannot parse the
// call, even behind a check with defined.
constexpr size_t capsOfMemory = 8;
#else
constexpr size_t capsOfMemory = 4;
#endif
#else
constexpr size_t capsOfMemory = 4;
#endif

// A body of small elements at the body cap would have become millions of values and
// replies; it is refused while the memory used stays within a few body caps.
TEST(RPCServer, AHugeBatchIsRefusedWithinMemory) {
    fakeNode node;
    serverOpts o;
    o.blockSize = 4'000'000;
    testServer ts(node, o);
    const size_t cap = ts.srv->maxRequestBody();
    std::string body = "[";
    // Reserved in full, so that no reallocation while the body grows raises the peak. The loop
    // leaves room for the final "1]", so the body ends within the cap and is valid JSON.
    body.reserve(cap);
    while (body.size() + 4 <= cap) body += "1,";
    body += "1]";
    client c(ts.port);
    // Taken after the body is built, and the body is then moved into the request, so neither
    // building nor copying it counts as growth. The client runs in the same process, so its own
    // buffers do count.
    const size_t before = peakRSS();
    auto res = c.post(std::move(body));
    const size_t grown = peakRSS() - before;
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body(), batchTooLarge + "\n");
    EXPECT_LT(grown, capsOfMemory * cap) << grown;
}

// A wrong password is answered late, on the connection's timer: other clients are
// served meanwhile, and the waiting failures hold no client slot.
TEST(RPCServer, FailedAuthenticationIsAnsweredLate) {
    fakeNode node;
    testServer ts(node);  // ten client slots
    {
        client c(ts.port);
        auto t0 = std::chrono::steady_clock::now();
        auto r = c.post(rpc("getblockcount"), basicAuth("user", "nope"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), 401);
        // The lower bound proves the delay; without it, guessing passwords would cost a client no
        // time.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, authFailureDelay);
    }
    // Four times the ten client slots, so if waiting failures held slots, the good client below
    // would get a 503.
    constexpr int n = 40;
    std::vector<std::unique_ptr<client>> bad;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
        bad.push_back(std::make_unique<client>(ts.port));
        // Only sent here and read at the end, so that all the delays run at the same time. Wrong
        // passwords and missing headers take turns, as both must be answered late.
        ASSERT_FALSE(
            bad.back()->send(http::verb::post, "/", rpc("getblockcount"),
                             i % 2 ? basicAuth("user", "nope") : std::optional<std::string>()));
    }
    // Half the delay, so that the good request arrives while the failures are still waiting.
    std::this_thread::sleep_for(authFailureDelay / 2);
    client good(ts.port);
    auto r = good.post(rpc("getblockcount"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), ok("7") + "\n");
    for (auto& c : bad) {
        auto b = c->read();
        ASSERT_TRUE(b) << b.error().Message();
        EXPECT_EQ(b->result_int(), 401);
        EXPECT_EQ(b->body(), "401 Unauthorized.\n");
    }
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, authFailureDelay);
    // One after another they would take ten seconds.
    EXPECT_LT(took, 20 * authFailureDelay);
}

// Failures are logged line by line once per host and period, then counted; the table
// of hosts is bounded.
TEST(RPCServer, AuthenticationFailuresAreLoggedInSummary) {
    fakeNode node;
    testServer ts(node);
    // The singular "failure from" matches only the lines for single failures, as the summaries say
    // "failures from". The shorter "RPC authentication failure" matches both kinds.
    auto countOf = [](const std::string& text, std::string_view s) {
        size_t n = 0;
        for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) n++;
        return n;
    };
    const std::optional<std::string_view> wrong = std::string_view("Basic bm9wZTpub3Bl");
    testing::internal::CaptureStdout();
    // One host with 50 different ports: the port is not part of the key, so the first is logged
    // and the other 49 are only counted.
    for (int i = 0; i < 50; i++)
        EXPECT_FALSE(ts.srv->checkAuth(wrong, true, fmt::format("10.0.0.1:{}", 1000 + i)));
    EXPECT_FALSE(ts.srv->checkAuth(std::nullopt, true, "[::1]:5"));
    // The same host as the call before, although that one had no header: both kinds of failure
    // share one count, which gives the "1 more" below.
    EXPECT_FALSE(ts.srv->checkAuth(wrong, true, "[::1]:6"));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOf(log, "RPC authentication failure from"), 2u) << log;
    EXPECT_THAT(log, HasSubstr("RPC authentication failure from 10.0.0.1:1000"));
    EXPECT_THAT(log, HasSubstr("RPC authentication failure from [::1]:5"));

    testing::internal::CaptureStdout();
    // Writes the summaries and starts a new period, in which every host is logged afresh.
    ts.srv->flushAuthFailures();
    log = testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, HasSubstr("49 more RPC authentication failures from 10.0.0.1 in the last "));
    EXPECT_THAT(log, HasSubstr("1 more RPC authentication failures from ::1 in the last "));
    EXPECT_EQ(countOf(log, "RPC authentication failure"), 2u) << log;

    // A new period logs the first failure again; hosts past the table share a count.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 1100; i++)
        ts.srv->checkAuth(wrong, true, fmt::format("10.1.{}.{}:1", i / 256, i % 256));
    ts.srv->flushAuthFailures();
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOf(log, "RPC authentication failure from"), 1024u);
    EXPECT_THAT(log, HasSubstr("76 RPC authentication failures from other addresses in the last "));
}

// A version other than 1.0 and 2.0 is answered as 1.0, and an error without a code gets -32603. A
// boolean id and a NaN result cannot be put into a reply, so they make the function fail.
TEST(RPCServer, CreateMarshalledReply) {
    struct {
        const char* name;
        std::string version;
        zoltjson::Value id;
        rpcResult result;
        base::Error err;
        std::string want;  // empty: fails
    } cases[] = {
        {"result",
         "2.0",
         1,
         rpcResult::Of(int64_t(42)),
         {},
         R"({"jsonrpc":"2.0","result":42,"error":null,"id":1})"},
        {"none",
         "1.0",
         nullptr,
         {},
         {},
         R"({"jsonrpc":"1.0","result":null,"error":null,"id":null})"},
        {"other version",
         "x",
         "a",
         rpcResult::Of(true),
         {},
         R"({"jsonrpc":"1.0","result":true,"error":null,"id":"a"})"},
        {"plain error",
         "1.0",
         1,
         {},
         base::New("boom"),
         R"({"jsonrpc":"1.0","result":null,"error":{"code":-32603,"message":"boom"},"id":1})"},
        {"bool id", "1.0", true, {}, {}, ""},
        {"NaN", "1.0", 1, rpcResult::Of(std::nan("")), {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = createMarshalledReply(c.version, c.id, c.result, c.err);
        // An empty want stands for a failure, as no reply is ever an empty text.
        if (c.want.empty()) {
            EXPECT_FALSE(r);
        } else {
            ASSERT_TRUE(r) << r.error().Message();
            EXPECT_EQ(*r, c.want);
        }
    }
}

// The host must be an IP address of the family asked for, or empty, and a port is required. Names
// are not looked up, so even localhost is refused.
TEST(RPCServer, ListenAddresses) {
    struct {
        const char* network;
        const char* addr;
        std::string err;  // empty: listens
    } cases[] = {
        {"tcp4", "127.0.0.1:0", ""},
        {"tcp6", "[::1]:0", ""},
        {"tcp4", ":0", ""},
        {"tcp4", "localhost:0", "'localhost' is not a valid IP address"},
        {"tcp4", "127.0.0.1", "address 127.0.0.1: missing port in address"},
        {"tcp4", "[::1]:0", "address [::1]:0: not a tcp4 address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        auto l = listenRPC(c.network, c.addr, nullptr);
        if (c.err.empty()) {
            // A machine without IPv6 cannot listen on ::1, so for tcp6 alone a failure skips the
            // case.
            if (!l && std::string_view(c.network) == "tcp6") continue;  // no IPv6 here
            ASSERT_TRUE(l) << l.error().Message();
            // Port 0 was asked for, so a nonzero value shows that the port the system chose is the
            // one reported.
            EXPECT_NE(l->Port(), 0);
        } else {
            ASSERT_FALSE(l);
            EXPECT_EQ(l.error().Message(), c.err);
        }
    }
}

}  // namespace
}  // namespace vornd::rpc
