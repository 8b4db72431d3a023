/*
 * Decides whether the token outputs of a transaction are covered by the tokens its inputs spend.
 * One pass over the inputs tallies what is available per category, a second over the outputs
 * tallies what is claimed, and the closing loops compare minting tokens, amounts, mutable tokens
 * and immutable tokens. The order of the last two matters: both draw on the same mutable tally,
 * and immutable outputs get what the mutable ones leave.
 */
#include "wire/tokenvalidity.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <vector>

#include "wire/error.h"

namespace wire {

namespace {

using Category = std::array<uint8_t, 32>;

constexpr uint64_t maxAmount = 0x7fffffffffffffffULL;

base::Error validationError() {
    return messageError("RunCashTokensValidityAlgorithm", "ErrCashTokensValidation");
}

// The output number is the zero-based position in TxOut.
base::Error malformedPrefix(size_t output) {
    return messageError(
        "RunCashTokensValidityAlgorithm",
        fmt::format("ErrCashTokensValidation: output {} has a malformed token prefix", output));
}

bool contains(const std::vector<Category>& v, const Category& c) {
    return std::find(v.begin(), v.end(), c) != v.end();
}

void appendUnique(std::vector<Category>& v, const Category& c) {
    if (!contains(v, c)) v.push_back(c);
}

// Kept one entry per token, duplicates included, because each input token can back only one
// output.
struct immutableToken {
    Category category;
    base::Bytes commitment;
};

}  // namespace

// Returns an empty error when the rules hold. The cache is asked by input position, not by
// outpoint, so its entries must line up with tx.TxIn.
base::Error RunCashTokensValidityAlgorithm(const utxoCacheInterface& cache, const MsgTx& tx) {
    if (tx.TxIn.size() == 1) {
        const auto& op = tx.TxIn[0].PreviousOutPoint;
        bool zero = std::all_of(op.Hash.bytes.begin(), op.Hash.bytes.end(),
                                [](uint8_t b) { return b == 0; });
        // A single input with an all-zero hash and the highest index is a coinbase; it is refused
        // here whether or not it has token outputs.
        if (zero && op.Index == 0xffffffffu) return validationError();
    }

    std::vector<Category> genesis;
    std::map<Category, uint64_t> availableSums;
    std::map<Category, int64_t> availableMutable;
    std::vector<Category> inputMinting;
    std::vector<immutableToken> availableImmutable;

    for (size_t i = 0; i < tx.TxIn.size(); i++) {
        const auto& in = tx.TxIn[i];
        // A missing entry reads as an output without tokens.
        auto entry = cache.GetEntry(static_cast<int>(i));
        // Spending output 0 of a transaction lets that transaction's hash serve as a new category.
        // This is recorded before the missing-entry test, so it holds even without an entry.
        if (in.PreviousOutPoint.Index == 0) genesis.push_back(in.PreviousOutPoint.Hash.bytes);
        if (!entry) continue;
        const TokenData& td = entry->TokenData;
        if (td.IsEmpty()) continue;
        // Indexing creates a zero sum even for a token with no amount, which marks the category as
        // present for the amount check below.
        uint64_t& sum = availableSums[td.CategoryID];
        // Input sums may pass maxAmount but not 64 bits: two inputs of maxAmount give 2^64 - 2,
        // and a third of 2 or more is refused.
        if (td.HasAmount() && __builtin_add_overflow(sum, td.Amount, &sum)) {
            return validationError();
        }
        if (td.HasNFT()) {
            switch (td.GetCapability()) {
                case MUTABLE:
                    availableMutable[td.CategoryID]++;
                    break;
                case MINTING:
                    // Held as a set, not a count, since one minting token covers any number of NFT
                    // outputs in its category.
                    appendUnique(inputMinting, td.CategoryID);
                    break;
                case NONE:
                    availableImmutable.push_back({td.CategoryID, td.Commitment});
                    break;
                default:
                    break;
            }
        }
    }

    // A new category has the same power as a minting input: it may create NFTs of any capability.
    std::vector<Category> availableMinting = genesis;
    availableMinting.insert(availableMinting.end(), inputMinting.begin(), inputMinting.end());

    std::map<Category, uint64_t> outputSums;
    std::map<Category, int64_t> outputMutable;
    std::vector<Category> outputMinting;
    std::vector<immutableToken> outputImmutable;

    for (size_t i = 0; i < tx.TxOut.size(); i++) {
        const TokenData& td = tx.TxOut[i].TokenData;
        if (td.IsEmpty()) {
            // The decoder keeps a prefix that does not parse as part of the locking
            // script; under the token rules creating such an output is invalid.
            const auto& script = tx.TxOut[i].PkScript;
            if (!script.empty() && script[0] == PREFIX_BYTE) return malformedPrefix(i);
            continue;
        }
        if (td.HasAmount() && (td.Amount == 0 || td.Amount > maxAmount)) return validationError();
        if (td.Commitment.size() > 40) return validationError();
        // An output with only an NFT also leaves a zero sum here, so its category must still be
        // found among the inputs or in genesis.
        uint64_t& sum = outputSums[td.CategoryID];
        if (td.HasAmount() && __builtin_add_overflow(sum, td.Amount, &sum)) {
            return validationError();
        }
        if (td.HasNFT()) {
            switch (td.GetCapability()) {
                case MUTABLE:
                    outputMutable[td.CategoryID]++;
                    break;
                case MINTING:
                    appendUnique(outputMinting, td.CategoryID);
                    break;
                case NONE:
                    outputImmutable.push_back({td.CategoryID, td.Commitment});
                    break;
                default:
                    break;
            }
        }
    }

    for (const auto& c : outputMinting) {
        if (!contains(availableMinting, c)) return validationError();
    }

    for (const auto& [c, sum] : outputSums) {
        auto it = availableSums.find(c);
        // Outputs may claim less than the inputs hold: 100 in and 60 out passes, 101 out does not.
        // Otherwise the category must be in genesis, where the total is capped at maxAmount.
        if (it != availableSums.end() && it->second >= sum) continue;
        if (!contains(genesis, c) || sum > maxAmount) return validationError();
    }

    for (const auto& [c, count] : outputMutable) {
        if (contains(availableMinting, c)) continue;
        // A category with no mutable input starts at zero and goes negative at once. The
        // subtraction is stored in the map: 3 in and 2 out leave 1 for the next loop.
        int64_t& left = availableMutable[c];
        left -= count;
        if (left < 0) return validationError();
    }

    for (const auto& tok : outputImmutable) {
        if (contains(availableMinting, tok.category)) continue;
        // An exact match is tried first so that mutable tokens are saved for outputs whose
        // commitment changed. Erasing the match means two identical outputs need two identical
        // inputs.
        auto it = std::find_if(
            availableImmutable.begin(), availableImmutable.end(), [&](const immutableToken& a) {
                return a.category == tok.category && a.commitment == tok.commitment;
            });
        if (it != availableImmutable.end()) {
            availableImmutable.erase(it);
            continue;
        }
        // With no match left, a spare mutable token may become this immutable one with any
        // commitment, and is used up by it.
        auto m = availableMutable.find(tok.category);
        if (m != availableMutable.end() && m->second > 0) {
            m->second--;
            continue;
        }
        return validationError();
    }
    return {};
}

}  // namespace wire
