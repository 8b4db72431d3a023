// The package logger of peer (tag PEER, disabled until the node installs it) and the
// one-line message summaries of its debug lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "chaincfg/chainhash/chainhash.h"
#include "vornlog/log.h"
#include "wire/invvect.h"
#include "wire/message.h"

namespace peer {

vornlog::Logger& log();
// Installs the logger; call at start-up, before any peer exists.
void UseLogger(std::shared_ptr<vornlog::Logger> logger);
void DisableLog();

// The longest reject reason shown in a summary.
inline constexpr size_t maxRejectReasonLen = 250;

// The summary of a message for its "Received"/"Sending" line; empty for kinds that
// carry nothing worth showing.
std::string messageSummary(const wire::Message& msg);
// "empty", "size %d", or the one vector's kind and hash.
std::string invSummary(std::span<const wire::InvVect> invList);
// "locator %s, stop %s", or "no locator, stop %s".
std::string locatorSummary(std::span<const chainhash::Hash> locator, const chainhash::Hash& stop);
// "height %d" below 500,000,000; the point in time it names from there on.
std::string formatLockTime(uint32_t lockTime);
// The text with every character outside letters, digits and " .,;_/:?@" removed,
// cut to maxLength characters followed by "..." when longer (0: no limit). Makes
// remote texts safe to log.
std::string sanitizeString(std::string_view s, size_t maxLength);

// A point in time in the local zone, "2006-01-02 15:04:05 -0700 MST".
std::string formatTime(std::chrono::sys_seconds t);

// A hex dump of bytes with offsets and a printable column, for trace lines.
std::string hexDump(std::span<const uint8_t> b);

}  // namespace peer
