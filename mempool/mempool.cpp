/*
 * Holds the unconfirmed transactions, decides which may enter, and answers queries about them. The
 * map pool and the index outpoints, which names the entry spending each output, change together in
 * insertEntry and removeEntry, and both need mtx held exclusively. Capitalised methods that touch
 * this state take mtx themselves; the lower-case ones that do so count on the caller holding it. A
 * submitted transaction goes through ProcessTransaction, which runs the scripts without the lock,
 * and an accepted one then pulls in the orphans that waited for its outputs through
 * processOrphans.
 */
#include "mempool/mempool.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "blockchain/error.h"
#include "blockchain/scriptval.h"
#include "mempool/error.h"
#include "mempool/estimatefee.h"
#include "mempool/log.h"
#include "txscript/scriptflags.h"
#include "vornutil/amount.h"

namespace mempool {

namespace {

// The pool's script rules. Token spends need the token bit once the token rules
// apply to the next block, as they do for the chain's blocks.
constexpr txscript::ScriptFlags limitSigChecksFlags = 0xFDDDFF;
// Differs from the set above in the single bit 0x100000, which is absent here. scriptFlags picks
// one of the two by Policy.LimitSigChecks.
constexpr txscript::ScriptFlags noSigChecksLimitFlags = 0xEDDDFF;

// 1 - 1/600: a time constant of ten minutes.
constexpr double pennyDecay = 0.9983333333333333;

const char* const errNotInPool = "transaction is not in the pool";

// A chain rule error wrapped for the pool; any other failure stays bare.
base::Error chainFailure(base::Error err) {
    // An empty error comes back unchanged, so only a real rule error gains the wrapping that lets
    // a reject code be read from it.
    if (err && err.As<blockchain::RuleError>()) return chainRuleError(std::move(err));
    return err;
}

// Rounds down rather than toward zero, so a time half a second before the epoch gives -1, not 0,
// and each second has the same length on both sides of it.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Whether scripts that ran against view a saw every input's spent output as view b
// holds it now: their verdict then stands for b.
bool sameSpentOutputs(const wire::MsgTx& tx, const blockchain::UtxoViewpoint& a,
                      const blockchain::UtxoViewpoint& b) {
    // Answers false in doubt: an output missing from either view costs one more script run, while
    // a wrong true would let an old verdict stand for outputs it never saw.
    for (const auto& in : tx.TxIn) {
        auto x = a.LookupEntry(in.PreviousOutPoint);
        auto y = b.LookupEntry(in.PreviousOutPoint);
        if (!x || !y) return false;
        // The height counts too. An output taken from a pool parent carries UnminedHeight, so if
        // that parent is mined between the two views the entries differ and the scripts run again.
        // Token data is compared by value, and only when both sides have it, so neither pointer is
        // followed when empty.
        if (x->Amount() != y->Amount() || x->BlockHeight() != y->BlockHeight() ||
            x->packedFlags != y->packedFlags || x->PkScript() != y->PkScript() ||
            x->HasTokenData() != y->HasTokenData() ||
            (x->HasTokenData() && *x->tokens != *y->tokens)) {
            return false;
        }
    }
    return true;
}

// False when the chain would find no relative lock over a view holding every input:
// below version 2, or with every input opting out. The chain's answer then needs no
// asking, which takes its lock as a writer.
bool mayHaveRelativeLock(const wire::MsgTx& tx) {
    if (tx.Version < 2) return false;
    for (const auto& in : tx.TxIn) {
        // One input without the disable bit is enough. With version 2 and sequences 0xffffffff and
        // 0, the first input opts out, the second does not, and the answer is true.
        if (!(in.Sequence & wire::SequenceLockTimeDisabled)) return true;
    }
    return false;
}

}  // namespace

// Prints the shortest digits that read back as v, choosing the notation by exponent as printf's %g
// does with its default precision. 1234.5 has exponent 3 and gives "1234.5"; 57600000 has exponent
// 7 and stays "5.76e+07"; 0.0001 has exponent -4 and is still written out, while 0.00001 gives
// "1e-05".
std::string formatG(double v) {
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, sci.ptr);
    auto e = s.find('e');
    if (e == std::string::npos) return s;  // inf, nan
    int exp = std::stoi(s.substr(e + 1));
    if (exp < -4 || exp >= 6) return s;
    // The buffer can be reused because s already holds its own copy. Exponents from -4 to 5 keep
    // the fixed form far below 64 characters.
    auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
}

// The orphan pool reads its policy from cfg, as c has been moved from by then. Members are
// initialised in the order the class declares them, so cfg has to be declared before orphans.
TxPool::TxPool(Config c, wallClock wall, orphanPool::clockFunc orphanNow)
    : cfg(std::move(c)), now(std::move(wall)), orphans(cfg.Policy, std::move(orphanNow)) {}

std::shared_ptr<TxPool> New(Config cfg) { return std::make_shared<TxPool>(std::move(cfg)); }

// Stores whole seconds in a value that LastUpdated loads without taking mtx. Both adding and
// removing an entry call this.
void TxPool::touch() { lastUpdated.store(unixSeconds(now())); }

// ---- Queries.

int TxPool::Count() const {
    std::shared_lock lk(mtx);
    return int(pool.size());
}

