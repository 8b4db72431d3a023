// Transaction submission: the token check, the pool, then relay and rebroadcast.
#include <fmt/format.h>

#include "blockchain/error.h"
#include "mempool/error.h"
#include "vornrpc/log.h"
#include "vornrpc/server.h"

namespace vornrpc {

// Decodes, checks, pools and announces one transaction, in that order, so a refusal at any step
// leaves the network untouched.
grpc::Status GrpcServer::SubmitTransaction(const CallContext&,
                                           const pb::SubmitTransactionRequest& req,
                                           pb::SubmitTransactionResponse* resp) {
    auto msg = std::make_shared<wire::MsgTx>();
    base::BytesReader r(base::ByteSpan(reinterpret_cast<const uint8_t*>(req.transaction().data()),
                                       req.transaction().size()));
    // A true result is a decoding error. Bytes left over after the transaction are not looked at.
    if (msg->VornDecode(r, 70016, wire::BaseEncoding)) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "unable to deserialize transaction");
    }
    // Runs before the pool so that a refused token burn never enters it. The response is
    // discarded; the status alone decides.
    if (slpIndex && !req.skip_slp_validity_check()) {
        pb::CheckSlpTransactionResponse ignored;
        auto st =
            checkTransactionSlpValidity(*msg, req.required_slp_burns(), false, true, &ignored);
        if (!st.ok()) return st;
    }
    auto tx = vornutil::NewTx(msg);
    auto accepted = txMemPool->ProcessTransaction(tx, false, false, 0);
    if (!accepted) {
        const auto& err = accepted.error();
        // Rule violations are the sender's doing and log at debug level; other failures log as
        // errors. The client gets the same status for both.
        if (err.As<mempool::RuleError>() || err.As<mempool::TxRuleError>() ||
            err.As<blockchain::RuleError>()) {
            log().Debugf("Rejected transaction {}: {}", tx->Hash(), err);
        } else {
            log().Errorf("Failed to process transaction {}: {}", tx->Hash(), err);
        }
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            fmt::format("tx rejected: {}", err));
    }
    // The submitted transaction must come first in the list; otherwise it is taken out of the pool
    // again and nothing is announced.
    if (accepted->empty() || !accepted->front() || accepted->front()->Tx->Hash() != tx->Hash()) {
        txMemPool->RemoveTransaction(tx, true);
        return grpc::Status(grpc::StatusCode::INTERNAL,
                            fmt::format("transaction {} is not in accepted list", tx->Hash()));
    }
    // The whole accepted list is announced, but just the submitted transaction is registered for
    // rebroadcast.
    if (netMgr) {
        netMgr->AnnounceNewTransactions(*accepted);
        wire::InvVect iv;
        iv.Type = wire::InvTypeTx;
        iv.Hash = tx->Hash();
        netMgr->AddRebroadcastInventory(iv, accepted->front());
    }
    resp->set_hash(std::string(reinterpret_cast<const char*>(tx->Hash().data()), 32));
    return grpc::Status::OK;
}

}  // namespace vornrpc
