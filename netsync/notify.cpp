// The chain's notifications: keeping the pool and the fee estimator in step with
// the chain, and relaying accepted blocks. They arrive on whichever task changed the
// chain, so this reads only the published sync peer and state that guards itself.
#include "netsync/log.h"
#include "netsync/manager.h"

namespace netsync {

void SyncManager::handleBlockchainNotification(const blockchain::Notification& n) {
    switch (n.Type) {
        case blockchain::NTBlockAccepted: {
            if (!currentShared()) return;
            if (!n.Data) {
                log().Warn("Chain accepted notification is not a block.");
                return;
            }
            wire::InvVect iv{wire::InvTypeBlock, n.Data->Hash()};
            peerNotifier->RelayInventory(iv, n.Data->MsgBlock());
            return;
        }
        case blockchain::NTBlockConnected: {
            if (!n.Data) {
                log().Warn("Chain connected notification is not a block.");
                return;
            }
            const auto& txs = n.Data->Transactions();
            for (size_t i = 1; i < txs.size(); i++) {
                const vornutil::Tx& tx = *txs[i];
                txMemPool->RemoveTransaction(tx, false);
                txMemPool->RemoveDoubleSpends(tx);
                txMemPool->RemoveOrphan(tx);
                peerNotifier->TransactionConfirmed(tx);
                TxDescList acceptedTxs = txMemPool->ProcessOrphans(tx);
                peerNotifier->AnnounceNewTransactions(acceptedTxs);
            }
            if (feeEstimator) {
                if (auto err = feeEstimator->RegisterBlock(*n.Data)) {
                    // Every holder of the estimator (the pool, the server) sees the
                    // reset, so none keeps feeding or saving the broken state.
                    feeEstimator->Reset(mempool::DefaultEstimateFeeMaxRollback,
                                        mempool::DefaultEstimateFeeMinRegisteredBlocks);
                }
            }
            return;
        }
        case blockchain::NTBlockDisconnected: {
            if (!n.Data) {
                log().Warn("Chain disconnected notification is not a block.");
                return;
            }
            const auto& txs = n.Data->Transactions();
            for (size_t i = 1; i < txs.size(); i++) {
                if (txMemPool->MaybeAcceptTransaction(txs[i], false, false)) {
                    txMemPool->RemoveTransaction(*txs[i], true);
                }
            }
            if (feeEstimator) (void)feeEstimator->Rollback(n.Data->Hash());
            return;
        }
        default:
            return;
    }
}

}  // namespace netsync