// Also true for an orphan, which is held but is not an entry of the pool; IsTransactionInPool and
// IsOrphanInPool tell the two apart.
bool TxPool::HaveTransaction(const chainhash::Hash& hash) {
    std::shared_lock lk(mtx);
    return pool.contains(hash) || orphans.isOrphan(hash);
}

bool TxPool::IsTransactionInPool(const chainhash::Hash& hash) const {
    std::shared_lock lk(mtx);
    return pool.contains(hash);
}

bool TxPool::IsOrphanInPool(const chainhash::Hash& hash) const {
    std::shared_lock lk(mtx);
    return orphans.isOrphan(hash);
}

std::vector<chainhash::Hash> TxPool::TxHashes() const {
    std::shared_lock lk(mtx);
    std::vector<chainhash::Hash> out;
    out.reserve(pool.size());
    for (const auto& [hash, desc] : pool) out.push_back(hash);
    return out;
}

// The list is a snapshot: its pointers share ownership, so an entry stays readable after it leaves
// the pool, though the list itself no longer follows the pool once the lock is released.
TxDescList TxPool::TxDescs() const {
    std::shared_lock lk(mtx);
    TxDescList out;
    out.reserve(pool.size());
    for (const auto& [hash, desc] : pool) out.push_back(desc);
    return out;
}

// The same snapshot under the type the mining code takes. Each pointer converts on its own, but a
// vector of one pointer type does not convert to a vector of the other, hence the second loop.
std::vector<std::shared_ptr<const mining::TxDesc>> TxPool::MiningDescs() {
    std::shared_lock lk(mtx);
    std::vector<std::shared_ptr<const mining::TxDesc>> out;
    out.reserve(pool.size());
    for (const auto& [hash, desc] : pool) out.push_back(desc);
    return out;
}

base::Result<std::shared_ptr<vornutil::Tx>> TxPool::FetchTransaction(
    const chainhash::Hash& hash) const {
    std::shared_lock lk(mtx);
    auto it = pool.find(hash);
    if (it == pool.end()) return base::Fail(base::New(errNotInPool));
    return it->second->Tx;
}

base::Result<std::shared_ptr<const TxDesc>> TxPool::FetchTxDesc(const chainhash::Hash& hash) const {
    std::shared_lock lk(mtx);
    auto it = pool.find(hash);
    if (it == pool.end()) return base::Fail(base::New(errNotInPool));
    return std::shared_ptr<const TxDesc>(it->second);
}

// Null means only that no pool entry spends the output. Whether the output exists, or was spent in
// the chain, is not looked at.
std::shared_ptr<vornutil::Tx> TxPool::CheckSpend(const wire::OutPoint& op) const {
    std::shared_lock lk(mtx);
    auto it = outpoints.find(op);
    return it == outpoints.end() ? nullptr : it->second;
}

base::Result<blockchain::UtxoViewpoint> TxPool::fetchInputUtxos(
    const vornutil::Tx& tx, blockchain::UtxoReadsAhead* ahead) const {
    // With ahead given, the view is built with the database reads the caller made before taking
    // the lock, which shortens the time the lock is held.
    auto view = ahead ? cfg.FetchUtxoViewWith(tx, *ahead) : cfg.FetchUtxoView(tx);
    if (!view) return view;
    for (const auto& in : tx.MsgTx()->TxIn) {
        const wire::OutPoint& prev = in.PreviousOutPoint;
        auto entry = view->LookupEntry(prev);
        // The chain's unspent output wins; the pool is asked only for what the chain lacks or
        // shows as spent. An input found in neither stays missing or spent in the view, and
        // maybeAcceptTransaction reads that as a missing parent.
        if (entry && !entry->IsSpent()) continue;
        auto parent = pool.find(prev.Hash);
        if (parent != pool.end())
            view->AddTxOut(*parent->second->Tx, prev.Index, mining::UnminedHeight);
    }
    return view;
}

base::Result<blockchain::UtxoViewpoint> TxPool::FetchInputUtxos(const vornutil::Tx& tx) const {
    std::shared_lock lk(mtx);
    return fetchInputUtxos(tx);
}

// Extends the input view with the transaction's own outputs as the pool sees them. For an entry
// with two outputs whose second is spent by another entry, output 0 shows as unspent and output 1
// as spent.
base::Result<blockchain::UtxoViewpoint> TxPool::fetchUtxoView(const vornutil::Tx& tx) const {
    auto view = fetchInputUtxos(tx);
    if (!view) return view;
    const chainhash::Hash& hash = tx.Hash();
    if (pool.contains(hash)) view->AddTxOuts(tx, mining::UnminedHeight);
    const auto numOuts = uint32_t(tx.MsgTx()->TxOut.size());
    for (uint32_t i = 0; i < numOuts; ++i) {
        wire::OutPoint op{hash, i};
        if (!outpoints.contains(op)) continue;
        // An output can be in outpoints and yet have no entry in the view, so the result is tested
        // before it is marked.
        auto entry = view->LookupEntry(op);
        if (entry) entry->Spend();
    }
    return view;
}

base::Result<blockchain::UtxoViewpoint> TxPool::FetchUtxoView(const vornutil::Tx& tx) const {
    std::shared_lock lk(mtx);
    return fetchUtxoView(tx);
}

