/*
 * Adapts the public forms of CheckSlpTx to internal::checkSlpTx, which holds the rule. The form
 * without a hash computes it; the next wraps the entry lookup so that it also parses the stored
 * script; the last turns the error and the filled-in result into one Result.
 */
#include "blockchain/indexers/slpvalidation.h"

#include <optional>

#include "blockchain/indexers/log.h"
#include "blockchain/indexers/slpstorage.h"

namespace indexers {

base::Result<SlpTxCheck> CheckSlpTx(const wire::MsgTx& tx,
                                    const GetSlpIndexEntryHandler& getSlpIndexEntry,
                                    const AddTxIndexEntryHandler& putTxIndexEntry) {
    return CheckSlpTx(tx, tx.TxHash(), getSlpIndexEntry, putTxIndexEntry);
}

base::Result<SlpTxCheck> CheckSlpTx(const wire::MsgTx& tx, const chainhash::Hash& txHash,
                                    const GetSlpIndexEntryHandler& getSlpIndexEntry,
                                    const AddTxIndexEntryHandler& putTxIndexEntry) {
    // Owns the entry last handed out. The next successful lookup replaces it, which works because
    // checkSlpTx copies what it keeps before moving to another input.
    std::optional<ParsedSlpEntry> last;
    auto parsed = [&](const chainhash::Hash& h) -> const ParsedSlpEntry* {
        auto entry = getSlpIndexEntry(h);
        if (!entry) {
            log().Tracef("no slp input entry for {}, {}", h, entry.error().Message());
            return nullptr;
        }
        // A parse failure is kept in the entry and fails the whole check, whereas a missing entry
        // only makes the input a plain coin.
        auto msg = slp::ParseSlpScript(entry->SlpOpReturn);
        last.emplace(ParsedSlpEntry{std::move(*entry), std::move(msg)});
        return &*last;
    };
    return CheckSlpTx(tx, txHash, parsed, putTxIndexEntry);
}

base::Result<SlpTxCheck> CheckSlpTx(const wire::MsgTx& tx, const chainhash::Hash& txHash,
                                    const GetParsedSlpEntryHandler& getParsedEntry,
                                    const AddTxIndexEntryHandler& putTxIndexEntry) {
    SlpTxCheck out;
    if (auto err = internal::checkSlpTx(tx, txHash, getParsedEntry, putTxIndexEntry, out))
        return base::Fail(err);
    return out;
}

namespace internal {

void logUnparsed(const chainhash::Hash& txHash, const base::Error& err) {
    log().Debugf("slp parsing failed for {}: {}", txHash, err.Message());
}

}  // namespace internal

}  // namespace indexers
