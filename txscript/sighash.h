// Signature-hash digests (the legacy and the fork-id layouts) and the records
// that carry per-transaction mid-states and spent outputs to the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "chaincfg/chainhash/chainhash.h"
#include "txscript/evict.h"
#include "txscript/opcode.h"
#include "wire/msgtx.h"
#include "wire/tokenvalidity.h"

namespace txscript {

using SigHashType = uint32_t;
inline constexpr SigHashType SigHashOld = 0x0;
inline constexpr SigHashType SigHashAll = 0x1;
inline constexpr SigHashType SigHashNone = 0x2;
inline constexpr SigHashType SigHashSingle = 0x3;
inline constexpr SigHashType SigHashUTXO = 0x20;
inline constexpr SigHashType SigHashForkID = 0x40;
inline constexpr SigHashType SigHashAnyOneCanPay = 0x80;
inline constexpr SigHashType sigHashMask = 0x1f;

// The spent outputs of one transaction by input index. Filled once, then read by
// any number of tasks.
class UtxoCache final : public wire::utxoCacheInterface {
  public:
    // Stores a copy under the index, replacing any earlier record.
    void AddEntry(int index, const wire::TxOut& out) override;
    // A copy of the record, or the error "not found".
    base::Result<wire::TxOut> GetEntry(int index) const override;

  private:
    mutable std::shared_mutex mu_;
    std::unordered_map<int, wire::TxOut> utxos_;
};

inline std::shared_ptr<UtxoCache> NewUtxoCache() { return std::make_shared<UtxoCache>(); }

// The mid-states of one transaction. Complete it (NewTxSigHashes, then
// AddTxSigHashUtxoFromUtxoCache when tokens are in force) before any engine of
// the transaction starts; engines only read it, so it may then be shared.
struct TxSigHashes {
    chainhash::Hash HashPrevOuts;
    chainhash::Hash HashSequence;
    chainhash::Hash HashOutputs;
    chainhash::Hash HashUTXOS;
    // One token prefix per input (empty when the spent output has none); absent
    // until the spent outputs are filled in.
    std::optional<std::vector<base::Bytes>> tokenDataList;

    // Fills HashUTXOS and tokenDataList from the spent outputs; a null cache or
    // a missing entry skips the input.
    void AddTxSigHashUtxoFromUtxoCache(const wire::MsgTx& tx, const UtxoCache* cache);
};

std::shared_ptr<TxSigHashes> NewTxSigHashes(const wire::MsgTx& tx);

// Mid-states by transaction hash, shared by block validation and the memory
// pool. Bounded: when full an arbitrary entry is evicted. Callers purge the
// entries of transactions that failed or left the pool.
class HashCache {
  public:
    // At least one entry is kept, so that a zero size never withholds the record
    // (and with it the spent outputs) from a transaction being validated.
    explicit HashCache(size_t maxEntries) : sigHashes_(maxEntries == 0 ? 1 : maxEntries) {}

    void AddSigHashes(const wire::MsgTx& tx);
    // The same for a transaction whose id the caller holds; returns the record filed.
    std::shared_ptr<const TxSigHashes> AddSigHashes(const wire::MsgTx& tx,
                                                    const chainhash::Hash& txid);
    bool ContainsHashes(const chainhash::Hash& txid) const;
    // The record (shared, immutable) or null.
    std::shared_ptr<const TxSigHashes> GetSigHashes(const chainhash::Hash& txid) const;
    void PurgeSigHashes(const chainhash::Hash& txid);
    size_t Size() const;

  private:
    // Every transaction of a block is filed and looked up from the workers at
    // once, so one lock over the whole map would queue them.
    detail::stripedMap<std::shared_ptr<const TxSigHashes>> sigHashes_;
};

inline std::unique_ptr<HashCache> NewHashCache(size_t maxEntries) {
    return std::make_unique<HashCache>(maxEntries);
}

// The script code as the digest serialises it (OP_CODESEPARATORs dropped for the
// legacy digest), computed once when several digests share it.
base::Bytes scriptCodeBytes(const parsedScript& script, bool useBip143SigHashAlgo);
// calcSignatureHash over script code already serialised by scriptCodeBytes.
base::Result<chainhash::Hash> calcSignatureHashOfCode(base::ByteSpan codeBytes,
                                                      const TxSigHashes* sigHashes,
                                                      SigHashType hashType, const wire::MsgTx& tx,
                                                      int idx, int64_t amount,
                                                      bool useBip143SigHashAlgo);
base::Result<chainhash::Hash> legacyHashOfCode(base::ByteSpan codeBytes, SigHashType hashType,
                                               const wire::MsgTx& tx, int idx);
base::Result<chainhash::Hash> bip143HashOfCode(base::ByteSpan codeBytes, const TxSigHashes& sh,
                                               SigHashType hashType, const wire::MsgTx& tx, int idx,
                                               int64_t amount, bool scriptAllowCashTokens);
base::Result<chainhash::Hash> calcSignatureHash(const parsedScript& script,
                                                const TxSigHashes* sigHashes, SigHashType hashType,
                                                const wire::MsgTx& tx, int idx, int64_t amount,
                                                bool useBip143SigHashAlgo);
base::Result<chainhash::Hash> calcLegacySignatureHash(const parsedScript& script,
                                                      SigHashType hashType, const wire::MsgTx& tx,
                                                      int idx);
base::Result<chainhash::Hash> calcBip143SignatureHash(const parsedScript& script,
                                                      const TxSigHashes& sigHashes,
                                                      SigHashType hashType, const wire::MsgTx& tx,
                                                      int idx, int64_t amount,
                                                      bool scriptAllowCashTokens);

}  // namespace txscript
