/*
 * Holds the cache of verified signatures and the encoding checks for hash types, public keys and
 * signatures. Lookups find an entry by digest in its stripe and compare the rest under a shared
 * lock; additions go to the same store, marked with the hold of the view that made them. Views
 * share that store and differ only in their hold, which eviction consults. The encoding checks
 * keep no state: flags choose the rules, and the first rule broken decides the error.
 */
#include "txscript/sigcache.h"

#include <algorithm>
#include <mutex>

#include "txscript/error.h"
#include "txscript/sighash.h"

namespace txscript {

const std::array<uint8_t, 32> halfOrder = {
    0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4, 0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

SigCache::SigCache(size_t maxEntries) : store_(std::make_shared<store>(maxEntries)) {}

// For a cache that is not a held view the hold is 0, and giving that back does nothing.
SigCache::~SigCache() { Release(); }

uint32_t SigCache::holdTable::Take() {
    for (uint32_t i = 0; i < slots; i++) {
        // Set anew for each slot, because a failed exchange overwrites it with the value found
        // there.
        uint32_t free = 0;
        if (inForce[i].load(std::memory_order_relaxed) != 0) continue;
        // Never 0; each hold's number differs from the last ones of its slot.
        uint32_t use = uses.fetch_add(1, std::memory_order_relaxed) % (UINT32_MAX / slots) + 1;
        // The remainder by slots gives the slot back: the first hold is 1 * 64 + 0 = 64, and a
        // second taken beside it is 2 * 64 + 1 = 129. The largest count, 67108863, with slot 63
        // gives exactly UINT32_MAX, so this cannot overflow.
        uint32_t hold = use * slots + i;
        // Another task may have claimed the slot since the load above; then the search moves on to
        // the next slot.
        if (inForce[i].compare_exchange_strong(free, hold, std::memory_order_relaxed)) return hold;
    }
    return 0;
}

void SigCache::holdTable::Give(uint32_t hold) {
    if (hold == 0) return;
    uint32_t expected = hold;
    // Clears the slot only while it still carries this very hold, so a repeated release cannot end
    // a later hold in the same slot.
    inForce[hold % slots].compare_exchange_strong(expected, 0, std::memory_order_relaxed);
}

std::unique_ptr<SigCache> SigCache::NewHeldView() const {
    // The constructor is private, so make_unique could not call it. The view shares ownership of
    // the store and may outlive the cache it came from.
    return std::unique_ptr<SigCache>(new SigCache(store_, store_->holds.Take()));
}

void SigCache::Release() { store_->holds.Give(hold_); }

bool SigCache::Holding() const { return store_->holds.Held(hold_); }

bool SigCache::Exists(const chainhash::Hash& sigHash, const Signature& sig,
                      const PublicKey& key) const {
    // Compared under the lock: a concurrent Add may evict the entry.
    const auto& stripe = store_->validSigs.Of(sigHash);
    std::shared_lock lock(stripe.mu);
    auto it = stripe.map.find(sigHash);
    if (it == stripe.map.end()) return false;
    const sigCacheEntry& e = it->second;
    // The digest alone found the entry, so key and signature must match too. The kind is compared
    // separately because IsEqual looks only at R and S.
    return e.pubKey.IsEqual(key) && e.sig.kind == sig.kind && e.sig.IsEqual(sig);
}

namespace {

// Whether the key parser would turn these bytes into this point: a compressed key
// names X and the parity of Y (the parser's square root then gives exactly Y), an
// uncompressed one (prefix 4 or 5) both coordinates, a hybrid one (6 or 7) both and
// a parity that must agree with Y. The stored point passed every range and curve
// test when it was parsed.
bool encodesKey(base::ByteSpan b, const PublicKey& key) {
    if (b.empty()) return false;
    // Dropping the low bit joins each pair of prefixes: 02 and 03 become 02, 06 and 07 become 06.
    const uint8_t format = b[0] & ~uint8_t(1);
    // The last byte of XY is the lowest byte of Y, so its low bit is the parity.
    const bool yOdd = key.XY[63] & 1;
    if (b.size() == 33) {
        // Compares 32 bytes, which covers X alone; the 65-byte form below compares all 64.
        return format == 0x02 && bool(b[0] & 1) == yOdd &&
               std::equal(b.begin() + 1, b.end(), key.XY.begin());
    }
    if (b.size() == 65) {
        if (format == 0x06 && bool(b[0] & 1) != yOdd) return false;
        return (format == 0x04 || format == 0x06) &&
               std::equal(b.begin() + 1, b.end(), key.XY.begin());
    }
    return false;
}

}  // namespace

// The lookup of Exists with the key left unparsed. A false answer may only mean that the triple is
// not cached, so the caller still has to parse and verify.
bool SigCache::ExistsEncoded(const chainhash::Hash& sigHash, const Signature& sig,
                             base::ByteSpan pubKey) const {
    const auto& stripe = store_->validSigs.Of(sigHash);
    std::shared_lock lock(stripe.mu);
    auto it = stripe.map.find(sigHash);
    if (it == stripe.map.end()) return false;
    const sigCacheEntry& e = it->second;
    return e.sig.kind == sig.kind && e.sig.IsEqual(sig) && encodesKey(pubKey, e.pubKey);
}

// Nothing is verified here: the caller must add a triple only after Verify accepted it, since
// later hits take the place of that check.
void SigCache::Add(const chainhash::Hash& sigHash, const Signature& sig, const PublicKey& key) {
    store_->validSigs.Put(sigHash, sigCacheEntry{sig, key, hold_}, true);
}

size_t SigCache::Size() const { return store_->validSigs.Size(); }

base::Error checkHashTypeEncoding(ScriptFlags flags, uint32_t ht) {
    if (!HasFlag(flags, ScriptVerifyStrictEncoding)) return {};
    // The modifier bits are stripped step by step, and what is left must be a plain base type. A
    // modifier that the flags do not allow is either refused by name or left in to fail the range
    // test at the end.
    uint32_t base = ht & ~SigHashAnyOneCanPay;
    if (HasFlag(flags, ScriptVerifyBip143SigHash)) {
        if (!(ht & SigHashForkID)) {
            return scriptErrorf(ErrorCode::ErrInvalidSigHashType,
                                "hash type does not contain uahf forkID 0x{:x}", ht);
        }
        // Without ScriptVerifyBip143SigHash the fork bit stays in base and puts it above
        // SigHashSingle, so such a type is refused.
        base &= ~SigHashForkID;
    }
    if (HasFlag(flags, ScriptAllowCashTokens)) {
        base &= ~SigHashUTXO;
    } else if (ht & SigHashUTXO) {
        return scriptErrorf(ErrorCode::ErrInvalidSigHashType,
                            "invalid hash type containing SIGHASH_UTXOS 0x{:x}", ht);
    }
    // Reached with the UTXO bit set only when tokens are allowed, as the branch above has returned
    // otherwise.
    if ((ht & SigHashUTXO) && (ht & SigHashAnyOneCanPay)) {
        return scriptErrorf(ErrorCode::ErrInvalidSigHashType,
                            "invalid hash type containing both SIGHASH_UTXOS and "
                            "SIGHASH_ANYONECANPAY 0x{:x}",
                            ht);
    }
    if (base < SigHashAll || base > SigHashSingle) {
        return scriptErrorf(ErrorCode::ErrInvalidSigHashType, "invalid hash type 0x{:x}", ht);
    }
    return {};
}

base::Error checkPubKeyEncoding(ScriptFlags flags, base::ByteSpan pk) {
    // The length is tested first, so an empty key is never indexed. Only length and prefix count
    // here; whether the point exists is left to the parser.
    bool compressed = pk.size() == 33 && (pk[0] == 0x02 || pk[0] == 0x03);
    if (HasFlag(flags, ScriptVerifyStrictEncoding)) {
        if (compressed) return {};
        if (!HasFlag(flags, ScriptVerifyCompressedPubkey)) {
            if (pk.size() == 65 && pk[0] == 0x04) return {};
            return scriptError(ErrorCode::ErrPubKeyType, "unsupported public key type");
        }
        return scriptError(ErrorCode::ErrPubKeyType, "compressed public keys are required");
    }
    if (!HasFlag(flags, ScriptVerifyCompressedPubkey) || compressed) return {};
    return scriptError(ErrorCode::ErrPubKeyType, "compressed public keys are required");
}

namespace {

// Compares a big-endian unsigned integer of any length with halfOrder.
bool aboveHalfOrder(base::ByteSpan s) {
    size_t i = 0;
    while (i < s.size() && s[i] == 0) i++;
    s = s.subspan(i);
    // With leading zeros gone, more bytes mean a larger number. A 33-byte S that starts with the
    // 00 sign padding is thus compared as 32 bytes, and a value equal to halfOrder is not above
    // it.
    if (s.size() != halfOrder.size()) return s.size() > halfOrder.size();
    for (size_t k = 0; k < s.size(); k++) {
        if (s[k] != halfOrder[k]) return s[k] > halfOrder[k];
    }
    return false;
}

}  // namespace

// Takes the signature without its hash type byte, as the total length must match exactly. The
// order of the tests matters twice: lengths are proved before the bytes they lead to are read, and
// a signature with several faults reports the first one tested.
base::Error checkSignatureEncoding(ScriptFlags flags, base::ByteSpan sig) {
    if (!HasFlag(flags, ScriptVerifyDERSignatures) && !HasFlag(flags, ScriptVerifyLowS) &&
        !HasFlag(flags, ScriptVerifyStrictEncoding)) {
        return {};
    }
    size_t len = sig.size();
    if (HasFlag(flags, ScriptVerifySchnorr) && len == 64) return {};
    // Six bytes are markers and lengths. One byte each for R and S gives 8; 33 each, a full value
    // with sign padding, gives 72.
    constexpr size_t minLen = 8, maxLen = 72;
    if (len < minLen) {
        return scriptErrorf(ErrorCode::ErrSigTooShort, "malformed signature: too short: {} < {}",
                            len, minLen);
    }
    if (len > maxLen) {
        return scriptErrorf(ErrorCode::ErrSigTooLong, "malformed signature: too long: {} > {}", len,
                            maxLen);
    }
    if (sig[0] != 0x30) {
        return scriptErrorf(ErrorCode::ErrSigInvalidSeqID,
                            "malformed signature: format has wrong type: {:#x}", sig[0]);
    }
    if (sig[1] != len - 2) {
        return scriptErrorf(ErrorCode::ErrSigInvalidDataLen,
                            "malformed signature: bad length: {} != {}", sig[1], len - 2);
    }
    size_t rLen = sig[3];
    // 4 + rLen is the index of the S marker and 5 + rLen that of its length, so both must lie
    // inside before they are read.
    if (4 + rLen >= len) {
        return scriptError(ErrorCode::ErrSigMissingSTypeID,
                           "malformed signature: S type indicator missing");
    }
    if (5 + rLen >= len) {
        return scriptError(ErrorCode::ErrSigMissingSLen, "malformed signature: S length missing");
    }
    size_t sLen = sig[5 + rLen];
    // After this the two integers fill the signature exactly, for example 32 + 32 + 6 = 70, and
    // the reads of S below stay in range if S is not empty.
    if (rLen + sLen + 6 != len) {
        return scriptError(ErrorCode::ErrSigInvalidSLen, "malformed signature: invalid S length");
    }
    if (sig[2] != 0x02) {
        return scriptErrorf(ErrorCode::ErrSigInvalidRIntID,
                            "malformed signature: R integer marker: {:#x} != {:#x}", sig[2], 0x02);
    }
    // Must come before the sign test: with an empty R, sig[4] would be the S marker.
    if (rLen == 0) {
        return scriptError(ErrorCode::ErrSigZeroRLen, "malformed signature: R length is zero");
    }
    if (sig[4] & 0x80) {
        return scriptError(ErrorCode::ErrSigNegativeR, "malformed signature: R is negative");
    }
    // A leading 00 is allowed only to keep the next byte from reading as a sign: 00 80 passes, 00
    // 7f fails, and a lone 00 is accepted.
    if (rLen > 1 && sig[4] == 0x00 && !(sig[5] & 0x80)) {
        return scriptError(ErrorCode::ErrSigTooMuchRPadding,
                           "malformed signature: R value has too much padding");
    }
    size_t sTypeOff = 4 + rLen, sOff = 6 + rLen;
    if (sig[sTypeOff] != 0x02) {
        return scriptErrorf(ErrorCode::ErrSigInvalidSIntID,
                            "malformed signature: S integer marker: {:#x} != {:#x}", sig[sTypeOff],
                            0x02);
    }
    // With an empty S, sOff equals the length of the signature, so the sign test below would read
    // past its end.
    if (sLen == 0) {
        return scriptError(ErrorCode::ErrSigZeroSLen, "malformed signature: S length is zero");
    }
    if (sig[sOff] & 0x80) {
        return scriptError(ErrorCode::ErrSigNegativeS, "malformed signature: S is negative");
    }
    if (sLen > 1 && sig[sOff] == 0x00 && !(sig[sOff + 1] & 0x80)) {
        return scriptError(ErrorCode::ErrSigTooMuchSPadding,
                           "malformed signature: S value has too much padding");
    }
    if (HasFlag(flags, ScriptVerifyLowS) && aboveHalfOrder(sig.subspan(sOff, sLen))) {
        return scriptError(ErrorCode::ErrSigHighS,
                           "signature is not canonical due to unnecessarily high S value");
    }
    return {};
}

}  // namespace txscript
