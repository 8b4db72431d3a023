// The block queries: one header with its chain context, a block, its bytes, its
// compact filter, a run of headers after a locator.
#include <fmt/format.h>

#include "base/io.h"
#include "txscript/standard.h"
#include "vornrpc/log.h"
#include "vornrpc/marshal.h"
#include "vornrpc/server.h"

namespace vornrpc {

namespace {

grpc::Status status(grpc::StatusCode code, std::string msg) {
    return grpc::Status(code, std::move(msg));
}

// The inverse of hashFromBytes, with the bytes in stored order. The explicit length matters
// because a hash may contain zero bytes, which would end a C string early.
std::string hashBytes(const chainhash::Hash& h) {
    return std::string(reinterpret_cast<const char*>(h.data()), 32);
}

}  // namespace

// Accepts exactly 32 bytes, so the copy fills the hash and cannot run past it. An empty string is
// an error here; callers that give it a meaning must test for it first.
base::Result<chainhash::Hash> hashFromBytes(const std::string& b) {
    if (b.size() != 32) {
        return std::unexpected(base::Errorf("invalid hash length of {}, want {}", b.size(), 32));
    }
    chainhash::Hash h;
    std::copy(b.begin(), b.end(), h.bytes.begin());
    return h;
}

// Finds the main-chain block that a request names and sets *out only on success. A hash that is
// present but empty selects height 0. A malformed hash gives INVALID_ARGUMENT, and a block that
// cannot be found gives NOT_FOUND by either route.
grpc::Status GrpcServer::selectBlock(bool byHash, const std::string& hash, int32_t height,
                                     std::shared_ptr<vornutil::Block>* out) {
    base::Result<std::shared_ptr<vornutil::Block>> b;
    if (byHash && !hash.empty()) {
        auto h = hashFromBytes(hash);
        if (!h)
            return status(grpc::StatusCode::INVALID_ARGUMENT,
                          fmt::format("invalid hash: {}", h.error()));
        // The chain may know blocks off its main chain, but blockContext works out confirmations
        // and the next block from the height, which has meaning on the main chain alone.
        if (!chain->MainChainHasBlock(*h))
            return status(grpc::StatusCode::NOT_FOUND, "block not found");
        b = chain->BlockByHash(*h);
    } else {
        // In this branch byHash is true only if the hash was empty.
        b = chain->BlockByHeight(byHash ? 0 : height);
    }
    if (!b || !*b) return status(grpc::StatusCode::NOT_FOUND, "block not found");
    *out = std::move(*b);
    return grpc::Status::OK;
}

grpc::Status GrpcServer::blockContext(const vornutil::Block& block, pb::BlockInfo* info) {
    auto mt = chain->MedianTimeByHash(block.Hash());
    if (!mt) return status(grpc::StatusCode::INTERNAL, "error calculating median time for block");
    // The tip itself counts as one: with the tip at 5, block 5 has 1 confirmation and block 2 has
    // 4.
    int32_t confirmations = chain->BestSnapshot()->Height - block.Height() + 1;
    *info = marshalBlockInfo(block, confirmations, *mt, *chainParams);
    // The tip has no next header, so the field stays empty and the call still succeeds.
    if (auto next = chain->HeaderByHeight(block.Height() + 1)) {
        info->set_next_block_hash(hashBytes(next->BlockHash()));
    }
    return grpc::Status::OK;
}

grpc::Status GrpcServer::GetBlockInfo(const CallContext&, const pb::GetBlockInfoRequest& req,
                                      pb::GetBlockInfoResponse* resp) {
    std::shared_ptr<vornutil::Block> b;
    if (auto st = selectBlock(req.has_hash(), req.hash(), req.height(), &b); !st.ok()) return st;
    return blockContext(*b, resp->mutable_info());
}

// Sends either transaction hashes or whole transactions. For whole ones it joins each input with
// the output it spent, taken from the spend journal, because an input holds neither amount nor
// script of that output. A late failure leaves resp partly filled, so callers must go by the
// status.
grpc::Status GrpcServer::GetBlock(const CallContext&, const pb::GetBlockRequest& req,
                                  pb::GetBlockResponse* resp) {
    std::shared_ptr<vornutil::Block> b;
    if (auto st = selectBlock(req.has_hash(), req.hash(), req.height(), &b); !st.ok()) return st;
    auto* blk = resp->mutable_block();
    if (auto st = blockContext(*b, blk->mutable_info()); !st.ok()) return st;
    const auto& txs = b->Transactions();
    if (!req.full_transactions()) {
        for (const auto& tx : txs)
            blk->add_transaction_data()->set_transaction_hash(hashBytes(tx->Hash()));
        return grpc::Status::OK;
    }
    // Loaded on this path alone, so the short form does not depend on the journal.
    auto journal = chain->FetchSpendJournal(*b);
    if (!journal) return status(grpc::StatusCode::INTERNAL, "error loading spend journal");
    // Read back from the block's info rather than worked out again, so the block and its
    // transactions agree even if the tip has moved since.
    int32_t confirmations = blk->info().confirmations();
    // Runs on across transactions, as the journal is one flat list in block order. If the first
    // spender has two inputs it takes entries 0 and 1, and the next spender starts at 2.
    size_t next = 0;
    for (size_t t = 0; t < txs.size(); ++t) {
        auto msg =
            marshalTransaction(*txs[t], confirmations, &b->MsgBlock()->Header, b->Height(), *this);
        // The coinbase spends no earlier output and has no journal entry; taking one for it would
        // shift every later input by one.
        if (t > 0) {
            for (int i = 0; i < msg.inputs_size(); ++i) {
                // A journal shorter than the inputs is damaged stored data.
                if (next >= journal->size()) {
                    return status(grpc::StatusCode::INTERNAL, "error loading spend journal");
                }
                const auto& stxo = (*journal)[next++];
                auto* in = msg.mutable_inputs(i);
                // Separates token data from the locking script, so that the address is read from
                // the plain script. Token data that cannot be parsed is logged and does not fail
                // the call.
                auto split = getPbCashTokenDataFormPkScriptIfExists(stxo.PkScript);
                if (split.Err) {
                    log().Debugf("could not parse token data for {} index: {}", txs[t]->Hash(), i);
                }
                if (split.Token) *in->mutable_cash_token() = *split.Token;
                in->set_value(stxo.Amount);
                in->set_previous_script(std::string(split.Script.begin(), split.Script.end()));
                fillInputAddress(in, split.Script);
            }
        }
        *blk->add_transaction_data()->mutable_transaction() = std::move(msg);
    }
    return grpc::Status::OK;
}

// Uses the first address the script pays, even if there are more. Without chain parameters or an
// address in the script the field stays unset, and the caller is not told.
void GrpcServer::fillInputAddress(pb::Transaction::Input* in, base::ByteSpan script,
                                  bool tokenAddress) {
    if (!chainParams) return;
    auto a = txscript::ExtractPkScriptAddrs(script, *chainParams);
    if (!a || a->Addresses.empty() || !a->Addresses.front()) return;
    in->set_address(a->Addresses.front()->EncodeAddress());
    if (tokenAddress) setInputSlpTokenAddress(in, a->Addresses.front());
}

// Works only on an input whose token is already set, so the token must be filled in before this
// call. It needs chainParams, which fillInputAddress has checked by then.
void GrpcServer::setInputSlpTokenAddress(pb::Transaction::Input* in,
                                         const vornutil::AddressPtr& addr) {
    if (!slpIndex || !in->has_slp_token()) return;
    auto slpAddr = vornutil::ConvertCashToSlpAddress(addr, *chainParams);
    if (!slpAddr) {
        log().Debugf("could not convert address {}: {}", addr->String(), slpAddr.error());
        return;
    }
    in->mutable_slp_token()->set_address((*slpAddr)->EncodeAddress());
}

grpc::Status GrpcServer::GetRawBlock(const CallContext&, const pb::GetRawBlockRequest& req,
                                     pb::GetRawBlockResponse* resp) {
    std::shared_ptr<vornutil::Block> b;
    if (auto st = selectBlock(req.has_hash(), req.hash(), req.height(), &b); !st.ok()) return st;
    base::BytesWriter w;
    // The encoder returns an error, so a true result means failure.
    if (b->MsgBlock()->VornEncode(w, 70016, wire::BaseEncoding)) {
        return status(grpc::StatusCode::INTERNAL, "block serialization error");
    }
    resp->set_block(std::string(w.Data().begin(), w.Data().end()));
    return grpc::Status::OK;
}

// A hash goes straight to the filter index with no main-chain check, unlike in selectBlock. A
// height is first turned into a hash by the chain.
grpc::Status GrpcServer::GetBlockFilter(const CallContext&, const pb::GetBlockFilterRequest& req,
                                        pb::GetBlockFilterResponse* resp) {
    if (!cfIndex) return status(grpc::StatusCode::UNAVAILABLE, "cfindex required");
    chainhash::Hash h;
    if (req.has_hash() && !req.hash().empty()) {
        auto hh = hashFromBytes(req.hash());
        if (!hh)
            return status(grpc::StatusCode::INVALID_ARGUMENT,
                          fmt::format("invalid hash: {}", hh.error()));
        h = *hh;
    } else {
        // An empty hash means height 0, the same rule as in selectBlock.
        int32_t height = req.has_hash() ? 0 : req.height();
        auto hh = chain->BlockHashByHeight(height);
        if (!hh)
            return status(grpc::StatusCode::NOT_FOUND,
                          fmt::format("block not found at height {}", height));
        h = *hh;
    }
    auto f = cfIndex->FilterByBlockHash(h, 0);
    if (!f) return status(grpc::StatusCode::NOT_FOUND, "filter not found");
    resp->set_filter(std::string(f->begin(), f->end()));
    return grpc::Status::OK;
}

// The chain chooses the headers, and this method adds heights and confirmations. One malformed
// locator hash refuses the whole request before the chain is asked.
grpc::Status GrpcServer::GetHeaders(const CallContext&, const pb::GetHeadersRequest& req,
                                    pb::GetHeadersResponse* resp) {
    std::vector<chainhash::Hash> locator;
    for (const auto& b : req.block_locator_hashes()) {
        auto h = hashFromBytes(b);
        if (!h) return status(grpc::StatusCode::INVALID_ARGUMENT, "invalid locator hash");
        locator.push_back(*h);
    }
    chainhash::Hash stop;
    if (!req.stop_hash().empty()) {
        auto h = hashFromBytes(req.stop_hash());
        if (!h)
            return status(grpc::StatusCode::INVALID_ARGUMENT,
                          fmt::format("invalid stop hash {}", h.error()));
        stop = *h;
    }
    auto headers = chain->LocateHeaders(locator, stop);
    // Having nothing to send is not an error. Returning here also keeps front() from being called
    // on an empty list.
    if (headers.empty()) return grpc::Status::OK;
    // Only the first height is looked up, since the headers follow one another. With a locator at
    // 3 and the tip at 5, start is 4, the heights are 4 and 5, and the confirmations 2 and 1.
    auto start = chain->BlockHeightByHash(headers.front().BlockHash());
    if (!start) return status(grpc::StatusCode::INTERNAL, "error loading start header height");
    // Read once, so that all headers of a reply are counted from the same tip.
    int32_t tip = chain->BestSnapshot()->Height;
    for (size_t i = 0; i < headers.size(); ++i) {
        const auto& h = headers[i];
        int32_t height = *start + static_cast<int32_t>(i);
        auto* bi = resp->add_headers();
        bi->set_hash(hashBytes(h.BlockHash()));
        bi->set_height(height);
        bi->set_version(h.Version);
        bi->set_previous_block(hashBytes(h.PrevBlock));
        bi->set_merkle_root(hashBytes(h.MerkleRoot));
        bi->set_timestamp(h.Timestamp.time_since_epoch().count());
        bi->set_bits(h.Bits);
        bi->set_nonce(h.Nonce);
        bi->set_difficulty(getDifficultyRatio(h.Bits, *chainParams));
        bi->set_confirmations(tip - height + 1);
    }
    return grpc::Status::OK;
}

}  // namespace vornrpc
