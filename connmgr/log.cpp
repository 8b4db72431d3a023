#include "connmgr/log.h"

#include <mutex>

namespace connmgr {

namespace {
struct current {
    std::mutex mu;
    std::shared_ptr<vornlog::Logger> l = vornlog::Disabled();
};
current& cur() {
    static current c;
    return c;
}
}  // namespace

std::shared_ptr<vornlog::Logger> log() {
    std::lock_guard lk(cur().mu);
    return cur().l;
}

void UseLogger(std::shared_ptr<vornlog::Logger> l) {
    std::lock_guard lk(cur().mu);
    cur().l.swap(l);
    // The old one is released outside the lock, possibly after a task's last use.
}

void DisableLog() { UseLogger(vornlog::Disabled()); }

}  // namespace connmgr
