/*
 * Estimates the fee rate needed to be mined within a number of blocks, from how long observed
 * transactions waited. ObserveTransaction records a rate and height, RegisterBlock files mined
 * records into bins by their wait, and EstimateFee reads a cached table computed from the bins.
 * The records live in observed; bins and undo records hold counted pointers to them. Blocks must
 * be registered at consecutive heights and are rolled back newest first. Save and
 * RestoreFeeEstimator write and rebuild this state, with the pointers replaced by record indexes.
 */
#include "mempool/estimatefee.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/endian.h"
#include "base/io.h"
#include "mempool/log.h"
#include "mining/mining.h"

namespace mempool {

namespace {

// Seven 32-bit fields: the version and the six settings and counters after it.
constexpr size_t headerSize = 28;
// A 32-byte hash, a 64-bit fee rate and two 32-bit heights: 32 + 8 + 4 + 4.
constexpr size_t recordSize = 48;
// A 32-byte block hash and a 32-bit count; the references that follow are not included.
constexpr size_t undoHeaderSize = 36;

// The wait that files a transaction observed at `observed` and mined at `mined`,
// in 64 bits so no stored height can overflow it.
int64_t waitBin(int32_t mined, int32_t observed) { return int64_t(mined) - observed - 1; }

// A transaction observed at height 99 and mined at 100 gives bin 0. One observed at 100 and mined
// at 100 gives -1, which has no bin, so callers must check this before indexing.
bool inBinRange(int64_t b) { return b >= 0 && b < estimateFeeDepth; }

}  // namespace

BchPerKilobyte SatoshiPerByte::ToBchPerKb() const {
    // -1 is passed through unscaled, so a caller can still recognise it after the conversion.
    if (v_ == -1) return -1;
    return (v_ * bytePerKb) * 0.00000001;
}

vornutil::Amount SatoshiPerByte::Fee(uint32_t size) const {
    if (v_ == -1) return -1;
    // The product can be outside the range of int64_t or NaN, and converting such a double is
    // undefined, so those cases are settled first. The final cast drops the fraction: 2.5 per byte
    // for 3 bytes is 7.5 and gives 7.
    const double f = v_ * double(size);
    if (std::isnan(f)) return 0;
    if (f >= 0x1p63) return std::numeric_limits<int64_t>::max();
    if (f <= -0x1p63) return std::numeric_limits<int64_t>::min();
    return int64_t(f);
}

// UnminedHeight as the last known height means that no block has been registered yet.
FeeEstimator::FeeEstimator(uint32_t maxRollback, uint32_t minRegisteredBlocks)
    : maxRollback(maxRollback),
      binSize(estimateFeeBinSize),
      maxReplacements(estimateFeeMaxReplacements),
      minRegisteredBlocks(minRegisteredBlocks),
      lastKnownHeight(mining::UnminedHeight),
      rng(std::random_device{}()) {}

void FeeEstimator::Reset(uint32_t maxRollback, uint32_t minRegisteredBlocks) {
    std::lock_guard lock(mtx);
    this->maxRollback = maxRollback;
    binSize = estimateFeeBinSize;
    maxReplacements = estimateFeeMaxReplacements;
    this->minRegisteredBlocks = minRegisteredBlocks;
    lastKnownHeight = mining::UnminedHeight;
    numBlocksRegistered = 0;
    // The bins and undo records point into observed: clear them first.
    for (auto& b : bin) b.clear();
    dropped.clear();
    observed.clear();
    cached.reset();
}

std::shared_ptr<FeeEstimator> NewFeeEstimator(uint32_t maxRollback, uint32_t minRegisteredBlocks) {
    return std::make_shared<FeeEstimator>(maxRollback, minRegisteredBlocks);
}

void FeeEstimator::ObserveTransaction(const TxDesc& t) {
    std::lock_guard lock(mtx);
    // Nothing is recorded before the first block is registered.
    if (lastKnownHeight == mining::UnminedHeight) return;
    const auto& hash = t.Tx->Hash();
    // A transaction seen again keeps its first height and rate, so its wait is counted from the
    // first sighting.
    if (observed.contains(hash)) return;
    const int size = t.Tx->MsgTx()->SerializeSize();
    observed.emplace(hash, observedTransaction{hash, double(t.Fee) / double(size), t.Height,
                                               mining::UnminedHeight, 0});
}

// Gives up one hold on a record. A mined record is erased with its last hold, so o must not be
// used afterwards; an unmined one stays, since it is still waiting for a block.
void FeeEstimator::release(observedTransaction* o) {
    --o->refs;
    if (o->refs == 0 && o->mined != mining::UnminedHeight) observed.erase(o->hash);
}

base::Error FeeEstimator::RegisterBlock(const vornutil::Block& block) {
    std::lock_guard lock(mtx);
    // The cached table is computed from the bins, which this call may change.
    cached.reset();
    const int32_t height = block.Height();
    // The first block may have any height; after it each must be exactly one higher. The sum is
    // taken in 64 bits so that the largest height cannot overflow.
    if (lastKnownHeight != mining::UnminedHeight &&
        int64_t(height) != int64_t(lastKnownHeight) + 1) {
        return base::Errorf(
            "intermediate block not recorded; current height is {}; new height is {}",
            lastKnownHeight, height);
    }
    lastKnownHeight = height;
    ++numBlocksRegistered;

    registeredBlock undo{block.Hash(), {}};
    undo.transactions.reserve(100);
    // Counts the entries this block has placed in each bin, including those that found free room.
    std::array<int32_t, estimateFeeDepth> replacements{};

    // Only the observed transactions are taken, in the order of their ids: the same
    // walk as over every id of the block sorted, without sorting those that would
    // be skipped (all of them while a node syncs).
    std::vector<std::pair<const chainhash::Hash*, observedTransaction*>> seen;
    if (!observed.empty()) {
        for (const auto& tx : block.Transactions()) {
            if (auto it = observed.find(tx->Hash()); it != observed.end())
                seen.emplace_back(&it->first, &it->second);
        }
    }
    std::sort(seen.begin(), seen.end(),
              [](const auto& a, const auto& b) { return a.first->bytes < b.first->bytes; });
    // A transaction listed twice in the block would otherwise meet its own fresh mined height in
    // the loop below and be reported as already mined.
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());

