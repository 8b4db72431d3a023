/*
 * Checks the trace text written while scripts run, and that a disabled logger does no formatting
 * work. The fixture points the package logger at a string, a helper runs an unlocking and a
 * locking script through the engine, and the test searches the collected text.
 */
#include "txscript/log.h"

#include <gtest/gtest.h>

#include "txscript/engine.h"
#include "txscript/opcode.h"

namespace txscript {
namespace {

struct captureWriter final : base::Writer {
    base::Error Write(base::ByteSpan p) override {
        text.append(p.begin(), p.end());
        return {};
    }
    std::string text;
};

// Installs a trace-level SCRP logger for one test and puts the disabled one back.
struct traceLog : ::testing::Test {
    void SetUp() override {
        auto l = vornlog::NewBackend(out)->Logger("SCRP");
        l->SetLevel(vornlog::LevelTrace);
        UseLogger(l);
    }
    // The logger is shared by the whole package; left on, it would break the test that expects
    // nothing to be formatted.
    void TearDown() override { DisableLog(); }
    std::shared_ptr<captureWriter> out = std::make_shared<captureWriter>();
};

// Returns the error text of the run, or an empty string on success.
std::string run(base::Bytes sigScript, base::Bytes pkScript) {
    wire::MsgTx tx(1);
    wire::TxIn in;
    in.SignatureScript = std::move(sigScript);
    tx.TxIn.push_back(in);
    tx.TxOut.push_back(wire::TxOut{0, {OP_1}, {}});
    auto vm = NewEngine(pkScript, tx, 0, 0, nullptr, nullptr, nullptr, 0);
    EXPECT_TRUE(vm) << vm.error().Message();
    if (!vm) return "";
    auto err = (*vm)->Execute();
    return err ? err.Message() : "";
}

TEST_F(traceLog, StepsStacksAndFailureAreTraced) {
    // OP_DROP removes the 1 and OP_0 leaves a false value, so the run fails only after its last
    // opcode was traced.
    EXPECT_EQ(run({OP_1}, {OP_DROP, OP_0}), "false stack entry at end of script execution");
    const std::string& t = out->text;
    EXPECT_NE(t.find("[TRC] SCRP: stepping 00:0000: OP_1\n"), std::string::npos) << t;
    EXPECT_NE(t.find("stepping 01:0001: OP_0\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Stack:\n"), std::string::npos) << t;
    EXPECT_NE(t.find("scripts failed: script0: 00:0000: OP_1\n\nscript1: 01:0000: OP_DROP\n"
                     "01:0001: OP_0\n"),
              std::string::npos)
        << t;
}

TEST(Log, DisabledLoggerFormatsNothing) {
    bool called = false;
    log().Tracef("{}", logClosure{[&] {
        called = true;
        return std::string("x");
    }});
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace txscript
