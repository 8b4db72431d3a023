// The script engine: decides whether one input of a transaction may spend the
// output it names, by running the unlocking script, the locking script and, for
// pay-to-script-hash, the redeem script.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "txscript/opcode.h"
#include "txscript/scriptflags.h"
#include "txscript/stack.h"
#include "wire/msgtx.h"

namespace txscript {

class SigCache;
struct TxSigHashes;
class UtxoCache;

inline constexpr int OpCondFalse = 0;
inline constexpr int OpCondTrue = 1;
inline constexpr int OpCondSkip = 2;

class Engine {
public:
    // Runs every script; an empty error means the input is valid.
    base::Error Execute();
    // Runs one opcode. Returns whether the last script is done and the failure.
    std::pair<bool, base::Error> Step();
    base::Error CheckErrorCondition(bool finalScript);

    int SigChecks() const { return sigChecks; }
    bool IsBranchExecuting() const { return condStack.empty() || condStack.back() == OpCondTrue; }
    std::vector<base::Bytes> GetStack() const { return getStack(dstack); }
    void SetStack(std::vector<base::Bytes> items) { setStack(dstack, std::move(items)); }
    std::vector<base::Bytes> GetAltStack() const { return getStack(astack); }
    base::Result<std::string> DisasmPC() const;
    base::Result<std::string> DisasmScript(int idx) const;

    bool hasFlag(ScriptFlags f) const { return HasFlag(flags, f); }

    // State the opcode handlers work on.
    std::vector<base::Bytes> scriptBytes;  // owns the bytes the parsed scripts view
    std::vector<parsedScript> scripts;
    int scriptIdx = 0;
    int scriptOff = 0;
    int lastCodeSep = 0;
    stack dstack;
    stack astack;
    const wire::MsgTx* tx = nullptr;
    int txIdx = 0;
    std::vector<int> condStack;
    int numOps = 0;
    ScriptFlags flags = 0;
    SigCache* sigCache = nullptr;
    const TxSigHashes* hashCache = nullptr;
    const UtxoCache* utxoCache = nullptr;
    bool bip16 = false;
    std::vector<base::Bytes> savedFirstStack;
    int64_t inputAmount = 0;
    int sigChecks = 0;

    // A digest record with the spent outputs filled, made on demand when the
    // caller handed none (or one without them); never shared.
    std::shared_ptr<TxSigHashes> privateSigHashes;

private:
    friend base::Result<std::unique_ptr<Engine>> NewEngine(base::ByteSpan, const wire::MsgTx&, int,
                                                           ScriptFlags, SigCache*,
                                                           const TxSigHashes*, const UtxoCache*,
                                                           int64_t);
    Engine() = default;
    base::Error executeOpcode(const parsedOpcode& pop);
    base::Error validPC() const;
    std::string disasm(int scriptIdx, int scriptOff) const;
    bool isSegwitExemption() const;
};

// Builds the engine for input txIdx of tx spending an output with the locking
// script scriptPubKey and the given amount. tx and the caches must outlive the
// engine; the caches may be null. The engine itself belongs to one task; the
// caches may be shared by engines running at the same time (hashCache must be
// complete before they start: it is only read).
base::Result<std::unique_ptr<Engine>> NewEngine(base::ByteSpan scriptPubKey, const wire::MsgTx& tx,
                                                int txIdx, ScriptFlags flags, SigCache* sigCache,
                                                const TxSigHashes* hashCache,
                                                const UtxoCache* utxoCache, int64_t inputAmount);

}  // namespace txscript