    for (const auto& [hash, o] : seen) {
        if (o->mined != mining::UnminedHeight) {
            log().Errorf("Estimate fee: transaction {} has already been mined", *hash);
            // No undo record is kept, so what it pushed out is held by nothing.
            for (auto* d : undo.transactions) release(d);
            return base::New("Transaction has already been mined");
        }
        const int64_t b = waitBin(height, o->observed);
        if (!inBinRange(b)) continue;
        // One block may place at most maxReplacements entries in a bin. Transactions beyond that
        // stay unmined, and the sweep below removes them once they are too old.
        if (replacements[b] == maxReplacements) continue;
        o->mined = height;
        const int32_t r = ++replacements[b];
        auto& bn = bin[b];
        ++o->refs;
        if (bn.size() < size_t(binSize)) {
            bn.push_back(o);
            continue;
        }
        // Picks only below l, where no entry placed during this block can be.
        const int32_t l = binSize - r;
        // With binSize 10, the first placement into a full bin picks from 0 to 8 and puts the
        // newcomer at 8; the second picks from 0 to 7 and uses 7. This needs maxReplacements below
        // binSize, or the range would become empty.
        const size_t d = std::uniform_int_distribution<size_t>(0, size_t(l) - 1)(rng);
        // The record pushed out keeps its count: the hold passes from the bin to the undo record,
        // so it is not released here.
        undo.transactions.push_back(bn[d]);
        bn[d] = bn[l - 1];
        bn[l - 1] = o;
    }

    // Drops records that can no longer reach a bin. Once height - observed equals
    // estimateFeeDepth, even the next block would give that same number as the bin, one past the
    // last.
    for (auto it = observed.begin(); it != observed.end();) {
        const auto& o = it->second;
        if (o.mined == mining::UnminedHeight && o.refs == 0 &&
            int64_t(height) - o.observed >= estimateFeeDepth) {
            it = observed.erase(it);
        } else {
            ++it;
        }
    }

    // With no rollback allowed, the records pushed out have no further use and are freed at once.
    if (maxRollback == 0) {
        for (auto* d : undo.transactions) release(d);
        return {};
    }
    // Makes room before adding, so that at most maxRollback undo records remain. Dropping the
    // oldest one frees the records it alone was holding.
    while (dropped.size() >= maxRollback) {
        for (auto* d : dropped.front().transactions) release(d);
        dropped.pop_front();
    }
    dropped.push_back(std::move(undo));
    return {};
}