std::map<std::string, zoltjson::GetRawMempoolVerboseResult> TxPool::RawMempoolVerbose() const {
    std::shared_lock lk(mtx);
    // Read once, so that all priorities in one answer are worked out for the same next block.
    const int32_t bestHeight = cfg.BestHeight();
    std::map<std::string, zoltjson::GetRawMempoolVerboseResult> out;
    for (const auto& [hash, desc] : pool) {
        const vornutil::Tx& tx = *desc->Tx;
        const wire::MsgTx& msgTx = *tx.MsgTx();
        double currentPriority = 0;
        // A failed view does not fail the whole call: that transaction is listed with a current
        // priority of 0.
        if (auto view = fetchInputUtxos(tx)) {
            currentPriority = mining::CalcPriority(msgTx, *view, bestHeight + 1);
        }
        zoltjson::GetRawMempoolVerboseResult r;
        r.Size = int32_t(msgTx.SerializeSize());
        r.Fee = vornutil::Amount(desc->Fee).ToBCH();
        r.Time = unixSeconds(desc->Added);
        r.Height = desc->Height;
        r.StartingPriority = desc->StartingPriority;
        r.CurrentPriority = currentPriority;
        std::vector<std::string> depends;
        for (const auto& in : msgTx.TxIn) {
            const chainhash::Hash& parent = in.PreviousOutPoint.Hash;
            // Orphans count as parents here as well as entries. The test runs per input, so a
            // parent that funds two inputs is listed twice.
            if (pool.contains(parent) || orphans.isOrphan(parent))
                depends.push_back(parent.String());
        }
        r.Depends = std::move(depends);
        out.emplace(hash.String(), std::move(r));
    }
    return out;
}

std::chrono::system_clock::time_point TxPool::LastUpdated() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(lastUpdated.load()));
}

// ---- Adding and removing entries.

std::shared_ptr<TxDesc> TxPool::newEntry(const blockchain::UtxoViewpoint& view,
                                         const std::shared_ptr<vornutil::Tx>& tx, int32_t height,
                                         int64_t fee) {
    const wire::MsgTx& msgTx = *tx->MsgTx();
    auto desc = std::make_shared<TxDesc>();
    desc->Tx = tx;
    desc->Height = height;
    desc->Fee = fee;
    // Integer division drops the remainder: a fee of 500 for 300 bytes gives 500000 / 300 = 1666
    // per 1000 bytes. Added is left unset here because prepare builds the entry before it is known
    // whether it will go in; insertEntry stamps it.
    desc->FeePerKB = fee * 1000 / int64_t(msgTx.SerializeSize());
    desc->StartingPriority = mining::CalcPriority(msgTx, view, height);
    return desc;
}

// The caller must have checked that the hash is not in pool and, through checkPoolSpends, that no
// entry spends these inputs. Otherwise emplace would keep the old entry while outpoints was
// overwritten, and the two would disagree from then on.
void TxPool::insertEntry(const std::shared_ptr<TxDesc>& desc,
                         const blockchain::UtxoViewpoint& view) {
    desc->Added = now();
    const auto& tx = desc->Tx;
    pool.emplace(tx->Hash(), desc);
    for (const auto& in : tx->MsgTx()->TxIn) outpoints[in.PreviousOutPoint] = tx;
    touch();
    if (cfg.AddrIndex) cfg.AddrIndex->AddUnconfirmedTx(tx, view);
    if (cfg.FeeEstimator) cfg.FeeEstimator->ObserveTransaction(*desc);
}

std::shared_ptr<const TxDesc> TxPool::addTransaction(const blockchain::UtxoViewpoint& view,
                                                     const std::shared_ptr<vornutil::Tx>& tx,
                                                     int32_t height, int64_t fee) {
    auto desc = newEntry(view, tx, height, fee);
    insertEntry(desc, view);
    return desc;
}

// Returns false and changes nothing when the hash is not in the pool, which lets callers walk from
// a transaction that was never an entry.
bool TxPool::removeEntry(const chainhash::Hash& hash) {
    auto it = pool.find(hash);
    if (it == pool.end()) return false;
    if (cfg.AddrIndex) cfg.AddrIndex->RemoveUnconfirmedTx(hash);
    // The inputs are read through the entry, so this has to come before the entry is erased. Each
    // erased key belongs to this entry, since an output has at most one spender in the pool.
    for (const auto& in : it->second->Tx->MsgTx()->TxIn) outpoints.erase(in.PreviousOutPoint);
    pool.erase(it);
    touch();
    return true;
}

