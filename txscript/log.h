// The package logger of txscript: disabled until the node installs its SCRP logger.
#pragma once

#include <memory>
#include <string>

#include "vornlog/log.h"

namespace txscript {

vornlog::Logger& log();
// Installs the logger; call at start-up, before any engine runs.
void UseLogger(std::shared_ptr<vornlog::Logger> logger);
void DisableLog();

// A text computed only when a line is actually formatted, so disassembly and stack
// dumps cost nothing while trace logging is off.
template <class F>
struct logClosure {
    F f;
};
template <class F>
logClosure(F) -> logClosure<F>;

}  // namespace txscript

template <class F>
struct fmt::formatter<txscript::logClosure<F>> : fmt::formatter<std::string> {
    template <class Ctx>
    auto format(const txscript::logClosure<F>& c, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(c.f(), ctx);
    }
};