// Undoes the named block and those registered after it. With A, B and C registered, rolling back B
// finds it at n = 2 and undoes C, then B. An unknown hash changes nothing.
base::Error FeeEstimator::Rollback(const chainhash::Hash& hash) {
    std::lock_guard lock(mtx);
    size_t n = 0;
    for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
        ++n;
        if (it->hash == hash) {
            for (size_t i = 0; i < n; ++i) rollback();
            return {};
        }
    }
    return base::New("no such block was recently registered");
}

// Undoes the newest block; the caller holds the lock. Records the block pushed out first take the
// place of entries it added to their bins, then its remaining entries are removed. Transactions it
// had mined go back to waiting.
void FeeEstimator::rollback() {
    cached.reset();
    if (dropped.empty()) return;
    registeredBlock& undo = dropped.back();
    std::array<size_t, estimateFeeDepth> counter{};
    for (auto* o : undo.transactions) {
        const int64_t b = waitBin(o->mined, o->observed);
        bool placed = false;
        if (inBinRange(b)) {
            auto& bn = bin[b];
            for (size_t j = counter[b]; j < bn.size(); ++j) {
                if (bn[j]->mined != lastKnownHeight) continue;
                // The height must be reset before the release, which would otherwise erase the
                // record as mined and held by nothing.
                bn[j]->mined = mining::UnminedHeight;
                release(bn[j]);
                // The undo record's hold on o passes back to the bin, so its count does not
                // change.
                bn[j] = o;
                // No entry of this block is left below j + 1, so both the next search in this bin
                // and the removal pass can start there.
                counter[b] = j + 1;
                placed = true;
                break;
            }
        }
        // There is no entry of this block left for o to replace, so the bins and undo records
        // disagree. RestoreFeeEstimator checks for this beforehand with undoRecordsRollBack.
        if (!placed) {
            log().Critical("illegal state: cannot rollback dropped transaction");
            std::fprintf(stderr, "illegal state: cannot rollback dropped transaction\n");
            std::abort();
        }
    }
    for (int b = 0; b < estimateFeeDepth; ++b) {
        auto& bn = bin[b];
        // Compacts the bin in place: entries of other heights move down in their order, and those
        // of this block are released.
        auto keep = bn.begin() + counter[b];
        for (auto it = keep; it != bn.end(); ++it) {
            if ((*it)->mined == lastKnownHeight) {
                (*it)->mined = mining::UnminedHeight;
                release(*it);
            } else {
                *keep++ = *it;
            }
        }
        bn.erase(keep, bn.end());
    }
    dropped.pop_back();
    --numBlocksRegistered;
    // The next block to register is then a new one at the height just undone.
    --lastKnownHeight;
}

// Sorts the rates of all bins from high to low and assumes that the best payers were mined first,
// so each bin claims a run of ranks as long as its count. The estimate is the rate in the middle
// of that run, hence it never rises with n. The caller holds the lock.
std::array<SatoshiPerByte, estimateFeeDepth> FeeEstimator::estimates() const {
    std::array<uint32_t, estimateFeeDepth> counts{};
    std::vector<double> rates;
    for (int b = 0; b < estimateFeeDepth; ++b) {
        counts[b] = uint32_t(bin[b].size());
        for (const auto* o : bin[b]) rates.push_back(o->feeRate);
    }
    std::sort(rates.begin(), rates.end(), std::greater<>());

    std::array<SatoshiPerByte, estimateFeeDepth> out;
    for (int n = 1; n <= estimateFeeDepth; ++n) {
        if (rates.empty()) {
            out[n - 1] = 0;
            continue;
        }
        // With counts 4 and 2 and the rest empty, n = 1 covers ranks 0 to 3 and takes 1; n = 2
        // covers 4 to 5 and takes 4. For n = 3 the run is empty at rank 6, past the end, so the
        // last rate is used.
        uint64_t min = 0;
        for (int b = 0; b < n - 1; ++b) min += counts[b];
        uint64_t max = min + counts[n - 1];
        max = max == min ? min : max - 1;
        uint64_t index = (min + max) / 2;
        if (index >= rates.size()) index = rates.size() - 1;
        out[n - 1] = rates[index];
    }
    return out;
}

base::Result<BchPerKilobyte> FeeEstimator::EstimateFee(uint32_t numBlocks) {
    std::lock_guard lock(mtx);
    if (numBlocksRegistered < minRegisteredBlocks) {
        return base::Fail(base::New("not enough blocks have been observed"));
    }
    if (numBlocks == 0) {
        return base::Fail(base::New("cannot confirm transaction in zero blocks"));
    }
    if (numBlocks > uint32_t(estimateFeeDepth)) {
        return base::Fail(
            base::Errorf("can only estimate fees for up to {} blocks from now", estimateFeeDepth));
    }
    // Kept until a block is registered or rolled back or the estimator is reset. Observing a
    // transaction need not clear it, since the table is built from the bins alone.
    if (!cached) cached = estimates();
    return (*cached)[numBlocks - 1].ToBchPerKb();
}

