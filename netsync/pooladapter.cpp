/*
 * Lets the sync manager work with a mempool::TxPool through the TxMemPool interface, passing each
 * call on to the pool with its arguments unchanged.
 */
#include "netsync/pooladapter.h"

#include <utility>

namespace netsync {
namespace {

class poolAdapter final : public TxMemPool {
  public:
    explicit poolAdapter(std::shared_ptr<mempool::TxPool> pool) : pool_(std::move(pool)) {}

    base::Result<TxDescList> ProcessTransaction(std::shared_ptr<vornutil::Tx> tx, bool allowOrphan,
                                                bool rateLimit, mempool::Tag tag) override {
        return pool_->ProcessTransaction(tx, allowOrphan, rateLimit, tag);
    }
    bool HaveTransaction(const chainhash::Hash& hash) override {
        return pool_->HaveTransaction(hash);
    }
    void RemoveTransaction(const vornutil::Tx& tx, bool removeRedeemers) override {
        pool_->RemoveTransaction(tx, removeRedeemers);
    }
    void RemoveDoubleSpends(const vornutil::Tx& tx) override { pool_->RemoveDoubleSpends(tx); }
    void RemoveOrphan(const vornutil::Tx& tx) override { pool_->RemoveOrphan(tx); }
    TxDescList ProcessOrphans(const vornutil::Tx& tx) override { return pool_->ProcessOrphans(tx); }
    base::Error MaybeAcceptTransaction(std::shared_ptr<vornutil::Tx> tx, bool isNew,
                                       bool rateLimit) override {
        // The interface reports only success or failure, so whatever the pool returns on success
        // is dropped. An empty Error means accepted; the manager's handling of disconnected blocks
        // removes a transaction when it gets an error here.
        auto r = pool_->MaybeAcceptTransaction(tx, isNew, rateLimit);
        if (!r) return r.error();
        return {};
    }

  private:
    // Shared ownership keeps the pool alive as long as the adapter. It must not be null, since
    // every method dereferences it.
    std::shared_ptr<mempool::TxPool> pool_;
};

}  // namespace

std::shared_ptr<TxMemPool> NewPoolAdapter(std::shared_ptr<mempool::TxPool> pool) {
    return std::make_shared<poolAdapter>(std::move(pool));
}

}  // namespace netsync
