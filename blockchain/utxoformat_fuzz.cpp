// Feeds arbitrary bytes to the decoders of stored chain state. The first byte picks
// the decoder. Nothing may crash or read past its input; what decodes must encode
// to a form that decodes to the same thing.
#include <cstddef>
#include <cstdint>

#include "blockchain/chainstateio.h"
#include "blockchain/compress.h"
#include "blockchain/upgrade.h"
#include "blockchain/utxoformat.h"

namespace {

using namespace blockchain;

// Traps instead of using assert, so a broken property stops the fuzzer even in builds that define
// NDEBUG.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Compares what is stored about an output. Flags that exist only in memory, such as modified or
// fresh, are left out because a row does not carry them.
bool sameEntry(const UtxoEntry& a, const UtxoEntry& b) {
    return a.Amount() == b.Amount() && a.PkScript() == b.PkScript() &&
           a.BlockHeight() == b.BlockHeight() && a.IsCoinBase() == b.IsCoinBase() &&
           a.TokenData() == b.TokenData();
}

// Amounts beyond all money overflow the compressed form, which never stores them.
constexpr int64_t maxMoney = 21000000 * int64_t(100000000);
bool realAmount(int64_t a) { return a >= 0 && a <= maxMoney; }

// Starts from a decoded entry rather than from the raw input, so the input need not be byte for
// byte what the encoder would write; only the meaning has to survive.
void entryRoundTrip(const UtxoEntry& e) {
    if (!realAmount(e.Amount())) return;
    auto again = serializeUtxoEntry(e);
    // A freshly decoded entry is not spent, so the encoder has no reason to refuse it.
    check(again.has_value());
    auto back = DeserializeUtxoEntry(*again);
    check(back && *back && sameEntry(**back, e));
}

// A block whose transactions after the coinbase have three inputs.
const std::vector<std::shared_ptr<vornutil::Tx>>& journalTxns() {
    // Built once and shared by all runs, since the transactions depend on nothing in the fuzz
    // input.
    static const auto txns = [] {
        std::vector<std::shared_ptr<vornutil::Tx>> v;
        for (uint32_t n : {1u, 2u}) {
            auto tx = std::make_shared<wire::MsgTx>(1);
            for (uint32_t i = 0; i < n; i++) {
                chainhash::Hash h;
                // Gives each input its own previous hash: fill bytes 16 for the first transaction,
                // 32 and 33 for the second.
                h.bytes.fill(uint8_t(n * 16 + i));
                tx->AddTxIn(wire::NewTxIn({h, i}, {}));
            }
            tx->AddTxOut(wire::NewTxOut(1, {0x51}));
            v.push_back(vornutil::NewTx(tx));
        }
        return v;
    }();
    return txns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a first byte there is no decoder to pick, and size - 1 below would wrap around.
    if (size == 0) return 0;
    base::ByteSpan in(data + 1, size - 1);
    switch (data[0] % 8) {
        case 0: {
            auto e = DeserializeUtxoEntry(in);
            if (e) entryRoundTrip(**e);
            break;
        }
        case 1: {
            auto stxos = deserializeSpendJournalEntry(in, journalTxns());
            if (stxos) {
                check(stxos->size() == 3);
                auto again =
                    deserializeSpendJournalEntry(serializeSpendJournalEntry(*stxos), journalTxns());
                // Amounts are not filtered in this case, so the comparison stays with the count,
                // heights and coinbase flags, which do not pass through amount compression.
                check(again.has_value() && again->size() == 3);
                for (size_t i = 0; i < 3; i++) {
                    check((*again)[i].Height == (*stxos)[i].Height &&
                          (*again)[i].IsCoinBase == (*stxos)[i].IsCoinBase);
                }
            }
            break;
        }
        case 2: {
            auto out = decodeCompressedTxOut(in);
            // Checked for every decoded output, whatever its amount; the re-encoding below is
            // limited to amounts the compressed form can hold.
            if (out) check(out->bytesRead > 0 && size_t(out->bytesRead) <= in.size());
            if (out && realAmount(out->amount)) {
                base::Bytes buf(compressedTxOutSize(uint64_t(out->amount), out->script));
                putCompressedTxOut(buf.data(), uint64_t(out->amount), out->script);
                auto back = decodeCompressedTxOut(buf);
                check(back && back->amount == out->amount && back->script == out->script);
            }
            break;
        }
        case 3: {
            auto entries = deserializeUtxoEntryV0(in);
            if (entries) {
                for (const auto& [index, e] : *entries) entryRoundTrip(*e);
            }
            break;
        }
        case 4: {
            auto c = deserializeUtxoCommitmentFormat(in);
            // Length is the sole ground for refusing a record: 51 bytes must fail and 52 or more
            // must decode, whatever they contain.
            check(c.has_value() == (in.size() >= utxoCommitmentHeadSize));
            if (c) entryRoundTrip(*c->entry);
            break;
        }
        case 5: {
            auto s = deserializeBestChainState(in);
            if (s) {
                auto back = deserializeBestChainState(serializeBestChainState(*s));
                check(back && back->hash == s->hash && back->workSum == s->workSum &&
                      back->totalTxns == s->totalTxns && back->height == s->height);
            }
            break;
        }
        case 6: {
            auto c = deserializeUtxoStateConsistency(in);
            // Rejection is always acceptable here, but an accepted value must have the exact size
            // and a code below ucsNbCodes.
            check(!c || (in.size() == utxoStateConsistencySize && c->code < ucsNbCodes));
            break;
        }
        case 7: {
            SpentTxOut stxo;
            auto n = decodeSpentTxOut(in, stxo);
            // The journal decoder advances its offset by this count, so a value beyond the input
            // would put its next subspan out of range.
            if (n) check(*n > 0 && size_t(*n) <= in.size());
            break;
        }
    }
    return 0;
}