// Redeemers go first, deepest first, as a recursive walk would take them; the walk
// keeps its own stack so that a long chain cannot overflow the caller's.
void TxPool::removeTransaction(const vornutil::Tx& tx, bool removeRedeemers,
                               std::vector<chainhash::Hash>* removed) {
    // Without redeemers only the entry itself goes; the entries that spend its outputs stay, along
    // with their records in outpoints.
    if (!removeRedeemers) {
        if (removeEntry(tx.Hash()) && removed) removed->push_back(tx.Hash());
        return;
    }
    // One transaction on the path being walked, with the output to look at next, so that the walk
    // resumes where it left off after a redeemer is done.
    struct frame {
        const vornutil::Tx* tx;
        uint32_t nextOut;
    };
    // For a chain in which B spends A and C spends B, the stack grows to A, B, C and the removals
    // run C, B, A. If B spends two outputs of A, removing B clears both from outpoints, so the
    // second lookup finds nothing.
    std::vector<frame> stack{{&tx, 0}};
    std::unordered_set<chainhash::Hash, chainhash::Hasher> visited{tx.Hash()};
    std::vector<std::shared_ptr<vornutil::Tx>> keep;  // holds redeemers until removed
    while (!stack.empty()) {
        frame& f = stack.back();
        const auto numOuts = uint32_t(f.tx->MsgTx()->TxOut.size());
        bool descended = false;
        while (f.nextOut < numOuts) {
            auto it = outpoints.find(wire::OutPoint{f.tx->Hash(), f.nextOut++});
            if (it == outpoints.end() || !visited.insert(it->second->Hash()).second) continue;
            keep.push_back(it->second);
            // The push may move the stack's storage and leave f dangling, so f must not be used
            // after this line. The inner loop ends at once and the outer one fetches the top frame
            // again.
            stack.push_back({it->second.get(), 0});
            descended = true;
            break;
        }
        if (descended) continue;
        // The starting transaction need not be in the pool; its redeemers go all the same, and
        // only hashes that really were entries are reported. Reading the hash after the removal
        // works because keep, or the caller for the first frame, still holds the transaction.
        if (removeEntry(f.tx->Hash()) && removed) removed->push_back(f.tx->Hash());
        stack.pop_back();
    }
}

// Meant to be called once mtx is released, so that a callback which calls back into the pool does
// not block on a lock its own thread holds.
void TxPool::reportUnmined(const std::vector<chainhash::Hash>& hashes) const {
    if (!hashes.empty() && cfg.OnRemoveUnmined) cfg.OnRemoveUnmined(hashes);
}

void TxPool::RemoveTransaction(const vornutil::Tx& tx, bool removeRedeemers) {
    std::vector<chainhash::Hash> unmined;
    {
        std::unique_lock lk(mtx);
        // Hashes are collected only when redeemers go too; a plain removal is not reported to
        // OnRemoveUnmined.
        removeTransaction(tx, removeRedeemers, removeRedeemers ? &unmined : nullptr);
    }
    reportUnmined(unmined);
}

void TxPool::RemoveDoubleSpends(const vornutil::Tx& tx) {
    std::vector<chainhash::Hash> unmined;
    {
        std::unique_lock lk(mtx);
        for (const auto& in : tx.MsgTx()->TxIn) {
            // Looked up afresh for each input, because removing one spender with its redeemers may
            // already have removed the spender of a later input. The transaction's own entry is
            // skipped: it is no double spend of itself.
            auto it = outpoints.find(in.PreviousOutPoint);
            if (it == outpoints.end() || it->second->Hash() == tx.Hash()) continue;
            // A copy that keeps the transaction alive: the removal erases the record that it
            // points to, along with the pool entry.
            auto spender = it->second;
            removeTransaction(*spender, true, &unmined);
        }
    }
    reportUnmined(unmined);
}

// ---- Orphans.

void TxPool::RemoveOrphan(const vornutil::Tx& tx) {
    std::unique_lock lk(mtx);
    orphans.removeOrphan(tx, false);
}

uint64_t TxPool::RemoveOrphansByTag(Tag tag) {
    std::unique_lock lk(mtx);
    return orphans.removeOrphansByTag(tag);
}

// ---- Acceptance.

bool TxPool::admitLowFee(int64_t size, bool probe) {
    // The total shrinks by the factor pennyDecay per elapsed second, so 100000 bytes have faded to
    // about 36800 after 600 seconds. Calls within one second see no decay.
    const int64_t nowUnix = unixSeconds(now());
    const double decayed = pennyTotal * std::pow(pennyDecay, double(nowUnix - lastPennyUnix));
    // The limit is in bytes: a FreeTxRelayLimit of 15 gives 15 * 10 * 1000 = 150000.
    const double limit = cfg.Policy.FreeTxRelayLimit * 10 * 1000;
    // A probe that would be admitted leaves the counter alone, as the same transaction comes again
    // without probe and is charged then. A refused probe goes on to store the decayed total and
    // its time, which charges nothing.
    if (probe && decayed < limit) return true;
    pennyTotal = decayed;
    lastPennyUnix = nowUnix;
    // The total is compared before the size is added, so one transaction may carry it past the
    // limit. With a limit of 150000 and a total of 149900, a transaction of 500 bytes is admitted,
    // and further ones are refused until the total has decayed below the limit.
    if (pennyTotal >= limit) return false;
    const double oldTotal = pennyTotal;
    pennyTotal += double(size);
    log().Tracef("rate limit: curTotal {}, nextTotal: {}, limit {}", oldTotal, pennyTotal, limit);
    return true;
}

base::Error TxPool::validateScripts(const vornutil::Tx& tx, const blockchain::UtxoViewpoint& view,
                                    txscript::ScriptFlags flags) const {
    // Uses the given view and the configuration but none of the pool's maps, which is what lets
    // ProcessTransaction call it without mtx. The error is returned bare; callers wrap it with
    // chainFailure.
    auto sigChecks = blockchain::ValidateTransactionScripts(tx, view, flags, cfg.SigCache.get(),
                                                            cfg.HashCache.get(),
                                                            cfg.ChainParams->Upgrade9ForkHeight);
    return sigChecks ? base::Error{} : sigChecks.error();
}

