#include "vornd/signal.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "base/select.h"
#include "vornd/config/log.h"

namespace vornd {

using vornd::config::subsystemLogger;
using vornd::config::vorndLog;
using vornd::server::shutdownRequestChannel;

namespace {

int sigPipe[2] = {-1, -1};

// Only async-signal-safe calls here; the forwarder task does the rest.
void onSignal(int sig) {
    int saved = errno;
    uint8_t b = static_cast<uint8_t>(sig);
    (void)!::write(sigPipe[1], &b, 1);
    errno = saved;
}

// Subscribes SIGINT, SIGTERM and SIGHUP to a channel with room for one signal; a
// signal that finds it full is dropped, as the listener is already busy with one.
base::ChanPtr<int> notifySignals() {
    auto ch = base::MakeChan<int>(1);
    if (::pipe2(sigPipe, O_CLOEXEC) != 0) return ch;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        // A hangup ignored from the start (nohup) stays ignored: whoever started the node
        // asked it to outlive its terminal.
        struct sigaction old {};
        if (s == SIGHUP && ::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        ::sigaction(s, &sa, nullptr);
        sigaddset(&set, s);
    }
    // A parent may have blocked them for us.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::thread([ch] {
        for (;;) {
            uint8_t b;
            ssize_t n = ::read(sigPipe[0], &b, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            ch->TrySend(b);
        }
    }).detach();
    return ch;
}

}  // namespace

interruptChan interruptListener() {
    auto interrupt = base::MakeChan<std::monostate>(0);
    auto signals = notifySignals();
    // The task outlives main; it holds its logger so that a signal during the process's
    // exit never logs through a destroyed one.
    vorndLog();
    std::thread([signals, interrupt, log = subsystemLogger("VORND")] {
        internal::interruptLoop(signals, shutdownRequestChannel(), interrupt, *log, nullptr);
    }).detach();
    return interrupt;
}

bool interruptRequested(const interruptChan& interrupt) {
    bool closed = false;
    base::Select().Recv(interrupt, [&] { closed = true; }).Default().Wait();
    return closed;
}

namespace internal {

std::string signalName(int sig) {
    const char* d = ::sigdescr_np(sig);
    return d ? d : "signal " + std::to_string(sig);
}

void interruptLoop(const base::ChanPtr<int>& signals, const base::ChanPtr<std::monostate>& requests,
                   const interruptChan& interrupt, vornlog::Logger& log,
                   const base::ChanPtr<std::monostate>& quit) {
    bool first = true;
    for (;;) {
        std::optional<int> sig;
        bool request = false, done = false;
        base::Select()
            .Recv(signals, [&](std::optional<int> s) { s ? void(sig = s) : void(done = true); })
            .Recv(requests,
                  [&](std::optional<std::monostate> r) {
                      r ? void(request = true) : void(done = true);
                  })
            .Recv(quit, [&] { done = true; })
            .Wait();
        if (done) return;
        const char* what = first ? "Shutting down..." : "Already shutting down...";
        if (sig)
            log.Infof("Received signal ({}).  {}", signalName(*sig), what);
        else if (request)
            log.Infof("Shutdown requested.  {}", what);
        if (first) {
            interrupt->Close();
            first = false;
        }
    }
}

}  // namespace internal
}  // namespace vornd
