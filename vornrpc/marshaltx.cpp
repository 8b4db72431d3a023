// Transactions, blocks and CashTokens data as API messages, with the token records
// of their outputs.
#include <fmt/format.h>

#include <set>

#include "base/bytes.h"
#include "txscript/opcode.h"
#include "txscript/standard.h"
#include "vornrpc/log.h"
#include "vornrpc/marshal.h"
#include "vornrpc/server.h"
#include "vornutil/address.h"

namespace vornrpc {

namespace {

std::string hashBytes(const chainhash::Hash& h) {
    return std::string(reinterpret_cast<const char*>(h.data()), 32);
}

std::string str(base::ByteSpan b) { return std::string(b.begin(), b.end()); }

// Turns a hash from token-message byte order into transaction-hash order or back; applying it
// twice gives the first value again.
chainhash::Hash reversed(const chainhash::Hash& h) {
    chainhash::Hash r;
    std::reverse_copy(h.bytes.begin(), h.bytes.end(), r.bytes.begin());
    return r;
}

// marshalTransaction compares the parser's error text with this string, so the two must match to
// the letter. If the parser's wording changes, such messages are reported as SLP_PARSE_ERROR
// instead.
constexpr std::string_view unsupportedVersion =
    "token_type not token-type1, nft1-group, or nft1-child";

// The class name and first address of a locking script, both empty on an error.
void classAndAddress(base::ByteSpan script, const chaincfg::Params& params, std::string* cls,
                     std::string* addr) {
    // On an error the strings are not touched, so they end up empty only because the caller passes
    // fields that have not been set.
    auto a = txscript::ExtractPkScriptAddrs(script, params);
    if (!a) return;
    *cls = a->Class == txscript::NullDataTy ? "datacarrier" : txscript::String(a->Class);
    // A script with several addresses, such as a bare multisig, reports just the first.
    if (!a->Addresses.empty() && a->Addresses.front())
        *addr = a->Addresses.front()->EncodeAddress();
}

}  // namespace

pb::SlpTokenType slpTokenType(uint16_t t) {
    switch (t) {
        case slp::TokenTypeFungible:
            return pb::V1_FUNGIBLE;
        case slp::TokenTypeNft1Child:
            return pb::V1_NFT1_CHILD;
        case slp::TokenTypeNft1Group:
            return pb::V1_NFT1_GROUP;
        default:
            return pb::VERSION_NOT_SET;
    }
}

// In the genesis and send cases the last branch takes any type that is neither fungible nor child,
// so a newly supported token type would be reported as a group until it gets its own branch.
pb::SlpAction slpActionOf(const slp::Message& m) {
    auto t = m.TokenType();
    switch (m.Type()) {
        case slp::TxType::Genesis:
            return t == slp::TokenTypeFungible    ? pb::SLP_V1_GENESIS
                   : t == slp::TokenTypeNft1Child ? pb::SLP_V1_NFT1_UNIQUE_CHILD_GENESIS
                                                  : pb::SLP_V1_NFT1_GROUP_GENESIS;
        case slp::TxType::Mint:
            return t == slp::TokenTypeFungible    ? pb::SLP_V1_MINT
                   : t == slp::TokenTypeNft1Group ? pb::SLP_V1_NFT1_GROUP_MINT
                                                  : pb::NON_SLP;
        case slp::TxType::Send:
            return t == slp::TokenTypeFungible    ? pb::SLP_V1_SEND
                   : t == slp::TokenTypeNft1Child ? pb::SLP_V1_NFT1_UNIQUE_CHILD_SEND
                                                  : pb::SLP_V1_NFT1_GROUP_SEND;
    }
    return pb::NON_SLP;
}

pb::CashToken getPbCashTokenDataFromTokenData(const wire::TokenData& td) {
    pb::CashToken ct;
    ct.set_category_id(std::string(td.CategoryID.begin(), td.CategoryID.end()));
    ct.set_amount(td.Amount);
    ct.set_commitment(str(td.Commitment));
    // The bit field travels as a string of exactly one byte, even when that byte is zero.
    ct.set_bitfield(std::string(1, static_cast<char>(td.BitField)));
    return ct;
}

// The input comes back whole in three cases: the split failed, nothing was left after it, or there
// was no token data. Only the first sets Err, so a missing Token alone does not mean an error.
pbScriptSplit getPbCashTokenDataFormPkScriptIfExists(base::ByteSpan full) {
    wire::TokenData td;
    auto rest = td.SeparateTokenDataFromPKScriptIfExists(full, 0);
    if (!rest) return {base::Bytes(full.begin(), full.end()), std::nullopt, rest.error()};
    if (rest->empty()) return {base::Bytes(full.begin(), full.end()), std::nullopt, {}};
    if (td.IsEmpty()) return {base::Bytes(full.begin(), full.end()), std::nullopt, {}};
    return {std::move(*rest), getPbCashTokenDataFromTokenData(td), {}};
}

// Decimals are stated only in a token's genesis message, and the token id is the hash of that
// genesis transaction. The id is therefore reversed into transaction-hash order, the index entry
// is fetched under it, and its stored output 0 script is parsed again.
base::Result<int> GrpcServer::getDecimalsForTokenID(const chainhash::Hash& tokenID) {
    auto h = reversed(tokenID);
    auto e = getSlpIndexEntry(h);
    if (!e) {
        log().Criticalf("Failed to fetch slp entry for {}, with error: {}, with error: {}", h,
                        e.error(), e.error());
        return std::unexpected(e.error());
    }
    auto m = slp::ParseSlpScript(e->SlpOpReturn);
    if (!m) {
        log().Criticalf("Failed to parse slp message for {}, with error: {}", h, m.error());
        return std::unexpected(m.error());
    }
    // The message may parse and still be a mint or send, for which AsGenesis gives null; this test
    // must stay ahead of the dereference below.
    if (!m->AsGenesis()) {
        return std::unexpected(base::Errorf("token {} has no genesis entry", tokenID));
    }
    return m->AsGenesis()->Decimals;
}

// Describes the token held by one output, going by the index entry of its transaction. The entry's
// message says what the output holds, and decimals come from that message or from the token's
// genesis. Output 0 is refused because it holds the message itself. Inputs pass a null script and
// so get no token address.
base::Result<pb::SlpToken> GrpcServer::getSlpToken(const chainhash::Hash& txHash, uint32_t vout,
                                                   const base::Bytes* script) {
    if (!slpIndex) return std::unexpected(base::Errorf("slpindex required"));
    if (vout == 0) return std::unexpected(base::Errorf("vout=0 is out of range for getSlpToken"));
    auto e = getSlpIndexEntry(txHash);
    if (!e) return std::unexpected(e.error());
    auto m = slp::ParseSlpScript(e->SlpOpReturn);
    if (!m) {
        log().Criticalf(
            "Failed to parse an slp entry message stored in the index db for txn: {}, this should "
            "never happen.",
            txHash);
        return std::unexpected(m.error());
    }
    bool baton = false;
    int decimals = 0;
    switch (m->Type()) {
        case slp::TxType::Genesis:
            // Genesis puts its quantity on output 1 and the baton on the output it names. With the
            // baton at 2, outputs 1 and 2 pass and 3 is refused. A baton output of 0 cannot match,
            // since vout 0 was turned away above.
            baton = vout == m->MintBatonVout();
            if (!baton && vout != 1) {
                return std::unexpected(base::Errorf("vout is out of range for slp genesis"));
            }
            decimals = m->AsGenesis()->Decimals;
            break;
        case slp::TxType::Mint: {
            baton = vout == m->MintBatonVout();
            if (!baton && vout != 1)
                return std::unexpected(base::Errorf("vout is out of range for slp mint"));
            // A mint message does not carry the decimals, so this costs a second index lookup, and
            // its failure fails the whole call.
            auto d = getDecimalsForTokenID(e->TokenIDHash);
            if (!d) return std::unexpected(d.error());
            decimals = *d;
            break;
        }
        case slp::TxType::Send: {
            // The amounts belong to outputs 1 onwards, so the count is also the last valid output:
            // with amounts 5 and 7, outputs 1 and 2 pass and 3 is refused.
            if (vout > m->Amounts().size()) {
                return std::unexpected(
                    base::Errorf("vout is out of range for slp send transaction"));
            }
            auto d = getDecimalsForTokenID(e->TokenIDHash);
            if (!d) return std::unexpected(d.error());
            decimals = *d;
            break;
        }
    }
    pb::SlpToken t;
    t.set_token_id(hashBytes(e->TokenIDHash));
    auto v = m->ValueOf(vout);
    // A baton reports amount 0 with its flag set. marshalTransaction relies on the pair to tell a
    // baton from an output that holds nothing.
    t.set_amount(baton || !v.Amount ? 0 : static_cast<uint64_t>(*v.Amount & UINT64_MAX));
    t.set_is_mint_baton(baton);
    t.set_decimals(static_cast<uint32_t>(decimals));
    t.set_slp_action(slpActionOf(*m));
    t.set_token_type(slpTokenType(m->TokenType()));
    if (script && chainParams) {
        auto a = txscript::ExtractPkScriptAddrs(*script, *chainParams);
        // An address is given only when the script yields exactly one. If its conversion fails,
        // that is logged and the token is still returned without it.
        if (a && a->Addresses.size() == 1) {
            auto slpAddr = vornutil::ConvertCashToSlpAddress(a->Addresses.front(), *chainParams);
            if (slpAddr) {
                t.set_address((*slpAddr)->EncodeAddress());
            } else {
                log().Criticalf("{}", slpAddr.error());
            }
        }
    }
    return t;
}

pb::BlockInfo marshalBlockInfo(const vornutil::Block& block, int32_t confirmations,
                               std::chrono::sys_seconds medianTime,
                               const chaincfg::Params& params) {
    const auto& h = block.MsgBlock()->Header;
    pb::BlockInfo info;
    info.set_hash(hashBytes(block.Hash()));
    // The height is read from the block object, not looked up, so it must have been set before the
    // call.
    info.set_height(block.Height());
    info.set_version(h.Version);
    info.set_previous_block(hashBytes(h.PrevBlock));
    info.set_merkle_root(hashBytes(h.MerkleRoot));
    info.set_timestamp(h.Timestamp.time_since_epoch().count());
    info.set_bits(h.Bits);
    info.set_nonce(h.Nonce);
    info.set_confirmations(confirmations);
    info.set_difficulty(getDifficultyRatio(h.Bits, params));
    info.set_size(block.MsgBlock()->SerializeSize());
    info.set_median_time(medianTime.time_since_epoch().count());
    return info;
}

// The steps depend on each other. The parsed message and its token id come first, then the index's
// verdict, which decides how inputs are counted, and the input total and flags feed the burn
// checks at the end. Failures on the way are logged or recorded in the reply, and the remaining
// fields are still filled.
pb::Transaction marshalTransaction(const vornutil::Tx& tx, int32_t confirmations,
                                   const wire::BlockHeader* blockHeader, int32_t blockHeight,
                                   GrpcServer& s) {
    const wire::MsgTx& mtx = *tx.MsgTx();
    const auto& txHash = tx.Hash();
    pb::Transaction out;
    // Taking the mutable pointer creates the submessage, so even a transaction without a token
    // message carries one.
    auto* info = out.mutable_slp_transaction_info();
    std::optional<slp::Message> msg;
    chainhash::Hash tokenID;

    // 1. The token message.
    if (!isMaybeSlpTransaction(mtx)) {
        info->set_slp_action(pb::NON_SLP);
    } else if (auto m = slp::ParseSlpScript(mtx.TxOut[0].PkScript); !m) {
        // A script that passed the quick screen can still fail here, because the screen accepts
        // the marker bytes anywhere in output 0.
        if (m.error().Message() == unsupportedVersion) {
            info->set_slp_action(pb::SLP_UNSUPPORTED_VERSION);
        } else {
            info->set_slp_action(pb::SLP_PARSE_ERROR);
            info->set_parse_error(m.error().Message());
        }
    } else {
        msg = std::move(*m);
        // The transaction's own hash is passed because a genesis message contains no token id; the
        // genesis hash serves as the id.
        tokenID = slp::TokenIDOf(*msg, txHash);
        info->set_token_id(hashBytes(tokenID));
        info->set_slp_action(slpActionOf(*msg));
        switch (msg->Type()) {
            case slp::TxType::Genesis: {
                const auto& g = *msg->AsGenesis();
                // The child form has no baton or quantity field. Its group id is not in the
                // message either and is added from the index in step 2.
                if (msg->TokenType() == slp::TokenTypeNft1Child) {
                    auto* md = info->mutable_v1_nft1_child_genesis();
                    md->set_name(str(g.Name));
                    md->set_ticker(str(g.Ticker));
                    md->set_document_url(str(g.DocumentURI));
                    md->set_document_hash(str(g.DocumentHash));
                    md->set_decimals(g.Decimals);
                } else {
                    auto* md = info->mutable_v1_genesis();
                    md->set_name(str(g.Name));
                    md->set_ticker(str(g.Ticker));
                    md->set_document_url(str(g.DocumentURI));
                    md->set_document_hash(str(g.DocumentHash));
                    md->set_decimals(g.Decimals);
                    md->set_mint_baton_vout(g.MintBatonVout);
                    md->set_mint_amount(g.Quantity);
                }
                break;
            }
            case slp::TxType::Mint:
                // A child mint gets no metadata, in line with slpActionOf, which reports it as
                // NON_SLP.
                if (msg->TokenType() != slp::TokenTypeNft1Child) {
                    auto* md = info->mutable_v1_mint();
                    md->set_mint_baton_vout(msg->MintBatonVout());
                    md->set_mint_amount(msg->Quantity());
                }
                break;
            case slp::TxType::Send:
                if (msg->TokenType() == slp::TokenTypeNft1Child) {
                    // Called for its effect: it marks the empty submessage as present, which step
                    // 2 tests before writing the group id.
                    info->mutable_v1_nft1_child_send();
                } else {
                    auto* md = info->mutable_v1_send();
                    for (auto a : msg->Amounts()) md->add_amounts(a);
                }
                break;
        }
    }

    // 2. Validity from the token index.
    if (s.slpIndex) {
        // A missing entry is the normal case for ordinary transactions, hence the debug level. The
        // judgement then keeps its default value.
        auto e = s.getSlpIndexEntry(txHash);
        if (!e) {
            log().Debugf("slp entry does not exist for {}", txHash);
        } else {
            info->set_validity_judgement(pb::SlpTransactionInfo::VALID);
            // The group id is kept in the token's metadata, not in the entry. Each failure below
            // is logged and leaves the field empty, but the transaction stays marked valid.
            if (e->SlpVersionType == slp::TokenTypeNft1Child) {
                auto md = s.slpIndex->GetTokenMetadata(*e);
                if (!md) {
                    auto text = fmt::format(
                        "missing group id metadata for nft child txid {}, tokenId: {}, "
                        "tokenIdHash: {}, {}",
                        txHash, e->TokenID, base::HexEncode(e->TokenIDHash.bytes), md.error());
                    log().Critical(text);
                    log().Debug(text);
                } else if (!md->NftGroupID) {
                    log().Criticalf("missing group id in token metadata for nft child {}", txHash);
                } else if (info->has_v1_nft1_child_genesis()) {
                    info->mutable_v1_nft1_child_genesis()->set_group_token_id(
                        hashBytes(*md->NftGroupID));
                } else if (info->has_v1_nft1_child_send()) {
                    info->mutable_v1_nft1_child_send()->set_group_token_id(
                        hashBytes(*md->NftGroupID));
                } else {
                    log().Criticalf("slpInfo has wrong TxMetadata type for nft child {}", txHash);
                }
            }
        }
    }
    // Validity rests on the index entry alone, not on the message having parsed. Without a token
    // index it is false for every transaction.
    bool isValid = info->validity_judgement() == pb::SlpTransactionInfo::VALID;

    // 3. Base fields.
    out.set_hash(hashBytes(txHash));
    out.set_version(mtx.Version);
    out.set_lock_time(mtx.LockTime);
    out.set_size(mtx.SerializeSize());
    out.set_confirmations(confirmations);
    // A pool transaction has no header, so its timestamp, block hash and height stay unset.
    if (blockHeader) {
        out.set_timestamp(blockHeader->Timestamp.time_since_epoch().count());
        out.set_block_hash(hashBytes(blockHeader->BlockHash()));
        out.set_block_height(blockHeight);
    }

    // A set keeps each flag once however many inputs raise it, and yields them in ascending order
    // of their enum values.
    std::set<int> flags;
    slp::Amount inputTotal = 0;
    // 4. Inputs.
    for (size_t i = 0; i < mtx.TxIn.size(); ++i) {
        const auto& in = mtx.TxIn[i];
        auto* pin = out.add_inputs();
        pin->set_index(static_cast<uint32_t>(i));
        pin->mutable_outpoint()->set_hash(hashBytes(in.PreviousOutPoint.Hash));
        pin->mutable_outpoint()->set_index(in.PreviousOutPoint.Index);
        pin->set_signature_script(str(in.SignatureScript));
        pin->set_sequence(in.Sequence);
        // Fails for inputs that carry no token, and for all inputs when there is no token index.
        // Such an input is still listed, just without token data, and does not take part in the
        // burn checks.
        auto tok = s.getSlpToken(in.PreviousOutPoint.Hash, in.PreviousOutPoint.Index, nullptr);
        if (!tok) {
            log().Debugf("error: {} (input {}:{})", tok.error(), in.PreviousOutPoint.Hash,
                         in.PreviousOutPoint.Index);
            continue;
        }
        *pin->mutable_slp_token() = *tok;
        // An output with neither an amount nor a baton has nothing that could be burned.
        if (tok->amount() == 0 && !tok->is_mint_baton()) continue;
        if (isValid) {
            auto msgType = msg ? slpTokenType(msg->TokenType()) : pb::VERSION_NOT_SET;
            // Both the id and the type must match. If the message is for token A and the inputs
            // hold 30 of A and 5 of B, the total becomes 30 and the 5 raise the other-token flag.
            // A baton of the same token adds 0.
            if (tok->token_id() == hashBytes(tokenID) && tok->token_type() == msgType) {
                inputTotal += tok->amount();
            } else {
                flags.insert(pb::SlpTransactionInfo::BURNED_INPUTS_OTHER_TOKEN);
            }
        } else if (!msg) {
            // Tokens were spent by a transaction with no readable token message, so nothing passes
            // them on.
            flags.insert(pb::SlpTransactionInfo::BURNED_INPUTS_BAD_OPRETURN);
        }
    }

    // 5. Outputs.
    for (size_t i = 0; i < mtx.TxOut.size(); ++i) {
        const auto& o = mtx.TxOut[i];
        base::Bytes script(o.PkScript.begin(), o.PkScript.end());
        wire::TokenData td = o.TokenData;
        // The token prefix may still be in front of the script. It is split off here so that the
        // script field, class, address and disassembly below all see the bare locking script.
        if (!script.empty() && script[0] == wire::PREFIX_BYTE) {
            wire::TokenData split;
            auto rest = split.SeparateTokenDataFromPKScriptIfExists(script, 0);
            if (rest) {
                // Script and token data are replaced together. If the split fails, both keep their
                // earlier values and the output is still reported.
                script = std::move(*rest);
                td = split;
            } else {
                log().Debugf("could not parse token data for {} index: {}", txHash, i);
            }
        }
        auto* po = out.add_outputs();
        po->set_index(static_cast<uint32_t>(i));
        po->set_value(o.Value);
        po->set_pubkey_script(str(script));
        // Output 0 ends up in the debug branch every time, since getSlpToken refuses it. The bare
        // script is passed so that the token address can be derived.
        auto tok = s.getSlpToken(txHash, static_cast<uint32_t>(i), &script);
        if (tok) {
            *po->mutable_slp_token() = *tok;
        } else {
            log().Debugf("no token stored for {} index: {}", txHash, i);
        }
        if (!td.IsEmpty()) *po->mutable_cash_token() = getPbCashTokenDataFromTokenData(td);
        if (s.chainParams) {
            classAndAddress(script, *s.chainParams, po->mutable_script_class(),
                            po->mutable_address());
        }
        base::Error derr;
        auto dis = txscript::DisasmString(script, &derr);
        // A script that does not disassemble cleanly leaves the field unset rather than holding a
        // partial text.
        if (!derr) po->set_disassembled_script(dis);
    }

    // 6. Burn flags.
    if (s.slpIndex) {
        // Counts the outputs after the message output, which is also the highest output index. The
        // test for empty avoids wrapping below zero.
        size_t spare = mtx.TxOut.empty() ? 0 : mtx.TxOut.size() - 1;
        if (!isValid && msg && msg->Type() == slp::TxType::Send) {
            if (spare < msg->Amounts().size())
                flags.insert(pb::SlpTransactionInfo::BURNED_OUTPUTS_MISSING_BCH_VOUT);
            if (msg->TotalOutput() > inputTotal)
                flags.insert(pb::SlpTransactionInfo::BURNED_INPUTS_OUTPUTS_TOO_HIGH);
        } else if (isValid && msg) {
            if (msg->Type() == slp::TxType::Send) {
                // With 3 outputs, 2 can hold tokens; a send listing 3 amounts has no output for
                // the last one, and the flag is raised.
                if (spare < msg->Amounts().size()) {
                    flags.insert(pb::SlpTransactionInfo::BURNED_OUTPUTS_MISSING_BCH_VOUT);
                }
                // Whatever the outputs do not claim is lost: with 100 going in and 90 sent, 10 are
                // burned and the flag is raised.
                if (inputTotal > msg->TotalOutput()) {
                    flags.insert(pb::SlpTransactionInfo::BURNED_INPUTS_GREATER_THAN_OUTPUTS);
                }
            } else if (spare < msg->MintBatonVout()) {
                // Reached for genesis and mint messages whose baton output does not exist: with 2
                // outputs the highest index is 1, so a baton at 2 is flagged. A baton output of 0
                // can never raise it.
                flags.insert(pb::SlpTransactionInfo::BURNED_OUTPUTS_MISSING_BCH_VOUT);
            }
        }
        for (int f : flags) info->add_burn_flags(static_cast<pb::SlpTransactionInfo::BurnFlags>(f));
    }
    return out;
}

}  // namespace vornrpc
