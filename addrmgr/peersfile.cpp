// peers.json: the address manager's saved state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "addrmgr/addrmanager.h"
#include "addrmgr/log.h"
#include "base/json.h"

namespace addrmgr {

namespace json = boost::json;

namespace {

// One entry of the Addresses array as the file gives it, with Addr and Src still unparsed text. A
// member that is left out or null keeps the default set here. The three times are in seconds.
struct serializedKnownAddress {
    std::string Addr;
    std::string Src;
    int32_t Attempts = 0;
    int64_t TimeStamp = 0;
    int64_t LastAttempt = 0;
    int64_t LastSuccess = 0;
    uint64_t Services = 0;
    uint64_t SrcServices = 0;
};

// The decoded file, filled before any table of AddrManager is touched. Buckets hold address
// strings, which deserializePeers looks up among the parsed addresses. Each bucket list is either
// empty, when the file has none or null, or exactly as long as its bucket count.
struct serializedAddrManager {
    int32_t Version = 0;
    std::array<uint8_t, 32> Key{};
    std::vector<serializedKnownAddress> Addresses;
    std::vector<std::vector<std::string>> NewBuckets;
    std::vector<std::vector<std::string>> TriedBuckets;
};

// Member names match in any case, so "KEY" and "Key" reach the same field. If an object has both,
// members are taken in order and the later one overwrites the earlier, unless it is null.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

base::Error typeError(std::string_view field, const json::value& v) {
    return base::Errorf("cannot unmarshal {} into field {}", json::serialize(v).substr(0, 40),
                        field);
}

// Integers of the wanted range only; null leaves the field as it is.
template <class T>
base::Error decodeInt(const json::value& v, std::string_view field, T& out) {
    if (v.is_null()) return {};
    // Boost.JSON stores an integer as int64 when it fits and as uint64 only above that, so small
    // positive numbers come here even for unsigned fields. A fraction such as 2.5 is a double,
    // matches neither branch and ends in typeError.
    if (v.is_int64()) {
        int64_t x = v.get_int64();
        if constexpr (std::is_signed_v<T>) {
            if (x >= std::numeric_limits<T>::min() && x <= std::numeric_limits<T>::max()) {
                out = T(x);
                return {};
            }
        } else {
            // The sign is tested before the cast, which would turn -1 into the largest uint64_t.
            // For uint8_t, 255 is stored and 256 falls through to typeError.
            if (x >= 0 && uint64_t(x) <= std::numeric_limits<T>::max()) {
                out = T(x);
                return {};
            }
        }
    } else if (v.is_uint64() && std::is_unsigned_v<T>) {
        uint64_t x = v.get_uint64();
        if (x <= std::numeric_limits<T>::max()) {
            out = T(x);
            return {};
        }
    }
    return typeError(field, v);
}

base::Error decodeString(const json::value& v, std::string_view field, std::string& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return typeError(field, v);
    out = std::string(v.get_string());
    return {};
}

// Fixed-size arrays of buckets: entries past `count` are ignored, missing ones
// stay empty.
base::Error decodeBuckets(const json::value& v, std::string_view field, size_t count,
                          std::vector<std::vector<std::string>>& out) {
    if (v.is_null()) return {};
    if (!v.is_array()) return typeError(field, v);
    // Sizing to count, however many buckets the file gives, keeps every index deserializePeers
    // uses below the bucket count.
    out.assign(count, {});
    const auto& a = v.get_array();
    for (size_t i = 0; i < a.size() && i < count; ++i) {
        if (a[i].is_null()) continue;
        if (!a[i].is_array()) return typeError(field, a[i]);
        for (const auto& s : a[i].get_array()) {
            if (!s.is_string()) return typeError(field, s);
            out[i].emplace_back(s.get_string());
        }
    }
    return {};
}

base::Error decodeAddress(const json::value& v, serializedKnownAddress& out) {
    if (!v.is_object()) return typeError("Addresses", v);
    for (const auto& m : v.get_object()) {
        std::string_view k = m.key();
        const json::value& x = m.value();
        base::Error err;
        if (sameName(k, "Addr")) {
            err = decodeString(x, "Addr", out.Addr);
        } else if (sameName(k, "Src")) {
            err = decodeString(x, "Src", out.Src);
        } else if (sameName(k, "Attempts")) {
            err = decodeInt(x, "Attempts", out.Attempts);
        } else if (sameName(k, "TimeStamp")) {
            err = decodeInt(x, "TimeStamp", out.TimeStamp);
        } else if (sameName(k, "LastAttempt")) {
            err = decodeInt(x, "LastAttempt", out.LastAttempt);
        } else if (sameName(k, "LastSuccess")) {
            err = decodeInt(x, "LastSuccess", out.LastSuccess);
        } else if (sameName(k, "Services")) {
            err = decodeInt(x, "Services", out.Services);
        } else if (sameName(k, "SrcServices")) {
            err = decodeInt(x, "SrcServices", out.SrcServices);
        }
        if (err) return err;
    }
    return {};
}

base::Error decodeManager(const json::value& v, serializedAddrManager& out) {
    if (!v.is_object()) return typeError("serializedAddrManager", v);
    for (const auto& m : v.get_object()) {
        std::string_view k = m.key();
        const json::value& x = m.value();
        base::Error err;
        if (sameName(k, "Version")) {
            err = decodeInt(x, "Version", out.Version);
        } else if (sameName(k, "Key")) {
            if (x.is_null()) continue;
            if (!x.is_array()) return typeError("Key", x);
            // Cleared first, so a short list leaves the remaining bytes 0: [1,2] gives 1, 2 and
            // thirty zeros. Entries past the 32nd are not looked at.
            out.Key = {};
            const auto& a = x.get_array();
            for (size_t i = 0; i < a.size() && i < out.Key.size() && !err; ++i) {
                err = decodeInt(a[i], "Key", out.Key[i]);
            }
        } else if (sameName(k, "Addresses")) {
            if (x.is_null()) continue;
            if (!x.is_array()) return typeError("Addresses", x);
            out.Addresses.clear();
            for (const auto& a : x.get_array()) {
                if (auto e = decodeAddress(a, out.Addresses.emplace_back())) return e;
            }
        } else if (sameName(k, "NewBuckets")) {
            err = decodeBuckets(x, "NewBuckets", newBucketCount, out.NewBuckets);
        } else if (sameName(k, "TriedBuckets")) {
            err = decodeBuckets(x, "TriedBuckets", triedBucketCount, out.TriedBuckets);
        }
        if (err) return err;
    }
    return {};
}

std::string errnoText(int e) { return std::strerror(e); }

// The whole file, or the open or read error.
base::Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::New(errnoText(errno)));
    std::string data;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, so it is saved first.
            int e = errno;
            ::close(fd);
            return base::Fail(base::New(errnoText(e)));
        }
        if (n == 0) break;
        data.append(buf, size_t(n));
    }
    ::close(fd);
    return data;
}

}  // namespace

