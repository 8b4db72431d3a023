// The token graph search: per token, every known token transaction of that token in
// memory, and the walk from one of them back towards its genesis that hands a client
// the transactions it needs to check the token's history itself.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "chaincfg/chainhash/chainhash.h"
#include "slp/slp.h"
#include "wire/msgtx.h"

namespace slpgraphsearch {

// Transactions a client already trusts: a walk does not go past them.
using ValidityCache = std::unordered_set<chainhash::Hash, chainhash::Hasher>;

// The database's states, in the only order it moves through them.
inline constexpr uint32_t stateCreated = 0;
inline constexpr uint32_t stateLoaded = 1;
inline constexpr uint32_t stateReady = 2;

namespace internal {

// What the walk needs of a transaction's own token message to decide whether an
// input spending one of its outputs leads on; parsed once, when the transaction is
// added.
struct outputRule {
    slp::TxType kind = slp::TxType::Send;
    bool hasQuantity = false;    // GENESIS or MINT with a quantity other than 0
    uint32_t mintBatonVout = 0;  // GENESIS or MINT
    uint32_t amounts = 0;        // SEND

    bool follows(uint32_t vout) const;
};

struct txNode {
    std::shared_ptr<const wire::MsgTx> tx;
    outputRule rule;
};

// One token's transactions. Only grows.
class tokenGraph {
  public:
    explicit tokenGraph(const chainhash::Hash& tokenID) : TokenID(tokenID) {}

    // The transaction, or null; the node stays valid after a later replacement.
    std::shared_ptr<const txNode> getTxn(const chainhash::Hash& hash) const;
    // Adds or replaces the transaction under its hash.
    void addTxn(const chainhash::Hash& hash, std::shared_ptr<const txNode> node);
    size_t size() const;

    const chainhash::Hash TokenID;

  private:
    mutable std::shared_mutex mu_;
    std::unordered_map<chainhash::Hash, std::shared_ptr<const txNode>, chainhash::Hasher> graph_;
};

}  // namespace internal

// Every operation may run from any task at any time: transactions are added while
// walks run, and a walk may see what was added during it.
class Db {
  public:
    Db() = default;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Loaded or ready.
    bool IsLoaded() const;
    bool IsReady() const;
    // Created to loaded; nothing when loaded already; fails from any other state.
    base::Error SetLoaded();
    // Loaded to ready; nothing when ready already; fails from any other state.
    base::Error SetReady();

    // Files the transaction under the token named by its output 0, replacing one of
    // the same hash. Fails when output 0 is no token message, with the parser's error.
    base::Error AddTxn(wire::MsgTx tx);

    // The serialized transaction `hash` of token `tokenID` and the token transactions
    // it descends from, each once, in depth-first order with inputs taken in order;
    // the walk goes no further than a transaction in `validityCache`. Every hash of
    // the cache must be in the token's graph. The walk keeps its own work list, so
    // its depth does not depend on the thread's stack.
    base::Result<std::vector<base::Bytes>> Find(const chainhash::Hash& hash,
                                                const chainhash::Hash& tokenID,
                                                const ValidityCache& validityCache) const;

  private:
    // The token's graph, made when missing.
    std::shared_ptr<internal::tokenGraph> getTokenGraph(const chainhash::Hash& tokenID);
    // The token's graph or null; never makes one.
    std::shared_ptr<internal::tokenGraph> findTokenGraph(const chainhash::Hash& tokenID) const;

    mutable std::shared_mutex mu_;  // guards graphs_ and state_
    std::unordered_map<chainhash::Hash, std::shared_ptr<internal::tokenGraph>, chainhash::Hasher>
        graphs_;
    uint32_t state_ = stateCreated;
};

}  // namespace slpgraphsearch
