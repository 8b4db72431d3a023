/*
 * Checks discovery, the XML and URL helpers and the refresh task, partly on literal input and
 * partly against two loopback servers that run on their own threads. FakeSSDP answers the search
 * with a location that points at FakeGateway, which then serves the description and the SOAP calls
 * over HTTP. Both store what they receive under a mutex, so a test can compare the exact requests
 * while the server thread still runs. Both listen on a port picked by the system, and their
 * destructors stop and join the thread before the members it uses go away.
 */
#include "vornd/server/upnp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/net.h"
#include "vornd/config/config.h"
#include "vornd/testing/testutil_test.h"

namespace vornd::server {

using vornd::config::activeNetParams;
using vornd::config::mainNetParams;

namespace {

using namespace std::chrono_literals;
using namespace internal;

// Builds a description with the three nested devices the walk has to pass, InternetGatewayDevice,
// WANDevice and WANConnectionDevice. The argument lands in the innermost serviceList, so a test
// varies the services and leaves the path to them intact.
std::string description(std::string_view connServices) {
    return fmt::format(R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList>{}</serviceList></device></deviceList></device></deviceList></device></root>)",
                       connServices);
}

// The control URL is relative, so a caller has to join it to the description's host. FakeGateway
// treats a SOAP call by its action header, not by this path.
constexpr std::string_view ipService =
    "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
    "<controlURL>/ctl/IPConn</controlURL></service>";

// A gateway on loopback: serves the description at /desc.xml and answers SOAP
// calls at /ctl/IPConn, recording every request.
class FakeGateway {
  public:
    // The head runs from the request line through the blank line, so even the last header still
    // ends in CRLF and can be matched with it.
    struct Request {
        std::string head, body;
    };
    // Silent reads a request and never replies; Babble announces a huge reply and keeps sending.
    // Both record the request first.
    enum class Mode { Normal, Silent, Babble };

    explicit FakeGateway(Mode mode = Mode::Normal, int failExternal = 0)
        : l_(base::Listen("tcp", "127.0.0.1:0").value()), mode_(mode), failExternal_(failExternal) {
        // Started in the constructor's body, when the members declared after t_, such as the mutex
        // and the request list, already exist.
        t_ = std::thread([this] { serve(); });
    }
    // The order matters: stop_ ends a babbling reply, closing the listener makes a blocked Accept
    // fail so that serve returns, and only then can the join finish.
    ~FakeGateway() {
        stop_ = true;
        l_->Close();
        t_.join();
    }
    std::string URL(std::string_view path) const {
        return fmt::format("http://{}{}", l_->Addr().String(), path);
    }
    // Returns a copy, so the caller can walk it without the lock while the server thread appends.
    std::vector<Request> Requests() {
        std::lock_guard lk(mu_);
        return reqs_;
    }
    int Count(std::string_view action) {
        int n = 0;
        // Matches the end of the SOAPAction header, from the # to the closing quote, so an action
        // counts only by its whole name. The GET of a description has no such header and never
        // counts.
        for (auto& r : Requests())
            n += r.head.find(fmt::format("#{}\"", action)) != std::string::npos;
        return n;
    }
    std::string externalIP = "1.2.3.4";

