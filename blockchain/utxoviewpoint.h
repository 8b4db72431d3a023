// Unspent outputs in memory: one output (UtxoEntry), one spent output as the undo
// journal keeps it (SpentTxOut), a working set of outputs (UtxoViewpoint), and the
// functions that apply a transaction or a block to any such set, or undo a block
// from the outputs it spent.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "chaincfg/chainhash/chainhash.h"
#include "vornutil/block.h"
#include "vornutil/tx.h"
#include "wire/msgtx.h"
#include "wire/script.h"
#include "wire/tokendata.h"

namespace blockchain {

using txoFlags = uint8_t;
inline constexpr txoFlags tfCoinBase = 1 << 0;
inline constexpr txoFlags tfSpent = 1 << 1;
// Changed since loaded from or last written to the database.
inline constexpr txoFlags tfModified = 1 << 2;
// The database holds nothing for the output, so spending it before the next
// flush needs no database write.
inline constexpr txoFlags tfFresh = 1 << 3;

// The height the memory pool gives outputs of its own transactions.
inline constexpr int32_t mempoolHeight = 0x7fffffff;

class UtxoEntry;
// An entry reference; none (null) where an output is known not to exist.
using UtxoEntryRef = std::shared_ptr<UtxoEntry>;

// One unspent (or just spent) output. An entry belongs to the one view or cache
// that holds it; what crosses between them is a Clone. Small on purpose (one cache
// line for the common outputs): a cache hit is a clone, and a flush walks millions.
class UtxoEntry {
  public:
    UtxoEntry() = default;
    // Token data of the all-zero category is none.
    UtxoEntry(int64_t amount, wire::Script pkScript, int32_t blockHeight, wire::TokenData tokenData,
              txoFlags flags)
        : amount(amount),
          pkScript(std::move(pkScript)),
          tokens(tokenData.IsEmpty()
                     ? nullptr
                     : std::make_shared<const wire::TokenData>(std::move(tokenData))),
          blockHeight(blockHeight),
          packedFlags(flags) {}

    bool IsCoinBase() const { return packedFlags & tfCoinBase; }
    bool IsSpent() const { return packedFlags & tfSpent; }
    int32_t BlockHeight() const { return blockHeight; }
    int64_t Amount() const { return amount; }
    // The locking script without any token prefix; lives as long as the entry.
    const wire::Script& PkScript() const { return pkScript; }
    // A copy; the empty record when the output carries no tokens.
    wire::TokenData TokenData() const { return tokens ? *tokens : wire::TokenData{}; }
    bool HasTokenData() const { return tokens != nullptr; }
    // Marks an unspent entry spent and modified; a spent one is left as it is.
    void Spend() {
        if (IsSpent()) return;
        packedFlags |= tfSpent | tfModified;
    }
    // A new record with the same fields, sharing the token data. The common scripts
    // are held inside the record, so a clone of one costs a single allocation.
    UtxoEntryRef Clone() const { return std::make_shared<UtxoEntry>(*this); }
    bool isModified() const { return packedFlags & tfModified; }
    bool isFresh() const { return packedFlags & tfFresh; }

    int64_t amount = 0;
    wire::Script pkScript;
    // The output's token data, never changed once made; none without tokens.
    std::shared_ptr<const wire::TokenData> tokens;
    int32_t blockHeight = 0;
    txoFlags packedFlags = 0;
};

// None for none, else entry->Clone().
inline UtxoEntryRef cloneEntry(const UtxoEntryRef& entry) {
    return entry ? entry->Clone() : nullptr;
}

// One spent output as the undo journal records it.
struct SpentTxOut {
    int64_t Amount = 0;
    // The locking script, with the token prefix in front when the output carried
    // token data.
    base::Bytes PkScript;
    int32_t Height = 0;
    bool IsCoinBase = false;

    friend bool operator==(const SpentTxOut&, const SpentTxOut&) = default;
};

struct OutPointHasher {
    size_t operator()(const wire::OutPoint& op) const {
        size_t v;
        std::memcpy(&v, op.Hash.bytes.data(), sizeof v);
        return v ^ (size_t(op.Index) * 0x9e3779b97f4a7c15ull);
    }
};

// Open addressing: a lookup touches one group of slots rather than a chain of
// nodes, which is most of the cost of a cache hit. Insertions may move elements and
// invalidate iterators; erasures invalidate only the erased element's.
using utxoEntryMap = boost::unordered_flat_map<wire::OutPoint, UtxoEntryRef, OutPointHasher>;

// What the block functions below work through: a view, or the chain's cache.
class utxoView {
  public:
    virtual ~utxoView() = default;
    // Puts the entry under the outpoint.
    virtual base::Error addEntry(const wire::OutPoint& outpoint, UtxoEntryRef entry,
                                 bool overwrite) = 0;
    // The holder's own entry, or none. The record stays the holder's: clone it
    // before keeping it elsewhere.
    virtual base::Result<UtxoEntryRef> getEntry(const wire::OutPoint& outpoint) = 0;
    // Marks the outpoint's entry spent, adding `entry` first when there is none.
    virtual base::Error spendEntry(const wire::OutPoint& outpoint, UtxoEntryRef entry) = 0;
    // spendEntry for the entry getEntry has just given for the outpoint.
    virtual base::Error spendFetched(const wire::OutPoint& outpoint, UtxoEntryRef& entry) {
        return spendEntry(outpoint, std::move(entry));
    }
    // getEntry for each outpoint in order, handing fn its index and the holder's own
    // record (null for none); stops at the first error, a lookup's or fn's. The
    // cache takes its mutex and opens the database once for all of them.
    virtual base::Error visitEntries(
        std::span<const wire::OutPoint> outpoints,
        const std::function<base::Error(size_t, const UtxoEntry*)>& fn) {
        for (size_t i = 0; i < outpoints.size(); i++) {
            auto entry = getEntry(outpoints[i]);
            if (!entry) return entry.error();
            if (auto err = fn(i, entry->get())) return err;
        }
        return {};
    }
};

// A working set of outputs: block connection, the memory pool and the block
// template generator each fill their own. No lock: one thread at a time.
class UtxoViewpoint final : public utxoView {
  public:
    // The entry, or none (also when the key maps to no entry).
    UtxoEntryRef LookupEntry(const wire::OutPoint& outpoint) const;
    // Never fails.
    base::Result<UtxoEntryRef> getEntry(const wire::OutPoint& outpoint) override {
        return LookupEntry(outpoint);
    }
    // Stores the entry, replacing what was there; the overwrite flag plays no part.
    base::Error addEntry(const wire::OutPoint& outpoint, UtxoEntryRef entry,
                         bool overwrite) override;
    base::Error spendEntry(const wire::OutPoint& outpoint, UtxoEntryRef entry) override;
    // The entry getEntry gave is the view's own: no second lookup.
    base::Error spendFetched(const wire::OutPoint&, UtxoEntryRef& entry) override {
        entry->Spend();
        return {};
    }

