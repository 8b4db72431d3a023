/*
 * Holds the consensus and address constants of each supported network and a registry of the
 * networks in use. Each builder starts from base(), overrides what differs and returns the record
 * by value; the public accessors build it on first use and then hand out the same constant object.
 * The registry is filled on first use with four built-in networks, and its mutex guards later
 * registrations and address lookups. A malformed hash constant or a clash among the built-ins
 * aborts the process.
 */
#include "chaincfg/params.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include "chaincfg/genesis.h"

namespace chaincfg {

const base::Error ErrDuplicateNet = base::New("duplicate Bitcoin network");

namespace {

using namespace std::chrono_literals;
using boost::multiprecision::cpp_int;

[[noreturn]] void fatal(const std::string& msg) {
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::abort();
}

// Used only while building the records: a malformed constant is a build fault.
chainhash::Hash newHashFromStr(std::string_view s) {
    auto h = chainhash::NewHashFromStr(s);
    // The accessors return plain references and cannot report an error, so a bad constant stops
    // the process with its text in the message.
    if (!h) fatal("invalid hash constant " + std::string(s) + ": " + h.error().Message());
    return *h;
}

// Gives a number with the lowest given count of bits set, so 224 means 2^224 - 1. The
// arbitrary-size integer is needed because no built-in type holds such a shift.
cpp_int powLimit(unsigned bits) { return (cpp_int(1) << bits) - 1; }

constexpr int64_t kMaxInt64 = 9223372036854775807;

// Fields every network shares.
Params base() {
    Params p;
    p.CoinbaseMaturity = 100;
    p.SubsidyReductionInterval = 210000;
    // Two weeks at ten minutes a block is 1209600 / 600 = 2016 blocks, the same length as the
    // confirmation window below.
    p.TargetTimespan = 14 * 24h;
    p.TargetTimePerBlock = 10min;
    p.RetargetAdjustmentFactor = 4;
    p.ReduceMinDifficulty = true;
    p.MinDiffReductionTime = 20min;
    p.AsertDifficultyHalflife = 3600;
    // The list is positional, so its order must match the struct's fields.
    p.ABLAConfig = {16000000, 16000000, 845890, 37938, 192, 37938, 10, true};
    // 1512 of 2016 blocks is 75 percent.
    p.RuleChangeActivationThreshold = 1512;
    p.MinerConfirmationWindow = 2016;
    // The first number is the version bit; the other two bound the voting period.
    p.Deployments[DeploymentTestDummy] = {28, 1199145601, 1230767999};
    p.Deployments[DeploymentCSV] = {0, 1456790400, 1493596800};
    p.HDPrivateKeyID = {0x04, 0x35, 0x83, 0x94};
    p.HDPublicKeyID = {0x04, 0x35, 0x87, 0xcf};
    p.HDCoinType = 1;
    p.LegacyPubKeyHashAddrID = 0x6f;
    p.LegacyScriptHashAddrID = 0xc4;
    p.PrivateKeyID = 0xef;
    p.CashAddressPrefix = "bchtest";
    p.SlpAddressPrefix = "slptest";
    return p;
}

// The hash is taken as given, not computed from the block, so the header values and the hash have
// to be changed together.
void setGenesis(Params& p, int64_t time, uint32_t bits, uint32_t nonce, std::string_view hash) {
    p.GenesisBlock = detail::makeGenesisBlock(time, bits, nonce);
    p.GenesisHash = newHashFromStr(hash);
}

// Sets just height and hash; the snapshot fields keep their defaults.
Checkpoint plain(int32_t height, std::string_view hash) {
    Checkpoint c;
    c.Height = height;
    c.Hash = newHashFromStr(hash);
    return c;
}

// Snapshot checkpoints: the download sources are deployment data and left empty here.
Checkpoint snapshot(int32_t height, std::string_view hash, std::string_view utxo, uint32_t size) {
    // The size needs an unsigned type: the largest one used here, 3282796875, is above the signed
    // 32-bit limit of 2147483647.
    return Checkpoint{height, newHashFromStr(hash), newHashFromStr(utxo), {}, size};
}

Params makeMainNet() {
    Params p = base();
    p.Name = "mainnet";
    p.Net = wire::MainNet;
    p.DefaultPort = "8333";
    setGenesis(p, 1231006505, 0x1d00ffff, 2083236893,
               "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f");
    p.PowLimit = powLimit(224);
    // The compact form keeps few digits: 0x1d00ffff stands for 0xffff * 2^208, slightly below the
    // full limit of 2^224 - 1.
    p.PowLimitBits = 0x1d00ffff;
    p.BIP0034Height = 227931;
    p.BIP0065Height = 388381;
    p.BIP0066Height = 363725;
    // Zero means no fixed height, so deploymentState lets the version-bit vote decide.
    p.CSVHeight = 0;
    p.UahfForkHeight = 478558;
    p.DaaForkHeight = 504031;
    // This height and the four after it, up to AxionActivationHeight, each have a snapshot
    // checkpoint one block higher, such as 556767 for 556766.
    p.MagneticAnonomalyForkHeight = 556766;
    p.GreatWallForkHeight = 582679;
    p.GravitonForkHeight = 609135;
    p.PhononForkHeight = 635258;
    p.AxionActivationHeight = 661647;
    p.CosmicInflationActivationTime = 1652616000;
    p.Upgrade9ForkHeight = 792772;
    p.ABLAForkHeight = 845890;
    // The numbers repeat those in base(); the final flag is what differs.
    p.ABLAConfig = {16000000, 16000000, 845890, 37938, 192, 37938, 10, false};
    p.ReduceMinDifficulty = false;
    p.MinDiffReductionTime = 0s;
    p.AsertDifficultyHalflife = 172800;
    // The three anchor values describe one block and must be changed together; the timestamp is
    // that of its parent.
    p.AsertDifficultyAnchorHeight = 661647;
    p.AsertDifficultyAnchorParentTimestamp = 1605447844;
    p.AsertDifficultyAnchorBits = 0x1804dafe;
    // Only checkpoints whose hashes are known for certain: a wrong hash would make
    // the node refuse the real chain.
    p.Checkpoints = {
        plain(11111, "0000000069e244f73d78e8fd29ba2fd2ed618bd6fa2ee92559f542fdb26e7c1d"),
        snapshot(556767, "0000000000000000004626ff6e3b936941d341c5932ece4357eeccac44e6d56c",
                 "352b4a2416504069e59a656742f356280ac1b926a76861453f2f324ee2c2cf72", 3102076686),
        snapshot(582680, "000000000000000001b4b8e36aec7d4f9671a47872cb9a74dc16ca398c7dcc18",
                 "24065e6de78d911e8569198d80a77bf9af1e60e9ccedfb4e35717d4d5a0c5697", 3178882199),
        snapshot(609136, "000000000000000000b48bb207faac5ac655c313e41ac909322eaa694f5bc5b1",
                 "1052fca8e650f549aa8e4a05eb366741a93ea6ce3abe76810a2ae01eb84c8122", 3214790044),
        snapshot(635259, "00000000000000000033dfef1fc2d6a5d5520b078c55193a9bf498c5b27530f7",
                 "45d2c66adfb2ff5f38c99c1a5e89ef8ef3c95d6e34773122be4c7fa7ea0840a3", 3282796875),
        snapshot(661648, "0000000000000000029e471c41818d24b8b74c911071c4ef0b4a0509f9b5a8ce",
                 "fffaf9df700fa2fcd7af00386a68aa25869c41094ffbfce8eb26496d6f30c157", 2931107971),
    };
    // 1916 of 2016 blocks is about 95 percent, stricter than the 75 percent in base().
    p.RuleChangeActivationThreshold = 1916;
    // Replaces this deployment alone; the test deployment keeps its entry from base().
    p.Deployments[DeploymentCSV] = {0, 1462060800, 1493596800};
    p.RelayNonStdTxs = false;
    p.CashAddressPrefix = "bitcoincash";
    p.LegacyPubKeyHashAddrID = 0x00;
    p.LegacyScriptHashAddrID = 0x05;
    p.PrivateKeyID = 0x80;
    // In Base58 these four bytes yield the familiar "xprv" prefix, and the public ones below yield
    // "xpub".
    p.HDPrivateKeyID = {0x04, 0x88, 0xad, 0xe4};
    p.HDPublicKeyID = {0x04, 0x88, 0xb2, 0x1e};
    p.HDCoinType = 145;
    p.SlpIndexStartHeight = 543374;
    p.SlpIndexStartHash =
        newHashFromStr("0000000000000000020322dc9d6da5bb55c4c12aa5040a7c4c2f673e28a5b9f0");
    p.SlpAddressPrefix = "simpleledger";
    return p;
}

// Keeps the address prefixes, the one-hour half-life and the 75 percent threshold from base().
Params makeTestNet3() {
    Params p = base();
    p.Name = "testnet3";
    p.Net = wire::TestNet3;
    p.DefaultPort = "18333";
    setGenesis(p, 1296688602, 0x1d00ffff, 414098458,
               "000000000933ea01ad0ee984209779baaec3ced90fa3f408719526f8d77f4943");
    p.PowLimit = powLimit(224);
    p.PowLimitBits = 0x1d00ffff;
    p.BIP0034Height = 21111;
    p.BIP0065Height = 581885;
    p.BIP0066Height = 330776;
    p.UahfForkHeight = 1155875;
    p.DaaForkHeight = 1188697;
    p.MagneticAnonomalyForkHeight = 1267996;
    p.GreatWallForkHeight = 1303884;
    p.GravitonForkHeight = 1341711;
    p.PhononForkHeight = 1378460;
    p.AxionActivationHeight = 1421481;
    p.CosmicInflationActivationTime = 1652616000;
    p.Upgrade9ForkHeight = 1552787;
    p.ABLAForkHeight = 1605520;
    p.AsertDifficultyAnchorHeight = 1421481;
    p.AsertDifficultyAnchorParentTimestamp = 1605445400;
    p.AsertDifficultyAnchorBits = 0x1d00ffff;
    // One block above the difficulty anchor height, as the newest checkpoint on the main network
    // is.
    p.Checkpoints = {
        plain(1421482, "0000000023e0680a8a062b3cc289a4a341124ce7fcb6340ede207e194d73b60a"),
    };
    p.RelayNonStdTxs = true;
    p.SlpIndexStartHeight = 1253800;
    p.SlpIndexStartHash =
        newHashFromStr("000000000000e8d3d53ad5dcb555d1119b650c8f3e1cb7d106764b455a87b10a");
    return p;
}

// Common part of test network 4 and the chip network. Name, port and the two latest fork heights
// are left for the callers to fill in.
Params makeTestNet4Like() {
    Params p = base();
    p.Net = wire::TestNet4;
    setGenesis(p, 1597811185, 0x1d00ffff, 114152193,
               "000000001dd410c49a788668ce26751718cc797474d3152a5fc073dd44fd9f7b");
    p.PowLimit = powLimit(224);
    p.PowLimitBits = 0x1d00ffff;
    p.BIP0034Height = 2;
    p.BIP0065Height = 3;
    p.BIP0066Height = 4;
    // A positive height bypasses the vote: the block at height 5 is the first for which
    // deploymentState reports the rule active.
    p.CSVHeight = 5;
    p.UahfForkHeight = 5;
    p.DaaForkHeight = 3000;
    p.MagneticAnonomalyForkHeight = 3999;
    p.GreatWallForkHeight = 0;
    p.GravitonForkHeight = 4999;
    p.PhononForkHeight = 0;
    p.AxionActivationHeight = 16844;
    p.CosmicInflationActivationTime = 1637694000;
    p.AsertDifficultyAnchorHeight = 16844;
    p.AsertDifficultyAnchorParentTimestamp = 1605451779;
    p.AsertDifficultyAnchorBits = 0x1d00ffff;
    p.RelayNonStdTxs = false;
    p.SlpIndexStartHeight = 0;
    // Copies the hash stored by setGenesis, so it has to come after that call.
    p.SlpIndexStartHash = p.GenesisHash;
    return p;
}

Params makeTestNet4() {
    Params p = makeTestNet4Like();
    p.Name = "testnet4";
    p.DefaultPort = "28333";
    p.Upgrade9ForkHeight = 148043;
    p.ABLAForkHeight = 200740;
    p.ABLAConfig = {1000000, 1000000, 845890, 37938, 192, 37938, 10, true};
    return p;
}

Params makeChipNet() {
    Params p = makeTestNet4Like();
    p.Name = "chipnet";
    p.Net = wire::ChipNet;
    p.DefaultPort = "48333";
    p.Upgrade9ForkHeight = 121956;
    p.ABLAForkHeight = 174519;
    // The third number equals this network's ABLAForkHeight, and the last flag is false, unlike on
    // test network 4.
    p.ABLAConfig = {1000000, 1000000, 174519, 37938, 192, 37938, 10, false};
    return p;
}

// The regression test and simulation networks anchor difficulty at their genesis.
void anchorAtGenesis(Params& p) {
    // Reads the stored genesis block, so setGenesis must have run first. Genesis has no parent,
    // and its own timestamp takes the place of the parent's.
    const auto& h = p.GenesisBlock->Header;
    p.AsertDifficultyAnchorHeight = 0;
    p.AsertDifficultyAnchorParentTimestamp = h.Timestamp.time_since_epoch().count();
    p.AsertDifficultyAnchorBits = h.Bits;
}

Params makeRegressionNet() {
    Params p = base();
    p.Name = "regtest";
    p.Net = wire::TestNet;
    p.DefaultPort = "18444";
    setGenesis(p, 1296688602, 0x207fffff, 2,
               "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206");
    // A limit of 2^255 - 1 accepts about every second hash, so blocks can be mined at once on an
    // ordinary processor.
    p.PowLimit = powLimit(255);
    p.PowLimitBits = 0x207fffff;
    // A height this large keeps the rule out of reach of ordinary test chains, as do the two fork
    // heights of the same value below.
    p.BIP0034Height = 100000000;
    p.BIP0065Height = 1351;
    p.BIP0066Height = 1251;
    p.MagneticAnonomalyForkHeight = 1000;
    p.PhononForkHeight = 1000;
    p.CosmicInflationActivationTime = 1652616000;
    p.Upgrade9ForkHeight = 100000000;
    p.ABLAForkHeight = 100000000;
    p.ABLAConfig = {500000, 500000, 845890, 37938, 192, 37938, 10, true};
    // Cuts the reward interval from 210000 blocks to 150, so a short test chain can cross it.
    p.SubsidyReductionInterval = 150;
    p.NoDifficultyAdjustment = true;
    p.GenerateSupported = true;
    anchorAtGenesis(p);
    // 108 of 144 is again 75 percent, but a whole vote fits in a few hundred blocks.
    p.RuleChangeActivationThreshold = 108;
    p.MinerConfirmationWindow = 144;
    // A start of 0 and the largest signed 64-bit end keep voting open for any realistic block
    // time. The cast is there because the fields are unsigned.
    p.Deployments[DeploymentTestDummy] = {28, 0, static_cast<uint64_t>(kMaxInt64)};
    p.Deployments[DeploymentCSV] = {0, 0, static_cast<uint64_t>(kMaxInt64)};
    p.RelayNonStdTxs = true;
    p.CashAddressPrefix = "bchreg";
    p.SlpIndexStartHeight = -1;
    p.SlpIndexStartHash = chainhash::Hash{};
    p.SlpAddressPrefix = "slpreg";
    return p;
}

Params makeSimNet() {
    Params p = base();
    p.Name = "simnet";
    p.Net = wire::SimNet;
    p.DefaultPort = "18555";
    setGenesis(p, 1401292357, 0x207fffff, 2,
               "683e86bd5c6d110d91b94b97137ba6bfe02dbbdb8e3dff722a669b5d69d77af6");
    p.PowLimit = powLimit(255);
    p.PowLimitBits = 0x207fffff;
    p.DaaForkHeight = 2000;
    p.MagneticAnonomalyForkHeight = 3000;
    p.AxionActivationHeight = 4000;
    p.CosmicInflationActivationTime = 0;
    p.NoDifficultyAdjustment = true;
    p.GenerateSupported = true;
    // Has to follow setGenesis, whose block supplies the anchor.
    anchorAtGenesis(p);
    p.RuleChangeActivationThreshold = 75;
    p.MinerConfirmationWindow = 100;
    p.Deployments[DeploymentTestDummy] = {28, 0, static_cast<uint64_t>(kMaxInt64)};
    p.Deployments[DeploymentCSV] = {0, 0, static_cast<uint64_t>(kMaxInt64)};
    p.RelayNonStdTxs = true;
    p.CashAddressPrefix = "bchsim";
    // This network has address version bytes of its own, so the registry can recognise them apart
    // from the 0x6f and 0xc4 shared by the other test networks.
    p.LegacyPubKeyHashAddrID = 0x3f;
    p.LegacyScriptHashAddrID = 0x7b;
    p.PrivateKeyID = 0x64;
    p.HDPrivateKeyID = {0x04, 0x20, 0xb9, 0x00};
    p.HDPublicKeyID = {0x04, 0x20, 0xbd, 0x3a};
    p.HDCoinType = 115;
    p.SlpIndexStartHeight = 0;
    // Leaves the field without a value, whereas the regression network stores a zero hash in it.
    p.SlpIndexStartHash.reset();
    p.SlpAddressPrefix = "";
    return p;
}

// The mutex guards all three sets. Network magics must be unique, but address bytes may repeat:
// test network 3 and the regression network both add 0x6f.
struct Registry {
    std::mutex mu;
    std::set<uint32_t> nets;
    std::set<uint8_t> pubKeyHashAddrIDs;
    std::set<uint8_t> scriptHashAddrIDs;
};

Registry& registry();

// Takes the registry as a parameter because registry() calls it while still initialising; calling
// registry() from here would re-enter that initialisation.
base::Error registerIn(Registry& reg, const Params& p) {
    std::lock_guard lock(reg.mu);
    // The magic goes in first, so a duplicate network returns before its address bytes are added.
    if (!reg.nets.insert(p.Net).second) return ErrDuplicateNet;
    reg.pubKeyHashAddrIDs.insert(p.LegacyPubKeyHashAddrID);
    reg.scriptHashAddrIDs.insert(p.LegacyScriptHashAddrID);
    return {};
}

Registry& registry() {
    // Created once, even with several threads calling, and not deleted, so lookups still work
    // while other static objects are destroyed at exit.
    static Registry* reg = [] {
        auto* r = new Registry;
        // Test network 4 and the chip network share one magic and test network 3's
        // version bytes, so they stay unregistered.
        for (const Params* p :
             {&MainNetParams(), &TestNet3Params(), &RegressionNetParams(), &SimNetParams()}) {
            if (auto err = registerIn(*r, *p)) {
                fatal("failed to register network: " + err.Message());
            }
        }
        return r;
    }();
    return *reg;
}

}  // namespace

// Each accessor builds its record on the first call, and C++ makes that initialisation
// thread-safe. The reference stays valid until static objects are destroyed; take a copy to change
// a value.
const Params& MainNetParams() {
    static const Params p = makeMainNet();
    return p;
}
const Params& TestNet3Params() {
    static const Params p = makeTestNet3();
    return p;
}
const Params& TestNet4Params() {
    static const Params p = makeTestNet4();
    return p;
}
const Params& ChipNetParams() {
    static const Params p = makeChipNet();
    return p;
}
const Params& RegressionNetParams() {
    static const Params p = makeRegressionNet();
    return p;
}
const Params& SimNetParams() {
    static const Params p = makeSimNet();
    return p;
}

// The first call fills in the built-in networks before adding this one, so registering the main
// network again returns ErrDuplicateNet.
base::Error Register(const Params& params) { return registerIn(registry(), params); }

// For start-up code that cannot go on without the network: a duplicate aborts the process.
void mustRegister(const Params& params) {
    if (auto err = Register(params)) fatal("failed to register network: " + err.Message());
}

// Tells whether some registered network uses this byte, not which one: 0x6f is true for two of
// them. It takes the lock because Register may be inserting at the same time.
bool IsPubKeyHashAddrID(uint8_t id) {
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    return reg.pubKeyHashAddrIDs.count(id) > 0;
}

// With just the built-in networks this holds for 0x05, 0xc4 and 0x7b.
bool IsScriptHashAddrID(uint8_t id) {
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    return reg.scriptHashAddrIDs.count(id) > 0;
}

}  // namespace chaincfg
