#include "peer/task.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <memory>

namespace peer::internal {

namespace {
void* run(void* arg) {
    std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
    (*f)();
    return nullptr;
}
}  // namespace

bool goTask(size_t stackSize, std::function<void()> f) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, stackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* arg = new std::function<void()>(std::move(f));
    pthread_t t;
    int rc = pthread_create(&t, &attr, run, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        return false;
    }
    return true;
}

void releaseThreadState() { OPENSSL_thread_stop(); }

}  // namespace peer::internal
