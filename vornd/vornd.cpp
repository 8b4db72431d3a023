// The node's program: raises the open-file limit, then runs the node from start-up
// to complete shut-down.
#include <gperftools/profiler.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "blockchain/indexers/addrindex.h"
#include "blockchain/indexers/cfindex.h"
#include "blockchain/indexers/manager.h"
#include "blockchain/indexers/slpstorage.h"
#include "blockchain/indexers/txindex.h"
#include "limits/limits.h"
#include "version/version.h"
#include "vornd/config/config.h"
#include "vornd/config/log.h"
#include "vornd/config/upgrade.h"
#include "vornd/nodemain.h"
#include "vornd/server/server.h"
#include "vornd/signal.h"
#include "wire/common.h"

namespace vornd {

using vornd::config::activeNetParams;
using vornd::config::cfg;
using vornd::config::closeLogRotator;
using vornd::config::doUpgrades;
using vornd::config::loadConfig;
using vornd::config::logRotatorOpen;
using vornd::config::srvrLog;
using vornd::config::vorndLog;
using vornd::server::newServer;
using vornd::server::shutdownRequestChannel;

namespace {

// Clean-up steps run in reverse order of registration when vorndMain returns.
class cleanups {
  public:
    ~cleanups() {
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
    }
    void add(std::function<void()> f) { steps_.push_back(std::move(f)); }

  private:
    std::vector<std::function<void()>> steps_;
};

// The first failure that must end the node with an error after an orderly shut-down:
// a failed database write, or a final flush that did not reach the disk.
class lateFailure {
  public:
    void set(const base::Error& err) {
        std::lock_guard l(mu_);
        if (!err_) err_ = err;
    }
    base::Error get() {
        std::lock_guard l(mu_);
        return err_;
    }

  private:
    std::mutex mu_;
    base::Error err_;
};

base::Error runNode(int argc, char** argv, lateFailure& failed);

}  // namespace

// Returns the first start-up error, or none after an orderly shut-down, an
// interrupt during start-up or a completed index drop; a shut-down forced by a
// failed database write, or one whose final flush failed, returns that failure.
base::Error vorndMain(int argc, char** argv) {
    lateFailure failed;
    if (auto err = runNode(argc, argv, failed)) return err;
    return failed.get();
}

namespace {

base::Error runNode(int argc, char** argv, lateFailure& failed) {
    auto loaded = loadConfig(argc, argv);
    if (!loaded) return loaded.error();
    cfg = loaded->cfg;
    const config::config& c = *cfg;

    // Declared before the clean-up steps: the server ends inside stop-server, before
    // the database it uses is closed.
    std::unique_ptr<server::server> s;
    cleanups defers;
    defers.add([] {
        if (!logRotatorOpen()) return;
        vorndLog().Infof("Closing: logRotator");
        closeLogRotator();
        vorndLog().Infof("Closed: logRotator");
    });

    wire::SetLimits(c.excessiveblocksize);

    auto interrupt = interruptListener();
    defers.add([] { vorndLog().Infof("Shutdown complete"); });

    vorndLog().Infof("Version {}", version::String());

    if (!c.profile.empty()) startProfileServer(c.profile);

    if (!c.cpuprofile.empty()) {
        FILE* f = std::fopen(c.cpuprofile.c_str(), "w");
        if (!f) {
            auto err = base::Errorf("open {}: {}", c.cpuprofile, std::strerror(errno));
            vorndLog().Errorf("Unable to create cpu profile: {}", err);
            return err;
        }
        std::fclose(f);
        // The profiler writes the file itself and closes it when it stops.
        ProfilerStart(c.cpuprofile.c_str());
        defers.add([] { ProfilerStop(); });
    }

    if (auto err = doUpgrades()) {
        vorndLog().Errorf("{}", err);
        return err;
    }
    if (interruptRequested(interrupt)) return {};

    auto dbr = loadBlockDB(c, *activeNetParams->Params);
    if (!dbr) {
        vorndLog().Errorf("{}", dbr.error());
        return dbr.error();
    }
    std::shared_ptr<database::DB> db = std::move(*dbr);
    defers.add([db, &failed] {
        vorndLog().Infof("Gracefully shutting down the database...");
        if (auto err = db->Close()) {
            vorndLog().Errorf("Database shutdown failed, what it had not yet written is lost: {}",
                              err);
            failed.set(err);
            return;
        }
        vorndLog().Infof("Database has gracefully shutdown");
    });
    // A write that failed (a full disk) leaves the database refusing changes: block
    // processing has stopped, and the node stops too instead of running on in vain.
    db->OnWriteFailure([&failed](const base::Error& err) {
        failed.set(err);
        vorndLog().Errorf("Shutting down: the block database cannot be written");
        // Asked from a task of its own: the failed write may hold locks that the
        // shut-down needs.
        std::thread([] { shutdownRequestChannel()->Send(std::monostate{}); }).detach();
    });
    if (interruptRequested(interrupt)) return {};

    auto dropped = [&](base::Error err) {
        if (err) vorndLog().Errorf("{}", err);
        return err;
    };
    if (c.dropaddrindex) return dropped(indexers::DropAddrIndex(*db, interrupt));
    if (c.droptxindex) return dropped(indexers::DropTxIndex(*db, interrupt));
    if (c.dropcfindex) return dropped(indexers::DropCfIndex(*db, interrupt));
    if (c.dropslpindex)
        return dropped(indexers::dropIndex(*db, indexers::slpIndexKey, "slp index", interrupt));

    auto srv = newServer(c.listen, c.agentblacklist, c.agentwhitelist, db.get(),
                         *activeNetParams->Params, interrupt);
    if (!srv) {
        vorndLog().Errorf("Unable to start server on [{}]: {}", fmt::join(c.listen, " "),
                          srv.error());
        return srv.error();
    }
    s = std::move(*srv);
    defers.add([&s] {
        vorndLog().Infof("Gracefully shutting down the server...");
        (void)s->Stop();
        s->WaitForShutdown();
        s.reset();
        srvrLog().Infof("Server shutdown complete");
    });
    s->Start();

    interrupt->Recv();
    return {};
}

}  // namespace
}  // namespace vornd

int main(int argc, char** argv) {
    if (auto err = limits::SetLimits()) {
        std::fprintf(stderr, "failed to set limits: %s\n", err.Message().c_str());
        return 1;
    }
    return vornd::vorndMain(argc, argv) ? 1 : 0;
}
