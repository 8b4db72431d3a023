// The token queries: a token's metadata, a parsed token message, the validity of given
// outputs, and the graph of transactions a light client needs to check one.
#include <fmt/format.h>

#include "base/bytes.h"
#include "slp/slp.h"
#include "vornrpc/log.h"
#include "vornrpc/marshal.h"
#include "vornrpc/server.h"

namespace vornrpc {

namespace {

grpc::Status status(grpc::StatusCode code, std::string msg) {
    return grpc::Status(code, std::move(msg));
}

// Copies the 32 bytes in the order they are held, without reversing them; a caller that needs the
// other order applies reversed() first.
std::string hashBytes(const chainhash::Hash& h) {
    return std::string(reinterpret_cast<const char*>(h.data()), 32);
}

std::string str(base::ByteSpan b) { return std::string(b.begin(), b.end()); }

// Used to show request bytes in error texts. It takes input of whatever length, so a hash rejected
// for its size can still be printed, as "abc" gives 616263.
std::string hexOf(const std::string& b) {
    return base::HexEncode(base::ByteSpan(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

// Turns a token ID into the hash of its genesis transaction, or back: the two hold the same 32
// bytes in opposite order. Applying it twice gives the input again. The index is looked up by
// transaction hash, so a token ID passed on unreversed would miss its entry.
chainhash::Hash reversed(const chainhash::Hash& h) {
    chainhash::Hash r;
    std::reverse_copy(h.bytes.begin(), h.bytes.end(), r.bytes.begin());
    return r;
}

// A template because the fungible and the NFT group messages are separate generated types with the
// same setters. The descriptive fields come from the genesis script, while the baton fields come
// from the index's metadata, since the baton can move after genesis.
template <typename M>
void fillFungible(M* m, const slp::Genesis& g, const TokenMetadata& md) {
    m->set_token_ticker(str(g.Ticker));
    m->set_token_name(str(g.Name));
    m->set_token_document_url(str(g.DocumentURI));
    m->set_token_document_hash(str(g.DocumentHash));
    m->set_decimals(g.Decimals);
    // The hash stays unset when the metadata has no baton, so a client can tell that case by the
    // empty hash.
    if (md.MintBatonHash) m->set_mint_baton_hash(hashBytes(*md.MintBatonHash));
    m->set_mint_baton_vout(md.MintBatonVout);
}

}  // namespace

// Follows the token ID to its genesis entry, parses the stored script for the fixed properties,
// and asks the index for what the script cannot tell: the baton's place or an NFT child's group.
// An error at one of these steps is returned and no partial message leaves the method.
base::Result<pb::SlpTokenMetadata> GrpcServer::marshalTokenMetadata(
    const chainhash::Hash& tokenID) {
    // Keeps the index call further down from a null pointer. GetSlpTokenMetadata makes the same
    // test first, because an error from here would reach its client as ABORTED and not as
    // UNAVAILABLE.
    if (!slpIndex) return std::unexpected(base::Errorf("slpindex required"));
    auto h = reversed(tokenID);
    auto e = getSlpIndexEntry(h);
    if (!e) {
        log().Criticalf("Failed to parse token ID: {}, with error: {}", base::HexEncode(h.bytes),
                        e.error());
        return std::unexpected(e.error());
    }
    auto m = slp::ParseSlpScript(e->SlpOpReturn);
    if (!m) return std::unexpected(m.error());
    // Null for a mint or a send. An ID that is really the reversed hash of a send finds an entry
    // and parses, and is turned away here.
    const auto* g = m->AsGenesis();
    if (!g) {
        return std::unexpected(
            base::Errorf("cannot build token metadata from a non-genesis entry"));
    }
    auto md = slpIndex->GetTokenMetadata(*e);
    if (!md) return std::unexpected(md.error());
    pb::SlpTokenMetadata out;
    // The reply carries the ID as the caller gave it, not the reversed h used for the lookup.
    out.set_token_id(hashBytes(tokenID));
    out.set_token_type(slpTokenType(m->TokenType()));
    switch (m->TokenType()) {
        case slp::TokenTypeFungible:
            fillFungible(out.mutable_v1_fungible(), *g, *md);
            break;
        case slp::TokenTypeNft1Group:
            fillFungible(out.mutable_v1_nft1_group(), *g, *md);
            break;
        // A child reports its group in place of a baton and decimals. The group ID comes from the
        // index's metadata and is left unset if that has none.
        case slp::TokenTypeNft1Child: {
            auto* c = out.mutable_v1_nft1_child();
            c->set_token_ticker(str(g->Ticker));
            c->set_token_name(str(g->Name));
            c->set_token_document_url(str(g->DocumentURI));
            c->set_token_document_hash(str(g->DocumentHash));
            if (md->NftGroupID) c->set_group_id(hashBytes(*md->NftGroupID));
            break;
        }
        // Another token type still succeeds, with its ID and type set and no type-specific
        // metadata.
        default:
            break;
    }
    return out;
}

// Answers in request order and stops at the first ID that fails, so one bad ID fails the whole
// call even when earlier ones were found.
grpc::Status GrpcServer::GetSlpTokenMetadata(const CallContext&,
                                             const pb::GetSlpTokenMetadataRequest& req,
                                             pb::GetSlpTokenMetadataResponse* resp) {
    if (!slpIndex) return status(grpc::StatusCode::UNAVAILABLE, "slpindex required");
    for (const auto& raw : req.token_ids()) {
        auto id = hashFromBytes(raw);
        if (!id) {
            return status(grpc::StatusCode::ABORTED,
                          fmt::format("token ID hash {} is invalid: {}", hexOf(raw), id.error()));
        }
        // The cause of the failure is not passed on: an unknown ID, a non-genesis entry and a
        // metadata error all read "does not exist". The ID is printed in the byte order the client
        // sent.
        auto md = marshalTokenMetadata(*id);
        if (!md) {
            return status(grpc::StatusCode::ABORTED,
                          fmt::format("token ID {} does not exist", hexOf(raw)));
        }
        *resp->add_token_metadata() = std::move(*md);
    }
    return grpc::Status::OK;
}

// Works on the script alone and needs no token index. A script that does not parse is a normal
// answer: the status is OK, parsing_error is filled, and the action, type and metadata keep their
// defaults.
grpc::Status GrpcServer::GetSlpParsedScript(const CallContext&,
                                            const pb::GetSlpParsedScriptRequest& req,
                                            pb::GetSlpParsedScriptResponse* resp) {
    const auto& script = req.slp_opreturn_script();
    auto m = slp::ParseSlpScript(
        base::ByteSpan(reinterpret_cast<const uint8_t*>(script.data()), script.size()));
    if (!m) {
        resp->set_parsing_error(m.error().Message());
        return grpc::Status::OK;
    }
    resp->set_token_type(slpTokenType(m->TokenType()));
    // Children have their own genesis and send messages, while groups share those of fungible
    // tokens. The token type set above is what tells a group from a fungible token.
    const bool child = m->TokenType() == slp::TokenTypeNft1Child;
    switch (m->Type()) {
        // No token ID is set for a genesis. The ID derives from the hash of the transaction that
        // carries the script, and the request holds just the script.
        case slp::TxType::Genesis: {
            const auto& g = *m->AsGenesis();
            if (child) {
                auto* md = resp->mutable_v1_nft1_child_genesis();
                md->set_name(str(g.Name));
                md->set_ticker(str(g.Ticker));
                md->set_document_url(str(g.DocumentURI));
                md->set_document_hash(str(g.DocumentHash));
                md->set_decimals(g.Decimals);
                resp->set_slp_action(pb::SLP_V1_NFT1_UNIQUE_CHILD_GENESIS);
            } else {
                auto* md = resp->mutable_v1_genesis();
                md->set_name(str(g.Name));
                md->set_ticker(str(g.Ticker));
                md->set_document_url(str(g.DocumentURI));
                md->set_document_hash(str(g.DocumentHash));
                md->set_decimals(g.Decimals);
                md->set_mint_baton_vout(g.MintBatonVout);
                md->set_mint_amount(g.Quantity);
                resp->set_slp_action(pb::SLP_V1_GENESIS);
            }
            break;
        }
        case slp::TxType::Mint: {
            auto* md = resp->mutable_v1_mint();
            md->set_mint_baton_vout(m->MintBatonVout());
            md->set_mint_amount(m->Quantity());
            resp->set_token_id(hashBytes(*m->TokenID()));
            resp->set_slp_action(pb::SLP_V1_MINT);
            break;
        }
        case slp::TxType::Send:
            resp->set_token_id(hashBytes(*m->TokenID()));
            if (child) {
                // The call is made for its effect: taking the mutable pointer selects this variant
                // of the metadata, even though the message stays empty.
                resp->mutable_v1_nft1_child_send();
                resp->set_slp_action(pb::SLP_V1_NFT1_UNIQUE_CHILD_SEND);
            } else {
                auto* md = resp->mutable_v1_send();
                for (auto a : m->Amounts()) md->add_amounts(a);
                resp->set_slp_action(pb::SLP_V1_SEND);
            }
            break;
    }
    return grpc::Status::OK;
}

// Reports what the index already holds about given outputs. Having an entry counts as the
// transaction being valid; the stored message then decides whether the output carries an amount,
// the baton or nothing. The first query that fails ends the call with its error, so a client gets
// full results or a failed status.
grpc::Status GrpcServer::GetSlpTrustedValidation(const CallContext&,
                                                 const pb::GetSlpTrustedValidationRequest& req,
                                                 pb::GetSlpTrustedValidationResponse* resp) {
    if (!slpIndex) return status(grpc::StatusCode::UNAVAILABLE, "slpindex required");
    for (const auto& q : req.queries()) {
        auto* r = resp->add_results();
        r->set_prev_out_hash(q.prev_out_hash());
        r->set_prev_out_vout(q.prev_out_vout());
        auto h = hashFromBytes(q.prev_out_hash());
        if (!h) {
            return status(grpc::StatusCode::ABORTED,
                          fmt::format("invalid txn hash for txo {}: {}", hexOf(q.prev_out_hash()),
                                      h.error()));
        }
        const uint32_t vout = q.prev_out_vout();
        auto e = getSlpIndexEntry(*h);
        if (!e) {
            return status(grpc::StatusCode::ABORTED,
                          fmt::format("txid is missing from slp validity set for txo: {}:{}: {}",
                                      *h, vout, e.error()));
        }
        // Output 0 holds the token message itself, so token outputs start at 1. Excluding 0 also
        // keeps the vout - 1 below from wrapping around. The test follows the lookup, so an
        // unknown transaction is reported as missing whatever its vout.
        if (vout == 0 || vout > 19) {
            return status(grpc::StatusCode::ABORTED,
                          fmt::format("slp output index cannot be 0 or > 19 txo: {}:{}", *h, vout));
        }
        auto m = slp::ParseSlpScript(e->SlpOpReturn);
        if (!m) {
            return status(grpc::StatusCode::INTERNAL,
                          fmt::format("could not parse existing entry slp metadata scriptPubKey {}",
                                      base::HexEncode(e->SlpOpReturn)));
        }
        auto tt = m->TokenType();
        if (tt != slp::TokenTypeFungible && tt != slp::TokenTypeNft1Child &&
            tt != slp::TokenTypeNft1Group) {
            return status(grpc::StatusCode::ABORTED,
                          "trusted validation cannot return result for unknown slp version type");
        }
        r->set_slp_action(slpActionOf(*m));
        r->set_token_type(slpTokenType(tt));
        const auto notSlp = [] {
            return status(grpc::StatusCode::ABORTED, "vout is not a valid slp output");
        };
        // Amounts are listed from output 1 on. With amounts {10, 20}, vout 2 reads index 1 and
        // gives 20, while vout 3 exceeds the size of 2 and is no token output, whether or not the
        // transaction has such an output.
        if (m->Type() == slp::TxType::Send) {
            if (vout > m->Amounts().size()) return notSlp();
            r->set_token_id(hashBytes(*m->TokenID()));
            r->set_v1_token_amount(m->Amounts()[vout - 1]);
        } else {
            // A genesis message names no token ID, so it is made from the transaction's own hash.
            // A mint carries the ID in its message, already in token ID order.
            r->set_token_id(
                hashBytes(m->Type() == slp::TxType::Genesis ? reversed(*h) : *m->TokenID()));
            // Genesis and mint put the whole new quantity on output 1 and may put a baton on
            // another. For a genesis of 1000 with its baton on 2, vout 1 gives 1000, vout 2 the
            // baton and vout 3 an error. A baton position of 0 can never match, as vout is at
            // least 1 here.
            if (vout == 1) {
                r->set_v1_token_amount(m->Quantity());
            } else if (vout == m->MintBatonVout()) {
                r->set_v1_mint_baton(true);
            } else {
                return notSlp();
            }
        }
        r->set_slp_txn_opreturn(str(e->SlpOpReturn));
        if (req.include_graphsearch_count()) {
            // Built afresh for each query, so hashes one query declares valid do not shorten the
            // search of another.
            slpgraphsearch::ValidityCache valid;
            for (const auto& v : q.graphsearch_valid_hashes()) {
                auto vh = hashFromBytes(v);
                if (!vh) {
                    return status(grpc::StatusCode::INTERNAL,
                                  fmt::format("graph search validity txid {}, error: {}", hexOf(v),
                                              vh.error()));
                }
                valid.insert(*vh);
            }
            // Fetched when a count is asked for, so plain validity queries work without the graph
            // database.
            auto gs = slpIndex->GetGraphSearchDb();
            if (!gs) return status(grpc::StatusCode::UNAVAILABLE, gs.error().Message());
            // The count includes the asked transaction itself: a send whose parent is its token's
            // genesis counts 2, and still 1 when the client lists that send as valid.
            auto found = (*gs)->Find(*h, e->TokenIDHash, valid);
            if (!found) return status(grpc::StatusCode::INTERNAL, found.error().Message());
            log().Infof("SLP graph search count is {} transactions for txid {}", found->size(), *h);
            r->set_graphsearch_txn_count(static_cast<uint32_t>(found->size()));
        }
    }
    return grpc::Status::OK;
}

// Returns the raw transactions a client needs to check the given one, leaving out history behind
// those it lists as valid. The service's own requirements are tested before the request's
// contents, so a client of a server that cannot serve searches gets UNAVAILABLE even for a
// malformed hash.
grpc::Status GrpcServer::GetSlpGraphSearch(const CallContext&,
                                           const pb::GetSlpGraphSearchRequest& req,
                                           pb::GetSlpGraphSearchResponse* resp) {
    if (!slpIndex || !slpIndex->GraphSearchEnabled()) {
        return status(grpc::StatusCode::UNAVAILABLE, "slpgraphsearch must be enabled");
    }
    if (!txIndex) {
        return status(grpc::StatusCode::UNAVAILABLE, "slpindex and txindex must be enabled");
    }
    // This handle ends with the if statement; it is here to report a database that cannot be used
    // yet before the request is parsed. The search takes its own handle further down and checks it
    // again.
    if (auto gs = slpIndex->GetGraphSearchDb(); !gs) {
        return status(grpc::StatusCode::UNAVAILABLE, gs.error().Message());
    }
    auto h = hashFromBytes(req.hash());
    if (!h) {
        return status(grpc::StatusCode::ABORTED,
                      fmt::format("graph search hash {}: {}", hexOf(req.hash()), h.error()));
    }
    log().Debugf("received graph search for txid: {}", *h);
    auto e = getSlpIndexEntry(*h);
    if (!e) {
        return status(
            grpc::StatusCode::ABORTED,
            fmt::format("txid is missing from slp validity set for txn: {}: {}", *h, e.error()));
    }
    auto gs = slpIndex->GetGraphSearchDb();
    if (!gs) return status(grpc::StatusCode::UNAVAILABLE, gs.error().Message());
    slpgraphsearch::ValidityCache valid;
    for (const auto& v : req.valid_hashes()) {
        auto vh = hashFromBytes(v);
        if (!vh) {
            // A malformed entry gives ABORTED here, while the same mistake in
            // GetSlpTrustedValidation gives INTERNAL. Clients can see the difference, and the
            // tests pin both codes.
            return status(grpc::StatusCode::ABORTED,
                          fmt::format("graph search validity cache invalid hash {}", hexOf(v)));
        }
        valid.insert(*vh);
    }
    auto found = (*gs)->Find(*h, e->TokenIDHash, valid);
    if (!found) return status(grpc::StatusCode::INTERNAL, found.error().Message());
    for (const auto& b : *found) resp->add_txdata(str(b));
    log().Infof("SLP graph search returned {} transactions for txid {}", found->size(), *h);
    return grpc::Status::OK;
}

}  // namespace vornrpc
