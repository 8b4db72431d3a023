// The address queries: a page of an address's transactions, as messages or bytes, with
// all its pool transactions, and every unspent output that pays it.
#include <fmt/format.h>

#include <set>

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

std::string hashBytes(const chainhash::Hash& h) {
    return std::string(reinterpret_cast<const char*>(h.data()), 32);
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

grpc::Status loadFailed() {
    return status(grpc::StatusCode::INVALID_ARGUMENT, "failed to load address index entries");
}

// The text an output's first address is matched by: a key pays its key hash's address
// on this network.
std::string matchText(const vornutil::AddressPtr& a, const chaincfg::Params& params) {
    if (auto* pk = dynamic_cast<const vornutil::AddressPubKey*>(a.get())) {
        auto h = vornutil::NewAddressPubKeyHash(pk->AddressPubKeyHash()->ScriptAddress(), params);
        return h ? (*h)->EncodeAddress() : std::string();
    }
    if (dynamic_cast<const vornutil::AddressPubKeyHash*>(a.get()) ||
        dynamic_cast<const vornutil::AddressScriptHash*>(a.get()) ||
        dynamic_cast<const vornutil::AddressScriptHash32*>(a.get())) {
        return a->EncodeAddress();
    }
    return {};
}

}  // namespace

grpc::Status GrpcServer::decodeRequestAddress(const std::string& text, bool convert,
                                              vornutil::AddressPtr* out) {
    auto a = vornutil::DecodeAddress(text, *chainParams);
    if (!a) return status(grpc::StatusCode::INVALID_ARGUMENT, "invalid address");
    if (!convert) {
        *out = std::move(*a);
        return grpc::Status::OK;
    }
    auto c = vornutil::ConvertSlpToCashAddress(*a, *chainParams);
    if (!c) {
        return status(grpc::StatusCode::INTERNAL,
                      "couldn't convert address to cash address format");
    }
    *out = std::move(*c);
    return grpc::Status::OK;
}

grpc::Status GrpcServer::startHeightOf(bool byHash, const std::string& hash, int32_t height,
                                       int32_t* out) {
    *out = 0;
    if (byHash && !hash.empty()) {
        auto h = hashFromBytes(hash);
        if (!h) {
            return status(grpc::StatusCode::INVALID_ARGUMENT,
                          fmt::format("invalid hash: {}", h.error()));
        }
        if (auto bh = chain->BlockHeightByHash(*h)) *out = *bh;
        return grpc::Status::OK;
    }
    if (!byHash) *out = height;
    return grpc::Status::OK;
}

grpc::Status GrpcServer::loadRetrieved(std::span<const database::BlockRegion> regions,
                                       int32_t startHeight, bool skipOffChain,
                                       std::vector<retrievedTx>* out) {
    if (regions.empty()) return grpc::Status::OK;
    auto bytes = addrIndex->FetchBlockRegions(regions);
    if (!bytes || bytes->size() != regions.size()) return loadFailed();
    for (size_t i = 0; i < regions.size(); ++i) {
        auto height = chain->BlockHeightByHash(regions[i].Hash);
        if (!height) {
            // A block that left the main chain after the index was read holds no
            // unspent outputs of it.
            if (skipOffChain) continue;
            return loadFailed();
        }
        if (*height < startHeight) continue;
        auto header = chain->HeaderByHash(regions[i].Hash);
        if (!header) return loadFailed();
        auto msg = std::make_shared<wire::MsgTx>();
        base::BytesReader r((*bytes)[i]);
        if (msg->VornDecode(r, 70016, wire::BaseEncoding)) return loadFailed();
        out->push_back({vornutil::NewTx(msg), std::move((*bytes)[i]), *header, *height});
    }
    return grpc::Status::OK;
}

grpc::Status GrpcServer::fetchTransactionsByAddress(const vornutil::Address& addr,
                                                    int32_t startHeight, int32_t nbFetch,
                                                    int32_t nbSkip, std::vector<retrievedTx>* out) {
    if (nbFetch <= 0) nbFetch = 100;
    if (nbSkip < 0) nbSkip = 0;
    auto regions = addrIndex->TxRegionsForAddress(addr, static_cast<uint32_t>(nbSkip),
                                                  static_cast<uint32_t>(nbFetch));
    if (!regions) return loadFailed();
    return loadRetrieved(*regions, startHeight, false, out);
}

