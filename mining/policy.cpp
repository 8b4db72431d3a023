/*
 * Computes the coin-age priority of a transaction and the earliest time of the next block, both
 * purely from their arguments.
 */
#include <algorithm>

#include "mining/mining.h"

namespace mining {

namespace {

int minInt(int a, int b) { return a < b ? a : b; }

// Σ amount × age over the outputs the view holds unspent. Each product is taken in
// 128 bits: a large, old output overflows 64.
double calcInputValueAge(const wire::MsgTx& tx, const blockchain::UtxoViewpoint& view,
                         int32_t nextBlockHeight) {
    double total = 0;
    for (const auto& in : tx.TxIn) {
        auto entry = view.LookupEntry(in.PreviousOutPoint);
        if (!entry || entry->IsSpent()) continue;
        int64_t age = 0;
        // UnminedHeight is the largest int32, so subtracting it would give a hugely negative age;
        // such outputs count as age 0.
        if (entry->BlockHeight() != UnminedHeight) {
            age = int64_t(nextBlockHeight) - int64_t(entry->BlockHeight());
        }
        total += double(__int128(entry->Amount()) * age);
    }
    return total;
}

}  // namespace

double CalcPriority(const wire::MsgTx& tx, const blockchain::UtxoViewpoint& view,
                    int32_t nextBlockHeight) {
    int overhead = 0;
    for (const auto& in : tx.TxIn) {
        // One input with a 107-byte script allows 148 bytes, so a 226-byte transaction is divided
        // by 78.
        overhead += 41 + minInt(int(in.SignatureScript.size()), 110);
    }
    int size = tx.SerializeSize();
    // Keeps the divisor below above zero.
    if (overhead >= size) return 0;
    return calcInputValueAge(tx, view, nextBlockHeight) / double(size - overhead);
}

std::chrono::sys_seconds MinimumMedianTime(const blockchain::BestState& best) {
    return best.MedianTime + std::chrono::seconds(1);
}

}  // namespace mining
