/*
 * Turns wire messages into the short texts of debug lines and holds the logger those lines go to.
 * messageSummary finds a message's kind by dynamic_cast and passes shared shapes on: inventory
 * lists to invSummary, locators to locatorSummary, a reject's command and reason through
 * sanitizeString. The logger is one static pointer, replaced by plain assignment without a lock,
 * so it must not be swapped while other threads log.
 */
#include "peer/log.h"

#include <fmt/format.h>
#include <time.h>

#include "wire/msgaddr.h"
#include "wire/msgblock.h"
#include "wire/msgblocktxn.h"
#include "wire/msgcfheaders.h"
#include "wire/msgcmpctblock.h"
#include "wire/msggetblocks.h"
#include "wire/msggetblocktxn.h"
#include "wire/msggetcfheaders.h"
#include "wire/msggetdata.h"
#include "wire/msggetheaders.h"
#include "wire/msgheaders.h"
#include "wire/msginv.h"
#include "wire/msgnotfound.h"
#include "wire/msgreject.h"
#include "wire/msgsendcmpct.h"
#include "wire/msgtx.h"
#include "wire/msgversion.h"

namespace peer {

namespace {
// A function-local static is built on first use, so even a log() call made during static
// initialization finds a logger. Returning the pointer by reference lets it be replaced in place.
std::shared_ptr<vornlog::Logger>& logger() {
    static std::shared_ptr<vornlog::Logger> l = vornlog::Disabled();
    return l;
}
}  // namespace

// Swapping the logger drops this file's share of the old one, so fetch the reference anew instead
// of keeping it.
vornlog::Logger& log() { return *logger(); }
// The pointer must not be null: log() dereferences it without a check.
void UseLogger(std::shared_ptr<vornlog::Logger> l) { logger() = std::move(l); }
void DisableLog() { logger() = vornlog::Disabled(); }

std::string formatTime(std::chrono::sys_seconds t) {
    time_t secs = static_cast<time_t>(t.time_since_epoch().count());
    struct tm tm {};
    localtime_r(&secs, &tm);
    char buf[64];
    // strftime returns the length without the terminator, or 0 if the text does not fit, which
    // would give an empty string.
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
    return std::string(buf, n);
}

std::string formatLockTime(uint32_t lockTime) {
    // Lock times below this are block heights, from it on Unix times.
    constexpr uint32_t lockTimeThreshold = 500'000'000;
    // 499,999,999 gives "height 499999999", while 500,000,000 is already a time, 1985-11-05
    // 00:53:20 in UTC.
    if (lockTime < lockTimeThreshold) return fmt::format("height {}", lockTime);
    return formatTime(std::chrono::sys_seconds(std::chrono::seconds(lockTime)));
}

std::string invSummary(std::span<const wire::InvVect> invList) {
    if (invList.empty()) return "empty";
    if (invList.size() > 1) return fmt::format("size {}", invList.size());
    const wire::InvVect& iv = invList[0];
    // There is no default case: a type from a remote may be any number, and one not named here
    // drops to the "unknown" line below, so that 5 gives "unknown (5)" and the hash.
    switch (iv.Type) {
        case wire::InvTypeError:
            return fmt::format("error {}", iv.Hash);
        case wire::InvTypeTx:
            return fmt::format("tx {}", iv.Hash);
        case wire::InvTypeBlock:
            return fmt::format("block {}", iv.Hash);
        case wire::InvTypeFilteredBlock:
            return fmt::format("filteredblock {}", iv.Hash);
        case wire::InvTypeCmpctBlock:
            return fmt::format("cmpctblock {}", iv.Hash);
    }
    return fmt::format("unknown ({}) {}", static_cast<uint32_t>(iv.Type), iv.Hash);
}

// Only the first locator hash is shown; by protocol convention it is the sender's newest block.
std::string locatorSummary(std::span<const chainhash::Hash> locator, const chainhash::Hash& stop) {
    if (!locator.empty()) return fmt::format("locator {}, stop {}", locator[0], stop);
    return fmt::format("no locator, stop {}", stop);
}

// Filters first and measures afterwards, so removed characters do not count towards maxLength.
// With a limit of 3, "abcdef" becomes "abc..." and "abc" stays whole; a cut result is thus
// maxLength + 3 long. Each byte of a multi-byte UTF-8 character falls outside the allowed ranges,
// so the character vanishes entirely.
std::string sanitizeString(std::string_view s, size_t maxLength) {
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == ' ' || c == '.' || c == ',' || c == ';' || c == '_' || c == '/' || c == ':' ||
               c == '?' || c == '@';
    };
    std::string out;
    // The 3 leaves room for the dots: 300 characters under a limit of 250 reserve 253.
    out.reserve(std::min(s.size(), maxLength ? maxLength + 3 : s.size()));
    for (char c : s) {
        if (allowed(c)) out.push_back(c);
    }
    if (maxLength != 0 && out.size() > maxLength) {
        out.resize(maxLength);
        out += "...";
    }
    return out;
}

