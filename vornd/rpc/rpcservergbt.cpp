/*
 * Answers getblocktemplate: it builds or refreshes one kept block template, turns it into a reply,
 * holds long polls until that template goes stale, and checks proposed blocks. A template request
 * passes the node-state checks, then takes the state's lock, brings the template up to date and
 * reads the reply from it, so an update must succeed before a reply is built. Block and pool
 * notifications take a separate lock and leave their news for a worker thread, which closes the
 * channels that long pollers wait on. A proposal uses neither the kept template nor its lock; it
 * goes straight to the chain.
 */
#include "vornd/rpc/rpcservergbt.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ios>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "base/bytes.h"
#include "base/io.h"
#include "base/select.h"
#include "base/workerpool.h"
#include "blockchain/difficulty.h"
#include "blockchain/error.h"
#include "blockchain/merkle.h"
#include "txscript/scriptbuilder.h"
#include "txscript/standard.h"
#include "vornd/config/config.h"
#include "vornd/config/log.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "vornutil/block.h"
#include "zoltjson/chainsvrcmds.h"
#include "zoltjson/chainsvrresults.h"
#include "zoltjson/error.h"

namespace vornd::rpc {

using vornd::config::rpcsLog;

namespace {

const std::vector<std::string> gbtMutableFields{"time", "transactions/add", "prevblock",
                                                "coinbase/append"};
const std::vector<std::string> gbtCapabilities{"proposal"};
// Lowest and highest nonce as two 8-digit hex numbers run together, which is the whole 32-bit
// range.
constexpr std::string_view gbtNonceRange = "00000000ffffffff";
// Two hours. Added to the adjusted time it gives the reply's maximum time, and a template stamped
// later than that is refused.
constexpr int64_t maxTimeOffsetSeconds = 7200;
// Used twice: before a template is touched, when no address is configured, and again while the
// reply is built, if the template still has no payout address.
constexpr std::string_view noPayAddressText =
    "A coinbase transaction has been requested, but the server has not been configured with "
    "any payment addresses via --miningaddr";

// The hex of a script that pushes the coinbase flags text.
std::string coinbaseAuxFlags(std::string_view flags) {
    auto [script, err] =
        txscript::NewScriptBuilder()
            .AddData(base::ByteSpan(reinterpret_cast<const uint8_t*>(flags.data()), flags.size()))
            .Script();
    return base::HexEncode(script);
}

// The target as 64 lower-case hex digits, padded with zeros on the left. For bits 0x1d00ffff the
// number is ffff followed by 52 zeros, 56 digits, so 8 zeros go in front.
std::string targetText(uint32_t bits) {
    auto t = blockchain::CompactToBig(bits);
    // The compact form has a sign bit, and cpp_int throws when asked to print a negative number in
    // hex, so the sign is dropped first.
    if (t < 0) t = -t;
    std::string hex = t.str(0, std::ios_base::hex);
    // The cast to unsigned char matters because tolower is undefined for negative char values.
    for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (hex.size() < 64) hex.insert(0, 64 - hex.size(), '0');
    return hex;
}

// A time as the error texts print one: "2006-01-02 15:04:05 +0000 UTC".
std::string timeText(std::chrono::sys_seconds t) {
    // A sys_seconds value counts from the Unix epoch in UTC, so the fixed zone suffix holds
    // whatever the host's time zone is.
    return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000 UTC", t);
}

// Returns a reference to avoid copying the list. Before a configuration is set it refers to a
// static empty list, which outlives the call.
const std::vector<vornutil::AddressPtr>& miningAddrs() {
    static const std::vector<vornutil::AddressPtr> none;
    return vornd::config::cfg ? vornd::config::cfg->miningAddrs : none;
}

// Picks one configured address with equal chance, or returns null when there are none. The empty
// check has to come first, since size() - 1 would wrap around on an empty list.
vornutil::AddressPtr randomMiningAddr() {
    static std::mutex mu;
    static std::mt19937_64 rng(
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    const auto& addrs = miningAddrs();
    if (addrs.empty()) return nullptr;
    // Each draw changes the generator's state, so concurrent callers must take turns.
    std::lock_guard lk(mu);
    return addrs[std::uniform_int_distribution<size_t>(0, addrs.size() - 1)(rng)];
}

base::Error rpcErr(zoltjson::RPCErrorCode code, std::string msg) {
    return zoltjson::AsError(zoltjson::NewRPCError(code, std::move(msg)));
}

}  // namespace

// For a template generated at Unix second 1700000000 the id is the hash text followed by
// "-1700000000". decodeTemplateID splits it again at the hyphen.
std::string encodeTemplateID(const chainhash::Hash& prevHash, std::chrono::sys_seconds t) {
    return fmt::format("{}-{}", prevHash.String(), t.time_since_epoch().count());
}

// Exactly one hyphen is accepted, so a number with a minus sign fails as well. Each failure gives
// the same error, and longPoll then answers as if no id had been sent.
base::Result<std::pair<chainhash::Hash, int64_t>> decodeTemplateID(std::string_view id) {
    static const base::Error bad = base::New("invalid longpollid format");
    auto dash = id.find('-');
    if (dash == std::string_view::npos || id.find('-', dash + 1) != std::string_view::npos)
        return base::Fail(bad);
    auto hash = chainhash::NewHashFromStr(id.substr(0, dash));
    if (!hash) return base::Fail(bad);
    std::string_view secs = id.substr(dash + 1);
    int64_t v = 0;
    const char* first = secs.data();
    // from_chars does not take a leading plus sign, so it is stepped over here. A lone "+" still
    // fails, because no digits follow.
    if (!secs.empty() && secs.front() == '+') ++first;
    auto [p, ec] = std::from_chars(first, secs.data() + secs.size(), v);
    // The parse must stop exactly at the end: "12x" leaves p short of it, and a number too large
    // for int64_t sets ec.
    if (secs.empty() || ec != std::errc() || p != secs.data() + secs.size()) return base::Fail(bad);
    return std::make_pair(*hash, v);
}

gbtWorkState::gbtWorkState(std::shared_ptr<blockchain::MedianTimeSource> timeSource)
    : timeSource_(std::move(timeSource)),
      coinbaseAuxFlags_(coinbaseAuxFlags(mining::CoinbaseFlags)) {
    // Started in the body, once the members are initialised, because the loop uses the mutexes,
    // the condition variable and the pending fields at once.
    worker_ = std::thread([this] { wakeLoop(); });
}

gbtWorkState::~gbtWorkState() {
    {
        // Setting the flag under the lock keeps the worker from testing its condition, missing the
        // change and then sleeping through the notify. Wake-ups still pending at this point are
        // dropped, as the loop looks at the flag first.
        std::lock_guard lk(wakeMu_);
        stopping_ = true;
    }
    wakeCv_.notify_all();
    worker_.join();
}

// Template ages are measured on this clock: network-adjusted time if there is a source, otherwise
// the system clock rounded down to whole seconds.
std::chrono::sys_seconds gbtWorkState::now() const {
    if (timeSource_) return timeSource_->AdjustedTime();
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The loop is woken only when nothing was pending: with something pending it is
// awake or already due to wake, and it takes the latest of each when it does.
void gbtWorkState::NotifyBlockConnected(const chainhash::Hash& blockHash) {
    bool wake;
    {
        std::lock_guard lk(wakeMu_);
        // Must be read before the new value is stored, otherwise it would be false each time and
        // the worker would never be notified.
        wake = !pendingBlock_ && !pendingPoolTime_;
        pendingBlock_ = blockHash;
    }
    // Sent after the lock is released, so the woken worker does not run straight into a held
    // mutex. One worker waits here, so notify_one is enough.
    if (wake) wakeCv_.notify_one();
}

void gbtWorkState::NotifyMempoolTx(int64_t lastUpdated) {
    // Pairs with the release store in updateBlockTemplate. Until a first template exists, a pool
    // change costs one atomic read and no lock.
    if (!templateMade_.load(std::memory_order_acquire)) return;
    bool wake;
    {
        std::lock_guard lk(wakeMu_);
        wake = !pendingBlock_ && !pendingPoolTime_;
        // Keeps the larger time, so notifications that arrive out of order cannot move the pending
        // time backwards.
        if (!pendingPoolTime_ || *pendingPoolTime_ < lastUpdated) pendingPoolTime_ = lastUpdated;
    }
    if (wake) wakeCv_.notify_one();
}

// Only the latest block and pool time matter: a block wakes every waiter of an older
// tip, and a pool time every waiter of the tip whose template is older.
void gbtWorkState::wakeLoop() {
    for (;;) {
        std::optional<chainhash::Hash> block;
        std::optional<int64_t> poolTime;
        {
            std::unique_lock lk(wakeMu_);
            // The condition is tested under the lock before sleeping, so news stored while the
            // worker was busy is picked up without another notify.
            wakeCv_.wait(lk, [&] { return stopping_ || pendingBlock_ || pendingPoolTime_; });
            if (stopping_) return;
            // Swapping with an empty optional takes the value and clears the pending slot in one
            // step, so the next notification finds nothing pending and wakes the loop again.
            std::swap(block, pendingBlock_);
            std::swap(poolTime, pendingPoolTime_);
        }
        // Taken after wakeMu_ has been released. Building a template can hold mu_ for long, and
        // the notifying threads must not have to wait for that.
        std::lock_guard lk(mu_);
        if (block) notifyLongPollers(*block, lastTxUpdate_);
        // A pool change wakes pollers once the template is more than 60 seconds old. With one
        // generated at second 1000, a check at 1060 drops the news and a check at 1061 acts on it.
        // prevHash_ is empty after a failed rebuild, and then pool news is dropped too.
        if (poolTime && prevHash_ && lastGenerated_ != std::chrono::sys_seconds{} &&
            now() > lastGenerated_ + std::chrono::seconds(gbtRegenerateSeconds)) {
            notifyLongPollers(
                *prevHash_, std::chrono::system_clock::time_point(std::chrono::seconds(*poolTime)));
        }
    }
}

// Pollers holding the same id share one channel, created by the first of them, so a single Close
// releases them together. The caller must hold mu_ until it has its copy.
gbtWorkState::signal gbtWorkState::templateUpdateChan(const chainhash::Hash& prevHash,
                                                      int64_t lastGenerated) {
    auto& byTime = notifyMap_[prevHash];
    auto& s = byTime[lastGenerated];
    if (!s) s = base::MakeChan<std::monostate>();
    return s;
}

// Closes the channels of stale templates and removes them from the map, so that a later poller
// cannot be handed a closed one. Waiters on other tips go first, then those on the latest tip
// whose template predates the pool change. Requires mu_.
void gbtWorkState::notifyLongPollers(const chainhash::Hash& latestHash,
                                     std::chrono::system_clock::time_point lastTxUpdate) {
    for (auto it = notifyMap_.begin(); it != notifyMap_.end();) {
        if (it->first == latestHash) {
            ++it;
            continue;
        }
        for (auto& [_, s] : it->second) s->Close();
        it = notifyMap_.erase(it);
    }
    // A zero time means no pool change is known, so waiters on the current tip are left alone.
    if (lastTxUpdate == std::chrono::system_clock::time_point{}) return;
    auto it = notifyMap_.find(latestHash);
    if (it == notifyMap_.end()) return;
    const int64_t secs =
        std::chrono::duration_cast<std::chrono::seconds>(lastTxUpdate.time_since_epoch()).count();
    auto& byTime = it->second;
    for (auto s = byTime.begin(); s != byTime.end();) {
        // With waiters keyed 100 and 160 and a pool change at second 130, the first is woken and
        // the second stays. A template generated in the same second as the change is not woken.
        if (s->first < secs) {
            s->second->Close();
            s = byTime.erase(s);
        } else {
            ++s;
        }
    }
    // Without this a tip whose waiters have gone would leave an empty entry behind.
    if (byTime.empty()) notifyMap_.erase(it);
}

// The handler's steps over the state; each runs with the state's lock held.
class gbtHandler {
  public:
    gbtHandler(rpcServer& s, gbtWorkState& st) : s_(s), st_(st) {}

    // Makes the kept template fit for a reply, either by building a new one or by patching the
    // present one. An empty error means success, after which template_ and prevHash_ are both set.
    // The caller must hold mu_ and keep it while reading the result.
    base::Error updateBlockTemplate(bool useCoinbaseValue) {
        auto* gen = s_.Config().Generator;
        if (!gen) return rpcErr(zoltjson::ErrRPCInternal.Code, "no block template generator");
        // Read before the build. If a transaction arrives meanwhile, the stored time is older than
        // the pool's, and a later request sees that the pool has changed.
        const auto lastTxUpdate = gen->TxSource()->LastUpdated();
        auto best = gen->BestSnapshot();
        const auto now = st_.now();
        // A missing template or a moved tip forces a rebuild at once, since work on an old tip is
        // useless. A changed pool alone has to wait until the template is more than
        // gbtRegenerateSeconds old.
        if (!st_.template_ || !st_.prevHash_ || *st_.prevHash_ != best->Hash ||
            (lastTxUpdate != st_.lastTxUpdate_ &&
             now > st_.lastGenerated_ + std::chrono::seconds(gbtRegenerateSeconds))) {
            // Cleared before the attempt, so a failed build leaves the state marked as having no
            // valid tip and the next request tries again.
            st_.prevHash_.reset();
            // Clients that make their own coinbase need no payout address. If a coinbasetxn client
            // later reuses this template, the ValidPayAddress branch below fills one in.
            vornutil::AddressPtr payTo = useCoinbaseValue ? nullptr : randomMiningAddr();
            auto t = gen->NewBlockTemplate(payTo);
            if (!t) {
                return zoltjson::AsError(internalRPCError(
                    "Failed to create new block template: " + t.error().Message(), ""));
            }
            st_.template_ = std::move(*t);
            st_.lastGenerated_ = now;
            // Set after the template is stored; from here on pool changes reach the worker.
            st_.templateMade_.store(true, std::memory_order_release);
            st_.lastTxUpdate_ = lastTxUpdate;
            st_.prevHash_ = best->Hash;
            st_.minTimestamp_ = mining::MinimumMedianTime(*best);
            const auto& h = st_.template_->Block->Header;
            rpcsLog().Debugf("Generated block template (timestamp {}, target {}, merkle root {})",
                             timeText(h.Timestamp), targetText(h.Bits), h.MerkleRoot.String());
            // Releases pollers on older tips or older templates. They need mu_ to go on, so they
            // continue once this request has finished and then find the new template ready.
            st_.notifyLongPollers(best->Hash, lastTxUpdate);
            return {};
        }
        // Patching leaves lastGenerated_ as it is, so the long-poll id stays the same and pollers
        // already waiting remain registered under it.
        auto& tmpl = *st_.template_;
        auto& block = *tmpl.Block;
        // The template was built without an address and now a full coinbase is wanted. The script
        // is written into the kept block and the flag set, so later requests see the same address
        // until the next rebuild.
        if (!useCoinbaseValue && !tmpl.ValidPayAddress) {
            auto script = txscript::PayToAddrScript(randomMiningAddr());
            if (!script) {
                return zoltjson::AsError(internalRPCError(script.error().Message(),
                                                          "Failed to create pay-to-addr script"));
            }
            block.Transactions.at(0)->TxOut.at(0).PkScript = *script;
            tmpl.ValidPayAddress = true;
            std::vector<std::shared_ptr<vornutil::Tx>> txs;
            for (const auto& tx : block.Transactions) txs.push_back(vornutil::NewTx(tx));
            // The new output script changes the coinbase's id and with it the merkle root, which
            // is the last element of the tree store.
            block.Header.MerkleRoot = blockchain::BuildMerkleTreeStore(txs).back().value();
        }
        (void)gen->UpdateBlockTime(block);
        block.Header.Nonce = 0;
        rpcsLog().Debugf("Updated block template (timestamp {}, target {})",
                         timeText(block.Header.Timestamp), targetText(block.Header.Bits));
        return {};
    }

    // Builds the reply from the kept template without changing it. Call it under mu_ after a
    // successful updateBlockTemplate, since template_ and prevHash_ are dereferenced unchecked.
    // submitOld is passed on as given and stays unset for requests that are not valid long polls.
    base::Result<zoltjson::GetBlockTemplateResult> blockTemplateResult(
        bool useCoinbaseValue, std::optional<bool> submitOld) {
        const auto& tmpl = *st_.template_;
        const auto& block = *tmpl.Block;
        const auto& header = block.Header;
        const auto adjusted = st_.timeSource_ ? st_.timeSource_->AdjustedTime() : st_.now();
        const auto maxTime = adjusted + std::chrono::seconds(maxTimeOffsetSeconds);
        // With an adjusted time of 1700000000 the limit is 1700007200; a template stamped exactly
        // then still passes.
        if (header.Timestamp > maxTime) {
            return base::Fail(rpcErr(
                zoltjson::ErrRPCMisc,
                fmt::format("The template time is after the maximum allowed time for a block - "
                            "template time {}, maximum time {}",
                            timeText(header.Timestamp), timeText(maxTime))));
        }

        // Maps a transaction id to its position in the block, where the coinbase is 0. The depends
        // lists use these positions.
        std::unordered_map<chainhash::Hash, int64_t, chainhash::Hasher> txIndex;
        std::vector<zoltjson::GetBlockTemplateResultTx> txns;
        int64_t sigChecks = 0;
        // Each transaction's id is hashed once, for the depends index and its entry.
        auto entry =
            [&](size_t i,
                const chainhash::Hash& txHash) -> base::Result<zoltjson::GetBlockTemplateResultTx> {
            const auto& tx = *block.Transactions[i];
            base::BytesWriter w;
            if (auto err = tx.Serialize(w)) {
                return base::Fail(zoltjson::AsError(
                    internalRPCError(err.Message(), "Failed to serialize transaction")));
            }
            zoltjson::GetBlockTemplateResultTx r;
            r.Data = base::HexEncode(w.Data());
            r.Hash = txHash.String();
            r.Fee = tmpl.Fees.at(i);
            r.SigChecks = tmpl.SigChecks.at(i);
            r.Size = static_cast<int64_t>(w.Data().size());
            return r;
        };
        // The entries (the dear part: hashing, encoding) are made on the workers; the
        // depends index is then filled in block order.
        const size_t n = block.Transactions.size();
        // Both vectors get their full size up front, so workers can write to separate elements
        // without a lock and nothing is reallocated under them.
        std::vector<chainhash::Hash> hashes(n);
        std::vector<std::optional<base::Result<zoltjson::GetBlockTemplateResultTx>>> made(n);
        {
            base::Batch batch;
            constexpr size_t chunk = 256;
            // Starts at 1 because the coinbase has its own field in the reply. With 600
            // transactions the chunks cover 1 to 256, 257 to 512 and 513 to 599.
            for (size_t from = 1; from < n; from += chunk) {
                // The loop changes from, so it is captured by value. The rest is captured by
                // reference and must outlive the tasks, which the Wait below ensures.
                batch.Submit([&, from] {
                    for (size_t i = from; i < std::min(n, from + chunk); ++i) {
                        hashes[i] = block.Transactions[i]->TxHash();
                        made[i] = entry(i, hashes[i]);
                    }
                });
            }
            batch.Wait();
        }
        // Hashed even if no coinbase entry is sent, because the index below covers position 0 too.
        if (n > 0) hashes[0] = block.Transactions[0]->TxHash();
        txns.reserve(n > 0 ? n - 1 : 0);
        txIndex.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            const auto& tx = *block.Transactions[i];
            // The total includes the coinbase, and a position with no recorded count adds nothing.
            sigChecks += i < tmpl.SigChecks.size() ? tmpl.SigChecks[i] : 0;
            txIndex[hashes[i]] = static_cast<int64_t>(i);
            if (i == 0) continue;
            auto& r = *made[i];
            // A worker's failure surfaces here, so with several failures the one earliest in the
            // block is reported.
            if (!r) return base::Fail(r.error());
            std::vector<int64_t> depends;
            std::unordered_set<int64_t> seen;
            for (const auto& in : tx.TxIn) {
                auto it = txIndex.find(in.PreviousOutPoint.Hash);
                // The set keeps out repeats: a transaction spending two outputs of the one at
                // position 3 lists 3 once. Inputs from outside the block are not in the index and
                // are skipped.
                if (it != txIndex.end() && seen.insert(it->second).second)
                    depends.push_back(it->second);
            }
            r->Depends = std::move(depends);
            txns.push_back(std::move(*r));
        }

        zoltjson::GetBlockTemplateResult res;
        res.Bits = fmt::format("{:x}", header.Bits);
        res.CurTime = header.Timestamp.time_since_epoch().count();
        res.Height = tmpl.Height;
        res.PreviousHash = header.PrevBlock.String();
        res.SizeLimit = tmpl.MaxBlockSize;
        res.SigCheckLimit = tmpl.MaxSigChecks;
        res.SigCheckTotal = sigChecks;
        res.Transactions = std::move(txns);
        res.Version = header.Version;
        // Made from the same pair that longPoll compares and that keys the waiter map. All three
        // must agree, or a returning client would never be matched to its template.
        res.LongPollID = encodeTemplateID(*st_.prevHash_, st_.lastGenerated_);
        res.SubmitOld = submitOld;
        res.Target = targetText(header.Bits);
        res.MaxTime = maxTime.time_since_epoch().count();
        res.MinTime = st_.minTimestamp_.time_since_epoch().count();
        res.Mutable = gbtMutableFields;
        res.NonceRange = gbtNonceRange;
        res.Capabilities = gbtCapabilities;
        // The client gets either the value and flags to make its own coinbase, or a finished
        // coinbase transaction, never both.
        if (useCoinbaseValue) {
            res.CoinbaseAux = zoltjson::GetBlockTemplateResultAux{st_.coinbaseAuxFlags_};
            res.CoinbaseValue = block.Transactions.at(0)->TxOut.at(0).Value;
        } else {
            if (!tmpl.ValidPayAddress)
                return base::Fail(
                    rpcErr(zoltjson::ErrRPCInternal.Code, std::string(noPayAddressText)));
            auto cb = entry(0, hashes.at(0));
            if (!cb) return base::Fail(cb.error());
            cb->Depends = std::vector<int64_t>{};
            cb->Size = 0;
            res.CoinbaseTxn = std::move(*cb);
        }
        return res;
    }

    // Waits only if the id names exactly the current tip and generation time. A malformed id is
    // answered like an ordinary request, and an id for another template is answered at once.
    rpcReply longPoll(std::string_view longPollID, bool useCoinbaseValue, const closeChan& closed) {
        gbtWorkState::signal wait;
        chainhash::Hash idHash;
        {
            std::lock_guard lk(st_.mu_);
            // Updated before the id is compared, so a client whose template has just become
            // outdated gets the new one instead of waiting.
            if (auto err = updateBlockTemplate(useCoinbaseValue)) return {{}, err};
            auto id = decodeTemplateID(longPollID);
            if (!id) return reply(blockTemplateResult(useCoinbaseValue, std::nullopt));
            idHash = id->first;
            const auto& prev = st_.template_->Block->Header.PrevBlock;
            // The flag tells the client whether its old work may still be submitted: true if the
            // tip is unchanged and just the template is newer.
            if (idHash != prev || id->second != st_.lastGenerated_.time_since_epoch().count())
                return reply(blockTemplateResult(useCoinbaseValue, idHash == prev));
            // Fetched under the same lock as the comparison, so no wake-up can slip in between the
            // two. The block then ends and frees the lock; waiting with it held would stop other
            // requests and the worker that does the waking.
            wait = st_.templateUpdateChan(idHash, id->second);
        }
        bool quit = false;
        // Returns when the template's channel is closed or the client goes away; the callback
        // tells the two apart.
        base::Select().Recv(wait).Recv(closed, [&] { quit = true; }).Wait();
        if (quit) {
            return {{}, zoltjson::AsError(internalRPCError(ErrClientQuit.Message(), ""))};
        }
        std::lock_guard lk(st_.mu_);
        // Another woken request may have rebuilt the template already, in which case this call
        // just refreshes it.
        if (auto err = updateBlockTemplate(useCoinbaseValue)) return {{}, err};
        return reply(blockTemplateResult(useCoinbaseValue,
                                         idHash == st_.template_->Block->Header.PrevBlock));
    }

    rpcReply current(bool useCoinbaseValue) {
        std::lock_guard lk(st_.mu_);
        if (auto err = updateBlockTemplate(useCoinbaseValue)) return {{}, err};
        return reply(blockTemplateResult(useCoinbaseValue, std::nullopt));
    }

    static rpcReply reply(base::Result<zoltjson::GetBlockTemplateResult> r) {
        if (!r) return {{}, r.error()};
        return {rpcResult::Of(std::move(*r)), {}};
    }

  private:
    rpcServer& s_;
    gbtWorkState& st_;
};

namespace {

// The reject reason of a chain error.
std::string chainErrToGBTErrString(const base::Error& err) {
    // Built once, on first use. Several codes may share a reason, as the two difficulty errors do
    // with "bad-diffbits".
    static const std::unordered_map<int, std::string_view> reasons{
        {blockchain::ErrDuplicateBlock, "duplicate"},
        {blockchain::ErrBlockTooBig, "bad-blk-length"},
        {blockchain::ErrBlockVersionTooOld, "bad-version"},
        {blockchain::ErrInvalidTime, "bad-time"},
        {blockchain::ErrTimeTooOld, "time-too-old"},
        {blockchain::ErrTimeTooNew, "time-too-new"},
        {blockchain::ErrDifficultyTooLow, "bad-diffbits"},
        {blockchain::ErrUnexpectedDifficulty, "bad-diffbits"},
        {blockchain::ErrHighHash, "high-hash"},
        {blockchain::ErrBadMerkleRoot, "bad-txnmrklroot"},
        {blockchain::ErrBadCheckpoint, "bad-checkpoint"},
        {blockchain::ErrForkTooOld, "fork-too-old"},
        {blockchain::ErrCheckpointTimeTooOld, "checkpoint-time-too-old"},
        {blockchain::ErrNoTransactions, "bad-txns-none"},
        {blockchain::ErrNoTxInputs, "bad-txns-noinputs"},
        {blockchain::ErrNoTxOutputs, "bad-txns-nooutputs"},
        {blockchain::ErrTxTooBig, "bad-txns-size-too-large"},
        {blockchain::ErrTxTooSmall, "bad-txns-size-too-small"},
        {blockchain::ErrTxTooManySigChecks, "bad-txns-too-many-sigchecks"},
        {blockchain::ErrBadTxOutValue, "bad-txns-outputvalue"},
        {blockchain::ErrDuplicateTxInputs, "bad-txns-dupinputs"},
        {blockchain::ErrBadTxInput, "bad-txns-badinput"},
        {blockchain::ErrMissingTxOut, "bad-txns-missinginput"},
        {blockchain::ErrSpentTxOut, "bad-txns-spentinput"},
        {blockchain::ErrUnfinalizedTx, "bad-txns-unfinalizedtx"},
        {blockchain::ErrDuplicateTx, "bad-txns-duplicate"},
        {blockchain::ErrOverwriteTx, "bad-txns-overwrite"},
        {blockchain::ErrImmatureSpend, "bad-txns-maturity"},
        {blockchain::ErrSpendTooHigh, "bad-txns-highspend"},
        {blockchain::ErrBadFees, "bad-txns-fees"},
        {blockchain::ErrTooManySigChecks, "high-sigchecks"},
        {blockchain::ErrFirstTxNotCoinbase, "bad-txns-nocoinbase"},
        {blockchain::ErrMultipleCoinbases, "bad-txns-multicoinbase"},
        {blockchain::ErrBadCoinbaseScriptLen, "bad-cb-length"},
        {blockchain::ErrBadCoinbaseValue, "bad-cb-value"},
        {blockchain::ErrMissingCoinbaseHeight, "bad-cb-height"},
        {blockchain::ErrBadCoinbaseHeight, "bad-cb-height"},
        {blockchain::ErrScriptMalformed, "bad-script-malformed"},
        {blockchain::ErrScriptValidation, "bad-script-validate"},
        {blockchain::ErrPreviousBlockUnknown, "prev-blk-not-found"},
        {blockchain::ErrInvalidAncestorBlock, "bad-prevblk"},
        {blockchain::ErrPrevBlockNotBest, "inconclusive-not-best-prvblk"},
        {blockchain::ErrInvalidTxOrder, "invalid-transaction-order"},
    };
    // An error that is not a rule error, or whose code is not in the table, falls through to the
    // general text with the error's own message.
    if (auto* re = err.As<blockchain::RuleError>()) {
        if (auto it = reasons.find(re->ErrorCode); it != reasons.end())
            return std::string(it->second);
    }
    return "rejected: " + err.Message();
}

// A proposal that breaks a chain rule is a normal result holding the reason; an RPC error is kept
// for input that cannot be decoded and for checks that could not be completed. An empty reply
// means the block was accepted.
rpcReply handleGetBlockTemplateProposal(rpcServer& s, const zoltjson::TemplateRequest& req) {
    if (req.Data.empty()) {
        return {rpcResult::Of(false),
                rpcErr(zoltjson::ErrRPCType,
                       "Data must contain the hex-encoded serialized block that is being "
                       "proposed")};
    }
    // An odd number of digits gets a leading zero, so "abc" is decoded as "0abc".
    std::string hex = req.Data.size() % 2 ? "0" + req.Data : req.Data;
    auto bytes = base::HexDecode(hex);
    if (!bytes) {
        // Reuses the general hex error text but changes its subject, since the bad value is the
        // Data field and not a positional argument.
        std::string text = rpcDecodeHexError(hex).Message;
        constexpr std::string_view from = "Argument must";
        if (text.starts_with(from)) text = "Data must" + text.substr(from.size());
        return {rpcResult::Of(false), rpcErr(zoltjson::ErrRPCDeserialization, text)};
    }
    auto block = vornutil::NewBlockFromBytes(std::move(*bytes));
    if (!block) {
        return rpcFail(zoltjson::ErrRPCDeserialization,
                       "Block decode failed: " + block.error().Message());
    }
    auto best = s.Config().Chain->BestSnapshot();
    if ((*block)->MsgBlock()->Header.PrevBlock != best->Hash)
        return {rpcResult::Of(std::string("bad-prevblk")), {}};
    // The height rules of the check depend on the block's height.
    (*block)->SetHeight(best->Height + 1);
    if (auto err = s.Config().Chain->CheckConnectBlockTemplate(**block)) {
        // Without a rule error the check itself failed, which says nothing about the block, so it
        // is logged as an error and no reject reason is given.
        if (!err.As<blockchain::RuleError>()) {
            auto msg = fmt::format("Failed to process block proposal: {}", err);
            rpcsLog().Errorf("{}", msg);
            return rpcFail(zoltjson::ErrRPCVerify, msg);
        }
        rpcsLog().Infof("Rejected block proposal: {}", err);
        return {rpcResult::Of(chainErrToGBTErrString(err)), {}};
    }
    return {};
}

rpcReply handleGetBlockTemplateRequest(rpcServer& s, const zoltjson::TemplateRequest* req,
                                       const closeChan& closed) {
    // The default is to report the coinbase value. A full coinbase is sent just to clients that
    // list "coinbasetxn" without "coinbasevalue"; listing both keeps the default.
    bool useCoinbaseValue = true;
    if (req) {
        const auto& caps = req->Capabilities;
        bool txn = std::find(caps.begin(), caps.end(), "coinbasetxn") != caps.end();
        bool value = std::find(caps.begin(), caps.end(), "coinbasevalue") != caps.end();
        if (txn && !value) useCoinbaseValue = false;
    }
    // Checked before the template is updated, so that randomMiningAddr has an address to choose
    // from when a full coinbase is wanted.
    if (!useCoinbaseValue && miningAddrs().empty())
        return rpcFail(zoltjson::ErrRPCInternal.Code, std::string(noPayAddressText));

    const auto& cfg = s.Config();
    const auto* opts = vornd::config::cfg.get();
    // Regression and simulation networks may run as a single node, so they skip the peer check,
    // whether chosen by option or by chain parameters.
    const bool testNet = (opts && (opts->regtest || opts->simnet)) ||
                         cfg.ChainParams->Net == chaincfg::RegressionNetParams().Net ||
                         cfg.ChainParams->Net == chaincfg::SimNetParams().Net;
    if (!testNet && (!cfg.ConnMgr || cfg.ConnMgr->ConnectedCount() == 0))
        return rpcFail(zoltjson::ErrRPCClientNotConnected, "Bitcoin is not connected");
    // At height 0 there is nothing but the genesis block, and the sync check is skipped so that
    // the first block can be mined.
    if (cfg.Chain->BestSnapshot()->Height != 0 && (!cfg.SyncMgr || !cfg.SyncMgr->IsCurrent()))
        return rpcFail(zoltjson::ErrRPCClientInInitialDownload, "Bitcoin is downloading blocks...");

    gbtHandler h(s, s.GBT());
    if (req && !req->LongPollID.empty())
        return h.longPoll(req->LongPollID, useCoinbaseValue, closed);
    return h.current(useCoinbaseValue);
}

}  // namespace

rpcReply handleGetBlockTemplate(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan& closed) {
    const auto& c = *cmd.As<zoltjson::GetBlockTemplateCmd>();
    // Points into the command, which therefore has to stay alive for the whole call, including a
    // long poll's wait.
    const zoltjson::TemplateRequest* req = c.Request ? &*c.Request : nullptr;
    std::string_view mode = req && !req->Mode.empty() ? std::string_view(req->Mode) : "template";
    if (mode == "template") return handleGetBlockTemplateRequest(s, req, closed);
    // req cannot be null here: without a request the mode is "template", so "proposal" must have
    // come from the request itself.
    if (mode == "proposal") return handleGetBlockTemplateProposal(s, *req);
    return rpcFail(zoltjson::ErrRPCInvalidParameter, "Invalid mode");
}

}  // namespace vornd::rpc