grpc::Status GrpcServer::addressPage(const std::string& address, uint32_t nbSkip, uint32_t nbFetch,
                                     bool byHash, const std::string& hash, int32_t height,
                                     bool convert, vornutil::AddressPtr* addr,
                                     std::vector<retrievedTx>* page) {
    if (!addrIndex) return status(grpc::StatusCode::UNAVAILABLE, "addrindex required");
    if (nbFetch > maxAddressQuerySize) {
        return status(grpc::StatusCode::INVALID_ARGUMENT,
                      fmt::format("nbfetch exceeds max of {}", maxAddressQuerySize));
    }
    if (auto st = decodeRequestAddress(address, convert, addr); !st.ok()) return st;
    int32_t start = 0;
    if (auto st = startHeightOf(byHash, hash, height, &start); !st.ok()) return st;
    return fetchTransactionsByAddress(**addr, start, static_cast<int32_t>(nbFetch),
                                      static_cast<int32_t>(nbSkip), page);
}

grpc::Status GrpcServer::GetAddressTransactions(const CallContext&,
                                                const pb::GetAddressTransactionsRequest& req,
                                                pb::GetAddressTransactionsResponse* resp) {
    vornutil::AddressPtr addr;
    std::vector<retrievedTx> page;
    if (auto st = addressPage(req.address(), req.nb_skip(), req.nb_fetch(), req.has_hash(),
                              req.hash(), req.height(), true, &addr, &page);
        !st.ok()) {
        return st;
    }
    int32_t tip = chain->BestSnapshot()->Height;
    for (const auto& r : page) {
        auto msg = marshalTransaction(*r.Tx, tip - r.Height + 1, &r.Header, r.Height, *this);
        if (txIndex) {
            if (auto st = setInputMetadata(&msg); !st.ok()) return st;
        }
        *resp->add_confirmed_transactions() = std::move(msg);
    }
    for (const auto& tx : addrIndex->UnconfirmedTxnsForAddress(*addr)) {
        auto msg = marshalTransaction(*tx, 0, nullptr, 0, *this);
        auto d = txMemPool->FetchTxDesc(tx->Hash());
        if (!d || !*d) continue;
        if (auto view = txMemPool->FetchInputUtxos(*tx)) {
            setInputMetadataFromView(&msg, *tx, *view, true);
        }
        auto* m = resp->add_unconfirmed_transactions();
        *m->mutable_transaction() = std::move(msg);
        m->set_added_time(unixSeconds((*d)->Added));
        m->set_added_height((*d)->Height);
        m->set_fee((*d)->Fee);
        // Satoshi per 1000 bytes, as the pool and the streams give it.
        int64_t size = tx->MsgTx()->SerializeSize();
        m->set_fee_per_kb(size > 0 ? (*d)->Fee * 1000 / size : 0);
        m->set_starting_priority((*d)->StartingPriority);
    }
    return grpc::Status::OK;
}

grpc::Status GrpcServer::GetRawAddressTransactions(const CallContext&,
                                                   const pb::GetRawAddressTransactionsRequest& req,
                                                   pb::GetRawAddressTransactionsResponse* resp) {
    vornutil::AddressPtr addr;
    std::vector<retrievedTx> page;
    if (auto st = addressPage(req.address(), req.nb_skip(), req.nb_fetch(), req.has_hash(),
                              req.hash(), req.height(), false, &addr, &page);
        !st.ok()) {
        return st;
    }
    for (const auto& r : page) {
        resp->add_confirmed_transactions(std::string(r.Bytes.begin(), r.Bytes.end()));
    }
    for (const auto& tx : addrIndex->UnconfirmedTxnsForAddress(*addr)) {
        base::BytesWriter w;
        if (tx->MsgTx()->VornEncode(w, 70016, wire::BaseEncoding)) {
            return status(grpc::StatusCode::INTERNAL, "error serializing mempool transaction");
        }
        resp->add_unconfirmed_transactions(std::string(w.Data().begin(), w.Data().end()));
    }
    return grpc::Status::OK;
}

