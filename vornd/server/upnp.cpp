/*
 * Finds an Internet gateway device on the local network by SSDP, then asks it over SOAP to forward
 * the node's listen port. discover sends the search, follows the answer's location to the XML
 * device description, takes the control URL from it and hands that to a upnpNAT, whose methods
 * make their SOAP calls through soapRequest and httpDo. upnpUpdateLoop renews the mapping on a
 * timer, records the external address once and deletes the mapping on quit. Failures travel upward
 * as base::Result or base::Error; the loop logs them and carries on.
 */
#include "vornd/server/upnp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>

#include "addrmgr/network.h"
#include "base/net.h"
#include "base/select.h"
#include "vornd/config/config.h"
#include "vornd/config/log.h"

namespace vornd::server {

using vornd::config::activeNetParams;
using vornd::config::srvrLog;

namespace {

// These are compared byte for byte with the type strings a device sends, so a gateway that
// announces version 2 of a type does not match. igdType is also the search target that discover
// sends out.
constexpr std::string_view igdType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr std::string_view wanDeviceType = "urn:schemas-upnp-org:device:WANDevice:1";
constexpr std::string_view wanConnType = "urn:schemas-upnp-org:device:WANConnectionDevice:1";
constexpr std::string_view wanIPType = "urn:schemas-upnp-org:service:WANIPConnection:1";

// pugixml does not resolve namespaces and keeps the prefix in the name, so it is cut here:
// "s:Body" gives "Body", and a name without a colon comes back whole. The view points into the
// caller's string and must not outlive it.
std::string_view localName(const char* name) {
    std::string_view n = name;
    if (auto colon = n.find(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
    return n;
}

// Looks at direct children and takes the first match. With no match the result is a null node,
// which pugixml lets callers search and read as if it were empty, so lookups can be chained
// without a test at each step.
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
    for (auto c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
    return {};
}

// Joins the element's own text and CDATA pieces, since a value may be split among several nodes.
// Text of nested elements is left out, and a null node gives an empty string.
std::string text(const pugi::xml_node& n) {
    std::string out;
    for (auto c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    return out;
}

// load_buffer copies the input, so xml may go away afterwards, but the nodes belong to doc and are
// valid only while the caller keeps it. Empty input is an error too, because pugixml wants a
// document element.
base::Result<pugi::xml_document*> parseXML(pugi::xml_document& doc, std::string_view xml) {
    auto r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!r)
        return base::Fail(
            base::Errorf("XML syntax error at offset {}: {}", r.offset, r.description()));
    return &doc;
}

pugi::xml_node firstElement(const pugi::xml_node& n) {
    for (auto c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) return c;
    return {};
}

// The first child device in the device list of the given type.
pugi::xml_node childDevice(const pugi::xml_node& dev, std::string_view type) {
    // A device without a deviceList yields a null node here, so the loop does not run and the
    // result is null.
    for (auto d = child(dev, "deviceList").first_child(); d; d = d.next_sibling())
        if (d.type() == pugi::node_element && localName(d.name()) == "device" &&
            text(child(d, "deviceType")) == type)
            return d;
    return {};
}

// Does for services what childDevice does for devices: entries of other types are passed over, so
// the order of the list does not matter unless a type occurs twice, when the first one wins.
pugi::xml_node childService(const pugi::xml_node& dev, std::string_view type) {
    for (auto s = child(dev, "serviceList").first_child(); s; s = s.next_sibling())
        if (s.type() == pugi::node_element && localName(s.name()) == "service" &&
            text(child(s, "serviceType")) == type)
            return s;
    return {};
}

// curl_global_init must run before the first handle is made and is not thread-safe in every
// libcurl build, so call_once lets one thread do it while others wait.
void curlInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The status stays 0 until a transfer succeeds. Callers judge the status themselves, as httpDo
// hands back a 404 or 500 as a normal reply.
struct httpReply {
    long status = 0;
    std::string body;
};

size_t collect(char* p, size_t size, size_t n, void* user) {
    auto* body = static_cast<std::string*>(user);
    // libcurl passes the block length as size times n and expects that same number back; a smaller
    // one makes it stop with CURLE_WRITE_ERROR. A body of exactly maxReplyBytes is still accepted,
    // and a block that would pass the cap is refused whole.
    const size_t len = size * n;
    // A reply past the cap ends the transfer: a gateway cannot make us hold more.
    if (body->size() + len > internal::maxReplyBytes) return 0;
    body->append(p, len);
    return len;
}

// One HTTP exchange bounded in time and size; a POST when post is given.
base::Result<httpReply> httpDo(const std::string& url, const std::string* post,
                               const std::vector<std::string>& headers, base::Duration timeout) {
    curlInit();
    CURL* h = curl_easy_init();
    if (!h) return base::Fail(base::New("curl: cannot make a handle"));
    curl_slist* list = nullptr;
    for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
    httpReply reply;
    // libcurl reads a timeout of 0 as "no limit", so a duration under one millisecond is raised to
    // 1.
    const long ms = static_cast<long>(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Only plain web requests: the URL comes from a device on the network.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    // Refuses a reply early when its announced length is over the cap. A reply that announces no
    // length is still stopped by collect.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(internal::maxReplyBytes));
    if (post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl keeps this pointer and does not copy the data, so the string must live until
        // curl_easy_perform returns. The size is given explicitly so that it need not be measured
        // up to a zero byte.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, post->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
    }
    if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    // The header list may be freed only after the transfer, because the handle refers to it. Both
    // frees come before the result checks so that the error returns below do not leak.
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    // Both codes mean the cap was passed: the first comes from collect returning 0, the second
    // from the announced length.
    if (rc == CURLE_WRITE_ERROR || rc == CURLE_FILESIZE_EXCEEDED) {
        return base::Fail(base::Errorf("{} {}: reply larger than {} bytes", post ? "Post" : "Get",
                                       url, internal::maxReplyBytes));
    }
    if (rc != CURLE_OK)
        return base::Fail(
            base::Errorf("{} {}: {}", post ? "Post" : "Get", url, curl_easy_strerror(rc)));
    return reply;
}

base::Result<std::string> systemCanonicalName() {
    // The array is zeroed and gethostname is told of one byte less, so the name ends in a zero
    // even if it was cut.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        return base::Fail(base::Errorf("hostname: {}", std::strerror(errno)));
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host, nullptr, &hints, &res); rc != 0)
        return base::Fail(base::Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
    // Falls back to the plain host name when the resolver gives no canonical one. The text is
    // copied into a string here because freeaddrinfo releases the original.
    std::string name = res && res->ai_canonname ? res->ai_canonname : host;
    ::freeaddrinfo(res);
    return name;
}

// The time left until the deadline, at least nothing.
int msUntil(base::TimePoint deadline) {
    // Rounds down to whole milliseconds, so 2.7 ms left gives 2. A deadline already passed gives
    // 0; a negative number would make poll wait without limit.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace

base::Result<int> upnpNAT::AddPortMapping(const std::string& protocol, int externalPort,
                                          int internalPort, const std::string& description,
                                          int timeout) {
    auto body = internal::addPortMappingBody(protocol, externalPort, internalPort, ourIP,
                                             description, timeout);
    auto r = internal::soapRequest(serviceURL, "AddPortMapping", body, httpTimeout_);
    if (!r) return base::Fail(r.error());
    // The reply carries no port of its own, so success returns the port that was asked for.
    return externalPort;
}

base::Error upnpNAT::DeletePortMapping(const std::string& protocol, int externalPort,
                                       int /*internalPort*/) {
    auto body = internal::deletePortMappingBody(protocol, externalPort);
    auto r = internal::soapRequest(serviceURL, "DeletePortMapping", body, httpTimeout_);
    if (!r) return r.error();
    return {};
}

// Returns the address as raw bytes. The request has no arguments, hence the self-closing element,
// and the answer's inner XML goes to externalIPFromBody.
base::Result<base::Bytes> upnpNAT::GetExternalAddress() {
    const std::string body = fmt::format("<u:GetExternalIPAddress xmlns:u=\"{}\"/>\r\n", wanIPType);
    auto r = internal::soapRequest(serviceURL, "GetExternalIPAddress", body, httpTimeout_);
    if (!r) return base::Fail(r.error());
    return internal::externalIPFromBody(*r);
}

base::Result<std::shared_ptr<NAT>> Discover() { return internal::discover({}); }

void upnpUpdateThread(NAT& nat, addrmgr::AddrManager& amgr, wire::ServiceFlag services,
                      base::ChanPtr<std::monostate> quit, base::WaitGroup& wg) {
    // The port is mapped to the same number outside and inside. The refresh of 15 minutes must
    // stay below the lease time that upnpUpdateLoop asks for.
    auto port = base::ParsePort(activeNetParams->Params->DefaultPort);
    internal::upnpUpdateLoop(nat, amgr, services, port ? *port : 0, std::chrono::minutes(15),
                             std::move(quit), wg);
}

namespace internal {

// Takes the description URL out of a raw SSDP answer. The ST line must match exactly, including
// its case and the line breaks around it, which filters out answers from other kinds of device.
base::Result<std::string> ssdpLocation(std::string_view answer) {
    static const std::string stLine = fmt::format("\r\nST: {}\r\n", igdType);
    if (answer.find(stLine) == std::string_view::npos)
        return base::Fail(base::New("answer is not from an Internet gateway device"));
    // Header names may come in any case, so the search runs on a lowered copy. Lowering goes byte
    // by byte and keeps the length, so a position found in the copy is valid in the answer, from
    // which the URL is taken with its case intact.
    std::string lower(answer);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    constexpr std::string_view locHeader = "\r\nlocation: ";
    auto at = lower.find(locHeader);
    if (at == std::string::npos) return base::Fail(base::New("answer has no location"));
    std::string_view loc = answer.substr(at + locHeader.size());
    auto end = loc.find("\r\n");
    // A location line with no line end counts as missing, since the URL may have been cut off.
    if (end == std::string_view::npos) return base::Fail(base::New("answer has no location"));
    return std::string(loc.substr(0, end));
}

// Walks the fixed nesting of a gateway description: root device, WANDevice, WANConnectionDevice,
// then the WANIPConnection service. Each level has its own error, so a log shows how far the
// device's description matched.
base::Result<std::string> descriptionControlURL(std::string_view xml) {
    pugi::xml_document doc;
    if (auto r = parseXML(doc, xml); !r) return base::Fail(r.error());
    pugi::xml_node root = firstElement(doc);
    pugi::xml_node dev = child(root, "device");
    if (text(child(dev, "deviceType")) != igdType)
        return base::Fail(base::New("no InternetGatewayDevice"));
    pugi::xml_node wan = childDevice(dev, wanDeviceType);
    if (!wan) return base::Fail(base::New("no WANDevice"));
    pugi::xml_node conn = childDevice(wan, wanConnType);
    if (!conn) return base::Fail(base::New("no WANConnectionDevice"));
    pugi::xml_node svc = childService(conn, wanIPType);
    if (!svc) return base::Fail(base::New("no WANIPConnection"));
    return text(child(svc, "controlURL"));
}

base::Result<std::string> combineURL(std::string_view rootURL, std::string_view subURL) {
    constexpr std::string_view protoEnd = "://";
    auto p = rootURL.find(protoEnd);
    if (p == std::string_view::npos)
        return base::Fail(base::Errorf("invalid description URL {}: no scheme", rootURL));
    // The search starts behind "://" so that its slashes are not taken for the start of the path.
    // A root without a path is used whole.
    auto slash = rootURL.find('/', p + protoEnd.size());
    std::string_view base = slash == std::string_view::npos ? rootURL : rootURL.substr(0, slash);
    return std::string(base) + std::string(subURL);
}

base::Result<std::string> getServiceURL(const std::string& rootURL, base::Duration timeout) {
    auto r = httpDo(rootURL, nullptr, {}, timeout);
    if (!r) return base::Fail(r.error());
    if (r->status >= 400) return base::Fail(base::New(std::to_string(r->status)));
    auto control = descriptionControlURL(r->body);
    if (!control) return base::Fail(control.error());
    return combineURL(rootURL, *control);
}

// Unwraps a SOAP reply and returns the XML inside Body as text for the caller to parse again. An
// envelope without a Body gives an empty string, not an error.
base::Result<std::string> soapBody(std::string_view xml) {
    pugi::xml_document doc;
    if (auto r = parseXML(doc, xml); !r) return base::Fail(r.error());
    pugi::xml_node env = firstElement(doc);
    if (!env || localName(env.name()) != "Envelope")
        return base::Fail(base::Errorf("expected element type <Envelope> but have <{}>",
                                       env ? localName(env.name()) : std::string_view()));
    pugi::xml_node body = child(env, "Body");
    std::ostringstream inner;
    // Raw format adds no indentation or line breaks. Prefixes declared on the envelope are lost
    // from this text, which does no harm because pugixml does not check them when it is parsed
    // again.
    for (auto c = body.first_child(); c; c = c.next_sibling()) c.print(inner, "", pugi::format_raw);
    return inner.str();
}

// Expects the output of soapBody, so the response element is the root here. A missing address
// element reads as empty text and ends in the same error as an address that does not parse.
base::Result<base::Bytes> externalIPFromBody(std::string_view inner) {
    pugi::xml_document doc;
    if (auto r = parseXML(doc, inner); !r) return base::Fail(r.error());
    pugi::xml_node resp = firstElement(doc);
    if (!resp || localName(resp.name()) != "GetExternalIPAddressResponse")
        return base::Fail(base::New("unable to parse ip address"));
    auto ip = base::ParseIP(text(child(resp, "NewExternalIPAddress")));
    if (!ip) return base::Fail(base::New("unable to parse ip address"));
    return *ip;
}

std::string soapEnvelope(std::string_view body) {
    return fmt::format(
        "<?xml version=\"1.0\" ?><s:Envelope "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
        "<s:Body>{}</s:Body></s:Envelope>",
        body);
}

// The function name goes into the SOAPAction header and must be the same as the element name in
// message, as a gateway may choose the action by either.
base::Result<std::string> soapRequest(const std::string& url, const std::string& function,
                                      const std::string& message, base::Duration timeout) {
    const std::string full = soapEnvelope(message);
    const std::vector<std::string> headers = {
        "Content-Type: text/xml ; charset=\"utf-8\"",
        "User-Agent: Darwin/10.0.0, UPnP/1.0, MiniUPnPc/1.3",
        fmt::format("SOAPAction: \"{}#{}\"", wanIPType, function),
        "Connection: Close",
        "Cache-Control: no-cache",
        "Pragma: no-cache",
        "Expect:",
    };
    auto r = httpDo(url, &full, headers, timeout);
    if (!r) return base::Fail(r.error());
    if (r->status >= 400) return base::Fail(base::Errorf("Error {} for {}", r->status, function));
    return soapBody(r->body);
}

std::string addPortMappingBody(const std::string& protocol, int externalPort, int internalPort,
                               const std::string& ourIP, const std::string& description,
                               int timeout) {
    // UPnP defines the protocol values as TCP and UDP in capitals, so "tcp" from the update loop
    // is sent as "TCP". deletePortMappingBody does the same, so both calls name the same mapping.
    std::string proto = protocol;
    for (char& ch : proto) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return fmt::format(
        "<u:AddPortMapping xmlns:u=\"{}\">\r\n"
        "<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort>"
        "<NewProtocol>{}</NewProtocol><NewInternalPort>{}</NewInternalPort>"
        "<NewInternalClient>{}</NewInternalClient><NewEnabled>1</NewEnabled>"
        "<NewPortMappingDescription>{}</NewPortMappingDescription>"
        "<NewLeaseDuration>{}</NewLeaseDuration></u:AddPortMapping>",
        wanIPType, externalPort, proto, internalPort, ourIP, description, timeout);
}

// Protocol and external port, with the empty remote host, identify a mapping, so the internal port
// is not needed here.
std::string deletePortMappingBody(const std::string& protocol, int externalPort) {
    std::string proto = protocol;
    for (char& ch : proto) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return fmt::format(
        "<u:DeletePortMapping xmlns:u=\"{}\">\r\n"
        "<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort>"
        "<NewProtocol>{}</NewProtocol></u:DeletePortMapping>",
        wanIPType, externalPort, proto);
}

base::Result<std::shared_ptr<NAT>> discover(const discoverParams& p) {
    auto hp = base::SplitHostPort(p.ssdpAddr);
    if (!hp) return base::Fail(hp.error());
    auto port = base::ParsePort(hp->second);
    if (!port) return base::Fail(port.error());
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(*port);
    if (::inet_pton(AF_INET, hp->first.c_str(), &dst.sin_addr) != 1)
        return base::Fail(base::Errorf("invalid SSDP address {}", p.ssdpAddr));

    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Fail(base::Errorf("listen udp4: {}", std::strerror(errno)));
    // Closes the socket on every return below, including the early ones inside the loop.
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } closeFd{fd};
    // Address and port are left at zero: the socket listens on all interfaces and the system picks
    // a free port, to which the devices answer.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
        return base::Fail(base::Errorf("listen udp4: {}", std::strerror(errno)));

    const std::string search = fmt::format(
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: {}\r\nMAN: \"ssdp:discover\"\r\n"
        "MX: 2\r\n\r\n",
        igdType);
    // One deadline covers all attempts together, not each one. The HTTP request that follows an
    // answer has its own timeout.
    const base::TimePoint deadline = base::Clock::now() + p.deadline;
    for (int attempt = 0; attempt < 3; attempt++) {
        if (base::Clock::now() >= deadline)
            return base::Fail(base::Errorf("write udp4 {}: i/o timeout", p.ssdpAddr));
        if (::sendto(fd, search.data(), search.size(), 0, reinterpret_cast<sockaddr*>(&dst),
                     sizeof dst) < 0)
            return base::Fail(base::Errorf("write udp4 {}: {}", p.ssdpAddr, std::strerror(errno)));
        pollfd pfd{fd, POLLIN, 0};
        // Waits for all the time that is left, so a further search mostly follows an unusable
        // answer; after silence the deadline check at the top of the loop usually ends the
        // discovery.
        if (::poll(&pfd, 1, msUntil(deadline)) <= 0) continue;
        char buf[1024];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        auto loc = ssdpLocation(std::string_view(buf, static_cast<size_t>(n)));
        // An answer from some other device uses up one of the three attempts. Once a gateway has
        // been recognised, though, a failure to read its description ends the discovery at once.
        if (!loc) continue;
        auto serviceURL = getServiceURL(*loc, p.httpTimeout);
        if (!serviceURL) return base::Fail(serviceURL.error());
        auto ourIP = p.ourIP ? p.ourIP() : systemCanonicalName();
        if (!ourIP) return base::Fail(ourIP.error());
        return std::shared_ptr<NAT>(std::make_shared<upnpNAT>(*serviceURL, *ourIP, p.httpTimeout));
    }
    return base::Fail(base::New("UPnP port discovery failed"));
}

void upnpUpdateLoop(NAT& nat, addrmgr::AddrManager& amgr, wire::ServiceFlag services, uint16_t port,
                    base::Duration refresh, base::ChanPtr<std::monostate> quit,
                    base::WaitGroup& wg) {
    // A zero delay makes the first mapping happen right away instead of one refresh period later.
    base::Timer timer = base::NewTimer(base::Duration::zero());
    bool first = true;
    bool done = false;
    while (!done) {
        base::Select()
            .Recv(quit, [&] { done = true; })
            .Recv(timer,
                  [&] {
                      // The lease is 20 * 60 = 1200 seconds. With a refresh of 15 minutes, or 900
                      // seconds, each renewal comes about 300 seconds before the lease runs out,
                      // and if the process dies the gateway drops the mapping by itself.
                      auto mapped =
                          nat.AddPortMapping("tcp", port, port, "vornd listen port", 20 * 60);
                      if (!mapped)
                          srvrLog().Warnf("can't add UPnP port mapping: {}", mapped.error());
                      // first is cleared only after the external address has been read and passed
                      // on, so a failed lookup is tried again in the next round, while later
                      // renewals do not add the address again.
                      if (first && mapped) {
                          auto ext = nat.GetExternalAddress();
                          if (!ext) {
                              srvrLog().Warnf("UPnP can't get external address: {}", ext.error());
                          } else {
                              auto na = std::make_shared<const wire::NetAddress>(
                                  wire::NewNetAddressIPPort(*ext, static_cast<uint16_t>(*mapped),
                                                            services));
                              (void)amgr.AddLocalAddress(na, addrmgr::UpnpPrio);
                              srvrLog().Warnf("Successfully bound via UPnP to {}",
                                              addrmgr::NetAddressKey(*na));
                              first = false;
                          }
                      }
                      // The timer fires once per setting, so it is set again after every round,
                      // failed ones included. The period counts from the end of the calls.
                      timer.Reset(refresh);
                  })
            .Wait();
    }
    timer.Stop();
    // Reached only after quit, when no renewal can follow that would bring the mapping back.
    if (auto err = nat.DeletePortMapping("tcp", port, port)) {
        srvrLog().Warnf("unable to remove UPnP port mapping: {}", err);
    } else {
        srvrLog().Debug("successfully disestablished UPnP port mapping");
    }
    // Comes last because a waiter may go on to release nat and amgr once it is counted down. The
    // matching Add has to be made before the loop starts.
    wg.Done();
}

}  // namespace internal

}  // namespace vornd::server
