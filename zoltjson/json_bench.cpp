// Encoding a verbose block of 2,000 transactions: our writer over the result
// records against Boost.JSON serializing the same content built beforehand as a
// generic value. Both produce one JSON text per iteration.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "zoltjson/chainsvrresults.h"

namespace zoltjson {
namespace {

// Makes n hex digits that depend only on n and seed, so repeated runs encode equal content. The
// seed product wraps in 32 bits, and the shift binds before the mask, so bits 7 to 10 of the sum
// pick the digit. With seed 0, index 1 gives 40503 >> 7 = 316 and 316 & 15 = 12, so 'c'; index 2
// gives 632 & 15 = 8, so the string starts "0c8".
std::string hexOf(size_t n, unsigned seed) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s(n, '0');
    for (size_t i = 0; i < n; i++) s[i] = digits[(seed * 2654435761u + i * 40503u) >> 7 & 15];
    return s;
}

// Builds the block that both benchmarks encode, without reading a clock or a random source. Vin,
// Vout and each ScriptSig must stay filled in here, because toBoost dereferences them.
GetBlockVerboseResult makeBlock() {
    GetBlockVerboseResult b;
    b.Hash = hexOf(64, 1);
    b.Confirmations = 12;
    b.StrippedSize = b.Size = 1'000'000;
    b.Height = 800'000;
    b.Version = 0x20000000;
    b.VersionHex = "20000000";
    b.MerkleRoot = hexOf(64, 2);
    b.Time = 1'700'000'000;
    b.Nonce = 123456789;
    b.Bits = "18034379";
    b.Difficulty = 312345678901.25;
    b.PreviousHash = hexOf(64, 3);
    for (unsigned i = 0; i < 2000; i++) {
        TxRawResult tx;
        // 450 hex digits stand for 225 bytes, which agrees with the Size set below.
        tx.Hex = hexOf(450, i);
        // Adding 7 keeps these seeds clear of 1 to 3, which the block's own hashes use.
        tx.Txid = tx.Hash = hexOf(64, i + 7);
        tx.Size = 225;
        tx.Version = 2;
        tx.LockTime = 0;
        std::vector<Vin> vin;
        for (unsigned j = 0; j < 2; j++) {
            Vin in;
            in.Txid = hexOf(64, i * 3 + j);
            in.Vout = j;
            in.ScriptSig =
                ScriptSig{"3045022100" + hexOf(130, i + j) + "[ALL|FORKID] 02" + hexOf(64, j),
                          hexOf(214, i + j + 1)};
            in.Sequence = 4294967295u;
            vin.push_back(std::move(in));
        }
        tx.Vin = std::move(vin);
        std::vector<Vout> vout;
        for (unsigned j = 0; j < 2; j++) {
            Vout o;
            // The amount changes with the transaction, so number formatting is measured on many
            // different doubles. For i = 1 and j = 1 it is about 0.24691356 + 0.00000001 =
            // 0.24691357.
            o.Value = 0.12345678 * (j + 1) + i * 1e-8;
            o.N = j;
            // The seed i + j is used twice, so the asm and hex forms carry the same 40 digits. The
            // hex form has 6 + 40 + 4 = 50 digits, or 25 bytes.
            o.ScriptPubKey = ScriptPubKeyResult{
                "OP_DUP OP_HASH160 " + hexOf(40, i + j) + " OP_EQUALVERIFY OP_CHECKSIG",
                "76a914" + hexOf(40, i + j) + "88ac",
                1,
                "pubkeyhash",
                {"qq" + hexOf(40, i * 7 + j)}};
            vout.push_back(std::move(o));
        }
        tx.Vout = std::move(vout);
        tx.BlockHash = b.Hash;
        tx.Confirmations = 12;
        tx.Time = tx.Blocktime = b.Time;
        b.RawTx.push_back(std::move(tx));
    }
    return b;
}

// Both encoders grow a fresh string to a few MiB per iteration. Keep freed memory in
// the heap for both alike, so neither measures the kernel handing pages back.
struct HeapKept {
    // Blocks under 32 MiB now come from the heap instead of their own mapping, and the heap top is
    // returned only once more than 256 MiB lies free there.
    HeapKept() {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
    }
    // Puts both thresholds at 128 KiB, the values glibc starts with, so the large settings end
    // with the benchmark.
    ~HeapKept() {
        mallopt(M_MMAP_THRESHOLD, 128 << 10);
        mallopt(M_TRIM_THRESHOLD, 128 << 10);
    }
};

// Copies the records into a generic value tree that no longer refers to b. Boost.JSON turns a
// braced list into an object when each entry is a pair starting with a string, which is how
// scriptSig and scriptPubKey become nested objects.
boost::json::value toBoost(const GetBlockVerboseResult& b) {
    boost::json::array raw;
    for (const auto& tx : b.RawTx) {
        boost::json::array vin, vout;
        for (const auto& in : *tx.Vin)
            vin.push_back(boost::json::object{
                {"txid", in.Txid},
                {"vout", in.Vout},
                {"scriptSig", {{"asm", in.ScriptSig->Asm}, {"hex", in.ScriptSig->Hex}}},
                {"sequence", in.Sequence}});
        for (const auto& o : *tx.Vout) {
            // Built as an array first, so "addresses" is a list even when it holds a single
            // string.
            boost::json::array addrs(o.ScriptPubKey.Addresses.begin(),
                                     o.ScriptPubKey.Addresses.end());
            vout.push_back(boost::json::object{{"value", o.Value},
                                               {"n", o.N},
                                               {"scriptPubKey",
                                                {{"asm", o.ScriptPubKey.Asm},
                                                 {"hex", o.ScriptPubKey.Hex},
                                                 {"reqSigs", o.ScriptPubKey.ReqSigs},
                                                 {"type", o.ScriptPubKey.Type},
                                                 {"addresses", addrs}}}});
        }
        raw.push_back(boost::json::object{{"hex", tx.Hex},
                                          {"txid", tx.Txid},
                                          {"hash", tx.Hash},
                                          {"size", tx.Size},
                                          {"version", tx.Version},
                                          {"locktime", tx.LockTime},
                                          {"vin", vin},
                                          {"vout", vout},
                                          {"blockhash", tx.BlockHash},
                                          {"confirmations", tx.Confirmations},
                                          {"time", tx.Time},
                                          {"blocktime", tx.Blocktime}});
    }
    return boost::json::object{{"hash", b.Hash},
                               {"confirmations", b.Confirmations},
                               {"strippedsize", b.StrippedSize},
                               {"size", b.Size},
                               {"height", b.Height},
                               {"version", b.Version},
                               {"versionHex", b.VersionHex},
                               {"merkleroot", b.MerkleRoot},
                               {"rawtx", raw},
                               {"time", b.Time},
                               {"nonce", b.Nonce},
                               {"bits", b.Bits},
                               {"difficulty", b.Difficulty},
                               {"previousblockhash", b.PreviousHash}};
}

void BM_EncodeVerboseBlock_Ours(benchmark::State& state) {
    // Declared before the block so that it is destroyed last: the block is built and freed while
    // the raised thresholds apply.
    HeapKept kept;
    const GetBlockVerboseResult b = makeBlock();
    size_t bytes = 0;
    for (auto _ : state) {
        // The text is created and destroyed inside the loop, so allocating and freeing it is part
        // of the measured time.
        auto text = Marshal(b);
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    // Each iteration encodes the same block, so the last size times the iteration count is the
    // total written.
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_EncodeVerboseBlock_Ours)->Unit(benchmark::kMillisecond);

void BM_EncodeVerboseBlock_BoostSerialize(benchmark::State& state) {
    HeapKept kept;
    // The conversion runs before the loop and is not timed. The temporary block is gone after this
    // statement, which is fine since the tree owns its strings.
    const boost::json::value v = toBoost(makeBlock());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = boost::json::serialize(v);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    // Counts this encoder's own text length, so the rate stays right if the two outputs differ in
    // size.
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_EncodeVerboseBlock_BoostSerialize)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zoltjson