int32_t FeeEstimator::LastKnownHeight() {
    std::lock_guard lock(mtx);
    return lastKnownHeight;
}

namespace {

void putU32(base::Bytes& out, uint32_t v) {
    uint8_t b[4];
    base::PutBE32(b, v);
    out.insert(out.end(), b, b + 4);
}

// High word first, so that the whole value is big-endian.
void putU64(base::Bytes& out, uint64_t v) {
    putU32(out, uint32_t(v >> 32));
    putU32(out, uint32_t(v));
}

}  // namespace

// Writes the header, the records, the bins and the undo records, in that order. Bins and undo
// records refer to records by index, because pointers mean nothing after a restart. Sorting the
// records makes the bytes independent of the map's iteration order.
FeeEstimatorState FeeEstimator::Save() {
    std::lock_guard lock(mtx);
    std::vector<const observedTransaction*> records;
    records.reserve(observed.size());
    for (const auto& [_, o] : observed) records.push_back(&o);
    // Ascending text form: the hashes compared as numbers stored low byte first.
    std::sort(records.begin(), records.end(),
              [](const auto* a, const auto* b) { return a->hash.Compare(b->hash) < 0; });
    std::unordered_map<const observedTransaction*, uint32_t> index;
    index.reserve(records.size());

    // The extra fours are the record count, one count for each bin and the undo record count.
    size_t size = headerSize + 4 + records.size() * recordSize + estimateFeeDepth * 4 + 4;
    for (const auto& bn : bin) size += bn.size() * 4;
    for (const auto& d : dropped) size += undoHeaderSize + d.transactions.size() * 4;
    FeeEstimatorState out;
    out.reserve(size);

    putU32(out, estimateFeeSaveVersion);
    putU32(out, maxRollback);
    putU32(out, uint32_t(binSize));
    putU32(out, uint32_t(maxReplacements));
    putU32(out, minRegisteredBlocks);
    putU32(out, uint32_t(lastKnownHeight));
    putU32(out, numBlocksRegistered);

    putU32(out, uint32_t(records.size()));
    for (uint32_t i = 0; i < records.size(); ++i) {
        const auto* o = records[i];
        index.emplace(o, i);
        out.insert(out.end(), o->hash.bytes.begin(), o->hash.bytes.end());
        putU64(out, std::bit_cast<uint64_t>(double(o->feeRate)));
        putU32(out, uint32_t(o->observed));
        putU32(out, uint32_t(o->mined));
    }
    for (const auto& bn : bin) {
        putU32(out, uint32_t(bn.size()));
        // A held record is still in observed, as release erases it only when its count is zero, so
        // the lookup finds it.
        for (const auto* o : bn) putU32(out, index.at(o));
    }
    putU32(out, uint32_t(dropped.size()));
    // Oldest first, the order in which the restore appends them again.
    for (const auto& d : dropped) {
        out.insert(out.end(), d.hash.bytes.begin(), d.hash.bytes.end());
        putU32(out, uint32_t(d.transactions.size()));
        for (const auto* o : d.transactions) putU32(out, index.at(o));
    }
    return out;
}

namespace {

// Reads fixed-width big-endian fields; a short read gives the reader's
// end-of-data error.
class stateReader {
  public:
    explicit stateReader(base::ByteSpan data) : r_(data) {}

    base::Result<uint32_t> u32() {
        uint8_t b[4];
        if (auto err = r_.ReadFull(b)) return base::Fail(err);
        return base::GetBE32(b);
    }
    base::Result<uint64_t> u64() {
        auto hi = u32();
        if (!hi) return hi;
        auto lo = u32();
        if (!lo) return lo;
        return uint64_t(*hi) << 32 | *lo;
    }
    base::Error hash(chainhash::Hash& h) { return r_.ReadFull(h.bytes); }
    // A count of items of itemSize bytes each: more than the bytes left can hold
    // means the data ends inside the list.
    base::Result<uint32_t> count(size_t itemSize) {
        auto n = u32();
        // The product is taken in 64 bits so a large count cannot wrap. Callers size vectors from
        // the result, so this also keeps them in proportion to the data.
        if (n && uint64_t(*n) * itemSize > r_.Remaining()) {
            return base::Fail(base::ErrUnexpectedEOF);
        }
        return n;
    }