grpc::Status GrpcServer::collectUnspent(const vornutil::Tx& tx, const std::string& want,
                                        bool includeMempool, bool includeTokenMetadata,
                                        unspentCollector* c) {
    auto view = includeMempool ? txMemPool->FetchUtxoView(tx) : chain->FetchUtxoView(tx);
    if (!view) return status(grpc::StatusCode::UNKNOWN, view.error().Message());
    const auto& outs = tx.MsgTx()->TxOut;
    for (uint32_t i = 0; i < outs.size(); ++i) {
        wire::OutPoint op{tx.Hash(), i};
        auto e = view->LookupEntry(op);
        if (!e || e->IsSpent()) continue;
        // A transaction met twice (a page boundary moved, or it was mined meanwhile)
        // lists its outputs once.
        if (c->seen.contains(op)) continue;
        base::Bytes script(outs[i].PkScript.begin(), outs[i].PkScript.end());
        auto a = txscript::ExtractPkScriptAddrs(script, *chainParams);
        if (!a || a->Addresses.empty() || !a->Addresses.front()) continue;
        std::optional<pb::SlpToken> tok;
        if (slpIndex) {
            if (auto t = getSlpToken(tx.Hash(), i, &script)) tok = std::move(*t);
        }
        if (tok && includeTokenMetadata) {
            auto id = hashFromBytes(tok->token_id());
            if (!id) {
                return status(
                    grpc::StatusCode::INTERNAL,
                    fmt::format("failed to parse token id: {}: {}",
                                base::HexEncode(base::ByteSpan(
                                    reinterpret_cast<const uint8_t*>(tok->token_id().data()),
                                    tok->token_id().size())),
                                id.error()));
            }
            if (c->tokenSet.insert(*id).second) c->tokenIDs.push_back(*id);
        }
        if (matchText(a->Addresses.front(), *chainParams) != want) continue;
        c->seen.insert(op);
        auto* u = c->resp->add_outputs();
        u->mutable_outpoint()->set_hash(hashBytes(tx.Hash()));
        u->mutable_outpoint()->set_index(i);
        u->set_pubkey_script(std::string(script.begin(), script.end()));
        u->set_value(e->Amount());
        u->set_is_coinbase(e->IsCoinBase());
        u->set_block_height(e->BlockHeight());
        if (tok) *u->mutable_slp_token() = std::move(*tok);
        if (!outs[i].TokenData.IsEmpty()) {
            *u->mutable_cash_token() = getPbCashTokenDataFromTokenData(outs[i].TokenData);
        }
    }
    return grpc::Status::OK;
}

grpc::Status GrpcServer::GetAddressUnspentOutputs(const CallContext& ctx,
                                                  const pb::GetAddressUnspentOutputsRequest& req,
                                                  pb::GetAddressUnspentOutputsResponse* resp) {
    if (!addrIndex) return status(grpc::StatusCode::UNAVAILABLE, "addrindex required");
    if (req.include_token_metadata() && !slpIndex) {
        return status(grpc::StatusCode::UNAVAILABLE, "slpindex required");
    }
    vornutil::AddressPtr addr;
    if (auto st = decodeRequestAddress(req.address(), true, &addr); !st.ok()) return st;
    const std::string want = addr->EncodeAddress();

    // The whole history is listed in one read, so blocks connected or disconnected
    // during the walk cannot move the page boundaries.
    auto regions = addrIndex->TxRegionsForAddress(*addr, 0, UINT32_MAX);
    if (!regions) return loadFailed();
    unspentCollector c{.resp = resp, .seen = {}, .tokenSet = {}, .tokenIDs = {}};
    std::span<const database::BlockRegion> rest(*regions);
    while (!rest.empty()) {
        if (shutdown_.load(std::memory_order_acquire) != 0 || ctx.Cancelled()) {
            return status(grpc::StatusCode::CANCELLED, "canceled by server");
        }
        auto n = std::min<size_t>(rest.size(), std::max<size_t>(unspentPageSize, 1));
        std::vector<retrievedTx> page;
        if (auto st = loadRetrieved(rest.first(n), 0, true, &page); !st.ok()) return st;
        rest = rest.subspan(n);
        for (const auto& r : page) {
            auto st = collectUnspent(*r.Tx, want, req.include_mempool(),
                                     req.include_token_metadata(), &c);
            if (!st.ok()) return st;
        }
    }
    if (req.include_mempool()) {
        for (const auto& tx : addrIndex->UnconfirmedTxnsForAddress(*addr)) {
            auto st = collectUnspent(*tx, want, true, req.include_token_metadata(), &c);
            if (!st.ok()) return st;
        }
    }
    if (req.include_token_metadata()) {
        for (const auto& id : c.tokenIDs) {
            auto md = marshalTokenMetadata(id);
            if (!md) {
                log().Debugf("Could not build slp token metadata for {}",
                             base::HexEncode(id.bytes));
                continue;
            }
            *resp->add_token_metadata() = std::move(*md);
        }
    }
    return grpc::Status::OK;
}

}  // namespace vornrpc