txscript::ScriptFlags TxPool::scriptFlags(int32_t nextBlockHeight) const {
    txscript::ScriptFlags flags =
        cfg.Policy.LimitSigChecks ? limitSigChecksFlags : noSigChecksLimitFlags;
    // The fork height itself still has the old rules. With Upgrade9ForkHeight at 1000, a next
    // block of 1000 lacks the token bit and one of 1001 has it.
    if (cfg.ChainParams->Upgrade9ForkHeight < nextBlockHeight)
        flags |= txscript::ScriptAllowCashTokens;
    return flags;
}

base::Error TxPool::checkAlone(const vornutil::Tx& tx, int32_t nextBlockHeight,
                               std::chrono::system_clock::time_point medianTimePast,
                               txscript::ScriptFlags flags) const {
    // Needs neither the pool nor any spent output, so prepare can call it without the lock and
    // before a view exists. Sanity comes first, before the standardness rules look at the
    // transaction's contents.
    const chaincfg::Params& params = *cfg.ChainParams;
    const bool upgrade9Active = params.Upgrade9ForkHeight < nextBlockHeight;
    if (auto err = blockchain::CheckTransactionSanity(
            tx, params.MagneticAnonomalyForkHeight < nextBlockHeight, upgrade9Active, flags)) {
        return chainFailure(err);
    }

    // A coinbase is valid only as the first transaction of a block, so it can never be relayed by
    // itself.
    if (blockchain::IsCoinBase(tx)) {
        return txRuleErrorf(wire::RejectInvalid, "transaction {} is an individual coinbase",
                            tx.Hash());
    }

    if (!cfg.Policy.AcceptNonStd) {
        if (auto err = checkTransactionStandard(tx, nextBlockHeight, medianTimePast,
                                                cfg.Policy.MinRelayTxFee, cfg.Policy.MaxTxVersion,
                                                upgrade9Active)) {
            // A reject code carried by the inner error is kept; without one the refusal counts as
            // non-standard.
            auto [code, found] = extractRejectCode(err);
            if (!found) code = wire::RejectNonstandard;
            return txRuleErrorf(code, "transaction {} is not standard: {}", tx.Hash(),
                                err.Message());
        }
    }
    return {};
}

// An unspent output of the transaction itself in the view shows that the chain already has it. The
// remaining own outputs are dropped from the view, since maybeAcceptTransaction takes any absent
// or spent entry for a missing parent and would otherwise name the transaction as its own parent.
base::Error TxPool::checkNotMined(const vornutil::Tx& tx, blockchain::UtxoViewpoint& view) {
    const auto numOuts = uint32_t(tx.MsgTx()->TxOut.size());
    for (uint32_t i = 0; i < numOuts; ++i) {
        wire::OutPoint op{tx.Hash(), i};
        auto entry = view.LookupEntry(op);
        if (entry && !entry->IsSpent()) {
            return txRuleError(wire::RejectDuplicate, "transaction already exists");
        }
        view.RemoveEntry(op);
    }
    return {};
}

base::Error TxPool::checkInputs(const vornutil::Tx& tx, const blockchain::UtxoViewpoint& view,
                                int32_t nextBlockHeight,
                                std::chrono::system_clock::time_point medianTimePast, bool isNew,
                                inputsChecked& out) const {
    const wire::MsgTx& msgTx = *tx.MsgTx();
    const chainhash::Hash& txHash = tx.Hash();
    const chaincfg::Params& params = *cfg.ChainParams;
    const bool upgrade9Active = params.Upgrade9ForkHeight < nextBlockHeight;

    if (mayHaveRelativeLock(msgTx)) {
        auto lock = cfg.CalcSequenceLock(tx, view);
        if (!lock) return chainFailure(lock.error());
        // Both comparisons are strict, as the lock names the last height and time at which the
        // transaction may not yet be mined. A lock height of 100 is refused for block 100 and met
        // for block 101.
        if (!(lock->Seconds < unixSeconds(medianTimePast) && lock->BlockHeight < nextBlockHeight)) {
            return txRuleError(wire::RejectNonstandard,
                               "transaction's sequence locks on inputs not met");
        }
    }

    auto fee = blockchain::CheckTransactionInputs(tx, nextBlockHeight, view, params);
    if (!fee) return chainFailure(fee.error());
    out.fee = *fee;

    if (!cfg.Policy.AcceptNonStd) {
        auto spent = [&view](const wire::OutPoint& op) -> base::ByteSpan {
            auto entry = view.LookupEntry(op);
            if (!entry) return {};
            return base::ByteSpan(entry->PkScript().data(), entry->PkScript().size());
        };
        if (auto err = checkInputsStandard(tx, spent, upgrade9Active)) {
            auto [code, found] = extractRejectCode(err);
            if (!found) code = wire::RejectNonstandard;
            return txRuleErrorf(code, "transaction {} has a non-standard input: {}", txHash,
                                err.Message());
        }
    }

    out.size = msgTx.SerializeSize();
    // A low fee is only noted, not refused, at this point. The limiter changes shared counters and
    // needs the lock, while prepare calls this method without it, so the caller decides. A fee
    // equal to the minimum is not low.
    const int64_t minFee = calcMinRequiredTxRelayFee(out.size, cfg.Policy.MinRelayTxFee);
    out.lowFee = *fee < minFee;

    // A new transaction with a low fee must earn its place by priority, and a priority equal to
    // the threshold is still refused. One passed with isNew false skips this test.
    if (isNew && !cfg.Policy.DisableRelayPriority && out.lowFee) {
        double priority = mining::CalcPriority(msgTx, view, nextBlockHeight);
        if (priority <= mining::MinHighPriority) {
            return txRuleErrorf(wire::RejectInsufficientFee,
                                "transaction {} has insufficient priority ({} <= {})", txHash,
                                formatG(priority), formatG(mining::MinHighPriority));
        }
    }
    return {};
}

