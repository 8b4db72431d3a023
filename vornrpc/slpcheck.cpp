// Whether a transaction is valid under the token rules, and whether it burns tokens
// its sender did not declare.
#include <fmt/format.h>

#include "base/bytes.h"
#include "vornrpc/log.h"
#include "vornrpc/marshal.h"
#include "vornrpc/server.h"

namespace vornrpc {

namespace {

using Burns = google::protobuf::RepeatedPtrField<pb::SlpRequiredBurn>;

grpc::Status status(grpc::StatusCode code, std::string msg) {
    return grpc::Status(code, std::move(msg));
}

// The request's hash and id fields are byte strings of free length. The size test comes first, as
// std::equal would otherwise read past the 32 bytes of h; a 31-byte value simply counts as
// unequal.
bool bytesEqual(const std::string& b, const chainhash::Hash& h) {
    return b.size() == 32 &&
           std::equal(b.begin(), b.end(), reinterpret_cast<const char*>(h.data()));
}

// A genesis or a mint whose baton sits on the spent output.
bool batonAt(const slp::Message& m, uint32_t vout) {
    return (m.Type() == slp::TxType::Genesis || m.Type() == slp::TxType::Mint) &&
           m.MintBatonVout() == vout;
}

}  // namespace

base::Result<SlpTxEntry> GrpcServer::getSlpIndexEntry(const chainhash::Hash& txHash) {
    if (!slpIndex) return std::unexpected(base::Errorf("slpindex required"));
    return slpIndex->GetSlpIndexEntry(txHash);
}

// Judges one input and returns two independent parts. Neither set: the output holds no tokens and
// no baton. Only err: the lookup or the parse failed, which callers take for an ordinary input and
// skip. Only entry: the message uses the input properly or a declared burn covers it. Both: tokens
// would be burned, and the code tells callers how, INVALID_ARGUMENT for a declaration that does
// not match and UNKNOWN for none at all. Callers must look at entry before err.
GrpcServer::burnCheck GrpcServer::getSlpIndexEntryAndCheckBurnOtherToken(
    const wire::OutPoint& outpoint, const Burns& burns, const slp::Message* txnSlpMsg,
    size_t inputIdx) {
    auto entry = getSlpIndexEntry(outpoint.Hash);
    if (!entry) return {std::nullopt, status(grpc::StatusCode::UNKNOWN, entry.error().Message())};
    auto stored = slp::ParseSlpScript(entry->SlpOpReturn);
    if (!stored) {
        return {
            std::nullopt,
            status(grpc::StatusCode::UNKNOWN,
                   "could not parse slpMsg from and existing db entry, this should never happen")};
    }
    auto value = stored->ValueOf(outpoint.Index);
    if (!value.IsMintBaton && (!value.Amount || *value.Amount == 0)) return {};

    // A null txnSlpMsg stands for a non-token transaction, which has no proper use for tokens, so
    // only a declared burn can clear the input.
    if (txnSlpMsg && txnSlpMsg->TokenType() == entry->SlpVersionType) {
        auto id = txnSlpMsg->TokenID();
        bool sameID = id && *id == entry->TokenIDHash;
        // A mint uses the baton properly only if it passes it on. With MintBatonVout 0 the baton
        // ends here, which counts as a burn and needs a declaration.
        if (txnSlpMsg->Type() == slp::TxType::Mint && sameID && batonAt(*stored, outpoint.Index) &&
            txnSlpMsg->MintBatonVout() >= 2) {
            return {std::move(*entry), std::nullopt};
        }
        // A send may take any amount of its own token but not the baton. Outputs of a stored Send
        // never hold one, so they pass without the baton test.
        if (txnSlpMsg->Type() == slp::TxType::Send && sameID &&
            (stored->Type() == slp::TxType::Send || !batonAt(*stored, outpoint.Index))) {
            return {std::move(*entry), std::nullopt};
        }
    }
    // The child and group token types differ, so the block above cannot accept this input. Exactly
    // one group token at input 0 may go into a child genesis; two fall through to the declared
    // burns.
    if (txnSlpMsg && txnSlpMsg->Type() == slp::TxType::Genesis &&
        txnSlpMsg->TokenType() == slp::TokenTypeNft1Child && inputIdx == 0 &&
        entry->SlpVersionType == slp::TokenTypeNft1Group) {
        if (value.Amount && *value.Amount == 1) {
            log().Debugf("allowed nft group token burn in {}", "");
            return {std::move(*entry), std::nullopt};
        }
    }
    // The first declaration for this outpoint decides, and a mismatch in it returns at once; later
    // ones are read only if it names no burn intention.
    for (const auto& burn : burns) {
        if (!burn.has_outpoint() || burn.outpoint().index() != outpoint.Index ||
            !bytesEqual(burn.outpoint().hash(), outpoint.Hash)) {
            continue;
        }
        if (!bytesEqual(burn.token_id(), entry->TokenIDHash)) {
            return {std::move(*entry),
                    status(grpc::StatusCode::INVALID_ARGUMENT,
                           "the requested burn token ID does not match the actual token ID")};
        }
        if (static_cast<uint32_t>(burn.token_type()) != entry->SlpVersionType) {
            return {std::move(*entry),
                    status(grpc::StatusCode::INVALID_ARGUMENT,
                           "the requested burn token version type does not match the actual "
                           "token version type")};
        }
        switch (burn.burn_intention_case()) {
            case pb::SlpRequiredBurn::kMintBatonVout:
                if (stored->Type() == slp::TxType::Send) {
                    return {std::move(*entry),
                            status(grpc::StatusCode::INVALID_ARGUMENT,
                                   "the requested burn outpoint is not a minting baton")};
                }
                if (stored->MintBatonVout() != burn.mint_baton_vout()) {
                    return {std::move(*entry),
                            status(grpc::StatusCode::INVALID_ARGUMENT,
                                   "the requested burn minting baton vout is incorrect")};
                }
                return {std::move(*entry), std::nullopt};
            case pb::SlpRequiredBurn::kAmount:
                // Inputs the message spends itself have returned above, so what gets here is lost
                // whole and the amount must be exact: 40 for an output of 40. A partial burn in a
                // send of its own token is settled by the sums in checkTransactionSlpValidity.
                if (value.Amount && *value.Amount != burn.amount()) {
                    return {std::move(*entry),
                            status(grpc::StatusCode::INVALID_ARGUMENT,
                                   "the requested burn amount does not match the amount to be "
                                   "burned")};
                }
                return {std::move(*entry), std::nullopt};
            default:
                continue;
        }
    }
    return {std::move(*entry), status(grpc::StatusCode::UNKNOWN, "token burn from wrong token id")};
}

// Reads the message from output 0, then goes through the inputs by message type.
// disableErrorResponse turns a broken rule into an OK status with is_valid false and a reason;
// otherwise it becomes an error status. For token messages useSafe adds refusals for undeclared
// burns and for missing outputs, which the plain token rules let pass. resp is filled only where
// OK is returned.
grpc::Status GrpcServer::checkTransactionSlpValidity(const wire::MsgTx& tx, const Burns& burns,
                                                     bool disableErrorResponse, bool useSafe,
                                                     pb::CheckSlpTransactionResponse* resp) {
    if (tx.TxOut.empty())
        return status(grpc::StatusCode::INVALID_ARGUMENT, "transaction has no outputs");
    auto bestHeight = [&] { return chain ? chain->BestSnapshot()->Height : 0; };
    auto valid = [&] {
        resp->set_is_valid(true);
        resp->set_best_height(bestHeight());
        return grpc::Status::OK;
    };
    // A rule violation: an invalid answer, or the status error.
    auto invalid = [&](std::string reason, grpc::Status err) {
        if (!disableErrorResponse) return err;
        resp->set_is_valid(false);
        resp->set_invalid_reason(std::move(reason));
        resp->set_best_height(bestHeight());
        return grpc::Status::OK;
    };
    auto aborted = [](std::string msg) {
        return status(grpc::StatusCode::ABORTED, std::move(msg));
    };
    // A declared burn that does not match its outpoint is a malformed request: an
    // error in both modes.
    auto wrongToken = [&](const grpc::Status& err) {
        if (err.error_code() == grpc::StatusCode::INVALID_ARGUMENT) return err;
        std::string r = "transaction includes slp token burn with an input from the wrong token";
        return invalid(r, aborted(fmt::format("{}, use SlpRequiredBurn to allow burns: {}", r,
                                              err.error_message())));
    };
    auto txHash = tx.TxHash();

    auto msg = slp::ParseSlpScript(tx.TxOut[0].PkScript);
    if (!msg) {
        // A script that carries the token marker but does not parse is a broken token transaction;
        // any other is a plain one, whose inputs are still searched for tokens.
        if (isMaybeSlpTransaction(tx)) {
            auto r = fmt::format("error parsing scriptPubKey as slp metadata, {}",
                                 msg.error().Message());
            return invalid(r, aborted(r));
        }
        for (size_t i = 0; i < tx.TxIn.size(); ++i) {
            const auto& op = tx.TxIn[i].PreviousOutPoint;
            // Output 0 is where the message itself sits, so it holds no tokens and needs no
            // lookup.
            if (op.Index == 0) continue;
            auto c = getSlpIndexEntryAndCheckBurnOtherToken(op, burns, nullptr, i);
            // An error without an entry only says that the input is not a known token output.
            // useSafe plays no part here: a plain transaction that spends tokens without declaring
            // it is refused either way.
            if (c.entry && c.err) {
                if (c.err->error_code() == grpc::StatusCode::INVALID_ARGUMENT) return *c.err;
                return invalid("non-slp transaction, includes valid slp inputs",
                               aborted(c.err->error_message()));
            }
        }
        // This is an answer and not a violation, so the status is OK even with
        // disableErrorResponse false; callers have to read is_valid too.
        resp->set_is_valid(false);
        resp->set_invalid_reason("non-slp transaction");
        resp->set_best_height(bestHeight());
        return grpc::Status::OK;
    }

    // At least 1, since an empty output list was refused on entry; the subtraction in the Send
    // case relies on that.
    const auto nOut = tx.TxOut.size();
    auto missingOutputs = [&](std::string_view sep) {
        std::string r = "transaction is missing outputs";
        return invalid(r, aborted(fmt::format("transaction includes slp token burn{} {}", sep, r)));
    };
    auto missingBaton = [&] {
        std::string r = "transaction is missing mint baton output";
        return invalid(r, aborted(fmt::format("transaction includes slp token burn: {}", r)));
    };
    // Only inputs of the message's own token count towards it; every other token's
    // inputs are burned and fund nothing.
    auto ownToken = [&](const SlpTxEntry& e) {
        auto id = msg->TokenID();
        return id && *id == e.TokenIDHash && e.SlpVersionType == msg->TokenType();
    };
    auto parseStored = [&](const SlpTxEntry& e,
                           const wire::OutPoint& op) -> base::Result<slp::Message> {
        auto m = slp::ParseSlpScript(e.SlpOpReturn);
        if (!m) {
            return std::unexpected(
                base::Errorf("could not parse previously stored slp entry {} having slp message {}",
                             op.String(), base::HexEncode(e.SlpOpReturn)));
        }
        return m;
    };

    switch (msg->Type()) {
        case slp::TxType::Genesis: {
            for (size_t i = 0; i < tx.TxIn.size(); ++i) {
                const auto& op = tx.TxIn[i].PreviousOutPoint;
                auto c = getSlpIndexEntryAndCheckBurnOtherToken(op, burns, &*msg, i);
                if (!c.entry) continue;
                // Without useSafe the burn is let through and the scan goes on.
                if (c.err && useSafe) return wrongToken(*c.err);
                if (i == 0 && msg->TokenType() == slp::TokenTypeNft1Child) {
                    if (c.entry->SlpVersionType != slp::TokenTypeNft1Group) {
                        return invalid("missing nft group input",
                                       aborted("missing nft group input"));
                    }
                    auto group = slp::ParseSlpScript(c.entry->SlpOpReturn);
                    if (!group) {
                        return aborted(fmt::format("could not parse group input in {}", txHash));
                    }
                    auto v = group->ValueOf(op.Index);
                    // One or more is enough here. Spending 2 passes without useSafe, while with it
                    // an undeclared 2 has already been refused above, where exactly 1 is allowed.
                    if (!v.Amount || *v.Amount < 1) {
                        return invalid("insufficient nft group tokens burned",
                                       aborted("insufficient nft group tokens burned"));
                    }
                }
            }
            if (useSafe) {
                if (nOut < 2) return missingOutputs(",");
                auto baton = msg->MintBatonVout();
                // Values below 2 mean no baton. With baton 2 a third output must exist: 2 outputs
                // fail, 3 pass.
                if (baton >= 2 && baton >= nOut) return missingBaton();
            }
            return valid();
        }
        case slp::TxType::Mint: {
            bool hasBaton = false;
            for (size_t i = 0; i < tx.TxIn.size(); ++i) {
                const auto& op = tx.TxIn[i].PreviousOutPoint;
                auto c = getSlpIndexEntryAndCheckBurnOtherToken(op, burns, &*msg, i);
                if (!c.entry) continue;
                if (c.err && useSafe) return wrongToken(*c.err);
                auto stored = parseStored(*c.entry, op);
                if (!stored) return status(grpc::StatusCode::INTERNAL, stored.error().Message());
                // Both tests are needed: without useSafe a baton of token B reaches this line, yet
                // it must not authorize a mint of A.
                if (ownToken(*c.entry) && batonAt(*stored, op.Index)) hasBaton = true;
            }
            if (!hasBaton) return invalid("missing valid baton", aborted("missing valid baton"));
            if (useSafe) {
                if (nOut <= 1) return missingOutputs(",");
                auto baton = msg->MintBatonVout();
                if (baton >= 2 && baton >= nOut) return missingBaton();
            }
            return valid();
        }
        case slp::TxType::Send: {
            slp::Amount inputVal = 0;
            for (size_t i = 0; i < tx.TxIn.size(); ++i) {
                const auto& op = tx.TxIn[i].PreviousOutPoint;
                auto c = getSlpIndexEntryAndCheckBurnOtherToken(op, burns, &*msg, i);
                if (!c.entry) continue;
                if (c.err && useSafe) return wrongToken(*c.err);
                auto stored = parseStored(*c.entry, op);
                if (!stored) return status(grpc::StatusCode::INTERNAL, stored.error().Message());
                if (!ownToken(*c.entry)) continue;
                if (auto v = stored->ValueOf(op.Index); v.Amount) inputVal += *v.Amount;
            }
            slp::Amount outputVal = msg->TotalOutput();
            // Checked with and without useSafe. With it off, a send of 60 A funded by 100 B
            // arrives here with an input sum of 0.
            if (inputVal < outputVal) {
                std::string r = "outputs greater than inputs";
                return invalid(r, aborted(fmt::format("invalid slp: {}", r)));
            }
            if (inputVal > outputVal && useSafe) {
                if (burns.empty()) {
                    return invalid("inputs are greater than outputs",
                                   aborted("inputs greater than outputs"));
                }
                // Burns of other tokens do not come out of this token's inputs.
                slp::Amount burnAmt = 0;
                // TokenID can be dereferenced here: inputVal is above zero, so ownToken has
                // matched an input, which takes an id.
                for (const auto& b : burns) {
                    if (b.burn_intention_case() == pb::SlpRequiredBurn::kAmount &&
                        bytesEqual(b.token_id(), *msg->TokenID()) &&
                        static_cast<uint32_t>(b.token_type()) == msg->TokenType()) {
                        burnAmt += b.amount();
                    }
                }
                // The declared burn must close the gap exactly. With 100 in and 60 out, a burn of
                // 40 leaves 60 and passes, 30 leaves 70 and is too low, 50 leaves 50 and is too
                // high.
                slp::Amount used = inputVal - burnAmt;
                if (used != outputVal) {
                    auto r = fmt::format("specified burn ammount {} is too {}", burnAmt.str(),
                                         used < outputVal ? "high" : "low");
                    return invalid(
                        r, aborted(fmt::format("{}, use SlpRequiredBurn to allow burns", r)));
                }
            }
            // Amounts are matched to the outputs after output 0, so 3 amounts need 4 outputs; with
            // 3 outputs, 2 is less than 3 and the last amount would land nowhere.
            if (useSafe && nOut - 1 < msg->Amounts().size()) return missingOutputs(",");
            return valid();
        }
    }
    return status(grpc::StatusCode::INTERNAL,
                  fmt::format("an unknown error occured checking transaction {}", txHash));
}

// Asks for verdicts as answers by passing true for disableErrorResponse; useSafe is on unless the
// request wants the spec judgement.
grpc::Status GrpcServer::CheckSlpTransaction(const CallContext&,
                                             const pb::CheckSlpTransactionRequest& req,
                                             pb::CheckSlpTransactionResponse* resp) {
    // Checked up front, because without an index each lookup would fail and token inputs would
    // pass for ordinary ones.
    if (!slpIndex) return status(grpc::StatusCode::UNAVAILABLE, "slpindex required");
    wire::MsgTx tx;
    base::BytesReader r(base::ByteSpan(reinterpret_cast<const uint8_t*>(req.transaction().data()),
                                       req.transaction().size()));
    if (tx.VornDecode(r, 70016, wire::BaseEncoding)) {
        return status(grpc::StatusCode::INVALID_ARGUMENT, "unable to deserialize transaction");
    }
    // The check itself refuses only an empty output list, so missing inputs have to be caught
    // here.
    if (tx.TxIn.empty() || tx.TxOut.empty()) {
        return status(grpc::StatusCode::INVALID_ARGUMENT,
                      "transaction is missing inputs or outputs");
    }
    return checkTransactionSlpValidity(tx, req.required_slp_burns(), true,
                                       !req.use_spec_validity_judgement(), resp);
}

}  // namespace vornrpc
