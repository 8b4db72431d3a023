/*
 * Runs an input's unlocking script and then its locking script over one data stack; for a script
 * hash, the redeem script saved from the first run follows as a third script. NewEngine rejects a
 * bad index, flag combination, size or parse before anything runs. Execute then calls Step until
 * the last script is done and lets CheckErrorCondition judge what is left on the stack. The opcode
 * handlers get the Engine itself, so script position, stacks, condition stack and counters are
 * shared state. That state is consumed by running, so an engine serves one execution.
 */
#include "txscript/engine.h"

#include "txscript/error.h"
#include "txscript/log.h"
#include "txscript/txaccess.h"

namespace txscript {

namespace {

// Refused even in a branch that does not execute. OP_MUL came back with the
// 64-bit integers; before them it is as disabled as the others.
bool isDisabled(uint8_t v, ScriptFlags flags) {
    if (v == OP_MUL) return (flags & ScriptVerify64BitIntegers) == 0;
    return v == OP_INVERT || v == OP_2MUL || v == OP_2DIV || v == OP_LSHIFT || v == OP_RSHIFT;
}
// Tested before the branch check in executeOpcode, so these fail a script even where they would be
// skipped.
bool alwaysIllegal(uint8_t v) { return v == OP_VERIF || v == OP_VERNOTIF; }
// These still reach their handlers inside a skipped branch; otherwise a nested OP_IF and its
// OP_ENDIF would go unseen and the wrong OP_ENDIF would close the outer branch.
bool isConditional(uint8_t v) {
    return v == OP_IF || v == OP_NOTIF || v == OP_ELSE || v == OP_ENDIF;
}

// OP_HASH160 <20 bytes> OP_EQUAL, or OP_HASH256 <32 bytes> OP_EQUAL. The 32-byte
// form is a script hash only since the token upgrade; before it, it is a plain hash
// lock and its spends must keep working.
bool isScriptHash(const parsedScript& pops, ScriptFlags flags) {
    // The match is on exact opcodes, so the same 20 bytes pushed with OP_PUSHDATA1 make a plain
    // hash lock, not a script hash.
    if (pops.size() != 3 || pops[2].op->value != OP_EQUAL) return false;
    if (pops[0].op->value == OP_HASH160 && pops[1].op->value == OP_DATA_20) return true;
    return (flags & ScriptAllowCashTokens) != 0 && pops[0].op->value == OP_HASH256 &&
           pops[1].op->value == OP_DATA_32;
}

}  // namespace

base::Result<std::unique_ptr<Engine>> NewEngine(base::ByteSpan scriptPubKey, const wire::MsgTx& tx,
                                                int txIdx, ScriptFlags flags, SigCache* sigCache,
                                                const TxSigHashes* hashCache,
                                                const UtxoCache* utxoCache, int64_t inputAmount) {
    if (txIdx < 0 || static_cast<size_t>(txIdx) >= tx.TxIn.size()) {
        return base::Fail(scriptErrorf(ErrorCode::ErrInvalidIndex,
                                       "transaction input index {} is negative or >= {}", txIdx,
                                       tx.TxIn.size()));
    }
    const auto& scriptSig = txIn(tx, txIdx).SignatureScript;
    // Nothing could leave a true item, so the result is the one a false evaluation gives. Past
    // this point at least one script is non-empty, which the choice of starting script relies on.
    if (scriptSig.empty() && scriptPubKey.empty()) {
        return base::Fail(
            scriptError(ErrorCode::ErrEvalFalse, "false stack entry at end of script execution"));
    }
    std::unique_ptr<Engine> vm(new Engine());
    vm->flags = flags;
    vm->sigCache = sigCache;
    vm->hashCache = hashCache;
    vm->utxoCache = utxoCache;
    vm->inputAmount = inputAmount;

    // Without the script-hash rules no redeem script runs, so its arguments would stay on the
    // stack and fail the clean-stack test.
    if (vm->hasFlag(ScriptVerifyCleanStack) && !vm->hasFlag(ScriptBip16)) {
        return base::Fail(scriptError(ErrorCode::ErrInvalidFlags, "invalid flags combination"));
    }
    if (vm->hasFlag(ScriptVerifySigPushOnly) && !IsPushOnlyScript(scriptSig)) {
        return base::Fail(
            scriptError(ErrorCode::ErrNotPushOnly, "signature script is not push only"));
    }

    // There are at most three scripts: unlocking, locking and redeem. Reserving for all of them
    // keeps the outer vectors from reallocating when Step adds the third while parsed opcodes
    // still view the earlier bytes.
    vm->scriptBytes.reserve(3);
    vm->scripts.reserve(3);
    vm->scriptBytes.emplace_back(scriptSig.begin(), scriptSig.end());
    vm->scriptBytes.emplace_back(scriptPubKey.begin(), scriptPubKey.end());
    for (int i = 0; i < 2; i++) {
        const auto& scr = vm->scriptBytes[i];
        if (scr.size() > static_cast<size_t>(MaxScriptSize)) {
            return base::Fail(scriptErrorf(ErrorCode::ErrScriptTooBig,
                                           "script size {} is larger than max allowed size {}",
                                           scr.size(), MaxScriptSize));
        }
        parsedScript pops;
        if (auto err = parseScriptTemplate(scr, opcodeArray(), pops)) return base::Fail(err);
        vm->scripts.push_back(std::move(pops));
    }

    // validPC refuses any offset in an empty script, so execution has to begin at the locking
    // script.
    if (scriptSig.empty()) vm->scriptIdx = 1;

    // A script-hash spend must be push only even when ScriptVerifySigPushOnly is not set.
    if (vm->hasFlag(ScriptBip16) && isScriptHash(vm->scripts[1], vm->flags)) {
        if (!isPushOnly(vm->scripts[0])) {
            return base::Fail(
                scriptError(ErrorCode::ErrNotPushOnly, "pay to script hash is not push only"));
        }
        vm->bip16 = true;
    }
    if (vm->hasFlag(ScriptVerifyMinimalData)) {
        vm->dstack.verifyMinimalData = true;
        vm->astack.verifyMinimalData = true;
    }
    int numLen =
        vm->hasFlag(ScriptVerify64BitIntegers) ? defaultBigScriptNumLen : defaultSmallScriptNumLen;
    vm->dstack.defaultScriptNumLen = numLen;
    vm->astack.defaultScriptNumLen = numLen;
    vm->tx = &tx;
    vm->txIdx = txIdx;
    return vm;
}

base::Error Engine::validPC() const {
    if (scriptIdx >= static_cast<int>(scripts.size())) {
        return scriptErrorf(ErrorCode::ErrInvalidProgramCounter, "past input scripts {}:{} {}:xxxx",
                            scriptIdx, scriptOff, scripts.size());
    }
    if (scriptOff >= static_cast<int>(scripts[scriptIdx].size())) {
        return scriptErrorf(ErrorCode::ErrInvalidProgramCounter,
                            "past input scripts {}:{} {}:{:04d}", scriptIdx, scriptOff, scriptIdx,
                            scripts[scriptIdx].size());
    }
    return {};
}

// The order of checks is part of the rules: disabled and reserved opcodes, the operation count and
// the element size apply before the branch test, so they bind skipped code too. In "0 IF MUL ENDIF
// 1" without the 64-bit flag, MUL fails the script although its branch is not taken; with the flag
// it is counted and skipped.
base::Error Engine::executeOpcode(const parsedOpcode& pop) {
    uint8_t v = pop.op->value;
    if (isDisabled(v, flags)) {
        return scriptErrorf(ErrorCode::ErrDisabledOpcode, "attempt to execute disabled opcode {}",
                            pop.op->name);
    }
    if (alwaysIllegal(v)) {
        return scriptErrorf(ErrorCode::ErrReservedOpcode, "attempt to execute reserved opcode {}",
                            pop.op->name);
    }
    // Opcodes up to OP_16 are free of the count. The limit is inclusive: the counted opcode that
    // reaches MaxOpsPerScript passes and the next one fails.
    if (v > OP_16) {
        numOps++;
        if (numOps > MaxOpsPerScript) {
            return scriptErrorf(ErrorCode::ErrTooManyOperations,
                                "exceeded max operation limit of {}", MaxOpsPerScript);
        }
    } else if (pop.data.size() > static_cast<size_t>(MaxScriptElementSize)) {
        return scriptErrorf(ErrorCode::ErrElementTooBig,
                            "element size {} exceeds max allowed size {}", pop.data.size(),
                            MaxScriptElementSize);
    }
    bool executing = IsBranchExecuting();
    if (!executing && !isConditional(v)) return {};
    if (dstack.verifyMinimalData && executing && v <= OP_PUSHDATA4) {
        if (auto err = pop.checkMinimalDataPush()) return err;
    }
    return pop.op->opfunc(pop, *this);
}

// The first value of the pair is meaningful only when the error is empty, as failures come back
// with either value. Callers must test the error first.
std::pair<bool, base::Error> Engine::Step() {
    if (auto err = validPC()) return {true, err};
    const parsedOpcode& pop = scripts[scriptIdx][scriptOff];
    scriptOff++;
    if (auto err = executeOpcode(pop)) return {true, err};

    // Both stacks share one limit, tested after each opcode; a total of exactly MaxStackSize is
    // accepted.
    int combined = dstack.Depth() + astack.Depth();
    if (combined > MaxStackSize) {
        return {false,
                scriptErrorf(ErrorCode::ErrStackOverflow, "combined stack size {} > max allowed {}",
                             combined, MaxStackSize)};
    }
    if (scriptOff < static_cast<int>(scripts[scriptIdx].size())) return {false, {}};

    // A conditional must close in the script that opened it and cannot run on into the next.
    if (!condStack.empty()) {
        return {false, scriptError(ErrorCode::ErrUnbalancedConditional,
                                   "end of script reached in conditional execution")};
    }
    // The alternate stack and operation count start afresh for each script, while the data stack
    // carries over and sigChecks keeps accumulating across the whole input.
    astack.items().clear();
    numOps = 0;
    scriptOff = 0;
    // The copy is taken before the locking script runs, because that script consumes the
    // serialized redeem script in its hash comparison.
    if (scriptIdx == 0 && bip16) {
        scriptIdx++;
        savedFirstStack = GetStack();
    } else if (scriptIdx == 1 && bip16) {
        // The index moves first, since CheckErrorCondition reports an unfinished script while it
        // is below scripts.size(). That call also pops the hash comparison's result.
        scriptIdx++;
        if (auto err = CheckErrorCondition(false)) return {false, err};
        // The locking script consumed its top item, so the saved stack is not empty
        // unless the unlocking script was empty; then the hash check cannot pass.
        if (savedFirstStack.empty()) {
            return {false, scriptError(ErrorCode::ErrEmptyStack,
                                       "stack empty at end of script execution")};
        }
        // The top saved item is the redeem script and the rest are its arguments. If the unlocking
        // script pushed A, B and R, then R becomes script 2 and runs on a stack of A, B. The bytes
        // are stored before parsing because the parsed opcodes view them.
        scriptBytes.push_back(savedFirstStack.back());
        parsedScript pops;
        if (auto err = parseScriptTemplate(scriptBytes.back(), opcodeArray(), pops)) {
            return {false, err};
        }
        scripts.push_back(std::move(pops));
        savedFirstStack.pop_back();
        SetStack(std::move(savedFirstStack));
        savedFirstStack.clear();
    } else {
        scriptIdx++;
    }
    // Steps over an empty locking or redeem script, which has no opcode to run; the stack then
    // stands as the previous script left it.
    if (scriptIdx < static_cast<int>(scripts.size()) && scripts[scriptIdx].empty()) scriptIdx++;
    lastCodeSep = 0;
    return {scriptIdx >= static_cast<int>(scripts.size()), {}};
}

base::Error Engine::Execute() {
    for (;;) {
        log().Tracef("{}", logClosure{[this] {
                         auto d = DisasmPC();
                         return d ? fmt::format("stepping {}", *d)
                                  : fmt::format("stepping ({})", d.error());
                     }});
        auto [done, err] = Step();
        if (err) return err;
        log().Tracef("{}", logClosure{[this] {
                         std::string out;
                         if (dstack.Depth() != 0) out += "Stack:\n" + dstack.String();
                         if (astack.Depth() != 0) out += "AltStack:\n" + astack.String();
                         return out;
                     }});
        if (done) break;
    }
    return CheckErrorCondition(true);
}

// Recognises an unlocking script that is one push of a witness program: a version opcode, then a
// length byte covering all the rest. For a 22-byte push starting 0x00 0x14, d[1] is 20, which
// equals 22 - 2.
bool Engine::isSegwitExemption() const {
    if (!hasFlag(ScriptVerifyAllowSegwitRecovery) || !bip16) return false;
    const auto& s0 = scripts[0];
    if (s0.size() != 1) return false;
    uint8_t v = s0[0].op->value;
    if (v < OP_DATA_4 || v > OP_PUSHDATA4) return false;
    const auto& d = s0[0].data;
    if (d.size() < 4 || d.size() > 42) return false;
    if (d[0] != OP_0 && (d[0] < OP_1 || d[0] > OP_16)) return false;
    return static_cast<size_t>(d[1]) == d.size() - 2;
}

// Pops the item it judges, so a second call would see a different stack. After the locking script
// of a script hash it runs with finalScript false, which leaves out the exemption and the
// clean-stack test.
base::Error Engine::CheckErrorCondition(bool finalScript) {
    if (scriptIdx < static_cast<int>(scripts.size())) {
        return scriptError(ErrorCode::ErrScriptUnfinished, "error check when script unfinished");
    }
    // Has to come before the stack tests: a witness program run as a script pushes its version and
    // its program, leaving two items where a clean stack allows one.
    if (finalScript && isSegwitExemption()) return {};
    if (finalScript && hasFlag(ScriptVerifyCleanStack) && dstack.Depth() != 1) {
        return scriptErrorf(ErrorCode::ErrCleanStack, "stack contains {} unexpected items",
                            dstack.Depth() - 1);
    }
    if (dstack.Depth() < 1) {
        return scriptError(ErrorCode::ErrEmptyStack, "stack empty at end of script execution");
    }
    // The unlocking script must be at least 43 * sigChecks - 60 bytes long. One check gives -17,
    // so any length passes; three checks need 69 bytes. The signed type keeps the negative bound
    // comparable.
    if (hasFlag(ScriptVerifyInputSigChecks)) {
        int64_t len = static_cast<int64_t>(scriptBytes[0].size());
        if (len < 43 * int64_t(sigChecks) - 60) {
            return scriptError(ErrorCode::ErrInputSigChecks,
                               "script exceeds maximum signature density");
        }
    }
    auto v = dstack.PopBool(false);
    if (!v) return v.error();
    if (!*v) {
        log().Tracef("{}", logClosure{[this] {
                         auto text = [this](int i) {
                             auto d = DisasmScript(i);
                             return d ? *d : std::string();
                         };
                         return fmt::format("scripts failed: script0: {}\nscript1: {}", text(0),
                                            text(1));
                     }});
        return scriptError(ErrorCode::ErrEvalFalse, "false stack entry at end of script execution");
    }
    return {};
}

// Does no bounds check of its own; both callers establish valid indexes first.
std::string Engine::disasm(int idx, int off) const {
    return fmt::format("{:02x}:{:04x}: {}", idx, off, scripts[idx][off].print(false));
}

base::Result<std::string> Engine::DisasmPC() const {
    if (auto err = validPC()) return base::Fail(err);
    return disasm(scriptIdx, scriptOff);
}

// Index 2 is valid only once Step has parsed a redeem script; before that it gives
// ErrInvalidIndex.
base::Result<std::string> Engine::DisasmScript(int idx) const {
    if (idx < 0 || idx >= static_cast<int>(scripts.size())) {
        return base::Fail(scriptErrorf(ErrorCode::ErrInvalidIndex,
                                       "script index {} >= total scripts {}", idx, scripts.size()));
    }
    std::string out;
    for (size_t i = 0; i < scripts[idx].size(); i++) {
        out += disasm(idx, static_cast<int>(i));
        out += '\n';
    }
    return out;
}

}  // namespace txscript
