/*
 * Compares the six network records and the address version registry with literal values. The
 * genesis test and the DNS seed check walk one table of networks; the other tests read single
 * records through their accessors. The registry is state shared by the whole process, so its test
 * ends on registrations that must fail and add nothing.
 */
#include "chaincfg/params.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "wire/common.h"

namespace chaincfg {
namespace {

struct Net {
    const char* name;
    // A function pointer, so filling this static table builds no record; that waits until a test
    // makes the call.
    const Params& (*params)();
    const char* genesisHash;
};

const Net kNets[] = {
    {"mainnet", MainNetParams, "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f"},
    {"testnet3", TestNet3Params,
     "000000000933ea01ad0ee984209779baaec3ced90fa3f408719526f8d77f4943"},
    {"testnet4", TestNet4Params,
     "000000001dd410c49a788668ce26751718cc797474d3152a5fc073dd44fd9f7b"},
    {"chipnet", ChipNetParams, "000000001dd410c49a788668ce26751718cc797474d3152a5fc073dd44fd9f7b"},
    {"regtest", RegressionNetParams,
     "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206"},
    {"simnet", SimNetParams, "683e86bd5c6d110d91b94b97137ba6bfe02dbbdb8e3dff722a669b5d69d77af6"},
};

// The hash is recomputed from the header and compared with the literal, and so is the stored
// GenesisHash, so a wrong header field and a wrong constant both show up. With a single
// transaction, its id is itself the Merkle root.
TEST(Params, GenesisBlocksHashToTheirListedHashes) {
    for (const auto& n : kNets) {
        const Params& p = n.params();
        EXPECT_EQ(p.Name, n.name);
        const auto& g = *p.GenesisBlock;
        EXPECT_EQ(g.BlockHash().String(), n.genesisHash) << n.name;
        EXPECT_EQ(p.GenesisHash.String(), n.genesisHash) << n.name;
        // Stops here on an empty list, before Transactions[0] is read.
        ASSERT_EQ(g.Transactions.size(), 1u);
        EXPECT_EQ(g.Transactions[0]->TxHash(), g.Header.MerkleRoot) << n.name;
        EXPECT_EQ(g.Header.MerkleRoot.String(),
                  "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");
        // The stored form decodes back to the same block.
        base::BytesWriter w;
        ASSERT_FALSE(g.Serialize(w));
        // 80 header bytes, 1 for the transaction count and 204 for the coinbase.
        EXPECT_EQ(w.Size(), 285u);
        wire::MsgBlock back;
        base::BytesReader r(w.Data());
        ASSERT_FALSE(back.Deserialize(r));
        EXPECT_EQ(back.BlockHash(), p.GenesisHash);
    }
}

TEST(Params, CoinbaseShape) {
    const auto& tx = *MainNetParams().GenesisBlock->Transactions[0];
    ASSERT_EQ(tx.TxIn.size(), 1u);
    EXPECT_EQ(tx.TxIn[0].SignatureScript.size(), 77u);
    // All ones marks an input that spends no earlier output.
    EXPECT_EQ(tx.TxIn[0].PreviousOutPoint.Index, 0xffffffffu);
    ASSERT_EQ(tx.TxOut.size(), 1u);
    EXPECT_EQ(tx.TxOut[0].Value, 5'000'000'000);
    // One push opcode, a 65-byte uncompressed public key and one signature-check opcode.
    EXPECT_EQ(tx.TxOut[0].PkScript.size(), 67u);
    EXPECT_EQ(MainNetParams().GenesisBlock->Header.Timestamp.time_since_epoch().count(),
              1231006505);
}

TEST(Params, ChipNetSharesTestNet4sChainButNotItsRules) {
    const Params& t4 = TestNet4Params();
    const Params& chip = ChipNetParams();
    EXPECT_EQ(t4.Net, chip.Net);
    EXPECT_EQ(t4.GenesisHash, chip.GenesisHash);
    EXPECT_NE(t4.DefaultPort, chip.DefaultPort);
    EXPECT_NE(t4.Upgrade9ForkHeight, chip.Upgrade9ForkHeight);
    EXPECT_NE(t4.ABLAConfig.N0, chip.ABLAConfig.N0);
    EXPECT_NE(t4.ABLAConfig.FixedSize, chip.ABLAConfig.FixedSize);
    // An empty optional never equals a hash, so this also proves that the start hash is set.
    EXPECT_EQ(t4.SlpIndexStartHash, t4.GenesisHash);
}

TEST(Params, SelectedValues) {
    EXPECT_EQ(MainNetParams().PowLimit, (boost::multiprecision::cpp_int(1) << 224) - 1);
    EXPECT_EQ(RegressionNetParams().PowLimit, (boost::multiprecision::cpp_int(1) << 255) - 1);
    EXPECT_EQ(RegressionNetParams().AsertDifficultyAnchorParentTimestamp, 1296688602);
    // Compact form: size 0x20 and mantissa 0x7fffff give 0x7fffff * 2^232, just under 2^255.
    EXPECT_EQ(SimNetParams().AsertDifficultyAnchorBits, 0x207fffffu);
    EXPECT_EQ(MainNetParams().TargetTimespan, std::chrono::hours(14 * 24));
    EXPECT_EQ(MainNetParams().Deployments[DeploymentCSV].StartTime, 1462060800u);
    // The largest signed 64-bit value, 2^63 - 1.
    EXPECT_EQ(SimNetParams().Deployments[DeploymentTestDummy].ExpireTime, 9223372036854775807u);
    EXPECT_FALSE(SimNetParams().SlpIndexStartHash.has_value());
    // Set, though to a default hash; this differs from the simulation network above, which has
    // none.
    EXPECT_EQ(RegressionNetParams().SlpIndexStartHash, chainhash::Hash{});
    EXPECT_EQ(MainNetParams().SlpIndexStartHash->String(),
              "0000000000000000020322dc9d6da5bb55c4c12aa5040a7c4c2f673e28a5b9f0");
    for (const auto& n : kNets) EXPECT_TRUE(n.params().DNSSeeds.empty()) << n.name;
}

TEST(Params, CheckpointsAreOnlyTheKnownOnes) {
    const auto& cps = MainNetParams().Checkpoints;
    ASSERT_EQ(cps.size(), 6u);
    EXPECT_EQ(cps[0].Height, 11111);
    EXPECT_EQ(cps[0].Hash.String(),
              "0000000069e244f73d78e8fd29ba2fd2ed618bd6fa2ee92559f542fdb26e7c1d");
    EXPECT_FALSE(cps[0].UtxoSetHash);
    // Starts at 1 because the first checkpoint carries no snapshot. The strict comparison rejects
    // duplicate heights as well as misplaced ones.
    for (size_t i = 1; i < cps.size(); ++i) {
        EXPECT_LT(cps[i - 1].Height, cps[i].Height);
        EXPECT_TRUE(cps[i].UtxoSetHash);
        EXPECT_GT(cps[i].UtxoSetSize, 0u);
    }
    EXPECT_EQ(cps.back().Height, 661648);
    EXPECT_EQ(cps.back().UtxoSetHash->String(),
              "fff228b2f788d2be35868fc2517d2557f856cbb9d6e2dad7310ab6054a29ef67");
    // Above 2^31 - 1, so the field needs its unsigned type.
    EXPECT_EQ(cps.back().UtxoSetSize, 2931107971u);
    ASSERT_EQ(TestNet3Params().Checkpoints.size(), 1u);
    EXPECT_EQ(TestNet3Params().Checkpoints[0].Height, 1421482);
    EXPECT_TRUE(TestNet4Params().Checkpoints.empty());
    EXPECT_TRUE(RegressionNetParams().Checkpoints.empty());
}

TEST(Registry, VersionBytesAndDuplicates) {
    struct Case {
        uint8_t id;
        bool pkh, sh;
    } cases[] = {
        {0x00, true, false}, {0x6f, true, false}, {0x3f, true, false},  {0x05, false, true},
        {0xc4, false, true}, {0x7b, false, true}, {0x42, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPubKeyHashAddrID(c.id), c.pkh) << int(c.id);
        EXPECT_EQ(IsScriptHashAddrID(c.id), c.sh) << int(c.id);
    }
    // The copy keeps the main network's magic but brings an unregistered version byte. If Register
    // stored bytes before it checked the magic, 0x42 would be found afterwards.
    Params dup = MainNetParams();
    dup.LegacyPubKeyHashAddrID = 0x42;
    EXPECT_EQ(Register(dup), ErrDuplicateNet);
    EXPECT_EQ(ErrDuplicateNet.Message(), "duplicate Bitcoin network");
    EXPECT_FALSE(IsPubKeyHashAddrID(0x42));
    // The statement runs in a child process, so the fatal failure does not end the test program.
    EXPECT_DEATH(mustRegister(dup), "failed to register network: duplicate Bitcoin network");
}

}  // namespace
}  // namespace chaincfg
