/*
 * Keeps a map of parsed transactions for each token and walks it backwards through the inputs,
 * collecting serialized bytes. AddTxn parses output 0 once and stores the outcome as a rule beside
 * the transaction; Find then asks the rule of the parent, not of the spender, whether the spent
 * output leads on. Db's lock guards the map of graphs and the state, and each graph's own lock
 * guards its nodes; a walk holds neither between lookups. The state is kept apart from this:
 * neither AddTxn nor Find consults it.
 */
#include "blockchain/slpgraphsearch/slpgraphsearch.h"

#include <fmt/format.h>

#include <mutex>

#include "base/io.h"

namespace slpgraphsearch {

namespace internal {

// Output 0 of a token transaction is its OP_RETURN, which nothing spends, so an input
// naming it never leads on, whatever the message's fields hold.
bool outputRule::follows(uint32_t vout) const {
    // Amount i of a SEND belongs to output i + 1: with two amounts, outputs 1 and 2 lead on and
    // output 3 does not.
    if (kind == slp::TxType::Send) return vout >= 1 && vout <= amounts;
    if (vout == 1) return hasQuantity;
    // A baton of 0 stands for no baton, so it is ruled out first; otherwise an input naming output
    // 0 would match it.
    return mintBatonVout != 0 && vout == mintBatonVout;
}

std::shared_ptr<const txNode> tokenGraph::getTxn(const chainhash::Hash& hash) const {
    std::shared_lock lock(mu_);
    auto it = graph_.find(hash);
    return it == graph_.end() ? nullptr : it->second;
}

void tokenGraph::addTxn(const chainhash::Hash& hash, std::shared_ptr<const txNode> node) {
    std::unique_lock lock(mu_);
    graph_.insert_or_assign(hash, std::move(node));
}

size_t tokenGraph::size() const {
    std::shared_lock lock(mu_);
    return graph_.size();
}

}  // namespace internal

bool Db::IsLoaded() const {
    std::shared_lock lock(mu_);
    return state_ == stateLoaded || state_ == stateReady;
}

bool Db::IsReady() const {
    std::shared_lock lock(mu_);
    return state_ == stateReady;
}

base::Error Db::SetLoaded() {
    std::unique_lock lock(mu_);
    if (state_ == stateLoaded) return {};
    if (state_ != stateCreated) {
        return base::Errorf("slp gs db was not set to loaded with current state is {}", state_);
    }
    state_ = stateLoaded;
    return {};
}

base::Error Db::SetReady() {
    std::unique_lock lock(mu_);
    if (state_ == stateReady) return {};
    if (state_ != stateLoaded) {
        return base::Errorf("slp gs db was not set to ready with current state is {}", state_);
    }
    state_ = stateReady;
    return {};
}

std::shared_ptr<internal::tokenGraph> Db::findTokenGraph(const chainhash::Hash& tokenID) const {
    std::shared_lock lock(mu_);
    auto it = graphs_.find(tokenID);
    return it == graphs_.end() ? nullptr : it->second;
}

std::shared_ptr<internal::tokenGraph> Db::getTokenGraph(const chainhash::Hash& tokenID) {
    if (auto g = findTokenGraph(tokenID)) return g;
    std::unique_lock lock(mu_);
    // Another task may have made the graph after the shared lock was released, so the map is
    // searched again here. The null pointer a new entry starts with is filled under the same
    // exclusive lock, so no reader meets it.
    auto [it, inserted] = graphs_.try_emplace(tokenID);
    if (inserted) it->second = std::make_shared<internal::tokenGraph>(tokenID);
    return it->second;
}

base::Error Db::AddTxn(wire::MsgTx tx) {
    if (tx.TxOut.empty()) return slp::GetSlpTokenID(tx).error();
    auto msg = slp::ParseSlpScript(tx.TxOut[0].PkScript);
    if (!msg) return msg.error();
    // Taken before tx is moved into the node. A GENESIS is filed under this hash as its token ID.
    auto hash = tx.TxHash();
    auto node = std::make_shared<internal::txNode>();
    node->rule.kind = msg->Type();
    node->rule.hasQuantity = msg->Quantity() != 0;
    node->rule.mintBatonVout = msg->MintBatonVout();
    node->rule.amounts = static_cast<uint32_t>(msg->Amounts().size());
    node->tx = std::make_shared<const wire::MsgTx>(std::move(tx));
    getTokenGraph(slp::TokenIDOf(*msg, hash))->addTxn(hash, std::move(node));
    return {};
}

base::Result<std::vector<base::Bytes>> Db::Find(const chainhash::Hash& hash,
                                                const chainhash::Hash& tokenID,
                                                const ValidityCache& validityCache) const {
    auto graph = findTokenGraph(tokenID);
    if (!graph)
        return base::Fail(base::Errorf("graph search graph is missing for token ID {}", tokenID));
    // The whole cache is checked before the walk starts, so a foreign hash fails the call even
    // where the walk would not have reached it.
    for (const auto& h : validityCache) {
        if (!graph->getTxn(h)) {
            return base::Fail(base::Errorf(
                "client provided validity cache with hash {} that is not in the token graph", h));
        }
    }
    auto start = graph->getTxn(hash);
    if (!start)
        return base::Fail(base::Errorf("txn {} not in token graph, implies invalid slp", hash));

    std::vector<base::Bytes> result;
    result.reserve(graph->size());
    std::unordered_set<chainhash::Hash, chainhash::Hasher> visited;
    visited.reserve(graph->size());

    // One frame per transaction whose inputs are being followed, with the next input
    // to look at: the same order as a recursive walk, without its stack depth.
    struct frame {
        std::shared_ptr<const internal::txNode> node;
        size_t next = 0;
    };
    std::vector<frame> work;
    base::Error serializeErr;
    auto visit = [&](const chainhash::Hash& h, std::shared_ptr<const internal::txNode> node) {
        if (!visited.insert(h).second) return;
        base::BytesWriter w(node->tx->SerializeSize());
        if (auto err = node->tx->Serialize(w)) {
            serializeErr = err;
            return;
        }
        result.push_back(w.Take());
        // A cached transaction is still part of the result; it just gets no frame, so its inputs
        // are not looked at.
        if (validityCache.contains(h)) return;
        work.push_back(frame{std::move(node), 0});
    };

    visit(hash, std::move(start));
    while (!work.empty() && !serializeErr) {
        auto& top = work.back();
        const auto& ins = top.node->tx->TxIn;
        if (top.next == ins.size()) {
            work.pop_back();
            continue;
        }
        // The index moves on before the parent is visited, so when the parent's frame is popped
        // this one resumes at its next input. If D spends C, B and A, all that C leads to comes
        // out before B.
        const auto& prev = ins[top.next++].PreviousOutPoint;
        auto parent = graph->getTxn(prev.Hash);
        // An input whose transaction is not in this token's graph is passed over, not treated as
        // an error.
        if (!parent || !parent->rule.follows(prev.Index)) continue;
        visit(prev.Hash, std::move(parent));  // may grow `work`: `top` is not used after it
    }
    if (serializeErr) return base::Fail(serializeErr);
    return result;
}

}  // namespace slpgraphsearch
