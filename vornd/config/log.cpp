/*
 * Builds the process-wide set of tagged loggers, whose lines go through one writer to standard
 * output and, while a rotator is open, to the log file. The set is made on first use and stays
 * fixed; afterwards just the levels and the open rotator change. Opening and closing swap the
 * rotator pointer under the mutex that the writer also takes, so the file can come and go while
 * other threads log.
 */
#include "vornd/config/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "addrmgr/log.h"
#include "blockchain/indexers/log.h"
#include "blockchain/log.h"
#include "connmgr/log.h"
#include "database/driver.h"
#include "mempool/log.h"
#include "mining/cpuminer/log.h"
#include "mining/log.h"
#include "netsync/log.h"
#include "peer/log.h"
#include "txscript/log.h"
#include "vornd/config/config.h"
#include "vornd/config/rotator.h"
#include "vornrpc/log.h"

namespace vornd::config {

namespace {

// 10,240 thousand bytes, not 10 MiB.
constexpr uint64_t logRollBytes = 10'240 * 1000;
constexpr int logMaxRolls = 3;

// Guards the pointer below and each write through it. A write holds the lock for its whole length,
// so a rotator taken out under the lock has no write in progress and can be closed without it.
std::mutex rotatorMu;
std::unique_ptr<internal::logRotator> logRotator;

// Every line to standard output, then to the log file; failures are ignored.
class logWriter final : public base::Writer {
  public:
    base::Error Write(base::ByteSpan p) override {
        // Standard output is written before the lock is taken, so a slow terminal does not hold up
        // a swap of the rotator.
        std::fwrite(p.data(), 1, p.size(), stdout);
        std::fflush(stdout);
        std::lock_guard lk(rotatorMu);
        if (logRotator) (void)logRotator->Write(p);
        return {};
    }
};

struct loggers {
    std::shared_ptr<vornlog::Backend> backend = vornlog::NewBackend(std::make_shared<logWriter>());
    std::map<std::string, std::shared_ptr<vornlog::Logger>, std::less<>> byTag;

