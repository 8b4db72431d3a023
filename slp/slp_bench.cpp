// Parsing token messages: SENDs of two and of nineteen amounts, a GENESIS, and the
// common case of an output 0 that is no token message at all. Per script parsed.
#include <benchmark/benchmark.h>

#include <random>

#include "slp/slp.h"
#include "slp/slptest.h"

namespace {

std::vector<base::Bytes> sendScripts(size_t amounts) {
    std::mt19937_64 rng(7);
    std::vector<base::Bytes> out;
    for (int i = 0; i < 4096; ++i) {
        slp::Send s;
        for (auto& b : s.TokenID.bytes) b = static_cast<uint8_t>(rng());
        for (size_t k = 0; k < amounts; ++k) s.Amounts.push_back(rng() >> 8);
        out.push_back(slp::slptest::Encode(slp::Message(slp::TokenTypeFungible, s)));
    }
    return out;
}

void parseAll(benchmark::State& state, const std::vector<base::Bytes>& scripts) {
    size_t i = 0;
    for (auto _ : state) {
        auto msg = slp::ParseSlpScript(scripts[i++ % scripts.size()]);
        benchmark::DoNotOptimize(msg);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ParseSend(benchmark::State& state) {
    static const auto scripts = sendScripts(2);
    parseAll(state, scripts);
}
BENCHMARK(BM_ParseSend);

void BM_ParseSend19(benchmark::State& state) {
    static const auto scripts = sendScripts(slp::MaxSendAmounts);
    parseAll(state, scripts);
}
BENCHMARK(BM_ParseSend19);

void BM_ParseGenesis(benchmark::State& state) {
    slp::Genesis g;
    g.Ticker = base::ToBytes("TOK");
    g.Name = base::ToBytes("A token with a longer name");
    g.DocumentURI = base::ToBytes("https://example.org/token.json");
    g.DocumentHash = base::Bytes(32, 0xab);
    g.Decimals = 8;
    g.MintBatonVout = 2;
    g.Quantity = 21'000'000;
    static const std::vector<base::Bytes> scripts{
        slp::slptest::Encode(slp::Message(slp::TokenTypeFungible, g))};
    parseAll(state, scripts);
}
BENCHMARK(BM_ParseGenesis);

// A pay-to-public-key-hash output 0: what nearly every transaction of a block has.
void BM_ParseNonToken(benchmark::State& state) {
    base::Bytes p2pkh{0x76, 0xa9, 0x14};
    p2pkh.resize(23, 0x42);
    p2pkh.push_back(0x88);
    p2pkh.push_back(0xac);
    static const std::vector<base::Bytes> scripts{p2pkh};
    parseAll(state, scripts);
}
BENCHMARK(BM_ParseNonToken);

}  // namespace