// Decodes the JSON into sam, builds addrIndex_ from the addresses, then links the buckets to it
// and checks the result. Until the version check passes the tables are untouched. An error after
// that leaves them part filled and key_ already replaced, so the caller must discard the state, as
// loadPeers does with reset().
base::Error AddrManager::deserializePeers(const std::string& path) {
    struct stat st;
    // A missing file is not an error: tables and key stay as they were. Any other stat failure is
    // left for readFile to report.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    auto data = readFile(path);
    if (!data) return base::Errorf("{} error opening file: {}", path, data.error());

    // One JSON value; whatever follows it is not read.
    json::parser p;
    boost::system::error_code ec;
    // Input that ends before the value is complete, an empty file included, sets ec, so release()
    // below only runs on a whole value.
    p.write_some(data->data(), data->size(), ec);
    if (ec) return base::Errorf("error reading {}: {}", path, ec.message());
    serializedAddrManager sam;
    if (auto err = decodeManager(p.release(), sam))
        return base::Errorf("error reading {}: {}", path, err);

    if (sam.Version > serialisationVersion) {
        return base::Errorf("unknown version {} in serialized addrmanager", sam.Version);
    }
    // The file replaces whatever the tables held.
    addrIndex_.clear();
    // The buckets hold plain pointers to entries the index owned, so they have to be emptied along
    // with it.
    for (auto& b : addrNew_) b.clear();
    for (auto& b : addrTried_) b.clear();
    nNew_ = nTried_ = 0;
    key_ = sam.Key;

    for (auto& v : sam.Addresses) {
        // Version 1 entries get fixed service bits whatever the file says: one listed with
        // Services 5 loads with SFNodeNetwork alone.
        if (sam.Version == 1) v.Services = v.SrcServices = wire::SFNodeNetwork;
        auto na = DeserializeNetAddress(v.Addr, wire::ServiceFlag(v.Services));
        if (!na) return base::Errorf("failed to deserialize netaddress {}: {}", v.Addr, na.error());
        auto src = DeserializeNetAddress(v.Src, wire::ServiceFlag(v.SrcServices));
        if (!src)
            return base::Errorf("failed to deserialize netaddress {}: {}", v.Src, src.error());
        auto rec = std::make_shared<wire::NetAddress>(**na);
        rec->Timestamp = Time(std::chrono::seconds(v.TimeStamp));
        auto ka = std::make_unique<KnownAddress>();
        ka->na_ = std::move(rec);
        ka->srcAddr_ = *src;
        ka->attempts_ = v.Attempts;
        ka->lastattempt_ = Time(std::chrono::seconds(v.LastAttempt));
        ka->lastsuccess_ = Time(std::chrono::seconds(v.LastSuccess));
        // The key comes from the parsed address, not from v.Addr, so bucket strings must be
        // spelled the way NetAddressKey spells them. An address listed twice keeps the later entry
        // and frees the earlier one, which is why no bucket may take a pointer before this loop
        // has ended.
        addrIndex_[NetAddressKey(*ka->na_)] = std::move(ka);
    }

    for (size_t i = 0; i < sam.NewBuckets.size(); ++i) {
        for (const auto& key : sam.NewBuckets[i]) {
            auto it = addrIndex_.find(key);
            if (it == addrIndex_.end()) {
                return base::Errorf("newbucket contains {} but none in address list", key);
            }
            KnownAddress* ka = it->second.get();
            // A second listing would break the one-place invariant.
            if (!addrNew_[i].emplace(key, ka).second) {
                return base::Errorf("newbucket {} contains {} twice", i, key);
            }
            // Tested before the increment: with a limit of 8, the eighth listing finds refs_ at 7
            // and passes, and the ninth is refused.
            if (ka->refs_ == newBucketsPerAddress) {
                return base::Errorf("address {} in more than {} new buckets", key,
                                    newBucketsPerAddress);
            }
            // nNew_ counts addresses, not listings: one address in three buckets adds 1 here and 3
            // to refs_.
            if (ka->refs_ == 0) nNew_++;
            ka->refs_++;
        }
    }
    for (size_t i = 0; i < sam.TriedBuckets.size(); ++i) {
        for (const auto& key : sam.TriedBuckets[i]) {
            auto it = addrIndex_.find(key);
            if (it == addrIndex_.end()) {
                return base::Errorf("tried bucket contains {} but none in address list", key);
            }
            KnownAddress* ka = it->second.get();
            // Catches a repeat within one list as well as across two, since tried_ is set at the
            // first listing.
            if (ka->tried_) return base::Errorf("address {} in more than one tried bucket", key);
            ka->tried_ = true;
            nTried_++;
            addrTried_[i].push_back(ka);
        }
    }
    // Each address must be in new buckets or in a tried list, not both and not neither. This can
    // only be judged once both passes are done and refs_ and tried_ are final.
    for (const auto& [key, ka] : addrIndex_) {
        if (ka->refs_ == 0 && !ka->tried_) {
            return base::Errorf("address {} after serialisation with no references", key);
        }
        if (ka->refs_ > 0 && ka->tried_) {
            return base::Errorf("address {} after serialisation which is both new and tried", key);
        }
    }
    return {};
}

