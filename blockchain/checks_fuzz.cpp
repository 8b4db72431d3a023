// Arbitrary decoded blocks and transactions through the context-free checks, with
// and without the fork rules: no crash, and every refusal is a rule error.
#include <cstdint>
#include <cstdlib>

#include "base/io.h"
#include "blockchain/error.h"
#include "blockchain/validate.h"
#include "chaincfg/params.h"
#include "wire/msgblock.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct fixedTime final : blockchain::MedianTimeSource {
    void AddTimeSample(const std::string&, std::chrono::system_clock::time_point) override {}
    std::chrono::sys_seconds AdjustedTime() const override {
        return std::chrono::sys_seconds(std::chrono::seconds(1700000000));
    }
    std::chrono::seconds Offset() const override { return std::chrono::seconds(0); }
};

void expectRuleError(const base::Error& err) {
    if (err) check(err.As<blockchain::RuleError>() != nullptr);
}

}  // namespace

// The first byte chooses: bit 0 a transaction (else a block), bit 1 the canonical
// order and the 100-byte minimum, bit 2 the upgrade-9 rules, bit 3 the hash test.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace blockchain;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const bool magnetic = mode & 2, upgrade9 = mode & 4;
    base::BytesReader r(base::ByteSpan(data + 1, size - 1));

    if (mode & 1) {
        auto msgTx = std::make_shared<wire::MsgTx>();
        if (msgTx->Deserialize(r)) return 0;
        auto tx = vornutil::NewTx(msgTx);
        auto err = CheckTransactionSanity(*tx, magnetic, upgrade9);
        expectRuleError(err);
        // The fork rules only add refusals of size.
        if (!err) check(!CheckTransactionSanity(*tx, false, false));
        return 0;
    }

    auto msgBlock = std::make_shared<wire::MsgBlock>();
    if (msgBlock->Deserialize(r)) return 0;
    auto block = vornutil::NewBlock(msgBlock);
    static const fixedTime clock;
    const auto& powLimit = chaincfg::RegressionNetParams().PowLimit;
    BehaviorFlags flags = (mode & 8) ? BFNone : BFNoPoWCheck;
    if (magnetic) flags |= BFMagneticAnomaly;
    if (upgrade9) flags |= BFUpgrade9;
    auto err = checkBlockSanity(*block, powLimit, clock, flags);
    expectRuleError(err);
    // The exported form is the check with the fork flags alone.
    BehaviorFlags forks = flags & (BFMagneticAnomaly | BFUpgrade9);
    check(static_cast<bool>(CheckBlockSanity(*block, powLimit, clock, magnetic, upgrade9)) ==
          static_cast<bool>(checkBlockSanity(*block, powLimit, clock, forks)));
    return 0;
}
