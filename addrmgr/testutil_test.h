// Test helpers of addrmgr: a view into the manager's tables, a captured log and a
// scratch directory.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "addrmgr/addrmanager.h"
#include "addrmgr/log.h"
#include "base/net.h"
#include "vornlog/log.h"

namespace addrmgr {

// Test access to the manager's tables and counters. Most methods hold mtx_ for the whole call and
// return a copy, so a test works on a snapshot and not on live tables; save and peersFile take no
// lock here.
struct addrManagerAccess {
    static int newBucket(AddrManager& m, const wire::NetAddress& na, const wire::NetAddress& src) {
        std::lock_guard lk(m.mtx_);
        return m.getNewBucket(na, src);
    }
    static int triedBucket(AddrManager& m, const wire::NetAddress& na) {
        std::lock_guard lk(m.mtx_);
        return m.getTriedBucket(na);
    }
    static size_t newSize(AddrManager& m, int bucket) {
        std::lock_guard lk(m.mtx_);
        return m.addrNew_[bucket].size();
    }
    // Gives the bucket's addresses as text, in stored order. Copying the text under the lock means
    // the test never holds pointers to the manager's entries.
    static std::vector<std::string> triedList(AddrManager& m, int bucket) {
        std::lock_guard lk(m.mtx_);
        std::vector<std::string> out;
        for (auto* ka : m.addrTried_[bucket]) out.push_back(NetAddressKey(*ka->na_));
        return out;
    }
    static std::array<uint8_t, 32> key(AddrManager& m) {
        std::lock_guard lk(m.mtx_);
        return m.key_;
    }
    static base::Error check(AddrManager& m) {
        std::lock_guard lk(m.mtx_);
        return m.checkInvariants();
    }
    static std::pair<int, int> counts(AddrManager& m) {
        // One lock covers both counters, so the pair (new, tried) belongs to a single moment.
        std::lock_guard lk(m.mtx_);
        return {m.nNew_, m.nTried_};
    }
    // Sets the history of a known entry.
    static void setHistory(AddrManager& m, const std::string& key, int32_t attempts,
                           Time lastattempt, Time lastsuccess) {
        std::lock_guard lk(m.mtx_);
        // at() throws for an unknown key, where operator[] would insert an entry that the manager
        // never added.
        auto& ka = *m.addrIndex_.at(key);
        // Just these three fields change; the entry's buckets and the manager's counts stay as
        // they were.
        ka.attempts_ = attempts;
        ka.lastattempt_ = lastattempt;
        ka.lastsuccess_ = lastsuccess;
    }
    // Runs without mtx_ held, unlike serialize and load, which hold it around their calls.
    static void save(AddrManager& m) { m.savePeers(); }
    static std::string serialize(AddrManager& m) {
        std::lock_guard lk(m.mtx_);
        return m.serializePeers();
    }
    static void load(AddrManager& m) {
        std::lock_guard lk(m.mtx_);
        m.loadPeers();
    }
    static const std::string& peersFile(AddrManager& m) { return m.peersFile_; }

    // A plain value copy of one address. The defaulted comparison covers every field, so any new
    // field takes part in the equality of dumps.
    struct Entry {
        std::string src;
        uint64_t services = 0, srcServices = 0;
        int32_t attempts = 0;
        int64_t stamp = 0, lastattempt = 0, lastsuccess = 0;
        bool tried = false;
        // Indexes of the new buckets that hold the address; an entry in buckets 3 and 17 gives {3,
        // 17}.
        std::set<int> newBuckets;
        auto operator<=>(const Entry&) const = default;
    };
    struct Dump {
        std::array<uint8_t, 32> key;
        std::map<std::string, Entry> entries;
        // One list per tried bucket, indexed by bucket number. Order inside a list counts in the
        // comparison.
        std::vector<std::vector<std::string>> tried;
        bool operator==(const Dump&) const = default;
    };
    // Everything peers.json keeps, in a comparable form.
    static Dump dump(AddrManager& m) {
        // Held to the end, so that the index, the new buckets and the tried lists agree with each
        // other.
        std::lock_guard lk(m.mtx_);
        Dump d;
        d.key = m.key_;
        for (const auto& [key, ka] : m.addrIndex_) {
            auto& e = d.entries[key];
            e.src = NetAddressKey(*ka->srcAddr_);
            e.services = ka->na_->Services;
            e.srcServices = ka->srcAddr_->Services;
            e.attempts = ka->attempts_;
            // Raw ticks without rounding: two dumps are equal only if their times match to the
            // last tick.
            e.stamp = ka->na_->Timestamp.time_since_epoch().count();
            e.lastattempt = ka->lastattempt_.time_since_epoch().count();
            e.lastsuccess = ka->lastsuccess_.time_since_epoch().count();
            e.tried = ka->tried_;
        }
        for (int i = 0; i < newBucketCount; ++i) {
            // A bucket key that is absent from addrIndex_ creates a blank Entry here, so such a
            // mismatch shows up in the dump.
            for (const auto& [key, ka] : m.addrNew_[i]) d.entries[key].newBuckets.insert(i);
        }
        for (int i = 0; i < triedBucketCount; ++i) {
            // Added before it is filled, so an empty bucket still takes its place and tried[i]
            // stays bucket i.
            d.tried.emplace_back();
            for (auto* ka : m.addrTried_[i]) d.tried.back().push_back(NetAddressKey(*ka->na_));
        }
        return d;
    }
};

namespace testutil {

// Routes the package logger into a string at trace level for the fixture's life.
class CapturedLog {
  public:
    CapturedLog() : w_(std::make_shared<Sink>()) {
        auto l = std::make_shared<vornlog::Backend>(w_, 0)->Logger("AMGR");
        // Set before UseLogger installs the logger, so the package doesn't use it at another level
        // first.
        l->SetLevel(vornlog::LevelTrace);
        UseLogger(l);
    }
    // The body runs before w_ is destroyed, so logging is switched off while this object still
    // holds the sink.
    ~CapturedLog() { DisableLog(); }
    std::string Text() const { return w_->Text(); }
    // Searches everything logged since construction, as the text is never cleared between checks.
    bool Has(std::string_view s) const { return Text().find(s) != std::string::npos; }

  private:
    struct Sink : base::Writer {
        base::Error Write(base::ByteSpan p) override {
            // The lock lets a test read the text while other threads are still logging.
            std::lock_guard lk(mu);
            text.append(p.begin(), p.end());
            return {};
        }
        std::string Text() {
            std::lock_guard lk(mu);
            return text;
        }
        std::mutex mu;
        std::string text;
    };
    std::shared_ptr<Sink> w_;
};

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
  public:
    TempDir() {
        // mkdtemp needs six trailing X characters and overwrites them in place, hence a modifiable
        // string and not a literal.
        std::string tmpl = (std::filesystem::temp_directory_path() / "addrmgr-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form reports a failed removal through ec, which is ignored, and doesn't
        // throw a filesystem error out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Parses "host:port" text; value() throws on a part that doesn't parse, which ends the test at
// once. The default stamp is evaluated at each call, so pass one explicitly where two addresses
// must have equal times.
inline NetAddressPtr Addr(std::string_view hostport,
                          wire::ServiceFlag services = wire::SFNodeNetwork, Time stamp = now()) {
    auto hp = base::SplitHostPort(hostport).value();
    auto na = std::make_shared<wire::NetAddress>();
    na->IP = internal::parseIP(hp.first).value();
    na->Port = base::ParsePort(hp.second).value();
    na->Services = services;
    na->Timestamp = stamp;
    return na;
}

}  // namespace testutil

}  // namespace addrmgr