void AddrManager::loadPeers() {
    if (auto err = deserializePeers(peersFile_)) {
        log().Errorf("Failed to parse file {}: {}", peersFile_, err);
        if (::unlink(peersFile_.c_str()) != 0) {
            log().Warnf("Failed to remove corrupt peers file {}: {}", peersFile_, errnoText(errno));
        }
        // The failed load may have left the file's key and some of its entries in place. The error
        // goes no further than the log, and the manager carries on from the reset state.
        reset();
        return;
    }
    log().Infof("Loaded {} addresses from file '{}'", nTried_ + nNew_, peersFile_);
}

}  // namespace addrmgr

namespace addrmgr {

namespace {

// write may take only part of the data, so the rest is offered again until nothing remains. Empty
// data succeeds without a call.
base::Error writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::New(errnoText(errno));
        data.remove_prefix(size_t(n));
    }
    return {};
}

}  // namespace

// Takes no lock itself. savePeers holds mtx_ around the call, so that index, key and buckets all
// come from the same moment.
std::string AddrManager::serializePeers() const {
    base::JSONWriter w;
    w.BeginObject();
    w.Key("Version");
    w.Int(version_);
    w.Key("Key");
    w.BeginArray();
    for (uint8_t b : key_) w.Uint(b);
    w.EndArray();
    w.Key("Addresses");
    w.BeginArray();
    for (const auto& [key, ka] : addrIndex_) {
        w.BeginObject();
        w.Key("Addr");
        w.String(key);
        w.Key("Src");
        w.String(NetAddressKey(*ka->srcAddr_));
        w.Key("Attempts");
        w.Int(ka->attempts_);
        w.Key("TimeStamp");
        w.Int(ka->na_->Timestamp.time_since_epoch().count());
        w.Key("LastAttempt");
        w.Int(ka->lastattempt_.time_since_epoch().count());
        w.Key("LastSuccess");
        w.Int(ka->lastsuccess_.time_since_epoch().count());
        w.Key("Services");
        w.Uint(ka->na_->Services);
        w.Key("SrcServices");
        w.Uint(ka->srcAddr_->Services);
        w.EndObject();
    }
    w.EndArray();
    w.Key("NewBuckets");
    w.BeginArray();
    // Empty buckets are written too, as [], because a bucket's number is its position in the
    // array.
    for (const auto& bucket : addrNew_) {
        w.BeginArray();
        for (const auto& [key, ka] : bucket) w.String(key);
        w.EndArray();
    }
    w.EndArray();
    w.Key("TriedBuckets");
    w.BeginArray();
    for (const auto& list : addrTried_) {
        w.BeginArray();
        // These lists hold only pointers, so the key is computed again. It must equal the Addr
        // written above, or loading would find no entry for it.
        for (const KnownAddress* ka : list) w.String(NetAddressKey(*ka->na_));
        w.EndArray();
    }
    w.EndArray();
    w.EndObject();
    std::string out = w.Take();
    out.push_back('\n');
    return out;
}