  private:
    void serve() {
        while (!stop_) {
            auto c = l_->Accept();
            if (!c) return;
            // Connections are handled one at a time on this thread, so the recorded order is the
            // order in which they were accepted.
            handle(*c);
        }
    }
    void handle(const base::ConnPtr& conn) {
        // Bounds the reads and writes below, so a client that stalls cannot hold up the
        // destructor's join for good.
        conn->SetDeadline(base::Clock::now() + 5s);
        std::string data;
        std::array<uint8_t, 4096> buf{};
        size_t headEnd;
        // A read may end anywhere, even inside the blank line, so the whole buffer is searched
        // again after each one.
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            auto n = conn->Read(buf);
            if (!n) return conn->Close();
            data.append(buf.begin(), buf.begin() + *n);
        }
        // The last read may have run past the head; those extra bytes are the start of the body.
        Request r{data.substr(0, headEnd + 4), data.substr(headEnd + 4)};
        size_t length = 0;
        // The header name and its separator take 16 characters, and stoul stops at the CR after
        // the digits. A request without the header, such as a GET, keeps length 0 and skips the
        // body loop.
        if (auto at = r.head.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(r.head.substr(at + 16));
        while (r.body.size() < length) {
            auto n = conn->Read(buf);
            if (!n) return conn->Close();
            r.body.append(buf.begin(), buf.begin() + *n);
        }
        {
            std::lock_guard lk(mu_);
            // Recorded before any reply is sent, so a client that has its answer is sure to find
            // its request in the list.
            reqs_.push_back(r);
        }
        if (mode_ == Mode::Silent) {
            // Holds the request until the client gives up.
            (void)conn->Read(buf);
            return conn->Close();
        }
        if (mode_ == Mode::Babble) {
            // Announces 100,000,000 bytes, far above maxReplyBytes (1 << 20 = 1,048,576), so the
            // client has to refuse on size.
            std::string junk = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
            (void)conn->Write({reinterpret_cast<const uint8_t*>(junk.data()), junk.size()});
            std::string chunk(64 * 1024, 'x');
            // Write yields an error once the client has hung up or the deadline has passed, and
            // that ends the loop; stop_ ends it when the test is over first.
            while (!stop_ &&
                   !conn->Write({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()})) {
            }
            return conn->Close();
        }
        int status = 200;
        std::string body;
        if (r.head.starts_with("GET /desc.xml")) {
            body = description(ipService);
        } else if (r.head.find("#GetExternalIPAddress\"") != std::string::npos) {
            // Fails the first failExternal_ calls: with 2, the replies are 500, 500 and then 200
            // with the address.
            if (failExternal_ > 0) {
                failExternal_--;
                status = 500;
            } else {
                body = soapEnvelope(fmt::format(
                    "<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:service:"
                    "WANIPConnection:1\"><NewExternalIPAddress>{}</NewExternalIPAddress>"
                    "</u:GetExternalIPAddressResponse>",
                    externalIP));
            }
        } else {
            // Reached by the add and delete actions, for which an empty body means success, and
            // also by a GET of an unknown path. Such a GET gets status 200 with an envelope in
            // place of a description.
            body = soapEnvelope("");
        }
        std::string resp = fmt::format(
            "HTTP/1.1 {} X\r\nContent-Type: text/xml\r\nContent-Length: {}\r\nConnection: "
            "close\r\n\r\n{}",
            status, body.size(), body);
        (void)conn->Write({reinterpret_cast<const uint8_t*>(resp.data()), resp.size()});
        conn->Close();
    }

    base::ListenerPtr l_;
    Mode mode_;
    // Counted down on the server thread alone after construction, hence no lock.
    int failExternal_;
    std::atomic<bool> stop_{false};
    std::thread t_;
    std::mutex mu_;
    std::vector<Request> reqs_;
};

// Answers every SSDP search on loopback with the next of its answers (the last
// one repeats).
class FakeSSDP {
  public:
    // Needs at least one answer, since serve indexes up to size() - 1. An empty string stands for
    // a search that gets no reply.
    explicit FakeSSDP(std::vector<std::string> answers) : answers_(std::move(answers)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The address was bound with port 0, so the port the system chose has to be read back
        // before Address can name it.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        t_ = std::thread([this] { serve(); });
    }
    // The thread sees stop_ after at most one poll time-out of 20 ms. The descriptor is closed
    // after the join, so the thread never polls a closed or reused one.
    ~FakeSSDP() {
        stop_ = true;
        t_.join();
        ::close(fd_);
    }
    std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }
    std::vector<std::string> Searches() {
        std::lock_guard lk(mu_);
        return searches_;
    }

