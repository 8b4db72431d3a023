#include "vornd/server/servershutdown.h"

namespace vornd::server {

const base::ChanPtr<std::monostate>& shutdownRequestChannel() {
    // Never destroyed: the listener task may still wait on it while the process ends.
    static const auto* ch = new base::ChanPtr<std::monostate>(base::MakeChan<std::monostate>(0));
    return *ch;
}

}  // namespace vornd::server
