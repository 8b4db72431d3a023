/*
 * Computes the digests that transaction signatures commit to by writing each preimage straight
 * into a buffer and double-hashing it. calcSignatureHashOfCode picks the legacy or the fork-id
 * layout; callers with a parsed script join the same path after scriptCodeBytes. The fork-id
 * layout reads its whole-transaction hashes from a TxSigHashes, built by NewTxSigHashes, completed
 * from a UtxoCache and shared through HashCache. The order and width of every write matter: one
 * changed byte gives another digest, and existing signatures stop verifying.
 */
#include "txscript/sighash.h"

#include <cstring>
#include <mutex>

#include "txscript/error.h"
#include "txscript/log.h"
#include "txscript/txaccess.h"

namespace txscript {

namespace {

// Writes the low n bytes of v, lowest first, and drops the rest: 77 with n = 4 gives 4d 00 00 00.
void putLE(base::Bytes& out, uint64_t v, int n) {
    for (int i = 0; i < n; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Uses the shortest form that holds v, as the digest depends on it: 252 takes one byte, 515
// (0x0203) becomes fd 03 02.
void putVarInt(base::Bytes& out, uint64_t v) {
    if (v < 0xfd) {
        out.push_back(static_cast<uint8_t>(v));
    } else if (v <= 0xffff) {
        out.push_back(0xfd);
        putLE(out, v, 2);
    } else if (v <= 0xffffffff) {
        out.push_back(0xfe);
        putLE(out, v, 4);
    } else {
        out.push_back(0xff);
        putLE(out, v, 8);
    }
}

void putVarBytes(base::Bytes& out, base::ByteSpan b) {
    putVarInt(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
}

void putHash(base::Bytes& out, const chainhash::Hash& h) {
    out.insert(out.end(), h.bytes.begin(), h.bytes.end());
}

void putOutPoint(base::Bytes& out, const wire::OutPoint& op) {
    putHash(out, op.Hash);
    putLE(out, op.Index, 4);
}

void writeTxOutWith(base::Bytes& out, int64_t value, base::ByteSpan pkScript,
                    const wire::TokenData& td) {
    putLE(out, static_cast<uint64_t>(value), 8);
    if (td.IsEmpty()) {
        putVarBytes(out, pkScript);
        return;
    }
    // The length covers prefix and script together: a 40-byte prefix before a 25-byte script is
    // announced as 65. An output without token data has the plain layout above.
    base::Bytes prefix = td.TokenDataBuffer();
    putVarInt(out, prefix.size() + pkScript.size());
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), pkScript.begin(), pkScript.end());
}

// An output as the transaction codec writes it.
void writeTxOut(base::Bytes& out, const wire::TxOut& o) {
    writeTxOutWith(out, o.Value, o.PkScript, o.TokenData);
}

}  // namespace

void UtxoCache::AddEntry(int index, const wire::TxOut& out) {
    std::unique_lock lock(mu_);
    utxos_[index] = out;
}

base::Result<wire::TxOut> UtxoCache::GetEntry(int index) const {
    std::shared_lock lock(mu_);
    auto it = utxos_.find(index);
    if (it == utxos_.end()) return base::Fail(base::New("not found"));
    return it->second;
}

// Hashes outpoints, sequences and outputs once, so that the digest of each input need not walk the
// whole transaction again. Signature scripts are not covered, so filling them in later leaves the
// record right.
std::shared_ptr<TxSigHashes> NewTxSigHashes(const wire::MsgTx& tx) {
    auto h = std::make_shared<TxSigHashes>();
    base::Bytes buf;
    buf.reserve(tx.TxIn.size() * 36);
    for (size_t i = 0; i < tx.TxIn.size(); i++) putOutPoint(buf, txIn(tx, i).PreviousOutPoint);
    h->HashPrevOuts = chainhash::DoubleHashH(buf);
    buf.clear();
    for (size_t i = 0; i < tx.TxIn.size(); i++) putLE(buf, txIn(tx, i).Sequence, 4);
    h->HashSequence = chainhash::DoubleHashH(buf);
    buf.clear();
    for (size_t i = 0; i < tx.TxOut.size(); i++) writeTxOut(buf, txOut(tx, i));
    h->HashOutputs = chainhash::DoubleHashH(buf);
    return h;
}

void TxSigHashes::AddTxSigHashUtxoFromUtxoCache(const wire::MsgTx& tx, const UtxoCache* cache) {
    // Sized to the inputs up front, so that a skipped input keeps an empty prefix and later ones
    // still match their index.
    std::vector<base::Bytes> tokens(tx.TxIn.size());
    base::Bytes buf;
    for (size_t i = 0; i < tx.TxIn.size(); i++) {
        if (cache == nullptr) {
            log().Debugf("utxoCache is nil.");
            continue;
        }
        auto out = cache->GetEntry(static_cast<int>(i));
        if (!out) {
            log().Debugf("{}", out.error());
            continue;
        }
        writeTxOut(buf, *out);
        if (!out->TokenData.IsEmpty()) tokens[i] = out->TokenData.TokenDataBuffer();
    }
    // With nothing gathered this is the zero hash, not the hash of an empty buffer. The list is
    // set even then, so its presence shows that this call ran, not that an output was found.
    HashUTXOS = buf.empty() ? chainhash::Hash{} : chainhash::DoubleHashH(buf);
    tokenDataList = std::move(tokens);
}

void HashCache::AddSigHashes(const wire::MsgTx& tx) { AddSigHashes(tx, tx.TxHash()); }

std::shared_ptr<const TxSigHashes> HashCache::AddSigHashes(const wire::MsgTx& tx,
                                                           const chainhash::Hash& txid) {
    // The mid-states are computed outside the lock: they depend only on tx.
    std::shared_ptr<const TxSigHashes> rec = NewTxSigHashes(tx);
    sigHashes_.Put(txid, rec, false);
    return rec;
}

bool HashCache::ContainsHashes(const chainhash::Hash& txid) const {
    const auto& stripe = sigHashes_.Of(txid);
    std::shared_lock lock(stripe.mu);
    return stripe.map.contains(txid);
}

std::shared_ptr<const TxSigHashes> HashCache::GetSigHashes(const chainhash::Hash& txid) const {
    const auto& stripe = sigHashes_.Of(txid);
    std::shared_lock lock(stripe.mu);
    auto it = stripe.map.find(txid);
    if (it == stripe.map.end()) return nullptr;
    // Copying the pointer under the lock takes a share in the record, which keeps it alive if the
    // entry is evicted or purged afterwards.
    return it->second;
}

void HashCache::PurgeSigHashes(const chainhash::Hash& txid) { sigHashes_.Erase(txid); }

size_t HashCache::Size() const { return sigHashes_.Size(); }

namespace {

base::Error idxError(int idx, size_t n) { return base::Errorf("idx {} but {} txins", idx, n); }

// A script that cannot be serialised gives empty bytes, not an error, so the digest then covers an
// empty script code.
base::Bytes scriptBytesOr(const parsedScript& script) {
    auto b = unparseScript(script);
    return b ? std::move(*b) : base::Bytes{};
}

}  // namespace

// DUP CODESEPARATOR CHECKSIG comes out as three bytes for the fork-id layout, which keeps
// separators, and as two for the legacy one.
base::Bytes scriptCodeBytes(const parsedScript& script, bool useBip143SigHashAlgo) {
    if (useBip143SigHashAlgo) return scriptBytesOr(script);
    parsedScript code;
    code.reserve(script.size());
    for (const auto& pop : script) {
        if (pop.op->value != OP_CODESEPARATOR) code.push_back(pop);
    }
    return scriptBytesOr(code);
}

base::Result<chainhash::Hash> calcLegacySignatureHash(const parsedScript& script,
                                                      SigHashType hashType, const wire::MsgTx& tx,
                                                      int idx) {
    return legacyHashOfCode(scriptCodeBytes(script, false), hashType, tx, idx);
}

base::Result<chainhash::Hash> legacyHashOfCode(base::ByteSpan codeBytes, SigHashType hashType,
                                               const wire::MsgTx& tx, int idx) {
    // Must come first: idx is used as an unsigned index from here on.
    if (idx < 0 || static_cast<size_t>(idx) >= tx.TxIn.size()) {
        return base::Fail(idxError(idx, tx.TxIn.size()));
    }
    // Strips the flag bits above the low five: 0x83 gives 3 (SINGLE), 0x41 gives 1 (ALL).
    SigHashType base = hashType & sigHashMask;
    // SINGLE with no output at idx succeeds with a fixed hash, first byte 1 and the rest zero;
    // nothing of the transaction enters it.
    if (base == SigHashSingle && static_cast<size_t>(idx) >= tx.TxOut.size()) {
        chainhash::Hash one{};
        one.bytes[0] = 1;
        return one;
    }

    // The preimage is the serialisation of the modified copy; it is written
    // directly instead of building the copy.
    bool anyone = (hashType & SigHashAnyOneCanPay) != 0;
    base::Bytes buf;
    buf.reserve(128 + codeBytes.size() + tx.TxIn.size() * 41 + tx.TxOut.size() * 40);
    putLE(buf, static_cast<uint32_t>(tx.Version), 4);
    auto writeIn = [&](size_t i) {
        const auto& in = txIn(tx, i);
        putOutPoint(buf, in.PreviousOutPoint);
        if (i == static_cast<size_t>(idx)) {
            putVarBytes(buf, codeBytes);
        } else {
            putVarInt(buf, 0);
        }
        uint32_t seq = in.Sequence;
        // NONE and SINGLE leave the other inputs' sequences free to change, so those are written
        // as zero; the signed input keeps its own.
        if (i != static_cast<size_t>(idx) && (base == SigHashNone || base == SigHashSingle))
            seq = 0;
        putLE(buf, seq, 4);
    };
    if (anyone) {
        putVarInt(buf, 1);
        writeIn(idx);
    } else {
        putVarInt(buf, tx.TxIn.size());
        for (size_t i = 0; i < tx.TxIn.size(); i++) writeIn(i);
    }
    if (base == SigHashNone) {
        putVarInt(buf, 0);
    } else if (base == SigHashSingle) {
        // For idx 1 the count is 2: output 0 gets value -1 and an empty script but keeps its token
        // data, and output 1 is written whole. Outputs after idx are left out.
        putVarInt(buf, idx + 1);
        for (int i = 0; i <= idx; i++) {
            const auto& o = txOut(tx, i);
            if (i < idx) {
                writeTxOutWith(buf, -1, {}, o.TokenData);
            } else {
                writeTxOut(buf, o);
            }
        }
    } else {
        // Base values other than NONE and SINGLE all land here, so types 0 and 4 hash like ALL and
        // differ only in the trailing word.
        putVarInt(buf, tx.TxOut.size());
        for (size_t i = 0; i < tx.TxOut.size(); i++) writeTxOut(buf, txOut(tx, i));
    }
    putLE(buf, tx.LockTime, 4);
    putLE(buf, hashType, 4);
    return chainhash::DoubleHashH(buf);
}

base::Result<chainhash::Hash> calcBip143SignatureHash(const parsedScript& script,
                                                      const TxSigHashes& sh, SigHashType hashType,
                                                      const wire::MsgTx& tx, int idx,
                                                      int64_t amount, bool scriptAllowCashTokens) {
    return bip143HashOfCode(scriptCodeBytes(script, true), sh, hashType, tx, idx, amount,
                            scriptAllowCashTokens);
}

// Hash fields that hashType leaves open are filled with 32 zero bytes, not dropped, so the fields
// after them keep their place.
base::Result<chainhash::Hash> bip143HashOfCode(base::ByteSpan codeBytes, const TxSigHashes& sh,
                                               SigHashType hashType, const wire::MsgTx& tx, int idx,
                                               int64_t amount, bool scriptAllowCashTokens) {
    if (idx < 0 || static_cast<size_t>(idx) >= tx.TxIn.size()) {
        return base::Fail(idxError(idx, tx.TxIn.size()));
    }
    SigHashType base = hashType & sigHashMask;
    bool anyone = (hashType & SigHashAnyOneCanPay) != 0;
    const auto& in = txIn(tx, idx);

    base::Bytes buf;
    buf.reserve(4 + 32 * 4 + 36 + 80 + 9 + codeBytes.size() + 8 + 4 + 4 + 4);
    putLE(buf, static_cast<uint32_t>(tx.Version), 4);
    if (anyone) {
        buf.insert(buf.end(), 32, 0);
    } else {
        putHash(buf, sh.HashPrevOuts);
    }
    // Needs both the caller's consent and the 0x20 bit, which lies outside sigHashMask: type 0x61
    // still has base 1 (ALL).
    if (scriptAllowCashTokens && (hashType & SigHashUTXO)) putHash(buf, sh.HashUTXOS);
    if (anyone || base == SigHashSingle || base == SigHashNone) {
        buf.insert(buf.end(), 32, 0);
    } else {
        putHash(buf, sh.HashSequence);
    }
    putOutPoint(buf, in.PreviousOutPoint);
    // Depends on the record alone, not on hashType or scriptAllowCashTokens. An absent list and an
    // empty prefix both add nothing.
    if (sh.tokenDataList && static_cast<size_t>(idx) < sh.tokenDataList->size()) {
        const auto& prefix = (*sh.tokenDataList)[idx];
        buf.insert(buf.end(), prefix.begin(), prefix.end());
    }
    putVarBytes(buf, codeBytes);
    putLE(buf, static_cast<uint64_t>(amount), 8);
    putLE(buf, in.Sequence, 4);
    if (base == SigHashSingle) {
        // Covers just the output at idx. Without one the field is zeros and the call still
        // succeeds, unlike the fixed hash of the legacy layout.
        if (static_cast<size_t>(idx) < tx.TxOut.size()) {
            base::Bytes o;
            writeTxOut(o, txOut(tx, idx));
            putHash(buf, chainhash::DoubleHashH(o));
        } else {
            buf.insert(buf.end(), 32, 0);
        }
    } else if (base == SigHashNone) {
        buf.insert(buf.end(), 32, 0);
    } else {
        putHash(buf, sh.HashOutputs);
    }
    putLE(buf, tx.LockTime, 4);
    putLE(buf, hashType, 4);
    return chainhash::DoubleHashH(buf);
}

base::Result<chainhash::Hash> calcSignatureHash(const parsedScript& script,
                                                const TxSigHashes* sigHashes, SigHashType hashType,
                                                const wire::MsgTx& tx, int idx, int64_t amount,
                                                bool useBip143SigHashAlgo) {
    return calcSignatureHashOfCode(scriptCodeBytes(script, useBip143SigHashAlgo), sigHashes,
                                   hashType, tx, idx, amount, useBip143SigHashAlgo);
}

base::Result<chainhash::Hash> calcSignatureHashOfCode(base::ByteSpan codeBytes,
                                                      const TxSigHashes* sigHashes,
                                                      SigHashType hashType, const wire::MsgTx& tx,
                                                      int idx, int64_t amount,
                                                      bool useBip143SigHashAlgo) {
    if (useBip143SigHashAlgo) {
        if (sigHashes != nullptr) {
            return bip143HashOfCode(codeBytes, *sigHashes, hashType, tx, idx, amount, true);
        }
        // Without a record one is made for this call, at the cost of hashing the whole
        // transaction. It knows no spent outputs, so no token prefix is added and HashUTXOS keeps
        // its initial value.
        auto own = NewTxSigHashes(tx);
        return bip143HashOfCode(codeBytes, *own, hashType, tx, idx, amount, true);
    }
    return legacyHashOfCode(codeBytes, hashType, tx, idx);
}

}  // namespace txscript