// The first spender keeps its place: a conflicting transaction is refused whatever fee it pays.
base::Error TxPool::checkPoolSpends(const wire::MsgTx& msgTx) const {
    for (const auto& in : msgTx.TxIn) {
        auto it = outpoints.find(in.PreviousOutPoint);
        if (it != outpoints.end()) {
            return txRuleErrorf(wire::RejectDuplicate,
                                "output {} already spent by transaction {} in the memory pool",
                                in.PreviousOutPoint.String(), it->second->Hash());
        }
    }
    return {};
}

base::Error TxPool::rateLimited(const chainhash::Hash& txHash) {
    return txRuleErrorf(wire::RejectInsufficientFee,
                        "transaction {} has been rejected by the rate limiter due to low fees",
                        txHash);
}

// Needs mtx held exclusively. With pending set it stops short of the scripts and hands out the
// view and flags to run them with; with verdict set it takes that outcome if it still applies;
// with neither it runs the scripts itself, under the lock. A success therefore carries missing
// parents, or an entry, or, with pending, neither.
base::Result<AcceptResult> TxPool::maybeAcceptTransaction(
    const std::shared_ptr<vornutil::Tx>& txp, bool isNew, bool rateLimit, bool rejectDupOrphans,
    scriptVerdict* pending, const scriptVerdict* verdict, blockchain::UtxoReadsAhead* ahead) {
    const vornutil::Tx& tx = *txp;
    const wire::MsgTx& msgTx = *tx.MsgTx();
    const chainhash::Hash& txHash = tx.Hash();

    // processOrphans passes rejectDupOrphans as false, because the orphan it offers is still held
    // in the orphan pool while it is tried.
    if (pool.contains(txHash) || (rejectDupOrphans && orphans.isOrphan(txHash))) {
        return base::Fail(
            txRuleErrorf(wire::RejectDuplicate, "already have transaction {}", txHash));
    }

    const auto medianTimePast = cfg.MedianTimePast();
    const int32_t bestHeight = cfg.BestHeight();
    const int32_t nextBlockHeight = bestHeight + 1;
    const txscript::ScriptFlags flags = scriptFlags(nextBlockHeight);

    if (auto err = checkAlone(tx, nextBlockHeight, medianTimePast, flags)) return base::Fail(err);
    if (auto err = checkPoolSpends(msgTx)) return base::Fail(err);

    auto viewResult = fetchInputUtxos(tx, ahead);
    if (!viewResult) return base::Fail(chainFailure(viewResult.error()));
    blockchain::UtxoViewpoint& view = *viewResult;

    if (auto err = checkNotMined(tx, view)) return base::Fail(err);

    AcceptResult result;
    // An output already spent in the chain looks the same here as one never seen. A parent appears
    // once per missing output, so its hash can occur more than once.
    for (const auto& [op, entry] : view.Entries()) {
        if (!entry || entry->IsSpent()) result.MissingParents.push_back(op.Hash);
    }
    if (!result.MissingParents.empty()) return result;

    inputsChecked checked;
    if (auto err = checkInputs(tx, view, nextBlockHeight, medianTimePast, isNew, checked)) {
        return base::Fail(err);
    }

    // In the pending pass this is a probe, so a transaction that takes both passes is charged
    // once.
    if (rateLimit && checked.lowFee && !admitLowFee(checked.size, pending != nullptr)) {
        return base::Fail(rateLimited(txHash));
    }

    if (pending) {
        pending->flags = flags;
        // The view is moved out, so nothing after this may use it, and the method returns at once.
        pending->view = std::move(view);
        return result;
    }
    // An old verdict, good or bad, is used only if the flags match and the spent outputs are
    // unchanged. A block arriving in between can change either, and then the scripts run again
    // here.
    base::Error scriptErr =
        verdict && verdict->flags == flags && sameSpentOutputs(msgTx, verdict->view, view)
            ? verdict->err
            : validateScripts(tx, view, flags);
    if (scriptErr) return base::Fail(chainFailure(scriptErr));

    result.Entry = addTransaction(view, txp, bestHeight, checked.fee);
    log().Debugf("Accepted transaction {} (pool size: {})", txHash, pool.size());
    return result;
}

base::Result<AcceptResult> TxPool::MaybeAcceptTransaction(const std::shared_ptr<vornutil::Tx>& tx,
                                                          bool isNew, bool rateLimit) {
    std::unique_lock lk(mtx);
    return maybeAcceptTransaction(tx, isNew, rateLimit, true);
}

