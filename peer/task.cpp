#include "peer/task.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace peer::internal {

namespace {
// Never destroyed: a task may still count itself out while the process exits.
struct runningTasks {
    std::mutex mu;
    std::condition_variable cv;
    size_t n = 0;
};
runningTasks& running() {
    static auto* r = new runningTasks;
    return *r;
}

void taskEnded() {
    auto& r = running();
    std::lock_guard lk(r.mu);
    if (--r.n == 0) r.cv.notify_all();
}

void* run(void* arg) {
    {
        // Freed before the count drops: the function may hold the last reference to
        // its peer.
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
        (*f)();
    }
    taskEnded();
    return nullptr;
}
}  // namespace

bool goTask(size_t stackSize, std::function<void()> f) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, stackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* arg = new std::function<void()>(std::move(f));
    {
        auto& r = running();
        std::lock_guard lk(r.mu);
        ++r.n;
    }
    pthread_t t;
    int rc = pthread_create(&t, &attr, run, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        taskEnded();
        return false;
    }
    return true;
}

void releaseThreadState() { OPENSSL_thread_stop(); }

}  // namespace peer::internal

namespace peer {

bool WaitForAllTasks(std::chrono::milliseconds limit) {
    auto& r = internal::running();
    std::unique_lock lk(r.mu);
    return r.cv.wait_for(lk, limit, [&] { return r.n == 0; });
}

}  // namespace peer
