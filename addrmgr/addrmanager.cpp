/*
 * Keeps the known peer addresses in one index that owns the entries, while the new and tried
 * buckets hold plain pointers into it. An address enters a new bucket chosen by keyed hashing,
 * moves to a tried bucket on Good, and returns to a new one when a full tried bucket pushes it
 * out. Entry points that touch the tables lock mtx_, which is not recursive; helpers such as
 * updateAddress and expireNew expect it held. Address records are replaced by changed copies, so
 * pointers already handed out keep their contents. Start loads the saved state and launches a
 * thread that saves periodically until quit_ closes.
 */
#include "addrmgr/addrmanager.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "addrmgr/log.h"
#include "base/net.h"
#include "base/select.h"
#include "base/timer.h"
#include "chaincfg/chainhash/chainhash.h"

namespace addrmgr {

using namespace std::chrono_literals;

namespace {

// Reads the first 8 bytes with the lowest first, so 01 02 followed by six zeros gives 0x0201 =
// 513. The digest must hold at least 8 bytes.
uint64_t le64(const base::Bytes& digest) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | digest[i];
    return v;
}

void appendText(base::Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// Uses the same byte order as le64, whatever the machine's own. Changing it would send addresses
// to other buckets under the same key.
void appendLE64(base::Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The process-wide generator of the getaddr shuffle, one per task so that no
// lock is needed; the manager's own generator stays under its lock.
std::mt19937_64& sharedRand() {
    // Built once per thread, on its first call. The thread id is mixed in so that two threads
    // starting on the same clock tick get different seeds.
    thread_local std::mt19937_64 r(
        uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) ^
        std::hash<std::thread::id>()(std::this_thread::get_id()));
    return r;
}

}  // namespace

// Leaves the tables empty with a fresh key; the peers file is not read until Start.
AddrManager::AddrManager(const std::string& dataDir, LookupFunc lookup)
    : peersFile_((std::filesystem::path(dataDir) / "peers.json").string()),
      lookupFunc_(std::move(lookup)),
      rand_(uint64_t(std::chrono::system_clock::now().time_since_epoch().count())) {
    reset();
}

AddrManager::~AddrManager() {
    // The thread uses this object's members, so it must have ended before they are destroyed, and
    // destroying a joinable std::thread would terminate the program. After Stop, or when Start
    // never ran, there is nothing left to join.
    quit_->Close();
    if (handler_.joinable()) handler_.join();
}

// Takes no lock; the constructor calls it before another thread can reach the object. Clearing the
// index frees the entries, so the bucket pointers dangle until both loops below have run.
void AddrManager::reset() {
    addrIndex_.clear();
    // Bucket positions depend on this key being unpredictable, so the process ends rather than run
    // with a key that was not filled.
    if (RAND_bytes(key_.data(), int(key_.size())) != 1) {
        log().Critical("assertion failed: no random bytes for the address bucket key");
        std::abort();
    }
    for (auto& b : addrNew_) b = {};
    for (auto& b : addrTried_) b = {};
    nNew_ = nTried_ = 0;
}

// Hashes twice. The first hash, over both groups, picks one of 64 slots; the second, over the
// source group and that slot, picks the bucket. However many addresses one source group reports,
// they reach at most 64 of the 1024 new buckets.
int AddrManager::getNewBucket(const wire::NetAddress& na, const wire::NetAddress& src) const {
    base::Bytes data(key_.begin(), key_.end());
    std::string srcGroup = GroupKey(src);
    appendText(data, GroupKey(na));
    appendText(data, srcGroup);
    uint64_t x = le64(chainhash::DoubleHashB(data)) % newBucketsPerGroup;

    base::Bytes data2(key_.begin(), key_.end());
    appendText(data2, srcGroup);
    appendLE64(data2, x);
    return int(le64(chainhash::DoubleHashB(data2)) % newBucketCount);
}

// Here the address's own key picks one of 8 slots and its group and slot pick the bucket, so one
// network group can fill at most 8 of the 64 tried buckets. The port is part of the key, so two
// ports on one host may land apart.
int AddrManager::getTriedBucket(const wire::NetAddress& na) const {
    base::Bytes data(key_.begin(), key_.end());
    appendText(data, NetAddressKey(na));
    uint64_t x = le64(chainhash::DoubleHashB(data)) % triedBucketsPerGroup;

    base::Bytes data2(key_.begin(), key_.end());
    appendText(data2, GroupKey(na));
    appendLE64(data2, x);
    return int(le64(chainhash::DoubleHashB(data2)) % triedBucketCount);
}

// The key is taken by value because erasing may destroy the very string a caller would otherwise
// have passed by reference. When the last reference goes, the index frees the entry and ka must
// not be used again.
void AddrManager::removeFromNew(int bucket, std::string key, KnownAddress* ka) {
    addrNew_[bucket].erase(key);
    if (--ka->refs_ == 0) {
        nNew_--;
        addrIndex_.erase(key);
    }
}

// Drops each bad entry and then also the oldest of the remaining ones, so a non-empty bucket
// shrinks by at least one. An entry still held by another new bucket loses just this reference and
// stays known.
void AddrManager::expireNew(int bucket) {
    const Time t = now();
    auto& b = addrNew_[bucket];
    KnownAddress* oldest = nullptr;
    std::string oldestKey;
    for (auto it = b.begin(); it != b.end();) {
        KnownAddress* v = it->second;
        if (v->isBad(t)) {
            std::string key = it->first;
            log().Tracef("expiring bad address {}", key);
            // Step past the node before it is erased: erasing from an unordered_map invalidates
            // iterators to the erased element and leaves the others valid.
            ++it;
            removeFromNew(bucket, key, v);
            continue;
        }
        // On equal timestamps the entry met later wins, which depends on the map's iteration
        // order.
        if (!oldest || !(v->na_->Timestamp > oldest->na_->Timestamp)) {
            oldest = v;
            oldestKey = it->first;
        }
        ++it;
    }
    if (oldest) {
        log().Tracef("expiring oldest address {}", oldestKey);
        removeFromNew(bucket, oldestKey, oldest);
    }
}

// Returns the position of the oldest timestamp, the first one on a tie, or -1 for an empty list.
// Good calls it for a full list, so it can use the result as an index directly.
int AddrManager::pickTried(int bucket) const {
    const auto& l = addrTried_[bucket];
    int best = -1;
    for (int i = 0; i < int(l.size()); ++i) {
        if (best < 0 || l[i]->na_->Timestamp < l[best]->na_->Timestamp) best = i;
    }
    return best;
}

// Refreshes a known address or creates its entry, then tries to place it in the new bucket given
// by its source. Needs mtx_ held. One address can sit in up to 8 new buckets, but counts once in
// nNew_.
void AddrManager::updateAddress(const NetAddressPtr& na, const NetAddressPtr& srcIn) {
    if (!na || !IsRoutable(*na)) return;
    // Without a source the address stands as its own, so the entry gets a non-null srcAddr_, which
    // Good dereferences when it moves an entry back.
    const NetAddressPtr& src = srcIn ? srcIn : na;
    std::string key = NetAddressKey(*na);
    KnownAddress* ka;
    if (auto it = addrIndex_.find(key); it != addrIndex_.end()) {
        ka = it->second.get();
        const wire::NetAddress& old = *ka->na_;
        // A later time or a service bit not yet known triggers the update. Services accumulate,
        // while the time is taken from the report in both cases, even if a new service arrives
        // with an earlier time.
        if (na->Timestamp > old.Timestamp || (na->Services & ~old.Services) != 0) {
            auto c = std::make_shared<wire::NetAddress>(old);
            c->Timestamp = na->Timestamp;
            c->Services = old.Services | na->Services;
            ka->na_ = std::move(c);
        }
        if (ka->tried_ || ka->refs_ >= newBucketsPerAddress) return;
        if (ka->refs_ > 0) {
            // Each further reference is harder to get: the chance is 1 in 2 × refs_, so 1 in 2
            // with one reference and 1 in 6 with three. This keeps a much repeated address from
            // quickly filling all its places.
            std::uniform_int_distribution<int> d(0, 2 * ka->refs_ - 1);
            if (d(rand_) != 0) return;
        }
    } else {
        auto owned = std::make_unique<KnownAddress>();
        // The entry gets its own copy of the record, independent of the caller's.
        owned->na_ = std::make_shared<const wire::NetAddress>(*na);
        owned->srcAddr_ = src;
        ka = owned.get();
        addrIndex_.emplace(key, std::move(owned));
        nNew_++;
    }

    int bucket = getNewBucket(*na, *src);
    auto& b = addrNew_[bucket];
    if (b.contains(key)) return;
    // The test runs before the insert, so a bucket may reach 65; the next address, finding 65,
    // forces an expiry. ka is not in this bucket, so expireNew cannot free it.
    if (int(b.size()) > newBucketSize) {
        log().Trace("new bucket is full, expiring old");
        expireNew(bucket);
    }
    ka->refs_++;
    b.emplace(key, ka);
    log().Tracef("Added new address {} for a total of {} addresses", key, nTried_ + nNew_);
}

void AddrManager::AddAddresses(const std::vector<NetAddressPtr>& addrs, const NetAddressPtr& src) {
    // One lock covers the whole batch, so no other method sees it half added.
    std::lock_guard lk(mtx_);
    for (const auto& na : addrs) updateAddress(na, src);
}

void AddrManager::AddAddress(const NetAddressPtr& addr, const NetAddressPtr& src) {
    std::lock_guard lk(mtx_);
    updateAddress(addr, src);
}

base::Error AddrManager::AddAddressByIP(std::string_view addr) {
    auto hp = base::SplitHostPort(addr);
    if (!hp) return hp.error();
    const auto& [host, port] = *hp;
    auto ip = internal::parseIP(host);
    if (!ip) return base::Errorf("invalid ip address {}", host);
    auto p = internal::parseUint64(port);
    if (!p) return base::Errorf("invalid port {}: {}", port, p.error());
    auto na = std::make_shared<const wire::NetAddress>(
        wire::NewNetAddressIPPort(*ip, uint16_t(*p), wire::ServiceFlag(0)));
    AddAddress(na, na);
    return {};
}

int AddrManager::NumAddresses() {
    std::lock_guard lk(mtx_);
    return nTried_ + nNew_;
}

// Locks through NumAddresses, so it must not be called with mtx_ held.
bool AddrManager::NeedMoreAddresses() { return NumAddresses() < needAddressThreshold; }

std::vector<NetAddressPtr> AddrManager::getAddresses() {
    std::lock_guard lk(mtx_);
    std::vector<NetAddressPtr> out;
    out.reserve(addrIndex_.size());
    for (const auto& [key, ka] : addrIndex_) out.push_back(ka->na_);
    return out;
}

// The lock is held just while the pointers are copied; the shuffle works on that private list.
// Integer division rounds down: 4 addresses give 0, 5 give 1, and 20000 give 4600, cut to 2500.
std::vector<NetAddressPtr> AddrManager::AddressCache() {
    auto all = getAddresses();
    size_t n = std::min<size_t>(all.size() * getAddrPercent / 100, getAddrMax);
    auto& r = sharedRand();
    // A partial Fisher-Yates shuffle: position i receives a random element from i onwards, so the
    // first n form a sample without repeats and the rest need no shuffling.
    for (size_t i = 0; i < n; ++i) {
        std::uniform_int_distribution<size_t> d(0, all.size() - i - 1);
        std::swap(all[i], all[i + d(r)]);
    }
    all.resize(n);
    return all;
}

// Picks a table, then random buckets, then a random entry, which is accepted with a probability
// that grows after each rejection. A chance of 0.01 is taken 1% of the time at first and about 6%
// after ten rejections, since 1.2 to the tenth is about 6.2.
std::optional<KnownAddress> AddrManager::GetAddress() {
    std::lock_guard lk(mtx_);
    if (nTried_ + nNew_ == 0) return std::nullopt;
    const Time t = now();
    constexpr double scale = double(1 << 30);
    std::uniform_int_distribution<uint32_t> draw(0, (1u << 30) - 1);
    // With a weight floor above 0 the loop always ends: factor grows by 1.2 per
    // rejection and, at worst, overflows to infinity, which accepts any entry.
    auto accept = [&](const KnownAddress& ka, double factor) {
        double w = std::max(ka.chance(t), std::numeric_limits<double>::denorm_min());
        return double(draw(rand_)) < factor * w * scale;
    };
    // With both tables filled, each is chosen half the time whatever their sizes. The chosen table
    // is never empty, which is what lets the loops skip empty buckets without risking an endless
    // search.
    bool useTried =
        nTried_ > 0 && (nNew_ == 0 || std::uniform_int_distribution<int>(0, 1)(rand_) == 0);
    double factor = 1.0;
    if (useTried) {
        std::uniform_int_distribution<int> pickBucket(0, triedBucketCount - 1);
        for (;;) {
            const auto& l = addrTried_[pickBucket(rand_)];
            if (l.empty()) continue;
            KnownAddress* ka = l[std::uniform_int_distribution<size_t>(0, l.size() - 1)(rand_)];
            if (accept(*ka, factor)) {
                log().Tracef("Selected {} from tried bucket", NetAddressKey(*ka->na_));
                return *ka;
            }
            factor *= 1.2;
        }
    }
    std::uniform_int_distribution<int> pickBucket(0, newBucketCount - 1);
    for (;;) {
        const auto& b = addrNew_[pickBucket(rand_)];
        if (b.empty()) continue;
        auto it = b.begin();
        std::advance(it, std::uniform_int_distribution<size_t>(0, b.size() - 1)(rand_));
        if (accept(*it->second, factor)) {
            log().Tracef("Selected {} from new bucket", it->first);
            return *it->second;
        }
        factor *= 1.2;
    }
}

void AddrManager::Attempt(const wire::NetAddress& addr) {
    std::lock_guard lk(mtx_);
    auto it = addrIndex_.find(NetAddressKey(addr));
    if (it == addrIndex_.end()) return;
    auto& ka = *it->second;
    // Stops at the maximum because overflowing a signed integer is undefined behaviour.
    if (ka.attempts_ < std::numeric_limits<int32_t>::max()) ka.attempts_++;
    ka.lastattempt_ = now();
}

void AddrManager::Connected(const wire::NetAddress& addr) {
    std::lock_guard lk(mtx_);
    auto it = addrIndex_.find(NetAddressKey(addr));
    if (it == addrIndex_.end()) return;
    auto& ka = *it->second;
    const Time t = now();
    // Records less than 20 minutes old are left alone, which avoids a new copy for each message
    // from a connected peer.
    if (t - 20min > ka.na_->Timestamp) {
        auto c = std::make_shared<wire::NetAddress>(*ka.na_);
        c->Timestamp = t;
        ka.na_ = std::move(c);
    }
}

void AddrManager::SetServices(const wire::NetAddress& addr, wire::ServiceFlag services) {
    std::lock_guard lk(mtx_);
    auto it = addrIndex_.find(NetAddressKey(addr));
    if (it == addrIndex_.end()) return;
    auto& ka = *it->second;
    if (ka.na_->Services != services) {
        auto c = std::make_shared<wire::NetAddress>(*ka.na_);
        c->Services = services;
        ka.na_ = std::move(c);
    }
}

// Records a success and moves the entry from its new buckets to its tried bucket. If that is full,
// its oldest entry trades places and goes back to a new bucket.
void AddrManager::Good(const wire::NetAddress& addr) {
    std::lock_guard lk(mtx_);
    std::string key = NetAddressKey(addr);
    auto it = addrIndex_.find(key);
    if (it == addrIndex_.end()) return;
    KnownAddress* ka = it->second.get();
    const Time t = now();
    ka->lastsuccess_ = ka->lastattempt_ = t;
    ka->attempts_ = 0;
    if (ka->tried_) return;

    int oldBucket = -1;
    // An entry does not record which buckets hold it, so all 1024 are searched. This brings refs_
    // to 0, as a tried entry requires; the first bucket found is kept as a fallback for a
    // displaced entry.
    for (int i = 0; i < newBucketCount; ++i) {
        if (addrNew_[i].erase(key)) {
            ka->refs_--;
            if (oldBucket < 0) oldBucket = i;
        }
    }
    nNew_--;

    int bucket = getTriedBucket(*ka->na_);
    auto& list = addrTried_[bucket];
    if (int(list.size()) < triedBucketSize) {
        ka->tried_ = true;
        list.push_back(ka);
        nTried_++;
        return;
    }

    int pos = pickTried(bucket);
    KnownAddress* victim = list[pos];
    std::string victimKey = NetAddressKey(*victim->na_);
    int nb = getNewBucket(*victim->na_, *victim->srcAddr_);
    // 64, where the add rule tolerates 65.
    if (int(addrNew_[nb].size()) >= newBucketSize && oldBucket >= 0) nb = oldBucket;

    ka->tried_ = true;
    list[pos] = ka;
    victim->tried_ = false;
    victim->refs_ = 1;
    // Balances the decrement above: one entry left the new table and one came in. nTried_ stays as
    // it was because the list keeps its length.
    nNew_++;
    log().Tracef("Replacing {} with {} in tried", victimKey, key);
    addrNew_[nb].emplace(victimKey, victim);
}

base::Result<NetAddressPtr> AddrManager::HostToNetAddress(std::string_view host, uint16_t port,
                                                          wire::ServiceFlag services) {
    base::Bytes ip;
    // 16 base32 characters plus the 6 of ".onion" make 22. A name of that form that fails to
    // decode is an error and is not passed to the lookup.
    if (host.size() == 22 && host.ends_with(".onion")) {
        auto r = internal::onionToIP(host);
        if (!r) return base::Fail(r.error());
        ip = std::move(*r);
    } else if (auto p = internal::parseIP(host)) {
        ip = std::move(*p);
    } else {
        std::string h(host);
        if (!lookupFunc_) return base::Fail(base::Errorf("no addresses found for {}", h));
        // Runs without mtx_, so a slow resolver does not hold up the other methods. The first
        // address returned is the one used.
        auto ips = lookupFunc_(h);
        if (!ips) return base::Fail(ips.error());
        if (ips->empty()) return base::Fail(base::Errorf("no addresses found for {}", h));
        ip = std::move(ips->front());
    }
    return std::make_shared<const wire::NetAddress>(wire::NewNetAddressIPPort(ip, port, services));
}

base::Result<NetAddressPtr> AddrManager::DeserializeNetAddress(std::string_view addr,
                                                               wire::ServiceFlag services) {
    auto hp = base::SplitHostPort(addr);
    if (!hp) return base::Fail(hp.error());
    auto port = base::ParsePort(hp->second);
    if (!port) return base::Fail(port.error());
    return HostToNetAddress(hp->first, *port, services);
}

void AddrManager::Start() {
    if (started_.fetch_add(1) != 0) return;
    log().Trace("Starting address manager");
    {
        // Loading finishes before the save thread exists, so a save cannot overwrite the file with
        // tables that are not loaded yet.
        std::lock_guard lk(mtx_);
        loadPeers();
    }
    handler_ = std::thread([this] { addressHandler(); });
}

base::Error AddrManager::Stop() {
    // The first caller sees 0 and does the work; a later one returns at once, without waiting for
    // the last save.
    if (shutdown_.fetch_add(1) != 0) {
        log().Warn("Address manager is already in the process of shutting down");
        return {};
    }
    log().Info("Address manager shutting down");
    quit_->Close();
    if (handler_.joinable()) handler_.join();
    return {};
}

void AddrManager::addressHandler() {
    base::Ticker ticker(dumpAddressInterval);
    for (bool quit = false; !quit;) {
        base::Select().Recv(ticker, [&] { savePeers(); }).Recv(quit_, [&] { quit = true; }).Wait();
    }
    // Saves what changed since the last tick. Stop joins this thread, so this save has run by the
    // time the first Stop returns.
    savePeers();
    log().Trace("Address handler done");
    ticker.Stop();
}

// Counts the references found in the buckets and compares them with each entry's own fields and
// the totals, reporting the first mismatch. It takes no lock itself.
base::Error AddrManager::checkInvariants() const {
    int nNew = 0, nTried = 0;
    std::unordered_map<const KnownAddress*, int> refs;
    for (int i = 0; i < newBucketCount; ++i) {
        for (const auto& [key, ka] : addrNew_[i]) {
            auto it = addrIndex_.find(key);
            if (it == addrIndex_.end() || it->second.get() != ka) {
                return base::Errorf("new bucket {} holds {} outside the index", i, key);
            }
            refs[ka]++;
        }
    }
    std::unordered_map<const KnownAddress*, int> tried;
    for (int i = 0; i < triedBucketCount; ++i) {
        for (const KnownAddress* ka : addrTried_[i]) {
            auto it = addrIndex_.find(NetAddressKey(*ka->na_));
            if (it == addrIndex_.end() || it->second.get() != ka) {
                return base::Errorf("tried bucket {} holds an entry outside the index", i);
            }
            tried[ka]++;
            nTried++;
        }
    }
    for (const auto& [key, ka] : addrIndex_) {
        if (NetAddressKey(*ka->na_) != key)
            return base::Errorf("{} indexed under another key", key);
        if (ka->tried_) {
            // A missing entry reads as 0 here, so a tried entry that is in no list fails just like
            // one listed twice.
            if (tried[ka.get()] != 1 || refs.contains(ka.get()) || ka->refs_ != 0) {
                return base::Errorf("tried {} misplaced", key);
            }
        } else {
            int r = refs.contains(ka.get()) ? refs[ka.get()] : 0;
            if (r < 1 || r > newBucketsPerAddress || r != ka->refs_ || tried.contains(ka.get())) {
                return base::Errorf("new {} has {} references, counted {}", key, ka->refs_, r);
            }
            nNew++;
        }
    }
    if (nNew != nNew_ || nTried != nTried_) {
        return base::Errorf("counts {}/{} for contents {}/{}", nNew_, nTried_, nNew, nTried);
    }
    return {};
}

}  // namespace addrmgr
