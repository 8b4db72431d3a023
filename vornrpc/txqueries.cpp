// The pool and transaction queries: the pool's size and content, one transaction as a
// message or as bytes, one unspent output, and a transaction's merkle proof.
#include <fmt/format.h>

#include "base/bytes.h"
#include "base/io.h"
#include "slp/slp.h"
#include "vornrpc/log.h"
#include "vornrpc/marshal.h"
#include "vornrpc/server.h"
#include "vornutil/merkleblock/merkleblock.h"

namespace vornrpc {

namespace {

grpc::Status status(grpc::StatusCode code, std::string msg) {
    return grpc::Status(code, std::move(msg));
}

// The 32 bytes go out in their stored order, with no hex and no reversal. The length is passed
// because a hash may hold zero bytes, where a plain C string would end.
std::string hashBytes(const chainhash::Hash& h) {
    return std::string(reinterpret_cast<const char*>(h.data()), 32);
}

// Protobuf bytes fields arrive as std::string. This turns them into hex so that a binary id can be
// read inside an error text.
std::string hexOf(const std::string& b) {
    return base::HexEncode(base::ByteSpan(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

// Fractions of a second are dropped: a time 1700000000.9 seconds after the epoch gives 1700000000.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Marks a pool output.
constexpr int32_t mempoolHeight = 0x7fffffff;

}  // namespace

// The byte sum and the count come from two separate calls on the pool. The sum is of serialized
// sizes, so it tells what the transactions take on the wire, not in memory. An empty pool gives
// zero for both.
grpc::Status GrpcServer::GetMempoolInfo(const CallContext&, const pb::GetMempoolInfoRequest&,
                                        pb::GetMempoolInfoResponse* resp) {
    uint64_t bytes = 0;
    for (const auto& d : txMemPool->TxDescs()) bytes += d->Tx->MsgTx()->SerializeSize();
    resp->set_bytes(static_cast<uint32_t>(bytes));
    resp->set_size(static_cast<uint32_t>(txMemPool->Count()));
    return grpc::Status::OK;
}

// Without full_transactions an entry is just a hash, and no inputs are looked up. With it, each
// transaction is marshalled as unconfirmed: zero confirmations, no header, height zero.
// GetTransaction also sets the time of arrival for a pool transaction; here the timestamp stays
// unset.
grpc::Status GrpcServer::GetMempool(const CallContext&, const pb::GetMempoolRequest& req,
                                    pb::GetMempoolResponse* resp) {
    for (const auto& d : txMemPool->MiningDescs()) {
        if (!req.full_transactions()) {
            resp->add_transaction_data()->set_transaction_hash(hashBytes(d->Tx->Hash()));
            continue;
        }
        auto msg = marshalTransaction(*d->Tx, 0, nullptr, 0, *this);
        auto view = txMemPool->FetchInputUtxos(*d->Tx);
        // The entry is added to the response only after this check. A transaction whose spent
        // outputs cannot be fetched therefore leaves no half-filled entry behind, and the rest of
        // the list still goes out.
        if (!view) continue;
        setInputMetadataFromView(&msg, *d->Tx, *view, false);
        *resp->add_transaction_data()->mutable_transaction() = std::move(msg);
    }
    return grpc::Status::OK;
}

// Both paths of GetTransaction end with this step. parseMsg is a format string that receives the
// token id in hex and then the parse error; fmt::runtime moves its check from compile time to run
// time, so keep its placeholders in step with those two arguments. The target is written only when
// everything has succeeded.
grpc::Status GrpcServer::tokenMetadataStep(const pb::Transaction& tx, bool include,
                                           std::string_view parseMsg, pb::SlpTokenMetadata* out) {
    const auto& info = tx.slp_transaction_info();
    // Metadata that was not asked for, or a transaction not judged VALID, counts as success and
    // leaves the target untouched.
    if (!include || info.validity_judgement() != pb::SlpTransactionInfo::VALID) {
        return grpc::Status::OK;
    }
    auto id = hashFromBytes(info.token_id());
    if (!id) {
        return status(grpc::StatusCode::INTERNAL,
                      fmt::format(fmt::runtime(parseMsg), hexOf(info.token_id()), id.error()));
    }
    auto md = marshalTokenMetadata(*id);
    if (!md) {
        auto text = fmt::format(
            "an unknown problem occurred when building token metadata for token id {}: {}",
            hexOf(info.token_id()), md.error());
        // The same text goes to the log and to the caller, so a report from a client can be
        // matched with the log.
        log().Critical(text);
        return status(grpc::StatusCode::INTERNAL, text);
    }
    *out = std::move(*md);
    return grpc::Status::OK;
}

// The pool is asked first, then the block store through the transaction index. The index checks
// come before either lookup, so a request fails without txindex even when the transaction is in
// the pool, and slpindex is needed only when metadata is requested.
grpc::Status GrpcServer::GetTransaction(const CallContext&, const pb::GetTransactionRequest& req,
                                        pb::GetTransactionResponse* resp) {
    if (!txIndex) return status(grpc::StatusCode::UNAVAILABLE, "txindex required");
    if (req.include_token_metadata() && !slpIndex) {
        return status(grpc::StatusCode::UNAVAILABLE, "slpindex required");
    }
    auto h = hashFromBytes(req.hash());
    if (!h) {
        return status(grpc::StatusCode::INVALID_ARGUMENT,
                      fmt::format("invalid transaction hash {}", h.error()));
    }
    // Both tests are needed: the first that the lookup succeeded, the second that it gave a real
    // descriptor. If either fails, the search goes on in the blocks.
    if (auto d = txMemPool->FetchTxDesc(*h); d && *d) {
        auto msg = marshalTransaction(*(*d)->Tx, 0, nullptr, 0, *this);
        msg.set_timestamp(unixSeconds((*d)->Added));
        // A failed view is tolerated here: the transaction is still returned, without the details
        // of its spent outputs. GetMempool drops such an entry instead.
        if (auto view = txMemPool->FetchInputUtxos(*(*d)->Tx)) {
            setInputMetadataFromView(&msg, *(*d)->Tx, *view, true);
        }
        // This reads the validity and token id out of msg, so it must run before msg is moved into
        // the response.
        auto st = tokenMetadataStep(msg, req.include_token_metadata(),
                                    "an unknown problem occurred when parsing token id: {}: {}",
                                    resp->mutable_token_metadata());
        if (!st.ok()) return st;
        *resp->mutable_transaction() = std::move(msg);
        return grpc::Status::OK;
    }
    fetchedTx f;
    // A hash found in neither place ends here, with the status that the block lookup gives.
    if (auto st = fetchTransactionFromBlock(*h, &f); !st.ok()) return st;
    auto mtx = std::make_shared<wire::MsgTx>();
    base::BytesReader r(f.Bytes);
    if (auto err = mtx->VornDecode(r, 0, wire::BaseEncoding)) {
        return status(grpc::StatusCode::INTERNAL,
                      fmt::format("failed to deserialize transaction: {}", err));
    }
    auto header = chain->HeaderByHash(f.BlockHash);
    if (!header) {
        return status(grpc::StatusCode::INTERNAL,
                      fmt::format("failed to load block header {}", header.error()));
    }
    // The block itself counts as one confirmation. With the tip at height 5, a transaction in
    // block 5 has 5 - 5 + 1 = 1 and one in block 2 has 5 - 2 + 1 = 4.
    int32_t confirmations = chain->BestSnapshot()->Height - f.Height + 1;
    auto tx = vornutil::NewTx(mtx);
    auto msg = marshalTransaction(*tx, confirmations, &*header, f.Height, *this);
    // Confirmed transactions get their input details through setInputMetadata rather than a pool
    // view, and here a failure ends the request.
    if (auto st = setInputMetadata(&msg); !st.ok()) return st;
    auto st = tokenMetadataStep(msg, req.include_token_metadata(),
                                "an unknown problem occurred when parsing token id {}: {}",
                                resp->mutable_token_metadata());
    if (!st.ok()) return st;
    *resp->mutable_transaction() = std::move(msg);
    return grpc::Status::OK;
}

// A pool transaction is serialized afresh, while a confirmed one is returned as the bytes read
// from its block, without decoding them. As in GetTransaction, txindex is required before the pool
// is even asked.
grpc::Status GrpcServer::GetRawTransaction(const CallContext&,
                                           const pb::GetRawTransactionRequest& req,
                                           pb::GetRawTransactionResponse* resp) {
    if (!txIndex) return status(grpc::StatusCode::UNAVAILABLE, "txindex required");
    auto h = hashFromBytes(req.hash());
    if (!h) {
        return status(grpc::StatusCode::INVALID_ARGUMENT,
                      fmt::format("invalid transaction hash: {}", h.error()));
    }
    if (auto tx = txMemPool->FetchTransaction(*h); tx && *tx) {
        base::BytesWriter w;
        // VornEncode returns an error value, so a true condition means that writing failed.
        if ((*tx)->MsgTx()->VornEncode(w, 70016, wire::BaseEncoding)) {
            return status(grpc::StatusCode::INTERNAL, "error serializing transaction");
        }
        resp->set_transaction(std::string(w.Data().begin(), w.Data().end()));
        return grpc::Status::OK;
    }
    fetchedTx f;
    if (auto st = fetchTransactionFromBlock(*h, &f); !st.ok()) return st;
    resp->set_transaction(std::string(f.Bytes.begin(), f.Bytes.end()));
    return grpc::Status::OK;
}

// Answers from one of two sources. A transaction held by the pool is read there if the caller
// includes the pool; any other output comes from the chain's unspent set. Both branches fill
// script and td, which the shared end of the method writes out.
grpc::Status GrpcServer::GetUnspentOutput(const CallContext&,
                                          const pb::GetUnspentOutputRequest& req,
                                          pb::GetUnspentOutputResponse* resp) {
    if (req.include_token_metadata() && !slpIndex) {
        return status(grpc::StatusCode::UNAVAILABLE, "slpindex required");
    }
    auto h = hashFromBytes(req.hash());
    if (!h) {
        return status(grpc::StatusCode::INVALID_ARGUMENT,
                      fmt::format("invalid transaction hash {}", h.error()));
    }
    wire::OutPoint op{*h, req.index()};
    base::Bytes script;
    wire::TokenData td;
    bool tokenOutput = false;
    if (req.include_mempool() && txMemPool->HaveTransaction(*h)) {
        auto tx = txMemPool->FetchTransaction(*h);
        // A yes from HaveTransaction does not promise a transaction here, so the result and the
        // pointer are both checked before they are dereferenced.
        if (!tx || !*tx) return status(grpc::StatusCode::NOT_FOUND, "utxo not found");
        const auto& m = *(*tx)->MsgTx();
        // This must come before TxOut is indexed. It also proves that the transaction has at least
        // one output, which the later read of TxOut[0] relies on. With two outputs, index 2 is
        // refused.
        if (req.index() >= m.TxOut.size()) {
            return status(grpc::StatusCode::INVALID_ARGUMENT,
                          "prev index greater than len outputs");
        }
        if (txMemPool->CheckSpend(op)) {
            return status(grpc::StatusCode::NOT_FOUND, "utxo spent in mempool");
        }
        const auto& out = m.TxOut[req.index()];
        // The script is copied because the transaction pointer lives only inside this branch,
        // while script is used after it.
        script.assign(out.PkScript.begin(), out.PkScript.end());
        td = out.TokenData;
        resp->set_value(out.Value);
        // There is no unspent entry to ask in this branch, so a coinbase is recognised by its
        // shape.
        resp->set_is_coinbase(m.TxIn.size() == 1 &&
                              m.TxIn[0].PreviousOutPoint.Index == wire::MaxPrevOutIndex &&
                              m.TxIn[0].PreviousOutPoint.Hash == chainhash::Hash{});
        resp->set_block_height(mempoolHeight);
        tokenOutput = slp::ParseSlpScript(m.TxOut[0].PkScript).has_value();
    } else {
        // A confirmed output that a pool transaction spends counts as gone only if the caller
        // includes the pool. Otherwise the chain's view alone decides, and the output is still
        // returned.
        if (req.include_mempool() && txMemPool->CheckSpend(op)) {
            return status(grpc::StatusCode::NOT_FOUND, "utxo spent in mempool");
        }
        auto e = chain->FetchUtxoEntry(op);
        // A failed lookup is UNKNOWN, while a missing or already spent entry is NOT_FOUND, so
        // callers can tell trouble from absence.
        if (!e) return status(grpc::StatusCode::UNKNOWN, e.error().Message());
        if (!*e || (*e)->IsSpent()) return status(grpc::StatusCode::NOT_FOUND, "utxo not found");
        script.assign((*e)->PkScript().begin(), (*e)->PkScript().end());
        td = (*e)->TokenData();
        resp->set_value((*e)->Amount());
        resp->set_block_height((*e)->BlockHeight());
        resp->set_is_coinbase((*e)->IsCoinBase());
    }
    if (slpIndex && req.index() != 0 && req.include_mempool() && tokenOutput) {
        auto tok = getSlpToken(*h, req.index(), &script);
        if (!tok) {
            return status(grpc::StatusCode::INTERNAL,
                          fmt::format("cannot get slp token for txid: {}", *h));
        }
        auto id = hashFromBytes(tok->token_id());
        if (!id) {
            return status(
                grpc::StatusCode::INTERNAL,
                fmt::format("cannot create hash for token id: {}", hexOf(tok->token_id())));
        }
        auto md = marshalTokenMetadata(*id);
        if (!md) {
            return status(grpc::StatusCode::INTERNAL,
                          fmt::format("cannot build token metadata for token id: {}",
                                      hexOf(tok->token_id())));
        }
        *resp->mutable_slp_token() = std::move(*tok);
        *resp->mutable_token_metadata() = std::move(*md);
    }
    resp->mutable_outpoint()->set_hash(req.hash());
    resp->mutable_outpoint()->set_index(req.index());
    resp->set_pubkey_script(std::string(script.begin(), script.end()));
    // An output without token data leaves cash_token unset instead of sending an empty message.
    if (!td.IsEmpty()) *resp->mutable_cash_token() = getPbCashTokenDataFromTokenData(td);
    return grpc::Status::OK;
}

// The index is used only to learn which block holds the transaction; the proof is built from the
// whole block. A transaction that is only in the pool has no block and gets NOT_FOUND.
grpc::Status GrpcServer::GetMerkleProof(const CallContext&, const pb::GetMerkleProofRequest& req,
                                        pb::GetMerkleProofResponse* resp) {
    if (!txIndex) return status(grpc::StatusCode::UNAVAILABLE, "txindex required");
    auto h = hashFromBytes(req.transaction_hash());
    if (!h) {
        return status(grpc::StatusCode::INVALID_ARGUMENT,
                      fmt::format("invalid transaction hash {}", h.error()));
    }
    // One answer serves every step that looks for the block, so a lookup error also reaches the
    // caller as NOT_FOUND.
    const auto notFound = [] {
        return status(grpc::StatusCode::NOT_FOUND, "unable to find block for given transaction");
    };
    auto region = txIndex->TxBlockRegion(*h);
    if (!region || !*region) return notFound();
    // A block off the main chain is refused even if it can be loaded, since a proof against it
    // would say nothing about the current chain.
    if (!chain->MainChainHasBlock((*region)->Hash)) return notFound();
    auto block = chain->BlockByHash((*region)->Hash);
    if (!block || !*block) return notFound();
    auto [mb, matched] = merkleblock::NewMerkleBlockWithTxnSet(**block, {*h});
    base::BytesWriter w;
    if (mb.VornEncode(w, 70016, wire::BaseEncoding)) {
        return status(grpc::StatusCode::INTERNAL, "failed to deserialize merkle block");
    }
    // The order matters: a verifier walks the tree and takes hashes and flag bits in sequence. For
    // a block of two transactions with the second one matched, the list is the first one's hash
    // and then the second's; the root is left for the verifier to compute.
    for (const auto& x : mb.Hashes) resp->add_hashes(hashBytes(x));
    resp->set_flags(std::string(mb.Flags.begin(), mb.Flags.end()));
    return blockContext(**block, resp->mutable_block());
}

}  // namespace vornrpc
