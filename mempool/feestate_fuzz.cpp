// Restoring arbitrary bytes as a fee estimator state: whatever is accepted saves
// back to bytes that restore to the same state, and survives registering blocks,
// rolling back and saving, after which its state restores again.
//
// Input: one byte n, then n bytes of operations, then the state.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "mempool/estimatefee.h"
#include "mempool/testutil_test.h"
#include "mining/mining.h"

namespace mempool {
struct feeEstimatorAccess {
    static std::vector<chainhash::Hash> undoHashes(FeeEstimator& ef) {
        std::vector<chainhash::Hash> out;
        for (const auto& d : ef.dropped) out.push_back(d.hash);
        return out;
    }
};
}  // namespace mempool

namespace {

using namespace mempool;

void fail(const char* what, const base::Error& err = {}) {
    std::fprintf(stderr, "%s %s\n", what, err ? err.Message().c_str() : "");
    std::abort();
}

// Save must give bytes that restore to a state saving to the same bytes.
void checkRoundTrip(FeeEstimator& ef) {
    const auto saved = ef.Save();
    auto again = RestoreFeeEstimator(saved);
    if (!again) fail("own state refused:", again.error());
    if ((*again)->Save() != saved) fail("state changed by a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t nOps = std::min<size_t>(data[0], size - 1);
    const uint8_t* ops = data + 1;
    auto restored = RestoreFeeEstimator(base::ByteSpan(data + 1 + nOps, size - 1 - nOps));
    if (!restored) return 0;
    FeeEstimator& ef = **restored;
    checkRoundTrip(ef);

    using TxList = std::vector<std::shared_ptr<vornutil::Tx>>;
    TxList pending;
    // The blocks registered here, oldest first; an undone block's transactions
    // can be mined again.
    std::vector<std::pair<chainhash::Hash, TxList>> registered;
    uint32_t nextTx = 1;
    bool broken = false;  // a failed registration leaves it for its caller to replace
    for (size_t i = 0; i + 1 < nOps && !broken; i += 2) {
        const uint8_t op = ops[i], arg = ops[i + 1];
        const int32_t last = ef.LastKnownHeight();
        switch (op % 4) {
            case 0: {
                for (int k = 0; k <= arg % 16; ++k) {
                    TxDesc d;
                    d.Tx = testing::NewTx({testing::Op(nextTx)}, 1, nextTx);
                    ++nextTx;
                    d.Height =
                        last == mining::UnminedHeight ? 0 : int32_t(int64_t(last) - op / 4 % 30);
                    d.Fee = int64_t(arg) * 37;
                    ef.ObserveTransaction(d);
                    pending.push_back(d.Tx);
                }
                break;
            }
            case 1: {
                const int64_t h = last == mining::UnminedHeight ? int64_t(arg) : int64_t(last) + 1;
                // No block stands at the height that marks "not in a block".
                if (h >= mining::UnminedHeight) break;
                TxList txs, rest;
                for (size_t k = 0; k < pending.size(); ++k) {
                    (((k + op / 4) % 3 != 0 || arg & 1) ? txs : rest).push_back(pending[k]);
                }
                pending = std::move(rest);
                auto blk = testing::NewBlock(int32_t(h), txs);
                if (ef.RegisterBlock(*blk)) broken = true;
                registered.emplace_back(blk->Hash(), std::move(txs));
                break;
            }
            case 2: {
                auto hashes = feeEstimatorAccess::undoHashes(ef);
                chainhash::Hash target;
                if (!hashes.empty() && arg % 8 != 0) {
                    target = hashes[arg % hashes.size()];
                } else {
                    target.bytes[0] = arg;
                }
                const bool known = !hashes.empty() && arg % 8 != 0;
                const auto err = ef.Rollback(target);
                if (known && err) fail("rollback of a kept block:", err);
                if (err) break;
                while (!registered.empty()) {
                    auto [hash, txs] = std::move(registered.back());
                    registered.pop_back();
                    pending.insert(pending.end(), txs.begin(), txs.end());
                    if (hash == target) break;
                }
                break;
            }
            default:
                (void)ef.EstimateFee(arg % 27);
                (void)ef.Save();
                break;
        }
    }
    if (broken) {
        (void)ef.Save();
        return 0;
    }
    checkRoundTrip(ef);
    return 0;
}
