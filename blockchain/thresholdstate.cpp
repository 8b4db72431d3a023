/*
 * Works out a deployment's state for the block after a given one. thresholdState steps back over
 * window ends until it meets a cached one or one from before the begin time, then replays the
 * skipped windows oldest first and caches each result. Later calls on the same chain therefore
 * evaluate just the new windows.
 */
#include "blockchain/thresholdstate.h"

#include <array>
#include <string_view>
#include <vector>

#include "blockchain/error.h"

namespace blockchain {

namespace {

// Indexed by the enum's value, so the order must match ThresholdState.
constexpr std::array<std::string_view, numThresholdsStates> thresholdStateStrings = {
    "ThresholdDefined", "ThresholdStarted", "ThresholdLockedIn",
    "ThresholdActive",  "ThresholdFailed",
};

uint64_t medianSeconds(const blockNode* node) {
    return static_cast<uint64_t>(node->CalcPastMedianTime().time_since_epoch().count());
}

}  // namespace

std::string String(ThresholdState s) {
    if (s < numThresholdsStates) return std::string(thresholdStateStrings[s]);
    return fmt::format("Unknown ThresholdState ({})", static_cast<int>(s));
}

thresholdResult thresholdState(const blockNode* prevNode, const thresholdConditionChecker& checker,
                               thresholdStateCache& cache) {
    // The state of the first window is defined by definition.
    int64_t window = checker.MinerConfirmationWindow();
    if (!prevNode || static_cast<int64_t>(prevNode->height) + 1 < window) {
        return {ThresholdDefined, {}};
    }

    // The state is the same for every block of a window, so start from the last
    // block of the previous one.
    prevNode = prevNode->Ancestor(
        static_cast<int32_t>(prevNode->height - (prevNode->height + 1) % window));

    // Walk back to the nearest window with a known state, or one before the start.
    std::vector<const blockNode*> neededStates;
    // prevNode is now the last block of a window: with a window of 10, height 25 gives 25 - 26 %
    // 10 = 19, while height 29 stays 29.
    while (prevNode) {
        ThresholdState cached;
        if (cache.Lookup(prevNode->hash, cached)) break;
        if (medianSeconds(prevNode) < checker.BeginTime()) {
            cache.Update(prevNode->hash, ThresholdDefined);
            break;
        }
        neededStates.push_back(prevNode);
        prevNode = prevNode->RelativeAncestor(static_cast<int32_t>(window));
    }

    ThresholdState state = ThresholdDefined;
    // Both breaks above leave an entry for prevNode, so this lookup also loads the starting state;
    // a null prevNode keeps ThresholdDefined.
    if (prevNode && !cache.Lookup(prevNode->hash, state)) {
        return {ThresholdFailed,
                assertErrorf("thresholdState: cache lookup failed for {}", prevNode->hash)};
    }

    for (auto it = neededStates.rbegin(); it != neededStates.rend(); ++it) {
        const blockNode* node = *it;
        switch (state) {
            case ThresholdDefined: {
                uint64_t medianTime = medianSeconds(node);
                // Expiry is tested first, so a window past both times fails without ever starting.
                if (medianTime >= checker.EndTime()) {
                    state = ThresholdFailed;
                } else if (medianTime >= checker.BeginTime()) {
                    state = ThresholdStarted;
                }
                break;
            }
            case ThresholdStarted: {
                if (medianSeconds(node) >= checker.EndTime()) {
                    state = ThresholdFailed;
                    break;
                }
                uint32_t count = 0;
                const blockNode* countNode = node;
                for (int64_t i = 0; i < window && countNode; i++) {
                    auto condition = checker.Condition(countNode);
                    // An error leaves before this window is cached, so a later call asks again.
                    if (!condition) return {ThresholdFailed, condition.error()};
                    if (*condition) count++;
                    countNode = countNode->parent;
                }
                // Signals don't carry over: below the threshold the state stays and the next
                // window counts from zero.
                if (count >= checker.RuleChangeActivationThreshold()) state = ThresholdLockedIn;
                break;
            }
            // Lock-in lasts one window, whatever its times or signals.
            case ThresholdLockedIn:
                state = ThresholdActive;
                break;
            case ThresholdActive:
            case ThresholdFailed:
                break;
        }
        cache.Update(node->hash, state);
    }
    return {state, {}};
}

}  // namespace blockchain