    loggers() {
        for (const char* tag : {"ADXR", "AMGR", "CMGR", "BCDB", "VORND", "CHAN", "DISC", "INDX",
                                "MINR", "PEER", "RPCS", "SCRP", "SRVR", "SYNC", "TXMP", "GRPC"}) {
            byTag.emplace(tag, backend->Logger(tag));
        }
        addrmgr::UseLogger(byTag.at("AMGR"));
        connmgr::UseLogger(byTag.at("CMGR"));
        database::UseLogger(byTag.at("BCDB"));
        blockchain::UseLogger(byTag.at("CHAN"));
        indexers::UseLogger(byTag.at("INDX"));
        mining::UseLogger(byTag.at("MINR"));
        // Two packages share MINR, so one level setting governs both.
        cpuminer::UseLogger(byTag.at("MINR"));
        peer::UseLogger(byTag.at("PEER"));
        txscript::UseLogger(byTag.at("SCRP"));
        netsync::UseLogger(byTag.at("SYNC"));
        mempool::UseLogger(byTag.at("TXMP"));
        vornrpc::UseLogger(byTag.at("GRPC"));
    }
};

loggers& all() {
    // A function-local static is built once even when threads race for the first call. The map
    // gets no entries later, so lookups need no lock.
    static loggers l;
    return l;
}

}  // namespace

void initLogging() { (void)all(); }

vornlog::Logger& vorndLog() { return *all().byTag.at("VORND"); }
vornlog::Logger& srvrLog() { return *all().byTag.at("SRVR"); }
vornlog::Logger& rpcsLog() { return *all().byTag.at("RPCS"); }

std::shared_ptr<vornlog::Logger> subsystemLogger(std::string_view tag) {
    auto& m = all().byTag;
    auto it = m.find(tag);
    return it == m.end() ? nullptr : it->second;
}

namespace internal {

base::Error openLogRotator(const std::string& path) {
    initLogging();
    // With no slash the file lands in the working directory and no directory is made. Otherwise
    // the slash stays in the directory part, so /vornd.log yields / and not an empty path.
    auto slash = path.rfind('/');
    if (slash != std::string::npos) {
        if (auto err = mkdirAll(path.substr(0, slash + 1), 0700))
            return base::Errorf("failed to create log directory: {}", err.Message());
    }
    // Made before the swap, so a failure here leaves the previous rotator in use.
    auto r = logRotator::New(path, logRollBytes, logMaxRolls);
    if (!r) return base::Errorf("failed to create file rotator: {}", r.error().Message());
    std::unique_ptr<logRotator> old;
    {
        std::lock_guard lk(rotatorMu);
        // Within this namespace the bare name means the class; the qualified one reaches the
        // variable.
        old = std::move(vornd::config::logRotator);
        vornd::config::logRotator = std::move(*r);
    }
    // Closed after the lock is released, since Close waits for compressions and writers would
    // otherwise stall on the mutex.
    if (old) old->Close();
    return {};
}

}  // namespace internal

void initLogRotator(const std::string& path) {
    if (auto err = internal::openLogRotator(path)) {
        std::fprintf(stderr, "%s\n", err.Message().c_str());
        std::exit(1);
    }
}

void closeLogRotator() {
    std::unique_ptr<internal::logRotator> old;
    {
        std::lock_guard lk(rotatorMu);
        old = std::move(logRotator);
    }
    if (old) old->Close();
}

bool logRotatorOpen() {
    std::lock_guard lk(rotatorMu);
    return logRotator != nullptr;
}

void setLogLevel(std::string_view tag, std::string_view level) {
    auto l = subsystemLogger(tag);
    if (!l) return;
    l->SetLevel(vornlog::LevelFromString(level).first);
}

void setLogLevels(std::string_view level) {
    for (auto& [tag, l] : all().byTag) setLogLevel(tag, level);
}

std::vector<std::string> supportedSubsystems() {
    std::vector<std::string> tags;
    for (auto& [tag, l] : all().byTag) tags.push_back(tag);
    std::sort(tags.begin(), tags.end());
    return tags;
}

bool validLogLevel(std::string_view level) {
    for (std::string_view v : {"trace", "debug", "info", "warn", "error", "critical"})
        if (v == level) return true;
    return false;
}

base::Error parseAndSetDebugLevels(std::string_view debugLevel) {
    // A text with neither sign is taken as a level, so a lone tag such as PEER fails as an invalid
    // level.
    if (debugLevel.find(',') == std::string_view::npos &&
        debugLevel.find('=') == std::string_view::npos) {
        if (!validLogLevel(debugLevel))
            return base::Errorf("The specified debug level [{}] is invalid", debugLevel);
        setLogLevels(debugLevel);
        return {};
    }
    size_t start = 0;
    while (true) {
        size_t comma = debugLevel.find(',', start);
        // Without a further comma the count is huge and substr clamps it to the end. A trailing
        // comma yields an empty pair, which the next test refuses.
        std::string_view pair = debugLevel.substr(start, comma - start);
        if (pair.find('=') == std::string_view::npos) {
            return base::Errorf(
                "The specified debug level contains an invalid subsystem/level pair [{}]", pair);
        }
        size_t eq = pair.find('=');
        std::string_view tag = pair.substr(0, eq);
        std::string_view level = pair.substr(eq + 1);
        // Cuts at a second equals sign: PEER=debug=x sets debug.
        level = level.substr(0, level.find('='));
        if (!subsystemLogger(tag)) {
            return base::Errorf(
                "The specified subsystem [{}] is invalid -- supported subsytems [{}]", tag,
                fmt::join(supportedSubsystems(), " "));
        }
        if (!validLogLevel(level))
            return base::Errorf("The specified debug level [{}] is invalid", level);
        setLogLevel(tag, level);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return {};
}

}  // namespace vornd::config
