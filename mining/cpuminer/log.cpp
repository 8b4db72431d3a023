/*
 * Keeps one replaceable logger for the package, disabled until another is installed.
 */
#include "mining/cpuminer/log.h"

namespace cpuminer {

namespace {
std::shared_ptr<vornlog::Logger>& logger() {
    static std::shared_ptr<vornlog::Logger> l = vornlog::Disabled();
    return l;
}
}  // namespace

// The reference shares no ownership, so don't keep it across a swap.
vornlog::Logger& log() { return *logger(); }
void UseLogger(std::shared_ptr<vornlog::Logger> l) { logger() = std::move(l); }
void DisableLog() { logger() = vornlog::Disabled(); }

}  // namespace cpuminer