  private:
    base::BytesReader r_;
};

// Whether Rollback can run every undo record back. Undoing the block at height H
// puts each transaction it pushed out in place of an entry of height H in the bin
// that transaction came from, then drops the other entries of height H: it needs as
// many entries of height H in a bin as the record pushed out of it, and where the
// entries stand does not matter. So a count per bin and height models it.
bool undoRecordsRollBack(const std::array<std::vector<uint32_t>, estimateFeeDepth>& bins,
                         const std::vector<std::vector<uint32_t>>& undo,
                         const std::vector<int32_t>& mined, const std::vector<int32_t>& observed,
                         int32_t lastKnownHeight) {
    std::array<std::unordered_map<int32_t, uint64_t>, estimateFeeDepth> count;
    for (int b = 0; b < estimateFeeDepth; ++b) {
        for (uint32_t i : bins[b]) ++count[b][mined[i]];
    }
    int64_t height = lastKnownHeight;
    // Newest record first, as Rollback does, with the height falling by one for each.
    for (auto rec = undo.rbegin(); rec != undo.rend(); ++rec, --height) {
        std::array<uint64_t, estimateFeeDepth> need{};
        for (uint32_t i : *rec) {
            const int64_t b = waitBin(mined[i], observed[i]);
            if (!inBinRange(b)) return false;
            ++need[b];
        }
        for (int b = 0; b < estimateFeeDepth; ++b) {
            auto it = count[b].find(int32_t(height));
            const uint64_t have = it == count[b].end() ? 0 : it->second;
            // Fewer entries than needed is the case in which rollback would abort.
            if (need[b] > have) return false;
            if (it != count[b].end()) count[b].erase(it);
        }
        // The records put back count under their own mined height, where an older undo record may
        // need them. If the block at 10 pushed out a record mined at 9, that record is available
        // again when 9 is undone.
        for (uint32_t i : *rec) ++count[waitBin(mined[i], observed[i])][mined[i]];
    }
    return true;
}

}  // namespace

