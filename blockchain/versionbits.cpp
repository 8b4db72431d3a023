/*
 * Answers which soft-fork rules are being voted on, locked in or active, and warns when blocks
 * signal rules this node does not know. Two checkers tell thresholdState whether a block counts as
 * a vote, and each bit or deployment has its own cache. The unknown-bit checker calls
 * calcNextBlockVersion, which runs thresholdState again over the known deployments, so the warning
 * pass also uses deploymentCaches. CalcNextBlockVersion, ThresholdState and IsDeploymentActive
 * take chainLock; the other functions here take no lock themselves.
 */
#include <mutex>

#include "blockchain/chain.h"
#include "blockchain/log.h"

namespace blockchain {

namespace {

// Whether a version carries version bits at all: top three bits 001.
bool usesVersionBits(int32_t version) {
    // Compared as unsigned, so a negative version is judged by its bit pattern: 0xa0000001 has top
    // bits 101 and fails.
    return (static_cast<uint32_t>(version) & vbTopMask) == vbTopBits;
}

// A bit number of 32 or more is never set.
uint32_t bitMask(uint32_t bit) { return bit < 32 ? uint32_t(1) << bit : 0; }

}  // namespace

// Counts a block that sets the bit although the version computed from its parent does not ask for
// it. With bit 5, version 0x20000020 against an expected 0x20000000 counts. The cheap bit test
// runs first, so blocks without the bit skip the version calculation.
base::Result<bool> bitConditionChecker::Condition(const blockNode* node) const {
    uint32_t conditionMask = bitMask(bit_);
    auto version = static_cast<uint32_t>(node->version);
    if (!usesVersionBits(node->version) || (version & conditionMask) == 0) return false;

    // A bit of a known deployment is not an unknown rule.
    auto expectedVersion = chain_.calcNextBlockVersion(node->parent);
    if (!expectedVersion) return base::Fail(expectedVersion.error());
    return (static_cast<uint32_t>(*expectedVersion) & conditionMask) == 0;
}

// Unknown bits are counted over the same windows and threshold as real deployments, so the
// warnings follow the timing the rules would have.
uint32_t bitConditionChecker::MinerConfirmationWindow() const {
    return chain_.chainParams->MinerConfirmationWindow;
}

uint32_t bitConditionChecker::RuleChangeActivationThreshold() const {
    return chain_.chainParams->RuleChangeActivationThreshold;
}

// Looks at the block's own version and nothing else. That ends the recursion: calcNextBlockVersion
// reaches this check through thresholdState, and it does not call back.
base::Result<bool> deploymentChecker::Condition(const blockNode* node) const {
    uint32_t conditionMask = bitMask(deployment_.BitNumber);
    auto version = static_cast<uint32_t>(node->version);
    return usesVersionBits(node->version) && (version & conditionMask) != 0;
}

uint32_t deploymentChecker::MinerConfirmationWindow() const {
    return chain_.chainParams->MinerConfirmationWindow;
}

uint32_t deploymentChecker::RuleChangeActivationThreshold() const {
    return chain_.chainParams->RuleChangeActivationThreshold;
}

base::Result<int32_t> BlockChain::calcNextBlockVersion(const blockNode* prevNode) {
    uint32_t expectedVersion = vbTopBits;
    for (size_t id = 0; id < chaincfg::DefinedDeployments; id++) {
        const auto& deployment = chainParams->Deployments[id];
        deploymentChecker checker(deployment, *this);
        auto [state, err] = thresholdState(prevNode, checker, deploymentCaches[id]);
        if (err) return base::Fail(err);
        // Blocks signal while voting is open and while the rule is locked in; in any other state
        // the deployment adds no bit. With bits 0 and 28 both started the result is 0x30000001.
        if (state == ThresholdStarted || state == ThresholdLockedIn) {
            expectedVersion |= bitMask(deployment.BitNumber);
        }
    }
    return static_cast<int32_t>(expectedVersion);
}

base::Result<int32_t> BlockChain::CalcNextBlockVersion() {
    std::unique_lock lk(chainLock);
    return calcNextBlockVersion(bestChain.Tip());
}

// Gives the state for the block that follows prevNode, not for prevNode itself.
thresholdResult BlockChain::deploymentState(const blockNode* prevNode, uint32_t deploymentID) {
    // A network that fixes the height of the relative lock-time rules skips the vote.
    if (deploymentID == chaincfg::DeploymentCSV && chainParams->CSVHeight > 0) {
        // A null prevNode means the next block is genesis, at height 0. With CSVHeight 5, a
        // prevNode at height 4 gives 5 and is active, while one at height 3 falls through to the
        // vote.
        int64_t height = prevNode ? static_cast<int64_t>(prevNode->height) + 1 : 0;
        if (height >= chainParams->CSVHeight) return {ThresholdActive, {}};
    }
    // Must precede the lookups below, which index two arrays by this ID.
    if (deploymentID >= chaincfg::DefinedDeployments) {
        return {ThresholdFailed, base::MakeError<DeploymentError>(deploymentID)};
    }
    deploymentChecker checker(chainParams->Deployments[deploymentID], *this);
    return thresholdState(prevNode, checker, deploymentCaches[deploymentID]);
}

base::Result<blockchain::ThresholdState> BlockChain::ThresholdState(uint32_t deploymentID) {
    std::unique_lock lk(chainLock);
    auto [state, err] = deploymentState(bestChain.Tip(), deploymentID);
    if (err) return base::Fail(err);
    return state;
}

// An undefined ID is a failed result, not a false one, so test the result before reading the flag.
base::Result<bool> BlockChain::IsDeploymentActive(uint32_t deploymentID) {
    std::unique_lock lk(chainLock);
    auto [state, err] = deploymentState(bestChain.Tip(), deploymentID);
    if (err) return base::Fail(err);
    return state == ThresholdActive;
}

base::Error BlockChain::warnUnknownRuleActivations(const blockNode* node) {
    for (uint32_t bit = 0; bit < vbNumBits; bit++) {
        bitConditionChecker checker(bit, *this);
        auto [state, err] = thresholdState(node->parent, checker, warningCaches[bit]);
        if (err) return err;

        switch (state) {
            case ThresholdActive:
                // One flag covers all bits: while it is set, further active bits are not logged.
                if (!unknownRulesWarned) {
                    log().Warnf("Unknown new rules activated (bit {})", bit);
                    unknownRulesWarned = true;
                }
                break;
            case ThresholdLockedIn: {
                uint32_t window = checker.MinerConfirmationWindow();
                // Blocks left until the next window starts: height 290 with a window of 144 gives
                // 144 - 2 = 142, and activation at 432. A height on a boundary gives a whole
                // window.
                uint32_t activationHeight = window - static_cast<uint32_t>(node->height) % window;
                log().Warnf("Unknown new rules are about to activate in {} blocks (bit {})",
                            activationHeight, bit);
                break;
            }
            default:
                break;
        }
    }
    return {};
}

base::Error BlockChain::warnUnknownVersions(const blockNode* node) {
    if (unknownVersionsWarned) return {};

    int numUpgraded = 0;
    // The walk ends early at genesis, so a short chain has fewer blocks to count.
    for (int i = 0; i < unknownVerNumToCheck && node; i++) {
        auto expectedVersion = calcNextBlockVersion(node->parent);
        if (!expectedVersion) return expectedVersion.error();
        if (*expectedVersion > static_cast<int32_t>(vbLegacyBlockVersion) &&
            (node->version & ~*expectedVersion) != 0) {
            numUpgraded++;
        }
        node = node->parent;
    }
    if (numUpgraded > unknownVerWarnNum) {
        log().Warnf(
            "Unknown block versions are being mined, so new rules might be in effect.  Are you "
            "running the latest version of the software?");
        unknownVersionsWarned = true;
    }
    return {};
}

base::Error BlockChain::initThresholdCaches() {
    blockNode* tip = bestChain.Tip();
    const blockNode* prevNode = tip ? tip->parent : nullptr;
    for (uint32_t bit = 0; bit < vbNumBits; bit++) {
        bitConditionChecker checker(bit, *this);
        if (auto err = thresholdState(prevNode, checker, warningCaches[bit]).err) return err;
    }
    // The pass above reaches these caches just through blocks that signal a bit, so each
    // deployment is also computed here directly.
    for (size_t id = 0; id < chaincfg::DefinedDeployments; id++) {
        deploymentChecker checker(chainParams->Deployments[id], *this);
        if (auto err = thresholdState(prevNode, checker, deploymentCaches[id]).err) return err;
    }

    // Warn now if the chain is current already; otherwise block connection will.
    if (tip && isCurrent()) {
        if (auto err = warnUnknownVersions(tip)) return err;
        if (auto err = warnUnknownRuleActivations(tip)) return err;
    }
    return {};
}

}  // namespace blockchain
