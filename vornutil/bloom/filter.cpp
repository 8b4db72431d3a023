/*
 * Tests and sets bits in the byte array of a shared filter message, with positions derived from
 * seeded murmur hashes. The public methods take the lock and hand over to lower-case helpers,
 * which expect it to be held already. Matching a transaction can also insert the outpoints of its
 * matched outputs, so that later spenders match. A generation counter moves when the answers may
 * have changed, which lets a caller skip repeated checks.
 */
#include "vornutil/bloom/filter.h"

#include <array>
#include <cstring>

#include "txscript/standard.h"
#include "vornutil/bloom/murmurhash3.h"
#include "vornutil/tx.h"
#include "wire/msgtx.h"

namespace bloom {

namespace {

constexpr uint32_t seedStep = 0xFBA4C795;

// The 32 hash bytes followed by the index in little-endian order: index 258 gives 02 01 00 00.
// Insertion and lookup share this form, and a peer's filter has to have been filled with the same
// one.
std::array<uint8_t, 36> outPointBytes(const wire::OutPoint& op) {
    std::array<uint8_t, 36> b;
    std::memcpy(b.data(), op.Hash.data(), 32);
    for (int i = 0; i < 4; ++i) b[32 + i] = static_cast<uint8_t>(op.Index >> (8 * i));
    return b;
}

}  // namespace

Filter::Filter(std::shared_ptr<wire::MsgFilterLoad> msg) : msgFilterLoad_(std::move(msg)) {}

std::shared_ptr<Filter> LoadFilter(std::shared_ptr<wire::MsgFilterLoad> msg) {
    return std::make_shared<Filter>(std::move(msg));
}

bool Filter::IsLoaded() const {
    std::lock_guard lock(mtx_);
    return msgFilterLoad_ != nullptr;
}

void Filter::Reload(std::shared_ptr<wire::MsgFilterLoad> msg) {
    std::lock_guard lock(mtx_);
    msgFilterLoad_ = std::move(msg);
    // A new message can change any answer, so the count moves here too; otherwise a caller
    // comparing generations would trust results from the old filter.
    ++generation_;
}

void Filter::Unload() {
    std::lock_guard lock(mtx_);
    msgFilterLoad_.reset();
    ++generation_;
}

std::shared_ptr<wire::MsgFilterLoad> Filter::MsgFilterLoad() const {
    std::lock_guard lock(mtx_);
    return msgFilterLoad_;
}

// Callers make sure the filter is loaded and has at least one bit.
uint32_t Filter::hash(uint32_t n, base::ByteSpan data) const {
    const auto& f = *msgFilterLoad_;
    // Unsigned arithmetic wraps at 32 bits, which is the intended way to derive one seed per
    // function.
    uint32_t seed = n * seedStep + f.Tweak;
    uint64_t bits = uint64_t{f.Filter.size()} * 8;
    return static_cast<uint32_t>(MurmurHash3(seed, data) % bits);
}

bool Filter::matches(base::ByteSpan data) const {
    if (!msgFilterLoad_) return false;
    const auto& f = *msgFilterLoad_;
    // With zero functions the loop never runs and the result is true, even for an empty array.
    // That is why the check for emptiness sits inside it.
    for (uint32_t n = 0; n < f.HashFuncs; ++n) {
        // No bit to index: an empty filter holds nothing.
        if (f.Filter.empty()) return false;
        uint32_t idx = hash(n, data);
        // Bit 13 lives in byte 1 under mask 0x20. One clear bit proves the data was never
        // inserted.
        if ((f.Filter[idx >> 3] & (1u << (idx & 7))) == 0) return false;
    }
    return true;
}

bool Filter::matchesOutPoint(const wire::OutPoint& op) const {
    auto b = outPointBytes(op);
    return matches(b);
}

void Filter::add(base::ByteSpan data) {
    if (!msgFilterLoad_ || msgFilterLoad_->Filter.empty()) return;
    auto& f = *msgFilterLoad_;
    bool changed = false;
    for (uint32_t n = 0; n < f.HashFuncs; ++n) {
        uint32_t idx = hash(n, data);
        uint8_t bit = static_cast<uint8_t>(1u << (idx & 7));
        // Has to look at the bit before the next line sets it.
        changed |= (f.Filter[idx >> 3] & bit) == 0;
        f.Filter[idx >> 3] |= bit;
    }
    // Counts once per insertion, and only if a bit was new. Adding known data leaves the
    // generation alone, so repeated checks can still be skipped.
    if (changed) ++generation_;
}

void Filter::maybeAddOutpoint(base::ByteSpan pkScript, const chainhash::Hash& txHash,
                              uint32_t idx) {
    // Reads the message without a null check: the caller gets here only after matches() returned
    // true, which requires a loaded filter.
    switch (msgFilterLoad_->Flags) {
        case wire::BloomUpdateAll:
            break;
        case wire::BloomUpdateP2PubkeyOnly: {
            auto cls = txscript::GetScriptClass(pkScript);
            if (cls != txscript::PubKeyTy && cls != txscript::MultiSigTy) return;
            break;
        }
        default:
            return;
    }
    auto b = outPointBytes(wire::OutPoint{txHash, idx});
    add(b);
}

bool Filter::matchTxAndUpdate(const vornutil::Tx& tx) {
    const chainhash::Hash& id = tx.Hash();
    // A matching id does not end the search, because the outputs must still be scanned for
    // outpoints to insert.
    bool matched = matches(id);
    const auto& msgTx = *tx.MsgTx();
    for (size_t i = 0; i < msgTx.TxOut.size(); ++i) {
        const auto& pkScript = msgTx.TxOut[i].PkScript;
        auto pushes = txscript::PushedData(pkScript);
        if (!pushes) continue;
        for (const auto& push : *pushes) {
            if (matches(push)) {
                matched = true;
                maybeAddOutpoint(pkScript, id, static_cast<uint32_t>(i));
                // One matching push settles this output; the outer loop goes on to the next.
                break;
            }
        }
    }
    if (matched) return true;
    for (const auto& in : msgTx.TxIn) {
        // Finds spends of outpoints that an earlier transaction's match inserted. Inputs never
        // insert anything, so the first hit can return.
        if (matchesOutPoint(in.PreviousOutPoint)) return true;
        auto pushes = txscript::PushedData(in.SignatureScript);
        if (!pushes) continue;
        for (const auto& push : *pushes) {
            if (matches(push)) return true;
        }
    }
    return false;
}

bool Filter::MatchTxAndUpdate(const vornutil::Tx& tx) {
    // The mutex is not recursive, so code holding it must call the lower-case helpers and not the
    // public methods.
    std::lock_guard lock(mtx_);
    return matchTxAndUpdate(tx);
}

uint64_t Filter::Generation() const {
    std::lock_guard lock(mtx_);
    return generation_;
}

bool Filter::Matches(base::ByteSpan data) const {
    std::lock_guard lock(mtx_);
    return matches(data);
}

bool Filter::MatchesOutPoint(const wire::OutPoint& op) const {
    std::lock_guard lock(mtx_);
    return matchesOutPoint(op);
}

void Filter::Add(base::ByteSpan data) {
    std::lock_guard lock(mtx_);
    add(data);
}

void Filter::AddHash(const chainhash::Hash& h) {
    std::lock_guard lock(mtx_);
    add(h);
}

void Filter::AddOutPoint(const wire::OutPoint& op) {
    std::lock_guard lock(mtx_);
    auto b = outPointBytes(op);
    add(b);
}

}  // namespace bloom
