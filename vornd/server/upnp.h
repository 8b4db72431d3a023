// UPnP port mapping: discovery of the local Internet gateway by SSDP, the walk of
// its device description to the WANIPConnection service, its SOAP calls, and the
// refresh task that keeps the node's port mapped and announces the external address.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "addrmgr/addrmanager.h"
#include "base/bytes.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timer.h"
#include "wire/protocol.h"

namespace vornd::server {

// A port mapper. Calls block for at most the mapper's HTTP time-out.
class NAT {
  public:
    virtual ~NAT() = default;
    // Maps externalPort to internalPort of this host for timeout seconds; the
    // result is the mapped external port.
    virtual base::Result<int> AddPortMapping(const std::string& protocol, int externalPort,
                                             int internalPort, const std::string& description,
                                             int timeout) = 0;
    virtual base::Error DeletePortMapping(const std::string& protocol, int externalPort,
                                          int internalPort) = 0;
    // The gateway's external IP (4 or 16 bytes).
    virtual base::Result<base::Bytes> GetExternalAddress() = 0;
};

inline constexpr auto upnpHTTPTimeout = std::chrono::seconds(10);

class upnpNAT final : public NAT {
  public:
    upnpNAT(std::string serviceURL, std::string ourIP, base::Duration httpTimeout = upnpHTTPTimeout)
        : serviceURL(std::move(serviceURL)), ourIP(std::move(ourIP)), httpTimeout_(httpTimeout) {}

    base::Result<int> AddPortMapping(const std::string& protocol, int externalPort,
                                     int internalPort, const std::string& description,
                                     int timeout) override;
    base::Error DeletePortMapping(const std::string& protocol, int externalPort,
                                  int internalPort) override;
    base::Result<base::Bytes> GetExternalAddress() override;

    std::string serviceURL;  // absolute control URL of the WANIPConnection service
    std::string ourIP;       // this host's canonical name, the mappings' internal client

  private:
    base::Duration httpTimeout_;
};

// Finds the gateway by SSDP on the local network (3 attempts within 3 s).
base::Result<std::shared_ptr<NAT>> Discover();

// The refresh task: maps the network's default peer port now and every 15
// minutes, registers the external address with the address manager once it is
// known, and deletes the mapping when quit closes; then marks wg done.
void upnpUpdateThread(NAT& nat, addrmgr::AddrManager& amgr, wire::ServiceFlag services,
                      base::ChanPtr<std::monostate> quit, base::WaitGroup& wg);

namespace internal {

// What discovery takes from outside, so tests can aim it at their own responder.
struct discoverParams {
    std::string ssdpAddr = "239.255.255.250:1900";  // IPv4 "host:port"
    base::Duration deadline = std::chrono::seconds(3);
    base::Duration httpTimeout = upnpHTTPTimeout;
    // This host's canonical name; the system's by default.
    std::function<base::Result<std::string>()> ourIP;
};

base::Result<std::shared_ptr<NAT>> discover(const discoverParams& p);

// The location URL of an SSDP answer, or an error when the answer is not
// acceptable.
base::Result<std::string> ssdpLocation(std::string_view answer);

// The control URL of the WANIPConnection service in a device description.
base::Result<std::string> descriptionControlURL(std::string_view xml);

// GET of the description and the absolute control URL.
base::Result<std::string> getServiceURL(const std::string& rootURL, base::Duration timeout);

// The description URL's scheme and host (with port) followed by the control URL.
base::Result<std::string> combineURL(std::string_view rootURL, std::string_view subURL);

// The inner XML of a SOAP envelope's body.
base::Result<std::string> soapBody(std::string_view xml);

// The external IP in a GetExternalIPAddressResponse.
base::Result<base::Bytes> externalIPFromBody(std::string_view inner);

// The whole request body for an action.
std::string soapEnvelope(std::string_view body);

// POSTs the action and returns the inner XML of the reply's body.
base::Result<std::string> soapRequest(const std::string& url, const std::string& function,
                                      const std::string& message, base::Duration timeout);

// The bodies of the three actions.
std::string addPortMappingBody(const std::string& protocol, int externalPort, int internalPort,
                               const std::string& ourIP, const std::string& description,
                               int timeout);
std::string deletePortMappingBody(const std::string& protocol, int externalPort);

// The refresh task with its port and interval given.
void upnpUpdateLoop(NAT& nat, addrmgr::AddrManager& amgr, wire::ServiceFlag services, uint16_t port,
                    base::Duration refresh, base::ChanPtr<std::monostate> quit,
                    base::WaitGroup& wg);

// Replies larger than this are refused.
inline constexpr size_t maxReplyBytes = 1 << 20;

}  // namespace internal

}  // namespace vornd::server