// Works outward from the accepted transaction. If orphan B spends A and orphan C spends B, work
// starts as A, B is admitted and appended, and its outputs then bring in C. Needs mtx held
// exclusively.
TxDescList TxPool::processOrphans(const vornutil::Tx& acceptedTx) {
    TxDescList accepted;
    if (orphans.orphans.empty()) return accepted;
    // Transactions whose outputs may unblock orphans, first in first out; the first
    // is the caller's, the admitted orphans are held by their entries.
    std::vector<const vornutil::Tx*> work{&acceptedTx};
    // Counts by index because work grows inside the loop, which would invalidate iterators; tx is
    // a copy of the pointer and survives the growth.
    for (size_t next = 0; next < work.size(); ++next) {
        const vornutil::Tx* tx = work[next];
        const auto numOuts = uint32_t(tx->MsgTx()->TxOut.size());
        for (uint32_t i = 0; i < numOuts; ++i) {
            const auto* spenders = orphans.spenders(wire::OutPoint{tx->Hash(), i});
            if (!spenders) continue;
            // Copied before any is tried, since removing an orphan can change the very map that
            // spenders points to.
            std::vector<std::shared_ptr<vornutil::Tx>> candidates;
            candidates.reserve(spenders->size());
            for (const auto& [hash, orphan] : *spenders) candidates.push_back(orphan);
            for (const auto& orphan : candidates) {
                auto r = maybeAcceptTransaction(orphan, true, true, false);
                if (!r) {
                    orphans.removeOrphan(*orphan, true);
                    break;
                }
                // The orphan still lacks another parent. It stays held, and the next candidate for
                // this output gets its turn.
                if (!r->MissingParents.empty()) continue;
                accepted.push_back(r->Entry);
                orphans.removeOrphan(*orphan, false);
                work.push_back(orphan.get());
                // An output can be spent once, so after one orphan is admitted the other
                // candidates for it have lost.
                break;
            }
        }
    }
    // Done after the walk, when everything admitted is known. The caller's transaction is not in
    // accepted and needs its own call.
    orphans.removeOrphanDoubleSpends(acceptedTx);
    for (const auto& desc : accepted) orphans.removeOrphanDoubleSpends(*desc->Tx);
    return accepted;
}

TxDescList TxPool::ProcessOrphans(const vornutil::Tx& tx) {
    std::unique_lock lk(mtx);
    return processOrphans(tx);
}

// True means that p holds an outcome: a refusal in early or late, or an entry with the view for
// its scripts. False means that the chain alone cannot decide, and the caller takes the locked
// road. Runs without mtx and so must not touch pool, outpoints or orphans.
bool TxPool::prepare(const std::shared_ptr<vornutil::Tx>& txp, preparedTx& p) const {
    const vornutil::Tx& tx = *txp;
    auto ahead = cfg.ReadUtxosAhead(tx);
    // The count before the tip and both before the view: a change that lands between
    // them shows as a move of either later, and the road is then taken again whole.
    p.utxoChanges = cfg.UtxoSetChanges();
    p.tip = cfg.CurrentTip();
    const int32_t nextBlockHeight = p.tip.height + 1;
    const txscript::ScriptFlags flags = scriptFlags(nextBlockHeight);
    p.verdict.flags = flags;
    // Kept apart from late because the check for pool spends belongs between them. finishPrepared
    // reports the two on either side of it, so a transaction with several faults gets the same
    // refusal on both roads.
    if ((p.early = checkAlone(tx, nextBlockHeight, p.tip.medianTime, flags))) return true;

    auto view = cfg.FetchUtxoViewWith(tx, ahead);
    if (!view) return false;
    // No input spends the transaction's own outputs, so what the pool would add to
    // the view cannot change this check.
    if ((p.late = checkNotMined(tx, *view))) return true;
    // An input the chain lacks may come from a pool parent or make the transaction an orphan; both
    // questions need the lock.
    for (const auto& in : tx.MsgTx()->TxIn) {
        auto entry = view->LookupEntry(in.PreviousOutPoint);
        if (!entry || entry->IsSpent()) return false;
    }
    if ((p.late = checkInputs(tx, *view, nextBlockHeight, p.tip.medianTime, true, p.checked))) {
        return true;
    }
    // Built before the view is moved out on the next line, since the starting priority is worked
    // out from it.
    p.entry = newEntry(*view, txp, p.tip.height, p.checked.fee);
    p.verdict.view = std::move(*view);
    return true;
}