  private:
    void serve() {
        size_t next = 0;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // Covers both a time-out and an error; either way the loop goes back to test stop_.
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            {
                std::lock_guard lk(mu_);
                // Stored before the answer goes out, so a search that was answered is already in
                // the list.
                searches_.emplace_back(buf, size_t(n));
            }
            // With two answers, searches 1, 2 and 3 get the first, the second and the second
            // again.
            const std::string& a = answers_[std::min(next++, answers_.size() - 1)];
            if (!a.empty())
                ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int fd_;
    uint16_t port_ = 0;
    std::vector<std::string> answers_;
    std::atomic<bool> stop_{false};
    std::thread t_;
    std::mutex mu_;
    std::vector<std::string> searches_;
};

// The first argument is a whole header line, while the second is a header name with its colon and
// space, so tests can change the spelling of either.
std::string answer(std::string_view st, std::string_view locHeader, std::string_view url) {
    return fmt::format("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n{}\r\n{}{}\r\n\r\n", st,
                       locHeader, url);
}

constexpr std::string_view igdST = "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1";

// The search target must match in case and device type, whereas LOCATION and Location are both
// taken. The last case is refused because its location line has no closing CRLF.
TEST(UPnP, SSDPAnswers) {
    struct Case {
        std::string answer;
        std::string want;  // empty: refused
    } cases[] = {
        {answer(igdST, "LOCATION: ", "http://10.0.0.1:5000/Desc.xml"),
         "http://10.0.0.1:5000/Desc.xml"},
        {answer(igdST, "Location: ", "http://h/x"), "http://h/x"},
        {answer("st: urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                "LOCATION: ", "http://h/x"),
         ""},
        {answer("ST: urn:schemas-upnp-org:device:WANDevice:1", "LOCATION: ", "http://h/x"), ""},
        {answer(igdST, "X-LOC: ", "http://h/x"), ""},
        {std::string("HTTP/1.1 200 OK\r\n") + std::string(igdST) + "\r\nLOCATION: http://h/x", ""},
    };
    for (const auto& c : cases) {
        auto loc = ssdpLocation(c.answer);
        EXPECT_EQ(loc ? *loc : "", c.want) << c.answer;
    }
}

// Each failing case stops the walk one level further down, and its error text names the level that
// was not found. The prefixed document shows that elements are matched by local name, whatever
// their namespace prefix.
TEST(UPnP, DeviceDescriptions) {
    struct Case {
        std::string xml;
        std::string want;  // control URL or error text
    } cases[] = {
        {description(ipService), "/ctl/IPConn"},
        {description("<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1"
                     "</serviceType><controlURL>/ppp</controlURL></service>"),
         "no WANIPConnection"},
        {"<root><device><deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType></device></"
         "root>",
         "no InternetGatewayDevice"},
        {"<root><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
         "</deviceType></device></root>",
         "no WANDevice"},
        {"<root><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
         "</deviceType><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1"
         "</deviceType></device></deviceList></device></root>",
         "no WANConnectionDevice"},
        {"<x:root xmlns:x=\"u\"><x:device><x:deviceType>urn:schemas-upnp-org:device:"
         "InternetGatewayDevice:1</x:deviceType><x:deviceList><x:device><x:deviceType>urn:schemas-"
         "upnp-org:device:WANDevice:1</x:deviceType><x:deviceList><x:device><x:deviceType>urn:"
         "schemas-upnp-org:device:WANConnectionDevice:1</x:deviceType><x:serviceList><x:service>"
         "<x:serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</x:serviceType>"
         "<x:controlURL>/p</x:controlURL></x:service></x:serviceList></x:device></x:deviceList>"
         "</x:device></x:deviceList></x:device></x:root>",
         "/p"},
    };
    for (const auto& c : cases) {
        auto r = descriptionControlURL(c.xml);
        EXPECT_EQ(r ? *r : r.error().Message(), c.want);
    }
    // Elements left open make the document an error, not a shorter description.
    EXPECT_FALSE(descriptionControlURL("<root><device>"));
}

// The path of the description URL is dropped whole, not resolved against: /a/b/c.xml with /x gives
// /x at the same host and port. A root without a scheme is an error.
TEST(UPnP, CombineURL) {
    struct Case {
        const char* root;
        const char* sub;
        const char* want;  // empty: error
    } cases[] = {
        {"http://192.168.1.1:5000/rootDesc.xml", "/ctl/IPConn",
         "http://192.168.1.1:5000/ctl/IPConn"},
        {"http://192.168.1.1:5000/a/b/c.xml", "/x", "http://192.168.1.1:5000/x"},
        {"http://192.168.1.1:5000", "/ctl", "http://192.168.1.1:5000/ctl"},
        {"192.168.1.1:5000/desc.xml", "/ctl", ""},
    };
    for (const auto& c : cases) {
        auto r = combineURL(c.root, c.sub);
        EXPECT_EQ(r ? *r : "", c.want) << c.root;
    }
}

TEST(UPnP, DiscoverFindsTheGateway) {
    FakeGateway gw;
    // The first answer has the wrong search target, so discover must refuse it and search again;
    // the count of 2 below proves that it did.
    FakeSSDP ssdp({answer("ST: upnp:rootdevice", "LOCATION: ", gw.URL("/desc.xml")),
                   answer(igdST, "LOCATION: ", gw.URL("/desc.xml"))});
    discoverParams p;
    p.ssdpAddr = ssdp.Address();
    // A fixed name keeps the result independent of the machine's own host name.
    p.ourIP = [] { return base::Result<std::string>("myhost.lan"); };
    auto nat = discover(p);
    ASSERT_TRUE(nat) << nat.error().Message();
    auto* u = dynamic_cast<upnpNAT*>(nat->get());
    ASSERT_TRUE(u);
    EXPECT_EQ(u->serviceURL, gw.URL("/ctl/IPConn"));
    EXPECT_EQ(u->ourIP, "myhost.lan");
    auto searches = ssdp.Searches();
    ASSERT_EQ(searches.size(), 2u);
    // The HOST header names the multicast group even though this search was sent to a loopback
    // port.
    EXPECT_EQ(searches[0],
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: "
              "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nMAN: \"ssdp:discover\"\r\n"
              "MX: 2\r\n\r\n");

    auto ext = (*nat)->GetExternalAddress();
    ASSERT_TRUE(ext) << ext.error().Message();
    EXPECT_EQ(base::IPString(*ext), "1.2.3.4");
}

TEST(UPnP, DiscoverFailures) {
    // Three refused answers.
    FakeSSDP refuse({answer("st: urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                            "LOCATION: ", "http://127.0.0.1:1/x")});
    discoverParams p;
    p.ssdpAddr = refuse.Address();
    auto r = discover(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "UPnP port discovery failed");
    // The one refused answer repeats, so all three attempts are used up well within the deadline.
    EXPECT_EQ(refuse.Searches().size(), 3u);

    // No answer at all: the deadline ends discovery.
    FakeSSDP silent({""});
    p.ssdpAddr = silent.Address();
    p.deadline = 300ms;
    auto start = base::Clock::now();
    r = discover(p);
    ASSERT_FALSE(r);
    // Far looser than the 300 ms deadline, to allow for a slow machine, yet below the 3 s that the
    // default would take.
    EXPECT_LT(base::Clock::now() - start, 3s);

    // A gateway whose description lacks the service.
    FakeGateway gw;
    // The answer itself is acceptable, so the failure comes from the next step: this path yields a
    // SOAP envelope with no device in it.
    FakeSSDP bad({answer(igdST, "LOCATION: ", gw.URL("/missing.xml"))});
    p.ssdpAddr = bad.Address();
    p.deadline = 3s;
    r = discover(p);
    ASSERT_FALSE(r);
}

TEST(UPnP, RefreshMapsRegistersAndDeletes) {
    FakeGateway gw;
    upnpNAT nat(gw.URL("/ctl/IPConn"), "myhost.lan");
    testing::TempDir dir;
    addrmgr::AddrManager amgr(dir.path(), nullptr);
    auto quit = base::MakeChan<std::monostate>();
    base::WaitGroup wg;
    // The refresh thread takes its port from the active network, so this must be set before it
    // starts; the main network gives the 8333 expected below.
    activeNetParams = &mainNetParams();
    // Added before the thread starts, or Wait could return with the task still running.
    wg.Add(1);
    std::thread t([&] { upnpUpdateThread(nat, amgr, wire::SFNodeNetwork, quit, wg); });
    // Waits up to 500 x 10 ms = 5 s for the address to be registered, which needs the mapping and
    // address calls to be over. Closing quit earlier could cut the sequence short.
    for (int i = 0; i < 500 && amgr.LocalAddresses().empty(); i++)
        std::this_thread::sleep_for(10ms);
    quit->Close();
    wg.Wait();
    t.join();

    auto reqs = gw.Requests();
    // One mapping, one address query and one deletion: the next refresh is 15 minutes away. The
    // assertion also guards the indexing below.
    ASSERT_EQ(reqs.size(), 3u);
    const std::string svc = "urn:schemas-upnp-org:service:WANIPConnection:1";
    // The lease of 1200 s is 20 minutes, 5 more than the refresh interval, so a mapping is renewed
    // before it runs out.
    EXPECT_EQ(reqs[0].body,
              soapEnvelope("<u:AddPortMapping xmlns:u=\"" + svc +
                           "\">\r\n<NewRemoteHost></NewRemoteHost><NewExternalPort>8333"
                           "</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>8333"
                           "</NewInternalPort><NewInternalClient>myhost.lan</NewInternalClient>"
                           "<NewEnabled>1</NewEnabled><NewPortMappingDescription>vornd listen port"
                           "</NewPortMappingDescription><NewLeaseDuration>1200</NewLeaseDuration>"
                           "</u:AddPortMapping>"));
    EXPECT_TRUE(reqs[0].body.starts_with(
        "<?xml version=\"1.0\" ?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>"));
    // Each header is sought with its surrounding CRLFs, so it must match as a full line in
    // spelling, case and spacing.
    for (const char* h :
         {"POST /ctl/IPConn HTTP/1.1\r\n", "\r\nContent-Type: text/xml ; charset=\"utf-8\"\r\n",
          "\r\nUser-Agent: Darwin/10.0.0, UPnP/1.0, MiniUPnPc/1.3\r\n",
          "\r\nSOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n",
          "\r\nConnection: Close\r\n", "\r\nCache-Control: no-cache\r\n",
          "\r\nPragma: no-cache\r\n"})
        EXPECT_NE(reqs[0].head.find(h), std::string::npos) << h;
    EXPECT_EQ(reqs[1].body, soapEnvelope("<u:GetExternalIPAddress xmlns:u=\"" + svc + "\"/>\r\n"));
    EXPECT_EQ(reqs[2].body,
              soapEnvelope("<u:DeletePortMapping xmlns:u=\"" + svc +
                           "\">\r\n<NewRemoteHost></NewRemoteHost><NewExternalPort>8333"
                           "</NewExternalPort><NewProtocol>TCP</NewProtocol>"
                           "</u:DeletePortMapping>"));

    auto locals = amgr.LocalAddresses();
    ASSERT_EQ(locals.size(), 1u);
    // The address comes from the gateway's reply and the port from the mapping.
    EXPECT_EQ(addrmgr::NetAddressKey(*locals[0].NA), "1.2.3.4:8333");
    EXPECT_EQ(locals[0].Score, addrmgr::UpnpPrio);
    EXPECT_EQ(locals[0].NA->Services, wire::SFNodeNetwork);
}

TEST(UPnP, RenewsWhileTheAddressIsUnknown) {
    // The first two address queries fail, so the address is learnt at the third refresh.
    FakeGateway gw(FakeGateway::Mode::Normal, 2);
    upnpNAT nat(gw.URL("/ctl/IPConn"), "myhost.lan");
    testing::TempDir dir;
    addrmgr::AddrManager amgr(dir.path(), nullptr);
    auto quit = base::MakeChan<std::monostate>();
    base::WaitGroup wg;
    wg.Add(1);
    std::thread t([&] { upnpUpdateLoop(nat, amgr, wire::SFNodeNetwork, 18444, 20ms, quit, wg); });
    // Five mappings mean at least two refreshes after the address was learnt, enough to show a
    // query that should have stopped.
    for (int i = 0; i < 500 && gw.Count("AddPortMapping") < 5; i++)
        std::this_thread::sleep_for(10ms);
    quit->Close();
    wg.Wait();
    t.join();
    // Asked at each of the first three refreshes, the last of which learnt it;
    // never again after that.
    EXPECT_GE(gw.Count("AddPortMapping"), 5);
    // Two failures and one success. An exact count is possible because a known address ends the
    // queries, however many refreshes follow.
    EXPECT_EQ(gw.Count("GetExternalIPAddress"), 3);
    EXPECT_EQ(gw.Count("DeletePortMapping"), 1);
    ASSERT_EQ(amgr.LocalAddresses().size(), 1u);
    EXPECT_EQ(addrmgr::NetAddressKey(*amgr.LocalAddresses()[0].NA), "1.2.3.4:18444");
}

TEST(UPnP, SilentOrBabblingGatewayIsBounded) {
    for (auto mode : {FakeGateway::Mode::Silent, FakeGateway::Mode::Babble}) {
        FakeGateway gw(mode);
        // A 300 ms time-out replaces the default of 10 s, which would break the 5 s limit below.
        upnpNAT nat(gw.URL("/ctl/IPConn"), "h", 300ms);
        auto start = base::Clock::now();
        auto r = nat.AddPortMapping("tcp", 8333, 8333, "d", 1200);
        EXPECT_FALSE(r);
        EXPECT_LT(base::Clock::now() - start, 5s);
        if (mode == FakeGateway::Mode::Babble) {
            // The size limit has to end this call; a time-out would also fail it, but with another
            // message.
            EXPECT_NE(r.error().Message().find("reply larger than"), std::string::npos)
                << r.error().Message();
        }
        // The plain GET must be bounded as well as the SOAP POST.
        auto d = getServiceURL(gw.URL("/desc.xml"), 300ms);
        EXPECT_FALSE(d);
    }
}

// Covers both stages: <Other/> fails in soapBody, while "nope" sits in a valid envelope and fails
// when the address is parsed. The IPv6 case takes the 16-byte form.
TEST(UPnP, SoapReplies) {
    struct Case {
        std::string xml;
        std::string want;  // IP text or error text
    } cases[] = {
        {soapEnvelope("<u:GetExternalIPAddressResponse xmlns:u=\"x\"><NewExternalIPAddress>"
                      "2001:db8::5</NewExternalIPAddress></u:GetExternalIPAddressResponse>"),
         "2001:db8::5"},
        {soapEnvelope("<u:GetExternalIPAddressResponse xmlns:u=\"x\"><NewExternalIPAddress>"
                      "nope</NewExternalIPAddress></u:GetExternalIPAddressResponse>"),
         "unable to parse ip address"},
        {"<Other/>", "expected element type <Envelope> but have <Other>"},
    };
    for (const auto& c : cases) {
        auto body = soapBody(c.xml);
        // An error from the first stage is passed on, so one comparison covers the address and
        // both kinds of failure.
        base::Result<base::Bytes> ip = body ? externalIPFromBody(*body) : base::Fail(body.error());
        EXPECT_EQ(ip ? base::IPString(*ip) : ip.error().Message(), c.want);
    }
}

}  // namespace
}  // namespace vornd::server
