// What each input of a transaction message spent: from the spent transactions through
// the transaction index, or from an unspent-output view.
#include <fmt/format.h>

#include <unordered_map>

#include "base/io.h"
#include "vornrpc/log.h"
#include "vornrpc/marshal.h"
#include "vornrpc/server.h"

namespace vornrpc {

namespace {

grpc::Status status(grpc::StatusCode code, std::string msg) {
    return grpc::Status(code, std::move(msg));
}

}  // namespace

// Fills the fields of one input that describe the output it spent. The token field is set just
// when there is token data, so its presence tells a client that the output carried a token. The
// script is expected without its token prefix, as the data comes separately in td.
void GrpcServer::fillPrevOut(pb::Transaction::Input* in, int64_t value, base::ByteSpan script,
                             const wire::TokenData& td, bool tokenAddress) {
    if (!td.IsEmpty()) *in->mutable_cash_token() = getPbCashTokenDataFromTokenData(td);
    in->set_value(value);
    in->set_previous_script(std::string(script.begin(), script.end()));
    fillInputAddress(in, script, tokenAddress);
}

// Looks up each input's spent transaction through txIndex, which must be set. The first failure
// ends the call, and inputs before it keep what was filled in. Parsed transactions are cached by
// hash, so two inputs spending outputs 0 and 3 of one transaction cost one read.
grpc::Status GrpcServer::setInputMetadata(pb::Transaction* tx) {
    std::unordered_map<chainhash::Hash, std::shared_ptr<wire::MsgTx>, chainhash::Hasher> cache;
    for (int i = 0; i < tx->inputs_size(); ++i) {
        auto* in = tx->mutable_inputs(i);
        auto h = hashFromBytes(in->outpoint().hash());
        if (!h) return status(grpc::StatusCode::INTERNAL, "error marshaling chainhash");
        // An all-zero hash marks a coinbase input, which spends no earlier output.
        if (*h == chainhash::Hash{}) continue;
        // This creates a null slot on first sight of the hash. It is filled only after a full
        // decode, so a non-null slot can be used at once.
        auto& prev = cache[*h];
        if (!prev) {
            auto region = txIndex->TxBlockRegion(*h);
            if (!region) {
                cache.erase(*h);
                return status(grpc::StatusCode::INVALID_ARGUMENT,
                              "failed to retrieve transaction location");
            }
            // The lookup has two layers: a failed result was handled above, while an empty
            // optional means the index does not hold the transaction.
            if (!*region) {
                cache.erase(*h);
                return status(grpc::StatusCode::NOT_FOUND, "transaction not found");
            }
            auto bytes = txIndex->FetchBlockRegion(**region);
            if (!bytes) {
                cache.erase(*h);
                return status(grpc::StatusCode::INTERNAL, "failed to load transaction bytes");
            }
            auto msg = std::make_shared<wire::MsgTx>();
            base::BytesReader r(*bytes);
            // The decoder returns an error value, so true here means failure.
            if (msg->VornDecode(r, 70016, wire::BaseEncoding)) {
                cache.erase(*h);
                return status(grpc::StatusCode::INTERNAL, "failed to unmarshal transaction");
            }
            prev = std::move(msg);
        }
        uint32_t idx = in->outpoint().index();
        // Stored data that disagrees with the input is reported, never read past.
        if (idx >= prev->TxOut.size()) {
            return status(grpc::StatusCode::INTERNAL, "failed to unmarshal transaction");
        }
        const auto& out = prev->TxOut[idx];
        fillPrevOut(in, out.Value, out.PkScript, out.TokenData, true);
    }
    return grpc::Status::OK;
}

// Pairs inputs by position, so tx must have been marshaled from src. An input without an entry in
// the view is left as it was and nothing is reported, unlike in setInputMetadata.
void GrpcServer::setInputMetadataFromView(pb::Transaction* tx, const vornutil::Tx& src,
                                          const blockchain::UtxoViewpoint& view,
                                          bool tokenAddress) {
    const auto& ins = src.MsgTx()->TxIn;
    for (size_t i = 0; i < ins.size() && i < static_cast<size_t>(tx->inputs_size()); ++i) {
        auto e = view.LookupEntry(ins[i].PreviousOutPoint);
        if (!e) continue;
        fillPrevOut(tx->mutable_inputs(static_cast<int>(i)), e->Amount(), e->PkScript(),
                    e->TokenData(), tokenAddress);
    }
}

// Finds the stored bytes, then the height of their block. Nothing is written to out until all
// three lookups have succeeded, so a failed call leaves it unchanged.
grpc::Status GrpcServer::fetchTransactionFromBlock(const chainhash::Hash& txHash, fetchedTx* out) {
    auto region = txIndex->TxBlockRegion(txHash);
    if (!region) {
        return status(grpc::StatusCode::INVALID_ARGUMENT,
                      "failed to retrieve transaction location");
    }
    if (!*region) return status(grpc::StatusCode::NOT_FOUND, "transaction not found");
    auto bytes = txIndex->FetchBlockRegion(**region);
    if (!bytes) return status(grpc::StatusCode::INTERNAL, "failed to load transaction bytes");
    auto height = chain->BlockHeightByHash((*region)->Hash);
    if (!height) return status(grpc::StatusCode::INTERNAL, "failed to retrieve block");
    out->Bytes = std::move(*bytes);
    out->Height = *height;
    out->BlockHash = (*region)->Hash;
    return grpc::Status::OK;
}

}  // namespace vornrpc