// Built under the lock, written outside it: to a private temporary file that is
// synced and renamed over peers.json, so a crash leaves the old file or the new
// one, and no other local user can read the bucket key.
void AddrManager::savePeers() {
    // Held from the snapshot to the rename, so of two saves at once the one with the older
    // snapshot cannot be renamed last. It is taken before mtx_; the opposite order elsewhere could
    // deadlock.
    std::lock_guard wl(saveMtx_);
    std::string body;
    {
        std::lock_guard lk(mtx_);
        body = serializePeers();
    }
    // Placed beside peers.json because rename cannot cross file systems. mkostemp writes the
    // chosen name over the X's in tmpl, and the later rename and unlink use it.
    std::string tmpl = peersFile_ + ".tmpXXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        log().Errorf("Error opening file {}: {}", peersFile_, errnoText(errno));
        return;
    }
    // The first error is kept and skips the steps after it, except close, which runs in any case
    // so that the descriptor is not leaked.
    base::Error err = writeAll(fd, body);
    // Without this sync before the rename, a crash could leave the new name on a file whose data
    // had not reached the disk.
    if (!err && ::fsync(fd) != 0) err = base::New(errnoText(errno));
    if (::close(fd) != 0 && !err) err = base::New(errnoText(errno));
    if (!err && ::rename(tmpl.c_str(), peersFile_.c_str()) != 0) err = base::New(errnoText(errno));
    if (err) {
        log().Errorf("Failed to encode file {}: {}", peersFile_, err);
        ::unlink(tmpl.c_str());
        return;
    }
    // The rename itself is durable only once the directory is synced.
    std::string dir = std::filesystem::path(peersFile_).parent_path().string();
    // A peersFile_ with no directory part gives an empty dir, which stands for the current one.
    // Failures from here on go unreported; the new file is already in place.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace addrmgr
