// The token pool feed: every transaction the pool accepts is offered to the token
// index, which learns of unconfirmed token transactions only from here; the first one
// also starts the graph search load.
#include <fmt/format.h>

#include "base/workerpool.h"
#include "vornrpc/log.h"
#include "vornrpc/marshal.h"
#include "vornrpc/server.h"

namespace vornrpc {

bool GrpcServer::checkSlpTxOnEvent(const vornutil::Tx& tx, std::string_view tag) {
    const wire::MsgTx& m = *tx.MsgTx();
    if (!isMaybeSlpTransaction(m)) return false;
    log().Debugf("possible slp transaction added {} ({})", tx.Hash(), tag);
    base::Error err;
    auto valid = slpIndex->AddPotentialSlpEntries(m);
    if (!valid) {
        err = base::Errorf("invalid slp transaction {} ({}): {}", tx.Hash(), tag,
                           valid.error().Message());
    } else if (*valid) {
        log().Debugf("valid slp transaction {} ({})", tx.Hash(), tag);
        return true;
    } else {
        err = base::Errorf("invalid slp transaction in {} ({})", tx.Hash(), tag);
    }
    log().Debug(err.Message());
    return false;
}

void GrpcServer::slpEventHandler() {
    auto sub = subscribeEvents();
    bool firstMempoolTxnSeen = false;
    base::WaitGroup initWg;
    // The loader and the additions run on the shared workers; leaving this scope
    // waits for them, and the loader ends early once shutdown_ reads 1.
    std::optional<base::Batch> work;
    work.emplace();
    for (;;) {
        auto ev = sub->Events()->Recv();
        if (!ev) break;
        auto* acc = std::get_if<rpcEventTxAccepted>(&*ev);
        if (!acc || !acc->TxDesc || !acc->TxDesc->Tx) continue;
        std::shared_ptr<vornutil::Tx> tx = acc->TxDesc->Tx;
        log().Debugf("new mempool txn {}", tx->Hash());
        bool graph = slpIndex->GraphSearchEnabled();
        if (!firstMempoolTxnSeen && graph) {
            log().Debug("starting slp graph search");
            initWg.Add(1);
            work->Submit([this, &initWg] {
                slpIndex->LoadSlpGraphSearchDb(
                    [this](const chainhash::Hash& h) -> base::Result<base::Bytes> {
                        if (!txIndex) return std::unexpected(base::Errorf("txindex required"));
                        fetchedTx f;
                        auto st = fetchTransactionFromBlock(h, &f);
                        if (!st.ok())
                            return std::unexpected(base::Errorf("{}", st.error_message()));
                        return std::move(f.Bytes);
                    },
                    &initWg, &shutdown_);
            });
        }
        bool valid = checkSlpTxOnEvent(*tx, "mempool");
        if (valid && graph) {
            initWg.Wait();
            work->Submit([this, tx] { slpIndex->AddGraphSearchTxn(*tx->MsgTx()); });
        }
        firstMempoolTxnSeen = true;
    }
    sub->Unsubscribe();
    work.reset();
}

}  // namespace vornrpc
