/*
 * Holds the package's one logger in a function-local static, which useLogger replaces for later
 * log calls.
 */
#include "database/ffldb/log.h"

namespace ffldb {

namespace {
std::shared_ptr<vornlog::Logger>& logger() {
    static std::shared_ptr<vornlog::Logger> l = vornlog::Disabled();
    return l;
}
}  // namespace

vornlog::Logger& log() { return *logger(); }
void useLogger(std::shared_ptr<vornlog::Logger> l) { logger() = std::move(l); }

}  // namespace ffldb