// Rebuilds an estimator from the bytes of Save, checking as it reads, and returns an error at the
// first value that breaks a rule the other methods depend on. The estimator is handed out only
// after the last check, so a failure leaves nothing half restored.
base::Result<std::shared_ptr<FeeEstimator>> RestoreFeeEstimator(base::ByteSpan data) {
    stateReader r(data);
    auto version = r.u32();
    if (!version) return base::Fail(version.error());
    if (*version != estimateFeeSaveVersion) {
        return base::Fail(base::Errorf("Incorrect version: expected {} found {}",
                                       estimateFeeSaveVersion, *version));
    }
    // In the order Save writes them: maxRollback, binSize, maxReplacements, minRegisteredBlocks,
    // lastKnownHeight, numBlocksRegistered.
    uint32_t header[6];
    for (auto& h : header) {
        auto v = r.u32();
        if (!v) return base::Fail(v.error());
        h = *v;
    }
    auto ef = std::make_shared<FeeEstimator>(header[0], header[3]);
    ef->binSize = int32_t(header[1]);
    ef->maxReplacements = int32_t(header[2]);
    ef->lastKnownHeight = int32_t(header[4]);
    ef->numBlocksRegistered = header[5];
    // A stored value of 2^31 or more turns negative in the conversion and is refused here as well.
    if (ef->binSize < 1) return base::Fail(base::Errorf("Invalid bin size {}", ef->binSize));
    // A replacement picks below binSize minus the replacements of the block so
    // far, so binSize replacements in one block would leave nothing to pick.
    if (ef->maxReplacements < 1 || ef->maxReplacements >= ef->binSize) {
        return base::Fail(base::Errorf("Invalid maximum replacements {} for bin size {}",
                                       ef->maxReplacements, ef->binSize));
    }

    auto n = r.count(recordSize);
    if (!n) return base::Fail(n.error());
    std::vector<FeeEstimator::observedTransaction*> byIndex;
    byIndex.reserve(*n);
    for (uint32_t i = 0; i < *n; ++i) {
        FeeEstimator::observedTransaction o;
        if (auto err = r.hash(o.hash)) return base::Fail(err);
        auto rate = r.u64();
        if (!rate) return base::Fail(rate.error());
        auto obs = r.u32();
        if (!obs) return base::Fail(obs.error());
        auto mined = r.u32();
        if (!mined) return base::Fail(mined.error());
        o.feeRate = std::bit_cast<double>(*rate);
        o.observed = int32_t(*obs);
        o.mined = int32_t(*mined);
        // Sorting the rates for an estimate needs an order, which NaN lacks.
        if (std::isnan(double(o.feeRate))) {
            return base::Fail(base::Errorf("Invalid fee rate for transaction {}", o.hash));
        }
        auto [it, fresh] = ef->observed.emplace(o.hash, o);
        if (!fresh) return base::Fail(base::Errorf("Duplicate transaction {}", o.hash));
        // Position i here is the index that the bins and undo records use for record i.
        byIndex.push_back(&it->second);
    }

    auto lookup = [&](uint32_t& out) -> base::Error {
        auto idx = r.u32();
        if (!idx) return idx.error();
        if (*idx >= byIndex.size()) return base::Errorf("Invalid transaction reference {}", *idx);
        // A record is held by one bin or one undo record at most, and only once
        // mined; anything else could free it while a bin still holds it.
        auto* o = byIndex[*idx];
        if (++o->refs > 1) {
            return base::Errorf("Transaction reference {} is used more than once", *idx);
        }
        if (o->mined == mining::UnminedHeight) {
            return base::Errorf("Transaction reference {} is not mined", *idx);
        }
        out = *idx;
        return {};
    };

    std::array<std::vector<uint32_t>, estimateFeeDepth> bins;
    for (int b = 0; b < estimateFeeDepth; ++b) {
        auto count = r.count(4);
        if (!count) return base::Fail(count.error());
        if (int64_t(*count) > ef->binSize) {
            return base::Fail(base::Errorf(
                "Bin {} holds {} transactions, more than the bin size {}", b, *count, ef->binSize));
        }
        bins[b].resize(*count);
        ef->bin[b].reserve(*count);
        for (auto& idx : bins[b]) {
            if (auto err = lookup(idx)) return base::Fail(err);
            auto* o = byIndex[idx];
            // Rollback works out a record's bin from its two heights, so an entry filed elsewhere
            // would not be found there.
            if (waitBin(o->mined, o->observed) != b) {
                return base::Fail(
                    base::Errorf("Transaction {} does not belong in bin {}", o->hash, b));
            }
            ef->bin[b].push_back(o);
        }
    }

    auto d = r.count(undoHeaderSize);
    if (!d) return base::Fail(d.error());
    if (*d > ef->maxRollback) {
        return base::Fail(
            base::Errorf("{} undo records exceed the rollback limit {}", *d, ef->maxRollback));
    }
    // Undoing d blocks lowers the last known height by d, so there must be a height to start from
    // and the result must still fit in 32 bits.
    if (*d > 0 && (ef->lastKnownHeight == mining::UnminedHeight ||
                   int64_t(ef->lastKnownHeight) - *d < std::numeric_limits<int32_t>::min())) {
        return base::Fail(
            base::Errorf("{} undo records for the last known height {}", *d, ef->lastKnownHeight));
    }
    std::vector<std::vector<uint32_t>> undo(*d);
    for (auto& rec : undo) {
        FeeEstimator::registeredBlock blk;
        if (auto err = r.hash(blk.hash)) return base::Fail(err);
        auto count = r.count(4);
        if (!count) return base::Fail(count.error());
        rec.resize(*count);
        blk.transactions.reserve(*count);
        for (auto& idx : rec) {
            if (auto err = lookup(idx)) return base::Fail(err);
            blk.transactions.push_back(byIndex[idx]);
        }
        ef->dropped.push_back(std::move(blk));
    }

    std::vector<int32_t> mined(byIndex.size()), observedAt(byIndex.size());
    for (size_t i = 0; i < byIndex.size(); ++i) {
        mined[i] = byIndex[i]->mined;
        observedAt[i] = byIndex[i]->observed;
    }
    // Run before the estimator is returned, since a mismatch found later, during a rollback, ends
    // the process.
    if (!undoRecordsRollBack(bins, undo, mined, observedAt, ef->lastKnownHeight)) {
        return base::Fail(base::New("Undo records do not match the bins"));
    }

    // Mined records that nothing holds any longer.
    for (auto it = ef->observed.begin(); it != ef->observed.end();) {
        // release would never reach such a record, and the sweep in RegisterBlock skips mined
        // ones, so it would stay for good and keep its transaction from being observed again.
        if (it->second.refs == 0 && it->second.mined != mining::UnminedHeight) {
            it = ef->observed.erase(it);
        } else {
            ++it;
        }
    }
    return ef;
}

}  // namespace mempool