// What the lock must decide: whether the transaction is held already, whether a
// pool entry spends its inputs, and the limiter, each in its place among the
// checks made before; then the entry goes in.
std::optional<base::Result<TxDescList>> TxPool::finishPrepared(
    const std::shared_ptr<vornutil::Tx>& tx, preparedTx& p, bool rateLimit) {
    const chainhash::Hash& txHash = tx->Hash();
    if (pool.contains(txHash) || orphans.isOrphan(txHash)) {
        return base::Fail(
            txRuleErrorf(wire::RejectDuplicate, "already have transaction {}", txHash));
    }
    // Everything in p rests on the chain as prepare saw it, refusals included, so this precedes
    // any use of them. The empty result tells the caller to start again on the locked road. The
    // duplicate check above holds whatever the chain does and can come first.
    if (cfg.UtxoSetChanges() != p.utxoChanges || cfg.CurrentTip().id != p.tip.id) {
        return std::nullopt;
    }
    if (p.early) return base::Fail(p.early);
    if (auto err = checkPoolSpends(*tx->MsgTx())) return base::Fail(err);
    if (p.late) return base::Fail(p.late);
    // The real charge, made once and not as a probe. It precedes the script verdict, as in
    // maybeAcceptTransaction, so a transaction with a low fee and failing scripts is charged as
    // well.
    if (rateLimit && p.checked.lowFee && !admitLowFee(p.checked.size)) {
        return base::Fail(rateLimited(txHash));
    }
    if (p.verdict.err) return base::Fail(chainFailure(p.verdict.err));

    insertEntry(p.entry, p.verdict.view);
    log().Debugf("Accepted transaction {} (pool size: {})", txHash, pool.size());
    TxDescList out{p.entry};
    auto more = processOrphans(*tx);
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

// The scripts, the dearest check, run without the lock. A transaction that spends
// only the chain's outputs takes every check that needs no pool before the lock,
// against one reading of the chain, and the lock once, for the pool's checks and
// the entry, while the chain has not moved. Any other takes the checks up to the
// scripts under the lock, the scripts after it, and all checks again under the lock
// with their verdict, which stands where the flags and the spent outputs are still
// those they ran against. Either way the result is the one the checks alone give at
// that last moment: a spend that lost a race to a conflicting one is refused as a
// double spend, and the limiter counts a transaction once.
base::Result<TxDescList> TxPool::ProcessTransaction(const std::shared_ptr<vornutil::Tx>& tx,
                                                    bool allowOrphan, bool rateLimit, Tag tag) {
    log().Tracef("Processing transaction {}", tx->Hash());
    // The chain's database reads, the dearest part of its view, made before the lock.
    // They come before the sanity check, so a transaction too big to pass it, which
    // could ask for millions of reads, makes none.
    const bool readAhead = cfg.ReadUtxosAhead && cfg.FetchUtxoViewWith &&
                           tx->MsgTx()->SerializeSize() <= blockchain::MaxTransactionSize;
    if (readAhead && cfg.CurrentTip && cfg.UtxoSetChanges) {
        {
            // A transaction held already is refused at the road's first step; the
            // probe spares it the rest, and gives way to a writer.
            std::shared_lock lk(mtx, std::try_to_lock);
            // If the lock is not free the probe is simply skipped; finishPrepared makes the same
            // test again under the lock.
            if (lk.owns_lock() && (pool.contains(tx->Hash()) || orphans.isOrphan(tx->Hash()))) {
                return base::Fail(txRuleErrorf(wire::RejectDuplicate,
                                               "already have transaction {}", tx->Hash()));
            }
        }
        preparedTx p;
        if (prepare(tx, p)) {
            if (!p.early && !p.late) {
                if (beforeUnlockedScripts) beforeUnlockedScripts();
                p.verdict.err = validateScripts(*tx, p.verdict.view, p.verdict.flags);
            }
            // When finishPrepared gives no answer, this lock ends with its block before the road
            // below takes mtx again. A shared mutex is not recursive, so locking it twice in one
            // thread must not happen.
            std::unique_lock lk(mtx);
            if (auto r = finishPrepared(tx, p, rateLimit)) return std::move(*r);
        }
    }
    std::optional<blockchain::UtxoReadsAhead> ahead;
    if (readAhead) ahead = cfg.ReadUtxosAhead(*tx);
    scriptVerdict verdict;
    {
        std::unique_lock lk(mtx);
        auto r = maybeAcceptTransaction(tx, true, rateLimit, true, &verdict, nullptr,
                                        ahead ? &*ahead : nullptr);
        // Refusals and orphans are settled within this first hold of the lock, so neither costs a
        // script run.
        if (!r || !r->MissingParents.empty()) {
            return finishProcessing(tx, std::move(r), allowOrphan, tag);
        }
    }
    if (beforeUnlockedScripts) beforeUnlockedScripts();
    verdict.err = validateScripts(*tx, verdict.view, verdict.flags);
    std::unique_lock lk(mtx);
    // Checks everything anew, as the pool and chain may have changed while the scripts ran. A
    // conflicting spend that got in meanwhile makes this a double spend, and a parent that left
    // makes it an orphan.
    return finishProcessing(
        tx, maybeAcceptTransaction(tx, true, rateLimit, true, nullptr, &verdict), allowOrphan, tag);
}

// Must run under the same hold of mtx that produced r, so that no other thread changes the pool
// between the decision and the handling of orphans.
base::Result<TxDescList> TxPool::finishProcessing(const std::shared_ptr<vornutil::Tx>& tx,
                                                  base::Result<AcceptResult> r, bool allowOrphan,
                                                  Tag tag) {
    if (!r) return base::Fail(r.error());
    if (!r->MissingParents.empty()) {
        if (!allowOrphan) {
            return base::Fail(txRuleErrorf(wire::RejectDuplicate,
                                           "orphan transaction {} references outputs of unknown or "
                                           "fully-spent transaction {}",
                                           tx->Hash(), r->MissingParents.front()));
        }
        // A stored orphan is a success with an empty list, which callers can tell from an
        // acceptance, whose list has at least one entry.
        if (auto err = orphans.maybeAddOrphan(tx, tag)) return base::Fail(err);
        return TxDescList{};
    }
    // The transaction's own entry comes first, followed by the orphans it released in the order
    // they were admitted.
    TxDescList out{r->Entry};
    auto more = processOrphans(*tx);
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

}  // namespace mempool
