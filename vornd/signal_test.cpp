/*
 * Tests the interrupt listener on two levels. The first test drives interruptLoop directly with
 * its own channels and reads the log through an in-memory writer, so each step can be matched to
 * its line. The second starts the real listener and sends signals to the test process itself. Both
 * check that the interrupt channel closes on the first event and stays closed through later ones.
 */
#include "vornd/signal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/select.h"

namespace vornd {

using vornd::server::shutdownRequestChannel;

namespace {

using namespace std::chrono_literals;

// Log sink shared by two threads: the loop's thread appends through Write while the test thread
// waits or counts, so text_ is touched only under mu_.
class lines final : public base::Writer {
  public:
    base::Error Write(base::ByteSpan p) override {
        std::lock_guard lk(mu_);
        text_.append(p.begin(), p.end());
        cv_.notify_all();
        return {};
    }
    // Waits for the text to hold n copies of s.
    bool WaitCount(std::string_view s, size_t n) {
        std::unique_lock lk(mu_);
        // Gives up after 5 seconds and then returns whether the count has been reached, so a
        // missing line fails the test instead of hanging it.
        return cv_.wait_for(lk, 5s, [&] { return count(s) >= n; });
    }
    size_t Count(std::string_view s) {
        std::lock_guard lk(mu_);
        return count(s);
    }

  private:
    // The caller must hold mu_. The search resumes one character after each match, so overlapping
    // copies count too: "aa" occurs twice in "aaa".
    size_t count(std::string_view s) const {
        size_t n = 0;
        for (auto at = text_.find(s); at != std::string::npos; at = text_.find(s, at + 1)) n++;
        return n;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::string text_;
};

// Waits for the close or for d to pass, whichever comes first; only the close sets the result.
bool closedWithin(const interruptChan& ch, base::Duration d) {
    bool closed = false;
    base::Select().Recv(ch, [&] { closed = true; }).After(d).Wait();
    return closed;
}

TEST(InterruptListener, FirstShutsDownLaterOnesAreLogged) {
    struct step {
        int sig;  // 0: a shut-down request
        std::string line;
    };
    std::vector<std::vector<step>> runs = {
        {{SIGINT, "Received signal (Interrupt).  Shutting down..."},
         {SIGINT, "Received signal (Interrupt).  Already shutting down..."}},
        {{0, "Shutdown requested.  Shutting down..."},
         {SIGTERM, "Received signal (Terminated).  Already shutting down..."},
         {0, "Shutdown requested.  Already shutting down..."}},
    };
    // Each run gets fresh channels, since a closed interrupt channel can't be opened again.
    for (const auto& run : runs) {
        auto out = std::make_shared<lines>();
        auto log = vornlog::NewBackend(out)->Logger("VORND");
        auto sigs = base::MakeChan<int>(1);
        auto requests = base::MakeChan<std::monostate>(0);
        auto interrupt = base::MakeChan<std::monostate>(0);
        auto quit = base::MakeChan<std::monostate>(0);
        std::thread t([&] { internal::interruptLoop(sigs, requests, interrupt, *log, quit); });
        EXPECT_FALSE(interruptRequested(interrupt));
        for (const auto& s : run) {
            if (s.sig)
                sigs->Send(s.sig);
            else
                requests->Send({});  // unbuffered: returns once taken
            // Waiting for one copy is enough because the lines within a run all differ.
            EXPECT_TRUE(out->WaitCount(s.line, 1)) << s.line;
            // The line is logged just before the channel is closed.
            EXPECT_FALSE(interrupt->Recv());  // returns once closed
            EXPECT_TRUE(interruptRequested(interrupt));
        }
        // The capital S keeps the "Already shutting down..." lines out of this count.
        EXPECT_EQ(out->Count("  Shutting down..."), 1u);
        // The thread holds references to this iteration's locals, so it must be ended and joined
        // before they go out of scope.
        quit->Close();
        t.join();
    }
}

// The listener has to be in place before the first kill, as SIGTERM's default action would end the
// test process.
TEST(InterruptListener, ProcessSignal) {
    auto interrupt = interruptListener();
    EXPECT_FALSE(interruptRequested(interrupt));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(closedWithin(interrupt, 5s));
    // A later signal is only logged; the process lives on.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    // Set only if the send goes through within 5 seconds, which shows the listener still takes
    // requests after two signals.
    bool taken = false;
    base::Select()
        .Send(shutdownRequestChannel(), {}, [&](bool ok) { taken = ok; })
        .After(5s)
        .Wait();
    EXPECT_TRUE(taken);
    EXPECT_TRUE(interruptRequested(interrupt));
}

}  // namespace
}  // namespace vornd
