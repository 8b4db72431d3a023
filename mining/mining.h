// Block templates: a candidate next block on the chain tip, made of a coinbase
// paying the subsidy and the fees and a selection of memory-pool transactions
// (a high-priority area by coin age, then by fee per kilobyte), checked by the
// chain as a valid next block in everything but proof of work.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "blockchain/chain.h"
#include "blockchain/mediantime.h"
#include "blockchain/utxoviewpoint.h"
#include "blockchain/validate.h"
#include "chaincfg/params.h"
#include "txscript/sigcache.h"
#include "txscript/sighash.h"
#include "vornutil/address.h"
#include "vornutil/amount.h"
#include "vornutil/tx.h"
#include "wire/msgblock.h"
#include "wire/msgtx.h"

namespace mining {

// The text pushed into every coinbase script. The node sets it once at start-up,
// before any template is built; nothing writes it afterwards.
inline std::string CoinbaseFlags = "/vornd/";

// The height unspent-output views give outputs of transactions not yet in a block.
inline constexpr int32_t UnminedHeight = std::numeric_limits<int32_t>::max();

// The least priority of the high-priority area, and of a free transaction the
// memory pool relays.
inline constexpr double MinHighPriority = 57'600'000.0;

// The 80-byte header and the widest transaction count.
inline constexpr uint32_t blockHeaderOverhead = 89;

// A transaction as the template generator sees it. The memory pool's entry embeds
// it; entries never change once made.
struct TxDesc {
    std::shared_ptr<vornutil::Tx> Tx;
    // When it entered the pool (local clock).
    std::chrono::system_clock::time_point Added;
    // The best chain height when it entered the pool.
    int32_t Height = 0;
    // Inputs minus outputs, in satoshi.
    int64_t Fee = 0;
    // Fee × 1,000 / serialized size, truncated.
    int64_t FeePerKB = 0;
};

// The template rules, filled once by the node from its options.
struct Policy {
    // Below this running size, transactions under TxMinFreeFee still enter.
    uint32_t BlockMinSize = 0;
    // The running size with a transaction must stay strictly below this.
    uint32_t BlockMaxSize = 0;
    // Bytes of the high-priority area; 0 means none.
    uint32_t BlockPrioritySize = 0;
    // Satoshi per 1,000 bytes under which a transaction is low-fee.
    vornutil::Amount TxMinFreeFee;
};

// Where the generator reads transactions from: the memory pool.
class TxSource {
  public:
    virtual ~TxSource() = default;
    // Whether the source holds the transaction (the pool: also as an orphan).
    virtual bool HaveTransaction(const chainhash::Hash& hash) = 0;
    // When the source last changed.
    virtual std::chrono::system_clock::time_point LastUpdated() = 0;
    // Every transaction of the source, in no defined order. The descriptors never
    // change and stay valid while the caller holds them.
    virtual std::vector<std::shared_ptr<const TxDesc>> MiningDescs() = 0;
};

struct BlockTemplate {
    std::shared_ptr<wire::MsgBlock> Block;
    // Per block transaction; entry 0 (the coinbase's) is minus the sum of the rest.
    std::vector<int64_t> Fees;
    // Per block transaction; entry 0 is 0.
    std::vector<int64_t> SigChecks;
    int32_t Height = 0;
    // The coinbase pays the caller's address (false when none was given).
    bool ValidPayAddress = false;
    uint32_t MaxBlockSize = 0;
    uint32_t MaxSigChecks = 0;
};

// A transaction's priority: the value-age of the outputs it spends (amount ×
// confirmations at nextBlockHeight) per byte, not counting a bounded allowance per
// input. Outputs the view lacks or holds spent add nothing.
double CalcPriority(const wire::MsgTx& tx, const blockchain::UtxoViewpoint& view,
                    int32_t nextBlockHeight);

// The earliest time the block after the tip may carry.
std::chrono::sys_seconds MinimumMedianTime(const blockchain::BestState& best);

// Builds templates; holds nothing between calls and takes no lock of its own.
class BlkTmplGenerator {
  public:
    BlkTmplGenerator(const Policy& policy, const chaincfg::Params& params,
                     std::shared_ptr<TxSource> txSource,
                     std::shared_ptr<blockchain::BlockChain> chain,
                     std::shared_ptr<blockchain::MedianTimeSource> timeSource,
                     std::shared_ptr<txscript::SigCache> sigCache,
                     std::shared_ptr<txscript::HashCache> hashCache);

    // A template on the current tip paying payTo (OP_TRUE when null). Fails with
    // the chain's error when the result is no valid next block.
    base::Result<BlockTemplate> NewBlockTemplate(const vornutil::AddressPtr& payTo);
    // The median-adjusted time, and new bits where the network lowers difficulty.
    base::Error UpdateBlockTime(wire::MsgBlock& block);
    // Rebuilds the coinbase script with the extra nonce, pads the coinbase and
    // recomputes the merkle root. The block is unchanged on failure.
    base::Error UpdateExtraNonce(wire::MsgBlock& block, int32_t blockHeight, uint64_t extraNonce);
    std::shared_ptr<const blockchain::BestState> BestSnapshot();
    const std::shared_ptr<mining::TxSource>& TxSource() const { return txSource_; }

  private:
    std::chrono::sys_seconds medianAdjustedTime(const blockchain::BestState& best) const;

    const Policy& policy_;
    const chaincfg::Params& chainParams_;
    std::shared_ptr<mining::TxSource> txSource_;
    std::shared_ptr<blockchain::BlockChain> chain_;
    std::shared_ptr<blockchain::MedianTimeSource> timeSource_;
    std::shared_ptr<txscript::SigCache> sigCache_;
    std::shared_ptr<txscript::HashCache> hashCache_;
};

std::shared_ptr<BlkTmplGenerator> NewBlkTmplGenerator(
    const Policy& policy, const chaincfg::Params& params, std::shared_ptr<TxSource> txSource,
    std::shared_ptr<blockchain::BlockChain> chain,
    std::shared_ptr<blockchain::MedianTimeSource> timeSource,
    std::shared_ptr<txscript::SigCache> sigCache, std::shared_ptr<txscript::HashCache> hashCache);

// The coinbase script: the height, the extra nonce as a signed number, the flags.
base::Result<base::Bytes> standardCoinbaseScript(int32_t nextBlockHeight, uint64_t extraNonce);

// The least transaction size at that height: larger between the canonical-order
// and the token upgrades.
int minCoinbaseSize(const chaincfg::Params& params, int32_t height);

// Appends zero bytes to the coinbase's signature script up to minSize.
void padCoinbaseScript(wire::MsgTx& coinbase, int minSize = blockchain::MinTransactionSize);

}  // namespace mining