std::string messageSummary(const wire::Message& msg) {
    using namespace wire;
    if (auto* m = dynamic_cast<const MsgVersion*>(&msg)) {
        return fmt::format("agent {}, pver {}, block {}", m->UserAgent, m->ProtocolVersion,
                           m->LastBlock);
    }
    if (auto* m = dynamic_cast<const MsgAddr*>(&msg)) {
        return fmt::format("{} addr", m->AddrList.size());
    }
    if (auto* m = dynamic_cast<const MsgTx*>(&msg)) {
        return fmt::format("hash {}, {} inputs, {} outputs, lock {}", m->TxHash(), m->TxIn.size(),
                           m->TxOut.size(), formatLockTime(m->LockTime));
    }
    if (auto* m = dynamic_cast<const MsgBlock*>(&msg)) {
        return fmt::format("hash {}, ver {}, {} tx, {}", m->BlockHash(), m->Header.Version,
                           m->Transactions.size(), formatTime(m->Header.Timestamp));
    }
    if (auto* m = dynamic_cast<const MsgCmpctBlock*>(&msg)) {
        return fmt::format("hash {}, ver {}, {} shortIDs, {} prefilledTxs, {}", m->BlockHash(),
                           m->Header.Version, m->ShortIDs.size(), m->PrefilledTxs.size(),
                           formatTime(m->Header.Timestamp));
    }
    // These three kinds carry the same list of vectors, so one text form serves them.
    if (auto* m = dynamic_cast<const MsgInv*>(&msg)) return invSummary(m->InvList);
    if (auto* m = dynamic_cast<const MsgGetData*>(&msg)) return invSummary(m->InvList);
    if (auto* m = dynamic_cast<const MsgNotFound*>(&msg)) return invSummary(m->InvList);
    if (auto* m = dynamic_cast<const MsgGetBlocks*>(&msg)) {
        return locatorSummary(m->BlockLocatorHashes, m->HashStop);
    }
    if (auto* m = dynamic_cast<const MsgGetHeaders*>(&msg)) {
        return locatorSummary(m->BlockLocatorHashes, m->HashStop);
    }
    if (auto* m = dynamic_cast<const MsgHeaders*>(&msg)) {
        return fmt::format("num {}", m->Headers.size());
    }
    if (auto* m = dynamic_cast<const MsgGetCFHeaders*>(&msg)) {
        return fmt::format("start_height={}, stop_hash={}", m->StartHeight, m->StopHash);
    }
    if (auto* m = dynamic_cast<const MsgCFHeaders*>(&msg)) {
        return fmt::format("stop_hash={}, num_filter_hashes={}", m->StopHash,
                           m->FilterHashes.size());
    }
    if (auto* m = dynamic_cast<const MsgSendCmpct*>(&msg)) {
        return fmt::format("announce={}", m->Announce);
    }
    if (auto* m = dynamic_cast<const MsgReject*>(&msg)) {
        std::string rejCommand = sanitizeString(m->Cmd, CommandSize);
        std::string s = fmt::format("cmd {}, code {}, reason {}", rejCommand, m->Code,
                                    sanitizeString(m->Reason, maxRejectReasonLen));
        // The comparison uses the sanitized command, so "block" with a control byte inside still
        // counts as block. Rejects of other commands name no object, and their hash is left out.
        if (rejCommand == CmdBlock || rejCommand == CmdTx) s += fmt::format(", hash {}", m->Hash);
        return s;
    }
    if (auto* m = dynamic_cast<const MsgGetBlockTxns*>(&msg)) {
        return fmt::format("indexes {}", m->Indexes.size());
    }
    if (auto* m = dynamic_cast<const MsgBlockTxns*>(&msg)) {
        return fmt::format("txs {}", m->Txs.size());
    }
    // Kinds without a branch, such as verack and ping, end here. So does a newly added message
    // type, with no compile error to point it out.
    return "";
}

// Writes one row per 16 bytes: offset, hex in two groups of eight, then the printable column.
// Empty input gives an empty string.
std::string hexDump(std::span<const uint8_t> b) {
    std::string out;
    for (size_t off = 0; off < b.size(); off += 16) {
        // The last row may be short: 20 bytes make a row of 16 at 00000000 and one of 4 at
        // 00000010.
        size_t n = std::min<size_t>(16, b.size() - off);
        out += fmt::format("{:08x} ", off);
        // Runs over all 16 cells even in a short row, filling absent ones with three blanks so
        // that the printable column stays aligned.
        for (size_t i = 0; i < 16; i++) {
            if (i == 8) out += ' ';
            out += i < n ? fmt::format(" {:02x}", b[off + i]) : std::string("   ");
        }
        out += "  |";
        for (size_t i = 0; i < n; i++) {
            uint8_t c = b[off + i];
            // Tests the ASCII range directly, so the result does not depend on the locale as
            // isprint would.
            out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
        }
        out += "|\n";
    }
    return out;
}

}  // namespace peer