    // Adds output txOutIdx of the transaction (modified, not fresh); an index past
    // the last output or a provably unspendable output adds nothing.
    void AddTxOut(const vornutil::Tx& tx, uint32_t txOutIdx, int32_t blockHeight);
    // Every output of the transaction, in index order.
    void AddTxOuts(const vornutil::Tx& tx, int32_t blockHeight);

    // Loads from source what the block's inputs spend: outputs of the block's own
    // transactions from the block (earlier ones only, unless ignoreOutOfOrder), the
    // rest as clones of source's entries. An output the source lacks is left out; a
    // failed lookup is returned, so that it is never taken for a missing output.
    base::Error addInputUtxos(utxoView& source, const vornutil::Block& block,
                              bool ignoreOutOfOrder);
    // addInputUtxos's first half: the outputs of the block's own transactions are
    // added, and what the inputs spend besides, which the view lacks, is returned in
    // input order (an outpoint spent twice is there twice).
    std::vector<wire::OutPoint> addBlockSpentOutputs(const vornutil::Block& block,
                                                     bool ignoreOutOfOrder);
    // addInputUtxos's second half, for each outpoint the source answered: a clone of
    // its entry, unless the view holds one already or the source none.
    void addSourceEntry(const wire::OutPoint& outpoint, const UtxoEntry* entry) {
        if (!entry) return;
        auto [it, inserted] = entries.try_emplace(outpoint);
        if (inserted) it->second = entry->Clone();
    }

    void RemoveEntry(const wire::OutPoint& outpoint) { entries.erase(outpoint); }
    // The map itself, for callers that walk or change it.
    utxoEntryMap& Entries() { return entries; }
    const utxoEntryMap& Entries() const { return entries; }

    // After a commit: drops keys with no entry and entries both modified and spent;
    // the rest count as unmodified.
    void prune();

  private:
    void addTxOut(const wire::OutPoint& outpoint, const wire::TxOut& txOut, bool isCoinBase,
                  int32_t blockHeight);

    utxoEntryMap entries;
};

inline UtxoViewpoint NewUtxoViewpoint() { return UtxoViewpoint(); }

// One input whose previous outpoint has the all-zero hash and index 0xffffffff.
bool IsCoinBaseTx(const wire::MsgTx& msgTx);
bool IsCoinBase(const vornutil::Tx& tx);

// The inputs of every transaction of the block but the first: the length of its
// spent-output list.
size_t countSpentOutputs(const vornutil::Block& block);

// The locking script and token data of an entry built from a script field. A field
// whose token prefix parses, and names a category, is split; any other field is the
// locking script whole and the entry keeps `given` (none for a stored or journalled
// field). A field from a decoded output is split already: its token data is given
// and the script is never split twice.
std::pair<wire::Script, wire::TokenData> splitTokenScript(base::ByteSpan field,
                                                          const wire::TokenData& given);
// The locking script that splitTokenScript(field, {}) gives, as a view of the field.
base::ByteSpan lockingScriptOf(base::ByteSpan field);

// Spends the transaction's inputs (unless it is a coinbase), then adds its outputs.
base::Error connectTransaction(utxoView& view, const vornutil::Tx& tx, int32_t blockHeight,
                               std::vector<SpentTxOut>* stxos, bool overwrite);
// Adds every output of the block, then spends every input, so a transaction may
// spend an output of one placed after it. Spent outputs are appended in block
// order and, within a transaction, in input order.
base::Error connectTransactions(utxoView& view, const vornutil::Block& block,
                                std::vector<SpentTxOut>* stxos, bool overwrite);
// New entries for the transaction's spendable outputs; fresh unless overwrite.
base::Error addTxOuts(utxoView& view, const vornutil::Tx& tx, int32_t blockHeight, bool overwrite);
// Fails with an AssertError for a missing input and ErrSpentTxOut for one spent
// already; the list then holds the records of the inputs before it.
base::Error spendTransactionInputs(utxoView& view, const vornutil::Tx& tx,
                                   std::vector<SpentTxOut>* stxos);
// Restores every input from stxos, then removes every output, so outputs created
// and spent inside the block end up removed whatever the order of its transactions.
// Checks the list's length before changing anything.
base::Error disconnectTransactions(utxoView& view, const vornutil::Block& block,
                                   const std::vector<SpentTxOut>& stxos);

}  // namespace blockchain
