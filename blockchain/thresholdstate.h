// Version-bits deployments: a state machine over windows of blocks, evaluated once
// per window and cached under the hash of the window's last block.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "blockchain/blockindex.h"
#include "chaincfg/chainhash/chainhash.h"

namespace blockchain {

enum ThresholdState : uint8_t {
    ThresholdDefined = 0,
    ThresholdStarted = 1,
    ThresholdLockedIn = 2,
    ThresholdActive = 3,
    ThresholdFailed = 4,
};

inline constexpr int numThresholdsStates = 5;

// The state's name, or "Unknown ThresholdState (n)".
std::string String(ThresholdState s);

// The state that holds for the window after each window-ending block. Entries depend
// only on the chain up to their block, so they stay right across reorganisations.
struct thresholdStateCache {
    std::unordered_map<chainhash::Hash, ThresholdState, chainhash::Hasher> entries;

    bool Lookup(const chainhash::Hash& hash, ThresholdState& state) const {
        auto it = entries.find(hash);
        if (it == entries.end()) return false;
        state = it->second;
        return true;
    }
    void Update(const chainhash::Hash& hash, ThresholdState state) { entries[hash] = state; }
};

// What a deployment (or a watched version bit) is judged by.
class thresholdConditionChecker {
  public:
    virtual ~thresholdConditionChecker() = default;
    virtual uint64_t BeginTime() const = 0;
    // Whether the block signals.
    virtual base::Result<bool> Condition(const blockNode* node) const = 0;
    virtual uint64_t EndTime() const = 0;
    virtual uint32_t MinerConfirmationWindow() const = 0;
    virtual uint32_t RuleChangeActivationThreshold() const = 0;
};

// The state for the block after prevNode (null for the genesis block). A failed
// Condition or a broken cache gives ThresholdFailed with the error.
struct thresholdResult {
    ThresholdState state = ThresholdDefined;
    base::Error err;
};
thresholdResult thresholdState(const blockNode* prevNode, const thresholdConditionChecker& checker,
                               thresholdStateCache& cache);

inline constexpr uint32_t vbLegacyBlockVersion = 4;
inline constexpr uint32_t vbTopBits = 0x20000000;
inline constexpr uint32_t vbTopMask = 0xe0000000;
inline constexpr uint32_t vbNumBits = 29;
inline constexpr int unknownVerNumToCheck = 100;
inline constexpr int unknownVerWarnNum = unknownVerNumToCheck / 2;

}  // namespace blockchain

template <>
struct fmt::formatter<blockchain::ThresholdState> : fmt::formatter<std::string> {
    template <class Ctx>
    auto format(blockchain::ThresholdState s, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(blockchain::String(s), ctx);
    }
};
