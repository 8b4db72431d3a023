// The read-only parameter record of each network the node can join, and the registry
// of legacy address version bytes that address decoding consults.
#pragma once

#include <array>
#include <boost/multiprecision/cpp_int.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "chaincfg/chainhash/chainhash.h"
#include "wire/msgblock.h"
#include "wire/protocol.h"

namespace chaincfg {

struct DNSSeed {
    std::string Host;
    // The seeder answers queries for nodes with given service bits.
    bool HasFiltering = false;

    const std::string& String() const { return Host; }
};

// A block the chain must contain, optionally with the unspent-output snapshot taken
// after it.
struct Checkpoint {
    int32_t Height = 0;
    chainhash::Hash Hash;
    std::optional<chainhash::Hash> UtxoSetHash;
    std::vector<std::string> UtxoSetSources;
    uint32_t UtxoSetSize = 0;
};

struct ConsensusDeployment {
    uint8_t BitNumber = 0;
    uint64_t StartTime = 0;
    uint64_t ExpireTime = 0;
};

inline constexpr size_t DeploymentTestDummy = 0;
inline constexpr size_t DeploymentCSV = 1;
inline constexpr size_t DefinedDeployments = 2;

// Constants of the adaptive block-size limit.
struct ABLAConstants {
    uint64_t Epsilon0 = 0;
    uint64_t Beta0 = 0;
    uint64_t N0 = 0;
    uint64_t GammaReciprocal = 0;
    uint64_t ZetaXB7 = 0;
    uint64_t ThetaReciprocal = 0;
    uint64_t Delta = 0;
    bool FixedSize = false;
};

struct Params {
    std::string Name;
    wire::BitcoinNet Net{};
    std::string DefaultPort;
    std::vector<DNSSeed> DNSSeeds;

    std::shared_ptr<const wire::MsgBlock> GenesisBlock;
    chainhash::Hash GenesisHash;
    boost::multiprecision::cpp_int PowLimit;
    uint32_t PowLimitBits = 0;

    int32_t BIP0034Height = 0;
    int32_t BIP0065Height = 0;
    int32_t BIP0066Height = 0;
    // Above 0: the relative lock-time rules count as active from this height on.
    int32_t CSVHeight = 0;
    // The last height under the old rules of each upgrade.
    int32_t UahfForkHeight = 0;
    int32_t DaaForkHeight = 0;
    int32_t MagneticAnonomalyForkHeight = 0;
    int32_t GreatWallForkHeight = 0;
    int32_t GravitonForkHeight = 0;
    int32_t PhononForkHeight = 0;
    int32_t AxionActivationHeight = 0;
    uint64_t CosmicInflationActivationTime = 0;  // Unix seconds, against median time past
    int32_t Upgrade9ForkHeight = 0;
    int32_t ABLAForkHeight = 0;
    ABLAConstants ABLAConfig;

    uint16_t CoinbaseMaturity = 0;
    int32_t SubsidyReductionInterval = 0;
    std::chrono::seconds TargetTimespan{};
    std::chrono::seconds TargetTimePerBlock{};
    int64_t RetargetAdjustmentFactor = 0;
    bool ReduceMinDifficulty = false;
    bool NoDifficultyAdjustment = false;
    std::chrono::seconds MinDiffReductionTime{};
    int64_t AsertDifficultyHalflife = 0;
    int32_t AsertDifficultyAnchorHeight = 0;
    int64_t AsertDifficultyAnchorParentTimestamp = 0;
    uint32_t AsertDifficultyAnchorBits = 0;
    bool GenerateSupported = false;

    std::vector<Checkpoint> Checkpoints;  // ascending height

    uint32_t RuleChangeActivationThreshold = 0;
    uint32_t MinerConfirmationWindow = 0;
    std::array<ConsensusDeployment, DefinedDeployments> Deployments{};

    bool RelayNonStdTxs = false;

    std::string CashAddressPrefix;
    uint8_t LegacyPubKeyHashAddrID = 0;
    uint8_t LegacyScriptHashAddrID = 0;
    uint8_t PrivateKeyID = 0;
    std::array<uint8_t, 4> HDPrivateKeyID{};
    std::array<uint8_t, 4> HDPublicKeyID{};
    uint32_t HDCoinType = 0;

    int32_t SlpIndexStartHeight = 0;
    std::optional<chainhash::Hash> SlpIndexStartHash;
    std::string SlpAddressPrefix;
};

// The six records, built once on first use and read-only afterwards.
const Params& MainNetParams();
const Params& TestNet3Params();
const Params& TestNet4Params();
const Params& ChipNetParams();  // shares test network 4's magic and genesis block
const Params& RegressionNetParams();
const Params& SimNetParams();

// "duplicate Bitcoin network"
extern const base::Error ErrDuplicateNet;

// Adds a network's magic and legacy version bytes to the registry. A magic that is
// registered already fails with ErrDuplicateNet and adds nothing. The main, test 3,
// regression and simulation networks are registered from the start.
base::Error Register(const Params& params);

// Register, and a fatal failure ("failed to register network: ...") on error.
void mustRegister(const Params& params);

// Whether the byte is a registered legacy pay-to-public-key-hash / pay-to-script-hash
// version byte.
bool IsPubKeyHashAddrID(uint8_t id);
bool IsScriptHashAddrID(uint8_t id);

}  // namespace chaincfg
