// The address manager: the node's store of peer addresses it may connect to,
// spread over "new" and "tried" buckets by a secret key and the addresses' network
// groups, saved to peers.json, and the node's own local addresses.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "addrmgr/knownaddress.h"
#include "addrmgr/network.h"
#include "base/chan.h"
#include "base/error.h"
#include "wire/netaddress.h"

namespace addrmgr {

// Resolves a host name to its IP addresses (4 or 16 bytes each).
using LookupFunc = std::function<base::Result<std::vector<base::Bytes>>(const std::string& host)>;

inline constexpr int newBucketCount = 1024;
inline constexpr int newBucketSize = 64;
inline constexpr int newBucketsPerGroup = 64;
inline constexpr int newBucketsPerAddress = 8;
inline constexpr int triedBucketCount = 64;
inline constexpr int triedBucketSize = 256;
inline constexpr int triedBucketsPerGroup = 8;
inline constexpr int needAddressThreshold = 1000;
inline constexpr int getAddrPercent = 23;
inline constexpr int getAddrMax = 2500;
inline constexpr auto dumpAddressInterval = std::chrono::minutes(10);
inline constexpr int serialisationVersion = 2;

// How the node learnt one of its own addresses; a higher value is preferred.
enum AddressPriority : int {
    InterfacePrio = 0,
    BoundPrio = 1,
    UpnpPrio = 2,
    HTTPPrio = 3,
    ManualPrio = 4,
};

struct LocalAddress {
    NetAddressPtr NA;
    // An AddressPriority, raised past ManualPrio by repeated registration.
    int Score = 0;
};

// Safe for use by any number of tasks. Records handed out (AddressCache,
// GetAddress, GetBestLocalAddress) are shared and must not be changed.
class AddrManager {
  public:
    // Empty tables and a fresh random key; the state is saved as "peers.json"
    // in dataDir. `lookup` resolves host names met in HostToNetAddress.
    AddrManager(const std::string& dataDir, LookupFunc lookup);
    // Stops the save task if it still runs (saving once more).
    ~AddrManager();
    AddrManager(const AddrManager&) = delete;
    AddrManager& operator=(const AddrManager&) = delete;

    // First call only: loads peers.json and starts the task that saves it every
    // 10 minutes and on Stop.
    void Start();
    // First call only: ends the save task after its last save and waits for it.
    // Later calls log a warning. Always returns no error.
    base::Error Stop();

    // Adds each address with the same source; unroutable ones are ignored.
    void AddAddresses(const std::vector<NetAddressPtr>& addrs, const NetAddressPtr& src);
    void AddAddress(const NetAddressPtr& addr, const NetAddressPtr& src);
    // "host:port" with an IP host, added with itself as its source.
    base::Error AddAddressByIP(std::string_view addr);

    int NumAddresses();
    // Fewer than 1000 addresses are known.
    bool NeedMoreAddresses();

    // A random sample of 23% of the known addresses, at most 2500, for getaddr.
    std::vector<NetAddressPtr> AddressCache();

    // A copy of an entry to try, chosen at random with its selection weight;
    // empty when no address is known. Always returns, however often the entries
    // have failed.
    std::optional<KnownAddress> GetAddress();

    // These do nothing for an unknown address.
    void Attempt(const wire::NetAddress& addr);
    void Connected(const wire::NetAddress& addr);
    void Good(const wire::NetAddress& addr);
    void SetServices(const wire::NetAddress& addr, wire::ServiceFlag services);

    // An onion name, an IP text or a host name resolved by the lookup function,
    // as a record with the current time.
    base::Result<NetAddressPtr> HostToNetAddress(std::string_view host, uint16_t port,
                                                 wire::ServiceFlag services);
    // A key text ("host:port") as a record.
    base::Result<NetAddressPtr> DeserializeNetAddress(std::string_view addr,
                                                      wire::ServiceFlag services);

    // Registers one of the node's own addresses; refuses an unroutable one with
    // "address %s is not routable".
    base::Error AddLocalAddress(const NetAddressPtr& na, AddressPriority priority);
    // The local address to advertise to `remote`, or 0.0.0.0 / :: with port 0
    // and services 5 when none fits.
    NetAddressPtr GetBestLocalAddress(const wire::NetAddress& remote);
    std::vector<LocalAddress> LocalAddresses();

  private:
    friend struct addrManagerAccess;

    void updateAddress(const NetAddressPtr& na, const NetAddressPtr& src);
    void expireNew(int bucket);
    int pickTried(int bucket) const;
    int getNewBucket(const wire::NetAddress& na, const wire::NetAddress& src) const;
    int getTriedBucket(const wire::NetAddress& na) const;
    std::vector<NetAddressPtr> getAddresses();
    void reset();
    void addressHandler();
    void savePeers();
    // With mtx_ held.
    void loadPeers();
    base::Error deserializePeers(const std::string& path);
    // The body of the saved state, built under mtx_ (held by the caller).
    std::string serializePeers() const;
    // Drops an entry from new bucket `bucket`, and from the index once no
    // bucket holds it.
    void removeFromNew(int bucket, std::string key, KnownAddress* ka);
    // Whether the tables keep their invariants; for tests.
    base::Error checkInvariants() const;

    std::mutex mtx_;
    std::string peersFile_;
    LookupFunc lookupFunc_;
    std::mt19937_64 rand_;
    std::array<uint8_t, 32> key_{};
    std::unordered_map<std::string, std::unique_ptr<KnownAddress>> addrIndex_;
    std::array<std::unordered_map<std::string, KnownAddress*>, newBucketCount> addrNew_;
    std::array<std::vector<KnownAddress*>, triedBucketCount> addrTried_;
    int nTried_ = 0;
    int nNew_ = 0;
    int version_ = serialisationVersion;
    // Orders whole saves when they overlap, so an older state never lands last;
    // taken before mtx_.
    std::mutex saveMtx_;

    std::atomic<int32_t> started_{0};
    std::atomic<int32_t> shutdown_{0};
    base::ChanPtr<std::monostate> quit_ = base::MakeChan<std::monostate>();
    std::thread handler_;

    std::mutex lamtx_;
    std::unordered_map<std::string, LocalAddress> localAddresses_;
};

namespace internal {
// How well `remote` can reach the node at `local`: 0 (unreachable) to 6.
int getReachabilityFrom(const wire::NetAddress& local, const wire::NetAddress& remote);
}  // namespace internal

}  // namespace addrmgr
